/*
 * Checks how one cell of a lattice is split into triangles for a grid slice. A table fixes the
 * number of triangles for missing corner values and for clip boxes, then two direct calls fix the
 * corners and their order. The last call asks for a cell outside the lattice.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/grid_slices.hpp"
#include "tev_geometry/grids.hpp"

using namespace tev_geometry;

namespace {
// A 2×2 lattice at unit steps; values per point, none = missing.
BufferedPropertyValues<double> values(std::vector<std::optional<double>> v) {
    BufferedPropertyValues<double> out;
    for (auto x : v) out.push(x);
    return out;
}
// With these steps, values 0 to 3 sit at (0, 0), (1, 0), (0, 1) and (1, 1), so x runs fastest in
// the value list.
const SliceLattice kLattice{{0, 0}, {1, 0}, {0, 1}, 2};
} // namespace

TEST(GridSlices, CellTrianglesTable) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> v;
        std::optional<ClipBox> clip;
        std::size_t triangles;
    };
    const std::vector<Case> cases{
        {"all present", {1, 2, 3, 4}, std::nullopt, 2},
        {"one missing", {1, std::nullopt, 3, 4}, std::nullopt, 1},
        {"two missing", {std::nullopt, std::nullopt, 3, 4}, std::nullopt, 0},
        {"none", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 0},
        {"box to the right", {1, 2, 3, 4}, ClipBox{5, 0, 9, 9}, 0},
        {"box above", {1, 2, 3, 4}, ClipBox{0, 2.5, 9, 9}, 0},
        {"box touching a corner", {1, 2, 3, 4}, ClipBox{1, 1, 9, 9}, 2},
        {"box around", {1, 2, 3, 4}, ClipBox{-1, -1, 9, 9}, 2},
    };
    for (const auto& c : cases) {
        // In these rows a clip box keeps or drops the cell as a whole. Touching counts as inside:
        // a box starting at (1, 1) still gives both triangles.
        const auto t = grid_slice_cell_triangles(kLattice, 0, 0, values(c.v), c.clip);
        EXPECT_EQ(t.size(), c.triangles) << c.name;
    }
    // One missing corner: the other three in corner order.
    const auto one = grid_slice_cell_triangles(kLattice, 0, 0, values({1, std::nullopt, 3, 4}), std::nullopt);
    EXPECT_EQ(one[0], (SliceTriangle{SliceCorner{0, 0, 1}, SliceCorner{0, 1, 3}, SliceCorner{1, 1, 4}}));
    // Four corners: the two triangles share the chosen diagonal.
    const auto two = grid_slice_cell_triangles(kLattice, 0, 0, values({1, 2, 3, 40}), std::nullopt);
    // The midpoints of the two diagonals have heights 20.5 and 2.5, both 9 away from the mean
    // height 11.5. A tie is answered with no, so the cell is split from c0 to c3.
    const bool p1p2 = quad_split_along_p1_p2({0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 40});
    const SliceCorner c0{0, 0, 1}, c1{1, 0, 2}, c2{0, 1, 3}, c3{1, 1, 40};
    if (p1p2) {
        EXPECT_EQ(two[0], (SliceTriangle{c0, c1, c2}));
        EXPECT_EQ(two[1], (SliceTriangle{c1, c3, c2}));
    } else {
        EXPECT_EQ(two[0], (SliceTriangle{c0, c1, c3}));
        EXPECT_EQ(two[1], (SliceTriangle{c0, c3, c2}));
    }
    // Cell (1, 1) would need points at index 2, which a 2 by 2 lattice does not have. That breaks
    // the caller's contract and throws, unlike a missing value.
    EXPECT_THROW((void)grid_slice_cell_triangles(kLattice, 1, 1, values({1, 2, 3, 4}), std::nullopt),
                 tev_helper::InvariantError);
}
