#pragma once

// A wavy height field of about n triangles, the mesh the writer and section
// benchmarks share: a square grid of points in projected coordinates, two
// triangles a cell. Header only, without the test framework.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tev_geometry/geometry.hpp"

namespace tev_testing {

struct HeightFieldPlacement {
    double x0 = 456000.0;
    double y0 = 5432000.0;
    double dx = 0.37;
    double dy = 0.41;
    double base = 0.0;  // the height the waves swing about, 50 either way
    std::string name = "field";
};

inline tev_geometry::TinMesh wavy_height_field(std::int64_t n, HeightFieldPlacement at = {}) {
    const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n) / 2.0)) + 1;
    std::vector<tev_geometry::Point> points;
    points.reserve((side + 1) * (side + 1));
    for (std::uint64_t j = 0; j <= side; ++j) {
        for (std::uint64_t i = 0; i <= side; ++i) {
            const auto x = static_cast<double>(i);
            const auto y = static_cast<double>(j);
            points.push_back({at.x0 + at.dx * x, at.y0 + at.dy * y, at.base + std::sin(0.01 * x) * std::cos(0.013 * y) * 50});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    triangles.reserve(2 * side * side);
    for (std::uint64_t j = 0; j < side; ++j) {
        for (std::uint64_t i = 0; i < side; ++i) {
            const std::uint64_t a = j * (side + 1) + i;
            triangles.push_back({{a, a + 1, a + side + 2}});
            triangles.push_back({{a, a + side + 2, a + side + 1}});
        }
    }
    tev_geometry::CommonData meta;
    meta.name = std::move(at.name);
    return tev_geometry::TinMesh::from_parts(std::move(meta), std::move(points), std::move(triangles));
}

} // namespace tev_testing
