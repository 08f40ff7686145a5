#pragma once

// A value as a pending operation. Per-kind code hands back one awaitable
// type for every kind: kinds that need work return the work, the others
// their payload (or an error already known) through `boxed_ready`, and the
// caller awaits whichever it got.

#include <utility>

#include <asio/awaitable.hpp>

namespace tev_geometry {

// Completes with `value` on its first await, without suspending. The await
// consumes the operation (it is moved from and no longer valid), so it
// cannot be awaited a second time.
template <typename T>
asio::awaitable<T> boxed_ready(T value) {
    co_return std::move(value);
}

} // namespace tev_geometry
