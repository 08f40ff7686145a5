// Calls of every kind over TLS against two independent echo servers, the
// grpc++ one and the grpc-go one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "echo.pb.h"
#include "support.hpp"

namespace tev_grpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

bool contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

using testing::EchoServer;
using testing::start_echo_peer;

class GrpcPeerTest : public ::testing::TestWithParam<EchoServer> {
protected:
    void SetUp() override {
        peer_.emplace(start_echo_peer(GetParam()));
        channel_ = testing::open_channel(rt_, testing::options_for(peer_->port));
    }
    void TearDown() override {
        channel_.reset();
        peer_.reset();
    }
    Runtime rt_;
    std::optional<tev_testing::Peer> peer_;
    std::shared_ptr<Channel> channel_;
};

TEST_P(GrpcPeerTest, UnaryCarriesMetadataHeadersAndTrailersApart) {
    Client client(channel_);
    EchoRequest req;
    req.set_payload("hello");
    req.add_reply_headers("x-head=h1");
    req.add_reply_trailers("x-trail=t1");
    auto reply = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req, {{"X-Test-Header", "v1"}}));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message.payload(), "hello");
    EXPECT_TRUE(contains(reply->message.seen_metadata(), "x-test-header=v1"));
    EXPECT_EQ(find_metadata(reply->headers, "x-head"), "h1");
    EXPECT_FALSE(find_metadata(reply->headers, "x-trail"));
    EXPECT_EQ(find_metadata(reply->trailers, "x-trail"), "t1");
    EXPECT_EQ(find_metadata(reply->trailers, "grpc-status"), "0");
}

// Prior-knowledge HTTP/2 without TLS, as a local trace collector speaks it,
// against the independent peer on an insecure port; each mode refuses the
// other's server.
TEST(PlaintextChannelTest, PlaintextTalksToAnInsecurePeerAndNotToATlsOne) {
    Runtime rt;
    auto insecure = tev_testing::start_grpc_peer(tev_testing::Tls::Off);
    auto o = testing::options_for(insecure.port, "127.0.0.1");
    o.plaintext = true;
    auto channel = testing::open_channel(rt, o);
    Client client(channel);
    EchoRequest req;
    req.set_payload("over plain TCP");
    auto reply = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req, {{"traceparent", "00-x"}}));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message.payload(), "over plain TCP");
    EXPECT_TRUE(contains(reply->message.seen_metadata(), "traceparent=00-x"));

    struct Case {
        const char* name;
        bool plaintext;
        tev_testing::Tls peer;
    };
    for (const auto& c : std::vector<Case>{{"plaintext to TLS", true, tev_testing::Tls::On},
                                           {"TLS to plaintext", false, tev_testing::Tls::Off}}) {
        auto peer = tev_testing::start_grpc_peer(c.peer);
        auto wrong = testing::options_for(peer.port, "127.0.0.1");
        wrong.plaintext = c.plaintext;
        wrong.connect_timeout = std::chrono::milliseconds(5000);
        auto opened = rt.run(Channel::open(rt.executor(), wrong));
        EXPECT_FALSE(opened) << c.name;
        if (!opened) {
            // The cause follows the fixed text.
            EXPECT_TRUE(opened.error().message().starts_with("transport error: ")) << c.name << ": "
                                                                                  << opened.error().message();
        }
    }
}

TEST_P(GrpcPeerTest, ServerStatusesReachTheCallerUnchanged) {
    Client client(channel_);
    struct Case {
        Code code;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{Code::NotFound, "no such thing"},
                                           {Code::PermissionDenied, "Invalid session"},
                                           {Code::Internal, "per cent % and \"quotes\""}}) {
        EchoRequest req;
        req.set_fail_code(static_cast<int>(c.code));
        req.set_fail_message(c.message);
        req.add_reply_trailers("x-why=because");
        auto reply = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, c.code);
        EXPECT_EQ(reply.error().message, c.message);
        EXPECT_FALSE(reply.error().transport);
        EXPECT_TRUE(reply.error().trailers_only);
        EXPECT_EQ(find_metadata(reply.error().metadata, "x-why"), "because");
    }
}

