#pragma once

// The upload sink of the mesh readers that make collections of TIN parts
// (tev_parsers' TinSink: STL, OBJ, X3DOM binary). The collection opens when
// the reader opens its sink, so a file refused before that leaves nothing
// on the server; every batch goes into the part's chunks at once, and a
// push that fills a chunk waits until it is handed to the stream.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_parsers/tin_sink.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
class TinUploadSink {
public:
    using Output = std::unique_ptr<CollectionSender<Family>>;

    // `points_read` (if given) counts the points pushed, for progress.
    explicit TinUploadSink(FeatureTransfer<Family>* transfer, std::uint64_t* points_read = nullptr)
        : transfer_(transfer), points_read_(points_read) {}

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta,
                                                   tev_geometry::PropertyList columns) {
        GeometryMeta m;
        m.name = std::move(meta.name);
        m.origin = meta.origin;
        m.attributes = std::move(meta.attributes);
        auto sender = co_await open_collection(*transfer_, std::move(m), std::move(columns));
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
    void bound_part(std::size_t /*points*/, std::size_t /*triangles*/) {}
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const tev_geometry::Point> points) {
        auto sent = co_await part_->push_points(points);
        if (!sent) co_return sent;
        if (points_read_ != nullptr) *points_read_ += points.size();
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_triangles(std::span<const tev_geometry::Triangle> triangles) {
        co_return co_await part_->push_elements(triangles);
    }
    asio::awaitable<tev_helper::Result<void>> push_f64(std::size_t column, std::span<const double> values) {
        co_return co_await part_->property(column).template push_values<double>(values);
    }
    asio::awaitable<tev_helper::Result<void>> push_missing(std::size_t column, std::size_t count) {
        std::vector<double> zeros(count, 0.0);
        tev_geometry::MissingBits marks;
        marks.push_each(count, [](std::size_t) { return true; });
        co_return co_await part_->property(column).template push_values<double>(std::span<const double>(zeros),
                                                                                tev_geometry::MissingRun::of(marks));
    }
    Output finish() { return std::move(sender_); }

protected:
    FeatureTransfer<Family>* transfer_;
    std::uint64_t* points_read_;
    std::unique_ptr<CollectionSender<Family>> sender_;
    PartSender<Family>* part_ = nullptr;
};
static_assert(tev_parsers::TinSink<TinUploadSink<CreateFamily>>);

} // namespace tev_network::sending_geometry
