/*
 * Makes unary gRPC calls on top of the server-streaming call and settles whether a client
 * compresses. unary_raw returns the bytes of the first reply message together with the call's
 * metadata, and passes failures on as ApiError. get_compression_config asks the server and turns a
 * failed call into false, so the answer can go straight to with_compression.
 */
#include "tev3_api/common/service_client.hpp"

#include "network.pb.h"
#include "common.pb.h"
#include "tev_helper/log.hpp"

namespace tev3_api::common {

tev_grpc::Status decode_failure(const tev_helper::Error& error, tev_grpc::Metadata metadata) {
    tev_grpc::Status s(tev_grpc::Code::Internal, error.full());
    s.metadata = std::move(metadata);
    return s;
}

// Path and request are taken by value, so they survive the suspensions; the client must live until
// the coroutine ends, since auth_ and config_ are its members.
asio::awaitable<ApiResult<std::pair<std::string, tev_grpc::Metadata>>>
ServiceClient::unary_raw(std::string path, std::string request) const {
    auto stream = co_await auth_.call_server_streaming(std::move(path), std::move(request), config_);
    if (!stream) {
        co_return std::unexpected(ApiError(std::move(stream.error())));
    }
    auto first = co_await stream->next();
    if (!first) {
        co_return std::unexpected(ApiError(std::move(first.error())));
    }
    // Read to the end: the call's status is in the trailers.
    if (*first) {
        for (;;) {
            auto more = co_await stream->next();
            if (!more) {
                co_return std::unexpected(ApiError(std::move(more.error())));
            }
            if (!*more) {
                break;
            }
        }
    }
    // Taken only after the stream has ended, because trailers arrive after the last message.
    // Headers come first, trailers are appended, and the missing-message error below carries both.
    tev_grpc::Metadata md = stream->headers();
    md.insert(md.end(), stream->trailers().begin(), stream->trailers().end());
    if (!*first) {
        tev_grpc::Status missing(tev_grpc::Code::Internal, "Missing response message.");
        missing.metadata = std::move(md);
        co_return std::unexpected(ApiError(std::move(missing)));
    }
    co_return std::pair<std::string, tev_grpc::Metadata>(std::move(**first), std::move(md));
}

asio::awaitable<bool> get_compression_config(const ServiceClient& network, bool skip) {
    if (skip) {
        co_return false;
    }
    const ::Empty request;
    auto reply = co_await network.unary<::GetCompressionConfigResponse>("/TevStableNetworkApi/GetCompressionConfig",
                                                                         request);
    if (!reply) {
        co_return false;
    }
    // Only 0 turns compression on. A number not known here falls back to no compression, which
    // leaves the client usable.
    switch (reply->compression()) {
    case 0: co_return true;
    case 1: co_return false;
    default:
        TEV_WARN("tev3_api::stable_api", fmt::format("Unknown compression config: {}", reply->compression()));
        co_return false;
    }
}

ServiceClient with_compression(ServiceClient client, bool use_compression) {
    TEV_DEBUG("tev3_api::common", "Set compression", tev_helper::log::field("compression", use_compression));
    client.enable_compression(use_compression);
    return client;
}

} // namespace tev3_api::common
