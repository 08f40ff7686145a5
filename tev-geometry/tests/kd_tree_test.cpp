/*
 * Checks the kd-tree build over point lists, where leaves hold indices into the list and the
 * points stay where they are. Small tables pin down a single split; larger runs compare results
 * with two references, copying::build for whole trees and former_select_nth for selection. Those
 * comparisons include the order inside the leaves, because the pivot search rearranges indices and
 * that order carries into the result. Random inputs come from fixed seeds. Both build and
 * leaves_of consume the tree they are given, so a new tree is made for every run.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/kd_tree.hpp"

using namespace tev_geometry;
using namespace tev_geometry::kd_tree;

namespace {
// Leaves y and z at zero, so axis 0 alone tells the points apart.
std::vector<Point> on_x(std::vector<double> xs) {
    std::vector<Point> p;
    for (double x : xs) p.push_back({x, 0, 0});
    return p;
}
// Takes the tree by value and moves the index lists out of it, keeping them in the order visited.
std::vector<std::vector<std::uint64_t>> leaves_of(KdTree t) {
    std::vector<std::vector<std::uint64_t>> out;
    auto r = visit_leaves(std::move(t), [&](std::vector<std::uint64_t>&& l) -> tev_helper::Result<void> {
        out.push_back(std::move(l));
        return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
}
// The same n and seed give the same list, so a test can call this twice for one input. z takes
// whole numbers from -10 to 9, which gives large lists long ties on axis 2.
std::vector<Point> random_points(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1000, 1000);
    std::vector<Point> p(n);
    for (auto& q : p) q = Point{d(rng), d(rng), std::floor(d(rng) / 100)};  // many equal z
    return p;
}

// The former build, which split every leaf into two fresh lists: the
// in-place build must give the same leaves in the same order.
namespace copying {
// Approximates the median: takes the medians of groups of five, gathers them at the front and
// selects among them. This reorders idx, and the order left behind decides the order inside the
// leaves. idx must not be empty, or n - 1 would wrap; build ensures that by splitting a leaf only
// when it exceeds the limit.
std::uint64_t pivot_of(std::vector<std::uint64_t>& idx, std::uint8_t axis, std::span<const Point> points) {
    const std::size_t n = idx.size();
    if (n < 5) {
        select_nth(idx, 0, n - 1, n / 2, axis, points);
        return idx[n / 2];
    }
    // With n = 11 there are 2 groups, positions 0 to 4 and 5 to 9, and position 10 joins none.
    // With n = 12 there are 3, the last holding two positions.
    const std::size_t m = (n + 3) / 5;
    for (std::size_t g = 0; g < m; ++g) {
        const std::size_t start = 5 * g;
        const std::size_t len = std::min<std::size_t>(5, n - start);
        const std::size_t med = start + len / 2;
        select_nth(idx, start, start + len - 1, med, axis, points);
        // Slot g never lies beyond the start of the current group, so gathering the medians leaves
        // the later groups untouched.
        std::swap(idx[g], idx[med]);
    }
    // For n = 21 there are 4 medians and k is 2, the third smallest of them.
    const std::size_t k = (n - 1) / 10;
    select_nth(idx, 0, m - 1, k, axis, points);
    return idx[k];
}
// Splits one index list around a pivot value, and falls back to sorting and halving when the pivot
// leaves one side empty.
KdTree split_leaf(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    // The pivot search must finish before the partition, which walks idx in its new order and
    // keeps that order on both sides.
    const double pivot = coordinate(points[pivot_of(idx, axis, points)], axis);
    std::vector<std::uint64_t> l;
    std::vector<std::uint64_t> r;
    // Equal coordinates go left. A NaN coordinate fails the comparison and goes right, and a NaN
    // pivot sends everything right. For the values 5 and 1 the pivot is 5, so both go left and the
    // halving below has to separate them.
    for (auto i : idx) (pivot >= coordinate(points[i], axis) ? l : r).push_back(i);
    if (!l.empty() && !r.empty()) return KdTree::inner(KdTree::leaf(std::move(l)), KdTree::leaf(std::move(r)));
    std::vector<std::uint64_t>& only = l.empty() ? r : l;
    if (only.size() == 1) return KdTree::leaf(std::move(only));
    // NaN sorts after all numbers and ties with other NaNs. Plain < would not be a valid ordering
    // for the sort once NaN is present. Stability keeps ties in the order the pivot search left.
    std::stable_sort(only.begin(), only.end(), [&](std::uint64_t a, std::uint64_t b) {
        const double ca = coordinate(points[a], axis);
        const double cb = coordinate(points[b], axis);
        return ca < cb || (!std::isnan(ca) && std::isnan(cb));
    });
    const std::size_t half = only.size() / 2;
    // The upper part is copied out before resize drops it. Five indices become 2 and 3; with two
    // or more indices neither half is empty, so the recursion always moves on to shorter lists.
    std::vector<std::uint64_t> right(only.begin() + static_cast<std::ptrdiff_t>(half), only.end());
    only.resize(half);
    return KdTree::inner(KdTree::leaf(std::move(only)), KdTree::leaf(std::move(right)));
}
// Splits until no leaf exceeds leaf_limit, which must be at least 1: a leaf of one index comes
// back from split_leaf whole, so a limit of 0 would never end. A tree that is already split is
// refined leaf by leaf.
KdTree build(KdTree node, std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit) {
    if (auto* leaf = node.as_leaf()) {
        if (leaf->indices.size() <= leaf_limit) return node;
        // The axis advances only when a leaf is split. Both children then receive copies of the
        // same cycle, so siblings split on the same axis whatever happens in the other subtree.
        const std::uint8_t axis = cycle.next();
        return build(split_leaf(std::move(leaf->indices), axis, points), points, cycle, leaf_limit);
    }
    auto* in = node.as_inner();
    *in->left = build(std::move(*in->left), points, cycle, leaf_limit);
    *in->right = build(std::move(*in->right), points, cycle, leaf_limit);
    return node;
}
} // namespace copying

// Selection as it chased every index into the point list: the build must
// rearrange indices exactly as this did, ties and NaN included.
void former_select_nth(std::span<std::uint64_t> idx, std::size_t left, std::size_t right, std::size_t k, std::uint8_t axis,
                std::span<const Point> points) {
    // Looks the index up at every call, so it sees the swaps made so far.
    auto c = [&](std::size_t pos) { return coordinate(points[idx[pos]], axis); };
    while (left < right) {
        // A range of 601 positions has right - left = 600 and skips the sampling; 602 positions is
        // the first size to use it.
        if (right - left > 600) {
            // Narrow the range around k by sampling (32-bit arithmetic).
            const auto n = static_cast<float>(right - left + 1);
            const auto i = static_cast<float>(k - left + 1);
            const float z = std::log(n);
            // s is half of n to the power 2/3. For left = 0, right = 999 and k = 500, s is 50 and
            // sd about 9.06, so a is about 484 and the inner call works on positions 484 to 534.
            const float s = 0.5F * std::exp(2.0F * z / 3.0F);
            float sd = 0.5F * std::sqrt(z * s * (1.0F - s / n));
            if (i - n / 2.0F < 0) sd = -sd;
            const float a = static_cast<float>(k) - i * s / n + sd;
            // Converting a negative float to an unsigned type is undefined, so negative bounds
            // become 0 first. The max and min below then keep the range within left and right.
            const auto trunc = [](float v) { return v < 0 ? std::size_t{0} : static_cast<std::size_t>(v); };
            const std::size_t nl = std::max(left, trunc(a));
            const std::size_t nr = std::min(right, trunc(a + s));
            former_select_nth(idx, nl, nr, k, axis, points);
        }
        std::swap(idx[left], idx[k]);
        bool pivot_left = true;
        // Puts the smaller of the two ends on the left. Ties and NaN also take the swap, because
        // the test is a negated <, and the pivot then sits at the right end.
        if (!(c(left) < c(right))) {
            std::swap(idx[left], idx[right]);
            pivot_left = false;
        }
        const double t = c(pivot_left ? left : right);
        // Neither scan needs a bounds check: the ends, ordered above, stop the first scans, and
        // swapped elements stop later ones. A comparison with NaN is false and stops a scan too.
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
        // Moves the pivot from the end where it waited to its final place j. From the right end it
        // must go one further, to the first position of the upper part.
        if (pivot_left) {
            std::swap(idx[left], idx[j]);
        } else {
            ++j;
            std::swap(idx[j], idx[right]);
        }
        // Keeps the side that holds k. When j equals k both lines apply, left passes right and the
        // loop ends. The test for j == 0 stops the unsigned subtraction from wrapping.
        if (j <= k) left = j + 1;
        if (k <= j) right = j == 0 ? 0 : j - 1;
    }
}
} // namespace

TEST(KdTreeSplit, LeafSplitTable) {
    struct Case {
        const char* name;
        std::vector<double> xs;
        std::vector<std::uint64_t> idx;
        std::vector<std::vector<std::uint64_t>> leaves;  // as sets, left to right
    };
    const double nan = std::nan("");
    const std::vector<Case> cases{
        {"two different", {5, 1}, {0, 1}, {{1}, {0}}},
        {"three", {3, 1, 2}, {0, 1, 2}, {{1, 2}, {0}}},
        {"equal to pivot go left", {1, 2, 2, 2, 9, 9}, {0, 1, 2, 3, 4, 5}, {{0, 1, 2, 3}, {4, 5}}},
        {"single", {4}, {0}, {{0}}},
    };
    for (const auto& c : cases) {
        const auto pts = on_x(c.xs);
        KdTree t = split_leaf(c.idx, 0, pts);
        auto got = leaves_of(std::move(t));
        ASSERT_EQ(got.size(), c.leaves.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Compared as sets, because the order inside a leaf depends on how the selection
            // swapped indices.
            EXPECT_EQ(std::set<std::uint64_t>(got[i].begin(), got[i].end()),
                      std::set<std::uint64_t>(c.leaves[i].begin(), c.leaves[i].end()))
                << c.name << " leaf " << i;
        }
    }
    // All equal: halves of 2 and 3 in the order the pivot search left.
    auto halves = leaves_of(split_leaf({0, 1, 2, 3, 4}, 0, on_x({7, 7, 7, 7, 7})));
    ASSERT_EQ(halves.size(), 2U);
    EXPECT_EQ(halves[0].size(), 2U);
    EXPECT_EQ(halves[1].size(), 3U);
    // A NaN coordinate ends on the right.
    auto with_nan = leaves_of(split_leaf({0, 1, 2}, 0, on_x({1, 2, nan})));
    ASSERT_EQ(with_nan.size(), 2U);
    EXPECT_NE(std::find(with_nan[1].begin(), with_nan[1].end(), 2U), with_nan[1].end());
    // A NaN pivot sends everything right: the fallback halves the list.
    const auto all_nan = on_x({nan, nan, nan});
    // Three indices halve into leaves of 1 and 2.
    EXPECT_EQ(leaf_count(split_leaf({0, 1, 2}, 0, all_nan)), 2U);
    // Index 7 lies outside the three points, and the empty list has no pivot to offer; both must
    // throw.
    EXPECT_THROW((void)split_leaf({0, 7}, 0, all_nan), tev_helper::InvariantError);
    EXPECT_THROW((void)split_leaf({}, 0, all_nan), tev_helper::InvariantError);
}

TEST(KdTreeSplit, SelectNthFindsTheRank) {
    // 601 and 602 lie on either side of the size at which former_select_nth starts sampling.
    for (std::size_t n : {1, 2, 7, 601, 602, 5000}) {
        const auto pts = random_points(n, static_cast<unsigned>(n));
        std::vector<double> sorted;
        for (const auto& p : pts) sorted.push_back(p.y);
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k : {std::size_t{0}, n / 3, n - 1}) {
            std::vector<std::uint64_t> idx(n);
            std::iota(idx.begin(), idx.end(), 0);
            select_nth(idx, 0, n - 1, k, 1, pts);
            // Compares coordinates rather than indices, since tied points may hold the rank in any
            // order.
            EXPECT_EQ(pts[idx[k]].y, sorted[k]) << n << " " << k;
            for (std::size_t i = 0; i < k; ++i) ASSERT_LE(pts[idx[i]].y, pts[idx[k]].y);
            for (std::size_t i = k + 1; i < n; ++i) ASSERT_GE(pts[idx[i]].y, pts[idx[k]].y);
        }
    }
}

TEST(KdTreeBuild, LimitsAxesAndParallelAgreement) {
    const auto ten = random_points(10, 1);
    EXPECT_EQ(leaf_count(build(KdTree::all_indices(10), ten, AxisCycle({0, 1, 2}), 10)), 1U);
    for (const auto& l : leaves_of(build(KdTree::all_indices(10), ten, AxisCycle({0, 1, 2}), 4))) EXPECT_LE(l.size(), 4U);

    // Axes cycle per level: x at the root, y below, z next.
    std::vector<Point> grid;
    // The bits of i are the coordinates: 5 is binary 101 and becomes (1, 0, 1).
    for (int i = 0; i < 8; ++i) grid.push_back(Point{double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    // x first separates 0, 2, 4, 6 from the odd indices, then y separates 0 and 4 from 2 and 6,
    // then z separates 0 from 4. The full leaf order is 0, 4, 2, 6, 1, 5, 3, 7.
    const auto cube = leaves_of(build(KdTree::all_indices(8), grid, AxisCycle({0, 1, 2}), 1));
    ASSERT_EQ(cube.size(), 8U);
    EXPECT_EQ(cube.front(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(cube[1], (std::vector<std::uint64_t>{4}));  // z splits last
    EXPECT_EQ(cube[2], (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(cube.back(), (std::vector<std::uint64_t>{7}));

    // Parallel and sequential builds agree leaf for leaf.
    const auto pts = random_points(200000, 7);
    auto seq = leaves_of(build(KdTree::all_indices(pts.size()), pts, AxisCycle({0, 1, 2}), 3000, false));
    auto par = leaves_of(build(KdTree::all_indices(pts.size()), pts, AxisCycle({0, 1, 2}), 3000, true));
    EXPECT_EQ(seq, par);
    // Together with the final all_of, this shows that the leaves partition the indices: none
    // appears twice and none is lost.
    std::vector<bool> seen(pts.size(), false);
    for (const auto& l : par) {
        EXPECT_LE(l.size(), 3000U);
        for (auto i : l) {
            ASSERT_FALSE(seen[i]);
            seen[i] = true;
        }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    EXPECT_THROW((void)build(KdTree::all_indices(10), ten, AxisCycle({}), 2), tev_helper::InvariantError);
}

TEST(KdTreeBuild, InPlaceBuildKeepsTheFormerLeavesAndOrder) {
    const double nan = std::nan("");
    std::mt19937_64 rng(11);
    // Draws from the same generator as the shuffles below, so adding or reordering cases changes
    // the data of the ones after it.
    auto make = [&](std::size_t n, int kind) {
        std::uniform_real_distribution<double> any(-1000, 1000);
        std::uniform_int_distribution<int> few(0, 3);
        std::vector<Point> p(n);
        for (auto& q : p) {
            switch (kind) {
                case 0: q = Point{any(rng), any(rng), any(rng)}; break;
                case 1: q = Point{double(few(rng)), double(few(rng)), double(few(rng))}; break;  // mostly equal
                case 2: q = Point{5, 5, 5}; break;  // all equal
                // About a quarter of the x values are NaN, while y has just four values.
                case 3: q = Point{few(rng) == 0 ? nan : any(rng), double(few(rng)), any(rng)}; break;
                default: q = Point{std::floor(any(rng) / 250), any(rng), 0}; break;  // equal x in runs
            }
        }
        return p;
    };
    struct Case {
        std::size_t n;
        int kind;
        std::size_t limit;
        std::vector<std::uint8_t> axes;
    };
    // Equal points can be separated only by halving: 20000 of them with limit 1500 go through
    // 10000, 5000 and 2500 to 16 leaves of 1250.
    const std::vector<Case> cases{
        {2, 0, 1, {0}},        {7, 1, 1, {0, 1, 2}},      {11, 3, 2, {2, 0}},       {64, 2, 3, {0, 1, 2}},
        {500, 1, 1, {0, 1, 2}}, {999, 4, 7, {1}},          {1000, 3, 5, {0, 1, 2}},  {5000, 0, 16, {0, 1, 2}},
        {5000, 1, 40, {2, 1}},  {20000, 2, 1500, {0, 1, 2}}, {60000, 4, 2500, {0, 1, 2}}, {60000, 1, 1001, {0, 1, 2}},
        {90000, 3, 3000, {1, 0, 2}},
    };
    for (const auto& c : cases) {
        const auto pts = make(c.n, c.kind);
        // A shuffled start list too: leaf order follows the order given.
        std::vector<std::uint64_t> start(c.n);
        std::iota(start.begin(), start.end(), std::uint64_t{0});
        std::shuffle(start.begin(), start.end(), rng);
        for (const bool shuffled : {false, true}) {
            // Builds consume their tree, so every run calls this for a new one.
            auto input = [&] { return shuffled ? KdTree::leaf(start) : KdTree::all_indices(c.n); };
            const auto expected = leaves_of(copying::build(input(), pts, AxisCycle(c.axes), c.limit));
            for (const bool parallel : {false, true}) {
                EXPECT_EQ(leaves_of(build(input(), pts, AxisCycle(c.axes), c.limit, parallel)), expected)
                    << "n " << c.n << " kind " << c.kind << " limit " << c.limit << " shuffled " << shuffled
                    << " parallel " << parallel;
            }
        }
        // A tree handed in already split is refined leaf by leaf the same way.
        if (c.n >= 4) {
            // The first third against the rest; from n = 4 on, both parts hold at least one index.
            std::vector<std::uint64_t> a(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(c.n / 3));
            std::vector<std::uint64_t> b(start.begin() + static_cast<std::ptrdiff_t>(c.n / 3), start.end());
            auto pre = [&] { return KdTree::inner(KdTree::leaf(a), KdTree::leaf(b)); };
            EXPECT_EQ(leaves_of(build(pre(), pts, AxisCycle(c.axes), c.limit)),
                      leaves_of(copying::build(pre(), pts, AxisCycle(c.axes), c.limit)))
                << "pre-split n " << c.n << " kind " << c.kind;
        }
    }
}

// Checks the flat form of the result: one index list plus the end position of each leaf. Ends of 2
// and 5 would mean leaves at positions 0 to 1 and 2 to 4.
TEST(KdTreeBuild, LeafRangesAreTheLeavesOfTheTree) {
    const double nan = std::nan("");
    struct Case {
        std::vector<Point> points;
        std::size_t limit;
    };
    auto with_nan = random_points(3000, 5);
    for (std::size_t i = 0; i < with_nan.size(); i += 3) with_nan[i].x = nan;
    // Large enough that the compact build splits its top ranges lean.
    auto many_nan = random_points(30000, 6);
    for (std::size_t i = 0; i < many_nan.size(); i += 4) many_nan[i].y = nan;
    std::vector<Point> repeated;
    // The pattern repeats after 7 * 3 * 11 = 231 points, so each distinct point occurs at least
    // 103 times. That exceeds the limit of 100 used below, so even groups of identical points must
    // be split.
    for (int i = 0; i < 24000; ++i) repeated.push_back(Point{double(i % 7), double(i % 3), double(i % 11)});
    // Distinct coordinates that round to the same single-precision value,
    // values beyond its range and below its smallest, in shuffled order:
    // the compact build compares rounded keys and must still split as the
    // exact coordinates say.
    std::vector<Point> close;
    {
        std::mt19937_64 rng(17);
        std::uniform_int_distribution<int> step(0, 400);
        std::uniform_int_distribution<int> kind(0, 3);
        for (int i = 0; i < 40000; ++i) {
            // Single precision has steps of 0.5 at this size, so all these values round to
            // 5432000, while double precision still keeps the 1e-7 steps apart.
            const double a = 5432000.0 + step(rng) * 1e-7;
            const double b = kind(rng) == 0 ? 1e300 * step(rng) : kind(rng) == 1 ? -1e-310 * step(rng) : step(rng) * 0.25;
            close.push_back(Point{a, b, double(step(rng) % 5) + 1e-9 * step(rng)});
        }
    }
    const std::vector<Case> cases{
        {{}, 4},                        // no points: one empty leaf
        {random_points(1, 2), 1},       // one point
        {random_points(10, 1), 10},     // within the limit: one leaf
        {random_points(11, 1), 10},
        {std::vector<Point>(700, Point{2, 2, 2}), 3},
        {with_nan, 7},
        {random_points(50000, 9), 1200},
        {random_points(50000, 9), 1},
        {many_nan, 40},
        {repeated, 100},
        {close, 300},
        {std::vector<Point>(close.begin(), close.begin() + 3000), 20},
        {std::vector<Point>(9000, Point{2, 2, 2}), 500},
    };
    for (const auto& c : cases) {
        const auto expected = leaves_of(build(KdTree::all_indices(c.points.size()), c.points, AxisCycle({0, 1, 2}), c.limit));
        for (const bool parallel : {false, true}) {
            const auto ranges = build_leaf_ranges(c.points, AxisCycle({0, 1, 2}), c.limit, parallel);
            ASSERT_EQ(ranges.indices.size(), c.points.size());
            std::vector<std::vector<std::uint64_t>> leaves;
            std::size_t begin = 0;
            // A leaf begins where the one before it ended, so the ends must never decrease, though
            // an empty leaf may repeat a position.
            for (const std::size_t end : ranges.ends) {
                ASSERT_LE(begin, end);
                leaves.emplace_back(ranges.indices.begin() + static_cast<std::ptrdiff_t>(begin),
                                    ranges.indices.begin() + static_cast<std::ptrdiff_t>(end));
                begin = end;
            }
            // The last end must reach the end of the list, or some indices would belong to no
            // leaf.
            EXPECT_EQ(begin, c.points.size());
            EXPECT_EQ(leaves, expected) << "n " << c.points.size() << " limit " << c.limit << " parallel " << parallel;
            // The compact build gives the same leaves in 32-bit indices.
            const auto compact = build_compact_leaf_ranges(c.points, AxisCycle({0, 1, 2}), c.limit, parallel);
            ASSERT_TRUE(compact.has_value());
            EXPECT_EQ(compact->ends, ranges.ends) << "n " << c.points.size() << " limit " << c.limit;
            // Compares by value across the two index widths; passing both end iterators makes a
            // difference in length fail as well.
            EXPECT_TRUE(std::equal(compact->indices.begin(), compact->indices.end(), ranges.indices.begin(),
                                   ranges.indices.end()))
                << "n " << c.points.size() << " limit " << c.limit << " parallel " << parallel;
        }
    }
    // No leaf holding a point can satisfy a limit of 0, so both builds must refuse it.
    EXPECT_THROW((void)build_leaf_ranges(random_points(10, 1), AxisCycle({0}), 0), tev_helper::InvariantError);
    EXPECT_THROW((void)build_compact_leaf_ranges(random_points(10, 1), AxisCycle({0}), 0), tev_helper::InvariantError);
}

TEST(KdTreeBuild, NaNAndEqualCoordinatesStillEndInOneLeafEach) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        Point p;
    };
    for (const auto& c : std::vector<Case>{{"equal", {1, 1, 1}}, {"NaN", {nan, nan, nan}}, {"NaN x", {nan, 2, 3}}}) {
        std::vector<Point> pts(5000, c.p);
        // Every seventh point gets its own y, 715 of them, so axis 1 can separate some points
        // while the others still have to be halved apart.
        for (std::size_t i = 0; i < pts.size(); i += 7) pts[i].y = double(i);
        auto leaves = leaves_of(build(KdTree::all_indices(pts.size()), pts, AxisCycle({0, 1, 2}), 16));
        std::vector<int> count(pts.size(), 0);
        for (const auto& l : leaves) {
            EXPECT_LE(l.size(), 16U) << c.name;
            for (auto i : l) ++count[i];
        }
        EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](int n) { return n == 1; })) << c.name;
    }
}

TEST(KdTreeBuild, VisitorFailureStopsTheWalk) {
    // Forty points with a limit of 10 need at least four leaves, so a walk that ignored the
    // failure would make more than two calls.
    const auto pts = random_points(40, 3);
    int calls = 0;
    auto r = visit_leaves(build(KdTree::all_indices(40), pts, AxisCycle({0, 1}), 10),
                          [&](std::vector<std::uint64_t>&&) -> tev_helper::Result<void> {
                              ++calls;
                              if (calls == 2) return tev_helper::fail("stop");
                              return {};
                          });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stop");
    EXPECT_EQ(calls, 2);
}

TEST(KdTreeSplit, SelectionRearrangesExactlyAsBefore) {
    const double nan = std::nan("");
    std::mt19937_64 rng(5);
    for (std::size_t n : {2, 5, 6, 601, 602, 5000, 40000}) {
        for (int kind = 0; kind < 3; ++kind) {
            auto pts = random_points(n, static_cast<unsigned>(n + kind));
            if (kind == 1) {
                // Leaves at most eight different x values, from -4 to 3.
                for (auto& p : pts) p.x = std::floor(p.x / 300);  // long runs of ties
            } else if (kind == 2) {
                for (std::size_t i = 0; i < n; i += 3) pts[i].x = nan;
            }
            std::vector<std::uint64_t> start(n);
            std::iota(start.begin(), start.end(), std::uint64_t{0});
            std::shuffle(start.begin(), start.end(), rng);
            // The ranks are the middle, the one pivot_of asks for among its medians, and the last
            // position of a range that does not start at 0 once n reaches 4.
            for (const auto& [left, right, k] : {std::tuple{std::size_t{0}, n - 1, n / 2},
                                                 std::tuple{std::size_t{0}, n - 1, (n - 1) / 10},
                                                 std::tuple{n / 4, n - 1, n - 1}}) {
                auto ours = start;
                auto former = start;
                select_nth(ours, left, right, k, 0, pts);
                former_select_nth(former, left, right, k, 0, pts);
                // Compares the whole list, so a stray swap outside left and right would also fail.
                ASSERT_EQ(ours, former) << "n " << n << " kind " << kind << " k " << k;
            }
        }
    }
}

