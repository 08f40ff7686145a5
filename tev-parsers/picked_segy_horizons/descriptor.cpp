// The picked horizon reader's formats as the registry sees them (compiled into
// the client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"

namespace tev3_api::formats::picked_segy_horizons_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::PICKED_SEGY_HORIZONS,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::picked_segy_horizons::read_picked_horizon_header(directory, file_name);
         },
     .reader = Row::PickedSegyHorizons},
};

} // namespace

} // namespace tev3_api::formats::picked_segy_horizons_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> picked_segy_horizons_readers() { return picked_segy_horizons_format::kReaders; }

} // namespace tev3_api::formats
