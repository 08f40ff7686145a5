// The SFS and SFS+ reader's formats as the registry sees them (compiled into
// the client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/sfs/header.hpp"

namespace tev3_api::formats::sfs_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// At most one header: the feature of an SFS geometry file.
template <bool Sfsp>
tev_helper::Result<std::vector<tev_parsers::ModelHeader>> sfs_headers(ReaderGeometryKind requested,
                                                                      const fs::path& directory,
                                                                      const std::string& file_name) {
    auto header =
        tev_parsers::sfs::parse_header(tev_parsers::sfs::DirectorySource{directory}, file_name, Sfsp, requested);
    if (!header) return std::unexpected(std::move(header).error());
    std::vector<tev_parsers::ModelHeader> out;
    if (*header) out.push_back(std::move(**header));
    return out;
}

constexpr std::string_view kSfsExtensions[] = {"sfs"};
constexpr std::string_view kSfsPlusExtensions[] = {"sfsp"};

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
constexpr HostileForm kSfsForms[] = {{.form = "sfs", .declared = false, .buffer_may_pass = true}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SFS,
     .extensions = kSfsExtensions,
     .headers = &sfs_headers<false>,
     .reader = Row::Sfs,
     .may_hold_polygons = true,
     .hostile_forms = kSfsForms},
    {.format = FileFormat::SFSPLUS,
     .extensions = kSfsPlusExtensions,
     .headers = &sfs_headers<true>,
     .reader = Row::SfsPlus,
     .may_hold_polygons = true,
     .hostile_forms = kSfsForms},
};

} // namespace

} // namespace tev3_api::formats::sfs_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> sfs_readers() { return sfs_format::kReaders; }

} // namespace tev3_api::formats
