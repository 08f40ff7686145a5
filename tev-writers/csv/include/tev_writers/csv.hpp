#pragma once

// The CSV writer: one geometry as one comma-separated table. A header line
// "x,y,z,<column names>", then one row per point: the vertices of point
// sets and meshes, the cell centres of regular grids, and for structured
// grids one row per live cell at the mean of its eight corners (cell
// columns) or one row per node (node columns). Rows follow their line feed,
// so the file ends without one.
//
// Cells: integers in decimal, floats in their shortest positional text at
// their own width ("NaN", "inf"), booleans "1"/"0", texts in double quotes
// with inner quotes doubled; a missing value is empty (a missing text "").
// Header names holding a comma, a quote, CR or LF are quoted the same way.
// List and timestamp columns are refused: "Vectorised properties are not
// supported for CSV writer.".
//
// Every column holds one value per row, checked before the file exists for
// a geometry in memory and as the streams end for a download: "Property {}
// has {} values for {} points" (or cells). Each write makes one file and
// closes its entry, so a later geometry of the same name gets "_1".

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::csv {

using file_writer::FileWriter;
using file_writer::OutputStream;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

struct CsvCell {
    enum class Kind : std::uint8_t { Int64, Float64, Float32, Bool, String };
    Kind kind = Kind::Float64;
    bool present = false;
    std::int64_t i = 0;
    double d = 0.0;
    float f = 0.0F;
    bool b = false;
    std::string_view s;  // valid until the sequence's next item
};

// Writes the cell's text, without separators.
Result<void> write_value(OutputStream& out, const CsvCell& cell);

// The cells of one column in row order: a cell, none at the end, or the
// error (the list and timestamp refusal comes as the first item).
class CellSequence {
public:
    virtual ~CellSequence() = default;
    virtual Result<std::optional<CsvCell>> next() = 0;
};
std::unique_ptr<CellSequence> column_cells(const tev_geometry::Property& property);

// A single geometry (no collection) into the set's file "<name>.csv", left
// open in the set.
asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files, BufferedGeometry geometry);

// The entry: a collection merged into one geometry first (several grid
// parts are the merge's error), written inside the span "write_file", the
// file closed after the write.
asio::awaitable<Result<FileWriter>> write_file(FileWriter files, BufferedGeometry geometry);

BoxedWriter<BufferedGeometry> boxed_csv_writer();

} // namespace tev_writers::csv
