#pragma once

// Point lists of GDAL sub-geometries for the readers. The handle is GDAL's
// OGRGeometryH (an opaque pointer), so this header needs no GDAL include.

#include <array>
#include <vector>

namespace tev_geometry::gdal_based {

using GdalPoint = std::array<double, 3>;

// Appends the points of sub-geometries start..end (exclusive) of `geometry`,
// one list per sub-geometry, in index order. A sub-geometry made of members
// itself (a polygon of a multipolygon, say) gives one list per member at any
// depth, depth first, instead of its own empty list; the walk keeps its own
// stack, so deep nesting costs no recursion. Sub-geometries stay owned by
// their parent. A null handle is a broken invariant.
void sub_geometry_points(void* geometry, int start, int end, std::vector<std::vector<GdalPoint>>& out);

// Every point list of `geometry`: its own points (points and curves), then
// those of its members as sub_geometry_points walks them. Curves (arcs,
// compound curves, curved polygons) are replaced by their linear form
// first. Answers whether the geometry was a polygon or a multi-polygon (of
// any dimension, curved ones too), whose lists are its rings.
bool geometry_points(void* geometry, std::vector<std::vector<GdalPoint>>& out);

} // namespace tev_geometry::gdal_based
