#pragma once

// Tiling of point sets and meshes for the tiled writers: the tile record and
// its cuts, the grid split, the tile-tree walks, and the driver that cuts,
// converts and writes the tiles of one geometry with bounded memory.
//
// A tile is always cut whole from an element list (point indices or
// primitive indices): a primitive is never divided, and the tile gets its
// own compact vertex numbering. The driver hands tiles on one at a time, in
// tile order, and keeps at most `kMaxWritesInFlight` writes (each holding one
// converted tile) alive, so a run over a huge mesh never holds all its tiles.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <tev_geometry/geometry.hpp>
#include <tev_geometry/kd_tree.hpp>
#include <tev_geometry/primitive_based/primitives.hpp>
#include <tev_helper/error.hpp>
#include <tev_helper/run_on.hpp>

namespace tev_writers::writer_helper::tiling_helper {

using tev_geometry::BoundingBox;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_geometry::Tetrahedron;
using tev_geometry::Triangle;
using Float3 = std::array<float, 3>;

// Appends one centroid per primitive, in order: a running sum of each
// corner's v/3 (triangle), 0.5·v (segment) or 0.25·v (tetrahedron). An
// index beyond the points is a broken invariant ("In bounds").
void gather_points(std::span<const Point> points, std::span<const Triangle> primitives, std::vector<Point>& out);
void gather_points(std::span<const Point> points, std::span<const LineSegment> primitives, std::vector<Point>& out);
void gather_points(std::span<const Point> points, std::span<const Tetrahedron> primitives, std::vector<Point>& out);

// ---- Tile record ----

// What a tile holds. Writers may store a mark of their own here (any byte).
enum class TileKind : std::uint8_t { Points = 0, Tetrahedra = 1, Triangles = 2, Lines = 3 };

// Primitives in tile-local vertex indices, or the point count of a point
// tile (exact: a point tile never holds more than kMaxPointsPerTile).
using TilePrimitives =
    std::variant<std::vector<Tetrahedron>, std::vector<Triangle>, std::vector<LineSegment>, std::uint16_t>;

struct TileMetadata {
    std::string name;
    tev_geometry::AttributeList attributes;
};

struct TileGeometry {
    std::vector<Point> points;           // absolute coordinates, in order of first use
    std::vector<Float3> vertex_attribute; // one per vertex, or empty
    std::vector<Float3> normals;          // one per vertex (mesh tiles), or empty
    std::vector<std::int32_t> vertex_ids; // any 32-bit payload per vertex, or empty
    tev_geometry::PropertyList properties; // per column: one value per tile vertex, or per tile
                                           // primitive (in tile order) where the column says so
    std::optional<TileMetadata> metadata;  // never set by a cut
    TilePrimitives primitives{std::uint16_t{0}};
    Point origin;
    TileKind kind = TileKind::Points;

    // Replaces the metadata by the name and a copy of the attributes.
    void set_metadata(std::string name, const tev_geometry::AttributeList& attributes);

    // Back to an ordinary geometry: name and attributes from the metadata
    // (empty without), the tile's properties, origin (0, 0, 0). The per-vertex
    // attribute values, normals and ids are dropped. A tile of another kind is
    // a broken invariant ("Expected triangles, got something else." ...).
    tev_geometry::TinMesh into_tin() &&;
    tev_geometry::LineMesh into_multi_line() &&;
    tev_geometry::TetraMesh into_tetrahedral() &&;
    // Any tile: its points (primitives are ignored). Never fails.
    tev_geometry::BufferedPointSet into_point_set() &&;
};

// Most points one point tile holds: glTF tiles index their vertices with
// 16 bits, and the count travels in 16 bits.
inline constexpr std::uint64_t kMaxPointsPerTile = 65535;

// Where mesh-tile vertices take their normals from.
struct NoNormals {};
// The unit normal of the triangle that first brings the vertex into the tile
// (triangle tiles only; flat, not averaged).
struct NormalsFromTriangles {};
// One normal per source point, by source index.
struct NormalList {
    std::vector<Float3> normals;
};
using NormalSource = std::variant<NoNormals, NormalsFromTriangles, NormalList>;

// The per-vertex attribute every tile vertex carries.
struct VertexAttributeSource {
    // Per axis (p − min) / (max − min); an axis with min = max gives 0.
    struct Normalised {
        Point min;
        Point max;
    };
    struct Table {
        std::vector<Float3> values;
    };
    struct None {};
    std::variant<Normalised, Table, None> source{None{}};

