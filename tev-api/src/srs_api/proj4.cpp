#include "tev3_api/srs_api/proj4.hpp"

#include "tev3_api/tev_api.hpp"
#include "tev_helper/log.hpp"

namespace tev3_api::srs_api {

asio::awaitable<common::ApiResult<std::string>> convert_to_proj4_2(const TevApi& client, SrsParamType type,
                                                                   std::string definition) {
    TEV_TRACE("tev3_api::srs_api", "convert_to_proj4_2");
    auto request = proj4_params_request(type, definition);
    if (!request) {
        co_return std::unexpected(common::ApiError(std::move(request.error())));
    }
    auto reply = co_await client.srs_client.unary<::GetProj4Response>("/TevSrsApi/get_proj4_params", *request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::move(*reply->mutable_proj4());
}

} // namespace tev3_api::srs_api
