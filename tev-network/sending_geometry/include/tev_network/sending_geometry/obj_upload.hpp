#pragma once

// The OBJ reader streaming into an upload (a new feature or new content of
// an existing one): the file is loaded whole first (a face may name any
// earlier position), then each selected model is sent as one TIN part with
// its texture columns. A file the loader refuses opens no upload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_network/sending_geometry/tin_upload.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_parsers::obj {
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::CreateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>>(
    ObjSettings, std::filesystem::path, std::string,
    tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>);
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::UpdateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    ObjSettings, std::filesystem::path, std::string,
    tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>);
} // namespace tev_parsers::obj

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class ObjUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit ObjUploadParser(tev_parsers::obj::ObjSettings settings) : settings_(std::move(settings)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t points = 0;
        auto sender = co_await tev_parsers::obj::parse_into(settings_, std::move(input_dir), std::move(file_name),
                                                            TinUploadSink<Family>(sink.client.transfer, &points));
        if (!sender) co_return std::unexpected(std::move(sender).error());
        if (sink.progress) sink.progress->fetch_add(points);
        co_return std::move(*sender);
    }

private:
    tev_parsers::obj::ObjSettings settings_;
};

} // namespace tev_network::sending_geometry
