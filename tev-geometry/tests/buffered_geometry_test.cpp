/*
 * Checks the conversion of buffered grids to meshes. Small helpers build elevation grids and plain
 * voxets with known origins and unequal steps, so expected coordinates can be worked out by hand
 * and mixed-up axes show. Elevation grids go through the surface conversion, where missing heights
 * drop vertices and triangles, and through the bounding box, which must enclose the resulting
 * mesh. Plain voxets go through the slice conversion, whose lines, slabs and planes are checked by
 * count, position and uniqueness of edges.
 */
#include "tev_geometry/buffered_geometry.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_geometry;
namespace bg = tev_geometry::buffered_geometry;

// An empty optional is pushed as a missing height, so it still takes up a grid position.
ElevationValues heights(const std::vector<std::optional<double>>& v) {
    ElevationValues out;
    for (const auto& x : v) out.push(x);
    return out;
}

Property int_column(const char* name, const std::vector<std::int64_t>& values) {
    RawProperty raw = RawProperty::new_empty(PropertyType::Integer, name);
    for (auto v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(v)));
    return Property::vertex(std::move(raw));
}

// The upper bound is exclusive: {0, 0, 0} to {2, 2, 1} covers 2 × 2 positions and wants four
// heights. The number of heights is not checked here, which lets the refusal cases build grids
// that do not match their bounds.
BufferedVoxet elevation_grid(IndexPoint lower, IndexPoint upper, const std::vector<std::optional<double>>& z,
                             PropertyList props = {}) {
    return BufferedVoxet::create("dem", Point{100, 200, 0}, GridBound{lower, upper},
                                 GridOrientation{Vec3{2, 0, 0}, Vec3{0, 3, 0}, Vec3{0, 0, 1}}, std::move(props), {},
                                 false, std::nullopt, heights(z));
}

// The reference points into g, so the geometry has to outlive its use.
const TinMesh& tin_of(const BufferedGeometry& g) {
    const TinMesh* tin = g.get_if<GeometryKind::Tin>();
    EXPECT_NE(tin, nullptr);
    return *tin;
}

TEST(ConvertToTin, VerticesAndTriangles) {
    // a = (0,0) b = (0,1) c = (1,0) d = (1,1); values row after row, i fastest.
    auto full = bg::convert_to_tin(elevation_grid({0, 0, 0}, {2, 2, 1}, {1.0, 2.0, 3.0, 4.0}));
    ASSERT_TRUE(full) << full.error().full();
    EXPECT_EQ(tin_of(*full).points.size(), 4u);
    EXPECT_EQ(tin_of(*full).primitives.size(), 2u);

    // (1, 0) missing: vertices a = 0, b = 2 (row 1 first), d = 3 → 0, 1, 2
    // after renumbering; the triangle keeps the order a, b, d.
    auto holed = bg::convert_to_tin(elevation_grid({0, 0, 0}, {2, 2, 1}, {1.0, std::nullopt, 3.0, 4.0},
                                                   {int_column("id", {10, 11, 12, 13})}));
    ASSERT_TRUE(holed) << holed.error().full();
    const TinMesh& tin = tin_of(*holed);
    ASSERT_EQ(tin.points.size(), 3u);
    ASSERT_EQ(tin.primitives.size(), 1u);
    // Position 1 is dropped, so old indices 0, 2, 3 become 0, 1, 2; a triangle that kept the old
    // numbers would point past the three vertices.
    EXPECT_EQ(tin.primitives.get()[0], (Triangle{{0, 1, 2}}));
    // Vertex (0, 1) at its sample, the centre of its cell.
    EXPECT_EQ(tin.points.get()[1], (Point{101, 204.5, 3.0}));
    // The property keeps the values of present positions only.
    const Property& id = tin.metadata.properties.at(0);
    ASSERT_EQ(id.len(), 3u);
    // Column 10, 11, 12, 13 loses the entry of position 1, so index 1 now holds 12. Points and
    // properties must be filtered alike, or values would shift to other vertices.
    EXPECT_EQ(value_at(id, 1), PropertyValue::of<PropertyType::Integer>(12));
    EXPECT_EQ(id.alignment, MeshPropertyAlignment::Vertex);

    // The corner left out of a missing-d quad: a, b, c.
    auto no_d = bg::convert_to_tin(elevation_grid({0, 0, 0}, {2, 2, 1}, {1.0, 2.0, 3.0, std::nullopt}));
    ASSERT_TRUE(no_d);
    // With i fastest, c is index 1 and b is index 2. The missing corner is the last one, so no
    // index shifts and a, b, c reads 0, 2, 1.
    EXPECT_EQ(tin_of(*no_d).primitives.get()[0], (Triangle{{0, 2, 1}}));

    // Two missing: no triangle.
    auto two = bg::convert_to_tin(elevation_grid({0, 0, 0}, {2, 2, 1}, {1.0, std::nullopt, std::nullopt, 4.0}));
    ASSERT_TRUE(two);
    EXPECT_EQ(tin_of(*two).primitives.size(), 0u);
}

