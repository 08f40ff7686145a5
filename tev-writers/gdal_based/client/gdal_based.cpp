/*
 * Turns writer options into GDAL-backed writers in three forms. The build functions each make a
 * writer from a WriterBuild, resolving the SRS through bw::gis_srs. point_cloud_download instead
 * returns a callable that consumes a download as it arrives. The two archive classes keep one
 * settings object across calls: begin_archive names or opens the archive, write_boxed adds
 * geometries, and finish hands the settings over to close it. The remaining functions answer what
 * the client asks about an options value: its pre-existing archive and its sub-writer plan.
 */
#include "tev3_api/writers/gdal_based.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/gdal_based/geotiff.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"
#include "tev_writers/multigeometry.hpp"
#include "tev_network/writer_downloads/point_cloud.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::writers::gdal_based {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

namespace gb = tev_writers::gdal_based;
namespace mg = tev_writers::multigeometry_writer;
using tev_geometry::BufferedGeometry;
using tev_writers::FileWriter;

Result<Writer> build_shp(const WriterBuild& build) {
    return tev_writers::shp_multigeometry_writer<BufferedGeometry>(mg::ShpSettings{bw::gis_srs(build), {}});
}

Result<Writer> build_gpkg(const WriterBuild& build) {
    // The initialisers are positional, so their order must follow the fields of GpkgSettings.
    // use_preexisting_archive is not read here; gpkg_preexisting_archive reports it.
    return tev_writers::gpkg_multigeometry_writer<BufferedGeometry>(
        mg::GpkgSettings{bw::gis_srs(build), std::nullopt, build.options<wo::GpkgOptions>().skip_feature_id});
}

Result<Writer> build_shp_collection(const WriterBuild& build) {
    return gb::boxed_shp_collection_writer(bw::gis_srs(build));
}

Result<Writer> build_shp_cloud(const WriterBuild& build) {
    return gb::boxed_point_cloud_writer(gb::CloudTarget::Shapefile, bw::gis_srs(build));
}

Result<Writer> build_gpkg_cloud(const WriterBuild& build) {
    return gb::boxed_point_cloud_writer(gb::CloudTarget::GeoPackage, bw::gis_srs(build));
}

Result<Writer> build_geotiff(const WriterBuild& build) {
    // The required rule made sure of the SRS.
    auto srs = bw::gis_srs(build);
    // Without this check the dereference below would be undefined behaviour on an empty optional.
    // The error names the options variant that could not be built.
    if (!srs) return std::unexpected(bw::writer_not_built(wo::variant_name(build.args.writer_options)));
    return gb::geotiff::boxed_geotiff_writer(*srs);
}

// Both checks run when the writer is made, so a refused configuration or a failed SRS lookup is
// reported before any of the download is read.
Result<DownloadWriter> point_cloud_download(const WriterConstructionArgs& args) {
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    auto srs = bw::optional_writer_srs(args);
    if (!srs) return std::unexpected(std::move(srs.error()));
    // Every alternative other than ShpCloudOptions gets GeoPackage, so a third format sharing this
    // function needs a case of its own.
    const auto target = std::holds_alternative<wo::ShpCloudOptions>(args.writer_options) ? gb::CloudTarget::Shapefile
                                                                                         : gb::CloudTarget::GeoPackage;
    // The points and their columns are read from the download.
    return DownloadWriter([target, srs = std::move(*srs)](FileWriter files, rg::FeatureDownload& download) {
        // The lambda is not mutable, so srs is copied on each call and the writer can be called
        // again. The coroutine holds its own target and srs but only a reference to the download,
        // which must outlive the awaitable.
        return gb::write_point_cloud_download(std::move(files), download, target, srs);
    });
}

