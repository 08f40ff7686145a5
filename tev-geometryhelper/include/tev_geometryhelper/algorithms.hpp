#pragma once

// Line simplification.

#include <span>
#include <vector>

#include "tev_geometryhelper/types/point.hpp"

namespace tev_geometryhelper::algorithms {

using types::Point;

// Douglas–Peucker: keeps the ends and every point whose perpendicular
// distance to the chord of its run exceeds `tolerance` (to the first point
// when the chord is shorter than 2^-52). A list of fewer than four points,
// and any list with a negative or NaN tolerance, comes back unchanged.
std::vector<Point> douglas_peucker(std::span<const Point> points, double tolerance);

} // namespace tev_geometryhelper::algorithms
