// The IFC reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/ifc/parser.hpp"

namespace tev3_api::formats::ifc_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
// Beyond the first: unreferenced entity records, of a file read whole.
constexpr HostileForm kIfcForms[] = {{.form = "ifc"}, {.form = "ifc_points", .declared = false, .one_batch = true}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::IFC,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::ifc::read_model_info(directory, file_name, requested);
         },
     .reader = Row::Ifc,
     .real_data_folder = "ifc",
     .hostile_forms = kIfcForms},
};

} // namespace

} // namespace tev3_api::formats::ifc_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> ifc_readers() { return ifc_format::kReaders; }

} // namespace tev3_api::formats
