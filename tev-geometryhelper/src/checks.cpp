#include "tev_geometryhelper/checks.hpp"

#include <cmath>
#include <limits>

namespace tev_geometryhelper::checks {

std::optional<std::size_t> find_min_y_point_index(std::span<const Point2D> points) {
    double min_y = std::numeric_limits<double>::max();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].y < min_y) {
            min_y = points[i].y;
            index = i;
        }
    }
    return index;
}

double angle_between_2d_points(const Point2D& p, const Point2D& q) { return std::atan2(p.y - q.y, p.x - q.x); }

} // namespace tev_geometryhelper::checks
