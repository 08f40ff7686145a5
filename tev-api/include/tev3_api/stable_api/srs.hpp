#pragma once

// Spatial reference systems stored on the server.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "srs.pb.h"
#include "tev3_api/srs_api.hpp"
#include "tev3_api/stable_api.hpp"

namespace tev3_api::stable_api {

struct NewSrs {
    std::string name;
    std::string code_type;
    std::string code_name;
    srs_api::RequestSrsParam param;
};

// An EPSG definition that is not an unsigned 32-bit number fails with
// "Passed EPSG code, but no code number" before anything is sent.
asio::awaitable<ApiResult<::SrsDefinition>> create_srs(TevStableApi& api, NewSrs srs);

asio::awaitable<ApiResult<::SrsDefinition>> get_srs_by_id(TevStableApi& api, std::int32_t id);

asio::awaitable<ApiResult<std::vector<::SrsDefinition>>> list_srs(TevStableApi& api);

} // namespace tev3_api::stable_api
