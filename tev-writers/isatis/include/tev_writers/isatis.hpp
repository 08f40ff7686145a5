#pragma once

// The Isatis writer: one voxet or elevation grid as an Isatis grid file
// ("<name>.hd"): a fixed header of "#" lines, one field description per
// column, a line of column names and one comma-separated record per cell
// (X fastest, then Y, then Z). Missing values are written "NODATA".
//
// The records come from a row source, so that the same writer serves a grid
// held in memory and one that is still downloading. Texts are quoted as
// RFC 4180 says whenever they hold the separator, a double quote or a line
// end, so that every written value reads back as the one value it was.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::isatis {

using file_writer::FileWriter;
using file_writer::OutputStream;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

// Room every number text below needs at most (a double without exponent
// spells up to 309 integer digits or 324 decimals).
constexpr std::size_t kNumberRoom = 400;

// The shortest decimal text that reads back to the same value of its
// width, never with an exponent: 2.5, 0.1, 100000, 1e21 spelled out, -0,
// NaN, inf, -inf. Writes at `out` (kNumberRoom bytes), returns the end.
char* format_number(char* out, double value);
char* format_number(char* out, float value);

// One value of a record: missing, or the value of its column's type. A
// text is a view that stays valid until the source's next call.
using CellValue = std::variant<std::monostate, std::int64_t, double, float, bool, std::string_view>;

// The records of one grid, cell by cell in grid order: per cell one value
// per column, the elevation first when the grid has one.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Clears `values` and appends the values of up to `max_rows` further
    // cells (row after row); yields the number of rows, 0 when exhausted.
    virtual asio::awaitable<Result<std::size_t>> next_rows(std::vector<CellValue>& values, std::size_t max_rows) = 0;
};

// What the header needs of the grid, whichever form it comes in.
struct GridDescription {
    std::string name;
    tev_geometry::Point origin;
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    bool elevation = false;
    // The property columns in stored order: name and type.
    std::vector<std::pair<std::string, tev_geometry::PropertyType>> columns;
};

// The header keys derived from a grid: cell sizes, counts, the first
// cell's centre and the rotation angles in degrees (rounded to nine
// decimals).
struct HeaderValues {
    double x0 = 0, y0 = 0, z0 = 0;
    double dx = 0, dy = 0, dz = 0;
    std::uint64_t nx = 0, ny = 0, nz = 0;
    double theta = 0, phi = 0, psi = 0;
    // The first axis is written reversed (a left-handed grid): each line of
    // nx records runs from the grid's last u sample to its first.
    bool reversed_u = false;
};
HeaderValues header_values(const GridDescription& grid);

// The five description lines of column `index` (from 1): type word,
// optional format word, name (double quotes become single quotes, line ends
// blanks, so that the header stays parseable).
Result<void> write_field_description(OutputStream& out, std::size_t index, std::string_view type,
                                     std::optional<std::string_view> format, std::string_view name);

// The description of an in-memory voxet or elevation grid, and its records.
Result<GridDescription> describe(const BufferedGeometry& geometry);
std::unique_ptr<RowSource> memory_rows(const BufferedGeometry& geometry);

// The whole file from a description and its rows: header, field
// descriptions, column names, then the records as they arrive. A list or
// timestamp column is refused when its description's turn comes.
asio::awaitable<Result<void>> write_grid(OutputStream& out, const GridDescription& grid, RowSource& rows);

// A whole write of an in-memory geometry: the file "<name>.hd" of the set.
// Anything but a voxet or an elevation grid: UnsupportedGeometryType
// ("non-voxet type", "ISATIS"), nothing written.
asio::awaitable<Result<FileWriter>> write_file(FileWriter files, BufferedGeometry geometry);

// The same for a grid whose description and rows come from elsewhere (the
// download).
asio::awaitable<Result<FileWriter>> write_file(FileWriter files, const GridDescription& grid, RowSource& rows);

// The records of a grid whose values are still to come (the download),
// held within the output's room: before the file, the header counted high,
// each record's separators and each value at the longest text its column's
// type formats to ("NODATA" for a missing one) must fit, else the write is
// refused with the room text and that upper bound. A text has no longest
// form until it arrives: each is charged at its written form (quoted,
// every quote doubled) as it passes, and the first that takes the bound
// past the room the write began with fails the write, so no file grows
// past the room that let it through. The sheared, column-less and
// reversed-line refusals of the write come first.
Result<std::unique_ptr<RowSource>> bounded_rows(const std::filesystem::path& directory, const GridDescription& grid,
                                                std::unique_ptr<RowSource> rows);

// The writer's entry: a collection (SubdividedGeometry, Profile) is merged
// into one geometry first (`tev_geometry::merge_parts`; no parts:
// EmptyCollection), then written as `write_file` does.
asio::awaitable<Result<FileWriter>> write_entry(FileWriter files, BufferedGeometry geometry);

struct IsatisWriter {
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const;
};
BoxedWriter<BufferedGeometry> boxed_isatis_writer();

} // namespace tev_writers::isatis
