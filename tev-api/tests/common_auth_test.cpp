// The request layer against the scripted HTTP/2 peer: client headers,
// Basic authorization, the single retry after a transport failure or a
// rejected session, the rule that a state-changing request is repeated only
// when it provably never reached the server, and the replay bound.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "common.pb.h"
#include "network.pb.h"
#include "common_support.hpp"
#include "tev3_api/common/auth_service.hpp"
#include "tev3_api/common/service_client.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev_network/methods.hpp"
#include "tev_network/codec.hpp"

namespace tev3_api::common {
namespace {

using testing::LogCapture;
using testing::record_header;
using testing::record_header_count;
using testing::Runtime;

constexpr std::string_view kRead = "/TevStableFeatureApi/GetFeatureDescription";
constexpr std::string_view kCommit = "/TevStableCommitsApi/CreateCommit";
constexpr std::string_view kUpload = "/TevStableFeatureApi/UploadNewFeatureFromSfs";
constexpr std::string_view kSentinel = "/Sentinel/Mark";

::GetVersionResponse text_message(std::string text) {
    ::GetVersionResponse m;
    m.set_semver(std::move(text));
    return m;
}

asio::awaitable<ApiResult<::GetVersionResponse>> call_unary(ServiceClient client, std::string path, std::string text) {
    auto request = text_message(std::move(text));
    co_return co_await client.unary<::GetVersionResponse>(path, request);
}

asio::awaitable<tev_grpc::CallResult<tev_grpc::Reply<std::string>>> call_plain(std::shared_ptr<tev_grpc::Channel> ch,
                                                                               std::string path) {
    tev_grpc::Client c(std::move(ch));
    co_return co_await c.unary_raw(std::move(path), "");
}

// Every request the peer saw before a sentinel call made now: the test's
// own requests have all ended by then, so their records come first.
std::vector<nlohmann::json> records_so_far(tev_testing::Peer& peer, Runtime& rt,
                                           const std::shared_ptr<tev_grpc::Channel>& ch) {
    (void)rt.run(call_plain(ch, std::string(kSentinel)));
    for (std::size_t n = 1;; ++n) {
        auto records = tev_testing::wait_for_h2_records(peer.process, n);
        if (records.back().at("path") == kSentinel) {
            records.pop_back();
            return records;
        }
    }
}

struct Fixture {
    Fixture(std::vector<std::string> args, std::string user = "tester", std::string password = "secret")
        : peer(tev_testing::start_h2_peer(with_sentinel(std::move(args)))),
          channel(testing::open_channel(rt, peer.port)),
          auth(channel, std::move(user), std::move(password), STABLE_CLIENT_NAME) {}

    static std::vector<std::string> with_sentinel(std::vector<std::string> args) {
        args.push_back("--route");
        args.push_back(std::string(kSentinel) + "=echo");
        return args;
    }
    ServiceClient client(std::string_view service = "TevStableFeatureApi") const { return ServiceClient(auth, service); }
    std::vector<nlohmann::json> records() { return records_so_far(peer, rt, channel); }

