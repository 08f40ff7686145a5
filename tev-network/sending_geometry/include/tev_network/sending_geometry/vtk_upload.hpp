#pragma once

// The VTK reader streaming into an upload: the file's one part goes into a
// collection sender (a new feature or an update) while it is converted.
//
//   VtkUploadParser<CreateFamily> reader;
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.vtu", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The whole read into an opened collection: the file, the decision, then
// the collection opened with the file's title, origin and columns, and the
// part converted into it.
template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> read_vtk_upload(
    FeatureTransfer<Family>& transfer, std::filesystem::path input_dir, const std::string& file_name,
    std::uint64_t* points);

extern template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
read_vtk_upload(FeatureTransfer<CreateFamily>&, std::filesystem::path, const std::string&, std::uint64_t*);
extern template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
read_vtk_upload(FeatureTransfer<UpdateFamily>&, std::filesystem::path, const std::string&, std::uint64_t*);

// The VTK reader as a parser of the writers' upload entries; the shared
// progress counter takes the points of the file.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class VtkUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t points = 0;
        auto sender = co_await read_vtk_upload(*sink.client.transfer, std::move(input_dir), file_name, &points);
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        if (sink.progress) sink.progress->fetch_add(points);
        co_return std::move(*sender);
    }
};

} // namespace tev_network::sending_geometry
