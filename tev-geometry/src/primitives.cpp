/*
 * Checks corner indices and does the elementary geometry of single elements: normals, planes,
 * point tests, splitting, remapping and path lengths. The tests for flat triangles and for points
 * on a plane use an absolute threshold that does not scale with the coordinates. The
 * point-in-tetrahedron test is built from plane_through and side_of, with one plane per face.
 */
#include <cmath>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/primitive_based/cumulative_lengths.hpp"

namespace tev_geometry {

// Doubled braces in the format print as single ones: Triangle { vertices: [0, 1, 2] }.
std::string debug_form(const Triangle& t) {
    return fmt::format("Triangle {{ vertices: [{}, {}, {}] }}", t.vertices[0], t.vertices[1], t.vertices[2]);
}
std::string debug_form(const LineSegment& s) {
    return fmt::format("LineSegment {{ vertices: [{}, {}] }}", s.vertices[0], s.vertices[1]);
}
std::string debug_form(const Tetrahedron& t) {
    return fmt::format("Tetrahedron {{ vertices: [{}, {}, {}, {}] }}", t.vertices[0], t.vertices[1], t.vertices[2],
                       t.vertices[3]);
}

namespace {
// Stops at the first corner out of range: with 3 points, index 3 fails. An empty span passes.
template <typename P>
tev_helper::Result<void> check_corners_within(std::span<const P> elements, std::uint64_t points) {
    for (const auto& e : elements) {
        for (const std::uint64_t v : e.vertices) {
            if (v >= points) return tev_helper::failf("An element refers to point {} of {}", v, points);
        }
    }
    return {};
}
} // namespace

tev_helper::Result<void> check_element_points(std::span<const Triangle> elements, std::uint64_t points) {
    return check_corners_within(elements, points);
}
tev_helper::Result<void> check_element_points(std::span<const LineSegment> elements, std::uint64_t points) {
    return check_corners_within(elements, points);
}
tev_helper::Result<void> check_element_points(std::span<const Tetrahedron> elements, std::uint64_t points) {
    return check_corners_within(elements, points);
}

namespace primitive_based {

namespace {
constexpr double kEps = 2.220446049250313e-16;
}

// Returns the cross product of two edges without scaling it to length 1, so its length is twice
// the area. Corners are checked first because they index `points`.
tev_helper::Result<Vec3> triangle_normal(const Triangle& t, std::span<const Point> points) {
    if (auto r = check_element_points(std::span<const Triangle>(&t, 1), points.size()); !r) {
        return tev_helper::fail(std::move(r).error());
    }
    const Point a = points[t.vertices[0]];
    const Point b = points[t.vertices[1]];
    const Point c = points[t.vertices[2]];
    const Vec3 e1 = b - a;
    const Vec3 e2 = c - a;
    const Vec3 n{e1.v * e2.w - e1.w * e2.v, e1.w * e2.u - e1.u * e2.w, e1.u * e2.v - e1.v * e2.u};
    // Size alone can trigger this: legs of 1e-8 along x and y give a normal of 1e-16, which counts
    // as degenerate.
    if (std::fabs(n.u) < kEps && std::fabs(n.v) < kEps && std::fabs(n.w) < kEps) {
        return geometry_fail(geometry_error::DegeneratedTriangle{t, {a, b, c}});
    }
    return n;
}

// Chooses d so that the plane passes through a: (0, 0, 2), (1, 0, 2), (0, 1, 2) give n = (0, 0, 1)
// and d = −2. The flatness test comes before the division by the length, which would otherwise be
// zero for collinear points.
std::optional<Plane> plane_through(const Point& a, const Point& b, const Point& c) {
    const Vec3 n = cross(b - a, c - a);
    if (std::fabs(n.u) <= kEps && std::fabs(n.v) <= kEps && std::fabs(n.w) <= kEps) return std::nullopt;
    const double len = length(n);
    const Vec3 un{n.u / len, n.v / len, n.w / len};
    return Plane{un, -(un.u * a.x + un.v * a.y + un.w * a.z)};
}

// With a unit normal, s is the signed distance from the plane, so the threshold is a distance too.
Side side_of(const Plane& plane, const Point& p) {
    const double s = plane.n.u * p.x + plane.n.v * p.y + plane.n.w * p.z + plane.d;
    if (std::fabs(s) <= kEps) return Side::On;
    return s < 0 ? Side::Below : Side::Above;
}

// Points on a face count as inside. The corner order must make the four normals point inwards, as
// (0, 0, 0), (0, 1, 0), (1, 0, 0), (0, 0, 1) does; with two corners swapped, inner points lie
// Below and give false. If a face is flat there is no answer, wherever p lies.
std::optional<bool> tetrahedron_contains_point(std::span<const Point* const> c, const Point& p) {
    tev_helper::invariant(c.size() >= 4, "a tetrahedron has four corners");
    const std::optional<Plane> planes[4] = {plane_through(*c[0], *c[2], *c[1]), plane_through(*c[0], *c[1], *c[3]),
                                            plane_through(*c[1], *c[2], *c[3]), plane_through(*c[0], *c[3], *c[2])};
    for (const auto& pl : planes) {
        if (!pl) return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
        if (side_of(*planes[i], p) == Side::Below) return false;
    }
    return side_of(*planes[3], p) != Side::Below;
}

std::vector<Tetrahedron> split_hexahedron(std::span<const std::uint64_t> c, bool six) {
    tev_helper::invariant(c.size() >= 8, "a hexahedron has eight corners");
    // All six tetrahedra share the edge from corner 0 to corner 7.
    static constexpr int k6[6][4] = {{0, 1, 5, 7}, {0, 5, 4, 7}, {0, 2, 3, 7}, {0, 3, 1, 7}, {0, 4, 6, 7}, {0, 6, 2, 7}};
    // The second entry is the middle tetrahedron; each of the other four shares a face with it and
    // adds one of the corners 2, 4, 7 and 1.
    static constexpr int k5[5][4] = {{0, 2, 3, 6}, {3, 6, 5, 0}, {0, 4, 6, 5}, {6, 5, 7, 3}, {0, 3, 1, 5}};
    std::vector<Tetrahedron> out;
    auto emit = [&](const int(&t)[4]) { out.push_back(Tetrahedron{{c[t[0]], c[t[1]], c[t[2]], c[t[3]]}}); };
    if (six) {
        out.reserve(6);
        for (const auto& t : k6) emit(t);
    } else {
        out.reserve(5);
        for (const auto& t : k5) emit(t);
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_index_pairs(const PolylineRange& r) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (r.start >= r.end) return out;
    out.reserve(r.end - r.start);
    // The closing pair comes first: start 3, end 6 and closing_index 5 give (5, 3), (3, 4), (4,
    // 5), and the same range left open gives only the last two.
    if (r.closed) out.emplace_back(r.closing_index, r.start);
    for (std::uint64_t i = r.start; i + 1 < r.end; ++i) out.emplace_back(i, i + 1);
    return out;
}

// Follows a single link of `merge`, so its targets must already be final. `flagged` holds
// positions in `tets`, not point indices. Tasks only read the shared containers and write their
// own out[i], so no lock is needed.
std::vector<RemappedTetrahedron> remap_tetrahedra(std::span<const Tetrahedron> tets,
                                                  const std::unordered_map<std::uint64_t, std::uint64_t>& merge,
                                                  const std::unordered_set<std::uint64_t>& flagged) {
    std::vector<RemappedTetrahedron> out(tets.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tets.size(), 4096), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            Tetrahedron t = tets[i];
            for (auto& v : t.vertices) {
                if (auto it = merge.find(v); it != merge.end()) v = it->second;
            }
            out[i] = RemappedTetrahedron{t, flagged.contains(i)};
        }
    });
    return out;
}

