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
#include "tev_network/sending_geometry/tin_upload.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The mesh readers' sink, with multi-line parts and a collection that has
// no columns.
template <typename Family>
class IfcUploadSink : public TinUploadSink<Family> {
public:
    using TinUploadSink<Family>::TinUploadSink;

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta) {
        tev_geometry::PropertyList none;
        co_return co_await TinUploadSink<Family>::open(std::move(meta), std::move(none));
    }
    asio::awaitable<tev_helper::Result<void>> push_multi_line() {
        auto part = co_await this->sender_->push_multi_line({}, std::nullopt);
        if (!part) co_return std::unexpected(std::move(part).error());
        this->part_ = *part;
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> push_segments(std::span<const tev_geometry::LineSegment> segments) {
        co_return co_await this->part_->push_elements(segments);
    }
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
