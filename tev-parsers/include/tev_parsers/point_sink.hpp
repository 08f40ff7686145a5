#pragma once

// The sink of the readers whose file is one part of points: event
// catalogues (a point set with value columns) and Surpac files (a point
// set, or a TIN whose triangles may come before its points). The reader is
// a template over the sink; this header holds the in-memory sink, and the
// upload sinks live beside the upload engine
// (tev_network::sending_geometry::point_upload).
//
// Every sink opens the collection (file name as name, origin 0, no
// attributes, z a height) and its one part together; a push may hand back
// a pending chunk send, which the reader awaits before its next push.

#include <concepts>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers {

template <typename S>
concept PointPartSink = requires(S& s, std::string name, tev_geometry::PropertyList columns, tev_geometry::Point p,
                                 tev_geometry::Triangle t, std::size_t k, tev_geometry::PropertyValue v) {
    { s.open_point_set(std::move(name), std::move(columns)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.open_tin(std::move(name)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_point(p) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_triangle(t) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_value(k, std::move(v)) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
};

// Awaits a push's pending send, if it handed one back.
inline asio::awaitable<tev_helper::Result<void>> settle(tev_geometry::PushOutcome<> pushed) {
    if (pushed.is_ready()) co_return tev_helper::Result<void>{};
    auto sent = co_await std::move(pushed).resolve();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return tev_helper::Result<void>{};
}

// The in-memory form: a collector with the one part, filled in place.
// Timestamps keep whole milliseconds, as the in-memory columns do.
class MemoryPointSink {
public:
    asio::awaitable<tev_helper::Result<void>> open_point_set(std::string name, tev_geometry::PropertyList columns) {
        collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{std::move(name), {0.0, 0.0, 0.0}, {}}, std::move(columns)));
        auto part = collector_->push_point_set_now({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        points_ = *part;
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> open_tin(std::string name) {
        collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{std::move(name), {0.0, 0.0, 0.0}, {}}, {}));
        auto part = collector_->push_tin_now({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        tin_ = *part;
        co_return tev_helper::Result<void>{};
    }
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        if (tin_ != nullptr) return tin_->points.push(p);
        return points_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t) { return tin_->primitives.push(t); }
    // Room for about `n` more points and values of the open point set, a
    // reader's estimate from its file's size: the lists then fill once,
    // instead of being copied into fresh pages at every doubling. A wrong
    // estimate costs nothing but that: past it, the lists grow as usual,
    // and room the system refuses is simply not taken.
    void expect_points(std::size_t n) {
        if (points_ == nullptr) return;
        try {
            points_->reserve_points(n);
            for (auto& column : points_->metadata.properties) column.raw.reserve(n);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t k, tev_geometry::PropertyValue v) {
        auto& columns = points_->metadata.properties;
        if (k >= columns.size()) return tev_helper::fail("no column takes this value");
        if (auto* t = std::get_if<std::optional<tev_geometry::Timestamp>>(&v.value); t != nullptr && *t) {
            (*t)->nanos -= (*t)->nanos % 1000000U;
        }
        auto pushed = columns[k].raw.push_value(std::move(v));
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        return tev_geometry::PushOutcome<>(*pushed);
    }

    // The collection read, leaving the sink empty.
    tev_geometry::ReadableSubdividedGeometry take() {
        auto out = collector_->take();
        collector_.reset();
        points_ = nullptr;
        tin_ = nullptr;
        return out;
    }

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    tev_geometry::BufferedPointSet* points_ = nullptr;
    tev_geometry::TinMesh* tin_ = nullptr;
};
static_assert(PointPartSink<MemoryPointSink>);

} // namespace tev_parsers
