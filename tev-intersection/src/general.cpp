#include "tev_intersection/sections/general.hpp"

#include <cmath>

namespace tev_intersection::sections::general {

std::vector<Point> lift_to_plane(std::vector<Point2D> points, const PlaneCoefficients& plane) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point2D& p : points) out.push_back(Point{p.x, p.y, -(plane.a * p.x + plane.b * p.y + plane.d) / plane.c});
    return out;
}

bool is_thin(const Point& p0, const Point& p1, const Point& p2) {
    const tev_geometryhelper::types::Vec3 n = tev_geometryhelper::types::cross(p0 - p1, p0 - p2);
    // A NaN length compares false and so keeps the triangle.
    return tev_geometryhelper::types::length(n) < kMinDoubleArea;
}

std::vector<SectionTriangle> non_degenerate_triangles(std::span<const std::array<Point, 3>> triangles,
                                                      std::uint64_t context) {
    std::vector<SectionTriangle> out;
    out.reserve(triangles.size());
    for (const auto& t : triangles) {
        if (is_thin(t[0], t[1], t[2])) continue;
        out.push_back(SectionTriangle{t[0], t[1], t[2], context});
    }
    return out;
}

} // namespace tev_intersection::sections::general
