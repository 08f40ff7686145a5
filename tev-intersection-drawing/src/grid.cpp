/*
 * Turns a plot area and its value ranges into the frame, ticks and labels around a section, then
 * paints them. build_grid maps heights to y and stations to x in whole pixels and stores finished
 * positions in a GridElement, so draw does no layout of its own. Pixel sums go through add and
 * scaled fractions through trunc_i32, which pin results to the 32-bit range instead of
 * overflowing.
 */
#include "tev_intersection_drawing/grid.hpp"

#include <cmath>
#include <limits>

namespace tev_intersection_drawing {
namespace grid_element {

// NaN has to be caught first: it fails both range comparisons and would reach the cast, which is
// undefined for it. The limits are tested on the double for the same reason.
std::int32_t trunc_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::int32_t add(std::int64_t a, std::int64_t b) {
    const std::int64_t v = a + b;
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

TextBlock one_line(std::string text, PixelPoint at, const fonts::TextStyle& base, fonts::HAlign h, fonts::VAlign v) {
    TextBlock block{{std::move(text)}, at, base};
    block.style.h_align = h;
    block.style.v_align = v;
    return block;
}

} // namespace grid_element

// For lower < upper, returns the multiples of a round step (1, 2 or 5 times a power of ten) inside
// the range, at most max_count of them. For 0 to 10 with max_count 5, raw is 2 and the search
// starts at 0.1; steps 0.1 to 2 give 6 or more values, so step 5 wins with 0, 5 and 10.
std::vector<double> key_points(double lower, double upper, std::uint64_t max_count) {
    std::vector<double> out;
    if (max_count == 0 || !std::isfinite(lower) || !std::isfinite(upper) || upper < lower) return out;
    if (upper == lower) {
        out.push_back(lower);
        return out;
    }
    const double raw = (upper - lower) / static_cast<double>(max_count);
    double decade = std::pow(10.0, std::floor(std::log10(raw)) - 1);
    for (int guard = 0; guard < 64; ++guard, decade *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            const double step = m * decade;
            const double first = std::ceil(lower / step), last = std::floor(upper / step);
            // The negated test also moves on when the count is NaN, which a step that underflowed
            // to zero can produce.
            if (!(last - first + 1 <= static_cast<double>(max_count))) continue;
            for (double k = first; k <= last; k += 1) out.push_back(k * step);
            return out;
        }
    }
    return out;
}

tev_helper::Result<GridElement> build_grid(const DrawingConfig& config, const GridLayout& g) {
    using namespace grid_element;
    auto style = fonts::text_style(config.label_font);
    if (!style) return std::unexpected(std::move(style).error());
    // Halving rounds down and side ticks run from -t to n - t, so an odd length keeps its full
    // size: 5 gives 2 pixels left of the edge and 3 right of it.
    const std::int32_t n = config.tick_length, t = n / 2;
    const std::int64_t k = config.label_gap;
    const std::int32_t x0 = g.left, y0 = g.top, x1 = add(g.left, g.width), y1 = add(g.top, g.height);
    GridElement grid;
    grid.tick_style = config.tick_style;
    grid.frame_style = config.frame_style;
    grid.frame = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};

    std::vector<double> heights;
    if (config.height_tick_count) {
        heights = key_points(g.bottom_value, g.top_value, *config.height_tick_count);
    } else {
        heights = {g.bottom_value, g.top_value};
        if (g.bottom_value <= 0 && 0 < g.top_value) heights.push_back(0.0);
    }
    for (double v : heights) {
        // Height grows upwards while y grows downwards, so the fraction is 0 at top_value and 1 at
        // bottom_value: with -10 to 10 over 200 pixels, 5 lands 50 below the top. Equal limits
        // give 0/0, which trunc_i32 turns into the top edge.
        const std::int32_t y = add(y0, trunc_i32((v - g.top_value) / (g.bottom_value - g.top_value) * g.height));
        const std::string text = fixed_number(v, config.decimal_places);
        // Left labels share one starting x, leaving a column of label_column pixels: with x0 100,
        // t 3, column 40 and gap 5 they start at 49, and the column ends at 89, clear of the tick
        // at 97.
        grid.ticks.push_back({{add(x0, -t), y}, {add(x0, std::int64_t{n} - t), y},
                              one_line(text, {add(x0, -2 * std::int64_t{t} - g.label_column - k), y}, *style,
                                       fonts::HAlign::Left, fonts::VAlign::Centre)});
        grid.ticks.push_back({{add(x1, -t), y}, {add(x1, std::int64_t{n} - t), y},
                              one_line(text, {add(x1, k), y}, *style, fonts::HAlign::Left, fonts::VAlign::Centre)});
    }

