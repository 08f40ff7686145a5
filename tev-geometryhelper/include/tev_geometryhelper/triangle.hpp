#pragma once

// A triangle cut by a plane.

#include <array>
#include <optional>
#include <variant>

#include "tev_geometryhelper/clipping.hpp"

namespace tev_geometryhelper::triangle {

using clipping::HalfSpace;
using types::Point;

struct TriangleHalfspaceIntersection {
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    struct Coplanar {
        friend bool operator==(const Coplanar&, const Coplanar&) = default;
    };
    // In the order of the kinds' declaration: one point, a segment (two
    // points in the order found), the whole triangle in the plane, nothing.
    std::variant<Point, clipping::Segment, Coplanar, Empty> kind;
    friend bool operator==(const TriangleHalfspaceIntersection&, const TriangleHalfspaceIntersection&) = default;
};

// Two coordinates match when within 2^-52 or at most 4 ulps apart with one
// sign; points match when all three do.
bool same_point(const Point& a, const Point& b);

// Edges (p0,p1), (p0,p2), (p1,p2) against the plane; distinct contact
// points decide: none Empty, one Point, two Segment, three or more (a
// triangle lying in the plane within rounding) Coplanar.
TriangleHalfspaceIntersection intersect_halfspace(const std::array<Point, 3>& triangle, const HalfSpace& plane);

// Where the segment p–q meets the triangle a, b, c, boundaries included (an
// end on the triangle, a crossing through an edge or a corner all count).
// None when the segment misses it or runs parallel to its plane (the
// determinant below 2^-52 in absolute value), also when it lies in the plane
// and crosses the triangle there. Either direction of the segment gives the
// same point up to rounding.
std::optional<Point> segment_intersection(const Point& p, const Point& q, const Point& a, const Point& b,
                                          const Point& c);

} // namespace tev_geometryhelper::triangle