TEST_P(GrpcPeerTest, UnknownMethodIsUnimplemented) {
    Client client(channel_);
    auto reply = rt_.run(client.unary_raw("/EchoService/Nope", ""));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Unimplemented);
}

TEST_P(GrpcPeerTest, ReplyLimitIsExactlyFourMebibytes) {
    Client client(channel_);
    // The reply also lists the request headers the server saw; measure
    // that overhead once, then aim at exactly 4 MiB and one byte more.
    EchoRequest probe;
    probe.set_reply_size(4000000);
    auto measured = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", probe));
    ASSERT_TRUE(measured) << measured.error().to_string();
    const std::uint64_t overhead = measured->message.ByteSizeLong() - 4000000;
    struct Case {
        std::uint64_t payload;
        bool ok;
    };
    for (auto c : {Case{4194304 - overhead, true}, Case{4194305 - overhead, false}}) {
        EchoRequest req;
        req.set_reply_size(c.payload);
        auto reply = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error().to_string();
            EXPECT_EQ(reply->message.ByteSizeLong(), 4194304u);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, Code::OutOfRange);
            EXPECT_EQ(reply.error().message,
                      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
        }
    }
    // The connection survives the refused message.
    EchoRequest small;
    small.set_payload("after");
    auto again = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", small));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(channel_->connections_made(), 1u);
}

TEST_P(GrpcPeerTest, ServerStreamDeliversMessagesThenStatus) {
    Client client(channel_);
    struct Case {
        std::uint32_t count;
        std::int32_t fail_code;
        std::uint32_t fail_after;
        std::size_t expect_messages;
    };
    for (auto c : {Case{0, 0, 0, 0}, Case{25, 0, 0, 25}, Case{10, 9, 3, 3}}) {
        EchoRequest req;
        req.set_reply_count(c.count);
        req.set_reply_size(1000);
        req.set_fail_code(c.fail_code);
        req.set_fail_after(c.fail_after);
        req.set_fail_message("stopped");
        auto result = rt_.run([&]() -> asio::awaitable<std::pair<std::size_t, std::optional<Status>>> {
            auto stream = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
            if (!stream) {
                co_return std::pair{std::size_t{0}, std::optional<Status>(stream.error())};
            }
            std::size_t n = 0;
            for (;;) {
                auto item = co_await stream->next();
                if (!item) {
                    co_return std::pair{n, std::optional<Status>(item.error())};
                }
                if (!*item) {
                    co_return std::pair{n, std::optional<Status>()};
                }
                EXPECT_EQ((*item)->payload().size(), 1000u);
                ++n;
            }
        }());
        EXPECT_EQ(result.first, c.expect_messages);
        if (c.fail_code == 0) {
            EXPECT_FALSE(result.second) << result.second->to_string();
        } else {
            ASSERT_TRUE(result.second);
            EXPECT_EQ(result.second->code, Code::FailedPrecondition);
            EXPECT_EQ(result.second->message, "stopped");
        }
    }
}

asio::awaitable<CallResult<Reply<EchoReply>>> upload(Client client, std::size_t messages, std::size_t size,
                                                     std::int32_t fail_code = 0, std::uint32_t fail_after = 0) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto rs = RequestStream::make(ex, 5);
    auto produce = [](std::shared_ptr<RequestStream> rs, std::size_t messages, std::size_t size,
                      std::int32_t fail_code, std::uint32_t fail_after) -> asio::awaitable<void> {
        RequestWriter w(rs);
        for (std::size_t i = 0; i < messages; ++i) {
            EchoRequest r;
            r.set_payload(std::string(size, 'x'));
            if (i == 0) {
                r.set_fail_code(fail_code);
                r.set_fail_after(fail_after);
                r.set_fail_message("enough");
            }
            if (!co_await w.write_message(r)) {
                w.fail("call ended");
                co_return;
            }
        }
        co_await w.finish();
    };
    // The producer yields nothing, so the joint result is the call's.
    co_return co_await (client.client_streaming<EchoRequest, EchoReply>("/EchoService/ClientStream", rs) &&
                        produce(rs, messages, size, fail_code, fail_after));
}

