#pragma once

// The netCDF grid reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per upload
// family. The read is the reader's own upload form
// (tev_parsers/netcdf/upload.hpp), compiled once in its library; this is
// the thin layer that points it at the transfer. The grid is checked whole
// before the upload opens; a failure afterwards drops the sender, which
// resets the stream: nothing is stored.
//
//   NetcdfUploadParser<CreateFamily> reader;
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "grid.nc", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The shared progress counter takes the values sent.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class NetcdfUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [dir = std::move(input_dir), file = std::move(file_name)](tev_parsers::UploadTarget& target,
                                                                              std::uint64_t* values) mutable {
            return tev_parsers::netcdf::upload(target, std::move(dir), std::move(file), values);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }
};

} // namespace tev_network::sending_geometry
