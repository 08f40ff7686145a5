#include "tev_parsers/point_upload.hpp"

#include <utility>

namespace tev_parsers {

asio::awaitable<tev_helper::Result<void>> PointUploadSink::open(std::string name, tev_geometry::PropertyList columns) {
    UploadMeta meta;
    meta.name = std::move(name);
    auto collection = co_await target_->open(std::move(meta), std::move(columns));
    if (!collection) co_return std::unexpected(std::move(collection).error());
    collection_ = std::move(*collection);
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> PointUploadSink::keep_part(UploadCollection::PartResult push) {
    auto part = co_await std::move(push);
    if (!part) co_return std::unexpected(std::move(part).error());
    part_ = *part;
    co_return tev_helper::Result<void>{};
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
    part_ = nullptr;
    if (!read) {
        collection_.reset();
        return std::unexpected(std::move(read).error());
    }
    return std::move(collection_);
}

} // namespace tev_parsers
