#pragma once

// The GOCAD reader streaming into an upload (a new feature or new content
// of an existing one, whichever the target opens): the reader's sink over
// an upload target, and the read of a file (or of one object's byte range)
// into it. The read yields the open collection; its caller finishes it.
//
//   auto collection = co_await tev_parsers::gocad::upload(options, target, dir, "model.ts", &points);
//
// A read that fails drops the collection unfinished, which resets the
// stream: nothing is stored. An object without a part opens nothing and
// yields no collection, which the caller words as "nothing found".

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::gocad {

// Parts copy the collection's columns; points, elements and values go to
// the part pushed last, and each push may hand back a pending chunk send.
//
// A mesh object's header only announces the collection: the stream (and
// with it the commit the upload makes as it opens) opens when the reader
// begins the first part, so an object that holds none leaves nothing on
// the server. Grid objects open as their readers begin their one part.
// The geoh5 reader's upload streams through this sink too.
class GocadUploadSink {
public:
    explicit GocadUploadSink(UploadTarget* target) : target_(target) {}

    asio::awaitable<tev_helper::Result<void>> open(const GocadGeomInfo& info, tev_geometry::PropertyList columns);

    // Grid objects: the collection opened at the grid's origin, and the
    // collection their readers push their part into.
    asio::awaitable<tev_helper::Result<void>> open_grid(const GocadGeomInfo& info, tev_geometry::Point origin,
                                                        tev_geometry::PropertyList columns);
    UploadCollection* grid_collection() { return collection_.get(); }

    asio::awaitable<tev_helper::Result<void>> start_part(GocadKind kind);

    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        ++points_;
        return part_->push_point(p);
    }

    tev_geometry::PushOutcome<> push_element(GocadKind kind, std::array<std::uint64_t, 4> e) {
        switch (kind) {
        case GocadKind::PLine: return part_->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
        case GocadKind::TSurf: return part_->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        case GocadKind::TSolid: return part_->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        default: return std::uint64_t{0};
        }
    }

    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (part_ == nullptr || column >= part_->property_count()) {
            return tev_helper::fail("no GOCAD part takes this vertex value");
        }
        return part_->push_value(column, std::move(v));
    }

    // Parts of the object being read (a later object of the file starts
    // again at none).
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    // The next object of the file joins the open collection (see the
    // in-memory sink's).
    void next_object();
    [[nodiscard]] std::uint64_t points_read() const { return points_; }
    // Whether the stream was opened (no object part read: not).
    [[nodiscard]] bool opened() const { return collection_ != nullptr; }
    std::unique_ptr<UploadCollection> take() { return std::move(collection_); }

private:
    struct Announced {
        UploadMeta meta;
        tev_geometry::PropertyList columns;
    };
    UploadTarget* target_ = nullptr;
    std::optional<Announced> announced_;
    std::unique_ptr<UploadCollection> collection_;
    UploadPart* part_ = nullptr;
    std::size_t parts_ = 0;
    std::uint64_t points_ = 0;
    bool later_ = false;
    std::optional<tev_geometry::PropertyList> part_columns_;
    tev_geometry::AttributeList part_attributes_;
};
static_assert(GocadMeshSink<GocadUploadSink>);

// The file (or the byte range of `options`) into the target; the open
// collection, or none for an object without a part. `points_read` (if
// given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(GocadReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

// The reader over the upload sink is compiled once, in upload.cpp.
extern template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<GocadUploadSink>(std::filesystem::path, std::string, GocadUploadSink&) const;

} // namespace tev_parsers::gocad
