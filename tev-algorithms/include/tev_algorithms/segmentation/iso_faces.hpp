#pragma once

// Iso faces: closed surfaces around the regions of a grid (region flags)
// or around the cells of each colour-map class of one cell property. Each
// group becomes one triangle mesh (the class meshes in class order, the
// no-data mesh last), optionally with a line cage of its face outlines.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tev_algorithms/segmentation/common.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_algorithms::segmentation {

// The attributes every iso-face mesh carries over from its grid: the
// grid's own, without its colour and without the per-class tables
// ("colormap_…_attributes"), followed by the colour map's name and the
// matched property's name.
tev_geometry::AttributeList carry_attributes(const tev_geometry::AttributeList& grid_attributes,
                                             std::string_view colormap_name, std::string_view property_name);

} // namespace tev_algorithms::segmentation

namespace tev_algorithms::segmentation::iso_faces {

using tev_geometry::BufferedSGrid;
using tev_geometry::BufferedVoxet;
using tev_geometry::Colormap;
using tev_geometry::LineMesh;
using tev_geometry::TinMesh;

enum class MatchMode : std::uint8_t { Property = 0, RegionFlags = 1 };

// The meshes to fill and how: one face mesh per class plus the no-data
// mesh, their line cages when asked for, and the vertex budget.
struct IsoFacePlan {
    MatchMode mode = MatchMode::Property;
    std::size_t property_index = 0;
    Colormap colormap;
    std::optional<std::uint64_t> budget;
    std::uint64_t counter = 0;
    std::vector<common::MeshBuilder<tev_geometry::Triangle>> faces;
    std::optional<std::vector<common::MeshBuilder<tev_geometry::LineSegment>>> cages;
};

// The face-vertex limit for a grid of `nodes` nodes: about ratio × nodes
// for grids well above a million nodes, none (the largest u64) for
// smaller ones; the ratio is clamped to [0, 1], NaN counting as 0.
std::uint64_t vertex_budget(std::uint64_t nodes, float ratio);

tev_helper::Result<IsoFacePlan> build_iso_face_plan(Colormap colormap, const BufferedSGrid& grid, bool line_cages,
                                                    bool region_mode, std::optional<float> vertex_ratio);
tev_helper::Result<IsoFacePlan> build_iso_face_plan(Colormap colormap, const BufferedVoxet& grid, bool line_cages,
                                                    bool region_mode, std::optional<float> vertex_ratio);

struct FacesAndCages {
    std::vector<TinMesh> faces;
    std::vector<LineMesh> cages;
};

// The non-empty face meshes, in plan order.
tev_helper::Result<std::vector<TinMesh>> convert_to_region_isofaces(const BufferedSGrid& grid, Colormap colormap);
tev_helper::Result<std::vector<TinMesh>> convert_to_region_isofaces(const BufferedVoxet& grid, Colormap colormap);
// None when the vertex budget was exceeded.
tev_helper::Result<std::optional<std::vector<TinMesh>>> convert_to_property_isofaces(const BufferedSGrid& grid,
                                                                                     Colormap colormap, bool has_ratio,
                                                                                     float vertex_ratio);
tev_helper::Result<std::optional<std::vector<TinMesh>>> convert_to_property_isofaces(const BufferedVoxet& grid,
                                                                                     Colormap colormap, bool has_ratio,
                                                                                     float vertex_ratio);
// Face meshes and cages, each list filtered for emptiness on its own.
tev_helper::Result<std::optional<FacesAndCages>> convert_to_isofaces_with_line_cages(const BufferedSGrid& grid,
                                                                                     Colormap colormap,
                                                                                     bool region_mode, bool has_ratio,
                                                                                     float vertex_ratio);
tev_helper::Result<std::optional<FacesAndCages>> convert_to_isofaces_with_line_cages(const BufferedVoxet& grid,
                                                                                     Colormap colormap,
                                                                                     bool region_mode, bool has_ratio,
                                                                                     float vertex_ratio);

} // namespace tev_algorithms::segmentation::iso_faces
