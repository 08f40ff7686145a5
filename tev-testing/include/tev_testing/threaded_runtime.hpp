#pragma once

// An Asio run time of a few threads for tests (and benchmarks) that await
// client operations from plain test code. `wrap`, when given, runs around
// each thread's loop: a per-thread scope such as the API's runtime scope.
//
//   tev_testing::ThreadedRuntime rt;
//   auto value = rt.run(some_awaitable());

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tev_testing {

class ThreadedRuntime {
public:
    using Wrap = std::function<void(asio::io_context& io, const std::function<void()>& loop)>;

    explicit ThreadedRuntime(Wrap wrap = {}, int threads = 2) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, wrap] {
                const std::function<void()> loop = [this] { io_.run(); };
                if (wrap) {
                    wrap(io_, loop);
                } else {
                    loop();
                }
            });
        }
    }
    ~ThreadedRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    ThreadedRuntime(const ThreadedRuntime&) = delete;
    ThreadedRuntime& operator=(const ThreadedRuntime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

    // The task's value, waited for on the calling thread (T must have a
    // default value: Results travel inside a shared_ptr).
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tev_testing
