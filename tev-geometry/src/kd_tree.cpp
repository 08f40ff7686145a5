#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>

#include <sys/mman.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_invoke.h>

#include "tev_geometry/kd_tree.hpp"

namespace tev_geometry {

using tev_helper::invariant;

KdTree KdTree::all_indices(std::size_t n) {
    std::vector<std::uint64_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::uint64_t{0});
    return leaf(std::move(idx));
}

std::uint8_t AxisCycle::next() {
    invariant(!axes_.empty(), "Dim should be a endless iterator");
    const std::uint8_t a = axes_[pos_];
    pos_ = (pos_ + 1) % axes_.size();
    return a;
}

namespace kd_tree {

void select_nth(std::span<std::uint64_t> idx, std::size_t left, std::size_t right, std::size_t k, std::uint8_t axis,
                std::span<const Point> points) {
    auto c = [&](std::size_t pos) { return coordinate(points[idx[pos]], axis); };
    while (left < right) {
        if (right - left > 600) {
            // Narrow the range around k by sampling (32-bit arithmetic).
            const auto n = static_cast<float>(right - left + 1);
            const auto i = static_cast<float>(k - left + 1);
            const float z = std::log(n);
            const float s = 0.5F * std::exp(2.0F * z / 3.0F);
            float sd = 0.5F * std::sqrt(z * s * (1.0F - s / n));
            if (i - n / 2.0F < 0) sd = -sd;
            const float a = static_cast<float>(k) - i * s / n + sd;
            const auto trunc = [](float v) { return v < 0 ? std::size_t{0} : static_cast<std::size_t>(v); };
            const std::size_t nl = std::max(left, trunc(a));
            const std::size_t nr = std::min(right, trunc(a + s));
            select_nth(idx, nl, nr, k, axis, points);
        }
        std::swap(idx[left], idx[k]);
        bool pivot_left = true;
        if (!(c(left) < c(right))) {
            std::swap(idx[left], idx[right]);
            pivot_left = false;
        }
        const double t = c(pivot_left ? left : right);
        std::size_t i = left + 1;
        while (c(i) < t) ++i;
        std::size_t j = right - 1;
        while (c(j) > t) --j;
        while (i < j) {
            std::swap(idx[i], idx[j]);
            ++i;
            while (c(i) < t) ++i;
            --j;
            while (c(j) > t) --j;
        }
        if (pivot_left) {
            std::swap(idx[left], idx[j]);
        } else {
            ++j;
            std::swap(idx[j], idx[right]);
        }
        if (j <= k) left = j + 1;
        if (k <= j) right = j == 0 ? 0 : j - 1;
    }
}

namespace {

bool goes_left(double pivot, std::uint64_t i, std::uint8_t axis, std::span<const Point> points) {
    return pivot >= coordinate(points[i], axis);
}

// Coordinate ≤ pivot to the front, the rest behind, each side in walking
// order; returns the size of the front side. Only the smaller side passes
// through a scratch list, so a split never needs more than half its indices
// again.
std::size_t partition_in_place(std::span<std::uint64_t> idx, double pivot, std::uint8_t axis,
                               std::span<const Point> points) {
    const std::size_t n = idx.size();
    // Each point is looked up once; the side of every position is kept in
    // a byte for the moving pass.
    std::vector<std::uint8_t> left(n);
    std::size_t nl = 0;
    for (std::size_t r = 0; r < n; ++r) {
        left[r] = goes_left(pivot, idx[r], axis, points) ? 1 : 0;
        nl += left[r];
    }
    const std::size_t nr = n - nl;
    if (nl == 0 || nr == 0) return nl;
    std::vector<std::uint64_t> scratch;
    if (nr <= nl) {
        scratch.reserve(nr);
        std::size_t w = 0;
        for (std::size_t r = 0; r < n; ++r) {
            if (left[r] != 0) {
                idx[w++] = idx[r];
            } else {
                scratch.push_back(idx[r]);
            }
        }
        std::copy(scratch.begin(), scratch.end(), idx.begin() + static_cast<std::ptrdiff_t>(nl));
    } else {
        // Walked from the back: the right side settles at the back in order,
        // the left side lands in the scratch reversed.
        scratch.reserve(nl);
        std::size_t w = n;
        for (std::size_t r = n; r-- > 0;) {
            if (left[r] != 0) {
                scratch.push_back(idx[r]);
            } else {
                idx[--w] = idx[r];
            }
        }
        std::copy(scratch.rbegin(), scratch.rend(), idx.begin());
    }
    return nl;
}

void sort_by_coordinate(std::span<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    std::stable_sort(idx.begin(), idx.end(), [&](std::uint64_t a, std::uint64_t b) {
        const double ca = coordinate(points[a], axis);
        const double cb = coordinate(points[b], axis);
        return ca < cb || (!std::isnan(ca) && std::isnan(cb));
    });
}

std::uint64_t pivot_of(std::span<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    const std::size_t n = idx.size();
    if (n < 5) {
        select_nth(idx, 0, n - 1, n / 2, axis, points);
        return idx[n / 2];
    }
    const std::size_t m = (n + 3) / 5;
    for (std::size_t g = 0; g < m; ++g) {
        const std::size_t start = 5 * g;
        const std::size_t len = std::min<std::size_t>(5, n - start);
        const std::size_t med = start + len / 2;
        select_nth(idx, start, start + len - 1, med, axis, points);
        std::swap(idx[g], idx[med]);
    }
    const std::size_t k = (n - 1) / 10;
    select_nth(idx, 0, m - 1, k, axis, points);
    return idx[k];
}

// The split of one leaf, in place: the size of the first child, or 0 when
// the leaf stays whole (a single index). Pivot search, partition and the
// halving fallback leave exactly the order a split into two fresh lists
// would, so trees and leaf orders do not depend on where the indices live.
std::size_t split_range(std::span<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(!idx.empty(), "a leaf to split holds an index");
    const double pivot = coordinate(points[pivot_of(idx, axis, points)], axis);
    const std::size_t nl = partition_in_place(idx, pivot, axis, points);
    if (nl != 0 && nl != idx.size()) return nl;
    if (idx.size() == 1) return 0;
    sort_by_coordinate(idx, axis, points);
    return idx.size() / 2;
}

void check_indices(std::span<const std::uint64_t> idx, std::span<const Point> points) {
    for (auto i : idx) invariant(i < points.size(), "point index inside the point list");
}

// The shape of a tree built over one index list: a leaf is a range of it.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::unique_ptr<Range> first;
    std::unique_ptr<Range> second;
};

constexpr std::size_t kParallelLeaf = 1000;

std::unique_ptr<Range> refine(std::span<std::uint64_t> idx, std::size_t begin, std::size_t end,
                              std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit, bool parallel) {
    auto node = std::make_unique<Range>(Range{begin, end, nullptr, nullptr});
    const std::size_t n = end - begin;
    if (n <= leaf_limit) return node;
    const std::uint8_t axis = cycle.next();
    const std::size_t first = split_range(idx.subspan(begin, n), axis, points);
    if (first == 0) return node;
    const std::size_t mid = begin + first;
    // Both children are leaves here: refined side by side only when both
    // are large enough to pay for a task.
    if (parallel && first > kParallelLeaf && n - first > kParallelLeaf) {
        tbb::parallel_invoke([&] { node->first = refine(idx, begin, mid, points, cycle, leaf_limit, parallel); },
                             [&] { node->second = refine(idx, mid, end, points, cycle, leaf_limit, parallel); });
    } else {
        node->first = refine(idx, begin, mid, points, cycle, leaf_limit, parallel);
        node->second = refine(idx, mid, end, points, cycle, leaf_limit, parallel);
    }
    return node;
}

// Hands the pages of the shared index list back to the system from its end
// while the leaves are copied out last to first, so copying out costs about
// one leaf of memory, not the whole list again. The part handed back is never
// read again; the list is freed as usual afterwards.
class TailRelease {
public:
    explicit TailRelease(std::span<std::uint64_t> idx)
        : base_(reinterpret_cast<std::uintptr_t>(idx.data())),
          released_(align_down(base_ + idx.size_bytes())) {}
    void upto(std::size_t pos) {
        const std::uintptr_t from = align_up(base_ + pos * sizeof(std::uint64_t));
        if (from >= released_ || released_ - from < kBatch) return;
        ::madvise(reinterpret_cast<void*>(from), released_ - from, MADV_DONTNEED);
        released_ = from;
    }

private:
    static inline const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    static inline const std::uintptr_t kBatch = 256 * kPage;
    static std::uintptr_t align_down(std::uintptr_t a) { return a & ~(kPage - 1); }
    static std::uintptr_t align_up(std::uintptr_t a) { return align_down(a + kPage - 1); }
    std::uintptr_t base_;
    std::uintptr_t released_;
};

// Second child first, so the list is consumed from its end.
KdTree to_tree(const Range& r, std::span<const std::uint64_t> idx, TailRelease& release) {
    if (!r.first) {
        std::vector<std::uint64_t> leaf(idx.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                        idx.begin() + static_cast<std::ptrdiff_t>(r.end));
        release.upto(r.begin);
        return KdTree::leaf(std::move(leaf));
    }
    KdTree second = to_tree(*r.second, idx, release);
    KdTree first = to_tree(*r.first, idx, release);
    return KdTree::inner(std::move(first), std::move(second));
}

} // namespace

