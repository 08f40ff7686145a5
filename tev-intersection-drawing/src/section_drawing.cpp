/*
 * Draws a whole cross-section as one SVG string. draw_section settles the height range, uses the
 * margins to get the plot area, and lets draw_items paint the data; grid and legend follow,
 * because they need the station range and legend rows that draw_items returns. This order also
 * puts frame and labels over the data. A failing step ends the call with its error, and no partial
 * drawing is returned.
 */
#include "tev_intersection_drawing/section_drawing.hpp"

#include <algorithm>
#include <limits>

#include "tev_intersection_drawing/fonts.hpp"
#include "tev_intersection_drawing/grid.hpp"
#include "tev_intersection_drawing/text_labels.hpp"
#include "tev_intersection_drawing/legend.hpp"

namespace tev_intersection_drawing {

namespace section_drawing {

// About what the items' elements take as text: a point's circle, a line's
// path, an area with its outline (numbers of up to four digits).
std::size_t estimated_bytes(std::span<const SectionItem> items) {
    // The total is just a size to reserve, so a poor guess costs memory or a reallocation, not
    // correctness. Two lines with 50 points in all add 180 + 500 bytes.
    std::size_t bytes = 1 << 16;  // frame, labels, legend
    for (const auto& item : items) {
        const std::size_t pieces = item.pieces.piece_count(), points = item.pieces.points().size();
        switch (item.kind) {
        case SectionKind::Points: bytes += 130 * points; break;
        case SectionKind::Lines: bytes += 90 * pieces + 10 * points; break;
        case SectionKind::Triangles:
        case SectionKind::Polygons: bytes += 150 * pieces + 20 * points; break;
        case SectionKind::Empty: break;
        }
    }
    return bytes;
}

} // namespace section_drawing

StyleDefaults style_defaults(const DrawingConfig& config) {
    StyleDefaults d;
    d.default_fill_opacity = config.default_fill_opacity;
    const auto& p = config.default_line_pattern;
    // Kinds other than 1 and 2 fall back to a solid line, so an unknown number is not an error.
    switch (p.kind) {
    case 1: d.default_line_pattern = Dashed{p.first, p.second}; break;
    case 2: d.default_line_pattern = Dotted{p.first, p.second, p.width}; break;
    default: d.default_line_pattern = Solid{}; break;
    }
    d.default_line_width = config.default_line_width;
    d.default_point_size = config.default_point_size;
    d.default_points_filled = config.default_points_filled;
    return d;
}

tev_helper::Result<std::string> draw_section(std::uint32_t width, std::uint32_t height,
                                             std::span<const Point2> position_line, std::vector<SectionItem> items,
                                             std::span<const FeatureStyle> styles, const DrawingConfig& config) {
    if (position_line.size() < 2) return tev_helper::fail("Position line needs at least two points");
    const auto start_label = end_point_label(position_line[0], position_line[1], config.directions,
                                             config.show_end_coordinates, config.decimal_places);
    // At the far end the neighbour is the vertex before the last, so both labels look inwards
    // along the line.
    const auto end_label =
        end_point_label(position_line.back(), position_line[position_line.size() - 2], config.directions,
                        config.show_end_coordinates, config.decimal_places);
    double lower = 0.0, upper = 0.0;
    // With both limits configured the items are not scanned, so a drawing without data is not
    // rejected here. If one limit is absent, an empty dataset is an error even though the other is
    // set.
    if (config.min_height && config.max_height) {
        lower = *config.min_height;
        upper = *config.max_height;
    } else {
        const auto range = height_range(items);
        if (!range) return tev_helper::fail("Empty dataset");
        lower = config.min_height.value_or(range->first);
        upper = config.max_height.value_or(range->second);
    }
    // Has to precede the first text_style call and the text measuring that follows.
    if (auto fonts_ready = fonts::ensure_fonts(); !fonts_ready) return std::unexpected(std::move(fonts_ready).error());
    auto label_style = fonts::text_style(config.label_font);
    if (!label_style) return std::unexpected(std::move(label_style).error());
    const std::string values[2] = {fixed_number(lower, config.decimal_places),
                                   fixed_number(upper, config.decimal_places)};
    // The wider of the two limit labels sets both the column for the left labels and the legend's
    // offset on the right.
    const std::int32_t value_width = max_text_extent(values, *label_style).width;
    // Read as one running station per segment end: with {5, 11} the length is 11 and the one bend,
    // taken below, is 5.
    const std::vector<double> ends = vertex_stations(position_line, 0.0);
    const double length = ends.back();
    auto margins = layout_margins(config, lower, upper, styles, position_line);
    if (!margins) return std::unexpected(std::move(margins).error());

    SvgCanvas canvas(width, height, config.background);
    canvas.reserve(section_drawing::estimated_bytes(items));
    const auto pos = [](std::int32_t v) { return std::int64_t{std::max(v, 0)}; };
    const auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
    };
    PlotArea area;
    area.left = clamp32(pos(margins->left));
    area.top = clamp32(pos(margins->top));
    // Negative margins count as 0, and margins wider than the canvas leave a width of 0. Width 800
    // with margins 60 and 140 gives 600.
    area.width = clamp32(std::int64_t{width} - pos(margins->left) - pos(margins->right));
    area.height = clamp32(std::int64_t{height} - pos(margins->top) - pos(margins->bottom));
    area.x_min = 0.0;
    area.x_max = length;
    area.lower = lower;
    area.upper = upper;

    auto drawn = draw_items(canvas, area, position_line, items, styles, style_defaults(config));
    if (!drawn) return std::unexpected(std::move(drawn).error());

    const std::vector<double> bends(ends.begin(), ends.end() - 1);
    std::vector<double> extra;
    // These mark where the drawn data begins and ends; build_grid drops one that coincides with a
    // range end.
    if (drawn->station_range) extra = {drawn->station_range->first, drawn->station_range->second};
    GridLayout layout;
    layout.left = area.left;
    layout.top = area.top;
    layout.width = area.width;
    layout.height = area.height;
    layout.bottom_value = lower;
    layout.top_value = upper;
    layout.range_start = 0.0;
    layout.range_end = length;
    layout.extra_stations = extra;
    layout.bends = bends;
    layout.start_label = start_label;
    layout.end_label = end_label;
    layout.label_column = value_width;
    auto grid = build_grid(config, layout);
    if (!grid) return std::unexpected(std::move(grid).error());
    grid->draw(canvas);

    if (config.legend) {
        // The right-hand height labels sit between frame and legend, so their width is skipped: 60
        // + 600 + 40 + 10 puts the legend at 710, and a canvas of 800 leaves 90 for it.
        const std::int64_t x = std::int64_t{area.left} + area.width + value_width + config.outer_gap;
        const std::int32_t x32 = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            x, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        const std::int32_t available = clamp32(std::int64_t{width} - x);
        auto legend = build_legend(*config.legend, std::move(drawn->legend_rows), x32, area.top, available);
        if (!legend) return std::unexpected(std::move(legend).error());
        legend->draw(canvas);
    }
    return std::move(canvas).finish();
}

} // namespace tev_intersection_drawing
