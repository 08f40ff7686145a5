#pragma once

// The result of a per-item push into a sink: the index at once (the
// in-memory path, which allocates nothing per item), or a pending send of a
// full chunk that yields the index when the chunk is on its way. A failed
// send is that push's error.

#include <cstdint>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

template <typename Index = std::uint64_t>
class PushOutcome {
public:
    using Pending = asio::awaitable<tev_helper::Result<Index>>;

    PushOutcome(Index ready) : value_(std::in_place_index<0>, ready) {}  // NOLINT: implicit on purpose
    PushOutcome(Pending pending) : value_(std::in_place_index<1>, std::move(pending)) {}  // NOLINT

    [[nodiscard]] bool is_ready() const { return value_.index() == 0; }
    [[nodiscard]] Index ready_index() const { return std::get<0>(value_); }

    // The index, waiting for the pending send when there is one.
    asio::awaitable<tev_helper::Result<Index>> resolve() && {
        if (value_.index() == 0) co_return std::get<0>(value_);
        co_return co_await std::move(std::get<1>(value_));
    }

private:
    std::variant<Index, Pending> value_;
};

// Appends one value to a column sink. The in-memory sink (a PropertyData)
// completes at once with the new row's index; a streaming sink offers
// `push_value(PropertyValue) -> PushOutcome<>` and may first send a full
// chunk. A value of another type: "Property type mismatch", nothing stored.
inline asio::awaitable<tev_helper::Result<std::uint64_t>> push_value_async(PropertyValue value, PropertyData& sink) {
    if (value.type() != type_of(sink)) co_return tev_helper::fail("Property type mismatch");
    RawProperty target{std::string(), std::move(sink)};
    auto r = target.push_value(std::move(value));
    sink = std::move(target.data);
    co_return r;
}

template <typename StreamingSink>
    requires requires(StreamingSink& s, PropertyValue v) { s.push_value(std::move(v)); }
asio::awaitable<tev_helper::Result<std::uint64_t>> push_value_async(PropertyValue value, StreamingSink& sink) {
    auto outcome = sink.push_value(std::move(value));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return co_await std::move(*outcome).resolve();
}

} // namespace tev_geometry
