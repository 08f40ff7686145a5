// Tasks run side by side on one executor, joined as a group: what every
// consumer of a download's parallel streams needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"

namespace tev_network::receiving_geometry {

// What the download answers every reader once one of them gave up its
// stream without the download knowing why ("part 1 (…): channel closed").
inline constexpr std::string_view kReaderGaveUpText = "channel closed";

// Whether `e` is only the download's end after some reader gave up its
// stream: that reader's own failure, where it has one, is the cause.
inline bool ended_by_a_reader(const tev_helper::Error& e) {
    const std::string_view root = e.root();
    return root.size() >= kReaderGaveUpText.size() &&
           root.substr(root.size() - kReaderGaveUpText.size()) == kReaderGaveUpText;
}

// Tasks run side by side on the executor; `join` awaits every one of them
// and yields the failure that happened first: a reader that refuses a
// message fails before the others see the download end because of it.
// A task's failure is ordered only once its coroutine has ended, after it
// dropped its streams, so a reader on another thread may see the download
// end first: such a failure counts only where no task failed of its own.
class Joiner {
public:
    explicit Joiner(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    template <typename F>
    void spawn(F f) {
        auto done = std::make_shared<Done>(ex_, clock_);
        tasks_.push_back(done);
        asio::co_spawn(
            ex_,
            [](std::shared_ptr<Done> d, F fn) -> asio::awaitable<void> {
                tev_helper::Result<void> r;
                try {
                    r = co_await fn();
                } catch (...) {
                    r = std::unexpected(tev_helper::error_of_exception(std::current_exception()));
                }
                d->result = std::move(r);
                d->order = d->clock->fetch_add(1);
                d->ch.try_send(std::error_code{}, true);
            }(done, std::move(f)),
            asio::detached);
    }

    asio::awaitable<tev_helper::Result<void>> join() {
        tev_helper::Result<void> first;
        bool first_followed = true;
        std::uint64_t when = UINT64_MAX;
        for (auto& t : tasks_) {
            std::error_code ec;
            co_await t->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (!t->result || *t->result) continue;
            const bool followed = ended_by_a_reader(t->result->error());
            if (followed > first_followed || (followed == first_followed && t->order >= when)) continue;
            when = t->order;
            first_followed = followed;
            first = std::move(*t->result);
        }
        tasks_.clear();
        co_return first;
    }

private:
    struct Done {
        Done(const asio::any_io_executor& ex, std::shared_ptr<std::atomic<std::uint64_t>> c)
            : clock(std::move(c)), ch(ex, 1) {}
        std::shared_ptr<std::atomic<std::uint64_t>> clock;
        std::uint64_t order = 0;
        std::optional<tev_helper::Result<void>> result;
        asio::experimental::concurrent_channel<void(std::error_code, bool)> ch;
    };
    asio::any_io_executor ex_;
    std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::shared_ptr<Done>> tasks_;
};

} // namespace tev_network::receiving_geometry
