// The GOCAD reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/gocad/header.hpp"

namespace tev3_api::formats::gocad_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

constexpr std::string_view kGocadExtensions[] = {"vs", "pl", "ts"};

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
// Beyond the first: a table of sparse vertex ids, of a file read whole.
constexpr HostileForm kGocadForms[] = {
    {.form = "gocad"},
    {.form = "gocad_sparse", .declared = false, .one_batch = true},
};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GOCAD,
     .extensions = kGocadExtensions,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gocad::read_model_headers(directory, file_name, requested);
         },
     .reader = Row::Gocad,
     .may_hold_polygons = true,
     .real_data_folder = "gocad",
     .hostile_forms = kGocadForms},
};

} // namespace

} // namespace tev3_api::formats::gocad_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> gocad_readers() { return gocad_format::kReaders; }

} // namespace tev3_api::formats
