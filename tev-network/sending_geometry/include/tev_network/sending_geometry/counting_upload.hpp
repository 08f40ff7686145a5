#pragma once

// An upload that goes nowhere: its stream counts the bytes of every message
// a reader's upload sends and drops them, and its call answers at once. The
// benchmarks and fuzz targets run the upload road with it, without a server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_network/sending_geometry.hpp"

namespace tev_network::sending_geometry {

class CountingQueue final : public MessageQueue {
public:
    // `observe` (optional) sees each message before it is dropped.
    explicit CountingQueue(std::function<void(const std::string&)> observe = {}) : observe_(std::move(observe)) {}
    asio::awaitable<bool> send(std::string m) override {
        bytes += m.size();
        if (observe_) observe_(m);
        // Its bytes are out at once: the buffer is the next message's, as
        // the request stream hands a sent message's buffer back to the
        // upload (a fresh one a message would cost the upload what the
        // real road does not).
        spare_ = std::move(m);
        co_return true;
    }
    asio::awaitable<bool> finish() override { co_return true; }
    void fail(std::string) override {}
    std::string spare() override {
        std::string s = std::move(spare_);
        spare_ = std::string();
        s.clear();
        return s;
    }
    std::uint64_t bytes = 0;

private:
    std::function<void(const std::string&)> observe_;
    std::string spare_;
};

// A new-feature transfer into a CountingQueue, left in `*queue` once the
// upload opens its stream (`observe` as the queue's); `columns` become the
// class's Float64 properties, numbered from 1.
inline FeatureTransfer<CreateFamily> counting_transfer(std::shared_ptr<CountingQueue>* queue,
                                                      const std::vector<std::string>& columns = {},
                                                      std::function<void(const std::string&)> observe = {}) {
    FeatureTransfer<CreateFamily> transfer;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        transfer.properties[columns[c]] = {static_cast<std::int64_t>(c + 1), tev_geometry::PropertyType::Float64};
    }
    transfer.make_queue = [queue, observe = std::move(observe)](const asio::any_io_executor&) -> std::shared_ptr<MessageQueue> {
        *queue = std::make_shared<CountingQueue>(observe);
        return *queue;
    };
    transfer.start_call = [](std::shared_ptr<MessageQueue>) -> asio::awaitable<tev_helper::Result<CreateReply>> {
        co_return CreateReply{};
    };
    return transfer;
}

} // namespace tev_network::sending_geometry
