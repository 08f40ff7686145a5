#pragma once

// The Shapefile, GeoPackage, Shapefile collection and point-cloud readers
// streaming into an upload (a new feature or new content of an existing
// one, whichever the target opens): the same reads as into memory, their
// points, segments and column values sent in chunks while the file is
// read. The collection opens with the first part, so a read that finds
// nothing leaves nothing on the server and hands back no collection (the
// caller says nothing was found). The open collection is handed back; the
// caller finishes it. A read that fails drops the collection unfinished,
// which resets the stream: nothing is stored.
//
//   UploadSettings settings{UploadReader::Shapefile, {.model_name = "roads_shape_1"}, {}};
//   auto collection = co_await tev_parsers::gdal_based::upload(settings, target, dir, "roads.shp", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::gdal_based {

// Which of the readers the upload runs.
enum class UploadReader : std::uint8_t { Shapefile, GeoPackage, ShapefileCollection, PointCloud };

struct UploadSettings {
    UploadReader reader = UploadReader::Shapefile;
    // Shapefile and GeoPackage.
    FeatureReaderSettings feature;
    // The point cloud.
    PointCloudSettings point_cloud;
};

// `points_read` (if given) takes the points sent, once the read succeeded,
// for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadSettings settings, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::gdal_based
