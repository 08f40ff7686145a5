#pragma once

// The IFC reader streaming into an upload (a new feature or new content of
// an existing one, whichever the target opens): the same read as into
// memory, its parts' points and elements sent in chunks while the file is
// read. The open collection is handed back; the caller finishes it. A file
// refused before its collection opens opens no upload; a read that fails
// later drops the collection, which resets the stream: nothing is stored.
//
//   auto collection = co_await tev_parsers::ifc::upload(options, target, dir, "site.ifc", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/tin_upload.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::ifc {

// The mesh readers' upload sink, with multi-line parts and a collection
// that has no columns.
class IfcUploadSink : public TinUploadSink {
public:
    using TinUploadSink::TinUploadSink;

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta);
    asio::awaitable<tev_helper::Result<void>> push_multi_line();
    asio::awaitable<tev_helper::Result<void>> push_segments(std::span<const tev_geometry::LineSegment> segments);
};

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(IfcReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::ifc
