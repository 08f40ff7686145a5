#pragma once

// Point clouds and lines for the web viewer: positions, line strips,
// property files and the record that names them, written to "inline.json"
// for a geometry of its own or handed back for a collection's file.

#include <optional>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/attributes.hpp"
#include "tev_writers/tev_web/properties.hpp"
#include "tev_writers/tev_web/web_common.hpp"

namespace tev_writers::tev_web {

using tev_geometry::Point;

// The box keys every record carries: centre, half sizes and sizes.
struct RecordBox {
    Point position;
    Point local_position;
    Point size;
    static RecordBox from(const tev_geometry::BoundingBox& box);
};
// {"x":..,"y":..,"z":..}; a coordinate that is not finite is null.
void write_json_point(tev_helper::JsonTextWriter& json, const Point& p);

struct ContinuousBinaryRecord {
    WebGeometryKind feature_type = WebGeometryKind::PointSet;
    std::string positions;
    std::optional<std::string> indices;
    std::optional<bool> flip_normal;
    std::optional<std::string> texture_coords;
    std::optional<std::string> texture;
    std::optional<double> texture_orientation_x;
    std::optional<double> texture_orientation_y;
    std::optional<double> texture_orientation_z;
    RecordBox box;
    PropertyMetadataMap property_map;
    std::optional<std::string> attributes_file;
    WebFeatureType geometry_type = WebFeatureType::PointCloud;
    std::string tev_version;

    // The keys in order, inside an object the caller opened.
    void serialize_fields(tev_helper::JsonTextWriter& json) const;
    void serialize(tev_helper::JsonTextWriter& json) const;
};

// How a point cloud or line is written.
struct ContinuousWrite {
    // A collection part: its token prefixes the positions and index files
    // ("{token}_coord"), suffixes the property files ("_{token}") and names
    // the attribute file ("{token}_attrs"); the record is handed back
    // instead of written. Absent: fixed names and the file "inline.json".
    std::optional<std::string> part_token;
    // Writes the attribute file (collections with an id index only).
    bool attribute_file = false;
    const AliasTable* aliases = nullptr;
    const std::vector<StyleEntry>* styles = nullptr;
    // The texture image: it must exist; "texcoord" ("{token}_texcoord")
    // holds two f32 per point, from the vertex columns "tex_u" and "tex_v"
    // (Float64, both present; a missing value falls back) or planar over
    // the box.
    std::optional<std::string> texture_path;
};

// A PointSet, MultiLine or Segy2D geometry. A line index the index file
// cannot hold, and a texture image that does not exist, are refused before
// any file is created. Answers the record
// of a collection part, nothing otherwise.
tev_helper::Result<std::optional<ContinuousBinaryRecord>> write_continuous_geometry(
    file_writer::FileWriter& files, const tev_geometry::BufferedGeometry& geometry, const ContinuousWrite& how);

} // namespace tev_writers::tev_web
