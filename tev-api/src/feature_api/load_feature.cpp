/*
 * Starts the feature load call and hands its reply stream, wrapped as an item source, to the
 * receiver that builds the download.
 */
#include "tev3_api/feature_api/load_feature.hpp"

namespace tev3_api::feature_api::intern {

namespace {

// The reply stream of the call as the download's item source. Dropping it
// before the end cancels the call.
class CallSource final : public tev_network::receiving_geometry::ItemSource {
public:
    explicit CallSource(common::TypedStream<::LoadFeatureStream> stream) : stream_(std::move(stream)) {}

    // Failure travels in the Result, while the optional inside it can be empty without being an
    // error.
    asio::awaitable<tev_helper::Result<std::optional<::LoadFeatureStream>>> next() override {
        auto item = co_await stream_.next();
        if (!item) co_return std::unexpected(item.error().to_error());
        co_return std::move(*item);
    }

private:
    common::TypedStream<::LoadFeatureStream> stream_;
};

} // namespace

asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::receiving_geometry::FeatureDownload>>>
load_feature_stream(TevApi& api, const ::LoadFeature2Request& request,
                    tev_network::receiving_geometry::ReceiveOptions options) {
    auto stream = co_await load_feature2(api, request);
    if (!stream) co_return std::unexpected(stream.error().to_error());
    // The stream moves into a heap object whose ownership goes to the receiver, so it is not tied
    // to this coroutine's frame.
    auto source = std::make_unique<CallSource>(std::move(*stream));
    co_return co_await tev_network::receiving_geometry::receive_feature_stream(std::move(source), options);
}

} // namespace tev3_api::feature_api::intern
