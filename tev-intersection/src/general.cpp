#include "tev_intersection/sections/general.hpp"

#include <cmath>

namespace tev_intersection::sections::general {

std::vector<Point> lift_to_plane(std::vector<Point2D> points, const PlaneCoefficients& plane) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point2D& p : points) out.push_back(Point{p.x, p.y, -(plane.a * p.x + plane.b * p.y + plane.d) / plane.c});
    return out;
}

bool is_thin(const Point& p0, const Point& p1, const Point& p2) {
    const tev_geometryhelper::types::Vec3 n = tev_geometryhelper::types::cross(p0 - p1, p0 - p2);
    // A NaN length compares false and so keeps the triangle.
    return tev_geometryhelper::types::length(n) < kMinDoubleArea;
}

std::vector<SectionTriangle> non_degenerate_triangles(std::span<const std::array<Point, 3>> triangles,
                                                      std::uint64_t context) {
    std::vector<SectionTriangle> out;
    out.reserve(triangles.size());
    for (const auto& t : triangles) {
        if (is_thin(t[0], t[1], t[2])) continue;
        out.push_back(SectionTriangle{t[0], t[1], t[2], context});
    }
    return out;
}

} // namespace tev_intersection::sections::general

#include <algorithm>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tev_geometryhelper/polygon_halfspace.hpp"
#include "tev_geometryhelper/triangle.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/sections/segment_connector.hpp"

namespace tev_intersection::sections::general {
namespace plane_cuts {

using tev_geometryhelper::clipping::Segment;
namespace clip = tev_geometryhelper::clipping;

// Work below this many primitives runs on the calling thread: handing it
// to the pool would cost more than it saves.
constexpr std::size_t kParallelFrom = 1U << 15;
constexpr std::size_t kRange = 1U << 13;

const Point& point_at(std::span<const Point> points, std::uint64_t i) {
    tev_helper::invariant(i < points.size(), "index out of bounds: a primitive names a point the mesh does not have");
    return points[i];
}

bool before(const Point& a, const Point& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// The two-point cut of a triangle, clipped when half-spaces are given.
//
// As the triangle's plane cut: edges (p0, p1), (p0, p2), (p1, p2) in this
// order, their contact points once each (approximately equal points are
// one), only a cut of exactly two points used. One thing differs: an
// edge's crossing is computed from its lower end (by x, y, z) to its
// higher, so that the two triangles sharing an edge get the same point to
// the last bit, whatever their winding; computed from either end, the two
// could differ by more units in the last place than the chaining allows,
// and a polyline would break there.
std::optional<Segment> cut_triangle(const std::array<Point, 3>& t, const HalfSpace& plane,
                                    std::span<const HalfSpace> half_spaces) {
    std::array<Point, 6> found{};
    std::size_t count = 0;
    auto add = [&](const Point& p) {
        for (std::size_t i = 0; i < count; ++i) {
            if (tev_geometryhelper::triangle::same_point(found[i], p)) return;
        }
        found[count++] = p;
    };
    const std::array<std::array<std::size_t, 2>, 3> edges{{{0, 1}, {0, 2}, {1, 2}}};
    for (const auto& e : edges) {
        const Point& a = t[e[0]];
        const Point& b = t[e[1]];
        const bool flip = before(b, a);
        const auto hit = clip::segment_halfspace::intersect(flip ? Segment{b, a} : Segment{a, b}, plane);
        if (const Point* p = std::get_if<Point>(&hit)) {
            add(*p);
        } else if (std::holds_alternative<Segment>(hit)) {
            // The edge lies in the plane: both ends, in the edge's order.
            add(a);
            add(b);
        }
    }
    if (count != 2) return std::nullopt;
    const Segment s{found[0], found[1]};
    if (half_spaces.empty()) return s;
    return clip::segment_halfspace::clip(s, half_spaces);
}

// Runs `emit(i, out)` for i in [0, count), in parallel ranges when there is
// enough work, and hands the outputs to `take` in index order.
template <typename T, typename Emit, typename Take>
void ordered_pass(std::size_t count, Emit&& emit, Take&& take) {
    if (count < kParallelFrom) {
        std::vector<T> out;
        for (std::size_t i = 0; i < count; ++i) emit(i, out);
        for (const T& v : out) take(v);
        return;
    }
    const std::size_t ranges = (count + kRange - 1) / kRange;
    std::vector<std::vector<T>> per_range(ranges);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t end = std::min(count, (k + 1) * kRange);
            for (std::size_t i = k * kRange; i < end; ++i) emit(i, per_range[k]);
        }
    });
    for (auto& list : per_range) {
        for (const T& v : list) take(v);
        list = {};
    }
}

