#pragma once

// The frame of the SVG section writers: the height range shown and the
// canvas size.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_writers/svg/settings.hpp"

namespace tev_writers::svg {

// floor(v) for |v| < 20, to tens below 200, to hundreds from there on;
// ceil_step rounds up the same way.
double floor_step(double v);
double ceil_step(double v);

// The ends of the height axis: a given limit rounded outwards by its step,
// otherwise the data's extent rounded outwards to hundreds.
std::pair<double, double> height_ends(std::optional<double> min_height, std::optional<double> max_height,
                                      double h_min, double h_max);

// Planar length of the position line (0 for fewer than two points).
double position_line_length(std::span<const tev_geometryhelper::checks::Point2D> line);

// The drawing ids of features in drawing order, from their integer `Id`
// attributes (none when absent or not an integer): an id not given out yet is
// kept; a repeated or missing one becomes the smallest unused counter value
// that is no feature's attribute id, so generated ids never meet given ones.
std::vector<std::int64_t> assign_feature_ids(std::span<const std::optional<std::int64_t>> attribute_ids);


struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Canvas&, const Canvas&) = default;
};

// The height that keeps the vertical scale at `exaggeration` times the
// horizontal one: plot width = width − left − right, plot height = plot width
// · exaggeration · (upper − lower) / length truncated, height = top + bottom +
// plot height. A line of (nearly) no length gives height = 0.75 · width. A
// plot narrower than one pixel, or a height beyond 32 bits, fails with
// "Canvas too small for the drawing's margins".
tev_helper::Result<Canvas> automatic_canvas(AutomaticRatio size, double lower, double upper, double length,
                                            const tev_intersection_drawing::DrawingMargins& margins);

} // namespace tev_writers::svg
