#pragma once

// Point clouds as one GIS layer with a field per property (one point
// feature per point; one multi-point feature when there are no
// properties), as a Shapefile or a GeoPackage, and collections as one
// Shapefile layer set per kind.

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_writers/gdal_based.hpp"
#include "tev_writers/writer_entries.hpp"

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

// A point set with properties written as its points and values come (the
// download's form, in tev-network/writer_downloads): the
// layer of `open`, each point's values by `set`, then the point by `add`,
// and `finish` once the points end places the files as `write_point_cloud`
// does. A write dropped before `finish` leaves nothing.
class CloudWrite {
public:
    // The refusal of a column a layer cannot carry, made from its header
    // before anything is read.
    static Result<void> check_column(const std::string& name, tev_geometry::PropertyType type);
    // The dataset and its layer `name`, with a field per column.
    static Result<CloudWrite> open(FileWriter files, std::string name, std::vector<std::string> names,
                                   const std::vector<tev_geometry::PropertyType>& types, CloudTarget target,
                                   const SrsOption& srs);
    CloudWrite(CloudWrite&&) noexcept;
    CloudWrite& operator=(CloudWrite&&) noexcept;
    ~CloudWrite();

    // Value k of the next point.
    Result<void> set(std::size_t k, const tev_geometry::PropertyValue& value);
    // The next point, with the values set since the last one.
    Result<void> add(const tev_geometry::Point& point);
    // The layer committed, the columns reported, the files placed.
    Result<FileWriter> finish() &&;

private:
    struct State;
    explicit CloudWrite(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

BoxedWriter<tev_geometry::BufferedGeometry> boxed_point_cloud_writer(CloudTarget target, SrsOption srs);

// One collection into one Shapefile layer set: a new layer per kind of
// part, named <name>_<kind>, with the fields of the union of the
// attributes; the files placed in the output directory, no folder left.
Result<FileWriter> write_shp_collection(FileWriter files, tev_geometry::BufferedGeometry geometry, SrsOption srs);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_shp_collection_writer(SrsOption srs);

} // namespace tev_writers::gdal_based
