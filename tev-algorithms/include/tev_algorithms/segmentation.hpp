#pragma once

// Grid segmentation: a structured or regular grid becomes the triangle
// mesh of its boundary and fault-cut faces (`convert_to_mesh`), and every
// grid is reachable through the one `SegmentableGrid` interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tev_algorithms/segmentation/common.hpp"
#include "tev_algorithms/segmentation/iso_faces.hpp"
#include "tev_algorithms/segmentation/uvw_slices.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_algorithms::segmentation {

using tev_geometry::BufferedGeometry;
using tev_geometry::BufferedSGrid;
using tev_geometry::BufferedVoxet;

// Which faces become the mesh, and whether their corners are shared.
enum class MeshMode : std::uint8_t {
    // Every boundary face; a corner point stored once per face direction.
    SharedVertices = 0,
    // Every boundary face with corner points of its own.
    SeparateVertices = 1,
    // Per (u, v) column the lowest boundary face on a cell's lower-w side.
    LowerWSurface = 2,
};
// The mode of its number; "Unknown mesh mode: {n}" for another number.
tev_helper::Result<MeshMode> mesh_mode(int number);

// The boundary surface of a grid as a TIN: faces on the grid's border, on
// the border of dead cells or on a fault cut, wound away from their cells.
// A grid without node flags has no boundary information and is refused.
tev_helper::Result<BufferedGeometry> convert_to_mesh(const BufferedSGrid& grid, bool with_properties, MeshMode mode);
tev_helper::Result<BufferedGeometry> convert_to_mesh(const BufferedVoxet& grid, bool with_properties, MeshMode mode);

// The writers' entry: `convert_to_mesh` with the mode by number (2 is the
// lower-w surface).
tev_helper::Result<BufferedGeometry> segment_grid(const BufferedSGrid& grid, bool with_properties, int mode);
tev_helper::Result<BufferedGeometry> segment_grid(const BufferedVoxet& grid, bool with_properties, int mode);

// The grid facts and conversions the segmentation and the writers use,
// alike for structured and regular grids.
class SegmentableGrid {
public:
    virtual ~SegmentableGrid() = default;
    // One byte per cell (u fastest), 1 = dead; none for a regular grid.
    [[nodiscard]] virtual tev_helper::Result<std::optional<std::vector<std::uint8_t>>> dead_cells() const = 0;
    [[nodiscard]] virtual tev_geometry::GridBound node_bounds() const = 0;
    [[nodiscard]] virtual tev_geometry::GridBound cell_bounds() const = 0;
    [[nodiscard]] virtual std::optional<std::span<const std::uint8_t>> node_flag_bytes() const = 0;
    // Corner k (0–7) of a cell at this node; the node must lie inside.
    [[nodiscard]] virtual tev_geometry::Point vertex_position(std::uint64_t node, std::uint8_t k) const = 0;
    [[nodiscard]] virtual const tev_geometry::CommonData& metadata() const = 0;
    [[nodiscard]] virtual tev_geometry::GridPropertyAlignment property_alignment() const = 0;
    [[nodiscard]] virtual bool is_structured() const = 0;
    [[nodiscard]] virtual const std::optional<tev_geometry::RegionFlags>& region_flags() const = 0;
    [[nodiscard]] virtual bool is_regular() const = 0;
    // The u/v/w slice generator (see uvw_slices.hpp).
    [[nodiscard]] virtual tev_helper::Result<uvw_slices::SliceGenerator> convert_to_meshes(
        tev_geometry::Colormap colormap, uvw_slices::UvwSlicesConfig config) const = 0;
    [[nodiscard]] virtual tev_helper::Result<BufferedGeometry> convert_to_mesh_shared(bool with_properties) const = 0;
    [[nodiscard]] virtual tev_helper::Result<BufferedGeometry> convert_to_mesh_separate(bool with_properties) const = 0;
    [[nodiscard]] virtual tev_helper::Result<BufferedGeometry> convert_to_mesh_lower_w(bool with_properties) const = 0;
    // Iso faces (see iso_faces.hpp); the region form without a vertex
    // ratio always has a result.
    [[nodiscard]] virtual tev_helper::Result<std::optional<iso_faces::FacesAndCages>> property_isofaces_with_line_cages(
        tev_geometry::Colormap colormap, bool has_ratio, float vertex_ratio) const = 0;
    [[nodiscard]] virtual tev_helper::Result<iso_faces::FacesAndCages> region_isofaces_with_line_cages(
        tev_geometry::Colormap colormap) const = 0;
    [[nodiscard]] virtual tev_helper::Result<std::optional<std::vector<tev_geometry::TinMesh>>>
    convert_to_property_isofaces(tev_geometry::Colormap colormap, bool has_ratio, float vertex_ratio) const = 0;
    [[nodiscard]] virtual tev_helper::Result<std::vector<tev_geometry::TinMesh>> convert_to_region_isofaces(
        tev_geometry::Colormap colormap) const = 0;
};

// The interface over a grid geometry: Voxet selects the regular grid,
// SGrid the structured one; other kinds have none. The geometry must
// outlive the returned object.
std::unique_ptr<SegmentableGrid> segmentable(const BufferedGeometry& geometry);
std::unique_ptr<SegmentableGrid> segmentable(const BufferedSGrid& grid);
std::unique_ptr<SegmentableGrid> segmentable(const BufferedVoxet& grid);

} // namespace tev_algorithms::segmentation
