// The VTK reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/vtk/analysis.hpp"

namespace tev3_api::formats::vtk_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::VTK,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::vtk::read_model_headers(directory, file_name);
         },
     .reader = Row::Vtk,
     .real_data_folder = "vtk"},
};

} // namespace

} // namespace tev3_api::formats::vtk_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> vtk_readers() { return vtk_format::kReaders; }

} // namespace tev3_api::formats
