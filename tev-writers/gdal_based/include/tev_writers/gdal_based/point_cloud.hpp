#pragma once

// Point clouds as one GIS layer with a field per property (one point
// feature per point; one multi-point feature when there are no
// properties), as a Shapefile or a GeoPackage, and collections as one
// Shapefile layer set per kind.

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/gdal_based.hpp"
#include "tev_writers/lib.hpp"

namespace tev_writers::gdal_based {

enum class CloudTarget : std::uint8_t { Shapefile, GeoPackage };

// Refuses what a point cloud layer cannot carry before anything is
// created: a geometry that is no point set ("Pointcloud writers only
// accept pointsets.") and vector properties ("The GDALMergedShapefileWriter
// supports only scalar properties").
Result<void> check_point_set(const tev_geometry::BufferedGeometry& geometry);

// Writes the point set as a new layer named after it into the open
// dataset; a GeoPackage's features in transactions of at most
// `kFeaturesPerTransaction`. Absent values and NaN are null. Answers the
// field names of the properties as the layer holds them.
Result<std::vector<std::string>> write_point_set(const tev_geometry::BufferedGeometry& geometry, Dataset& dataset,
                                                 LayerTable& layers, const SrsOption& srs);

// The whole export of one geometry (a collection merged first): the
// dataset created, written, closed and its files placed in the output
// directory. A failure leaves nothing.
Result<FileWriter> write_point_cloud(FileWriter files, tev_geometry::BufferedGeometry geometry, CloudTarget target,
                                     SrsOption srs);

// The same, for a feature as it downloads.
asio::awaitable<Result<FileWriter>> write_point_cloud_download(
    FileWriter files, tev_network::receiving_geometry::FeatureDownload& download, CloudTarget target, SrsOption srs);

BoxedWriter<tev_geometry::BufferedGeometry> boxed_point_cloud_writer(CloudTarget target, SrsOption srs);

// One collection into one Shapefile layer set: a new layer per kind of
// part, named <name>_<kind>, with the fields of the union of the
// attributes; the files placed in the output directory, no folder left.
Result<FileWriter> write_shp_collection(FileWriter files, tev_geometry::BufferedGeometry geometry, SrsOption srs);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_shp_collection_writer(SrsOption srs);

} // namespace tev_writers::gdal_based
