#pragma once

// The parse state of the SFS geometry reader: a stack of geometry types
// that mirrors the nesting of the text, the points and index entries of the
// level being filled, and the sink that receives a part per top-level
// geometry. It outlives the parse steps of one run, so a geometry may
// span any number of chunks.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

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
    // vertices and elements added. One coroutine frame per close: pushes
    // that complete at once are taken without suspending.
    asio::awaitable<tev_helper::Result<G>> close_state(std::uint64_t& vertices, std::uint64_t& elements) {
        if (stack.empty()) {
            co_return tev_helper::fail("Statestack empty but further data found! Too many closing delimiters in Parsed File?");
        }
        if (stack.size() == 1) dimension = Dimension::Unset;
        const G s = stack.back();
        stack.pop_back();

// Takes a push's index, waiting only for a pending send.
#define TEV_SFS_PUSH(expr, index)                                        \
    do {                                                                 \
        auto outcome_ = (expr);                                          \
        if (outcome_.is_ready()) {                                       \
            index = outcome_.ready_index();                              \
        } else {                                                         \
            auto r_ = co_await settle(std::move(outcome_));              \
            if (!r_) co_return std::unexpected(std::move(r_).error());   \
            index = *r_;                                                 \
        }                                                                \
    } while (0)

        [[maybe_unused]] std::uint64_t ignored = 0;
        // Adds points[0..n) as vertices, recording position -> vertex.
        auto add_vertices_of = [&](std::size_t n) {
            map_.clear();
            map_.reserve(n);
            return n;
        };
        bool built = true;
        switch (s) {
        case G::TriangleIndices:
        case G::TetrahedronIndices: {
            if (main_type != G::TriangleNet && main_type != G::TetrahedronNet) {
                co_return tev_helper::fail("incorrect main_geometry_state or sub_geometry");
            }
            const bool tri = main_type == G::TriangleNet;
            const std::size_t n = add_vertices_of(points.size());
            for (std::size_t k = 0; k < n; ++k) {
                std::uint64_t idx = 0;
                TEV_SFS_PUSH(sink_.push_vertex(points[k]), idx);
                map_.push_back(idx);
                ++vertices;
            }
            for (const auto& entry : indices) {
                std::array<std::uint64_t, 4> e{0, 0, 0, 0};
                for (std::size_t k = 0; k < (tri ? 3U : 4U); ++k) {
                    auto idx = lookup_vertex_index(map_, entry[k]);
                    if (!idx) co_return std::unexpected(std::move(idx).error());
                    e[k] = *idx;
                }
                TEV_SFS_PUSH(sink_.push_element(tri ? SfsPartKind::Tin : SfsPartKind::Tetrahedral, e), ignored);
                ++elements;
            }
            break;
        }
        case G::Point: {
            if (main_type != G::Point && main_type != G::MultiPoint) {
                co_return tev_helper::fail("incorrect main_geometry_state or sub_geometry");
            }
            if (!points.empty()) {
                TEV_SFS_PUSH(sink_.push_point_set_point(points.front()), ignored);
                ++vertices;
            } else {
                TEV_DEBUG(kFactoryTarget, "found EMPTY point");
            }
            break;
        }
        case G::LineString: {
            const std::size_t n = points.size();
            switch (main_type) {
            case G::TriangleNet:
            case G::TetrahedronNet: built = false; break;  // the points wait for the index list
            case G::LineString:
            case G::MultiLineString: {
                add_vertices_of(n);
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint64_t idx = 0;
                    TEV_SFS_PUSH(sink_.push_vertex(points[k]), idx);
                    map_.push_back(idx);
                    ++vertices;
                    if (k >= 1) {
                        TEV_SFS_PUSH(sink_.push_element(SfsPartKind::MultiLine, {map_[k - 1], map_[k], 0, 0}), ignored);
                        ++elements;
                    }
                }
                break;
            }
            case G::Triangle:
            case G::Tin: {
                const std::size_t m = add_vertices_of(std::min<std::size_t>(n, 3));
                for (std::size_t k = 0; k < m; ++k) {
                    std::uint64_t idx = 0;
                    TEV_SFS_PUSH(sink_.push_vertex(points[k]), idx);
                    map_.push_back(idx);
                    ++vertices;
                }
                if (n < 3) co_return tev_helper::fail("too few points to build a triangle");
                TEV_SFS_PUSH(sink_.push_element(SfsPartKind::Tin, {map_[0], map_[1], map_[2], 0}), ignored);
                ++elements;
                if (n == 4 && points[3] != points[0]) TEV_DEBUG(kFactoryTarget, "4th point doesnt match 1st point");
                if (n >= 5) TEV_DEBUG(kFactoryTarget, "too many vertices for triangle");
                break;
            }
            case G::Polygon:
            case G::MultiPolygon: {
                const std::size_t m = add_vertices_of(std::min<std::size_t>(n, 4));
                for (std::size_t k = 0; k < m; ++k) {
                    std::uint64_t idx = 0;
                    TEV_SFS_PUSH(sink_.push_vertex(points[k]), idx);
                    map_.push_back(idx);
                    ++vertices;
                }
                if (n < 4) co_return tev_helper::fail("too few points to build a Tetrahedralsurface");
                TEV_SFS_PUSH(sink_.push_element(SfsPartKind::Tetrahedral, {map_[0], map_[1], map_[2], map_[3]}),
                             ignored);
                ++elements;
                if (n >= 5) TEV_DEBUG(kFactoryTarget, "too many vertices for Tetrahedralsurface");
                break;
            }
            default: co_return tev_helper::fail("incorrect main_geometry_state or sub_geometry");
            }
            break;
        }
        default: built = false; break;
        }
#undef TEV_SFS_PUSH
        if (built) {
            points.clear();
            indices.clear();
        }
        if (s == main_type) completed = true;
        co_return s;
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

    Sink& sink_;
    // Position in the point list -> vertex index, for the close being built.
    std::vector<std::uint64_t> map_;
};

} // namespace tev_parsers::sfs
