#pragma once

// Half-spaces and the clipping of segments against them: the building block
// of the section code's cuts by planes and convex regions.

#include <optional>
#include <span>
#include <variant>

#include "tev_geometryhelper/types/point.hpp"

namespace tev_geometryhelper::clipping {

using types::Point;

// Points P with s(P) = a·x + b·y + c·z + d below zero are inside (the kept
// side); |s| ≤ 2^-52 is on the plane. (a, b, c) need not be a unit vector.
struct HalfSpace {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;

    [[nodiscard]] double value(const Point& p) const { return a * p.x + b * p.y + c * p.z + d; }
    friend bool operator==(const HalfSpace&, const HalfSpace&) = default;
};

inline constexpr double kOnPlane = 2.220446049250313e-16;

// |s| ≤ 2^-52 (a NaN is never on the plane).
bool on_plane(double s);

struct Segment {
    Point start;
    Point end;
    friend bool operator==(const Segment&, const Segment&) = default;
};

namespace segment_halfspace {

struct NoContact {
    friend bool operator==(const NoContact&, const NoContact&) = default;
};

// One crossing point, the whole segment lying in the plane, or nothing.
using Intersection = std::variant<NoContact, Point, Segment>;

// Both ends strictly on one side: no contact (tested first, so two tiny
// values of one sign are no contact); both on the plane: the segment; one
// end on the plane: that end; otherwise the crossing point.
Intersection intersect(const Segment& segment, const HalfSpace& plane);

// The part of the segment inside every half-space, or none. A segment that
// only touches a plane from outside is dropped.
std::optional<Segment> clip(Segment segment, std::span<const HalfSpace> half_spaces);

} // namespace segment_halfspace
} // namespace tev_geometryhelper::clipping
