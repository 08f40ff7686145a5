#pragma once

// The Isatis reader as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per upload
// family: a new feature or an update. The read is the reader's own upload
// form (tev_parsers/isatis/upload.hpp), compiled once in its library; this
// is the thin layer that points it at the transfer. Everything the file can
// be refused for before its data is refused before the upload opens; a
// failure afterwards drops the sender, which resets the stream so that
// nothing is stored.
//
//   IsatisUploadParser<CreateFamily> reader(requests);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "grid.hd", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The shared progress counter takes the number of cells read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class IsatisUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit IsatisUploadParser(std::vector<tev_parsers::CrossParseProperty> requests)
        : requests_(std::move(requests)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [dir = std::move(input_dir), file = std::move(file_name), requests = requests_](
                        tev_parsers::UploadTarget& target, std::uint64_t* records) mutable {
            return tev_parsers::isatis::upload(target, std::move(dir), std::move(file), std::move(requests), records);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    std::vector<tev_parsers::CrossParseProperty> requests_;
};

} // namespace tev_network::sending_geometry