// Measures in x and y only. Without a previous point the first one adds no value, so (0, 0), (3,
// 4), (3, 10) from zero append 5 and 11. To continue a path, pass the returned sum and the last
// point.
double append_cumulative_lengths(std::vector<double>& out, double running, std::optional<Point> previous,
                                 std::span<const Point> points) {
    out.reserve(out.size() + points.size());
    for (const Point& b : points) {
        if (previous) {
            const double dx = b.x - previous->x, dy = b.y - previous->y;
            running += std::sqrt(dx * dx + dy * dy);
            out.push_back(running);
        }
        previous = b;
    }
    return running;
}

// Keeps the sum and the last points in `state`, so a path can be fed in pieces and the step
// between two pieces is still counted.
void append_cumulative_lengths(std::vector<double>& out, CumulativeLengths2D& state,
                               std::span<const tev_geometryhelper::checks::Point2D> points) {
    out.reserve(out.size() + points.size());
    for (const auto& b : points) {
        if (state.previous) {
            const double dx = b.x - state.previous->x, dy = b.y - state.previous->y;
            state.running += std::sqrt(dx * dx + dy * dy);
            out.push_back(state.running);
        }
        // Has to come before `previous` is overwritten, or both would hold the same point.
        state.before_previous = state.previous;
        state.previous = b;
    }
}

} // namespace primitive_based
} // namespace tev_geometry
