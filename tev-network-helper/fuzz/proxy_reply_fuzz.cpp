// Fuzz target: a proxy's replies to the three handshakes (HTTP CONNECT,
// SOCKS4 with its 4a form, SOCKS5 with and without login), played by an
// in-memory proxy stream that records what the client wrote.
//
// Input:
//   byte 0    options: bits 0-1 the protocol (0 HTTP CONNECT, 1 SOCKS4,
//             2 and 3 SOCKS5); bit 2 credentials (HTTP sends
//             Proxy-Authorization, SOCKS5 offers the login); bit 3 the
//             proxy's bytes end in a failed read (connection reset) rather
//             than a clean end; bits 4-5 the client's write that fails
//             (0 none, else the first, second or third)
//   byte 1    the destination host, an index into kHosts
//   byte 2    the read size of the tunnel's reader after a success, minus 1
//   bytes 3-4 the destination port, big-endian
//   then the proxy's bytes, as items of a varint length and that many
//   bytes: each item is what one read can deliver at most (a larger read
//   buffer still gets only that item; a smaller one gets the item over
//   several reads). Empty items are skipped; the last item may be cut short
//   by the end of the input. A missing header byte counts as 0.
//
// Checked besides "no crash, no sanitizer report, no leak", against a model
// of the three protocols written here from their standards:
//   * the handshake always ends, also on a stream that ends early;
//   * it succeeds exactly when the reply grants the tunnel (HTTP: a status
//     line "HTTP/1.1 200" or "HTTP/1.0 200" ended by a space or the line
//     end, inside the 8192-byte header limit; SOCKS4: version 0, code 90;
//     SOCKS5: an accepted method, an accepted login, reply code 0 and a
//     whole bound address) and no write failed;
//   * the client writes exactly the requests the protocol asks for, each
//     only after the proxy's answer to the one before, and after a failure
//     nothing further;
//   * after a success the tunnel delivers the bytes that followed the
//     reply exactly and in order, and passes writes through;
//   * an error text is short, printable, and never holds the credentials
//     the client sent (the SOCKS5 user name and password, the credentials
//     of the Proxy-Authorization value, should the proxy echo them).
// PROXY_REPLY_VERBOSE=1 prints each outcome.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "../src/proxy_handshake.hpp"
#include "fuzz_target.hpp"

namespace proxy_reply_fuzz {

namespace {

namespace nd = tev_network_helper::detail;
using tev_grpc::ByteStream;
using tev_grpc::IoResult;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "proxy_reply: %s\n", what.c_str());
    std::abort();
}

const bool kVerbose = std::getenv("PROXY_REPLY_VERBOSE") != nullptr;

enum class Protocol { http, socks4, socks5 };

const std::string kUser = "fuzz-user";
const std::string kPassword = "pw-0f-the-pr0xy";
const std::string kBasicToken = "ZnV6ei11c2VyOnB3LTBmLXRoZS1wcjB4eQ==";  // base64 of user ":" password
const std::string kProxyAuthorization = "Basic " + kBasicToken;

// Names, IPv4 and IPv6 addresses, and names at and past SOCKS5's 255 bytes.
const std::array<std::string, 8> kHosts = {
    "storage.example",
    "127.0.0.1",
    "2001:db8::7",
    std::string(251, 'h') + ".com",  // 255 bytes
    std::string(252, 'h') + ".com",  // 256 bytes
    "localhost",
    "10.20.30.40",
    "a",
};

struct Options {
    Protocol protocol = Protocol::http;
    bool credentials = false;
    bool reset_at_end = false;
    int failing_write = 0;  // 1-based; 0 none
    std::string host;
    std::size_t read_size = 1;
    std::uint16_t port = 0;
};

struct Input {
    Options options;
    std::vector<std::string_view> chunks;  // non-empty
    std::string reply;                     // the chunks joined
};

