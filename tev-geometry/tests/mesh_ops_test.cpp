#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/hull_transcription.hpp"
#include "tev_geometry/s_grid_ops.hpp"

namespace {

using namespace tev_geometry;
namespace mesh = tev_geometry::buffered_geometry::mesh;
namespace sg = tev_geometry::buffered_geometry::s_grid;

Property ints(const char* name, MeshPropertyAlignment a, std::vector<std::int64_t> values) {
    RawProperty raw = RawProperty::new_empty(PropertyType::Integer, name);
    for (auto v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(v)));
    return Property{std::move(raw), a};
}

TetraMesh solid(std::vector<Point> pts, std::vector<Tetrahedron> tets, PropertyList props = {}) {
    return mesh::from_segments(CommonData{"solid", std::move(props), Point{5, 5, 5}, {}, true}, std::move(pts),
                               std::move(tets));
}

// Two regular tetrahedra sharing the face (0, 1, 2), apexes above and below.
TetraMesh two_tetrahedra(PropertyList props = {}) {
    return solid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}},
                 {Tetrahedron{{0, 1, 2, 3}}, Tetrahedron{{0, 2, 1, 4}}}, std::move(props));
}

TEST(DedupPoints, CoordinatesAndValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto m = solid({{0.0, 1, 2}, {-0.0, 1, 2}, {nan, 0, 0}, {nan, 0, 0}, {0.0, 1, 2}}, {});
    const auto d = mesh::dedup_points(m, false);
    EXPECT_EQ(d, (sg::DuplicateMap{{1, 0}, {4, 0}}));
    // With per-point values: coincident points with different values stay.
    auto valued = solid({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {},
                        {ints("v", MeshPropertyAlignment::Vertex, {1, 2, 2}), ints("p", MeshPropertyAlignment::Primitive, {})});
    EXPECT_EQ(mesh::dedup_points(valued, true), (sg::DuplicateMap{{2, 1}}));
    EXPECT_EQ(mesh::dedup_points(valued, false), (sg::DuplicateMap{{1, 0}, {2, 0}}));
}

TEST(HullSurface, SharedFacesDropped) {
    struct Case {
        const char* what;
        TetraMesh m;
        bool dedup;
        std::size_t triangles;
        std::size_t points;
    };
    Case cases[] = {
        {"one tetrahedron", solid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {Tetrahedron{{0, 1, 2, 3}}}), true, 4, 4},
        {"two sharing a face, dedup", two_tetrahedra(), true, 6, 5},
        {"two sharing a face, no dedup", two_tetrahedra(), false, 6, 18},
    };
    for (auto& c : cases) {
        auto hull = mesh::extract_hull_surface(c.m, c.dedup, false);
        ASSERT_TRUE(hull) << c.what;
        EXPECT_EQ(hull->primitives.size(), c.triangles) << c.what;
        EXPECT_EQ(hull->points.size(), c.points) << c.what;
        EXPECT_EQ(hull->metadata.name, "solid_hull_surface");
        EXPECT_FALSE(hull->metadata.temporal_z_axis);
    }
    auto rebuilt = mesh::dedup_and_rebuild(two_tetrahedra());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->primitives.size(), 8u);
    EXPECT_EQ(rebuilt->metadata.origin, (Point{0, 0, 0}));
    EXPECT_EQ(rebuilt->metadata.name, "solid");
}

// Random soups on a small lattice, with repeated points, repeated corners,
// flat and sliver tetrahedra and faces shared by several: the same faces,
// in the same order with the same corner order, and the same points as a
// direct transcription with one record per face.
TEST(HullSurface, SameAsRecordTranscriptionOnRandomSoups) {
    std::mt19937_64 rng(915);
    for (int round = 0; round < 60; ++round) {
        const int side = 2 + static_cast<int>(rng() % 3);
        std::vector<Point> pts;
        for (int i = 0; i < side * side * side; ++i) {
            pts.push_back(Point{static_cast<double>(i % side), static_cast<double>((i / side) % side),
                                static_cast<double>(i / (side * side))});
        }
        // Some points twice, at the end of the list.
        for (int i = 0; i < side; ++i) pts.push_back(pts[rng() % pts.size()]);
        std::vector<Tetrahedron> tets;
        const std::size_t count = 1 + rng() % 200;
        for (std::size_t t = 0; t < count; ++t) {
            Tetrahedron tet;
            for (auto& v : tet.vertices) v = rng() % pts.size();
            tets.push_back(tet);
            // Often the same tetrahedron again, or its mirror image.
            if (rng() % 4 == 0) tets.push_back(tet);
            if (rng() % 4 == 0) tets.push_back(Tetrahedron{{tet.vertices[1], tet.vertices[0], tet.vertices[2], tet.vertices[3]}});
        }
        const TetraMesh m = solid(pts, tets);
        for (bool dedup : {true, false}) {
            auto got = mesh::extract_hull_surface(m, dedup, false);
            ASSERT_TRUE(got);
            const TinMesh want = tev_geometry::hull_reference::hull_by_records(m, dedup);
            ASSERT_EQ(got->primitives.size(), want.primitives.size()) << "round " << round << " dedup " << dedup;
            for (std::size_t i = 0; i < want.primitives.size(); ++i) {
                ASSERT_EQ(got->primitives[i].vertices, want.primitives[i].vertices) << "round " << round << " face " << i;
            }
            ASSERT_EQ(got->points.get(), want.points.get()) << "round " << round;
        }
    }
}

