#pragma once

// The GOCAD writer: one geometry becomes GOCAD ASCII objects. Point sets
// are written as VSet, line sets as PLine, triangulated surfaces as TSurf,
// tetrahedral solids as TSolid (vertex records in the object file), regular
// grids as Voxet or GSurf and structured grids as SGrid (a text header and
// big-endian companion files beside it).
//
// What the GOCAD readers take back exactly:
// - mesh coordinates and Float64 values as shortest double text, Float32
//   values as shortest single text, Int64 values as integers;
// - grid Float64 properties and GSurf heights as 8-byte IEEE, Float32 grid
//   properties as 4-byte IEEE, Int64 and Timestamp (milliseconds) grid
//   properties as 8-byte signed integers, Bool grid properties as one
//   byte, each property header naming its column's type (PROP_COLUMN_TYPE)
//   and a no-data value no real value takes (see `staging`);
//   SGrid points as three 8-byte big-endian doubles per node;
// - AXIS_MAX = AXIS_MIN + N - 1 on every axis, split nodes at grid-relative
//   (u, v, w);
// - vertex ids running on across the parts of one object.
//
// The entry of the writer framework (`gocad_writer` in tev_writers/writer_entries.hpp)
// prepares every geometry (extension, the one output file unless objects
// go to files of their own); `run` is what it hands the prepared geometry
// to.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::gocad {

using file_writer::FileWriter;
using file_writer::OutputStream;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_helper::Result;

inline constexpr std::string_view kTarget = "tev_writers::gocad";

enum class Naming : std::uint8_t { SingleFile = 0, FilePerObject = 1 };

// The working writer of one geometry.
struct GocadWriter {
    Naming naming = Naming::SingleFile;
    // SingleFile: base name of the one output file; FilePerObject: the
    // prefix of every file name.
    std::string name;
    // SingleFile: extension of the output file the entry opened (its first
    // object's kind), without dot; objects of another kind go to the file
    // of the same name with their kind's extension.
    std::string extension;
    bool write_feature_attributes = false;
    bool write_geometries_as_separate_file = false;

    // The working copy from the run configuration of the entry, which has
    // already chosen the extension and opened the output file.
    static GocadWriter prepare(const GocadWriterSettings& config);
};

// The writer the factory makes for the writer options' two flags.
BoxedWriter<BufferedGeometry> make_writer(bool write_feature_attributes, bool write_geometries_as_separate_file);

// The concrete run behind the entry: `prepare`, then `add_to_archive`.
asio::awaitable<Result<FileWriter>> run(GocadWriterSettings config, FileWriter files, BufferedGeometry geometry);

// `write_file_intern` inside the info span "add_to_archive".
asio::awaitable<Result<FileWriter>> add_to_archive(GocadWriter writer, BufferedGeometry geometry, FileWriter files,
                                                   const std::vector<std::string>* before = nullptr);

// Writes one geometry (parts included) with `header_name` as the name of
// its object(s). A failed write removes the files it created: those the
// set knows now and `before` does not list (without `before`, those it
// did not know when the call began).
Result<FileWriter> write_file_intern(FileWriter files, const std::string& header_name, const BufferedGeometry& geometry,
                                     const GocadWriter& writer, const std::vector<std::string>* before = nullptr);

// "VSet", "TSurf", "PLine", "TSolid", "Voxet", "SGrid", "GSurf".
std::string_view gocad_kind_name(GeometryKind kind);
// "*atoms*", "*line*", "*solid*" or nothing, by kind word.
std::string_view colour_prefix(std::string_view kind_word);

// The file of one object: base name and extension.
struct ObjectFile {
    std::string base;
    std::string extension;
};
Result<ObjectFile> open_object_file(const GocadWriter& writer, FileWriter& files, const BufferedGeometry& object);

// Header lines 1 to 14 and the GEOLOGICAL_FEATURE line of an object.
Result<void> write_header(OutputStream& out, const BufferedGeometry& object, std::string_view header_name,
                          std::string_view kind_word, bool write_feature_attributes);

// The colour of the colour line: the move style's colour (ShapeStyle),
// then ConstrainedColor, then Color; grey80 when none gives one.
tev_geometry::Color object_colour(const BufferedGeometry& object);