Input parse(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    auto byte = [&]() -> std::uint8_t { return p < end ? *p++ : 0; };
    Input in;
    const std::uint8_t flags = byte();
    const int proto = flags & 3;
    in.options.protocol = proto == 0 ? Protocol::http : proto == 1 ? Protocol::socks4 : Protocol::socks5;
    in.options.credentials = (flags & 4) != 0;
    in.options.reset_at_end = (flags & 8) != 0;
    in.options.failing_write = (flags >> 4) & 3;
    in.options.host = kHosts[byte() % kHosts.size()];
    in.options.read_size = std::size_t(byte()) + 1;
    const std::uint8_t hi = byte();
    in.options.port = static_cast<std::uint16_t>((hi << 8) | byte());
    while (p < end) {
        std::uint64_t len = 0;
        if (!ferrox_fuzz::read_varint(p, end, len)) break;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, static_cast<std::uint64_t>(end - p)));
        if (n > 0) in.chunks.emplace_back(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    for (auto c : in.chunks) in.reply += c;
    return in;
}

// ---------------------------------------------------------------- the proxy

struct Write {
    std::string bytes;
    std::size_t after_read = 0;  // reply bytes the client had read when it wrote
};

struct ProxyLog {
    std::vector<Write> writes;
    std::size_t consumed = 0;
    bool closed = false;
};

// The proxy's end: hands out the chunks, never more than one per read, then
// the end (or a reset); records every write.
class ScriptedProxy final : public ByteStream {
public:
    ScriptedProxy(const Input& in, std::shared_ptr<ProxyLog> log) : in_(in), log_(std::move(log)) {}

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (log_->closed) co_return IoResult{asio::error::operation_aborted, 0};
        if (next_ == in_.chunks.size()) {
            co_return IoResult{in_.options.reset_at_end ? std::error_code(asio::error::connection_reset)
                                                        : std::error_code(asio::error::eof),
                               0};
        }
        if (buffer.size() == 0) co_return IoResult{{}, 0};
        const auto chunk = in_.chunks[next_];
        const auto n = std::min(buffer.size(), chunk.size() - offset_);
        std::memcpy(buffer.data(), chunk.data() + offset_, n);
        offset_ += n;
        log_->consumed += n;
        if (offset_ == chunk.size()) {
            ++next_;
            offset_ = 0;
        }
        co_return IoResult{{}, n};
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        if (log_->closed) co_return IoResult{asio::error::operation_aborted, 0};
        ++writes_;
        if (static_cast<int>(writes_) == in_.options.failing_write) {
            co_return IoResult{asio::error::broken_pipe, 0};
        }
        log_->writes.push_back({std::string(static_cast<const char*>(buffer.data()), buffer.size()), log_->consumed});
        co_return IoResult{{}, buffer.size()};
    }

    void close() override { log_->closed = true; }

private:
    const Input& in_;
    std::shared_ptr<ProxyLog> log_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    std::size_t writes_ = 0;
};

// ---------------------------------------------------------------- the model

// What the client should do with this reply: the writes it makes, and
// whether the tunnel opens after `reply_size` bytes of reply.
struct Expected {
    std::vector<Write> writes;
    bool granted = false;
    std::size_t reply_size = 0;
};

void put_port(std::string& out, std::uint16_t port) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
}

std::optional<std::array<std::uint8_t, 4>> ipv4(const std::string& host) {
    if (host == "127.0.0.1") return std::array<std::uint8_t, 4>{127, 0, 0, 1};
    if (host == "10.20.30.40") return std::array<std::uint8_t, 4>{10, 20, 30, 40};
    return std::nullopt;
}

bool is_ipv6(const std::string& host) { return host == "2001:db8::7"; }

std::string ipv6_bytes() {
    std::string out(16, '\0');
    out[0] = '\x20';
    out[1] = '\x01';
    out[2] = '\x0d';
    out[3] = '\xb8';
    out[15] = '\x07';
    return out;
}

std::string address_bytes(const std::array<std::uint8_t, 4>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), 4);
}

// The model steps through the protocol: `write` records a request if it
// does not fail, `need` says whether the reply holds `n` more bytes.
class Model {
public:
    explicit Model(const Input& in) : in_(in), o_(in.options) {}

