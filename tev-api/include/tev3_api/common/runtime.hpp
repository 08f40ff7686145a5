#pragma once

// The asynchronous run time an API client works with.
//
// A command runs as a task on the program's run time; its clients use that
// run time (Handle). A caller outside any run time gets a single-threaded
// io_context made for its clients (Owned), which it drives with block_on;
// the io_context ends when the last client holding it is dropped.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tev_helper/error.hpp"

namespace tev3_api::common {

class RuntimeHolder {
public:
    enum class Kind { Handle, Owned };

    // The caller's run time; not owned.
    static std::shared_ptr<RuntimeHolder> handle(asio::any_io_executor executor, bool multi_threaded);
    // A new single-threaded run time.
    static tev_helper::Result<std::shared_ptr<RuntimeHolder>> owned();

    ~RuntimeHolder();
    RuntimeHolder(const RuntimeHolder&) = delete;
    RuntimeHolder& operator=(const RuntimeHolder&) = delete;

    [[nodiscard]] Kind kind() const { return owned_ ? Kind::Owned : Kind::Handle; }
    [[nodiscard]] bool multi_threaded() const { return multi_threaded_; }
    [[nodiscard]] asio::any_io_executor executor() const { return executor_; }

    // Runs `task` to its end on the owned io_context from the calling
    // thread (Owned only; a Handle's tasks are awaited by their caller).
    // The completion is a handler of its own, not a future's: a future's
    // completion goes through asio's system executor, whose first use
    // starts two threads per processor, and whose start waits forever for
    // the threads it did start when the system refuses one (an
    // address-space limit).
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        std::exception_ptr failure;
        bool finished = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
        asio::co_spawn(
            *owned_,
            [&out, t = std::move(task)]() mutable -> asio::awaitable<void> {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    out.emplace(true);
                } else {
                    out.emplace(co_await std::move(t));
                }
            },
            [&failure, &finished](std::exception_ptr e) {
                failure = std::move(e);
                finished = true;
            });
        // The channel's background work never lets run() return on its
        // own, so the context runs one handler at a time until the task
        // is done.
        while (!finished) {
            if (owned_->stopped()) {
                owned_->restart();
            }
            owned_->run_one_for(std::chrono::milliseconds(100));
        }
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

private:
    RuntimeHolder() = default;
    std::unique_ptr<asio::io_context> owned_;
    asio::any_io_executor executor_;
    bool multi_threaded_ = false;
};

// Marks the calling thread as a thread of a run time for as long as it
// lives; the command run time's threads hold one.
class RuntimeScope {
public:
    RuntimeScope(asio::any_io_executor executor, bool multi_threaded);
    ~RuntimeScope();
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The run time of the calling thread (a RuntimeScope) as a Handle, or else
// a new Owned one. The error's text is the run time's own message.
tev_helper::Result<std::shared_ptr<RuntimeHolder>> get_runtime();

// For a coroutine: the executor it runs on, as a Handle.
tev_helper::Result<std::shared_ptr<RuntimeHolder>> get_runtime(asio::any_io_executor current);

} // namespace tev3_api::common
