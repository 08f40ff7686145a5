// A received part in memory: every stream of the part drained side by
// side, then the geometry assembled.

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal.hpp"
#include "tev_network/receiving_geometry/joiner.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/guard.hpp"

namespace tev_network::receiving_geometry {

using tev_geometry::GeometryKind;
using tev_helper::Result;

namespace {

// Ceiling of 2^20 = 1,048,576 entries on memory reserved ahead of the data. The counts come from
// the header and are only a hint: 5,000,000 announced entries reserve 1,048,576, and the vector
// grows as the rest arrive.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 20;

// Already wrapped as unexpected, so a coroutine with any Result type can co_return it as it
// stands.
std::unexpected<tev_helper::Error> exhausted() {
    return tev_geometry::geometry_fail(tev_geometry::GeometryError(tev_geometry::geometry_error::StreamExhausted{}));
}

tev_geometry::MeshPropertyAlignment alignment_of(const PropertyColumnInfo& c) {
    return c.cell_aligned ? tev_geometry::MeshPropertyAlignment::Primitive : tev_geometry::MeshPropertyAlignment::Vertex;
}

// The stream is a by-value parameter, so it lives in the coroutine's frame and not in the
// caller's. `out` must stay valid until the task is joined. After an error it keeps the batches
// appended so far, which the caller then discards.
template <typename Stream, typename Item>
asio::awaitable<Result<void>> drain_items(Stream stream, std::vector<Item>* out) {
    for (;;) {
        auto batch = co_await stream.next_batch();
        if (!batch) co_return std::unexpected(std::move(batch.error()));
        // Two layers: the outer result holds a failure, an empty optional inside it means the
        // stream ended. A batch that is present but has no items does not end the loop.
        if (!*batch) co_return Result<void>{};
        out->insert(out->end(), (*batch)->begin(), (*batch)->end());
    }
}

asio::awaitable<Result<void>> drain_bytes(ByteStream stream, std::vector<std::uint8_t>* out) {
    for (;;) {
        auto c = co_await stream.next_chunk();
        if (!c) co_return std::unexpected(std::move(c.error()));
        if (!*c) co_return Result<void>{};
        out->insert(out->end(), (*c)->begin(), (*c)->end());
    }
}

asio::awaitable<Result<void>> drain_column(PropertyValueStream stream, tev_geometry::PropertyData* out) {
    // Awaiting here, instead of handing the awaitable on, keeps `stream` alive in this frame until
    // drain_into has finished with it.
    co_return co_await stream.drain_into(*out);
}

} // namespace

namespace {

// What a part's streams held once drained, before it is made a geometry.
struct DrainedPart {
    // Same order as State::properties; column k is filled by the stream taken from property slot
    // k.
    tev_geometry::PropertyList columns;
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<tev_geometry::LineSegment> segments;
    std::vector<tev_geometry::Tetrahedron> tetrahedra;
    std::vector<std::uint8_t> region_bytes, node_bytes;
    std::vector<tev_geometry::FullSplitNode> split_nodes;
    // faces[k] holds the cells of the split face described by grid->split_faces[k].
    std::vector<std::vector<CellFace>> faces;
    // An empty optional is an entry without an elevation; it still takes its place, so later
    // values keep their positions.
    std::vector<std::optional<double>> elevation;
};

// The part of kind s.kind made of what its streams held.
Result<tev_geometry::BufferedGeometry> assemble_part(const ReceivingGeometry::State& s, DrainedPart d) {
    // A copy, since the state is only read here; the drained columns then replace whatever
    // property list the metadata had.
    tev_geometry::CommonData common = s.metadata;
    common.properties = std::move(d.columns);
    using tev_geometry::BufferedGeometry;
    switch (s.kind) {
    case GeometryKind::PointSet:
        return BufferedGeometry::make<GeometryKind::PointSet>(
            tev_geometry::BufferedPointSet{std::move(common), std::move(d.points)});
    case GeometryKind::Tin:
        return BufferedGeometry::make<GeometryKind::Tin>(
            tev_geometry::TinMesh::from_parts(std::move(common), std::move(d.points), std::move(d.triangles)));
    case GeometryKind::Tetrahedral:
        return BufferedGeometry::make<GeometryKind::Tetrahedral>(
            tev_geometry::TetraMesh::from_parts(std::move(common), std::move(d.points), std::move(d.tetrahedra)));
    case GeometryKind::MultiLine:
        return BufferedGeometry::make<GeometryKind::MultiLine>(
            tev_geometry::LineMesh::from_parts(std::move(common), std::move(d.points), std::move(d.segments)));
    // Same line mesh as MultiLine; only the kind tag differs.
    case GeometryKind::Segy2D:
        return BufferedGeometry::make<GeometryKind::Segy2D>(
            tev_geometry::LineMesh::from_parts(std::move(common), std::move(d.points), std::move(d.segments)));
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D: {
        std::optional<tev_geometry::RegionFlags> flags;
        // The flags described in the state decide, not the bytes: they are copied and the drained
        // bytes appended. Without them the region stays unset, whatever was received. These cases
        // rely on s.grid being set.
        if (s.grid->region_flags) {
            flags = *s.grid->region_flags;
            flags->append_flag_data(std::move(d.region_bytes));
        }
        std::optional<tev_geometry::ElevationValues> values;
        // Set even if the stream carried nothing: has_elevation with zero entries gives an empty
        // value list, not an absent one.
        if (s.grid->has_elevation) {
            values.emplace();
            values->values.reserve(d.elevation.size());
            for (const auto& v : d.elevation) values->push(v);
        }
        auto grid = tev_geometry::BufferedVoxet{std::move(common), s.grid->bounds, s.grid->orientation,
                                                std::move(flags), std::move(values)};
        // The grid is built once for three kinds and moved into exactly one of them, the kind
        // being all that tells them apart.
        if (s.kind == GeometryKind::Voxet) return BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid));
        if (s.kind == GeometryKind::ElevationGrid)
            return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(grid));
        return BufferedGeometry::make<GeometryKind::Segy3D>(std::move(grid));
    }
    case GeometryKind::SGrid: {
        std::optional<tev_geometry::RegionFlags> flags;
        if (s.grid->region_flags) {
            flags = *s.grid->region_flags;
            flags->append_flag_data(std::move(d.region_bytes));
        }
        std::vector<tev_geometry::BufferedSplitFace> split_faces;
        // Pairs by index, so the grid must describe at least as many split faces as there were
        // cell face streams.
        for (std::size_t k = 0; k < d.faces.size(); ++k) {
            auto f = tev_geometry::BufferedSplitFace::with_capacity(s.grid->split_faces[k].sided,
                                                                    s.grid->split_faces[k].name, d.faces[k].size());
            for (const auto& c : d.faces[k]) {
                // Index and orientation go into parallel lists; pushing one without the other
                // would shift all later cells of the face.
                f.cell_indices.push(c.cell_index);
                f.cell_orientations.push(c.orientation);
            }
            split_faces.push_back(std::move(f));
        }
        // An element size of 0 means no node flags: the bytes drained for them are then left out
        // of the geometry.
        const bool with_node_flags = s.grid->node_flags_esize > 0;
        auto grid = tev_geometry::BufferedSGrid::create(std::move(common), s.grid->bounds, std::move(d.points),
                                                        std::move(flags), with_node_flags, {}, std::move(split_faces),
                                                        s.grid->prop_alignment);
        // Unlike the other kinds, creating an SGrid can fail here, and its error becomes the
        // part's error.
        if (!grid) return std::unexpected(std::move(grid.error()));
        if (with_node_flags) {
            grid->flags = tev_geometry::BufferedNodeFlags{s.grid->node_flags_esize,
                                                          tev_geometry::SharedBytes(std::move(d.node_bytes))};
        }
        grid->split_nodes.reserve(d.split_nodes.size());
        for (auto& n : d.split_nodes) grid->split_nodes.push(n);
        return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
    }
    // Profile and SubdividedGeometry end up here: they are made of parts and are not themselves a
    // part.
    default: break;
    }
    return tev_helper::failf("Cannot receive a part of kind {}", tev_geometry::kind_name(s.kind));
}

} // namespace