TEST_P(GrpcPeerTest, ClientStreamSendsEveryMessage) {
    Client client(channel_);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300}}) {
        auto reply = rt_.run(upload(client, n, 10000));
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(reply->message.received_messages(), n);
        EXPECT_EQ(reply->message.received_bytes(), n * 10000);
        peer_->process.wait_for_line(std::regex("client-stream-end messages=" + std::to_string(n) + " .*end=half-closed"));
    }
}

// (Named coroutines: a spawned lambda coroutine would outlive its captures.)
asio::awaitable<std::size_t> count_replies(Client client, EchoRequest req) {
    auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
    std::size_t got = 0;
    while (s) {
        auto item = co_await s->next();
        if (!item || !*item) {
            co_return item ? got : 0;
        }
        got += (*item)->payload().size() == req.reply_size() ? 1 : 0;
    }
    co_return 0;
}

asio::awaitable<bool> echo_once(Client client, std::string payload) {
    EchoRequest req;
    req.set_payload(payload);
    auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
    co_return r && r->message.payload() == payload;
}

// A connection waits for its peer in two ways: its thread blocks on the
// socket for a moment when only a reply can come, or the wait goes through
// the run time's reactor (a reply slower than that moment, a full send
// buffer, calls started meanwhile from other threads). Calls of every kind
// on one connection, in an order that moves between the two again and again,
// on a run time of one thread and of several: each must get its whole reply.
TEST(WaitModes, CallsOfEveryKindCompleteWhicheverWayTheConnectionWaits) {
    auto peer = tev_testing::start_grpc_peer();
    struct Step {
        const char* what;
        std::string kind; // unary, server, client
        std::uint32_t delay_ms = 0;
        std::uint32_t count = 1; // replies of a server stream, messages of a client stream
        std::size_t size = 100;
    };
    const std::vector<Step> steps = {
        {"unary answered at once", "unary"},
        {"unary answered after the blocking wait gave up", "unary", 5},
        {"server stream with pauses", "server", 3, 3},
        {"client stream that fills the send buffer", "client", 0, 16, 1u << 20},
        {"unary answered at once after an upload", "unary"},
        {"server stream answered at once", "server", 0, 200, 40},
        {"unary answered late after a stream", "unary", 5},
    };
    for (int threads : {1, 4}) {
        SCOPED_TRACE(fmt::format("{} thread(s)", threads));
        Runtime rt(threads);
        auto channel = testing::open_channel(rt, testing::options_for(peer.port));
        Client client(channel);
        for (int round = 0; round < 2; ++round) {
            for (const auto& step : steps) {
                SCOPED_TRACE(step.what);
                EchoRequest req;
                req.set_payload("p");
                req.set_delay_ms(step.delay_ms);
                if (step.kind == "unary") {
                    auto r = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
                    ASSERT_TRUE(r) << r.error().to_string();
                    EXPECT_EQ(r->message.payload(), "p");
                } else if (step.kind == "server") {
                    req.set_reply_count(step.count);
                    req.set_reply_size(step.size);
                    auto n = rt.run(count_replies(client, req));
                    EXPECT_EQ(n, step.count);
                } else {
                    auto r = rt.run(upload(client, step.count, step.size));
                    ASSERT_TRUE(r) << r.error().to_string();
                    EXPECT_EQ(r->message.received_bytes(), step.count * step.size);
                }
            }
        }
        // Calls started from other threads while the connection waits for a
        // slow stream: they go out and come back while it still runs.
        EchoRequest slow;
        slow.set_reply_count(4);
        slow.set_reply_size(10);
        slow.set_delay_ms(100);
        auto stream = rt.spawn(count_replies(client, slow));
        std::vector<std::future<bool>> calls;
        for (int i = 0; i < 16; ++i) {
            calls.push_back(rt.spawn(echo_once(client, "call " + std::to_string(i))));
        }
        for (auto& c : calls) {
            // Generous: only a call that is never sent or never woken fails.
            ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
            EXPECT_TRUE(c.get());
        }
        ASSERT_EQ(stream.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(stream.get(), 4u);
        EXPECT_EQ(channel->connections_made(), 1u);
    }
}

TEST_P(GrpcPeerTest, ClientStreamEndsEarlyWhenTheServerAnswers) {
    Client client(channel_);
    // The server fails after 3 messages while we still have 10,000 to send.
    auto reply = rt_.run(upload(client, 10000, 1000, static_cast<int>(Code::Aborted), 3));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Aborted);
    EXPECT_EQ(reply.error().message, "enough");
    // The channel still serves the next call.
    auto next = rt_.run(upload(client, 2, 10));
    ASSERT_TRUE(next) << next.error().to_string();
}

