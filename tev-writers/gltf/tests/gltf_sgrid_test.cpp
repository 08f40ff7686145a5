/*
 * Cuts meshes into tiles with the two write_tiled functions and checks what they append to lists
 * owned by the caller. Both are fed by strip and polyline, in which a vertex's x equals its index,
 * so any value carried along can be traced back to its source vertex after the cut. The structured
 * grid version adds one entry of tile counts per slice, while the voxet version returns the counts
 * for its three meshes. Tiles already in a list must survive, and a slice that fails must add
 * nothing.
 */
#include <tev_writers/gltf/gltf_sgrid.hpp>
#include <tev_writers/gltf/gltf_voxet.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tev_testing/run.hpp"

namespace {

namespace tiling = tev_writers::writer_helper::tiling_helper;
namespace sgrid = tev_writers::gltf::gltf_sgrid;
namespace voxet = tev_writers::gltf::gltf_voxet;
using tev_geometry::LineSegment;
using tev_testing::run;
using tev_geometry::Point;
using tev_geometry::Triangle;
using tiling::TileGeometry;

// A strip of n triangles along x in the plane z = 0, or in a fold when
// `folded` (the second triangle leaves the plane).
tev_geometry::TinMesh strip(std::size_t n, bool folded = false) {
    std::vector<Point> pts;
    // The fold lifts vertex 3 alone. Triangle 0 does not use it and stays flat, while triangle 1,
    // made of vertices 1, 2 and 3, is tilted.
    for (std::size_t i = 0; i < n + 2; ++i) pts.push_back({double(i), double(i % 2), folded && i == 3 ? 1.0 : 0.0});
    std::vector<Triangle> tris;
    for (std::uint64_t k = 0; k < n; ++k) tris.push_back({{k, k + 1, k + 2}});
    return tev_geometry::TinMesh::from_parts({}, std::move(pts), std::move(tris));
}

tev_geometry::LineMesh polyline(std::size_t n) {
    std::vector<Point> pts;
    for (std::size_t i = 0; i < n + 1; ++i) pts.push_back({double(i), 0, 0});
    std::vector<LineSegment> segs;
    for (std::uint64_t k = 0; k < n; ++k) segs.push_back({{k, k + 1}});
    return tev_geometry::LineMesh::from_parts({}, std::move(pts), std::move(segs));
}

// The three outputs of a slice call. Each pair in entries holds the number of outline tiles first
// and of surface tiles second, which lets a reader divide the two flat lists among the slices
// again.
struct Lists {
    std::vector<TileGeometry> outline;
    std::vector<TileGeometry> surface;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
};

// The two marks differ so that a mix-up between surface and outline would show in the tile kinds.
constexpr std::uint8_t kSurfaceMark = 7;
constexpr std::uint8_t kOutlineMark = 9;

// Runs one slice with a fixed origin and fixed marks and appends to l without clearing it. The ids
// are a view of the caller's colours, so their container must outlive the call.
tev_helper::Result<void> slice(Lists& l, tev_geometry::TinMesh surface, std::optional<tev_geometry::LineMesh> outline,
                               bool normals, std::optional<std::span<const std::int32_t>> ids = std::nullopt) {
    return run(sgrid::write_tiled(std::move(surface), std::move(outline), ids, l.outline, l.surface, l.entries,
                                  Point{1, 2, 3}, kSurfaceMark, kOutlineMark, normals));
}

TEST(GltfSgrid, SliceTable) {
    const struct {
        const char* name;
        std::size_t triangles;
        std::optional<std::size_t> segments; // none: no outline
        bool changes;
        std::uint64_t outline_tiles, surface_tiles;
    } cases[] = {
        {"no outline", 10, std::nullopt, true, 0, 1},
        {"small surface and outline", 10, 4, true, 1, 1},
        {"surface of 20000: one tile", 20000, 4, true, 1, 1},
        {"surface over 20000: several", 45000, 25000, true, 2, 4}, // halved twice
        {"surface without points", 0, 4, false, 0, 0},
        {"outline given but empty", 10, 0, false, 0, 0},
    };
    // The largest case shows the halving: 45000 triangles become 22500, still over 20000, then
    // 11250, which gives 4 tiles. The outline's 25000 segments are halved once, into 2 tiles of
    // 12500.
    for (const auto& c : cases) {
        Lists l;
        // Something the call must leave in place.
        l.outline.emplace_back();
        // A default mesh is used for zero because strip(0) would still hold two points, and the
        // case needs a surface with none.
        auto surface = c.triangles == 0 ? tev_geometry::TinMesh{} : strip(c.triangles);
        std::optional<tev_geometry::LineMesh> outline;
        // No outline and an empty outline are different inputs: the first still tiles the surface,
        // the second makes the call skip the whole slice. polyline(0) would hold one point, hence
        // the default mesh.
        if (c.segments) outline = *c.segments == 0 ? tev_geometry::LineMesh{} : polyline(*c.segments);
        ASSERT_TRUE(slice(l, std::move(surface), std::move(outline), false)) << c.name;
        // A skipped slice still counts as success. It adds no entry, and the outline list keeps
        // just the tile put there beforehand.
        if (!c.changes) {
            EXPECT_TRUE(l.entries.empty()) << c.name;
            EXPECT_TRUE(l.surface.empty()) << c.name;
            EXPECT_EQ(l.outline.size(), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(l.entries.size(), 1u) << c.name;
        EXPECT_EQ(l.entries[0], std::make_pair(c.outline_tiles, c.surface_tiles)) << c.name;
        EXPECT_EQ(l.surface.size(), c.surface_tiles) << c.name;
        EXPECT_EQ(l.outline.size(), 1 + c.outline_tiles) << c.name;
        std::size_t triangles = 0;
        for (const auto& t : l.surface) {
            // The caller's mark replaces the kind the cut stored.
            EXPECT_EQ(static_cast<std::uint8_t>(t.kind), kSurfaceMark);
            EXPECT_EQ(t.origin, (Point{1, 2, 3}));
            EXPECT_TRUE(t.normals.empty());
            const auto n = std::get<std::vector<Triangle>>(t.primitives).size();
            EXPECT_LE(n, tev_writers::gltf::kTileLimit);
            triangles += n;
        }
        // The sum over the tiles shows that no triangle was lost or doubled by the cuts.
        EXPECT_EQ(triangles, c.triangles) << c.name;
        // Starts at 1 to pass over the tile placed in the list before the call.
        for (std::size_t i = 1; i < l.outline.size(); ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(l.outline[i].kind), kOutlineMark);
    }
}

TEST(GltfSgrid, NormalsAndColours) {
    // Folded pair: the shared vertices carry the first triangle's normal
    // ((1, 1, 0) × (2, 0, 0) points down).
    Lists l;
    // Four different colours make a wrong vertex order visible. The casts are needed because some
    // of the values are above the largest int32.
    const std::vector<std::int32_t> rgba{std::int32_t(0xff0000ffu), std::int32_t(0x00ff00ffu),
                                         std::int32_t(0x0000ffffu), std::int32_t(0x80808080u)};
    ASSERT_TRUE(slice(l, strip(2, true), std::nullopt, true, rgba));
    ASSERT_EQ(l.surface.size(), 1u);
    const auto& t = l.surface[0];
    ASSERT_EQ(t.normals.size(), 4u);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(t.normals[v], (tiling::Float3{0, 0, -1})) << v;
    // Vertex 3 belongs to the tilted triangle alone. Its normal runs along (1, -1, 0) × (2, 0, 1)
    // = (-1, -1, 2), so it cannot point straight down.
    EXPECT_NE(t.normals[3], (tiling::Float3{0, 0, -1}));
    // Packed colours travel as the vertex payload, vertex by vertex.
    std::vector<std::int32_t> expected;
    // The x of a tile's point still equals the strip index although the origin's x is 1, so tiles
    // keep absolute points and the origin is just stored beside them.
    for (const auto& p : t.points) expected.push_back(rgba[static_cast<std::size_t>(p.x)]);
    EXPECT_EQ(t.vertex_ids, expected);

    // A degenerate triangle fails with normals and leaves the lists alone;
    // without normals the same slice is tiled.
    auto degenerate = [] {
        // The three points lie on one line, so the cross product is zero and cannot be scaled to a
        // unit normal.
        return tev_geometry::TinMesh::from_parts({}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {Triangle{{0, 1, 2}}});
    };
    Lists bad;
    EXPECT_FALSE(slice(bad, degenerate(), polyline(2), true));
    EXPECT_TRUE(bad.entries.empty());
    EXPECT_TRUE(bad.surface.empty());
    // The outline given here was valid by itself, yet it must not be appended when the surface
    // fails.
    EXPECT_TRUE(bad.outline.empty());
    ASSERT_TRUE(slice(bad, degenerate(), polyline(2), false));
    EXPECT_EQ(bad.entries.size(), 1u);
}

TEST(GltfVoxet, FamilyOfThreeMeshes) {
    std::vector<TileGeometry> wire, plane, volume;
    plane.emplace_back(); // kept
    std::vector<tiling::Float3> volume_tc(4, tiling::Float3{0.25f, 0.5f, 0.75f});
    std::vector<tiling::Float3> plane_tc;
    // One entry per vertex: a strip of 25000 triangles has 25002 points. The index stored in the
    // first component is small enough for a float to hold exactly.
    for (int i = 0; i < 25002; ++i) plane_tc.push_back({float(i), 0, 0});
    // The argument orders differ: the lists are passed as wire, plane, volume, while the marks 1,
    // 2 and 3 belong to volume, wire and plane.
    auto counts = run(voxet::write_tiled(strip(2), strip(25000), polyline(3), volume_tc, plane_tc, wire, plane, volume,
                                         Point{0, 0, 0}, 1, 2, 3));
    ASSERT_TRUE(counts);
    // The plane's count comes last. Its 25000 triangles are over the tile limit and are halved
    // into 2 tiles of 12500.
    EXPECT_EQ(*counts, std::make_tuple(std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{2}));
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(volume[0].kind), 1);
    EXPECT_EQ(volume[0].vertex_attribute, volume_tc);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(wire[0].kind), 2);
    EXPECT_TRUE(wire[0].vertex_attribute.empty());
    // Two new tiles follow the one that was there before.
    ASSERT_EQ(plane.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(plane[i].kind), 3);
        // Each vertex keeps its own table entry (x of the strip = index).
        for (std::size_t v = 0; v < plane[i].points.size(); ++v)
            EXPECT_EQ(plane[i].vertex_attribute[v][0], float(plane[i].points[v].x));
    }

    // Empty meshes are tiled too: no tiles, zero counts.
    std::vector<TileGeometry> w2, p2, v2;
    auto empty = run(voxet::write_tiled({}, {}, {}, {}, {}, w2, p2, v2, Point{}, 1, 2, 3));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::make_tuple(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}));
}

} // namespace
