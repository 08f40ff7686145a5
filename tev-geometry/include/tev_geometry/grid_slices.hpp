#pragma once

// One cell of a grid slice (a 2-D lattice of points in a drawing plane,
// one optional value per point) turned into at most two triangles whose
// corners carry a position and the value.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tev_geometry/common/property_container_types.hpp"

namespace tev_geometry {

struct SliceLattice {
    std::array<double, 2> origin{};
    std::array<double, 2> u{};
    std::array<double, 2> v{};
    std::uint64_t nu = 0;  // points along u
};

struct ClipBox {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// (x, y, value)
using SliceCorner = std::array<double, 3>;
using SliceTriangle = std::array<SliceCorner, 3>;

// Cell (i, j) with 0 ≤ i < nu − 1 and 0 ≤ j < nv − 1. Corners without a
// value are left out; three corners give one triangle, four two (split by
// the quad diagonal rule). A clip box drops cells entirely beyond one of
// its sides. A value row beyond the column stops the task.
std::vector<SliceTriangle> grid_slice_cell_triangles(const SliceLattice& lattice, std::uint64_t i, std::uint64_t j,
                                                     const BufferedPropertyValues<double>& values,
                                                     const std::optional<ClipBox>& clip);

} // namespace tev_geometry
