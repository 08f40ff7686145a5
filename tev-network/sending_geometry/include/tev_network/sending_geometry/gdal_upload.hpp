#pragma once

// The Shapefile and GeoPackage readers as parsers of the writers' upload
// entries (`tev_writers::parse_for_new_feature`, `parse_for_update`), one
// per upload family: a new feature or an update. The read is the readers'
// own upload form (tev_parsers/gdal_based/upload.hpp), compiled once in
// their library; this is the thin layer that points it at the transfer.
//
//   GdalUploadParser<CreateFamily> reader(GdalUploadSettings{GdalReader::Shapefile, {}, {}});
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "roads.shp", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gdal_based/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

using GdalReader = tev_parsers::gdal_based::UploadReader;
using GdalUploadSettings = tev_parsers::gdal_based::UploadSettings;

// The shared progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class GdalUploadParser final : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit GdalUploadParser(GdalUploadSettings settings) : settings_(std::move(settings)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [settings = settings_, dir = std::move(input_dir), file = std::move(file_name)](
                        tev_parsers::UploadTarget& target, std::uint64_t* points) mutable {
            return tev_parsers::gdal_based::upload(std::move(settings), target, std::move(dir), std::move(file),
                                                   points);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    GdalUploadSettings settings_;
};

} // namespace tev_network::sending_geometry
