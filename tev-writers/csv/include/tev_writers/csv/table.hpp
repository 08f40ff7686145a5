#pragma once

// The pieces a CSV table is written from row by row, from memory or as a
// download arrives (the download form in tev-network/writer_downloads): the column
// checks, the header and point cells, a value's cell, the cell centres of a
// grid, and the entry's closing and span.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_writers/csv.hpp"

namespace tev_writers::csv {

// The refusal of a list or timestamp column met in a row.
inline constexpr std::string_view kRefused = "Vectorised properties are not supported for CSV writer.";

// Whether the table holds a column of type `t` (integers, floats,
// booleans, texts).
bool scalar(tev_geometry::PropertyType t);
// A column the table cannot hold, named with its type, before any file.
Result<void> check_writable(std::string_view name, tev_geometry::PropertyType type);
// The WARN (or the write ledger's entries) for a mesh's cell columns, which
// have no row to go in.
void warn_cell_columns(const FileWriter& files, const std::string& name, const std::vector<std::string_view>& cells);
// A row's line feed and its x, y and z cells; without `z_present` the z
// cell stays empty (a missing elevation).
Result<void> write_point(OutputStream& out, const tev_geometry::Point& p, bool z_present = true);
// The header line "x,y,z,<names>", names renamed and quoted as needed (the
// write's WARN says what each became).
Result<void> write_header(OutputStream& out, const std::vector<std::string_view>& names, const FileWriter& files);
// The cell of one value of a column of `type`; a text cell points into `v`.
CsvCell cell_of(const tev_geometry::PropertyValue& v, tev_geometry::PropertyType type);
// The kinds whose rows are their vertices (the others are grids).
bool mesh_kind(tev_geometry::GeometryKind k);
// The centre of cell (i, j, k), indices absolute as the bounds hold them.
tev_geometry::Point centre(const tev_geometry::Point& o, const tev_geometry::GridOrientation& g, std::int64_t i,
                           std::int64_t j, std::int64_t k);
// Closes the entry of a finished write, so that the next geometry of the
// same name gets a file of its own.
Result<FileWriter> close_written(Result<FileWriter> written, const std::string& name);
// `task` inside the writer's span "write_file".
asio::awaitable<Result<FileWriter>> in_write_file_span(asio::awaitable<Result<FileWriter>> task);

} // namespace tev_writers::csv
