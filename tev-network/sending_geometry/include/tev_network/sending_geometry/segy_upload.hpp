#pragma once

// The SEG-Y readers (3-D grid, line, trace points) and the picked horizon
// reader as parsers of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), one per
// upload family. The reads are the readers' own upload forms
// (tev_parsers/segy/upload.hpp, tev_parsers/picked_segy_horizons/upload.hpp),
// compiled once in their libraries over one shared sink; this is the thin
// layer that points them at the transfer. Everything a reader can check
// runs before the upload opens; a grid leaves in depth bands of at most
// `band_bytes`; a read that fails drops the sender, which resets the stream.
//
//   SegyUploadParser<CreateFamily> reader(SegyUploadRead{SegyUploadRead::Which::Grid, settings});
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "cube.sgy", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/picked_segy_horizons/upload.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// What one upload reads: a SEG-Y reader's kind and settings, or a picked
// horizon file.
struct SegyUploadRead {
    enum class Which : std::uint8_t { Grid, Points, Line, PickedHorizons };
    Which which = Which::Grid;
    tev_parsers::segy::ExtendedSegySettings settings;
};

// A SEG-Y or picked horizon reader as a parser of the writers' upload
// entries; the shared progress counter takes the points (or grid values)
// read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class SegyUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit SegyUploadParser(SegyUploadRead read, std::uint64_t band_bytes = tev_parsers::segy::kSegyBandBytes)
        : read_(std::move(read)), band_bytes_(band_bytes) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [read = read_, band = band_bytes_, dir = std::move(input_dir), file = std::move(file_name)](
                        tev_parsers::UploadTarget& target, std::uint64_t* items) mutable {
            using W = SegyUploadRead::Which;
            using K = tev_parsers::segy::SegyReaderKind;
            if (read.which == W::PickedHorizons) {
                return tev_parsers::picked_segy_horizons::upload(target, std::move(dir), std::move(file), items);
            }
            const K kind = read.which == W::Grid ? K::Grid : read.which == W::Points ? K::Points : K::Line;
            return tev_parsers::segy::upload(target, std::move(dir), std::move(file), kind, std::move(read.settings),
                                             band, items);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    SegyUploadRead read_;
    std::uint64_t band_bytes_;
};

} // namespace tev_network::sending_geometry
