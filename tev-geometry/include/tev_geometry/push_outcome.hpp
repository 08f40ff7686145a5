#pragma once

// The result of a per-item push into a sink: the index at once (the
// in-memory path, which allocates nothing per item), or a pending send of a
// full chunk that yields the index when the chunk is on its way. A failed
// send is that push's error.

#include <cstdint>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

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

} // namespace tev_geometry
