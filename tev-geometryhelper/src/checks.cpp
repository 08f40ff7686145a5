/*
 * Answers two small questions about 2D points, which is lowest and at what angle one lies from
 * another, each inside its own log span.
 */
#include "tev_geometryhelper/checks.hpp"

#include <cmath>
#include <limits>

#include "tev_helper/log.hpp"

namespace tev_geometryhelper::checks {

namespace {
constexpr std::string_view kTarget = "tev_geometryhelper::checks";
} // namespace

std::optional<std::size_t> find_min_y_point_index(std::span<const Point2D> points) {
    auto span = TEV_INFO_SPAN(kTarget, "find_min_y_point_index");
    auto in_span = span.enter();
    double min_y = std::numeric_limits<double>::max();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The strict comparison keeps the first of equally low points and passes over NaN; with no
        // points the index stays empty.
        if (points[i].y < min_y) {
            min_y = points[i].y;
            index = i;
        }
    }
    return index;
}

double angle_between_2d_points(const Point2D& p, const Point2D& q) {
    auto span = TEV_INFO_SPAN(kTarget, "angle_between_2d_points");
    auto in_span = span.enter();
    // The angle is that of the direction from q to p, in radians from -π to π.
    return std::atan2(p.y - q.y, p.x - q.x);
}

} // namespace tev_geometryhelper::checks
