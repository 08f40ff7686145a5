#pragma once

// The GeoJSON writer: geometries of the model as one RFC 7946 document
// (pretty JSON, two blanks of indent, "<name>.json").
//
// Every geometry that is not a collection is one feature: its name is the
// "id", its attributes the "properties". Point sets and structured grids are
// a "MultiPoint"; TINs, tetrahedral solids (as their faces) and elevation
// grids (a polygon per cell with four values) a "MultiPolygon"; multi-lines
// and 2-D SEG-Y lines a "MultiLineString", or polygons when their
// `ShapeType` attribute is the text "polygon"; voxets and 3-D SEG-Y cubes
// the twelve edges of their grid box. Polygon exteriors run
// counter-clockwise and holes clockwise in the x-y plane (RFC 7946).
//
// A feature with a spatial reference is written in WGS 84 longitude,
// latitude (z kept as it is when it is time), as RFC 7946 asks; without one
// its coordinates stay as they are. The document has no "crs" member.
//
// One feature alone is the document; none or several make a
// "FeatureCollection". The writer holds only the first feature (as
// numbers) until a second comes or the document ends, and writes every
// later feature as it comes, so memory holds one feature at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry_writer.hpp"

namespace tev_geometry {
class PointTransformation;
}

namespace tev_writers::geojson {

using tev_geometry::BufferedGeometry;
using tev_geometry::Point;

// A property value: null, integer, number, text or boolean.
using PropertyValue = std::variant<std::monostate, std::int64_t, double, std::string, bool>;
// Keys in ascending byte order, as they are written.
using Properties = std::map<std::string, PropertyValue>;

enum class GeometryType : std::uint8_t { MultiPoint, MultiLineString, Polygon, MultiPolygon };

// One feature as numbers. `positions` holds every position in writing
// order; `counts` the positions of each line string or ring (not used by
// "MultiPoint"); `rings` the rings of each polygon ("MultiPolygon" only).
struct Feature {
    std::string id;
    std::optional<Properties> properties;
    GeometryType type = GeometryType::MultiPoint;
    std::vector<Point> positions;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> rings;
};

// The attributes as properties (none for an empty list): every key under
// its stored name, the later of two equal names winning; colours as
// "#rrggbb", times as RFC 3339 texts in UTC.
std::optional<Properties> attribute_properties(const tev_geometry::AttributeList& attributes);

// The feature of each kind (geometry, id and properties).
Feature tin_feature(const tev_geometry::TinMesh& tin);
Feature multi_line_feature(const tev_geometry::LineMesh& lines);
// A polygon per cell whose four corner nodes hold values.
Feature elevation_grid_feature(const tev_geometry::BufferedVoxet& grid);

// The document text of features written into `json` (pretty mode, exponent
// without "+").
void write_feature(tev_helper::JsonTextWriter& json, const Feature& feature);

class GeoJsonWriter {
public:
    // `srs`: the reference the coordinates are in; none keeps them as they
    // are.
    explicit GeoJsonWriter(std::optional<tev_geometry::transformator::srs::SrsDescription> srs = std::nullopt);
    GeoJsonWriter(GeoJsonWriter&&) noexcept;
    GeoJsonWriter& operator=(GeoJsonWriter&&) noexcept;
    ~GeoJsonWriter();

    // Names the output file ("<name>.json"); a later call renames it as long
    // as no text has been written yet (until a second feature comes).
    FileWriter begin(FileWriter files, std::string name);
    // Appends the features of one geometry (a collection: those of its
    // parts, depth first). An error of the geometry appends nothing of it.
    Result<void> write_geometry(FileWriter& files, const BufferedGeometry& geometry);
    // The same for a geometry handed over: its point sets' points are taken,
    // not copied.
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry);

    // Writes what is left of the document and closes its file.
    friend Result<void> write_json(GeoJsonWriter writer, FileWriter& files);

private:
    struct State;
    Result<void> add(FileWriter& files, Feature feature);
    // `owned`: the geometry is the writer's to take apart (its points move
    // into the features instead of being copied).
    Result<void> write_features(FileWriter& files, const BufferedGeometry& geometry, bool owned);
    std::unique_ptr<State> state_;
};

Result<void> write_json(GeoJsonWriter writer, FileWriter& files);

// One file per geometry, named after it.
BoxedWriter<BufferedGeometry> boxed_geojson_writer(
    std::optional<tev_geometry::transformator::srs::SrsDescription> srs = std::nullopt);
// Many geometries into one file, named by `begin_archive`.
std::unique_ptr<MultigeometryWriter> multigeometry_geojson_writer(
    std::optional<tev_geometry::transformator::srs::SrsDescription> srs = std::nullopt);

} // namespace tev_writers::geojson
