#pragma once

// The RESQML reader streaming into an upload: the reader's output over a
// collection sender (one per upload family: a new feature or an update),
// and the reader seen as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`).
//
//   ResqmlUploadParser<CreateFamily> reader(ResqmlReadOptions{0, representation_uuid});
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "model.epc", sink);
//   auto reply = co_await (*sender)->finish();
//
// The read yields the open collection; its caller finishes it. A read that
// fails drops the sender unfinished, which resets the stream: nothing is
// stored. The collection opens only once the representation's arrays were
// found to fit it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_parsers/resqml/mod.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The reader's output over the upload: parts go to the collection sender,
// points, elements and values to the part the reader holds, a block at a
// time; a full chunk leaves before the next push. Nothing is kept, so the
// bounds go unused.
template <typename Family>
class ResqmlUploadOutput {
public:
    using Collection = CollectionSender<Family>;
    using Part = PartSender<Family>;

    explicit ResqmlUploadOutput(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<Collection*>> open(tev_parsers::resqml::FeatureStart start) {
        GeometryMeta meta;
        meta.name = std::move(start.name);
        meta.origin = start.origin;
        meta.temporal_z_axis = start.temporal_z_axis;
        // A column whose class property has another type is refused before
        // the upload opens, in the reader's own words.
        for (const auto& col : start.columns) {
            const auto dest = transfer_->properties.find(col.name());
            if (dest == transfer_->properties.end() || dest->second.type == col.type()) continue;
            const char* expected = col.type() == tev_geometry::PropertyType::Float64   ? "Float64"
                                   : col.type() == tev_geometry::PropertyType::Integer ? "Integer"
                                                                                       : "String";
            co_return tev_helper::failf("Invalid property type: Expected {} but got {}", expected,
                                        tev_geometry::display(dest->second.type));
        }
        auto sender = co_await open_collection(*transfer_, std::move(meta), std::move(start.columns));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        sender_ = std::move(*sender);
        co_return sender_.get();
    }

    static asio::awaitable<tev_helper::Result<void>> push_points(Part* part,
                                                                 std::span<const tev_geometry::Point> points,
                                                                 std::size_t bound);
    template <class Element>
    static asio::awaitable<tev_helper::Result<void>> push_elements(Part* part, std::span<const Element> items,
                                                                   std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elevations(Part* part,
                                                                     std::span<const std::optional<double>> values,
                                                                     std::size_t bound);
    template <class V>
    static asio::awaitable<tev_helper::Result<void>> push_column(Part* part, std::size_t k,
                                                                 std::span<const std::optional<V>> rows,
                                                                 std::size_t bound);
    // Float values as the column sends them: a missing row holds 0 and is
    // marked in `missing` (nothing is missing when it is null). The reader
    // then hands its blocks over without making rows of them.
    static asio::awaitable<tev_helper::Result<void>> push_float_column(Part* part, std::size_t k,
                                                                       std::span<const double> values,
                                                                       const tev_geometry::MissingBits* missing,
                                                                       std::size_t bound);

    std::unique_ptr<Collection> take() { return std::move(sender_); }

private:
    FeatureTransfer<Family>* transfer_ = nullptr;
    std::unique_ptr<Collection> sender_;
};

extern template class ResqmlUploadOutput<CreateFamily>;
extern template class ResqmlUploadOutput<UpdateFamily>;
extern template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<CreateFamily>::push_elements(
    PartSender<CreateFamily>*, std::span<const tev_geometry::Triangle>, std::size_t);
extern template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<CreateFamily>::push_elements(
    PartSender<CreateFamily>*, std::span<const tev_geometry::LineSegment>, std::size_t);
extern template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<UpdateFamily>::push_elements(
    PartSender<UpdateFamily>*, std::span<const tev_geometry::Triangle>, std::size_t);
extern template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<UpdateFamily>::push_elements(
    PartSender<UpdateFamily>*, std::span<const tev_geometry::LineSegment>, std::size_t);

} // namespace tev_network::sending_geometry

namespace tev_parsers::resqml {
extern template asio::awaitable<tev_helper::Result<void>>
read_representation<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const ResqmlReadOptions&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>>
read_representation<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const ResqmlReadOptions&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::resqml

namespace tev_network::sending_geometry {

// The RESQML reader as a parser of the writers' upload entries; the shared
// progress counter takes the points read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class ResqmlUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit ResqmlUploadParser(tev_parsers::resqml::ResqmlReadOptions options) : reader_(options) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        ResqmlUploadOutput<Family> upload(sink.client.transfer);
        auto read = co_await reader_.parse_into(std::move(input_dir), std::move(file_name), upload);
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return upload.take();
    }

private:
    tev_parsers::resqml::ResqmlParser reader_;
};

} // namespace tev_network::sending_geometry
