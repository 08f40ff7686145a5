/*
 * Opens a collection on an upload target and keeps it, with the current part, for later pushes. A
 * failed step returns its error before the assignment, so what was stored earlier stays in place.
 */
#include "tev_parsers/upload_sink.hpp"

#include <utility>

namespace tev_parsers {

// Out of line, so that the classes' tables are made here once.
UploadPart::~UploadPart() = default;
UploadCollection::~UploadCollection() = default;
UploadTarget::~UploadTarget() = default;

asio::awaitable<tev_helper::Result<void>> OpenUpload::open_collection(UploadMeta meta,
                                                                     tev_geometry::PropertyList columns) {
    auto collection = co_await target_->open(std::move(meta), std::move(columns));
    if (!collection) co_return std::unexpected(std::move(collection).error());
    collection_ = std::move(*collection);
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> OpenUpload::keep_part(UploadCollection::PartResult push) {
    auto part = co_await std::move(push);
    if (!part) co_return std::unexpected(std::move(part).error());
    // Replaces the part kept before, so later pushes go to the new one.
    part_ = *part;
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers
