#pragma once

// The format registry. Every format folder describes its formats in one
// place of its own: its CMakeLists names each format and its number
// (`ferrox_file_formats`, cmake/Formats.cmake), and a reader folder's
// descriptor source (`<folder>/descriptor.cpp`) holds one `ReaderDescriptor`
// per format it reads. The build generates the `FileFormat` enumeration,
// the names and the table of the folders' descriptor functions from those
// calls; the factory (which builds a reader by its descriptor's functions,
// in memory or as an upload form), the listing, the format names, the area
// limiter and the tables over formats iterate what this header gives.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/file_format.hpp"
#include "tev3_api/formats/reader_inputs.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev3_api::formats {

using client_helper::FileFormat;
using client_helper::FileFormatName;

// A format's listing: the models of one file a user sees before the read,
// of the kind asked for (`Undefined`: any). It lists only what the read
// takes.
using HeaderReader = tev_helper::Result<std::vector<tev_parsers::ModelHeader>> (*)(
    tev_parsers::ReaderGeometryKind requested, const std::filesystem::path& directory, const std::string& file_name);

// A format's reader into memory, built from the call's inputs.
using MemoryReader = tev_parsers::BoxedParser<tev_parsers::MemorySink> (*)(ReaderInputs in);
// The same reader's upload form (`<folder>/upload.hpp`), its options bound:
// the factory makes it the parser of the writers' upload entries, for a new
// feature or an update.
using UploadReader = tev_parsers::UploadForm (*)(ReaderInputs in);
// The checks a reader makes on its options before it exists, and the work
// its inputs need beyond the shared conversion; it fails with the refusal a
// user sees ("Uuid is obligatory for RESQML parser.").
using PrepareReader = asio::awaitable<tev_helper::Result<void>> (*)(ReaderInputs& in);

// The refusal of a listing for a format without a header reader of its own.
inline constexpr std::string_view kNoHeaderReader = "This header parser does not support this file format yet.";

struct ReaderDescriptor {
    FileFormat format{};
    // The endings (without the dot) by which a path alone picks this reader,
    // where a file's format is told by its name (the area limiter's
    // navigation line); empty for a format never picked so.
    std::span<const std::string_view> extensions;
    // The listing; null where the format lists nothing here, which answers
    // `no_headers`.
    HeaderReader headers = nullptr;
    std::string_view no_headers = kNoHeaderReader;
    // The factory's row: the reader in memory and its upload form, each
    // built from the inputs after `prepare` (none: nothing to check or
    // complete) passed them.
    MemoryReader memory = nullptr;
    UploadReader upload = nullptr;
    PrepareReader prepare = nullptr;
    // Whether its reader, in its default configuration, may hold a polygon
    // (the area limiter's polygon files).
    bool may_hold_polygons = false;
    // The folder of files other programs wrote, under the real-data
    // directory of the tests; empty where there is none.
    std::string_view real_data_folder;
};

// One folder's descriptor function, as the generated table lists it.
using ReaderFolder = std::span<const ReaderDescriptor> (*)();

// Generated (format_tables.cpp): every registered reader folder's function.
std::span<const ReaderFolder> reader_folders();

// Every format, in the order of its number, with its name.
std::span<const FileFormatName> file_formats();

// The name of a format ("?" for a number no format has).
std::string_view name(FileFormat format);

// The registered name of `format`, if any.
const FileFormatName* file_format(FileFormat format);

// Every reader descriptor, folder by folder in registration order.
const std::vector<const ReaderDescriptor*>& readers();

// The descriptor of the reader of `format`; null for a format that is
// only written, or a number no format has.
const ReaderDescriptor* reader(FileFormat format);

// Small pieces the folders' header readers share.
inline bool tin_or_any(tev_parsers::ReaderGeometryKind requested) {
    return requested == tev_parsers::ReaderGeometryKind::Tin || requested == tev_parsers::ReaderGeometryKind::Undefined;
}

} // namespace tev3_api::formats
