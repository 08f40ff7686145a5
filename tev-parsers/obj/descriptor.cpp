// The OBJ reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_parsers/obj/upload.hpp"

namespace tev3_api::formats::obj_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The reader's settings: the model name, the shift (none: zero), y-up only
// for `up_axis` Y, left-handed only for `LeftHanded`.
tev_parsers::obj::ObjSettings obj_settings(const ReaderInputs& in) {
    tev_parsers::obj::ObjSettings s;
    s.model_name = in.options.model_name;
    if (in.options.shift) s.shift = *in.options.shift;
    s.z_up = in.options.up_axis != parser_api::types::UpAxis::Y;
    s.left_handed = in.options.coordinate_orientation == parser_api::types::CoordinateOrientation::LeftHanded;
    return s;
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::OBJ,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::obj::read_model_info(directory, file_name, requested);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::obj::ObjParser>(obj_settings(in));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm { return std::bind_front(tev_parsers::obj::upload, obj_settings(in)); },
     .may_hold_polygons = true,
     .real_data_folder = "obj"},
};

} // namespace

} // namespace tev3_api::formats::obj_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> obj_readers() { return obj_format::kReaders; }

} // namespace tev3_api::formats
