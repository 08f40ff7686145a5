/*
 * Cuts one ring of 3D points into triangles by working in two of the three axes. triangulate_raw
 * drops a closing point, chooses the plane, merges neighbouring points that coincide there, and
 * feeds the ring's edges in shuffled order to a TrapezoidMap, from which triangulate_mountains
 * fills the triangle list. Ring entries stay indices into the input points, since the projection
 * keeps all n points, merged or not. The first Failure ends the work, and triangulate turns it
 * into a tev_helper error.
 */
#include <tev_algorithms/triangulation.hpp>

#include <bit>
#include <cmath>
#include <limits>

#include <tev_algorithms/triangulation/plane_selection.hpp>
#include <tev_algorithms/triangulation/subtrapezoids.hpp>
#include <tev_algorithms/triangulation/trapezoids.hpp>

namespace tev_algorithms::triangulation {
namespace {

double coordinate(const Point& p, Axis axis) {
    switch (axis) {
    case Axis::X: return p.x;
    case Axis::Y: return p.y;
    case Axis::Z: return p.z;
    }
    return p.x;
}

// floor(x) as an unsigned count: negative and NaN give 0, too large the maximum.
std::uint64_t saturating_floor(double x) {
    const double f = std::floor(x);
    if (!(f > 0.0)) return 0;
    // The bound is 2^64, which a double holds exactly, unlike the integer maximum 2^64 - 1.
    // Casting this value or anything above it would be undefined behaviour; infinity is caught
    // here too.
    if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

Projected project(std::span<const Point> points, std::size_t n, ProjectionPlane plane) {
    Projected out;
    out.a.resize(n);
    out.b.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.a[i] = coordinate(points[i], plane.first);
        out.b[i] = coordinate(points[i], plane.second);
    }
    return out;
}

bool near(double a0, double b0, double a1, double b1) {
    return std::fabs(a1 - a0) < 1e-9 && std::fabs(b1 - b0) < 1e-9;
}

} // namespace

std::string_view display_text(TriangulationError error) {
    switch (error) {
    case TriangulationError::NanEncountered: return "Encountered NaNs";
    case TriangulationError::RepeatVertices: return "Repeat vertices are not supported";
    case TriangulationError::TooFewVertices: return "A polygon has at least 3 vertices";
    case TriangulationError::SegmentsMustIntersect: return "Two segments must have intersected";
    case TriangulationError::NotClosed: return "The polygon may not have been closed";
    }
    return "The polygon may not have been closed";
}

tev_helper::Error to_error(const Failure& failure) {
    // A broken invariant takes precedence: its text is used and kind is ignored, which is why the
    // ring size limit can pass a default kind.
    if (failure.invariant != nullptr) {
        return tev_helper::Error::with_cause(BrokenInvariant{failure.invariant}, failure.invariant);
    }
    return tev_helper::Error::with_cause(failure.kind, std::string(display_text(failure.kind)));
}

Generator generator_for_ring(std::span<const Point> points) {
    // FNV-1a over the coordinate bits: no dependence on the process or time.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](double v) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) {
            h ^= bits & 0xFFU;
            h *= 0x100000001b3ULL;
            bits >>= 8;
        }
    };
    // The order of the points counts as well as their values, and -0.0 differs from 0.0, since raw
    // bits are mixed.
    for (const Point& p : points) {
        mix(p.x);
        mix(p.y);
        mix(p.z);
    }
    return Generator(h);
}

