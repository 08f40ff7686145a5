#pragma once

// Runs one coroutine to its end on a fresh io_context of the calling
// thread and hands back its value; an exception the coroutine throws comes
// out of run(). For tests of code that only needs a run time while a call
// lasts; tests that talk to servers keep a run time of their own.
//
// The completion is a handler of our own, not asio::use_future: a future's
// completion is posted to asio's system executor, whose first use starts a
// pool of two threads per processor in the process. In a benchmark that
// start lands inside the timed call.

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tev_testing {

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    const auto keep = [&failure, &finished](std::exception_ptr e) {
        failure = std::move(e);
        finished = true;
    };
    // A coroutine left waiting for work that never comes ends the run
    // unfinished: that is an error, not a value.
    const auto check = [&] {
        if (failure) std::rethrow_exception(failure);
        if (!finished) throw std::runtime_error("the coroutine did not finish: it waits for work nothing will do");
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(task), keep);
        io.run();
        check();
    } else {
        // The value is kept aside: T need not have a default value, which
        // Result<T> does not.
        std::optional<T> out;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, keep);
        io.run();
        check();
        return std::move(*out);
    }
}

}  // namespace tev_testing
