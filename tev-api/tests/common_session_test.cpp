// Session ids handed out in reply headers, against the grpc++ echo peer,
// which adds whatever reply headers a request asks for.

#include <gtest/gtest.h>

#include "echo.pb.h"
#include "common_support.hpp"
#include "tev3_api/common/auth_service.hpp"
#include "tev3_api/common/service_client.hpp"

namespace tev3_api::common {
namespace {

using testing::LogCapture;
using testing::Runtime;

constexpr std::string_view kUnary = "/EchoService/Unary";

// The authorization the server saw, or the error.
asio::awaitable<std::string> call(ServiceClient client, std::vector<std::string> reply_headers, int fail_code = 0) {
    EchoRequest request;
    request.set_payload("p");
    for (auto& h : reply_headers) request.add_reply_headers(h);
    request.set_fail_code(fail_code);
    request.set_fail_message("refused on purpose");
    auto reply = co_await client.unary<EchoReply>(kUnary, request);
    if (!reply) co_return reply.error().message();
    for (const auto& seen : reply->seen_metadata()) {
        if (seen.rfind("authorization=", 0) == 0) co_return seen.substr(14);
    }
    co_return "no authorization";
}

struct EchoPeerFixture {
    EchoPeerFixture() : peer(tev_testing::start_grpc_peer()), channel(testing::open_channel(rt, peer.port)) {}
    ServiceClient client() {
        return ServiceClient(AuthService(channel, "tester", "secret", STABLE_CLIENT_NAME), "EchoService");
    }
    Runtime rt;
    tev_testing::Peer peer;
    std::shared_ptr<tev_grpc::Channel> channel;
};

constexpr std::string_view kBasic = "Basic dGVzdGVyOnNlY3JldA==";

TEST(SessionTest, ReplySessionIdIsUsedByTheNextRequestWhenItIsVisibleText) {
    struct Case {
        std::string header;  // reply header of the first call
        std::string next;    // authorization of the second call
    };
    for (const auto& c : std::vector<Case>{{"session_id=abc-123", "Session abc-123"},
                                           {"session_id=tok en~!", "Session tok en~!"},
                                           {"other=abc", std::string(kBasic)}}) {
        SCOPED_TRACE(c.header);
        LogCapture log;
        EchoPeerFixture f;
        auto client = f.client();
        EXPECT_EQ(f.rt.run(call(client, {c.header})), kBasic);
        EXPECT_EQ(f.rt.run(call(client, {})), c.next);
        // Neither the id nor the password reaches a log event.
        EXPECT_EQ(log.all_text().find("abc-123"), std::string::npos);
        EXPECT_EQ(log.all_text().find("secret"), std::string::npos);
    }
}

TEST(SessionTest, SessionIsSharedByCopiesAndReplacedByALaterId) {
    EchoPeerFixture f;
    auto first = f.client();
    ServiceClient second(first.auth(), "EchoService");
    EXPECT_EQ(f.rt.run(call(first, {"session_id=one"})), kBasic);
    EXPECT_EQ(f.rt.run(call(second, {"session_id=two"})), "Session one");
    EXPECT_EQ(f.rt.run(call(first, {})), "Session two");
    // A new API client starts without a session.
    EXPECT_EQ(f.rt.run(call(f.client(), {})), kBasic);
}

TEST(SessionTest, IdInTheHeadOfAReplyThatFailsLaterIsTaken) {
    // grpc++ sends the added headers in a head of their own and the status
    // in the trailers: the head is handled before the status is known.
    EchoPeerFixture f;
    auto client = f.client();
    EXPECT_EQ(f.rt.run(call(client, {"session_id=first"})), kBasic);
    auto failed = f.rt.run(call(client, {"session_id=later"}, 5));
    EXPECT_NE(failed.find("refused on purpose"), std::string::npos) << failed;
    EXPECT_EQ(f.rt.run(call(client, {})), "Session later");
}

} // namespace
} // namespace tev3_api::common
