/*
 * Clips polygons against half-spaces, orders 2D points by angle around their lowest one, and
 * builds triangles from an anchor to neighbouring points. Clipping walks the ring once per plane,
 * and the output of one plane is the input of the next.
 */
#include "tev_geometryhelper/polygon_halfspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometryhelper::polygon_halfspace {

using clipping::Segment;
using checks::Point2D;

namespace {

// Points within the tolerance of the plane do not count as inside, so a vertex exactly on it
// enters the result through push_crossing, which gets that end back from intersect.
bool inside(const HalfSpace& plane, const Point& p) {
    const double s = plane.value(p);
    return s < 0.0 && !clipping::on_plane(s);
}

// Called only when one end is strictly inside and the other is not, so the edge cannot lie wholly
// in the plane.
void push_crossing(std::vector<Point>& ring, const Point& previous, const Point& current, const HalfSpace& plane) {
    const auto hit = clipping::segment_halfspace::intersect(Segment{previous, current}, plane);
    if (const Point* p = std::get_if<Point>(&hit)) ring.push_back(*p);
}

} // namespace

std::vector<Point> clip(std::vector<Point> polygon, std::span<const HalfSpace> half_spaces) {
    if (polygon.empty()) return polygon;
    std::vector<Point> next;
    for (const HalfSpace& plane : half_spaces) {
        next.clear();
        // A plane cuts a convex ring in one run of vertices, which adds at most one vertex: a
        // square losing one corner has five.
        next.reserve(polygon.size() + 1);
        // Starting from the last vertex makes the closing edge part of the walk. The pointer stays
        // valid because only next is written until the swap.
        const Point* previous = &polygon.back();
        bool previous_inside = inside(plane, *previous);
        for (const Point& current : polygon) {
            const bool current_inside = inside(plane, current);
            if (current_inside) {
                if (!previous_inside) push_crossing(next, *previous, current, plane);
                next.push_back(current);
            } else if (previous_inside) {
                push_crossing(next, *previous, current, plane);
            }
            previous = &current;
            previous_inside = current_inside;
        }
        std::swap(polygon, next);
        // Fewer than three points enclose no area, and the remaining planes could not bring any
        // back.
        if (polygon.size() <= 2) return {};
    }
    return polygon;
}

std::vector<Point2D> sort_points_by_angle(std::vector<Point2D> points) {
    struct Keyed {
        double angle;
        Point2D p;
    };
    // One span for the pivot search and one for all the angles: a span per
    // point would cost more than the angle itself.
    constexpr std::string_view kChecks = "tev_geometryhelper::checks";
    // The pivot is the first lowest point among those without a NaN.
    double min_y = std::numeric_limits<double>::max();
    const Point2D* pivot = nullptr;
    {
        auto span = TEV_INFO_SPAN(kChecks, "find_min_y_point_index");
        auto in_span = span.enter();
        for (const Point2D& p : points) {
            if (!std::isnan(p.x) && p.y < min_y) {
                min_y = p.y;
                pivot = &p;
            }
        }
    }
    // Without a usable pivot there is no angle to sort by, so the points go back in their input
    // order.
    if (pivot == nullptr) return points;
    // The pivot is copied because the pointer refers into points, which is cleared and refilled
    // below.
    const Point2D origin = *pivot;
    // Points with a NaN coordinate (or an angle that infinities make NaN)
    // have no place in the order: they follow the ordered ones as they came.
    std::vector<Keyed> ordered;
    ordered.reserve(points.size());
    std::vector<Point2D> tail;
    {
        auto span = TEV_INFO_SPAN(kChecks, "angle_between_2d_points");
        auto in_span = span.enter();
        for (const Point2D& p : points) {
            double angle = std::atan2(p.y - origin.y, p.x - origin.x);
            if (std::isnan(angle) || std::isnan(p.x)) {
                tail.push_back(p);
                continue;
            }
            if (angle < 0.0) angle += 2.0 * std::numbers::pi;
            ordered.push_back(Keyed{angle, p});
        }
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
        // Points on the same ray are ordered by x, and the stable sort keeps input order for those
        // still equal. NaN angles must stay out of this list, as they would break the ordering the
        // sort requires.
        if (a.angle != b.angle) return a.angle < b.angle;
        return a.p.x < b.p.x;
    });
    points.clear();
    for (const Keyed& k : ordered) points.push_back(k.p);
    points.insert(points.end(), tail.begin(), tail.end());
    return points;
}

// The window sets how many points must remain from i onwards, not the triangle's shape: five
// points give four triangles with a window of 2 and three with a window of 3. A window of at least
// 2 is what keeps points[i + 1] in range.
std::vector<Triangle> fan_triangles(std::span<const Point> points, std::size_t window, const Point& anchor) {
    tev_helper::invariant(window >= 2, "index out of bounds: a fan window holds two points at least");
    std::vector<Triangle> out;
    if (points.size() < window) return out;
    out.reserve(points.size() - window + 1);
    for (std::size_t i = 0; i + window <= points.size(); ++i) out.push_back(Triangle{anchor, points[i], points[i + 1]});
    return out;
}

} // namespace tev_geometryhelper::polygon_halfspace
