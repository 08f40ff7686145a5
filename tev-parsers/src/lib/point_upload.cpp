/*
 * Opens an upload collection, starts one part in it and hands the collection over at the end. The
 * methods that start a part need open to succeed first, since they push the part through
 * `collection_`; finish then takes the read's result and returns either the collection or the
 * read's error.
 */
#include "tev_parsers/point_upload.hpp"

#include <utility>

namespace tev_parsers {

asio::awaitable<tev_helper::Result<void>> PointUploadSink::open(std::string name, tev_geometry::PropertyList columns) {
    UploadMeta meta;
    meta.name = std::move(name);
    co_return co_await open_collection(std::move(meta), std::move(columns));
}

asio::awaitable<tev_helper::Result<void>> PointUploadSink::open_point_set(std::string name,
                                                                          tev_geometry::PropertyList columns) {
    auto opened = co_await open(std::move(name), std::move(columns));
    if (!opened) co_return opened;
    auto push = collection_->push_point_set({}, std::nullopt);
    co_return co_await keep_part(std::move(push));
}

asio::awaitable<tev_helper::Result<void>> PointUploadSink::open_tin(std::string name) {
    auto opened = co_await open(std::move(name), {});
    if (!opened) co_return opened;
    auto push = collection_->push_tin({}, std::nullopt);
    co_return co_await keep_part(std::move(push));
}

tev_helper::Result<PointUploadSink::Output> PointUploadSink::finish(tev_helper::Result<void> read) {
    // Cleared on both paths, before the collection is dropped or given away.
    part_ = nullptr;
    if (!read) {
        collection_.reset();
        return std::unexpected(std::move(read).error());
    }
    return std::move(collection_);
}

} // namespace tev_parsers
