#pragma once

// The legacy VTK format: a "# vtk DataFile Version" line, a title line,
// ASCII or BINARY (big-endian values), then one data set and its point and
// cell data. Cells are read count-prefixed (CELLS n size) or, from version
// 5, as OFFSETS and CONNECTIVITY arrays. The type words and their value
// types are kept here for a writer of the same format.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers {
class LocalFile;
}

namespace tev_parsers::vtk {

// The value type of a legacy type word ("float", "unsigned_char",
// "vtktypeint64", ...); none for a word that names no numeric type.
std::optional<ScalarType> legacy_scalar_type(std::string_view word);
// The word a legacy file writes for a value type.
std::string_view legacy_type_name(ScalarType t);
// A name as a legacy file writes it: bytes that would end the word (blank,
// '%', control characters) as %XX.
std::string legacy_encode_name(std::string_view name);
std::string legacy_decode_name(std::string_view word);

// Parses a whole legacy file. Errors name what is wrong and the byte
// offset where it was found.
tev_helper::Result<VtkModel> parse_legacy(std::string_view bytes);
// The same over a file the parser may overwrite: binary arrays of 4- and
// 8-byte values are decoded where they lie, and the model shares the
// bytes while it holds them.
tev_helper::Result<VtkModel> parse_legacy(std::shared_ptr<std::string> file);
// The same from an open file, read as the parse goes: binary arrays are
// read from the file straight into their own storage (Float64 points as
// points, the connectivity of cells of three indices as triangles), and
// the text's bytes are given back once parsed, so that the file never
// sits in memory whole.
tev_helper::Result<VtkModel> read_legacy(LocalFile& file);

} // namespace tev_parsers::vtk