TEST(ConvertToTin, LiesInsideItsGridBox) {
    // A grid whose lower bound is not zero: every vertex inside the box the
    // grid itself reports.
    const std::vector<std::optional<double>> z{5, 6, 7, 8, 9, 10, 11, std::nullopt, 12, 13, 14, 15};
    // Bounds 5 to 9 and 7 to 10 give 4 × 3 = 12 samples; one height is missing, which leaves the
    // 11 points expected below.
    BufferedVoxet grid = elevation_grid({5, 7, 0}, {9, 10, 1}, z);
    // The box is computed first because the conversion takes the grid by move.
    auto box = bg::cell_geometry(grid.bounds, grid.orientation, grid.metadata.origin, grid.elevation);
    ASSERT_TRUE(box);
    auto tin = bg::convert_to_tin(std::move(grid));
    ASSERT_TRUE(tin) << tin.error().full();
    const auto& pts = tin_of(*tin).points.get();
    ASSERT_EQ(pts.size(), 11u);
    for (const Point& p : pts) {
        // Comparing one component per axis is enough here, since each grid direction runs along a
        // single coordinate axis.
        EXPECT_GE(p.x, box->o.x);
        EXPECT_LE(p.x, box->o.x + box->u.u);
        EXPECT_GE(p.y, box->o.y);
        EXPECT_LE(p.y, box->o.y + box->v.v);
        EXPECT_GE(p.z, box->o.z);
        EXPECT_LE(p.z, box->o.z + box->w.w);
    }
    // The first vertex at sample (5, 7), half a step inside the box's corner.
    EXPECT_EQ(pts.front(), (Point{100 + 5.5 * 2, 200 + 7.5 * 3, 5}));
    // The box starts at the cell's corner: 100 + 5 · 2 = 110 and 200 + 7 · 3 = 221, one unit and
    // 1.5 units before the first vertex.
    EXPECT_EQ(box->o.x, 110);
    EXPECT_EQ(box->o.y, 221);
}

