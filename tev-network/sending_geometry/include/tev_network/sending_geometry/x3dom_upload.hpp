#pragma once

// The X3DOM binary reader streaming into an upload (a new feature or new
// content of an existing one): the same read as into memory, vertices and
// triangles sent in chunks while they are read. The open collection is
// handed back; the caller finishes it. Missing buffers, or sizes that hold
// too few vertices or no triangle, open no upload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_network/sending_geometry/tin_upload.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_parsers::x3dombinary {
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::CreateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>>(
    const X3domBinaryParser&, std::filesystem::path, std::string,
    tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>);
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::UpdateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    const X3domBinaryParser&, std::filesystem::path, std::string,
    tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>);
} // namespace tev_parsers::x3dombinary

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class X3domUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t points = 0;
        auto sender = co_await tev_parsers::x3dombinary::parse_into(
            settings_, std::move(input_dir), std::move(file_name), TinUploadSink<Family>(sink.client.transfer, &points));
        if (!sender) co_return std::unexpected(std::move(sender).error());
        if (sink.progress) sink.progress->fetch_add(points);
        co_return std::move(*sender);
    }

private:
    tev_parsers::x3dombinary::X3domBinaryParser settings_;
};

} // namespace tev_network::sending_geometry
