// The Isatis grid reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/isatis/header.hpp"

namespace tev3_api::formats::isatis_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kIsatisForms[] = {{.form = "isatis", .declared = false}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::ISATIS,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::isatis::read_feature_headers(directory, file_name);
         },
     .reader = Row::Isatis,
     .may_hold_polygons = true,
     .hostile_forms = kIsatisForms},
};

} // namespace

} // namespace tev3_api::formats::isatis_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> isatis_readers() { return isatis_format::kReaders; }

} // namespace tev3_api::formats
