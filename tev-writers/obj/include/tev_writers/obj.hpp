#pragma once

// The OBJ writer: geometries as OBJ objects with one material each in the
// companion MTL file, the pair under one stem (A_1.obj with A_1.mtl). TINs,
// polylines and point sets (one "p" element per point) are written directly,
// elevation and structured grids as their TINs, profiles and collections
// part by part as groups of one object; solids and voxets are refused.
//
// A writer object (the entry's `ObjWriterSettings`) keeps its state between
// writes: `option_text` is the material label, `output_name` the base name
// of the files (set by the first write unless set before), `option_number`
// the count of writes begun (it numbers the materials mtl1, mtl2, …), and
// the flags are [header written, up axis Z, left-handed, write normals].
// Written with directly, successive geometries append to one OBJ/MTL pair
// with relative vertex numbering after the first; through `write_boxed`
// every geometry starts files of its own name, whose entries are closed
// afterwards (a second geometry of one name goes to "<name>_1.obj"). A
// failed write removes the pair it began, or cuts a pair that earlier
// writes began back to its earlier length.
//
// Numbers: shortest positional text ("-0", 1e21 with all its digits),
// colours at 32-bit precision. Control characters in the object, group and
// material texts become "_", so a name cannot start a statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::obj {

enum class Flag : std::size_t { HeaderWritten = 0, UpAxisZ = 1, LeftHanded = 2, WriteNormals = 3 };
inline bool flag(const ObjWriterSettings& w, Flag f) { return w.flags[static_cast<std::size_t>(f)]; }

// A fresh writer object.
ObjWriterSettings make_writer(bool up_axis_z, bool left_handed, bool write_normals,
                              std::optional<std::string> label = std::nullopt);

enum class Numbering : std::uint8_t { Absolute, Relative };

// One geometry's element output.
struct ElementWriterState {
    std::optional<std::uint64_t> open_polyline;
    std::uint64_t n = 0;
    Numbering numbering = Numbering::Absolute;
    file_writer::OutputStream* out = nullptr;
};

// One write with the writer object itself (the object changes as the
// state above says).
Result<FileWriter> write_geometry(ObjWriterSettings& writer, FileWriter files, const tev_geometry::BufferedGeometry& g);

Result<void> write_single_geometry(const tev_geometry::BufferedGeometry& g, FileWriter& files,
                                   const ObjWriterSettings& writer, std::string_view base, Numbering numbering);
Result<void> write_tin(const tev_geometry::TinMesh& mesh, FileWriter& files, const ObjWriterSettings& writer,
                       std::string_view base, Numbering numbering);
// The "v" lines; their number.
Result<std::uint64_t> write_vertices(std::span<const tev_geometry::Point> points, FileWriter& files,
                                     const ObjWriterSettings& writer, std::string_view base);

Result<void> write_triangle(const tev_geometry::Triangle& t, ElementWriterState& state);
Result<void> write_textured_triangle(const tev_geometry::Triangle& t, ElementWriterState& state);
Result<void> write_line_segment(const tev_geometry::LineSegment& s, ElementWriterState& state);

// Runs one element writer over the elements and ends an open polyline.
template <typename P, typename F>
Result<void> write_elements(std::span<const P> elements, F element_writer, ElementWriterState& state) {
    for (const auto& e : elements) {
        if (auto r = element_writer(e, state); !r) return r;
    }
    if (state.open_polyline) {
        state.open_polyline.reset();
        return state.out->put('\n');
    }
    return {};
}

// The entry of the feature transfer: each geometry written by a copy of
// `writer` named after it, its two files closed afterwards.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_obj_writer(ObjWriterSettings writer);

} // namespace tev_writers::obj
