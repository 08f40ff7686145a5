/*
 * Turns a finished trapezoid map into triangles. A bounded trapezoid is cut along the diagonal
 * from its bottom to its top vertex, unless that diagonal runs along a side, and the pieces stack
 * into mountains: polygons with one base edge and a chain of vertices facing it.
 * triangulate_mountains enters at the map's start piece, uses step to walk down and then up each
 * mountain, queues the pieces across the diagonals it passes, and hands the chain to
 * triangulate_mountain. A walk that reaches an open trapezoid ends in NotClosed.
 */
#include <tev_algorithms/triangulation/subtrapezoids.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <tev_helper/log.hpp>

namespace tev_algorithms::triangulation {
namespace {

constexpr std::string_view kTarget = "tev_algorithms::triangulation";


Side opposite(Side s) { return s == Side::Left ? Side::Right : Side::Left; }

// How vertex v meets the segments: as their lower ends (bottom) or upper
// ends (top); the neighbour list on that side must fit.
std::expected<Limit, Failure> classify(const Trapezoid& t, bool bottom) {
    // A vertex that ends both sides closes the trapezoid to a point, one that ends a single side
    // leaves one neighbour beyond it, and one in between divides that edge between two neighbours.
    const VertexIdx v = bottom ? t.bottom : t.top;
    const bool on_left = (bottom ? t.left.lower : t.left.upper) == v;
    const bool on_right = (bottom ? t.right.lower : t.right.upper) == v;
    const Adjacency& list = bottom ? t.below : t.above;
    if (on_left && on_right) {
        if (list.len != 0) return broken("incorrect trapezoid, triangle limit implies no adjacencies");
        return Limit{LimitKind::Triangle};
    }
    if (on_left || on_right) {
        if (list.len != 1) return broken("incorrect trapezoid, side limit implies one adjacency");
        return Limit{LimitKind::Side, on_left ? Side::Left : Side::Right};
    }
    if (list.len != 2) return broken("incorrect trapezoid, middle limit implies two adjacencies");
    return Limit{LimitKind::Middle};
}

constexpr const char* kMiddleWhole = "incorrect subtrapezoid, `side` can't be `None` for a middle limit";

} // namespace

// Gives no piece for a trapezoid that is open somewhere, one when its bottom and top vertex lie on
// the same side, and two when the diagonal cuts it. With two, items[0] is the left half and
// items[1] the right; step relies on that order.
std::expected<Subtrapezoids, Failure> subtrapezoids(const TrapezoidMap& map, TrapezoidIdx index) {
    const Trapezoid& t = map.trapezoid(index);
    Subtrapezoids out;
    if (t.bottom == kNone || t.top == kNone || !t.left.is_set() || !t.right.is_set()) return out;
    auto bottom = classify(t, true);
    if (!bottom) return std::unexpected(bottom.error());
    auto top = classify(t, false);
    if (!top) return std::unexpected(top.error());
    Subtrapezoid s{index, t.bottom, *bottom, t.below, t.top, *top, t.above, std::nullopt};
    const bool whole = (bottom->kind == LimitKind::Triangle && top->kind == LimitKind::Side) ||
                       (bottom->kind == LimitKind::Side && top->kind == LimitKind::Triangle) ||
                       (bottom->kind == LimitKind::Side && top->kind == LimitKind::Side && bottom->side == top->side);
    if (whole) {
        out.items[0] = s;
        out.len = 1;
        return out;
    }
    // Both halves keep the limits and neighbours of the whole trapezoid, so side alone tells them
    // apart.
    out.items[0] = s;
    out.items[0].side = Side::Left;
    out.items[1] = s;
    out.items[1].side = Side::Right;
    out.len = 2;
    return out;
}

std::expected<std::optional<Subtrapezoid>, Failure> step(const TrapezoidMap& map, const Subtrapezoid& s, bool up) {
    const Limit limit = up ? s.top_limit : s.bottom_limit;
    const Adjacency& list = up ? s.above : s.below;
    TrapezoidIdx neighbour = kNone;
    switch (limit.kind) {
    case LimitKind::Triangle:
        return std::nullopt;
    case LimitKind::Side:
        // The half on the vertex's own side narrows to a point there, so the mountain ends. A
        // whole piece has no side, never matches, and goes on to the single neighbour.
        if (s.side == limit.side) return std::nullopt;
        neighbour = list[0];
        break;
    case LimitKind::Middle:
        if (!s.side) return broken(kMiddleWhole);
        neighbour = *s.side == Side::Left ? list[0] : list[1];
        break;
    }
    if (neighbour == kNone || neighbour >= map.trapezoids().size()) return error(TriangulationError::NotClosed);
    auto parts = subtrapezoids(map, neighbour);
    if (!parts) return std::unexpected(parts.error());
    if (parts->len == 0) return error(TriangulationError::NotClosed);
    if (parts->len == 1) return parts->items[0];
    const Subtrapezoid& n = parts->items[0];
    const Limit facing = up ? n.bottom_limit : n.top_limit;
    switch (facing.kind) {
    case LimitKind::Middle: {
        const Adjacency& back = up ? n.below : n.above;
        // The neighbour is shared by two trapezoids at this edge, the left one listed first, so
        // arriving from entry 0 leads into its left half.
        return back[0] == s.trapezoid ? parts->items[0] : parts->items[1];
    }
    case LimitKind::Side:
        // With the vertex on the right, the right half has no width at this edge, so only the left
        // half can be entered.
        return facing.side == Side::Right ? parts->items[0] : parts->items[1];
    case LimitKind::Triangle:
        break;
    }
    return broken("this subtrapezoid was reachable");
}

// The chain holds both ends of the base, first and last, with the vertices facing it in between,
// and must run counterclockwise in (a, b). Triangles come out with the same winding.
void triangulate_mountain(const Projected& points, std::span<const VertexIdx> chain, std::vector<VertexIdx>& reflex,
                          std::vector<Triangle>& out) {
    reflex.clear();
    const std::size_t m = chain.size();
    if (m < 2) return;
    const VertexIdx first = chain.front();
    const auto& a = points.a;
    const auto& b = points.b;
    // Each chain vertex is clipped as soon as it is convex against its
    // current neighbours (the waiting reflex vertex below it, or `first`,
    // and the next chain vertex). A clip changes the neighbours of the
    // waiting vertex, so that one is looked at again before the walk goes
    // on; otherwise a vertex that only became convex later would stay
    // behind and its triangles would overlap their neighbours.
    for (std::size_t k = 1; k + 1 < m; ++k) {
        VertexIdx p = chain[k];
        const VertexIdx r = chain[k + 1];
        for (;;) {
            const VertexIdx q = reflex.empty() ? first : reflex.back();
            const double e = (a[r] - a[p]) * (b[q] - b[p]) - (a[q] - a[p]) * (b[r] - b[p]);
            // The negated test also sends NaN to the waiting list. With q (0,0) and r (0,2), p at
            // (1,1) gives e = 2 and is clipped, while p at (-1,1) gives -2 and waits.
            if (!(e >= 0.0)) {
                reflex.push_back(p);
                break;
            }
            // Twice the area of the triangle, so the limit below applies to the doubled value.
            const double f = (a[p] - a[q]) * (b[r] - b[q]) - (a[r] - a[q]) * (b[p] - b[q]);
            // Below the sliver limit the vertex goes without a triangle.
            if (!(f < 1e-9)) out.push_back(Triangle{q, p, r});
            if (reflex.empty()) break;
            p = reflex.back();
            reflex.pop_back();
        }
    }
    // A valid mountain leaves nothing waiting; what remains (rounding, or a
    // ring that is not simple) cannot be cut against the base.
    for (const VertexIdx p : reflex) {
        TEV_INFO(kTarget, fmt::format("Dropped vertex VertexIdx({}) in triangulating a subpolygon", p));
    }
    reflex.clear();
}

std::expected<void, Failure> triangulate_mountains(const TrapezoidMap& map, std::vector<Triangle>& out) {
    const auto start = map.start_piece();
    if (!start) return error(TriangulationError::NotClosed);
    auto first = subtrapezoids(map, start->second);
    if (!first) return std::unexpected(first.error());
    if (first->len == 0) return error(TriangulationError::NotClosed);
    std::vector<Subtrapezoid> pending;
    for (std::uint8_t i = 0; i < first->len; ++i) pending.push_back(first->items[i]);
    std::vector<VertexIdx> chain;
    chain.reserve(3);
    std::vector<VertexIdx> reflex;
    while (!pending.empty()) {
        const Subtrapezoid entry = pending.back();
        pending.pop_back();
        Subtrapezoid s = entry;
        // A mountain can be entered at any height; going to its bottom first makes the chain start
        // at its lowest vertex.
        for (;;) {
            auto down = step(map, s, false);
            if (!down) return std::unexpected(down.error());
            if (!*down) break;
            s = **down;
        }
        if (!s.side && s.bottom_limit.kind == LimitKind::Middle) return broken(kMiddleWhole);
        chain.clear();
        chain.push_back(s.bottom);
        std::optional<Side> chain_side;
        bool lowest = true;
        for (;;) {
            // The half across the diagonal belongs to another mountain. The entry is left out
            // because its other half either queued it or, at the start trapezoid, was queued along
            // with it; queuing it again would repeat a mountain.
            if (s.side && !(s.trapezoid == entry.trapezoid && s.side == entry.side)) {
                Subtrapezoid other = s;
                other.side = opposite(*s.side);
                pending.push_back(other);
            }
            // The side the top vertex lies on as seen from this piece: the left half of a cut
            // trapezoid has a middle vertex at its right end.
            std::optional<Side> indicator;
            if (s.top_limit.kind == LimitKind::Side) indicator = s.top_limit.side;
            else if (s.top_limit.kind == LimitKind::Middle && s.side) indicator = opposite(*s.side);
            chain.push_back(s.top);
            auto up = step(map, s, true);
            if (!up) return std::unexpected(up.error());
            // A mountain of one subtrapezoid has no triangle to give.
            if (!*up) {
                if (lowest) return error(TriangulationError::TooFewVertices);
                break;
            }
            // The lowest piece decides for the whole mountain which side the chain is on; the base
            // is opposite.
            if (lowest) chain_side = indicator;
            lowest = false;
            s = **up;
        }
        // Collected upwards, a chain on the right is already counterclockwise, and one on the left
        // has to be turned round: 1, 4, 6 becomes 6, 4, 1.
        if (chain_side == Side::Left) std::reverse(chain.begin(), chain.end());
        if (chain.size() < 2) return error(TriangulationError::TooFewVertices);
        triangulate_mountain(map.points(), chain, reflex, out);
    }
    return {};
}

} // namespace tev_algorithms::triangulation
