#pragma once

// Polygon triangulation: a ring of 3-D points is projected onto a coordinate
// plane, cut into trapezoids by inserting its edges in random order, and the
// trapezoids are regrouped into monotone mountains that are fanned into
// triangles. The corners of the result are positions in the caller's list.

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <tev_geometryhelper/types/point.hpp>
#include <tev_helper/error.hpp>

namespace tev_algorithms::triangulation {

using tev_geometryhelper::types::Point;
// 32-bit positions: the decomposition's stores are read at random, and
// half-size records keep twice as many of them in cache and TLB reach.
// Rings are limited to `kMaxRingPoints` points.
using VertexIdx = std::uint32_t;
using TrapezoidIdx = std::uint32_t;
inline constexpr std::size_t kMaxRingPoints = 1U << 28;

enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };

// (first axis, second axis); the second is the sweep direction.
struct ProjectionPlane {
    Axis first = Axis::X;
    Axis second = Axis::Y;
    friend bool operator==(const ProjectionPlane&, const ProjectionPlane&) = default;
};

enum class TriangulationError : std::uint8_t {
    NanEncountered = 0,
    RepeatVertices = 1,
    TooFewVertices = 2,
    SegmentsMustIntersect = 3,
    NotClosed = 4,
};

std::string_view display_text(TriangulationError error);

// A broken internal invariant of the decomposition. Self-intersecting rings
// can reach them, so they come back as errors rather than stopping the task.
struct BrokenInvariant {
    std::string_view text;
};

// The typed failure inside the triangulation: one of the five errors, or a
// broken invariant when `invariant` is set.
struct Failure {
    TriangulationError kind = TriangulationError::NotClosed;
    const char* invariant = nullptr;
    friend bool operator==(const Failure& a, const Failure& b) {
        if ((a.invariant == nullptr) != (b.invariant == nullptr)) return false;
        if (a.invariant != nullptr) return std::string_view(a.invariant) == std::string_view(b.invariant);
        return a.kind == b.kind;
    }
};
tev_helper::Error to_error(const Failure& failure);
// The two ways of returning a Failure from the decomposition's steps.
inline std::unexpected<Failure> error(TriangulationError kind) { return std::unexpected(Failure{kind}); }
inline std::unexpected<Failure> broken(const char* text) { return std::unexpected(Failure{{}, text}); }

// Corners (Q, P, R), counterclockwise in the projection plane.
struct Triangle {
    VertexIdx q = 0;
    VertexIdx p = 0;
    VertexIdx r = 0;
    friend bool operator==(const Triangle&, const Triangle&) = default;
};

// Which planes the ring may be projected onto: either one named plane
// (its axes are still ordered by spread) or all planes but the excluded
// ones, each named by its ascending axis pair.
struct PlaneRule {
    static PlaneRule named(ProjectionPlane plane) { return PlaneRule{true, plane, {}}; }
    static PlaneRule excluding(std::vector<ProjectionPlane> planes) { return PlaneRule{false, {}, std::move(planes)}; }
    static PlaneRule any() { return PlaneRule{}; }

    bool is_named = false;
    ProjectionPlane plane{};
    std::vector<ProjectionPlane> excluded;
};

// The generator drives nothing but the shuffle of the edges.
using Generator = std::mt19937_64;

// A generator seeded from the ring's coordinates: the same ring gives the
// same triangle list on every run.
Generator generator_for_ring(std::span<const Point> points);

// Fisher-Yates over 0..i with uniform draws from the generator.
template <typename T>
void shuffle(std::vector<T>& items, Generator& generator) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(items[i], items[pick(generator)]);
    }
}

// Errors carry the TriangulationError (or the BrokenInvariant) as their
// cause and its display text as their message.
tev_helper::Result<std::vector<Triangle>> triangulate(std::span<const Point> points, const PlaneRule& rule,
                                                      Generator& generator);

// The same without the wrapping, for callers that branch on the kind.
std::expected<std::vector<Triangle>, Failure> triangulate_raw(std::span<const Point> points, const PlaneRule& rule,
                                                              Generator& generator);

// Positions of the ring after near-coincident neighbours are collapsed (each
// run keeps its last position; a last run on the first point is dropped).
std::vector<VertexIdx> ring_vertices(std::span<const Point> points, std::size_t n, ProjectionPlane plane);

} // namespace tev_algorithms::triangulation
