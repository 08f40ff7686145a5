// Borderline and broken replies from the scripted HTTP/2 peer: compression,
// size limits, trailers-only statuses, resets, GOAWAY, dropped connections
// and handshakes that never finish.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <regex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "echo.pb.h"
#include "support.hpp"

namespace tev_grpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// The 4 MiB cap on a reply message, before compression is applied or after it is undone. It
// appears below in two roles: a payload of kLimit - 5 encodes to a message of exactly this size,
// and a stream window of kLimit + 5 holds such a message with its gRPC prefix.
constexpr std::size_t kLimit = 4194304;

// One row of the reply table. Rows are filled by position, so the order of the fields is part of
// the table's format: a row that expects a payload stops there and leaves code and message at
// their defaults, while a row that expects a failure writes {} for the payload, which gives an
// empty optional and not a size of zero.
struct Scenario {
    std::string name;
    std::vector<std::string> args;
    bool accept_zstd;
    // Expected outcome: a payload size, or a status code and message.
    std::optional<std::size_t> payload;
    Code code = Code::Ok;
    std::string message;
};

// GoogleTest builds a new fixture for each test, so no runtime is shared between tests, though the
// cases inside one test do share it. As a member, the runtime is destroyed after the locals of the
// test body, so channels and clients declared there go first.
class H2PeerTest : public ::testing::Test {
protected:
    Runtime rt_;
};

// Runs a peer process, a channel and a client of its own for each row, so a connection left in an
// odd state by one reply cannot colour the next row.
TEST_F(H2PeerTest, RepliesAreCheckedAsTheyArrive) {
    // Expected payloads are smaller than the encoded message by the protobuf field header: one tag
    // byte plus the length as a varint. A message of 100000 bytes has a 3-byte length, leaving
    // 99996. One of 4194304 bytes has a 4-byte length, leaving kLimit - 5. The second zstd bomb
    // does not declare its content size, so the limit has to hold while the data is being
    // unpacked.
    const std::vector<Scenario> cases = {
        {"zstd accepted", {"--scenario", "zstd-reply", "--reply-size", "100000"}, true, 99996},
        {"zstd not announced", {"--scenario", "zstd-reply", "--reply-size", "10"}, false, {}, Code::Unimplemented,
         "reply compressed with encoding \"zstd\", which was not accepted"},
        {"gzip never accepted", {"--scenario", "unaccepted-encoding"}, true, {}, Code::Unimplemented,
         "reply compressed with encoding \"gzip\", which was not accepted"},
        {"trailers only", {"--scenario", "trailers-only", "--grpc-status", "5", "--grpc-message", "gone 100% \"away\""},
         false, {}, Code::NotFound, "gone 100% \"away\""},
        {"exactly 4 MiB", {"--scenario", "size-4mib"}, false, kLimit - 5},
        {"4 MiB + 1", {"--scenario", "size-4mib-plus-1"}, false, {}, Code::OutOfRange,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {"zstd to exactly 4 MiB", {"--scenario", "zstd-4mib"}, true, kLimit - 5},
        {"zstd bomb", {"--scenario", "zstd-bomb"}, true, {}, Code::ResourceExhausted,
         "Error decompressing: size limit, of 4194304 bytes, exceeded while decompressing message"},
        {"zstd bomb without size", {"--scenario", "zstd-bomb", "--zstd-content-size", "no", "--bomb-size", "100000000"},
         true, {}, Code::ResourceExhausted,
         "Error decompressing: size limit, of 4194304 bytes, exceeded while decompressing message"},
        {"no message", {"--scenario", "empty-ok"}, false, {}, Code::Internal, "Missing response message."},
        {"error after the message", {"--scenario", "reply", "--reply-size", "5", "--grpc-status", "10"}, false, {},
         Code::Aborted, ""},
        // A unary reply holds one message: a second one fails the call,
        // whatever status would have followed.
        {"two messages", {"--scenario", "reply", "--reply-size", "5", "--reply-count", "2"}, false, {}, Code::Internal,
         "More than one response message for a call that takes one."},
        {"two messages, then an error",
         {"--scenario", "reply", "--reply-size", "5", "--reply-count", "2", "--grpc-status", "10"}, false, {},
         Code::Internal, "More than one response message for a call that takes one."},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message. A failed ASSERT below leaves the whole test,
        // so later rows do not run, while a failed EXPECT lets the loop go on.
        SCOPED_TRACE(c.name);
        auto peer = tev_testing::start_h2_peer(c.args);
        auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
        Client client(channel);
        // Set before the call, as it decides whether a zstd reply is acceptable. The "zstd not
        // announced" row leaves it off and the peer compresses nevertheless, which must end in
        // Unimplemented.
        client.config().accept_zstd = c.accept_zstd;
        EchoRequest req;
        req.set_payload("ping");
        auto reply = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
        // Asks whether a size is expected, not whether it is non-zero.
        if (c.payload) {
            ASSERT_TRUE(reply) << reply.error().to_string();
            EXPECT_EQ(reply->message.payload().size(), *c.payload);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, c.code);
            EXPECT_EQ(reply.error().message, c.message);
            // These failures are gRPC outcomes on a working connection, so they must not be marked
            // as transport errors, even where the client itself rejected the reply.
            EXPECT_FALSE(reply.error().transport);
        }
    }
}

