#pragma once

// The Isatis reader streaming into an upload: the same header check, grid
// set-up and record loop as the reader into memory, with every value pushed
// into the one grid part of a collection upload as soon as it is read. The
// open collection is handed back; the caller finishes it.
//
//   auto sink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, Handle>::with_progress(
//       UploadClient<CreateFamily>{&transfer}, "request", handle);
//   IsatisUploadParser<CreateFamily> reader(requests);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "grid.hd", sink);
//   auto reply = co_await (*sender)->finish();

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The record loop's sink over the part sender of the upload.
template <typename Family>
class IsatisUploadSink {
public:
    using Outcome = tev_helper::Result<tev_geometry::PushOutcome<>>;
    explicit IsatisUploadSink(PartSender<Family>& part) : part_(&part) {}

    Outcome push_i64(std::size_t k, std::optional<std::int64_t> v) {
        return part_->property(k).push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Integer>(v));
    }
    Outcome push_f64(std::size_t k, std::optional<double> v) {
        return part_->property(k).push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(v));
    }
    Outcome push_f32(std::size_t k, std::optional<float> v) {
        return part_->property(k).push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float32>(v));
    }
    Outcome push_string(std::size_t k, std::optional<std::string_view> v) {
        return part_->property(k).push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::String>(
            v ? std::optional<std::string>(std::string(*v)) : std::nullopt));
    }
    Outcome push_elevation(std::optional<double> v) {
        return tev_geometry::PushOutcome<>(part_->push_elevation(v));
    }

private:
    PartSender<Family>* part_;
};
static_assert(tev_parsers::isatis::GridSink<IsatisUploadSink<CreateFamily>>);

// The reader with streaming upload. Everything the file can be refused for
// before its data (header, decimal symbol, requested types, zero cells) is
// refused before the upload opens; a failure afterwards drops the sender,
// which resets the stream so that nothing is stored. `records` (if given)
// takes the number of cells read.
template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>>
parse_isatis_upload(FeatureTransfer<Family>& transfer, std::filesystem::path directory,
                    std::vector<tev_parsers::CrossParseProperty> requested, std::string file_name,
                    std::uint64_t* records = nullptr) {
    auto read = tev_parsers::isatis::prepare_read(directory, file_name, requested);
    if (!read) co_return std::unexpected(std::move(read.error()));
    GeometryMeta meta;
    meta.name = read->setup.common.name;
    meta.origin = read->setup.common.origin;
    auto sender = co_await open_collection(transfer, std::move(meta), read->setup.common.properties);
    if (!sender) co_return std::unexpected(std::move(sender.error()));
    tev_helper::Result<PartSender<Family>*> part = tev_helper::fail("no grid part");
    if (read->kind == tev_parsers::isatis::GridKind::Voxet) {
        part = co_await (*sender)->push_voxet(read->setup.bounds, read->setup.orientation, std::nullopt, std::nullopt,
                                              {}, std::nullopt);
    } else {
        // Elevation values are announced only when a column holds them.
        std::optional<tev_geometry::ElevationValues> elevation;
        if (read->setup.elevation_column) elevation.emplace();
        part = co_await (*sender)->push_elevation_grid(read->setup.bounds, read->setup.orientation, std::nullopt,
                                                       std::move(elevation), {}, std::nullopt);
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    IsatisUploadSink<Family> sink(**part);
    auto done = co_await tev_parsers::isatis::read_records(*read, sink);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (records != nullptr) *records = read->cells;
    co_return std::move(*sender);
}

// The reader as a parser of the writers' upload entries, one instance per
// upload family: a new feature (create) or new content of an existing one
// (update).
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class IsatisUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit IsatisUploadParser(std::vector<tev_parsers::CrossParseProperty> requests)
        : requests_(std::move(requests)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        std::uint64_t records = 0;
        auto sender = co_await tev_parsers::isatis::in_parse_file_span(parse_isatis_upload(
            *sink.client.transfer, std::move(input_dir), requests_, std::move(file_name), &records));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        if (sink.progress) sink.progress->fetch_add(records);
        co_return std::move(*sender);
    }

private:
    std::vector<tev_parsers::CrossParseProperty> requests_;
};

} // namespace tev_network::sending_geometry
