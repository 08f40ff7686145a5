#pragma once

// The KML writer: one feature as a KML 2.2 document that places it on the
// globe.
//
// Surfaces and lines (TINs, multi-lines, the hull of a solid, a voxet with
// elevation values as its TIN) are cut into tiles of at most 21845
// primitives; each tile is a COLLADA 1.4.1 model "<name>_<i>.dae" in true
// metres, east, north and up about the ellipsoid point under the feature's
// centre, and the document places every model there, unturned. Point sets, voxets without
// elevation values (a point at every sample, the centre of its cell) and
// structured grids (every node) become one placemark of points in
// longitude, latitude and height. Property columns travel as side files of
// big-endian values, "<owner>_property_<name>.bin", which the document
// lists in elements of its own namespace.
//
// Free text (names, attribute values) is escaped; ids are made of safe
// characters; a failed write removes every file it made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/writer_helper/tiling_helper.hpp"

namespace tev_writers::kml {

using tev_geometry::BufferedGeometry;
using tev_geometry::Point;

// The geographic target when the user sets none: WGS 84 with ellipsoidal
// heights, longitude first. An authority code, not a bare ellipsoid, so
// that PROJ applies the source datum's shift (a PROJ text naming only the
// ellipsoid drops it: 125-165 m off on OSGB36, DHDN or CH1903+).
inline constexpr std::string_view kDefaultGlobalReference = "EPSG:4979";
inline constexpr double kDefaultRadiusA = 6378137.0;
inline constexpr double kDefaultRadiusB = 6356752.3142;
// Most primitives of one tile: their indices stay within 16 bits.
inline constexpr std::uint64_t kMaxPrimitivesPerTile = 0x5555;
// The namespace of the property-file elements inside the document.
inline constexpr std::string_view kPropertiesNamespace = "urn:tev:kml-properties";

struct KmlSettings {
    tev_geometry::transformator::srs::SrsDescription srs; // the feature's
    std::optional<std::string> alt_global_projection;      // PROJ text, used as given
    // PROJ texts of a source and a target applied after the main
    // transformation (ellipsoidal to geoid heights, say).
    std::optional<std::pair<std::string, std::string>> geoid_correction;
    std::optional<double> radius_a;
    std::optional<double> radius_b;
};

// Where the feature lies: its centre in the feature's reference system and
// on the globe, the ellipsoid's radii, and the transformations of the write.
struct KmlContext {
    Point centre;
    double longitude = 0.0; // after the main transformation
    double latitude = 0.0;
    double height = 0.0;
    double geoid_height = 0.0; // after the geoid correction too (= height without one)
    double a = kDefaultRadiusA;
    double b_over_a = kDefaultRadiusB / kDefaultRadiusA;
    std::shared_ptr<tev_geometry::PointTransformation> main;
    std::shared_ptr<tev_geometry::PointTransformation> geoid; // may be null

    // The context of one write: transformations built and the centre
    // placed, or the error of a PROJ text or a failed transformation.
    static Result<KmlContext> make(const KmlSettings& settings, Point centre);

    // Longitude, latitude and height of each point, in place, in one call
    // per transformation.
    [[nodiscard]] Result<void> to_geographic(std::span<double> x, std::span<double> y, std::span<double> z) const;
};

// One written side file of a property column.
struct PropertyFile {
    std::string url;  // the file name as written
    std::string name; // "<owner>_property_<column>"
    std::string kind; // "long", "double" or "float"
    std::string no_data_value;
};

// The side file of one numeric column: its values big-endian, a missing
// one as a no-data value that no present value equals. Other column types:
// "KML writer: column {name} holds {type} values, which it cannot write",
// before any file exists. The file is "{owner}_property_{name}", `name`
// the column's own unless `written_name` is given (a part's column names
// told apart).
Result<PropertyFile> write_property_file(FileWriter& files, std::string_view owner,
                                         const tev_geometry::Property& column,
                                         std::optional<std::string_view> written_name = std::nullopt);

namespace kml_element {
// The ExtendedData element of the attributes; nothing without any.
void append_extended_data(std::string& out, const tev_geometry::AttributeList& attributes);
void append_property(std::string& out, const PropertyFile& file);
// The value text of an attribute inside ExtendedData (unescaped).
std::string attribute_value_text(const tev_geometry::ObjectAttributeValue& value);
} // namespace kml_element

namespace dae_element {

struct ModelFile {
    std::string href; // the file name of the model as written
    std::string base_name;
    std::vector<PropertyFile> property_files;
    std::uint64_t index = 0;
};

// One tile as a COLLADA model (and its property side files), in metres
// around the context's centre.
Result<ModelFile> write_collada(const KmlContext& context, writer_helper::tiling_helper::TileGeometry tile,
                                const std::string& base_name, std::uint64_t index, const tev_geometry::Color& colour,
                                FileWriter& files);

// Points in the feature's reference system made local model coordinates
// (x east, y north, z up, metres about the ellipsoid point under the
// centre), in place, block by block; on failure the blocks before the
// failing one are already made local, so a caller drops the points.
Result<void> local_coordinates(const KmlContext& context, std::span<Point> points);

} // namespace dae_element

// The placemark of one tile's model, carrying the attributes of the
// geometry the tile belongs to (its ExtendedData; none without any). Its
// Model's id is `first_id` (the id of its mesh's first model in the
// document) plus the tile's index.
std::string model_placemark(const dae_element::ModelFile& model, const KmlContext& context,
                            const tev_geometry::AttributeList& attributes = {}, std::uint64_t first_id = 0);

// Writes the feature (a collection's parts merged into one geometry first).
// Kinds: point sets, TINs, multi-lines, solids (their hull), voxets and
// structured grids; others: "KML writer does not support {kind} geometries".
asio::awaitable<Result<FileWriter>> write_kml(BufferedGeometry geometry, KmlSettings settings, FileWriter files);

BoxedWriter<BufferedGeometry> boxed_kml_writer(KmlSettings settings);

} // namespace tev_writers::kml
