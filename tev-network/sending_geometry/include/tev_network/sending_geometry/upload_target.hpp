#pragma once

// The readers' upload interface (tev_parsers/upload_sink.hpp) over the
// engine's senders, for either family: a reader's upload form, compiled
// once in its own library, streams through these into a new feature or an
// update. The form hands back the collection it opened; `release` gives the
// engine's collection sender of it to the caller, which finishes it.
//
//   TransferTarget<CreateFamily> target(&transfer);
//   auto collection = co_await tev_parsers::stl::upload(target, dir, "part.stl", &points);
//   auto sender = SenderCollection<CreateFamily>::release(std::move(*collection));
//   auto reply = co_await sender->finish();

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tev_network/sending_geometry.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_network::sending_geometry {

// The client side of the writers' upload sink: the engine's transfer the
// read goes to.
template <typename Family>
struct UploadClient {
    using Output = std::unique_ptr<CollectionSender<Family>>;
    FeatureTransfer<Family>* transfer = nullptr;
};

// One part sender as the readers' part.
template <typename Family>
class SenderPart final : public tev_parsers::UploadPart {
public:
    explicit SenderPart(PartSender<Family>* part) : part_(part) {}

    [[nodiscard]] std::size_t property_count() const override { return part_->property_count(); }
    [[nodiscard]] tev_geometry::PropertyType column_type(std::size_t k) const override {
        return part_->property(k).type();
    }
    Sent push_points(std::span<const tev_geometry::Point> points) override;
    Sent push_elements(std::span<const tev_geometry::Triangle> items) override;
    Sent push_elements(std::span<const tev_geometry::LineSegment> items) override;
    Sent push_elements(std::span<const tev_geometry::Tetrahedron> items) override;
    Sent push_elevations(std::span<const std::optional<double>> values) override;
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) override { return part_->push_point(p); }
    tev_geometry::PushOutcome<> push_element(const tev_geometry::Triangle& e) override {
        return part_->push_element(e);
    }
    tev_geometry::PushOutcome<> push_element(const tev_geometry::LineSegment& e) override {
        return part_->push_element(e);
    }
    tev_geometry::PushOutcome<> push_element(const tev_geometry::Tetrahedron& e) override {
        return part_->push_element(e);
    }
    asio::awaitable<tev_helper::Result<std::uint64_t>> push_elevation(std::optional<double> value) override {
        return part_->push_elevation(value);
    }
    Sent push_values(std::size_t k, std::span<const double> values, tev_geometry::MissingRun missing) override;
    Sent push_values(std::size_t k, std::span<const float> values, tev_geometry::MissingRun missing) override;
    Sent push_values(std::size_t k, std::span<const std::int64_t> values, tev_geometry::MissingRun missing) override;
    Sent push_strings(std::size_t k, std::span<const std::optional<std::string>> values) override;
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t k, tev_geometry::PropertyValue v) override {
        return part_->property(k).push_value(std::move(v));
    }
    [[nodiscard]] tev_helper::Result<std::uint64_t> split_face_index(std::string_view name) const override {
        return part_->split_face_index(name);
    }
    Sent push_split_nodes(std::span<const tev_geometry::FullSplitNode> nodes) override;
    Sent push_cell_faces(std::uint64_t face, std::span<const tev_parsers::CellFaceEntry> cells) override;
    asio::awaitable<tev_helper::Result<bool>> push_node_flag_records(std::span<const std::uint8_t> bytes) override;

private:
    PartSender<Family>* part_;
};

// The open collection sender as the readers' collection.
template <typename Family>
class SenderCollection final : public tev_parsers::UploadCollection {
public:
    explicit SenderCollection(std::unique_ptr<CollectionSender<Family>> sender) : sender_(std::move(sender)) {}

    PartResult push_point_set(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_multi_line(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_tin(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_tetrahedral(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_voxet(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                          std::optional<tev_geometry::RegionFlags> r, std::optional<tev_geometry::ElevationValues> e,
                          tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_sgrid(tev_geometry::GridBound b, std::optional<tev_geometry::RegionFlags> r, bool node_flags,
                          std::vector<tev_geometry::SplitFaceDescription> faces,
                          tev_geometry::GridPropertyAlignment align, tev_geometry::AttributeList a,
                          std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_elevation_grid(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                   std::optional<tev_geometry::RegionFlags> r,
                                   std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                   std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_segy2d(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    PartResult push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                           std::optional<tev_geometry::RegionFlags> r, std::optional<tev_geometry::ElevationValues> e,
                           tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) override;
    [[nodiscard]] std::size_t part_count() const override { return sender_->part_count(); }

    // The engine's sender of a collection a target of this family opened
    // (none for none), for the caller to finish.
    static std::unique_ptr<CollectionSender<Family>> release(std::unique_ptr<tev_parsers::UploadCollection> c) {
        if (!c) return nullptr;
        return std::move(static_cast<SenderCollection&>(*c).sender_);
    }

private:
    // The reader's part name and origin, as the next part header takes them.
    void pass_overrides() {
        sender_->part_name = part_name;
        sender_->part_origin = part_origin;
    }
    // Awaits the engine's push and keeps its part.
    PartResult keep(typename CollectionSender<Family>::PartResult push);

    std::unique_ptr<CollectionSender<Family>> sender_;
    std::deque<SenderPart<Family>> parts_;
};

// A transfer as the place the readers open their upload.
template <typename Family>
class TransferTarget final : public tev_parsers::UploadTarget {
public:
    explicit TransferTarget(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<std::unique_ptr<tev_parsers::UploadCollection>>>
    open(tev_parsers::UploadMeta meta, tev_geometry::PropertyList columns) override;
    [[nodiscard]] std::optional<tev_geometry::PropertyType> property_type(std::string_view name) const override {
        const auto dest = transfer_->properties.find(name);
        if (dest == transfer_->properties.end()) return std::nullopt;
        return dest->second.type;
    }

private:
    FeatureTransfer<Family>* transfer_;
};

// Runs a reader's upload form into the transfer of a writers' upload sink
// (`sink.client.transfer`) and hands back the engine's collection sender;
// the sink's progress counter takes the points the form counted. `form` is
// called once with the target and the counter; it yields the awaitable of
// the form's read.
template <typename Family, typename Sink, typename Form>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> run_upload_form(Sink sink, Form form) {
    TransferTarget<Family> target(sink.client.transfer);
    std::uint64_t points = 0;
    auto collection = co_await form(target, &points);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    if (sink.progress) sink.progress->fetch_add(points);
    co_return SenderCollection<Family>::release(std::move(*collection));
}

extern template class SenderPart<CreateFamily>;
extern template class SenderPart<UpdateFamily>;
extern template class SenderCollection<CreateFamily>;
extern template class SenderCollection<UpdateFamily>;
extern template class TransferTarget<CreateFamily>;
extern template class TransferTarget<UpdateFamily>;

} // namespace tev_network::sending_geometry
