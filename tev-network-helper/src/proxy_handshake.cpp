#include "proxy_handshake.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <asio/buffer.hpp>

namespace tev_network_helper::detail {

namespace {

using tev_grpc::ByteStream;
using tev_grpc::IoResult;

// A stream that first hands out bytes already read past a proxy's reply.
class PrefixedStream final : public ByteStream {
public:
    PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (offset_ < prefix_.size()) {
            const auto n = std::min(buffer.size(), prefix_.size() - offset_);
            std::memcpy(buffer.data(), prefix_.data() + offset_, n);
            offset_ += n;
            co_return IoResult{{}, n};
        }
        co_return co_await inner_->read_some(buffer);
    }
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        co_return co_await inner_->write_all(buffer);
    }
    void close() override { inner_->close(); }
    // The brief blocking waits happen only inside the inner stream's reads
    // and writes, after the prefix is used up: pass the hints on, so that a
    // tunnel whose proxy sent bytes ahead waits like any other connection.
    void allow_blocking_read(std::chrono::microseconds limit,
                             std::shared_ptr<tev_grpc::WaitInterrupt> interrupt) override {
        inner_->allow_blocking_read(limit, std::move(interrupt));
    }
    void allow_blocking_write(std::chrono::microseconds limit,
                              std::shared_ptr<tev_grpc::WaitInterrupt> interrupt) override {
        inner_->allow_blocking_write(limit, std::move(interrupt));
    }

private:
    std::unique_ptr<ByteStream> inner_;
    std::string prefix_;
    std::size_t offset_ = 0;
};

asio::awaitable<tev_helper::Result<void>> write_bytes(ByteStream& s, std::string_view bytes, std::string_view what) {
    auto r = co_await s.write_all(asio::buffer(bytes.data(), bytes.size()));
    if (r.ec) co_return tev_helper::failf("{}: {}", what, r.ec.message());
    co_return tev_helper::Result<void>{};
}

// Reads exactly `n` bytes.
asio::awaitable<tev_helper::Result<std::string>> read_exact(ByteStream& s, std::size_t n, std::string_view what) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read_some(asio::buffer(out.data() + got, n - got));
        if (r.ec) co_return tev_helper::failf("{}: {}", what, r.ec == asio::error::eof ? "proxy closed the connection" : r.ec.message());
        got += r.bytes;
    }
    co_return out;
}

std::string host_for_authority(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void put_port(std::string& out, std::uint16_t port) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
}

// The status code of a reply that starts with an HTTP/1.1 or HTTP/1.0
// status line; nullopt for anything else. The code is three digits ended by
// the space before the reason or by the line's end, so that "HTTP/1.1 2000"
// or "HTTP/1.1 200OK" do not pass for a 200.
std::optional<int> status_code(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 ")) return std::nullopt;
    if (reply.size() < 13) return std::nullopt;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return std::nullopt;
        code = code * 10 + (reply[i] - '0');
    }
    if (reply[12] != ' ' && reply[12] != '\r') return std::nullopt;
    return code;
}

// The proxy's status line as an error quotes it: errors reach logs and the
// user, so the line is cut short, bytes outside printable ASCII are written
// as \xNN, and our own credentials are left out should the proxy echo them.
std::string quote_status_line(std::string line, const std::optional<std::string>& auth) {
    constexpr std::size_t kMaxQuote = 80;
    if (auth && !auth->empty()) {
        // The whole header value, and its credentials without the scheme.
        const auto space = auth->find(' ');
        for (const auto& secret : {*auth, space == std::string::npos ? std::string() : auth->substr(space + 1)}) {
            if (secret.empty()) continue;
            constexpr std::string_view kRedacted = "<redacted>";
            for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + kRedacted.size())) {
                line.replace(at, secret.size(), kRedacted);
            }
        }
    }
    std::string out;
    for (const unsigned char c : line) {
        if (out.size() >= kMaxQuote) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

asio::awaitable<StreamResult> http_connect_handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                                                     std::uint16_t port, const std::optional<std::string>& auth) {
    auto& s = *stream;
    const auto authority = host_for_authority(host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (auth) request += "Proxy-Authorization: " + *auth + "\r\n";
    request += "\r\n";
    if (auto w = co_await write_bytes(s, request, "sending CONNECT"); !w) co_return std::unexpected(w.error());

    std::string reply;
    std::array<char, 1024> buf{};
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        if (reply.size() >= kMaxConnectReply) co_return tev_helper::fail("proxy response headers too long");
        const auto room = std::min(buf.size(), kMaxConnectReply - reply.size());
        auto r = co_await s.read_some(asio::buffer(buf.data(), room));
        if (r.ec) co_return tev_helper::fail("unexpected eof while tunneling");
        // Only the new bytes and the three before them can complete the
        // empty line: a reply that trickles in byte by byte costs no more
        // than one that comes at once.
        const auto from = reply.size() < 3 ? 0 : reply.size() - 3;
        reply.append(buf.data(), r.bytes);
        end = reply.find("\r\n\r\n", from);
    }
    const auto status = status_code(reply);
    if (status == 200) {
        std::string rest = reply.substr(end + 4);
        if (rest.empty()) co_return stream;
        co_return std::make_unique<PrefixedStream>(std::move(stream), std::move(rest));
    }
    if (status == 407) co_return tev_helper::fail("proxy authorization required");
    co_return tev_helper::failf("unsuccessful tunnel ({})", quote_status_line(reply.substr(0, reply.find("\r\n")), auth));
}

