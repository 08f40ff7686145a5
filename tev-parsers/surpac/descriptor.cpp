// The Surpac reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/surpac/parser.hpp"
#include "tev_parsers/surpac/upload.hpp"

namespace tev3_api::formats::surpac_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// One entry serves string and DTM files alike. The requested geometry kind is ignored, because
// parse_header settles point set or TIN from the extension alone. The lambdas capture nothing, so
// they can stand in a constexpr table.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SURPAC,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::surpac::parse_header(directory, file_name);
         },
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::surpac::SurpacParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::surpac::upload; },
     .real_data_folder = "surpac"},
};

} // namespace

} // namespace tev3_api::formats::surpac_format

namespace tev3_api::formats {

// The span views the table and does not copy it. kReaders has static storage duration, so the span
// stays valid however long the caller keeps it.
std::span<const ReaderDescriptor> surpac_readers() { return surpac_format::kReaders; }

} // namespace tev3_api::formats
