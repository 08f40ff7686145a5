// Writes grids and our surfaces of them as JSON for the independent VTK
// check (check_segmentation_with_vtk.py): the grid's node points, its dead
// cells and, per case, our triangle counts and areas.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "../support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"

namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace seg = tev_algorithms::segmentation;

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
                "\"triangles\": %zu, \"area\": %.17g, \"volume\": %.17g}%s\n",
                name, static_cast<long long>(nu), static_cast<long long>(nv), static_cast<long long>(nw), pts.c_str(),
                dead.c_str(), m.primitives.size(), area(m), signed_volume(m), last ? "" : ",");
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

    SGridSpec slab;
    slab.nodes = {7, 3, 2};
    slab.dead = {{0, 0, 0}, {4, 1, 0}};
    dump("slab with border holes", slab, true);
    std::printf("}\n");
}
