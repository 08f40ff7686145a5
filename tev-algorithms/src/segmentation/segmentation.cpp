/*
 * Turns the border faces of a grid into a triangle mesh and puts both grid kinds behind one
 * runtime interface. A mode picks a matcher in convert; the shared engine offers it faces, match
 * names a target for the ones to keep, and add_face writes those into the matcher's builder, whose
 * mesh becomes the result. segment_grid takes the mode as a plain number and checks it first,
 * while GridAdapter reaches the same conversions, and the slice and iso-face ones, through virtual
 * calls. Grids whose view is not structured get an error from convert instead of a mesh.
 */
#include "tev_algorithms/segmentation.hpp"

#include <unordered_set>

#include "tev_geometry/error.hpp"

namespace tev_algorithms::segmentation {

namespace c = common;
using tev_geometry::GeometryKind;
using tev_geometry::TinMesh;
using tev_geometry::Point;
using tev_geometry::Triangle;

tev_helper::Result<MeshMode> mesh_mode(int number) {
    switch (number) {
    case 0: return MeshMode::SharedVertices;
    case 1: return MeshMode::SeparateVertices;
    case 2: return MeshMode::LowerWSurface;
    default: return tev_helper::failf("Unknown mesh mode: {}", number);
    }
}

namespace {

// Keeps every face that passes the boundary test.
struct BoundaryMatcher {
    static constexpr bool kBoundaryOnly = true;
    c::MeshBuilder<Triangle> builder;

    void setup_properties(const tev_geometry::PropertyList& props) { c::setup_property_columns(builder, props); }
    // There is a single output mesh, so the target is a constant 0 and add_face can ignore it.
    void match(const c::FaceRecord& r, c::Targets& t) const {
        if (r.boundary) t.push(0);
    }
    // Returning false lets the conversion run on to the end; finish in convert relies on that, as
    // it demands a filled outcome.
    bool add_face(c::CellFace face, std::uint64_t /*target*/, const std::array<Point, 4>& p, c::FaceValues&& values) {
        c::emit_quad(face, builder, p, std::move(values), nullptr, builder.sharing);
        return false;
    }
};

// Keeps, per (u, v) column, the first lower-w face that passes the
// boundary test; cells come in ascending w, so that is the lowest.
struct LowerWMatcher {
    static constexpr bool kBoundaryOnly = true;
    c::MeshBuilder<Triangle> builder;
    // Columns that already gave a face. This makes match stateful and dependent on the order in
    // which cells arrive.
    std::unordered_set<std::uint64_t> columns;
    tev_geometry::GridBound cells;
    std::array<std::uint64_t, 3> extents{};

