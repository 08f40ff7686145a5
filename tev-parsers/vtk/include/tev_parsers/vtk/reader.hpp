#pragma once

// The VTK reader: one file becomes one part of one geometry kind, with the
// file's point and cell arrays as its properties (an image or structured
// grid holding both becomes two parts, one per alignment). The conversion
// is a template over the collection it fills: the in-memory collector here,
// or the readers' upload collection (upload.hpp); both are
// instantiated once, in one source file each.
//
// Grid counts (the model's convention: bounds count samples, one value per
// sample in every column):
// - image data with cell arrays, or with no arrays: each cell is a sample
//   (with point arrays too, those go to a second part, below);
//   node counts n give the bounds 0 .. n - 1 and node ranges start .. end,
//   except that an axis of one node still holds one sample; the grid's
//   origin is the image's origin (the first node);
// - image data with point arrays only (or the point arrays' part): each
//   node is a sample, bounds 0 .. n (start .. end + 1), node i at
//   origin + i·spacing;
// - structured grids: bounds count nodes, 0 .. n (start .. end + 1);
// - elevation grids (quads over rows of points): one sample per point,
//   bounds (n, m, 1).
// Every column must hold as many values as its alignment has elements
// when the read ends.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/upload_sink.hpp"
#include "tev_parsers/vtk/analysis.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers::vtk {

// Items handed to a part per call.
inline constexpr std::size_t kVtkBatch = 4096;

// What the read decided before any sink is opened.
struct VtkPlan {
    KindDecision decision;
    tev_geometry::Point origin;
    std::string name;
};

// Steps before the sink: the kind, the origin, the property types (a
// vector or time type is refused as unsupported).
tev_helper::Result<VtkPlan> plan_read(const VtkModel& model);
// One empty column per description, in order (in memory; an upload builds
// its buffers from the same list).
tev_geometry::PropertyList property_targets(const std::vector<VtkPropertyDescription>& descriptions);

// The one piece of a data set: "File does not contain data" without one,
// "File contains multiple pieces" with more.
tev_helper::Result<std::shared_ptr<const Piece>> single_piece(const VtkModel& model);

// Sample bounds of image data (see the grid counts above).
tev_geometry::GridBound voxet_bounds(const Extent& extent, bool node_samples);
// Node bounds of a structured grid.
tev_geometry::GridBound sgrid_bounds(const Extent& extent);

