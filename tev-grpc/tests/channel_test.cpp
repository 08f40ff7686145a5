// The channel's own behaviour against the grpc++ echo peer: the bounded
// queue of requests in front of the connection, and the probe that finds a
// peer which vanished without closing the connection.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <future>
#include <regex>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "echo.pb.h"
#include "support.hpp"
#include "tev_testing/limited_child.hpp"

namespace tev_grpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// Waits for `done` to hold, checking every few milliseconds; false after
// `limit` (a bound against hanging, not a timing expectation).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A client stream the server keeps open (it reads until the request stream
// ends) until `release` is called.
class HeldCall {
public:
    HeldCall(Runtime& rt, Client& client, tev_testing::Peer& peer) : rt_(rt) {
        stream_ = RequestStream::make(rt.executor(), 4);
        reply_ = rt.spawn(client.client_streaming<EchoRequest, EchoReply>("/EchoService/ClientStream", stream_));
        EchoRequest first;
        first.set_report_messages(true);
        EXPECT_TRUE(rt.run(stream_->send(first.SerializeAsString())));
        // The server has the call once it read the first message.
        peer.process.wait_for_line(std::regex("^client-stream-message messages=1$"));
    }
    CallResult<Reply<EchoReply>> release() {
        EXPECT_TRUE(rt_.run(stream_->finish()));
        return reply_.get();
    }

private:
    Runtime& rt_;
    std::shared_ptr<RequestStream> stream_;
    std::future<CallResult<Reply<EchoReply>>> reply_;
};