    Expected run() {
        switch (o_.protocol) {
        case Protocol::http: http(); break;
        case Protocol::socks4: socks4(); break;
        case Protocol::socks5: socks5(); break;
        }
        return e_;
    }

private:
    bool write(std::string bytes) {
        ++writes_;
        if (writes_ == o_.failing_write) return false;
        e_.writes.push_back({std::move(bytes), pos_});
        return true;
    }
    bool need(std::size_t n) const { return in_.reply.size() - pos_ >= n; }
    std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(in_.reply[pos_ + i]); }
    void grant(std::size_t size) {
        e_.granted = true;
        e_.reply_size = size;
    }

    void http() {
        const std::string authority = (o_.host.find(':') != std::string::npos ? "[" + o_.host + "]" : o_.host) + ":" +
                                      std::to_string(o_.port);
        std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (o_.credentials) request += "Proxy-Authorization: " + kProxyAuthorization + "\r\n";
        if (!write(request + "\r\n")) return;
        const auto end = in_.reply.find("\r\n\r\n");
        if (end == std::string::npos || end + 4 > nd::kMaxConnectReply) return;
        const std::string_view line(in_.reply.data(), end);
        if (!(line.starts_with("HTTP/1.1 200") || line.starts_with("HTTP/1.0 200"))) return;
        if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return;  // "HTTP/1.1 2000" is no 200
        grant(end + 4);
    }

    void socks4() {
        std::string request{"\x04\x01", 2};
        put_port(request, o_.port);
        if (const auto a = ipv4(o_.host)) {
            request += address_bytes(*a) + std::string(1, '\0');
        } else {
            request += std::string("\0\0\0\x01\0", 5) + o_.host + std::string(1, '\0');
        }
        if (!write(request)) return;
        if (!need(8) || at(0) != 0 || at(1) != 0x5a) return;
        grant(8);
    }

    void socks5() {
        std::string request{"\x05\x01\x00", 3};
        if (const auto a = ipv4(o_.host)) {
            request += '\x01' + address_bytes(*a);
        } else if (is_ipv6(o_.host)) {
            request += '\x04' + ipv6_bytes();
        } else {
            if (o_.host.size() > 255) return;  // refused before a byte is sent
            request += '\x03';
            request += static_cast<char>(o_.host.size());
            request += o_.host;
        }
        put_port(request, o_.port);

        if (!write(o_.credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3))) return;
        if (!need(2) || at(0) != 5) return;
        const auto method = at(1);
        pos_ += 2;
        if (method == 2 && o_.credentials) {
            std::string login{"\x01", 1};
            login += static_cast<char>(kUser.size());
            login += kUser;
            login += static_cast<char>(kPassword.size());
            login += kPassword;
            if (!write(login)) return;
            // The version byte of the login answer is not looked at, as
            // proxies differ there; its status must be 0.
            if (!need(2) || at(1) != 0) return;
            pos_ += 2;
        } else if (method != 0) {
            return;
        }
        if (!write(request)) return;
        if (!need(4) || at(0) != 5 || at(1) != 0) return;
        std::size_t size = 4;
        switch (at(3)) {
        case 1: size += 4 + 2; break;
        case 4: size += 16 + 2; break;
        case 3:
            if (!need(5)) return;
            size += 1 + at(4) + 2;
            break;
        default: return;
        }
        if (!need(size)) return;
        grant(pos_ + size);
    }

    const Input& in_;
    const Options& o_;
    Expected e_;
    std::size_t pos_ = 0;  // reply bytes the protocol has read so far
    int writes_ = 0;
};

// ---------------------------------------------------------------- checks

std::string printable(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void check_writes(const std::vector<Write>& got, const std::vector<Write>& want) {
    if (got.size() != want.size()) {
        fault("the client wrote " + std::to_string(got.size()) + " requests where the protocol asks for " +
              std::to_string(want.size()));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].bytes != want[i].bytes) {
            fault("request " + std::to_string(i + 1) + " is \"" + printable(got[i].bytes) + "\", not \"" +
                  printable(want[i].bytes) + "\"");
        }
        if (got[i].after_read != want[i].after_read) {
            fault("request " + std::to_string(i + 1) + " went out after " + std::to_string(got[i].after_read) +
                  " reply bytes, not " + std::to_string(want[i].after_read));
        }
    }
}

