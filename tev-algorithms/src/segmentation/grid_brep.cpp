/*
 * Picks the grid out of a feature and cuts it into one surface mesh per colormap class, either by
 * region membership or by property value. feature_grid() wraps the grid behind the SegmentableGrid
 * interface, and segment_by_colormap() then works without knowing which kind it has.
 */
#include "tev_algorithms/segmentation/grid_brep.hpp"

#include <algorithm>

namespace tev_algorithms::segmentation::brep {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::TinMesh;

tev_helper::Result<std::unique_ptr<SegmentableGrid>> feature_grid(const BufferedGeometry& feature) {
    const auto* collection = feature.get_if<GeometryKind::SubdividedGeometry>();
    if (collection == nullptr) return tev_helper::fail("Expected a subdivided geometry");
    if (collection->parts.empty()) return tev_helper::fail("Expected a sgrid");
    // The last part alone decides: a grid earlier in the collection is not looked for.
    const BufferedGeometry& last = collection->parts.back();
    std::unique_ptr<SegmentableGrid> grid;
    if (const auto* s = last.get_if<GeometryKind::SGrid>()) {
        grid = segmentable(*s);
    } else if (const auto* v = last.get_if<GeometryKind::Voxet>()) {
        grid = segmentable(*v);
    } else if (const auto* c = last.get_if<GeometryKind::Segy3D>()) {
        // A SEG-Y cube is laid out as a regular grid.
        grid = segmentable(*c);
    }
    if (!grid) return tev_helper::fail("Expected a sgrid");
    return grid;
}

namespace {

std::vector<TinMesh> without_empty(std::vector<TinMesh> meshes) {
    // A mesh needs both points and primitives to be kept, so the result may hold fewer meshes than
    // the colormap has classes.
    std::erase_if(meshes, [](const TinMesh& m) { return m.points.empty() || m.primitives.empty(); });
    return meshes;
}

} // namespace

tev_helper::Result<std::vector<TinMesh>> segment_by_colormap(const SegmentableGrid& grid, tev_geometry::Colormap colormap,
                                                             bool by_regions) {
    if (by_regions) {
        auto meshes = grid.convert_to_region_isofaces(std::move(colormap));
        if (!meshes) return std::unexpected(std::move(meshes.error()));
        return without_empty(std::move(*meshes));
    }
    auto meshes = grid.convert_to_property_isofaces(std::move(colormap), true, kPropertyVertexRatio);
    if (!meshes) return std::unexpected(std::move(meshes.error()));
    // Success with an empty optional means the extraction gave up under the vertex ratio; here
    // that becomes an error.
    if (!*meshes) return tev_helper::fail("Unsupported segmentation for fuzzy grid");
    return without_empty(std::move(**meshes));
}

} // namespace tev_algorithms::segmentation::brep
