// The OBJ reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/obj/parser.hpp"

namespace tev3_api::formats::obj_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
// A face may name any earlier position: the file is loaded whole before
// its first model is sent, one batch.
constexpr HostileForm kObjForms[] = {{.form = "obj", .declared = false, .one_batch = true}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::OBJ,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::obj::read_model_info(directory, file_name, requested);
         },
     .reader = Row::Obj,
     .may_hold_polygons = true,
     .real_data_folder = "obj",
     .hostile_forms = kObjForms},
};

} // namespace

} // namespace tev3_api::formats::obj_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> obj_readers() { return obj_format::kReaders; }

} // namespace tev3_api::formats