// `among`: the triangles to cut, ascending; none: every triangle.
std::vector<Polyline> chain_cuts(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                 std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                 std::optional<std::span<const std::uint32_t>> among = std::nullopt) {
    const std::span<const Point> points = tin.points.get();
    const auto& triangles = tin.primitives.get();
    segment_connector::SegmentConnector connector;
    ordered_pass<Segment>(
        among ? among->size() : triangles.size(),
        [&](std::size_t k, std::vector<Segment>& out) {
            const std::size_t i = among ? (*among)[k] : k;
            const auto& v = triangles[i].vertices;
            if (box && outside_box_2d(v, points, *box)) return;
            const std::array<Point, 3> t{point_at(points, v[0]), point_at(points, v[1]), point_at(points, v[2])};
            if (auto s = cut_triangle(t, plane, half_spaces)) out.push_back(*s);
        },
        [&](const Segment& s) { connector.add_segment(s.start, s.end); });
    return std::move(connector).into_polylines();
}

} // namespace plane_cuts

bool kept_by(std::span<const HalfSpace> half_spaces, const Point& p) {
    for (const HalfSpace& h : half_spaces) {
        // A NaN value compares false and keeps the point.
        if (h.value(p) > tev_geometryhelper::clipping::kOnPlane) return false;
    }
    return true;
}

bool outside_box_2d(std::span<const std::uint64_t> vertices, std::span<const Point> points, const Box2D& box) {
    bool left = true;
    bool right = true;
    bool below = true;
    bool above = true;
    for (const std::uint64_t i : vertices) {
        const Point& p = plane_cuts::point_at(points, i);
        left = left && p.x < box.min_x;
        right = right && p.x > box.max_x;
        below = below && p.y < box.min_y;
        above = above && p.y > box.max_y;
    }
    return left || right || below || above;
}

namespace {
bool point_kept(const Point& p, const HalfSpace& plane, std::span<const HalfSpace> half_spaces, double distance) {
    return std::fabs(plane.value(p)) < distance && kept_by(half_spaces, p);
}
} // namespace

std::vector<Point> section_points(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, double distance) {
    std::vector<Point> out;
    for (const Point& p : set.points) {
        if (point_kept(p, plane, half_spaces, distance)) out.push_back(p);
    }
    return out;
}

std::vector<Point> section_points_among(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, double distance,
                                        std::span<const std::uint32_t> among) {
    const auto& points = set.points;
    std::vector<Point> out;
    for (const std::uint32_t i : among) {
        if (point_kept(points[i], plane, half_spaces, distance)) out.push_back(points[i]);
    }
    return out;
}

namespace {
std::vector<Point> lines_pass(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                              std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                              std::optional<std::span<const std::uint32_t>> among) {
    const std::span<const Point> points = lines.points.get();
    const auto& segments = lines.primitives.get();
    std::vector<Point> out;
    plane_cuts::ordered_pass<Point>(
        among ? among->size() : segments.size(),
        [&](std::size_t k, std::vector<Point>& found) {
            const std::size_t i = among ? (*among)[k] : k;
            const auto& v = segments[i].vertices;
            if (box && outside_box_2d(v, points, *box)) return;
            const plane_cuts::Segment s{plane_cuts::point_at(points, v[0]), plane_cuts::point_at(points, v[1])};
            const auto hit = plane_cuts::clip::segment_halfspace::intersect(s, plane);
            const Point* p = std::get_if<Point>(&hit);
            if (p != nullptr && kept_by(half_spaces, *p)) found.push_back(*p);
        },
        [&](const Point& p) { out.push_back(p); });
    return out;
}
} // namespace

std::vector<Point> section_lines(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                 std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box) {
    return lines_pass(lines, plane, half_spaces, box, std::nullopt);
}

std::vector<Point> section_lines_among(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                       std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                       std::span<const std::uint32_t> among) {
    return lines_pass(lines, plane, half_spaces, box, among);
}

std::vector<Polyline> section_tin_among(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                        std::span<const std::uint32_t> among) {
    return plane_cuts::chain_cuts(tin, plane, half_spaces, box, among);
}