    void setup_properties(const tev_geometry::PropertyList& props) { c::setup_property_columns(builder, props); }
    void match(const c::FaceRecord& r, c::Targets& t) {
        // Both tests come before the insert, so an inner lower-w face does not claim its column
        // and a later border face of that column can still be kept.
        if (r.face != c::CellFace::WMinus || !r.boundary) return;
        // Offsets from the lower bound give each column its own number, with extents[0] as row
        // stride. With lower (10, 5) and extents[0] = 4, cell (12, 6) gives 2 + 4 * 1 = 6.
        const std::uint64_t column = static_cast<std::uint64_t>(r.cell.x - cells.lower.x) +
                                     extents[0] * static_cast<std::uint64_t>(r.cell.y - cells.lower.y);
        // insert reports true just for the first face of a column; later ones push no target.
        if (columns.insert(column).second) t.push(0);
    }
    bool add_face(c::CellFace face, std::uint64_t /*target*/, const std::array<Point, 4>& p, c::FaceValues&& values) {
        c::emit_quad(face, builder, p, std::move(values), nullptr, true);
        return false;
    }
};

template <typename View>
tev_helper::Result<BufferedGeometry> convert(const View& grid, bool with_properties, MeshMode mode) {
    auto span = TEV_INFO_SPAN("tev_algorithms::segmentation", "convert_to_mesh");
    auto entered = span.enter();
    // A structured grid without node flags has every node valid, and the
    // engine finds its border from the bounds. A regular grid has no border
    // or cut faces at all: an empty surface would pass for a grid without
    // boundary.
    if constexpr (!View::is_structured()) {
        // The code below is not in an else branch, so it is still instantiated for this kind of
        // view and must compile for it.
        return tev_helper::fail("Invalid regular grid: no node flags to find its boundary faces");
    }
    const auto& meta = grid.metadata();
    // Only the grid's descriptive data is carried over here; the property columns come from the
    // matcher's setup_properties.
    TinMesh mesh = TinMesh::new_empty(meta.name, meta.origin, {}, meta.attributes, meta.temporal_z_axis);
    // Generic because the two matchers give different outcome types. It unwraps two layers: an
    // error is passed on to the caller, while an empty optional counts as a programming error.
    auto finish = [](auto outcome) -> tev_helper::Result<BufferedGeometry> {
        if (!outcome) return std::unexpected(outcome.error());
        tev_helper::invariant(outcome->has_value(), "We do not break the conversion");
        return BufferedGeometry::make<GeometryKind::Tin>(std::move((*outcome)->builder.mesh));
    };
    if (mode == MeshMode::LowerWSurface) {
        const auto cells = grid.cell_bounds();
        // The initializers follow the field order of LowerWMatcher. The column set starts empty,
        // and the same bounds supply both the origin and the stride of the column numbers.
        LowerWMatcher m{c::MeshBuilder<Triangle>(std::move(mesh), true), {}, cells, c::bound_extents(cells)};
        return finish(c::convert_to_mesh_with_matcher(grid, with_properties, std::move(m)));
    }
    // SharedVertices is the one mode that turns sharing on here; SeparateVertices passes false.
    BoundaryMatcher m{c::MeshBuilder<Triangle>(std::move(mesh), mode == MeshMode::SharedVertices)};
    return finish(c::convert_to_mesh_with_matcher(grid, with_properties, std::move(m)));
}

// Ties a view type fixed at compile time to the virtual SegmentableGrid interface. Queries are
// answered by the stored view, while conversions pass view_.grid() on to the overloads for that
// grid type.
template <typename View, typename Grid>
class GridAdapter final : public SegmentableGrid {
public:
    explicit GridAdapter(const Grid& g) : view_(g) {}
    tev_helper::Result<std::optional<std::vector<std::uint8_t>>> dead_cells() const override {
        // With if constexpr, a view that is not structured needs no dead_cells of its own. It
        // yields a successful result holding an empty optional, not an error.
        if constexpr (View::is_structured()) {
            return view_.dead_cells();
        } else {
            return std::optional<std::vector<std::uint8_t>>{};
        }
    }
    tev_geometry::GridBound node_bounds() const override { return view_.node_bounds(); }
    tev_geometry::GridBound cell_bounds() const override { return view_.cell_bounds(); }
    std::optional<std::span<const std::uint8_t>> node_flag_bytes() const override { return view_.node_flag_bytes(); }
    tev_geometry::Point vertex_position(std::uint64_t node, std::uint8_t k) const override {
        return view_.vertex_position(node, k);
    }
    const tev_geometry::CommonData& metadata() const override { return view_.metadata(); }
    tev_geometry::GridPropertyAlignment property_alignment() const override { return view_.property_alignment(); }
    bool is_structured() const override { return View::is_structured(); }
    const std::optional<tev_geometry::RegionFlags>& region_flags() const override { return view_.region_flags(); }
    bool is_regular() const override { return !View::is_structured(); }
    tev_helper::Result<uvw_slices::SliceGenerator> convert_to_meshes(
        tev_geometry::Colormap colormap, uvw_slices::UvwSlicesConfig config) const override {
        return uvw_slices::convert_to_meshes(view_.grid(), std::move(colormap), config);
    }
    tev_helper::Result<BufferedGeometry> convert_to_mesh_shared(bool with_properties) const override {
        // This and the two conversions below end in convert, so a view that is not structured
        // returns its error here.
        return convert_to_mesh(view_.grid(), with_properties, MeshMode::SharedVertices);
    }
    tev_helper::Result<BufferedGeometry> convert_to_mesh_separate(bool with_properties) const override {
        return convert_to_mesh(view_.grid(), with_properties, MeshMode::SeparateVertices);
    }
    tev_helper::Result<BufferedGeometry> convert_to_mesh_lower_w(bool with_properties) const override {
        return convert_to_mesh(view_.grid(), with_properties, MeshMode::LowerWSurface);
    }

