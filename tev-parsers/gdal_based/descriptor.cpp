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

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GPKG,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::geopackage_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::Gpkg,
     .may_hold_polygons = true},
    {.format = FileFormat::SHP,
     .extensions = kShpExtensions,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::shapefile_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::Shp,
     .may_hold_polygons = true},
    {.format = FileFormat::SHPCOLLECTION,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::collection_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::ShpCollection},
    {.format = FileFormat::SHPPOINTCLOUD,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::point_cloud_headers(directory, file_name, {.feature_type = requested});
         },
     .reader = Row::ShpPointCloud},
};

} // namespace

} // namespace tev3_api::formats::gdal_based_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> gdal_based_readers() { return gdal_based_format::kReaders; }

} // namespace tev3_api::formats
