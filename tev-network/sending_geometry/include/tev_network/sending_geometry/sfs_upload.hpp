#pragma once

// The SFS reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), whose sink is a
// `tev_writers::FeatureTransfer` over `UploadClient` (upload_target.hpp), one
// per upload family: a new feature or an update. The read is the reader's
// own upload form (tev_parsers/sfs/upload.hpp), compiled once in its
// library; this is the thin layer that points it at the transfer.
//
//   FeatureTransfer<CreateFamily> transfer = create_transfer(api, header);
//   auto sink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, Handle>::with_progress(
//       UploadClient<CreateFamily>{&transfer}, "request", handle);
//   SfsUploadParser<CreateFamily> reader(requests);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "a.SFS", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_parsers/sfs/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The read streams into the transfer's stream and yields the open
// collection (the caller finishes it); the shared progress counter takes
// the points read. A read that fails drops its sender unfinished, which
// resets the stream.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>,
          tev_parsers::sfs::SfsReadMode Mode = tev_parsers::sfs::SfsReadMode::Sfs>
class SfsUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit SfsUploadParser(std::vector<tev_parsers::CrossParseProperty> requests) : requests_(std::move(requests)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [requests = requests_, dir = std::move(input_dir), file = std::move(file_name)](
                        tev_parsers::UploadTarget& target, std::uint64_t* points) mutable {
            return tev_parsers::sfs::upload<Mode>(std::move(requests), target, std::move(dir), std::move(file), points);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    std::vector<tev_parsers::CrossParseProperty> requests_;
};

} // namespace tev_network::sending_geometry
