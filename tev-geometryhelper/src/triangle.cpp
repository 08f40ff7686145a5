#include "tev_geometryhelper/triangle.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tev_geometryhelper::triangle {
namespace {

bool same_value(double a, double b) {
    if (std::fabs(a - b) <= clipping::kOnPlane) return true;
    if (std::isnan(a) || std::isnan(b) || std::signbit(a) != std::signbit(b)) return false;
    const auto ia = std::bit_cast<std::int64_t>(a);
    const auto ib = std::bit_cast<std::int64_t>(b);
    const std::int64_t gap = ia > ib ? ia - ib : ib - ia;
    return gap <= 4;
}

} // namespace

bool same_point(const Point& a, const Point& b) {
    return same_value(a.x, b.x) && same_value(a.y, b.y) && same_value(a.z, b.z);
}

TriangleHalfspaceIntersection intersect_halfspace(const std::array<Point, 3>& t, const HalfSpace& plane) {
    // Up to six contact points (two per edge lying in the plane).
    std::array<Point, 6> found{};
    std::size_t count = 0;
    auto add = [&](const Point& p) {
        for (std::size_t i = 0; i < count; ++i) {
            if (same_point(found[i], p)) return;
        }
        found[count++] = p;
    };
    const clipping::Segment edges[] = {{t[0], t[1]}, {t[0], t[2]}, {t[1], t[2]}};
    for (const auto& edge : edges) {
        const auto hit = clipping::segment_halfspace::intersect(edge, plane);
        if (const Point* p = std::get_if<Point>(&hit)) {
            add(*p);
        } else if (const auto* s = std::get_if<clipping::Segment>(&hit)) {
            add(s->start);
            add(s->end);
        }
    }
    switch (count) {
    case 0: return {TriangleHalfspaceIntersection::Empty{}};
    case 1: return {found[0]};
    case 2: return {clipping::Segment{found[0], found[1]}};
    default:
        // Three or more distinct points: corners within rounding of the
        // plane give crossing points that differ in the last bits; the
        // triangle lies in the plane.
        return {TriangleHalfspaceIntersection::Coplanar{}};
    }
}

} // namespace tev_geometryhelper::triangle
