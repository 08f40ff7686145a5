#pragma once

// Conversions and operations on buffered geometry that writers use when
// their format cannot hold a kind as it is: elevation grids become TINs,
// voxets become grid slices, multi-lines become chains and polylines.

#include <array>
#include <optional>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_geometry::buffered_geometry {

// The triangulated surface of an elevation grid: vertex (i, j) at its
// sample, origin + (lower.i + i + ½)·u + (lower.j + j + ½)·v (+ ½·w) in x
// and y, with its height as z; missing heights leave holes. The
// properties, one value per position, keep the values of present
// positions. The grid is consumed.
tev_helper::Result<BufferedGeometry> convert_to_tin(BufferedVoxet grid);

// The box a grid occupies; for an elevation grid its z range spans the
// present heights (tilted u or v axes: InvalidElevationGrid).
using GridBox = BoundingBox;
tev_helper::Result<GridBox> cell_geometry(const GridBound& bounds, const GridOrientation& orientation,
                                          const Point& origin, const std::optional<ElevationValues>& elevation);

// Moves the region flags out, leaving the grid without them.
std::optional<RegionFlags> take_region_flags(BufferedVoxet& grid);

namespace grid_slices {

struct SliceMeshes {
    TinMesh slab;        // closed box around the first cell layer: 8 points, 12 triangles
    TinMesh plane;       // quad through that layer's cell centres: 4 points, 2 triangles
    LineMesh grid_lines; // the layer's cell edges
    std::vector<ColorNoAlpha> slab_colors;
    std::vector<ColorNoAlpha> plane_colors;
};

struct GridSlices {
    // Across w (k = 0..1), across v (j = 0..1), across u (i = 0..1).
    std::array<SliceMeshes, 3> slices;
    GridOrientation orientation;
    Point offset;
    IndexPoint cell_counts; // upper − lower per axis
};

// The three one-cell slabs of a voxet at its lower faces, for viewers that
// move them through the grid. Elevation grids are refused. The colour map
// does not change the result. The grid is consumed.
tev_helper::Result<GridSlices> convert_to_meshes(BufferedVoxet grid, const Colormap* colormap = nullptr);

} // namespace grid_slices

namespace mesh {

// Consecutive stored segments joined end to start, as point lists.
std::vector<std::vector<Point>> linestrings(const LineMesh& lines);

// Reorders (and reverses where needed) the segments into runs in which each
// segment's end is the next one's start, carrying the per-segment property
// values along. Points and per-point values stay.
void connect_line_segments(LineMesh& lines);

// One point set per connected polyline, with the per-point values; the
// per-segment values are dropped.
tev_helper::Result<std::vector<BufferedPointSet>> multiline_to_polylines(LineMesh lines);

} // namespace mesh
} // namespace tev_geometry::buffered_geometry
