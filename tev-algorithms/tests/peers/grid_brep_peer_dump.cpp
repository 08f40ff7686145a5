// Writes a grid feature and its boundary representation as JSON for the
// independent check (check_grid_brep.py): the grid's node points, dead
// cells, region records and cell values, and every mesh of the region and
// of the property segmentation with its points and triangles.

#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "../support/grids.hpp"
#include "tev_algorithms/segmentation/grid_brep.hpp"

namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace brep = tev_algorithms::segmentation::brep;

// The separator depends on whether the string built so far is empty, so the first entry gets no
// comma and an empty mesh list gives an empty string. The caller supplies the enclosing brackets.
std::string meshes_json(const std::vector<TinMesh>& meshes) {
    std::string out;
    for (const auto& m : meshes) {
        std::string pts;
        // Seventeen significant digits bring back exactly the same double when the JSON is read.
        for (const auto& p : m.points) pts += fmt::format("{}{:.17g},{:.17g},{:.17g}", pts.empty() ? "" : ",", p.x, p.y, p.z);
        std::string tris;
        for (const auto& t : m.primitives) {
            tris += fmt::format("{}{},{},{}", tris.empty() ? "" : ",", t.vertices[0], t.vertices[1], t.vertices[2]);
        }
        out += fmt::format("{}{{\"name\": \"{}\", \"points\": [{}], \"triangles\": [{}]}}", out.empty() ? "" : ",",
                           m.metadata.name, pts, tris);
    }
    return out;
}

} // namespace

int main() {
    SGridSpec s;
    s.nodes = {9, 7, 5};
    s.position = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        // Each coordinate follows its own axis, then a shear: planar faces.
        const double x = u * 1.5 + 0.1 * u * u;
        // At v = 2 this is 4 + 0.4 = 4.4, so cells grow along the axis and a swapped or shifted
        // index changes the geometry.
        const double y = 2.0 * v + 0.05 * v * v * v;
        const double z = 0.7 * w + 0.2 * w * w;
        // The offsets put the points far from the origin. At 5.6e6 neighbouring floats are 0.5
        // apart, so coordinates narrowed to float anywhere would miss the node positions clearly.
        return Point{5.6e5 + x + 0.3 * z, 5.6e6 + y, z};
    };
    // Gives 12 dead cells, u in {1, 4, 7}, v in {0, 3} and w in {0, 3}, with two live cells
    // between dead ones on each axis.
    for (std::int64_t w = 0; w < 4; w += 3)
        for (std::int64_t v = 0; v < 6; v += 3)
            for (std::int64_t u = 1; u < 8; u += 3) s.dead.insert({u, v, w});
    const auto [nu, nv, nw] = s.nodes;
    // Region records per cell, in cell order: three overlapping regions,
    // bit k = region k.
    const auto cell_index = [&](std::int64_t u, std::int64_t v, std::int64_t w) {
        // u runs fastest, then v, then w, counted in cells and not nodes. With 8 × 6 × 4 cells,
        // cell (1, 2, 3) is 1 + 8 · (2 + 6 · 3) = 161.
        return static_cast<std::size_t>(u + (nu - 1) * (v + (nv - 1) * w));
    };
    std::vector<std::uint8_t> records(static_cast<std::size_t>((nu - 1) * (nv - 1) * (nw - 1)), 0);
    std::vector<double> values;
    for (std::int64_t w = 0; w + 1 < nw; ++w)
        for (std::int64_t v = 0; v + 1 < nv; ++v)
            for (std::int64_t u = 0; u + 1 < nu; ++u) {
                // Cell (3, 3, 3) meets the three conditions and gets 7, while cell (5, 0, 0) meets
                // none and stays 0, outside every region.
                std::uint8_t r = 0;
                if (u < 4) r |= 1;
                if ((u + v + w) % 3 == 0) r |= 2;
                if (w >= 2 && v >= 2) r |= 4;
                records[cell_index(u, v, w)] = r;
                // Values never on a class bound; about one in nine missing.
                const double x = std::fmod(0.7 * u + 1.3 * v + 0.4 * w * w, 8.0);
                // u = 3, v = 4, w = 0 gives 7.3 and so a missing value; u = 1, v = 1, w = 0 gives
                // 2.0 and is stored as 2.5. The values are pushed in the same order as cell_index
                // counts.
                values.push_back(x > 7.0 ? std::nan("") : std::floor(x) + 0.5);
            }
    // Bits count from the smallest flag number, so flags 4, 5 and 6 read bits 0, 1 and 2 of each
    // record.
    s.regions = RegionFlags{1, 0, 8, {{"a", 4}, {"b", 5}, {"c", 6}}, SharedBytes(records)};
    s.properties.push_back(cell_values("poro", values));

    const BufferedSGrid grid = make_sgrid(s);
    std::string pts;
    for (const auto& p : grid.points) pts += fmt::format("{}{:.17g},{:.17g},{:.17g}", pts.empty() ? "" : ",", p.x, p.y, p.z);
    std::string dead, recs, vals;
    for (std::int64_t w = 0; w + 1 < nw; ++w)
        for (std::int64_t v = 0; v + 1 < nv; ++v)
            for (std::int64_t u = 0; u + 1 < nu; ++u) {
                dead += fmt::format("{}{}", dead.empty() ? "" : ",", s.dead.count({u, v, w}) ? 1 : 0);
                recs += fmt::format("{}{}", recs.empty() ? "" : ",", records[cell_index(u, v, w)]);
            }
    // JSON has no NaN, so a missing value is written as null.
    for (double x : values) vals += fmt::format("{}{}", vals.empty() ? "" : ",", std::isnan(x) ? std::string("null") : fmt::format("{}", x));

    ReadableSubdividedGeometry c{CommonData{"feature", {}, Point{0, 0, 0}, {}, false}, {}};
    // The empty point set comes before the grid, so finding the grid takes more than looking at
    // the first part.
    c.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet::create("wells", {}, {}, {}, false)));
    c.parts.push_back(BufferedGeometry::make<GeometryKind::SGrid>(grid));
    const auto feature = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    auto view = brep::feature_grid(feature);
    if (!view) {
        std::fprintf(stderr, "%s\n", view.error().full().c_str());
        return 1;
    }
    // The keys are the flag numbers of the regions, and their count must equal the region count or
    // the call fails.
    auto by_regions = brep::segment_by_colormap(**view, discrete_map("R", "*", {{"4", "A"}, {"5", "B"}, {"6", "C"}}), true);
    auto by_classes = brep::segment_by_colormap(**view, continuous_map("D", "poro", {2, 4, 6}), false);
    if (!by_regions || !by_classes) {
        std::fprintf(stderr, "segmentation failed\n");
        return 1;
    }
    // Standard output stays empty until both segmentations have succeeded, so a failed run leaves
    // no half-written JSON.
    std::printf("{\"nodes\": [%lld, %lld, %lld], \"points\": [%s], \"dead\": [%s], \"records\": [%s], \"values\": [%s],\n"
                " \"regions\": [%s],\n \"classes\": [%s]}\n",
                static_cast<long long>(nu), static_cast<long long>(nv), static_cast<long long>(nw), pts.c_str(),
                dead.c_str(), recs.c_str(), vals.c_str(), meshes_json(*by_regions).c_str(),
                meshes_json(*by_classes).c_str());
    return 0;
}
