#pragma once

// The one-part point readers (FDSN event files, SaxonQuake catalogues,
// Surpac string and DTM files) streaming into an upload: their sink over a collection sender,
// and each reader seen as a parser of the writers' upload entries.
//
//   PointUploadParser<CreateFamily> reader(PointFormat::Fdsn);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "events.txt", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/point_sink.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
class PointUploadSink {
public:
    explicit PointUploadSink(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<void>> open_point_set(std::string name, tev_geometry::PropertyList columns) {
        auto opened = co_await open(std::move(name), std::move(columns));
        if (!opened) co_return opened;
        auto part = co_await sender_->push_point_set({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> open_tin(std::string name) {
        auto opened = co_await open(std::move(name), {});
        if (!opened) co_return opened;
        auto part = co_await sender_->push_tin({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        co_return tev_helper::Result<void>{};
    }
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        ++points_;
        return part_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t) { return part_->push_element(t); }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t k, tev_geometry::PropertyValue v) {
        if (k >= part_->property_count()) return tev_helper::fail("no column takes this value");
        return part_->property(k).push_value(std::move(v));
    }

    [[nodiscard]] std::uint64_t points_read() const { return points_; }
    std::unique_ptr<CollectionSender<Family>> take() { return std::move(sender_); }

private:
    asio::awaitable<tev_helper::Result<void>> open(std::string name, tev_geometry::PropertyList columns) {
        GeometryMeta meta;
        meta.name = std::move(name);
        auto sender = co_await open_collection(*transfer_, std::move(meta), std::move(columns));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        sender_ = std::move(*sender);
        co_return tev_helper::Result<void>{};
    }

    FeatureTransfer<Family>* transfer_ = nullptr;
    std::unique_ptr<CollectionSender<Family>> sender_;
    PartSender<Family>* part_ = nullptr;
    std::uint64_t points_ = 0;
};
static_assert(tev_parsers::PointPartSink<PointUploadSink<CreateFamily>>);

enum class PointFormat : std::uint8_t { Fdsn, Surpac, SaxQuake };

// The reader of `format` into the sink; instantiated once per family in
// point_upload.cpp.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_points_into(PointFormat format, std::filesystem::path directory,
                                                           std::string file_name, PointUploadSink<Family>& sink);

extern template asio::awaitable<tev_helper::Result<void>> read_points_into<CreateFamily>(
    PointFormat, std::filesystem::path, std::string, PointUploadSink<CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>> read_points_into<UpdateFamily>(
    PointFormat, std::filesystem::path, std::string, PointUploadSink<UpdateFamily>&);

// A one-part point reader as a parser of the writers' upload entries; the
// shared progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class PointUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit PointUploadParser(PointFormat format) : format_(format) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        PointUploadSink<Family> upload(sink.client.transfer);
        auto read = co_await read_points_into(format_, std::move(input_dir), std::move(file_name), upload);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (sink.progress) sink.progress->fetch_add(upload.points_read());
        co_return upload.take();
    }

private:
    PointFormat format_;
};

} // namespace tev_network::sending_geometry
