#pragma once

// The geoh5 reader: the feature headers of a file (one per point set, line
// set or surface), and one object read with its data into a sink. The
// sinks are the mesh sinks of the GOCAD reader (the in-memory collection,
// and the uploads beside the upload engine): an object is one part of
// one kind, with vertex or cell columns.
//
// Everything a file can be refused for (its kind, counts of data against
// vertices and cells, sizes against the bytes stored) is checked before
// the sink opens, so an upload that starts has all it needs.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/common/property.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/geoh5/typed_access.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::geoh5 {

inline constexpr std::string_view kTarget = "tev_parsers::geoh5";

using helper::Geoh5DataDescriptor;

// One header per object of the expected kind (Undefined: any; MultiLine
// and Profile: line sets). The path of a header is the object's group.
tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& directory,
                                                          std::string_view file_name, ReaderGeometryKind expected);

// The data members of an object that become properties, each with its
// empty column (vertex or primitive aligned), in the same order.
tev_helper::Result<std::pair<std::vector<Geoh5DataDescriptor>, tev_geometry::PropertyList>> create_data_properties(
    const tev_hdf5::File& file, const helper::Group& object);

// Values per slab of a data set: at most 2 MiB at once. Slabs this small
// stay in the allocator's reused memory and in the cache; slabs of tens of
// MiB are mapped afresh for every slab, and their page faults cost more
// than the reading.
inline constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

// The values of one data member, slab by slab, for the sink's pushes.
class DataSlabs {
public:
    static tev_helper::Result<DataSlabs> open(const tev_hdf5::File& file, const helper::Group& object,
                                              const Geoh5DataDescriptor& descriptor, tev_geometry::PropertyType column);
    [[nodiscard]] std::uint64_t count() const { return count_; }
    [[nodiscard]] const tev_hdf5::Dataset& dataset() const { return dataset_; }
    // The next slab in the column's type; empty at the end. `rows` false:
    // only the plain values are kept (`plain_*`), every one present.
    tev_helper::Result<std::size_t> next_integers(bool rows = true);
    tev_helper::Result<std::size_t> next_floats(bool rows = true);
    tev_helper::Result<std::size_t> next_doubles(bool rows = true);
    tev_helper::Result<std::size_t> next_strings();
    // The next `out.size()` values straight into `out` (a column's own
    // room), as int64, float or double: no slab between.
    template <class T>
    tev_helper::Result<void> next_into(std::span<T> out);
    [[nodiscard]] std::span<const std::int64_t> plain_integers() const { return raw_integers_; }
    [[nodiscard]] std::span<const float> plain_floats() const { return raw_floats_; }
    [[nodiscard]] std::span<const double> plain_doubles() const { return raw_doubles_; }
    std::vector<std::optional<std::int64_t>> integers;
    std::vector<std::optional<float>> floats;
    std::vector<std::optional<double>> doubles;
    std::vector<std::optional<std::string>> strings;

private:
    tev_hdf5::Dataset dataset_;
    helper::H5ValueType type_ = helper::H5ValueType::Unsupported;
    std::uint64_t count_ = 0;
    std::uint64_t done_ = 0;
    std::vector<std::int64_t> raw_integers_;
    std::vector<float> raw_floats_;
    std::vector<double> raw_doubles_;
    // A deflated column inflates chunk by chunk into the slabs (looked for
    // at the first slab).
    std::optional<tev_hdf5::InflatedSlabs> inflated_;
    bool looked_ = false;
    template <class Library>
    tev_helper::Result<void> inflated_or_library(tev_hdf5::Memory kind, void* out, std::size_t n, Library library) {
        if (!looked_) {
            looked_ = true;
            if (dataset_.compressed() && done_ == 0) inflated_ = tev_hdf5::InflatedSlabs::open(dataset_, kind);
        }
        if (inflated_) return inflated_->next(out, n);
        return library();
    }
};

// What a read has found before its sink opens.
struct PreparedRead {
    tev_hdf5::File file;
    helper::Group object;
    std::string name;
    tev_geometry::AttributeList attributes;
    std::vector<Geoh5DataDescriptor> descriptors;
    tev_geometry::PropertyList columns;
    ReaderGeometryKind kind = ReaderGeometryKind::Undefined;
    tev_hdf5::Dataset vertices;
    std::optional<tev_hdf5::Dataset> cells;
    std::uint64_t vertex_count = 0;
    std::uint64_t cell_count = 0;
};

