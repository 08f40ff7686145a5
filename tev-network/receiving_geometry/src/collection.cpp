// The consumer task of a download: headers become parts (handed to the
// caller at once), buffers are checked and routed into their part's
// channels, footers check each part against its header.

#include <algorithm>
#include <map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/guard.hpp"
#include "tev_network/convert_helper.hpp"
#include "tev_network/receiving_geometry/joiner.hpp"
#include "tev_network/receiving_geometry/property.hpp"

namespace tev_network::receiving_geometry {

using detail::Channel;
using detail::Download;
using detail::PartState;
using tev_geometry::GeometryKind;
using tev_helper::Error;
using tev_helper::Result;

namespace {

constexpr const char* kTarget = "tev_network::receiving_geometry";
constexpr const char* kClosedText = "Stream should be closed, because there was already an footer";
// Reservations from a header's counts never exceed this many items: a
// header is outside input, the data proves itself as it arrives.
constexpr std::uint64_t kMaxCollectionReserve = std::uint64_t{1} << 20;

// A PartId is raw bytes, so a length other than 16 is no id at all and gives nullopt. Callers
// decide what that means: header(), footer() and addressed() refuse the message, while make_part
// just leaves the id at its zeros.
std::optional<PartId> id_of(const std::string& bytes) {
    if (bytes.size() != 16) return std::nullopt;
    PartId id{};
    std::memcpy(id.data(), bytes.data(), 16);
    return id;
}

Error uuid_error(std::size_t n) { return Error(fmt::format("invalid length: expected 16 bytes, found {}", n)); }

// The four kinds that carry points plus primitives. make_part opens a primitive channel for
// exactly these, and item() refuses primitive buffers for the rest because their channel is null.
bool is_mesh(GeometryKind k) {
    return k == GeometryKind::Tin || k == GeometryKind::MultiLine || k == GeometryKind::Tetrahedral ||
           k == GeometryKind::Segy2D;
}
// The regular grids, which send no points of their own. SGrid is left out on purpose: it has grid
// extras like these but also carries points, node flags and split faces, so the code names it
// separately wherever both are meant.
bool is_grid(GeometryKind k) {
    return k == GeometryKind::Voxet || k == GeometryKind::ElevationGrid || k == GeometryKind::Segy3D;
}
// Indices per primitive: 3 for Tin, 4 for Tetrahedral, 2 for the line kinds. The 2 is also the
// answer for kinds without primitives, so ask only after the primitive channel was found to exist.
std::size_t arity(GeometryKind k) {
    return k == GeometryKind::Tin ? 3 : k == GeometryKind::Tetrahedral ? 4 : 2;
}

// Checked products of the node extents of a grid header.
struct GridCounts {
    // Upper minus lower bound along each axis. The first two also give the number of elevation
    // values a grid must bring.
    std::array<std::uint64_t, 3> extents{};
    std::uint64_t nodes = 0;
    std::uint64_t cells = 0;
};

// Gives nullopt instead of a wrapped product, so 2^32 times 2^32 is refused rather than becoming
// 0. Sizes taken from a header go through here before anything is compared with them.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The capacity is raised to at least 1. With 0 a channel buffers nothing, and a try_send would
// succeed only while a receiver is already waiting. The capacity counts messages, not bytes.
template <typename M>
std::shared_ptr<Channel<M>> make_channel(const Download& d) {
    return std::make_shared<Channel<M>>(d.executor, std::max<std::size_t>(d.options.channel_capacity, 1));
}

// The consumer's side of one part.
struct Sink {
    std::size_t number = 0;
    PartId id{};
    GeometryKind kind = GeometryKind::PointSet;
    // Number, kind and name of the part, put before the errors made by err(). It is fixed when the
    // part is made, so it can be used at any time later.
    std::string label;
    // The part as the writers' checks name it: its own name, else its place.
    std::string part_name;
    // Shared with every receiver of this part. close_part sets its finished flag here, and the
    // receivers hold the same object.
    std::shared_ptr<PartState> state;
    // What register_part returned for this part; close_part hands it back to unregister_part.
    std::uint64_t key = 0;
    // Set once the footer was accepted. The sink stays in the map afterwards, so a late buffer, a
    // second footer or a reused id is still recognised.
    bool closed = false;

    // A null channel means that this kind of part has no such stream, and item() relies on it to
    // refuse messages that do not fit. After release() they are all null, which is why closed has
    // to be tested first.
    std::shared_ptr<Channel<::PointBuffer>> points;
    std::shared_ptr<Channel<::PrimitiveBuffer>> primitives;
    std::vector<std::shared_ptr<Channel<::PropertyBuffer>>> props;
    std::shared_ptr<Channel<::FlagsBuffer>> region;
    std::shared_ptr<Channel<::FlagsBuffer>> node;
    std::shared_ptr<Channel<::SplitNodeBuffer>> split;
    std::vector<std::shared_ptr<Channel<::CellFaceBuffer>>> faces;
    std::shared_ptr<Channel<::ElevationBuffer>> elevation;

    // Index k means the same column here, in props, in prop_entries and in the property slots of
    // the caller's State. Keep the four in step.
    std::vector<PropertyColumnInfo> columns;
    std::optional<GridInfo> grid;
    // Present exactly for the regular grids and SGrid. The split node and cell face checks read it
    // without a test, since only an SGrid gets that far.
    std::optional<GridCounts> counts;

    // Running totals over all buffers of the part. Only the largest index is kept, not the
    // primitives, so the check at the footer needs no memory for the mesh.
    std::uint64_t n_points = 0, n_primitives = 0, max_index = 0;
    // Tells "no index seen" from "largest index is 0". Without it a mesh with no points and no
    // primitives would fail the test 0 >= 0 at its footer.
    bool any_index = false;
    std::vector<std::uint64_t> prop_entries;
    std::uint64_t region_bytes = 0, node_bytes = 0, elevation_entries = 0;

