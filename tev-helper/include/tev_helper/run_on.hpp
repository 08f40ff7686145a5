#pragma once

// Awaiting a coroutine that runs on another executor (a connection's
// strand, say), with the caller's cancellation carried over safely.
//
// `co_await asio::co_spawn(other, task, asio::use_awaitable)` chains the
// caller's cancellation slot straight into the spawned coroutine's: a
// cancellation emitted on the caller's strand then walks, on the caller's
// thread, the slots that the task is assigning and clearing on its own
// thread, and a handler freed under it crashes the emit. Here the caller's
// slot gets a handler that hands the cancellation to the task's executor,
// where it reaches the task only while it still runs.

#include <exception>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

namespace tev_helper {

namespace detail {
// Touched only on the task's executor.
struct Hop {
    asio::cancellation_signal signal;
    bool done = false;
};

template <typename T>
asio::awaitable<T> marking_end(asio::awaitable<T> task, std::shared_ptr<Hop> hop) {
    struct Mark {
        Hop& hop;
        ~Mark() { hop.done = true; }
    } mark{*hop};
    co_return co_await std::move(task);
}

template <typename T>
struct HopSignatureOf {
    using type = void(std::exception_ptr, T);
};
template <>
struct HopSignatureOf<void> {
    using type = void(std::exception_ptr);
};
template <typename T>
using HopSignature = typename HopSignatureOf<T>::type;
} // namespace detail

// Runs `task` on `executor` (which serialises it: a strand or a one-thread
// context) and resumes the caller on its own executor with the task's
// result or exception.
template <typename T, typename Executor>
asio::awaitable<T> run_on(Executor executor, asio::awaitable<T> task) {
    auto hop = std::make_shared<detail::Hop>();
    auto initiate = [executor, hop](auto handler, asio::awaitable<T> body) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([executor, hop](asio::cancellation_type type) {
                asio::dispatch(executor, [hop, type] {
                    if (!hop->done) hop->signal.emit(type);
                });
            });
        }
        auto resume_on = asio::get_associated_executor(handler);
        auto finish = [handler = std::move(handler), slot]<typename... R>(std::exception_ptr e, R&&... r) mutable {
            // Back on the caller's executor: the caller's slot forgets the
            // hand-over before the caller goes on.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(e, std::forward<R>(r)...);
        };
        // `hop` outlives the task's frame: the slot bound here lives in it.
        asio::co_spawn(executor, detail::marking_end<T>(std::move(body), hop),
                       asio::bind_cancellation_slot(hop->signal.slot(),
                                                    asio::bind_executor(resume_on, std::move(finish))));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::HopSignature<T>>(
        std::move(initiate), asio::use_awaitable, std::move(task));
}

} // namespace tev_helper