    static VertexAttributeSource none() { return {}; }
    static VertexAttributeSource normalised(Point min, Point max) { return {Normalised{min, max}}; }
    static VertexAttributeSource table(std::vector<Float3> values) { return {Table{std::move(values)}}; }

    // Appends the value of source vertex `index` (nothing for None). An index
    // outside the points or the table is a broken invariant.
    void push_value(std::span<const Point> points, std::uint64_t index, std::vector<Float3>& out) const;
};

// One tile and where the next cut of the same element list starts (the
// list's length once it is used up).
struct Cut {
    TileGeometry tile;
    std::size_t next = 0;
};

// ---- Cuts ----

struct GridMode {
    double x0 = 0.0;
    double y0 = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// Sorts the elements into the cells of the grid over the box's x-y extent,
// columns first; a tiling point on a shared border goes to the cell with the
// smaller x, then the smaller y; a point in no cell (NaN) is dropped. Empty
// cells stay in the result. Grid lines lie at start + i·width with integer i,
// so the walk always ends. Errors: a negative or non-finite width or height
// ("Invalid tiling grid: width and height must be finite and positive"; 0
// gives the single cell of the bounds), more than kMaxGridCells cells.
inline constexpr std::uint64_t kMaxGridCells = 1'000'000;
tev_helper::Result<std::vector<std::vector<std::uint64_t>>> split_grid(const GridMode& grid, const BoundingBox& box,
                                                                       std::vector<std::uint64_t> elements,
                                                                       std::span<const Point> tiling_points);

// A point tile from elements[start..]: at most min(limit, kMaxPointsPerTile)
// points and at least one while entries remain. A property copy error ends
// the cut.
tev_helper::Result<Cut> split_points(const Point& origin, std::span<const std::uint64_t> elements, std::size_t start,
                                     std::span<const Point> points, const VertexAttributeSource& attribute,
                                     std::optional<std::span<const std::int32_t>> vertex_ids, std::uint64_t limit,
                                     std::span<const tev_geometry::Property> properties);

// A mesh tile from elements[start..]: at most `limit` primitives (at least
// one while entries remain), each vertex once, numbered in order of first
// use. Vertex columns take the values of the tile's vertices, primitive
// columns those of its primitives. FromTriangles normals fail on a
// degenerate triangle (DegeneratedTriangle); a property copy error ends the
// cut.
template <typename P>
tev_helper::Result<Cut> split_primitives(const Point& origin, std::span<const std::uint64_t> elements,
                                         std::size_t start, std::span<const Point> points,
                                         std::span<const P> primitives,
                                         std::optional<std::span<const std::int32_t>> vertex_ids,
                                         const VertexAttributeSource& attribute, std::uint64_t limit,
                                         std::span<const tev_geometry::Property> properties,
                                         const NormalSource& normals);
extern template tev_helper::Result<Cut> split_primitives<Triangle>(
    const Point&, std::span<const std::uint64_t>, std::size_t, std::span<const Point>, std::span<const Triangle>,
    std::optional<std::span<const std::int32_t>>, const VertexAttributeSource&, std::uint64_t,
    std::span<const tev_geometry::Property>, const NormalSource&);
extern template tev_helper::Result<Cut> split_primitives<LineSegment>(
    const Point&, std::span<const std::uint64_t>, std::size_t, std::span<const Point>, std::span<const LineSegment>,
    std::optional<std::span<const std::int32_t>>, const VertexAttributeSource&, std::uint64_t,
    std::span<const tev_geometry::Property>, const NormalSource&);
extern template tev_helper::Result<Cut> split_primitives<Tetrahedron>(
    const Point&, std::span<const std::uint64_t>, std::size_t, std::span<const Point>, std::span<const Tetrahedron>,
    std::optional<std::span<const std::int32_t>>, const VertexAttributeSource&, std::uint64_t,
    std::span<const tev_geometry::Property>, const NormalSource&);

// ---- Tile tree walks ----

// The leaves of a tile tree, depth first (first child before second), each
// node released once walked. Both `fold_leaves` and the driver's tree walk
// go through it.
class LeafWalk {
public:
    explicit LeafWalk(tev_geometry::KdTree tree);
    // The next leaf's element list; none when the tree is used up.
    std::optional<std::vector<std::uint64_t>> next();

private:
    std::vector<tev_geometry::KdTree> stack_;
};

// Calls `visit(std::vector<std::uint64_t>)` (returning Result<void>) for each
// leaf in walk order; the first error ends the walk (the rest is released
// unvisited) and is the result, else the number of leaves.
template <typename Visit>
tev_helper::Result<std::uint64_t> fold_leaves(tev_geometry::KdTree tree, Visit&& visit) {
    LeafWalk walk(std::move(tree));
    std::uint64_t count = 0;
    while (auto leaf = walk.next()) {
        if (auto r = visit(std::move(*leaf)); !r) return tev_helper::fail(std::move(r).error());
        ++count;
    }
    return count;
}

struct PointLeafContext {
    std::span<const Point> points;
    const VertexAttributeSource* attribute = nullptr;
    std::optional<std::span<const std::int32_t>> vertex_ids;
    Point origin;
    std::vector<TileGeometry>* tiles = nullptr;
};
// One point tile per leaf in list order (a leaf larger than
// kMaxPointsPerTile gives several), without properties or normals.
std::uint64_t fold_point_leaves(tev_geometry::KdTree tree, PointLeafContext& context);

// ---- Settings ----

struct KdTreeMode {
    std::uint64_t max_per_leaf = 0;
    std::vector<std::uint8_t> axes;
};
using TilingMode = std::variant<KdTreeMode, GridMode>;

enum class PropertySelection : std::uint8_t { None = 0, All = 1, NumericOnly = 2 };

// The part of the settings that says how tiles are cut.
struct TilingOptions {
    std::optional<Point> origin; // absent: the minimum corner of the geometry's points
    TilingMode mode{KdTreeMode{}};
    VertexAttributeSource vertex_attribute;
    NormalSource normals{NoNormals{}};
    std::optional<std::span<const std::int32_t>> vertex_ids; // borrowed for the run
    bool sequential = false;                                  // grid mode: await each write before the next cut
    PropertySelection property_selection = PropertySelection::None;
};

// Converts one tile (C: the writer's converted tile).
template <typename C>
using TileCallback = std::function<tev_helper::Result<C>(TileGeometry)>;
// Starts the write of one converted tile (R: the writer's result item).
template <typename C, typename R>
using TileSink = std::function<asio::awaitable<tev_helper::Result<R>>(C)>;

template <typename C, typename R>
struct TilingSettings : TilingOptions {
    // An empty callable is an absent one. The callback may hold state of the
    // caller by reference; the caller keeps it alive for the run.
    TileCallback<C> tile_callback;
    TileSink<C, R> tile_sink;
};

template <typename C, typename R>
TilingSettings<C, R> with_tile_sink(TilingSettings<C, R> settings, TileSink<C, R> sink) {
    settings.tile_sink = std::move(sink);
    return settings;
}

// A write that is complete at once, yielding the value it holds.
template <typename T>
asio::awaitable<tev_helper::Result<T>> ready_write(T value) {
    co_return tev_helper::Result<T>(std::move(value));
}

// Most writes in progress at once; also the most converted tiles held.
inline constexpr std::size_t kMaxWritesInFlight = 20;

namespace detail {

// The tiles of one geometry, cut one at a time in tile order (grid cells in
// cell order; tree leaves depth first, each leaf cut until used up).
class TileSource {
public:
    static tev_helper::Result<TileSource> for_points(TilingOptions options, tev_geometry::BufferedPointSet set);
    template <typename P>
    static tev_helper::Result<TileSource> for_mesh(TilingOptions options, tev_geometry::BufferedMesh<P> mesh);

