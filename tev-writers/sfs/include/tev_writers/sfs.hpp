#pragma once

// The SFS writer: one feature's geometry as SFS text ("<name>.SFS"), or in
// the extended form as an indexed net ("<name>.SFSP") with a property file
// beside it that the reader pairs with it by name.
//
// Everything a reader could not read back is refused before any file is
// made: empty geometries, point indices outside the point list, property
// names outside the reader's token set, and text values the reader would
// refuse or change (not UTF-8, leading white space, ";", "(" or ")"); the
// error names the property and the row. 32-bit float columns carry the
// reader's word for them ("float 4 bytes"), so they come back as they were.
// The property file has as many rows as the longest column; a shorter
// column (one value per primitive beside one per vertex) leaves its later
// places empty.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::sfs {

using file_writer::FileWriter;
using file_writer::OutputStream;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

// Room every number format below needs at most.
constexpr std::size_t kNumberRoom = 400;

// Shortest round-trip digits without exponent: 2 for 2.0, 0.1, 1e21 written
// out in full, -0, NaN, inf, -inf. Writes at `out`, returns the end.
char* format_coordinate(char* out, double value);
// Shortest round-trip digits in exponent form: 1E0, 2.5E-1, -0E0, NaN, inf.
char* format_float64(char* out, double value);
// As format_float64 with the shortest digits of the 32-bit value.
char* format_float32(char* out, float value);

// Refuses a text holding ";", "(" or ")".
Result<void> check_escape_characters(std::string_view text);

// The geometry text of one point set, multi-line, TIN or tetrahedral mesh
// (structured grids are segmented first by `write_file`). The property file
// is named by the reader's own pairing rule
// (`tev_parsers::sfs::property_file_name`) from the geometry file's final
// name.
Result<void> write_geometry(OutputStream& out, const BufferedGeometry& geometry, bool plus);

// A whole write: the geometry file, and with `plus` the property file.
asio::awaitable<Result<FileWriter>> write_file(bool plus, FileWriter files, BufferedGeometry geometry);

struct SfsWriter {
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const;
};
struct SfsPlusWriter {
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const;
};

// The two writers behind the writer interface.
BoxedWriter<BufferedGeometry> boxed_sfs_writer();
BoxedWriter<BufferedGeometry> boxed_sfs_plus_writer();

} // namespace tev_writers::sfs
