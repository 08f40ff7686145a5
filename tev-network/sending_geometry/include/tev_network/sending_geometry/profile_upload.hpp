#pragma once

// The composite profile reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per
// upload family: a new feature or an update. The read is the reader's own
// upload form (tev_parsers/profile_parser/upload.hpp: the collection opened
// as a profile, every placed part and the position line sent in chunks
// while the sub-feature files are read one after the other), compiled once
// in its library; this is the thin layer that points it at the transfer.
// The open collection is handed back; the caller finishes it. A bad
// position line opens no upload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/profile_parser/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class ProfileUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit ProfileUploadParser(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup)
        : setup_(std::move(setup)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine. The profile counts no progress of its own.
        auto form = [dir = std::move(input_dir), file = std::move(file_name), setup = setup_](
                        tev_parsers::UploadTarget& target, std::uint64_t* /*points*/) mutable {
            return tev_parsers::profile_parser::upload(target, std::move(dir), std::move(file), std::move(setup));
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup_;
};

} // namespace tev_network::sending_geometry