tev_helper::Result<PreparedRead> prepare_read(const std::filesystem::path& directory, std::string_view file_name,
                                              const std::string& object_path);

// `out.size()` vertex records from `start` straight into `out`.
tev_helper::Result<void> read_vertices_into(const PreparedRead& read, std::uint64_t start,
                                            std::span<tev_geometry::Point> out);
// `rows` cell rows from `start`, `width` vertex numbers each, into the
// first `width` of every `stride` words at `out`, each checked against the
// vertex count; false (nothing read) where the cells are not stored as
// rows of `width` the library can convert.
tev_helper::Result<bool> read_cells_into(const PreparedRead& read, std::uint64_t start, std::size_t rows,
                                         std::size_t width, std::size_t stride, std::uint64_t* out);
// Whether read_cells_into reads the object's cells.
bool cells_in_rows(const PreparedRead& read, std::size_t width);

// Vertex records, slab by slab.
class VertexSlabs {
public:
    explicit VertexSlabs(const PreparedRead& read) : read_(&read) {}
    tev_helper::Result<std::span<const tev_geometry::Point>> next();

private:
    const PreparedRead* read_;
    std::uint64_t done_ = 0;
    std::vector<tev_geometry::Point> points_;
};

// Cell rows (2 or 3 vertex numbers each, checked against the vertex
// count), slab by slab.
class CellSlabs {
public:
    explicit CellSlabs(const PreparedRead& read) : read_(&read) {}
    tev_helper::Result<std::span<const std::array<std::uint64_t, 4>>> next();

private:
    const PreparedRead* read_;
    std::uint64_t done_ = 0;
    std::vector<std::int64_t> raw_;
    std::vector<std::array<std::uint64_t, 4>> rows_;
};

gocad::GocadKind part_kind(ReaderGeometryKind kind);

namespace detail {
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> push_index(Sink&, tev_geometry::PushOutcome<> outcome) {
    if (outcome.is_ready()) co_return tev_helper::Result<void>{};
    auto r = co_await std::move(outcome).resolve();
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return tev_helper::Result<void>{};
}

template <typename Sink, tev_geometry::PropertyType T, typename V>
asio::awaitable<tev_helper::Result<void>> push_column(Sink& sink, std::size_t column,
                                                      const std::vector<std::optional<V>>& values,
                                                      std::uint64_t bound) {
    if constexpr (gocad::GocadBatchMeshSink<Sink> && T != tev_geometry::PropertyType::String) {
        co_return sink.push_rows(column, std::span<const std::optional<V>>(values), bound);
    } else {
        for (const auto& v : values) {
            auto pushed = sink.push_value(column, tev_geometry::PropertyValue::of<T>(v));
            if (!pushed) co_return std::unexpected(std::move(pushed).error());
            if (!pushed->is_ready()) {
                auto r = co_await std::move(*pushed).resolve();
                if (!r) co_return std::unexpected(std::move(r).error());
            }
        }
        co_return tev_helper::Result<void>{};
    }
}
} // namespace detail

// A sink that takes a slab of values, all present, in one call.
template <typename S>
concept PresentValuesSink = requires(S& s, std::size_t i, std::uint64_t bound, std::span<const std::int64_t> ints,
                                     std::span<const float> floats, std::span<const double> doubles) {
    { s.push_present(i, ints, bound) } -> std::same_as<tev_helper::Result<void>>;
    { s.push_present(i, floats, bound) } -> std::same_as<tev_helper::Result<void>>;
    { s.push_present(i, doubles, bound) } -> std::same_as<tev_helper::Result<void>>;
};

// A sink that gives room at the end of a column for values written in
// place.
template <typename S>
concept ValueRoomSink = requires(S& s, std::size_t i, std::size_t n, std::uint64_t bound) {
    { s.template value_room<std::int64_t>(i, n, bound) } -> std::same_as<std::span<std::int64_t>>;
    { s.template value_room<float>(i, n, bound) } -> std::same_as<std::span<float>>;
    { s.template value_room<double>(i, n, bound) } -> std::same_as<std::span<double>>;
};