TEST(ConvertToTin, RefusedGrids) {
    struct Case {
        const char* what;
        BufferedVoxet grid;
        const char* message;
    };
    BufferedVoxet no_elevation = elevation_grid({0, 0, 0}, {2, 2, 1}, {1, 2, 3, 4});
    no_elevation.elevation.reset();
    BufferedVoxet short_missing = elevation_grid({0, 0, 0}, {2, 2, 1}, {1, 2, 3, 4});
    // Four values now face only two missing flags, so the lengths disagree inside the elevation
    // data itself.
    short_missing.elevation->missing.truncate(2);
    const char* zero = "Cannot convert an elevation grid with zero width or length to a mesh.";
    const char* mismatch = "Elevation data does not correspond to grid size.";
    std::vector<std::optional<double>> tall(50, 1.0);
    // Bounds are judged before the heights are counted. A triangle needs two samples in both
    // directions, so a width or length of 1 gets the zero-size message even with 50 matching
    // heights. The widest bounds have a difference that does not fit 64 bits and must end in that
    // message too. A product of 2^40 · 2^40 = 2^80 must end as a mismatch and not wrap round to a
    // small count.
    Case cases[] = {
        {"no elevation", std::move(no_elevation), "Cannot convert voxet to TIN: No elevation data present."},
        {"W = 1, counts match", elevation_grid({0, 0, 0}, {1, 50, 1}, tall), zero},
        {"L = 1", elevation_grid({0, 0, 0}, {50, 1, 1}, tall), zero},
        {"W = 0", elevation_grid({3, 0, 0}, {3, 5, 1}, {}), zero},
        {"W < 0", elevation_grid({3, 0, 0}, {1, 5, 1}, {}), zero},
        {"bounds overflow", elevation_grid({std::numeric_limits<std::int64_t>::min(), 0, 0},
                                           {std::numeric_limits<std::int64_t>::max(), 5, 1}, {}), zero},
        {"W·L overflows", elevation_grid({0, 0, 0}, {std::int64_t{1} << 40, std::int64_t{1} << 40, 1}, {1, 2}), mismatch},
        {"too few values", elevation_grid({0, 0, 0}, {3, 3, 1}, {1, 2, 3}), mismatch},
        {"missing list shorter than the values", std::move(short_missing), mismatch},
        {"property of another length", elevation_grid({0, 0, 0}, {2, 2, 1}, {1, 2, 3, 4}, {int_column("id", {1})}),
         "Property length and filter list mismatch"},
    };
    // The loop variable is a non-const reference because each grid is moved into its conversion.
    for (auto& c : cases) {
        auto r = bg::convert_to_tin(std::move(c.grid));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
}

TEST(GridGeometry, CellGeometryAndRegionFlags) {
    BufferedVoxet grid = elevation_grid({1, 1, 0}, {3, 3, 2}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto box = bg::cell_geometry(grid.bounds, grid.orientation, grid.metadata.origin, grid.elevation);
    ASSERT_TRUE(box);
    // All heights missing: the plain box's z range.
    EXPECT_EQ(box->o, (Point{102, 203, 0}));
    // Without any height, the z extent comes from the bounds: two layers of step 1. The corner
    // above is 100 + 1 · 2 = 102 and 200 + 1 · 3 = 203.
    EXPECT_EQ(box->w, (Vec3{0, 0, 2}));
    BufferedVoxet tilted = grid;
    // A horizontal direction with a z component gives no box for an elevation grid, so callers
    // have to handle an empty result.
    tilted.orientation.u_direction.w = 0.5;
    EXPECT_FALSE(bg::cell_geometry(tilted.bounds, tilted.orientation, tilted.metadata.origin, tilted.elevation));

    RegionFlags flags;
    flags.flag_esize = 1;
    grid.region_flags = flags;
    // Taking the flags moves them out of the grid, so a second call finds nothing.
    EXPECT_TRUE(bg::take_region_flags(grid).has_value());
    EXPECT_FALSE(grid.region_flags.has_value());
    EXPECT_FALSE(bg::take_region_flags(grid).has_value());
}

// The steps 1, 2 and 4 differ, so a swapped axis changes the coordinates. There is no elevation,
// which slice conversion requires.
BufferedVoxet voxet(IndexPoint lower, IndexPoint upper) {
    return BufferedVoxet::create("vox", Point{10, 20, 30}, GridBound{lower, upper},
                                 GridOrientation{Vec3{1, 0, 0}, Vec3{0, 2, 0}, Vec3{0, 0, 4}}, {}, {}, true,
                                 std::nullopt, std::nullopt);
}

TEST(GridSlices, OneCellVoxet) {
    auto slices = bg::grid_slices::convert_to_meshes(voxet({0, 0, 0}, {1, 1, 1}));
    ASSERT_TRUE(slices) << slices.error().full();
    for (const auto& s : slices->slices) {
        // One layer has two node planes of 4 points. Each plane has 4 edges and another 4 join the
        // planes, which makes 12. The slab is a closed box of 6 faces with 2 triangles each.
        EXPECT_EQ(s.grid_lines.points.size(), 8u);
        EXPECT_EQ(s.grid_lines.primitives.size(), 12u);
        // Twelve distinct edges of the unit cube.
        std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
        for (const auto& seg : s.grid_lines.primitives.get()) {
            // minmax orders the two ends, so an edge stored once in each direction collapses into
            // one set entry and lowers the count.
            edges.insert(std::minmax(seg.vertices[0], seg.vertices[1]));
        }
        EXPECT_EQ(edges.size(), 12u);
        EXPECT_EQ(s.slab.points.size(), 8u);
        EXPECT_EQ(s.slab.primitives.size(), 12u);
        EXPECT_EQ(s.plane.points.size(), 4u);
        EXPECT_EQ(s.plane.primitives.size(), 2u);
        EXPECT_EQ(s.slab.metadata.name, "vox");
        EXPECT_TRUE(s.slab.metadata.temporal_z_axis);
    }
    const auto& w = slices->slices[0];
    const std::vector<ColorNoAlpha> colours{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0},
                                            {1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    // The colours belong to the slab's vertices in order, so a change to the vertex order has to
    // change this list with it.
    EXPECT_EQ(w.slab_colors, colours);
    EXPECT_EQ(w.slab.points.get()[1], (Point{10, 20, 34}));
    // The plane runs through the middle of the cell, half a step from the origin on every axis: 10
    // + 0.5, 20 + 1, 30 + 2.
    EXPECT_EQ(w.plane.points.get()[0], (Point{10.5, 21, 32}));
    EXPECT_EQ(slices->cell_counts, (IndexPoint{1, 1, 1}));

    auto refused = bg::grid_slices::convert_to_meshes(elevation_grid({0, 0, 0}, {2, 2, 1}, {1, 2, 3, 4}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Elevation grids cannot be turned to Grid Slices.");
}

// Every cell edge of a layer's two node planes once, the edges across the
// layer only on its outline, all where the grid (lower bound included) is.
TEST(GridSlices, LinesCoverTheLowerFaces) {
    const IndexPoint lower{2, -1, 3};
    auto slices = bg::grid_slices::convert_to_meshes(voxet(lower, {5, 3, 8})); // 3 × 4 × 5 cells
    ASSERT_TRUE(slices);
    // Cell counts are upper minus lower: 5 − 2, 3 − (−1) and 8 − 3. They all differ, so mixing up
    // axes changes the expected numbers.
    const std::int64_t n[3] = {3, 4, 5};
    // Slice s spans in-plane axes (a, b); its layer is one cell thick.
    const int in_plane[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int s = 0; s < 3; ++s) {
        const auto& lines = slices->slices[s].grid_lines;
        const std::int64_t na = n[in_plane[s][0]];
        const std::int64_t nb = n[in_plane[s][1]];
        // For slice 0, na = 3 and nb = 4: 2 · 4 · 5 = 40 points, and 2 · (15 + 16) + 2 · 7 = 76
        // edges.
        EXPECT_EQ(lines.points.size(), static_cast<std::size_t>(2 * (na + 1) * (nb + 1))) << s;
        // Edges in the two planes: 2·(na·(nb+1) + nb·(na+1)); across: the
        // outline's 2·(na + nb) nodes.
        const auto expected = static_cast<std::size_t>(2 * (na * (nb + 1) + nb * (na + 1)) + 2 * (na + nb));
        std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
        for (const auto& seg : lines.primitives.get()) edges.insert(std::minmax(seg.vertices[0], seg.vertices[1]));
        // The set and the raw list must both reach the expected size; a larger list alone would
        // mean repeated edges.
        EXPECT_EQ(edges.size(), expected) << s;
        EXPECT_EQ(lines.primitives.size(), expected) << s;
        for (const Point& p : lines.points.get()) {
            // The lower corner is (12, 18, 42), so lines that ignored the lower bound would start
            // at (10, 20, 30) and fail the x and z checks.
            EXPECT_GE(p.x, 10 + lower.x * 1.0);
            EXPECT_GE(p.y, 20 + lower.y * 2.0);
            EXPECT_GE(p.z, 30 + lower.z * 4.0);
            EXPECT_LE(p.x, 10 + 5 * 1.0);
            EXPECT_LE(p.y, 20 + 3 * 2.0);
            EXPECT_LE(p.z, 30 + 8 * 4.0);
        }
        // Every edge is one grid step long along one axis.
        for (const auto& seg : lines.primitives.get()) {
            const Vec3 d = lines.points.get()[seg.vertices[1]] - lines.points.get()[seg.vertices[0]];
            // Dividing by the steps measures the edge in grid steps: an edge along an axis gives
            // 1, a face diagonal 2. The exact comparison works because these small coordinates and
            // the steps 1, 2 and 4 are represented exactly.
            const double steps = std::fabs(d.u) / 1.0 + std::fabs(d.v) / 2.0 + std::fabs(d.w) / 4.0;
            EXPECT_EQ(steps, 1.0);
        }
    }
}

} // namespace
