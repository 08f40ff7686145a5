#pragma once

// A downloaded grid feature as a boundary representation: the grid is the
// last part of the feature's collection, and it is cut into closed
// triangulated iso faces, one mesh per region or per colour-map class.
//
// The two steps are apart so that a caller can refuse a feature before it
// spends a server call on the colour map.

#include <memory>
#include <vector>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_algorithms::segmentation::brep {

// The vertex ratio of the property segmentation: a class surface may use
// about half as many vertices as the grid has nodes before the grid counts
// as too fragmented to be cut by its property.
inline constexpr float kPropertyVertexRatio = 0.5F;

// The grid of a downloaded feature: the last part of a SubdividedGeometry,
// which must be an SGrid (structured) or a Voxet or Segy3D grid (regular).
// Earlier parts are not looked at. "Expected a subdivided geometry" for
// any other geometry, "Expected a sgrid" for no part or another last part.
// The returned view borrows `feature`.
tev_helper::Result<std::unique_ptr<SegmentableGrid>> feature_grid(const tev_geometry::BufferedGeometry& feature);

// The closed surfaces of the grid: by its regions when `by_regions`, else
// by the colour map's classes of the property the map's pattern selects.
// Meshes without points or triangles are left out, so the list may be
// empty. A property segmentation that runs over its vertex budget fails
// with "Unsupported segmentation for fuzzy grid".
tev_helper::Result<std::vector<tev_geometry::TinMesh>> segment_by_colormap(const SegmentableGrid& grid,
                                                                           tev_geometry::Colormap colormap,
                                                                           bool by_regions);

} // namespace tev_algorithms::segmentation::brep
