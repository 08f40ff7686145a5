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
#include "tev_parsers/geoh5/helper.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/lib.hpp"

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
    // The next slab in the column's type; empty at the end.
    tev_helper::Result<std::size_t> next_integers();
    tev_helper::Result<std::size_t> next_floats();
    tev_helper::Result<std::size_t> next_doubles();
    tev_helper::Result<std::size_t> next_strings();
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

// The values of every kept data member into the part's columns, in order.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_data_values(PreparedRead& read, Sink& sink) {
    using PT = tev_geometry::PropertyType;
    for (std::size_t k = 0; k < read.descriptors.size() && k < read.columns.size(); ++k) {
        const auto column = read.columns[k].type();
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
    }
    co_return tev_helper::Result<void>{};
}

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
        co_return co_await read_object(*read, sink);
    }

    [[nodiscard]] const std::string& object_path() const { return object_path_; }

private:
    std::string object_path_;
};

extern template asio::awaitable<tev_helper::Result<void>> read_object<gocad::MemoryMeshSink>(PreparedRead&,
                                                                                             gocad::MemoryMeshSink&);

} // namespace tev_parsers::geoh5
