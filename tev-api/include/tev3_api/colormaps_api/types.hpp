#pragma once

// Client records of colour maps: continuous (intervals with an upper bound
// and a colour) or discrete (quanta: a value with label, colour and order).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "colormap.pb.h"
#include "tev3_api/web_api/web_user.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"

namespace tev3_api::colormaps_api::types {

struct ColorNoAlpha {
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
    friend bool operator==(const ColorNoAlpha&, const ColorNoAlpha&) = default;
};

enum class ColormapKind : std::uint8_t { Continuous = 0, Discrete = 1, Unknown = 2 };

struct ColormapDescription {
    std::int64_t id = 0;
    std::string name;
    // The regular expression, as received; absent when the server sent no
    // matcher or one of a kind this client does not know. Such a map is one
    // entry a listing leaves out, never a reason to refuse the whole reply.
    std::optional<std::string> matcher;
    ColorNoAlpha nodata_color;
    bool nodata_is_transparent = false;
    web_api::web_user::WebAccessLevel web_access_level = web_api::web_user::WebAccessLevel::Public;
    ColormapKind map_type = ColormapKind::Unknown;
    tev_helper::UtcDateTime updated_at;
    friend bool operator==(const ColormapDescription&, const ColormapDescription&) = default;
};

struct ColormapValueInterval {
    std::int64_t id = 0;
    double to_value = 0.0;  // upper bound of the interval
    ColorNoAlpha color;
    std::string label;
    friend bool operator==(const ColormapValueInterval&, const ColormapValueInterval&) = default;
};

struct ColormapValueQuantum {
    std::int64_t id = 0;
    std::string label;
    std::string value;
    ColorNoAlpha color;
    std::int64_t ordering = 0;
    friend bool operator==(const ColormapValueQuantum&, const ColormapValueQuantum&) = default;
};

// The colour of a table-bound map: one column with the whole colour, or
// one column per channel.
struct HexColorColumn {
    std::string column;
    friend bool operator==(const HexColorColumn&, const HexColorColumn&) = default;
};
struct RgbColorColumns {
    std::string color_r_column;
    std::string color_g_column;
    std::string color_b_column;
    friend bool operator==(const RgbColorColumns&, const RgbColorColumns&) = default;
};

struct ColormapConstraintInfos {
    std::string constraint_table_name;
    std::string constraint_schema_name;
    std::int32_t constraint_url = 0;
    std::string value_column;
    std::variant<HexColorColumn, RgbColorColumns> color_column;
    std::string label_column;
    std::string order_column;
    friend bool operator==(const ColormapConstraintInfos&, const ColormapConstraintInfos&) = default;
};

using ColormapIntervals = std::vector<ColormapValueInterval>;
using ColormapQuanta = std::vector<ColormapValueQuantum>;

struct ColormapWithValues {
    ColormapDescription description;
    std::variant<ColormapIntervals, ColormapQuanta> values;
    std::optional<ColormapConstraintInfos> constraint_infos;
    friend bool operator==(const ColormapWithValues&, const ColormapWithValues&) = default;
};

// map_type 0 and 2 are continuous, 1 and 3 discrete, others unknown.
ColormapKind colormap_kind_from_i32(std::int32_t value);

tev_helper::Result<ColormapDescription> colormap_desc_from_proto(::ColormapDesc message);
tev_helper::Result<ColormapWithValues> colormap_values_from_proto(::GetColormapResponse message);

} // namespace tev3_api::colormaps_api::types
