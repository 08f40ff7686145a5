/*
 * Cuts segments against half-spaces whose inner side has negative plane values. intersect reports
 * how a segment meets one plane; clip classifies both ends for each plane in turn and uses
 * intersect to replace an end that sticks out.
 */
#include "tev_geometryhelper/clipping.hpp"

#include <cmath>

#include "tev_helper/error.hpp"

namespace tev_geometryhelper::clipping {

bool on_plane(double s) { return std::fabs(s) <= kOnPlane; }

namespace segment_halfspace {

Intersection intersect(const Segment& segment, const HalfSpace& plane) {
    const double s_start = plane.value(segment.start);
    const double s_end = plane.value(segment.end);
    if ((s_start > 0.0 && s_end > 0.0) || (s_start < 0.0 && s_end < 0.0)) return NoContact{};
    const bool start_on = on_plane(s_start);
    const bool end_on = on_plane(s_end);
    if (start_on && end_on) return segment;
    if (start_on) return segment.start;
    if (end_on) return segment.end;
    // The plane value runs linearly along the segment, and t is the step from the end at which it
    // reaches zero. With -1 at the start and 3 at the end, t = 3 / -4 = -0.75, a quarter of the
    // way from the start.
    const double t = s_end / (s_start - s_end);
    return segment.end + t * (segment.end - segment.start);
}

namespace {

enum class Side { Inside, On, Outside };

Side side_of(double s) {
    if (on_plane(s)) return Side::On;
    if (s < 0.0) return Side::Inside;
    return Side::Outside; // NaN included
}

Point crossing(const Segment& segment, const HalfSpace& plane) {
    const auto hit = intersect(segment, plane);
    const Point* p = std::get_if<Point>(&hit);
    tev_helper::invariant(p != nullptr, "We should have exactly an intersection point, checked above");
    return *p;
}

} // namespace

std::optional<Segment> clip(Segment segment, std::span<const HalfSpace> half_spaces) {
    for (const HalfSpace& plane : half_spaces) {
        const Side start = side_of(plane.value(segment.start));
        const Side end = side_of(plane.value(segment.end));
        if (start == Side::Outside) {
            // The other end is on the plane or outside too, so at most a touching point would
            // remain, and that is not a segment.
            if (end != Side::Inside) return std::nullopt;
            segment.start = crossing(segment, plane);
        } else if (end == Side::Outside) {
            if (start == Side::On) return std::nullopt;
            segment.end = crossing(segment, plane);
        }
    }
    return segment;
}

} // namespace segment_halfspace
} // namespace tev_geometryhelper::clipping