TEST(RequestQueue, CallersBeyondTheQueueWaitForRoomAndAllSucceed) {
    // The server allows one stream at a time and one call holds it, so every
    // further call stays in the queue in front of the connection.
    Runtime rt;
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On, {"--max-concurrent-streams", "1"});
    auto channel = testing::open_channel(rt, testing::options_for(peer.port));
    Client client(channel);
    HeldCall held(rt, client, peer);
    EXPECT_EQ(channel->queued_requests(), 0u);

    constexpr std::size_t kQueue = 1024;
    constexpr std::size_t kBeyond = 40;
    // The calls take their request by reference: it must outlive them.
    std::deque<EchoRequest> requests(kQueue + kBeyond);
    std::vector<std::future<CallResult<Reply<EchoReply>>>> calls;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].set_payload(std::to_string(i));
        calls.push_back(rt.spawn(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", requests[i])));
    }
    ASSERT_TRUE(eventually([&] { return channel->waiting_for_queue() == kBeyond; }))
        << "queued " << channel->queued_requests() << ", waiting " << channel->waiting_for_queue();
    EXPECT_EQ(channel->queued_requests(), kQueue);
    // Waiting, not failed: no call has an outcome yet.
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(0s), std::future_status::timeout);
    }

    auto held_reply = held.release();
    ASSERT_TRUE(held_reply) << held_reply.error().to_string();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto r = calls[i].get();
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        EXPECT_EQ(r->message.payload(), std::to_string(i));
    }
    EXPECT_EQ(channel->queued_requests(), 0u);
    EXPECT_EQ(channel->waiting_for_queue(), 0u);
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST(RequestQueue, PlacesAreGivenBackByFailedAndDroppedCalls) {
    // A queue of two on a server allowing one stream: calls that fail, and a
    // stream dropped before its end, must leave no place taken.
    Runtime rt;
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On, {"--max-concurrent-streams", "1"});
    auto o = testing::options_for(peer.port);
    o.request_queue = 2;
    auto channel = testing::open_channel(rt, o);
    Client client(channel);
    for (int round = 0; round < 5; ++round) {
        EchoRequest failing;
        failing.set_fail_code(static_cast<int>(Code::NotFound));
        auto r = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", failing));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Code::NotFound);
        auto dropped = rt.run([&]() -> asio::awaitable<bool> {
            EchoRequest many;
            many.set_reply_count(1000);
            many.set_reply_size(1000);
            auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", many);
            co_return s && co_await s->next();
        }());
        EXPECT_TRUE(dropped);
    }
    const EchoRequest empty;
    std::vector<std::future<CallResult<Reply<EchoReply>>>> calls;
    for (int i = 0; i < 20; ++i) {
        calls.push_back(rt.spawn(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", empty)));
    }
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(channel->queued_requests(), 0u);
}

// Resumes a peer stopped with SIGSTOP however the test ends, so that it can
// be stopped normally.
struct Frozen {
    explicit Frozen(tev_testing::Peer& p) : peer(p) {
        peer.process.signal(SIGSTOP);
        // kill() returns before the peer's threads have stopped; one still
        // running could answer the call that is meant to meet a frozen peer.
        wait_until_stopped(peer.process.pid());
    }
    static bool all_threads_stopped(pid_t pid) {
        const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The state follows the command name in parentheses.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
                return false;
            }
        }
        return !ec;
    }
    static void wait_until_stopped(pid_t pid) {
        for (int i = 0; i < 2000 && !all_threads_stopped(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Frozen() { thaw(); }
    void thaw() {
        if (frozen) {
            peer.process.signal(SIGCONT);
            frozen = false;
        }
    }
    tev_testing::Peer& peer;
    bool frozen = true;
};

ChannelOptions probing(std::uint16_t port) {
    auto o = testing::options_for(port);
    o.ping_after_silence = 300ms;
    o.ping_timeout = 1500ms;
    o.connect_timeout = 5s;
    return o;
}

TEST(HalfOpenConnection, CallOnAFrozenPeerFailsAndTheNextCallReconnects) {
    Runtime rt;
    auto peer = tev_testing::start_grpc_peer();
    auto channel = testing::open_channel(rt, probing(peer.port));
    Client client(channel);
    EchoRequest req;
    req.set_payload("before");
    ASSERT_TRUE(rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req)));

    struct Case {
        std::string kind;
        std::function<asio::awaitable<CallResult<std::string>>()> call;
    };
    const std::vector<Case> cases = {
        {"unary",
         [&]() -> asio::awaitable<CallResult<std::string>> {
             auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
             if (!r) {
                 co_return std::unexpected(r.error());
             }
             co_return r->message.payload();
         }},
        {"server stream",
         [&]() -> asio::awaitable<CallResult<std::string>> {
             EchoRequest many;
             many.set_reply_count(3);
             auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", many);
             if (!s) {
                 co_return std::unexpected(s.error());
             }
             auto m = co_await s->next();
             if (!m) {
                 co_return std::unexpected(m.error());
             }
             co_return std::string("message");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto made = channel->connections_made();
        {
            Frozen frozen(peer);
            auto pending = rt.spawn(c.call());
            // The bound only keeps a broken build from hanging the suite.
            ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
            auto failed = pending.get();
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message, "transport error");
            ASSERT_TRUE(failed.error().transport);
            EXPECT_NE(failed.error().transport->detail.find("did not answer an HTTP/2 PING within 1500 ms"),
                      std::string::npos)
                << failed.error().to_string();
            EXPECT_NE(failed.error().to_string().find("PING"), std::string::npos);
        }
        // The dead connection was dropped: the next call makes a new one.
        auto again = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(again->message.payload(), "before");
        EXPECT_EQ(channel->connections_made(), made + 1);
    }
}

class LivingServer : public ::testing::TestWithParam<testing::EchoServer> {};

TEST_P(LivingServer, SlowButLivingServerIsNeverCut) {
    // Pauses between messages longer than the silence before a probe plus
    // the probe's time-out: only the answers to the PINGs keep the call.
    Runtime rt;
    auto peer = testing::start_echo_peer(GetParam());
    auto channel = testing::open_channel(rt, probing(peer.port));
    Client client(channel);
    EchoRequest slow;
    slow.set_reply_count(1); // a pause before the message and one before the status
    slow.set_reply_size(10);
    slow.set_delay_ms(2500);
    auto got = rt.run([&]() -> asio::awaitable<CallResult<int>> {
        auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", slow);
        if (!s) {
            co_return std::unexpected(s.error());
        }
        int n = 0;
        for (;;) {
            auto m = co_await s->next();
            if (!m) {
                co_return std::unexpected(m.error());
            }
            if (!*m) {
                co_return n;
            }
            ++n;
        }
    }());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, 1);

    // A busy stream: messages keep coming, so nothing is probed or cut.
    EchoRequest busy;
    busy.set_reply_count(20);
    busy.set_reply_size(100);
    busy.set_delay_ms(50);
    auto r = rt.run([&]() -> asio::awaitable<bool> {
        auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", busy);
        if (!s) {
            co_return false;
        }
        for (;;) {
            auto m = co_await s->next();
            if (!m) {
                co_return false;
            }
            if (!*m) {
                co_return true;
            }
        }
    }());
    EXPECT_TRUE(r);
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST_P(LivingServer, ProbesOfALongSilentCallKeepToTheServersPingPolicy) {
    // Servers refuse PINGs that come more often than their policy allows on
    // a connection they send nothing on (grpc-go closes it after the third
    // strike, taking the call along): probes that found the server alive
    // must not repeat at the pace of the first.
    Runtime rt;
    auto peer = testing::start_echo_peer(GetParam());
    auto o = probing(peer.port);
    o.ping_after_silence = 100ms;
    o.ping_timeout = 100ms;
    auto channel = testing::open_channel(rt, o);
    Client client(channel);
    EchoRequest slow;
    slow.set_payload("late");
    slow.set_delay_ms(2000);
    auto r = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", slow));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->message.payload(), "late");
}
INSTANTIATE_TEST_SUITE_P(Servers, LivingServer, testing::echo_servers(), testing::echo_server_name);

// Work of the connection's own that cannot get its memory (the bytes of a
// reply it cannot keep, in a process held to a little more address space
// than it uses) ends the connection's calls with that failure at once,
// instead of leaving them to the silence watch, which here would wait an
// hour for a server that is still there; the program then goes on.
TEST(ConnectionFailure, MemoryTheConnectionCannotGetEndsItsCallsWithTheFailure) {
    const auto got = tev_testing::run_limited({.address_space = 0, .cpu_seconds = 30}, [] {
        auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
        std::string text;
        {
            Runtime rt;
            auto o = testing::options_for(peer.port);
            o.ping_after_silence = std::chrono::hours(1);
            auto channel = testing::open_channel(rt, o);
            Client client(channel);
            client.config().max_decoding_message_size = 256u << 20;
            EchoRequest small;
            small.set_payload("first");
            auto first = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", small));
            if (!first) return "the first call failed: " + first.error().to_string();
            // The connection is open and its threads run: from here on only
            // a little more may be taken than the reply's buffer needs.
            const rlim_t room = tev_testing::address_space_in_use() + (24u << 20);
            const rlimit limit{room, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &limit);
            EchoRequest big;
            big.set_reply_size(128u << 20);
            auto reply = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", big));
            const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &none);
            if (reply) return std::string("the reply was kept");
            text = reply.error().transport ? reply.error().transport->detail : reply.error().to_string();
            // The channel makes a new connection for the next call.
            auto again = rt.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", small));
            text += "\nthen " + (again ? again->message.payload() : again.error().to_string());
        }
        return text;
    });
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_EQ(got.text, "out of memory\nthen first") << got.describe();
}

// A reply larger than the bytes the connection buffers before it stops
// returning credit, in a call that allows such a message, completes: the
// credit is held back only while a whole message waits for the reader.
TEST(ConnectionFailure, AReplyLargerThanTheReceiveBufferCompletes) {
    Runtime rt;
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto channel = testing::open_channel(rt, testing::options_for(peer.port));
    Client client(channel);
    client.config().max_decoding_message_size = 64u << 20;
    EchoRequest big;
    big.set_reply_size(40u << 20);
    auto reply = rt.spawn(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", big));
    // A bound against hanging, not a timing expectation.
    ASSERT_EQ(reply.wait_for(120s), std::future_status::ready) << "the reply never completed";
    auto got = reply.get();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->message.payload().size(), 40u << 20);
}

} // namespace
} // namespace tev_grpc