// Works in three phases: take the streams, spawn one drain task per stream, join and assemble. The
// tasks write through raw pointers into `d`, which lives in this frame, so nothing between the
// first spawn and the join may return early. `s` must outlive the whole call.
asio::awaitable<Result<tev_geometry::BufferedGeometry>> buffer_part(ReceivingGeometry::State& s) {
    const auto ex = co_await asio::this_coro::executor;
    Joiner j(ex);
    // Every slot is taken before anything is awaited, so a slot taken by a
    // writer before fails at once.
    DrainedPart d;
    // Sized before the tasks start, because they keep pointers to its elements and a later resize
    // would move them.
    d.faces.resize(s.cell_faces.size());
    tev_geometry::PropertyList& columns = d.columns;
    std::vector<PropertyValueStream> column_streams;
    for (std::size_t k = 0; k < s.properties.size(); ++k) {
        const auto& info = s.properties[k];
        auto r = s.property_slots[k].take();
        // Take gives nothing when the slot was emptied before. Streams already taken by this call
        // are not put back; they are dropped with the frame.
        if (!r) co_return exhausted();
        column_streams.emplace_back(std::move(*r), info.type);
        columns.push_back(tev_geometry::Property{tev_geometry::RawProperty::new_empty(info.type, info.name),
                                                 alignment_of(info)});
        if (info.expected_len) columns.back().raw.reserve(std::min(*info.expected_len, kMaxReserve));
    }

    // Kinds whose geometry includes explicit points. For them a missing points slot counts as
    // exhausted, just like one already taken; the other grids get their shape from bounds and
    // orientation.
    const bool has_points = s.kind == GeometryKind::PointSet || s.kind == GeometryKind::Tin ||
                            s.kind == GeometryKind::MultiLine || s.kind == GeometryKind::Tetrahedral ||
                            s.kind == GeometryKind::Segy2D || s.kind == GeometryKind::SGrid;
    std::optional<PointStream> point_stream;
    if (has_points) {
        auto r = s.points ? s.points->take() : std::nullopt;
        if (!r) co_return exhausted();
        point_stream.emplace(std::move(*r));
    }
    std::optional<MessageReceiver<::PrimitiveBuffer>> prims;
    // Here the slot's presence decides, not the kind; the element type is chosen only when the
    // task is spawned.
    if (s.primitives) {
        prims = s.primitives->take();
        if (!prims) co_return exhausted();
    }
    std::optional<ByteStream> region, node;
    std::optional<SplitNodeStream> split;
    std::vector<CellFaceStream> face_streams;
    std::optional<ElevationStream> elevation_stream;
    if (s.region_flags) {
        auto r = s.region_flags->take();
        if (!r) co_return exhausted();
        region.emplace(std::move(*r));
    }
    if (s.kind == GeometryKind::SGrid) {
        // An SGrid needs this slot even if its node flag element size is 0; the stream is drained
        // all the same.
        auto n = s.node_flags ? s.node_flags->take() : std::nullopt;
        if (!n) co_return exhausted();
        node.emplace(std::move(*n));
        auto sp = s.split_nodes ? s.split_nodes->take() : std::nullopt;
        if (!sp) co_return exhausted();
        split.emplace(std::move(*sp));
        for (auto& slot : s.cell_faces) {
            auto f = slot.take();
            if (!f) co_return exhausted();
            face_streams.emplace_back(std::move(*f));
        }
    }
    // An SGrid is left out because its assembly has no place for elevation values.
    if (s.grid && s.grid->has_elevation && s.kind != GeometryKind::SGrid) {
        auto e = s.elevation ? s.elevation->take() : std::nullopt;
        if (!e) co_return tev_helper::fail("No values found for elevation.");
        elevation_stream.emplace(std::move(*e));
    }

    // All columns have been added by now, so the address of columns[k] stays fixed while its task
    // writes to it. The lambda is mutable because it moves its captured stream into the coroutine.
    for (std::size_t k = 0; k < column_streams.size(); ++k)
        j.spawn([st = std::move(column_streams[k]), col = &columns[k].data()]() mutable {
            return drain_column(std::move(st), col);
        });
    if (point_stream) {
        if (s.kind == GeometryKind::SGrid && s.grid) {
            // The count may be absent, and then nothing is reserved. A grid of 3,000,000 nodes
            // reserves 1,048,576 points.
            if (auto n = s.grid->bounds.count()) d.points.reserve(std::min(*n, kMaxReserve));
        }
        j.spawn([st = std::move(*point_stream), out = &d.points]() mutable { return drain_items(std::move(st), out); });
    }
    // The messages are still raw here; wrapping them in a typed stream fixes how they are read.
    // The last branch serves MultiLine and Segy2D.
    if (prims) {
        if (s.kind == GeometryKind::Tin)
            j.spawn([st = PrimitiveStream<tev_geometry::Triangle>(std::move(*prims)), out = &d.triangles]() mutable {
                return drain_items(std::move(st), out);
            });
        else if (s.kind == GeometryKind::Tetrahedral)
            j.spawn([st = PrimitiveStream<tev_geometry::Tetrahedron>(std::move(*prims)), out = &d.tetrahedra]() mutable {
                return drain_items(std::move(st), out);
            });
        else
            j.spawn([st = PrimitiveStream<tev_geometry::LineSegment>(std::move(*prims)), out = &d.segments]() mutable {
                return drain_items(std::move(st), out);
            });
    }
    if (region) {
        j.spawn([st = std::move(*region), out = &d.region_bytes]() mutable { return drain_bytes(std::move(st), out); });
    }
    if (node) {
        j.spawn([st = std::move(*node), out = &d.node_bytes]() mutable { return drain_bytes(std::move(st), out); });
    }
    if (split) {
        j.spawn([st = std::move(*split), out = &d.split_nodes]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            // This lambda is itself a coroutine, so its capture lives in the functor, not in the
            // frame. Moving the stream into a local drops it when the coroutine ends, before the
            // Joiner records the result.
            for (;;) {
                auto n = co_await stream.next();
                if (!n) co_return std::unexpected(std::move(n.error()));
                if (!*n) co_return Result<void>{};
                out->push_back(**n);
            }
        });
    }
    for (std::size_t k = 0; k < face_streams.size(); ++k) {
        j.spawn([st = std::move(face_streams[k]), out = &d.faces[k]]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            for (;;) {
                auto c = co_await stream.next();
                if (!c) co_return std::unexpected(std::move(c.error()));
                if (!*c) co_return Result<void>{};
                out->push_back(**c);
            }
        });
    }
    if (elevation_stream) {
        j.spawn([st = std::move(*elevation_stream), out = &d.elevation]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            for (;;) {
                auto v = co_await stream.next();
                if (!v) co_return std::unexpected(std::move(v.error()));
                if (!*v) co_return Result<void>{};
                // Only an empty *v ends the stream; **v is the entry itself.
                out->push_back(**v);
            }
        });
    }
    // Streams this geometry never reads are dropped: data for them fails
    // the download ("channel closed").
    s.elevation.reset();
    // Waits for all tasks even when one has failed, so no task still writes to `d` once this
    // returns, whether `d` is then destroyed or moved from.
    auto joined = co_await j.join();
    if (!joined) co_return std::unexpected(std::move(joined.error()));

    co_return assemble_part(s, std::move(d));
}

