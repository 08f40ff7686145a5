#pragma once

// netCDF grid files: a thin layer over netCDF-C (every call under the
// process-wide lock of tev-hdf5, which netCDF-4 files reach through), the
// feature header and grid placement of a file, and the grid reader, which
// turns the file's one regular grid into a voxet.
//
// Grid convention: the reader finds the coordinate variables x, y and z (or
// t, a time axis) by name, else the one-dimensional variables whose "axis"
// is "X", "Y" or "Z", else those whose "standard_name" is "longitude",
// "latitude" or "depth"; every variable of a number type over their
// dimensions (and any others of length 1, read at index 0) is a value
// field, read as its CF attributes say (FieldCoding); other variables that
// are not coordinates are named in a warning. The fields' dimension order
// (the same for
// all of them) is the voxet's u, v, w: a voxet with lower (0, 0, 0) and
// upper (n_u, n_v, n_w), one sample per coordinate value; coordinates are
// sample positions, so the origin lies half a step before the first values. A vertical axis whose "positive" is "down" holds depths,
// which are negated. An axis of one value has step 1, an axis of none
// gives an empty voxet. The file's system is the one its fields' CF grid
// mapping gives (an EPSG code, a PROJ text, a WKT or the CF projection
// attributes), else an "epsg" code of a coordinate variable. With a
// system, a grid whose fields name two-dimensional
// projection_x/y_coordinate arrays (turned in its system) is placed by
// them, any other by its x and y; without one, by longitude/latitude
// arrays the fields name.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::netcdf {

inline constexpr std::string_view kTarget = "tev_parsers::netcdf";

// ---- The library layer ----

// A netCDF status as an error: the library's text under `what`.
tev_helper::Error library_error(int status, std::string_view what);

// An open netCDF file; closed (under the lock) when it goes, unless
// closed before with `close`, which reports the library's answer.
class NcFile {
public:
    NcFile() = default;
    NcFile(const NcFile&) = delete;
    NcFile& operator=(const NcFile&) = delete;
    NcFile(NcFile&& other) noexcept
        : id_(other.id_), path_(std::move(other.path_)), types_before_(std::move(other.types_before_)),
          hdf5_(std::move(other.hdf5_)) {
        other.id_ = -1;
        other.hdf5_.reset();
    }
    NcFile& operator=(NcFile&& other) noexcept;
    ~NcFile();

    static tev_helper::Result<NcFile> open_read(const std::filesystem::path& path);
    // A new netCDF-4 file (replacing one of that path).
    static tev_helper::Result<NcFile> create(const std::filesystem::path& path);
    // Closes now; a failing close (a full disk, a write that did not end)
    // is an error, after which the HDF5 ids the library still holds for
    // this file are closed, so that none is left for HDF5's exit handler.
    tev_helper::Result<void> close();