// TCP_NODELAY of this process's connection to 127.0.0.1:`port`, found among
// its open descriptors; nullopt when there is no such connection.
std::optional<bool> nodelay_towards(std::uint16_t port) {
    // Lists this process's descriptors through Linux's /proc, which finds the socket without the
    // channel having to expose it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // getpeername fails on files, pipes and unconnected sockets, so those are passed over. It
        // has to come first: family and port mean something only once it has filled in the
        // address. The port arrives in network byte order, hence ntohs.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        int on = 0;
        socklen_t on_len = sizeof on;
        // If the option cannot be read, the search moves on to the next descriptor instead of
        // reporting false.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0) {
            return on != 0;
        }
    }
    // Distinct from false, so the caller's comparison with optional(true) fails both when the
    // option is off and when no connection was found.
    return std::nullopt;
}

// Needs no call: the settings and the window update are sent while the connection is set up, and
// --trace makes the peer print the events that the patterns below pick out.
TEST_F(H2PeerTest, ConnectionRunsWithoutDelayAndWithLargeWindows) {
    auto peer = tev_testing::start_h2_peer({"--trace"});
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    // Small request frames leave at once instead of waiting for an ACK.
    EXPECT_EQ(nodelay_towards(peer.port), std::optional<bool>(true));
    // What the server may send before it must wait for our credit, as the
    // independent peer saw it: a largest reply message fits a stream's
    // window, and the connection's window is no smaller.
    auto stream_window = peer.process.wait_for_line(
        std::regex(R"(ChangedSetting\(setting=(?:SettingCodes\.INITIAL_WINDOW_SIZE|4), original_value=\d+, new_value=(\d+)\))"));
    // Stream 0 stands for the connection as a whole in HTTP/2, so this is credit for all streams
    // together.
    auto connection_delta = peer.process.wait_for_line(std::regex(R"(WindowUpdated stream_id:0, delta:(\d+))"));
    const auto stream = std::stoull(stream_window.groups[1]);
    // The 5 here is the gRPC message prefix, one compression flag byte and four length bytes, not
    // the protobuf header that the reply table subtracts.
    EXPECT_GE(stream, kLimit + 5);
    // HTTP/2 starts the connection window at 65535 and SETTINGS cannot change it, only
    // WINDOW_UPDATE can, so the delta is added to that start. With a stream window of 4194309, for
    // example, the delta must be at least 4128774.
    EXPECT_GE(65535 + std::stoull(connection_delta.groups[1]), stream);
}