    const auto station_tick = [&](std::int32_t x, double d) {
        grid.ticks.push_back({{x, y1}, {x, add(y1, n)},
                              one_line(fixed_number(d, config.decimal_places), {x, add(y1, t + k)}, *style,
                                       fonts::HAlign::Centre, fonts::VAlign::Top)});
    };
    station_tick(x0, g.range_start);
    station_tick(x1, g.range_end);
    const std::string start_text = fixed_number(g.range_start, config.decimal_places);
    const std::string end_text = fixed_number(g.range_end, config.decimal_places);
    const double span = g.range_end - g.range_start;
    for (double d : g.extra_stations) {
        const double r = (d - g.range_start) / span;
        // Both ends already have their tick. Stations beyond the range are kept and land outside
        // the frame.
        if (r == 0.0 || r == 1.0) continue;
        const std::int32_t x = add(x0, trunc_i32(r * g.width));
        // A station a rounding error off a range end would draw that end's
        // tick and label a second time.
        const std::string text = fixed_number(d, config.decimal_places);
        // Pixel and text must both match, so a station that shares an end's pixel but reads
        // differently is still drawn.
        if ((x == x0 && text == start_text) || (x == x1 && text == end_text)) continue;
        station_tick(x, d);
    }
    const std::int32_t ym = add(y0, config.marker_offset);
    for (double d : g.bends) {
        const double r = (d - g.range_start) / span;
        if (r == 0.0 || r == 1.0) continue;
        const std::int32_t x = add(x0, trunc_i32(r * g.width));
        grid.ticks.push_back({{x, ym}, {x, add(ym, n)},
                              one_line(config.marker_label, {x, add(ym, -std::int64_t{t} - k)}, *style,
                                       fonts::HAlign::Centre, fonts::VAlign::Bottom)});
    }

    const auto end_label = [&](const std::optional<std::string>& text, std::int32_t x) -> std::optional<TextBlock> {
        if (!text) return std::nullopt;
        auto block = TextBlock::make(*text, {x, add(ym, t)}, *style);
        block.style.h_align = fonts::HAlign::Centre;
        block.style.v_align = fonts::VAlign::Bottom;
        const auto e = block.measure();
        // The height is known only after measuring, so the anchor is raised in a second step; a
        // failed measurement leaves it where it was.
        block.anchor.y = add(block.anchor.y, -std::int64_t{e ? e->height : 0});
        return block;
    };
    grid.start_label = end_label(g.start_label, x0);
    grid.end_label = end_label(g.end_label, x1);
    if (config.top_left_text) {
        grid.top_left = one_line(*config.top_left_text, {x0, add(y0, -k)}, *style, fonts::HAlign::Right,
                                 fonts::VAlign::Bottom);
    }
    if (config.top_right_text) {
        grid.top_right = one_line(*config.top_right_text, {x1, add(y0, -k)}, *style, fonts::HAlign::Left,
                                  fonts::VAlign::Bottom);
    }
    return grid;
}

void GridElement::draw(SvgCanvas& canvas) const {
    canvas.polyline(frame, frame_style.color, frame_style.width);
    for (const auto& tick : ticks) {
        const PixelPoint line[2] = {tick.from, tick.to};
        canvas.polyline(line, tick_style.color, tick_style.width);
        if (tick.label) tick.label->draw(canvas);
    }
    // SVG paints in document order, so these blocks lie over the frame and ticks.
    for (const auto* block : {&start_label, &end_label, &top_left, &top_right})
        if (*block) (*block)->draw(canvas);
}

} // namespace tev_intersection_drawing
