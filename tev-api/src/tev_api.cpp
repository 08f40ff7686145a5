/*
 * Bundles a stable API client with four service clients built from one AuthService, and offers
 * thin calls on the internal services. connect builds the stable client, obtains the compression
 * setting and applies it to the four clients before the object is handed out. The free functions
 * look up a method by its path and pass it to the TevApi. Replies are passed on as they are or
 * converted, with conversion errors wrapped in an ApiError.
 */
#include "tev3_api/tev_api.hpp"

#include "common.pb.h"
#include "feature_class.pb.h"
#include "feature.pb.h"
#include "network.pb.h"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/common/version.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api {

// `auth` is copied into each client. The names given here have to agree with the service part of
// the method paths, such as TevFeatureApi in /TevFeatureApi/load_feature2, because client_for
// selects by service name.
TevApi::TevApi(stable_api::TevStableApi stable, common::AuthService auth, bool skip)
    : stable_(std::move(stable)),
      skip_compression_check_(skip),
      network_client(auth, "TevNetworkApi"),
      feature_client(auth, "TevFeatureApi"),
      feature_class_client(auth, "TevFeatureClassApi"),
      srs_client(auth, "TevSrsApi") {}

asio::awaitable<tev_helper::Result<TevApi>> TevApi::connect(std::shared_ptr<common::RuntimeHolder> runtime,
                                                            std::shared_ptr<tev_grpc::Channel> channel,
                                                            std::string user, std::string password,
                                                            bool skip_compression_check) {
    // channel, user and password are copied here and moved into the AuthService afterwards, so
    // this call has to come first.
    auto stable = co_await stable_api::TevStableApi::connect(std::move(runtime), channel, user, password,
                                                             skip_compression_check);
    common::AuthService auth(std::move(channel), std::move(user), std::move(password),
                             common::INTERNAL_CLIENT_NAME);
    // The query goes through this client's own service, on the stable
    // network path.
    common::ServiceClient query(auth, "TevStableNetworkApi");
    const bool use = co_await common::get_compression_config(query, skip_compression_check);
    // `auth` can be given away now, since `query` was already built from it.
    TevApi api(std::move(stable), std::move(auth), skip_compression_check);
    // with_compression takes a client and returns the one to use, so each member is replaced
    // through its pointer.
    for (auto* c : {&api.network_client, &api.feature_client, &api.feature_class_client, &api.srs_client}) {
        *c = common::with_compression(std::move(*c), use);
    }
    co_return api;
}

// A failed call and a version text that check_version_text refuses both come back as an ApiError,
// so the caller has one kind of error to handle.
asio::awaitable<common::ApiResult<void>> TevApi::check_server_version() {
    // OpenSSL 3 loads its default provider by itself when TLS starts; there
    // is nothing to install here.
    const ::Empty request;
    auto reply = co_await network_client.unary<::GetVersionResponse>("/TevNetworkApi/get_version", request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto checked = common::check_version_text(reply->semver());
    if (!checked) {
        co_return std::unexpected(common::ApiError(std::move(checked.error())));
    }
    co_return common::ApiResult<void>{};
}

// Returns nullptr for a name outside these four; the stable client is not searched. The pointer
// refers to a member, so it is usable only while this TevApi exists and stays in place.
const common::ServiceClient* TevApi::client_for(std::string_view service) const {
    for (const auto* c : {&network_client, &feature_client, &feature_class_client, &srs_client}) {
        if (c->service() == service) {
            return c;
        }
    }
    return nullptr;
}

// Gives a missing client the form of an Unimplemented status, so it can be handled like an error
// from a call.
common::ApiError TevApi::no_client(const tev_network::methods::Method& method) {
    return common::ApiError(tev_grpc::Status(tev_grpc::Code::Unimplemented,
                                             fmt::format("the internal client has no client of {}", method.service)));
}

namespace feature_class_api {

asio::awaitable<common::ApiResult<types::FeatureClass>> get_fc_description_of_feature(TevApi& api,
                                                                                      std::int64_t feature_id) {
    ::GetFcDescriptionOfFeatureRequest request;
    request.set_feature_id(feature_id);
    const auto* m = tev_network::methods::find("/TevFeatureClassApi/get_fc_description_of_feature");
    // The pointer from the lookup is dereferenced directly, so this path has to stay in the method
    // table.
    auto reply = co_await api.unary<::FeatureClassDescription>(*m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto converted = types::feature_class_from_proto(std::move(*reply));
    if (!converted) {
        co_return std::unexpected(common::ApiError(std::move(converted.error())));
    }
    co_return std::move(*converted);
}

} // namespace feature_class_api

} // namespace tev3_api

namespace tev3_api {

asio::awaitable<common::ApiResult<::CreateFeatureResponse>>
create_feature2(TevApi& api, std::shared_ptr<common::RequestStream> requests) {
    // The function-local static does the lookup once, on the first call. The caller supplies the
    // messages through `requests` and learns the outcome from the single reply.
    static const auto* method = tev_network::methods::find("/TevFeatureApi/create_feature2");
    co_return co_await api.client_streaming<::CreateFeatureResponse>(*method, std::move(requests));
}

asio::awaitable<common::ApiResult<::Empty>> update_feature2(TevApi& api,
                                                            std::shared_ptr<common::RequestStream> requests) {
    static const auto* method = tev_network::methods::find("/TevFeatureApi/update_feature2");
    co_return co_await api.client_streaming<::Empty>(*method, std::move(requests));
}

// `request` is held by reference in a coroutine that does not start until it is awaited, so the
// caller must keep it alive until the await completes. The stream is handed back unread.
asio::awaitable<common::ApiResult<common::TypedStream<::LoadFeatureStream>>>
load_feature2(TevApi& api, const ::LoadFeature2Request& request) {
    static const auto* method = tev_network::methods::find("/TevFeatureApi/load_feature2");
    co_return co_await api.server_streaming<::LoadFeatureStream>(*method, request);
}

} // namespace tev3_api

namespace tev3_api {

asio::awaitable<common::ApiResult<::Empty>> stream_texture_upload(TevApi& api,
                                                                  std::shared_ptr<common::RequestStream> requests) {
    static const auto* method = tev_network::methods::find("/TevFeatureApi/stream_texture_upload");
    co_return co_await api.client_streaming<::Empty>(*method, std::move(requests));
}

asio::awaitable<common::ApiResult<::Empty>> stream_texture_update(TevApi& api,
                                                                  std::shared_ptr<common::RequestStream> requests) {
    static const auto* method = tev_network::methods::find("/TevFeatureApi/stream_texture_update");
    co_return co_await api.client_streaming<::Empty>(*method, std::move(requests));
}

// Builds the request in its own frame from the id, so the caller has no message to keep alive,
// unlike with load_feature2.
asio::awaitable<common::ApiResult<common::TypedStream<::DownloadTextureForTinResponse>>>
download_texture(TevApi& api, std::int64_t feature_id) {
    static const auto* method = tev_network::methods::find("/TevFeatureApi/download_texture");
    ::DownloadTextureRequest request;
    request.set_feature_id(feature_id);
    co_return co_await api.server_streaming<::DownloadTextureForTinResponse>(*method, request);
}

} // namespace tev3_api