namespace detail {
// A column's values read straight into the room the sink gives; false
// (nothing read) where the sink has no such room for it.
template <typename V, typename Sink>
tev_helper::Result<bool> read_values_in_place(DataSlabs& slabs, Sink& sink, std::size_t column) {
    const std::uint64_t count = slabs.count();
    const std::size_t slab = kSlabBytes / sizeof(V);
    for (std::uint64_t done = 0; done < count;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, slab));
        auto room = sink.template value_room<V>(column, n, count);
        if (room.size() != n) {
            if (done == 0) return false;
            return tev_helper::fail("the part's column went away while it was read");
        }
        if (auto r = slabs.next_into(room); !r) return std::unexpected(std::move(r).error());
        done += n;
    }
    return true;
}
} // namespace detail

// The values of every kept data member into the part's columns, in order.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_data_values(PreparedRead& read, Sink& sink) {
    using PT = tev_geometry::PropertyType;
    if constexpr (PresentValuesSink<Sink>) {
        // A geoh5 data set has no missing values: the slabs go to the
        // columns as the library read them.
        for (std::size_t k = 0; k < read.descriptors.size() && k < read.columns.size(); ++k) {
            const auto column = read.columns[k].type();
            if (column != PT::Integer && column != PT::Float32 && column != PT::Float64) continue;
            auto slabs = DataSlabs::open(read.file, read.object, read.descriptors[k], column);
            if (!slabs) co_return std::unexpected(std::move(slabs).error());
            const std::uint64_t bound = slabs->count();
            bool placed = false;
            if constexpr (ValueRoomSink<Sink>) {
                auto in_place = column == PT::Integer ? detail::read_values_in_place<std::int64_t>(*slabs, sink, k)
                                : column == PT::Float32 ? detail::read_values_in_place<float>(*slabs, sink, k)
                                                        : detail::read_values_in_place<double>(*slabs, sink, k);
                if (!in_place) co_return std::unexpected(std::move(in_place).error());
                placed = *in_place;
            }
            for (; !placed;) {
                tev_helper::Result<std::size_t> n = 0;
                tev_helper::Result<void> pushed;
                if (column == PT::Integer) {
                    n = slabs->next_integers(false);
                    if (n && *n > 0) pushed = sink.push_present(k, slabs->plain_integers(), bound);
                } else if (column == PT::Float32) {
                    n = slabs->next_floats(false);
                    if (n && *n > 0) pushed = sink.push_present(k, slabs->plain_floats(), bound);
                } else {
                    n = slabs->next_doubles(false);
                    if (n && *n > 0) pushed = sink.push_present(k, slabs->plain_doubles(), bound);
                }
                if (!n) co_return std::unexpected(std::move(n).error());
                if (!pushed) co_return std::unexpected(std::move(pushed).error());
                if (*n == 0) break;
            }
            if (slabs->dataset().compressed()) {
                // The column's chunks leave with the dataset's cache.
                *slabs = DataSlabs();
                tev_hdf5::release_freed_buffers();
            }
        }
    }
    for (std::size_t k = 0; k < read.descriptors.size() && k < read.columns.size(); ++k) {
        const auto column = read.columns[k].type();
        if constexpr (PresentValuesSink<Sink>) {
            if (column == PT::Integer || column == PT::Float32 || column == PT::Float64) continue;
        }
        auto slabs = DataSlabs::open(read.file, read.object, read.descriptors[k], column);
        if (!slabs) co_return std::unexpected(std::move(slabs).error());
        const std::uint64_t bound = slabs->count();
        for (;;) {
            tev_helper::Result<std::size_t> n = 0;
            tev_helper::Result<void> pushed;
            switch (column) {
            case PT::Integer:
                n = slabs->next_integers();
                if (n && *n > 0) pushed = co_await detail::push_column<Sink, PT::Integer>(sink, k, slabs->integers, bound);
                break;
            case PT::Float32:
                n = slabs->next_floats();
                if (n && *n > 0) pushed = co_await detail::push_column<Sink, PT::Float32>(sink, k, slabs->floats, bound);
                break;
            case PT::Float64:
                n = slabs->next_doubles();
                if (n && *n > 0) pushed = co_await detail::push_column<Sink, PT::Float64>(sink, k, slabs->doubles, bound);
                break;
            default:
                n = slabs->next_strings();
                if (n && *n > 0) pushed = co_await detail::push_column<Sink, PT::String>(sink, k, slabs->strings, bound);
                break;
            }
            if (!n) co_return std::unexpected(std::move(n).error());
            if (!pushed) co_return std::unexpected(std::move(pushed).error());
            if (*n == 0) break;
        }
        if (slabs->dataset().compressed()) {
            *slabs = DataSlabs();
            tev_hdf5::release_freed_buffers();
        }
    }
    co_return tev_helper::Result<void>{};
}

