// The geoh5 reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/geoh5/upload.hpp"

namespace tev3_api::formats::geoh5_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The object to read is obligatory.
asio::awaitable<tev_helper::Result<void>> geoh5_prepare(ReaderInputs& in) {
    // The memory and upload entries below dereference subfeature_id without testing it, so they
    // rely on this check having passed first.
    if (!in.options.subfeature_id) co_return tev_helper::fail("No object selected for parsing of Geoh5 archive.");
    co_return tev_helper::Result<void>{};
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::GEOH5,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             // The registry hands over the requested kind first, while parse_header takes it last.
             return tev_parsers::geoh5::parse_header(directory, file_name, requested);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         // The inputs arrive by value, so moving the path out empties only this lambda's own copy.
         return std::make_unique<const tev_parsers::geoh5::Geoh5Parser>(std::move(*in.options.subfeature_id));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         // The bound callable owns the object path; whatever the caller passes later follows it as
         // the remaining arguments of upload.
         return std::bind_front(tev_parsers::geoh5::upload, std::move(*in.options.subfeature_id));
     },
     .prepare = &geoh5_prepare},
};

} // namespace

} // namespace tev3_api::formats::geoh5_format

namespace tev3_api::formats {

// The span views a constant array with static storage, so it stays valid for the whole run and
// owns nothing.
std::span<const ReaderDescriptor> geoh5_readers() { return geoh5_format::kReaders; }

} // namespace tev3_api::formats