// A go-ahead that another thread can give before or after it is awaited.
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Writes 20 messages, waits for `go`, then gives up on the stream: fails
// the writer or drops it.
asio::awaitable<void> write_then_abandon(std::shared_ptr<RequestStream> rs, bool drop, std::shared_ptr<Signal> go) {
    auto w = std::make_unique<RequestWriter>(rs);
    for (int i = 0; i < 20; ++i) {
        EchoRequest r;
        r.set_payload(std::string(50000, 'y'));
        r.set_report_messages(i == 0);
        co_await w->write_message(r);
    }
    std::error_code ec;
    (void)co_await go->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (drop) {
        w.reset();
    } else {
        w->fail("disk read failed");
    }
}

asio::awaitable<CallResult<Reply<EchoReply>>> abandoned_upload(Client client, bool drop, std::shared_ptr<Signal> go) {
    using namespace asio::experimental::awaitable_operators;
    auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
    co_return co_await (client.client_streaming<EchoRequest, EchoReply>("/EchoService/ClientStream", rs) &&
                        write_then_abandon(rs, drop, go));
}

TEST_P(GrpcPeerTest, AbandonedClientStreamIsCancelledNeverCompleted) {
    Client client(channel_);
    struct Case {
        const char* name;
        bool drop; // drop the writer instead of failing it
    };
    std::size_t round = 0;
    for (auto c : {Case{"failed producer", false}, Case{"dropped producer", true}}) {
        SCOPED_TRACE(c.name);
        ++round;
        auto go = std::make_shared<Signal>(rt_.executor(), 1);
        auto pending = rt_.spawn(abandoned_upload(client, c.drop, go));
        // Give up only once the server has read every message, so that what
        // it reports next is how the stream ended, not how far it got.
        peer_->process.wait_for_lines(std::regex("^client-stream-message messages=20$"), round);
        ASSERT_TRUE(go->try_send(std::error_code{}, true));
        auto reply = pending.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, Code::Cancelled);
        auto lines = peer_->process.wait_for_lines(std::regex("^client-stream-end messages=(\\d+) .*end=(\\S+)"), round);
        const auto& line = lines.back();
        EXPECT_EQ(line.groups[2], "cancelled") << line.line;
        EXPECT_EQ(line.groups[1], "20") << line.line;
    }
}

// Starts a call of the kind named and gives up on it once `go` is given.
asio::awaitable<void> call_until(Client client, std::string kind, std::shared_ptr<Signal> go) {
    using namespace asio::experimental::awaitable_operators;
    auto give_up = [](std::shared_ptr<Signal> go) -> asio::awaitable<void> {
        std::error_code ec;
        (void)co_await go->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    };
    auto call = [](Client client, std::string kind) -> asio::awaitable<void> {
        EchoRequest req;
        req.set_payload("waits");
        if (kind == "unary") {
            (void)co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
        } else {
            auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
            if (s) {
                (void)co_await s->next();
            }
        }
    };
    // `||` cancels the call when `go` comes and returns only once the call
    // has ended.
    (void)co_await (call(client, kind) || give_up(go));
}

