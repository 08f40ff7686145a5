// A coroutine awaited on another strand: its result, exception and the
// caller's cancellation cross over, the cancellation carried out on the
// task's strand, and the caller goes on on its own.

#include "tev_helper/run_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Two threads, so that a strand is not one thread in disguise.
struct TwoThreads {
    asio::io_context io;
    // Keeps run() from returning while nothing is queued. The order of the members matters: the
    // context and this guard have to exist before the threads below start running.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread a{[this] { io.run(); }};
    std::thread b{[this] { io.run(); }};
    // Releasing the guard lets run() return once the remaining work is done. Both threads must be
    // joined before the members go, since destroying a joinable std::thread ends the process.
    ~TwoThreads() {
        work.reset();
        a.join();
        b.join();
    }
};

// Waits until cancelled and notes whether the cancellation was carried out
// on `strand`.
struct CancelWait {
    Strand strand;
    // -1 until a cancellation arrives, then 1 if it came on the strand and 0 if not. Atomic
    // because a thread of the context writes it while the test's own thread polls it.
    std::atomic<int> on_strand{-1};

    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) {
                // Fetched before the handler is moved away on the next line.
                auto slot = asio::get_associated_cancellation_slot(handler);
                // Shared because both the slot's callback and the posted completion need the
                // handler, which may be move-only.
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                slot.assign([this, held](asio::cancellation_type) {
                    // Runs inside emit, so it shows on which strand the cancellation was delivered
                    // to the task.
                    on_strand = strand.running_in_this_thread() ? 1 : 0;
                    auto ex = asio::get_associated_executor(*held, strand);
                    // Posted, not called, so the coroutine doesn't resume in the middle of the
                    // cancellation callback.
                    asio::post(ex, [held] { (*held)(std::error_code(asio::error::operation_aborted)); });
                });
            },
            token);
    }
};

asio::awaitable<std::string> wait_until_cancelled(CancelWait& wait) {
    std::error_code ec;
    // The error goes into `ec` instead of being thrown, which lets the coroutine return a text the
    // test can compare.
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted ? "cancelled" : "ended";
}

TEST(RunOn, CancellationReachesTheTaskOnItsStrandAndTheCallerResumesOnItsOwn) {
    TwoThreads t;
    Strand caller(t.io.get_executor()), task(t.io.get_executor());
    CancelWait wait{task};
    asio::cancellation_signal cancel;
    std::promise<std::pair<std::string, bool>> result;
    asio::co_spawn(
        caller,
        [](Strand caller, Strand task, CancelWait& wait) -> asio::awaitable<std::pair<std::string, bool>> {
            auto r = co_await tev_helper::run_on(task, wait_until_cancelled(wait));
            // Evaluated after the co_await, so it tells where the caller resumed.
            co_return std::pair(r, caller.running_in_this_thread());
        }(caller, task, wait),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::pair<std::string, bool> r) {
            if (e) result.set_exception(e);
            else result.set_value(r);
        }));
    // Emitted on the caller's strand once the task waits, as a caller's
    // own cancellation is.
    while (wait.on_strand == -1) {
        std::promise<void> emitted;
        asio::post(caller, [&] {
            // A coroutine started with co_spawn reacts only to terminal cancellation by default.
            // An emit that comes before the task has set its slot leaves on_strand at -1, and the
            // loop tries again.
            cancel.emit(asio::cancellation_type::terminal);
            emitted.set_value();
        });
        // The posted lambda refers to locals of this turn, so the turn must not end before it has
        // run.
        emitted.get_future().wait();
        if (wait.on_strand == -1) std::this_thread::yield();
    }
    const auto [text, resumed_on_caller] = result.get_future().get();
    EXPECT_EQ(text, "cancelled");
    EXPECT_EQ(wait.on_strand, 1);
    EXPECT_TRUE(resumed_on_caller);
}

TEST(RunOn, ValuesVoidAndExceptionsCrossBack) {
    TwoThreads t;
    Strand caller(t.io.get_executor()), task(t.io.get_executor());
    auto f = asio::co_spawn(
        caller,
        [](Strand caller, Strand task) -> asio::awaitable<std::string> {
            std::string seen;
            auto value = co_await tev_helper::run_on(task, [](Strand task) -> asio::awaitable<int> {
                // 42 comes back only if the body really ran on the task's strand.
                co_return task.running_in_this_thread() ? 42 : -1;
            }(task));
            seen += std::to_string(value);
            co_await tev_helper::run_on(task, []() -> asio::awaitable<void> { co_return; }());
            seen += caller.running_in_this_thread() ? " void" : " void off the strand";
            try {
                (void)co_await tev_helper::run_on(task, []() -> asio::awaitable<int> {
                    throw std::runtime_error("from the task");
                    // Not reached, but the co_return makes the lambda a coroutine. Without it the
                    // exception would be thrown while the argument is evaluated, before run_on is
                    // involved.
                    co_return 0;
                }());
            } catch (const std::runtime_error& e) {
                seen += std::string(" ") + e.what();
            }
            co_return seen;
        }(caller, task),
        asio::use_future);
    // Each part stands for one crossing: the value, the void result with the caller back on its
    // strand, and the exception's message.
    EXPECT_EQ(f.get(), "42 void from the task");
}

} // namespace