TEST_F(H2PeerTest, TrailersOnlyStatusIsToldApart) {
    auto peer = tev_testing::start_h2_peer({"--scenario", "trailers-only"});
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    // The temporary client lives until the end of the full expression, and run() returns the
    // finished reply within it, so the call does not outlive its client.
    auto reply = rt_.run(Client(channel).unary_raw("/EchoService/Unary", ""));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().trailers_only);
    EXPECT_EQ(reply.error().to_string(), "code: 'Internal error', message: \"h2-peer failure\"");
}

// Makes the same call twice on one channel, first with compression and then without, and checks
// both the reply and what the peer recorded of the request. The order of the two calls matters, as
// the records are matched to them by index.
TEST_F(H2PeerTest, ZstdRequestsAreCompressedAndAnnounced) {
    auto peer = tev_testing::start_h2_peer();
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    for (bool zstd : {true, false}) {
        Client client(channel);
        client.with_compression(zstd);
        EchoRequest req;
        // 50000 equal bytes compress very well, and the echoed payload shows that they were
        // restored exactly.
        req.set_payload(std::string(50000, 'z'));
        auto reply = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(reply->message.payload(), req.payload());
        // A reply without the header counts as identity, which is what gRPC takes a missing
        // grpc-encoding to mean.
        EXPECT_EQ(find_metadata(reply->headers, "grpc-encoding").value_or("identity"), zstd ? "zstd" : "identity");
    }
    // The peer is another process, so its records may arrive after the replies. Waiting for both
    // comes before any indexing.
    auto records = tev_testing::wait_for_h2_records(peer.process, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        bool zstd = i == 0;
        auto& r = records[i];
        EXPECT_EQ(r["end"], "end_stream");
        // The flag of the request's first message, as opposed to the header: the two must agree,
        // since the header names the encoding and the flag says whether this message uses it.
        EXPECT_EQ(r["compressed"][0], zstd ? 1 : 0);
        bool announced = false;
        for (const auto& h : r["headers"]) {
            if (h[0] == "grpc-accept-encoding") {
                // The header holds a list of encodings, so zstd is searched for within the value
                // instead of being compared with it.
                announced = h[1].get<std::string>().find("zstd") != std::string::npos;
            }
            if (h[0] == "te") {
                EXPECT_EQ(h[1], "trailers");
            }
        }
        EXPECT_EQ(announced, zstd);
        // The peer records a missing header as JSON null, which is mapped to identity before a
        // string is asked for.
        EXPECT_EQ(r["grpc_encoding"].is_null() ? std::string("identity") : r["grpc_encoding"].get<std::string>(),
                  zstd ? "zstd" : "identity");
    }
}

// The message is the same "transport error" in all three cases, so request_not_sent() is what
// tells a caller whether sending again could run the request twice. HTTP/2 guarantees that a
// refused stream, or one above the last stream named by GOAWAY, was not processed. A connection
// dropped after the request gives no such guarantee.
TEST_F(H2PeerTest, TransportFailuresSayWhetherTheRequestWasSent) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool not_sent;
    };
    for (const auto& c : std::vector<Case>{
             {"dropped after the request", {"--scenario", "drop"}, false},
             {"refused stream", {"--scenario", "refused-stream"}, true},
             {"GOAWAY below our stream", {"--scenario", "goaway"}, true},
         }) {
        SCOPED_TRACE(c.name);
        auto peer = tev_testing::start_h2_peer(c.args);
        auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
        Client client(channel);
        // A second call first, so that the GOAWAY case has a stream below.
        auto reply = rt_.run(client.unary_raw("/EchoService/Unary", "x"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, "transport error");
        ASSERT_TRUE(reply.error().transport);
        EXPECT_EQ(reply.error().request_not_sent(), c.not_sent) << reply.error().to_string();
    }
}

