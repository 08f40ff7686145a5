// The client core against the test storage server over TLS: sessions
// shared by the service clients of one API client and kept apart between
// API clients, the retry after an invalidated session, wrong credentials,
// compression announced by the server, the version check, and server
// streams that stall.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "common.pb.h"
#include "network.pb.h"
#include "srs.pb.h"
#include "common_support.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api {
namespace {

using testing::LogCapture;
using testing::Runtime;

std::shared_ptr<tev_grpc::Channel> open_channel(Runtime& rt, const test_server::TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = server.host();
    o.port = server.port();
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) throw std::runtime_error("channel did not open: " + ch.error().full());
    return *ch;
}

asio::awaitable<std::shared_ptr<stable_api::TevStableApi>> connect_stable(std::shared_ptr<common::RuntimeHolder> rt,
                                                                          std::shared_ptr<tev_grpc::Channel> ch,
                                                                          std::string password = "secret") {
    auto api = co_await stable_api::TevStableApi::connect(std::move(rt), std::move(ch), "tester", password, false);
    co_return std::make_shared<stable_api::TevStableApi>(std::move(api));
}

asio::awaitable<std::shared_ptr<tev_helper::Result<TevApi>>> connect_internal(std::shared_ptr<common::RuntimeHolder> rt,
                                                                              std::shared_ptr<tev_grpc::Channel> ch) {
    auto api = co_await TevApi::connect(std::move(rt), std::move(ch), "tester", "secret", false);
    co_return std::make_shared<tev_helper::Result<TevApi>>(std::move(api));
}

// The outcome of a listing call as text: "ok N" or the error.
asio::awaitable<std::string> list(std::shared_ptr<stable_api::TevStableApi> api, std::string path) {
    const auto* method = tev_network::methods::find(path);
    const ::Empty request;
    if (path == "/TevStableUserApi/ListOwners") {
        auto r = co_await api->server_streaming_collect<::User>(*method, request);
        co_return r ? "ok " + std::to_string(r->size()) : r.error().message();
    }
    auto r = co_await api->server_streaming_collect<::SrsDefinition>(*method, request);
    co_return r ? "ok " + std::to_string(r->size()) : r.error().message();
}

asio::awaitable<std::string> check_version(std::shared_ptr<tev_helper::Result<TevApi>> api) {
    auto r = co_await (*api)->check_server_version();
    co_return r ? std::string("ok") : r.error().message();
}

// "method auth status" of every call the server saw.
std::vector<std::string> calls(test_server::TestServer& server) {
    std::vector<std::string> out;
    for (const auto& c : server.journal()) {
        auto method = c.at("method").get<std::string>();
        out.push_back(method.substr(method.rfind('/') + 1) + " " + c.at("auth").get<std::string>() + " " +
                      std::to_string(c.at("status").get<int>()));
    }
    return out;
}

constexpr std::string_view kListSrs = "/TevStableSrsApi/ListSrs";
constexpr std::string_view kListOwners = "/TevStableUserApi/ListOwners";

TEST(ServerSessionTest, OneSessionForAllServicesRenewedAfterItWasInvalidated) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    LogCapture log;
    auto api = rt.run(connect_stable(rt.holder(), open_channel(rt, server)));
    EXPECT_EQ(rt.run(list(api, std::string(kListSrs))).substr(0, 3), "ok ");
    EXPECT_EQ(rt.run(list(api, std::string(kListOwners))).substr(0, 3), "ok ");
    EXPECT_EQ(server.invalidate_sessions(), 1u);
    EXPECT_EQ(rt.run(list(api, std::string(kListSrs))).substr(0, 3), "ok ");
    EXPECT_EQ(rt.run(list(api, std::string(kListOwners))).substr(0, 3), "ok ");
    EXPECT_EQ(rt.run(list(api, std::string(kListSrs))).substr(0, 3), "ok ");
    EXPECT_EQ(calls(server), (std::vector<std::string>{
                                 "GetCompressionConfig basic 0",
                                 "ListSrs session 0",     // the id from the first reply
                                 "ListOwners session 0",  // shared by every service client
                                 "ListSrs session 16",    // invalidated on the server
                                 "ListSrs basic 0",       // the single retry; its id is not kept
                                 "ListOwners basic 0",
                                 "ListSrs session 0",
                             }));
    EXPECT_EQ(log.with_message("Retry request due do invalid session").size(), 1u);
    // The retried reply brings an id too, but it is not taken.
    EXPECT_EQ(log.with_message("Got a session_id").size(), 2u);
    EXPECT_EQ(log.all_text().find("secret"), std::string::npos);
}

TEST(ServerSessionTest, StableAndInternalClientsKeepSeparateSessions) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto ch = open_channel(rt, server);
    auto internal = rt.run(connect_internal(rt.holder(), ch));
    ASSERT_TRUE(*internal) << internal->error().full();
    EXPECT_EQ(rt.run(check_version(internal)), "ok");
    auto journal = server.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].at("auth"), "basic");
    // The internal client's own query: no session of the stable client.
    EXPECT_EQ(journal[1].at("method"), "/TevStableNetworkApi/GetCompressionConfig");
    EXPECT_EQ(journal[1].at("auth"), "basic");
    EXPECT_EQ(journal[2].at("method"), "/TevNetworkApi/get_version");
    EXPECT_EQ(journal[2].at("auth"), "session");
    EXPECT_EQ(journal[2].at("status"), 0);
}

