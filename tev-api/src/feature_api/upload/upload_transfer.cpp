// The upload's request stream and call over the internal API client.

#include "tev3_api/feature_api/upload_transfer.hpp"

#include "tev3_api/tev_api.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api::feature_api {

using tev_network::sending_geometry::CreateFamily;
using tev_network::sending_geometry::CreateReply;
using tev_network::sending_geometry::CreateTemplate;
using tev_network::sending_geometry::FeatureTransfer;
using tev_network::sending_geometry::kRequestCapacity;
using tev_network::sending_geometry::MessageQueue;
using tev_network::sending_geometry::UpdateFamily;
using tev_network::sending_geometry::UpdateReply;
using tev_network::sending_geometry::UpdateTemplate;

namespace {

class RequestStreamQueue final : public MessageQueue {
public:
    explicit RequestStreamQueue(const asio::any_io_executor& ex)
        : stream_(tev3_api::common::RequestStream::make(ex, kRequestCapacity)) {}
    asio::awaitable<bool> send(std::string message) override { co_return co_await stream_->send(std::move(message)); }
    asio::awaitable<bool> finish() override { co_return co_await stream_->finish(); }
    void fail(std::string reason) override { stream_->fail(std::move(reason)); }
    std::string spare() override { return stream_->spare_buffer(); }
    [[nodiscard]] const std::shared_ptr<tev3_api::common::RequestStream>& stream() const { return stream_; }

private:
    std::shared_ptr<tev3_api::common::RequestStream> stream_;
};

std::shared_ptr<MessageQueue> make_queue(const asio::any_io_executor& ex) {
    return std::make_shared<RequestStreamQueue>(ex);
}

// The call task keeps its own copy of the service client (channel, session
// and call settings are shared or copied), so a task that runs on after its
// sender was dropped never reaches back into an API object that may be gone.
// Settings made on the API's client after the transfer was made do not apply.
tev3_api::common::ServiceClient feature_client(const tev3_api::TevApi& api) { return api.feature_client; }

} // namespace

FeatureTransfer<CreateFamily> create_transfer(TevApi& api, CreateTemplate header, CallErrorSlot call_error) {
    FeatureTransfer<CreateFamily> t;
    t.header = std::move(header);
    t.make_queue = make_queue;
    t.start_call = [client = feature_client(api), call_error](
                       std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<CreateReply>> {
        static const auto* method = tev_network::methods::find("/TevFeatureApi/create_feature2");
        auto stream = std::static_pointer_cast<RequestStreamQueue>(q)->stream();
        auto r = co_await client.client_streaming<::CreateFeatureResponse>(method->path, stream);
        if (!r) {
            if (call_error) *call_error = r.error();
            co_return tev_helper::fail(r.error().message());
        }
        co_return std::move(*r);
    };
    return t;
}

FeatureTransfer<UpdateFamily> update_transfer(TevApi& api, UpdateTemplate header, CallErrorSlot call_error) {
    FeatureTransfer<UpdateFamily> t;
    t.header = std::move(header);
    t.make_queue = make_queue;
    t.start_call = [client = feature_client(api), call_error](
                       std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<UpdateReply>> {
        static const auto* method = tev_network::methods::find("/TevFeatureApi/update_feature2");
        auto stream = std::static_pointer_cast<RequestStreamQueue>(q)->stream();
        auto r = co_await client.client_streaming<::Empty>(method->path, stream);
        if (!r) {
            if (call_error) *call_error = r.error();
            co_return tev_helper::fail(r.error().message());
        }
        co_return UpdateReply{};
    };
    return t;
}

} // namespace tev3_api::feature_api