// A sink that gives room at the end of its lists for the reader to write
// in place (the in-memory collection).
template <typename S>
concept RoomSink = requires(S& s, std::size_t n, std::uint64_t bound) {
    { s.point_room(n, bound) } -> std::same_as<std::span<tev_geometry::Point>>;
    { s.template element_room<tev_geometry::Triangle>(n, bound) } -> std::same_as<std::span<tev_geometry::Triangle>>;
    {
        s.template element_room<tev_geometry::LineSegment>(n, bound)
    } -> std::same_as<std::span<tev_geometry::LineSegment>>;
};

// A compressed dataset opened again for reads of it whole (the library's
// small chunk cache, see tev_hdf5::File::Reads); others stay as they are.
tev_helper::Result<void> open_for_whole_read(const tev_hdf5::File& file, tev_hdf5::Dataset& dataset);

namespace detail {
// The vertices and cells straight into the part's own lists, slab by slab:
// no slab of the reader's, no copy after. False, before anything is
// pushed, where the cells are not stored as the library can convert them
// or the part has no such lists.
template <RoomSink Sink>
tev_helper::Result<bool> read_in_place(PreparedRead& read, Sink& sink) {
    const bool lines = read.kind == ReaderGeometryKind::MultiLine;
    if (read.cells && !cells_in_rows(read, lines ? 2 : 3)) return false;
    // A compressed array goes into its room whole, in one read: in slabs
    // its chunks would stay in the dataset's cache beside the values they
    // decode to (an array stored as one chunk, twice over).
    if (auto r = open_for_whole_read(read.file, read.vertices); !r) return std::unexpected(std::move(r).error());
    if (read.cells) {
        if (auto r = open_for_whole_read(read.file, *read.cells); !r) return std::unexpected(std::move(r).error());
    }
    const auto slab_of = [](const tev_hdf5::Dataset& d, std::uint64_t count, std::size_t size) {
        return d.compressed() ? static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)) : kSlabBytes / size;
    };
    const std::size_t slab = slab_of(read.vertices, read.vertex_count, sizeof(tev_geometry::Point));
    for (std::uint64_t done = 0; done < read.vertex_count;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(read.vertex_count - done, slab));
        auto room = sink.point_room(n, read.vertex_count);
        if (room.size() != n) {
            if (done == 0) return false;
            return tev_helper::fail("the part's point list went away while it was read");
        }
        if (auto r = read_vertices_into(read, done, room); !r) return std::unexpected(std::move(r).error());
        done += n;
    }
    if (read.vertices.compressed()) tev_hdf5::release_freed_buffers();
    if (!read.cells) return true;
    auto cells_into = [&]<typename P>(P*) -> tev_helper::Result<bool> {
        constexpr std::size_t width = std::tuple_size_v<decltype(P::vertices)>;
        static_assert(sizeof(P) == width * sizeof(std::uint64_t));
        const std::size_t rows_a_slab = slab_of(*read.cells, read.cell_count, sizeof(P));
        for (std::uint64_t done = 0; done < read.cell_count;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(read.cell_count - done, rows_a_slab));
            auto room = sink.template element_room<P>(n, read.cell_count);
            if (room.size() != n) return tev_helper::fail("the part's element list went away while it was read");
            auto got = read_cells_into(read, done, n, width, width, room.front().vertices.data());
            if (!got) return std::unexpected(std::move(got).error());
            done += n;
        }
        if (read.cells->compressed()) tev_hdf5::release_freed_buffers();
        return true;
    };
    if (lines) return cells_into(static_cast<tev_geometry::LineSegment*>(nullptr));
    return cells_into(static_cast<tev_geometry::Triangle*>(nullptr));
}
} // namespace detail

