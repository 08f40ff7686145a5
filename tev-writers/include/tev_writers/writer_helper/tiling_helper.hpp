#pragma once

// Centroids of mesh primitives, for tiling and for placemarks.

#include <span>
#include <vector>

#include <tev_geometry/primitive_based/primitives.hpp>

namespace tev_writers::writer_helper::tiling_helper {

// Appends one centroid per primitive, in order: a running sum of each
// corner's v/3 (triangle), 0.5·v (segment) or 0.25·v (tetrahedron). An
// index beyond the points is a broken invariant ("In bounds").
void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::Triangle> primitives,
                   std::vector<tev_geometry::Point>& out);
void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::LineSegment> primitives,
                   std::vector<tev_geometry::Point>& out);
void gather_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::Tetrahedron> primitives,
                   std::vector<tev_geometry::Point>& out);

} // namespace tev_writers::writer_helper::tiling_helper