    // One function per existing channel that shuts it. Each holds its own shared pointer, so it
    // still works after release() or after the sink is gone. Channels made after this call are not
    // covered, so call it when make_part is done.
    std::vector<std::function<void()>> closers() const {
        std::vector<std::function<void()>> out;
        auto add = [&](const auto& c) {
            if (c) out.push_back([c] { c->shut(); });
        };
        add(points);
        add(primitives);
        for (const auto& c : props) add(c);
        add(region);
        add(node);
        add(split);
        for (const auto& c : faces) add(c);
        add(elevation);
        return out;
    }
    // Drops the consumer's hold on the channels only. Receivers keep theirs, so messages still
    // waiting in a channel can be read after the part is closed. Totals, label and closed flag
    // stay.
    void release() {
        points.reset();
        primitives.reset();
        props.clear();
        region.reset();
        node.reset();
        split.reset();
        faces.clear();
        elevation.reset();
    }
    Error err(std::string_view check) const { return Error(fmt::format("{}: {}", label, check)); }
};

// Grid extras of a header: bounds in order, counts that fit.
Result<GridCounts> grid_counts(const Sink& s, const tev_geometry::GridBound& b) {
    GridCounts c;
    // Each axis is tested before its extent is taken. Equal bounds are allowed and give an extent
    // of 0, hence a grid without nodes.
    const std::array<std::int64_t, 3> lo{b.lower.x, b.lower.y, b.lower.z}, up{b.upper.x, b.upper.y, b.upper.z};
    for (int i = 0; i < 3; ++i) {
        if (up[i] < lo[i])
            return std::unexpected(s.err(fmt::format("inverted grid bounds (lower {} {} {}, upper {} {} {})", lo[0],
                                                     lo[1], lo[2], up[0], up[1], up[2])));
        // Subtracting as unsigned gives the right span even where the signed difference would
        // overflow. Lower -2 and upper 3 give 5, and the full signed range still fits into 64
        // bits.
        c.extents[i] = static_cast<std::uint64_t>(up[i]) - static_cast<std::uint64_t>(lo[i]);
    }
    // Both steps are checked, so later code may multiply the first two extents, or all three,
    // without a further test. check_part_end does so for the elevation count.
    auto n = mul(c.extents[0], c.extents[1]);
    if (n) n = mul(*n, c.extents[2]);
    if (!n) return std::unexpected(s.err("grid too large"));
    c.nodes = *n;
    if (s.kind == GeometryKind::SGrid) {
        // A structured grid's bounds count nodes: n nodes along an axis
        // span n − 1 cells.
        std::uint64_t cells = 1;
        // Extents 3, 4, 5 are 60 nodes and 2 * 3 * 4 = 24 cells. An axis with a single node makes
        // the count 0, and the test for 0 keeps x - 1 from wrapping. No overflow check is needed,
        // as each factor is at most the extent already multiplied above.
        for (auto x : c.extents) cells *= x > 0 ? x - 1 : 0;
        c.cells = cells;
    } else {
        // A regular grid's bounds count samples, and every sample is one
        // cell: region flags and columns of either alignment hold one
        // entry per sample.
        c.cells = c.nodes;
    }
    return c;
}

// Copies the extras as they are and judges nothing: bounds are checked by grid_counts, alignments
// by make_part and byte totals by check_part_end.
GridInfo grid_info_of(const ::GridExtras& g) {
    GridInfo info;
    const auto& b = g.bounds();
    info.bounds = {{b.lower().u(), b.lower().v(), b.lower().w()}, {b.upper().u(), b.upper().v(), b.upper().w()}};
    const auto& o = g.orientation();
    info.orientation = {{o.du().x(), o.du().y(), o.du().z()},
                        {o.dv().x(), o.dv().y(), o.dv().z()},
                        {o.dw().x(), o.dw().y(), o.dw().z()}};
    // Left unset when the header has no region flags. item() then refuses region flag buffers, and
    // take_region_flags answers with nothing.
    if (g.has_region_flags_header()) {
        const auto& r = g.region_flags_header();
        tev_geometry::RegionFlags flags;
        flags.flag_esize = r.flag_esize();
        flags.flag_offset = r.flag_offset();
        flags.flag_bit_length = r.flag_bit_length();
        for (const auto& reg : r.regions()) flags.regions.push_back({reg.region_name(), reg.position()});
        info.region_flags = std::move(flags);
    }
    info.has_elevation = g.has_elevation();
    info.node_flags_esize = g.node_flags_esize();
    // The order matters: the position of a face in this list is the face_number its buffers use
    // later.
    for (const auto& f : g.split_faces_metadata()) info.split_faces.push_back({f.face_name(), f.sided(), f.len()});
    // Any value other than CellAligned is read as point alignment.
    info.prop_alignment = g.sgrid_prop_alignment() == ::PropertyAlignment_CellAligned
                              ? tev_geometry::GridPropertyAlignment::Cell
                              : tev_geometry::GridPropertyAlignment::Point;
    return info;
}

using PartPair = std::pair<std::shared_ptr<ReceivingGeometry::State>, std::unique_ptr<Sink>>;

// Both halves of one part from its header. `kind` is already decided.
Result<PartPair> make_part(Download& d, const Header& h, GeometryKind kind, std::size_t number) {
    // The sink stays with the consumer and the state goes to the caller. They meet only in the
    // channels and in the shared PartState, so neither needs the other to stay alive. On any early
    // return both are dropped before the part was registered or handed out.
    auto sink = std::make_unique<Sink>();
    sink->number = number;
    sink->kind = kind;
    sink->label = fmt::format("part {} ({} '{}')", number, tev_geometry::kind_name(kind), h.name());
    sink->part_name = h.name().empty() ? fmt::format("part {}", number) : h.name();
    auto state = std::make_shared<ReceivingGeometry::State>();
    state->kind = kind;
    state->header = h;
    // An id of another length is not refused here. Parts of a collection had theirs checked in
    // header(), and a lone geometry is never looked up by id.
    if (auto id = id_of(h.id())) state->id = *id;
    sink->id = state->id;
    auto common = common_of_header(h);
    if (!common) return tev_helper::failf("{}: {}", sink->label, common.error().message());
    state->metadata = std::move(*common);
    state->part = std::make_shared<PartState>();
    state->part->label = sink->label;
    sink->state = state->part;

    // The extras come first because the columns and channels below depend on them: the node count
    // goes into each column, and has_elevation and the split faces decide which channels exist.
    if (is_grid(kind) || kind == GeometryKind::SGrid) {
        if (!h.has_grid_extras())
            return tev_helper::fail(kind == GeometryKind::SGrid ? "Tried to create an SGrid without grid extras"
                                                                : "Tried to create a voxet without grid extras");
        sink->grid = grid_info_of(h.grid_extras());
        auto counts = grid_counts(*sink, sink->grid->bounds);
        if (!counts) return std::unexpected(std::move(counts.error()));
        sink->counts = *counts;
    }
    std::optional<std::uint64_t> expected;
    if (sink->counts) expected = sink->counts->nodes;
    for (const auto& p : h.properties()) {
        PropertyColumnInfo info;
        info.name = p.name();
        info.type = property::property_type_of_tpe(static_cast<int>(p.tpe()));
        info.cell_aligned = p.kind() == ::FeaturePropertyKindProto_Primitive;
        info.expected_len = expected;
        sink->columns.push_back(std::move(info));
    }
    // An SGrid states one alignment for all its columns, and every column must agree with it. With
    // cell alignment in the extras, one column of another kind refuses the whole part. Regular
    // grids need no such test, as their cell and node counts are equal.
    if (kind == GeometryKind::SGrid) {
        const bool cell = sink->grid->prop_alignment == tev_geometry::GridPropertyAlignment::Cell;
        for (const auto& c : sink->columns)
            if (c.cell_aligned != cell)
                return tev_helper::fail("Expected SGrid property alignment does not match property alignments.");
    }

    auto part = state->part;
    // Each column gets a channel of its own, so a reader can follow one column without taking
    // messages of another. The sink holds the sending side, the slot the receiving side of the
    // same channel.
    for (std::size_t k = 0; k < sink->columns.size(); ++k) {
        auto c = make_channel<::PropertyBuffer>(d);
        sink->props.push_back(c);
        state->property_slots.emplace_back(MessageReceiver<::PropertyBuffer>(c, part));
    }
    sink->prop_entries.assign(sink->columns.size(), 0);
    if (kind == GeometryKind::PointSet || is_mesh(kind) || kind == GeometryKind::SGrid) {
        sink->points = make_channel<::PointBuffer>(d);
        state->points.emplace(MessageReceiver<::PointBuffer>(sink->points, part));
    }
    if (is_mesh(kind)) {
        sink->primitives = make_channel<::PrimitiveBuffer>(d);
        state->primitives.emplace(MessageReceiver<::PrimitiveBuffer>(sink->primitives, part));
    }
    // The region channel exists for every grid, even one whose header has no region flags. Such a
    // grid refuses the buffers in item() instead, and its stream simply ends empty.
    if (is_grid(kind) || kind == GeometryKind::SGrid) {
        sink->region = make_channel<::FlagsBuffer>(d);
        state->region_flags.emplace(MessageReceiver<::FlagsBuffer>(sink->region, part));
    }
    if (is_grid(kind) && sink->grid->has_elevation) {
        sink->elevation = make_channel<::ElevationBuffer>(d);
        state->elevation.emplace(MessageReceiver<::ElevationBuffer>(sink->elevation, part));
    }
    if (kind == GeometryKind::SGrid) {
        sink->node = make_channel<::FlagsBuffer>(d);
        state->node_flags.emplace(MessageReceiver<::FlagsBuffer>(sink->node, part));
        sink->split = make_channel<::SplitNodeBuffer>(d);
        state->split_nodes.emplace(MessageReceiver<::SplitNodeBuffer>(sink->split, part));
        // One channel per split face in header order, so that face_number can index faces and
        // cell_faces directly.
        for (std::size_t k = 0; k < sink->grid->split_faces.size(); ++k) {
            auto c = make_channel<::CellFaceBuffer>(d);
            sink->faces.push_back(c);
            state->cell_faces.emplace_back(MessageReceiver<::CellFaceBuffer>(c, part));
        }
    }
    // Copied, not moved: the sink still needs its columns and grid for the checks on each buffer
    // and at the footer.
    state->properties = sink->columns;
    state->grid = sink->grid;
    return PartPair{std::move(state), std::move(sink)};
}

// Checks of a part at its footer: counts against the header, indices
// against the vertices.
Result<void> check_part_end(const Sink& s) {
    // The text every writer gives such an element in memory: the download
    // refuses it in the one way on every road.
    if (s.any_index && s.max_index >= s.n_points)
        return tev_helper::failf("{}: An element refers to point {} of {}", s.part_name, s.max_index, s.n_points);
    // For kinds without a grid the totals received are the measure: a column needs one value per
    // point or per primitive. A point set has no primitives, so a cell-aligned column on it must
    // be empty. Grids replace both numbers with those of the header.
    std::uint64_t nodes = s.n_points, cells = s.n_primitives;
    if (s.counts) {
        const auto& c = *s.counts;
        const auto& g = *s.grid;
        nodes = c.nodes;
        cells = c.cells;
        if (s.kind == GeometryKind::SGrid && s.n_points != nodes)
            return std::unexpected(s.err(fmt::format("{} points for an SGrid of {} nodes", s.n_points, nodes)));
        // A region-flags header without any bytes is a grid whose flags
        // carry names only; bytes must cover every cell.
        if (g.region_flags && s.region_bytes != 0) {
            // With 24 cells of 2 bytes exactly 48 bytes must have come. A product that overflows
            // can match no total and is refused too.
            auto want = mul(cells, g.region_flags->flag_esize);
            if (!want || s.region_bytes != *want)
                return std::unexpected(s.err(fmt::format("{} region flag bytes for {} cells of {} bytes",
                                                         s.region_bytes, cells, g.region_flags->flag_esize)));
        }
        // Unlike region flags, node flags may not be left out: once the header gives them a size
        // above 0, every node needs its bytes, and a grid with nodes but no node flag bytes fails
        // here.
        if (s.kind == GeometryKind::SGrid && g.node_flags_esize > 0) {
            auto want = mul(nodes, g.node_flags_esize);
            if (!want || s.node_bytes != *want)
                return std::unexpected(s.err(fmt::format("{} node flag bytes for {} nodes of {} bytes", s.node_bytes,
                                                         nodes, g.node_flags_esize)));
        }
        // One value per node of the horizontal layer, whatever the third extent is: extents 3, 4,
        // 5 need 12 values. The product fits, since grid_counts has checked it.
        if (g.has_elevation && s.elevation_entries != c.extents[0] * c.extents[1])
            return std::unexpected(s.err(fmt::format("{} elevation values for {} horizontal nodes",
                                                     s.elevation_entries, c.extents[0] * c.extents[1])));
    }
    for (std::size_t k = 0; k < s.columns.size(); ++k) {
        const bool per_cell = s.columns[k].cell_aligned;
        const auto want = per_cell ? cells : nodes;
        // A short column is every road's one refusal of it, the text the
        // writers give a short column in memory: a writer fed by the stream
        // never finishes a file from it, and the download takes away what
        // it began.
        if (s.prop_entries[k] < want)
            return tev_helper::failf("{}: column {} holds {} values, the geometry needs {}", s.part_name,
                                     s.columns[k].name, s.prop_entries[k], want);
        // Only a column that is too long gets this far, as the short one returned above.
        if (s.prop_entries[k] != want)
            return std::unexpected(s.err(fmt::format("property '{}' has {} entries for {} {}", s.columns[k].name,
                                                     s.prop_entries[k], want, per_cell ? "cells" : "vertices")));
    }
    return {};
}

// The consumer's whole state.
struct Top {
    // False for a lone geometry, which lives in single while parts stays empty. addressed() and
    // footer() choose their way by this flag.
    bool collection = false;
    PartId collection_id{};
    // The part count from the collection's header, if it gave one. header() refuses a part beyond
    // it and footer() refuses a missing one; without it any number of parts is accepted.
    std::optional<std::uint64_t> announced;
    GeometryKind collection_kind = GeometryKind::SubdividedGeometry;
    // Owns every part seen so far, open or closed. The sinks sit behind unique_ptr, so a Sink
    // reference stays valid while further parts are added.
    std::map<PartId, std::unique_ptr<Sink>> parts;
    std::unique_ptr<Sink> single;
    std::size_t part_count = 0;
    // Set by the footer that ends the whole stream. From then on each further header, buffer or
    // footer is an error, and only the end of the source is accepted.
    bool closed = false;
    std::optional<std::string> footer_msg;
};

class Consumer {
public:
    Consumer(std::shared_ptr<Download> d, std::unique_ptr<ItemSource> source, std::unique_ptr<Top> top)
        : d_(std::move(d)), source_(std::move(source)), top_(std::move(top)) {}