// A face of one regular and one degenerate tetrahedron, and a face of two
// degenerate ones only: each emitted triangle carries exactly one value.
TEST(HullSurface, OneValuePerTriangle) {
    std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {2, 2, 0}};
    std::vector<Tetrahedron> tets{Tetrahedron{{0, 1, 2, 3}}, Tetrahedron{{0, 2, 1, 4}}, Tetrahedron{{1, 2, 4, 5}},
                                  Tetrahedron{{2, 1, 4, 5}}};
    auto m = solid(pts, tets,
                   {ints("cell", MeshPropertyAlignment::Primitive, {100, 200, 300, 400}),
                    ints("node", MeshPropertyAlignment::Vertex, {0, 1, 2, 3, 4, 5})});
    for (bool dedup : {true, false}) {
        auto hull = mesh::extract_hull_surface(m, dedup, true);
        ASSERT_TRUE(hull) << hull.error().full();
        const std::size_t triangles = hull->primitives.size();
        ASSERT_GT(triangles, 0u);
        EXPECT_EQ(hull->metadata.properties[0].len(), triangles);
        EXPECT_EQ(hull->metadata.properties[1].len(), hull->points.size());
        // The shared face (0, 1, 2) is emitted with the regular tetrahedron's value.
        const auto& out_pts = hull->points.get();
        bool found = false;
        for (std::size_t t = 0; t < triangles; ++t) {
            std::vector<Point> corners;
            for (auto i : hull->primitives.get()[t].vertices) corners.push_back(out_pts[i]);
            auto has = [&](Point p) { return std::find(corners.begin(), corners.end(), p) != corners.end(); };
            if (has(pts[0]) && has(pts[1]) && has(pts[2])) {
                found = true;
                EXPECT_EQ(value_at(hull->metadata.properties[0], t), PropertyValue::of<PropertyType::Integer>(100));
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(HullSurface, ShortColumnsAreErrors) {
    auto m = two_tetrahedra({ints("cell", MeshPropertyAlignment::Primitive, {1})});
    auto hull = mesh::extract_hull_surface(m, true, true);
    ASSERT_FALSE(hull);
    EXPECT_EQ(hull.error().message(), "Property cell has 1 values for 2 rows");
    auto rebuilt = mesh::dedup_and_rebuild(two_tetrahedra({ints("node", MeshPropertyAlignment::Vertex, {1, 2})}));
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message(), "Property node has 2 values for 5 rows");
}

// The hull of a block of cells split into tetrahedra is the block's box,
// whichever split: six around the same diagonal in every cell, or five
// alternating with the cell's parity, so neighbours meet face to face.
// Two triangles per boundary cell face (a 2 × 2 × 2 block: 48), closed
// (every edge on exactly two triangles), area equal to the box's surface.
TEST(HullSurface, BlockOfCellsGivesItsBox) {
    const std::array<std::int64_t, 3> blocks[] = {{2, 2, 2}, {3, 4, 2}, {1, 1, 3}};
    for (const auto& [a, b, c] : blocks) {
        std::vector<Point> pts;
        for (std::int64_t z = 0; z <= c; ++z)
            for (std::int64_t y = 0; y <= b; ++y)
                for (std::int64_t x = 0; x <= a; ++x) pts.push_back(Point{x * 1.0, y * 1.0, z * 1.0});
        for (const bool six : {true, false}) {
            SCOPED_TRACE(fmt::format("{} x {} x {} cells, {} tetrahedra each", a, b, c, six ? 6 : 5));
            auto g = BufferedSGrid::create(CommonData{"block", {}, {}, {}, false},
                                           GridBound{{0, 0, 0}, {a + 1, b + 1, c + 1}}, pts, std::nullopt, false,
                                           BufferedSplitNodes{}, {}, GridPropertyAlignment::Cell);
            ASSERT_TRUE(g);
            auto s = sg::convert_to_solid(std::move(*g), false, six);
            ASSERT_TRUE(s);
            const TetraMesh& tets = *s->get_if<GeometryKind::Tetrahedral>();
            auto hull = mesh::extract_hull_surface(tets, true, false);
            ASSERT_TRUE(hull);
            const auto faces = 2 * (a * b + b * c + c * a);
            EXPECT_EQ(hull->primitives.size(), static_cast<std::size_t>(2 * faces));
            EXPECT_EQ(hull->points.size(), static_cast<std::size_t>(pts.size() - (a - 1) * (b - 1) * (c - 1)));
            double area = 0;
            std::map<std::pair<std::uint64_t, std::uint64_t>, int> edges;
            for (const auto& t : hull->primitives.get()) {
                const auto& p = hull->points.get();
                area += length(cross(p[t.vertices[1]] - p[t.vertices[0]], p[t.vertices[2]] - p[t.vertices[0]])) / 2;
                for (int k = 0; k < 3; ++k) ++edges[std::minmax(t.vertices[k], t.vertices[(k + 1) % 3])];
            }
            EXPECT_NEAR(area, static_cast<double>(faces), 1e-9);
            for (const auto& [edge, count] : edges) EXPECT_EQ(count, 2);
        }
    }
}

} // namespace
