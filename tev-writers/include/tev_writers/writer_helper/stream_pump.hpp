#pragma once

// One stream of a download read ahead by a task of its own, batch by batch,
// into a bounded queue. The download hands out messages in the order they
// were stored, so a column may run some messages ahead of the points, and
// reading each stream only when its row needs it would stall the download.
// The queue holds at most kDepth messages of one stream.

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/error.hpp"

namespace tev_writers::writer_helper {

template <typename Item, typename Stream>
class StreamPump {
public:
    static constexpr std::size_t kDepth = 64;
    using Batch = tev_helper::Result<std::optional<std::vector<Item>>>;
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Batch)>;

    // `cut_off` is the error's text when the download stops before the
    // stream's end, e.g. "The download ended while its table was written".
    StreamPump(const asio::any_io_executor& ex, Stream stream, const char* cut_off)
        : channel_(std::make_shared<Channel>(ex, kDepth)), cut_off_(cut_off) {
        asio::co_spawn(ex, run(channel_, std::move(stream)), asio::detached);
    }
    StreamPump(StreamPump&&) noexcept = default;
    StreamPump& operator=(StreamPump&&) noexcept = default;
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;
    // The reading task ends at its next send.
    ~StreamPump() {
        if (channel_) channel_->close();
    }

    // The next item, or nothing after the last.
    asio::awaitable<tev_helper::Result<std::optional<Item>>> next() {
        while (pos_ >= batch_.size()) {
            if (ended_) co_return std::optional<Item>();
            std::error_code ec;
            Batch b = co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return tev_helper::fail(cut_off_);
            if (!b) co_return std::unexpected(std::move(b.error()));
            if (!*b) {
                ended_ = true;
                co_return std::optional<Item>();
            }
            batch_ = std::move(**b);
            pos_ = 0;
        }
        co_return std::optional<Item>(std::move(batch_[pos_++]));
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<Channel> channel, Stream stream) {
        for (;;) {
            Batch b = co_await stream.next_batch();
            const bool end = !b || !*b;
            std::error_code ec;
            co_await channel->async_send(std::error_code{}, std::move(b), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || end) co_return;
        }
    }

    std::shared_ptr<Channel> channel_;
    const char* cut_off_;
    std::vector<Item> batch_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

} // namespace tev_writers::writer_helper
