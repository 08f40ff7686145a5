/*
 * Creates, fetches and lists SRS definitions through the stable API client, handing back the reply
 * messages unconverted. Creating and fetching are single unary calls. Listing drains a stream into
 * a vector and returns an error if the stream cannot be opened.
 */
#include "tev3_api/stable_api/srs.hpp"

#include "common.pb.h"
#include "frame.hpp"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

asio::awaitable<ApiResult<::SrsDefinition>> create_srs(TevStableApi& api, NewSrs srs) {
    detail::OpSpan span("create_srs");
    auto params = srs_api::srs_param_to_proto(srs.param.param_type, srs.param.definition);
    // Parameters that cannot be converted end the operation here, before anything is sent.
    if (!params) {
        co_return std::unexpected(detail::refused(std::move(params.error())));
    }
    ::CreateSrsRequest request;
    request.set_name(std::move(srs.name));
    request.set_code_type(std::move(srs.code_type));
    request.set_code_name(std::move(srs.code_name));
    *request.mutable_params() = std::move(*params);
    const auto& m = detail::method("/TevStableSrsApi/CreateSrs");
    co_return co_await api.unary<::SrsDefinition>(m, request);
}

asio::awaitable<ApiResult<::SrsDefinition>> get_srs_by_id(TevStableApi& api, std::int32_t id) {
    detail::OpSpan span("get_srs_by_id");
    ::GetSrsByIdRequest request;
    request.set_id(id);
    const auto& m = detail::method("/TevStableSrsApi/GetSrsById");
    co_return co_await api.unary<::SrsDefinition>(m, request);
}

asio::awaitable<ApiResult<std::vector<::SrsDefinition>>> list_srs(TevStableApi& api) {
    detail::OpSpan span("list_srs");
    ::Empty request;
    const auto& m = detail::method("/TevStableSrsApi/ListSrs");
    // Kept until the coroutine ends, so it covers collect_stream too and not just the opening
    // call.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::SrsDefinition>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream));
}

} // namespace tev3_api::stable_api
