#pragma once

// The property side of GOCAD grid objects (Voxet, GSurf, SGrid): the
// PROPERTY / PROP_* header lines as one header per property, the one
// selection of the properties we can read (the header scan and the readers
// both call it, so the n-th listed property is the n-th read one), the
// typed empty columns, and the binary companion files: property values and
// region flags, read in fixed-size chunks and checked against the grid
// before the first value is handed on.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/common/property.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/property_type.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::gocad::grid_helper {

inline constexpr std::string_view kLogTarget = "tev_parsers::gocad";

// The grid kinds whose properties live in companion files.
enum class GridKind : std::uint8_t { Voxet, GSurf, SGrid };

enum class PropAlignment : std::uint8_t { Points, Cells };

// A property's no-data value: as the file gives it (always a float), or
// the integer an integer column compares with.
struct NoData {
    std::variant<double, std::int64_t> value;
    friend bool operator==(const NoData&, const NoData&) = default;
};

// What the header lines said about one property; every field starts
// absent and a later line replaces an earlier one.
struct GridPropertyHeader {
    std::optional<std::int64_t> is_signed;         // PROP_SIGNED
    std::optional<std::int64_t> esize;             // PROP_ESIZE, bytes per value
    std::optional<double> no_data;                 // PROP_NO_DATA_VALUE
    std::optional<std::string> name;               // PROPERTY
    std::optional<std::string> file;               // PROP_FILE
    std::optional<std::string> etype;              // PROP_ETYPE or PROP_TYPE
    std::optional<std::string> format;             // PROP_FORMAT
    std::optional<std::string> storage_type;       // PROP_STORAGE_TYPE
    std::optional<std::string> interpolation_method;  // INTERPOLATION_METHOD
    std::optional<PropAlignment> alignment;        // PROP_ALIGNMENT with a property number
    std::optional<std::uint64_t> offset;           // PROP_OFFSET, first byte of the values in the file
    std::optional<std::string> column_type;        // PROP_COLUMN_TYPE: the column's type by name
    friend bool operator==(const GridPropertyHeader&, const GridPropertyHeader&) = default;
};

using GridPropertyHeaders = std::vector<GridPropertyHeader>;

// "Could not convert property name to utf8" when the bytes are not UTF-8.
tev_helper::Result<std::string> parse_property_name(std::string_view bytes);

// Applies one header line (its keyword and its values, blanks already
// split off, quotes removed) to the list. PROPERTY starts a header; the
// other property keywords write into the last one (ignored while there is
// none); every other keyword is ignored, except ASCII_DATA_FILE, which
// names a text voxet: "ASCII_DATA_FILE voxets are not supported".
tev_helper::Result<void> apply_property_header_line(std::string_view keyword, std::span<const std::string_view> values,
                                                    GridPropertyHeaders& headers);

// "No Property-Headers found" when no PROPERTY line was seen.
tev_helper::Result<void> require_property_headers(const GridPropertyHeaders& headers);

// ---- Which properties we read, and how ----

enum class ValueKind : std::uint8_t { Integer, Float, Byte };

// The binary layout of one property's values: big-endian, `esize` bytes.
struct ValueLayout {
    ValueKind kind = ValueKind::Float;
    std::uint8_t esize = 4;
    bool is_signed = true;
    friend bool operator==(const ValueLayout&, const ValueLayout&) = default;
};

// The layout by PROP_STORAGE_TYPE, PROP_ESIZE, PROP_ETYPE and PROP_SIGNED
// alone: storage Short or Long (any case) is an integer of 1, 2, 4 or 8
// bytes, signed when PROP_SIGNED is 1; else ETYPE IEEE (any case) with 4
// or 8 bytes is a float; else 1 byte is an unsigned byte. None otherwise.
std::optional<ValueLayout> value_layout(const GridPropertyHeader& header);

// The reader's native column type of a layout: floats of 4 bytes Float32,
// of 8 bytes Float64, integers and bytes Int64.
ParserPropertyType native_type(const ValueLayout& layout);

// The column type a header names (PROP_COLUMN_TYPE "Int64", "Float64",
// "Float32", "Bool", "Timestamp") when the layout holds it: Bool one byte,
// Timestamp a signed 8-byte integer (milliseconds), the others their own
// native layout; else the layout's native type. The one decision of a
// column's type without a declaration: the read makes its column of it and
// the header scan lists it, so that a class made from the listing takes the
// upload of the object.
ParserPropertyType column_type_of(const GridPropertyHeader& header, const ValueLayout& layout);

