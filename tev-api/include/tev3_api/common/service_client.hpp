#pragma once

// The client of one remote service: its own copy of the API client's
// AuthService plus the call settings (compression, reply size limit), and
// the typed unary, server-streaming and client-streaming calls that the
// operations of the API clients are written with.
//
// Every failure comes back as an ApiError whose cause is the gRPC status
// unchanged. Replies are decoded with the protocol's own decoder; a reply
// that does not decode fails with status Internal and the decoder's text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/common/auth_service.hpp"
#include "tev_grpc/client.hpp"
#include "tev_network/codec.hpp"

namespace tev3_api::common {

// Status of a reply message that the protocol's decoder refused.
tev_grpc::Status decode_failure(const tev_helper::Error& error, tev_grpc::Metadata metadata = {});

// A server stream of typed messages.
template <typename Rep>
class TypedStream {
public:
    explicit TypedStream(tev_grpc::RawServerStream raw) : raw_(std::move(raw)) {}

    // The next message, std::nullopt at the end (status OK), or the error
    // that ended the stream.
    asio::awaitable<ApiResult<std::optional<Rep>>> next() {
        auto item = co_await raw_.next();
        if (!item) {
            co_return std::unexpected(ApiError(std::move(item.error())));
        }
        if (!*item) {
            co_return std::optional<Rep>{};
        }
        auto decoded = tev_network::decode<Rep>(std::string_view(**item));
        if (!decoded) {
            co_return std::unexpected(ApiError(decode_failure(decoded.error(), raw_.headers())));
        }
        co_return std::optional<Rep>(std::move(*decoded));
    }

    [[nodiscard]] const tev_grpc::Metadata& headers() const { return raw_.headers(); }

private:
    tev_grpc::RawServerStream raw_;
};

class ServiceClient {
public:
    ServiceClient(AuthService auth, std::string_view service) : auth_(std::move(auth)), service_(service) {}

    [[nodiscard]] std::string_view service() const { return service_; }
    [[nodiscard]] const AuthService& auth() const { return auth_; }
    [[nodiscard]] const tev_grpc::CallConfig& config() const { return config_; }
    [[nodiscard]] bool compressed() const { return config_.send_compression == tev_grpc::Compression::Zstd; }

    // zstd for the messages sent, and zstd replies accepted; or neither.
    void enable_compression(bool use_zstd) {
        config_.send_compression = use_zstd ? tev_grpc::Compression::Zstd : tev_grpc::Compression::None;
        config_.accept_zstd = use_zstd;
    }

    // How long a client stream may make no progress on the server's side
    // before it is reset (zero: no limit).
    void set_stream_inactivity_limit(std::chrono::milliseconds limit) { config_.stream_inactivity_limit = limit; }

    // One request, one reply. A reply stream that ends without a message
    // fails with Internal "Missing response message.".
    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<Rep>> unary(std::string_view path, const Req& request) const {
        // Arguments of awaited calls are named values: GCC 12 mishandles
        // temporaries made inside a co_await expression.
        std::string p(path);
        std::string body = tev_network::encode(request);
        auto raw = co_await unary_raw(std::move(p), std::move(body));
        if (!raw) {
            co_return std::unexpected(std::move(raw.error()));
        }
        auto decoded = tev_network::decode<Rep>(std::string_view(raw->first));
        if (!decoded) {
            co_return std::unexpected(ApiError(decode_failure(decoded.error(), std::move(raw->second))));
        }
        co_return std::move(*decoded);
    }

    // One request, a stream of replies, read by the caller.
    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<TypedStream<Rep>>> server_streaming(std::string_view path, const Req& request) const {
        std::string p(path);
        std::string body = tev_network::encode(request);
        auto raw = co_await auth_.call_server_streaming(std::move(p), std::move(body), config_);
        if (!raw) {
            co_return std::unexpected(ApiError(std::move(raw.error())));
        }
        co_return TypedStream<Rep>(std::move(*raw));
    }

    // One request, every reply of the stream in order; the first error
    // ends the call and drops what came before it.
    template <typename Rep, typename Req>
    asio::awaitable<ApiResult<std::vector<Rep>>> server_streaming_collect(std::string_view path,
                                                                         const Req& request) const {
        auto stream = co_await server_streaming<Rep>(path, request);
        if (!stream) {
            co_return std::unexpected(std::move(stream.error()));
        }
        std::vector<Rep> out;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) {
                co_return std::unexpected(std::move(item.error()));
            }
            if (!*item) {
                co_return out;
            }
            out.push_back(std::move(**item));
        }
    }

    // A stream of requests that a producer fills through `requests`
    // (messages encoded with tev_network::encode), one reply.
    template <typename Rep>
    asio::awaitable<ApiResult<Rep>> client_streaming(std::string_view path,
                                                     std::shared_ptr<RequestStream> requests) const {
        std::string p(path);
        auto raw = co_await auth_.call_client_streaming(std::move(p), std::move(requests), config_);
        if (!raw) {
            co_return std::unexpected(ApiError(std::move(raw.error())));
        }
        auto decoded = tev_network::decode<Rep>(std::string_view(raw->message));
        if (!decoded) {
            auto md = raw->headers;
            md.insert(md.end(), raw->trailers.begin(), raw->trailers.end());
            co_return std::unexpected(ApiError(decode_failure(decoded.error(), std::move(md))));
        }
        co_return std::move(*decoded);
    }

    // The reply message bytes and the reply's metadata (headers, trailers).
    asio::awaitable<ApiResult<std::pair<std::string, tev_grpc::Metadata>>> unary_raw(std::string path,
                                                                                    std::string request) const;

private:
    AuthService auth_;
    std::string_view service_;
    tev_grpc::CallConfig config_;
};

// Asks the server through `network` whether messages are to be compressed:
// "/TevStableNetworkApi/GetCompressionConfig" answering 0 gives true, 1
// false, any other number false with the warning "Unknown compression
// config: N" (target tev3_api::stable_api). With `skip` set, or when the
// call fails in any way, false without a word.
asio::awaitable<bool> get_compression_config(const ServiceClient& network, bool skip);

// Logs "Set compression" (debug, target tev3_api::common) and configures
// `client` for zstd in both directions when `use_compression` is set.
ServiceClient with_compression(ServiceClient client, bool use_compression);

} // namespace tev3_api::common
