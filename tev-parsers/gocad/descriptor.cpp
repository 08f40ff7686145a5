// The GOCAD reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/upload.hpp"

namespace tev3_api::formats::gocad_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

constexpr std::string_view kGocadExtensions[] = {"vs", "pl", "ts"};

// The reader's options: the byte range of the object, the requests, and the
// z-axis flag as its domain (absent stays absent: the reader then takes the
// file's own ZPOSITIVE).
tev_parsers::gocad::GocadReadOptions gocad_options(ReaderInputs in) {
    tev_parsers::gocad::GocadReadOptions o;
    o.read_offset_start = in.options.read_offset_start;
    o.read_offset_end = in.options.read_offset_end;
    o.declarations = std::move(in.requests);
    if (in.temporal_z_axis) {
        o.z_axis_domain =
            *in.temporal_z_axis ? tev_parsers::gocad::ZAxisDomain::Time : tev_parsers::gocad::ZAxisDomain::Height;
    }
    return o;
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GOCAD,
     .extensions = kGocadExtensions,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::gocad::read_model_headers(directory, file_name, requested);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::gocad::GocadParser>(gocad_options(std::move(in)));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         return std::bind_front(tev_parsers::gocad::upload, gocad_options(std::move(in)));
     },
     .may_hold_polygons = true,
     .real_data_folder = "gocad"},
};

} // namespace

} // namespace tev3_api::formats::gocad_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> gocad_readers() { return gocad_format::kReaders; }

} // namespace tev3_api::formats