namespace part_ops {

using tev_geometry::Point;

// ---- In-memory parts ----
inline asio::awaitable<tev_helper::Result<void>> append_points(tev_geometry::BufferedPointSet& part,
                                                               std::span<const Point> ps, std::size_t bound) {
    part.push_points(ps, bound);
    co_return tev_helper::Result<void>{};
}
template <typename P>
asio::awaitable<tev_helper::Result<void>> append_points(tev_geometry::BufferedMesh<P>& part, std::span<const Point> ps,
                                                        std::size_t bound) {
    part.push_points(ps, bound);
    co_return tev_helper::Result<void>{};
}
inline asio::awaitable<tev_helper::Result<void>> append_points(tev_geometry::BufferedSGrid& part,
                                                               std::span<const Point> ps, std::size_t bound) {
    part.points.extend(ps, bound);
    co_return tev_helper::Result<void>{};
}
template <typename P>
asio::awaitable<tev_helper::Result<void>> append_elements(tev_geometry::BufferedMesh<P>& part, std::span<const P> es,
                                                          std::size_t bound) {
    part.push_elements(es, bound);
    co_return tev_helper::Result<void>{};
}
inline asio::awaitable<tev_helper::Result<void>> append_heights(tev_geometry::BufferedVoxet& part,
                                                                std::span<const double> hs) {
    if (!part.elevation) part.elevation.emplace();
    for (const double h : hs) part.elevation->push(h);
    co_return tev_helper::Result<void>{};
}
inline tev_geometry::PropertyList& columns_of(tev_geometry::BufferedPointSet& p) { return p.metadata.properties; }
template <typename P>
tev_geometry::PropertyList& columns_of(tev_geometry::BufferedMesh<P>& p) {
    return p.metadata.properties;
}
inline tev_geometry::PropertyList& columns_of(tev_geometry::BufferedVoxet& p) { return p.metadata.properties; }
inline tev_geometry::PropertyList& columns_of(tev_geometry::BufferedSGrid& p) { return p.metadata.properties; }

template <typename Part>
    requires requires(Part& p) { columns_of(p); }
std::size_t column_count(Part& part) {
    return columns_of(part).size();
}
template <typename Part>
    requires requires(Part& p) { columns_of(p); }
tev_geometry::PropertyType column_type(Part& part, std::size_t k) {
    return columns_of(part)[k].type();
}
template <typename V, typename Part>
    requires requires(Part& p) { columns_of(p); }
asio::awaitable<tev_helper::Result<void>> append_values(Part& part, std::size_t k, std::span<const V> values,
                                                        std::size_t bound, tev_geometry::MissingRun missing = {}) {
    auto& raw = columns_of(part)[k].raw;
    if (auto* column = std::get_if<tev_geometry::CachedPropertyContainer<V>>(&raw.data)) {
        auto& c = column->make_mut();
        if (c.storage_type() == typeid(tev_geometry::BufferedPropertyValues<V>)) {
            // Straight into the masked storage: no value object or virtual
            // call per row.
            auto& masked = *static_cast<tev_geometry::BufferedPropertyValues<V>*>(c.storage());
            tev_geometry::reserve_toward(masked.values, masked.values.size() + values.size(), bound);
            masked.values.insert(masked.values.end(), values.begin(), values.end());
            // The mask grows geometrically as it is pushed: reserving room
            // for each batch alone would copy the whole mask at every batch.
            if (missing.any()) {
                masked.missing.push_run(missing, values.size());
            } else {
                for (std::size_t i = 0; i < values.size(); ++i) masked.missing.push(false);
            }
            co_return tev_helper::Result<void>{};
        }
    }
    std::array<std::optional<V>, 1024> rows;
    for (std::size_t i = 0; i < values.size(); i += rows.size()) {
        const std::size_t m = std::min(rows.size(), values.size() - i);
        for (std::size_t j = 0; j < m; ++j) {
            rows[j] = missing.get(i + j) ? std::nullopt : std::optional<V>(values[i + j]);
        }
        auto r = raw.push_rows(std::span<const std::optional<V>>(rows.data(), m), bound);
        if (!r) co_return std::unexpected(std::move(r).error());
    }
    co_return tev_helper::Result<void>{};
}

// An empty in-memory column takes an array's values over whole when the
// array holds them in the column's own value type: no copy, and no fresh
// memory beyond the array's own. Answers how many values it took.
template <typename Part>
    requires requires(Part& p) { columns_of(p); }
std::optional<std::uint64_t> adopt_values(Part& part, std::size_t k, const TypedBuffer& data) {
    auto& raw = columns_of(part)[k].raw;
    std::optional<std::uint64_t> taken;
    auto adopt = [&]<typename V>(V*) {
        auto* column = std::get_if<tev_geometry::CachedPropertyContainer<V>>(&raw.data);
        if (column == nullptr) return;
        auto& c = column->make_mut();
        if (c.storage_type() != typeid(tev_geometry::BufferedPropertyValues<V>) || c.len() != 0) return;
        auto values = data.template take<V>();
        if (!values) return;
        auto& masked = *static_cast<tev_geometry::BufferedPropertyValues<V>*>(c.storage());
        masked.missing.reserve(values->size());
        for (std::size_t i = 0; i < values->size(); ++i) masked.missing.push(false);
        masked.values = std::move(*values);
        taken = masked.values.size();
    };
    switch (data.type) {
    case ScalarType::Float32: adopt(static_cast<float*>(nullptr)); break;
    case ScalarType::Float64: adopt(static_cast<double*>(nullptr)); break;
    case ScalarType::Int64: adopt(static_cast<std::int64_t*>(nullptr)); break;
    default: break;
    }
    return taken;
}

// In-memory parts take a model's points over whole where it holds them as
// points: no copy, and no fresh memory beyond the model's own. Other parts
// (grids, an upload's senders) take nothing and are filled in batches.
inline bool adopt_points(tev_geometry::BufferedPointSet& part, const TypedBuffer& pts) {
    if (!part.points.empty()) return false;
    auto taken = pts.take_points();
    if (!taken) return false;
    part.points = std::move(*taken);
    return true;
}
template <typename P>
bool adopt_points(tev_geometry::BufferedMesh<P>& part, const TypedBuffer& pts) {
    if (!part.points.empty()) return false;
    auto taken = pts.take_points();
    if (!taken) return false;
    part.points = tev_geometry::SharedList<Point>(std::move(*taken));
    return true;
}
template <typename Part>
bool adopt_points(Part&, const TypedBuffer&) {
    return false;
}

// Whether every cell is three indices in order (offsets 3, 6, 9, ...)
// and every index names one of `points` points: the connectivity is then
// the triangles as they stand. What the reader saw answers at once;
// otherwise branch-free passes over the lists, at memory speed.
inline bool plain_triangles(const Cells& cells, std::uint64_t points) {
    const auto offsets = cells.offsets.span();
    const auto connectivity = cells.connectivity.span();
    if (connectivity.size() != 3 * offsets.size()) return false;
    if (connectivity.empty()) return true;
    if (!cells.triples) {
        std::uint64_t off = 0;
        for (std::size_t k = 0; k < offsets.size(); ++k) off |= offsets[k] ^ (3 * k + 3);
        if (off != 0) return false;
    }
    if (cells.largest_index) return *cells.largest_index < points;
    std::uint64_t top = 0;
    for (const std::uint64_t i : connectivity) top = std::max(top, i);
    return top < points;
}

// An empty in-memory mesh of triangles takes a model's connectivity over
// whole when it holds plain triangles as triangles (see plain_triangles);
// answers how many it took. Otherwise nothing is taken and the triangles
// are filled in batches, which also names a faulty cell.
inline std::optional<std::uint64_t> adopt_triangles(tev_geometry::TinMesh& part, const Cells& cells,
                                                    std::uint64_t points) {
    if (!part.primitives.empty() || !cells.connectivity.holds_triangles() || !plain_triangles(cells, points)) {
        return std::nullopt;
    }
    auto taken = cells.connectivity.take_triangles();
    if (!taken) return std::nullopt;
    const std::uint64_t n = taken->size();
    part.primitives = tev_geometry::SharedList<tev_geometry::Triangle>(std::move(*taken));
    return n;
}
template <typename Part>
std::optional<std::uint64_t> adopt_triangles(Part&, const Cells&, std::uint64_t) {
    return std::nullopt;
}

// ---- Any other part: nothing to adopt ----
template <typename Part>
std::optional<std::uint64_t> adopt_values(Part&, std::size_t, const TypedBuffer&) {
    return std::nullopt;
}

// ---- Upload parts over the readers' upload interface: a batch a call ----
inline asio::awaitable<tev_helper::Result<void>> append_points(UploadPart& part, std::span<const Point> ps,
                                                               std::size_t) {
    co_return co_await part.push_points(ps);
}
template <typename P>
asio::awaitable<tev_helper::Result<void>> append_elements(UploadPart& part, std::span<const P> es, std::size_t) {
    co_return co_await part.push_elements(es);
}
inline asio::awaitable<tev_helper::Result<void>> append_heights(UploadPart& part, std::span<const double> hs) {
    const std::vector<std::optional<double>> values(hs.begin(), hs.end());
    co_return co_await part.push_elevations(values);
}
inline std::size_t column_count(UploadPart& part) { return part.property_count(); }
inline tev_geometry::PropertyType column_type(UploadPart& part, std::size_t k) { return part.column_type(k); }
template <typename V>
asio::awaitable<tev_helper::Result<void>> append_values(UploadPart& part, std::size_t k, std::span<const V> values,
                                                        std::size_t, tev_geometry::MissingRun missing = {}) {
    co_return co_await part.push_values(k, values, missing);
}

} // namespace part_ops

