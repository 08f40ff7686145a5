#pragma once

// The Isatis grid file's header: the "#" lines before the data, parsed into
// grid-infos, field-infos and file-infos lines, folded into one header and
// checked. Everything here works on views of bytes already in memory; the
// data section is never read by the header parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <filesystem>

#include <span>

#include "tev_geometry/common.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::isatis {

namespace header {

struct SortEntry {
    int axis = 0;      // 0 X, 1 Y, 2 Z
    char sign = '+';   // '+' or '-'
    friend bool operator==(const SortEntry&, const SortEntry&) = default;
};

struct GridInfos {
    std::optional<double> x0, y0, z0;
    std::optional<double> dx, dy, dz;
    std::optional<std::int64_t> nx, ny, nz;
    std::optional<double> psi, phi, theta;
    std::vector<SortEntry> sorting;
    std::optional<std::string> x_unit, y_unit, z_unit;
};

enum class FieldType : std::uint8_t { Numeric = 0, Alpha = 1, NotGiven = 2 };
enum class FieldFormat : std::uint8_t { Integer = 0, Decimal = 1, Exponent = 2, Free = 3, NotGiven = 4 };

struct FieldInfo {
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> f_length, f_digits, bitlength;
    std::optional<std::string> name, unit, ffff, description;
    FieldType type = FieldType::NotGiven;
    FieldFormat f_type = FieldFormat::NotGiven;
};

struct FileInfos {
    std::optional<std::int64_t> nskip;
    std::optional<std::string> saved_directory, saved_file;
    std::optional<char> separator;
    std::optional<char> decimal_symbol;
    std::optional<bool> csv_file;
};

struct EmptyComment {};

using HeaderLine = std::variant<GridInfos, FileInfos, FieldInfo, EmptyComment>;

struct ParsedLines {
    std::vector<HeaderLine> lines;
    // Where the line loop stopped, counted in the text given.
    std::size_t stop = 0;
};

// Parses `text` (the cut header with "#.." appended). Fails when not even
// one line matches, and with "Invalid UTF-8" for a text value that is not
// UTF-8.
tev_helper::Result<ParsedLines> parse_header(std::string_view text);

} // namespace header

// Length of the header at the start of `file`: every line that begins with
// "#", up to and including its line feed. The data starts right after it,
// with its first byte intact.
std::size_t cut_header(std::string_view file);

struct IsatisHeader {
    header::FileInfos file_infos;
    bool file_infos_seen = false;
    header::GridInfos grid_infos;
    // In file order; a field without "ffff=" has the empty text there.
    std::vector<header::FieldInfo> fields;
    // Offset of the data section in the file.
    std::size_t data_offset = 0;
};

enum class GridKind : std::uint8_t { Voxet = 5, ElevationGrid = 8 };

// Cuts, parses, folds and checks the header of the file held in `file`.
tev_helper::Result<IsatisHeader> check_header(std::string_view file);

// Voxet when the grid names a z unit, else elevation grid.
GridKind grid_kind(const IsatisHeader& header);

enum class PropertyType : std::uint8_t { Int64 = 0, Float64 = 2, String = 4 };

struct FeatureHeader {
    std::string name;
    std::vector<std::pair<std::string, PropertyType>> properties;
    GridKind kind = GridKind::Voxet;
};

// The one feature an Isatis file holds, from its header alone.
tev_helper::Result<std::vector<FeatureHeader>> feature_headers(std::string_view file, std::string_view file_name);

// nx·ny·nz (nz 1 when absent); the checks guarantee it fits.
std::uint64_t cell_count(const IsatisHeader& header);

// Data records after the header: lines after the nskip skipped ones that
// are neither empty nor comments.
std::uint64_t count_records(std::string_view file, const IsatisHeader& header);

// The feature headers of the Isatis file `name` of an in-memory file set,
// read on a view of its bytes: name, property columns, Voxet or
// ElevationGrid. A name the set lacks fails with the set's error.
tev_helper::Result<std::vector<ModelHeader>> parse_feature_headers(const FileCache& cache, std::string_view name);

// The same for the file `name` of `directory`; only the header lines are
// read from disk.
tev_helper::Result<std::vector<ModelHeader>> read_feature_headers(const std::filesystem::path& directory,
                                                                  std::string_view name);

// The name of a feature read from `file_name`: without its last "." and
// what follows.
std::string feature_name(std::string_view file_name);

// A checked header with its file still open at the first data byte (the
// data keeps that byte; only "#" lines are consumed).
struct OpenHeader {
    IsatisHeader header;
    LocalFile input;
};

// Opens `name` inside `directory`, reads the "#" lines through the file's
// buffer and checks them as check_header does. The data is not read.
tev_helper::Result<OpenHeader> read_header(const std::filesystem::path& directory, std::string_view name);

// What a data reader needs before it fills a grid from the records.
struct GridSetup {
    // Name, one empty column per field (the elevation field aside), origin
    // at the first cell's corner; no attributes, z not time.
    tev_geometry::CommonData common;
    // (0, 0, 0) to (nx, ny, nz), nz 1 for an elevation grid.
    tev_geometry::GridBound bounds;
    // The cell axes: sizes turned by theta about Z, phi about Y, psi about X.
    tev_geometry::GridOrientation orientation;
    // 0-based record column of "elevation_data" (elevation grids only).
    std::optional<std::size_t> elevation_column;
};

// Sorts `header.fields` by id (the records are read in that order) and
// derives the grid. A field named by one of `requested` gets a column of the
// requested type, refused as new_parser_property refuses it; any other
// field gets its native one (alpha String, Integer Int64, else Float64).
tev_helper::Result<GridSetup> setup_grid(IsatisHeader& header, std::string_view file_name,
                                         std::span<const CrossParseProperty> requested);

} // namespace tev_parsers::isatis
