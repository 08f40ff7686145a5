// The STL reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_parsers/stl/upload.hpp"

namespace tev3_api::formats::stl_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The name is the file's stem; the colour the one every STL model takes.
tev_helper::Result<std::vector<tev_parsers::ModelHeader>> stl_headers(ReaderGeometryKind requested,
                                                                      const fs::path& directory,
                                                                      const std::string& file_name) {
    // The file is opened before the kind is checked, so a failure to open is reported whichever
    // kind was requested. Nothing is read from it here.
    auto file = tev_parsers::open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    // A kind that does not fit gives an empty list, not an error.
    if (!tin_or_any(requested)) return std::vector<tev_parsers::ModelHeader>{};
    const std::string stem = fs::path(file_name).stem().string();
    // The name comes from the file name alone: "part.v2.stl" gives "part.v2". A stem that is empty
    // or not valid UTF-8 is refused, so it never reaches a header.
    if (stem.empty() || !tev_helper::valid_utf8(stem)) return tev_helper::fail("TIN-metadata");
    tev_parsers::ModelHeader header;
    header.name = stem;
    header.geometry_kind = ReaderGeometryKind::Tin;
    header.color = tev_parsers::HeaderColor{1.0F, 0.0F, 1.0F, 0.0F};
    return std::vector<tev_parsers::ModelHeader>{std::move(header)};
}

// The entry ignores its inputs in both lambdas: memory makes a new parser per call, while upload
// hands back the upload function without running it.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::STL,
     .headers = &stl_headers,
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::stl::StlParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::stl::upload; },
     .may_hold_polygons = true,
     .real_data_folder = "stl"},
};

} // namespace

} // namespace tev3_api::formats::stl_format

namespace tev3_api::formats {

// The span looks into a constant table with static storage, so callers may keep it for the whole
// run.
std::span<const ReaderDescriptor> stl_readers() { return stl_format::kReaders; }

} // namespace tev3_api::formats
