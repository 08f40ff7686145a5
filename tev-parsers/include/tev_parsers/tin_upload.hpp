#pragma once

// The upload sink of the mesh readers that make collections of TIN parts
// (TinSink: STL, OBJ, X3DOM binary). The collection opens when the reader
// opens its sink, so a file refused before that leaves nothing on the
// server; every batch goes into the part's chunks at once, and a push that
// fills a chunk waits until it is handed to the stream. The reader yields
// the open collection; the caller that made the target finishes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "tev_parsers/tin_sink.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers {

class TinUploadSink : public OpenUpload {
public:
    using Output = std::unique_ptr<UploadCollection>;

    // `points_read` (if given) counts the points pushed, for progress.
    explicit TinUploadSink(UploadTarget* target, std::uint64_t* points_read = nullptr)
        : OpenUpload(target), points_read_(points_read) {}

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta,
                                                   tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> push_tin();
    void bound_part(std::size_t /*points*/, std::size_t /*triangles*/) {}
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const tev_geometry::Point> points);
    asio::awaitable<tev_helper::Result<void>> push_triangles(std::span<const tev_geometry::Triangle> triangles);
    asio::awaitable<tev_helper::Result<void>> push_f64(std::size_t column, std::span<const double> values);
    asio::awaitable<tev_helper::Result<void>> push_missing(std::size_t column, std::size_t count);
    Output finish() { return std::move(collection_); }

protected:
    std::uint64_t* points_read_;
};
static_assert(TinSink<TinUploadSink>);

} // namespace tev_parsers
