// The picked horizon reader's formats as the registry sees them (compiled into
// the client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/picked_segy_horizons/upload.hpp"

namespace tev3_api::formats::picked_segy_horizons_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// One row for the one format. The lambdas capture nothing, so they fit a constexpr table, and the
// fields must keep the order in which ReaderDescriptor declares them. Neither the parser nor the
// upload takes anything from the inputs, and upload is returned as a function to be called later.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::PICKED_SEGY_HORIZONS,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             // The requested kind is ignored, so the header comes out the same whichever kind is
             // asked for.
             return tev_parsers::picked_segy_horizons::read_picked_horizon_header(directory, file_name);
         },
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::picked_segy_horizons::PickedHorizonsParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::picked_segy_horizons::upload; }},
};

} // namespace

} // namespace tev3_api::formats::picked_segy_horizons_format

namespace tev3_api::formats {

// The span points into a table with static storage, so callers may keep it.
std::span<const ReaderDescriptor> picked_segy_horizons_readers() { return picked_segy_horizons_format::kReaders; }

} // namespace tev3_api::formats
