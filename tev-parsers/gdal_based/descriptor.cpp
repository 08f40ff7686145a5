// The Shapefile and GeoPackage reader's formats as the registry sees them
// (compiled into the client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/gdal_based/access.hpp"

namespace tev3_api::formats::gdal_based_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

constexpr std::string_view kShpExtensions[] = {"shp"};

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kGpkgForms[] = {{.form = "gpkg", .declared = false, .one_batch = true, .library_record = true}};
// One record, held whole (the collection: one MultiPointZ of all the points).
constexpr HostileForm kShpForms[] = {{.form = "shp", .declared = false, .one_batch = true, .library_record = true}};
constexpr HostileForm kShpPointCloudForms[] = {{.form = "shp_points", .declared = false, .model_name = "cloud"}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GPKG,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::geopackage_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::Gpkg,
     .may_hold_polygons = true,
     .hostile_forms = kGpkgForms},
    {.format = FileFormat::SHP,
     .extensions = kShpExtensions,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::shapefile_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::Shp,
     .may_hold_polygons = true,
     .hostile_forms = kShpForms},
    {.format = FileFormat::SHPCOLLECTION,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::collection_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::ShpCollection,
     .hostile_forms = kShpForms},
    {.format = FileFormat::SHPPOINTCLOUD,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::point_cloud_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::ShpPointCloud,
     .hostile_forms = kShpPointCloudForms},
};

} // namespace

} // namespace tev3_api::formats::gdal_based_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> gdal_based_readers() { return gdal_based_format::kReaders; }

} // namespace tev3_api::formats
