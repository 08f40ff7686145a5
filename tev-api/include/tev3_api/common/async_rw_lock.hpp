#pragma once

// An asynchronous reader-writer lock for coroutines on the Asio run time.
//
// A task that has to wait yields instead of blocking its thread, and waiters
// are served in arrival order: a waiting writer is not overtaken by readers
// that come after it. Readers that queue up together behind a writer enter
// together when it leaves. The internal mutex guards only the queue for a
// few instructions and is never held while anyone waits.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tev3_api::common {

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Releases a hold when it goes away.
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
                exclusive_ = other.exclusive_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* l = std::exchange(lock_, nullptr)) {
                exclusive_ ? l->unlock() : l->unlock_shared();
            }
        }

    private:
        AsyncRwLock* lock_ = nullptr;
        bool exclusive_ = false;
    };

    asio::awaitable<Guard> read() {
        co_await acquire(false);
        co_return Guard(this, false);
    }
    asio::awaitable<Guard> write() {
        co_await acquire(true);
        co_return Guard(this, true);
    }

    void unlock_shared() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard g(mutex_);
            --readers_;
            grant_locked(ready);
        }
        wake(ready);
    }
    void unlock() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard g(mutex_);
            writer_ = false;
            grant_locked(ready);
        }
        wake(ready);
    }

private:
    struct Waiter {
        bool exclusive;
        std::function<void()> wake;
    };

    asio::awaitable<void> acquire(bool exclusive) {
        {
            std::lock_guard g(mutex_);
            if (queue_.empty() && !writer_ && (!exclusive || readers_ == 0)) {
                exclusive ? void(writer_ = true) : void(++readers_);
                co_return;
            }
        }
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, exclusive](auto handler) {
                using H = decltype(handler);
                auto h = std::make_shared<H>(std::move(handler));
                std::function<void()> resume = [h] {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, std::move(*h));
                };
                std::vector<std::function<void()>> ready;
                {
                    std::lock_guard g(mutex_);
                    queue_.push_back(Waiter{exclusive, std::move(resume)});
                    // The holder may have left between the check above and
                    // the queueing.
                    grant_locked(ready);
                }
                wake(ready);
            },
            asio::use_awaitable);
    }

    // Hands the lock to the waiters at the front that can have it now.
    void grant_locked(std::vector<std::function<void()>>& ready) {
        while (!queue_.empty()) {
            auto& front = queue_.front();
            if (front.exclusive) {
                if (writer_ || readers_ > 0) {
                    return;
                }
                writer_ = true;
                ready.push_back(std::move(front.wake));
                queue_.pop_front();
                return;
            }
            if (writer_) {
                return;
            }
            ++readers_;
            ready.push_back(std::move(front.wake));
            queue_.pop_front();
        }
    }

    static void wake(std::vector<std::function<void()>>& ready) {
        for (auto& w : ready) {
            w();
        }
    }

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

} // namespace tev3_api::common