    TileSource(TileSource&&) noexcept;
    TileSource& operator=(TileSource&&) noexcept;
    ~TileSource();

    // The next tile; none when every tile was cut.
    tev_helper::Result<std::optional<TileGeometry>> next();
    [[nodiscard]] bool grid_mode() const;

    struct Impl;

private:
    explicit TileSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Bookkeeping shared between the driver and the writes it started; every
// access happens on the driver's strand.
template <typename R>
struct WriteSlots {
    explicit WriteSlots(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    std::vector<std::optional<R>> items; // by tile index
    std::size_t running = 0;
    std::optional<tev_helper::Error> error;
    bool finished = false;
    asio::steady_timer wake;
    struct Running {
        explicit Running(std::size_t i) : index(i) {}
        std::size_t index;
        asio::cancellation_signal signal;
    };
    std::list<Running> signals;

    void cancel_running() {
        for (auto& s : signals) s.signal.emit(asio::cancellation_type::terminal);
    }
};

template <typename R>
asio::awaitable<void> run_write(std::shared_ptr<WriteSlots<R>> slots, std::size_t index,
                                asio::awaitable<tev_helper::Result<R>> write) {
    std::optional<tev_helper::Result<R>> outcome;
    try {
        outcome.emplace(co_await std::move(write));
    } catch (const std::exception& e) {
        outcome.emplace(tev_helper::fail(std::string("tile write stopped: ") + e.what()));
    }
    --slots->running;
    slots->signals.remove_if([index](const auto& s) { return s.index == index; });
    if (!slots->finished) {
        if (*outcome) {
            slots->items[index].emplace(std::move(**outcome));
        } else if (!slots->error) {
            slots->error = std::move(*outcome).error();
        }
    }
    slots->wake.cancel();
}

template <typename R>
asio::awaitable<void> wait_for_change(WriteSlots<R>& slots) {
    slots.wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored; // woken by cancel(): the wait ends with operation_aborted
    co_await slots.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Stops the writes still running when the driver ends early (error, or the
// driver itself dropped): they are cancelled, never awaited.
template <typename R>
struct CancelRunning {
    std::shared_ptr<WriteSlots<R>> slots;
    ~CancelRunning() {
        if (!slots) return;
        slots->finished = true;
        slots->cancel_running();
    }
};

template <typename C, typename R>
asio::awaitable<tev_helper::Result<std::vector<R>>> drive(TileCallback<C> callback, TileSink<C, R> sink,
                                                          TileSource source) {
    const auto ex = co_await asio::this_coro::executor;
    auto slots = std::make_shared<WriteSlots<R>>(ex);
    CancelRunning<R> guard{slots};
    for (;;) {
        // The next tile is cut only when a write may start at once, so at
        // most kMaxWritesInFlight converted tiles are alive (plus the one
        // being converted).
        while (slots->running >= kMaxWritesInFlight && !slots->error) co_await wait_for_change(*slots);
        if (slots->error) break;
        auto tile = source.next();
        if (!tile) co_return tev_helper::fail(std::move(tile).error());
        if (!*tile) break;
        auto converted = callback(std::move(**tile));
        if (!converted) co_return tev_helper::fail(std::move(converted).error());
        if (!sink) continue;
        auto write = sink(std::move(*converted));
        const std::size_t index = slots->items.size();
        slots->items.emplace_back();
        ++slots->running;
        auto& signal = slots->signals.emplace_back(index).signal;
        asio::co_spawn(ex, run_write<R>(slots, index, std::move(write)),
                       asio::bind_cancellation_slot(signal.slot(), [](const std::exception_ptr&) {}));
    }
    while (slots->running > 0 && !slots->error) co_await wait_for_change(*slots);
    if (slots->error) co_return tev_helper::fail(std::move(*slots->error));
    slots->finished = true;
    std::vector<R> out;
    out.reserve(slots->items.size());
    for (auto& item : slots->items) out.push_back(std::move(*item));
    co_return out;
}

// The sequential grid walk: each write awaited before the next tile is cut.
template <typename C, typename R>
asio::awaitable<tev_helper::Result<std::vector<R>>> drive_sequential(TileCallback<C> callback, TileSink<C, R> sink,
                                                                     TileSource source) {
    std::vector<R> out;
    for (;;) {
        auto tile = source.next();
        if (!tile) co_return tev_helper::fail(std::move(tile).error());
        if (!*tile) break;
        auto converted = callback(std::move(**tile));
        if (!converted) co_return tev_helper::fail(std::move(converted).error());
        if (!sink) continue;
        auto item = co_await sink(std::move(*converted));
        if (!item) co_return tev_helper::fail(std::move(item).error());
        out.push_back(std::move(*item));
    }
    co_return out;
}

template <typename C, typename R>
asio::awaitable<tev_helper::Result<std::vector<R>>> run(TilingSettings<C, R> settings,
                                                        tev_helper::Result<TileSource> source) {
    if (!source) co_return tev_helper::fail(std::move(source).error());
    // Writes advance interleaved on one strand, whatever executor the caller
    // runs on, so the bookkeeping needs no lock.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (settings.sequential && source->grid_mode()) {
        co_return co_await tev_helper::run_on(
            strand, drive_sequential<C, R>(std::move(settings.tile_callback), std::move(settings.tile_sink),
                                           std::move(*source)));
    }
    co_return co_await tev_helper::run_on(
        strand, drive<C, R>(std::move(settings.tile_callback), std::move(settings.tile_sink), std::move(*source)));
}

} // namespace detail

// ---- Driver ----

// Cuts a point set into tiles, converts each with the callback and writes
// it with the sink; the items come back in tile order. Both callables
// absent: an empty list at once.
template <typename C, typename R>
asio::awaitable<tev_helper::Result<std::vector<R>>> write_point_tiles(TilingSettings<C, R> settings,
                                                                      tev_geometry::BufferedPointSet set) {
    tev_helper::invariant(settings.tile_callback || !settings.tile_sink, "Should be set");
    if (!settings.tile_callback) co_return std::vector<R>{};
    auto source = detail::TileSource::for_points(static_cast<TilingOptions&&>(settings), std::move(set));
    co_return co_await detail::run<C, R>(std::move(settings), std::move(source));
}

template <typename C, typename R, typename P>
asio::awaitable<tev_helper::Result<std::vector<R>>> write_mesh_tiles(TilingSettings<C, R> settings,
                                                                     tev_geometry::BufferedMesh<P> mesh) {
    tev_helper::invariant(settings.tile_callback || !settings.tile_sink, "Must be set");
    if (!settings.tile_callback) co_return std::vector<R>{};
    auto source = detail::TileSource::for_mesh<P>(static_cast<TilingOptions&&>(settings), std::move(mesh));
    co_return co_await detail::run<C, R>(std::move(settings), std::move(source));
}

// Point sets and the three meshes; any other kind fails with "Only pointsets
// and meshes currently supported by tiled writers.".
template <typename C, typename R>
asio::awaitable<tev_helper::Result<std::vector<R>>> write_tiled(TilingSettings<C, R> settings,
                                                                tev_geometry::BufferedGeometry geometry) {
    using tev_geometry::GeometryKind;
    if (auto* ps = geometry.get_if<GeometryKind::PointSet>())
        co_return co_await write_point_tiles<C, R>(std::move(settings), std::move(*ps));
    if (auto* tin = geometry.get_if<GeometryKind::Tin>())
        co_return co_await write_mesh_tiles<C, R>(std::move(settings), std::move(*tin));
    if (auto* lines = geometry.get_if<GeometryKind::MultiLine>())
        co_return co_await write_mesh_tiles<C, R>(std::move(settings), std::move(*lines));
    if (auto* solid = geometry.get_if<GeometryKind::Tetrahedral>())
        co_return co_await write_mesh_tiles<C, R>(std::move(settings), std::move(*solid));
    co_return tev_helper::fail("Only pointsets and meshes currently supported by tiled writers.");
}

// The tiles of a triangle or line mesh in memory, in tree-walk order: a k-d
// tree over the primitive centres (axes x, y, z in turn) with at most
// `max_per_leaf` primitives per leaf; no property columns travel.
template <typename P>
asio::awaitable<tev_helper::Result<std::vector<TileGeometry>>> build_tiles(
    std::optional<Point> origin, VertexAttributeSource attribute, tev_geometry::BufferedMesh<P> mesh,
    NormalSource normals, std::optional<std::span<const std::int32_t>> vertex_ids, std::uint64_t max_per_leaf) {
    TilingSettings<TileGeometry, TileGeometry> settings;
    settings.origin = origin;
    settings.mode = KdTreeMode{max_per_leaf, {0, 1, 2}};
    settings.vertex_attribute = std::move(attribute);
    settings.normals = std::move(normals);
    settings.vertex_ids = vertex_ids;
    settings.tile_callback = [](TileGeometry t) -> tev_helper::Result<TileGeometry> { return t; };
    settings.sequential = false;
    settings.property_selection = PropertySelection::None;
    settings = with_tile_sink<TileGeometry, TileGeometry>(std::move(settings), &ready_write<TileGeometry>);
    co_return co_await write_mesh_tiles<TileGeometry, TileGeometry, P>(std::move(settings), std::move(mesh));
}

} // namespace tev_writers::writer_helper::tiling_helper
