#pragma once

// The STL reader streaming into an upload (a new feature or new content of
// an existing one): the same read as into memory, its points and triangles
// sent in chunks while the file is read. The open collection is handed
// back; the caller finishes it. A missing file opens no upload; a read that
// fails drops the sender, which resets the stream.
//
//   StlUploadParser<CreateFamily> reader;
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "part.stl", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_network/sending_geometry/tin_upload.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_parsers::stl {
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::CreateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::CreateFamily>);
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::UpdateFamily>>>>
parse_into<tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::TinUploadSink<tev_network::sending_geometry::UpdateFamily>);
} // namespace tev_parsers::stl

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class StlUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t points = 0;
        auto sender = co_await tev_parsers::stl::parse_into(std::move(input_dir), std::move(file_name),
                                                            TinUploadSink<Family>(sink.client.transfer, &points));
        if (!sender) co_return std::unexpected(std::move(sender).error());
        if (sink.progress) sink.progress->fetch_add(points);
        co_return std::move(*sender);
    }
};

} // namespace tev_network::sending_geometry