// The no-data values of the exact staged forms: the lowest finite double
// and the lowest finite float. A float column compares with them bit for
// bit; with any other no-data value within the float tolerance, as other
// writers' files need.
bool is_exact_no_data(double no_data);

// A GSurf's height property: named exactly W or Z.
bool is_height_property(const GridPropertyHeader& header, GridKind kind);

// One property to read.
struct SelectedProperty {
    std::size_t header_index = 0;  // position in the header list
    std::string name;
    std::string file;
    PropAlignment alignment = PropAlignment::Points;  // an SGrid's, or a regular grid's property's own
    ValueLayout layout;
    ParserPropertyType native = ParserPropertyType::Float32;
    std::uint64_t offset = 0;
    std::optional<double> no_data;
};

// The selection, in header order: headers with a name and a file whose
// layout is known and, on an SGrid, whose own PROP_ALIGNMENT (when given)
// is the grid's; on a Voxet or GSurf a property keeps its own alignment
// (the grid's when it gives none), with one value per sample either way.
// A GSurf's height properties are left out silently (they are the
// elevation), every other header left out is a WARN naming it.
std::vector<SelectedProperty> next_valid_property(const GridPropertyHeaders& headers, GridKind kind,
                                                  PropAlignment grid_alignment);

// A selected property with its column: the column's type is the requested
// one of the declaration of the same name (checked by new_parser_property),
// else the native type; `no_data` is what the column's values compare with
// (an integer, Bool or Timestamp column: the file's value truncated toward
// zero, −9999 without one; a float column: the file's value, −9999.0
// without one).
struct PropertyPlan {
    SelectedProperty property;
    tev_geometry::PropertyType column_type = tev_geometry::PropertyType::Float32;
    NoData no_data;
    bool cell_aligned = false;
};

struct GridColumns {
    std::vector<PropertyPlan> plans;
    tev_geometry::PropertyList columns;  // one empty column per plan, same order
};

tev_helper::Result<GridColumns> grid_columns(std::vector<SelectedProperty> selected,
                                             std::span<const CrossParseProperty> declarations);

// ---- Property files ----

// One chunk of decoded values of one property, already converted to its
// column's type; a missing row is a no-data value (its value slot 0).
// Bool values are 0 or 1 in `ints`, Timestamp values milliseconds in
// `ints`. The missing rows are kept as the columns keep them, one bit a
// row, so that a chunk moves into a column or an upload in whole words.
struct ValueChunk {
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Float32;
    std::vector<std::int64_t> ints;
    std::vector<double> doubles;
    std::vector<float> floats;
    tev_geometry::MissingBits missing;
    bool any_missing = false;
    [[nodiscard]] std::size_t size() const { return missing.size(); }
    void clear() {
        ints.clear();
        doubles.clear();
        floats.clear();
        missing.clear();
        any_missing = false;
    }
};

// Decodes `bytes` (a whole number of values) of a layout into the chunk,
// converting to the chunk's type and marking no-data values missing.
void decode_values(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                   ValueChunk& out);

// The same straight into a column's own storage: `out` has room for
// bytes.size() / esize values, their missing rows are appended to
// `missing` and `any_missing` is set when one of them is missing. Integer
// and Timestamp columns take 64-bit integers (Bool columns too, as 0 or 1,
// with `bools`), Float64 columns doubles, Float32 columns floats.
void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                        bool bools, std::int64_t* out, tev_geometry::MissingBits& missing, bool& any_missing);
void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                        double* out, tev_geometry::MissingBits& missing, bool& any_missing);
void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                        float* out, tev_geometry::MissingBits& missing, bool& any_missing);

// The read size of property files: whole values, at most 1 MiB a read.
inline constexpr std::size_t kPropertyReadBytes = 1U << 20U;

