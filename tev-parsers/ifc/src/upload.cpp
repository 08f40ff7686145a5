/*
 * Streams an IFC read into an upload: parse_into drives an IfcUploadSink, where push_multi_line
 * starts the part that push_segments then fills, so it must come first.
 */
#include "tev_parsers/ifc/upload.hpp"

#include <optional>
#include <utility>

#include "tev_parsers/ifc/reader.hpp"

namespace tev_parsers::ifc {

asio::awaitable<tev_helper::Result<void>> IfcUploadSink::open(tev_geometry::ParserMetadata meta) {
    tev_geometry::PropertyList none;
    co_return co_await TinUploadSink::open(std::move(meta), std::move(none));
}

asio::awaitable<tev_helper::Result<void>> IfcUploadSink::push_multi_line() {
    return keep_part(collection_->push_multi_line({}, std::nullopt));
}

asio::awaitable<tev_helper::Result<void>> IfcUploadSink::push_segments(
    std::span<const tev_geometry::LineSegment> segments) {
    co_return co_await part_->push_elements(segments);
}

static_assert(IfcSink<IfcUploadSink>);

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(IfcReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read) {
    // The coroutine holds target by reference and points_read as a pointer, so both must live
    // until the awaited read has ended.
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), options,
                                  IfcUploadSink(&target, points_read));
}

} // namespace tev_parsers::ifc
