#include "dak/app/http_host.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include <sys/random.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

namespace dak::app {

using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr std::string_view kBridgePath = "/__ferrox/bridge.js";
constexpr std::string_view kInvokePath = "/__ferrox/invoke";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr std::string_view kBridgeScript = R"js((function () {
  'use strict';
  // The invoke endpoint sits next to this script, under the launch's own path.
  var endpoint = new URL('invoke', document.currentScript.src).href;
  function invoke(command, args) {
    return fetch(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ command: String(command), args: args === undefined ? null : args }),
      credentials: 'omit',
      cache: 'no-store'
    }).then(function (response) {
      if (!response.ok) throw new Error('bridge: the host answered HTTP ' + response.status);
      return response.json();
    }).then(function (answer) {
      if (answer.ok) return answer.value;
      throw String(answer.error);
    });
  }
  Object.defineProperty(window, '__FERROX_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)js";

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    [[nodiscard]] const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<Request> parse_head(std::string_view head) {
    Request req;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto name = lower(trim(h.substr(0, colon)));
        // A repeated Host or Origin is ambiguous: refuse the request.
        if (req.headers.contains(name) && (name == "host" || name == "origin" || name == "content-length")) {
            return std::nullopt;
        }
        req.headers[name] = std::string(trim(h.substr(colon + 1)));
    }
    return req;
}

bool same_token(std::string_view given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     bool keep_alive) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
        "Content-Security-Policy: {}\r\nConnection: {}\r\n\r\n",
        status, reason, type, body.size(), kPolicy, keep_alive ? "keep-alive" : "close");
    out.append(body);
    return out;
}

} // namespace

std::string make_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the loopback host's token");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string_view http_bridge_script() { return kBridgeScript; }

struct HttpHost::Impl : std::enable_shared_from_this<HttpHost::Impl> {
    asio::io_context& io;
    Bridge& bridge;
    const FrontendAssetSet& assets;
    tcp::acceptor acceptor;
    std::string token = make_token();
    std::uint16_t port = 0;

