// Spans that follow coroutine tasks: a task's span is current whenever the
// task runs, after every resumption, and never while another task runs.

#include "tev_helper/log_asio.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

using namespace tev_helper::log;

namespace {

struct AsioSinkScope {
    explicit AsioSinkScope(std::shared_ptr<Sink> sink) : previous(set_sink(std::move(sink))) {}
    ~AsioSinkScope() { set_sink(previous); }
    std::shared_ptr<Sink> previous;
};

// What each task saw as the current span at each of its steps.
struct Seen {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> by_task;
    void note(const std::string& task) {
        auto* s = current_span_state();
        std::lock_guard g(mutex);
        by_task[task].push_back(s ? s->name : "-");
    }
};

// Alternates with its sibling: a timer wait and a plain yield per step.
asio::awaitable<void> stepper(std::string task, Seen& seen, int steps) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) {
        seen.note(task);
        asio::steady_timer timer(ex, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        seen.note(task);
        co_await asio::post(ex, asio::use_awaitable);
    }
    // A nested span inside the task's own span.
    auto child = TEV_INFO_SPAN("t", task + ".child");
    co_await in_span(child, [](std::string task, Seen& seen) -> asio::awaitable<void> {
        seen.note(task);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        seen.note(task);
    }(task, seen));
    seen.note(task);
}

asio::awaitable<void> task_in_span(std::string task, Seen& seen, int steps) {
    auto span = TEV_INFO_SPAN("t", task);
    co_await in_span(span, stepper(task, seen, steps));
    seen.note(task);
}

} // namespace

TEST(LogAsio, SpanFollowsItsTaskAndNeverLeaks) {
    struct Case {
        const char* name;
        int threads;
    };
    for (const auto& c : std::vector<Case>{{"one thread", 1}, {"four threads", 4}}) {
        SCOPED_TRACE(c.name);
        AsioSinkScope scope(std::make_shared<CaptureSink>());
        Seen seen;
        asio::io_context io;
        constexpr int steps = 20;
        for (std::string t : {"a", "b", "c"}) {
            asio::co_spawn(io, task_in_span(t, seen, steps), asio::detached);
        }
        // A task outside any span, interleaved with the others.
        asio::co_spawn(io, stepper("plain", seen, steps), asio::detached);
        std::vector<std::thread> pool;
        for (int i = 1; i < c.threads; ++i) pool.emplace_back([&] { io.run(); });
        io.run();
        for (auto& t : pool) t.join();

        for (std::string t : {"a", "b", "c"}) {
            const auto& got = seen.by_task[t];
            ASSERT_EQ(got.size(), 2u * steps + 4) << t;
            for (int i = 0; i < 2 * steps; ++i) EXPECT_EQ(got[i], t) << t << " step " << i;
            EXPECT_EQ(got[2 * steps], t + ".child");
            EXPECT_EQ(got[2 * steps + 1], t + ".child");
            EXPECT_EQ(got[2 * steps + 2], t);
            // Back in the spawning task, outside the span.
            EXPECT_EQ(got[2 * steps + 3], "-");
        }
        const auto& plain = seen.by_task["plain"];
        ASSERT_EQ(plain.size(), 2u * steps + 3);
        for (int i = 0; i < 2 * steps; ++i) EXPECT_EQ(plain[i], "-") << "plain step " << i;
        EXPECT_EQ(plain[2 * steps], "plain.child");
        EXPECT_TRUE(Span::current().is_none());
    }
}

TEST(LogAsio, EventsInsideATaskBelongToItsSpan) {
    auto sink = std::make_shared<CaptureSink>();
    AsioSinkScope scope(sink);
    asio::io_context io;
    auto body = []() -> asio::awaitable<void> {
        TEV_INFO("t", "first");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        TEV_INFO("t", "second");
    };
    asio::co_spawn(io, in_span(TEV_INFO_SPAN("t", "command", field("login", "server1")), body()), asio::detached);
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    auto spans = sink->event_spans();
    auto events = sink->events();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The spawned-plain task's events are the ones outside the span.
        bool in_command = !spans[i].empty();
        if (in_command) {
            EXPECT_EQ(spans[i], std::vector<std::string>{"command"});
        }
    }
    int inside = 0;
    for (const auto& s : spans) inside += s.empty() ? 0 : 1;
    EXPECT_EQ(inside, 2);
}
