#pragma once

// Client records of dynamic colour scales (shown to users as themes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colormap.pb.h"
#include "tev3_api/web_api/web_user.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::dynamic_color_scales {

// Alpha, red, green, blue, as in the message.
struct Color {
    float a = 0.0F;
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
    friend bool operator==(const Color&, const Color&) = default;
};

enum class ColorScaleKind : std::uint8_t { Continuous = 0, Discrete = 1, Unknown = 2 };

struct ColorScaleDescription {
    std::int64_t id = 0;
    std::string label;
    // The regular expression, as received; absent when the server sent no
    // matcher or one of a kind this client does not know.
    std::optional<std::string> matcher;
    Color ndv_color;
    bool ndv_color_dominates = false;
    std::string ndv_label;
    ColorScaleKind scale_type = ColorScaleKind::Unknown;
    web_api::web_user::WebAccessLevel access_level = web_api::web_user::WebAccessLevel::Public;
    friend bool operator==(const ColorScaleDescription&, const ColorScaleDescription&) = default;
};

struct ColorScaleValueInterval {
    std::int64_t id = 0;
    std::string label;
    Color color;
    double to_value = 0.0;  // upper bound of the interval
    friend bool operator==(const ColorScaleValueInterval&, const ColorScaleValueInterval&) = default;
};

struct ColorScaleValueQuantum {
    std::int64_t id = 0;
    std::string label;
    Color color;
    std::string value;
    std::int32_t order = 0;
    friend bool operator==(const ColorScaleValueQuantum&, const ColorScaleValueQuantum&) = default;
};

// scale_type 0 and 2 are continuous, 1 and 3 discrete, others unknown.
ColorScaleKind color_scale_kind_from_i32(std::int32_t value);

tev_helper::Result<ColorScaleDescription> colorscale_from_proto(::DynamicColorScale message);
// An entry without colour fails the whole list with "color field is set".
tev_helper::Result<std::vector<ColorScaleValueInterval>> intervals_from_proto(
    google::protobuf::RepeatedPtrField<::DynamicColorValueInterval> items);
tev_helper::Result<std::vector<ColorScaleValueQuantum>> quanta_from_proto(
    google::protobuf::RepeatedPtrField<::DynamicColorValueQuantum> items);

} // namespace tev3_api::dynamic_color_scales