    [[nodiscard]] int id() const { return id_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The netCDF-4 file as HDF5 opened it beside the library (the handle
    // its objects were counted with before the library opened it, kept so
    // that a field's stored values are found without opening it again);
    // null for a classic file.
    [[nodiscard]] const tev_hdf5::File* hdf5() const { return hdf5_ ? &*hdf5_ : nullptr; }

private:
    int id_ = -1;
    std::filesystem::path path_;
    tev_hdf5::OpenTypes types_before_;  // before the file was opened
    std::optional<tev_hdf5::File> hdf5_;
};

// An attribute's value as stored: integers (all widths), floats, text
// (NC_CHAR) or anything else (string lists, user-defined types).
struct AttributeValue {
    enum class Kind : std::uint8_t { Integer, UnsignedInteger, Float, Text, Other };
    Kind kind = Kind::Other;
    std::vector<std::int64_t> integers;  // also the bits of unsigned 64-bit values
    std::vector<double> floats;
    std::string text;  // cut at the first NUL
    bool is_float32 = false;
    [[nodiscard]] std::size_t size() const;
};

// The attribute `name` of variable `varid` (-1: the file's own); none when
// it is absent.
tev_helper::Result<std::optional<AttributeValue>> read_attribute(const NcFile& file, int varid, std::string_view name);

// One value as a geometry attribute: single integers and floats, text;
// none for lists, string lists and other types.
std::optional<tev_geometry::ObjectAttributeValue> object_attribute_value(const AttributeValue& value);

// A value field's no-data value: none, an integer, a float or a text.
using MissingValue = std::variant<std::monostate, std::int64_t, double, std::string>;
MissingValue no_data_value(const AttributeValue& value);

// The type table the header and the reader share: every integer kind is
// Int64, NC_FLOAT Float32, NC_DOUBLE Float64; nothing else is offered.
std::optional<ParserPropertyType> property_type_of(int nc_type);

// ---- Model information and placement ----

struct SrsInfo {
    std::optional<std::uint32_t> epsg;
    // The PROJ text of a system the file declares without a code (a grid
    // mapping's PROJ text, its WKT or its CF projection attributes).
    std::optional<std::string> proj;
    // Placed by two-dimensional arrays: longitudes and latitudes (no
    // system given: EPSG 4326), or the map coordinates x and y of the
    // file's system that a field names (a grid turned in its system).
    bool auxiliary = false;
    std::optional<std::array<std::string, 2>> map_coordinates;
    // The system counts in degrees (its x and y are longitudes and
    // latitudes).
    bool geographic = false;
    // A grid mapping the reader could not use, and why: named in a warning
    // when the grid is read.
    std::optional<std::string> unused_mapping;
    // A datum or system name of the mapping that is not used, and why
    // (named in a warning when the grid is read).
    std::optional<std::string> unused_name;
};
tev_helper::Result<SrsInfo> parse_srs(const NcFile& file);

// The one header of a netCDF grid file.
tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& directory,
                                                             std::string_view file_name);

// ---- The grid reader ----

// How a field's stored values read, by the CF attributes it declares.
// A value is missing when it equals its "_FillValue" (without one, its
// type's default fill, as netCDF4 reads it: byte types only where the
// variable is filled), a value of "missing_value", or lies outside
// "valid_range" (else "valid_min", "valid_max"); each is compared with the
// stored value, in the stored type (an attribute value that type cannot
// hold exactly marks nothing). A NaN fill or missing value marks NaNs.
// Packed values ("scale_factor", "add_offset", either alone) read as
// stored · scale_factor + add_offset into a Float64 column.
struct FieldCoding {
    std::vector<double> missing;                  // float fields
    std::vector<std::int64_t> missing_integers;   // integer fields (unsigned 64-bit ones as their bits)
    bool missing_nan = false;
    std::optional<double> valid_min, valid_max;
    std::optional<double> scale, offset;
    [[nodiscard]] bool packed() const { return scale.has_value() || offset.has_value(); }
};

struct ValueField {
    int varid = -1;
    std::string name;
    int nc_type = 0;
    // The variable's dimensions, and where the grid's three lie among them
    // (the others have length 1).
    std::size_t rank = 3;
    std::array<std::size_t, 3> slots{0, 1, 2};
    tev_geometry::PropertyType column = tev_geometry::PropertyType::Float64;
    FieldCoding coding;
};

// The coding a field declares (see FieldCoding), and the column it reads
// into: Float64 when packed, else by property_type_of. The header and the
// reader share both.
tev_helper::Result<FieldCoding> field_coding(const NcFile& file, int varid, int nc_type);
std::optional<ParserPropertyType> column_type_of(int nc_type, const FieldCoding& coding);

// How much a read holds in its buffers at once, unless a caller sets less:
// the in-memory road reads whole chunks (or slabs of contiguous storage)
// of about this size, the upload road bands of w-planes.
inline constexpr std::uint64_t kDefaultReadBudget = std::uint64_t{256} << 20U;

// What a read finds before its sink opens.
struct PreparedGrid {
    NcFile file;
    std::string name;
    tev_geometry::Point origin;
    tev_geometry::GridOrientation orientation;
    std::array<std::uint64_t, 3> extents{};  // n_u, n_v, n_w
    bool temporal = false;
    std::vector<ValueField> fields;
    tev_geometry::PropertyList columns;
    // Bytes the read buffers may hold at once (at least one value a field).
    std::uint64_t read_budget = kDefaultReadBudget;

