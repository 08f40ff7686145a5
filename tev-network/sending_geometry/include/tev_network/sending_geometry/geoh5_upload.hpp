#pragma once

// The geoh5 reader streaming into an upload: one object of the file, with
// its data, pushed into the one part of a collection upload as it is read
// (the mesh sink over a collection sender that the GOCAD upload uses).
// Everything the object can be refused for is checked before the upload
// opens; a failure afterwards drops the sender unfinished, which resets the
// stream: nothing is stored.
//
//   Geoh5UploadParser<CreateFamily> reader("/GEOSCIENCE/Groups/{g}/Objects/{o}");
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.geoh5", sink);
//   auto reply = co_await (*sender)->finish();

#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/gocad_upload.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class Geoh5UploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit Geoh5UploadParser(std::string object_path) : object_path_(std::move(object_path)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        auto read = tev_parsers::geoh5::prepare_read(input_dir, file_name, object_path_);
        if (!read) co_return std::unexpected(std::move(read).error());
        GocadUploadSink<Family> upload(sink.client.transfer);
        auto done = co_await tev_parsers::geoh5::read_object(*read, upload);
        if (!done) co_return std::unexpected(std::move(done).error());
        if (sink.progress) sink.progress->fetch_add(upload.points_read());
        co_return upload.take();
    }

    [[nodiscard]] const std::string& object_path() const { return object_path_; }

private:
    std::string object_path_;
};

} // namespace tev_network::sending_geometry

namespace tev_parsers::geoh5 {
extern template asio::awaitable<tev_helper::Result<void>> read_object<
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>>(
    PreparedRead&, tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>> read_object<
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    PreparedRead&, tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::geoh5
