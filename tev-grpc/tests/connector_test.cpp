// The connector seam: the channel runs TLS and HTTP/2 over whatever stream a
// connector yields, and bounds the connector by the connect time-out.

#include <gtest/gtest.h>

#include <atomic>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support.hpp"

namespace tev_grpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// Reaches the server through tcp_connect, as a proxy connector would reach
// its proxy, and counts its uses.
class CountingConnector final : public Connector {
public:
    asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
    connect(asio::any_io_executor executor, std::string host, std::uint16_t port) override {
        ++uses;
        last_host = host;
        co_return co_await tcp_connect(std::move(executor), "127.0.0.1", port);
    }
    std::atomic<int> uses{0};
    std::string last_host;
};

// Never finishes unless cancelled.
class StuckConnector final : public Connector {
public:
    asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
    connect(asio::any_io_executor executor, std::string, std::uint16_t) override {
        asio::steady_timer t(executor, std::chrono::hours(1));
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        cancelled = ec == asio::error::operation_aborted;
        co_return tev_helper::fail("proxy did not answer");
    }
    std::atomic<bool> cancelled{false};
};

TEST(ConnectorSeam, ChannelRunsOverTheConnectorsStreamAndReconnectsThroughIt) {
    Runtime rt;
    auto peer = tev_testing::start_h2_peer({"--scenario", "drop", "--times", "1", "--then", "echo"});
    auto connector = std::make_shared<CountingConnector>();
    auto o = testing::options_for(peer.port);
    o.connector = connector;
    auto channel = testing::open_channel(rt, o);
    EXPECT_EQ(connector->uses.load(), 1);
    EXPECT_EQ(connector->last_host, "localhost");
    Client client(channel);
    EXPECT_FALSE(rt.run(client.unary_raw("/EchoService/Unary", "\x0a\x01x"))); // dropped
    auto reply = rt.run(client.unary_raw("/EchoService/Unary", "\x0a\x01x"));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(connector->uses.load(), 2);
}

TEST(ConnectorSeam, ConnectTimeOutCancelsAStuckConnector) {
    Runtime rt;
    auto connector = std::make_shared<StuckConnector>();
    auto o = testing::options_for(tev_testing::unused_port());
    o.connector = connector;
    o.connect_timeout = 300ms;
    auto ch = rt.run(Channel::open(rt.executor(), o));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "transport error: connection set-up timed out after 300 ms");
    // The connector itself was cancelled too (just after the opening gave up).
    for (int i = 0; i < 200 && !connector->cancelled.load(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connector->cancelled.load());
}

} // namespace
} // namespace tev_grpc
