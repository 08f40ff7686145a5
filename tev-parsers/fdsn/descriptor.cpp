// The FDSN event reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/fdsn/parser.hpp"
#include "tev_parsers/fdsn/upload.hpp"

namespace tev3_api::formats::fdsn_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// Binds the FDSN reader to the registry through one static table entry, whose callbacks read
// headers, make a fresh parser for a memory read, or hand back the upload function without
// starting it.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::FDSN,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             // The requested kind is ignored, since parse_header gives one point-set header for
             // any file it accepts.
             return tev_parsers::fdsn::parse_header(directory, file_name);
         },
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::fdsn::FdsnParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::fdsn::upload; }},
};

} // namespace

} // namespace tev3_api::formats::fdsn_format

namespace tev3_api::formats {

// The span views a constant array with static storage, so it stays valid after the return.
std::span<const ReaderDescriptor> fdsn_readers() { return fdsn_format::kReaders; }

} // namespace tev3_api::formats