namespace {

// Collects the geometries of one Shapefile archive through config_. Both coroutines reach config_
// through this, so the writer must outlive the awaitables it returns.
class ShpArchiveWriter final : public MultiGeometryWriter {
public:
    explicit ShpArchiveWriter(std::optional<SrsDescription> srs) { config_.srs = std::move(srs); }
    [[nodiscard]] std::type_index type_id() const override { return typeid(ShpArchiveWriter); }
    // Every kind is accepted and nothing is recorded.
    Result<void> set_geometry_kind(tev_geometry::GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        // Only the name is stored here, and only while none is set: after "a", a call with "b"
        // leaves "a". Unlike the GeoPackage form, this step cannot return an error.
        if (std::holds_alternative<mg::ArchiveNotSet>(config_.archive)) config_.archive = mg::ArchiveNamed{std::string(name)};
        return files;
    }
    FilesResult write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await mg::write_shp<BufferedGeometry>(config_, std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        // Moves the settings out, so finish comes once and after the last write_boxed. An asio
        // awaitable starts only when awaited, so files must still be alive then.
        co_return mg::write_shp_archive(std::move(config_), files);
    }

private:
    mg::ShpSettings config_;
};

// The GeoPackage counterpart, which also carries the feature id flag and an optional layer target
// in its settings.
class GpkgArchiveWriter final : public MultiGeometryWriter {
public:
    GpkgArchiveWriter(std::optional<SrsDescription> srs, bool skip_feature_id) {
        config_.srs = std::move(srs);
        config_.skip_feature_id = skip_feature_id;
    }
    [[nodiscard]] std::type_index type_id() const override { return typeid(GpkgArchiveWriter); }
    Result<void> set_geometry_kind(tev_geometry::GeometryKind) override { return {}; }
    bool accept_gdal_layer(const std::optional<std::filesystem::path>& target, std::string_view layer_name,
                           const std::optional<tev_writers::GdalLayerOptions>& layer_options) override {
        // The name is copied because the view may not outlive the call. A later call replaces the
        // whole target, options included.
        config_.layer_target = mg::GpkgLayerTarget{target, std::string(layer_name), layer_options};
        return true;
    }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        // A repeated call must not make a second target over the one already held in config_.
        if (config_.archive) return files;
        if (auto made = mg::gpkg_target(config_, files, name); !made) return std::unexpected(std::move(made.error()));
        return files;
    }
    FilesResult write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await mg::write_gpkg<BufferedGeometry>(config_, std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        co_return mg::write_gpkg_archive(std::move(config_), files);
    }

private:
    mg::GpkgSettings config_;
};

}  // namespace

// Both own their archive from `begin_archive` (the first name wins) to
// `finish`, which closes it and records its files.
ArchiveResult gpkg_archive(const ArchiveBuild& build) {
    return std::unique_ptr<MultiGeometryWriter>(std::make_unique<GpkgArchiveWriter>(
        bw::archive_srs(build.srs), build.options<wo::GpkgOptions>().skip_feature_id));
}

ArchiveResult shp_archive(const ArchiveBuild& build) {
    return std::unique_ptr<MultiGeometryWriter>(std::make_unique<ShpArchiveWriter>(bw::archive_srs(build.srs)));
}

// std::get throws std::bad_variant_access when the options hold another alternative, so call this
// only for GpkgOptions. An empty result means no pre-existing archive was named.
std::optional<std::string> gpkg_preexisting_archive(const WriterOptions& options) {
    return std::get<wo::GpkgOptions>(options).use_preexisting_archive;
}

std::optional<std::string> shp_preexisting_archive(const WriterOptions& options) {
    return std::get<wo::ShpOptions>(options).use_preexisting_archive;
}

Result<void> gpkg_sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    // The first flag tells the formats apart: false for GeoPackage, true for Shapefile.
    request.plan = client_helper::sub_writer::GdalVectorPlan{false, std::get<wo::GpkgOptions>(request.options).skip_feature_id};
    return {};
}

Result<void> shp_sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    // ShpOptions has no feature id setting, so the second flag is fixed to false.
    request.plan = client_helper::sub_writer::GdalVectorPlan{true, false};
    return {};
}

}  // namespace tev3_api::writers::gdal_based