std::vector<VertexIdx> ring_vertices(std::span<const Point> points, std::size_t n, ProjectionPlane plane) {
    std::vector<VertexIdx> ring;
    ring.reserve(n);
    double pa = 0.0, pb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = coordinate(points[i], plane.first);
        const double b = coordinate(points[i], plane.second);
        // Each point is compared with its direct predecessor, and a later twin replaces the
        // earlier one: projected points P, Q, Q, R give the indices 0, 2, 3.
        if (i > 0 && near(pa, pb, a, b)) ring.back() = static_cast<VertexIdx>(i);
        else ring.push_back(static_cast<VertexIdx>(i));
        pa = a;
        pb = b;
    }
    // The ring is cyclic, so its end is also matched against its start. A ring that collapses to
    // one spot loses its last index here and comes back empty, which triangulate_raw reports as
    // too few vertices.
    if (!ring.empty()) {
        const Point& last = points[ring.back()];
        const Point& first = points[0];
        if (near(coordinate(first, plane.first), coordinate(first, plane.second), coordinate(last, plane.first),
                 coordinate(last, plane.second))) {
            ring.pop_back();
        }
    }
    return ring;
}

std::expected<std::vector<Triangle>, Failure> triangulate_raw(std::span<const Point> points, const PlaneRule& rule,
                                                              Generator& generator) {
    const std::size_t c = points.size();
    // Equality is exact here: 5 points with the last repeating the first give n = 4. Without the
    // size test a lone point would equal itself and be dropped.
    const std::size_t n = (c >= 2 && points[c - 1] == points[0]) ? c - 1 : c;
    // The stores index points, trapezoids and search nodes with 32 bits.
    if (n > kMaxRingPoints) return std::unexpected(Failure{{}, "A ring has too many points to triangulate"});
    const auto ring_points = points.first(n);
    const auto plane = plane_selection::select_plane(ring_points, rule);
    if (!plane) return std::unexpected(plane.error());
    const std::vector<VertexIdx> ring = ring_vertices(ring_points, n, *plane);
    const std::size_t m = ring.size();
    if (n < 3 || m == 0) return std::unexpected(Failure{TriangulationError::TooFewVertices});
    std::vector<Segment> segments(m);
    for (std::size_t k = 0; k < m; ++k) segments[k] = Segment{ring[k], ring[(k + 1) % m]};
    shuffle(segments, generator);

    TrapezoidMap map(project(ring_points, n, *plane), ring, n);
    auto insert = [&](std::size_t k) { return map.insert_segment(segments[k].lower, segments[k].upper); };
    // m is at least 1 after the check above, so edge 0 exists; the phases go on from edge 1.
    if (auto r = insert(0); !r) return std::unexpected(r.error());
    std::size_t next = 1;
    double size = static_cast<double>(n);
    for (int phase = 1; phase <= 9 && next < m; ++phase) {
        const std::uint64_t start = saturating_floor(static_cast<double>(n) / size);
        size = std::log2(size);
        const std::uint64_t end = saturating_floor(static_cast<double>(n) / size);
        // The bounds are n divided by repeated logarithms of n. For n = m = 16 the phases insert
        // edges 1-3, 4-7 and 8-15. Starting no earlier than next keeps an edge from going in
        // twice.
        for (std::uint64_t k = std::max<std::uint64_t>(start, next); k < end && k < m; ++k) {
            if (auto r = insert(k); !r) return std::unexpected(r.error());
            next = k + 1;
        }
        if (next < m) {
            // For n = m = 16 this runs after edges 3 and 7 but not after 15, when no insertion is
            // left to prepare for.
            if (auto r = map.thread_unplaced_vertices(ring); !r) return std::unexpected(r.error());
        }
    }
    // Every n that fits in 64 bits is done by the fifth phase; this only
    // keeps the loop total.
    for (; next < m; ++next) {
        if (auto r = insert(next); !r) return std::unexpected(r.error());
    }

    std::vector<Triangle> triangles;
    triangles.reserve(n >= 2 ? n - 2 : 0);
    if (auto r = triangulate_mountains(map, triangles); !r) return std::unexpected(r.error());
    return triangles;
}

tev_helper::Result<std::vector<Triangle>> triangulate(std::span<const Point> points, const PlaneRule& rule,
                                                      Generator& generator) {
    auto result = triangulate_raw(points, rule, generator);
    if (!result) return std::unexpected(to_error(result.error()));
    return std::move(*result);
}

} // namespace tev_algorithms::triangulation