// A call that waits for a reply which never comes ends when its caller gives
// up: the server sees the stream cancelled, and the connection serves the
// next call.
TEST(CallCancellation, ACallWaitingForItsReplyEndsWhenTheCallerGivesUp) {
    Runtime rt;
    // The first two calls are never answered; the peer prints the frames it
    // receives.
    auto peer = tev_testing::start_h2_peer({"--scenario", "hang", "--times", "2", "--then", "echo", "--trace"});
    auto channel = testing::open_channel(rt, testing::options_for(peer.port));
    Client client(channel);
    const std::vector<std::string> kinds = {"unary", "server stream"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        auto go = std::make_shared<Signal>(rt.executor(), 1);
        auto pending = rt.spawn(call_until(client, kinds[i], go));
        // The whole request has reached the server: the call now waits for
        // the reply.
        peer.process.wait_for_lines(std::regex("StreamEnded stream_id:\\d+"), i + 1);
        ASSERT_TRUE(go->try_send(std::error_code{}, true));
        // Generous: a call the cancellation does not reach never ends.
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        pending.get();
        // The server was told: the stream is reset with CANCEL (8).
        auto resets = peer.process.wait_for_lines(std::regex("StreamReset stream_id:(\\d+), error_code:(\\d+)"), i + 1);
        EXPECT_EQ(resets[i].groups[1], std::to_string(2 * i + 1));
        EXPECT_EQ(resets[i].groups[2], "8");
    }
    EchoRequest req;
    req.set_payload("after");
    auto reply = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message.payload(), "after");
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST_P(GrpcPeerTest, ConcurrentCallsFromManyThreadsShareOneConnection) {
    Client client(channel_);
    constexpr int kCalls = 64;
    std::atomic<int> ok{0};
    std::vector<std::future<void>> futures;
    asio::io_context other;
    for (int i = 0; i < kCalls; ++i) {
        futures.push_back(asio::co_spawn(
            rt_.executor(),
            [&, i]() -> asio::awaitable<void> {
                EchoRequest req;
                req.set_payload("call " + std::to_string(i));
                if (i % 4 == 0) {
                    req.set_reply_count(20);
                    auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
                    if (!s) {
                        co_return;
                    }
                    int n = 0;
                    while (true) {
                        auto item = co_await s->next();
                        if (!item || !*item) {
                            if (item && n == 20) {
                                ++ok;
                            }
                            co_return;
                        }
                        ++n;
                    }
                }
                auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
                if (r && r->message.payload() == req.payload()) {
                    ++ok;
                }
            },
            asio::use_future));
    }
    for (auto& f : futures) {
        f.get();
    }
    EXPECT_EQ(ok.load(), kCalls);
    EXPECT_EQ(channel_->connections_made(), 1u);
}

TEST_P(GrpcPeerTest, DroppedServerStreamCancelsTheCall) {
    Client client(channel_);
    EchoRequest req;
    req.set_reply_count(1000000);
    req.set_reply_size(100000);
    auto first = rt_.run([&]() -> asio::awaitable<bool> {
        auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
        if (!s) {
            co_return false;
        }
        auto item = co_await s->next();
        co_return item && *item;
        // the stream is dropped here, long before its end
    }());
    EXPECT_TRUE(first);
    // The connection is still good and not clogged by the abandoned stream.
    for (int i = 0; i < 3; ++i) {
        EchoRequest small;
        small.set_reply_size(2 << 20);
        auto r = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", small));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(channel_->connections_made(), 1u);
}

TEST_P(GrpcPeerTest, BrokenConnectionFailsThenNextCallReconnects) {
    Client client(channel_);
    EchoRequest req;
    req.set_payload("x");
    ASSERT_TRUE(rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req)));
    // A call in flight when the server dies fails with a transport error
    // that does not claim the request was never sent.
    EchoRequest slow;
    slow.set_delay_ms(5000);
    auto pending = asio::co_spawn(rt_.executor(), client.unary<EchoRequest, EchoReply>("/EchoService/Unary", slow),
                                  asio::use_future);
    std::this_thread::sleep_for(300ms);
    auto port = peer_->port;
    peer_->process.signal(SIGKILL);
    peer_->process.stop();
    auto failed = pending.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "transport error");
    EXPECT_FALSE(failed.error().request_not_sent());
    // Nobody listens now: the next call cannot get a connection and says so.
    auto refused = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::Unknown);
    EXPECT_EQ(refused.error().message, "Service was not ready: transport error");
    EXPECT_TRUE(refused.error().request_not_sent());
    // A server on the same port again: the channel reconnects by itself.
    peer_.emplace(start_echo_peer(GetParam(), {"--port", std::to_string(port)}));
    auto back = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(channel_->connections_made(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, GrpcPeerTest, testing::echo_servers(), testing::echo_server_name);

} // namespace
} // namespace tev_grpc
