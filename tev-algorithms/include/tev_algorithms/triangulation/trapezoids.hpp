#pragma once

// The trapezoid decomposition of a projected ring, built one segment at a
// time. Every horizontal line passes through a vertex; trapezoids are kept in
// an index-based store that is sized up front and only appended to.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <tev_algorithms/triangulation/query.hpp>

namespace tev_algorithms::triangulation {

// Up to two neighbours, left to right, without allocation.
struct Adjacency {
    std::array<TrapezoidIdx, 2> items{kNone, kNone};
    std::uint16_t len = 0;

    static Adjacency of(TrapezoidIdx a) { return Adjacency{{a, kNone}, 1}; }
    static Adjacency of(TrapezoidIdx a, TrapezoidIdx b) { return Adjacency{{a, b}, 2}; }
    [[nodiscard]] bool empty() const { return len == 0; }
    [[nodiscard]] TrapezoidIdx operator[](std::size_t i) const { return items[i]; }
    void replace(TrapezoidIdx old, TrapezoidIdx by) {
        for (std::uint16_t i = 0; i < len; ++i) {
            if (items[i] == old) items[i] = by;
        }
    }
    friend bool operator==(const Adjacency& x, const Adjacency& y) {
        if (x.len != y.len) return false;
        for (std::uint16_t i = 0; i < x.len; ++i) {
            if (x.items[i] != y.items[i]) return false;
        }
        return true;
    }
};

struct Trapezoid {
    VertexIdx bottom = kNone; // kNone: unbounded below
    VertexIdx top = kNone;    // kNone: unbounded above
    Adjacency below;
    Adjacency above;
    Segment left;  // unset: unbounded on the left
    Segment right; // unset: unbounded on the right
    NodeIdx sink = kNone;
};

enum class VertexStatus : std::uint8_t { Absent, Located, Added };

struct VertexState {
    VertexStatus status = VertexStatus::Absent;
    NodeIdx located = 0; // query node to start a search from
    Adjacency below;           // trapezoids whose top is this vertex
    Adjacency above;           // trapezoids whose bottom is this vertex
};

enum class End : std::uint8_t { Lower, Upper };

// Leftover of a two-slot replacement that did not fit.
std::expected<std::optional<TrapezoidIdx>, Failure> replace_adjacency(Adjacency& list, TrapezoidIdx old,
                                                                      const Adjacency& replacement);

class TrapezoidMap {
public:
    // `n` vertices: 2n + 1 trapezoids, 7n query nodes and n map entries.
    // `ring` is the cleaned ring; its neighbours decide which wedges may
    // serve as the start piece.
    TrapezoidMap(Projected points, std::span<const VertexIdx> ring, std::size_t n);

    // The trapezoid just above (or below) p on the side of the segment
    // towards q; p is inserted first when it is not in the map yet.
    std::expected<TrapezoidIdx, Failure> add_vertex(VertexIdx p, bool above, VertexIdx q);
    // Cuts t by p's horizontal; t keeps the lower part.
    std::expected<std::pair<TrapezoidIdx, TrapezoidIdx>, Failure> split_at_vertex(TrapezoidIdx t, VertexIdx p);
    std::expected<void, Failure> add_segment(VertexIdx lower, VertexIdx upper, TrapezoidIdx first, TrapezoidIdx last);
    std::expected<void, Failure> fix_end_adjacency(End end, TrapezoidIdx old, TrapezoidIdx left, TrapezoidIdx right,
                                                   VertexIdx e, Adjacency beyond);
    // Remembers, for every vertex not inserted yet, the sink of the trapezoid
    // that holds it now, so the next phase searches from there.
    std::expected<void, Failure> thread_unplaced_vertices(std::span<const VertexIdx> ring);
    // Inserts the ring edge (start, end).
    std::expected<void, Failure> insert_segment(VertexIdx start, VertexIdx end);

    [[nodiscard]] const Store<Trapezoid>& trapezoids() const { return trapezoids_; }
    [[nodiscard]] const Trapezoid& trapezoid(TrapezoidIdx t) const { return trapezoids_[t]; }
    [[nodiscard]] const VertexState& vertex(VertexIdx v) const { return vertices_[v]; }
    [[nodiscard]] const QueryStructure& query() const { return query_; }
    [[nodiscard]] const Projected& points() const { return points_; }
    // (vertex, wedge below it) where the extraction starts.
    [[nodiscard]] std::optional<std::pair<VertexIdx, TrapezoidIdx>> start_piece() const { return start_; }

private:
    std::expected<TrapezoidIdx, Failure> choose(const Adjacency& list, VertexIdx p, VertexIdx q) const;
    [[nodiscard]] bool may_start_at(VertexIdx e) const;

    Projected points_;
    Store<Trapezoid> trapezoids_;
    Store<VertexState> vertices_;
    QueryStructure query_;
    std::optional<std::pair<VertexIdx, TrapezoidIdx>> start_;
    // Ring neighbours and orientation, for the convexity test of wedges.
    std::vector<VertexIdx> previous_;
    std::vector<VertexIdx> next_;
    double ring_area_ = 0.0;
    VertexIdx topmost_ = kNone;
};

} // namespace tev_algorithms::triangulation
