// The RESQML reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/resqml/headers.hpp"

namespace tev3_api::formats::resqml_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kResqmlForms[] = {{.form = "resqml", .subfeature_id = "d0000001-0000-4000-8000-000000000000"}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::RESQML,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::resqml::read_resqml_headers(directory, file_name, requested);
         },
     .reader = Row::Resqml,
     .real_data_folder = "resqml",
     .hostile_forms = kResqmlForms},
};

} // namespace

} // namespace tev3_api::formats::resqml_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> resqml_readers() { return resqml_format::kReaders; }

} // namespace tev3_api::formats
