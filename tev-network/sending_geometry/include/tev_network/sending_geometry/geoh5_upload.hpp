#pragma once

// The geoh5 reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per
// upload family: a new feature or an update. The read is the reader's own
// upload form (tev_parsers/geoh5/upload.hpp: one object of the file, with
// its data, pushed into the one part of a collection as it is read),
// compiled once in its library; this is the thin layer that points it at
// the transfer. Everything the object can be refused for is checked before
// the upload opens; a failure afterwards drops the sender unfinished, which
// resets the stream: nothing is stored.
//
//   Geoh5UploadParser<CreateFamily> reader("/GEOSCIENCE/Groups/{g}/Objects/{o}");
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.geoh5", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/geoh5/upload.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The shared progress counter takes the vertices read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class Geoh5UploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit Geoh5UploadParser(std::string object_path) : object_path_(std::move(object_path)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [dir = std::move(input_dir), file = std::move(file_name), object = object_path_](
                        tev_parsers::UploadTarget& target, std::uint64_t* points) mutable {
            return tev_parsers::geoh5::upload(target, std::move(dir), std::move(file), std::move(object), points);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

    [[nodiscard]] const std::string& object_path() const { return object_path_; }

private:
    std::string object_path_;
};

} // namespace tev_network::sending_geometry
