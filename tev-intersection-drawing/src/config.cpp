/*
 * Turns floating-point sizes into whole pixel counts and works out how much room the labels, the
 * height values and the legend need around the plot area. layout_margins builds the label texts,
 * measures them in the configured fonts and adds the gaps. Fonts have to be registered before it
 * runs, since a text that cannot be measured is skipped and takes no room.
 */
#include "tev_intersection_drawing/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tev_intersection_drawing/fonts.hpp"
#include "tev_intersection_drawing/text_labels.hpp"
#include "tev_intersection_drawing/section_items.hpp"

namespace tev_intersection_drawing {

// Saturates before the cast, because converting a double outside the target's range is undefined:
// 2.1 gives 3, −0.5 and NaN give 0, 1e12 gives 4294967295.
std::uint32_t ceil_u32(double v) {
    if (std::isnan(v)) return 0;
    v = std::ceil(v);
    if (v <= 0) return 0;
    if (v >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::int32_t ceil_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::ceil(v);
    if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

tev_helper::Result<DrawingMargins> layout_margins(const DrawingConfig& config, double bottom_value, double top_value,
                                                  std::span<const FeatureStyle> styles,
                                                  std::span<const tev_geometryhelper::checks::Point2D> points) {
    if (points.size() < 2) return tev_helper::fail("Position line needs at least two points");
    const auto start = end_point_label(points[0], points[1], config.directions, config.show_end_coordinates,
                                       config.decimal_places);
    // The last point goes first and its predecessor second, so the bearing runs from this end back
    // into the line, mirroring the start.
    const auto end = end_point_label(points[points.size() - 1], points[points.size() - 2], config.directions,
                                     config.show_end_coordinates, config.decimal_places);
    auto label_style = fonts::text_style(config.label_font);
    if (!label_style) return std::unexpected(std::move(label_style).error());
    const std::string values[2] = {fixed_number(bottom_value, config.decimal_places),
                                   fixed_number(top_value, config.decimal_places)};
    const auto value_extent = max_text_extent(values, *label_style);
    const std::string tops[4] = {start.value_or(""), end.value_or(""), config.top_left_text.value_or(""),
                                 config.top_right_text.value_or("")};
    const auto top_extent = max_text_extent(tops, *label_style);

    std::int64_t legend_width = 0;
    if (config.legend) {
        // Resolved before the width is chosen, so an entry font that cannot be loaded fails the
        // layout even with a fixed width.
        auto entry_style = fonts::text_style(config.legend->entry_font);
        if (!entry_style) return std::unexpected(std::move(entry_style).error());
        if (config.legend->fixed_width) {
            legend_width = *config.legend->fixed_width;
        } else {
            std::vector<std::string> names;
            names.reserve(styles.size());
            for (const auto& s : styles) names.push_back(s.name);
            // A widest name of 80, a swatch of 20 and a spacing of 5 give 80 + 20 + 2 · 5 = 110.
            legend_width = std::int64_t{max_text_extent(names, *entry_style).width} + config.legend->swatch_width +
                           2 * std::int64_t{config.legend->spacing};
        }
    }
    // 32-bit arithmetic, wrapping as the margins' type does.
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
    const std::int64_t gap = config.label_gap, outer = config.outer_gap;
    DrawingMargins m;
    m.bottom = i32(value_extent.height + outer + gap);
    // A top extent of 24 with an outer gap of 10 and a label gap of 5 gives 24 + 20 + 5 = 49.
    m.top = i32(top_extent.height + 2 * outer + gap);
    m.left = i32(value_extent.width + gap + outer + config.tick_length / 2);
    m.right = i32(value_extent.width + gap + 2 * outer + legend_width);
    return m;
}

} // namespace tev_intersection_drawing
