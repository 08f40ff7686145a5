#pragma once

// The server's PROJ.4 text of an SRS definition, asked through the
// internal client. Kept apart from srs_api.hpp so that the record
// conversions do not pull in the run time's headers.

#include <string>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/srs_api.hpp"

namespace tev3_api {
class TevApi;
}

namespace tev3_api::srs_api {

// Builds the parameters (a bad EPSG text fails before anything is sent)
// and calls "/TevSrsApi/get_proj4_params"; the reply's text unchanged.
asio::awaitable<common::ApiResult<std::string>> convert_to_proj4_2(const TevApi& client, SrsParamType type,
                                                                   std::string definition);

} // namespace tev3_api::srs_api
