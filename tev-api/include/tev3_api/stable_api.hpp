#pragma once

// The stable API client: one service client per stable service over one
// channel, all on copies of one AuthService (so one session), compressing
// their messages with zstd when the server asks for it.
//
// The per-method operations are written on top of the generic calls below:
// each takes the client exclusively for its whole run (operations of one
// client run one after another), waits for the channel, sends the request
// to "/" + service + "/" + method and returns its reply or the ApiError
// carrying the gRPC status.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/common/async_rw_lock.hpp"
#include "tev3_api/common/auth_service.hpp"
#include "tev3_api/common/service_client.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api::common {
class RuntimeHolder;
}

namespace tev3_api::stable_api {

using common::ApiError;
using common::ApiResult;

// Asks the server whether to compress (see common::get_compression_config).
asio::awaitable<bool> get_compression_config(const common::ServiceClient& network_client,
                                             bool skip_compression_check);

// Logs "Set compression" (debug, target tev3_api::stable_api) and switches
// zstd on in both directions when `compression` is set.
common::ServiceClient set_compression(common::ServiceClient client, bool compression);

class TevStableApi {
public:
    // Builds the client: its AuthService ("tev-stable-client", "3.18.1",
    // empty session), the compression query through `network_client`, and
    // the twelve other service clients set up by its answer. Never fails.
    static asio::awaitable<TevStableApi> connect(std::shared_ptr<common::RuntimeHolder> runtime,
                                                 std::shared_ptr<tev_grpc::Channel> channel, std::string user,
                                                 std::string password, bool skip_compression_query);

    TevStableApi(TevStableApi&&) noexcept = default;
    TevStableApi& operator=(TevStableApi&&) noexcept = default;

    // The stable client's server check: nothing to check.
    asio::awaitable<ApiResult<void>> check_server();

    // The service client of `service` ("TevStableCommitsApi", ...), or
    // nullptr for a service this client does not hold.
    [[nodiscard]] const common::ServiceClient* client_for(std::string_view service) const;

    // Exclusive use of the client for one operation.
    asio::awaitable<common::AsyncRwLock::Guard> exclusive_use() { co_return co_await exclusive_->write(); }

    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<Rep>> unary(const tev_network::methods::Method& method, const Req& request) {
        auto hold = co_await exclusive_use();
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->unary<Rep>(method.path, request);
    }

    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<std::vector<Rep>>> server_streaming_collect(const tev_network::methods::Method& method,
                                                                         const Req& request) {
        auto hold = co_await exclusive_use();
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->server_streaming_collect<Rep>(method.path, request);
    }

    // A server stream read by the caller, who holds `exclusive_use()` until
    // it has read what it needs.
    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<common::TypedStream<Rep>>> server_streaming(const tev_network::methods::Method& method,
                                                                          const Req& request) {
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->server_streaming<Rep>(method.path, request);
    }

    template <typename Rep>
    asio::awaitable<ApiResult<Rep>> client_streaming(const tev_network::methods::Method& method,
                                                     std::shared_ptr<common::RequestStream> requests) {
        auto hold = co_await exclusive_use();
        const auto* client = client_for(method.service);
        if (!client) {
            co_return std::unexpected(no_client(method));
        }
        co_return co_await client->client_streaming<Rep>(method.path, std::move(requests));
    }

    [[nodiscard]] const std::shared_ptr<common::RuntimeHolder>& runtime() const { return runtime_; }
    [[nodiscard]] const common::AuthService& auth() const { return network_client.auth(); }

private:
    TevStableApi(std::shared_ptr<common::RuntimeHolder> runtime, common::AuthService auth);
    static ApiError no_client(const tev_network::methods::Method& method);

    // Declared first so that it goes last: the service clients and the
    // channel end while the run time still exists.
    std::shared_ptr<common::RuntimeHolder> runtime_;
    std::unique_ptr<common::AsyncRwLock> exclusive_;

public:
    common::ServiceClient commits_client;
    common::ServiceClient feature_client;
    common::ServiceClient feature_class_client;
    common::ServiceClient lock_client;
    common::ServiceClient moma_client;
    common::ServiceClient srs_client;
    common::ServiceClient user_client;
    common::ServiceClient dynamic_color_scales_client;
    common::ServiceClient color_map_client;
    common::ServiceClient feature_property_client;
    common::ServiceClient feature_attribute_client;
    common::ServiceClient query_filter_client;
    // Used for the compression query; never compressed.
    common::ServiceClient network_client;
};

} // namespace tev3_api::stable_api
