#pragma once

// The internal API client of the feature copy: a complete stable client
// plus the clients of the internal services, on an AuthService of their
// own ("tev-internal-client", a session of their own). It is used only
// after the server's version passed `check_server_version`.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common.pb.h"
#include "feature.pb.h"
#include "geometry_stream.pb.h"
#include "tev3_api/common/api_error.hpp"
#include "tev3_api/common/service_client.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev_helper/error.hpp"
#include "texture.pb.h"

namespace tev3_api {

class TevApi {
public:
    // Builds the stable client, then this client's AuthService, asks the
    // server once more whether to compress, and sets up every internal
    // service client by that answer.
    static asio::awaitable<tev_helper::Result<TevApi>> connect(std::shared_ptr<common::RuntimeHolder> runtime,
                                                               std::shared_ptr<tev_grpc::Channel> channel,
                                                               std::string user, std::string password,
                                                               bool skip_compression_check);

    TevApi(TevApi&&) noexcept = default;
    TevApi& operator=(TevApi&&) noexcept = default;

    // Calls "/TevNetworkApi/get_version" and checks the reply's `semver`
    // against the required 3.18.0 (caret rule). Errors: the call's status,
    // the version parser's message, or "Tev-Api requires feature level
    // 3.18.0 but server only supports level " + semver.
    asio::awaitable<common::ApiResult<void>> check_server_version();

    [[nodiscard]] stable_api::TevStableApi& stable() { return stable_; }
    [[nodiscard]] const std::shared_ptr<common::RuntimeHolder>& runtime() const { return stable_.runtime(); }
    [[nodiscard]] bool skip_compression_check() const { return skip_compression_check_; }
    [[nodiscard]] const common::ServiceClient* client_for(std::string_view service) const;

    // Generic calls of the internal services by method, as on the stable
    // client.
    template <typename Rep, typename Req>
    asio::awaitable<common::ApiResult<Rep>> unary(const tev_network::methods::Method& method, const Req& request) {
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->unary<Rep>(method.path, request);
    }

    template <typename Rep, typename Req>
    asio::awaitable<common::ApiResult<common::TypedStream<Rep>>>
    server_streaming(const tev_network::methods::Method& method, const Req& request) {
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->server_streaming<Rep>(method.path, request);
    }

    template <typename Rep>
    asio::awaitable<common::ApiResult<Rep>> client_streaming(const tev_network::methods::Method& method,
                                                             std::shared_ptr<common::RequestStream> requests) {
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->client_streaming<Rep>(method.path, std::move(requests));
    }

private:
    static common::ApiError no_client(const tev_network::methods::Method& method);

    TevApi(stable_api::TevStableApi stable, common::AuthService auth, bool skip);

    stable_api::TevStableApi stable_;
    bool skip_compression_check_ = false;

public:
    common::ServiceClient network_client;        // TevNetworkApi
    common::ServiceClient feature_client;        // TevFeatureApi
    common::ServiceClient feature_class_client;  // TevFeatureClassApi
    common::ServiceClient srs_client;            // TevSrsApi
};

namespace feature_class_api {

// The class of a feature, asked of the internal feature-class service.
asio::awaitable<common::ApiResult<types::FeatureClass>> get_fc_description_of_feature(TevApi& api,
                                                                                      std::int64_t feature_id);

} // namespace feature_class_api

// The texture methods of the internal feature service: a texture for a new
// or an existing feature from a stream of `StreamTextureRequest`s, and the
// reply stream of one feature's texture.
asio::awaitable<common::ApiResult<::Empty>> stream_texture_upload(TevApi& api,
                                                                  std::shared_ptr<common::RequestStream> requests);
asio::awaitable<common::ApiResult<::Empty>> stream_texture_update(TevApi& api,
                                                                  std::shared_ptr<common::RequestStream> requests);
asio::awaitable<common::ApiResult<common::TypedStream<::DownloadTextureForTinResponse>>>
download_texture(TevApi& api, std::int64_t feature_id);

// The streamed geometry calls of the internal feature service: a new
// feature from a stream of `CreateFeature2Request`s, new content for a
// locked feature from a stream of `UpdateFeature2Request`s.
asio::awaitable<common::ApiResult<::CreateFeatureResponse>>
create_feature2(TevApi& api, std::shared_ptr<common::RequestStream> requests);
asio::awaitable<common::ApiResult<::Empty>> update_feature2(TevApi& api,
                                                            std::shared_ptr<common::RequestStream> requests);

// The streamed download of a feature's geometry: the `load_feature2` reply
// stream, read by the caller (feature_api::load_feature_stream receives it
// part by part).
asio::awaitable<common::ApiResult<common::TypedStream<::LoadFeatureStream>>>
load_feature2(TevApi& api, const ::LoadFeature2Request& request);

} // namespace tev3_api
