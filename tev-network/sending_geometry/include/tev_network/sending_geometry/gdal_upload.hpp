#pragma once

// The Shapefile and GeoPackage readers streaming into an upload: the
// readers' sink over a collection sender (one per upload family: a new
// feature or an update), and each reader seen as a parser of the writers'
// upload entries (`tev_writers::parse_for_new_feature`, `parse_for_update`).
//
//   GdalFeatureUploadParser<CreateFamily> reader(settings, VectorDrivers::Shapefile);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "roads.shp", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored.

#include <memory>
#include <optional>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The collection opens with its first part, so a read that finds nothing
// leaves nothing on the server. Parts copy the collection's columns.
template <typename Family>
class GdalUploadSink {
public:
    using Sender = CollectionSender<Family>;

    explicit GdalUploadSink(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta, tev_geometry::PropertyList columns) {
        GeometryMeta header;
        header.name = std::move(meta.name);
        header.origin = meta.origin;
        header.attributes = std::move(meta.attributes);
        announced_.emplace(Announced{std::move(header), std::move(columns)});
        co_return tev_helper::Result<void>{};
    }

    asio::awaitable<tev_helper::Result<void>> start_part(tev_parsers::gdal_based::PartKind kind,
                                                         tev_geometry::AttributeList attributes) {
        if (!sender_) {
            if (!announced_) co_return tev_helper::fail("no collection announced its parts");
            GeometryMeta meta = std::move(announced_->meta);
            tev_geometry::PropertyList columns = std::move(announced_->columns);
            announced_.reset();
            auto sender = co_await open_collection(*transfer_, std::move(meta), std::move(columns));
            if (!sender) co_return std::unexpected(std::move(sender.error()));
            sender_ = std::move(*sender);
        }
        std::optional<tev_geometry::PropertyList> none;
        // One await per statement: GCC 12 mis-destroys the result of an
        // await inside a conditional expression.
        if (kind == tev_parsers::gdal_based::PartKind::PointSet) {
            auto part = co_await sender_->push_point_set(std::move(attributes), std::move(none));
            if (!part) co_return std::unexpected(std::move(part.error()));
            part_ = *part;
        } else {
            auto part = co_await sender_->push_multi_line(std::move(attributes), std::move(none));
            if (!part) co_return std::unexpected(std::move(part.error()));
            part_ = *part;
        }
        co_return tev_helper::Result<void>{};
    }

    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        ++points_;
        return part_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s) { return part_->push_element(s); }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (part_ == nullptr || column >= part_->property_count()) return tev_helper::fail("no part takes this value");
        return part_->property(column).push_value(std::move(v));
    }
    template <tev_geometry::PropertyType T>
    tev_helper::Result<tev_geometry::PushOutcome<>> push_typed(std::size_t column,
                                                               std::optional<tev_geometry::ElementOf<T>> v) {
        if (part_ == nullptr || column >= part_->property_count()) return tev_helper::fail("no part takes this value");
        return part_->property(column).template push_typed<T>(std::move(v));
    }

    [[nodiscard]] std::uint64_t points_read() const { return points_; }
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
    std::uint64_t points_ = 0;
};
static_assert(tev_parsers::gdal_based::GdalSink<GdalUploadSink<CreateFamily>>);
static_assert(tev_parsers::gdal_based::GdalSink<GdalUploadSink<UpdateFamily>>);

// Runs one of the readers into an upload sink (instantiated in
// gdal_upload.cpp for both families).
enum class GdalReader : std::uint8_t { Shapefile, GeoPackage, ShapefileCollection, PointCloud };

struct GdalUploadSettings {
    GdalReader reader = GdalReader::Shapefile;
    tev_parsers::gdal_based::FeatureReaderSettings feature;
    tev_parsers::gdal_based::PointCloudSettings point_cloud;
};

template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_gdal_upload(const GdalUploadSettings& settings,
                                                           std::filesystem::path input_dir, std::string file_name,
                                                           GdalUploadSink<Family>& sink);

extern template asio::awaitable<tev_helper::Result<void>> read_gdal_upload<CreateFamily>(
    const GdalUploadSettings&, std::filesystem::path, std::string, GdalUploadSink<CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>> read_gdal_upload<UpdateFamily>(
    const GdalUploadSettings&, std::filesystem::path, std::string, GdalUploadSink<UpdateFamily>&);

// A reader as a parser of the writers' upload entries; the shared progress
// counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class GdalUploadParser final : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit GdalUploadParser(GdalUploadSettings settings) : settings_(std::move(settings)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        GdalUploadSink<Family> upload(sink.client.transfer);
        auto read = co_await read_gdal_upload(settings_, std::move(input_dir), std::move(file_name), upload);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (sink.progress) sink.progress->fetch_add(upload.points_read());
        co_return upload.take();
    }

private:
    GdalUploadSettings settings_;
};

} // namespace tev_network::sending_geometry
