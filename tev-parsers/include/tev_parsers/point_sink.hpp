#pragma once

// The sink of the readers whose file is one part of points: event
// catalogues (a point set with value columns) and Surpac files (a point
// set, or a TIN whose triangles may come before its points). The reader is
// a template over the sink; this header holds the in-memory sink, and the
// upload sink over the readers' upload interface is PointUploadSink
// (point_upload.hpp).
//
// Every sink opens the collection (file name as name, origin 0, no
// attributes, z a height) and its one part together; a push may hand back
// a pending chunk send, which the reader awaits before its next push.

#include <concepts>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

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
// Timestamps keep whole milliseconds in the standard timestamp columns; a
// column of nanosecond storage (new_datetime_timestamp_column) keeps them
// whole.
class MemoryPointSink {
public:
    asio::awaitable<tev_helper::Result<void>> open_point_set(std::string name, tev_geometry::PropertyList columns) {
        collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{std::move(name), {0.0, 0.0, 0.0}, {}}, std::move(columns)));
        auto part = collector_->push_point_set_now({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        points_ = *part;
        storage_.clear();
        for (auto& column : points_->metadata.properties) storage_.push_back(stored_column(column));
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> open_tin(std::string name) {
        collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{std::move(name), {0.0, 0.0, 0.0}, {}}, {}));
        auto part = collector_->push_tin_now({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        tin_ = *part;
        storage_.clear();  // a TIN has no value columns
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
        const bool millis = k < storage_.size() && storage_[k].millis != nullptr;
        if (auto* t = std::get_if<std::optional<tev_geometry::Timestamp>>(&v.value); t != nullptr && *t && millis) {
            (*t)->nanos -= (*t)->nanos % 1000000U;
        }
        auto pushed = columns[k].raw.push_value(std::move(v));
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        return tev_geometry::PushOutcome<>(*pushed);
    }

    // Typed appends to column k of the open point set, for the readers that
    // fill memory directly: straight into the column's storage, without a
    // tagged value, a virtual call or a text object per row (inlined into
    // the reader's loop, which calls them a dozen times per event). A column not
    // of the type, or not in the standard layout, takes the value as
    // push_value does.
    [[gnu::always_inline]] void push_text(std::size_t k, std::optional<std::string_view> v) {
        if (auto* texts = typed(k).texts; texts != nullptr) [[likely]] {
            texts->push(v);
            return;
        }
        typed_fallback<tev_geometry::PropertyType::String>(k, v);
    }
    [[gnu::always_inline]] void push_float64(std::size_t k, std::optional<double> v) {
        if (auto* values = typed(k).float64; values != nullptr) [[likely]] {
            values->push(v);
            return;
        }
        typed_fallback<tev_geometry::PropertyType::Float64>(k, v);
    }
    [[gnu::always_inline]] void push_integer(std::size_t k, std::optional<std::int64_t> v) {
        if (auto* values = typed(k).integer; values != nullptr) [[likely]] {
            values->push(v);
            return;
        }
        typed_fallback<tev_geometry::PropertyType::Integer>(k, v);
    }
    // A timestamp as its count of whole milliseconds since the epoch.
    [[gnu::always_inline]] void push_timestamp_millis(std::size_t k, std::optional<std::int64_t> v) {
        if (auto* millis = typed(k).millis; millis != nullptr) [[likely]] {
            millis->push(v);
            return;
        }
        typed_fallback<tev_geometry::PropertyType::Timestamp>(
            k, v ? std::optional<tev_geometry::Timestamp>(tev_geometry::timestamp_from_millis(*v)) : std::nullopt);
    }
    // Whole milliseconds in a millisecond column, as push_value keeps them;
    // whole nanoseconds in a nanosecond column.
    [[gnu::always_inline]] void push_timestamp(std::size_t k, std::optional<tev_geometry::Timestamp> v) {
        if (auto* millis = typed(k).millis; millis != nullptr) [[likely]] {
            millis->push(v ? std::optional<std::int64_t>(tev_geometry::timestamp_to_millis(*v)) : std::nullopt);
            return;
        }
        typed_fallback<tev_geometry::PropertyType::Timestamp>(k, v);
    }

    // The collection read, leaving the sink empty.
    tev_geometry::ReadableSubdividedGeometry take() {
        auto out = collector_->take();
        collector_.reset();
        storage_.clear();
        points_ = nullptr;
        tin_ = nullptr;
        return out;
    }

private:
    // A column's storage in the standard layout of its type, taken once when
    // the set opens (the handles stay unique while the sink fills them);
    // all empty for any other layout.
    struct StoredColumn {
        tev_geometry::PackedTexts* texts = nullptr;
        tev_geometry::BufferedPropertyValues<double>* float64 = nullptr;
        tev_geometry::BufferedPropertyValues<std::int64_t>* integer = nullptr;
        tev_geometry::BufferedPropertyValues<std::int64_t>* millis = nullptr;  // of a timestamp column
    };
    static StoredColumn stored_column(tev_geometry::Property& column) {
        using tev_geometry::PropertyType;
        auto& c = tev_geometry::column_mut(column.raw.data);
        const auto& layout = c.storage_type();
        StoredColumn s;
        if (column.type() == PropertyType::String && layout == typeid(tev_geometry::PackedTexts)) {
            s.texts = static_cast<tev_geometry::PackedTexts*>(c.storage());
        } else if (column.type() == PropertyType::Float64 &&
                   layout == typeid(tev_geometry::BufferedPropertyValues<double>)) {
            s.float64 = static_cast<tev_geometry::BufferedPropertyValues<double>*>(c.storage());
        } else if (layout == typeid(tev_geometry::BufferedPropertyValues<std::int64_t>)) {
            auto* values = static_cast<tev_geometry::BufferedPropertyValues<std::int64_t>*>(c.storage());
            if (column.type() == PropertyType::Integer) s.integer = values;
            if (column.type() == PropertyType::Timestamp) s.millis = values;
        }
        return s;
    }
    const StoredColumn& typed(std::size_t k) const {
        tev_helper::invariant(k < storage_.size(), "a typed value for a column of the open point set");
        return storage_[k];
    }
    template <tev_geometry::PropertyType T, typename V>
    [[gnu::noinline]] void typed_fallback(std::size_t k, std::optional<V> v) {
        std::optional<tev_geometry::ElementOf<T>> value;
        if (v) value.emplace(*v);
        auto pushed = push_value(k, tev_geometry::PropertyValue::of<T>(std::move(value)));
        tev_helper::invariant(pushed.has_value(), "a typed value of the column's own type");
    }

    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    std::vector<StoredColumn> storage_;
    tev_geometry::BufferedPointSet* points_ = nullptr;
    tev_geometry::TinMesh* tin_ = nullptr;
};
static_assert(PointPartSink<MemoryPointSink>);

} // namespace tev_parsers
