/*
 * Passes the objects of one GOCAD read on to an UploadTarget as parts of a single collection. The
 * sink keeps state between calls: open only announces a mesh object, start_part opens the
 * collection when the first part arrives, and open_grid opens it at once. After next_object,
 * further objects join the collection already open, with their own name, columns and attributes.
 * upload drives the parser with such a sink and takes the collection out at the end.
 */
#include "tev_parsers/gocad/upload.hpp"

#include <utility>
#include <variant>

#include "tev_geometry/error.hpp"

namespace tev_parsers::gocad {

asio::awaitable<tev_helper::Result<void>> GocadUploadSink::open(const GocadGeomInfo& info,
                                                                tev_geometry::PropertyList columns) {
    // Both flags matter: when earlier objects brought no part, collection_ is still empty and this
    // object is announced like a first one, replacing the earlier announcement.
    if (later_ && collection_) {
        // A later object of the file: its parts join the open collection
        // with its own columns.
        collection_->part_name = info.name;
        part_columns_ = std::move(columns);
        part_attributes_ = info.attributes;
        co_return tev_helper::Result<void>{};
    }
    UploadMeta meta;
    meta.name = info.name;
    meta.attributes = info.attributes;
    meta.temporal_z_axis = info.temporal_z_axis;
    // The target is not called here. The metadata and columns wait until start_part, so a mesh
    // object that never starts a part opens nothing.
    announced_ = Announced{std::move(meta), std::move(columns)};
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> GocadUploadSink::open_grid(const GocadGeomInfo& info,
                                                                     tev_geometry::Point origin,
                                                                     tev_geometry::PropertyList columns) {
    if (later_ && collection_) {
        // The grid readers push their part with its own columns.
        collection_->part_name = info.name;
        collection_->part_origin = origin;
        co_return tev_helper::Result<void>{};
    }
    UploadMeta meta;
    meta.name = info.name;
    meta.origin = origin;
    meta.attributes = info.attributes;
    meta.temporal_z_axis = info.temporal_z_axis;
    // A grid does not wait for start_part, so a failure of the target surfaces here and
    // collection_ stays empty.
    auto collection = co_await target_->open(std::move(meta), std::move(columns));
    if (!collection) co_return std::unexpected(std::move(collection.error()));
    collection_ = std::move(*collection);
    co_return tev_helper::Result<void>{};
}

// Opens the collection if none is open, then pushes a part of the given kind and makes it the
// current one. In the first object part_columns_ is unset, as its columns went to the target with
// the open call.
asio::awaitable<tev_helper::Result<void>> GocadUploadSink::start_part(GocadKind kind) {
    if (!collection_) {
        if (!announced_) co_return tev_helper::fail("no GOCAD object announced its parts");
        auto collection = co_await target_->open(std::move(announced_->meta), std::move(announced_->columns));
        // The announcement was moved from, so it is dropped before the result is looked at; after
        // a failed open, another call reports the missing announcement instead of sending emptied
        // metadata.
        announced_.reset();
        if (!collection) co_return std::unexpected(std::move(collection.error()));
        collection_ = std::move(*collection);
    }
    // Starts out as the error, so a kind without a case below fails without touching part_ or
    // parts_.
    tev_helper::Result<UploadPart*> part = tev_helper::fail("not a mesh object kind");
    switch (kind) {
    case GocadKind::VSet: part = co_await collection_->push_point_set(part_attributes_, part_columns_); break;
    case GocadKind::PLine: part = co_await collection_->push_multi_line(part_attributes_, part_columns_); break;
    case GocadKind::TSurf: part = co_await collection_->push_tin(part_attributes_, part_columns_); break;
    case GocadKind::TSolid: part = co_await collection_->push_tetrahedral(part_attributes_, part_columns_); break;
    default: break;
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    part_ = *part;
    ++parts_;
    co_return tev_helper::Result<void>{};
}

// Resets what belongs to one object and keeps the collection. Clearing the columns and the name
// stops the next object from inheriting those of the last.
void GocadUploadSink::next_object() {
    later_ = true;
    part_ = nullptr;
    parts_ = 0;
    part_columns_.reset();
    part_attributes_.clear();
    if (collection_) {
        collection_->part_name.reset();
        collection_->part_origin.reset();
    }
}

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(GocadReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read) {
    const GocadParser reader(std::move(options));
    GocadUploadSink sink(&target);
    auto read = co_await reader.parse_into(std::move(input_dir), std::move(file_name), sink);
    if (!read) {
        // An object without a part found nothing to upload, and no stream
        // was opened for it: no collection is the answer, which the caller
        // words as "nothing found".
        const auto* cause = tev_geometry::geometry_cause(read.error());
        if (!sink.opened() && cause != nullptr &&
            std::holds_alternative<tev_geometry::geometry_error::EmptyCollection>(cause->value())) {
            co_return std::unique_ptr<UploadCollection>{};
        }
        co_return std::unexpected(std::move(read.error()));
    }
    // Added to the caller's count, not assigned, so one counter can run over several files; a
    // failed read leaves it unchanged.
    if (points_read != nullptr) *points_read += sink.points_read();
    co_return sink.take();
}

template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<GocadUploadSink>(std::filesystem::path, std::string, GocadUploadSink&) const;

} // namespace tev_parsers::gocad
