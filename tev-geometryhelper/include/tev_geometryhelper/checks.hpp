#pragma once

// Small checks on 2-D points used by the angular ordering of section points.

#include <optional>
#include <span>

namespace tev_geometryhelper::checks {

struct Point2D {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point2D&, const Point2D&) = default;
};

// Index of the first point with the smallest y below the largest finite
// double; none for an empty list or when no y qualifies (NaN, +inf, max).
std::optional<std::size_t> find_min_y_point_index(std::span<const Point2D> points);

// atan2(p.y − q.y, p.x − q.x), in (−π, π].
double angle_between_2d_points(const Point2D& p, const Point2D& q);

} // namespace tev_geometryhelper::checks
