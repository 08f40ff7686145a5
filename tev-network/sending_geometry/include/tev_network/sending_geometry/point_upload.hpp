#pragma once

// The one-part point readers (FDSN event files, SaxonQuake catalogues,
// Surpac string and DTM files) as parsers of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per upload
// family: a new feature or an update. Each read is its reader's own upload
// form (`tev_parsers::fdsn::upload`, `sax_quake::upload`, `surpac::upload`
// over the point readers' PointUploadSink), compiled once in the reader's
// library; this is the thin layer that picks one and points it at the
// transfer.
//
//   PointUploadParser<CreateFamily> reader(PointFormat::Fdsn);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "events.txt", sink);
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
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_parsers/sax_quake/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

enum class PointFormat : std::uint8_t { Fdsn, Surpac, SaxQuake };

// The upload form of each point reader (they share one signature).
using PointUploadForm = asio::awaitable<tev_helper::Result<std::unique_ptr<tev_parsers::UploadCollection>>> (*)(
    tev_parsers::UploadTarget&, std::filesystem::path, std::string, std::uint64_t*);

inline PointUploadForm point_upload_form(PointFormat format) {
    switch (format) {
    case PointFormat::Fdsn: return &tev_parsers::fdsn::upload;
    case PointFormat::SaxQuake: return &tev_parsers::sax_quake::upload;
    case PointFormat::Surpac: return &tev_parsers::surpac::upload;
    }
    return nullptr;
}

// The shared progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class PointUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit PointUploadParser(PointFormat format) : format_(format) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        const PointUploadForm read = point_upload_form(format_);
        if (read == nullptr) co_return tev_helper::fail("unknown point reader");
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [read, dir = std::move(input_dir), file = std::move(file_name)](
                        tev_parsers::UploadTarget& target, std::uint64_t* points) mutable {
            return read(target, std::move(dir), std::move(file), points);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    PointFormat format_;
};

} // namespace tev_network::sending_geometry
