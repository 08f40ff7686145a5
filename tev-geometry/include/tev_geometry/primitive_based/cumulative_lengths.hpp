#pragma once

// Running planar lengths along polylines (stations of section drawings and
// profiles). Kept apart from primitives.hpp, which nearly every source
// includes, so that callers of these two functions alone pay for them.

#include <optional>
#include <span>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/types.hpp"

namespace tev_geometry::primitive_based {

// For each next point b after the previous point a (x and y only; z never
// counts): s += |b − a| and s is appended. Without a previous point the first
// point only starts the walk. Returns the running length after the last point.
double append_cumulative_lengths(std::vector<double>& out, double running,
                                 std::optional<tev_geometryhelper::types::Point> previous,
                                 std::span<const tev_geometryhelper::types::Point> points);

// The resumable form over 2-D points: the running length and the last two
// points stay in the state, so a polyline handed over in pieces gives the
// same list as in one piece.
struct CumulativeLengths2D {
    double running = 0.0;
    std::optional<tev_geometryhelper::checks::Point2D> previous;
    std::optional<tev_geometryhelper::checks::Point2D> before_previous;
};
void append_cumulative_lengths(std::vector<double>& out, CumulativeLengths2D& state,
                               std::span<const tev_geometryhelper::checks::Point2D> points);

} // namespace tev_geometry::primitive_based
