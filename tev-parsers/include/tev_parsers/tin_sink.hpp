#pragma once

// The sink of the mesh readers that make collections of TIN parts (STL, OBJ,
// X3DOM binary). A reader hands over points, triangles and vertex values in
// batches; the in-memory sink appends each batch to the part's lists in one
// call, the upload sink (TinUploadSink, tin_upload.hpp) pushes them into the
// part's chunks and waits while a full chunk is sent.
//
//   MemoryTinSink sink;
//   co_await sink.open(meta, columns);      // the collection
//   co_await sink.push_tin();               // a new, empty part; the next pushes go there
//   co_await sink.push_points(points);
//   co_await sink.push_triangles(triangles);
//   co_await sink.push_f64(0, values);      // the part's column 0
//   auto collection = sink.finish();

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/common.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers {

// How many items a mesh reader gathers before it hands them to its sink:
// the upload's chunk size, so that a batch never holds more than one chunk.
inline constexpr std::size_t kTinBatch = 4096;

template <typename S>
concept TinSink = requires(S& s, tev_geometry::ParserMetadata meta, tev_geometry::PropertyList columns,
                           std::span<const tev_geometry::Point> points,
                           std::span<const tev_geometry::Triangle> triangles, std::span<const double> values) {
    typename S::Output;
    { s.open(std::move(meta), std::move(columns)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_tin() } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_points(points) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_triangles(triangles) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_f64(std::size_t{0}, values) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    // `count` missing values onto a column (a part that lacks what the
    // column holds for the others).
    { s.push_missing(std::size_t{0}, std::size_t{0}) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    // The most points and triangles the current part can reach (from the
    // bytes the file holds), for the growth of in-memory lists; 0 unknown.
    s.bound_part(std::size_t{0}, std::size_t{0});
};

// The in-memory sink: a collector whose last TIN part takes the pushes.
class MemoryTinSink {
public:
    using Output = tev_geometry::ReadableSubdividedGeometry;

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta,
                                                   tev_geometry::PropertyList columns) {
        collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(std::move(meta),
                                                                                            std::move(columns)));
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_tin() {
        auto tin = collector_->push_tin_now({}, std::nullopt);
        if (!tin) co_return std::unexpected(std::move(tin.error()));
        tin_ = *tin;
        point_bound_ = 0;
        triangle_bound_ = 0;
        co_return tev_helper::Result<void>{};
    }
    void bound_part(std::size_t points, std::size_t triangles) {
        point_bound_ = points;
        triangle_bound_ = triangles;
    }
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const tev_geometry::Point> points) {
        tin_->push_points(points, point_bound_);
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_triangles(std::span<const tev_geometry::Triangle> triangles) {
        tin_->push_elements(triangles, triangle_bound_);
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_f64(std::size_t column, std::span<const double> values) {
        auto& raw = tin_->metadata.properties.at(column).raw;
        rows_.assign(values.begin(), values.end());
        auto pushed = raw.push_rows<double>(rows_, point_bound_);
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_missing(std::size_t column, std::size_t count) {
        auto& raw = tin_->metadata.properties.at(column).raw;
        rows_.assign(count, std::nullopt);
        auto pushed = raw.push_rows<double>(rows_, point_bound_);
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        co_return tev_helper::Result<void>{};
    }
    // The collection; the sink is empty afterwards.
    Output finish() {
        if (tin_ != nullptr) tin_->trim_reserve();
        tin_ = nullptr;
        return collector_->take();
    }

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    tev_geometry::TinMesh* tin_ = nullptr;
    std::size_t point_bound_ = 0;
    std::size_t triangle_bound_ = 0;
    std::vector<std::optional<double>> rows_;
};
static_assert(TinSink<MemoryTinSink>);

// The metadata every mesh reader of this kind gives its collection: origin
// (0, 0, 0), z not time, one colour attribute.
inline tev_geometry::ParserMetadata tin_metadata(std::string name, tev_geometry::Color colour) {
    tev_geometry::ParserMetadata meta;
    meta.name = std::move(name);
    // Built in place: moving a fresh key's empty text confuses GCC 12's
    // uninitialised-use analysis once many readers share a translation unit.
    meta.attributes.emplace_back(std::piecewise_construct,
                                 std::forward_as_tuple(tev_geometry::ObjectAttributeKey::Kind::Color),
                                 std::forward_as_tuple(colour));
    return meta;
}

// Opaque green, the colour of a mesh whose file names none.
inline constexpr tev_geometry::Color kDefaultMeshColour{1.0F, 0.0F, 1.0F, 0.0F};

} // namespace tev_parsers
