/*
 * Orders projected vertices and segments, and walks a search graph built on those two orders to
 * find the trapezoid that holds a point. An inner node asks whether the point is below or above a
 * vertex, or left or right of a segment, and a sink carries a trapezoid index. A point may
 * coincide with a tested vertex, so locate also takes a second point that tells which way to leave
 * it.
 */
#include <tev_algorithms/triangulation/query.hpp>

#include <cmath>

namespace tev_algorithms::triangulation {
namespace {


// The a of a segment at height b: the midpoint for a horizontal segment,
// else the clamped linear interpolation (exact at the ends).
double a_at(double a0, double b0, double a1, double b1, double b) {
    if (b0 == b1) return (a0 + a1) * 0.5;
    const double t = (b - b0) / (b1 - b0);
    if (t <= 0.0) return a0;
    if (t >= 1.0) return a1;
    return a0 + t * (a1 - a0);
}

} // namespace

// b decides and a breaks ties, so a horizontal pair still has a lower and an upper end: in (a, b),
// (1,5) is below (2,5). A NaN fails each test and so falls through to the error.
std::expected<Ordering, Failure> Projected::compare_vertices(VertexIdx p, VertexIdx q) const {
    const double bp = b[p], bq = b[q];
    if (bp < bq) return Ordering::Less;
    if (bp > bq) return Ordering::Greater;
    if (bp == bq) {
        const double ap = a[p], aq = a[q];
        if (ap < aq) return Ordering::Less;
        if (ap > aq) return Ordering::Greater;
        if (ap == aq) return Ordering::Equal;
    }
    return error(TriangulationError::NanEncountered);
}

// Measures the gap between the segments at both ends of their shared b range and lets the wider
// one decide, so a common end point with gap 0 can't hide the order. For s from (0,0) to (0,2) and
// t from (0,0) to (2,2) the gaps are 0 and -2, so s is Less, that is, to the left.
std::expected<Ordering, Failure> Projected::compare_segments(VertexIdx s0, VertexIdx s1, VertexIdx t0,
                                                             VertexIdx t1) const {
    if (b[s1] < b[s0]) std::swap(s0, s1);
    if (b[t1] < b[t0]) std::swap(t0, t1);
    const double lo = std::fmax(b[s0], b[t0]);
    const double hi = std::fmin(b[s1], b[t1]);
    const double d_lo = a_at(a[s0], b[s0], a[s1], b[s1], lo) - a_at(a[t0], b[t0], a[t1], b[t1], lo);
    const double d_hi = a_at(a[s0], b[s0], a[s1], b[s1], hi) - a_at(a[t0], b[t0], a[t1], b[t1], hi);
    const double d = std::fabs(d_hi) < std::fabs(d_lo) ? d_lo : d_hi;
    if (d < 0.0) return Ordering::Less;
    if (d > 0.0) return Ordering::Greater;
    if (d == 0.0) return Ordering::Equal;
    return error(TriangulationError::NanEncountered);
}

std::expected<void, Failure> QueryStructure::fill(NodeIdx node, TrapezoidIdx trapezoid) {
    QueryNode& n = nodes_[node];
    if (n.kind != NodeKind::Sink) return std::unexpected(Failure{{}, "only sinks were created above"});
    if (n.first != kNone) return std::unexpected(Failure{{}, "can't be filled more than once"});
    n.first = trapezoid;
    return {};
}

std::expected<TrapezoidIdx, Failure> QueryStructure::locate(const Projected& points, NodeIdx start, VertexIdx p,
                                                            VertexIdx q) const {
    const auto towards = points.compare_vertices(q, p);
    if (!towards) return std::unexpected(towards.error());
    if (*towards == Ordering::Equal) return std::unexpected(Failure{{}, "towards & vertex must be different"});
    NodeIdx at = start;
    // Every step moves to a node appended later than its parent's test was
    // made, so the walk ends; the bound only guards a corrupted structure.
    for (std::size_t guard = 0; guard <= nodes_.size(); ++guard) {
        if (at >= nodes_.size()) break;
        const QueryNode& n = nodes_[at];
        switch (n.kind) {
        case NodeKind::Sink:
            if (n.first == kNone) return std::unexpected(Failure{{}, "index was never filled"});
            return n.first;
        case NodeKind::XNode: {
            // Equal means p is the tested vertex itself; the direction of q then picks the part
            // below (second) or above (third).
            const auto c = points.compare_vertices(p, n.first);
            if (!c) return std::unexpected(c.error());
            if (*c == Ordering::Less) at = n.second;
            else if (*c == Ordering::Greater) at = n.third;
            else at = *towards == Ordering::Greater ? n.third : n.second;
            break;
        }
        case NodeKind::YNode: {
            const auto c = points.compare_segments(p, q, n.first, n.second);
            if (!c) return std::unexpected(c.error());
            // Equal means no gap at either shared end: the two segments run along one line and
            // neither side can be picked.
            if (*c == Ordering::Equal) return error(TriangulationError::RepeatVertices);
            at = *c == Ordering::Less ? n.third : n.fourth;
            break;
        }
        }
    }
    return std::unexpected(Failure{{}, "each index created above should be unique and in range"});
}

} // namespace tev_algorithms::triangulation
