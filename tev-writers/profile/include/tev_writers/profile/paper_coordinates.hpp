#pragma once

// Placing points of a geological profile on its position line: the station
// of a point is its planar distance along the line from the first vertex.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/types.hpp"
#include "tev_helper/error.hpp"

namespace tev_writers::profile {

using Point2 = tev_geometryhelper::checks::Point2D;
using tev_geometryhelper::types::Point;

// 0.0, then the running planar length at every further vertex; no vertex
// gives [0.0] as well.
std::vector<double> cumulative_lengths(std::span<const Point> vertices);

// [smallest z, largest z] of the projected points.
using HeightRange = std::pair<double, double>;

// Rewrites every point as (station, z, 0). A point on a segment (within the
// rounding tolerances of the exact test) takes the earliest such segment; any
// other point takes its nearest point of the line, and fails when that is not
// nearer than a millionth of the nearest segment's length. Points before a
// failing one keep their new values. `heights`, when given, is widened by
// every projected z.
// Long lines are searched through a grid of the segments; the answer is
// that of the walk over every segment.
tev_helper::Result<void> project_onto_position_line(std::span<Point> points, std::span<const Point2> position_line,
                                                    std::span<const double> lengths, HeightRange* heights);
// The same by walking every segment for every point.
tev_helper::Result<void> project_onto_position_line_by_scan(std::span<Point> points,
                                                            std::span<const Point2> position_line,
                                                            std::span<const double> lengths, HeightRange* heights);

// The nearest point of a segment of the position line to a point, in the
// plane.
struct LineCandidate {
    Point2 start;
    Point2 end;
    std::size_t index = 0;
    double distance = 0.0;
    Point2 closest;
};

// The candidate of the segment from `a` to `b`: a zero-length segment
// measures to its start.
LineCandidate segment_candidate(Point2 p, Point2 a, Point2 b, std::size_t index);

// Walks the segments that continue from `best.end` through `rest` (indices
// counting on from `best.index`) and keeps the nearest; a later segment wins
// only when strictly nearer in the total order of doubles.
LineCandidate closest_on_position_line(Point2 p, std::span<const Point2> rest, LineCandidate best);

} // namespace tev_writers::profile