// One object into the sink: the collection opened with the object's name,
// attributes and columns, one part of its kind, its vertices, its cells,
// then its data.
template <gocad::GocadMeshSink Sink>
asio::awaitable<tev_helper::Result<void>> read_object(PreparedRead& read, Sink& sink) {
    gocad::GocadGeomInfo info;
    info.name = read.name;
    info.attributes = read.attributes;
    {
        auto opened = co_await sink.open(info, tev_geometry::PropertyList(read.columns));
        if (!opened) co_return std::unexpected(std::move(opened).error());
    }
    const auto kind = part_kind(read.kind);
    {
        auto started = co_await sink.start_part(kind);
        if (!started) co_return std::unexpected(std::move(started).error());
    }
    if constexpr (RoomSink<Sink>) {
        // Cells the library cannot convert in place go the slab way below,
        // vertices and all.
        if (read.kind == ReaderGeometryKind::PointSet || read.kind == ReaderGeometryKind::MultiLine ||
            read.kind == ReaderGeometryKind::Tin) {
            auto placed = detail::read_in_place(read, sink);
            if (!placed) co_return std::unexpected(std::move(placed).error());
            if (*placed) co_return co_await read_data_values(read, sink);
        }
    }
    // A new part numbers its vertices from 0 in push order, so a cell's
    // vertex numbers are the part's own indices.
    VertexSlabs vertices(read);
    for (;;) {
        auto slab = vertices.next();
        if (!slab) co_return std::unexpected(std::move(slab).error());
        if (slab->empty()) break;
        if constexpr (gocad::GocadBatchMeshSink<Sink>) {
            sink.push_points(*slab, read.vertex_count);
        } else {
            for (const auto& p : *slab) {
                auto r = co_await detail::push_index(sink, sink.push_point(p));
                if (!r) co_return std::unexpected(std::move(r).error());
            }
        }
    }
    if (read.cells) {
        CellSlabs cells(read);
        for (;;) {
            auto slab = cells.next();
            if (!slab) co_return std::unexpected(std::move(slab).error());
            if (slab->empty()) break;
            if constexpr (gocad::GocadBatchMeshSink<Sink>) {
                sink.push_elements(kind, *slab, read.cell_count);
            } else {
                for (const auto& e : *slab) {
                    auto r = co_await detail::push_index(sink, sink.push_element(kind, e));
                    if (!r) co_return std::unexpected(std::move(r).error());
                }
            }
        }
    }
    co_return co_await read_data_values(read, sink);
}

// read_object, with an allocation that fails on the way (memory is shared:
// every count passed its checks to get there) as the read's error naming
// the object: "{file}: out of memory while reading object {name}".
template <class Sink>
asio::awaitable<tev_helper::Result<void>> read_object_naming_it(PreparedRead& read, Sink& sink,
                                                               const std::string& file) {
    std::exception_ptr failed;
    try {
        co_return co_await read_object(read, sink);
    } catch (...) {
        failed = std::current_exception();
    }
    co_return std::unexpected(tev_helper::error_of_exception(
        failed, file, "object " + tev_helper::shortened_line(read.name), tev_helper::Access::Reading));
}

// The reader of the format dispatch: the object at `object_path`.
class Geoh5Parser final : public Parser<MemorySink> {
public:
    explicit Geoh5Parser(std::string object_path) : object_path_(std::move(object_path)) {}

    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override;

    // Any other sink (an upload); the sink keeps what was read.
    template <typename Sink>
    asio::awaitable<tev_helper::Result<void>> parse_into(std::filesystem::path input_dir, std::string file_name,
                                                         Sink& sink) const {
        auto read = prepare_read(input_dir, file_name, object_path_);
        if (!read) co_return std::unexpected(std::move(read).error());
        co_return co_await read_object_naming_it(*read, sink, file_name);
    }

    [[nodiscard]] const std::string& object_path() const { return object_path_; }

private:
    std::string object_path_;
};

extern template asio::awaitable<tev_helper::Result<void>> read_object<gocad::MemoryMeshSink>(PreparedRead&,
                                                                                             gocad::MemoryMeshSink&);

} // namespace tev_parsers::geoh5