// Where the values of each plan go: `append(k, chunk)` appends a chunk to
// the k-th column (may wait on an upload).
template <typename Target>
concept PropertyTarget = requires(Target& t, std::size_t k, const ValueChunk& c) {
    { t.append(k, c) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
};

namespace detail {
struct OpenPropertyFile {
    LocalFile file;
    std::uint64_t remaining = 0;  // bytes still to read
};
// Opens every plan's file below `dir`, checks that it holds the values the
// grid needs from its offset on ("Property file {} holds {} values, the
// grid needs {}"), and seeks to the offset.
tev_helper::Result<std::vector<OpenPropertyFile>> open_property_files(const std::vector<PropertyPlan>& plans,
                                                                     const std::filesystem::path& dir,
                                                                     std::uint64_t point_count,
                                                                     std::uint64_t cell_count);
tev_helper::Result<std::size_t> read_full(LocalFile& file, std::span<char> out);
} // namespace detail

// Reads the opened files, interleaved 1 MiB of each per pass, and appends
// exactly the count the grid needs to the plan's column.
template <PropertyTarget Target>
asio::awaitable<tev_helper::Result<void>> read_opened_property_files(const std::vector<PropertyPlan>& plans,
                                                                     std::vector<detail::OpenPropertyFile> files,
                                                                     Target& target) {
    // As large as the largest single read: a tiny grid does not pay for a
    // whole megabyte of zeroed buffer.
    std::size_t largest = 0;
    for (std::size_t k = 0; k < plans.size() && k < files.size(); ++k) {
        const std::size_t esize = plans[k].property.layout.esize;
        largest = std::max(largest, static_cast<std::size_t>(std::min<std::uint64_t>(
                                        files[k].remaining, kPropertyReadBytes - kPropertyReadBytes % esize)));
    }
    std::vector<char> buffer(largest);
    // A target that can make room for a whole column at once does, so that
    // the column is not copied as it grows.
    if constexpr (requires(std::size_t k, std::uint64_t n) { target.reserve(k, n); }) {
        for (std::size_t k = 0; k < plans.size() && k < files.size(); ++k)
            target.reserve(k, files[k].remaining / plans[k].property.layout.esize);
    }
    ValueChunk chunk;
    bool more = true;
    while (more) {
        more = false;
        for (std::size_t k = 0; k < plans.size() && k < files.size(); ++k) {
            auto& f = files[k];
            if (f.remaining == 0) continue;
            const std::size_t esize = plans[k].property.layout.esize;
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(f.remaining, kPropertyReadBytes - kPropertyReadBytes % esize));
            auto n = detail::read_full(f.file, std::span<char>(buffer.data(), want));
            if (!n) co_return std::unexpected(std::move(n.error()));
            // A file that shrank since it was checked.
            if (*n != want) co_return tev_helper::fail(fmt::format("Failed to read property {}", plans[k].property.file));
            f.remaining -= want;
            if (f.remaining > 0) more = true;
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), want);
            // A target that holds its columns decodes into them: the values
            // are written once, where they stay.
            if constexpr (requires { target.decode(k, bytes, plans[k]); }) {
                auto r = target.decode(k, bytes, plans[k]);
                if (!r) co_return std::unexpected(std::move(r.error()));
            } else {
                chunk.clear();
                chunk.type = plans[k].column_type;
                decode_values(bytes, plans[k].property.layout, plans[k].no_data, chunk);
                auto r = co_await target.append(k, chunk);
                if (!r) co_return std::unexpected(std::move(r.error()));
            }
        }
    }
    co_return tev_helper::Result<void>{};
}

// Opens and checks every plan's file, then reads them (above). A file that
// is missing, outside the directory or of the wrong length fails before
// any value is handed on.
template <PropertyTarget Target>
asio::awaitable<tev_helper::Result<void>> read_property_files(const std::vector<PropertyPlan>& plans,
                                                              std::filesystem::path dir, std::uint64_t point_count,
                                                              std::uint64_t cell_count, Target& target) {
    auto files = detail::open_property_files(plans, dir, point_count, cell_count);
    if (!files) co_return std::unexpected(std::move(files.error()));
    co_return co_await read_opened_property_files(plans, std::move(*files), target);
}

// Appends a chunk to an in-memory column (reserving room for it first).
tev_helper::Result<void> append_chunk(tev_geometry::Property& column, const ValueChunk& chunk);

// Room for `count` more rows of an in-memory column, in large pages where
// the system gives them on request: a large column then costs a few
// hundred page faults instead of one per 4 KiB.
void reserve_column(tev_geometry::Property& column, std::uint64_t count);

// Decodes one read of a plan's file (a whole number of values) onto the
// end of its in-memory column: numeric columns in their own storage, the
// others through `chunk`.
tev_helper::Result<void> decode_onto_column(tev_geometry::Property& column, std::span<const std::uint8_t> bytes,
                                            const PropertyPlan& plan, ValueChunk& chunk);

