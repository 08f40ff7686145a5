#pragma once

// The IFC reader streaming into an upload (a new feature or new content of
// an existing one): the same read as into memory, its parts' points and
// elements sent in chunks while the file is read. The open collection is
// handed back; the caller finishes it. A file refused before its
// collection opens opens no upload; a read that fails later drops the
// sender, which resets the stream: nothing is stored.
//
//   IfcUploadParser<CreateFamily> reader(options);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "site.ifc", sink);
//   auto reply = co_await (*sender)->finish();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_parsers/ifc/mod.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
class IfcUploadSink {
public:
    using Output = std::unique_ptr<CollectionSender<Family>>;

    // `points_read` (if given) counts the points pushed, for progress.
    explicit IfcUploadSink(FeatureTransfer<Family>* transfer, std::uint64_t* points_read = nullptr)
        : transfer_(transfer), points_read_(points_read) {}

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta) {
        GeometryMeta m;
        m.name = std::move(meta.name);
        m.origin = meta.origin;
        m.attributes = std::move(meta.attributes);
        auto sender = co_await open_collection(*transfer_, std::move(m), tev_geometry::PropertyList{});
        if (!sender) co_return std::unexpected(std::move(sender).error());
        sender_ = std::move(*sender);
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_tin() {
        auto part = co_await sender_->push_tin({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        part_ = *part;
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_multi_line() {
        auto part = co_await sender_->push_multi_line({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        part_ = *part;
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const tev_geometry::Point> points) {
        for (const auto& p : points) {
            auto outcome = part_->push_point(p);
            if (!outcome.is_ready()) {
                auto sent = co_await std::move(outcome).resolve();
                if (!sent) co_return std::unexpected(std::move(sent).error());
            }
        }
        if (points_read_ != nullptr) *points_read_ += points.size();
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_triangles(std::span<const tev_geometry::Triangle> triangles) {
        co_return co_await push_each(triangles);
    }
    asio::awaitable<tev_helper::Result<void>> push_segments(std::span<const tev_geometry::LineSegment> segments) {
        co_return co_await push_each(segments);
    }
    Output finish() { return std::move(sender_); }

private:
    template <typename E>
    asio::awaitable<tev_helper::Result<void>> push_each(std::span<const E> elements) {
        for (const auto& e : elements) {
            auto outcome = part_->push_element(e);
            if (!outcome.is_ready()) {
                auto sent = co_await std::move(outcome).resolve();
                if (!sent) co_return std::unexpected(std::move(sent).error());
            }
        }
        co_return tev_helper::Result<void>{};
    }

    FeatureTransfer<Family>* transfer_;
    std::uint64_t* points_read_;
    std::unique_ptr<CollectionSender<Family>> sender_;
    PartSender<Family>* part_ = nullptr;
};
static_assert(tev_parsers::ifc::IfcSink<IfcUploadSink<CreateFamily>>);

} // namespace tev_network::sending_geometry

namespace tev_parsers::ifc {
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::CreateFamily>>>>
parse_into<tev_network::sending_geometry::IfcUploadSink<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, IfcReadOptions,
    tev_network::sending_geometry::IfcUploadSink<tev_network::sending_geometry::CreateFamily>);
extern template asio::awaitable<
    tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<tev_network::sending_geometry::UpdateFamily>>>>
parse_into<tev_network::sending_geometry::IfcUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, IfcReadOptions,
    tev_network::sending_geometry::IfcUploadSink<tev_network::sending_geometry::UpdateFamily>);
} // namespace tev_parsers::ifc

namespace tev_network::sending_geometry {

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class IfcUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit IfcUploadParser(tev_parsers::ifc::IfcReadOptions options) : options_(options) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t points = 0;
        IfcUploadSink<Family> upload(sink.client.transfer, &points);
        auto sender = co_await tev_parsers::ifc::parse_into(std::move(input_dir), std::move(file_name), options_,
                                                            std::move(upload));
        if (!sender) co_return std::unexpected(std::move(sender).error());
        if (sink.progress) sink.progress->fetch_add(points);
        co_return std::move(*sender);
    }

private:
    tev_parsers::ifc::IfcReadOptions options_;
};

} // namespace tev_network::sending_geometry