std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> partition_by_pivot(std::vector<std::uint64_t> idx,
                                                                                    double pivot, std::uint8_t axis,
                                                                                    std::span<const Point> points) {
    const std::size_t nl = partition_in_place(idx, pivot, axis, points);
    std::vector<std::uint64_t> r(idx.begin() + static_cast<std::ptrdiff_t>(nl), idx.end());
    idx.resize(nl);
    idx.shrink_to_fit();
    return {std::move(idx), std::move(r)};
}

KdTree split_in_halves(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(idx.size() >= 2, "halves need two indices");
    sort_by_coordinate(idx, axis, points);
    const std::size_t half = idx.size() / 2;
    std::vector<std::uint64_t> right(idx.begin() + static_cast<std::ptrdiff_t>(half), idx.end());
    idx.resize(half);
    idx.shrink_to_fit();
    return KdTree::inner(KdTree::leaf(std::move(idx)), KdTree::leaf(std::move(right)));
}

KdTree split_leaf(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(!idx.empty(), "a leaf to split holds an index");
    check_indices(idx, points);
    const std::size_t first = split_range(idx, axis, points);
    if (first == 0) return KdTree::leaf(std::move(idx));
    std::vector<std::uint64_t> right(idx.begin() + static_cast<std::ptrdiff_t>(first), idx.end());
    idx.resize(first);
    idx.shrink_to_fit();
    return KdTree::inner(KdTree::leaf(std::move(idx)), KdTree::leaf(std::move(right)));
}

