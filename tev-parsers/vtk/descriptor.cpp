// The VTK reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/vtk/analysis.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_parsers/vtk/upload.hpp"

namespace tev3_api::formats::vtk_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
// A legacy binary file holds its values itself (sparse on disk); the text
// forms hold them as text, eight budgets of it. Each is one grid, held
// whole before it is sent: refused on both roads.
constexpr HostileForm kVtkForms[] = {
    {.form = "vtk"},
    {.form = "vtk_legacy_binary"},
    {.form = "vtk_legacy_ascii", .declared = false, .one_batch = true},
    {.form = "vtk_xml_ascii", .declared = false, .one_batch = true},
    {.form = "vtk_xml_base64", .declared = false, .one_batch = true},
};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::VTK,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::vtk::read_model_headers(directory, file_name);
         },
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::vtk::VtkParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::vtk::upload; },
     .real_data_folder = "vtk",
     .hostile_forms = kVtkForms},
};

} // namespace

} // namespace tev3_api::formats::vtk_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> vtk_readers() { return vtk_format::kReaders; }

} // namespace tev3_api::formats