// The first call fails and is not repeated behind the caller's back. The second finds the
// connection gone and makes a new one, so the count is 2: one from opening the channel and one
// from reconnecting.
TEST_F(H2PeerTest, NextCallAfterADroppedConnectionReconnects) {
    auto peer = tev_testing::start_h2_peer({"--scenario", "drop", "--times", "1", "--then", "echo"});
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    Client client(channel);
    EchoRequest req;
    req.set_payload("again");
    auto first = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_FALSE(first);
    auto second = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->message.payload(), "again");
    EXPECT_EQ(channel->connections_made(), 2u);
}

// The two handshakes fail differently. A peer silent during TLS can be ended by the time-out
// alone, whereas a missing ALPN choice is noticed at once and must keep its own message.
TEST_F(H2PeerTest, SetUpThatNeverFinishesTimesOut) {
    for (std::string scenario : {"silent-tls", "no-alpn"}) {
        SCOPED_TRACE(scenario);
        auto peer = tev_testing::start_h2_peer({"--scenario", scenario});
        auto o = testing::options_for(peer.port);
        o.connect_timeout = 500ms;
        auto start = std::chrono::steady_clock::now();
        auto ch = rt_.run(Channel::open(rt_.executor(), o));
        ASSERT_FALSE(ch);
        // Far above the 500 ms limit, so that a loaded machine passes while a set-up that hangs
        // still fails.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        if (scenario == "silent-tls") {
            EXPECT_EQ(ch.error().message(), "transport error: connection set-up timed out after 500 ms");
        } else {
            EXPECT_EQ(ch.error().message(), "transport error: server did not select ALPN protocol h2");
        }
    }
}

// A go-ahead that another thread can give before or after it is awaited.
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Leaves an upload unfinished on purpose: the writer is a local, so its destruction at the end of
// the coroutine is what abandons the stream. With a null `go` that happens right after the two
// writes, otherwise after the signal. The shared pointers are taken by value so that the coroutine
// keeps both alive while suspended.
asio::awaitable<void> write_two_and_drop(std::shared_ptr<RequestStream> rs, std::shared_ptr<Signal> go) {
    RequestWriter w(rs);
    co_await w.write(std::string(1000, 'a'));
    co_await w.write(std::string(1000, 'b'));
    if (go) {
        std::error_code ec;
        (void)co_await go->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    // dropped here without finish()
}

asio::awaitable<CallResult<Reply<std::string>>> dropped_upload(Client client, std::shared_ptr<Signal> go) {
    using namespace asio::experimental::awaitable_operators;
    auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
    // The && runs call and producer side by side, waits for both and yields the call's result, as
    // the producer returns nothing. A failed call is a value and not an exception, so it does not
    // cancel the producer.
    co_return co_await (client.client_streaming_raw("/EchoService/ClientStream", rs) && write_two_and_drop(rs, go));
}

TEST_F(H2PeerTest, AbandonedUploadIsResetWithCancel) {
    // Whether the producer gives up before or after the request left us, the
    // call ends Cancelled and the server never sees a complete upload.
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "after the stream reached the server" : "at once");
        auto peer = tev_testing::start_h2_peer({"--scenario", "hang", "--trace"});
        auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
        Client client(channel);
        // Room for one signal lets try_send succeed even if the producer has not yet reached its
        // receive.
        auto go = wait ? std::make_shared<Signal>(rt_.executor(), 1) : nullptr;
        // Spawned instead of run, because this thread must stay free to watch the peer's output
        // and then give the signal.
        auto pending = rt_.spawn(dropped_upload(client, go));
        if (wait) {
            // The server has the stream and its data before we give up.
            peer.process.wait_for_line(std::regex("DataReceived stream_id:1,"));
            ASSERT_TRUE(go->try_send(std::error_code{}, true));
        }
        auto reply = pending.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, Code::Cancelled) << reply.error().to_string();
        EXPECT_EQ(reply.error().message, "request stream failed: request stream dropped");
        if (wait) {
            auto records = tev_testing::wait_for_h2_records(peer.process, 1);
            EXPECT_EQ(records[0]["end"], "reset");
            // 8 is CANCEL among the HTTP/2 error codes.
            EXPECT_EQ(records[0]["reset_code"], 8);
        } else {
            // The request may never have reached the peer, so there is no record to wait for. The
            // pause gives a wrongly completed upload time to show up before the output is
            // searched.
            std::this_thread::sleep_for(300ms);
        }
        for (const auto& line : peer.process.stdout_lines()) {
            EXPECT_EQ(line.find("\"end\": \"end_stream\""), std::string::npos) << line;
        }
    }
}