void check_error(const tev_helper::Error& error, const Options& options) {
    const auto text = error.full();
    if (kVerbose) std::fprintf(stderr, "  failed: %s\n", printable(text).c_str());
    if (error.message().empty()) fault("an error without a message");
    // The credentials as the client sent them, if it did (a proxy that
    // was given none may say what it likes): an HTTP proxy never got the
    // plain user and password, so only an echo of the header value could
    // bring them back.
    std::vector<std::string> secrets;
    if (options.credentials) {
        secrets = options.protocol == Protocol::http ? std::vector<std::string>{kBasicToken}
                                                     : std::vector<std::string>{kUser, kPassword};
    }
    for (const auto& secret : secrets) {
        if (text.find(secret) != std::string::npos) fault("a credential in the error text: " + printable(text));
    }
    // Error texts end up in logs and in front of the user: what the proxy
    // said is quoted briefly and in printable form.
    if (text.size() > 200) fault("an error text of " + std::to_string(text.size()) + " bytes");
    for (const unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f) fault("an unprintable byte in the error text: " + printable(text));
    }
}

// Reads the tunnel to its end and writes through it once.
asio::awaitable<void> check_tunnel(std::unique_ptr<ByteStream> tunnel, const Input& in, const Expected& want,
                                   std::shared_ptr<ProxyLog> log) {
    std::string got;
    std::vector<char> buffer(in.options.read_size);
    for (;;) {
        auto r = co_await tunnel->read_some(asio::buffer(buffer));
        if (r.ec) {
            if (r.bytes != 0) fault("a failed read that reports bytes");
            break;
        }
        if (r.bytes == 0) fault("a read of the tunnel returned nothing and no end");
        got.append(buffer.data(), r.bytes);
        if (got.size() > in.reply.size()) fault("the tunnel delivers more bytes than the proxy sent");
    }
    const auto rest = std::string_view(in.reply).substr(want.reply_size);
    if (got != rest) {
        fault("the tunnel delivered \"" + printable(got) + "\" where the proxy sent \"" + printable(rest) +
              "\" after its reply");
    }
    const auto writes_before = log->writes.size();
    const std::string hello = "\x16\x03\x01 client hello";
    auto w = co_await tunnel->write_all(asio::buffer(hello));
    // The proxy's failing write may be this one.
    if (!w.ec && (log->writes.size() != writes_before + 1 || log->writes.back().bytes != hello)) {
        fault("a write through the tunnel did not reach the proxy as it was");
    }
    tunnel->close();
    if (!log->closed) fault("closing the tunnel did not close the proxy stream");
}

asio::awaitable<nd::StreamResult> handshake(const Input& in, std::shared_ptr<ProxyLog> log) {
    auto stream = std::make_unique<ScriptedProxy>(in, std::move(log));
    const auto& o = in.options;
    // Arguments as named values: GCC 12 destroys a temporary made by "?:"
    // inside a co_await twice.
    std::optional<std::string> header;
    std::optional<nd::SocksLogin> login;
    if (o.credentials) {
        header = kProxyAuthorization;
        login.emplace(kUser, kPassword);
    }
    switch (o.protocol) {
    case Protocol::http: co_return co_await nd::http_connect_handshake(std::move(stream), o.host, o.port, header);
    case Protocol::socks4: co_return co_await nd::socks4_handshake(std::move(stream), o.host, o.port);
    case Protocol::socks5: co_return co_await nd::socks5_handshake(std::move(stream), o.host, o.port, login);
    }
    fault("no protocol");
}

// (Named coroutines: GCC 12 emits a lambda coroutine inside an extern "C"
// function twice.)
asio::awaitable<void> run_handshake(const Input& in, std::shared_ptr<ProxyLog> log,
                                    std::optional<nd::StreamResult>* result) {
    result->emplace(co_await handshake(in, std::move(log)));
}

