#pragma once

// The RESQML reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per
// upload family: a new feature or an update. The read itself is the
// reader's own upload form (tev_parsers/resqml/upload.hpp), compiled once
// in its library; this is the thin layer that points it at the transfer.
//
//   ResqmlUploadParser<CreateFamily> reader(ResqmlReadOptions{0, representation_uuid});
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.epc", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored. The collection opens only once the representation's arrays were
// found to fit it.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/resqml/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class ResqmlUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit ResqmlUploadParser(tev_parsers::resqml::ResqmlReadOptions options) : reader_(options) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        TransferTarget<Family> target(sink.client.transfer);
        tev_parsers::resqml::ResqmlUploadOutput upload(&target);
        auto read = co_await tev_parsers::resqml::upload(reader_, std::move(input_dir), std::move(file_name), upload);
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return SenderCollection<Family>::release(upload.take());
    }

private:
    tev_parsers::resqml::ResqmlParser reader_;
};

} // namespace tev_network::sending_geometry
