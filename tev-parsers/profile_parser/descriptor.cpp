// The composite profile reader's formats as the registry sees them (compiled
// into the client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"

namespace tev3_api::formats::profile_parser_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// A composite profile is listed through the readers of its entries.

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr ProfileSubFile kProfileFiles[] = {{"Position Line", "line.pl"}, {"Horizon", "horizon.pl"}};
// Each sub-feature file is read whole before the profile is sent.
constexpr HostileForm kCompositeProfileForms[] = {
    {.form = "profile", .declared = false, .one_batch = true, .model_name = "profile", .profile_files = kProfileFiles},
};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::COMPOSITE_PROFILE_PARSER,
     .reader = Row::CompositeProfile,
     .hostile_forms = kCompositeProfileForms},
};

} // namespace

} // namespace tev3_api::formats::profile_parser_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> profile_parser_readers() { return profile_parser_format::kReaders; }

} // namespace tev3_api::formats