// How many values each alignment of a part must receive.
struct ExpectedCounts {
    std::uint64_t vertex = 0;
    std::uint64_t cell = 0;
    std::string_view vertex_noun = "point list";
    std::string_view cell_noun = "cell list";
};

// Whether a value is our own legacy writer's missing-value marker, in the
// type the writer gives the marker's column: -99999.99 for doubles, the
// float nearest it for floats, -99999 for integers and flags.
template <typename T>
bool writer_marker(T v) {
    if constexpr (std::is_same_v<T, double>) {
        return v == -99999.99;
    } else if constexpr (std::is_same_v<T, float>) {
        return v == static_cast<float>(-99999.99);
    } else if constexpr (std::is_signed_v<T> && sizeof(T) >= 4) {
        return v == -99999;
    } else {
        return false;
    }
}

// Converts one array's values into the column's value type, `repeat`
// giving how often each value is appended (absent: once). With `marked`
// (a file our own writer wrote), its missing-value marker reads as a
// missing row. Answers how many values went in.
template <typename Part>
asio::awaitable<tev_helper::Result<std::uint64_t>> append_array(Part& part, std::size_t k, const TypedBuffer& data,
                                                                 std::span<const std::uint64_t> repeat,
                                                                 std::size_t bound, bool marked = false) {
    using tev_geometry::PropertyType;
    const PropertyType column = part_ops::column_type(part, k);
    const bool integer = data.type != ScalarType::Float32 && data.type != ScalarType::Float64;
    const bool fits = (integer && column == PropertyType::Integer) ||
                      (data.type == ScalarType::Float32 && column == PropertyType::Float32) ||
                      (data.type == ScalarType::Float64 && column == PropertyType::Float64);
    if (!fits || data.type == ScalarType::Bit || data.type == ScalarType::UInt64) {
        co_return tev_helper::fail("Mismatch between input and target property containers encountered.");
    }
    std::uint64_t pushed = 0;
    auto run = [&]<typename Src, typename Dst>(std::span<const Src> src, Dst*) -> asio::awaitable<tev_helper::Result<void>> {
        std::vector<Dst> chunk;
        chunk.reserve(kVtkBatch);
        tev_geometry::MissingBits missing;
        bool any_missing = false;
        auto flush = [&]() -> asio::awaitable<tev_helper::Result<void>> {
            const auto run = any_missing ? tev_geometry::MissingRun::of(missing) : tev_geometry::MissingRun{};
            auto r = co_await part_ops::append_values<Dst>(part, k, std::span<const Dst>(chunk), bound, run);
            pushed += chunk.size();
            chunk.clear();
            missing.clear();
            any_missing = false;
            co_return r;
        };
        for (std::size_t i = 0; i < src.size(); ++i) {
            std::uint64_t times = 1;
            if (!repeat.empty()) {
                const std::uint64_t begin = i == 0 ? 0 : repeat[i - 1];
                const std::uint64_t n = repeat[i] - begin;
                times = n >= 2 ? n - 1 : 0;
            }
            const bool gone = marked && writer_marker(src[i]);
            for (std::uint64_t t = 0; t < times; ++t) {
                // A missing row's slot holds 0.
                chunk.push_back(gone ? Dst{} : static_cast<Dst>(src[i]));
                if (marked) missing.push(gone);
                any_missing = any_missing || gone;
                if (chunk.size() == kVtkBatch) {
                    auto r = co_await flush();
                    if (!r) co_return r;
                }
            }
        }
        if (!chunk.empty()) co_return co_await flush();
        co_return tev_helper::Result<void>{};
    };
    tev_helper::Result<void> r;
    switch (data.type) {
    case ScalarType::UInt8: r = co_await run(data.as<std::uint8_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::Int8: r = co_await run(data.as<std::int8_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::UInt16: r = co_await run(data.as<std::uint16_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::Int16: r = co_await run(data.as<std::int16_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::UInt32: r = co_await run(data.as<std::uint32_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::Int32: r = co_await run(data.as<std::int32_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::Int64: r = co_await run(data.as<std::int64_t>(), static_cast<std::int64_t*>(nullptr)); break;
    case ScalarType::Float32: r = co_await run(data.as<float>(), static_cast<float*>(nullptr)); break;
    case ScalarType::Float64: r = co_await run(data.as<double>(), static_cast<double*>(nullptr)); break;
    default: co_return tev_helper::fail("Mismatch between input and target property containers encountered.");
    }
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return pushed;
}

// The piece's selected arrays into the part's columns, by position; for a
// multi-line part the cell values repeat once per segment of their line
// (and for strips once per triangle, by offsets made to that end).
// Every filled column must then hold `expected` values of its alignment.
// `only`: the part holds the arrays of this alignment alone (a grid part
// of one alignment, see grid_sides).
template <typename Part>
asio::awaitable<tev_helper::Result<void>> convert_property_values(const Piece& piece, FeatureType kind, Part& part,
                                                                  const Cells* line_offsets,
                                                                  const ExpectedCounts& expected,
                                                                  std::optional<Alignment> only = std::nullopt) {
    auto arrays = select_arrays(piece, kind);
    if (only) std::erase_if(arrays, [&](const SelectedArray& a) { return a.description.alignment != *only; });
    const std::size_t columns = part_ops::column_count(part);
    for (std::size_t k = 0; k < arrays.size() && k < columns; ++k) {
        const auto& a = arrays[k];
        const bool cell = a.description.alignment == Alignment::Cell;
        std::span<const std::uint64_t> repeat;
        if (cell && line_offsets != nullptr) {
            if (a.data->count > line_offsets->size()) {
                co_return tev_helper::failf("Property {} has {} values for {} lines", a.description.name, a.data->count,
                                            line_offsets->size());
            }
            repeat = line_offsets->offsets.span().first(a.data->count);
        }
        const std::uint64_t want = cell ? expected.cell : expected.vertex;
        // Room toward what the array can give, never toward a count the
        // file only claims.
        const std::uint64_t bound = repeat.empty() ? std::min<std::uint64_t>(want, a.data->count) : want;
        tev_helper::Result<std::uint64_t> pushed;
        // Our own writer's files hold its missing-value marker where a
        // value is missing: those are read value by value, the marker as
        // a missing row.
        const bool marked = piece.writer_marker;
        if (const auto taken = repeat.empty() && !marked ? part_ops::adopt_values(part, k, *a.data) : std::nullopt) {
            pushed = *taken;
        } else {
            pushed = co_await append_array(part, k, *a.data, repeat, static_cast<std::size_t>(bound), marked);
        }
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        if (*pushed != want) {
            co_return tev_helper::failf("Property {} has {} values, the {} has {}", a.description.name, *pushed,
                                        cell ? expected.cell_noun : expected.vertex_noun, want);
        }
    }
    co_return tev_helper::Result<void>{};
}

// The batches of points and elements are filled by plain functions: in
// the coroutines that hand them on, every local lives in the coroutine's
// frame, and a loop per value there costs several times more.

// Points [i, i + m) of `pts` (Float32 or Float64 triples) into `batch`.
inline void fill_points(const TypedBuffer& pts, std::size_t i, std::size_t m, std::vector<tev_geometry::Point>& batch) {
    batch.resize(m);
    tev_geometry::Point* out = batch.data();
    if (pts.type == ScalarType::Float32) {
        const auto v = pts.as<float>().subspan(3 * i, 3 * m);
        for (std::size_t j = 0; j < m; ++j) out[j] = {double{v[3 * j]}, double{v[3 * j + 1]}, double{v[3 * j + 2]}};
    } else {
        const auto v = pts.as<double>().subspan(3 * i, 3 * m);
        for (std::size_t j = 0; j < m; ++j) out[j] = {v[3 * j], v[3 * j + 1], v[3 * j + 2]};
    }
}

// Where a fill of elements goes on: the cell, and for a line the corner
// whose segment comes next (1: the cell's indices are not checked yet).
struct ElementCursor {
    std::size_t cell = 0;
    std::size_t corner = 1;
};

// The elements of the cells from `at` on into `batch`, until it holds
// kVtkBatch of them or the cells end: a triangle or a tetrahedron of the
// first indices of each cell (empty cells skipped for triangles), or a
// segment per pair of consecutive indices of each line. Indices must name
// points.
template <typename P>
tev_helper::Result<void> fill_elements(const Cells& cells, std::uint64_t points, ElementCursor& at,
                                       std::vector<P>& batch) {
    constexpr std::size_t kCorners = std::tuple_size_v<decltype(P::vertices)>;
    constexpr std::string_view kNoun = kCorners == 3 ? "triangle" : "tetrahedron";
    const auto connectivity = cells.connectivity.span();
    const auto offsets = cells.offsets.span();
    while (at.cell < offsets.size() && batch.size() < kVtkBatch) {
        const std::size_t k = at.cell;
        const std::uint64_t begin = k == 0 ? 0 : offsets[k - 1];
        const auto c = connectivity.subspan(begin, offsets[k] - begin);
        if (at.corner == 1) {
            for (const auto i : c) {
                if (i >= points) return tev_helper::failf("Cell {} refers to point {} of {}", k, i, points);
            }
        }
        if constexpr (kCorners == 2) {
            for (; at.corner < c.size() && batch.size() < kVtkBatch; ++at.corner) {
                batch.push_back(P{{c[at.corner - 1], c[at.corner]}});
            }
            if (at.corner < c.size()) return {};
        } else if (!c.empty() || kCorners != 3) {
            if (c.size() < kCorners) {
                return tev_helper::failf("Cell {} has {} points, a {} needs {}", k, c.size(), kNoun, kCorners);
            }
            P e{};
            for (std::size_t j = 0; j < kCorners; ++j) e.vertices[j] = c[j];
            batch.push_back(e);
        }
        ++at.cell;
        at.corner = 1;
    }
    return {};
}

// Point reading: Float32 or Float64 triples, pushed in order.
template <typename Part>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_points(const Piece& piece, Part& part) {
    const auto& pts = piece.points;
    if (!pts || (pts->type != ScalarType::Float32 && pts->type != ScalarType::Float64)) {
        co_return tev_helper::fail("Unsupported point coordinate type");
    }
    if (pts->count % 3 != 0) co_return tev_helper::fail("Number of coordinates not divisible by 3");
    const std::size_t n = pts->count / 3;
    if (part_ops::adopt_points(part, *pts)) co_return std::uint64_t{n};
    std::vector<tev_geometry::Point> batch;
    batch.reserve(std::min<std::size_t>(n, kVtkBatch));
    for (std::size_t i = 0; i < n; i += kVtkBatch) {
        fill_points(*pts, i, std::min(kVtkBatch, n - i), batch);
        auto r = co_await part_ops::append_points(part, std::span<const tev_geometry::Point>(batch), n);
        if (!r) co_return std::unexpected(std::move(r).error());
    }
    co_return std::uint64_t{n};
}

// The elements of `cells`: a triangle or a tetrahedron of the first
// indices of each cell (empty cells skipped for triangles), or a segment
// per pair of consecutive indices of each line. Indices must name points.
template <typename P, typename Part>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_elements(const Cells& cells, std::uint64_t points,
                                                                 Part& part) {
    constexpr bool kSegments = std::tuple_size_v<decltype(P::vertices)> == 2;
    if constexpr (std::is_same_v<P, tev_geometry::Triangle>) {
        if (auto taken = part_ops::adopt_triangles(part, cells, points)) co_return *taken;
    }
    std::vector<P> batch;
    batch.reserve(kVtkBatch);
    std::uint64_t total = 0;
    const std::size_t bound = kSegments ? cells.connectivity.size() : cells.size();
    ElementCursor at;
    while (at.cell < cells.size()) {
        batch.clear();
        if (auto r = fill_elements(cells, points, at, batch); !r) co_return std::unexpected(std::move(r).error());
        if (batch.empty()) continue;
        auto r = co_await part_ops::append_elements<P>(part, std::span<const P>(batch), bound);
        if (!r) co_return std::unexpected(std::move(r).error());
        total += batch.size();
    }
    co_return total;
}

tev_helper::Error unexpected_data();

// Triangle strips cut into their triangles: a strip of n points is n − 2
// triangles, every other one turned so that all keep the strip's side.
// `repeat` is the offsets under which the strips' cell values repeat once
// per triangle (see convert_property_values). An empty strip gives none; a
// strip of one or two points is refused: "Triangle strip {k} has {n}
// points, a strip needs 3".
struct StripTriangles {
    Cells triangles;
    Cells repeat;
};
tev_helper::Result<StripTriangles> strip_triangles(const Cells& strips);

// The parts of a grid. A grid part holds values of one alignment, so a
// file with point and cell arrays becomes two parts over the same grid:
// the cell arrays' part first (the order the properties are listed in),
// each with its own columns. Otherwise one part with the collection's
// columns, cell-aligned when it has cell arrays.
struct GridSide {
    Alignment alignment = Alignment::Vertex;
    std::optional<Alignment> only;                      // set when split
    std::optional<tev_geometry::PropertyList> columns;  // set when split
};
std::vector<GridSide> grid_sides(const std::vector<VtkPropertyDescription>& descriptions);

// The conversion of the planned kind into `collection`: one part, or one
// part per alignment of a grid (grid_sides).
template <typename Collection>
asio::awaitable<tev_helper::Result<void>> convert_model(const VtkModel& model, const VtkPlan& plan,
                                                        Collection& collection) {
    const DataSetKind ds = model.data_set.kind;
    const FeatureType kind = plan.decision.kind;
    auto need = [&](DataSetKind k) -> tev_helper::Result<std::shared_ptr<const Piece>> {
        if (ds != k) return std::unexpected(unexpected_data());
        return single_piece(model);
    };
    switch (kind) {
    case FeatureType::Undefined: co_return tev_helper::fail("Input geometry type is not supported by the vtk parser.");
    case FeatureType::Profile:
    case FeatureType::Segy2D:
    case FeatureType::Segy3D:
        tev_helper::invariant(false, "Segy and Profile types cannot be stored in vtk files");
        co_return tev_helper::fail("Segy and Profile types cannot be stored in vtk files");
    case FeatureType::PointSet: {
        // Poly data's vertex cells, or an unstructured grid's: the points.
        auto piece = need(ds == DataSetKind::UnstructuredGrid ? ds : DataSetKind::PolyData);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        auto part = co_await collection.push_point_set({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        auto n = co_await read_points(**piece, **part);
        if (!n) co_return std::unexpected(std::move(n).error());
        co_return co_await convert_property_values(**piece, kind, **part, nullptr,
                                                   ExpectedCounts{*n, 0, "point list", "point list"});
    }
    case FeatureType::MultiLine: {
        auto part = co_await collection.push_multi_line({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        // Poly data's lines, or an unstructured grid's line and poly-line
        // cells.
        const bool grid = ds == DataSetKind::UnstructuredGrid;
        auto piece = need(grid ? ds : DataSetKind::PolyData);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        auto n = co_await read_points(**piece, **part);
        if (!n) co_return std::unexpected(std::move(n).error());
        tev_helper::invariant(grid || (*piece)->lines.has_value(), "MultiLine geometry does not contain lines");
        const Cells& lines = grid ? (*piece)->cells : *(*piece)->lines;
        auto segments = co_await read_elements<tev_geometry::LineSegment>(lines, *n, **part);
        if (!segments) co_return std::unexpected(std::move(segments).error());
        co_return co_await convert_property_values(**piece, kind, **part, &lines,
                                                   ExpectedCounts{*n, *segments, "point list", "segment list"});
    }
    case FeatureType::Tin: {
        auto part = co_await collection.push_tin({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        // Triangles of an unstructured grid, or triangle strips (poly
        // data's, or a grid's cells of that kind) cut into their triangles.
        auto piece = need(ds == DataSetKind::PolyData ? ds : DataSetKind::UnstructuredGrid);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        const Piece& p = **piece;
        auto n = co_await read_points(p, **part);
        if (!n) co_return std::unexpected(std::move(n).error());
        const bool strips = ds == DataSetKind::PolyData || (!p.cell_types.empty() && p.cell_types.front() == 6);
        std::optional<StripTriangles> cut;
        if (strips) {
            tev_helper::invariant(ds != DataSetKind::PolyData || p.strips.has_value(),
                                  "TIN poly data does not contain strips");
            auto made = strip_triangles(ds == DataSetKind::PolyData ? *p.strips : p.cells);
            if (!made) co_return std::unexpected(std::move(made).error());
            cut = std::move(*made);
        }
        auto triangles = co_await read_elements<tev_geometry::Triangle>(cut ? cut->triangles : p.cells, *n, **part);
        if (!triangles) co_return std::unexpected(std::move(triangles).error());
        co_return co_await convert_property_values(p, kind, **part, cut ? &cut->repeat : nullptr,
                                                   ExpectedCounts{*n, *triangles, "point list", "triangle list"});
    }
    case FeatureType::Tetrahedral: {
        auto part = co_await collection.push_tetrahedral({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        auto piece = need(DataSetKind::UnstructuredGrid);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        auto n = co_await read_points(**piece, **part);
        if (!n) co_return std::unexpected(std::move(n).error());
        auto tetrahedra = co_await read_elements<tev_geometry::Tetrahedron>((*piece)->cells, *n, **part);
        if (!tetrahedra) co_return std::unexpected(std::move(tetrahedra).error());
        co_return co_await convert_property_values(**piece, kind, **part, nullptr,
                                                   ExpectedCounts{*n, *tetrahedra, "point list", "tetrahedron list"});
    }
    case FeatureType::Voxet: {
        if (ds != DataSetKind::ImageData) co_return std::unexpected(unexpected_data());
        auto piece = single_piece(model);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        const auto turned = image_orientation(model.data_set);
        auto orientation =
            tev_geometry::GridOrientation::new_checked(turned.u_direction, turned.v_direction, turned.w_direction);
        if (!orientation) co_return std::unexpected(std::move(orientation).error());
        const bool any = !plan.decision.properties.empty();
        for (auto& side : grid_sides(plan.decision.properties)) {
            // Node samples only where the part holds point arrays alone.
            const bool node_samples = any && side.alignment == Alignment::Vertex;
            const auto bounds = voxet_bounds(model.data_set.extent, node_samples);
            // The collection's origin is the cell part's (the corner) when
            // the grid is split; its point part's first sample sits on the
            // first point, half a step further.
            if (side.only && node_samples) {
                collection.part_origin = tev_geometry::origin_from_first_sample(plan.origin, *orientation);
            }
            auto part = co_await collection.push_voxet(bounds, *orientation, std::nullopt, std::nullopt, {},
                                                       std::move(side.columns));
            collection.part_origin.reset();
            if (!part) co_return std::unexpected(std::move(part).error());
            const std::uint64_t samples = bounds.count().value_or(0);
            auto r = co_await convert_property_values(**piece, kind, **part, nullptr,
                                                      ExpectedCounts{samples, samples, "grid", "grid"}, side.only);
            if (!r) co_return r;
        }
        co_return tev_helper::Result<void>{};
    }
    case FeatureType::SGrid: {
        auto piece = need(DataSetKind::StructuredGrid);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        const Extent extent = (*piece)->extent.value_or(model.data_set.extent);
        const auto bounds = sgrid_bounds(extent);
        const std::uint64_t nodes = bounds.count().value_or(0);
        std::uint64_t cell_count = 1;
        for (auto e : extent_nodes(extent)) cell_count *= e > 1 ? e - 1 : e;
        for (auto& side : grid_sides(plan.decision.properties)) {
            auto part = co_await collection.push_sgrid(bounds, std::nullopt, false, {},
                                                       side.alignment == Alignment::Cell
                                                           ? tev_geometry::GridPropertyAlignment::Cell
                                                           : tev_geometry::GridPropertyAlignment::Point,
                                                       {}, std::move(side.columns));
            if (!part) co_return std::unexpected(std::move(part).error());
            auto n = co_await read_points(**piece, **part);
            if (!n) co_return std::unexpected(std::move(n).error());
            if (*n != nodes) co_return tev_helper::failf("The structured grid has {} points for {} nodes", *n, nodes);
            auto r = co_await convert_property_values(**piece, kind, **part, nullptr,
                                                      ExpectedCounts{nodes, cell_count, "grid", "grid"}, side.only);
            if (!r) co_return r;
        }
        co_return tev_helper::Result<void>{};
    }
    case FeatureType::ElevationGrid: {
        auto piece = need(DataSetKind::UnstructuredGrid);
        if (!piece) co_return std::unexpected(std::move(piece).error());
        auto layout = elevation_grid_layout(**piece);
        if (!layout) co_return std::unexpected(std::move(layout).error());
        const std::optional<TypedBuffer>& pts = (*piece)->points;
        if (!pts || (pts->type != ScalarType::Float32 && pts->type != ScalarType::Float64)) {
            co_return tev_helper::fail("Unexpected type encountered while parsing elevation grid points.");
        }
        if (pts->count % 3 != 0) co_return tev_helper::fail("Number of coordinates not divisible by 3");
        const std::uint64_t samples = static_cast<std::uint64_t>(layout->row_length) *
                                      static_cast<std::uint64_t>(layout->row_count);
        if (samples != pts->count / 3) {
            co_return tev_helper::failf("Invalid elevation grid layout: {} points are no {} rows of {}", pts->count / 3,
                                        layout->row_count, layout->row_length);
        }
        auto orientation = tev_geometry::GridOrientation::new_checked({layout->dx, 0, 0}, {0, layout->dy, 0}, {0, 0, 1.0});
        if (!orientation) co_return std::unexpected(std::move(orientation).error());
        const tev_geometry::GridBound bounds{{0, 0, 0}, {layout->row_length, layout->row_count, 1}};
        auto part = co_await collection.push_elevation_grid(bounds, *orientation, std::nullopt,
                                                            tev_geometry::ElevationValues{}, {}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        std::vector<double> heights;
        heights.reserve(kVtkBatch);
        const std::size_t n = pts->count / 3;
        for (std::size_t i = 0; i < n; i += kVtkBatch) {
            const std::size_t m = std::min(kVtkBatch, n - i);
            heights.clear();
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t z = 3 * (i + j) + 2;
                heights.push_back(pts->type == ScalarType::Float32 ? static_cast<double>(pts->as<float>()[z])
                                                                   : pts->as<double>()[z]);
            }
            auto r = co_await part_ops::append_heights(**part, std::span<const double>(heights));
            if (!r) co_return std::unexpected(std::move(r).error());
        }
        co_return co_await convert_property_values(**piece, kind, **part, nullptr,
                                                   ExpectedCounts{samples, samples, "grid", "grid"});
    }
    }
    co_return tev_helper::fail("Input geometry type is not supported by the vtk parser.");
}

// The in-memory reader of the format dispatch.
class VtkParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override;
};

extern template asio::awaitable<tev_helper::Result<void>> convert_model(const VtkModel&, const VtkPlan&,
                                                                        tev_geometry::SubdividedGeometryCollector&);

} // namespace tev_parsers::vtk
