/*
 * Picks one of the GDAL-based readers from the settings and lets it write what it reads into the
 * caller's upload sink. The returned result carries only success or an error, since the data
 * leaves through the sink. The template body lives in this source file, so other sources can link
 * only against the two families instantiated at its end.
 */
#include "tev_network/sending_geometry/gdal_upload.hpp"

#include "tev_helper/log.hpp"

namespace tev_network::sending_geometry {

namespace gb = tev_parsers::gdal_based;

// Settings and sink are held by reference across suspension, so both must outlive the awaited
// read; the path and name are owned by the coroutine and moved on.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_gdal_upload(const GdalUploadSettings& settings,
                                                           std::filesystem::path input_dir, std::string file_name,
                                                           GdalUploadSink<Family>& sink) {
    switch (settings.reader) {
    // The braces give each case its own span, which stays alive until the awaited read has
    // finished.
    case GdalReader::Shapefile: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::shapefile", "parse_file");
        co_return co_await gb::read_feature(settings.feature, gb::VectorDrivers::Shapefile, std::move(input_dir),
                                            std::move(file_name), sink);
    }
    // Same feature read and settings as for a shapefile; only the driver differs.
    case GdalReader::GeoPackage: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::geopackage", "parse_file");
        co_return co_await gb::read_feature(settings.feature, gb::VectorDrivers::GeoPackage, std::move(input_dir),
                                            std::move(file_name), sink);
    }
    case GdalReader::ShapefileCollection: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::shapefile_collection", "parse_file");
        co_return co_await gb::read_collection(std::move(input_dir), std::move(file_name), sink);
    }
    case GdalReader::PointCloud: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::merge_shapefile_parser", "parse_file");
        co_return co_await gb::read_point_cloud(settings.point_cloud, std::move(input_dir), std::move(file_name), sink);
    }
    }
    // Reached only when the reader value matches no case above; the sink is still untouched then.
    co_return tev_helper::fail("unknown GDAL reader");
}

template asio::awaitable<tev_helper::Result<void>> read_gdal_upload<CreateFamily>(const GdalUploadSettings&,
                                                                                  std::filesystem::path, std::string,
                                                                                  GdalUploadSink<CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>> read_gdal_upload<UpdateFamily>(const GdalUploadSettings&,
                                                                                  std::filesystem::path, std::string,
                                                                                  GdalUploadSink<UpdateFamily>&);

} // namespace tev_network::sending_geometry
