#pragma once

// Two gathering steps an SVG drawing of a model takes: the corners of each
// triangle with y and z exchanged, and the integer ids of a feature and its
// parts. Only the gathering test uses them, so they live beside it.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include <tev_geometry/attributes.hpp>
#include <tev_geometry/primitive_based/primitives.hpp>
#include <tev_helper/error.hpp>

namespace tev_writers::svg {

// x, z, y of each of the three corners (y and z exchanged).
using SvgTriangle = std::array<double, 9>;

// One entry per triangle, in order; an index beyond the points fails with
// "An element refers to point {i} of {n}" before any entry is added.
inline tev_helper::Result<void> collect_points(std::span<const tev_geometry::Point> points,
                                        std::span<const tev_geometry::Triangle> triangles, std::vector<SvgTriangle>& out) {
    if (auto r = tev_geometry::check_element_points(triangles, points.size()); !r) return r;
    out.reserve(out.size() + triangles.size());
    for (const auto& t : triangles) {
        const auto& a = points[t.vertices[0]];
        const auto& b = points[t.vertices[1]];
        const auto& c = points[t.vertices[2]];
        out.push_back(SvgTriangle{a.x, a.z, a.y, b.x, b.z, b.y, c.x, c.z, c.y});
    }
    return {};
}

inline void collect_feature_ids(const tev_geometry::AttributeList* feature,
                         std::span<const tev_geometry::AttributeList* const> parts,
                         std::unordered_set<std::int64_t>& ids) {
    const tev_geometry::ObjectAttributeKey id_key(tev_geometry::ObjectAttributeKey::Kind::Id);
    auto visit = [&](const tev_geometry::AttributeList& list) {
        if (const auto* id = std::get_if<std::int64_t>(&tev_geometry::attribute_lookup(list, id_key))) ids.insert(*id);
    };
    if (feature != nullptr) visit(*feature);
    for (const auto* part : parts) {
        if (part != nullptr) visit(*part);
    }
}

} // namespace tev_writers::svg
