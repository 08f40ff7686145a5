#pragma once

// Spans that follow a coroutine task across its suspensions.
//
// A task spawned on a SpanExecutor runs every piece of its work (its start
// and each resumption after a co_await) through the executor, which enters
// the span around that piece and leaves it when the piece ends, that is
// when the task suspends again. So the span is current exactly while the
// task runs, and never while another task runs on the same thread.
//
// Kept apart from log.hpp: this header pulls in Asio.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/log.hpp"

namespace tev_helper::log {

template <typename Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

    template <typename Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), span_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), span_};
    }

    template <typename Function>
    void execute(Function&& f) const {
        inner_.execute([span = span_, f = std::forward<Function>(f)]() mutable {
            auto entered = span.enter();
            std::move(f)();
        });
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_.state() == b.span_.state();
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

    [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
    [[nodiscard]] const Span& span() const noexcept { return span_; }

private:
    template <typename>
    friend class SpanExecutor;
    Inner inner_;
    Span span_;
};

// Runs `task` to its end inside `span`, on the executor of the calling
// coroutine. An empty span runs the task as it is.
template <typename T>
asio::awaitable<T> in_span(Span span, asio::awaitable<T> task) {
    if (span.is_none()) {
        co_return co_await std::move(task);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::any_io_executor inside(SpanExecutor<asio::any_io_executor>(ex, std::move(span)));
    // The end of the task resumes us inline, still inside the span's
    // executor: hop once through our own executor so that the caller goes
    // on outside the span.
    if constexpr (std::is_void_v<T>) {
        std::exception_ptr failure;
        try {
            co_await asio::co_spawn(inside, std::move(task), asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::post(ex, asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::exception_ptr failure;
        std::optional<T> result;
        try {
            result.emplace(co_await asio::co_spawn(inside, std::move(task), asio::use_awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::post(ex, asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace tev_helper::log