    asio::awaitable<void> run();

private:
    // Hands one buffer to the part's reader and waits while the channel is full. That wait also
    // stops the reading of the stream, so one slow reader holds back all parts. Memory stays
    // bounded this way, and the Holder below exists because of it.
    template <typename M>
    asio::awaitable<Result<void>> send(Sink& s, const std::shared_ptr<Channel<M>>& c, M m) {
        // A refused download is read on for its headers only.
        if (d_->discarding) co_return Result<void>{};
        std::error_code ec;
        std::optional<M> item(std::move(m));
        const std::error_code no_error;
        co_await c->ch.async_send(no_error, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A send that was already waiting when the rest began to be discarded ends with an
            // error as its channel is shut. That is not a failure of the download, so the flag is
            // tested a second time.
            if (d_->discarding) co_return Result<void>{};
            std::lock_guard lock(d_->mutex);
            // The reason the whole download failed goes before the reader's: when a failure or a
            // cancel shut the channels, the caller should see that cause and not be told that a
            // reader gave up.
            if (d_->error) co_return std::unexpected(*d_->error);
            co_return std::unexpected(s.err(kReaderGaveUpText));
        }
        co_return Result<void>{};
    }
    // An empty optional marks the end of a stream, unlike a message that is merely empty. It takes
    // a place in the channel like any message, so this waits too while the channel is full. A null
    // channel is skipped, which lets close_part pass all of them without asking for the kind.
    template <typename M>
    asio::awaitable<void> send_end(const std::shared_ptr<Channel<M>>& c) {
        if (!c) co_return;
        std::error_code ec;
        std::optional<M> end;
        const std::error_code no_error;
        // A reader that dropped its stream does not need the end.
        co_await c->ch.async_send(no_error, std::move(end), asio::redirect_error(asio::use_awaitable, ec));
    }