std::vector<Polyline> section_tin(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box) {
    return plane_cuts::chain_cuts(tin, plane, half_spaces, box);
}

std::vector<Polyline> section_closed_mesh(const tev_geometry::TinMesh& hull, const HalfSpace& plane,
                                          std::span<const HalfSpace> half_spaces) {
    std::vector<Polyline> rings = plane_cuts::chain_cuts(hull, plane, {}, std::nullopt);
    std::vector<Polyline> out;
    for (Polyline& ring : rings) {
        Polyline clipped = tev_geometryhelper::polygon_halfspace::clip(std::move(ring), half_spaces);
        if (!clipped.empty()) out.push_back(std::move(clipped));
    }
    return out;
}

tev_helper::Result<std::vector<Polyline>> section_elevation_grid(const tev_geometry::BufferedVoxet& grid,
                                                                 const HalfSpace& plane,
                                                                 std::span<const HalfSpace> half_spaces,
                                                                 const std::optional<Box2D>& box) {
    if (!grid.elevation) return std::vector<Polyline>{};
    const auto& heights = *grid.elevation;
    const auto extents = grid.bounds.extents();
    std::uint64_t count = 0;
    if (!extents || __builtin_mul_overflow((*extents)[0], (*extents)[1], &count) || count != heights.values.size() ||
        heights.missing.size() < heights.values.size()) {
        return tev_helper::fail("Invalid Elevation Grid in intersections.");
    }
    const std::uint64_t nu = (*extents)[0];
    const std::uint64_t nv = (*extents)[1];
    segment_connector::SegmentConnector connector;
    if (nu < 2 || nv < 2) return std::move(connector).into_polylines();

    const Point& origin = grid.metadata.origin;
    const auto& u = grid.orientation.u_direction;
    const auto& v = grid.orientation.v_direction;
    const auto lower = grid.bounds.lower;
    // Sample (i, j) at the centre of its cell, where the grid's TIN puts
    // it; none without a height.
    auto node = [&](std::uint64_t i, std::uint64_t j) -> std::optional<Point> {
        const std::uint64_t n = i + nu * j;
        if (heights.missing.get(n)) return std::nullopt;
        const auto ii = static_cast<double>(lower.x + static_cast<std::int64_t>(i)) + 0.5;
        const auto jj = static_cast<double>(lower.y + static_cast<std::int64_t>(j)) + 0.5;
        return Point{(origin.x + ii * u.u) + jj * v.u, (origin.y + ii * u.v) + jj * v.v, heights.values[n]};
    };
    const std::uint64_t cells_j = nv - 1;
    plane_cuts::ordered_pass<plane_cuts::Segment>(
        static_cast<std::size_t>((nu - 1) * cells_j),
        [&](std::size_t cell, std::vector<plane_cuts::Segment>& out) {
            const std::uint64_t i = cell / cells_j;
            const std::uint64_t j = cell % cells_j;
            // a = (i, j), b = (i, j + 1), c = (i + 1, j), d = (i + 1, j + 1)
            const std::array<std::optional<Point>, 4> q{node(i, j), node(i, j + 1), node(i + 1, j),
                                                        node(i + 1, j + 1)};
            std::array<Point, 4> present{};
            std::size_t k = 0;
            for (const auto& p : q) {
                if (p) present[k++] = *p;
            }
            if (k < 3) return;
            if (box) {
                const std::array<std::uint64_t, 4> idx{0, 1, 2, 3};
                if (outside_box_2d(std::span(idx).first(k), present, *box)) return;
            }
            auto add = [&](const Point& p0, const Point& p1, const Point& p2) {
                if (auto s = plane_cuts::cut_triangle({p0, p1, p2}, plane, half_spaces)) out.push_back(*s);
            };
            if (k == 3) {
                add(present[0], present[1], present[2]);
            } else if (tev_geometry::quad_split_along_p1_p2(present[0], present[1], present[2], present[3])) {
                add(present[0], present[1], present[2]);
                add(present[1], present[3], present[2]);
            } else {
                add(present[0], present[1], present[3]);
                add(present[0], present[3], present[2]);
            }
        },
        [&](const plane_cuts::Segment& s) { connector.add_segment(s.start, s.end); });
    return std::move(connector).into_polylines();
}

} // namespace tev_intersection::sections::general
