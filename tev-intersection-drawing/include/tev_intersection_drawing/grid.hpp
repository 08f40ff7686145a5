#pragma once

// The coordinate grid of a section drawing: the open frame around the plot
// area, height ticks with labels on both sides, station ticks below, bend
// markers above, the end labels at the top corners and the corner texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/text_labels.hpp"

namespace tev_intersection_drawing {

struct TickElement {
    PixelPoint from, to;
    std::optional<TextBlock> label;
};

struct GridElement {
    std::optional<TextBlock> start_label, end_label, top_left, top_right;
    std::vector<PixelPoint> frame;  // left side down, bottom, right side up
    std::vector<TickElement> ticks;
    StrokeStyle tick_style, frame_style;

    // The frame, every tick with its label, the end labels, the corner texts.
    void draw(SvgCanvas& canvas) const;
};

struct GridLayout {
    std::int32_t left = 0, top = 0, width = 0, height = 0;  // the plot area
    double bottom_value = 0.0, top_value = 0.0;              // of the height axis
    double range_start = 0.0, range_end = 0.0;               // of the station axis
    std::span<const double> extra_stations;                  // ticked too
    std::span<const double> bends;                           // bend markers
    std::optional<std::string> start_label, end_label;
    std::int32_t label_column = 0;                           // width of the left labels
};

// At most `max_count` ascending values within [lower, upper], evenly spaced
// on the smallest step of 1, 2 or 5 times a power of ten that keeps to that
// count.
std::vector<double> key_points(double lower, double upper, std::uint64_t max_count);

// Fails only with the label font's error.
tev_helper::Result<GridElement> build_grid(const DrawingConfig& config, const GridLayout& layout);

} // namespace tev_intersection_drawing
