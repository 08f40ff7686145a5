// Writes grids and our surfaces of them as JSON for the independent VTK
// check (check_segmentation_with_vtk.py): the grid's node points, its dead
// cells and, per case, our triangle counts and areas.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "../support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_algorithms/segmentation/iso_faces.hpp"

namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace seg = tev_algorithms::segmentation;

std::string class_part(const SGridSpec& spec, const BufferedSGrid& grid) {
    if (spec.properties.empty()) return "";
    const auto map = continuous_map("D", "poro", {2, 4, 6});
    auto r = tev_algorithms::segmentation::iso_faces::convert_to_property_isofaces(grid, map, false, 0);
    if (!r || !r->has_value()) {
        std::fprintf(stderr, "class surfaces failed\n");
        std::exit(1);
    }
    std::string classes;
    for (std::size_t i = 0; i < spec.properties[0].len(); ++i) {
        classes += fmt::format("{}{}", classes.empty() ? "" : ",",
                               std::min<std::size_t>(map.segment_index(value_at(spec.properties[0], i)), 3));
    }
    std::string meshes;
    const std::vector<std::string> class_names{"D/<2", "D/2-4", "D/4-6", "D/no-data"};
    for (const auto& m : **r) {
        const auto pos = std::find(class_names.begin(), class_names.end(), m.metadata.name) - class_names.begin();
        meshes += fmt::format("{}{{\"name\": \"{}\", \"class\": {}, \"triangles\": {}, \"area\": {:.17g}}}",
                              meshes.empty() ? "" : ",", m.metadata.name, pos, m.primitives.size(), area(m));
    }
    return fmt::format(", \"cell_classes\": [{}], \"classes\": [{}]", classes, meshes);
}

void dump(const char* name, const SGridSpec& spec, bool last) {
    const BufferedSGrid grid = make_sgrid(spec);
    auto r = seg::convert_to_mesh(grid, false, seg::MeshMode::SharedVertices);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", name, r.error().full().c_str());
        std::exit(1);
    }
    const auto& m = *r->get_if<GeometryKind::Tin>();
    std::string pts;
    for (const auto& p : grid.points) pts += fmt::format("{}{:.17g},{:.17g},{:.17g}", pts.empty() ? "" : ",", p.x, p.y, p.z);
    std::string dead;
    const auto [nu, nv, nw] = spec.nodes;
    for (std::int64_t w = 0; w + 1 < nw; ++w)
        for (std::int64_t v = 0; v + 1 < nv; ++v)
            for (std::int64_t u = 0; u + 1 < nu; ++u)
                dead += fmt::format("{}{}", dead.empty() ? "" : ",", spec.dead.count({u, v, w}) ? 1 : 0);
    std::printf("\"%s\": {\"nodes\": [%lld, %lld, %lld], \"points\": [%s], \"dead\": [%s], "
                "\"triangles\": %zu, \"area\": %.17g, \"volume\": %.17g%s}%s\n",
                name, static_cast<long long>(nu), static_cast<long long>(nv), static_cast<long long>(nw), pts.c_str(),
                dead.c_str(), m.primitives.size(), area(m), signed_volume(m), class_part(spec, grid).c_str(), last ? "" : ",");
}

} // namespace

int main() {
    std::printf("{\n");
    SGridSpec one;
    dump("one cell", one, false);

    SGridSpec sheared;
    sheared.nodes = {10, 8, 6};
    sheared.position = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        // Planar faces: each coordinate follows its own axis, then a shear.
        const double x = u * 1.5 + 0.1 * u * u;
        const double y = 2.0 * v + 0.05 * v * v * v;
        const double z = 0.7 * w + 0.2 * w * w;
        return Point{x + 0.3 * z, y, z};
    };
    // Dead cells two live cells apart on every axis: the corners of a live
    // cell between two dead ones would all carry the dead-node-on-border
    // bit, and its faces would count as boundary.
    for (std::int64_t w = 0; w < 5; w += 3)
        for (std::int64_t v = 0; v < 7; v += 3)
            for (std::int64_t u = 1; u < 9; u += 3) sheared.dead.insert({u, v, w});
    dump("sheared with dead cells", sheared, false);

    // Per-class surfaces: cell values in four classes (one of them no
    // data), dead cells counting as outside.
    SGridSpec classes = sheared;
    std::vector<double> values;
    for (std::int64_t w = 0; w < 5; ++w)
        for (std::int64_t v = 0; v < 7; ++v)
            for (std::int64_t u = 0; u < 9; ++u) {
                const double x = std::fmod(0.7 * u + 1.3 * v + 0.4 * w * w, 8.0);
                values.push_back(x > 7.0 ? std::nan("") : x);
            }
    classes.properties.push_back(cell_values("poro", values));
    dump("classes", classes, false);

    SGridSpec slab;
    slab.nodes = {7, 3, 2};
    slab.dead = {{0, 0, 0}, {4, 1, 0}};
    dump("slab with border holes", slab, true);
    std::printf("}\n");
}