std::uint64_t leaf_count(const KdTree& tree) {
    if (tree.is_leaf()) return 1;
    const auto* in = tree.as_inner();
    return leaf_count(*in->left) + leaf_count(*in->right);
}

KdTree build(KdTree node, std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit, bool parallel) {
    invariant(leaf_limit >= 1, "a leaf may keep at least one index");
    if (auto* leaf = node.as_leaf()) {
        if (leaf->indices.size() <= leaf_limit) return node;
        // One list for the whole sub-tree: every split rearranges a range of
        // it in place; leaves become lists of their own only at the end.
        std::vector<std::uint64_t> idx = std::move(leaf->indices);
        check_indices(idx, points);
        const auto shape = refine(idx, 0, idx.size(), points, std::move(cycle), leaf_limit, parallel);
        TailRelease release(idx);
        return to_tree(*shape, idx, release);
    }
    auto* in = node.as_inner();
    auto big_leaf = [](const KdTree& t) { return t.is_leaf() && t.as_leaf()->indices.size() > kParallelLeaf; };
    const bool any_leaf = in->left->is_leaf() || in->right->is_leaf();
    const bool leaves_big = (!in->left->is_leaf() || big_leaf(*in->left)) && (!in->right->is_leaf() || big_leaf(*in->right));
    if (parallel && any_leaf && leaves_big) {
        tbb::parallel_invoke(
            [&] { *in->left = build(std::move(*in->left), points, cycle, leaf_limit, parallel); },
            [&] { *in->right = build(std::move(*in->right), points, cycle, leaf_limit, parallel); });
    } else {
        *in->left = build(std::move(*in->left), points, cycle, leaf_limit, parallel);
        *in->right = build(std::move(*in->right), points, cycle, leaf_limit, parallel);
    }
    return node;
}

} // namespace kd_tree
} // namespace tev_geometry
