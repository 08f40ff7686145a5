// The Isatis grid reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/isatis/header.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/isatis/upload.hpp"

namespace tev3_api::formats::isatis_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::ISATIS,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             // The requested kind is ignored because the file's header alone decides it: a grid
             // with a z unit is a Voxet, one without is an elevation grid.
             return tev_parsers::isatis::read_feature_headers(directory, file_name);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::isatis::IsatisParser>(std::move(in.requests));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         // The requests are stored inside the returned form and passed ahead of the four arguments
         // of each call (target, dir, file, counted), so the form does not depend on `in` after
         // this returns.
         return std::bind_front(tev_parsers::isatis::upload, std::move(in.requests));
     },
     .may_hold_polygons = true},
};

} // namespace

} // namespace tev3_api::formats::isatis_format

namespace tev3_api::formats {

// The table has static storage, so the span stays valid after the call.
std::span<const ReaderDescriptor> isatis_readers() { return isatis_format::kReaders; }

} // namespace tev3_api::formats
