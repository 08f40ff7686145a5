/*
 * Adapts the engine's typed senders to the readers' upload interface, so that a reader can stream
 * without knowing whether it creates or updates a feature. `TransferTarget::open` turns the
 * reader's metadata into an open collection, `SenderCollection` starts a part in it for each
 * geometry, and `SenderPart` forwards the data of one part. Errors travel back unchanged as the
 * result of the awaited call. Spans are passed on without copying here, so the caller keeps their
 * data alive until the awaited push has completed.
 */
#include "tev_network/sending_geometry/upload_target.hpp"

#include <utility>

namespace tev_network::sending_geometry {

using tev_helper::Result;
using Sent = tev_parsers::UploadPart::Sent;

template <typename Family>
Sent SenderPart<Family>::push_points(std::span<const tev_geometry::Point> points) {
    co_return co_await part_->push_points(points);
}
template <typename Family>
Sent SenderPart<Family>::push_elements(std::span<const tev_geometry::Triangle> items) {
    co_return co_await part_->push_elements(items);
}
template <typename Family>
Sent SenderPart<Family>::push_elements(std::span<const tev_geometry::LineSegment> items) {
    co_return co_await part_->push_elements(items);
}
// The engine takes tetrahedra one at a time: the same chunks, a call each.
template <typename Family>
Sent SenderPart<Family>::push_elements(std::span<const tev_geometry::Tetrahedron> items) {
    // Stops at the first element whose send fails; the elements before it have already been handed
    // to the engine. An empty span gives success without a call.
    for (const auto& e : items) {
        auto outcome = part_->push_element(e);
        // A ready outcome has nothing to wait for, so the loop goes on without suspending. The
        // others must be awaited, since that is where a send error shows.
        if (outcome.is_ready()) continue;
        auto r = co_await std::move(outcome).resolve();
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return Result<void>{};
}
template <typename Family>
Sent SenderPart<Family>::push_elevations(std::span<const std::optional<double>> values) {
    co_return co_await part_->push_elevations(values);
}
template <typename Family>
Sent SenderPart<Family>::push_values(std::size_t k, std::span<const double> values, tev_geometry::MissingRun missing) {
    // `template` is needed because the type of `property(k)` depends on `Family`; without it `<`
    // would parse as a comparison.
    co_return co_await part_->property(k).template push_values<double>(values, missing);
}
template <typename Family>
Sent SenderPart<Family>::push_values(std::size_t k, std::span<const float> values, tev_geometry::MissingRun missing) {
    co_return co_await part_->property(k).template push_values<float>(values, missing);
}
template <typename Family>
Sent SenderPart<Family>::push_values(std::size_t k, std::span<const std::int64_t> values,
                                     tev_geometry::MissingRun missing) {
    co_return co_await part_->property(k).template push_values<std::int64_t>(values, missing);
}
template <typename Family>
Sent SenderPart<Family>::push_strings(std::size_t k, std::span<const std::optional<std::string>> values) {
    // One column takes all the values, so it is looked up once, before the loop.
    auto& column = part_->property(k);
    for (const auto& value : values) {
        // Two different failures are possible per value: the column may refuse the value at once,
        // or sending the chunk may fail later, when the outcome is resolved. An empty optional is
        // passed on as a missing entry.
        auto outcome = column.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::String>(value));
        if (!outcome) co_return std::unexpected(std::move(outcome).error());
        if (outcome->is_ready()) continue;
        auto sent = co_await std::move(*outcome).resolve();
        if (!sent) co_return std::unexpected(std::move(sent).error());
    }
    co_return Result<void>{};
}
template <typename Family>
Sent SenderPart<Family>::push_split_nodes(std::span<const tev_geometry::FullSplitNode> nodes) {
    for (const auto& node : nodes) {
        auto r = co_await part_->push_split_node(node);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return Result<void>{};
}
template <typename Family>
Sent SenderPart<Family>::push_cell_faces(std::uint64_t face, std::span<const tev_parsers::CellFaceEntry> cells) {
    for (const auto& c : cells) {
        auto r = co_await part_->push_cell_face(face, c.cell_index, c.direction);
        if (!r) co_return std::unexpected(std::move(r.error()));
        // The engine answers a face number it does not know with an empty result instead of an
        // error, and that is made a failure here. Cell index 0 still counts as success, because
        // presence is tested and not the number.
        if (!*r) co_return tev_helper::fail("Failed to add split face cell");
    }
    co_return Result<void>{};
}
template <typename Family>
asio::awaitable<Result<bool>> SenderPart<Family>::push_node_flag_records(std::span<const std::uint8_t> bytes) {
    // The inner bool goes to the caller as the engine gave it; it is not turned into an error
    // here, unlike the empty answer in `push_cell_face`.
    co_return co_await part_->push_node_flag_records(bytes);
}

// Awaits the engine's push and stores the part it yields in `parts_`. The reader gets the address
// of the stored element, so `parts_` has to keep its elements in place while further parts are
// added, and the pointer ends with the collection. On failure nothing is stored.
template <typename Family>
auto SenderCollection<Family>::keep(typename CollectionSender<Family>::PartResult push) -> PartResult {
    auto part = co_await std::move(push);
    if (!part) co_return std::unexpected(std::move(part).error());
    co_return &parts_.emplace_back(*part);
}

// Each push passes the reader's overrides on, then makes the engine's push,
// which runs (and reads them) when `keep` awaits it.
template <typename Family>
auto SenderCollection<Family>::push_point_set(tev_geometry::AttributeList a,
                                              std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    return keep(sender_->push_point_set(std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_multi_line(tev_geometry::AttributeList a,
                                               std::optional<tev_geometry::PropertyList> p) -> PartResult {
    // This function is no coroutine: the overrides go over at the call, the push runs at the
    // await. A caller therefore awaits one push before it makes the next, or the earlier push
    // would read the later overrides.
    pass_overrides();
    return keep(sender_->push_multi_line(std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_tin(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p)
    -> PartResult {
    pass_overrides();
    return keep(sender_->push_tin(std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_tetrahedral(tev_geometry::AttributeList a,
                                                std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    return keep(sender_->push_tetrahedral(std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_voxet(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                          std::optional<tev_geometry::RegionFlags> r,
                                          std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                          std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    // Bound and orientation are small values and are passed as they are; flags, elevations,
    // attributes and columns are moved, so the reader's copies are given up even if the push
    // fails.
    return keep(sender_->push_voxet(b, o, std::move(r), std::move(e), std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_sgrid(tev_geometry::GridBound b, std::optional<tev_geometry::RegionFlags> r,
                                          bool node_flags, std::vector<tev_geometry::SplitFaceDescription> faces,
                                          tev_geometry::GridPropertyAlignment align, tev_geometry::AttributeList a,
                                          std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    return keep(sender_->push_sgrid(b, std::move(r), node_flags, std::move(faces), align, std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_elevation_grid(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                                   std::optional<tev_geometry::RegionFlags> r,
                                                   std::optional<tev_geometry::ElevationValues> e,
                                                   tev_geometry::AttributeList a,
                                                   std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    return keep(sender_->push_elevation_grid(b, o, std::move(r), std::move(e), std::move(a), std::move(p)));
}

template <typename Family>
auto SenderCollection<Family>::push_segy2d(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p)
    -> PartResult {
    pass_overrides();
    return keep(sender_->push_segy2d(std::move(a), std::move(p)));
}
template <typename Family>
auto SenderCollection<Family>::push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                           std::optional<tev_geometry::RegionFlags> r,
                                           std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                           std::optional<tev_geometry::PropertyList> p) -> PartResult {
    pass_overrides();
    return keep(sender_->push_segy3d(b, o, std::move(r), std::move(e), std::move(a), std::move(p)));
}

template <typename Family>
asio::awaitable<Result<std::unique_ptr<tev_parsers::UploadCollection>>>
TransferTarget<Family>::open(tev_parsers::UploadMeta meta, tev_geometry::PropertyList columns) {
    // The metadata is carried over field by field, as the reader's type and the engine's type are
    // separate.
    GeometryMeta m;
    m.name = std::move(meta.name);
    m.origin = meta.origin;
    m.attributes = std::move(meta.attributes);
    m.temporal_z_axis = meta.temporal_z_axis;
    auto sender = co_await open_collection(*transfer_, std::move(m), std::move(columns));
    if (!sender) co_return std::unexpected(std::move(sender).error());
    // The collection takes ownership of the sender, so dropping the collection drops the open
    // upload with it.
    co_return std::make_unique<SenderCollection<Family>>(std::move(*sender));
}

// The member definitions are in this source file, so other translation units can link only against
// the families instantiated here.
template class SenderPart<CreateFamily>;
template class SenderPart<UpdateFamily>;
template class SenderCollection<CreateFamily>;
template class SenderCollection<UpdateFamily>;
template class TransferTarget<CreateFamily>;
template class TransferTarget<UpdateFamily>;

} // namespace tev_network::sending_geometry
