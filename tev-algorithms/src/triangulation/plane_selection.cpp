/*
 * Chooses which two of the three coordinates to keep when 3D points are projected onto a plane,
 * and in which order. One pass finds the centroid and a second gathers direction sums, from which
 * each axis pair gets a score between 0 (spread evenly around the centroid) and 1 (all on one
 * line); the lowest score wins. A plane named by the rule skips the scoring but is still ordered
 * by spread.
 */
#include <tev_algorithms/triangulation/plane_selection.hpp>

#include <algorithm>
#include <cmath>

namespace tev_algorithms::triangulation::plane_selection {
namespace {

constexpr ProjectionPlane kCandidates[3] = {{Axis::X, Axis::Y}, {Axis::X, Axis::Z}, {Axis::Y, Axis::Z}};

// spread is indexed by axis and the other three by candidate plane; both indices run from 0 to 2,
// so they are easy to mix up.
struct Sums {
    double spread[3] = {0.0, 0.0, 0.0};
    double cos2[3] = {0.0, 0.0, 0.0};
    double sin2[3] = {0.0, 0.0, 0.0};
    double radius[3] = {0.0, 0.0, 0.0};
};

Sums accumulate(std::span<const Point> points) {
    double cx = 0.0, cy = 0.0, cz = 0.0;
    for (const Point& p : points) {
        cx += p.x;
        cy += p.y;
        cz += p.z;
    }
    const double count = static_cast<double>(points.size());
    cx /= count;
    cy /= count;
    cz /= count;
    Sums s;
    for (const Point& p : points) {
        const double d[3] = {p.x - cx, p.y - cy, p.z - cz};
        for (int axis = 0; axis < 3; ++axis) s.spread[axis] += d[axis] * d[axis];
        for (int c = 0; c < 3; ++c) {
            const double u = d[static_cast<int>(kCandidates[c].first)];
            const double v = d[static_cast<int>(kCandidates[c].second)];
            const double r = std::sqrt(u * u + v * v);
            // A point on the centroid has no direction: it says nothing
            // about the squash and must not turn the sums into NaN.
            if (r == 0.0) continue;
            // Doubling the angle lets opposite directions add up and perpendicular ones cancel:
            // (2,0) and (-2,0) give 2 + 2, (2,0) and (0,2) give 2 - 2.
            s.cos2[c] += (u * u - v * v) / r;
            s.sin2[c] += 2.0 * u * v / r;
            s.radius[c] += r;
        }
    }
    return s;
}

// When every point projects onto the centroid this is 0 / 0, the NaN that select_plane has to
// rank.
double score(const Sums& s, int c) { return std::sqrt(s.cos2[c] * s.cos2[c] + s.sin2[c] * s.sin2[c]) / s.radius[c]; }

} // namespace

PlaneScores plane_scores(std::span<const Point> points) {
    const Sums s = accumulate(points);
    return PlaneScores{{score(s, 0), score(s, 1), score(s, 2)}};
}

std::expected<ProjectionPlane, Failure> select_plane(std::span<const Point> points, const PlaneRule& rule) {
    if (points.size() < 3) return std::unexpected(Failure{TriangulationError::TooFewVertices});
    const Sums sums = accumulate(points);
    int chosen = -1;
    double best = 0.0;
    ProjectionPlane plane{};
    if (rule.is_named) {
        plane = rule.plane;
    } else {
        for (int c = 0; c < 3; ++c) {
            if (std::find(rule.excluded.begin(), rule.excluded.end(), kCandidates[c]) != rule.excluded.end()) continue;
            const double value = score(sums, c);
            // NaN ranks after every number; ties keep the earlier plane.
            const bool better = chosen < 0 || (std::isnan(best) && !std::isnan(value)) ||
                                (!std::isnan(value) && value < best);
            if (better) {
                chosen = c;
                best = value;
            }
        }
        if (chosen < 0) return std::unexpected(Failure{{}, "The length is 3"});
        plane = kCandidates[chosen];
    }
    const double sp = sums.spread[static_cast<int>(plane.first)];
    const double sq = sums.spread[static_cast<int>(plane.second)];
    // The axis with the larger spread goes second: spreads 9 and 4 are swapped, while 4 and 9, or
    // a tie, stay.
    if (sq >= sp) return plane;
    return ProjectionPlane{plane.second, plane.first};
}

} // namespace tev_algorithms::triangulation::plane_selection
