#pragma once

// Drawing pieces of section drawings: stations along the position line, the
// mapping of (station, height) onto the plot area, and lines and polygons in
// their styles.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_intersection_drawing/svg.hpp"

namespace tev_intersection_drawing {

using Point2 = tev_geometryhelper::checks::Point2D;

struct Solid {
    friend bool operator==(const Solid&, const Solid&) = default;
};
struct Dashed {
    std::uint32_t dash = 0, gap = 0;
    friend bool operator==(const Dashed&, const Dashed&) = default;
};
struct Dotted {
    std::uint32_t shift = 0, spacing = 0, radius = 0;
    friend bool operator==(const Dotted&, const Dotted&) = default;
};
using LineStyle = std::variant<Solid, Dashed, Dotted>;

// A line pattern given as its kind and line width w: kind 1 is Dashed
// {4w, 4w}, kind 2 Dotted {2w, 4w, w}, any other kind continuous.
LineStyle line_pattern(std::uint32_t kind, std::uint32_t width);

struct Stroke {
    DrawColor color;
    std::uint32_t width = 1;
};

// The plot area (pixels) and the world ranges it shows: stations x_min..x_max
// to the right, heights lower..upper upwards. Positions outside the area move
// to its nearest border point. An empty range maps to the area's left or
// bottom edge.
struct PlotArea {
    std::int32_t left = 0, top = 0;
    std::int32_t width = 0, height = 0;
    double x_min = 0.0, x_max = 1.0;
    double lower = 0.0, upper = 1.0;

    PixelPoint to_pixel(double station, double z) const;
};

// Station of (x, y) on the segment from a to b: t = ((p − a)·(b − a)) / |b − a|²
// (0 for a zero-length segment), station = start + t · |b − a|. Points off the
// line take the station of their foot point, whatever the segment's heading.
double section_station(Point2 a, Point2 b, double start, double x, double y);

// For every vertex after the first: start plus the planar length up to it.
// Fewer than two points give nothing.
std::vector<double> vertex_stations(std::span<const Point2> points, double start);

// One polyline (pixel vertices) in a line style. Dashed: alternately `dash`
// pixels drawn and `gap` skipped along the path, each dash its own polyline;
// dash 0 draws nothing. Dotted: circles of `radius`, the first `shift` pixels
// from the start, then every `spacing` pixels (at least 1) and never more
// than length + 1 dots; radius 0 draws nothing.
void draw_line(SvgCanvas& canvas, std::span<const PixelPoint> points, const LineStyle& style, Stroke stroke);

// A polygon (pixel vertices; fewer than three draw nothing). With a fill: the
// area in the fill, then its closed outline in the line style. Without: the
// area painted in the stroke colour, opaque, no outline.
void draw_polygon(SvgCanvas& canvas, std::span<const PixelPoint> points, std::optional<DrawColor> fill,
                  const LineStyle& style, Stroke stroke);

} // namespace tev_intersection_drawing
