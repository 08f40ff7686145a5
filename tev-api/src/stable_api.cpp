#include "tev3_api/stable_api.hpp"

#include "tev3_api/common/runtime.hpp"
#include "tev_helper/log.hpp"

namespace tev3_api::stable_api {

asio::awaitable<bool> get_compression_config(const common::ServiceClient& network_client,
                                             bool skip_compression_check) {
    co_return co_await common::get_compression_config(network_client, skip_compression_check);
}

common::ServiceClient set_compression(common::ServiceClient client, bool compression) {
    TEV_DEBUG("tev3_api::stable_api", "Set compression", tev_helper::log::field("compression", compression));
    client.enable_compression(compression);
    return client;
}

TevStableApi::TevStableApi(std::shared_ptr<common::RuntimeHolder> runtime, common::AuthService auth)
    : runtime_(std::move(runtime)),
      exclusive_(std::make_unique<common::AsyncRwLock>()),
      commits_client(auth, "TevStableCommitsApi"),
      feature_client(auth, "TevStableFeatureApi"),
      feature_class_client(auth, "TevStableFeatureClassApi"),
      lock_client(auth, "TevStableLockApi"),
      moma_client(auth, "TevStableMomaApi"),
      srs_client(auth, "TevStableSrsApi"),
      user_client(auth, "TevStableUserApi"),
      dynamic_color_scales_client(auth, "TevStableDynamicColorScalesApi"),
      color_map_client(auth, "TevStableColorMapApi"),
      feature_property_client(auth, "TevStableFeaturePropertyApi"),
      feature_attribute_client(auth, "TevStableFeatureAttributeApi"),
      query_filter_client(auth, "TevStableQueryFilterApi"),
      network_client(auth, "TevStableNetworkApi") {}

asio::awaitable<TevStableApi> TevStableApi::connect(std::shared_ptr<common::RuntimeHolder> runtime,
                                                    std::shared_ptr<tev_grpc::Channel> channel, std::string user,
                                                    std::string password, bool skip_compression_query) {
    common::AuthService auth(std::move(channel), std::move(user), std::move(password),
                             common::STABLE_CLIENT_NAME);
    TevStableApi api(std::move(runtime), std::move(auth));
    const bool use = co_await stable_api::get_compression_config(api.network_client, skip_compression_query);
    for (auto* c : {&api.commits_client, &api.feature_client, &api.feature_class_client, &api.lock_client,
                    &api.moma_client, &api.srs_client, &api.user_client, &api.dynamic_color_scales_client,
                    &api.color_map_client, &api.feature_property_client, &api.feature_attribute_client,
                    &api.query_filter_client}) {
        *c = set_compression(std::move(*c), use);
    }
    co_return api;
}

asio::awaitable<ApiResult<void>> TevStableApi::check_server() { co_return ApiResult<void>{}; }

const common::ServiceClient* TevStableApi::client_for(std::string_view service) const {
    for (const auto* c : {&commits_client, &feature_client, &feature_class_client, &lock_client, &moma_client,
                          &srs_client, &user_client, &dynamic_color_scales_client, &color_map_client,
                          &feature_property_client, &feature_attribute_client, &query_filter_client,
                          &network_client}) {
        if (c->service() == service) {
            return c;
        }
    }
    return nullptr;
}

ApiError TevStableApi::no_client(const tev_network::methods::Method& method) {
    return ApiError(tev_grpc::Status(tev_grpc::Code::Unimplemented,
                                     fmt::format("the stable client has no client of {}", method.service)));
}

} // namespace tev3_api::stable_api
