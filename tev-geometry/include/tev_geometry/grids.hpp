#pragma once

// Regular grids: which index positions a grid has (GridBound), the world
// step along each grid axis (GridOrientation), and the small operations on
// them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tev_geometry/common/property_container_types.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

// A position in a grid's index space.
struct IndexPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    friend bool operator==(const IndexPoint&, const IndexPoint&) = default;
};

// Lower included, upper excluded; u fastest, then v, then w.
struct GridBound {
    IndexPoint lower;
    IndexPoint upper;
    friend bool operator==(const GridBound&, const GridBound&) = default;

    // |upper − lower| per axis; none when it does not fit 64 bits.
    [[nodiscard]] std::optional<std::array<std::uint64_t, 3>> extents() const;
    // Number of positions, overflow-checked.
    [[nodiscard]] std::optional<std::uint64_t> count() const;
    // Linear index of an inside position; none outside, and none when the
    // grid has more positions than a 64-bit index can number.
    [[nodiscard]] std::optional<std::uint64_t> index_of(const IndexPoint& p) const;
    // Position of a linear index; none from count() on, and none when the
    // position is no signed 64-bit triple (a reversed bound counts past
    // lower).
    [[nodiscard]] std::optional<IndexPoint> uvw_of_index(std::uint64_t index) const;
    // The node bound of a cell bound: upper raised by one on each axis;
    // none when an upper index is already the largest signed 64-bit
    // number, whose node bound has no end that an index can hold.
    [[nodiscard]] std::optional<GridBound> node_bound() const;
    // lower ≤ p < upper on every axis, as signed integers.
    [[nodiscard]] bool contains(const IndexPoint& p) const {
        return lower.x <= p.x && p.x < upper.x && lower.y <= p.y && p.y < upper.y && lower.z <= p.z && p.z < upper.z;
    }
};

// A half-open box of (u, v, w) indices, laid out as a grid bound.
using IndexBox = GridBound;

struct GridOrientation {
    Vec3 u_direction;
    Vec3 v_direction;
    Vec3 w_direction;
    friend bool operator==(const GridOrientation&, const GridOrientation&) = default;

    // Fails with InvalidGridOrientation for a zero or a parallel pair.
    static tev_helper::Result<GridOrientation> new_checked(Vec3 u, Vec3 v, Vec3 w);
    // Columns of the inverse matrix; fails when the determinant is 0.
    [[nodiscard]] tev_helper::Result<GridOrientation> inverse() const;
    // World box of a block of cells.
    static BoundingBox cell_geometry(const GridBound& bound, const Point& origin, const GridOrientation& o);
};

// origin + i·u + j·v + k·w, in that order.
Point world_position(const Point& origin, const GridOrientation& o, const IndexPoint& p);

// Where a grid's samples sit. The origin is the corner of cell (0, 0, 0)
// and sample (i, j, k) the centre of its cell:
// origin + (i + ½)·u + (j + ½)·v + (k + ½)·w. Formats that place a grid by
// a sample (a first grid point, a first coordinate, a first trace) convert
// with the two helpers below, in one place beside their reader and writer.
Point sample_position(const Point& origin, const GridOrientation& o, const IndexPoint& p);
// The position of sample (0, 0, 0): origin + ½·(u + v + w).
Point first_sample_position(const Point& origin, const GridOrientation& o);
// The origin of a grid whose sample (0, 0, 0) sits at `sample`.
Point origin_from_first_sample(const Point& sample, const GridOrientation& o);

// World position of a node of a grid described by its cell bound.
Point grid_node_position(const GridBound& cell_bound, const Point& origin, const GridOrientation& o,
                         std::uint64_t node_index);

// The elevation column of a grid (one height per horizontal node).
using ElevationValues = BufferedPropertyValues<double>;

// Appends one elevation; 0 and nothing stored when the grid has none.
std::uint64_t push_elevation(std::optional<ElevationValues>& column, std::optional<double> value);

// Row sequence over the elevation column, or none without a column.
class ElevationRows {
public:
    explicit ElevationRows(const ElevationValues& v) : v_(&v) {}
    // False when exhausted; `out` is nullptr for a no-data row.
    bool next(const double*& out) {
        if (i_ >= v_->values.size()) return false;
        out = v_->missing.get(i_) ? nullptr : &v_->values[i_];
        ++i_;
        return true;
    }

private:
    const ElevationValues* v_;
    std::size_t i_ = 0;
};
std::optional<ElevationRows> elevation_rows(const std::optional<ElevationValues>& column);

// The closed ring (y, x, elevation) of a cell for vector output; none when
// the own elevation is absent or a neighbour is outside or has no data.
std::optional<std::array<std::array<double, 3>, 5>> cell_outline(const GridBound& bound, const Point& origin,
                                                                 const GridOrientation& o,
                                                                 const std::optional<ElevationValues>& elevation,
                                                                 std::uint64_t cell_index,
                                                                 std::optional<double> own_elevation);

// The quad diagonal: true asks to split the quad P0 P1 P2 P3 (diagonals
// P0–P3 and P1–P2) along P1–P2. Midpoints A of P0–P3 and B of P1–P2,
// centroid C = (P3 + ((P0 + P1) + P2))·0.25; equal midpoints or A within
// the tolerance of C say no; otherwise yes when A lies farther from C than
// B (sums |z| + (|y| + |x|)). The operation order settles ties and is kept.
bool quad_split_along_p1_p2(const Point& p0, const Point& p1, const Point& p2, const Point& p3);

} // namespace tev_geometry