    Impl(asio::io_context& io_, Bridge& b, const FrontendAssetSet& a, std::uint16_t p)
        : io(io_), bridge(b), assets(a), acceptor(asio::make_strand(io_)) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), p);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    bool host_ok(const Request& req) const {
        const std::string* host = req.header("host");
        if (host == nullptr) return false;
        return *host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port);
    }

    bool origin_ok(const Request& req) const {
        const std::string* origin = req.header("origin");
        if (origin == nullptr) return true;
        return *origin == fmt::format("http://127.0.0.1:{}", port) ||
               *origin == fmt::format("http://localhost:{}", port);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (acceptor.is_open()) {
            asio::error_code ec;
            tcp::socket socket(asio::make_strand(io));
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
                continue;
            }
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<Answer> call_bridge(std::string command, Json args) {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        auto answer = std::make_shared<std::optional<Answer>>();
        Call call;
        call.command = std::move(command);
        call.args = std::move(args);
        call.caller = Caller{"main", true};
        call.resolve = [executor, timer, answer](Answer a) {
            asio::post(executor, [timer, answer, a = std::move(a)]() mutable {
                *answer = std::move(a);
                timer->cancel();
            });
        };
        bridge.invoke(std::move(call));
        while (!answer->has_value()) {
            asio::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return std::move(**answer);
    }

    // The answer to one request, and whether the connection may stay open.
    asio::awaitable<std::string> answer_request(const Request& req, bool keep_alive) {
        auto forbidden = [&] { return response(403, "Forbidden", "text/plain", "Forbidden\n", false); };
        if (!host_ok(req) || !origin_ok(req)) co_return forbidden();
        std::string_view target = req.target;
        if (!target.starts_with('/')) co_return forbidden();
        target.remove_prefix(1);
        auto slash = target.find('/');
        if (slash == std::string_view::npos || !same_token(target.substr(0, slash), token)) co_return forbidden();
        std::string_view path = strip_query(target.substr(slash));

        if (path == kInvokePath) {
            if (req.method != "POST") co_return response(405, "Method Not Allowed", "text/plain", "POST only\n", false);
            const std::string* type = req.header("content-type");
            if (type == nullptr || !lower(*type).starts_with("application/json")) {
                co_return response(415, "Unsupported Media Type", "text/plain", "application/json only\n", false);
            }
            auto body = Json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object() || !body.contains("command") ||
                !body["command"].is_string()) {
                co_return response(400, "Bad Request", "text/plain", "expected {\"command\": ..., \"args\": ...}\n",
                                   false);
            }
            Json args = body.contains("args") ? body["args"] : Json(nullptr);
            Answer answer = co_await call_bridge(body["command"].get<std::string>(), std::move(args));
            std::string out = answer.ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", answer.text)
                                        : fmt::format("{{\"ok\":false,\"error\":{}}}",
                                                      Json(answer.text).dump(-1, ' ', false,
                                                                             Json::error_handler_t::replace));
            co_return response(200, "OK", "application/json", out, keep_alive);
        }
        if (req.method != "GET" && req.method != "HEAD") {
            co_return response(405, "Method Not Allowed", "text/plain", "GET only\n", false);
        }
        if (path == kBridgePath) {
            co_return response(200, "OK", "text/javascript", kBridgeScript, keep_alive);
        }
        std::string key = path == "/" ? std::string("/index.html") : std::string(path);
        auto data = assets.get(key);
        if (!data) co_return response(404, "Not Found", "text/plain", "Not Found\n", keep_alive);
        if (key == "/index.html") {
            // The bridge comes first, as a same-origin file: the page's
            // policy refuses inline scripts.
            auto at = data->find("<script");
            data->insert(at == std::string::npos ? data->find("</head>") : at,
                         "<script src=\"./__ferrox/bridge.js\"></script>\n    ");
        }
        co_return response(200, "OK", media_type(key), *data, keep_alive);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        asio::streambuf buffer(kMaxHeader + kMaxBody);
        try {
            while (true) {
                asio::error_code ec;
                std::size_t head_len = co_await asio::async_read_until(
                    socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
                if (ec || head_len > kMaxHeader) break;
                std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_len);
                buffer.consume(head_len);
                auto req = parse_head(head);
                if (!req) {
                    auto out = response(400, "Bad Request", "text/plain", "Bad Request\n", false);
                    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                if (req->header("transfer-encoding") != nullptr) {
                    auto out = response(411, "Length Required", "text/plain", "Length Required\n", false);
                    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                std::size_t length = 0;
                if (const auto* cl = req->header("content-length")) {
                    try {
                        length = std::stoull(*cl);
                    } catch (...) {
                        break;
                    }
                    if (length > kMaxBody) {
                        auto out = response(413, "Payload Too Large", "text/plain", "Payload Too Large\n", false);
                        co_await asio::async_write(socket, asio::buffer(out),
                                                   asio::redirect_error(asio::use_awaitable, ec));
                        break;
                    }
                }
                if (buffer.size() < length) {
                    co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
                req->body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
                buffer.consume(length);
                const std::string* conn = req->header("connection");
                bool keep_alive = conn == nullptr || lower(*conn) != "close";
                std::string out = co_await answer_request(*req, keep_alive);
                bool close = out.find("\r\nConnection: close\r\n") != std::string::npos;
                if (req->method == "HEAD") {
                    out.resize(out.find("\r\n\r\n") + 4);
                }
                co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                if (ec || close) break;
            }
        } catch (const std::exception&) {
            // A broken connection ends only itself.
        }
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

HttpHost::HttpHost(asio::io_context& io, Bridge& bridge, const FrontendAssetSet& assets, std::uint16_t port)
    : impl_(std::make_shared<Impl>(io, bridge, assets, port)) {}

HttpHost::~HttpHost() { stop(); }

void HttpHost::start() {
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

void HttpHost::stop() {
    auto impl = impl_;
    asio::post(impl->acceptor.get_executor(), [impl] {
        asio::error_code ec;
        impl->acceptor.close(ec);
    });
}

std::uint16_t HttpHost::port() const { return impl_->port; }

std::string HttpHost::base_url() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }

std::string HttpHost::page_url() const {
    return fmt::format("http://127.0.0.1:{}/{}/index.html", impl_->port, impl_->token);
}

} // namespace dak::app
