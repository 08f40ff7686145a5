#include "tev3_api/parser_api/types.hpp"

#include "tev_helper/number_text.hpp"

namespace tev3_api::parser_api::types {

namespace {

// The shortest decimal digits that read back as `v`, never in exponent
// form (32768, 1e20 as 100000000000000000000, 0.1).
std::string shortest_decimal(double v) { return tev_helper::number_text(v); }

// A byte index must leave room for a four-byte value in the 240-byte
// trace header.
tev_helper::Result<std::uint32_t> byte_index(std::optional<std::uint32_t> value, std::uint32_t fallback) {
    if (!value) return fallback;
    if (*value > 236) return tev_helper::fail("Maximum permitted index value for trace header");
    return *value;
}

} // namespace

tev_helper::Result<SegySettings> segy_settings_to_reader(ApiSegySettings s) {
    SegySettings out;
    if (s.override_coordinate_scaling) {
        const double v = *s.override_coordinate_scaling;
        // Written so that NaN fails too.
        if (!(v > -32769.0 && v < 32768.0)) {
            return tev_helper::failf("{} is outside of the scaling range.", shortest_decimal(v));
        }
        out.override_coordinate_scaling = static_cast<std::int16_t>(std::trunc(v));
    }
    if (s.override_coordinate_format) {
        switch (*s.override_coordinate_format) {
        case SegyFormat::IbmFloat32:
        case SegyFormat::Int32:
        case SegyFormat::Float32:
        case SegyFormat::UInt32: break;
        default:
            return tev_helper::failf("Coordinate format must be 4-byte. {} is not", name(*s.override_coordinate_format));
        }
    }
    out.inline_min_max = s.inline_min_max;
    out.crossline_min_max = s.crossline_min_max;
    if (s.override_dim_x) {
        if (*s.override_dim_x < 1) {
            return tev_helper::fail("Custom x-dimension passed to `SegySettings` must be positive.");
        }
        out.crossline_min_max = MinMax{0, *s.override_dim_x - 1};
    }
    if (s.override_dim_y) {
        if (*s.override_dim_y < 1) {
            return tev_helper::fail("Custom y-dimension passed to `SegySettings` must be positive.");
        }
        out.inline_min_max = MinMax{0, *s.override_dim_y - 1};
    }
    if (s.override_dim_z && *s.override_dim_z < 1) {
        return tev_helper::fail("Custom z-dimension passed to `SegySettings` must be positive.");
    }
    auto inline_idx = byte_index(s.inline_no_bidx, 188);
    if (!inline_idx) return std::unexpected(std::move(inline_idx).error());
    auto crossline_idx = byte_index(s.crossline_no_bidx, 192);
    if (!crossline_idx) return std::unexpected(std::move(crossline_idx).error());
    auto x_idx = byte_index(s.x_ensemble_bidx, 180);
    if (!x_idx) return std::unexpected(std::move(x_idx).error());
    auto y_idx = byte_index(s.y_ensemble_bidx, 184);
    if (!y_idx) return std::unexpected(std::move(y_idx).error());

    out.inline_no_bidx = *inline_idx;
    out.crossline_no_bidx = *crossline_idx;
    out.x_ensemble_bidx = *x_idx;
    out.y_ensemble_bidx = *y_idx;
    if (s.step_by && *s.step_by == 0) return tev_helper::fail("`step_by` must be at least 1");
    if (s.override_sample_interval && !(*s.override_sample_interval > 0)) {
        return tev_helper::fail("`override_sample_interval` must be positive");
    }
    if (s.order_trace_by > 6) return tev_helper::failf("`order_trace_by` {} is not an order", s.order_trace_by);
    out.step_by = s.step_by.value_or(1);
    out.order_trace_by = s.order_trace_by == 0 ? brell_segy_in::OrderTraceBy::Default
                                               : static_cast<brell_segy_in::OrderTraceBy>(s.order_trace_by);
    if (s.override_to_le) out.override_to_le = true;
    out.override_trace_format = s.override_trace_format;
    out.override_coordinate_format = s.override_coordinate_format;
    if (s.override_z_axis_domain != 0) {
        const std::int32_t code = s.override_z_axis_domain;
        out.override_trace_id_code = static_cast<brell_segy_in::TraceIdentificationCode>(code >= -1 && code <= 42 ? code : 42);
    }
    auto unit = [](std::optional<std::int32_t> code) -> std::optional<brell_segy_in::MeasurementSystem> {
        if (!code) return std::nullopt;
        return static_cast<brell_segy_in::MeasurementSystem>(*code >= 0 && *code <= 2 ? *code : 3);
    };
    out.override_trace_depth_units = unit(s.override_trace_depth_unit);
    out.override_coordinate_units = unit(s.override_coordinate_unit);
    out.origin = s.override_origin;
    out.override_dim_x = s.override_dim_x;
    out.override_dim_y = s.override_dim_y;
    out.override_dim_z = s.override_dim_z;
    out.override_u = s.override_u;
    out.override_v = s.override_v;
    out.override_sample_interval = s.override_sample_interval;
    return out;
}

feature_class_api::types::PropertyDataType property_data_type(ParserPropertyType type) {
    using D = feature_class_api::types::PropertyDataType;
    switch (type) {
    case ParserPropertyType::Int64: return D::Int;
    case ParserPropertyType::Float32: return D::Float32;
    case ParserPropertyType::Float64: return D::Float64;
    case ParserPropertyType::Bool: return D::Bool;
    case ParserPropertyType::String: return D::String;
    case ParserPropertyType::VecInt64: return D::VecInt;
    case ParserPropertyType::VecFloat32: return D::VecFloat32;
    case ParserPropertyType::VecFloat64: return D::VecFloat64;
    case ParserPropertyType::VecBool: return D::VecBool;
    case ParserPropertyType::Timestamp: return D::Timestamp;
    }
    // Outside the enumeration: a broken caller, not outside input.
    tev_helper::invariant(false, "ParserPropertyType outside its variants");
    return D::Unknown;
}

std::vector<ParserPropertyDescription> property_descriptions(std::vector<ParserPropertyEntry> entries) {
    std::vector<ParserPropertyDescription> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        out.push_back(ParserPropertyDescription{std::move(e.name), std::nullopt, e.flag, property_data_type(e.property_type)});
    }
    return out;
}

} // namespace tev3_api::parser_api::types
