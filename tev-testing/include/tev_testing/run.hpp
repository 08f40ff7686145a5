#pragma once

// Runs one coroutine to its end on a fresh io_context of the calling
// thread and hands back its value; an exception the coroutine throws comes
// out of run(). For tests of code that only needs a run time while a call
// lasts; tests that talk to servers keep a run time of their own.

#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tev_testing {

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    if constexpr (std::is_void_v<T>) {
        auto done = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        done.get();
    } else {
        // The value is kept aside: a future of T would need T to have a
        // default value, which Result<T> does not.
        std::optional<T> out;
        auto done = asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::use_future);
        io.run();
        done.get();
        return std::move(*out);
    }
}

}  // namespace tev_testing
