// Compression negotiation of the stable and internal clients against the
// scripted HTTP/2 peer, which answers GetCompressionConfig as each case
// asks and echoes every other request.

#include <gtest/gtest.h>

#include "common.pb.h"
#include "network.pb.h"
#include "common_support.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/tev_api.hpp"

namespace tev3_api {
namespace {

using testing::LogCapture;
using testing::record_header;
using testing::Runtime;

constexpr std::string_view kConfigPath = "/TevStableNetworkApi/GetCompressionConfig";

// (Clients come back in a shared_ptr: a future needs a default-constructible
// value.)
asio::awaitable<std::shared_ptr<stable_api::TevStableApi>> connect_stable(std::shared_ptr<common::RuntimeHolder> rt,
                                                                          std::shared_ptr<tev_grpc::Channel> ch,
                                                                          bool skip) {
    auto api = co_await stable_api::TevStableApi::connect(std::move(rt), std::move(ch), "tester", "secret", skip);
    co_return std::make_shared<stable_api::TevStableApi>(std::move(api));
}

asio::awaitable<std::shared_ptr<tev_helper::Result<TevApi>>> connect_internal(std::shared_ptr<common::RuntimeHolder> rt,
                                                                              std::shared_ptr<tev_grpc::Channel> ch) {
    auto api = co_await TevApi::connect(std::move(rt), std::move(ch), "tester", "secret", false);
    co_return std::make_shared<tev_helper::Result<TevApi>>(std::move(api));
}

asio::awaitable<common::ApiResult<::GetVersionResponse>> echo(const common::ServiceClient* client, std::string text) {
    ::GetVersionResponse m;
    m.set_semver(std::move(text));
    co_return co_await client->unary<::GetVersionResponse>("/TevStableFeatureApi/GetFeatureDescription", m);
}

asio::awaitable<common::ApiResult<::GetVersionResponse>> internal_echo(std::shared_ptr<tev_helper::Result<TevApi>> api,
                                                                       std::string text) {
    ::GetVersionResponse m;
    m.set_semver(std::move(text));
    const auto* method = tev_network::methods::find("/TevFeatureClassApi/get_fc_description_of_feature");
    co_return co_await (*api)->unary<::GetVersionResponse>(*method, m);
}

std::vector<nlohmann::json> wait_records(tev_testing::Peer& peer, std::size_t n) {
    return tev_testing::wait_for_h2_records(peer.process, n);
}

std::size_t count_events(const LogCapture& log, std::string_view message, std::string_view target,
                         std::string_view compression) {
    std::size_t n = 0;
    for (const auto& e : log.with_message(std::string(message))) {
        const auto* f = e.field("compression");
        if (e.target == target && f && *f == compression) ++n;
    }
    return n;
}

TEST(CompressionTest, StableClientFollowsTheServersAnswer) {
    struct Case {
        std::string route;  // scenario of GetCompressionConfig
        bool zstd;
        std::optional<std::string> warning;
    };
    for (const auto& c : std::vector<Case>{{"reply-hex:", true, std::nullopt},
                                           {"reply-hex:0801", false, std::nullopt},
                                           {"reply-hex:0807", false, "Unknown compression config: 7"},
                                           {"reply-hex:08feffffff0f", false, "Unknown compression config: -2"},
                                           {"trailers-only", false, std::nullopt}}) {
        SCOPED_TRACE(c.route);
        LogCapture log;
        Runtime rt;
        auto peer = tev_testing::start_h2_peer({"--route", std::string(kConfigPath) + "=" + c.route});
        auto ch = testing::open_channel(rt, peer.port);
        auto api_ptr = rt.run(connect_stable(rt.holder(), ch, false));
        auto& api = *api_ptr;

        auto query = wait_records(peer, 1).at(0);
        EXPECT_EQ(query.at("path"), kConfigPath);
        EXPECT_EQ(record_header(query, "tev-client"), "tev-stable-client");
        EXPECT_EQ(record_header(query, "authorization"), "Basic dGVzdGVyOnNlY3JldA==");
        EXPECT_EQ(query.at("compressed"), nlohmann::json::array({0}));

        // Twelve service clients follow the answer; the network client never
        // compresses.
        EXPECT_EQ(count_events(log, "Set compression", "tev3_api::stable_api", c.zstd ? "true" : "false"), 12u);
        EXPECT_EQ(log.with_message("Set compression").size(), 12u);
        EXPECT_EQ(api.network_client.compressed(), false);
        for (const auto* sc : {&api.commits_client, &api.feature_client, &api.query_filter_client,
                               &api.dynamic_color_scales_client}) {
            EXPECT_EQ(sc->compressed(), c.zstd) << sc->service();
        }

        auto reply = rt.run(echo(&api.feature_client, "compressed?"));
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_EQ(reply->semver(), "compressed?");
        auto call = wait_records(peer, 2).at(1);
        EXPECT_EQ(call.at("compressed"), nlohmann::json::array({c.zstd ? 1 : 0}));
        EXPECT_EQ(call.at("grpc_encoding"), c.zstd ? "zstd" : "identity");
        EXPECT_EQ(record_header(call, "grpc-accept-encoding").find("zstd") != std::string::npos, c.zstd);

        auto warnings = log.with_message(c.warning.value_or("-"));
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].target, "tev3_api::stable_api");
            EXPECT_EQ(warnings[0].level, tev_helper::log::Level::Warn);
        }
        for (const auto& e : log.events()) {
            if (!c.warning) {
                EXPECT_LT(e.level, tev_helper::log::Level::Warn) << e.message;
            }
        }
    }
}

