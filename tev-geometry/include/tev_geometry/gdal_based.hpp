#pragma once

// Point lists of GDAL sub-geometries for the readers. The handle is GDAL's
// OGRGeometryH (an opaque pointer), so this header needs no GDAL include.

#include <array>
#include <vector>

namespace tev_geometry::gdal_based {

using GdalPoint = std::array<double, 3>;

// Appends the points of sub-geometries start..end (exclusive) of `geometry`,
// one list per sub-geometry, in index order. Sub-geometries stay owned by
// their parent. A null handle is a broken invariant.
void sub_geometry_points(void* geometry, int start, int end, std::vector<std::vector<GdalPoint>>& out);

} // namespace tev_geometry::gdal_based
