#pragma once

// The point-cloud writers over the streamed download: a point set with
// properties is written while its points and columns arrive.

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"

namespace tev_writers::gdal_based {

// A single point set, or a collection of one part, written as it arrives
// (the points and every column read side by side); a point set without
// properties is one multi-point feature, taken whole; other collections
// are merged into one point set by `write_point_cloud`.
asio::awaitable<Result<FileWriter>> write_point_cloud_download(
    FileWriter files, tev_network::receiving_geometry::FeatureDownload& download, CloudTarget target, SrsOption srs);

} // namespace tev_writers::gdal_based
