#pragma once

// Colour maps and dynamic colour scales.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "colormap.pb.h"
#include "tev3_api/colormaps_api/types.hpp"
#include "tev3_api/dynamic_color_scales.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/web_api/web_user.hpp"

namespace tev3_api::stable_api {

using ColormapType = colormaps_api::types::ColormapKind;

struct ContinuousColormapEntry {
    std::string label;
    double to_value = 0.0;
    ::ColorNoAlpha color;
};

struct DiscreteColormapEntry {
    std::string label;
    std::string value;
    std::int64_t ordering = 0;
    ::ColorNoAlpha color;
};

// Values taken from a constraint table, continuous or discrete.
struct ConstraintColormapContent {
    ::ConstraintColormapInfos infos;
    ColormapType type = ColormapType::Continuous;
};

using ColormapContent =
    std::variant<std::vector<ContinuousColormapEntry>, std::vector<DiscreteColormapEntry>, ConstraintColormapContent>;

struct ColormapSettings {
    std::string name;
    std::optional<std::string> matcher;
    ColormapContent content;
    ::ColorNoAlpha nodata_color;
    bool nodata_is_transparent = false;
    web_api::web_user::WebAccessLevel web_access_level = web_api::web_user::WebAccessLevel::Public;
};

// Constraint content of type `Unknown` fails with "Unexpected unknown map
// type as input" before anything is sent.
asio::awaitable<ApiResult<colormaps_api::types::ColormapDescription>> insert_colormap(TevStableApi& api,
                                                                                     ColormapSettings map);

// The content is sent whatever its type; the update carries no type.
asio::awaitable<ApiResult<colormaps_api::types::ColormapDescription>> update_colormap(TevStableApi& api,
                                                                                     std::int64_t id,
                                                                                     ColormapSettings map);

asio::awaitable<ApiResult<std::vector<colormaps_api::types::ColormapDescription>>> list_colormaps(TevStableApi& api);

asio::awaitable<ApiResult<colormaps_api::types::ColormapWithValues>> get_colormap(TevStableApi& api, std::int64_t id);
using StoredColormap = colormaps_api::types::ColormapWithValues;

// ---- Colour scales (no span of their own) ----

struct ColorScaleRgbColumns {
    std::string r, g, b, a;
    friend bool operator==(const ColorScaleRgbColumns&, const ColorScaleRgbColumns&) = default;
};
struct ColorScaleSingleColumn {
    std::string column;
    friend bool operator==(const ColorScaleSingleColumn&, const ColorScaleSingleColumn&) = default;
};
using ColorColumn = std::variant<ColorScaleRgbColumns, ColorScaleSingleColumn>;

struct ColorScaleConstraint {
    std::string constraint_table_name;
    std::optional<std::string> constraint_schema_name;  // absent when empty on the wire
    std::int32_t constraint_url = 0;
    std::string value_column;
    ColorColumn color_column;
    std::string label_column;
    std::string order_column;
    friend bool operator==(const ColorScaleConstraint&, const ColorScaleConstraint&) = default;
};

struct StoredColorScale {
    std::int64_t id = 0;
    std::string label;
    std::string ndv_label;
    std::optional<std::string> regex;
    dynamic_color_scales::Color ndv_color;
    bool ndv_color_dominates = false;
    dynamic_color_scales::ColorScaleKind scale_type = dynamic_color_scales::ColorScaleKind::Unknown;
    web_api::web_user::WebAccessLevel access_level = web_api::web_user::WebAccessLevel::Public;
    std::optional<std::vector<dynamic_color_scales::ColorScaleValueInterval>> intervals;
    std::optional<std::vector<dynamic_color_scales::ColorScaleValueQuantum>> quanta;
    std::optional<ColorScaleConstraint> constraint;
};

// The checks in their order: "Color scale is set", "`color_column` is set",
// "color field is set", "Ndv color is set", "Bad value".
tev_helper::Result<StoredColorScale> stored_color_scale_from_proto(::GetColorscaleResponse message);

asio::awaitable<ApiResult<StoredColorScale>> get_colorscale(TevStableApi& api, std::int64_t id);

asio::awaitable<ApiResult<std::vector<dynamic_color_scales::ColorScaleDescription>>>
list_colorscales(TevStableApi& api);

} // namespace tev3_api::stable_api

namespace tev3_api::dynamic_color_scales {
// The colour-scale read is also known under the module of its records.
using stable_api::get_colorscale;
} // namespace tev3_api::dynamic_color_scales
