/*
 * Writes one geometry for the web viewer along a path chosen by its kind. Point sets and lines go
 * to the continuous writer; triangle meshes, elevation grids and tetrahedra become progressive
 * meshes; regular and structured grids are written as grid data. write_single_geometry makes the
 * choice, and for a profile or subdivided geometry it merges or groups the parts and then calls
 * itself or write_groups. SingleWrite carries the settings down, and its part_token shapes file
 * names and decides whether a mesh hands back a record. A success with an empty optional means
 * that the caller has nothing to record; serialize_subgeometry_record turns a filled one into
 * JSON.
 */
#include "tev_writers/tev_web/single.hpp"

#include "tev_writers/tev_web/collection.hpp"

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_helper/log.hpp"

namespace tev_writers::tev_web {

namespace {
// "Nothing to record", built in place: destroying a returned temporary of
// this type sets off GCC 12's false "may be used uninitialized".
tev_helper::Result<std::optional<SubGeometryRecord>> no_record() {
    // std::in_place picks the success side of the Result and builds an empty optional there, so
    // the caller sees a write that ended well.
    return tev_helper::Result<std::optional<SubGeometryRecord>>(std::in_place);
}
} // namespace

namespace single_detail {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_helper::Result;
using Written = Result<std::optional<SubGeometryRecord>>;

constexpr std::string_view kSingleTarget = "tev_writers::tev_web";

// A triangle mesh as one progressive mesh; a collection part hands its
// tiles back as its record.
Written write_mesh_pop(file_writer::FileWriter& files, const tev_geometry::TinMesh& mesh, const SingleWrite& how,
                       std::uint64_t limit) {
    PopWrite pop;
    pop.texture_path = how.texture_path;
    pop.srs_code = how.srs_code;
    pop.tiling_limit = limit;
    // Without a token the mesh is not part of a collection: the name, the collector, the attribute
    // file, the aliases and the styles keep their defaults.
    if (!how.part_token) {
        if (auto r = write_pop_geometry(files, mesh, pop); !r) return std::unexpected(std::move(r.error()));
        return no_record();
    }
    SubGeometryPop record;
    pop.name = "_" + *how.part_token;
    // The collector points into the local `record`, so `record` may be moved only after
    // write_pop_geometry has returned.
    pop.collector = &record.records;
    pop.attribute_file = how.attribute_file;
    pop.aliases = how.aliases;
    pop.styles = how.styles;
    if (auto r = write_pop_geometry(files, mesh, pop); !r) return std::unexpected(std::move(r.error()));
    return std::optional<SubGeometryRecord>(std::move(record));
}

// A tetrahedral mesh: its hull surface (its own index file, no attributes),
// then every face of its tetrahedra.
Written write_tetrahedral(file_writer::FileWriter& files, const tev_geometry::TetraMesh& solid, const SingleWrite& how) {
    auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(solid, true, false);
    if (!hull) return std::unexpected(std::move(hull.error()));
    // No collector is set for the hull, so its tiles do not enter the part's record; that lists
    // only the faces written at the end.
    PopWrite pop;
    pop.texture_path = how.texture_path;
    pop.srs_code = how.srs_code;
    // The name keeps the hull's files apart from those of the faces: with the token "7" the hull
    // is "_hull_7" and the faces are "_7".
    pop.name = how.part_token ? "_hull_" + *how.part_token : std::string("_hull");
    if (auto r = write_pop_geometry(files, *hull, pop); !r) return std::unexpected(std::move(r.error()));
    auto faces = tev_geometry::buffered_geometry::mesh::dedup_and_rebuild(solid);
    if (!faces) return std::unexpected(std::move(faces.error()));
    // The faces share the path of a plain triangle mesh but are tiled by a limit of their own.
    return write_mesh_pop(files, *faces, how, kPopTetraFaceVertexLimit);
}

// A structured grid: its surface sections, its grid data, and the
// progressive mesh of its segmentation. No record, also as a part.
Written write_sgrid(file_writer::FileWriter& files, const tev_geometry::BufferedSGrid& grid, const SingleWrite& how) {
    const GridNames names{how.part_token};
    // A null pointer means that no sections are wanted, and section_count then has no effect.
    if (how.section_colourings != nullptr) {
        if (auto r = sgrid::write_sgrid_surface_sections(files, grid, *how.section_colourings, how.section_count, names);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    // The progressive mesh writes positions only, so the faces' property
    // values are not gathered.
    auto segmented = tev_algorithms::segmentation::segment_grid(grid, false, 1);
    // The segmentation is done before the grid data is written, so a grid that cannot be segmented
    // ends here with no grid data begun.
    if (!segmented) return std::unexpected(std::move(segmented.error()));
    if (auto r = sgrid::write_sgrid_binary_data(files, grid, names); !r) return std::unexpected(std::move(r.error()));
    // A segmentation that is not a triangle mesh is no error: the grid data stands and the
    // progressive mesh is left out.
    if (const auto* mesh = segmented->get_if<GeometryKind::Tin>()) {
        PopWrite pop;
        if (how.part_token) pop.name = "_" + *how.part_token;
        if (auto r = write_pop_geometry(files, *mesh, pop); !r) return std::unexpected(std::move(r.error()));
    }
    return no_record();
}

// Voxet and Segy3D grids share this path. The data and the header get the same names and the same
// srs_code, and the header is not begun if the data fails.
Written write_voxet(file_writer::FileWriter& files, const tev_geometry::BufferedVoxet& grid, const SingleWrite& how) {
    const GridNames names{how.part_token};
    if (auto r = voxet::write_voxet_binary_data(files, grid, how.srs_code, names); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = voxet::write_regular_grid_header(files, grid, how.srs_code, names); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return no_record();
}

} // namespace single_detail

// The "type" key comes first and tells a reader which keys follow it in the same object. The last
// branch takes whatever is left for a SubGeometryPop, and std::get throws otherwise, so a new kind
// of record needs its own branch before it.
void serialize_subgeometry_record(const SubGeometryRecord& record, tev_helper::JsonTextWriter& json) {
    json.begin_object();
    json.key("type");
    if (const auto* continuous = std::get_if<ContinuousBinaryRecord>(&record)) {
        json.string("ContinuousBinaryRecord");
        continuous->serialize_fields(json);
    } else if (const auto* grid = std::get_if<GridDataRecord>(&record)) {
        json.string("GridData");
        json.key("kind");
        json.string(grid->kind);
        json.key("files");
        json.begin_array();
        for (const auto& f : grid->files) json.string(f);
        json.end_array();
    } else {
        json.string("SubGeometryPop");
        json.key("records");
        json.begin_array();
        for (const auto& tile : std::get<SubGeometryPop>(record).records) tile.serialize(json);
        json.end_array();
    }
    json.end_object();
}

tev_helper::Result<std::optional<SubGeometryRecord>> write_single_geometry(
    file_writer::FileWriter& files, const tev_geometry::BufferedGeometry& geometry, const SingleWrite& how) {
    using namespace single_detail;
    // Each case returns by itself; a kind without a case leaves the switch and gets the error at
    // the end. Within a case get_if is dereferenced without a test because kind() has already
    // settled it.
    switch (geometry.kind()) {
    case GeometryKind::PointSet:
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        if (geometry.kind() == GeometryKind::PointSet) TEV_DEBUG(kSingleTarget, "Write point cloud data");
        ContinuousWrite continuous;
        continuous.part_token = how.part_token;
        continuous.attribute_file = how.attribute_file;
        continuous.aliases = how.aliases;
        continuous.styles = how.styles;
        continuous.texture_path = how.texture_path;
        auto record = write_continuous_geometry(files, geometry, continuous);
        if (!record) return std::unexpected(std::move(record.error()));
        // There are two layers here: the outer one tells of an error, the inner one whether there
        // is something to record.
        if (!*record) return no_record();
        // The first std::in_place picks the success side of the Result, the second fills the
        // optional with the moved record.
        return tev_helper::Result<std::optional<SubGeometryRecord>>(std::in_place, std::in_place, std::move(**record));
    }
    case GeometryKind::Tin:
        return write_mesh_pop(files, *geometry.get_if<GeometryKind::Tin>(), how, kPopVertexLimit);
    case GeometryKind::ElevationGrid: {
        auto tin = tev_geometry::buffered_geometry::convert_to_tin(*geometry.get_if<GeometryKind::ElevationGrid>());
        if (!tin) return std::unexpected(std::move(tin.error()));
        // `mesh` points into `tin`, which lives until this call has returned.
        if (const auto* mesh = tin->get_if<GeometryKind::Tin>()) return write_mesh_pop(files, *mesh, how, kPopVertexLimit);
        return no_record();
    }
    case GeometryKind::Tetrahedral:
        return write_tetrahedral(files, *geometry.get_if<GeometryKind::Tetrahedral>(), how);
    case GeometryKind::Profile:
    case GeometryKind::SubdividedGeometry: {
        if (geometry.kind() == GeometryKind::Profile) {
            TEV_WARN(kSingleTarget, "Got a profile without supplementary profile data (output not set to profile)");
        }
        const auto* parts = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                                     : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // A part of a sub-geometries collection stays one merged part
        // under its own token.
        if (how.part_token) {
            auto merged = tev_geometry::merge_parts(*parts, {"The web viewer", "", files.column_ledger()});
            if (!merged) return std::unexpected(std::move(merged.error()));
            // The same `how` is passed on, so the token still names the files, and the kind of the
            // merged geometry now picks the path.
            return write_single_geometry(files, *merged, how);
        }
        // Plain mode writes every kind: one group per kind (each grid
        // alone); a collection of one group is written as that group.
        auto groups = tev_geometry::group_parts(*parts, {"The web viewer", "", files.column_ledger()});
        if (!groups) return std::unexpected(std::move(groups.error()));
        // A lone group needs no collection around it and comes back through this function as its
        // own kind. Any other number goes to write_groups, with the box of the whole geometry and
        // not that of a single group.
        if (groups->size() == 1) return write_single_geometry(files, groups->front(), how);
        auto box = geometry.bounding_box();
        if (!box) return std::unexpected(std::move(box.error()));
        if (auto r = write_groups(files, *box, *groups, how); !r) return std::unexpected(std::move(r.error()));
        return no_record();
    }
    case GeometryKind::Voxet:
        return write_voxet(files, *geometry.get_if<GeometryKind::Voxet>(), how);
    case GeometryKind::Segy3D:
        return write_voxet(files, *geometry.get_if<GeometryKind::Segy3D>(), how);
    case GeometryKind::SGrid:
        return write_sgrid(files, *geometry.get_if<GeometryKind::SGrid>(), how);
    }
    return tev_helper::failf("The web-viewer export of a {} is not available.", tev_geometry::kind_name(geometry.kind()));
}

} // namespace tev_writers::tev_web