    tev_helper::Result<std::optional<iso_faces::FacesAndCages>> property_isofaces_with_line_cages(
        tev_geometry::Colormap colormap, bool has_ratio, float vertex_ratio) const override {
        // The flag after the colormap chooses between properties (false) and regions (true).
        return iso_faces::convert_to_isofaces_with_line_cages(view_.grid(), std::move(colormap), false, has_ratio,
                                                              vertex_ratio);
    }
    tev_helper::Result<iso_faces::FacesAndCages> region_isofaces_with_line_cages(
        tev_geometry::Colormap colormap) const override {
        // has_ratio is false, so the 0.0F only fills the parameter. An empty optional is tied to a
        // vertex ratio, which is why the invariant below may rule it out; passing a ratio here
        // would break that.
        auto r = iso_faces::convert_to_isofaces_with_line_cages(view_.grid(), std::move(colormap), true, false, 0.0F);
        if (!r) return std::unexpected(r.error());
        tev_helper::invariant(r->has_value(), "We pass no vertex_ratio above, so this cannot be none");
        // The first star opens the result, the second the optional.
        return std::move(**r);
    }
    tev_helper::Result<std::optional<std::vector<tev_geometry::TinMesh>>> convert_to_property_isofaces(
        tev_geometry::Colormap colormap, bool has_ratio, float vertex_ratio) const override {
        return iso_faces::convert_to_property_isofaces(view_.grid(), std::move(colormap), has_ratio, vertex_ratio);
    }
    tev_helper::Result<std::vector<tev_geometry::TinMesh>> convert_to_region_isofaces(
        tev_geometry::Colormap colormap) const override {
        return iso_faces::convert_to_region_isofaces(view_.grid(), std::move(colormap));
    }

private:
    View view_;
};

} // namespace

tev_helper::Result<BufferedGeometry> convert_to_mesh(const BufferedSGrid& grid, bool with_properties, MeshMode mode) {
    return convert(c::SGridView(grid), with_properties, mode);
}
tev_helper::Result<BufferedGeometry> convert_to_mesh(const BufferedVoxet& grid, bool with_properties, MeshMode mode) {
    return convert(c::VoxetView(grid), with_properties, mode);
}

tev_helper::Result<BufferedGeometry> segment_grid(const BufferedSGrid& grid, bool with_properties, int mode) {
    auto m = mesh_mode(mode);
    // An unknown number ends here, before any work on the grid.
    if (!m) return std::unexpected(m.error());
    return convert_to_mesh(grid, with_properties, *m);
}
tev_helper::Result<BufferedGeometry> segment_grid(const BufferedVoxet& grid, bool with_properties, int mode) {
    auto m = mesh_mode(mode);
    if (!m) return std::unexpected(m.error());
    return convert_to_mesh(grid, with_properties, *m);
}

std::unique_ptr<SegmentableGrid> segmentable(const BufferedSGrid& grid) {
    return std::make_unique<GridAdapter<c::SGridView, BufferedSGrid>>(grid);
}
std::unique_ptr<SegmentableGrid> segmentable(const BufferedVoxet& grid) {
    return std::make_unique<GridAdapter<c::VoxetView, BufferedVoxet>>(grid);
}
// Gives nullptr for a geometry that is neither of the two grid kinds, so callers must test the
// pointer.
std::unique_ptr<SegmentableGrid> segmentable(const BufferedGeometry& geometry) {
    if (const auto* s = geometry.get_if<GeometryKind::SGrid>()) return segmentable(*s);
    if (const auto* v = geometry.get_if<GeometryKind::Voxet>()) return segmentable(*v);
    return nullptr;
}

} // namespace tev_algorithms::segmentation
