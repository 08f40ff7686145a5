#pragma once

// The streaming members of the push interface: a reader pushes points,
// primitives and property values one at a time; these buffers gather them
// and hand a full chunk to their chunk sink, so a feature of any size
// travels with flat memory. The sink is whatever the upload plugs in (it
// encodes the chunk and queues it on the request stream); the buffers know
// nothing of the wire.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/common.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

// Items of one geometry chunk (points, primitives, flag bytes, ...).
inline constexpr std::size_t kChunkItems = 4096;

using PartId = std::array<std::uint8_t, 16>;

// Takes one full or final chunk of T; the span is valid only during the
// call, so the sink encodes before it returns its pending send.
template <typename S, typename T>
concept ChunkSink = requires(S& s, std::span<const T> items, const PartId& id) {
    { s.send_items(items, id) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
};

// Gathers up to 4096 items of one element stream of one part. `push`
// answers the item's index (counted over the part's whole life) at once,
// or, at the 4096th item, the pending send of the chunk that yields it.
template <typename T, typename Sink>
    requires ChunkSink<Sink, T>
class ChunkBatch {
public:
    ChunkBatch(Sink sink, PartId id, std::size_t room = kChunkItems) : sink_(std::move(sink)), id_(id) {
        items_.reserve(room < kChunkItems ? room : kChunkItems);
    }

    PushOutcome<> push(const T& item) {
        const std::uint64_t index = next_++;
        items_.push_back(item);
        if (items_.size() < kChunkItems) return PushOutcome<>(index);
        return PushOutcome<>(send_full(index));
    }

    // Appends every item of `items`, each chunk leaving as it fills: the
    // chunks of pushing them one by one, without a call per item.
    asio::awaitable<tev_helper::Result<void>> push_span(std::span<const T> items) {
        while (!items.empty()) {
            const std::size_t room = kChunkItems - items_.size();
            const std::size_t take = items.size() < room ? items.size() : room;
            items_.insert(items_.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(take));
            next_ += take;
            items = items.subspan(take);
            if (items_.size() == kChunkItems) {
                auto sent = co_await sink_.send_items(std::span<const T>(items_), id_);
                items_.clear();
                if (!sent) co_return sent;
            }
        }
        co_return tev_helper::Result<void>{};
    }

    // The rest as one chunk (nothing when empty).
    asio::awaitable<tev_helper::Result<void>> flush() {
        if (items_.empty()) co_return tev_helper::Result<void>{};
        auto sent = co_await sink_.send_items(std::span<const T>(items_), id_);
        items_.clear();
        co_return sent;
    }

    [[nodiscard]] std::uint64_t count() const { return next_; }
    [[nodiscard]] std::size_t held() const { return items_.size(); }
    [[nodiscard]] const PartId& id() const { return id_; }
    Sink& sink() { return sink_; }

private:
    asio::awaitable<tev_helper::Result<std::uint64_t>> send_full(std::uint64_t index) {
        auto sent = co_await sink_.send_items(std::span<const T>(items_), id_);
        items_.clear();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return index;
    }

    Sink sink_;
    PartId id_;
    std::vector<T> items_;
    std::uint64_t next_ = 0;
};

template <typename Sink>
using PointBatch = ChunkBatch<Point, Sink>;
template <typename P, typename Sink>
using ElementBatch = ChunkBatch<P, Sink>;

// ---- Property values ----

// A chunk is due once its value bytes plus its entry count pass this.
inline constexpr std::size_t kPropertyChunkLimit = 4095;
// The same for a chunk filled by a run of values (`append_run`): a run
// leaves in messages of this size instead of thousands of small ones. The
// receiver takes any number of entries per message, and a message this
// size stays far below the 4 MiB that a reply message may carry (the
// storage hands the chunks back in downloads) and keeps the request
// stream's 200 messages to a few megabytes.
inline constexpr std::size_t kPropertyRunChunkLimit = (std::size_t{64} << 10) - 1;

// The upload's buffer of one property column: its type, the present values
// pushed since the last chunk, one missing bit per entry (LSB first, set =
// missing) and the column's name.
class PropertyBuffer {
public:
    using Values = std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<float>,
                                std::vector<bool>, std::vector<std::string>, std::vector<std::vector<std::int64_t>>,
                                std::vector<std::vector<double>>, std::vector<std::vector<float>>,
                                std::vector<std::vector<bool>>, std::vector<Timestamp>>;

    PropertyBuffer(PropertyType type, std::string name);
    // An empty buffer of the property's type and name.
    static PropertyBuffer empty_like(const Property& property);
    static PropertyBuffer empty_like(const Property& property, std::string name);

    [[nodiscard]] PropertyType type() const { return static_cast<PropertyType>(values_.index()); }
    [[nodiscard]] const std::string& name() const { return name_; }

    // Appends one entry. A value of another type: "Property type mismatch",
    // nothing stored. Answers whether a chunk is due now.
    tev_helper::Result<bool> push(PropertyValue value);
    template <PropertyType T>
    bool push_typed(std::optional<ElementOf<T>> value) {
        auto& vals = std::get<static_cast<std::size_t>(T)>(values_);
        append_bit(!value.has_value());
        if (value) {
            bytes_ += value_bytes(*value);
            vals.push_back(std::move(*value));
        }
        ++next_;
        return due();
    }

    // Appends entries of a run of a fixed-width column (Integer, Float64,
    // Float32: V must be the column's element type) until a chunk is due at
    // `limit`, counting as `push_typed` does; answers how many it took. Entry
    // i's value is values[i] unless it is missing (its slot then holds
    // anything). Nothing per entry is allocated once the buffer has held a
    // chunk.
    template <typename V>
        requires(std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>)
    std::size_t append_run(std::span<const V> values, MissingRun missing,
                           std::size_t limit = kPropertyRunChunkLimit) {
        auto& vals = std::get<std::vector<V>>(values_);
        constexpr std::size_t kPresent = sizeof(V) + 1;
        if (!missing.any()) {
            // Every entry costs the same: the chunk falls due at a known one.
            const std::size_t used = bytes_ + entries_;
            const std::size_t room = used > limit ? 0 : (limit - used) / kPresent + 1;
            const std::size_t take = values.size() < room ? values.size() : room;
            vals.insert(vals.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(take));
            entries_ += take;
            missing_.resize((entries_ + 7) / 8, '\0');
            bytes_ += take * sizeof(V);
            next_ += take;
            return take;
        }
        std::size_t i = 0;
        while (i < values.size() && !due(limit)) {
            const bool gone = missing.get(i);
            append_bit(gone);
            if (!gone) {
                vals.push_back(values[i]);
                bytes_ += sizeof(V);
            }
            ++next_;
            ++i;
        }
        return i;
    }

    // The entries of a run with nothing missing that make a chunk due at
    // `limit` when the buffer is empty (append_run takes that many).
    template <typename V>
    static constexpr std::size_t whole_run_chunk(std::size_t limit = kPropertyRunChunkLimit) {
        return limit / (sizeof(V) + 1) + 1;
    }
    // `n` entries of a run left in a chunk of their own, written from the
    // run itself while the buffer was empty: the next entry's index moves
    // on as if they had been appended and sent.
    void count_sent(std::size_t n) { next_ += n; }

    [[nodiscard]] bool due(std::size_t limit = kPropertyChunkLimit) const { return bytes_ + entries_ > limit; }
    [[nodiscard]] std::size_t entries() const { return entries_; }
    [[nodiscard]] std::uint64_t next_index() const { return next_; }
    [[nodiscard]] const Values& values() const { return values_; }
    [[nodiscard]] const std::string& missing() const { return missing_; }
    // Empties the chunk, keeping the storage.
    void clear();

private:
    void append_bit(bool missing_entry) {
        if (entries_ % 8 == 0) missing_.push_back('\0');
        if (missing_entry) missing_.back() = static_cast<char>(missing_.back() | (1u << (entries_ % 8)));
        ++entries_;
    }
    template <typename V>
    static std::size_t value_bytes(const V& v) {
        if constexpr (std::is_same_v<V, std::string>) {
            return v.size();
        } else if constexpr (requires { v.size(); typename V::value_type; }) {
            using E = typename V::value_type;
            return v.size() * (std::is_same_v<E, bool> ? 1 : sizeof(E));
        } else if constexpr (std::is_same_v<V, bool>) {
            return 1;
        } else if constexpr (std::is_same_v<V, Timestamp>) {
            return 8;
        } else {
            return sizeof(V);
        }
    }

    Values values_;
    std::string missing_;
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t next_ = 0;
    std::string name_;
};

// Milliseconds since 1970-01-01T00:00:00 UTC, rounded down.
std::int64_t timestamp_millis(const Timestamp& t);

} // namespace tev_geometry
