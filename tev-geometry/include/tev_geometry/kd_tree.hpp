#pragma once

// A k-d tree over points: leaves hold point indices, inner nodes two
// sub-trees. It answers no queries; writers cut large point sets into
// spatially coherent leaves of bounded size and walk them in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/primitive_based/primitives.hpp"

namespace tev_geometry {

class KdTree {
public:
    struct Leaf {
        std::vector<std::uint64_t> indices;
    };
    struct Inner {
        std::unique_ptr<KdTree> left;
        std::unique_ptr<KdTree> right;
    };

    static KdTree leaf(std::vector<std::uint64_t> indices) { return KdTree(Leaf{std::move(indices)}); }
    static KdTree inner(KdTree l, KdTree r) {
        return KdTree(Inner{std::make_unique<KdTree>(std::move(l)), std::make_unique<KdTree>(std::move(r))});
    }
    // A leaf holding 0 .. n−1.
    static KdTree all_indices(std::size_t n);

    [[nodiscard]] bool is_leaf() const { return node_.index() == 0; }
    [[nodiscard]] Leaf* as_leaf() { return std::get_if<Leaf>(&node_); }
    [[nodiscard]] const Leaf* as_leaf() const { return std::get_if<Leaf>(&node_); }
    [[nodiscard]] Inner* as_inner() { return std::get_if<Inner>(&node_); }
    [[nodiscard]] const Inner* as_inner() const { return std::get_if<Inner>(&node_); }

private:
    template <typename N>
    explicit KdTree(N n) : node_(std::move(n)) {}
    std::variant<Leaf, Inner> node_;
};

// An endless repetition of axes (0 x, 1 y, anything else z).
class AxisCycle {
public:
    explicit AxisCycle(std::vector<std::uint8_t> axes) : axes_(std::move(axes)) {}
    // The current axis; the cycle moves on.
    std::uint8_t next();

private:
    std::vector<std::uint8_t> axes_;
    std::size_t pos_ = 0;
};

namespace kd_tree {

// Coordinate of a point on an axis.
inline double coordinate(const Point& p, std::uint8_t axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// Positions left..right (inclusive) rearranged so that position k holds an
// index of rank k in coordinate order (Floyd–Rivest selection).
void select_nth(std::span<std::uint64_t> idx, std::size_t left, std::size_t right, std::size_t k, std::uint8_t axis,
                std::span<const Point> points);
// Coordinate ≤ pivot goes left (in walking order), the rest (NaN too) right.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> partition_by_pivot(std::vector<std::uint64_t> idx,
                                                                                    double pivot, std::uint8_t axis,
                                                                                    std::span<const Point> points);
// Stable sort by coordinate (NaN last), first ⌊n/2⌋ left.
KdTree split_in_halves(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points);
// Median-of-medians pivot, partition, and the fallbacks: an inner node of
// two non-empty leaves, or a leaf of one index.
KdTree split_leaf(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points);
std::uint64_t leaf_count(const KdTree& tree);

// Splits every leaf holding more than `leaf_limit` (≥ 1) indices, taking
// the axes from the cycle level by level. Sibling sub-trees whose leaves
// hold more than 1000 indices are refined as two tasks of the data-parallel
// pool when `parallel`; the result is the same either way.
KdTree build(KdTree node, std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit,
             bool parallel = true);

// The leaves `build` gives for all the points (0 .. n−1), left to right,
// as ranges of one list instead of a list per leaf: leaf i holds
// indices[ends[i − 1] .. ends[i]) (from 0 for the first). No points make
// one empty leaf.
struct LeafRanges {
    std::vector<std::uint64_t> indices;
    std::vector<std::size_t> ends;
};
LeafRanges build_leaf_ranges(std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit,
                             bool parallel = true);

// The same leaves in 32-bit indices, built beside at most about their own
// size again (the largest ranges split without a key per index, where
// build_leaf_ranges holds twice the 64-bit list): for writers that hold
// every leaf at once. None for more than 2^32 − 1 points.
struct CompactLeafRanges {
    std::vector<std::uint32_t> indices;
    std::vector<std::size_t> ends;
};
std::optional<CompactLeafRanges> build_compact_leaf_ranges(std::span<const Point> points, AxisCycle cycle,
                                                          std::size_t leaf_limit, bool parallel = true);

} // namespace kd_tree

// Calls `visit(std::vector<std::uint64_t>&&)` for each leaf, left to right,
// consuming the tree; the first failure ends the walk and is returned.
// GCC 12 sees the moved-from variant's vector as maybe uninitialised where
// this is inlined into a large caller; it is always initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <typename F>
tev_helper::Result<void> visit_leaves(KdTree tree, F&& visit) {
    std::vector<KdTree> stack;
    stack.push_back(std::move(tree));
    while (!stack.empty()) {
        KdTree node = std::move(stack.back());
        stack.pop_back();
        if (auto* leaf = node.as_leaf()) {
            if (auto r = visit(std::move(leaf->indices)); !r) return r;
        } else {
            auto* in = node.as_inner();
            stack.push_back(std::move(*in->right));
            stack.push_back(std::move(*in->left));
        }
    }
    return {};
}
#pragma GCC diagnostic pop

} // namespace tev_geometry
