// The geoh5 reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/geoh5/parser.hpp"

namespace tev3_api::formats::geoh5_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kGeoh5Forms[] = {{.form = "geoh5", .subfeature_id = "/GEOSCIENCE/Groups/{g}/Objects/{o}"}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GEOH5,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::geoh5::parse_header(directory, file_name, requested);
         },
     .reader = Row::Geoh5,
     .hostile_forms = kGeoh5Forms},
};

} // namespace

} // namespace tev3_api::formats::geoh5_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> geoh5_readers() { return geoh5_format::kReaders; }

} // namespace tev3_api::formats
