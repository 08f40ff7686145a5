// The SEG-Y reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"

namespace tev3_api::formats::segy_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// A SEG-Y file's models are listed by the cube plan of its own command.
constexpr std::string_view kSegyHeadersElsewhere = "Internal Error: Segy headers are parsed elsewhere.";

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kSegyForms[] = {{.form = "segy"}};
constexpr HostileForm kSegyTracesForms[] = {{.form = "segy_traces", .declared = false, .buffer_may_pass = true}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SEGY,
     .no_headers = kSegyHeadersElsewhere,
     .reader = Row::Segy,
     .real_data_folder = "segy",
     .hostile_forms = kSegyForms},
    {.format = FileFormat::SEGYPOINT,
     .no_headers = kSegyHeadersElsewhere,
     .reader = Row::SegyPoint,
     .real_data_folder = "segy",
     .hostile_forms = kSegyTracesForms},
    {.format = FileFormat::SEGYLINE,
     .no_headers = kSegyHeadersElsewhere,
     .reader = Row::SegyLine,
     .real_data_folder = "segy",
     .hostile_forms = kSegyTracesForms},
};

} // namespace

} // namespace tev3_api::formats::segy_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> segy_readers() { return segy_format::kReaders; }

} // namespace tev3_api::formats
