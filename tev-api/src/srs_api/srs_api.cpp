#include "tev3_api/srs_api.hpp"

namespace tev3_api::srs_api {

namespace {

enum class ParseFailure { Empty, InvalidDigit, TooLarge };

std::string_view text(ParseFailure f) {
    switch (f) {
    case ParseFailure::Empty: return "cannot parse integer from empty string";
    case ParseFailure::InvalidDigit: return "invalid digit found in string";
    case ParseFailure::TooLarge: return "number too large to fit in target type";
    }
    return "";
}

// Unsigned 32-bit decimal: one optional "+", then digits only, no blanks.
// Digits are taken left to right, so an overflow is found before a bad
// character that follows it.
std::variant<std::uint32_t, ParseFailure> parse_u32(std::string_view s) {
    if (s.empty()) return ParseFailure::Empty;
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return ParseFailure::InvalidDigit;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return ParseFailure::InvalidDigit;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFULL) return ParseFailure::TooLarge;
    }
    return static_cast<std::uint32_t>(value);
}

// Fills `format`; `epsg_failure` makes the error text of a bad code.
template <typename Text, typename OnBadCode>
tev_helper::Result<::SrsParams> build_params(SrsParamType type, Text&& definition, OnBadCode on_bad_code) {
    ::SrsParams out;
    switch (type) {
    case SrsParamType::Esri: out.mutable_esri()->set_format(std::forward<Text>(definition)); break;
    case SrsParamType::Wkt: out.mutable_wkt()->set_format(std::forward<Text>(definition)); break;
    case SrsParamType::Proj4: out.mutable_proj4()->set_format(std::forward<Text>(definition)); break;
    case SrsParamType::Epsg: {
        auto code = parse_u32(definition);
        if (auto* failure = std::get_if<ParseFailure>(&code)) return tev_helper::fail(on_bad_code(*failure));
        out.mutable_epsg()->set_code(std::get<std::uint32_t>(code));
        break;
    }
    }
    return out;
}

} // namespace

tev_helper::Result<::SrsParams> srs_param_to_proto(SrsParamType type, std::string_view definition) {
    return build_params(type, std::string(definition),
                        [](ParseFailure) { return std::string("Passed EPSG code, but no code number"); });
}

tev_helper::Result<::SrsParams> request_srs_param_to_proto(RequestSrsParam param) {
    return build_params(param.param_type, std::move(param.definition),
                        [](ParseFailure f) { return std::string(text(f)); });
}

tev_helper::Result<::RequestSrs> srs_request_from_login_srs(SrsRequest request) {
    ::RequestSrs out;
    if (request.axis_mapping) out.set_axis_mapping(static_cast<::AxisMapping>(static_cast<int>(*request.axis_mapping)));
    if (auto* id = std::get_if<DbId>(&request.param)) {
        out.set_srs_id(id->id);
    } else {
        auto params = request_srs_param_to_proto(std::move(std::get<RequestSrsParam>(request.param)));
        if (!params) return std::unexpected(std::move(params).error());
        *out.mutable_params() = std::move(*params);
    }
    return out;
}

tev_helper::Result<SrsRequest> srs_request_from_proto(::RequestSrs message) {
    SrsRequest out;
    if (message.has_axis_mapping()) {
        out.axis_mapping = message.axis_mapping() == 1 ? AxisMapping::AuthorityCompliant : AxisMapping::TraditionalGis;
    }
    switch (message.param_case()) {
    case ::RequestSrs::kSrsId: out.param = DbId{message.srs_id()}; break;
    case ::RequestSrs::kParams: {
        auto& p = *message.mutable_params();
        switch (p.format_case()) {
        case ::SrsParams::kEsri:
            out.param = RequestSrsParam{SrsParamType::Esri, std::move(*p.mutable_esri()->mutable_format())};
            break;
        case ::SrsParams::kWkt:
            out.param = RequestSrsParam{SrsParamType::Wkt, std::move(*p.mutable_wkt()->mutable_format())};
            break;
        case ::SrsParams::kProj4:
            out.param = RequestSrsParam{SrsParamType::Proj4, std::move(*p.mutable_proj4()->mutable_format())};
            break;
        case ::SrsParams::kEpsg:
            out.param = RequestSrsParam{SrsParamType::Epsg, std::to_string(p.epsg().code())};
            break;
        case ::SrsParams::FORMAT_NOT_SET: return tev_helper::fail("We should not have a None here.");
        }
        break;
    }
    case ::RequestSrs::PARAM_NOT_SET: return tev_helper::fail("This field is always set");
    }
    return out;
}

tev_helper::Result<::GetProj4ParamsRequest> proj4_params_request(SrsParamType type, std::string_view definition) {
    auto params = srs_param_to_proto(type, definition);
    if (!params) return std::unexpected(std::move(params).error());
    ::GetProj4ParamsRequest out;
    *out.mutable_params() = std::move(*params);
    return out;
}

} // namespace tev3_api::srs_api
