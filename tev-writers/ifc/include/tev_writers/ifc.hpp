#pragma once

// The IFC writer: TINs and multi-lines as IFC 4 files in the clear-text
// exchange structure. A file holds a fixed project context (units, world
// placement, representation context, project, an optional projected CRS,
// one site), then one group of entities per geometry: a TIN as a
// triangulated face set in a building of its own, a multi-line as a
// geometric curve set, each on a building element proxy with its colour
// and its attributes as a property set.
//
//   auto writer = ifc_archive_writer(settings);          // one file, many geometries
//   writer->set_geometry_kind(GeometryKind::Tin);
//   auto files = writer->begin_archive(std::move(files), "survey");
//   files = co_await writer->write_boxed(std::move(*files), tin);
//   co_await finish_writer(std::move(writer), *files);   // survey.ifc
//
//   auto boxed = boxed_ifc_writer(settings);             // one file per geometry: "<name>.ifc"
//
// Only what reads back is written: a geometry with a coordinate that is not
// finite is refused before any of its lines ("Geometry {} has a non-finite
// coordinate at point {}"), strings are encoded so that every character
// reads back, and numbers are written so that they read back exactly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/node_tree.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry.hpp"
#include "tev_writers/multigeometry_writer.hpp"

namespace tev_writers::ifc {

struct IfcWriterSettings {
    // Written as a projected CRS with its map conversion when it is an EPSG
    // code of a projected system.
    std::optional<tev_geometry::transformator::srs::SrsDescription> srs;
    // The eastings, northings and height of the map conversion.
    tev_geometry::Point translation;
    // Face sets written as closed.
    bool closed = false;
    std::optional<GeometryKindCode> geometry_kind;
    // Name → names placed directly under it: the path of a geometry in it
    // is written as its "fullpath" attribute.
    tev_helper::node_tree::NodeTree hierarchy;
    std::optional<std::string> ancestry_start;
};

// ---- Text rules ----

// The content of a string literal for `text`: trailing white space dropped,
// "'" doubled, "\" doubled, printable ASCII as it is, other characters up to
// U+00FE (but U+0080 to U+009F) as \X\hh, the rest as \X2\hhhh\X0\ or
// \X4\hhhhhhhh\X0\; invalid UTF-8 reads as U+FFFD.
std::string encode_step_string(std::string_view text);
// A real: within 2.22e-12 of its truncation, one decimal ("3.0", "-0.0");
// otherwise the shortest positional text that reads back exactly.
std::string real_text(double v);
// A colour component (32-bit): as real_text, shortest as a 32-bit float.
std::string colour_component_text(float v);
// The measure text of an attribute value (colours are never passed).
std::string attribute_value_text(const tev_geometry::ObjectAttributeValue& v);
// A fresh identifier in the 22-character form of IFC.
std::string new_global_id();
// The 22-character form of 16 bytes (the first character carries 2 bits).
std::string compressed_guid(const std::array<std::uint8_t, 16>& bytes);

// The "fullpath" value: the name, the colour-map name (with a class
// label), the object name when it differs, then the ancestors of the start
// name (the ancestry start or the name) in the hierarchy, joined by "/". A
// name met twice ends the walk.
std::string full_path(const std::string& name, const tev_geometry::AttributeList& attributes,
                      const tev_helper::node_tree::NodeTree& hierarchy, const std::optional<std::string>& ancestry_start);

// ---- Writers ----

// The archive writer: one file "<name>.ifc", begun once (a second begin
// keeps the first archive), one group per geometry, closed by finish.
std::unique_ptr<MultigeometryWriter> ifc_archive_writer(IfcWriterSettings settings);

// One geometry in a file of its own, "<geometry name>.ifc".
asio::awaitable<Result<FileWriter>> write_single_file(IfcWriterSettings settings, FileWriter files,
                                                      tev_geometry::BufferedGeometry geometry);

// The single-file writer entry of the feature transfer.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_ifc_writer(IfcWriterSettings settings);

} // namespace tev_writers::ifc
