#include <tev_writers/writer_helper/tiling_helper.hpp>

#include <tev_helper/error.hpp>

namespace tev_writers::writer_helper::tiling_helper {
namespace {

template <typename P, typename Weigh>
void gather(std::span<const tev_geometry::Point> points, std::span<const P> primitives,
            std::vector<tev_geometry::Point>& out, Weigh weigh) {
    out.reserve(out.size() + primitives.size());
    for (const P& primitive : primitives) {
        // Every index is checked before any coordinate is read.
        for (auto v : primitive.vertices) tev_helper::invariant(v < points.size(), "In bounds");
        tev_geometry::Point c{0.0, 0.0, 0.0};
        for (auto v : primitive.vertices) {
            c.x += weigh(points[v].x);
            c.y += weigh(points[v].y);
            c.z += weigh(points[v].z);
        }
        out.push_back(c);
    }
}

} // namespace

void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::Triangle> primitives,
                   std::vector<tev_geometry::Point>& out) {
    gather(points, primitives, out, [](double v) { return v / 3.0; });
}
void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::LineSegment> primitives,
                   std::vector<tev_geometry::Point>& out) {
    gather(points, primitives, out, [](double v) { return 0.5 * v; });
}
void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::Tetrahedron> primitives,
                   std::vector<tev_geometry::Point>& out) {
    gather(points, primitives, out, [](double v) { return 0.25 * v; });
}

} // namespace tev_writers::writer_helper::tiling_helper
