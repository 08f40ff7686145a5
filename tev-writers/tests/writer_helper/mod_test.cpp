/*
 * Checks the mesh and lookup helpers shared by the writers: vertex normals with their
 * point-to-triangle index, hull surfaces with corner normals, property selection, element counts
 * and id lookup. The meshes are small enough for the expected values to be worked out by hand.
 * Vertex normals are run in a strict mode, which returns an error for a point or triangle without
 * a usable normal, and in a lenient mode, which gives a zero vector instead. The remaining tests
 * fix the order of preference where several answers are possible.
 */
#include "tev_writers/writer_helper/mesh_operations.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::TinMesh;
using tev_geometry::Triangle;
using namespace tev_writers::writer_helper;

TinMesh tin(std::vector<Point> points, std::vector<Triangle> triangles) {
    return TinMesh::from_parts({}, std::move(points), std::move(triangles));
}

// True only if the call failed and the cause is a geometry error of type E. A success, or an error
// with no geometry cause, gives false, so the pointer is tested before it is used.
template <typename E>
bool fails_with(const tev_helper::Result<VertexNormals>& r) {
    if (r) return false;
    const auto* g = tev_geometry::geometry_cause(r.error());
    return g != nullptr && g->template is<E>();
}

TEST(VertexNormals, AreaWeightedUnitNormals) {
    // Two triangles of equal area sharing the edge 1-2: one in z = 0 and
    // one standing upright in the plane x = 1, facing +x.
    auto mesh = tin({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}}, {Triangle{{0, 1, 2}}, Triangle{{1, 2, 3}}});
    // The first triangle's normal is (0, 0, 1) and the second's is (1, 0, 0), given their corner
    // order; reversing the corners of either would flip its sign.
    auto r = vertex_normals(mesh, true);
    ASSERT_TRUE(r) << r.error().message();
    const auto& n = r->normals;
    ASSERT_EQ(n.size(), 4u);
    EXPECT_DOUBLE_EQ(n[0][2], 1.0); // only the flat one
    // Points 1 and 2: the sum (1, 0, 1) of equal areas, normalised.
    EXPECT_NEAR(n[1][0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(n[1][2], std::sqrt(0.5), 1e-15);
    // Exact equality is expected here, since both points belong to the same two triangles.
    EXPECT_EQ(n[1], n[2]);
    const auto listed = r->index.of(1);
    EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), (std::vector<std::uint64_t>{0, 1}));
    // A point number beyond the mesh yields an empty list and no failure.
    EXPECT_TRUE(r->index.of(9).empty());
}

TEST(VertexNormals, StrictAndLenientTable) {
    struct Case {
        const char* what;
        TinMesh mesh;
        int strict_fault; // 0 ok, 1 NormalizedZeroNormal, 2 DegeneratedTriangle
        std::vector<std::array<double, 3>> lenient;
    };
    std::vector<Case> cases;
    // Point 3 belongs to no triangle, so its sum stays zero: strict mode cannot normalise it and
    // lenient mode leaves (0, 0, 0).
    cases.push_back({"unused point", tin({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {Triangle{{0, 1, 2}}}), 1,
                     {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 0}}});
    // Both triangles use the same corners in opposite order, so (0, 0, 1) and (0, 0, -1) add up to
    // zero at every point.
    cases.push_back({"opposite twins cancel",
                     tin({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}, Triangle{{0, 2, 1}}}), 1,
                     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
    // Points 0, 1 and 3 lie on the x axis, so the second triangle has no area. Point 3 has no
    // other triangle and would also end with a zero sum, yet strict mode reports the triangle.
    cases.push_back({"degenerate triangle ignored when lenient",
                     tin({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}}, {Triangle{{0, 1, 2}}, Triangle{{0, 1, 3}}}), 2,
                     {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 0}}});
    for (auto& c : cases) {
        auto strict = vertex_normals(c.mesh, true);
        if (c.strict_fault == 1) {
            EXPECT_TRUE(fails_with<tev_geometry::geometry_error::NormalizedZeroNormal>(strict)) << c.what;
        }
        if (c.strict_fault == 2) {
            EXPECT_TRUE(fails_with<tev_geometry::geometry_error::DegeneratedTriangle>(strict)) << c.what;
        }
        auto lenient = vertex_normals(c.mesh, false);
        ASSERT_TRUE(lenient) << c.what;
        // The sizes must agree before the loop below indexes both lists with the same counter.
        ASSERT_EQ(lenient->normals.size(), c.lenient.size()) << c.what;
        for (std::size_t i = 0; i < c.lenient.size(); ++i) {
            for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(lenient->normals[i][k], c.lenient[i][k]) << c.what << " " << i;
        }
    }
}

