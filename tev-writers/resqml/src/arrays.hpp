#pragma once

// The HDF5 side of a write: values read front to back from their sources
// (memory or a spooled download) and written in slabs of at most 64 Ki
// values into fixed-size, contiguous, unfiltered datasets.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "package.hpp"
#include "tev_geometry/column_ledger.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_hdf5/hdf5.hpp"

namespace tev_writers::resqml::arrays {

using tev_helper::Result;

inline constexpr std::size_t kSlab = std::size_t{1} << 16;

// Items front to back; a read of 0 items is the end.
template <class T>
class Source {
public:
    virtual ~Source() = default;
    virtual Result<std::size_t> read(std::span<T> out) = 0;
};

template <class T>
class SpanSource final : public Source<T> {
public:
    explicit SpanSource(std::span<const T> items) : items_(items) {}
    Result<std::size_t> read(std::span<T> out) override {
        const std::size_t n = std::min(out.size(), items_.size() - pos_);
        std::copy_n(items_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }

private:
    std::span<const T> items_;
    std::size_t pos_ = 0;
};

enum class ValueKind : std::uint8_t { F64, F32, Int, Text };
// The kind a column is written as; list and timestamp columns have none.
Result<ValueKind> value_kind(tev_geometry::PropertyType type);

// Category texts by key: key 0 is the missing entry, every present text
// (a "NULL" text too) gets a key of its own in order of first appearance.
class Categories {
public:
    Categories() { table_.emplace_back("NULL"); }
    Result<std::int64_t> key(std::string_view text);
    std::vector<std::string> take() { return std::move(table_); }

private:
    std::vector<std::string> table_;
    std::unordered_map<std::string, std::int64_t> index_;
};

// One slab of converted values: floats with NaN for missing ones,
// integers (category keys for texts) with a presence byte each.
struct Slab {
    std::vector<double> f64;
    std::vector<float> f32;
    std::vector<std::int64_t> i64;
    std::vector<std::uint8_t> present;
};

class ColumnSource {
public:
    virtual ~ColumnSource() = default;
    // Up to `max` values into the slab's vectors of `kind`; 0 at the end.
    virtual Result<std::size_t> read(ValueKind kind, Slab& slab, std::size_t max, Categories& categories) = 0;
};
std::unique_ptr<ColumnSource> memory_column(const tev_geometry::Property& property);

struct ColumnInput {
    std::string name;
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Float64;
    bool cell_aligned = false;
    std::unique_ptr<ColumnSource> source;
};

// A property's title is never empty and is XML text: a column without a
// name is titled "column_{k}" (k its place from 1), a control character is
// "_" (numbered past the others' names where it then meets one), and the
// ledger, where there is one, says so. Other names stay as given.
void title_columns(std::vector<ColumnInput>& columns, tev_geometry::ColumnLedger* ledger);
void title_names(std::span<std::string* const> names, tev_geometry::ColumnLedger* ledger);

// The stored length of every column, checked before anything is written.
Result<void> check_column_lengths(const std::vector<const tev_geometry::Property*>& columns,
                                  const std::vector<std::uint64_t>& expected);
// A writable type (the name becomes a title XML holds: title_names).
Result<void> check_column(std::string_view name, tev_geometry::PropertyType type);

// Node values of an IJK grid with split coordinate lines: the nodes of a
// K layer are its pillars followed by its split-line nodes, so after each
// `per_layer` values come the values of the lines' pillars in that layer
// again (a split node carries the value of the node it splits).
struct LineCopies {
    std::uint64_t per_layer = 0;
    std::vector<std::uint64_t> pillars;  // per split line
};

// The column's dataset "/RESQML/<new uuid>/values_patch0" of `extents`
// holding `expected` values (and their line copies), and its record.
Result<package::PropertyRecord> write_column(tev_hdf5::File& file, ColumnInput& column, std::uint64_t expected,
                                             const std::vector<std::uint64_t>& extents, IndexableElementKind element,
                                             const LineCopies* copies = nullptr);

// [n, 3] coordinates from a point source that must give exactly n points.
Result<void> write_points(tev_hdf5::File& file, const std::string& path, Source<tev_geometry::Point>& points,
                          std::uint64_t n, std::string_view name);
// [m, 3] node indices, each below `points` ("{name}: An element refers to
// point {i} of {n}" otherwise).
Result<void> write_triangles(tev_hdf5::File& file, const std::string& path, Source<tev_geometry::Triangle>& triangles,
                             std::uint64_t m, std::uint64_t points, std::string_view name);

// An empty group, its parents made on the way.
Result<void> create_group(tev_hdf5::File& file, const std::string& path);
// A fixed-size dataset of unsigned 32-bit integers holding `values`.
Result<void> write_u32(tev_hdf5::File& file, const std::string& path, std::span<const std::uint32_t> values);

} // namespace tev_writers::resqml::arrays
