#pragma once

// The GOCAD reader streaming into an upload: the reader's sink over a
// collection sender (one per upload family: a new feature or an update),
// and the reader seen as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`).
//
//   GocadUploadParser<CreateFamily> reader(options);   // byte range, declarations, z domain
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.ts", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tev_geometry/error.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// Parts copy the collection's columns; points, elements and values go to
// the part pushed last, and each push may hand back a pending chunk send.
//
// A mesh object's header only announces the collection: the stream (and
// with it the commit the transfer makes as it opens) opens when the reader
// begins the first part, so an object that holds none leaves nothing on
// the server. Grid objects open as their readers begin their one part.
template <typename Family>
class GocadUploadSink {
public:
    using Sender = CollectionSender<Family>;

    explicit GocadUploadSink(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<void>> open(const tev_parsers::gocad::GocadGeomInfo& info,
                                                   tev_geometry::PropertyList columns) {
        if (later_ && sender_) {
            // A later object of the file: its parts join the open
            // collection with its own columns.
            sender_->part_name = info.name;
            part_columns_ = std::move(columns);
            part_attributes_ = info.attributes;
            co_return tev_helper::Result<void>{};
        }
        GeometryMeta meta;
        meta.name = info.name;
        meta.attributes = info.attributes;
        meta.temporal_z_axis = info.temporal_z_axis;
        announced_ = Announced{std::move(meta), std::move(columns)};
        co_return tev_helper::Result<void>{};
    }

    // Grid objects: the collection opened at the grid's origin, and the
    // sender their readers push their part into.
    asio::awaitable<tev_helper::Result<void>> open_grid(const tev_parsers::gocad::GocadGeomInfo& info,
                                                        tev_geometry::Point origin, tev_geometry::PropertyList columns) {
        if (later_ && sender_) {
            // The grid readers push their part with its own columns.
            sender_->part_name = info.name;
            sender_->part_origin = origin;
            co_return tev_helper::Result<void>{};
        }
        GeometryMeta meta;
        meta.name = info.name;
        meta.origin = origin;
        meta.attributes = info.attributes;
        meta.temporal_z_axis = info.temporal_z_axis;
        auto sender = co_await open_collection(*transfer_, std::move(meta), std::move(columns));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        sender_ = std::move(*sender);
        co_return tev_helper::Result<void>{};
    }
    Sender* grid_collection() { return sender_.get(); }

    asio::awaitable<tev_helper::Result<void>> start_part(tev_parsers::gocad::GocadKind kind) {
        using K = tev_parsers::gocad::GocadKind;
        if (!sender_) {
            if (!announced_) co_return tev_helper::fail("no GOCAD object announced its parts");
            auto sender = co_await open_collection(*transfer_, std::move(announced_->meta),
                                                   std::move(announced_->columns));
            announced_.reset();
            if (!sender) co_return std::unexpected(std::move(sender.error()));
            sender_ = std::move(*sender);
        }
        tev_helper::Result<PartSender<Family>*> part = tev_helper::fail("not a mesh object kind");
        switch (kind) {
        case K::VSet: part = co_await sender_->push_point_set(part_attributes_, part_columns_); break;
        case K::PLine: part = co_await sender_->push_multi_line(part_attributes_, part_columns_); break;
        case K::TSurf: part = co_await sender_->push_tin(part_attributes_, part_columns_); break;
        case K::TSolid: part = co_await sender_->push_tetrahedral(part_attributes_, part_columns_); break;
        default: break;
        }
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        ++parts_;
        co_return tev_helper::Result<void>{};
    }

    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        ++points_;
        return part_->push_point(p);
    }

    tev_geometry::PushOutcome<> push_element(tev_parsers::gocad::GocadKind kind, std::array<std::uint64_t, 4> e) {
        using K = tev_parsers::gocad::GocadKind;
        switch (kind) {
        case K::PLine: return part_->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
        case K::TSurf: return part_->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        case K::TSolid: return part_->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        default: return std::uint64_t{0};
        }
    }

    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (part_ == nullptr || column >= part_->property_count()) {
            return tev_helper::fail("no GOCAD part takes this vertex value");
        }
        return part_->property(column).push_value(std::move(v));
    }

    // Parts of the object being read (a later object of the file starts
    // again at none).
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    // The next object of the file joins the open collection (see the
    // in-memory sink's).
    void next_object() {
        later_ = true;
        part_ = nullptr;
        parts_ = 0;
        part_columns_.reset();
        part_attributes_.clear();
        if (sender_) {
            sender_->part_name.reset();
            sender_->part_origin.reset();
        }
    }
    [[nodiscard]] std::uint64_t points_read() const { return points_; }
    // Whether the stream was opened (no object part read: not).
    [[nodiscard]] bool opened() const { return sender_ != nullptr; }
    std::unique_ptr<Sender> take() { return std::move(sender_); }

private:
    struct Announced {
        GeometryMeta meta;
        tev_geometry::PropertyList columns;
    };
    FeatureTransfer<Family>* transfer_ = nullptr;
    std::optional<Announced> announced_;
    std::unique_ptr<Sender> sender_;
    PartSender<Family>* part_ = nullptr;
    std::size_t parts_ = 0;
    std::uint64_t points_ = 0;
    bool later_ = false;
    std::optional<tev_geometry::PropertyList> part_columns_;
    tev_geometry::AttributeList part_attributes_;
};
static_assert(tev_parsers::gocad::GocadMeshSink<GocadUploadSink<CreateFamily>>);
static_assert(tev_parsers::gocad::GocadMeshSink<GocadUploadSink<UpdateFamily>>);

} // namespace tev_network::sending_geometry

// The reader over both upload sinks is compiled once, in gocad_upload.cpp.
namespace tev_parsers::gocad {
extern template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string,
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>&) const;
extern template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string,
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>&) const;
} // namespace tev_parsers::gocad

namespace tev_network::sending_geometry {

// The GOCAD reader as a parser of the writers' upload entries; the shared
// progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class GocadUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit GocadUploadParser(tev_parsers::gocad::GocadReadOptions options) : reader_(std::move(options)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        GocadUploadSink<Family> upload(sink.client.transfer);
        auto read = co_await reader_.parse_into(std::move(input_dir), std::move(file_name), upload);
        if (!read) {
            // An object without a part found nothing to upload, and no
            // stream was opened for it: no collection is the answer, which
            // the caller words as "nothing found".
            const auto* cause = tev_geometry::geometry_cause(read.error());
            if (!upload.opened() && cause != nullptr &&
                std::holds_alternative<tev_geometry::geometry_error::EmptyCollection>(cause->value())) {
                co_return Output{};
            }
            co_return std::unexpected(std::move(read.error()));
        }
        if (sink.progress) sink.progress->fetch_add(upload.points_read());
        co_return upload.take();
    }

private:
    tev_parsers::gocad::GocadParser reader_;
};

} // namespace tev_network::sending_geometry
