#pragma once

// One test storage server with a client logged in, for a whole test suite
// (made in SetUpTestSuite, dropped in TearDownTestSuite), and downloads
// through the narrowest channels, which a streamed write must keep moving.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"

namespace test_server::client {

class Session {
public:
    explicit Session(ServerOptions options) : server_(std::move(options)) {
        auto api = rt_.run(connect(rt_.holder(), open_channel(rt_, server_)));
        if (!*api) throw std::runtime_error("login failed: " + (*api).error().full());
        api_ = std::make_unique<tev3_api::TevApi>(std::move(**api));
    }
    ~Session() {
        api_.reset();  // before the run time its calls ran on
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] TestServer& server() { return server_; }
    [[nodiscard]] Runtime& rt() { return rt_; }
    [[nodiscard]] tev3_api::TevApi& api() { return *api_; }

private:
    TestServer server_;
    Runtime rt_;
    std::unique_ptr<tev3_api::TevApi> api_;
};

// The feature's download with channels of two items and one part at a time.
inline asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::receiving_geometry::FeatureDownload>>>
open_narrow_download(tev3_api::TevApi& api, std::int64_t id) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    co_return co_await tev3_api::feature_api::load_feature_stream(api, req, {.channel_capacity = 2, .parts_capacity = 1});
}

} // namespace test_server::client
