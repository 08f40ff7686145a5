#pragma once

// Property sections: a surface cut into pieces by the cells of a structured
// grid, each piece tagged with its cell, so that a writer can colour it
// with that cell's values.

#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/section_triangle.hpp"

namespace tev_intersection::property_sections::horizontal {

// The pieces of `surface`, moved down by `height`, inside the grid's
// included cells, in the surface's triangle order (the pieces of one
// triangle in the order its candidate cells are met in the cells' R-tree).
//
// Per triangle and candidate cell: the points where the cell's edges and
// face diagonals meet the triangle, where the triangle's edges meet the
// cell's face triangles, and the triangle's corners inside the cell, taken
// as 2-D points, ordered by angle around the lowest, consecutive repeats
// merged, lifted back onto the triangle's plane and fan-triangulated; fan
// triangles with twice their area below 0.1 are dropped.
//
// What gives no pieces: a degenerate triangle, a vertical one (its plane
// cannot carry 2-D points back up, and the grid's sides are not what a
// horizontal section shows), a triangle with a coordinate that is not a
// number, and cells that are excluded or whose corners are not all numbers.
//
// The triangles are spread over the data-parallel pool; the grid, the
// surface and the tree are only read. A grid whose lists disagree with its
// bounds fails with InvalidSGrid before any work.
tev_helper::Result<std::vector<SectionTriangle>> surface_section(const tev_geometry::BufferedSGrid& grid,
                                             const tev_geometry::TinMesh& surface, double height);

} // namespace tev_intersection::property_sections::horizontal