// The in-memory target: the columns of a grid part.
struct MemoryColumns {
    tev_geometry::PropertyList* columns = nullptr;
    ValueChunk chunk;  // for columns without numeric storage, reused
    void reserve(std::size_t k, std::uint64_t count) {
        if (columns != nullptr && k < columns->size()) reserve_column((*columns)[k], count);
    }
    tev_helper::Result<void> decode(std::size_t k, std::span<const std::uint8_t> bytes, const PropertyPlan& plan) {
        if (columns == nullptr || k >= columns->size()) return tev_helper::fail("grid column out of range");
        return decode_onto_column((*columns)[k], bytes, plan, chunk);
    }
    asio::awaitable<tev_helper::Result<void>> append(std::size_t k, const ValueChunk& chunk) {
        if (columns == nullptr || k >= columns->size()) co_return tev_helper::fail("grid column out of range");
        co_return append_chunk((*columns)[k], chunk);
    }
};

// The upload target: the columns of an upload part, reached by number.
// Numeric columns go as one run of values a chunk; other values one at a
// time through the part's push, a full buffer sent before the next value.
struct UploadColumns {
    UploadPart* part = nullptr;
    asio::awaitable<tev_helper::Result<void>> append(std::size_t k, const ValueChunk& chunk) {
        if (part == nullptr || k >= part->property_count()) co_return tev_helper::fail("grid column out of range");
        const auto type = chunk.type;
        if (type == tev_geometry::PropertyType::Integer || type == tev_geometry::PropertyType::Float64 ||
            type == tev_geometry::PropertyType::Float32) {
            const auto gone =
                chunk.any_missing ? tev_geometry::MissingRun::of(chunk.missing) : tev_geometry::MissingRun{};
            const std::size_t n = chunk.size();
            if (type == tev_geometry::PropertyType::Integer)
                co_return co_await part->push_values(k, std::span<const std::int64_t>(chunk.ints.data(), n), gone);
            if (type == tev_geometry::PropertyType::Float64)
                co_return co_await part->push_values(k, std::span<const double>(chunk.doubles.data(), n), gone);
            co_return co_await part->push_values(k, std::span<const float>(chunk.floats.data(), n), gone);
        }
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const bool present = !chunk.missing.get(i);
            tev_geometry::PropertyValue v;
            switch (chunk.type) {
            case tev_geometry::PropertyType::Integer:
                v = tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Integer>(
                    present ? std::optional<std::int64_t>(chunk.ints[i]) : std::nullopt);
                break;
            case tev_geometry::PropertyType::Float64:
                v = tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
                    present ? std::optional<double>(chunk.doubles[i]) : std::nullopt);
                break;
            case tev_geometry::PropertyType::Bool:
                v = tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Bool>(
                    present ? std::optional<bool>(chunk.ints[i] != 0) : std::nullopt);
                break;
            case tev_geometry::PropertyType::Timestamp:
                v = tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Timestamp>(
                    present ? std::optional(tev_geometry::timestamp_from_millis(chunk.ints[i])) : std::nullopt);
                break;
            default:
                v = tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float32>(
                    present ? std::optional<float>(chunk.floats[i]) : std::nullopt);
                break;
            }
            auto outcome = part->push_value(k, std::move(v));
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            if (!outcome->is_ready()) {
                auto sent = co_await std::move(*outcome).resolve();
                if (!sent) co_return std::unexpected(std::move(sent.error()));
            }
        }
        co_return tev_helper::Result<void>{};
    }
};

// ---- Region flags ----

// The region flag layout of a grid header (REGION_FLAGS_* / FLAGS_*).
struct RegionFlagLayout {
    std::uint64_t esize = 0;         // bytes per element
    std::uint64_t offset = 0;        // first byte in the file
    std::uint64_t bit_length = 0;
    std::uint64_t array_length = 0;  // elements
};

// One REGION line: the name and the bit index.
struct RegionEntry {
    std::string name;
    std::int64_t index = 0;
    friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};

// Reads `array_length` elements (`file_name` as the header gives it, for
// messages) of `esize` bytes from byte `offset` on.
// An element size outside 1 … 1 MiB is refused before reading ("Region
// flags element size {} is outside 1 to 1048576 bytes"); a file that holds
// fewer elements fails ("Region flags file {} holds {} values, the grid
// needs {}"); more bytes are left unread. Regions are sorted by index
// (stable); a negative index names no bit and is left out.
tev_helper::Result<tev_geometry::RegionFlags> read_region_flags(LocalFile file, std::string_view file_name,
                                                                const RegionFlagLayout& layout,
                                                                std::span<const RegionEntry> regions);

} // namespace tev_parsers::gocad::grid_helper