TEST(CompressionTest, SkippedQuerySendsNothingAndCompressesNothing) {
    LogCapture log;
    Runtime rt;
    auto peer = tev_testing::start_h2_peer({"--route", std::string(kConfigPath) + "=reply-hex:"});
    auto ch = testing::open_channel(rt, peer.port);
    auto api_ptr = rt.run(connect_stable(rt.holder(), ch, true));
    auto& api = *api_ptr;
    EXPECT_EQ(count_events(log, "Set compression", "tev3_api::stable_api", "false"), 12u);
    auto reply = rt.run(echo(&api.feature_client, "first"));
    ASSERT_TRUE(reply) << reply.error().full();
    auto first = wait_records(peer, 1).at(0);
    EXPECT_EQ(first.at("path"), "/TevStableFeatureApi/GetFeatureDescription");
}

TEST(CompressionTest, InternalClientAsksAgainOnItsOwnService) {
    LogCapture log;
    Runtime rt;
    auto peer = tev_testing::start_h2_peer({"--route", std::string(kConfigPath) + "=reply-hex:"});
    auto ch = testing::open_channel(rt, peer.port);
    auto api_ptr = rt.run(connect_internal(rt.holder(), ch));
    auto& api = *api_ptr;
    ASSERT_TRUE(api) << api.error().full();
    auto records = wait_records(peer, 2);
    EXPECT_EQ(record_header(records[0], "tev-client"), "tev-stable-client");
    EXPECT_EQ(record_header(records[1], "tev-client"), "tev-internal-client");
    EXPECT_EQ(records[1].at("path"), kConfigPath);
    EXPECT_EQ(count_events(log, "Set compression", "tev3_api::common", "true"), 4u);
    for (const auto* sc : {&api->network_client, &api->feature_client, &api->feature_class_client, &api->srs_client}) {
        EXPECT_TRUE(sc->compressed()) << sc->service();
    }
    auto reply = rt.run(internal_echo(api_ptr, "internal"));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->semver(), "internal");
    auto call = wait_records(peer, 3).at(2);
    EXPECT_EQ(call.at("path"), "/TevFeatureClassApi/get_fc_description_of_feature");
    EXPECT_EQ(record_header(call, "tev-client"), "tev-internal-client");
    EXPECT_EQ(call.at("grpc_encoding"), "zstd");
}

} // namespace
} // namespace tev3_api
