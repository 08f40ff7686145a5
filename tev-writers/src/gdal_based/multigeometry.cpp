/*
 * Finishes the archives that collect several geometries in one Shapefile folder or GeoPackage
 * file, and maps geometry kinds to the codes of the ifc namespace. A Shapefile archive may arrive
 * as an open dataset and is closed and recorded at the end. A GeoPackage is created and closed by
 * gpkg_target, which leaves only its guard in the settings for write_gpkg_archive to collect. That
 * call fails if no target was set before.
 */
#include "tev_writers/multigeometry.hpp"

#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers {

using tev_helper::fail;

tev_helper::Error writer_not_built(std::string_view format) {
    return tev_helper::Error::format("The writer for {} files is not part of this build.", format);
}

namespace multigeometry_writer {

namespace {
// OGR's code for a layer that is not bound to one geometry type.
constexpr std::uint32_t kWkbUnknown = 0;
}

// Handles the three states of the archive: not set is an error, named creates the dataset here,
// and open takes over the one already filled.
Result<void> write_shp_archive(ShpSettings config, FileWriter& files) {
    std::shared_ptr<gdal_based::GdalOutput> output;
    if (std::holds_alternative<ArchiveNotSet>(config.archive)) {
        return fail("Archive name not set when writing multigeometry *.shp files.");
    }
    if (auto* named = std::get_if<ArchiveNamed>(&config.archive)) {
        // Nothing was written: the archive still exists, with one empty
        // layer of its own name, so that the output is never missing.
        auto made = gdal_based::create_dataset(files, named->name, gdal_based::shapefile_spec());
        if (!made) return std::unexpected(std::move(made.error()));
        auto layer = gdal_based::replace_layer(made->dataset, kWkbUnknown, named->name, config.srs);
        if (!layer) return std::unexpected(std::move(layer.error()));
        output = std::make_shared<gdal_based::GdalOutput>(std::move(*made));
    } else {
        output = std::move(std::get<ArchiveOpen>(config.archive).output);
        config.archive = ArchiveNotSet{};
        // An open state with a null output is treated like an archive that was never set.
        if (!output) return fail("Archive name not set when writing multigeometry *.shp files.");
    }
    // Closing flushes the layers to disk, so it must come before the folder's entries are
    // registered. If it fails, nothing is recorded.
    if (auto closed = output->dataset.close(); !closed) return closed;
    return gdal_based::versioned_output_path(files, std::move(output->guard));
}

// The settings change only after the new file was created and closed; on failure the previous
// archive stays in place.
Result<void> gpkg_target(GpkgSettings& config, const FileWriter& files, std::string_view name) {
    auto made = gdal_based::create_dataset(files, name, gdal_based::geopackage_spec());
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto closed = made->dataset.close(); !closed) return closed;
    // Read before the guard is moved into the shared pointer, because a moved-from guard can no
    // longer be asked for its path.
    std::string description = made->guard.path().string();
    // A previous archive of the configuration goes now (its guard removes it).
    config.archive = GpkgArchive{std::make_shared<writer_helper::TempOutputGuard>(std::move(made->guard)),
                                 std::move(description)};
    return {};
}

Result<void> write_gpkg_archive(GpkgSettings config, FileWriter& files) {
    if (!config.archive || !config.archive->guard) {
        return fail("Archive name not set when writing multigeometry *.gpkg file.");
    }
    // Moves the guard out of the shared object, so other holders of the same pointer are left with
    // a moved-from guard. The archive can be collected once only.
    auto guard = std::move(*config.archive->guard);
    config.archive.reset();
    auto recorded = writers::collect_written_files(std::move(guard), files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
}

} // namespace multigeometry_writer

namespace ifc {

// A subdivided geometry has no code of its own and gives nullopt, which callers must handle.
// Without a default label, compilers can warn when a new kind is not listed; the last return
// covers values outside the enumeration.
std::optional<GeometryKindCode> geometry_kind_code(GeometryKind leaf) {
    switch (leaf) {
    case GeometryKind::PointSet: return GeometryKindCode::PointSet;
    case GeometryKind::MultiLine: return GeometryKindCode::MultiLine;
    case GeometryKind::Tin: return GeometryKindCode::Tin;
    case GeometryKind::Tetrahedral: return GeometryKindCode::Tetrahedral;
    case GeometryKind::Voxet: return GeometryKindCode::Voxet;
    case GeometryKind::SGrid: return GeometryKindCode::SGrid;
    case GeometryKind::Segy2D: return GeometryKindCode::Segy2D;
    case GeometryKind::Segy3D: return GeometryKindCode::Segy3D;
    case GeometryKind::ElevationGrid: return GeometryKindCode::ElevationGrid;
    case GeometryKind::Profile: return GeometryKindCode::Profile;
    case GeometryKind::SubdividedGeometry: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace ifc

} // namespace tev_writers