    Runtime rt;
    tev_testing::Peer peer;
    std::shared_ptr<tev_grpc::Channel> channel;
    AuthService auth;
};

TEST(AuthServiceTest, FirstRequestCarriesClientHeadersAndBasicAuthorization) {
    struct Case {
        std::string user, password, basic;
    };
    for (const auto& c : std::vector<Case>{{"tester", "secret", "Basic dGVzdGVyOnNlY3JldA=="},
                                           {"tester", "", "Basic dGVzdGVyOg=="},
                                           {"jörg", "pässwörd", "Basic asO2cmc6cMOkc3N3w7ZyZA=="}}) {
        SCOPED_TRACE(c.user + ":" + c.password);
        LogCapture log;
        Fixture f({}, c.user, c.password);
        auto reply = f.rt.run(call_unary(f.client(), std::string(kRead), "hello"));
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_EQ(reply->semver(), "hello");
        auto records = f.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(record_header(records[0], "tev-client"), "tev-stable-client");
        EXPECT_EQ(record_header(records[0], "tev-client-version"), "3.18.1");
        EXPECT_EQ(record_header(records[0], "authorization"), c.basic);
        EXPECT_EQ(log.with_message("Use user/password for authentication").size(), 1u);
        if (!c.password.empty()) {
            EXPECT_EQ(log.all_text().find(c.password), std::string::npos);
        }
        EXPECT_EQ(log.all_text().find(c.basic.substr(6)), std::string::npos);
    }
}

asio::awaitable<tev_grpc::CallResult<std::string>> call_with_headers(AuthService auth, tev_grpc::Metadata md) {
    std::string path(kRead);
    std::string body = tev_network::encode(text_message("x"));
    auto stream = co_await auth.call_server_streaming(std::move(path), std::move(body), {}, std::move(md));
    if (!stream) co_return std::unexpected(stream.error());
    auto first = co_await stream->next();
    if (!first) co_return std::unexpected(first.error());
    while (true) {
        auto more = co_await stream->next();
        if (!more || !*more) break;
    }
    co_return first->value_or("");
}

TEST(AuthServiceTest, HeadersAlreadyOnTheRequestAreReplacedNotDoubled) {
    Fixture f({});
    tev_grpc::Metadata md = {{"tev-client", "someone-else"},
                             {"Tev-Client-Version", "0.0.1"},
                             {"authorization", "Bearer stale"},
                             {"x-kept", "yes"}};
    auto reply = f.rt.run(call_with_headers(f.auth, md));
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto records = f.records();
    ASSERT_EQ(records.size(), 1u);
    for (const char* name : {"tev-client", "tev-client-version", "authorization"}) {
        EXPECT_EQ(record_header_count(records[0], name), 1u) << name;
    }
    EXPECT_EQ(record_header(records[0], "tev-client"), "tev-stable-client");
    EXPECT_EQ(record_header(records[0], "tev-client-version"), "3.18.1");
    EXPECT_EQ(record_header(records[0], "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
    EXPECT_EQ(record_header(records[0], "x-kept"), "yes");
}

asio::awaitable<std::vector<bool>> call_each(ServiceClient client, std::vector<std::string> paths) {
    std::vector<bool> ok;
    for (auto& path : paths) {
        auto reply = co_await call_unary(client, path, "s");
        ok.push_back(reply.has_value());
    }
    co_return ok;
}

TEST(AuthServiceTest, SessionIdOfAReplyHeadIsUsedUntilAnUnusableOneEmptiesTheSlot) {
    Fixture f({"--route", "/S/Good=echo", "--route-header", "/S/Good=session_id:good-1",
               "--route", "/S/Failed=trailers-only", "--route-header", "/S/Failed=session_id:other",
               "--route", "/S/Bad=echo", "--route-header", "/S/Bad=session_id:b\xc3\xa4" "d"});
    auto ok = f.rt.run(call_each(f.client(), {"/S/Good", "/S/Failed", "/S/Bad", std::string(kRead)}));
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true, true}));
    auto records = f.records();
    ASSERT_EQ(records.size(), 4u);
    // The id of a successful head is taken; that of a trailers-only error
    // is not; one with a byte above 126 empties the slot.
    EXPECT_EQ(record_header(records[0], "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
    EXPECT_EQ(record_header(records[1], "authorization"), "Session good-1");
    EXPECT_EQ(record_header(records[2], "authorization"), "Session good-1");
    EXPECT_EQ(record_header(records[3], "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
}

TEST(AuthServiceTest, RetryAfterAStoredSessionAuthorizesWithBasic) {
    struct Case {
        std::string name;
        std::vector<std::string> failure;
    };
    for (const auto& c : std::vector<Case>{
             {"broken connection", {"--scenario", "drop"}},
             {"rejected session",
              {"--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session"}}}) {
        SCOPED_TRACE(c.name);
        auto args = c.failure;
        for (const char* a : {"--times", "1", "--then", "echo", "--route", "/S/Good=echo", "--route-header",
                              "/S/Good=session_id:good-1"}) {
            args.emplace_back(a);
        }
        Fixture f(args);
        auto ok = f.rt.run(call_each(f.client(), {"/S/Good", std::string(kRead), std::string(kRead)}));
        EXPECT_EQ(ok, (std::vector<bool>{true, true, true}));
        auto records = f.records();
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(record_header(records[1], "authorization"), "Session good-1");
        // The retry, and the call after it, have only the password to go on.
        EXPECT_EQ(record_header(records[2], "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
        EXPECT_EQ(record_header(records[3], "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
        EXPECT_EQ(records[2].at("first_message_hex"), records[1].at("first_message_hex"));
    }
}

TEST(AuthServiceTest, OnlyAnInvalidSessionStatusIsRetriedAndOnlyOnce) {
    // The peer's later replies carry no message ("empty-ok"), so a retried
    // call ends with "Missing response message." from the second reply.
    struct Case {
        int code;
        std::string message;
        int times;
        std::size_t requests;
    };
    for (const auto& c : std::vector<Case>{{16, "Invalid session", 1, 2},
                                           {16, "Invalid session", 2, 2},
                                           {16, "invalid session", 1, 1},
                                           {16, "Session expired", 1, 1},
                                           {7, "Invalid session", 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.message + " x" + std::to_string(c.times));
        LogCapture log;
        Fixture f({"--scenario", "trailers-only", "--grpc-status", std::to_string(c.code), "--grpc-message",
                   c.message, "--times", std::to_string(c.times), "--then", "empty-ok"});
        auto reply = f.rt.run(call_unary(f.client(), std::string(kRead), "again"));
        auto records = f.records();
        ASSERT_EQ(records.size(), c.requests);
        for (const auto& r : records) {
            EXPECT_EQ(record_header(r, "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
            EXPECT_EQ(r.at("messages"), 1);
            EXPECT_EQ(r.at("first_message_hex"), records[0].at("first_message_hex"));
        }
        EXPECT_EQ(log.with_message("Retry request due do invalid session").size(), c.requests - 1);
        EXPECT_EQ(log.with_message("got an error?").size(), 1u);
        ASSERT_FALSE(reply);
        ASSERT_NE(reply.error().status(), nullptr);
        const auto& st = *reply.error().status();
        if (c.requests == 2 && c.times == 1) {
            EXPECT_EQ(st.code, tev_grpc::Code::Internal);
            EXPECT_EQ(st.message, "Missing response message.");
        } else {
            EXPECT_EQ(static_cast<int>(st.code), c.code);
            EXPECT_EQ(st.message, c.message);
        }
    }
}

TEST(AuthServiceTest, TransportFailureRepeatsReadsButStateChangesOnlyWhenNeverSent) {
    struct Case {
        std::string scenario;
        std::string_view path;
        std::size_t requests;
        bool succeeds;
    };
    for (const auto& c : std::vector<Case>{
             {"drop", kRead, 2, true},             // a read is simply asked again
             {"drop", kCommit, 1, false},          // the commit may exist already
             {"refused-stream", kCommit, 2, true}, // refused: never processed
             {"goaway", kCommit, 2, true},         // beyond the last stream: never processed
             {"refused-stream", kRead, 2, true}}) {
        SCOPED_TRACE(c.scenario + " " + std::string(c.path));
        LogCapture log;
        Fixture f({"--scenario", c.scenario, "--times", "1", "--then", "echo"});
        auto reply = f.rt.run(call_unary(f.client(), std::string(c.path), "once"));
        auto records = f.records();
        ASSERT_EQ(records.size(), c.requests);
        EXPECT_EQ(log.with_message("Transport error, retry request").size(), c.requests - 1);
        if (c.succeeds) {
            ASSERT_TRUE(reply) << reply.error().full();
            EXPECT_EQ(reply->semver(), "once");
            EXPECT_EQ(records.back().at("first_message_hex"), "12046f6e6365");
        } else {
            ASSERT_FALSE(reply);
            ASSERT_NE(reply.error().status(), nullptr);
            EXPECT_EQ(reply.error().status()->message, "transport error");
            EXPECT_FALSE(reply.error().status()->request_not_sent());
        }
    }
}

// A body whose framed size (5 + encoded message) is `framed` bytes.
std::string text_of_framed_size(std::size_t framed) {
    std::size_t len = framed - 5 - 1 - 4; // tag, 4-byte length varint
    auto m = text_message(std::string(len, 'r'));
    EXPECT_EQ(tev_network::encoded_size(m) + 5, framed);
    return m.semver();
}

TEST(AuthServiceTest, UnaryBodyIsReplayedUpToFiveMillionBytes) {
    for (std::size_t framed : {std::size_t{5'000'000}, std::size_t{5'000'001}}) {
        SCOPED_TRACE(framed);
        Fixture f({"--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session", "--times",
                   "1", "--then", "empty-ok"});
        auto reply = f.rt.run(call_unary(f.client(), std::string(kRead), text_of_framed_size(framed)));
        auto records = f.records();
        ASSERT_FALSE(reply);
        ASSERT_NE(reply.error().status(), nullptr);
        const auto& st = *reply.error().status();
        if (framed == 5'000'000) {
            // Sent twice, byte for byte; the retry's answer has no message.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1].at("bytes"), records[0].at("bytes"));
            EXPECT_EQ(records[1].at("first_message_hex"), records[0].at("first_message_hex"));
            EXPECT_EQ(st.code, tev_grpc::Code::Internal);
            EXPECT_EQ(st.message, "Missing response message.");
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(st.code, tev_grpc::Code::ResourceExhausted);
            EXPECT_EQ(st.message, "Buffer contains too many items");
        }
    }
}

asio::awaitable<void> produce(std::shared_ptr<RequestStream> stream, std::vector<std::string> texts) {
    RequestWriter writer(std::move(stream));
    for (auto& t : texts) {
        std::string bytes = tev_network::encode(text_message(t));
        if (!co_await writer.write(std::move(bytes))) co_return;
    }
    co_await writer.finish();
}

asio::awaitable<ApiResult<::GetVersionResponse>> call_stream(ServiceClient client, std::string path,
                                                            std::vector<std::string> texts) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = RequestStream::make(ex, 2);
    asio::co_spawn(ex, produce(stream, std::move(texts)), asio::detached);
    co_return co_await client.client_streaming<::GetVersionResponse>(path, stream);
}

TEST(AuthServiceTest, ClientStreamIsSentAgainWholeAfterAnInvalidSession) {
    Fixture f({"--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session", "--times", "1",
               "--then", "empty-ok"});
    auto reply = f.rt.run(call_stream(f.client(), std::string(kUpload), {"first", "second", "third", "fourth", "fifth"}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status()->message, "Missing response message.");
    auto records = f.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.at("end"), "end_stream");
        EXPECT_EQ(r.at("messages"), 5);
    }
    EXPECT_EQ(records[1].at("sizes"), records[0].at("sizes"));
}

TEST(AuthServiceTest, ClientStreamPastTheBoundCannotBeSentAgain) {
    Fixture f({"--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session", "--times", "1",
               "--then", "echo"});
    std::vector<std::string> texts(3, std::string(2'000'000, 'b'));
    auto reply = f.rt.run(call_stream(f.client(), std::string(kUpload), texts));
    ASSERT_FALSE(reply);
    ASSERT_NE(reply.error().status(), nullptr);
    EXPECT_EQ(reply.error().status()->code, tev_grpc::Code::ResourceExhausted);
    EXPECT_EQ(reply.error().status()->message, "Buffer contains too many items");
    EXPECT_EQ(f.records().size(), 1u);
}

TEST(AuthServiceTest, DroppedUploadThatReachedTheServerIsNotRepeated) {
    Fixture f({"--scenario", "drop", "--times", "1", "--then", "echo"});
    auto reply = f.rt.run(call_stream(f.client(), std::string(kUpload), {"only"}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status()->message, "transport error");
    EXPECT_EQ(f.records().size(), 1u);
}

TEST(AuthServiceTest, RefusedUploadIsSentAgainWithEveryMessage) {
    Fixture f({"--scenario", "refused-stream", "--times", "1", "--then", "echo"});
    auto reply = f.rt.run(call_stream(f.client(), std::string(kUpload), {"a", "b", "c"}));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->semver(), "a");
    auto records = f.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("messages"), 3);
    EXPECT_EQ(records[1].at("end"), "end_stream");
}

TEST(AuthServiceTest, ChannelThatCannotReconnectFailsAsNotReady) {
    Fixture f({});
    f.peer.process.stop();
    auto reply = f.rt.run(call_unary(f.client(), std::string(kRead), "gone"));
    ASSERT_FALSE(reply);
    ASSERT_NE(reply.error().status(), nullptr);
    EXPECT_EQ(reply.error().status()->code, tev_grpc::Code::Unknown);
    EXPECT_EQ(reply.error().status()->message, "Service was not ready: transport error");
}

asio::awaitable<std::shared_ptr<stable_api::TevStableApi>> connect_stable(std::shared_ptr<tev_grpc::Channel> ch,
                                                                          std::shared_ptr<RuntimeHolder> rt) {
    auto api = co_await stable_api::TevStableApi::connect(std::move(rt), std::move(ch), "tester", "secret", true);
    co_return std::make_shared<stable_api::TevStableApi>(std::move(api));
}

asio::awaitable<AsyncRwLock::Guard> hold(std::shared_ptr<stable_api::TevStableApi> api) {
    co_return co_await api->exclusive_use();
}

asio::awaitable<std::string> operation(std::shared_ptr<stable_api::TevStableApi> api, std::atomic<bool>* released) {
    const auto* method = tev_network::methods::find(kRead);
    auto request = text_message("queued");
    auto reply = co_await api->unary<::GetVersionResponse>(*method, request);
    if (!reply) co_return reply.error().full();
    co_return released->load() ? "after release" : "while held";
}

TEST(AuthServiceTest, OperationsOfOneStableClientRunOneAfterAnother) {
    Fixture f({});
    auto api = f.rt.run(connect_stable(f.channel, f.rt.holder()));
    std::atomic<bool> released{false};
    auto guard = f.rt.run(hold(api));
    auto pending = f.rt.spawn(operation(api, &released));
    // Give the operation every chance to run; it must wait for the holder.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    released = true;
    guard.release();
    EXPECT_EQ(pending.get(), "after release");
}

asio::awaitable<void> produce_then_stall(std::shared_ptr<RequestStream> stream, std::shared_ptr<asio::steady_timer> stall) {
    RequestWriter writer(std::move(stream));
    std::string bytes = tev_network::encode(text_message("early"));
    co_await writer.write(std::move(bytes));
    std::error_code ec;
    co_await stall->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<ApiResult<::GetVersionResponse>> call_stalled_stream(ServiceClient client,
                                                                    std::shared_ptr<asio::steady_timer> stall) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = RequestStream::make(ex, 2);
    asio::co_spawn(ex, produce_then_stall(stream, stall), asio::detached);
    std::string path(kUpload);
    co_return co_await client.client_streaming<::GetVersionResponse>(path, stream);
}

TEST(AuthServiceTest, ReplyBeforeTheProducerEndsFinishesBothAttempts) {
    // The server answers while the producer still owes messages: neither
    // attempt may wait for the producer.
    Fixture f({"--early", "--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session",
               "--times", "1", "--then", "empty-ok"});
    auto stall = std::make_shared<asio::steady_timer>(f.rt.executor());
    stall->expires_after(std::chrono::hours(1));
    auto reply = f.rt.run(call_stalled_stream(f.client(), stall));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status()->message, "Missing response message.");
    EXPECT_EQ(f.records().size(), 2u);
    stall->cancel();
}

asio::awaitable<bool> call_given_up(ServiceClient client, std::shared_ptr<asio::steady_timer> stall) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer patience(ex, std::chrono::milliseconds(50));
    auto stream = RequestStream::make(ex, 2);
    asio::co_spawn(ex, produce_then_stall(stream, stall), asio::detached);
    std::string path(kUpload);
    auto first = co_await (client.client_streaming<::GetVersionResponse>(path, stream) ||
                           patience.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
}

TEST(AuthServiceTest, GivingUpAClientStreamStopsItsPump) {
    // The caller stops waiting while the server says nothing and the
    // producer owes more: the attempt ends, its pump stops, and the client
    // stays usable. Repeated, since the pump's end races the attempt's.
    Fixture f({"--scenario", "hang", "--route", std::string(kRead) + "=echo"});
    auto stall = std::make_shared<asio::steady_timer>(f.rt.executor());
    stall->expires_after(std::chrono::hours(1));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(f.rt.run(call_given_up(f.client(), stall)));
    }
    auto reply = f.rt.run(call_unary(f.client(), std::string(kRead), "still here"));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->semver(), "still here");
    stall->cancel();
}

// Writes up to 10,000 messages, stopping as soon as the call takes no more;
// counts what was taken.
asio::awaitable<void> produce_until_refused(std::shared_ptr<RequestStream> stream, std::shared_ptr<std::size_t> taken) {
    RequestWriter writer(std::move(stream));
    for (int i = 0; i < 10000; ++i) {
        std::string bytes = tev_network::encode(text_message(std::string(10000, 'p')));
        if (!co_await writer.write(std::move(bytes))) co_return;
        ++*taken;
    }
    co_await writer.finish();
}

asio::awaitable<ApiResult<::GetVersionResponse>> call_joined_stream(ServiceClient client,
                                                                   std::shared_ptr<std::size_t> taken) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = RequestStream::make(co_await asio::this_coro::executor, 2);
    std::string path(kUpload);
    co_return co_await (client.client_streaming<::GetVersionResponse>(path, stream) &&
                        produce_until_refused(stream, taken));
}

TEST(AuthServiceTest, ReplyBeforeTheProducerEndsReleasesAProducerThatWaitsForRoom) {
    // The server answers on the request headers while the producer, which
    // the caller waits for as well, is blocked on a full queue: the producer
    // must learn that the call is over, on the first attempt and after a
    // retry alike.
    struct Case {
        std::vector<std::string> args;
        std::size_t requests;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{"--scenario", "trailers-only", "--grpc-status", "7", "--grpc-message", "no uploads"}, 1, "no uploads"},
             {{"--scenario", "trailers-only", "--grpc-status", "16", "--grpc-message", "Invalid session", "--times", "1",
               "--then", "empty-ok"},
              2,
              "Missing response message."}}) {
        SCOPED_TRACE(c.message);
        auto args = c.args;
        args.push_back("--early");
        Fixture f(args);
        for (int round = 0; round < 5; ++round) {
            auto taken = std::make_shared<std::size_t>(0);
            auto pending = f.rt.spawn(call_joined_stream(f.client(), taken));
            ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round;
            auto reply = pending.get();
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().status()->message, c.message);
            EXPECT_LT(*taken, 10000u);
        }
        // Only the first round meets the rejected session (--times 1).
        EXPECT_EQ(f.records().size(), c.requests + 4);
    }
}

TEST(AuthServiceTest, HeaderTextCheck) {
    EXPECT_TRUE(is_visible_header_text("abc 123 ~\t"));
    EXPECT_TRUE(is_visible_header_text(""));
    EXPECT_FALSE(is_visible_header_text("caf\xc3\xa9"));
    EXPECT_FALSE(is_visible_header_text("a\nb"));
    EXPECT_FALSE(is_visible_header_text(std::string("a\x7f", 2)));
}

} // namespace
} // namespace tev3_api::common
