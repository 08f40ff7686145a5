/*
 * Writes Shapefile and GeoPackage archives from geometries handed over one at a time, then closes
 * the result and passes it to the output files. The config carries the state between calls: a
 * geometry call opens the output and stores it there, later geometries go into the same dataset,
 * and the archive call takes it out again. A GeoPackage archive needs `gpkg_target` first, unless
 * the config points at a layer in a file that another writer made. The geometry kind mapping at
 * the end shares nothing with the writers.
 */
#include "tev_writers/multigeometry.hpp"

#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers {

using tev_helper::fail;

// Returns a bare error, not a failed result, so that each caller can wrap it in its own result
// type. For "GPKG" the text is "The writer for GPKG files is not part of this build."
tev_helper::Error writer_not_built(std::string_view format) {
    return tev_helper::Error::format("The writer for {} files is not part of this build.", format);
}

namespace multigeometry_writer {

namespace {
constexpr std::string_view kShpNotSet = "Archive name not set when writing multigeometry *.shp files.";
constexpr std::string_view kGpkgNotSet = "Archive name not set when writing multigeometry *.gpkg file.";
} // namespace

// The archive setting moves through three states: not set fails, named becomes open here, and open
// is reused. The dataset is therefore created once, however many geometries follow.
Result<void> write_shp_geometry(ShpSettings& config, const FileWriter& files, tev_geometry::BufferedGeometry geometry) {
    if (std::holds_alternative<ArchiveNotSet>(config.archive)) return fail(std::string(kShpNotSet));
    if (auto* named = std::get_if<ArchiveNamed>(&config.archive)) {
        auto made = gdal_based::create_dataset(files, named->name, gdal_based::shapefile_spec());
        if (!made) return std::unexpected(std::move(made.error()));
        auto output = std::make_shared<gdal_based::OpenArchive>(gdal_based::OpenArchive{std::move(*made), {}});
        // `named` points into the variant, and the assignment below ends the object it points to.
        // The name is taken out first, and `named` must not be used after that.
        std::string name = std::move(named->name);
        config.archive = ArchiveOpen{std::move(name), std::move(output)};
    }
    auto& open = std::get<ArchiveOpen>(config.archive);
    if (!open.output) return fail(std::string(kShpNotSet));
    gdal_based::MultigeometryOptions options{false,   config.srs, false, std::nullopt, files.column_ledger(),
                                             nullptr, &open.output->large_points};
    // Geometries go in under the archive's name, not their own, and the layer table kept in the
    // archive carries over from one call to the next.
    return gdal_based::write_multigeometry(std::move(geometry), open.name, open.output->output.dataset,
                                           open.output->layers, options);
}

Result<void> write_shp_archive(ShpSettings config, FileWriter& files) {
    std::shared_ptr<gdal_based::OpenArchive> output;
    if (std::holds_alternative<ArchiveNotSet>(config.archive)) return fail(std::string(kShpNotSet));
    if (auto* named = std::get_if<ArchiveNamed>(&config.archive)) {
        // Nothing was written: the archive still holds one empty point
        // layer of its own name, so that the output is never missing.
        auto made = gdal_based::create_dataset(files, named->name, gdal_based::shapefile_spec());
        if (!made) return std::unexpected(std::move(made.error()));
        output = std::make_shared<gdal_based::OpenArchive>(gdal_based::OpenArchive{std::move(*made), {}});
        auto layer = gdal_based::create_layer(output->output.dataset, output->layers,
                                              gdal_based::MultigeometryLayer::Points, named->name, config.srs);
        if (!layer) return std::unexpected(std::move(layer.error()));
    } else {
        // The output is taken out and the state cleared, so the config no longer refers to an
        // archive whose guard is given away below.
        output = std::move(std::get<ArchiveOpen>(config.archive).output);
        config.archive = ArchiveNotSet{};
        if (!output) return fail(std::string(kShpNotSet));
    }
    // The order matters: the large multi-points are written once the dataset is closed, and they
    // must be complete before the guard and its files are handed on.
    if (auto closed = output->output.dataset.close(); !closed) return closed;
    if (auto filled = output->large_points.finish(); !filled) return filled;
    return gdal_based::versioned_output_path(files, std::move(output->output.guard));
}

// Creates the file and closes it at once, so an empty GeoPackage exists even before a geometry
// arrives. The first geometry finds the dataset closed and reopens it for update.
Result<void> gpkg_target(GpkgSettings& config, const FileWriter& files, std::string_view name) {
    auto made = gdal_based::create_dataset(files, name, gdal_based::geopackage_spec());
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto closed = made->dataset.close(); !closed) return closed;
    // Read before `*made` is moved into the archive below.
    std::string description = made->guard.path().string();
    // A previous archive of the configuration goes now (its guard removes it).
    config.archive = GpkgArchive{std::make_shared<gdal_based::OpenArchive>(gdal_based::OpenArchive{std::move(*made), {}}),
                                 std::move(description)};
    return {};
}