// ---------------------------------------------------- a whole feature

asio::awaitable<Result<tev_geometry::BufferedGeometry>> FeatureDownload::into_buffered_geometry() {
    // Control runs in three steps: start a task per arriving part, wait for the tasks in arrival
    // order, then ask how the download itself ended. Only then is an error chosen or the geometry
    // returned.
    const auto ex = co_await asio::this_coro::executor;
    // Each part is buffered in a task of its own as soon as it arrives.
    struct Slot {
        // Capacity 1 lets the task leave its signal and finish even when nobody is waiting yet.
        explicit Slot(const asio::any_io_executor& e) : ch(e, 1) {}
        std::optional<Result<tev_geometry::BufferedGeometry>> result;
        asio::experimental::concurrent_channel<void(std::error_code, bool)> ch;
    };
    std::vector<std::shared_ptr<Slot>> slots;
    // Kept instead of returned at once, since a part's own failure may be the cause and is known
    // only after its task ends.
    std::optional<tev_helper::Error> parts_error;
    for (;;) {
        auto part = co_await parts_.next_part();
        if (!part) {
            parts_error = std::move(part.error());
            break;
        }
        if (!*part) break;
        auto slot = std::make_shared<Slot>(ex);
        slots.push_back(slot);
        // The task shares ownership of its slot, so it can still write its result if this method
        // has already returned after a refused part.
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Slot> sl, ReceivingGeometry g) -> asio::awaitable<void> {
                try {
                    sl->result = co_await std::move(g).into_buffered_geometry();
                } catch (...) {
                    // An exception that got past this point would skip the send below, and the
                    // wait for this slot would never end.
                    sl->result = std::unexpected(tev_helper::error_of_exception(std::current_exception()));
                }
                // Sent after the result is stored: the receiver reads the result as soon as this
                // signal arrives.
                sl->ch.try_send(std::error_code{}, true);
            }(slot, std::move(**part)),
            asio::detached);
    }
    if (parts_error && parts_.part_refused()) {
        // The parts after the refused one would wait for a reader forever.
        co_await cancel();
        co_return std::unexpected(std::move(*parts_error));
    }
    std::vector<tev_geometry::BufferedGeometry> geometries;
    std::optional<tev_helper::Error> part_error;
    // Waits for all slots even after an error. Geometries keep the order of arrival, and the error
    // kept is the first by part, not by time: if part 2 fails and later part 0 does too, part 0's
    // error is returned.
    for (auto& sl : slots) {
        std::error_code ec;
        co_await sl->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (*sl->result) geometries.push_back(std::move(**sl->result));
        else if (!part_error) part_error = std::move(sl->result->error());
    }
    // The feature is complete only when the consumer ended cleanly. A
    // part's own error comes first: when a reader refuses a message, the
    // consumer only sees its channel close.
    auto end = co_await outcome();
    if (part_error) co_return std::unexpected(std::move(*part_error));
    if (parts_error) co_return std::unexpected(std::move(*parts_error));
    if (!end) co_return std::unexpected(std::move(end.error()));
    const auto& meta = parts_.meta();
    if (!parts_.is_collection()) {
        // A plain feature needs exactly one geometry; none or two both fail. A collection has no
        // such check here, so one without parts becomes an empty collection.
        if (geometries.size() != 1) co_return tev_helper::fail("Stream ended before we received all subparts");
        co_return std::move(geometries.front());
    }
    tev_geometry::ReadableSubdividedGeometry collection{meta.metadata, std::move(geometries)};
    // Any collection kind other than Profile is returned as a SubdividedGeometry.
    if (meta.kind == GeometryKind::Profile)
        co_return tev_geometry::BufferedGeometry::make<GeometryKind::Profile>(std::move(collection));
    co_return tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(collection));
}

} // namespace tev_network::receiving_geometry
