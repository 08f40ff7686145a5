#pragma once

// The SFS reader streaming into an upload: the reader's sink state over a
// collection sender, and the reader seen as a parser of the writers' upload
// entries (`tev_writers::parse_for_new_feature`, `parse_for_update`), whose
// sink is a `tev_writers::FeatureTransfer` over `UploadClient`.
//
//   FeatureTransfer<CreateFamily> transfer = create_transfer(api, header);
//   auto sink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, Handle>::with_progress(
//       UploadClient<CreateFamily>{&transfer}, "request", handle);
//   SfsUploadParser<CreateFamily> reader(requests);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "a.SFS", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The SFS reader's sink state: every geometry the reader starts opens a
// part of the collection; points, elements and values go to the part read
// last. Property columns are announced on every part, so a file whose
// property file feeds one of several geometries is for single-part files.
template <typename Family>
class SfsUploadState {
public:
    using Sender = CollectionSender<Family>;

    SfsUploadState(std::unique_ptr<Sender> sender, tev_geometry::PropertyList columns)
        : sender_(std::move(sender)), columns_(std::move(columns)) {}

    asio::awaitable<tev_helper::Result<void>> start_part(tev_parsers::sfs::SfsPartKind kind, std::string_view name) {
        using K = tev_parsers::sfs::SfsPartKind;
        if (!name.empty()) sender_->part_name = std::string(name);
        auto columns = tev_geometry::empty_like(columns_);
        tev_helper::Result<PartSender<Family>*> part = tev_helper::fail("unknown SFS part kind");
        switch (kind) {
        case K::PointSet: part = co_await sender_->push_point_set({}, std::move(columns)); break;
        case K::MultiLine: part = co_await sender_->push_multi_line({}, std::move(columns)); break;
        case K::Tin: part = co_await sender_->push_tin({}, std::move(columns)); break;
        case K::Tetrahedral: part = co_await sender_->push_tetrahedral({}, std::move(columns)); break;
        }
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        kind_ = kind;
        points_before_ += vertices_;
        vertices_ = 0;
        elements_ = 0;
        ++parts_;
        co_return tev_helper::Result<void>{};
    }

    tev_geometry::PushOutcome<> push_point_set_point(std::array<double, 3> p) {
        if (!part_ || kind_ != tev_parsers::sfs::SfsPartKind::PointSet) return std::uint64_t{0};
        ++vertices_;
        return part_->push_point({p[0], p[1], p[2]});
    }
    tev_geometry::PushOutcome<> push_vertex(std::array<double, 3> p) {
        if (!part_ || kind_ == tev_parsers::sfs::SfsPartKind::PointSet) return std::uint64_t{0};
        ++vertices_;
        return part_->push_point({p[0], p[1], p[2]});
    }
    tev_geometry::PushOutcome<> push_element(tev_parsers::sfs::SfsPartKind kind, std::array<std::uint64_t, 4> e) {
        using K = tev_parsers::sfs::SfsPartKind;
        if (!part_ || kind != kind_) return std::uint64_t{0};
        switch (kind) {
        case K::MultiLine: ++elements_; return part_->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
        case K::Tin: ++elements_; return part_->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        case K::Tetrahedral:
            ++elements_;
            return part_->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        case K::PointSet: break;
        }
        return std::uint64_t{0};
    }

    [[nodiscard]] std::size_t part_count() const { return parts_; }
    [[nodiscard]] tev_parsers::sfs::SfsPartKind last_part_kind() const { return kind_; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {vertices_, elements_}; }
    [[nodiscard]] std::vector<tev_geometry::PropertyType> column_types() const {
        std::vector<tev_geometry::PropertyType> out;
        out.reserve(columns_.size());
        for (const auto& c : columns_) out.push_back(c.type());
        return out;
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (!part_ || column >= part_->property_count()) return tev_helper::fail("no SFS part takes property values");
        return part_->property(column).push_value(std::move(v));
    }

    // Points of every part read so far.
    [[nodiscard]] std::uint64_t points_read() const { return points_before_ + vertices_; }
    std::unique_ptr<Sender> take() { return std::move(sender_); }

private:
    std::unique_ptr<Sender> sender_;
    tev_geometry::PropertyList columns_;
    PartSender<Family>* part_ = nullptr;
    tev_parsers::sfs::SfsPartKind kind_ = tev_parsers::sfs::SfsPartKind::PointSet;
    std::uint64_t vertices_ = 0;
    std::uint64_t elements_ = 0;
    std::uint64_t points_before_ = 0;
    std::size_t parts_ = 0;
};
static_assert(tev_parsers::sfs::SfsSink<SfsUploadState<CreateFamily>>);

// Makes the SFS columns and opens the collection when the reader starts.
template <typename Family>
struct SfsUploadStarter {
    using Column = tev_geometry::Property;
    using State = SfsUploadState<Family>;
    FeatureTransfer<Family>* transfer = nullptr;

    Column new_empty_property(std::string_view name, tev_geometry::PropertyType type) {
        return tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(type, name));
    }
    tev_helper::Result<Column> new_parser_property(const tev_parsers::CrossParseProperty& request,
                                                   std::string_view name, tev_parsers::ParserPropertyType native) {
        return tev_parsers::new_parser_property(request, name, native);
    }
    asio::awaitable<tev_helper::Result<State>> start(std::string name, std::vector<Column> columns) {
        GeometryMeta meta;
        meta.name = std::move(name);
        auto sender = co_await open_collection(*transfer, std::move(meta));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        co_return State(std::move(*sender), std::move(columns));
    }
};
static_assert(tev_parsers::sfs::SfsSinkStarter<SfsUploadStarter<CreateFamily>>);

} // namespace tev_network::sending_geometry

// The reader over both upload starters, in both modes, is compiled once, in
// sfs_upload.cpp.
namespace tev_parsers::sfs {
extern template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::CreateFamily>>>
SfsReader<SfsReadMode::Sfs>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>) const;
extern template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::UpdateFamily>>>
SfsReader<SfsReadMode::Sfs>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>) const;
extern template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::CreateFamily>>>
SfsReader<SfsReadMode::Sfsp>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>) const;
extern template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::UpdateFamily>>>
SfsReader<SfsReadMode::Sfsp>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>) const;
} // namespace tev_parsers::sfs

namespace tev_network::sending_geometry {

// The SFS reader as a parser of the writers' upload entries. The read
// streams into the transfer's stream and yields the open collection (the
// caller finishes it); the shared progress counter takes the points read.
// A read that fails drops its sender unfinished, which resets the stream.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>,
          tev_parsers::sfs::SfsReadMode Mode = tev_parsers::sfs::SfsReadMode::Sfs>
class SfsUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit SfsUploadParser(std::vector<tev_parsers::CrossParseProperty> requests) : reader_(std::move(requests)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        auto state = co_await reader_.parse_into(std::move(input_dir), std::move(file_name),
                                                 SfsUploadStarter<Family>{sink.client.transfer});
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (sink.progress) sink.progress->fetch_add(state->points_read());
        co_return state->take();
    }

private:
    tev_parsers::sfs::SfsReader<Mode> reader_;
};

} // namespace tev_network::sending_geometry
