#include "tev_geometryhelper/triangle.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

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

namespace tev_geometryhelper::triangle {

std::optional<Point> segment_intersection(const Point& p_in, const Point& q_in, const Point& a, const Point& b,
                                          const Point& c) {
    constexpr double kEpsilon = 2.220446049250313e-16;
    const types::Vec3 ab = b - a;
    const types::Vec3 ac = c - a;
    types::Vec3 qp = p_in - q_in;
    const types::Vec3 n = types::cross(ab, ac);
    double d = types::dot(qp, n);
    if (std::fabs(d) < kEpsilon) return std::nullopt;
    // Walking the segment the other way flips every sign below; swapping the
    // ends keeps the determinant positive so that one set of bounds holds.
    Point p = p_in;
    Point q = q_in;
    if (d < 0.0) {
        std::swap(p, q);
        qp = p - q;
        d = -d;
    }
    const types::Vec3 ap = p - a;
    const double t = types::dot(ap, n);
    if (t < 0.0 || t > d) return std::nullopt;
    const types::Vec3 e = types::cross(qp, ap);
    const double v = types::dot(ac, e);
    if (v < 0.0 || v > d) return std::nullopt;
    const double w = -types::dot(ab, e);
    if (w < 0.0 || v + w > d) return std::nullopt;
    const double s = t / d;
    return Point{p.x + s * (q.x - p.x), p.y + s * (q.y - p.y), p.z + s * (q.z - p.z)};
}

} // namespace tev_geometryhelper::triangle