// The exact forms of grid property columns, which the copy of a grid
// between servers stages in files and reads back. A column stages exactly
// when its type has a form here and none of its present values equals the
// form's no-data value (the reader would take it for missing).
namespace staging {

using tev_geometry::PropertyType;

// No-data values where real values do not fall. The reader compares
// floats with them bit for bit.
inline constexpr std::int64_t kIntegerNoData = std::numeric_limits<std::int64_t>::min();
inline constexpr double kFloat64NoData = std::numeric_limits<double>::lowest();
inline constexpr float kFloat32NoData = std::numeric_limits<float>::lowest();
// A Bool byte is 0 or 1.
inline constexpr std::uint8_t kBoolNoData = 0xFF;

// Int64, Float64, Float32, Bool and Timestamp have a form; String and the
// list types have none.
bool has_form(PropertyType type);

// The word PROP_COLUMN_TYPE gives the type: "Int64", "Float64", "Float32",
// "Bool", "Timestamp"; empty for a type without a form.
std::string_view column_type_word(PropertyType type);

// "Property '{name}' of type {type} cannot be staged exactly" for a type
// without a form.
Result<void> check_column(std::string_view name, PropertyType type);
Result<void> check_columns(const tev_geometry::PropertyList& properties);

// The failure for a present value equal to the column's no-data value
// (`value` as text): "Property '{name}' of type {type} cannot be staged
// exactly: the value {value} at row {row} is its no-data value".
tev_helper::Error value_is_no_data(std::string_view name, PropertyType type, std::string_view value,
                                   std::uint64_t row);

} // namespace staging

namespace mesh {

// One property value of a vertex: missing, an integer, or a float of the
// column's own width.
using GocadValue = std::variant<std::monostate, std::int64_t, float, double>;

// "-99999" for a missing value, else the number text.
std::string value_text(const GocadValue& value);

// PROPERTIES, PROP_STORAGE_TYPES (only when a property is Int64), ESIZES,
// NO_DATA_VALUES and an empty line. Every property must be Int64,
// Float64 or Float32.
Result<void> write_property_block(OutputStream& out, std::span<const tev_geometry::Property* const> properties);

Result<void> write_vertex(OutputStream& out, std::uint64_t id, double x, double y, double z,
                          std::span<const GocadValue> row);

} // namespace mesh

namespace grid_helper {

// The data file stem + "@@" (stem_1@@, ... when the name is taken); its
// final name, which the header must carry.
Result<std::string> create_data_file(FileWriter& files, std::string_view stem);

// The region-flag block with the prefix FLAGS (a Voxet's) or REGION_FLAGS
// (an SGrid's); nothing for absent flags or flags without regions (the
// latter with a WARN event). The file name when a block was written.
Result<std::optional<std::string>> write_region_flags_block(OutputStream& out, const std::string& file_name,
                                                            std::uint64_t element_count,
                                                            const std::optional<tev_geometry::RegionFlags>& flags,
                                                            bool region_prefix);

// A grid column without a numeric form (String, the list types) refused
// as the writer's UnsupportedPropertyType, naming the column: "{writer}
// does not support Non-numeric found: property '{name}' of type {type}".
// The grid writers run it on every column before they create any file.
Result<void> check_property_types(std::string_view writer_name, std::string_view name, tev_geometry::PropertyType type);
Result<void> check_property_types(std::string_view writer_name, const tev_geometry::PropertyList& properties);

// One PROPERTY block per property, numbered offset + 1, offset + 2, ...
// With `own_alignment` (a Voxet or GSurf, whose samples are its cells) a
// cell column says so in its block; both hold one value per sample.
Result<void> write_property_blocks(OutputStream& out, std::span<const std::string> file_names,
                                   const tev_geometry::PropertyList& properties, std::uint64_t offset,
                                   std::string_view writer_name, bool own_alignment = false);

} // namespace grid_helper

namespace s_grid {

// FACE_SET (unsigned; for a sided face also SIDED_FACE_SET, signed) with
// five tab-separated entries per line.
Result<void> write_split_face(OutputStream& out, const tev_geometry::BufferedSplitFace& face);

} // namespace s_grid

} // namespace tev_writers::gocad
