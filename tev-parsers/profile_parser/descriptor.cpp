// The composite profile reader's formats as the registry sees them (compiled
// into the client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"

namespace tev3_api::formats::profile_parser_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// A composite profile is listed through the readers of its entries.

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::COMPOSITE_PROFILE_PARSER, .reader = Row::CompositeProfile},
};

} // namespace

} // namespace tev3_api::formats::profile_parser_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> profile_parser_readers() { return profile_parser_format::kReaders; }

} // namespace tev3_api::formats
