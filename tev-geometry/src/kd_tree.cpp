#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <sys/mman.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "tev_geometry/kd_tree.hpp"

namespace tev_geometry {

using tev_helper::invariant;

KdTree KdTree::all_indices(std::size_t n) {
    // Filled once, without a zeroing pass first.
    std::vector<std::uint64_t> idx;
    idx.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) idx.push_back(i);
    return leaf(std::move(idx));
}

std::uint8_t AxisCycle::next() {
    invariant(!axes_.empty(), "Dim should be a endless iterator");
    const std::uint8_t a = axes_[pos_];
    pos_ = (pos_ + 1) % axes_.size();
    return a;
}

namespace kd_tree {

namespace {

// Floyd–Rivest selection over positions left..right, written once for every
// way the build keeps its keys: `key(pos)` reads the coordinate at a
// position, `swap(a, b)` exchanges two positions. The swaps depend only on
// the keys, so every caller rearranges its indices the same way. Ranges of
// at most 601 positions never sample, so `Sample` off (no recursion, and so
// inlined into the loop over groups of five) changes nothing for them.
template <bool Sample = true, typename KeyAt, typename SwapAt>
void floyd_rivest(std::size_t left, std::size_t right, std::size_t k, const KeyAt& key, const SwapAt& swap) {
    while (left < right) {
        if (Sample && right - left > 600) {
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
            floyd_rivest<Sample>(nl, nr, k, key, swap);
        }
        swap(left, k);
        bool pivot_left = true;
        if (!(key(left) < key(right))) {
            swap(left, right);
            pivot_left = false;
        }
        const double t = key(pivot_left ? left : right);
        std::size_t i = left + 1;
        while (key(i) < t) ++i;
        std::size_t j = right - 1;
        while (key(j) > t) --j;
        while (i < j) {
            swap(i, j);
            ++i;
            while (key(i) < t) ++i;
            --j;
            while (key(j) > t) --j;
        }
        if (pivot_left) {
            swap(left, j);
        } else {
            ++j;
            swap(j, right);
        }
        if (j <= k) left = j + 1;
        if (k <= j) right = j == 0 ? 0 : j - 1;
    }
}

} // namespace

void select_nth(std::span<std::uint64_t> idx, std::size_t left, std::size_t right, std::size_t k, std::uint8_t axis,
                std::span<const Point> points) {
    floyd_rivest(
        left, right, k, [&](std::size_t pos) { return coordinate(points[idx[pos]], axis); },
        [&](std::size_t a, std::size_t b) { std::swap(idx[a], idx[b]); });
}

namespace {

// A split works on the coordinates of its points gathered once into a list
// beside the indices (as bit patterns, so that the partition can park the
// indices it moves aside in the same room). The pivot search and the
// partition then read that list front to back instead of chasing every
// index into the point list again: those scattered reads cost more than all
// the comparisons of a split.
using Key = std::uint64_t;

inline double key_value(Key k) { return std::bit_cast<double>(k); }

template <double Point::*C, typename Index>
void gather_axis(std::span<const Index> idx, std::span<Key> keys, std::span<const Point> points) {
    // The indices are read in order, so the points they name can be asked
    // for well before they are needed.
    constexpr std::size_t kAhead = 48;
    const std::size_t n = idx.size();
    const std::size_t head = n > kAhead ? n - kAhead : 0;
    const Point* base = points.data();
    for (std::size_t i = 0; i < head; ++i) {
        // The coordinate read, not the point's start: a point may straddle
        // two cache lines.
        __builtin_prefetch(&(base[idx[i + kAhead]].*C));
        keys[i] = std::bit_cast<Key>(base[idx[i]].*C);
    }
    for (std::size_t i = head; i < n; ++i) keys[i] = std::bit_cast<Key>(base[idx[i]].*C);
}

template <typename Index>
void gather_keys(std::span<const Index> idx, std::span<Key> keys, std::uint8_t axis, std::span<const Point> points) {
    if (axis == 0) {
        gather_axis<&Point::x>(idx, keys, points);
    } else if (axis == 1) {
        gather_axis<&Point::y>(idx, keys, points);
    } else {
        gather_axis<&Point::z>(idx, keys, points);
    }
}

// Floyd–Rivest over the keyed positions left..right, moving indices and keys
// together.
template <bool Sample = true, typename Index>
void select_keyed(std::span<Index> idx, std::span<Key> keys, std::size_t left, std::size_t right, std::size_t k) {
    Index* const ix = idx.data();
    Key* const ks = keys.data();
    floyd_rivest<Sample>(
        left, right, k, [ks](std::size_t pos) { return key_value(ks[pos]); },
        [ix, ks](std::size_t a, std::size_t b) {
            std::swap(ix[a], ix[b]);
            std::swap(ks[a], ks[b]);
        });
}

// The selection of the median of a full group of five, which the pivot
// search makes for a fifth of the indices of every split: its swaps depend
// only on how the five keys compare, so the arrangement it leaves is looked
// up by the outcomes of the ten pairs (less, greater or neither: 3^10) and made
// once per outcome, by the selection itself, on first use. This saves the
// selection's hard-to-predict branches, not one of its swaps.
class FiveMedian {
public:
    template <typename Index>
    static void select(Index* ix, Key* ks, std::size_t start) {
        const double v[5] = {key_value(ks[start]), key_value(ks[start + 1]), key_value(ks[start + 2]),
                             key_value(ks[start + 3]), key_value(ks[start + 4])};
        // Each pair a digit base 3, summed independently of the others.
        constexpr std::uint32_t kPow[10] = {1, 3, 9, 27, 81, 243, 729, 2187, 6561, 19683};
        std::uint32_t outcome = 0;
        std::size_t digit = 0;
        for (std::size_t a = 0; a < 5; ++a) {
            for (std::size_t b = a + 1; b < 5; ++b, ++digit) {
                const std::uint32_t d =
                    static_cast<std::uint32_t>(v[a] < v[b]) + 2 * static_cast<std::uint32_t>(v[a] > v[b]);
                outcome += d * kPow[digit];
            }
        }
        std::uint16_t from = table_[outcome].load(std::memory_order_relaxed);
        if (from == 0) {
            from = arrangement(v);
            table_[outcome].store(from, std::memory_order_relaxed);
        }
        const Index i[5] = {ix[start], ix[start + 1], ix[start + 2], ix[start + 3], ix[start + 4]};
        const Key k[5] = {ks[start], ks[start + 1], ks[start + 2], ks[start + 3], ks[start + 4]};
        for (std::size_t p = 0; p < 5; ++p) {
            const std::size_t f = (from >> (3 * p)) & 7U;
            ix[start + p] = i[f];
            ks[start + p] = k[f];
        }
    }

private:
    // Which of the five ends at each position (three bits a position), with
    // a flag bit so that no arrangement is 0.
    static std::uint16_t arrangement(const double (&v)[5]) {
        std::uint32_t at[5] = {0, 1, 2, 3, 4};
        floyd_rivest<false>(
            0, 4, 2, [&](std::size_t pos) { return v[at[pos]]; },
            [&](std::size_t a, std::size_t b) { std::swap(at[a], at[b]); });
        std::uint16_t from = 0x8000;
        for (std::size_t p = 0; p < 5; ++p) from = static_cast<std::uint16_t>(from | (at[p] << (3 * p)));
        return from;
    }
    static inline std::atomic<std::uint16_t> table_[59049]{};
};

// Median of medians of groups of five; a last index left over alone takes
// no part. Returns the pivot's coordinate.
template <typename Index>
double pivot_keyed(std::span<Index> idx, std::span<Key> keys) {
    const std::size_t n = idx.size();
    if (n < 5) {
        select_keyed(idx, keys, 0, n - 1, n / 2);
        return key_value(keys[n / 2]);
    }
    const std::size_t m = (n + 3) / 5;
    for (std::size_t g = 0; g < m; ++g) {
        const std::size_t start = 5 * g;
        const std::size_t len = std::min<std::size_t>(5, n - start);
        const std::size_t med = start + len / 2;
        if (len == 5) {
            FiveMedian::select(idx.data(), keys.data(), start);
        } else {
            select_keyed<false>(idx, keys, start, start + len - 1, med);
        }
        std::swap(idx[g], idx[med]);
        std::swap(keys[g], keys[med]);
    }
    const std::size_t k = (n - 1) / 10;
    select_keyed(idx, keys, 0, m - 1, k);
    return key_value(keys[k]);
}

// Coordinate ≤ pivot to the front, the rest (NaN too) behind, each side in
// walking order; returns the size of the front side. The keys are consumed:
// the indices of the back side wait in the key positions already read (never
// more of them than positions read), so a split allocates nothing.
template <typename Index>
std::size_t partition_keyed(std::span<Index> idx, std::span<Key> keys, double pivot) {
    const std::size_t n = idx.size();
    Index* const ix = idx.data();
    Key* const ks = keys.data();
    std::size_t front = 0;
    std::size_t back = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const Index i = ix[r];
        const bool left = pivot >= key_value(ks[r]);
        ix[front] = i;
        ks[back] = i;
        front += left ? 1 : 0;
        back += left ? 0 : 1;
    }
    for (std::size_t b = 0; b < back; ++b) ix[front + b] = static_cast<Index>(ks[b]);
    return front;
}

template <typename Index>
void sort_by_coordinate(std::span<Index> idx, std::uint8_t axis, std::span<const Point> points) {
    std::stable_sort(idx.begin(), idx.end(), [&](Index a, Index b) {
        const double ca = coordinate(points[a], axis);
        const double cb = coordinate(points[b], axis);
        return ca < cb || (!std::isnan(ca) && std::isnan(cb));
    });
}

// The split of one leaf, in place: the size of the first child, or 0 when
// the leaf stays whole (a single index). `keys` is room of the same length.
// Pivot search, partition and the halving fallback leave exactly the order a
// split into two fresh lists would, so trees and leaf orders do not depend on
// where the indices live.
template <typename Index>
std::size_t split_range(std::span<Index> idx, std::span<Key> keys, std::uint8_t axis, std::span<const Point> points) {
    invariant(!idx.empty(), "a leaf to split holds an index");
    gather_keys(std::span<const Index>(idx), keys, axis, points);
    const double pivot = pivot_keyed(idx, keys);
    const std::size_t nl = partition_keyed(idx, keys, pivot);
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

// `keys` covers positions key_base onwards of `idx`.
template <typename Index>
std::unique_ptr<Range> refine(std::span<Index> idx, std::span<Key> keys, std::size_t begin, std::size_t end,
                              std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit, bool parallel,
                              std::size_t key_base = 0) {
    auto node = std::make_unique<Range>(Range{begin, end, nullptr, nullptr});
    const std::size_t n = end - begin;
    if (n <= leaf_limit) return node;
    const std::uint8_t axis = cycle.next();
    const std::size_t first = split_range(idx.subspan(begin, n), keys.subspan(begin - key_base, n), axis, points);
    if (first == 0) return node;
    const std::size_t mid = begin + first;
    // Both children are leaves here: refined side by side only when both
    // are large enough to pay for a task.
    if (parallel && first > kParallelLeaf && n - first > kParallelLeaf) {
        tbb::parallel_invoke(
            [&] { node->first = refine(idx, keys, begin, mid, points, cycle, leaf_limit, parallel, key_base); },
            [&] { node->second = refine(idx, keys, mid, end, points, cycle, leaf_limit, parallel, key_base); });
    } else {
        node->first = refine(idx, keys, begin, mid, points, cycle, leaf_limit, parallel, key_base);
        node->second = refine(idx, keys, mid, end, points, cycle, leaf_limit, parallel, key_base);
    }
    return node;
}

// The split of split_range without a key list as long as the range: the
// coordinates are gathered a block of positions at a time into a small list
// that stays in the cache, and only the medians of five that the pivot
// search selects among are gathered as keys of their own. The indices move
// exactly as split_range moves them. The back side waits in room of its
// own, of which only the pages it fills are ever touched.
template <typename Index>
std::size_t split_range_lean(std::span<Index> idx, std::uint8_t axis, std::span<const Point> points) {
    const std::size_t n = idx.size();
    invariant(n >= 5, "a lean split is for large ranges");
    Index* const ix = idx.data();
    // A multiple of five: no group of five straddles two blocks.
    constexpr std::size_t kBlock = 5 * 1024;
    auto block = std::make_unique_for_overwrite<Key[]>(kBlock);
    const auto gather = [&](std::size_t b0, std::size_t b1) {
        gather_keys(std::span<const Index>(ix + b0, b1 - b0), std::span<Key>(block.get(), b1 - b0), axis, points);
    };
    // pivot_keyed's medians of groups of five, the last index left over
    // alone taking no part. A group's swap to the front only writes
    // positions before the group, whose keys are no longer needed.
    const std::size_t m = (n + 3) / 5;
    for (std::size_t b0 = 0; b0 < 5 * m && b0 < n; b0 += kBlock) {
        const std::size_t b1 = std::min(n, b0 + kBlock);
        gather(b0, b1);
        const std::span<Index> in(ix + b0, b1 - b0);
        const std::span<Key> keys(block.get(), b1 - b0);
        for (std::size_t g = b0 / 5; g < m && 5 * g < b1; ++g) {
            const std::size_t start = 5 * g;
            const std::size_t len = std::min<std::size_t>(5, n - start);
            const std::size_t med = start + len / 2;
            if (len == 5) {
                FiveMedian::select(in.data(), keys.data(), start - b0);
            } else {
                select_keyed<false>(in, keys, start - b0, start - b0 + len - 1, med - b0);
            }
            std::swap(ix[g], ix[med]);
        }
    }
    const std::size_t k = (n - 1) / 10;
    double pivot = 0.0;
    {
        auto keys = std::make_unique_for_overwrite<Key[]>(m);
        const std::span<Key> medians(keys.get(), m);
        gather_keys(std::span<const Index>(ix, m), medians, axis, points);
        select_keyed(idx.first(m), medians, 0, m - 1, k);
        pivot = key_value(medians[k]);
    }
    // partition_keyed's order: each side in walking order. The front side is
    // written only at positions already read.
    std::size_t front = 0;
    {
        auto back = std::make_unique_for_overwrite<Index[]>(n);
        std::size_t behind = 0;
        for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
            const std::size_t b1 = std::min(n, b0 + kBlock);
            gather(b0, b1);
            for (std::size_t r = b0; r < b1; ++r) {
                const Index i = ix[r];
                if (pivot >= key_value(block[r - b0])) {
                    ix[front++] = i;
                } else {
                    back[behind++] = i;
                }
            }
        }
        std::copy(back.get(), back.get() + behind, ix + front);
    }
    if (front != 0 && front != n) return front;
    sort_by_coordinate(idx, axis, points);
    return n / 2;
}

// refine for a list too large to hold keys for all of it: ranges of more
// than `keyed_above` indices split lean, smaller ones are refined as refine
// does, each with keys for its own range only.
template <typename Index>
std::unique_ptr<Range> refine_lean(std::span<Index> idx, std::size_t begin, std::size_t end,
                                   std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit,
                                   bool parallel, std::size_t keyed_above) {
    const std::size_t n = end - begin;
    if (n <= leaf_limit) return std::make_unique<Range>(Range{begin, end, nullptr, nullptr});
    if (n <= keyed_above || n < 5) {
        auto keys = std::make_unique_for_overwrite<Key[]>(n);
        return refine(idx, std::span<Key>(keys.get(), n), begin, end, points, std::move(cycle), leaf_limit, parallel,
                      begin);
    }
    auto node = std::make_unique<Range>(Range{begin, end, nullptr, nullptr});
    const std::uint8_t axis = cycle.next();
    const std::size_t first = split_range_lean(idx.subspan(begin, n), axis, points);
    if (first == 0) return node;
    const std::size_t mid = begin + first;
    if (parallel && first > kParallelLeaf && n - first > kParallelLeaf) {
        tbb::parallel_invoke(
            [&] { node->first = refine_lean(idx, begin, mid, points, cycle, leaf_limit, parallel, keyed_above); },
            [&] { node->second = refine_lean(idx, mid, end, points, cycle, leaf_limit, parallel, keyed_above); });
    } else {
        node->first = refine_lean(idx, begin, mid, points, cycle, leaf_limit, parallel, keyed_above);
        node->second = refine_lean(idx, mid, end, points, cycle, leaf_limit, parallel, keyed_above);
    }
    return node;
}

// The ends of the leaves left to right (the ranges in ascending order),
// walked with a stack, as the tree may be deep.
std::vector<std::size_t> leaf_ends(const Range& shape) {
    std::vector<std::size_t> ends;
    std::vector<const Range*> stack{&shape};
    while (!stack.empty()) {
        const Range* r = stack.back();
        stack.pop_back();
        if (!r->first) {
            ends.push_back(r->end);
            continue;
        }
        stack.push_back(r->second.get());
        stack.push_back(r->first.get());
    }
    return ends;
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
    std::vector<Key> keys(idx.size());
    gather_keys(std::span<const std::uint64_t>(idx), std::span<Key>(keys), axis, points);
    const std::size_t nl = partition_keyed(std::span<std::uint64_t>(idx), std::span<Key>(keys), pivot);
    std::vector<std::uint64_t> r(idx.begin() + static_cast<std::ptrdiff_t>(nl), idx.end());
    idx.resize(nl);
    idx.shrink_to_fit();
    return {std::move(idx), std::move(r)};
}

KdTree split_in_halves(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(idx.size() >= 2, "halves need two indices");
    sort_by_coordinate(std::span<std::uint64_t>(idx), axis, points);
    const std::size_t half = idx.size() / 2;
    std::vector<std::uint64_t> right(idx.begin() + static_cast<std::ptrdiff_t>(half), idx.end());
    idx.resize(half);
    idx.shrink_to_fit();
    return KdTree::inner(KdTree::leaf(std::move(idx)), KdTree::leaf(std::move(right)));
}

KdTree split_leaf(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(!idx.empty(), "a leaf to split holds an index");
    check_indices(idx, points);
    std::vector<Key> keys(idx.size());
    const std::size_t first = split_range(std::span<std::uint64_t>(idx), std::span<Key>(keys), axis, points);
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
        // Room for the keys of every range, shared by all splits (they work
        // on disjoint ranges), and gone before the leaves are copied out.
        auto keys = std::make_unique_for_overwrite<Key[]>(idx.size());
        const auto shape = refine(std::span<std::uint64_t>(idx), std::span<Key>(keys.get(), idx.size()), 0, idx.size(), points,
                                  std::move(cycle), leaf_limit, parallel);
        keys.reset();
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

LeafRanges build_leaf_ranges(std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit, bool parallel) {
    invariant(leaf_limit >= 1, "a leaf may keep at least one index");
    LeafRanges out;
    out.indices = std::move(KdTree::all_indices(points.size()).as_leaf()->indices);
    const std::size_t n = out.indices.size();
    if (n <= leaf_limit) {
        out.ends.push_back(n);
        return out;
    }
    std::unique_ptr<Range> shape;
    {
        auto keys = std::make_unique_for_overwrite<Key[]>(n);
        shape = refine(std::span<std::uint64_t>(out.indices), std::span<Key>(keys.get(), n), 0, n, points, std::move(cycle), leaf_limit,
                       parallel);
    }
    out.ends = leaf_ends(*shape);
    return out;
}

std::optional<CompactLeafRanges> build_compact_leaf_ranges(std::span<const Point> points, AxisCycle cycle,
                                                          std::size_t leaf_limit, bool parallel) {
    invariant(leaf_limit >= 1, "a leaf may keep at least one index");
    const std::size_t n = points.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    CompactLeafRanges out;
    out.indices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.indices.push_back(static_cast<std::uint32_t>(i));
    if (n <= leaf_limit) {
        out.ends.push_back(n);
        return out;
    }
    // Keys for ranges of a quarter of the points over the threads of the
    // pool at most: the ranges keyed at once are disjoint, about one per
    // thread (a thread that waits may take up another), so their keys hold
    // about a quarter of the points' count in exact coordinates (a twelfth
    // of what the points do), on one thread or many; on one thread the
    // sides of the first two splits still split without keys.
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t keyed_above = std::max<std::size_t>(n / (4 * (parallel ? threads : 1)), 4096);
    const auto shape = refine_lean(std::span<std::uint32_t>(out.indices), 0, n, points, std::move(cycle), leaf_limit,
                                   parallel, keyed_above);
    out.ends = leaf_ends(*shape);
    return out;
}

} // namespace kd_tree
} // namespace tev_geometry
