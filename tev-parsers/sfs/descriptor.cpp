// The SFS and SFS+ reader's formats as the registry sees them (compiled into
// the client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/sfs/header.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_parsers/sfs/upload.hpp"

namespace tev3_api::formats::sfs_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// At most one header: the feature of an SFS geometry file.
template <bool Sfsp>
tev_helper::Result<std::vector<tev_parsers::ModelHeader>> sfs_headers(ReaderGeometryKind requested,
                                                                      const fs::path& directory,
                                                                      const std::string& file_name) {
    // The flag goes on to parse_header, so only the plus reader takes names and types from the
    // property file here, although the in-memory read opens that file in both modes.
    auto header =
        tev_parsers::sfs::parse_header(tev_parsers::sfs::DirectorySource{directory}, file_name, Sfsp, requested);
    if (!header) return std::unexpected(std::move(header).error());
    std::vector<tev_parsers::ModelHeader> out;
    // Two levels of empty: a failed read has already returned its error, while a keyword that does
    // not fit the requested kind leaves the optional empty and gives an empty vector, not an
    // error.
    if (*header) out.push_back(std::move(**header));
    return out;
}

constexpr std::string_view kSfsExtensions[] = {"sfs"};
constexpr std::string_view kSfsPlusExtensions[] = {"sfsp"};

// The two entries must differ consistently in flag, parser and upload mode, since only Sfsp admits
// trianglenet and tetrahedronnet.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SFS,
     .extensions = kSfsExtensions,
     .headers = &sfs_headers<false>,
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         // The reader owns the requests and matches them to columns by name_in_file; a column
         // without a request keeps the type its file states.
         return std::make_unique<const tev_parsers::sfs::SfsParser>(std::move(in.requests));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         // bind_front stores the moved requests inside the callable, so they live as long as the
         // form does.
         return std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfs>, std::move(in.requests));
     },
     .may_hold_polygons = true},
    {.format = FileFormat::SFSPLUS,
     .extensions = kSfsPlusExtensions,
     .headers = &sfs_headers<true>,
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::sfs::SfsPlusParser>(std::move(in.requests));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         return std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfsp>, std::move(in.requests));
     },
     .may_hold_polygons = true},
};

} // namespace

} // namespace tev3_api::formats::sfs_format

namespace tev3_api::formats {

// The span views a constant with static storage, so it stays valid after the return.
std::span<const ReaderDescriptor> sfs_readers() { return sfs_format::kReaders; }

} // namespace tev3_api::formats
