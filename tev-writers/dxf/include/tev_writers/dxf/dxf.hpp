#pragma once

// The DXF writer: point sets, TINs and multi-lines as the entities of a
// minimal ASCII drawing, "<name>.dxf", that holds one ENTITIES section and
// nothing else.
//
// A point is a POINT, a triangle a 3DFACE (its third corner twice), a line
// string of a multi-line a 3-D POLYLINE (flag 8) with a VERTEX (flag 32) per
// vertex and a SEQEND. The entities of one geometry lie on a layer named
// after it (ASCII letters, digits and + - . @ [ ] _ kept, every other
// character one "_"; layer "0" for an empty name). Handles count up from 1
// across the whole file, in upper-case hexadecimal. Coordinates are written
// as the geometry holds them, in the shortest positional decimal form.
//
// DXF has no text for NaN or an infinity: a geometry with such a coordinate,
// or of a kind other than the three (also as a part of a collection), is
// refused before any entity of it is written, and the single-geometry
// writer refuses it before its file exists.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry_writer.hpp"

namespace tev_writers::dxf {

using tev_geometry::BufferedGeometry;

// Whether the geometry (every part of a collection) can be written: its
// kind, and every coordinate of its entities finite. The texts are "DXF
// writer only supports points, multilines, and tins." and "DXF cannot store
// the non-finite coordinate {value} of {geometry name}".
Result<void> check_geometry(const BufferedGeometry& geometry);

class DxfWriter {
public:
    // Names the file and writes the section start. A later call names
    // another file; the handles run on.
    Result<FileWriter> begin_entities(FileWriter files, std::string name);
    // The entities of one geometry (a collection: those of its parts, in
    // order), after `check_geometry`.
    Result<void> write_geometry(FileWriter& files, const BufferedGeometry& geometry);
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry);
    // Writes the section end and closes the file's entry.
    Result<void> finish(FileWriter& files) &&;

    [[nodiscard]] std::uint64_t last_handle() const { return last_handle_; }

private:
    Result<void> write_leaf(FileWriter& files, const BufferedGeometry& geometry);
    std::optional<std::string> name_;
    std::uint64_t last_handle_ = 0;
};

// One file per geometry, named after it.
BoxedWriter<BufferedGeometry> boxed_dxf_writer();
// Many geometries into one file, named by `begin_archive`.
std::unique_ptr<MultigeometryWriter> multigeometry_dxf_writer();

} // namespace tev_writers::dxf