asio::awaitable<void> run_tunnel_check(std::unique_ptr<ByteStream> tunnel, const Input& in, const Expected& want,
                                       std::shared_ptr<ProxyLog> log, bool* checked) {
    co_await check_tunnel(std::move(tunnel), in, want, std::move(log));
    *checked = true;
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // an escaped exception is a fault: let it end the run
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const Input in = parse(data, size);
    const Expected want = Model(in).run();
    auto log = std::make_shared<ProxyLog>();

    asio::io_context io;
    std::optional<nd::StreamResult> result;
    asio::co_spawn(io, run_handshake(in, log, &result), rethrow);
    io.run();
    // Every read and write of the proxy stream completes at once: a
    // handshake still waiting now waits for nothing.
    if (!result) fault("the handshake did not end");

    check_writes(log->writes, want.writes);
    if (!*result) {
        if (want.granted) fault("a reply that grants the tunnel failed: " + printable(result->error().full()));
        check_error(result->error(), in.options);
        return 0;
    }
    if (!want.granted) fault("a handshake succeeded on a reply that does not grant the tunnel");
    if (kVerbose) std::fprintf(stderr, "  tunnel after %zu reply bytes\n", want.reply_size);
    if (in.options.protocol != Protocol::http && log->consumed != want.reply_size) {
        // SOCKS replies have a known length: reading past it would take
        // bytes that belong to the tunnel.
        fault("the SOCKS handshake read " + std::to_string(log->consumed) + " reply bytes, not " +
              std::to_string(want.reply_size));
    }
    bool checked = false;
    asio::co_spawn(io, run_tunnel_check(std::move(**result), in, want, log, &checked), rethrow);
    io.restart();
    io.run();
    if (!checked) fault("reading the tunnel did not end");
    return 0;
}

// ---------------------------------------------------------------- seeds

using ferrox_fuzz::length_prefixed;
using ferrox_fuzz::Seed;

namespace {

class Builder {
public:
    Builder(int protocol, std::uint8_t host = 0, bool credentials = false) {
        flags_ = static_cast<std::uint8_t>(protocol | (credentials ? 4 : 0));
        host_ = host;
    }
    Builder& reset_at_end() {
        flags_ |= 8;
        return *this;
    }
    Builder& failing_write(int n) {
        flags_ = static_cast<std::uint8_t>((flags_ & 0x0f) | (n << 4));
        return *this;
    }
    Builder& read_size(std::uint8_t n) {
        read_size_ = static_cast<std::uint8_t>(n - 1);
        return *this;
    }
    // One read's worth of the proxy's bytes.
    Builder& read(std::string_view bytes) {
        chunks_ += length_prefixed(std::string(bytes));
        return *this;
    }
    // The bytes one at a time.
    Builder& trickle(std::string_view bytes) {
        for (const char c : bytes) read(std::string_view(&c, 1));
        return *this;
    }
    std::string bytes() const {
        std::string out;
        out += static_cast<char>(flags_);
        out += static_cast<char>(host_);
        out += static_cast<char>(read_size_);
        out += static_cast<char>(port_ >> 8);
        out += static_cast<char>(port_ & 0xff);
        return out + chunks_;
    }

private:
    std::uint8_t flags_ = 0;
    std::uint8_t host_ = 0;
    std::uint8_t read_size_ = 15;
    std::uint16_t port_ = 7443;
    std::string chunks_;
};

constexpr int kHttp = 0, kSocks4 = 1, kSocks5 = 2;
constexpr std::uint8_t kName = 0, kIpv4 = 1, kIpv6 = 2, kName255 = 3, kName256 = 4;

std::string b(std::initializer_list<int> bytes) {
    std::string out;
    for (const int c : bytes) out += static_cast<char>(c);
    return out;
}

} // namespace

