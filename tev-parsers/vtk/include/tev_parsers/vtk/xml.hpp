#pragma once

// The XML VTK formats: ImageData, StructuredGrid, RectilinearGrid,
// UnstructuredGrid and PolyData, their parallel forms (pieces in files of
// their own), data inline (ascii, base64) or appended (raw, base64), blocks
// compressed by zlib, LZ4 or LZMA, UInt32 or UInt64 headers, either byte
// order. Raw appended bytes are addressed by offset after the "_" marker
// and never pass through the XML parser.

#include <string_view>

#include "tev_helper/error.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers {
class LocalFile;
}

namespace tev_parsers::vtk {

// Parses a whole XML document. Piece files of a parallel data set are only
// named here; `load_piece` reads them.
tev_helper::Result<VtkModel> parse_xml(std::string_view bytes);

// The first piece of a serial XML document (a piece file).
tev_helper::Result<Piece> parse_xml_piece_file(std::string_view bytes);

// The same from an open file: the XML text is read up to the appended
// data, whose raw arrays are then read from the file where they lie,
// straight into their values; the file never sits in memory whole.
tev_helper::Result<VtkModel> read_xml(LocalFile& file);
tev_helper::Result<Piece> read_xml_piece_file(LocalFile& file);

} // namespace tev_parsers::vtk
