#pragma once

// The look and layout of a section drawing that is not data: line styles,
// fonts, number format, tick length, gaps, the height range, the legend, the
// compass sectors naming the line's ends and the defaults for features whose
// style leaves a value open. One `DrawingConfig` per drawing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/font_family.hpp"
#include "tev_intersection_drawing/svg.hpp"

namespace tev_intersection_drawing {

struct DirectionSector;
struct FeatureStyle;

// The insets of the plot area from the canvas edges, in pixels; negative
// insets count as 0 where the plot area is placed.
struct DrawingMargins {
    std::int32_t bottom = 0;
    std::int32_t top = 0;
    std::int32_t left = 0;
    std::int32_t right = 0;
    friend bool operator==(const DrawingMargins&, const DrawingMargins&) = default;
};

struct StrokeStyle {
    DrawColor color;
    std::uint32_t width = 1;
    bool filled = false;
};

struct DefaultFont {
    DefaultFontFamily family = DefaultFontFamily::BitstreamVeraSans;
    DefaultFontStyle style = DefaultFontStyle::Regular;
};

// A font file path, or one of the embedded families; the text colour and the
// size in pixels.
struct FontSpec {
    std::variant<std::string, DefaultFont> source = DefaultFont{};
    DrawColor color;
    double size = 10.0;
};

struct LegendConfig {
    std::optional<FontSpec> title_font;  // present whenever `title` is
    std::optional<std::uint32_t> fixed_width;
    FontSpec entry_font;
    std::optional<std::string> title;
    std::uint32_t swatch_width = 0;
    std::uint32_t swatch_height = 0;
    std::uint32_t spacing = 0;
};

// A bearing range [lower, upper) in radians, measured from +y towards +x
// (clockwise from north when y points north), and its name.
struct DirectionSector {
    double lower = 0.0;
    double upper = 0.0;
    std::string name;
};

// Kind 0 continuous; kind 1 dashed and kind 2 dotted, the values being the
// first length, the second length and the line width.
struct LinePatternSetting {
    std::uint32_t kind = 0;
    std::uint32_t first = 0, second = 0, width = 0;
};

struct DrawingConfig {
    std::optional<std::uint64_t> height_tick_count;
    StrokeStyle tick_style;
    StrokeStyle frame_style;
    std::string marker_label;
    FontSpec label_font;
    std::uint32_t decimal_places = 0;  // at most 65535
    std::optional<std::string> top_left_text;
    std::optional<std::string> top_right_text;
    std::int32_t tick_length = 0;
    std::uint32_t label_gap = 0;
    std::int32_t marker_offset = 0;
    std::int32_t outer_gap = 0;
    std::optional<double> max_height;
    std::optional<double> min_height;
    // Present: areas whose style sets no fill are filled with the style's
    // colour at this opacity; absent: painted solid, not outlined.
    std::optional<double> default_fill_opacity;
    std::optional<LegendConfig> legend;
    std::optional<std::vector<DirectionSector>> directions;
    LinePatternSetting default_line_pattern;
    std::uint32_t default_line_width = 1;
    std::uint32_t default_point_size = 1;
    bool default_points_filled = false;
    bool show_end_coordinates = false;
    Rgb background{255, 255, 255};
};

// The four margins around the plot area: height labels on both sides (only
// the left adds half a tick), the bottom value row below, end labels and
// corner texts above, the legend to the right. Fails with the label font's
// (and the legend entry font's) error; a position line of fewer than two
// points fails with "Position line needs at least two points".
tev_helper::Result<DrawingMargins> layout_margins(const DrawingConfig& config, double bottom_value, double top_value,
                                                  std::span<const FeatureStyle> styles,
                                                  std::span<const tev_geometryhelper::checks::Point2D> points);

// ⌈v⌉ held to the unsigned and the signed 32-bit range; NaN gives 0.
std::uint32_t ceil_u32(double v);
std::int32_t ceil_i32(double v);

} // namespace tev_intersection_drawing
