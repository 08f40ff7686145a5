#pragma once

// Convex clipping of polygons, angular ordering of section points and
// triangle fans.

#include <array>
#include <span>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/clipping.hpp"

namespace tev_geometryhelper::polygon_halfspace {

using clipping::HalfSpace;
using types::Point;

// The polygon (a closed ring; the last corner joins the first) cut by each
// half-space in turn, keeping its orientation. Empty when fewer than three
// corners remain; an empty ring clips to empty. No half-spaces: unchanged.
std::vector<Point> clip(std::vector<Point> polygon, std::span<const HalfSpace> half_spaces);

// The points ordered by the angle around the lowest one (first lowest wins),
// angles in [0, 2π), equal angles by x; stable. Points whose coordinates or
// angle are NaN follow the others in their input order, and a list without
// any usable lowest point comes back as it was.
std::vector<checks::Point2D> sort_points_by_angle(std::vector<checks::Point2D> points);

using Triangle = std::array<Point, 3>;

// (anchor, w[0], w[1]) for every window of `window` consecutive points; a
// window below two is a broken invariant.
std::vector<Triangle> fan_triangles(std::span<const Point> points, std::size_t window, const Point& anchor);

} // namespace tev_geometryhelper::polygon_halfspace
