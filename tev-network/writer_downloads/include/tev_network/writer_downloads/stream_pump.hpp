#pragma once

// The streams of one download, each read ahead by a task of its own. The
// download hands out messages in the order they were stored, and a stream
// may run far ahead of another (a column stored before its points, a trace
// column before a section's points): a writer that stops taking one stream
// while it waits on another would wait forever. So each task queues what
// it reads and pauses only at kAhead unread messages, and only while the
// writer waits on none of the streams of its group; once the writer waits,
// every task of the group reads on. Memory then grows only as far as the
// stored order runs ahead.

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"

namespace tev_network::writer_downloads {

// The next message of a download stream, whatever its form: a batch of
// items, a chunk of bytes, or one item.
template <typename Stream>
auto next_of(Stream& s) {
    if constexpr (requires { s.next_batch(); }) return s.next_batch();
    else if constexpr (requires { s.next_chunk(); }) return s.next_chunk();
    else return s.next();
}

// The pumps of one download, which pause only while their writer waits on
// none of them.
struct PaceGroup {
    std::mutex mutex;
    int waiting = 0;
    struct Member {
        std::size_t unread = 0;
        bool paused = false;
        // The payload is unused: this Asio cannot build a channel of a bare
        // error code.
        std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, bool)>> resume;
    };
    std::vector<std::shared_ptr<Member>> members;

    // With the mutex held.
    void wake(Member& m) {
        if (!m.paused) return;
        m.paused = false;
        (void)m.resume->try_send(std::error_code{}, true);
    }
};

template <typename Item, typename Stream>
class StreamPump {
public:
    static constexpr std::size_t kAhead = 64;
    using Batch = tev_helper::Result<std::optional<std::vector<Item>>>;
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Batch)>;
    using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

    // `cut_off` is the error's text when the download stops before the
    // stream's end, e.g. "The download ended while its table was written".
    StreamPump(const asio::any_io_executor& ex, Stream stream, std::shared_ptr<PaceGroup> group, const char* cut_off)
        : group_(std::move(group)),
          state_(std::make_shared<State>(ex)),
          member_(std::make_shared<PaceGroup::Member>()),
          cut_off_(cut_off) {
        member_->resume = state_->resume;
        {
            std::lock_guard lock(group_->mutex);
            group_->members.push_back(member_);
        }
        asio::co_spawn(ex, run(state_, member_, group_, std::move(stream)),
                       tev_helper::report_task_failure(
                           [state = state_](tev_helper::Error e) {
                               (void)state->data.try_send(std::error_code{}, Batch(std::unexpected(std::move(e))));
                           },
                           // next() then ends with the cut-off text.
                           [state = state_] { state->data.close(); }));
    }
    StreamPump(StreamPump&&) noexcept = default;
    StreamPump& operator=(StreamPump&&) noexcept = default;
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;
    // The reading task ends at its next step.
    ~StreamPump() {
        if (!state_) return;
        state_->data.close();
        state_->resume->close();
    }

    // The next item, or nothing after the last.
    asio::awaitable<tev_helper::Result<std::optional<Item>>> next() {
        while (pos_ >= batch_.size()) {
            if (ended_) co_return std::optional<Item>();
            std::optional<Batch> got;
            (void)state_->data.try_receive([&](std::error_code, Batch b) { got.emplace(std::move(b)); });
            if (!got) {
                {
                    // The download may now be blocked on any other stream.
                    std::lock_guard lock(group_->mutex);
                    ++group_->waiting;
                    for (auto& m : group_->members) group_->wake(*m);
                }
                std::error_code ec;
                Batch b = co_await state_->data.async_receive(asio::redirect_error(asio::use_awaitable, ec));
                {
                    std::lock_guard lock(group_->mutex);
                    --group_->waiting;
                }
                if (ec) co_return tev_helper::fail(cut_off_);
                got.emplace(std::move(b));
            }
            {
                std::lock_guard lock(group_->mutex);
                --member_->unread;
                if (member_->unread < kAhead) group_->wake(*member_);
            }
            if (!*got) co_return std::unexpected(std::move(got->error()));
            if (!**got) {
                ended_ = true;
                co_return std::optional<Item>();
            }
            batch_ = std::move(***got);
            pos_ = 0;
        }
        co_return std::optional<Item>(std::move(batch_[pos_++]));
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex)
            : data(ex, std::numeric_limits<std::size_t>::max()), resume(std::make_shared<Signal>(ex, 1)) {}
        Channel data;
        std::shared_ptr<Signal> resume;
    };

    static asio::awaitable<void> run(std::shared_ptr<State> state, std::shared_ptr<PaceGroup::Member> member,
                                     std::shared_ptr<PaceGroup> group, Stream stream) {
        for (;;) {
            bool pause = false;
            {
                std::lock_guard lock(group->mutex);
                pause = member->unread >= kAhead && group->waiting == 0;
                member->paused = pause;
            }
            if (pause) {
                std::error_code ec;
                co_await state->resume->async_receive(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            Batch b = co_await stream.next_batch();
            const bool end = !b || !*b;
            {
                std::lock_guard lock(group->mutex);
                ++member->unread;
            }
            if (!state->data.try_send(std::error_code{}, std::move(b)) || end) co_return;
        }
    }

    std::shared_ptr<PaceGroup> group_;
    std::shared_ptr<State> state_;
    std::shared_ptr<PaceGroup::Member> member_;
    const char* cut_off_;
    std::vector<Item> batch_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

} // namespace tev_network::writer_downloads
