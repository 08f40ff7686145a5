#pragma once

// The parse state of the SFS geometry reader: a stack of geometry types
// that mirrors the nesting of the text, the points and index entries of the
// level being filled, and the sink that receives a part per top-level
// geometry. It outlives the parse steps of one run, so a geometry may
// span any number of chunks.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/growth.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::sfs {

// The kinds of part an SFS geometry becomes.
enum class SfsPartKind : std::uint8_t { PointSet, MultiLine, Tin, Tetrahedral };

// What the SFS reader needs of a sink state. A part start may suspend (an
// upload opens the part on its stream); a push answers its index at once or
// a pending send of a full chunk that yields it. Pushes go into the last
// part and are skipped when its kind does not take them.
template <typename S>
concept SfsSink = requires(S& s, const S& cs, std::string_view name, std::array<double, 3> p,
                           std::array<std::uint64_t, 4> e, std::size_t column, tev_geometry::PropertyValue v) {
    { s.start_part(SfsPartKind::PointSet, name) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_point_set_point(p) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_vertex(p) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_element(SfsPartKind::Tin, e) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { cs.part_count() } -> std::convertible_to<std::size_t>;
    { cs.last_part_kind() } -> std::same_as<SfsPartKind>;
    // (vertices or points, elements) of the last part
    { cs.last_part_counts() } -> std::same_as<std::pair<std::uint64_t, std::uint64_t>>;
    { cs.column_types() } -> std::same_as<std::vector<tev_geometry::PropertyType>>;
    { s.push_value(column, std::move(v)) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
};

inline constexpr std::string_view kFactoryTarget = "tev_parsers::sfs::sfs_factory";

// The vertex that a point-list position became; "Vertexindex {} not found".
inline tev_helper::Result<std::uint64_t> lookup_vertex_index(const std::vector<std::uint64_t>& map,
                                                             std::uint64_t position) {
    if (position >= map.size()) return tev_helper::failf("Vertexindex {} not found", position);
    return map[position];
}

// Sinks whose pushes always complete at once say so, and the reader takes
// its synchronous paths.
template <typename S>
concept AlwaysReadySink = requires { requires S::kAlwaysReady; };

// Sinks that also take the vertices and elements of a closed geometry in
// one call each, into the last part (`push_vertices` answers the index of
// the first vertex), and room for counts the reader knows.
template <typename S>
concept SfsBatchSink = SfsSink<S> && AlwaysReadySink<S> &&
                       requires(S& s, std::span<const std::array<double, 3>> ps,
                                std::span<const std::array<std::uint64_t, 4>> es, std::size_t n) {
                           { s.push_vertices(ps) } -> std::same_as<std::uint64_t>;
                           s.push_elements(SfsPartKind::Tin, es);
                           s.reserve_more(n, n);
                       };

// Waits for a push only when it is pending: the in-memory path never
// suspends here.
inline asio::awaitable<tev_helper::Result<std::uint64_t>> settle(tev_geometry::PushOutcome<> outcome) {
    co_return co_await std::move(outcome).resolve();
}

template <SfsSink Sink>
class SfsFactory {
public:
    using G = SfsGeometryType;
    enum class Dimension : std::uint8_t { D2 = 0, D3 = 1, Unset = 2 };

    explicit SfsFactory(Sink& sink) : sink_(sink) {}

    Sink& sink() { return sink_; }

    // ---- State the parse loop reads and writes ----
    std::vector<G> stack;
    Dimension dimension = Dimension::Unset;
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<std::uint64_t, 4>> indices;
    bool completed = false;
    G main_type = G::Empty;
    // Kept across steps by the driver: a geometry was completed (white
    // space may follow), and the values block was closed by ")".
    bool after_geometry = false;
    bool values_closed = false;
    std::uint64_t rows = 0;

    [[nodiscard]] G top() const { return stack.empty() ? G::Empty : stack.back(); }

    // Bytes of the input not yet parsed, when the driver knows them (0:
    // unknown). Every point and index entry still to come takes a few of
    // them ("0 0 0,", "0 1 2,"), which bounds how far the lists can grow.
    std::uint64_t unread_bytes = 0;

    // The lists of the level being filled grow toward that bound (see
    // tev_geometry::reserve_toward).
    void add_point(const std::array<double, 3>& p) {
        if (points.size() == points.capacity()) [[unlikely]] {
            tev_geometry::reserve_toward(points, points.size() + 1, growth_bound(points.size()));
        }
        points.push_back(p);
    }
    void add_index_entry(const std::array<std::uint64_t, 4>& e) {
        if (indices.size() == indices.capacity()) [[unlikely]] {
            tev_geometry::reserve_toward(indices, indices.size() + 1, growth_bound(indices.size()));
        }
        indices.push_back(e);
    }

    void set_dimension(bool has_z) {
        const Dimension want = has_z ? Dimension::D3 : Dimension::D2;
        if (dimension == Dimension::Unset) {
            dimension = want;
        } else if (dimension != want) {
            TEV_DEBUG(kFactoryTarget, "cant change dimension for sub-geometry");
        }
    }

    void reset() {
        completed = false;
        main_type = G::Empty;
        points.clear();
        indices.clear();
    }

    // A state inside a geometry starts no part: pushed without a
    // coroutine frame.
    [[nodiscard]] bool starts_part() const { return stack.empty() || completed; }
    void add_inner_state(G t) {
        tev_helper::invariant(dimension != Dimension::Unset,
                              "wrong usage of Statemachine! /\n\t\t\t\tadding states disallowed for uninitialized "
                              "dimensions, define dimensions first!");
        stack.push_back(t);
    }

    asio::awaitable<tev_helper::Result<void>> add_state(G t) {
        if (completed) reset();
        if (stack.empty()) {
            if (t == G::GeometryCollection) co_return tev_helper::fail("not implemented");
            main_type = t;
            if (auto kind = part_of(t)) {
                auto started = co_await sink_.start_part(*kind, part_name(*kind));
                if (!started) co_return started;
            }
        }
        tev_helper::invariant(dimension != Dimension::Unset,
                              "wrong usage of Statemachine! /\n\t\t\t\tadding states disallowed for uninitialized "
                              "dimensions, define dimensions first!");
        stack.push_back(t);
        co_return tev_helper::Result<void>{};
    }

    // Pops a state and builds what it closes; raises the counters by the
    // vertices and elements added. Pushes that complete at once are taken
    // without suspending.
    asio::awaitable<tev_helper::Result<G>> close_state(std::uint64_t& vertices, std::uint64_t& elements) {
#define TEV_SFS_RETURN co_return
#define TEV_SFS_PUSH(expr, index)                                      \
    do {                                                               \
        auto outcome_ = (expr);                                        \
        if (outcome_.is_ready()) {                                     \
            index = outcome_.ready_index();                            \
        } else {                                                       \
            auto r_ = co_await settle(std::move(outcome_));            \
            if (!r_) co_return std::unexpected(std::move(r_).error()); \
            index = *r_;                                               \
        }                                                              \
    } while (0)
#include "tev_parsers/sfs/detail/close_body.inc"
#undef TEV_SFS_PUSH
#undef TEV_SFS_RETURN
    }

    // The same close for sinks that never suspend: no coroutine frame.
    tev_helper::Result<G> close_state_now(std::uint64_t& vertices, std::uint64_t& elements)
        requires AlwaysReadySink<Sink>
    {
#define TEV_SFS_RETURN return
#define TEV_SFS_PUSH(expr, index) index = (expr).ready_index()
#include "tev_parsers/sfs/detail/close_body.inc"
#undef TEV_SFS_PUSH
#undef TEV_SFS_RETURN
    }

private:
    static std::optional<SfsPartKind> part_of(G t) {
        switch (t) {
        case G::Point:
        case G::MultiPoint: return SfsPartKind::PointSet;
        case G::LineString:
        case G::MultiLineString: return SfsPartKind::MultiLine;
        case G::Polygon:
        case G::MultiPolygon:
        case G::TetrahedronNet: return SfsPartKind::Tetrahedral;
        case G::Triangle:
        case G::Tin:
        case G::TriangleNet: return SfsPartKind::Tin;
        default: return std::nullopt;
        }
    }
    static std::string_view part_name(SfsPartKind k) {
        switch (k) {
        case SfsPartKind::PointSet: return "Point-Metadata";
        case SfsPartKind::MultiLine: return "Multiline-Metadata";
        case SfsPartKind::Tin: return "Tin-Metadata";
        case SfsPartKind::Tetrahedral: return "Tetrahedral-Metadata";
        }
        return "";
    }

    [[nodiscard]] std::size_t growth_bound(std::size_t filled) const {
        constexpr std::uint64_t kShortestEntry = 6;
        return unread_bytes == 0 ? 0 : filled + static_cast<std::size_t>(unread_bytes / kShortestEntry);
    }

    // A batch sink gets a close's points and elements in blocks, so the
    // copies pass through the cache and only the part's lists grow.
    static constexpr std::size_t kBlock = 4096;
    // Every point of the level, answering the index of the first.
    std::uint64_t push_vertex_blocks()
        requires SfsBatchSink<Sink>
    {
        std::uint64_t first = 0;
        for (std::size_t at = 0; at < points.size(); at += kBlock) {
            const std::span<const std::array<double, 3>> block(points.data() + at, std::min(kBlock, points.size() - at));
            const std::uint64_t index = sink_.push_vertices(block);
            if (at == 0) first = index;
        }
        return first;
    }
    void flush_elements(SfsPartKind kind)
        requires SfsBatchSink<Sink>
    {
        if (!elements_.empty()) sink_.push_elements(kind, elements_);
        elements_.clear();
    }

    Sink& sink_;
    // Position in the point list -> vertex index, for the close being built.
    std::vector<std::uint64_t> map_;
    // The elements of a close waiting for their block, for a batch sink.
    std::vector<std::array<std::uint64_t, 4>> elements_;
};

} // namespace tev_parsers::sfs
