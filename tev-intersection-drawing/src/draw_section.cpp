/*
 * Maps stations and heights to pixels and strokes or fills the resulting paths on an SvgCanvas.
 * section_station and vertex_stations turn plan coordinates into distances along the position
 * line, and PlotArea::to_pixel places those on the canvas. draw_line and draw_polygon then pick
 * the pattern. Dashes and dots are emitted as separate polylines and circles, measured along the
 * already rounded pixel path.
 */
#include "tev_intersection_drawing/draw_section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tev_intersection_drawing {
namespace draw_section_impl {

std::uint32_t times(std::uint64_t factor, std::uint32_t w) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(factor * w, std::numeric_limits<std::uint32_t>::max()));
}

// Halves round away from zero (−2.5 gives −3); the limits are tested before the cast because an
// out-of-range conversion is undefined.
std::int32_t round_pixel(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

double seg_length(PixelPoint a, PixelPoint b) {
    // Widened to double before subtracting, so that far-apart pixels cannot overflow 32 bits.
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

PixelPoint along(PixelPoint a, PixelPoint b, double len, double pos) {
    if (len <= 0.0) return a;
    const double t = pos / len;
    return {round_pixel(a.x + t * (double(b.x) - a.x)), round_pixel(a.y + t * (double(b.y) - a.y))};
}

// The rest of a dash or gap carries over corners, so the rhythm follows the whole path. With dash
// 4 and gap 4 a line from x = 0 to 10 gives 0 to 4 and 8 to 10.
void dashes(SvgCanvas& canvas, std::span<const PixelPoint> points, Dashed d, Stroke stroke) {
    if (d.dash == 0 || points.size() < 2) return;
    bool on = true;
    double remaining = d.dash;
    std::vector<PixelPoint> dash{points[0]};
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const PixelPoint a = points[i], b = points[i + 1];
        const double len = seg_length(a, b);
        double pos = 0.0;
        while (pos < len) {
            const double step = std::min(remaining, len - pos);
            pos += step;
            remaining -= step;
            if (remaining > 0.0) break;  // the segment ends inside this dash or gap
            if (on) {
                dash.push_back(along(a, b, len, pos));
                canvas.polyline(dash, stroke.color, stroke.width);
                dash.clear();
            }
            // Without a gap the next dash starts at once; a zero-length gap would otherwise count
            // as a step of its own.
            on = !on || d.gap == 0;
            remaining = on ? d.dash : d.gap;
            if (on) dash.push_back(along(a, b, len, pos));
        }
        // The corner joins the open dash so that it bends there, unless the dash has just begun on
        // that very pixel.
        if (on && !dash.empty() && !(dash.back() == b)) dash.push_back(b);
    }
    if (on && dash.size() >= 2) canvas.polyline(dash, stroke.color, stroke.width);
}

void dots(SvgCanvas& canvas, std::span<const PixelPoint> points, Dotted d, Stroke stroke) {
    if (d.radius == 0 || points.empty()) return;
    // At least 1, or `next` would never move past the segment and the loop would not end.
    const double spacing = std::max<std::uint32_t>(d.spacing, 1);
    double next = d.shift;  // distance along the path of the next dot
    double walked = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const PixelPoint a = points[i], b = points[i + 1];
        const double len = seg_length(a, b);
        // Both ends count: with shift 6 and spacing 12 a path of length 30 gets dots at 6, 18 and
        // 30. A dot on a corner is drawn once, as `next` has moved on by the following segment.
        while (next <= walked + len) {
            canvas.circle(along(a, b, len, next - walked), d.radius, stroke.color, stroke.width, true);
            next += spacing;
        }
        walked += len;
    }
    if (points.size() == 1 && d.shift == 0) canvas.circle(points[0], d.radius, stroke.color, stroke.width, true);
}

} // namespace draw_section_impl

// Scales the pattern with the line: width 2 gives Dashed{8, 8} or Dotted{4, 8, 2}. A patterned
// line of width 0 draws nothing.
LineStyle line_pattern(std::uint32_t kind, std::uint32_t width) {
    using draw_section_impl::times;
    switch (kind) {
    case 1: return Dashed{times(4, width), times(4, width)};
    case 2: return Dotted{times(2, width), times(4, width), width};
    default: return Solid{};
    }
}

PixelPoint PlotArea::to_pixel(double station, double z) const {
    using draw_section_impl::round_pixel;
    const double span_x = x_max - x_min, span_z = upper - lower;
    double px = left, py = double(top) + height;
    if (span_x > 0.0 && std::isfinite(span_x)) px = left + (station - x_min) / span_x * width;
    // Heights grow upwards and pixels downwards: top 20, height 100 and a range of 0 to 50 put z =
    // 10 at 120 − 20 = 100. An empty or infinite range leaves the point on the bottom border.
    if (span_z > 0.0 && std::isfinite(span_z)) py = double(top) + height - (z - lower) / span_z * height;
    // Outside the area (NaN included): the nearest border point.
    const double right = double(left) + width, bottom = double(top) + height;
    px = std::isnan(px) ? left : std::clamp(px, double(left), right);
    py = std::isnan(py) ? bottom : std::clamp(py, double(top), bottom);
    return {round_pixel(px), round_pixel(py)};
}

double section_station(Point2 a, Point2 b, double start, double x, double y) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len2 = ex * ex + ey * ey;
    if (len2 == 0.0) return start;
    // Perpendicular projection, not clamped to the segment. From (0, 0) to (3, 4) with start 10,
    // the point (3, 4) has t = 1 and station 15.
    const double t = ((x - a.x) * ex + (y - a.y) * ey) / len2;
    return start + t * std::sqrt(len2);
}

std::vector<double> vertex_stations(std::span<const Point2> points, double start) {
    std::vector<double> out;
    if (points.size() < 2) return out;
    out.reserve(points.size() - 1);
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double dx = points[i].x - points[i - 1].x, dy = points[i].y - points[i - 1].y;
        start += std::sqrt(dx * dx + dy * dy);
        // Entry k is the station where segment k ends; the first vertex, at `start`, has no entry.
        // (0, 0), (3, 4), (3, 10) from 0 give 5 and 11.
        out.push_back(start);
    }
    return out;
}

void draw_line(SvgCanvas& canvas, std::span<const PixelPoint> points, const LineStyle& style, Stroke stroke) {
    if (points.empty()) return;
    if (std::holds_alternative<Solid>(style)) {
        canvas.polyline(points, stroke.color, stroke.width);
    } else if (auto* d = std::get_if<Dashed>(&style)) {
        draw_section_impl::dashes(canvas, points, *d, stroke);
    } else {
        draw_section_impl::dots(canvas, points, std::get<Dotted>(style), stroke);
    }
}

void draw_polygon(SvgCanvas& canvas, std::span<const PixelPoint> points, std::optional<DrawColor> fill,
                  const LineStyle& style, Stroke stroke) {
    if (points.size() < 3) return;
    if (!fill) {
        canvas.polygon(points, DrawColor{stroke.color.rgb, 1.0});
        return;
    }
    canvas.polygon(points, *fill);
    // One buffer per thread: a drawing of a million triangles would
    // otherwise allocate a ring per triangle.
    thread_local std::vector<PixelPoint> ring;
    ring.assign(points.begin(), points.end());
    // draw_line strokes an open path, so the first point is repeated to draw the closing edge.
    ring.push_back(points.front());
    draw_line(canvas, ring, style, stroke);
}

} // namespace tev_intersection_drawing
