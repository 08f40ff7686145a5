/*
 * Builds the surface of a tetrahedral mesh by counting how often each face occurs and keeping the
 * faces that lie on the outside. Corners are first mapped through the duplicate table, so
 * tetrahedra that touch only by coinciding points still share a face. A first pass over the
 * tetrahedra fills the records, a second emits triangles in the order the faces were first met.
 */
#pragma once

// A direct transcription of hull extraction as first described: one face
// record per key in a hash map, the records kept in insertion order. Kept
// as the reference that the bucketed extraction must match face for face
// and point for point (values are not carried here).

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <vector>

#include "tev_geometry/s_grid_ops.hpp"

namespace tev_geometry::hull_reference {

inline TinMesh hull_by_records(const TetraMesh& solid, bool dedup) {
    namespace sg = buffered_geometry::s_grid;
    const sg::DuplicateMap dup = buffered_geometry::mesh::dedup_points(solid, false);
    // An index missing from the table has no earlier twin and stands for itself.
    auto through = [&](std::uint64_t i) {
        auto it = dup.find(i);
        return it == dup.end() ? i : it->second;
    };
    // face keeps the corner order of its first occurrence and with it the winding; the sorted key
    // serves for lookup alone.
    struct Record {
        std::array<std::uint64_t, 3> face;
        int regular = 0;
        int degenerate = 0;
    };
    std::vector<Record> records;
    std::map<std::array<std::uint64_t, 3>, std::size_t> index;
    const auto& tets = solid.primitives.get();
    for (std::uint64_t t = 0; t < tets.size(); ++t) {
        const bool degenerate =
            sg::is_degenerate_tetrahedron(solid.points.span(), dup, 2.220446049250313e-16, t, tets[t].vertices).first;
        std::array<std::uint64_t, 4> c = tets[t].vertices;
        for (auto& i : c) i = through(i);
        const std::array<std::array<std::uint64_t, 3>, 4> faces{
            {{c[2], c[1], c[0]}, {c[1], c[2], c[3]}, {c[0], c[1], c[3]}, {c[2], c[0], c[3]}}};
        for (const auto& face : faces) {
            // Merged corners can collapse a face to a line or a point, which bounds nothing.
            if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) continue;
            auto key = face;
            std::sort(key.begin(), key.end());
            auto [it, fresh] = index.try_emplace(key, records.size());
            if (fresh) records.push_back(Record{face});
            (degenerate ? records[it->second].degenerate : records[it->second].regular) += 1;
        }
    }
    TinMesh out = TinMesh::new_empty(solid.metadata.name + "_hull_surface", solid.metadata.origin, {},
                                     solid.metadata.attributes, false);
    std::unordered_map<std::uint64_t, std::uint64_t> placed;
    for (const Record& r : records) {
        // Two regular owners make a face interior. One regular owner keeps it, however many
        // degenerate ones lie beside it; without a regular owner it takes at least two degenerate
        // ones.
        if (!(r.regular == 1 || (r.regular == 0 && r.degenerate >= 2))) continue;
        Triangle tri;
        for (int k = 0; k < 3; ++k) {
            // Without dedup each triangle gets three points of its own, so n triangles give 3n
            // points.
            if (!dedup) {
                tri.vertices[k] = out.push_point(solid.points[r.face[k]]);
                continue;
            }
            auto [it, fresh] = placed.try_emplace(r.face[k], 0);
            if (fresh) it->second = out.push_point(solid.points[r.face[k]]);
            tri.vertices[k] = it->second;
        }
        out.push_element(tri);
    }
    return out;
}

} // namespace tev_geometry::hull_reference