asio::awaitable<StreamResult> socks4_handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                                               std::uint16_t port) {
    std::string req{"\x04\x01", 2};
    put_port(req, port);
    std::array<unsigned char, 4> v4{};
    const bool is_v4 = inet_pton(AF_INET, host.c_str(), v4.data()) == 1;
    if (is_v4) {
        req.append(reinterpret_cast<const char*>(v4.data()), 4);
        req += '\0';  // empty user id
    } else {
        if (host.find('\0') != std::string::npos) co_return tev_helper::fail("invalid host name");
        // SOCKS4a: an address 0.0.0.x asks the proxy to resolve the name.
        req.append("\0\0\0\x01", 4);
        req += '\0';
        req += host;
        req += '\0';
    }
    if (auto w = co_await write_bytes(*stream, req, "sending SOCKS4 request"); !w) co_return std::unexpected(w.error());
    auto reply = co_await read_exact(*stream, 8, "reading SOCKS4 reply");
    if (!reply) co_return std::unexpected(reply.error());
    const auto code = static_cast<unsigned char>((*reply)[1]);
    if ((*reply)[0] != 0) co_return tev_helper::fail("invalid SOCKS4 reply");
    if (code != 0x5A) co_return tev_helper::failf("SOCKS4 request rejected (code {})", code);
    co_return stream;
}

tev_helper::Result<std::string> socks5_connect_request(const std::string& host, std::uint16_t port,
                                                       const std::optional<SocksLogin>& auth) {
    std::string connect_req{"\x05\x01\x00", 3};
    std::array<unsigned char, 16> addr{};
    if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) {
        connect_req += '\x01';
        connect_req.append(reinterpret_cast<const char*>(addr.data()), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
        connect_req += '\x04';
        connect_req.append(reinterpret_cast<const char*>(addr.data()), 16);
    } else {
        if (host.size() > 255) return tev_helper::fail("host name too long for SOCKS5");
        connect_req += '\x03';
        connect_req += static_cast<char>(host.size());
        connect_req += host;
    }
    put_port(connect_req, port);
    if (auth && (auth->first.size() > 255 || auth->second.size() > 255)) {
        return tev_helper::fail("user name or password too long for SOCKS5");
    }
    return connect_req;
}

asio::awaitable<StreamResult> socks5_handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                                               std::uint16_t port, const std::optional<SocksLogin>& auth) {
    auto connect_req = socks5_connect_request(host, port, auth);
    if (!connect_req) co_return std::unexpected(std::move(connect_req).error());
    auto& s = *stream;

    const std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (auto w = co_await write_bytes(s, greeting, "sending SOCKS5 greeting"); !w) co_return std::unexpected(w.error());
    auto method = co_await read_exact(s, 2, "reading SOCKS5 method");
    if (!method) co_return std::unexpected(method.error());
    if ((*method)[0] != 0x05) co_return tev_helper::fail("invalid SOCKS5 reply");
    const auto chosen = static_cast<unsigned char>((*method)[1]);
    if (chosen == 0x02) {
        if (!auth) co_return tev_helper::fail("proxy asks for a login but none was given");
        std::string login{"\x01", 1};
        login += static_cast<char>(auth->first.size());
        login += auth->first;
        login += static_cast<char>(auth->second.size());
        login += auth->second;
        if (auto w = co_await write_bytes(s, login, "sending SOCKS5 login"); !w) co_return std::unexpected(w.error());
        auto status = co_await read_exact(s, 2, "reading SOCKS5 login reply");
        if (!status) co_return std::unexpected(status.error());
        if ((*status)[1] != 0) co_return tev_helper::fail("credentials not accepted");
    } else if (chosen == 0xFF) {
        co_return tev_helper::fail(auth ? "server does not support user/pass authentication"
                                        : "no acceptable SOCKS5 authentication method");
    } else if (chosen != 0x00) {
        co_return tev_helper::fail("unknown SOCKS5 authentication method");
    }

    if (auto w = co_await write_bytes(s, *connect_req, "sending SOCKS5 CONNECT"); !w) co_return std::unexpected(w.error());
    auto head = co_await read_exact(s, 4, "reading SOCKS5 reply");
    if (!head) co_return std::unexpected(head.error());
    const auto rep = static_cast<unsigned char>((*head)[1]);
    if ((*head)[0] != 0x05) co_return tev_helper::fail("invalid SOCKS5 reply");
    if (rep != 0) co_return tev_helper::failf("SOCKS5 CONNECT refused (code {})", rep);
    std::size_t rest = 0;
    switch (static_cast<unsigned char>((*head)[3])) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
        auto len = co_await read_exact(s, 1, "reading SOCKS5 reply");
        if (!len) co_return std::unexpected(len.error());
        rest = static_cast<unsigned char>((*len)[0]) + 2u;
        break;
    }
    default: co_return tev_helper::fail("invalid SOCKS5 address type");
    }
    if (auto bound = co_await read_exact(s, rest, "reading SOCKS5 reply"); !bound) co_return std::unexpected(bound.error());
    co_return stream;
}

} // namespace tev_network_helper::detail
