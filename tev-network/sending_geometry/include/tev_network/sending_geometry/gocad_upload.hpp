#pragma once

// The GOCAD reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per
// upload family: a new feature or an update. The read is the reader's own
// upload form (tev_parsers/gocad/upload.hpp), compiled once in its library;
// this is the thin layer that points it at the transfer.
//
//   GocadUploadParser<CreateFamily> reader(options);   // byte range, declarations, z domain
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.ts", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored. An object without a part yields no sender ("nothing found").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The shared progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class GocadUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit GocadUploadParser(tev_parsers::gocad::GocadReadOptions options) : options_(std::move(options)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [dir = std::move(input_dir), file = std::move(file_name), options = options_](
                        tev_parsers::UploadTarget& target, std::uint64_t* points) mutable {
            return tev_parsers::gocad::upload(target, std::move(dir), std::move(file), std::move(options), points);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    tev_parsers::gocad::GocadReadOptions options_;
};

} // namespace tev_network::sending_geometry
