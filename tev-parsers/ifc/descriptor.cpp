// The IFC reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/ifc/upload.hpp"

namespace tev3_api::formats::ifc_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The reader's options: the kind asked for (absent: undefined) and the
// alignment tolerances (none: zeros, step constant unset).
tev_parsers::ifc::IfcReadOptions ifc_options(const ReaderInputs& in) {
    using feature_class_api::types::FeatureType;
    using tev_parsers::ifc::RequestedKind;
    tev_parsers::ifc::IfcReadOptions o;
    // Without a feature type the kind stays Undefined, and read_index then picks lines or TIN by
    // what the file holds.
    if (in.feature_type) {
        switch (*in.feature_type) {
        case FeatureType::Tin: o.kind = RequestedKind::Tin; break;
        case FeatureType::MultiLine: o.kind = RequestedKind::MultiLine; break;
        // Other is not the same as Undefined: read_index finds no road for it and fails the read,
        // even when the file has TIN or line content.
        default: o.kind = RequestedKind::Other; break;
        }
    }
    // Only read_alignments uses these values; TIN and curve-set reads ignore them.
    if (const auto& p = in.options.ifc_settings) {
        o.peucker.h_relative_deviation = p->h_relative_deviation;
        o.peucker.h_absolute_deviation = p->h_absolute_deviation;
        o.peucker.v_relative_deviation = p->v_relative_deviation;
        o.peucker.v_absolute_deviation = p->v_absolute_deviation;
        o.peucker.ifc_step_constant = p->ifc_step_constant;
    }
    return o;
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::IFC,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             // The requested kind moves from first argument to last, and the alignment tolerances
             // play no part here.
             return tev_parsers::ifc::read_model_info(directory, file_name, requested);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         // The parser keeps its own copy of the options, so nothing in it refers to `in` once this
         // returns; the upload form below likewise binds them by value.
         return std::make_unique<const tev_parsers::ifc::IfcParser>(ifc_options(in));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm { return std::bind_front(tev_parsers::ifc::upload, ifc_options(in)); },
     .real_data_folder = "ifc"},
};

} // namespace

} // namespace tev3_api::formats::ifc_format

namespace tev3_api::formats {

// The span views the static table without copying, so it stays valid after the call.
std::span<const ReaderDescriptor> ifc_readers() { return ifc_format::kReaders; }

} // namespace tev3_api::formats