std::vector<Seed> seeds() {
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string tls = "\x16\x03\x03\x00\x7a server hello";
    const std::string socks5_v4_bound = b({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    return {
        {"seed-http-200", Builder(kHttp).read(ok).bytes()},
        {"seed-http-200-bytes-after", Builder(kHttp).read_size(3).read(ok + tls).read("more").bytes()},
        {"seed-http-200-trickled-with-header", Builder(kHttp, kIpv6)
                                                   .read_size(1)
                                                   .trickle("HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n")
                                                   .read(tls)
                                                   .bytes()},
        {"seed-http-200-no-reason", Builder(kHttp, kIpv4, true).read("HTTP/1.1 200\r\n\r\n").bytes()},
        {"seed-http-407", Builder(kHttp, kName, true).read("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                           "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n")
                              .bytes()},
        {"seed-http-403", Builder(kHttp).read("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n").bytes()},
        {"seed-http-long-status-line", Builder(kHttp).read("HTTP/1.1 502 " + std::string(300, 'x') + "\r\n\r\n").bytes()},
        {"regression-http-status-line-echoes-credentials",
         Builder(kHttp, kName, true)
             .read("HTTP/1.1 400 no " + std::string(kProxyAuthorization) + " or " + kBasicToken + "\r\n\r\n")
             .bytes()},
        {"seed-http-headers-too-long",
         Builder(kHttp).read("HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'x') + "\r\n\r\n").bytes()},
        {"seed-http-ends-in-headers", Builder(kHttp).read("HTTP/1.1 200 OK\r\n").bytes()},
        {"seed-http-reset-in-headers", Builder(kHttp).reset_at_end().read("HTTP/1.1 200 OK\r\n\r").bytes()},
        {"seed-http-write-fails", Builder(kHttp, kName, true).failing_write(1).read(ok).bytes()},
        {"seed-http-tunnel-write-fails", Builder(kHttp).failing_write(2).read(ok).bytes()},
        {"seed-socks4-granted", Builder(kSocks4, kIpv4).read(b({0, 0x5a, 0, 0, 0, 0, 0, 0}) + tls).bytes()},
        {"seed-socks4a-granted-trickled", Builder(kSocks4, kName).trickle(b({0, 0x5a, 0x1f, 0x90, 1, 2, 3, 4})).bytes()},
        {"seed-socks4-rejected", Builder(kSocks4, kName).read(b({0, 0x5b, 0, 0, 0, 0, 0, 0})).bytes()},
        {"seed-socks4-bad-version", Builder(kSocks4, kIpv4).read(b({4, 0x5a, 0, 0, 0, 0, 0, 0})).bytes()},
        {"seed-socks4-short-reply", Builder(kSocks4, kIpv4).read(b({0, 0x5a, 0})).bytes()},
        {"seed-socks5-no-login", Builder(kSocks5, kIpv4).read(b({5, 0})).read(socks5_v4_bound + tls).bytes()},
        {"seed-socks5-login", Builder(kSocks5, kName, true)
                                  .read(b({5, 2}))
                                  .read(b({1, 0}))
                                  .read(b({5, 0, 0, 3, 9}) + "localhost" + b({0x1f, 0x90}))
                                  .read(tls)
                                  .bytes()},
        {"seed-socks5-login-not-asked", Builder(kSocks5, kIpv6, true).read(b({5, 0})).read(socks5_v4_bound).bytes()},
        {"seed-socks5-ipv6-bound",
         Builder(kSocks5, kIpv6).read(b({5, 0})).read(b({5, 0, 0, 4}) + std::string(16, '\1') + b({0, 80})).bytes()},
        {"seed-socks5-login-refused", Builder(kSocks5, kName, true).read(b({5, 2, 1, 1})).bytes()},
        {"seed-socks5-no-method", Builder(kSocks5, kName, true).read(b({5, 0xff})).bytes()},
        {"seed-socks5-asks-login-none-given", Builder(kSocks5, kName).read(b({5, 2})).bytes()},
        {"seed-socks5-unknown-method", Builder(kSocks5, kName).read(b({5, 1})).bytes()},
        {"seed-socks5-refused", Builder(kSocks5, kName).read(b({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})).bytes()},
        {"seed-socks5-bad-address-type", Builder(kSocks5, kName).read(b({5, 0, 5, 0, 0, 2, 0, 0})).bytes()},
        {"seed-socks5-reset-in-bound-address",
         Builder(kSocks5, kName).reset_at_end().read(b({5, 0, 5, 0, 0, 3, 200}) + "abc").bytes()},
        {"seed-socks5-name-255", Builder(kSocks5, kName255).read(b({5, 0})).read(socks5_v4_bound).bytes()},
        {"seed-socks5-name-256", Builder(kSocks5, kName256).read(b({5, 0})).bytes()},
        {"seed-socks5-login-write-fails", Builder(kSocks5, kName, true).failing_write(2).read(b({5, 2, 1, 0})).bytes()},
    };
}

} // namespace proxy_reply_fuzz

FERROX_FUZZ_TARGET(proxy_reply, proxy_reply_fuzz::test_one_input, proxy_reply_fuzz::seeds);