    Result<Sink*> addressed(const std::string& id_bytes);
    asio::awaitable<Result<void>> item(::LoadFeatureStream m);
    asio::awaitable<Result<void>> header(const Header& h);
    asio::awaitable<Result<void>> footer(const ::Footer& f);
    asio::awaitable<Result<void>> close_part(Sink& s);

    std::shared_ptr<Download> d_;
    std::unique_ptr<ItemSource> source_;
    std::unique_ptr<Top> top_;
};

Result<Sink*> Consumer::addressed(const std::string& id_bytes) {
    if (top_->closed) return tev_helper::fail(kClosedText);
    // A lone geometry takes every buffer, whatever id it carries. Only in a collection does the id
    // decide, and there it must be valid, known and not yet closed.
    if (!top_->collection) return top_->single.get();
    auto id = id_of(id_bytes);
    if (!id) return std::unexpected(uuid_error(id_bytes.size()));
    auto it = top_->parts.find(*id);
    if (it == top_->parts.end()) return tev_helper::fail("Received a buffer before a header");
    if (it->second->closed) return std::unexpected(it->second->err(kClosedText));
    return it->second.get();
}

// The checks run from cheap to costly, and nothing is stored before make_part has succeeded, so a
// refused header leaves part_count and the map as they were.
asio::awaitable<Result<void>> Consumer::header(const Header& h) {
    if (!top_->collection || top_->closed) co_return tev_helper::fail("have no collection, but got another header");
    TEV_DEBUG(kTarget, "Received geometry header");
    // Counts from 1 and serves both the error texts and the announced limit. It becomes part_count
    // only after the part was made.
    const std::size_t number = top_->part_count + 1;
    auto id = id_of(h.id());
    if (!id) co_return tev_helper::failf("part {}: {}", number, uuid_error(h.id().size()).message());
    // The collection's own id is barred as well: footer() tells the collection's footer from a
    // part's footer by this id alone, so a part sharing it could never be closed.
    if (*id == top_->collection_id || top_->parts.count(*id))
        co_return tev_helper::failf("part {}: a part id used before", number);
    // The field is optional, but if present it must hold the same 16 raw bytes as the collection's
    // id. A value of another length differs as well.
    if (h.has_belongs_to() && h.belongs_to() != std::string(reinterpret_cast<const char*>(top_->collection_id.data()), 16))
        co_return tev_helper::failf("part {}: belongs to another collection", number);
    // If 3 parts were announced, the fourth header fails here at once and does not wait for the
    // footer.
    if (top_->announced && number > *top_->announced)
        co_return tev_helper::failf("part {}: more parts than the {} announced", number, *top_->announced);
    const int t = static_cast<int>(h.feature_type());
    GeometryKind kind;
    if (t == ::FeatureType_SubdividedGeometry) co_return tev_helper::fail("nested collections not supported");
    // A Profile inside a collection is read as a plain MultiLine, while one at the head of the
    // stream opens a collection (see receive_feature_stream). Passing it on as Profile would give
    // a part without points and primitives, as make_part opens those channels by kind.
    if (t == ::FeatureType_Profile) {
        kind = GeometryKind::MultiLine;
    } else {
        auto k = kind_of_feature_type(t);
        if (!k) co_return tev_helper::failf("part {}: {}", number, k.error().message());
        kind = *k;
    }
    auto pair = make_part(*d_, h, kind, number);
    if (!pair) co_return std::unexpected(std::move(pair.error()));
    auto& [state, sink] = *pair;
    top_->part_count = number;
    // The part is registered before the caller can see it, and closers() must run before the sink
    // is moved into the map below. The reference taken next remains good, because the move shifts
    // only the pointer.
    sink->key = d_->register_part(sink->state, sink->closers());
    Sink& s = *sink;
    top_->parts.emplace(*id, std::move(sink));
    // Handed out at once: the caller reads this part while later ones
    // are still on their way.
    std::error_code ec;
    std::optional<std::shared_ptr<ReceivingGeometry::State>> handed(state);
    const std::error_code no_error;
    // Waits when the caller has not yet fetched earlier parts, so the headers of later parts are
    // held back along with their data.
    co_await d_->parts.ch.async_send(no_error, std::move(handed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(s.err(kReaderGaveUpText));
    co_return Result<void>{};
}

// The order is: check, mark as finished, unregister, send the ends, let go. A part that fails its
// check gets no end marker, so its readers cannot take incomplete data for a whole stream. The
// ends wait for room, so a footer is done only when the readers have made enough of it.
asio::awaitable<Result<void>> Consumer::close_part(Sink& s) {
    auto checked = check_part_end(s);
    if (!checked) co_return checked;
    {
        std::lock_guard lock(s.state->mutex);
        s.state->finished = true;
    }
    d_->unregister_part(s.key);
    co_await send_end(s.points);
    co_await send_end(s.primitives);
    for (auto& c : s.props) co_await send_end(c);
    co_await send_end(s.region);
    co_await send_end(s.node);
    co_await send_end(s.split);
    for (auto& c : s.faces) co_await send_end(c);
    co_await send_end(s.elevation);
    s.release();
    s.closed = true;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Consumer::footer(const ::Footer& f) {
    if (top_->closed) co_return tev_helper::fail(kClosedText);
    // A lone geometry has one footer, which closes both the part and the stream; its id is not
    // looked at. In a collection each part needs its own footer first, and the collection's footer
    // comes last.
    if (!top_->collection) {
        auto r = co_await close_part(*top_->single);
        if (!r) co_return r;
    } else {
        auto id = id_of(f.id());
        if (!id) co_return std::unexpected(uuid_error(f.id().size()));
        if (*id != top_->collection_id) {
            auto it = top_->parts.find(*id);
            if (it == top_->parts.end())
                co_return tev_helper::fail("Neither the collection nor a geometry fits the provided footer id.");
            if (it->second->closed) co_return std::unexpected(it->second->err(kClosedText));
            // Returns here, since a part's footer leaves the collection open for further parts.
            co_return co_await close_part(*it->second);
        }
        for (const auto& [pid, s] : top_->parts)
            if (!s->closed) co_return std::unexpected(s->err("the collection footer came before this part's footer"));
        // Too many parts were already refused in header(), so after this test the number is
        // exactly the announced one.
        if (top_->announced && top_->part_count < *top_->announced)
            co_return tev_helper::fail("Stream ended before we received all subparts");
    }
    top_->closed = true;
    if (f.has_msg()) top_->footer_msg = f.msg();
    std::error_code ec;
    // The null state tells the receivers of parts that no more will come. They treat an empty
    // optional in the same way and put such a marker back after reading it.
    std::optional<std::shared_ptr<ReceivingGeometry::State>> no_more(nullptr);
    const std::error_code no_error;
    co_await d_->parts.ch.async_send(no_error, std::move(no_more), asio::redirect_error(asio::use_awaitable, ec));
    co_return Result<void>{};
}

// Takes the message by value so that the buffer can be moved out into its channel. In each case
// the checks and the counting come before that move, for the message is hollow afterwards.
// Counting also goes on while data is being discarded, so the footer checks still hold then.
asio::awaitable<Result<void>> Consumer::item(::LoadFeatureStream m) {
    using K = ::LoadFeatureStream;
    switch (m.msg_case()) {
    case K::kHeader: co_return co_await header(m.header());
    case K::kFooter: co_return co_await footer(m.footer());
    case K::kPointBuffer: {
        auto s = addressed(m.point_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        if (!p.points) co_return tev_helper::fail("Expect a voxet, but got a point buffer");
        p.n_points += static_cast<std::uint64_t>(m.point_buffer().points_size());
        auto item = std::move(*m.mutable_point_buffer());
        co_return co_await send(p, p.points, std::move(item));
    }
    case K::kPrimitiveBuffer: {
        auto s = addressed(m.primitive_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        // Three kinds of part have no primitives, and the text names what was expected instead;
        // the last one stands for all regular grids.
        if (!p.primitives) {
            if (p.kind == GeometryKind::PointSet) co_return tev_helper::fail("Expect a point set, but got a primitvie buffer");
            if (p.kind == GeometryKind::SGrid) co_return tev_helper::fail("Expect an SGrid, but got a primitvie buffer");
            co_return tev_helper::fail("Expect a voxet, but got a primitvie buffer");
        }
        const auto n = arity(p.kind);
        for (const auto& prim : m.primitive_buffer().primitives()) {
            if (static_cast<std::size_t>(prim.indices_size()) != n)
                co_return std::unexpected(p.err(fmt::format("a primitive with {} indices ({} expected)",
                                                            prim.indices_size(), n)));
            for (auto i : prim.indices()) {
                p.any_index = true;
                p.max_index = std::max<std::uint64_t>(p.max_index, i);
            }
        }
        p.n_primitives += static_cast<std::uint64_t>(m.primitive_buffer().primitives_size());
        auto item = std::move(*m.mutable_primitive_buffer());
        co_return co_await send(p, p.primitives, std::move(item));
    }
    case K::kPropertyBuffer: {
        auto s = addressed(m.property_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        const auto k = m.property_buffer().property_number();
        // The column number counts from 0 and comes from the stream, so it is tested before it
        // indexes props and prop_entries: with 2 columns, 0 and 1 are accepted.
        if (k >= p.props.size()) co_return tev_helper::fail("Got out of bound property message");
        p.prop_entries[k] += property::entry_count(m.property_buffer());
        auto item = std::move(*m.mutable_property_buffer());
        co_return co_await send(p, p.props[k], std::move(item));
    }
    case K::kFlagsBuffer: {
        auto s = addressed(m.flags_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        const int kind = m.flags_buffer().flag_kind();
        // Both flag streams use the same message: 1 goes to the region flags of any grid, 2 to the
        // node flags of an SGrid. Each also needs its size from the header, because otherwise the
        // footer could not compare the byte count.
        if (kind == 1) {
            if (!p.region) co_return tev_helper::fail("Expected a voxet or sgrid but got a pointset or mesh.");
            if (!p.grid->region_flags) co_return std::unexpected(p.err("region flags without a region-flags header"));
            p.region_bytes += m.flags_buffer().flag_data().size();
            auto item = std::move(*m.mutable_flags_buffer());
        co_return co_await send(p, p.region, std::move(item));
        }
        if (kind == 2) {
            if (!p.node) co_return tev_helper::fail("Expected a sgrid but got something else.");
            if (p.grid->node_flags_esize == 0) co_return std::unexpected(p.err("node flags without a node flag size"));
            p.node_bytes += m.flags_buffer().flag_data().size();
            auto item = std::move(*m.mutable_flags_buffer());
        co_return co_await send(p, p.node, std::move(item));
        }
        co_return tev_helper::failf("Unknown flag kind {}", kind);
    }
    case K::kSplitNodeBuffer: {
        auto s = addressed(m.split_node_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        if (!p.split) co_return tev_helper::fail("Expected a sgrid but got something else.");
        for (const auto& n : m.split_node_buffer().split_nodes()) {
            if (n.shifted_cells_size() != 8)
                co_return std::unexpected(
                    p.err(fmt::format("a split node with {} cell flags (8 expected)", n.shifted_cells_size())));
            // Can be judged at once, unlike the indices of a mesh, as the node count of a grid is
            // known from its header. With 60 nodes the last valid vertex is 59.
            if (n.vertex_index() >= p.counts->nodes)
                co_return std::unexpected(
                    p.err(fmt::format("split node of vertex {} outside the {} nodes", n.vertex_index(), p.counts->nodes)));
        }
        auto item = std::move(*m.mutable_split_node_buffer());
        co_return co_await send(p, p.split, std::move(item));
    }
    case K::kCellFaceBuffer: {
        auto s = addressed(m.cell_face_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        if (p.kind != GeometryKind::SGrid)
            co_return tev_helper::fail("Expected a sgrid but got a pointset, mesh or voxet.");
        const auto face = m.cell_face_buffer().face_number();
        // Counts from 0 in the order of the header's split faces. A grid without split faces has
        // no channels here and so refuses every cell face buffer.
        if (face >= p.faces.size())
            co_return tev_helper::failf("Got out of bound split face (no={}, max={}) message", face, p.faces.size());
        for (const auto& c : m.cell_face_buffer().cell_faces()) {
            if (c.face_orientation() < 0 || c.face_orientation() > 5)
                co_return std::unexpected(p.err(fmt::format("cell face orientation {}", c.face_orientation())));
            if (c.cell_index() >= p.counts->cells)
                co_return std::unexpected(
                    p.err(fmt::format("cell index {} outside the {} cells", c.cell_index(), p.counts->cells)));
        }
        auto item = std::move(*m.mutable_cell_face_buffer());
        co_return co_await send(p, p.faces[face], std::move(item));
    }
    case K::kElevationBuffer: {
        auto s = addressed(m.elevation_buffer().id());
        if (!s) co_return std::unexpected(std::move(s.error()));
        Sink& p = **s;
        if (!is_grid(p.kind)) co_return tev_helper::fail("Expected a voxet but got a pointset, mesh or sgrid.");
        if (!p.elevation) co_return tev_helper::fail("Got a elevation buffer for a voxet without elevation.");
        const auto& d = m.elevation_buffer().data();
        // The count is the number of entries the missing bitmap really covers, at 8 per byte, so a
        // stated length cannot claim more than was sent. A length of 10 with 2 bytes counts 10;
        // with 1 byte it counts 8, and the total at the footer falls short.
        p.elevation_entries += std::min<std::uint64_t>(d.missing_length(), d.missing().size() * 8ULL);
        auto item = std::move(*m.mutable_elevation_buffer());
        co_return co_await send(p, p.elevation, std::move(item));
    }
    case K::MSG_NOT_SET: break;
    }
    co_return tev_helper::fail("Stream message without content");
}

// Reads until the source ends, a check fails or the download is cancelled, and leaves exactly one
// outcome behind. Every way out of the loop passes the closing steps below, so whoever waits in
// outcome() is woken in each case.
asio::awaitable<void> Consumer::run() {
    Result<std::optional<std::string>> outcome = std::optional<std::string>{};
    try {
        for (;;) {
            {
                // Looked at before each message, so a cancel takes effect here even when no
                // pending operation was interrupted. The lock is released before the wait that
                // follows.
                std::lock_guard lock(d_->mutex);
                if (d_->cancelled) {
                    outcome = tev_helper::fail("Download cancelled");
                    break;
                }
            }
            auto next = co_await source_->next();
            if (!next) {
                outcome = std::unexpected(std::move(next.error()));
                break;
            }
            if (!*next) {
                // The source may end only after the final footer. Its message, if there was one,
                // becomes the result of a successful download.
                if (top_->closed) {
                    outcome = top_->footer_msg;
                } else {
                    TEV_WARN(kTarget, "No footer found");
                    outcome = tev_helper::fail("Expected footer as last message");
                }
                break;
            }
            auto r = co_await item(std::move(**next));
            if (!r) {
                outcome = std::unexpected(std::move(r.error()));
                break;
            }
        }
    } catch (...) {
        outcome = std::unexpected(tev_helper::error_of_exception(std::current_exception()));
    }
    if (!outcome) {
        std::lock_guard lock(d_->mutex);
        // Whatever a cancelled download met on its way out, it was cancelled.
        if (d_->cancelled) outcome = tev_helper::fail("Download cancelled");
    }
    // The call is reset if it has not ended; nothing more is read.
    source_.reset();
    // Must come before the outcome is moved away below. Parts that are still open learn the error
    // through this call, and only then are their sinks dropped.
    if (!outcome) d_->fail_all(outcome.error());
    top_.reset();
    {
        // Result and flag are set under one lock, and the wake-up follows. A waiter that sees
        // finished can therefore read the outcome, and one that looked too early is woken
        // afterwards.
        std::lock_guard lock(d_->mutex);
        d_->outcome = std::move(outcome);
        d_->finished = true;
    }
    d_->done.try_send(std::error_code{}, true);
}

} // namespace

// Takes a plain int, because a message may carry a number this program has no name for; that ends
// in the error of the default branch and not in a wrong kind.
Result<GeometryKind> kind_of_feature_type(int t) {
    switch (t) {
    case ::FeatureType_PointSet: return GeometryKind::PointSet;
    case ::FeatureType_Tin: return GeometryKind::Tin;
    case ::FeatureType_MultiLine: return GeometryKind::MultiLine;
    case ::FeatureType_Tetrahedral: return GeometryKind::Tetrahedral;
    case ::FeatureType_Voxet: return GeometryKind::Voxet;
    case ::FeatureType_SubdividedGeometry: return GeometryKind::SubdividedGeometry;
    case ::FeatureType_SGrid: return GeometryKind::SGrid;
    case ::FeatureType_Profile: return GeometryKind::Profile;
    case ::FeatureType_ElevationGrid: return GeometryKind::ElevationGrid;
    case ::FeatureType_Segy2d: return GeometryKind::Segy2D;
    case ::FeatureType_Segy3d: return GeometryKind::Segy3D;
    default: return tev_helper::failf("Unknown geometry kind {}", t);
    }
}

// One attribute that cannot be converted refuses the whole header. A header without an origin
// keeps the default of CommonData. For a lone geometry this runs twice, for the download's meta
// data and again in make_part.
Result<tev_geometry::CommonData> common_of_header(const Header& h) {
    tev_geometry::CommonData c;
    c.name = h.name();
    if (h.has_origin()) c.origin = {h.origin().x(), h.origin().y(), h.origin().z()};
    for (const auto& a : h.feature_attribute_values()) {
        auto e = convert_helper::attribute_entry_from_proto(a);
        if (!e) return std::unexpected(std::move(e.error()));
        c.attributes.push_back(std::move(*e));
    }
    c.temporal_z_axis = h.temporal_z_axis();
    return c;
}

// ------------------------------------------------------------ the start

asio::awaitable<Result<std::unique_ptr<FeatureDownload>>> receive_feature_stream(std::unique_ptr<ItemSource> source,
                                                                                  ReceiveOptions options) {
    auto first = co_await source->next();
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!*first) co_return tev_helper::fail("Empty stream");
    if (!(*first)->has_header()) co_return tev_helper::fail("Expected header message as first message");
    Header h = std::move(*(*first)->mutable_header());

    // Everything the consumer does runs on this strand. cancel_now posts its signal to the same
    // strand, so the two never touch the cancellation slot at the same time.
    auto ex = asio::make_strand(co_await asio::this_coro::executor);
    auto d = std::make_shared<Download>(ex, options);
    auto top = std::make_unique<Top>();
    auto kind = kind_of_feature_type(static_cast<int>(h.feature_type()));
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    auto meta_common = common_of_header(h);
    if (!meta_common) co_return std::unexpected(std::move(meta_common.error()));
    GeometryMeta meta{*kind, std::move(*meta_common)};
    std::shared_ptr<ReceivingGeometry::State> single;
    // Both kinds hold parts with headers of their own, so nothing is made yet and the id is
    // required: later headers and the last footer are compared with it. Any other kind is itself
    // the only part.
    if (*kind == GeometryKind::SubdividedGeometry || *kind == GeometryKind::Profile) {
        TEV_DEBUG(kTarget, "Got a collection");
        auto id = id_of(h.id());
        if (!id) co_return std::unexpected(uuid_error(h.id().size()));
        top->collection = true;
        top->collection_id = *id;
        top->collection_kind = *kind;
        if (h.has_subgeometry_count()) top->announced = h.subgeometry_count();
    } else {
        auto pair = make_part(*d, h, *kind, 1);
        if (!pair) co_return std::unexpected(std::move(pair.error()));
        single = std::move(pair->first);
        top->single = std::move(pair->second);
        // As in header(), the part is registered before it is put where the caller can fetch it.
        top->single->key = d->register_part(top->single->state, top->single->closers());
        top->part_count = 1;
        // The one part waits in the parts channel (it has room).
        d->parts.ch.try_send(std::error_code{}, std::optional(single));
    }
    auto download = std::make_unique<FeatureDownload>(d, h, std::move(meta));
    auto consumer = std::make_shared<Consumer>(d, std::move(source), std::move(top));
    // The consumer is a parameter of the lambda and not a capture: parameters are kept in the
    // coroutine's frame, while a capture would die with the temporary lambda at the end of this
    // statement. The task thus keeps the consumer, and with it the Download, alive until run()
    // ends.
    asio::co_spawn(ex, [](std::shared_ptr<Consumer> c) -> asio::awaitable<void> { co_await c->run(); }(consumer),
                   asio::bind_cancellation_slot(d->cancel_signal->slot(), asio::detached));
    co_return download;
}

// --------------------------------------------------------- collections

CollectionReceiver::CollectionReceiver(Header header, GeometryMeta meta, std::shared_ptr<Download> download)
    : header_(std::move(header)), meta_(std::move(meta)), download_(std::move(download)) {}

bool CollectionReceiver::is_collection() const {
    return meta_.kind == GeometryKind::SubdividedGeometry || meta_.kind == GeometryKind::Profile;
}

asio::awaitable<Result<std::optional<ReceivingGeometry>>> CollectionReceiver::next_part() {
    std::error_code ec;
    auto part = co_await download_->parts.ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // The channel is shut when the download fails, so the reason is taken from the download and
    // not from the channel's own error code.
    if (ec) co_return std::unexpected(download_->current_error());
    if (!part || !*part) {
        // Keep answering "no more parts" to later calls.
        download_->parts.ch.try_send(std::error_code{}, std::optional<std::shared_ptr<ReceivingGeometry::State>>(nullptr));
        co_return std::optional<ReceivingGeometry>{};
    }
    ReceivingGeometry handed(std::move(*part));
    // The check comes before first_part_ and on_part, so neither ever sees a refused part. The
    // refused part is moved along, because refusal_after has to decide when to let it go.
    if (auto checked = check_part(handed.header()); !checked) {
        co_return std::unexpected(co_await refusal_after(std::move(checked.error()), std::move(handed)));
    }
    if (!first_part_) first_part_ = FirstPart{handed.header(), handed.properties()};
    if (on_part) on_part(handed);
    co_return std::optional<ReceivingGeometry>(std::move(handed));
}

Result<void> CollectionReceiver::check_part(const Header& part) {
    // Counted even when no check is set, and before the check runs, so the first part is number 1.
    ++checked_parts_;
    if (!part_check_) return {};
    auto checked = part_check_(part, checked_parts_);
    if (!checked) part_refused_ = true;
    return checked;
}

// Turns the refusal of one part into the answer for the caller. refusal_of_all_ is asked twice:
// now, where no answer means that the first refusal stands alone, and again after all headers were
// checked, when its answer may cover them all. It must therefore bear being called more than once.
asio::awaitable<Error> CollectionReceiver::refusal_after(Error first, ReceivingGeometry refused) {
    if (!refusal_of_all_ || !refusal_of_all_()) co_return first;
    // The parts that follow are read for their headers only: each goes
    // through the check, their data is dropped as it comes, and nothing is
    // handed out. The refused part goes only after that is set, so the
    // consumer drops its data rather than failing on its shut channels.
    download_->discard_rest();
    refused = ReceivingGeometry(nullptr);
    for (;;) {
        std::error_code ec;
        auto part = co_await download_->parts.ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // A download that broke off: the refusal as far as it was read.
        if (ec) co_return first;
        if (!part || !*part) {
            download_->parts.ch.try_send(std::error_code{},
                                         std::optional<std::shared_ptr<ReceivingGeometry::State>>(nullptr));
            break;
        }
        (void)check_part((*part)->header);
    }
    auto all = refusal_of_all_();
    co_return all ? std::move(*all) : first;
}

namespace {

// The parts `receive_collection` holds, read into memory while later parts
// are still on their way. Nobody reads a part's streams before the last
// part has come, so each stream is emptied here as it fills; otherwise the
// consumer would wait for room in a part's channel that nobody makes, and
// the download would never end. Each stream is read by a task of its own
// (a consumer may fill them in any order) and put back, whole, into a
// channel of its own length once the download has ended.
class Holder {
public:
    explicit Holder(asio::any_io_executor ex, asio::any_io_executor channels)
        : executor_(std::move(ex)), channels_(std::move(channels)), state_(std::make_shared<Shared>(executor_)) {}

    // Starts reading every stream of `part`.
    void hold(const std::shared_ptr<ReceivingGeometry::State>& part) {
        hold_slot(part, part->points);
        hold_slot(part, part->primitives);
        for (auto& s : part->property_slots) hold_slot(part, s);
        hold_slot(part, part->region_flags);
        hold_slot(part, part->node_flags);
        hold_slot(part, part->split_nodes);
        for (auto& s : part->cell_faces) hold_slot(part, s);
        hold_slot(part, part->elevation);
    }

    // Waits for every reading task; the first error of any of them, or
    // every stream put back into its slot.
    asio::awaitable<Result<void>> put_back() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->running == 0) break;
            }
            std::error_code ec;
            co_await state_->idle.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Read without the lock: the count was seen at 0 under it, and no task writes here after
        // counting itself down.
        if (state_->error) co_return std::unexpected(*state_->error);
        if (state_->unnamed_failure) co_return tev_helper::fail("out of memory while a part's streams were held");
        for (auto& restore : restores_) restore();
        co_return Result<void>{};
    }

private:
    // Held by shared pointer in the Holder and in each task, so tasks still running can finish
    // when receive_collection returns early and the Holder is gone.
    struct Shared {
        explicit Shared(const asio::any_io_executor& ex) : idle(ex, 1) {}
        std::mutex mutex;
        std::size_t running = 0;
        std::optional<Error> error;
        // A wake-up each time no task runs.
        asio::experimental::concurrent_channel<void(std::error_code, bool)> idle;
        bool unnamed_failure = false;
        void ended(std::optional<Error> e) {
            std::lock_guard lock(mutex);
            // The first error is kept. Later ones are dropped, but their tasks are still counted
            // down.
            if (e && !error) error = std::move(e);
            if (--running == 0) idle.try_send(std::error_code{}, true);
        }
        // A task that failed where its failure could not be kept (no
        // memory for its text): it is named when the wait ends.
        void ended_unnamed() noexcept {
            std::lock_guard lock(mutex);
            unnamed_failure = true;
            if (--running == 0) idle.try_send(std::error_code{}, true);
        }
    };

    template <typename M>
    static asio::awaitable<void> read_all(MessageReceiver<M> r, std::shared_ptr<std::vector<M>> into,
                                          std::shared_ptr<Shared> state) {
        std::optional<Error> failed;
        for (;;) {
            auto m = co_await r.next();
            if (!m) {
                failed = std::move(m.error());
                break;
            }
            if (!*m) break;
            into->push_back(std::move(**m));
        }
        state->ended(std::move(failed));
    }

    template <typename M>
    void start(const std::shared_ptr<ReceivingGeometry::State>& part, StreamSlot<M>& slot,
               std::function<void(StreamSlot<M>)> set) {
        // A slot with nothing to take is left alone: no task is started, and put_back does not
        // touch it.
        auto r = slot.take();
        if (!r) return;
        auto messages = std::make_shared<std::vector<M>>();
        {
            std::lock_guard lock(state_->mutex);
            // Counted before the task starts. Otherwise a task that ends quickly could count down
            // first and wrap the number below 0.
            ++state_->running;
        }
        asio::co_spawn(executor_, read_all<M>(std::move(*r), messages, state_),
                       tev_helper::report_task_failure([state = state_](Error e) { state->ended(std::move(e)); },
                                                       [state = state_] { state->ended_unnamed(); }));
        // Run by put_back after all tasks have ended, so nobody else uses the messages. Holding
        // part keeps the State alive, and with it the slot that the setter points into.
        restores_.push_back([part, messages, set = std::move(set), ex = channels_] {
            // Room for all messages and the end marker, because try_send does not wait: 3 messages
            // need 4 places. With one place less the marker would be lost and the reader would
            // wait forever.
            auto c = std::make_shared<Channel<M>>(ex, messages->size() + 1);
            for (auto& m : *messages) c->ch.try_send(std::error_code{}, std::optional<M>(std::move(m)));
            c->ch.try_send(std::error_code{}, std::optional<M>{});
            messages->clear();
            set(StreamSlot<M>(MessageReceiver<M>(c, part->part)));
        });
    }
    template <typename M>
    void hold_slot(const std::shared_ptr<ReceivingGeometry::State>& part, std::optional<StreamSlot<M>>& slot) {
        if (!slot) return;
        // The setter keeps the address of the slot, so the State's slot vectors must not grow or
        // shrink between hold() and put_back(). make_part fills them completely before the part is
        // handed out.
        start<M>(part, *slot, [target = &slot](StreamSlot<M> s) { target->emplace(std::move(s)); });
    }
    template <typename M>
    void hold_slot(const std::shared_ptr<ReceivingGeometry::State>& part, StreamSlot<M>& slot) {
        start<M>(part, slot, [target = &slot](StreamSlot<M> s) { *target = std::move(s); });
    }

    asio::any_io_executor executor_;
    asio::any_io_executor channels_;
    std::shared_ptr<Shared> state_;
    std::vector<std::function<void()>> restores_;
};

} // namespace

// Returns only when the download's last part has come and every stream has been read into memory,
// so the whole collection must fit there. A caller who wants parts as they arrive uses next_part.
asio::awaitable<Result<std::vector<ReceivingGeometry>>> CollectionReceiver::receive_collection() {
    std::vector<ReceivingGeometry> out;
    Holder held(co_await asio::this_coro::executor, download_->executor);
    for (;;) {
        std::error_code ec;
        auto part = co_await download_->parts.ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(download_->current_error());
        if (!part || !*part) {
            // Keep answering "no more parts" to later calls.
            download_->parts.ch.try_send(std::error_code{},
                                         std::optional<std::shared_ptr<ReceivingGeometry::State>>(nullptr));
            break;
        }
        // Reading starts before the check and before the wait for the next part. From here on the
        // consumer never stalls on this part's channels.
        held.hold(*part);
        ReceivingGeometry handed(std::move(*part));
        if (auto checked = check_part(handed.header()); !checked) {
            co_return std::unexpected(co_await refusal_after(std::move(checked.error()), std::move(handed)));
        }
        if (!first_part_) first_part_ = FirstPart{handed.header(), handed.properties()};
        out.push_back(std::move(handed));
    }
    // The parts in out share their State with the Holder, so the refilled slots show up in them.
    // Until this succeeds their streams cannot be taken, so an error here returns no parts at all.
    if (auto r = co_await held.put_back(); !r) co_return std::unexpected(std::move(r.error()));
    co_return out;
}

// ------------------------------------------------------------ download

FeatureDownload::FeatureDownload(std::shared_ptr<Download> download, Header header, GeometryMeta meta)
    : download_(download), parts_(std::move(header), std::move(meta), download) {}

namespace {
// Works once and does nothing on a finished download, so the destructor may run it after cancel()
// or after a normal end. The flag is set before the channels are shut, so run() reports a cancel
// whatever error it meets on the way out.
void cancel_now(const std::shared_ptr<Download>& d) {
    {
        std::lock_guard lock(d->mutex);
        if (d->finished || d->cancelled) return;
        d->cancelled = true;
    }
    d->fail_all(Error("Download cancelled"));
    // The consumer runs on this strand: once it has ended, its slots hold
    // the handlers of operations long gone, and nothing is left to stop.
    asio::post(d->executor, [d] {
        {
            std::lock_guard lock(d->mutex);
            if (d->finished) return;
        }
        d->cancel_signal->emit(asio::cancellation_type::terminal);
    });
}
} // namespace

// Does not wait for the consumer, since a destructor cannot. Use cancel() where the end of the
// task matters.
FeatureDownload::~FeatureDownload() { cancel_now(download_); }

// Can be called repeatedly and by several waiters: the stored result is copied, and each woken
// waiter passes the wake-up on. It does not make the consumer progress, so parts with unread data
// can keep it waiting.
asio::awaitable<Result<std::optional<std::string>>> FeatureDownload::outcome() {
    for (;;) {
        {
            std::lock_guard lock(download_->mutex);
            if (download_->finished) co_return *download_->outcome;
        }
        std::error_code ec;
        co_await download_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // Wake any other waiter too.
        download_->done.try_send(std::error_code{}, true);
    }
}

asio::awaitable<void> FeatureDownload::cancel() {
    cancel_now(download_);
    (void)co_await outcome();
}

// For a caller who has fetched the announced parts and wants to know that nothing follows. An
// error from the parts channel goes before one from the outcome, and only a download that ended
// well is faulted for an extra part.
asio::awaitable<Result<void>> FeatureDownload::finish_after_last_part() {
    auto more = co_await parts_.next_part();
    auto end = co_await outcome();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*more) co_return tev_helper::fail("The download holds more parts than its header announced");
    co_return Result<void>{};
}

// ------------------------------------------------------------- parts

GeometryKind ReceivingGeometry::kind() const { return state_->kind; }
const Header& ReceivingGeometry::header() const { return state_->header; }
const PartId& ReceivingGeometry::id() const { return state_->id; }
const tev_geometry::CommonData& ReceivingGeometry::metadata() const { return state_->metadata; }
const std::vector<PropertyColumnInfo>& ReceivingGeometry::properties() const { return state_->properties; }
const std::optional<GridInfo>& ReceivingGeometry::grid() const { return state_->grid; }

namespace {
// Gives nullopt both when the part has no such stream, as make_part left the slot empty, and when
// the slot has no receiver to give. Any extra arguments go to the stream's constructor.
template <typename Stream, typename M, typename... A>
std::optional<Stream> take_from(std::optional<StreamSlot<M>>& slot, A&&... a) {
    if (!slot) return std::nullopt;
    auto r = slot->take();
    if (!r) return std::nullopt;
    return Stream(std::move(*r), std::forward<A>(a)...);
}
} // namespace

std::optional<PointStream> ReceivingGeometry::take_point_stream() { return take_from<PointStream>(state_->points); }
std::optional<PrimitiveStream<tev_geometry::Triangle>> ReceivingGeometry::take_triangle_stream() {
    // All mesh kinds share one primitive slot, so the kind is tested before taking from it.
    // Otherwise a call for the wrong shape would use up the stream and the right call would find
    // nothing. The two accessors below do the same.
    if (state_->kind != GeometryKind::Tin) return std::nullopt;
    return take_from<PrimitiveStream<tev_geometry::Triangle>>(state_->primitives);
}
std::optional<PrimitiveStream<tev_geometry::LineSegment>> ReceivingGeometry::take_segment_stream() {
    if (state_->kind != GeometryKind::MultiLine && state_->kind != GeometryKind::Segy2D) return std::nullopt;
    return take_from<PrimitiveStream<tev_geometry::LineSegment>>(state_->primitives);
}
std::optional<PrimitiveStream<tev_geometry::Tetrahedron>> ReceivingGeometry::take_tetrahedron_stream() {
    if (state_->kind != GeometryKind::Tetrahedral) return std::nullopt;
    return take_from<PrimitiveStream<tev_geometry::Tetrahedron>>(state_->primitives);
}
std::optional<PropertyValueStream> ReceivingGeometry::take_property_stream(std::size_t k) {
    if (k >= state_->property_slots.size()) return std::nullopt;
    auto r = state_->property_slots[k].take();
    if (!r) return std::nullopt;
    // The slot and the column description share the index k, so the type is the one the header
    // gave for this column.
    return PropertyValueStream(std::move(*r), state_->properties[k].type);
}
std::optional<ByteStream> ReceivingGeometry::take_region_flag_stream() {
    return take_from<ByteStream>(state_->region_flags);
}
std::optional<ByteStream> ReceivingGeometry::take_node_flag_stream() { return take_from<ByteStream>(state_->node_flags); }
std::optional<SplitNodeStream> ReceivingGeometry::take_split_node_stream() {
    return take_from<SplitNodeStream>(state_->split_nodes);
}
std::optional<CellFaceStream> ReceivingGeometry::take_cell_face_stream(std::size_t face) {
    if (face >= state_->cell_faces.size()) return std::nullopt;
    auto r = state_->cell_faces[face].take();
    if (!r) return std::nullopt;
    return CellFaceStream(std::move(*r));
}
std::optional<ElevationStream> ReceivingGeometry::take_elevation_stream() {
    return take_from<ElevationStream>(state_->elevation);
}

asio::awaitable<Result<std::optional<tev_geometry::RegionFlags>>> ReceivingGeometry::take_region_flags() {
    // An empty answer means no grid, no region-flags header, or a stream that is no longer there
    // to take. A header with names but no bytes still yields flags, with empty data.
    if (!state_->grid || !state_->grid->region_flags) co_return std::optional<tev_geometry::RegionFlags>{};
    auto stream = take_region_flag_stream();
    if (!stream) co_return std::optional<tev_geometry::RegionFlags>{};
    auto flags = *state_->grid->region_flags;
    std::vector<std::uint8_t> bytes;
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        // On an error the bytes read so far are dropped, and the stream cannot be taken again, so
        // the call is not one to repeat.
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    }
    flags.append_flag_data(std::move(bytes));
    co_return std::optional(std::move(flags));
}

asio::awaitable<Result<tev_geometry::BufferedGeometry>> ReceivingGeometry::into_buffered_geometry() && {
    // The state moves into the coroutine's frame and so lives through every wait of buffer_part,
    // even if this object is destroyed meanwhile. The object itself is left without a state and
    // must not be used again, hence the && on the method.
    auto state = std::move(state_);
    co_return co_await buffer_part(*state);
}

} // namespace tev_network::receiving_geometry
