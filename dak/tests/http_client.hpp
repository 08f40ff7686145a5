#pragma once

// A plain HTTP/1.1 client for the loopback host's tests: one request per
// connection, written byte for byte as the test wants it.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <poll.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace dak::app::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// The status, fields and body of the first answer in `data` (status 0 when
// there is none).
inline HttpReply parse_reply(const std::string& data) {
    HttpReply reply;
    auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::string head = data.substr(0, head_end);
    reply.body = data.substr(head_end + 4);
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        auto end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = line.substr(colon + 2);
        }
        pos = end;
    }
    return reply;
}

inline HttpReply http_raw(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    std::string data;
    asio::read(socket, asio::dynamic_buffer(data), ec);
    return parse_reply(data);
}

// A connection the test writes piece by piece, holding it as long as it likes.
class Peer {
public:
    // The sockets share one context (a context holds descriptors of its
    // own); they are only used with blocking calls, which never run it.
    explicit Peer(std::uint16_t port) : socket_(shared_io()) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    // False once the host has closed its side.
    bool send(std::string_view bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    void close() {
        asio::error_code ec;
        socket_.close(ec);
    }
    struct Received {
        std::string data;
        bool closed = false;  // the host closed (or reset) the connection
    };
    // What the host sends until it closes the connection, or until `cap`
    // passes (a bound for a broken host, not a measure).
    Received read_until_closed(std::chrono::milliseconds cap = std::chrono::seconds(30)) {
        Received out;
        auto until = std::chrono::steady_clock::now() + cap;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n <= 0) continue;
            char chunk[16 * 1024];
            asio::error_code ec;
            std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) {
                out.closed = true;
                return out;
            }
            out.data.append(chunk, got);
        }
    }

private:
    static asio::io_context& shared_io() {
        static asio::io_context io;
        return io;
    }
    asio::ip::tcp::socket socket_;
};

struct Request {
    std::string method = "GET";
    std::string path;
    std::string host;  // empty: 127.0.0.1:<port>
    std::string origin;
    std::string content_type;
    std::string body;
};

inline HttpReply http(std::uint16_t port, const Request& r) {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\nHost: " +
                       (r.host.empty() ? "127.0.0.1:" + std::to_string(port) : r.host) + "\r\n";
    if (!r.origin.empty()) text += "Origin: " + r.origin + "\r\n";
    if (!r.content_type.empty()) text += "Content-Type: " + r.content_type + "\r\n";
    if (r.method == "POST" || !r.body.empty()) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + r.body;
    return http_raw(port, text);
}

// The invoke endpoint's body for a call.
inline std::string invoke_body(const std::string& command, const nlohmann::json& args) {
    return nlohmann::json{{"command", command}, {"args", args}}.dump();
}

}  // namespace dak::app::testing
