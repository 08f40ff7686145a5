#pragma once

// Mesh primitives (vertex indices into the owning mesh's point list) and the
// small geometric operations on them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tev_geometry/growth.hpp"
#include "tev_geometryhelper/types.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

using tev_geometryhelper::types::BoundingBox;
using tev_geometryhelper::types::MinMax;
using tev_geometryhelper::types::Point;
using tev_geometryhelper::types::Vec3;

struct Triangle {
    std::array<std::uint64_t, 3> vertices{};
    friend bool operator==(const Triangle&, const Triangle&) = default;
};
struct LineSegment {
    std::array<std::uint64_t, 2> vertices{};
    friend bool operator==(const LineSegment&, const LineSegment&) = default;
};
struct Tetrahedron {
    std::array<std::uint64_t, 4> vertices{};
    friend bool operator==(const Tetrahedron&, const Tetrahedron&) = default;
};
template <>
inline constexpr std::string_view kListItems<Triangle> = "triangles";
template <>
inline constexpr std::string_view kListItems<LineSegment> = "segments";
template <>
inline constexpr std::string_view kListItems<Tetrahedron> = "tetrahedra";

std::string debug_form(const Triangle& t);
std::string debug_form(const LineSegment& s);
std::string debug_form(const Tetrahedron& t);

// Every corner of every element lies among `points` points, or the first that
// does not answers "An element refers to point {i} of {n}". Readers hand the
// writers what a file says, so a writer asks this before its first file
// rather than meeting a bad index half way through.
tev_helper::Result<void> check_element_points(std::span<const Triangle> elements, std::uint64_t points);
tev_helper::Result<void> check_element_points(std::span<const LineSegment> elements, std::uint64_t points);
tev_helper::Result<void> check_element_points(std::span<const Tetrahedron> elements, std::uint64_t points);

namespace primitive_based {

// (B − A) × (C − A), unnormalised; fails with DegeneratedTriangle when all
// three components are below 2^-52 in absolute value, and with
// "An element refers to point {i} of {n}" for an index beyond `points`.
tev_helper::Result<Vec3> triangle_normal(const Triangle& t, std::span<const Point> points);

struct Plane {
    Vec3 n;  // unit normal
    double d = 0.0;
};
// The plane through A, B, C; none when each component of the unnormalised
// normal is at most 2^-52 in absolute value.
std::optional<Plane> plane_through(const Point& a, const Point& b, const Point& c);

enum class Side { Below, On, Above };
Side side_of(const Plane& plane, const Point& p);

// Inside (faces included), outside, or unknown when a face has no plane.
// Uses the first four corners.
std::optional<bool> tetrahedron_contains_point(std::span<const Point* const> corners, const Point& p);

// Five or six tetrahedra of a hexahedral cell; corners in the order
// du + 2·dv + 4·dw, at least eight entries.
std::vector<Tetrahedron> split_hexahedron(std::span<const std::uint64_t> corners, bool six);

struct PolylineRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    bool closed = false;
    std::uint64_t closing_index = 0;
};
// Consecutive index pairs of a polyline; a closed one starts with
// (closing index, start).
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_index_pairs(const PolylineRange& r);

struct RemappedTetrahedron {
    Tetrahedron tetrahedron;
    bool flagged = false;
};
// Each tetrahedron's vertices sent through the merge table, flagged when
// its position is in `flagged`; computed on the data-parallel pool, input
// order kept.
std::vector<RemappedTetrahedron> remap_tetrahedra(std::span<const Tetrahedron> tetrahedra,
                                                  const std::unordered_map<std::uint64_t, std::uint64_t>& merge,
                                                  const std::unordered_set<std::uint64_t>& flagged);

} // namespace primitive_based
} // namespace tev_geometry
