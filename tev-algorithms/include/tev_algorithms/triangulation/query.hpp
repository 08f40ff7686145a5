#pragma once

// The search structure of the trapezoid decomposition: a DAG of vertex
// tests (above/below), segment tests (left/right) and sinks naming a
// trapezoid. Nodes are only appended; a split replaces a sink in place so
// every parent that pointed at it now reaches the new test.

#include <cstdint>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include <tev_algorithms/triangulation.hpp>
#include <tev_algorithms/triangulation/store.hpp>

namespace tev_algorithms::triangulation {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Position of a node in the search structure.
using NodeIdx = std::uint32_t;

// A ring edge, lower end first once it is inserted.
struct Segment {
    VertexIdx lower = kNone;
    VertexIdx upper = kNone;
    [[nodiscard]] bool is_set() const { return lower != kNone; }
    friend bool operator==(const Segment&, const Segment&) = default;
};

enum class Ordering : std::uint8_t { Less, Equal, Greater };

// Projected coordinates (a horizontal, b vertical) of the caller's points.
struct Projected {
    std::vector<double> a;
    std::vector<double> b;

    // Below/above by b, then by a. NaN where it decides: NanEncountered.
    [[nodiscard]] std::expected<Ordering, Failure> compare_vertices(VertexIdx p, VertexIdx q) const;
    // Whether segment (s0, s1) lies left (Less) or right (Greater) of (t0,
    // t1) over their common height range; a shared end never decides.
    [[nodiscard]] std::expected<Ordering, Failure> compare_segments(VertexIdx s0, VertexIdx s1, VertexIdx t0,
                                                                    VertexIdx t1) const;
};

enum class NodeKind : std::uint8_t { XNode, YNode, Sink };

struct QueryNode {
    NodeKind kind = NodeKind::Sink;
    // XNode: vertex, below, above. YNode: segment lower, upper, left, right.
    // Sink: the trapezoid in `first` (kNone until filled).
    NodeIdx first = kNone;
    NodeIdx second = kNone;
    NodeIdx third = kNone;
    NodeIdx fourth = kNone;
};

class QueryStructure {
public:
    explicit QueryStructure(std::size_t capacity) {
        nodes_.reserve(capacity);
        nodes_.push_back(QueryNode{NodeKind::Sink, 0});
    }

    [[nodiscard]] NodeIdx push_sink() {
        nodes_.push_back(QueryNode{});
        return static_cast<NodeIdx>(nodes_.size() - 1);
    }
    [[nodiscard]] std::pair<NodeIdx, NodeIdx> push_two_sinks() {
        const NodeIdx first = push_sink();
        return {first, push_sink()};
    }
    // Fills a sink exactly once.
    [[nodiscard]] std::expected<void, Failure> fill(NodeIdx node, TrapezoidIdx trapezoid);

    // The trapezoid containing p, seen towards q when p lies on a test.
    [[nodiscard]] std::expected<TrapezoidIdx, Failure> locate(const Projected& points, NodeIdx start, VertexIdx p,
                                                              VertexIdx q) const;

    [[nodiscard]] QueryNode& node(NodeIdx i) { return nodes_[i]; }
    [[nodiscard]] const QueryNode& node(NodeIdx i) const { return nodes_[i]; }
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

private:
    Store<QueryNode> nodes_;
};

} // namespace tev_algorithms::triangulation
