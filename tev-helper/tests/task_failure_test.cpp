// A task started beside its caller that throws hands its failure to
// whoever waits for it, with the text the caller shows; one that ends
// normally calls nothing, and one whose failure cannot be kept still wakes
// its waiter.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tev_helper/guard.hpp"
#include "tev_helper/memory_budget.hpp"

namespace {

enum class Ending { Normally, BadAlloc, LengthError, Broken, PastTheBudget, Foreign };

// The body is a coroutine, so a throw happens when the io_context resumes it, not where
// `task(...)` is called. `ending` is taken by value and so lives in the coroutine frame.
asio::awaitable<void> task(Ending ending) {
    switch (ending) {
        case Ending::Normally: co_return;
        case Ending::BadAlloc: throw std::bad_alloc();
        case Ending::LengthError: throw std::length_error("vector::reserve");
        case Ending::Broken: throw std::runtime_error("a broken invariant");
        case Ending::PastTheBudget: {
            auto account = std::make_shared<tev_helper::MemoryAccount>("z.vti", 1000, true);
            // The account has to be in scope before the charge below, which names no account
            // itself. The list asks for 1600 bytes against a budget of 1000.
            const tev_helper::MemoryAccountScope scope(account);
            tev_helper::charge_list_growth(200, 1600, "points");
            // Reached only if the charge did not throw; the task would then end normally and the
            // case would fail on its missing text.
            co_return;
        }
        case Ending::Foreign: throw 7;
    }
}

// Shared by both callbacks through a `shared_ptr`, so it outlives whichever of them asio still
// holds.
struct Waiter {
    std::optional<std::string> kept;
    int woken = 0;
};

TEST(TaskFailure, ReachesTheWaiterWithTheTextItShows) {
    const struct {
        Ending ending;
        std::optional<std::string> kept;
    } cases[] = {
        {Ending::Normally, std::nullopt},
        {Ending::BadAlloc, "out of memory"},
        {Ending::LengthError, "out of memory"},
        {Ending::Broken, "a broken invariant"},
        {Ending::PastTheBudget, "z.vti: a list of 200 points needs 1600 bytes, more than the memory budget of 1000 bytes"},
        {Ending::Foreign, "unknown failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        asio::io_context io;
        auto waiter = std::make_shared<Waiter>();
        asio::co_spawn(io, task(c.ending),
                       tev_helper::report_task_failure(
                           [waiter](tev_helper::Error e) {
                               waiter->kept = e.full();
                               // Both callbacks raise the same count, so a failure that ran both
                               // would show as 2.
                               ++waiter->woken;
                           },
                           [waiter] { ++waiter->woken; }));
        // Returns once no work is left, so the completion has already run when the expectations
        // read the waiter.
        io.run();
        EXPECT_EQ(waiter->kept, c.kept);
        EXPECT_EQ(waiter->woken, c.kept ? 1 : 0);
    }
}

TEST(TaskFailure, AFailureThatCannotBeKeptStillWakesTheWaiter) {
    asio::io_context io;
    auto waiter = std::make_shared<Waiter>();
    // The first callback throws before touching the waiter, so a count of 1 can only come from the
    // second.
    asio::co_spawn(io, task(Ending::BadAlloc),
                   tev_helper::report_task_failure([](const tev_helper::Error&) { throw std::bad_alloc(); },
                                                   [waiter] { ++waiter->woken; }));
    io.run();
    EXPECT_FALSE(waiter->kept);
    EXPECT_EQ(waiter->woken, 1);
}

}  // namespace
