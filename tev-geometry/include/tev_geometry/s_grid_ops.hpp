#pragma once

// Operations on structured grids: the live cells as a tetrahedral solid,
// the dead-cell mask, corner positions with split nodes honoured, the live
// node points and their box, the accessors writers take lists out with and
// the building operations readers fill a grid with. Also the test for
// degenerate tetrahedra of the solid conversions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator.hpp"

namespace tev_geometry::buffered_geometry::s_grid {

// Node and cell counts of a grid whose lists agree with its bounds: one
// point per node, four flag bytes per node, one value per cell in every
// cell-aligned column. Anything else is InvalidSGrid, e.g. "Invalid SGrid:
// 12 points for 16 nodes". Every operation below that reads by node or
// cell index checks this once at entry.
struct SGridSizes {
    std::array<std::uint64_t, 3> nodes_per_axis{};
    std::array<std::uint64_t, 3> cells_per_axis{};
    std::uint64_t nodes = 0;
    std::uint64_t cells = 0;
};
tev_helper::Result<SGridSizes> checked_sizes(const BufferedSGrid& grid);

// One byte per cell index: 1 dead (DEAD_CELL on the cell's lowest node), 0 live.
tev_helper::Result<std::vector<std::uint8_t>> dead_cells(const BufferedSGrid& grid);

// The position of corner `corner` (0–7) at an inside node: the first split
// node of that node shifting the corner, else the node's point.
Point corner_point(const BufferedSGrid& grid, std::uint8_t corner, const IndexPoint& node);

// The eight corners of a live cell in corner-id order; none for a dead one.
std::optional<std::array<Point, 8>> cell_corners(const BufferedSGrid& grid, std::uint64_t cell_index,
                                                 std::span<const std::uint8_t> dead_mask);

// The live cells as tetrahedra (six per cell around the 0–7 diagonal, or
// five, mirrored on every other cell), split conformingly: neighbouring
// cells cut their common face along the same diagonal. Unsplit nodes are
// shared, split corners get points of their own; with `with_props` each
// tetrahedron repeats its cell's values, and point-aligned properties are
// refused (InvalidSGridPropertyOutputType). The grid is consumed.
tev_helper::Result<BufferedGeometry> convert_to_solid(BufferedSGrid grid, bool with_props, bool six_tetrahedra);

// The listed cells (ascending cell numbers, u fastest; dead or not) as
// tetrahedra split as convert_to_solid splits them, without values: for
// ascending live cells, the solid convert_to_solid gives of the grid with
// every other cell dead, at a cost that follows the listed cells. A cell
// number past the grid's cells is InvalidSGrid.
tev_helper::Result<TetraMesh> cells_to_solid(const BufferedSGrid& grid, std::span<const std::uint64_t> cells,
                                             bool six_tetrahedra);

// The points of the live nodes in node order (a split node's destinations
// in place of its node's point).
tev_helper::Result<std::vector<Point>> live_points(const BufferedSGrid& grid);
// Axis-aligned box of the live points; all zeros without any.
tev_helper::Result<BoundingBox> bounding_box(const BufferedSGrid& grid);

// Moves the list out (copied when shared), leaving an empty one.
std::vector<Point> take_points(BufferedSGrid& grid);
// None, grid untouched, without split nodes; else the split nodes in order,
// leaving none behind.
std::optional<std::vector<FullSplitNode>> take_split_nodes(BufferedSGrid& grid);
std::optional<RegionFlags> take_region_flags(BufferedSGrid& grid);

// The split nodes' destinations, then the node points, each list passed to
// the transformation once as three coordinate lists. A failing list keeps
// its old coordinates (after a failure of the points the split nodes are
// already transformed).
tev_helper::Result<void> transform(BufferedSGrid& grid, const PointTransformation& transformation);

std::uint64_t push_point(BufferedSGrid& grid, const Point& p);
// (the node's vertex index, the new number of split nodes)
std::pair<std::uint64_t, std::uint64_t> add_split_node(BufferedSGrid& grid, FullSplitNode node);
// The face of that name and sidedness, appended (lists reserved for the
// hint) when there is none.
std::size_t split_face_index(BufferedSGrid& grid, std::string name, bool sided, std::size_t capacity);
// The face's new cell count; none for a face index past the faces.
std::optional<std::uint64_t> push_split_face_cell(BufferedSGrid& grid, std::size_t face, std::uint64_t cell_index,
                                                  SplitFaceDirection orientation);
// None without a flag store; the node's index; InvalidRegionFlags for a
// byte count other than the store's bytes per node.
tev_helper::Result<std::optional<std::uint64_t>> push_node_flags(BufferedSGrid& grid,
                                                                 std::span<const std::uint8_t> bytes);

// Capacity for exactly `additional` more points when short of it.
void reserve_points(BufferedPointSet& set, std::size_t additional);

// Duplicate map of the solid conversions: a repeated point → the surviving one.
using DuplicateMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// Fewer than four distinct corners after the duplicate map, a face without
// a plane, or a corner within `epsilon` of the plane through three others.
std::pair<bool, std::uint64_t> is_degenerate_tetrahedron(std::span<const Point> points, const DuplicateMap& duplicates,
                                                         double epsilon, std::uint64_t tetrahedron,
                                                         const std::array<std::uint64_t, 4>& corners);

} // namespace tev_geometry::buffered_geometry::s_grid

namespace tev_geometry::buffered_geometry::mesh {

// Wraps both lists as the mesh's own; no validation.
template <typename P>
BufferedMesh<P> from_segments(CommonData metadata, std::vector<Point> points, std::vector<P> primitives) {
    return BufferedMesh<P>::from_parts(std::move(metadata), std::move(points), std::move(primitives));
}

// Later points that repeat an earlier one (coordinates by float equality,
// ±0 alike, NaN never), mapped to the surviving earlier point; with
// `with_props` only when every per-point value agrees too.
template <typename P>
s_grid::DuplicateMap dedup_points(const BufferedMesh<P>& mesh, bool with_props);

// The outer surface of a tetrahedral solid: faces of exactly one regular
// tetrahedron, or of no regular and at least two degenerate ones. With
// `dedup_points` the used points once each, else three points per face.
// Every per-tetrahedron column gets exactly one value per triangle (the
// regular tetrahedron's, else the first recorded). Columns whose length
// does not fit their alignment: "Property {name} has {n} values for {m} rows".
tev_helper::Result<TinMesh> extract_hull_surface(const TetraMesh& solid, bool dedup_points, bool with_props);

// Every face of every regular tetrahedron (shared faces twice, once from
// each side), points deduplicated, values carried. The solid is consumed.
tev_helper::Result<TinMesh> dedup_and_rebuild(TetraMesh solid);

} // namespace tev_geometry::buffered_geometry::mesh
