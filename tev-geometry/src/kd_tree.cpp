#include <algorithm>
#include <cmath>
#include <numeric>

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

std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> partition_by_pivot(std::vector<std::uint64_t> idx,
                                                                                    double pivot, std::uint8_t axis,
                                                                                    std::span<const Point> points) {
    std::vector<std::uint64_t> l;
    std::vector<std::uint64_t> r;
    l.reserve(idx.size());
    for (auto i : idx) {
        if (pivot >= coordinate(points[i], axis)) {
            l.push_back(i);
        } else {
            r.push_back(i);
        }
    }
    return {std::move(l), std::move(r)};
}

KdTree split_in_halves(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(idx.size() >= 2, "halves need two indices");
    std::stable_sort(idx.begin(), idx.end(), [&](std::uint64_t a, std::uint64_t b) {
        const double ca = coordinate(points[a], axis);
        const double cb = coordinate(points[b], axis);
        return ca < cb || (!std::isnan(ca) && std::isnan(cb));
    });
    const std::size_t half = idx.size() / 2;
    std::vector<std::uint64_t> right(idx.begin() + static_cast<std::ptrdiff_t>(half), idx.end());
    idx.resize(half);
    return KdTree::inner(KdTree::leaf(std::move(idx)), KdTree::leaf(std::move(right)));
}

namespace {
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
} // namespace

KdTree split_leaf(std::vector<std::uint64_t> idx, std::uint8_t axis, std::span<const Point> points) {
    invariant(!idx.empty(), "a leaf to split holds an index");
    for (auto i : idx) invariant(i < points.size(), "point index inside the point list");
    const double pivot = coordinate(points[pivot_of(idx, axis, points)], axis);
    auto [l, r] = partition_by_pivot(std::move(idx), pivot, axis, points);
    invariant(!l.empty() || !r.empty(), "a partition keeps its indices");
    if (!l.empty() && !r.empty()) return KdTree::inner(KdTree::leaf(std::move(l)), KdTree::leaf(std::move(r)));
    std::vector<std::uint64_t>& only = l.empty() ? r : l;
    if (only.size() == 1) return KdTree::leaf(std::move(only));
    return split_in_halves(std::move(only), axis, points);
}

std::uint64_t leaf_count(const KdTree& tree) {
    if (tree.is_leaf()) return 1;
    const auto* in = tree.as_inner();
    return leaf_count(*in->left) + leaf_count(*in->right);
}

KdTree build(KdTree node, std::span<const Point> points, AxisCycle cycle, std::size_t leaf_limit, bool parallel) {
    if (auto* leaf = node.as_leaf()) {
        if (leaf->indices.size() <= leaf_limit) return node;
        const std::uint8_t axis = cycle.next();
        return build(split_leaf(std::move(leaf->indices), axis, points), points, cycle, leaf_limit, parallel);
    }
    auto* in = node.as_inner();
    auto big_leaf = [](const KdTree& t) { return t.is_leaf() && t.as_leaf()->indices.size() > 1000; };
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
