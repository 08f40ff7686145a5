#pragma once

#include <expected>
#include <span>

#include <tev_algorithms/triangulation.hpp>

namespace tev_algorithms::triangulation::plane_selection {

// Picks among the allowed planes the one in which the ring is least squashed
// towards a line, then puts the axis of larger spread second. Fewer than
// three points: TooFewVertices.
std::expected<ProjectionPlane, Failure> select_plane(std::span<const Point> points, const PlaneRule& rule);

// The squash score of each candidate, in the fixed order (X, Y), (X, Z),
// (Y, Z); near 0 for points spread all round, 1 for points on a line.
struct PlaneScores {
    double score[3];
};
PlaneScores plane_scores(std::span<const Point> points);

} // namespace tev_algorithms::triangulation::plane_selection
