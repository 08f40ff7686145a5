#pragma once

// Small steps the section builders share: lifting 2-D points onto a plane
// and dropping triangles too thin to show.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_intersection/section_triangle.hpp"

namespace tev_intersection::sections::general {

using tev_geometryhelper::checks::Point2D;

// The plane a·x + b·y + c·z + d = 0, coefficients in this order.
struct PlaneCoefficients {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
};

// Each (x, y) becomes (x, y, −(a·x + b·y + d) / c), order kept. Callers pass
// planes that are not vertical (c ≠ 0).
std::vector<Point> lift_to_plane(std::vector<Point2D> points, const PlaneCoefficients& plane);

// Triangles (three points each) whose edge cross product (p0 − p1) × (p0 − p2)
// is at least 0.1 long (twice the area at least 0.1), each paired with the
// caller's `context`; a length that is not a number keeps its triangle.
// Input order kept.
std::vector<SectionTriangle> non_degenerate_triangles(std::span<const std::array<Point, 3>> triangles,
                                                      std::uint64_t context);

// Twice the area below this is too thin to be a section piece.
inline constexpr double kMinDoubleArea = 0.1;
bool is_thin(const Point& p0, const Point& p1, const Point& p2);

} // namespace tev_intersection::sections::general
