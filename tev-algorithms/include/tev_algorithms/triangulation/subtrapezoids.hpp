#pragma once

// Trapezoids inside the polygon, cut by their bottom-to-top diagonal unless
// that diagonal is a side, chain up into monotone mountains.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <tev_algorithms/triangulation/trapezoids.hpp>

namespace tev_algorithms::triangulation {

enum class Side : std::uint8_t { Left, Right };

// How a bottom (or top) vertex meets the trapezoid's sides.
enum class LimitKind : std::uint8_t { Triangle, Side, Middle };
struct Limit {
    LimitKind kind = LimitKind::Triangle;
    Side side = Side::Left; // for LimitKind::Side
    friend bool operator==(const Limit&, const Limit&) = default;
};

struct Subtrapezoid {
    TrapezoidIdx trapezoid = kNone;
    VertexIdx bottom = kNone;
    Limit bottom_limit;
    Adjacency below;
    VertexIdx top = kNone;
    Limit top_limit;
    Adjacency above;
    std::optional<Side> side; // none: the whole trapezoid
};

struct Subtrapezoids {
    Subtrapezoid items[2];
    std::uint8_t len = 0;
};

// None for an unbounded trapezoid; one whole piece or the Left then the
// Right half.
std::expected<Subtrapezoids, Failure> subtrapezoids(const TrapezoidMap& map, TrapezoidIdx t);

// The neighbouring subtrapezoid downward (up = false) or upward; none where
// the mountain ends.
std::expected<std::optional<Subtrapezoid>, Failure> step(const TrapezoidMap& map, const Subtrapezoid& s, bool up);

// Traces every mountain from the start piece and fans it into `out`.
std::expected<void, Failure> triangulate_mountains(const TrapezoidMap& map, std::vector<Triangle>& out);

// Cuts one mountain (chain counterclockwise, base from first to last).
void triangulate_mountain(const Projected& points, std::span<const VertexIdx> chain, std::vector<VertexIdx>& reflex,
                          std::vector<Triangle>& out);

} // namespace tev_algorithms::triangulation
