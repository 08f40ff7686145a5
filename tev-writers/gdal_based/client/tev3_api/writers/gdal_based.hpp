/*
 * Binds each options type to a compile-time descriptor whose function pointers lead to the
 * functions declared first. The type of the options value selects the descriptor, and the
 * descriptor says which forms exist: every one has construct, the two point clouds add download,
 * and Gpkg and Shp add the archive, pre-existing archive and sub-writer hooks. The declarations
 * must stay above the descriptors, which take their addresses.
 */
#pragma once

// The writers over GDAL in the client (GeoTIFF, the GeoPackage and Shapefile outputs,
// their point clouds, the Shapefile collection): their options, descriptors
// and download and archive forms.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::gdal_based {
// Returns an error when no SRS is found, even though the descriptor already requires one.
Result<Writer> build_geotiff(const WriterBuild& build);
Result<Writer> build_gpkg_cloud(const WriterBuild& build);
Result<Writer> build_shp_cloud(const WriterBuild& build);
Result<Writer> build_shp_collection(const WriterBuild& build);
Result<Writer> build_gpkg(const WriterBuild& build);
Result<Writer> build_shp(const WriterBuild& build);
// The Shapefile and GeoPackage point clouds share one form.
Result<DownloadWriter> point_cloud_download(const WriterConstructionArgs& args);
ArchiveResult gpkg_archive(const ArchiveBuild& build);
ArchiveResult shp_archive(const ArchiveBuild& build);
std::optional<std::string> gpkg_preexisting_archive(const WriterOptions& options);
std::optional<std::string> shp_preexisting_archive(const WriterOptions& options);
Result<void> gpkg_sub_writer(client_helper::sub_writer::SubWriterRequest& request);
Result<void> shp_sub_writer(client_helper::sub_writer::SubWriterRequest& request);
}  // namespace tev3_api::writers::gdal_based

namespace tev3_api::feature_api::writer_options {

// Empty on purpose of selection: the type alone picks the descriptor, and point_cloud_download
// tells the two clouds apart by it.
struct GeoTiffOptions {};
struct GpkgCloudOptions {};
struct ShpCloudOptions {};
struct ShpCollectionOptions {};
struct GpkgOptions {
    std::optional<std::string> use_preexisting_archive;
    // Read in three places: build_gpkg, gpkg_archive and gpkg_sub_writer. A new option of this
    // kind has to be passed on in each of them to act the same in every form.
    bool skip_feature_id = false;
};
struct ShpOptions {
    std::optional<std::string> use_preexisting_archive;
};

// The only descriptor here that requires an SRS, and so the only one with a message for its
// absence.
template <>
inline constexpr WriterDescriptor writer_descriptor<GeoTiffOptions>{
    .name = "GeoTiff",
    .title = "GeoTIFF",
    .srs = {SrsPolicy::Required, "SRS must be present for GeoTIFF writer."},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_geotiff};
// Designated initialisers must keep the order in which WriterDescriptor declares its members;
// those left out, such as archive here, take their defaults.
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgCloudOptions>{
    .name = "GpkgCloud",
    .title = "GeoPackage point cloud",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_gpkg_cloud,
    .download = &writers::gdal_based::point_cloud_download};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCloudOptions>{
    .name = "ShpCloud",
    .title = "Shapefile point cloud",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_shp_cloud,
    .download = &writers::gdal_based::point_cloud_download};
// Has construct alone, with neither a download nor an archive form.
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCollectionOptions>{
    .name = "ShpCollection",
    .title = "Shapefile collection",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_shp_collection};
// The three hooks after construct expect options holding GpkgOptions, since they read that
// alternative directly.
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgOptions>{
    .name = "Gpkg",
    .title = "GeoPackage",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_gpkg,
    .archive = &writers::gdal_based::gpkg_archive,
    .preexisting_archive = &writers::gdal_based::gpkg_preexisting_archive,
    .sub_writer = &writers::gdal_based::gpkg_sub_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpOptions>{
    .name = "Shp",
    .title = "Shapefile",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::gdal_based::build_shp,
    .archive = &writers::gdal_based::shp_archive,
    .preexisting_archive = &writers::gdal_based::shp_preexisting_archive,
    .sub_writer = &writers::gdal_based::shp_sub_writer};

}  // namespace tev3_api::feature_api::writer_options
