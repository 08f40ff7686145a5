#pragma once

// The vocabulary the section code shares: one piece of a surface section and
// the tolerance below which a value counts as zero.

#include <cstdint>

#include "tev_geometryhelper/types.hpp"

namespace tev_intersection {

using tev_geometryhelper::types::Point;

// The machine epsilon of f64: a value at most this far from zero is zero,
// and a determinant below it in absolute value means "parallel".
inline constexpr double kEpsilon = 2.220446049250313e-16;

inline bool approximately_zero(double v) { return v <= kEpsilon && v >= -kEpsilon; }

// One piece of a surface cut by a structured grid: three corners and the
// index of the grid cell the piece lies in (the cell's place in the grid's
// cell order, u fastest, excluded cells counted).
struct SectionTriangle {
    Point a;
    Point b;
    Point c;
    std::uint64_t cell_index = 0;

    friend bool operator==(const SectionTriangle&, const SectionTriangle&) = default;
};

} // namespace tev_intersection