TEST(ServerSessionTest, WrongPasswordIsRefusedWithoutRetryOrEcho) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect_stable(rt.holder(), open_channel(rt, server), "not-the-Pa55word"));
    auto text = rt.run(list(api, std::string(kListSrs)));
    EXPECT_NE(text.find("Invalid user name or password"), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-Pa55word"), std::string::npos);
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GetCompressionConfig basic 16", "ListSrs basic 16"}));
    EXPECT_FALSE(api->feature_client.compressed());
}

TEST(ServerCompressionTest, ZstdAnnouncedByTheServerIsUsedByEveryCall) {
    test_server::TestServer server({.seed = "source", .tls = true, .compression = 0});
    Runtime rt;
    auto api = rt.run(connect_stable(rt.holder(), open_channel(rt, server)));
    EXPECT_TRUE(api->srs_client.compressed());
    EXPECT_FALSE(api->network_client.compressed());
    EXPECT_EQ(rt.run(list(api, std::string(kListSrs))).substr(0, 3), "ok ");
    EXPECT_EQ(calls(server).back(), "ListSrs session 0");
}

// The server streams of one connection share one stall watch: a listing the
// server holds still is given up after its limit while the listing beside
// it goes through, and once the watch had nothing left to watch, the next
// stall on the same connection is caught again.
TEST(ServerStallTest, EveryStalledListingOfAConnectionIsGivenUp) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect_stable(rt.holder(), open_channel(rt, server)));
    const std::string path(kListSrs);
    const std::string whole = rt.run(list(api, path));
    ASSERT_EQ(whole.substr(0, 3), "ok ");
    api->srs_client.set_stream_inactivity_limit(std::chrono::milliseconds(1000));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The first of the two listings the server sees stalls, for less
        // than the connection's wait between its checks for silence (30 s):
        // a watch that looked only then would see the listing go on.
        server.add_fault({{"method", path}, {"stall_ms", 10000}, {"after_messages", 1}});
        auto both = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
            using namespace asio::experimental::awaitable_operators;
            auto [a, b] = co_await (list(api, path) && list(api, path));
            co_return std::vector<std::string>{a, b};
        }());
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, (std::vector<std::string>{
                            "code: 'The operation was cancelled', message: \"No progress on ListSrs for 1 s\"", whole}));
        server.control("release");
        EXPECT_EQ(rt.run(list(api, path)), whole);
    }
}

TEST(ServerVersionTest, VersionCheckOutcomes) {
    const std::string requirement = "Tev-Api requires feature level 3.18.0 but server only supports level ";
    struct Case {
        std::string version;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"3.17.9", requirement + "3.17.9"},
                                           {"3.18.0", "ok"},
                                           {"3.19.0-beta.1", requirement + "3.19.0-beta.1"},
                                           {"4.0.0", requirement + "4.0.0"}}) {
        SCOPED_TRACE(c.version);
        test_server::TestServer server({.tls = true, .version = c.version});
        Runtime rt;
        auto api = rt.run(connect_internal(rt.holder(), open_channel(rt, server)));
        ASSERT_TRUE(*api);
        EXPECT_EQ(rt.run(check_version(api)), c.text);
    }
}

TEST(ServerVersionTest, MissingVersionMethodFailsWithItsStatus) {
    test_server::TestServer server({.tls = true});
    server.add_fault({{"method", "/TevNetworkApi/get_version"},
                      {"code", 12},
                      {"message", "Method not found: TevNetworkApi/get_version"}});
    Runtime rt;
    auto api = rt.run(connect_internal(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api);
    EXPECT_EQ(rt.run(check_version(api)),
              "code: 'Operation is not implemented or not supported', message: \"Method not found: "
              "TevNetworkApi/get_version\"");
}

asio::awaitable<std::string> class_of_feature(std::shared_ptr<tev_helper::Result<TevApi>> api, std::int64_t id) {
    auto r = co_await feature_class_api::get_fc_description_of_feature(**api, id);
    co_return r ? r->name + " " + std::to_string(r->id) : r.error().message();
}

TEST(InternalFeatureClass, ClassOfAFeature) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect_internal(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api);
    EXPECT_EQ(rt.run(class_of_feature(api, 1000)), "Faults 10");
    EXPECT_EQ(rt.run(class_of_feature(api, 987654)),
              "code: 'Some requested entity was not found', message: \"Feature 987654 not found\"");
    server.add_fault({{"method", "/TevFeatureClassApi/get_fc_description_of_feature"}, {"no_reply", true}});
    EXPECT_EQ(rt.run(class_of_feature(api, 1000)), "code: 'Internal error', message: \"Missing response message.\"");
}

} // namespace
} // namespace tev3_api