// Writes until the call takes no more; tells whether it was told so.
asio::awaitable<void> write_until_refused(std::shared_ptr<RequestStream> rs, std::shared_ptr<bool> stopped) {
    RequestWriter w(rs);
    // The bound, 100000 writes of 10000 bytes or about 1 GB, makes a call that never refuses end
    // in a failed check instead of an endless loop.
    for (int i = 0; i < 100000 && !*stopped; ++i) {
        *stopped = !co_await w.write(std::string(10000, 'c'));
    }
    w.fail("call over");
}

// Writes `count` messages with `pause` between them, then finishes.
asio::awaitable<void> write_slowly(std::shared_ptr<RequestStream> rs, int count, std::chrono::milliseconds pause) {
    RequestWriter w(rs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < count; ++i) {
        // A refused write means the call is over, so there is nothing left to finish.
        if (!co_await w.write(std::string(100, 'd'))) co_return;
        // The pause also follows the last message, so finish() comes one pause after it: with
        // three messages of 600 ms each, about 1.8 s after the start.
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_await w.finish();
}

TEST_F(H2PeerTest, ClientStreamInactivityLimit) {
    // A server that takes the whole upload and never answers is given up
    // after the limit; a producer slower than the limit is not the server's
    // fault and the call goes through.
    struct Case {
        std::string name;
        std::string scenario;
        int pauses;
        Code code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"server never answers", "hang", 1, Code::Cancelled, "No progress on ClientStream for 0.25 s"},
        {"producer slower than the limit", "echo", 3, Code::Ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = tev_testing::start_h2_peer({"--scenario", c.scenario});
        auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
        Client client(channel);
        // Shorter than the producer's 600 ms pauses, so the echo case would be cancelled if time
        // spent waiting for the producer counted. In the hang case the limit can run once the
        // upload is finished, and 250 ms appears as 0.25 s in the message.
        client.config().stream_inactivity_limit = 250ms;
        // A lambda coroutine reads its captures through the lambda object. That object is a
        // temporary here, which is sound because run() blocks until the coroutine is done. Handing
        // the same expression to spawn() would leave the captures dangling.
        auto reply = rt_.run([&]() -> asio::awaitable<CallResult<Reply<std::string>>> {
            using namespace asio::experimental::awaitable_operators;
            auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
            co_return co_await (client.client_streaming_raw("/EchoService/ClientStream", rs) &&
                                write_slowly(rs, c.pauses, 600ms));
        }());
        if (c.code == Code::Ok) {
            EXPECT_TRUE(reply) << reply.error().to_string();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, c.code) << reply.error().to_string();
            EXPECT_EQ(reply.error().message, c.message);
        }
    }
}

// The peer replies while the producer is still writing. Since && waits for both sides, the test
// gets past run() only if the writer is released too, and `stopped` shows that it was released by
// a refused write and not by its loop bound.
TEST_F(H2PeerTest, EarlyReplyEndsTheUpload) {
    auto peer = tev_testing::start_h2_peer({"--scenario", "reply", "--reply-size", "3", "--early"});
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    Client client(channel);
    auto stopped = std::make_shared<bool>(false);
    auto reply = rt_.run([&]() -> asio::awaitable<CallResult<Reply<std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
        co_return co_await (client.client_streaming_raw("/EchoService/ClientStream", rs) &&
                            write_until_refused(rs, stopped));
    }());
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_TRUE(*stopped);
}

