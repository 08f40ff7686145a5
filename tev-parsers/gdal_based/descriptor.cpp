// The Shapefile and GeoPackage reader's formats as the registry sees them
// (compiled into the client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_parsers/gdal_based/upload.hpp"

namespace tev3_api::formats::gdal_based_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace gdal = tev_parsers::gdal_based;
using Memory = tev_parsers::BoxedParser<tev_parsers::MemorySink>;
namespace fs = std::filesystem;

// Namespace-scope storage, so the list outlives whatever the table below keeps of it.
constexpr std::string_view kShpExtensions[] = {"shp"};

// The feature readers' settings: the model name and its name column; the
// feature's geometry decides its kind.
gdal::FeatureReaderSettings feature_settings(const ReaderInputs& in) {
    // Undefined leaves the choice to read_feature_body: a feature found as MultiLine becomes a
    // multi-line part, PointSet a point set and Tin a TIN; a feature of another class is an error.
    return {in.options.model_name, in.options.model_name_attribute, ReaderGeometryKind::Undefined};
}
// The point-set reader's: the model name and the requests.
gdal::PointCloudSettings point_cloud_settings(ReaderInputs in) {
    // The inputs are taken by value and emptied here, so callers hand theirs over with std::move.
    // A missing model name passes through: read_point_cloud refuses it once the file is open.
    return {std::move(in.options.model_name), std::move(in.requests)};
}
// The returned callable owns the settings, so it can run after the ReaderInputs they came from are
// gone; the arguments of the later call follow them.
tev_parsers::UploadForm upload_form(gdal::UploadSettings settings) {
    return std::bind_front(gdal::upload, std::move(settings));
}

// Designated initialisers must keep the member order of ReaderDescriptor. The lambdas capture
// nothing: all that varies between requests comes in through their parameters.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GPKG,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             // Only the kind is set; the name, colour and timestamp columns stay absent.
             return tev_parsers::gdal_based::geopackage_headers(directory, file_name, {.feature_type = requested});
         },
     .memory = [](ReaderInputs in) -> Memory { return std::make_unique<const gdal::GeoPackageParser>(feature_settings(in)); },
     .upload = [](ReaderInputs in) { return upload_form({gdal::UploadReader::GeoPackage, feature_settings(in), {}}); },
     .may_hold_polygons = true},
    {.format = FileFormat::SHP,
     .extensions = kShpExtensions,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::shapefile_headers(directory, file_name, {.feature_type = requested});
         },
     .memory = [](ReaderInputs in) -> Memory { return std::make_unique<const gdal::ShapefileParser>(feature_settings(in)); },
     .upload = [](ReaderInputs in) { return upload_form({gdal::UploadReader::Shapefile, feature_settings(in), {}}); },
     .may_hold_polygons = true},
    {.format = FileFormat::SHPCOLLECTION,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             // The reader behind this row needs no inputs: it names the collection after the
             // file's stem, and the first classified feature fixes the kind.
             return tev_parsers::gdal_based::collection_headers(directory, file_name, {.feature_type = requested});
         },
     .memory = [](ReaderInputs) -> Memory { return std::make_unique<const gdal::ShapefileCollectionParser>(); },
     .upload = [](ReaderInputs) { return upload_form({gdal::UploadReader::ShapefileCollection, {}, {}}); }},
    {.format = FileFormat::SHPPOINTCLOUD,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gdal_based::point_cloud_headers(directory, file_name, {.feature_type = requested});
         },
     .memory = [](ReaderInputs in) -> Memory {
         return std::make_unique<const gdal::MergeShapefileParser>(point_cloud_settings(std::move(in)));
     },
     .upload = [](ReaderInputs in) {
         // The settings are positional: the empty braces fill the feature settings' place, which
         // the point cloud leaves unused.
         return upload_form({gdal::UploadReader::PointCloud, {}, point_cloud_settings(std::move(in))});
     }},
};

} // namespace

} // namespace tev3_api::formats::gdal_based_format

namespace tev3_api::formats {

// The span views a constexpr table with static storage, so callers may keep it.
std::span<const ReaderDescriptor> gdal_based_readers() { return gdal_based_format::kReaders; }

} // namespace tev3_api::formats
