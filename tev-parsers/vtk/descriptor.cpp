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

// Every callback is a captureless lambda, so the table stays a compile-time constant with no state
// between reads. `memory` makes a new parser on each call and hands it to the caller.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::VTK,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             // The requested kind is ignored: the headers carry the kind decided from the file's
             // own content.
             return tev_parsers::vtk::read_model_headers(directory, file_name);
         },
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::vtk::VtkParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::vtk::upload; },
     .real_data_folder = "vtk"},
};

} // namespace

} // namespace tev3_api::formats::vtk_format

namespace tev3_api::formats {

// The span points into a constant of static storage, so it stays valid after the return and owns
// nothing.
std::span<const ReaderDescriptor> vtk_readers() { return vtk_format::kReaders; }

} // namespace tev3_api::formats