// A client stream's reply holds one message too.
TEST_F(H2PeerTest, ClientStreamReplyOfTwoMessagesFails) {
    auto peer = tev_testing::start_h2_peer({"--scenario", "reply", "--reply-size", "3", "--reply-count", "2"});
    auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
    Client client(channel);
    auto reply = rt_.run([&]() -> asio::awaitable<CallResult<Reply<std::string>>> {
        auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
        // Nothing reads the stream until the call starts below, so the message and the end mark
        // have to fit in the stream's own queue. Sending more here than it holds would wait for a
        // reader that never comes.
        co_await rs->send("one");
        co_await rs->finish();
        co_return co_await client.client_streaming_raw("/EchoService/ClientStream", rs);
    }());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Internal);
    EXPECT_EQ(reply.error().message, "More than one response message for a call that takes one.");
    // The channel stays usable.
    EchoRequest req;
    req.set_payload("ping");
    // The peer answers this call with two messages as well, so Internal is the expected result: it
    // shows that a reply came back over the same channel.
    auto again = rt_.run(client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Code::Internal);
}

// Writes `count` messages of `size` bytes as fast as the call takes them.
asio::awaitable<void> write_many(std::shared_ptr<RequestStream> rs, int count, std::size_t size) {
    RequestWriter w(rs);
    for (int i = 0; i < count; ++i) {
        // The letter changes with each message and starts again at 'a' after 26, so neighbouring
        // messages differ.
        if (!co_await w.write(std::string(size, static_cast<char>('a' + i % 26)))) co_return;
    }
    co_await w.finish();
}

TEST_F(H2PeerTest, ServerPingsAreAnswered) {
    // We answer the server's PINGs ourselves (behind the request data that
    // is ready): the answer must come whether the upload is under way or
    // the call only waits for the reply, and the upload must arrive whole.
    struct Case {
        std::string name;
        std::string scenario;
        int messages;
        std::size_t size;
        Code code;
    };
    // 24 messages of 256 KiB make 6291456 bytes. That is more than the 4 MiB limit in total but
    // far below it per message, so the upload is allowed and lasts long enough for a PING to
    // arrive in the middle.
    const std::vector<Case> cases = {
        {"upload of 6 MiB", "echo", 24, 256 * 1024, Code::Ok},
        {"nothing left to send, the server never answers", "hang", 1, 100, Code::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = tev_testing::start_h2_peer({"--scenario", c.scenario, "--ping-on-request"});
        auto channel = testing::open_channel(rt_, testing::options_for(peer.port));
        Client client(channel);
        // Ends the call that is never answered, once its PING was answered.
        // The upload keeps the default: on a loaded machine a second
        // between its messages is not a fault.
        if (c.code != Code::Ok) client.config().stream_inactivity_limit = 1s;
        auto reply = rt_.run([&]() -> asio::awaitable<CallResult<Reply<std::string>>> {
            using namespace asio::experimental::awaitable_operators;
            auto rs = RequestStream::make(co_await asio::this_coro::executor, 5);
            co_return co_await (client.client_streaming_raw("/EchoService/ClientStream", rs) &&
                                write_many(rs, c.messages, c.size));
        }());
        // The [,}] after the 1 keeps stream 1 from matching 11 or 13. The wait comes after the
        // call has ended, in both cases, so the answer may be printed before or after that moment.
        auto answered = peer.process.wait_for_line(std::regex(R"(^ping-answered .*"stream": 1[,}])"));
        EXPECT_FALSE(answered.line.empty());
        if (c.code == Code::Ok) {
            ASSERT_TRUE(reply) << reply.error().to_string();
            auto records = tev_testing::wait_for_h2_records(peer.process, 1);
            EXPECT_EQ(records.at(0)["messages"], c.messages);
            // The cast makes the product unsigned before it is compared with the recorded total,
            // 24 * 262144 = 6291456. Together with the message count it shows that answering the
            // PING neither lost nor repeated request data.
            EXPECT_EQ(records.at(0)["bytes"], static_cast<std::size_t>(c.messages) * c.size);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, c.code) << reply.error().to_string();
        }
    }
}

} // namespace
} // namespace tev_grpc
