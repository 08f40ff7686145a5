/*
 * Builds small features, takes the grid out of them with feature_grid and cuts it with
 * segment_by_colormap, either by region records or by property classes. The helpers at the top
 * make single parts and wrap them into a collection, and banded_feature adds a row of cells with
 * chosen records and values. Results are judged by mesh names in order and by enclosed volume,
 * which for unit cells equals the number of cells. The last test covers two refusals: a colormap
 * that does not fit the regions, and a property too scattered to cut.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/grids.hpp"
#include "tev_algorithms/segmentation/grid_brep.hpp"

namespace segmentation_grid_brep_test {
namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace brep = tev_algorithms::segmentation::brep;

// The payload is a subdivided geometry for every kind asked for; rekind changes the label
// afterwards. That is how a profile holding a grid can be made without building a real profile.
BufferedGeometry collection(std::vector<BufferedGeometry> parts, GeometryKind kind = GeometryKind::SubdividedGeometry) {
    ReadableSubdividedGeometry c{CommonData{"feature", {}, Point{0, 0, 0}, {}, false}, std::move(parts)};
    auto g = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    if (kind != GeometryKind::SubdividedGeometry) g.rekind(kind);
    return g;
}
BufferedGeometry points() {
    return BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet::create("wells", {}, {}, {}, false));
}
BufferedGeometry sgrid() { return BufferedGeometry::make<GeometryKind::SGrid>(make_sgrid(SGridSpec{})); }
// Holds voxet data under the given kind, so the cases differ in the label alone and not in the
// cells.
BufferedGeometry voxet(GeometryKind kind = GeometryKind::Voxet) {
    auto g = BufferedGeometry::make<GeometryKind::Voxet>(make_voxet({2, 1, 1}));
    g.rekind(kind);
    return g;
}
BufferedGeometry tin() {
    return BufferedGeometry::make<GeometryKind::Tin>(
        TinMesh::from_parts(CommonData{"t", {}, {}, {}, false}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}}));
}

// Takes functions rather than finished parts, because the elements of an initializer list are
// const and could be copied out but not moved. Makers must take no parameters, which is why voxet,
// with its defaulted kind, is pushed separately below.
std::vector<BufferedGeometry> list(std::initializer_list<BufferedGeometry (*)()> makers) {
    std::vector<BufferedGeometry> out;
    for (auto* m : makers) out.push_back(m());
    return out;
}

TEST(GridBrep, WhichFeaturesHoldAGrid) {
    struct Case {
        const char* name;
        BufferedGeometry feature;
        std::string error;  // empty: accepted
        // Compared only for accepted features: true for an SGrid, false for a voxet or a SEG-Y
        // cube.
        bool structured = false;
    };
    std::vector<Case> cases;
    // Read together with the next case and the SGrid followed by a voxet, this pins the part
    // order: the grid handed back is the last part, and a grid followed by something else is
    // refused.
    cases.push_back({"points, then the grid", collection(list({points, sgrid})), "", true});
    cases.push_back({"grid, then points", collection(list({sgrid, points})), "Expected a sgrid"});
    cases.push_back({"only a TIN", collection(list({tin})), "Expected a sgrid"});
    cases.push_back({"no parts", collection({}), "Expected a sgrid"});
    cases.push_back({"the grid alone", sgrid(), "Expected a subdivided geometry"});
    // The part inside would be accepted, so the refusal must come from the kind of the collection
    // itself.
    cases.push_back({"a profile holding a grid", collection(list({sgrid}), GeometryKind::Profile),
                     "Expected a subdivided geometry"});
    {
        std::vector<BufferedGeometry> parts = list({sgrid});
        parts.push_back(voxet());
        cases.push_back({"an SGrid, then a voxet", collection(std::move(parts)), "", false});
    }
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(voxet(GeometryKind::Segy3D));
        cases.push_back({"a SEG-Y cube", collection(std::move(parts)), "", false});
    }
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(voxet(GeometryKind::ElevationGrid));
        cases.push_back({"an elevation grid", collection(std::move(parts)), "Expected a sgrid"});
    }
    for (const auto& c : cases) {
        auto grid = brep::feature_grid(c.feature);
        if (c.error.empty()) {
            ASSERT_TRUE(grid) << c.name << ": " << grid.error().full();
            EXPECT_EQ((*grid)->is_structured(), c.structured) << c.name;
        } else {
            ASSERT_FALSE(grid) << c.name;
            EXPECT_EQ(grid.error().message(), c.error) << c.name;
        }
    }
}

// Cells along u in regions (one record byte per cell, bits from the
// smallest region position) and with one cell value each.
BufferedGeometry banded_feature(const std::vector<std::uint8_t>& records, const std::vector<double>& values) {
    SGridSpec s;
    const auto n = static_cast<std::int64_t>(records.size());
    // A row of n cells needs n + 1 nodes along u and two along v and w. Three records give nodes
    // {4, 2, 2} and three unit cells.
    s.nodes = {n + 1, 2, 2};
    // Flags 4, 5 and 6 read bits 0, 1 and 2, so a record of 0b011 puts its cell in a and b.
    s.regions = RegionFlags{1, 0, 8, {{"a", 4}, {"b", 5}, {"c", 6}}, SharedBytes(records)};
    s.properties.push_back(cell_values("poro", values));
    std::vector<BufferedGeometry> parts;
    // The grid must come last for feature_grid to find it.
    parts.push_back(points());
    parts.push_back(BufferedGeometry::make<GeometryKind::SGrid>(make_sgrid(std::move(s))));
    return collection(std::move(parts));
}

std::vector<std::string> names(const std::vector<TinMesh>& meshes) {
    std::vector<std::string> out;
    for (const auto& m : meshes) out.push_back(m.metadata.name);
    return out;
}

TEST(GridBrep, SegmentsByRegionsOrByPropertyClasses) {
    const auto regions = discrete_map("R", "*", {{"4", "A"}, {"5", "B"}, {"6", "C"}});
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> records;
        std::vector<double> values;
        Colormap colormap;
        bool by_regions;
        std::vector<std::string> meshes;
        // Cells per mesh, in the order of the names. A cell in two regions counts in both: records
        // 001, 011 and 010 give 2 and 2 from three cells.
        std::vector<double> volumes;
    };
    const std::vector<Case> cases{
        // Region c holds no cell: it gives no mesh.
        {"regions a and b", {0b001, 0b011, 0b010}, {1, 1, 1}, regions, true, {"A", "B"}, {2, 2}},
        {"no cell in any region", {0, 0, 0}, {1, 1, 1}, regions, true, {}, {}},
        // The class <0 and the no-data class hold no cell.
        {"two property classes", {0, 0, 0}, {1, 7, 2}, continuous_map("D", "poro", {0, 5, 10}), false,
         {"D/0-5", "D/5-10"}, {2, 1}},
        {"missing values", {0, 0, 0}, {nan, 7, nan}, continuous_map("D", "poro", {0, 5, 10}), false,
         {"D/5-10", "D/no-data"}, {1, 2}},
        // Quanta match the cell values one for one.
        {"discrete classes", {0, 0, 0}, {2, 2, 3}, discrete_map("Q", "po*", {{"2", "two"}, {"3", "three"}}), false,
         {"two", "three"}, {2, 1}},
    };
    for (const auto& c : cases) {
        const auto feature = banded_feature(c.records, c.values);
        auto grid = brep::feature_grid(feature);
        ASSERT_TRUE(grid) << c.name;
        auto meshes = brep::segment_by_colormap(**grid, c.colormap, c.by_regions);
        ASSERT_TRUE(meshes) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(names(*meshes), c.meshes) << c.name;
        // Bounded by both sizes, so a wrong mesh count is reported by the name comparison above
        // and does not read past the end here.
        for (std::size_t i = 0; i < meshes->size() && i < c.volumes.size(); ++i) {
            // Unit cells: a closed outward surface encloses its cell count.
            EXPECT_NEAR(signed_volume((*meshes)[i]), c.volumes[i], 1e-9) << c.name << " " << (*meshes)[i].metadata.name;
        }
    }
}

TEST(GridBrep, RefusesWhatTheSegmentationCannotCut) {
    // Region segmentation of a grid without regions, or with a map whose
    // classes do not match them, is the segmentation's own error.
    const auto plain = banded_feature({0, 0}, {1, 2});
    auto grid = brep::feature_grid(plain);
    ASSERT_TRUE(grid);
    // The map has one class and the grid three regions, which is refused before any surface is
    // made.
    auto mismatch = brep::segment_by_colormap(**grid, discrete_map("R", "*", {{"4", "A"}}), true);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().full().find("Region count is 3 but colormap has 1 segments"), std::string::npos)
        << mismatch.error().full();

    // A checkerboard over more than a million nodes needs far more face
    // vertices than half the node count: too fragmented to cut by its
    // property.
    const std::int64_t n = 104;
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n * n * n));
    for (std::int64_t w = 0; w < n; ++w)
        for (std::int64_t v = 0; v < n; ++v)
            for (std::int64_t u = 0; u < n; ++u) values.push_back(static_cast<double>((u + v + w) % 2));
    PropertyList props;
    props.push_back(cell_values("poro", values));
    std::vector<BufferedGeometry> parts;
    parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(make_voxet({n, n, n}, std::move(props))));
    const auto board = collection(std::move(parts));
    auto board_grid = brep::feature_grid(board);
    ASSERT_TRUE(board_grid);
    // The values are 0 and 1, so the bound at 0.5 puts neighbouring cells in different classes;
    // with both on one side of it the board would be a single solid block.
    auto fuzzy = brep::segment_by_colormap(**board_grid, continuous_map("D", "poro", {0.5, 1.5}), false);
    ASSERT_FALSE(fuzzy);
    EXPECT_EQ(fuzzy.error().message(), "Unsupported segmentation for fuzzy grid");
}

} // namespace
} // namespace segmentation_grid_brep_test