TEST(VertexNormals, IndexListsTrianglesInOrderAndRepeatsDoubledCorners) {
    // Triangle 1 names point 0 twice (degenerate): listed twice for it.
    auto mesh = tin({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}, Triangle{{0, 0, 2}}, Triangle{{2, 1, 0}}});
    auto r = vertex_normals(mesh, false);
    ASSERT_TRUE(r);
    auto list = [&](std::uint64_t j) {
        const auto s = r->index.of(j);
        return std::vector<std::uint64_t>(s.begin(), s.end());
    };
    // Point 0 is a corner of triangle 0 once, of triangle 1 twice and of triangle 2 once, hence 0,
    // 1, 1, 2.
    EXPECT_EQ(list(0), (std::vector<std::uint64_t>{0, 1, 1, 2}));
    EXPECT_EQ(list(1), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(list(2), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(r->index.point_count(), 3u);
}

TEST(HullSurfaceWithNormals, FlatGivesThreeEqualUnitNormalsPerTriangle) {
    auto solid = tev_geometry::TetraMesh::from_parts(
        {}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {tev_geometry::Tetrahedron{{0, 1, 2, 3}}});
    // The solid is needed again for the flat variant, so only the second call may move it.
    auto merged = hull_surface_with_normals(solid, false);
    ASSERT_TRUE(merged);
    EXPECT_FALSE(merged->corner_normals);
    EXPECT_EQ(merged->surface.points.size(), 4u);
    auto flat = hull_surface_with_normals(std::move(solid), true);
    ASSERT_TRUE(flat);
    const auto triangles = flat->surface.primitives.size();
    ASSERT_EQ(triangles, 4u);
    // Flat shading shares no points: 4 triangles with 3 corners each make 12, against 4 in the
    // merged surface.
    EXPECT_EQ(flat->surface.points.size(), 12u);
    ASSERT_EQ(flat->corner_normals->size(), 3 * triangles);
    for (std::size_t t = 0; t < triangles; ++t) {
        // Triangle t owns the normals 3t, 3t + 1 and 3t + 2.
        const auto& n = (*flat->corner_normals)[3 * t];
        EXPECT_EQ(n, (*flat->corner_normals)[3 * t + 1]);
        EXPECT_EQ(n, (*flat->corner_normals)[3 * t + 2]);
        EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-6);
    }
}

// A per-vertex column with just a name, which is what the selection below goes by.
tev_geometry::Property column(std::string name) {
    return tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64(name));
}

TEST(SelectProperty, ColumnsRankNotAlternativesAndGivenNamesPassThrough) {
    tev_geometry::Colormap map(1, "map", {}, "poro*;density", 0, false, {});
    tev_geometry::PropertyList columns{column("density"), column("porosity"), column("poro")};
    // The second alternative matches the first column: columns are tried in order.
    EXPECT_EQ(*select_property(map, columns, std::nullopt), "density");
    // A name given by the caller is returned as it is, without checking that such a column exists,
    // and it overrides the colormap's pattern.
    EXPECT_EQ(*select_property(map, columns, std::string_view("not_a_column")), "not_a_column");
    // Matching respects case and starts at the beginning of the name: "Density" does not match
    // "density", and "xporo" does not match "poro*".
    tev_geometry::PropertyList none{column("Density"), column("xporo")};
    auto r = select_property(map, none, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't select a single property based on this pattern: poro*;density");
}

TEST(ElementCount, KindsAndNestedCollections) {
    tev_geometry::BufferedPointSet ps;
    ps.points.assign(5, Point{});
    auto t = tin({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {});
    tev_geometry::ReadableSubdividedGeometry inner;
    inner.parts.push_back(BufferedGeometry::make<GeometryKind::Tin>(std::move(t)));
    tev_geometry::ReadableSubdividedGeometry top;
    top.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(std::move(ps)));
    top.parts.push_back(BufferedGeometry::make<GeometryKind::Profile>(std::move(inner)));
    const auto g = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(top));
    // The 5 points of the set and the 4 points of the triangle-less tin, which sits one collection
    // deeper, make 9.
    EXPECT_EQ(element_count(0, g), 9u);
    // The first argument is a running count that the elements are added to.
    EXPECT_EQ(element_count(100, g), 109u);

    tev_geometry::BufferedVoxet v;
    // The third extent is negative, so the product only comes to 24 if absolute extents are used.
    v.bounds = {{-2, 0, 5}, {2, 3, 3}}; // |4| · |3| · |−2|
    EXPECT_EQ(element_count(0, BufferedGeometry::make<GeometryKind::Voxet>(std::move(v))), 24u);
}

// The entry for the id itself wins even when the fallback is allowed; the fallback id is used only
// if the id is missing and the flag is set, and it may be missing as well.
TEST(LookupWithFallback, Table) {
    const IdTable table{{1, {10, 11}}, {2, {20, 21}}};
    using V = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(lookup_with_fallback(table, 1, true, 2), V({10, 11}));
    EXPECT_EQ(lookup_with_fallback(table, 9, true, 2), V({20, 21}));
    EXPECT_EQ(lookup_with_fallback(table, 9, false, 2), std::nullopt);
    EXPECT_EQ(lookup_with_fallback(table, 9, true, 8), std::nullopt);
}

} // namespace
