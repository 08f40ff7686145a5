// The HTTP CONNECT connector against a scripted proxy on a loopback port:
// replies that no packaged proxy sends (a four-digit status, control bytes
// and echoed credentials in the status line) and the bytes a proxy sends
// right behind its reply. The packaged proxies are in channel_test.cpp.

#include "tev_network_helper/connectors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tev_testing/run.hpp"

using namespace tev_network_helper;

namespace {

using asio::ip::tcp;

struct Exchange {
    std::string request;  // what the proxy received, up to the empty line
    std::string outcome;  // the connector's error, or "tunnel: " and the bytes read through it
};

// One connection to a proxy that answers the CONNECT request with `reply`,
// one byte per write when `trickle`, and then hangs up.
asio::awaitable<void> serve_once(tcp::acceptor& acceptor, std::string reply, bool trickle, std::string* request) {
    std::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(*request), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::size_t step = trickle ? 1 : reply.size();
    for (std::size_t at = 0; at < reply.size() && !ec; at += step) {
        co_await asio::async_write(socket, asio::buffer(reply.data() + at, std::min(step, reply.size() - at)),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Waits for the client to close its side, so that no byte is lost to a
    // reset.
    char sink[256];
    while (!ec) {
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
}

Exchange connect_through(const std::string& reply, std::optional<std::string> auth, bool trickle = false) {
    Exchange out;
    out.outcome = tev_testing::run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        asio::co_spawn(ex, serve_once(acceptor, reply, trickle, &out.request), asio::detached);

        auto connector = proxy_connector(Tunnel{"http://127.0.0.1:" + std::to_string(port) + "/", auth});
        auto stream = co_await connector->connect(ex, "storage.example", 7443);
        if (!stream) co_return stream.error().message();
        std::string got;
        char buf[7];
        for (;;) {
            auto r = co_await (*stream)->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf, r.bytes);
        }
        (*stream)->close();
        co_return "tunnel: " + got;
    }());
    return out;
}

const std::string kAuth = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

} // namespace

// A tunnel opens only on status 200 itself, and the proxy's bytes behind
// its reply reach the reader whole and in order, however they arrive.
TEST(HttpConnect, OpensOnStatus200Only) {
    const std::string tls = std::string("\x16\x03\x03\x00\x02\x02\x00", 7) + " and more";
    struct Case {
        std::string name;
        std::string reply;
        bool trickle;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"200 with a reason", "HTTP/1.1 200 Connection established\r\n\r\n" + tls, false, "tunnel: " + tls},
        {"200 without a reason", "HTTP/1.1 200\r\n\r\n" + tls, false, "tunnel: " + tls},
        {"200 with headers, byte by byte", "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n" + tls, true, "tunnel: " + tls},
        // Before, anything that began with "HTTP/1.1 200" opened the tunnel.
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n" + tls, false, "unsuccessful tunnel (HTTP/1.1 2000 OK)"},
        {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", false, "unsuccessful tunnel (HTTP/1.1 200OK)"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "proxy authorization required"},
        {"LF line ends only", "HTTP/1.1 200 OK\n\n" + tls, false, "unexpected eof while tunneling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ex = connect_through(c.reply, kAuth, c.trickle);
        EXPECT_EQ(ex.outcome, c.want);
        EXPECT_EQ(ex.request, "CONNECT storage.example:7443 HTTP/1.1\r\nHost: storage.example:7443\r\n"
                              "Proxy-Authorization: " + kAuth + "\r\n\r\n");
    }
}

// The status line of a refusal is quoted in the error, which reaches logs
// and the user: short, printable, and without the credentials we sent.
// Before, the whole line went into the error as the proxy sent it.
TEST(HttpConnect, RefusalQuotesTheStatusLineSafely) {
    struct Case {
        std::string name;
        std::string status_line;
        std::optional<std::string> auth;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", "HTTP/1.0 401 Unauthorized", kAuth, "unsuccessful tunnel (HTTP/1.0 401 Unauthorized)"},
        {"control bytes", std::string("HTTP/1.1 502 Bad\x01\x7f\xff\tgate"), kAuth,
         "unsuccessful tunnel (HTTP/1.1 502 Bad\\x01\\x7f\\xff\\x09gate)"},
        {"long", "HTTP/1.1 502 " + std::string(300, 'x'), std::nullopt,
         "unsuccessful tunnel (HTTP/1.1 502 " + std::string(67, 'x') + "...)"},
        {"echoed header", "HTTP/1.1 400 bad header Proxy-Authorization: " + kAuth + " here", kAuth,
         "unsuccessful tunnel (HTTP/1.1 400 bad header Proxy-Authorization: <redacted> here)"},
        {"echoed credentials", "HTTP/1.1 400 YWxpY2U6czNjcmV0YWxpY2U6czNjcmV0!", kAuth,
         "unsuccessful tunnel (HTTP/1.1 400 <redacted><redacted>!)"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2p1", std::nullopt, "unsuccessful tunnel (SSH-2.0-OpenSSH_9.2p1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ex = connect_through(c.status_line + "\r\nVia: p\r\n\r\n", c.auth);
        EXPECT_EQ(ex.outcome, c.want);
        EXPECT_EQ(ex.outcome.find("YWxpY2U6czNjcmV0"), std::string::npos);
    }
}
