#pragma once

// The client side of a test against a test storage server: a run time of
// two threads with the API's runtime scope, a TLS channel to the server
// (trusting the tests' certificate authority) and the API client logged in
// as the seeds' user. Header-only: the tests that use it link the API.
//
//   test_server::client::Runtime rt;
//   auto channel = test_server::client::open_channel(rt, server);
//   auto api = rt.run(test_server::client::connect(rt.holder(), channel));

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "geometry_stream.pb.h"
#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/threaded_runtime.hpp"

namespace test_server::client {

// Two threads, each inside the API's runtime scope.
class Runtime : public tev_testing::ThreadedRuntime {
public:
    Runtime()
        : ThreadedRuntime([](asio::io_context& io, const std::function<void()>& loop) {
              tev3_api::common::RuntimeScope scope(io.get_executor(), true);
              loop();
          }) {}

    std::shared_ptr<tev3_api::common::RuntimeHolder> holder() {
        return tev3_api::common::RuntimeHolder::handle(executor(), true);
    }
};

inline std::shared_ptr<tev_grpc::Channel> open_channel(Runtime& rt, const TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = server.host();
    o.port = server.port();
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) throw std::runtime_error("channel did not open: " + ch.error().full());
    return *ch;
}

inline asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>>
connect(std::shared_ptr<tev3_api::common::RuntimeHolder> rt, std::shared_ptr<tev_grpc::Channel> ch) {
    auto api = co_await tev3_api::TevApi::connect(std::move(rt), std::move(ch), "tester", "secret", false);
    co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(api));
}

// A feature's whole load_feature2 reply, as the server streams it (shared:
// a future hands it over to the test thread).
inline asio::awaitable<std::shared_ptr<tev3_api::common::ApiResult<std::vector<LoadFeatureStream>>>>
load_feature(tev3_api::TevApi& api, std::int64_t id) {
    LoadFeature2Request req;
    req.set_feature_id(id);
    auto r = co_await api.feature_client.server_streaming_collect<LoadFeatureStream>("/TevFeatureApi/load_feature2", req);
    co_return std::make_shared<tev3_api::common::ApiResult<std::vector<LoadFeatureStream>>>(std::move(r));
}

// The lock text a feature gets, or "no lock: " and the reason.
inline asio::awaitable<std::string> lock_of(tev3_api::TevApi& api, std::int64_t id) {
    auto r = co_await tev3_api::stable_api::acquire_lock(api.stable(), id);
    co_return r ? r->lock : std::string("no lock: ") + r.error().message();
}

} // namespace test_server::client
