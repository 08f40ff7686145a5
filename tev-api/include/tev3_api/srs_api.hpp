#pragma once

// The client's form of a requested spatial reference system and its
// protocol messages. Definitions are kept as text (an EPSG code as its
// decimal digits) and typed only when a message is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "srs.pb.h"
#include "tev_helper/error.hpp"

namespace tev3_api::srs_api {

enum class SrsParamType : std::uint8_t { Esri = 0, Wkt = 1, Proj4 = 2, Epsg = 3 };

struct RequestSrsParam {
    SrsParamType param_type = SrsParamType::Epsg;
    std::string definition;
    friend bool operator==(const RequestSrsParam&, const RequestSrsParam&) = default;
};

// An SRS stored on the server, by id.
struct DbId {
    std::int32_t id = 0;
    friend bool operator==(const DbId&, const DbId&) = default;
};

using SrsChoice = std::variant<DbId, RequestSrsParam>;

enum class AxisMapping : std::uint8_t { TraditionalGis = 0, AuthorityCompliant = 1 };

struct SrsRequest {
    SrsChoice param;
    std::optional<AxisMapping> axis_mapping;  // absent: the server's default
    friend bool operator==(const SrsRequest&, const SrsRequest&) = default;
};

// The definition as `SrsParams` with its `format` set. An EPSG text that is
// not an unsigned 32-bit decimal number fails with "Passed EPSG code, but
// no code number".
tev_helper::Result<::SrsParams> srs_param_to_proto(SrsParamType type, std::string_view definition);

// The same for a record given up by the caller; a bad EPSG text fails with
// the number parser's own message ("cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type").
tev_helper::Result<::SrsParams> request_srs_param_to_proto(RequestSrsParam param);

tev_helper::Result<::RequestSrs> srs_request_from_login_srs(SrsRequest request);

// A received request SRS. Fails with "This field is always set" when no
// variant is set and "We should not have a None here." for parameters
// without a format.
tev_helper::Result<SrsRequest> srs_request_from_proto(::RequestSrs message);

// The request of the server's PROJ.4 conversion of a definition; fails
// like srs_param_to_proto, before anything is sent.
tev_helper::Result<::GetProj4ParamsRequest> proj4_params_request(SrsParamType type, std::string_view definition);

} // namespace tev3_api::srs_api
