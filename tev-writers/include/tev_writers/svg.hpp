#pragma once

// Gathering steps of the SVG writer.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include <tev_geometry/attributes.hpp>
#include <tev_geometry/primitive_based/primitives.hpp>

namespace tev_writers::svg {

// x, z, y of each of the three corners (y and z exchanged).
using SvgTriangle = std::array<double, 9>;

// One entry per triangle, in order; an index beyond the points fails with
// "An element refers to point {i} of {n}" before any entry is added.
tev_helper::Result<void> collect_points(std::span<const tev_geometry::Point> points, std::span<const tev_geometry::Triangle> triangles,
                    std::vector<SvgTriangle>& out);

// The integer `Id` attributes of the feature's own list (when it has one)
// and of its parts' lists; other kinds of value add nothing.
void collect_feature_ids(const tev_geometry::AttributeList* feature,
                         std::span<const tev_geometry::AttributeList* const> parts,
                         std::unordered_set<std::int64_t>& ids);

} // namespace tev_writers::svg
