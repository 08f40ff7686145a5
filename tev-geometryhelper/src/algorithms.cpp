#include "tev_geometryhelper/algorithms.hpp"

#include <cmath>
#include <utility>

namespace tev_geometryhelper::algorithms {
namespace {

using types::Vec3;

constexpr double kShortChord = 2.220446049250313e-16;

// Perpendicular distance of p to the line through first with direction d
// (unit `dir`), or to first when the chord is degenerate.
double distance(const Point& p, const Point& first, const Vec3& dir, bool degenerate) {
    const Vec3 offset = p - first;
    if (degenerate) return types::length(offset);
    return types::length(types::cross(offset, dir));
}

} // namespace

std::vector<Point> douglas_peucker(std::span<const Point> points, double tolerance) {
    if (points.size() < 4 || !(tolerance >= 0.0)) return {points.begin(), points.end()};
    // Runs are refined with an explicit stack: a long line whose split
    // points keep landing next to one end would overflow a recursion.
    std::vector<bool> keep(points.size(), false);
    keep.front() = true;
    keep.back() = true;
    std::vector<std::pair<std::size_t, std::size_t>> runs{{0, points.size() - 1}};
    while (!runs.empty()) {
        const auto [lo, hi] = runs.back();
        runs.pop_back();
        if (hi - lo < 2) continue;
        const Point& first = points[lo];
        const Vec3 chord = points[hi] - first;
        const double chord_length = types::length(chord);
        const bool degenerate = !(chord_length >= kShortChord);
        const Vec3 dir = degenerate ? Vec3{} : chord * (1.0 / chord_length);
        double max_distance = 0.0;
        std::size_t split = 0;
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const double d = distance(points[i], first, dir, degenerate);
            if (d > max_distance) { // NaN never wins
                max_distance = d;
                split = i;
            }
        }
        if (split != 0 && max_distance > tolerance) {
            keep[split] = true;
            runs.emplace_back(lo, split);
            runs.emplace_back(split, hi);
        }
    }
    std::vector<Point> out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) out.push_back(points[i]);
    }
    return out;
}

} // namespace tev_geometryhelper::algorithms
