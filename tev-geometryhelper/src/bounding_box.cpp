/*
 * Builds boxes given by an origin and three edge vectors, and measures how far they and sets of
 * points reach. An accumulator gathers a min/max pair axis by axis, and from_min_max turns such a
 * pair back into an axis-aligned box. Joining two boxes takes one of three paths: componentwise
 * when both are aligned, in the shared rotated frame when their edges point the same way, and over
 * all their vertices otherwise.
 */
#include <cmath>

#include "tev_geometryhelper/types.hpp"
#include "tev_helper/floats.hpp"

namespace tev_geometryhelper::types {

using tev_helper::floats::approx_eq;

namespace detail {

// Each axis is seeded on its own by its first number, so a NaN in one coordinate costs only that
// axis. After (1,5,3) and (-1,6,NaN) z still spans 3 to 3 while x spans -1 to 1. The any flag is
// set even for an all-NaN point, which lets result() tell "no points" from "no numbers".
void ExtentAcc::add(const Point& p) {
    const double c[3] = {p.x, p.y, p.z};
    any = true;
    for (int k = 0; k < 3; ++k) {
        if (std::isnan(c[k])) continue;
        if (!seeded[k]) {
            lo[k] = hi[k] = c[k];
            seeded[k] = true;
        } else {
            if (c[k] < lo[k]) lo[k] = c[k];
            if (c[k] > hi[k]) hi[k] = c[k];
        }
    }
}

std::optional<MinMax> ExtentAcc::result() const {
    if (!any) return std::nullopt;
    // An axis on which every point is NaN has nothing else to report.
    double l[3];
    double h[3];
    for (int k = 0; k < 3; ++k) {
        l[k] = seeded[k] ? lo[k] : std::nan("");
        h[k] = seeded[k] ? hi[k] : std::nan("");
    }
    return MinMax{Point{l[0], l[1], l[2]}, Point{h[0], h[1], h[2]}};
}

} // namespace detail

// The pair is not checked for order: if hi is below lo on an axis, that edge points in the
// negative direction.
BoundingBox BoundingBox::from_min_max(const MinMax& mm) {
    const auto& [lo, hi] = mm;
    return BoundingBox{lo, {hi.x - lo.x, 0, 0}, {0, hi.y - lo.y, 0}, {0, 0, hi.z - lo.z}};
}

std::optional<MinMax> BoundingBox::from_points(std::span<const Point> points) {
    return from_point_iter(points.begin(), points.end());
}

std::optional<MinMax> BoundingBox::from_corners(const std::array<Point, 8>& corners) {
    return from_point_iter(corners.begin(), corners.end());
}

// u must lie along x, v along y and w along z; a box with the same shape but its edges in another
// order does not count. Zero edges pass, as do edges pointing backwards.
bool BoundingBox::is_axis_aligned() const {
    return approx_eq(u.v, 0) && approx_eq(u.w, 0) && approx_eq(v.u, 0) && approx_eq(v.w, 0) && approx_eq(w.u, 0) &&
           approx_eq(w.v, 0);
}

// The order is fixed: origin, single edges, pairs, then the corner opposite o at index 7.
std::array<Point, 8> BoundingBox::vertices() const {
    return {o, o + u, o + v, o + w, o + (u + v), o + (u + w), o + (v + w), o + (u + v + w)};
}

namespace {
// A zero edge has no direction, and dividing by its length would give NaN.
Vec3 unit_or_zero(Vec3 k) {
    if (is_zero_vector(k)) return {};
    const double len = length(k);
    return {k.u / len, k.v / len, k.w / len};
}
} // namespace

// The origin steps back by m along each edge and each edge grows by 2m, so both ends move out by
// m: an edge from 0 to 2 with m = 1 runs from -1 to 3. Zero edges stay zero, so a flat box stays
// flat.
BoundingBox BoundingBox::enlarged(double m) const {
    const Vec3 uh = unit_or_zero(u);
    const Vec3 vh = unit_or_zero(v);
    const Vec3 wh = unit_or_zero(w);
    const Vec3 shift = (uh + vh + wh) * m;
    return BoundingBox{Point{o.x - shift.u, o.y - shift.v, o.z - shift.w}, u + uh * (2 * m), v + vh * (2 * m),
                       w + wh * (2 * m)};
}

MinMax BoundingBox::envelope() const {
    // All eight vertices: a box whose edges point in negative directions
    // has its extent outside the diagonal from o to the far corner.
    auto mm = from_corners(vertices());
    return mm ? *mm : MinMax{o, o};
}

BoundingBox BoundingBox::union_of(const BoundingBox& a, const BoundingBox& b) {
    if (a.is_axis_aligned() && b.is_axis_aligned()) {
        const Point fa = a.o + (a.u + a.v + a.w);
        const Point fb = b.o + (b.u + b.v + b.w);
        // fmin/fmax: a NaN loses to a number.
        const Point lo{std::fmin(a.o.x, b.o.x), std::fmin(a.o.y, b.o.y), std::fmin(a.o.z, b.o.z)};
        const Point hi{std::fmax(fa.x, fb.x), std::fmax(fa.y, fb.y), std::fmax(fa.z, fb.z)};
        return from_min_max({lo, hi});
    }
    const Vec3 ea[3] = {a.u, a.v, a.w};
    const Vec3 eb[3] = {b.u, b.v, b.w};
    bool compared = false;
    bool parallel = true;
    for (int k = 0; k < 3 && parallel; ++k) {
        if (is_zero_vector(ea[k]) || is_zero_vector(eb[k])) continue;
        compared = true;
        // The unit vectors must point the same way, not just lie on the same line: opposite edges
        // give -1 and fall through to the vertex path.
        if (!approx_eq(dot(unit_or_zero(ea[k]), unit_or_zero(eb[k])), 1.0)) parallel = false;
    }
    if (compared && parallel) {
        // Both opposite corners of b are measured from a.o and projected on each direction. With
        // a.u = (1,1,0), b.o = (3,3,0) and b's far corner at (3,7,2), the projections are 6/√2 and
        // 10/√2, so the joined edge becomes (5,5,0).
        const Vec3 d0 = b.o - a.o;
        const Vec3 d1 = (b.o + (b.u + b.v + b.w)) - a.o;
        Point origin = a.o;
        Vec3 edges[3];
        for (int k = 0; k < 3; ++k) {
            Vec3 dir;
            double len;
            if (!is_zero_vector(ea[k])) {
                dir = unit_or_zero(ea[k]);
                len = length(ea[k]);
            } else if (!is_zero_vector(eb[k])) {
                dir = unit_or_zero(eb[k]);
                len = length(eb[k]);
            } else {
                dir = ea[k];
                len = length(ea[k]);
            }
            double lower = std::fmin(dot(d0, dir), 0.0);
            if (std::isnan(lower)) lower = 0.0;
            const double upper = std::fmax(dot(d1, dir), len);
            // lower is zero or negative, so the origin only moves backwards, and the edge is
            // lengthened by the same amount to keep its far end at upper.
            origin = origin + dir * lower;
            edges[k] = dir * (upper - lower);
        }
        return BoundingBox{origin, edges[0], edges[1], edges[2]};
    }
    detail::ExtentAcc acc;
    for (const auto& p : a.vertices()) acc.add(p);
    for (const auto& p : b.vertices()) acc.add(p);
    auto mm = acc.result();
    return mm ? from_min_max(*mm) : BoundingBox{};
}

} // namespace tev_geometryhelper::types
