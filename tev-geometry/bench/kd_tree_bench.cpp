// k-d tree build: ours (data-parallel and on one thread; the tree, and the
// 32-bit leaf ranges the point writers cut their tiles from) beside
// nanoflann's index build with the same leaf size and a plain recursive
// median split with std::nth_element. Split rules differ, so only times
// compare.
//
//   taskset -c 3 tev_geometry_kd_tree_bench --benchmark_filter='(Compact|Nanoflann|NthElement).*65535(/0)?$'

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include "tev_geometry/kd_tree.hpp"

namespace {

using namespace tev_geometry;

// The points are made again only when n changes, so cases of equal size share one cloud. The
// reference shows other points after a call with another n, so fetch it anew in each benchmark.
const std::vector<Point>& cloud(std::size_t n) {
    static std::vector<Point> pts;
    if (pts.size() != n) {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(0.0, 1000.0);
        pts.resize(n);
        // The fixed seed gives every builder the same points. The box is 1000 × 1000 × 100, flat
        // in z.
        for (auto& p : pts) p = Point{u(rng), u(rng), u(rng) * 0.1};
    }
    return pts;
}

void BM_OurBuild(benchmark::State& state) {
    const auto& pts = cloud(static_cast<std::size_t>(state.range(0)));
    const auto leaf = static_cast<std::size_t>(state.range(1));
    const bool parallel = state.range(2) != 0;
    for (auto _ : state) {
        // The index list is made inside the loop, so its cost counts, as it does in
        // BM_NthElementBuild.
        auto tree = kd_tree::build(KdTree::all_indices(pts.size()), pts, AxisCycle({0, 1, 2}), leaf, parallel);
        benchmark::DoNotOptimize(kd_tree::leaf_count(tree));
    }
}

void BM_OurCompactBuild(benchmark::State& state) {
    const auto& pts = cloud(static_cast<std::size_t>(state.range(0)));
    const auto leaf = static_cast<std::size_t>(state.range(1));
    const bool parallel = state.range(2) != 0;
    for (auto _ : state) {
        auto ranges = kd_tree::build_compact_leaf_ranges(pts, AxisCycle({0, 1, 2}), leaf, parallel);
        // Reading the size through `ranges` keeps the result in use, so the build cannot be
        // optimised away.
        benchmark::DoNotOptimize(ranges->ends.size());
    }
}

// The members nanoflann asks of a data set, by name. It refers to the points without copying them,
// so they must outlive the index.
struct CloudAdaptor {
    const std::vector<Point>& pts;
    [[nodiscard]] std::size_t kdtree_get_point_count() const { return pts.size(); }
    [[nodiscard]] double kdtree_get_pt(std::size_t i, std::size_t dim) const {
        return dim == 0 ? pts[i].x : dim == 1 ? pts[i].y : pts[i].z;
    }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        // False tells nanoflann to compute the bounding box itself, which is then part of its
        // build time.
        return false;
    }
};

void BM_NanoflannBuild(benchmark::State& state) {
    const auto& pts = cloud(static_cast<std::size_t>(state.range(0)));
    const CloudAdaptor adaptor{pts};
    using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, CloudAdaptor>, CloudAdaptor, 3>;
    for (auto _ : state) {
        Index index(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(static_cast<std::size_t>(state.range(1))));
        benchmark::DoNotOptimize(&index);
    }
}

// Works on the half-open range [lo, hi) of `idx` and reorders it in place. `leaf` must be at least
// 1: with 0, a range of one element would have mid == lo and call itself without end.
void split_median(std::vector<std::uint64_t>& idx, std::size_t lo, std::size_t hi, int axis, std::size_t leaf,
                  const std::vector<Point>& pts, std::size_t& leaves) {
    if (hi - lo <= leaf) {
        ++leaves;
        return;
    }
    // Halving 1,000,000 points with a leaf size of 65535 stops after four levels at 62,500, giving
    // 16 leaves; with 1000 it stops after ten levels, giving 1024.
    const std::size_t mid = lo + (hi - lo) / 2;
    // Only the median is put in its final place, with no larger coordinate before it and no
    // smaller one after; that is all a split needs, and it costs less than sorting.
    std::nth_element(idx.begin() + static_cast<std::ptrdiff_t>(lo), idx.begin() + static_cast<std::ptrdiff_t>(mid),
                     idx.begin() + static_cast<std::ptrdiff_t>(hi), [&](std::uint64_t a, std::uint64_t b) {
                         return kd_tree::coordinate(pts[a], static_cast<std::uint8_t>(axis)) <
                                kd_tree::coordinate(pts[b], static_cast<std::uint8_t>(axis));
                     });
    split_median(idx, lo, mid, (axis + 1) % 3, leaf, pts, leaves);
    split_median(idx, mid, hi, (axis + 1) % 3, leaf, pts, leaves);
}

void BM_NthElementBuild(benchmark::State& state) {
    const auto& pts = cloud(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::uint64_t> idx(pts.size());
        // The split reorders the indices, so each iteration starts again from the identity order.
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::size_t leaves = 0;
        split_median(idx, 0, idx.size(), 0, static_cast<std::size_t>(state.range(1)), pts, leaves);
        benchmark::DoNotOptimize(leaves);
    }
}

// (points, leaf size[, parallel])
BENCHMARK(BM_OurBuild)->ArgsProduct({{1'000'000, 10'000'000}, {65535, 1000}, {1, 0}})->Unit(benchmark::kMillisecond);
// The sizes are n and 8n, so the two times show how the build grows.
BENCHMARK(BM_OurCompactBuild)->ArgsProduct({{1'250'000, 10'000'000}, {65535}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NanoflannBuild)->ArgsProduct({{1'000'000, 10'000'000}, {65535, 1000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NthElementBuild)->ArgsProduct({{1'000'000, 10'000'000}, {65535, 1000}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
