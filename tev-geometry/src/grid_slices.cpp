/*
 * Builds the triangles for one cell of a regular slice lattice, using the column values as the
 * third coordinate. Corners without a value are dropped: four left give two triangles, three give
 * one, fewer give none.
 */
#include "tev_geometry/grid_slices.hpp"
#include "tev_geometry/grids.hpp"

namespace tev_geometry {

std::vector<SliceTriangle> grid_slice_cell_triangles(const SliceLattice& l, std::uint64_t i, std::uint64_t j,
                                                     const BufferedPropertyValues<double>& values,
                                                     const std::optional<ClipBox>& clip) {
    struct Corner {
        bool present = false;
        SliceCorner c{};
    };
    // This order makes corners 0 and 3, and 1 and 2, opposite each other, which the diagonal split
    // below depends on.
    const std::uint64_t at[4][2] = {{i, j}, {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
    Corner corners[4];
    for (int k = 0; k < 4; ++k) {
        const auto a = static_cast<double>(at[k][0]);
        const auto b = static_cast<double>(at[k][1]);
        // Rows run along u first: with nu = 5, corner (2, 3) is row 17.
        const std::uint64_t row = at[k][0] + l.nu * at[k][1];
        const auto v = values.get(row);  // stops the task beyond the column
        corners[k].present = v.has_value();
        corners[k].c = {l.origin[0] + a * l.u[0] + b * l.v[0], l.origin[1] + a * l.u[1] + b * l.v[1], v.value_or(0.0)};
    }
    std::vector<SliceCorner> kept;
    for (const auto& c : corners) {
        if (c.present) kept.push_back(c.c);
    }
    if (kept.empty()) return {};
    if (clip) {
        auto all = [&](auto pred) {
            for (const auto& c : kept) {
                if (!pred(c)) return false;
            }
            return true;
        };
        // A cell goes when all kept corners lie beyond the same side of the box. One that
        // straddles an edge stays whole, as triangles are not cut.
        if (all([&](const SliceCorner& c) { return c[0] < clip->x_min; }) ||
            all([&](const SliceCorner& c) { return c[0] > clip->x_max; }) ||
            all([&](const SliceCorner& c) { return c[1] < clip->y_min; }) ||
            all([&](const SliceCorner& c) { return c[1] > clip->y_max; })) {
            return {};
        }
    }
    if (kept.size() < 3) return {};
    if (kept.size() == 3) return {SliceTriangle{kept[0], kept[1], kept[2]}};
    const auto& p0 = kept[0];
    const auto& p1 = kept[1];
    const auto& p2 = kept[2];
    const auto& p3 = kept[3];
    auto pt = [](const SliceCorner& c) { return Point{c[0], c[1], c[2]}; };
    if (quad_split_along_p1_p2(pt(p0), pt(p1), pt(p2), pt(p3))) {
        // Both splits list their corners in the same turning direction.
        return {SliceTriangle{p0, p1, p2}, SliceTriangle{p1, p3, p2}};
    }
    return {SliceTriangle{p0, p1, p3}, SliceTriangle{p0, p3, p2}};
}

} // namespace tev_geometry
