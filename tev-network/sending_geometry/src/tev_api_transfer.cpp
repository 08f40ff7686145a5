// The upload's request stream and call over the internal API client.

#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"

namespace tev_network::sending_geometry {

namespace {

// Lets the engine write to the API's request stream through the `MessageQueue` interface. The same
// stream object is also handed to the API call through `stream()`, so the call reads what the
// engine sends.
class RequestStreamQueue final : public MessageQueue {
public:
    explicit RequestStreamQueue(const asio::any_io_executor& ex)
        : stream_(tev3_api::common::RequestStream::make(ex, kRequestCapacity)) {}
    asio::awaitable<bool> send(std::string message) override { co_return co_await stream_->send(std::move(message)); }
    asio::awaitable<bool> finish() override { co_return co_await stream_->finish(); }
    // An ended stream and a failed one differ: `finish` completes the request, while `fail` passes
    // on a reason.
    void fail(std::string reason) override { stream_->fail(std::move(reason)); }
    [[nodiscard]] const std::shared_ptr<tev3_api::common::RequestStream>& stream() const { return stream_; }

private:
    std::shared_ptr<tev3_api::common::RequestStream> stream_;
};

std::shared_ptr<MessageQueue> make_queue(const asio::any_io_executor& ex) {
    return std::make_shared<RequestStreamQueue>(ex);
}

} // namespace

FeatureTransfer<CreateFamily> create_transfer(tev3_api::TevApi& api, CreateTemplate header) {
    FeatureTransfer<CreateFamily> t;
    t.header = std::move(header);
    t.make_queue = make_queue;
    // Holds `api` by reference, so the API object must still exist when the engine starts the
    // call.
    t.start_call = [&api](std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<CreateReply>> {
        // The static cast is valid because the same transfer's `make_queue` builds a
        // `RequestStreamQueue`.
        auto stream = std::static_pointer_cast<RequestStreamQueue>(q)->stream();
        auto r = co_await tev3_api::create_feature2(api, stream);
        // Only the message of the API's error is carried over into the new failure.
        if (!r) co_return tev_helper::fail(r.error().message());
        co_return std::move(*r);
    };
    return t;
}

FeatureTransfer<UpdateFamily> update_transfer(tev3_api::TevApi& api, UpdateTemplate header) {
    FeatureTransfer<UpdateFamily> t;
    t.header = std::move(header);
    t.make_queue = make_queue;
    t.start_call = [&api](std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<UpdateReply>> {
        auto stream = std::static_pointer_cast<RequestStreamQueue>(q)->stream();
        auto r = co_await tev3_api::update_feature2(api, stream);
        if (!r) co_return tev_helper::fail(r.error().message());
        // An update passes nothing of the server's answer on: success is an empty reply.
        co_return UpdateReply{};
    };
    return t;
}

} // namespace tev_network::sending_geometry