    [[nodiscard]] tev_geometry::GridBound bounds() const;
};

tev_helper::Result<PreparedGrid> prepare_grid(const std::filesystem::path& directory, std::string_view file_name);

// A few w-planes of a field's values, u fastest (then v, then w), in the
// field's column kind, missing values marked.
struct Band {
    std::vector<std::int64_t> integers;  // a missing value's slot holds 0
    std::vector<float> floats;
    std::vector<double> doubles;
    tev_geometry::MissingBits missing;
    // Where the band was read straight into this form (Float64 and Float32
    // fields of contiguous storage): the planes as a view of it instead of
    // `doubles` (`floats`), and their marks from bit `placed_first` of
    // `placed_missing`.
    std::span<const double> placed;
    std::span<const float> placed_floats;
    const tev_geometry::MissingBits* placed_missing = nullptr;
    std::size_t placed_first = 0;
};

// The bands of a streamed read: all of u, v rows [v_first, v_first + v_count)
// and w-planes [w_first, w_first + w_count); whole planes (v_count = n_v)
// wherever one fits the budget, as many as fit, rounded down to whole
// chunks along w where a chunk is that deep. A band is held as read (w
// fastest) and decoded `decode_w` planes at a time.
struct BandShape {
    std::uint64_t v_count = 1;
    std::uint64_t w_count = 1;
    std::uint64_t decode_w = 1;
};
tev_helper::Result<BandShape> band_shape(const PreparedGrid& grid);

// The reader's copies take the processor's 512-bit vectors where it has
// them; a test turns them off (and on again) to cover the 128-bit forms
// on such a processor too. Process-wide, for tests only.
void use_wide_vectors_for_testing(bool use);

namespace netcdf_reader_detail {
struct StoredField;
}

// The bands of a streamed read: each read with one library call per field
// and held as read, then decoded a few planes at a time into the rows the
// upload pushes (the band in its column kind and u fastest would cost the
// budget twice over).
class BandReader {
public:
    explicit BandReader(const PreparedGrid& grid) : grid_(&grid), raw_(grid.fields.size()) {}
    // Rows [start[1], start[1] + count[1]) of planes [start[2], start[2] +
    // count[2]) of every field, all of u (start[0] = 0, count[0] = n_u).
    tev_helper::Result<void> read(const std::array<std::uint64_t, 3>& start, const std::array<std::uint64_t, 3>& count);
    // Planes [first, first + n) of the band read last (counted from its
    // first) of field f into `band`; answers whether any value is missing.
    tev_helper::Result<bool> decode(std::size_t f, std::uint64_t first, std::uint64_t n, Band& band);

private:
    struct Raw {
        std::unique_ptr<unsigned char[]> bytes;  // as read, or placed (u fastest)
        std::size_t size = 0;
        std::vector<std::uint64_t> looks;  // blocks that may hold a missing value
        bool any_look = false;
        bool placed = false;
        tev_geometry::MissingBits placed_missing;
        std::unique_ptr<unsigned char[]> box;  // the boxes a placed band is read through
        std::size_t box_size = 0;
        // The field's values where the file stores them, when they are
        // copied from there (looked for at the first band).
        std::shared_ptr<const netcdf_reader_detail::StoredField> stored;
        bool stored_looked = false;
    };
    const PreparedGrid* grid_;
    std::vector<Raw> raw_;
    std::array<std::uint64_t, 3> count_{};
    bool chunks_held_ = false;  // the chunk caches are sized for the bands
};

// What the grid reader needs of a sink: the collection opened with the
// grid's name, origin and columns and its one voxet part, then rows of
// values per column.
template <typename S>
concept GridRowSink = requires(S& s, const PreparedGrid& grid, std::size_t k,
                               std::span<const std::optional<std::int64_t>> ints,
                               std::span<const std::optional<float>> floats,
                               std::span<const std::optional<double>> doubles) {
    { s.open(grid) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_row(k, ints) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_row(k, floats) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_row(k, doubles) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
};

class MemoryGridRowSink;

// Every field's values straight to their places in the in-memory voxet's
// columns, walking each field in its storage order: whole chunks, or slabs
// of the slowest dimension of contiguous storage.
tev_helper::Result<void> read_in_place(PreparedGrid& grid, MemoryGridRowSink& sink);

// Every value of every field into the sink. In memory, in storage order
// (read_in_place). Streamed, in the push order of rows (per w index, per v
// index, each field's row along u), read in bands of w-planes, one library
// call per band and field, so that the file is walked once per band, never
// once per plane (BandReader).
template <GridRowSink Sink>
asio::awaitable<tev_helper::Result<void>> read_grid(PreparedGrid& grid, Sink& sink) {
    if (auto opened = co_await sink.open(grid); !opened) co_return opened;
    if constexpr (std::is_same_v<Sink, MemoryGridRowSink>) {
        co_return read_in_place(grid, sink);
    } else {
        const auto [n_u, n_v, n_w] = grid.extents;
        if (n_u == 0 || n_v == 0 || n_w == 0 || grid.fields.empty()) co_return tev_helper::Result<void>{};
        auto shape = band_shape(grid);
        if (!shape) co_return std::unexpected(std::move(shape).error());
        BandReader reader(grid);
        std::vector<Band> bands(grid.fields.size());
        std::vector<char> gaps(grid.fields.size(), 0);  // whether a field's band has a missing value
        std::vector<std::optional<std::int64_t>> int_row;
        std::vector<std::optional<float>> float_row;
        std::vector<std::optional<double>> double_row;
        // Rows [r, r + rows) of a band's field: as a run of values with its
        // marks where the sink takes runs (no marks where the band has no
        // gap, so that the run is copied whole), else row by row as
        // optional values.
        const auto push = [&](std::size_t f, const auto& values, auto& optional_row, std::uint64_t r,
                              std::uint64_t rows) -> asio::awaitable<tev_helper::Result<void>> {
            using V = typename std::decay_t<decltype(values)>::value_type;
            const auto first = static_cast<std::size_t>(r * n_u);
            std::span<const V> all(values);
            tev_geometry::MissingRun marks;
            if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
                if (bands[f].placed_missing != nullptr) {
                    if constexpr (std::is_same_v<V, double>) {
                        all = bands[f].placed;
                    } else {
                        all = bands[f].placed_floats;
                    }
                    if (gaps[f]) marks = tev_geometry::MissingRun::of(*bands[f].placed_missing, bands[f].placed_first + first);
                }
            }
            if (gaps[f] && !marks.any() && bands[f].placed_missing == nullptr) {
                marks = tev_geometry::MissingRun::of(bands[f].missing, first);
            }
            const auto run = all.subspan(first, static_cast<std::size_t>(rows * n_u));
            if constexpr (requires { sink.push_values(f, run, marks); }) {
                co_return co_await sink.push_values(f, run, marks);
            } else {
                optional_row.resize(static_cast<std::size_t>(n_u));
                for (std::size_t at = 0; at < run.size(); at += optional_row.size()) {
                    for (std::size_t i = 0; i < optional_row.size(); ++i) {
                        optional_row[i] = marks.get(at + i) ? std::nullopt : std::optional<V>(run[at + i]);
                    }
                    auto pushed = co_await sink.push_row(f, std::span<const std::optional<V>>(optional_row));
                    if (!pushed) co_return pushed;
                }
                co_return tev_helper::Result<void>{};
            }
        };
        // A grid of one field pushes its rows of a decoded group at once:
        // they lie end to end in the band, and its chunks are cut from what
        // it is given as they fill, so the messages are the same. Fields
        // take turns row by row.
        const bool one_field = grid.fields.size() == 1;
        for (std::uint64_t k0 = 0; k0 < n_w; k0 += shape->w_count) {
            const std::uint64_t nk = std::min(shape->w_count, n_w - k0);
            for (std::uint64_t j0 = 0; j0 < n_v; j0 += shape->v_count) {
                const std::uint64_t nj = std::min(shape->v_count, n_v - j0);
                if (auto r = reader.read({0, j0, k0}, {n_u, nj, nk}); !r) co_return r;
                for (std::uint64_t ks = 0; ks < nk; ks += shape->decode_w) {
                    const std::uint64_t ns = std::min(shape->decode_w, nk - ks);
                    for (std::size_t f = 0; f < grid.fields.size(); ++f) {
                        auto any = reader.decode(f, ks, ns, bands[f]);
                        if (!any) co_return std::unexpected(std::move(any).error());
                        gaps[f] = *any ? 1 : 0;
                    }
                    const std::uint64_t step = one_field ? nj * ns : 1;
                    for (std::uint64_t r = 0; r < nj * ns; r += step) {
                        for (std::size_t f = 0; f < grid.fields.size(); ++f) {
                            tev_helper::Result<void> pushed;
                            switch (grid.fields[f].column) {
                            case tev_geometry::PropertyType::Integer:
                                pushed = co_await push(f, bands[f].integers, int_row, r, step);
                                break;
                            case tev_geometry::PropertyType::Float32:
                                pushed = co_await push(f, bands[f].floats, float_row, r, step);
                                break;
                            default: pushed = co_await push(f, bands[f].doubles, double_row, r, step); break;
                            }
                            if (!pushed) co_return pushed;
                        }
                    }
                }
            }
        }
        co_return tev_helper::Result<void>{};
    }
}

// The in-memory sink: a collection with one voxet part, whose columns the
// reader fills in place.
class MemoryGridRowSink {
public:
    asio::awaitable<tev_helper::Result<void>> open(const PreparedGrid& grid);
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_row(std::size_t column, std::span<const std::optional<V>> row) {
        auto r = voxet_->metadata.properties[column].raw.push_rows(row, bound_);
        if (!r) co_return std::unexpected(std::move(r).error());
        co_return tev_helper::Result<void>{};
    }
    // Column `column` as masked storage of `n` present zeros, for the
    // reader to fill in place; nullptr when it has another layout.
    template <class V>
    tev_geometry::BufferedPropertyValues<V>* place(std::size_t column, std::size_t n);
    tev_geometry::ReadableSubdividedGeometry take();

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    tev_geometry::BufferedVoxet* voxet_ = nullptr;
    std::size_t bound_ = 0;
};

class NetcdfParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override;
};

extern template asio::awaitable<tev_helper::Result<void>> read_grid<MemoryGridRowSink>(PreparedGrid&,
                                                                                       MemoryGridRowSink&);

} // namespace tev_parsers::netcdf