Result<void> write_gpkg_geometry(GpkgSettings& config, tev_geometry::BufferedGeometry geometry,
                                 tev_geometry::ColumnLedger* ledger) {
    // Runs for the first geometry of a layer target only; later ones find the archive already set.
    if (config.layer_target && !config.archive) {
        if (!config.layer_target->file) return fail(std::string(kGpkgNotSet));
        // The file belongs to the writer that made and recorded it: the
        // guard never removes it.
        const std::filesystem::path& file = *config.layer_target->file;
        config.archive = GpkgArchive{
            std::make_shared<gdal_based::OpenArchive>(
                gdal_based::OpenArchive{gdal_based::GdalOutput{writer_helper::TempOutputGuard(file, "GDAL", 0), {}}, {}}),
            file.string()};
    }
    if (!config.archive || !config.archive->output) return fail(std::string(kGpkgNotSet));
    auto& open = *config.archive->output;
    if (open.output.dataset.is_closed()) {
        // Opened once, on the first geometry, with its layers read once.
        auto dataset = gdal_based::open_for_update(open.output.guard.path(), "GPKG");
        if (!dataset) return std::unexpected(std::move(dataset.error()));
        auto layers = gdal_based::LayerTable::scan(*dataset);
        if (!layers) return std::unexpected(std::move(layers.error()));
        open.output.dataset = std::move(*dataset);
        open.layers = std::move(*layers);
        // The archive's own file takes its geometries in transactions of
        // many; a file another writer made keeps a transaction a geometry,
        // so that a failed geometry leaves that file as it was.
        if (!config.layer_target) open.batch = std::make_unique<gdal_based::Transaction>(open.output.dataset);
    }
    // Copied before the geometry is moved into the write. The name of a layer target wins over the
    // geometry's own.
    const std::string name = config.layer_target ? config.layer_target->layer_name : geometry.metadata().name;
    gdal_based::MultigeometryOptions options{false, config.srs, config.skip_feature_id,
                                             config.layer_target ? config.layer_target->layer_options : std::nullopt,
                                             ledger, open.batch.get(), &open.large_points};
    if (auto r = gdal_based::write_multigeometry(std::move(geometry), name, open.output.dataset, open.layers, options);
        !r) {
        // What the batch holds goes too: the archive is abandoned.
        open.batch.reset();
        return r;
    }
    // The count rises only after a successful write. With a limit of 3, the batch would restart
    // after geometries 3, 6 and 9. Without a batch the counter stays untouched, as the test stops
    // at the null pointer.
    if (open.batch && ++open.batched % gdal_based::kFeaturesPerTransaction == 0) return open.batch->restart();
    return {};
}

Result<void> write_gpkg_archive(GpkgSettings config, FileWriter& files) {
    // A missing archive means that no geometry came. That is a success for a layer target, whose
    // file exists anyway, but an error further down for an archive of its own.
    if (config.layer_target) {
        // Appended layers: close the file; its writer recorded it.
        if (!config.archive || !config.archive->output) return {};
        auto output = std::move(config.archive->output);
        config.archive.reset();
        if (auto closed = output->output.dataset.close(); !closed) return closed;
        return output->large_points.finish();
    }
    if (!config.archive || !config.archive->output) return fail(std::string(kGpkgNotSet));
    auto output = std::move(config.archive->output);
    config.archive.reset();
    // Commits the last, partly filled batch. This needs the dataset still open, and the batch is
    // dropped before the dataset it works on is closed.
    if (output->batch) {
        if (auto committed = output->batch->commit(); !committed) return committed;
        output->batch.reset();
    }
    if (auto closed = output->output.dataset.close(); !closed) return closed;
    if (auto filled = output->large_points.finish(); !filled) return filled;
    auto recorded = writers::collect_written_files(std::move(output->output.guard), files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
}

} // namespace multigeometry_writer

namespace ifc {

// Collections of the subdivided kind have no code and give an empty result. The switch has no
// default, so a compiler can warn when a new kind is left out; the final return covers values
// outside the enumeration.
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
