/*
 * Checks how point sets and meshes are divided into tiles, from single cuts up to the asynchronous
 * driver. The cut tests feed an index list to a splitting function and resume at the position it
 * returns, while the grid and tree tests look at the index lists produced on the way to tiles. The
 * driver tests put a mode, a conversion callback and a sink into one settings object, run the
 * coroutine to its end and inspect results, counters or errors. Counters shared between converted
 * tiles and their writes reveal concurrency, lifetime and cancellation. Locals captured by
 * reference in a callback have to outlive the run.
 */
#include <tev_writers/writer_helper/tiling_helper.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <tev_geometry/error.hpp>
#include <tev_testing/run.hpp>

namespace {

namespace tiling = tev_writers::writer_helper::tiling_helper;
using tev_geometry::LineSegment;
using tev_testing::run;
using tev_geometry::Point;
using tev_geometry::Tetrahedron;
using tev_geometry::Triangle;
using tiling::Cut;
using tiling::TileGeometry;
using tiling::VertexAttributeSource;

// The identity index list 0, 1, ..., n-1: position and element index coincide, so expected tile
// contents can be read straight from the source order.
std::vector<std::uint64_t> iota(std::size_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Point i sits at x = i, so the x of a tile's point tells which source point it came from.
std::vector<Point> row_of_points(std::size_t n) {
    std::vector<Point> p;
    for (std::size_t i = 0; i < n; ++i) p.push_back({double(i), 0, 0});
    return p;
}

// A strip of triangles along x: triangle k uses points k, k+1, k+2.
tev_geometry::TinMesh strip(std::size_t triangles) {
    // k triangles need k + 2 points, and y alternates between 0 and 1 so that three consecutive
    // points are never collinear. strip(3) has 5 points; strip(0) still has 2 points but no
    // triangle.
    std::vector<Point> pts;
    for (std::size_t i = 0; i < triangles + 2; ++i) pts.push_back({double(i), double(i % 2), 0});
    std::vector<Triangle> tris;
    for (std::uint64_t k = 0; k < triangles; ++k) tris.push_back({{k, k + 1, k + 2}});
    return tev_geometry::TinMesh::from_parts({}, std::move(pts), std::move(tris));
}

// Cuts the whole list piece by piece and returns the size of each piece. A cut has to advance, and
// the last one has to land exactly on n, or the loop would not end.
std::vector<std::size_t> sizes_of_point_cuts(std::size_t n, std::uint64_t limit) {
    const auto pts = row_of_points(n);
    const auto list = iota(n);
    std::vector<std::size_t> sizes;
    std::size_t pos = 0;
    // The body runs before the test so that an empty list is cut once as well; that is how the
    // expected {0} for n = 0 comes about.
    do {
        auto cut = tiling::split_points({}, list, pos, pts, VertexAttributeSource::none(), std::nullopt, limit, {});
        EXPECT_TRUE(cut.has_value());
        sizes.push_back(cut->tile.points.size());
        // A point tile stores its point count as a 16-bit number instead of a primitive list. The
        // mask keeps the comparison in that range; at the largest tile, 65535 points, it changes
        // nothing.
        EXPECT_EQ(std::get<std::uint16_t>(cut->tile.primitives), cut->tile.points.size() & 0xffff);
        pos = cut->next;
    } while (pos != n);
    return sizes;
}

// Two bounds act together: the caller's limit and the largest 16-bit count. With a limit of one
// million, 70000 points still give 65535 and then the remaining 4465. A limit of 0 is raised to
// one point, since a cut of zero points would never advance.
TEST(TilingCuts, PointTilesNeverExceedLimitOr65535) {
    const struct {
        std::size_t n;
        std::uint64_t limit;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {10, 3, {3, 3, 3, 1}},
        {10, 0, std::vector<std::size_t>(10, 1)}, // at least one per cut
        {10, 100, {10}},
        {0, 5, {0}},                              // empty list: one empty tile
        {70000, 1'000'000, {65535, 4465}},        // exact counts
    };
    for (const auto& c : cases) EXPECT_EQ(sizes_of_point_cuts(c.n, c.limit), c.sizes) << c.n << "/" << c.limit;
}

// Every per-vertex column has to be picked through the index list, not by position in the tile.
// The list {3, 0} reverses the order, so a column copied straight across would show up as wrong
// values.
TEST(TilingCuts, PointTileCarriesIdsAttributesAndProperties) {
    const auto pts = row_of_points(4);
    auto prop = tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("depth"));
    // Row i holds 10 + i, so source point 3 is recognised later by the value 13.
    for (double v : {10.0, 11.0, 12.0, 13.0})
        ASSERT_TRUE(prop.raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(v)));
    // Packed RGBA colours are ids too: any 32-bit payload travels unchanged.
    const std::vector<std::int32_t> ids{std::int32_t(0xff0080ffu), 1, 2, std::numeric_limits<std::int32_t>::min()};
    const std::vector<std::uint64_t> list{3, 0};
    // The limit of 10 exceeds the two listed points, so one cut takes the whole list. The
    // attribute range runs from (0, 0, 0) to (3, 0, 1): point 3 has x = 3 and maps to 1, point 0
    // maps to 0.
    auto cut = tiling::split_points({7, 8, 9}, list, 0, pts,
                                    VertexAttributeSource::normalised({0, 0, 0}, {3, 0, 1}), ids, 10,
                                    std::span<const tev_geometry::Property>(&prop, 1));
    ASSERT_TRUE(cut);
    const TileGeometry& t = cut->tile;
    // The points keep their source coordinates: the origin (7, 8, 9) is carried beside them and is
    // not subtracted.
    EXPECT_EQ(t.points, (std::vector<Point>{{3, 0, 0}, {0, 0, 0}}));
    // Tile vertex 0 is source point 3 with the smallest 32-bit id, and tile vertex 1 is source
    // point 0 with the colour id.
    EXPECT_EQ(t.vertex_ids, (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), ids[0]}));
    // y has min = max: 0, not NaN.
    EXPECT_EQ(t.vertex_attribute, (std::vector<tiling::Float3>{{1, 0, 0}, {0, 0, 0}}));
    ASSERT_EQ(t.properties.size(), 1u);
    EXPECT_EQ(t.properties[0].name(), "depth");
    EXPECT_EQ(tev_geometry::value_at(t.properties[0], 0),
              tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(13.0));
    EXPECT_EQ(t.origin, (Point{7, 8, 9}));
    EXPECT_EQ(t.kind, tiling::TileKind::Points);
    // A fresh cut has no metadata; it exists only once set_metadata is called.
    EXPECT_FALSE(t.metadata);
}

// The limit counts triangles, not vertices. Six triangles at limit 3 give exactly two tiles with
// no empty one behind them, whereas an empty list does give one empty tile.
TEST(TilingCuts, MeshTileSizes) {
    const struct {
        std::size_t triangles;
        std::uint64_t limit;
        std::vector<std::size_t> sizes;
    } cases[] = {{7, 3, {3, 3, 1}}, {6, 3, {3, 3}}, {3, 0, {1, 1, 1}}, {0, 3, {0}}};
    for (const auto& c : cases) {
        auto mesh = strip(c.triangles);
        const auto list = iota(c.triangles);
        std::vector<std::size_t> sizes;
        std::size_t pos = 0;
        do {
            auto cut = tiling::split_primitives<Triangle>({}, list, pos, mesh.points.span(), mesh.primitives.span(),
                                                          std::nullopt, VertexAttributeSource::none(), c.limit, {},
                                                          tiling::NoNormals{});
            // A failed assertion leaves the test here, so neither the tile nor the next position
            // is read from an error.
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->tile.kind, tiling::TileKind::Triangles);
            sizes.push_back(std::get<std::vector<Triangle>>(cut->tile.primitives).size());
            pos = cut->next;
        } while (pos != c.triangles);
        EXPECT_EQ(sizes, c.sizes) << c.triangles << "/" << c.limit;
    }
}

// A vertex enters a tile when the first primitive using it is added, and it takes its normal from
// that primitive. Later triangles reuse the vertex and leave its normal alone.
TEST(TilingCuts, SharedVerticesOncePerTileWithFirstTriangleNormal) {
    // Two triangles sharing the edge (1, 2), in different planes.
    const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    const std::vector<Triangle> tris{{{0, 1, 2}}, {{2, 1, 3}}};
    const auto list = iota(2);
    auto one = tiling::split_primitives<Triangle>({}, list, 0, pts, tris, std::nullopt, VertexAttributeSource::none(),
                                                  10, {}, tiling::NormalsFromTriangles{});
    ASSERT_TRUE(one);
    // New numbers are given in order of first use: 0, 1, 2 from the first triangle and 3 from the
    // second. That equals the source order here, so points and corner indices come back unchanged.
    EXPECT_EQ(one->tile.points, pts);
    EXPECT_EQ(std::get<std::vector<Triangle>>(one->tile.primitives),
              (std::vector<Triangle>{{{0, 1, 2}}, {{2, 1, 3}}}));
    ASSERT_EQ(one->tile.normals.size(), 4u);
    const tiling::Float3 up{0, 0, 1};
    // Vertices 1 and 2 belong to both triangles but keep the normal of the first one, which lies
    // in the plane z = 0 and points up.
    EXPECT_EQ(one->tile.normals[0], up);
    EXPECT_EQ(one->tile.normals[1], up);
    EXPECT_EQ(one->tile.normals[2], up);
    // Only vertex 3 is new in the second triangle (2, 1, 3). Its edges from point 2 are (1, -1, 0)
    // and (1, 0, 1), their cross product is (-1, -1, 1), and dividing by its length, the square
    // root of 3, gives (-r, -r, r).
    const float r = 1.0f / std::sqrt(3.0f);
    EXPECT_NEAR(one->tile.normals[3][0], -r, 1e-6);
    EXPECT_NEAR(one->tile.normals[3][1], -r, 1e-6);
    EXPECT_NEAR(one->tile.normals[3][2], r, 1e-6);

    // Cut into two tiles: each has its own three copies.
    for (std::size_t pos = 0; pos < 2;) {
        auto cut = tiling::split_primitives<Triangle>({}, list, pos, pts, tris, std::nullopt,
                                                      VertexAttributeSource::none(), 1, {}, tiling::NoNormals{});
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->tile.points.size(), 3u);
        EXPECT_TRUE(cut->tile.normals.empty());
        // The loop header has no step of its own; the position moves on only through the cut's
        // next.
        pos = cut->next;
    }

    // Lines take no triangle normals; a normal list is looked up per vertex.
    const std::vector<LineSegment> segs{{{3, 1}}};
    auto lines = tiling::split_primitives<LineSegment>({}, iota(1), 0, pts, segs, std::nullopt,
                                                       VertexAttributeSource::none(), 5, {},
                                                       tiling::NormalsFromTriangles{});
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->tile.normals.empty());
    EXPECT_EQ(lines->tile.kind, tiling::TileKind::Lines);
    // Entry i belongs to source point i and its x is i + 1. Segment (3, 1) therefore picks x = 4
    // and then x = 2; the values are handed over as given, without being scaled to unit length.
    tiling::NormalList given{{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}};
    auto listed = tiling::split_primitives<LineSegment>({}, iota(1), 0, pts, segs, std::nullopt,
                                                        VertexAttributeSource::none(), 5, {}, given);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->tile.normals, (std::vector<tiling::Float3>{{4, 0, 0}, {2, 0, 0}}));
}

// Three collinear points span no area, so no normal can be derived from them. The failure belongs
// to the normal computation, not to the cut itself.
TEST(TilingCuts, DegenerateTriangleFailsOnlyWithTriangleNormals) {
    const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::vector<Triangle> tris{{{0, 1, 2}}};
    auto flat = tiling::split_primitives<Triangle>({}, iota(1), 0, pts, tris, std::nullopt,
                                                   VertexAttributeSource::none(), 5, {},
                                                   tiling::NormalsFromTriangles{});
    ASSERT_FALSE(flat);
    // The typed cause is looked up in the error, so the test does not depend on the wording of the
    // message. The null check has to come before the cause is used.
    const auto* cause = tev_geometry::geometry_cause(flat.error());
    ASSERT_NE(cause, nullptr);
    EXPECT_NE(cause->get_if<tev_geometry::geometry_error::DegeneratedTriangle>(), nullptr);
    // The very same triangle passes when no normals are asked for.
    EXPECT_TRUE(tiling::split_primitives<Triangle>({}, iota(1), 0, pts, tris, std::nullopt,
                                                   VertexAttributeSource::none(), 5, {}, tiling::NoNormals{}));
    // A degenerate triangle whose corners are all in the tile already gives
    // no normal and so does not fail.
    const std::vector<Point> quad{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The second triangle repeats corner 0 and only uses vertices the first one has already added.
    // Put first in the list, it would have to supply a normal itself.
    const std::vector<Triangle> with_sliver{{{0, 1, 2}}, {{0, 1, 0}}};
    auto sliver = tiling::split_primitives<Triangle>({}, iota(2), 0, quad, with_sliver, std::nullopt,
                                                     VertexAttributeSource::none(), 5, {},
                                                     tiling::NormalsFromTriangles{});
    ASSERT_TRUE(sliver);
    // Three vertices, three normals: the sliver added neither.
    EXPECT_EQ(sliver->tile.normals.size(), 3u);
}

// Reduces the cells to their sizes but keeps their order and the empty ones, since a cell's place
// in the result says where it lies in the grid.
std::vector<std::size_t> cell_sizes(const std::vector<std::vector<std::uint64_t>>& cells) {
    std::vector<std::size_t> s;
    for (const auto& c : cells) s.push_back(c.size());
    return s;
}

// Derives the bounds from the points and splits the identity list over them, so the indices in a
// cell are positions in pts. At least one point is required, because the first one seeds the
// bounds.
tev_helper::Result<std::vector<std::vector<std::uint64_t>>> grid_over(tiling::GridMode g,
                                                                     const std::vector<Point>& pts) {
    Point lo = pts.front(), hi = lo;
    for (const auto& p : pts) {
        // fmin and fmax return the other operand when one is NaN, so a NaN point does not spoil
        // the bounds. The grid lies in x and y only, hence z stays 0.
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), 0};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), 0};
    }
    // The box is given as its lower corner and three edge vectors, not as two corners; that is why
    // differences are passed.
    tev_geometry::BoundingBox box{lo, {hi.x - lo.x, 0, 0}, {0, hi.y - lo.y, 0}, {0, 0, 0}};
    return tiling::split_grid(g, box, iota(pts.size()), pts);
}

// A point on an inner grid line belongs to the cell before it. Points 0, 1 and 3 have y = 0, the
// lower edge of the bounds, and must not be lost there.
TEST(TilingGrid, CellsAndBorders) {
    // Columns start at −10, 0, 10, 20; x = 10 goes to the column at 0,
    // x = 0 to the one at −10.
    const std::vector<Point> pts{{-5, 0, 0}, {10, 0, 0}, {25, 5, 0}, {0, 0, 0}, {5, 5, 0}};
    auto cells = grid_over({0, 0, 10, 10}, pts);
    ASSERT_TRUE(cells);
    // x runs from -5 to 25 and gives four columns. Nothing lies between 10 and 20, yet that column
    // stays in the result as an empty cell; only x = 25 is in the last one.
    EXPECT_EQ(cell_sizes(*cells), (std::vector<std::size_t>{2, 2, 0, 1}));
    EXPECT_EQ((*cells)[0], (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ((*cells)[1], (std::vector<std::uint64_t>{1, 4}));

    // All on one grid line in y: one cell, the bounds.
    auto flat = grid_over({0, 0, 10, 10}, {{1, 10, 0}, {35, 10, 0}});
    ASSERT_TRUE(flat);
    EXPECT_EQ(cell_sizes(*flat), (std::vector<std::size_t>{2}));

    // A NaN tiling point lies in no cell.
    auto with_nan = grid_over({0, 0, 10, 10}, {{1, 1, 0}, {std::nan(""), 1, 0}, {12, 1, 0}});
    ASSERT_TRUE(with_nan);
    // The bounds ignore the NaN and span x = 1 to 12, which gives two columns with one point each.
    // The sizes add up to 2 for 3 points, so the cells need not cover the whole index list.
    EXPECT_EQ(cell_sizes(*with_nan), (std::vector<std::size_t>{1, 1}));
}

// The number of cells comes from user settings, so each extreme has to end in either a bounded
// result or an error, never in an endless walk or a huge allocation.
TEST(TilingGrid, AlwaysEndsOrRefuses) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string invalid = "Invalid tiling grid: width and height must be finite and positive";
    const std::vector<Point> span{{0, 0, 0}, {1000, 1000, 0}};
    const struct {
        const char* name;
        tiling::GridMode grid;
        std::vector<Point> points;
        std::optional<std::string> error; // none: ends with cells
        // The expected number of cells, compared only where no error is expected.
        std::size_t cells;
    } cases[] = {
        {"negative width", {0, 0, -1, 1}, span, invalid, 0},
        {"NaN height", {0, 0, 1, std::nan("")}, span, invalid, 0},
        {"infinite width", {0, 0, inf, 1}, span, invalid, 0},
        {"zero width: the bounds", {0, 0, 0, 1}, span, std::nullopt, 1},
        // Below an ulp at 1e6: a walk by repeated sums would never move.
        {"1e-300 at x = 1e6, no extent", {0, 0, 1e-300, 1e-300}, {{1e6, 1e6, 0}}, std::nullopt, 1},
        {"1e-300 at x = 1e6, extent 1", {0, 0, 1e-300, 1}, {{1e6, 0, 0}, {1e6 + 1, 1, 0}}, "cells", 0},
        {"10^7 cells", {0, 0, 1, 0.1}, span, "cells", 0},
        {"10^6 cells exactly", {0, 0, 1, 1}, span, std::nullopt, 1'000'000},
    };
    // The span is 1000 by 1000. Cells of 1 by 0.1 would make 1000 * 10000 = 10^7 and are refused,
    // while 1 by 1 makes 10^6 and is still accepted. Dividing an extent of 1 by 1e-300 is refused
    // in the same way, but without any extent one cell is enough.
    for (const auto& c : cases) {
        auto cells = grid_over(c.grid, c.points);
        if (c.error) {
            ASSERT_FALSE(cells) << c.name;
            // The expected text is searched for inside the message, because some rows give only a
            // fragment of it.
            EXPECT_NE(cells.error().message().find(*c.error), std::string::npos) << c.name << ": "
                                                                                  << cells.error().message();
        } else {
            ASSERT_TRUE(cells) << c.name;
            EXPECT_EQ(cells->size(), c.cells) << c.name;
        }
    }
}

// The into_ conversions use up the tile, carry its metadata over and require that the target mesh
// kind matches the primitives the tile holds.
TEST(TilingTile, ConversionsTakeMetadata) {
    TileGeometry t;
    t.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    t.primitives = std::vector<Triangle>{{{0, 1, 2}}};
    t.kind = tiling::TileKind::Triangles;
    t.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    t.origin = {5, 5, 5};
    tev_geometry::AttributeList attrs;
    attrs.emplace_back(tev_geometry::ObjectAttributeKey::custom("k"), tev_geometry::ObjectAttributeValue{std::string("v")});
    // The second call replaces name and attributes of the first, so nothing of "old" may be left
    // after the conversion.
    t.set_metadata("old", {});
    t.set_metadata("tile 7", attrs);
    // The copy is taken before the move below, since the tile cannot be used again afterwards.
    // With its metadata removed it serves the remaining conversions.
    TileGeometry plain = t;
    plain.metadata.reset();

    auto tin = std::move(t).into_tin();
    EXPECT_EQ(tin.metadata.name, "tile 7");
    EXPECT_EQ(tin.metadata.attributes.size(), 1u);
    // The tile's origin of (5, 5, 5) is not passed on: the mesh keeps the default origin although
    // name and attributes were taken over.
    EXPECT_EQ(tin.metadata.origin, (Point{0, 0, 0}));
    EXPECT_EQ(tin.points.size(), 3u);
    EXPECT_EQ(tin.primitives.size(), 1u);

    auto bare = TileGeometry(plain).into_tin();
    EXPECT_EQ(bare.metadata.name, "");
    EXPECT_TRUE(bare.metadata.attributes.empty());

    // A triangle tile may still become a point set, which needs only its points.
    auto ps = TileGeometry(plain).into_point_set();
    EXPECT_EQ(ps.points.size(), 3u);

    // Asking a triangle tile for lines or tetrahedra is a programming error, so it throws instead
    // of returning an error result.
    EXPECT_THROW((void)TileGeometry(plain).into_multi_line(), tev_helper::InvariantError);
    EXPECT_THROW((void)TileGeometry(plain).into_tetrahedral(), tev_helper::InvariantError);
}

TEST(TilingTree, FoldLeavesOrderAndFirstError) {
    using tev_geometry::KdTree;
    // Builds a fresh tree for each fold because the fold takes its tree over. The leaves from left
    // to right are {0}, {1, 2} and {3}, at different depths.
    auto tree = [] {
        return KdTree::inner(KdTree::inner(KdTree::leaf({0}), KdTree::leaf({1, 2})), KdTree::leaf({3}));
    };
    std::vector<std::vector<std::uint64_t>> seen;
    auto all = tiling::fold_leaves(tree(), [&](std::vector<std::uint64_t> l) -> tev_helper::Result<void> {
        seen.push_back(std::move(l));
        return {};
    });
    ASSERT_TRUE(all);
    // The fold returns the number of leaves, not of the four indices in them.
    EXPECT_EQ(*all, 3u);
    EXPECT_EQ(seen, (std::vector<std::vector<std::uint64_t>>{{0}, {1, 2}, {3}}));

    int calls = 0;
    auto failed = tiling::fold_leaves(tree(), [&](std::vector<std::uint64_t>) -> tev_helper::Result<void> {
        ++calls;
        return tev_helper::fail("first leaf refused");
    });
    ASSERT_FALSE(failed);
    // The first error ends the walk: the other two leaves are not visited.
    EXPECT_EQ(calls, 1);

    // An empty leaf is visited and counted like any other.
    EXPECT_EQ(*tiling::fold_leaves(KdTree::leaf({}), [](auto) -> tev_helper::Result<void> { return {}; }), 1u);

    // Point leaves: one tile per leaf, without a limit below the tile cap.
    const auto pts = row_of_points(4);
    const auto attr = VertexAttributeSource::none();
    std::vector<TileGeometry> tiles;
    // The context refers to the attribute source and the output vector by pointer, so both have to
    // live as long as the fold. Tiles are appended to the vector in leaf order.
    tiling::PointLeafContext ctx{pts, &attr, std::nullopt, {1, 2, 3}, &tiles};
    EXPECT_EQ(tiling::fold_point_leaves(tree(), ctx), 3u);
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[1].points, (std::vector<Point>{{1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(std::get<std::uint16_t>(tiles[1].primitives), 2);
}

// ---- Driver ----

using Tiles = std::vector<TileGeometry>;

TEST(TilingDriver, BuildTilesLeafSizes) {
    // 50,000 triangles with one centre: the tree still divides by count.
    std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<Triangle> same(50000, Triangle{{0, 1, 2}});
    auto equal = run(tiling::build_tiles<Triangle>(std::nullopt, VertexAttributeSource::none(),
                                                   tev_geometry::TinMesh::from_parts({}, pts, same),
                                                   tiling::NoNormals{}, std::nullopt, 20000));
    ASSERT_TRUE(equal);
    // A leaf may hold 20000 triangles. Halving 50000 gives 25000, still too many, and halving
    // again gives 12500, so four equal tiles result.
    ASSERT_EQ(equal->size(), 4u);
    for (const auto& t : *equal) {
        EXPECT_EQ(std::get<std::vector<Triangle>>(t.primitives).size(), 12500u);
        EXPECT_TRUE(t.properties.empty());
    }

    // Exactly 20000 triangles meet the leaf size and are not divided: the bound is inclusive.
    auto small = run(tiling::build_tiles<Triangle>(std::nullopt, VertexAttributeSource::none(), strip(20000),
                                                   tiling::NoNormals{}, std::nullopt, 20000));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 1u);
    // Origin computed: the minimum corner of the points.
    EXPECT_EQ((*small)[0].origin, (Point{0, 0, 0}));

    // Without any primitive there is no tile at all, unlike a direct cut of an empty list, which
    // yields one empty tile.
    auto none = run(tiling::build_tiles<LineSegment>(Point{1, 1, 1}, VertexAttributeSource::none(),
                                                     tev_geometry::LineMesh::from_parts({}, pts, {}),
                                                     tiling::NoNormals{}, std::nullopt, 20000));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A converted tile that counts how many of its kind are alive.
struct Counters {
    // One set of counters is shared by all tiles and writes of a run. The peak values keep the
    // highest level reached, as the current ones are back at 0 by the end.
    int alive = 0;
    int peak_alive = 0;
    int running = 0;
    int peak_running = 0;
    int completed = 0;
    int cancelled = 0;
};
// Stands for exactly one live tile however often it is moved. The counter pointer is the mark of
// ownership: whoever holds it gives the count back on destruction. Copying is impossible, since a
// copy would be uncounted and yet be subtracted.
struct Counted {
    std::shared_ptr<Counters> c;
    std::size_t index = 0;
    Counted(std::shared_ptr<Counters> counters, std::size_t i) : c(std::move(counters)), index(i) {
        c->peak_alive = std::max(c->peak_alive, ++c->alive);
    }
    // The move leaves the source with a null pointer, so its destructor subtracts nothing and the
    // number alive does not change.
    Counted(Counted&& o) noexcept : c(std::move(o.c)), index(o.index) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (c) --c->alive;
    }
};

// Completes after `delay`; fails instead when `fail` is set.
asio::awaitable<tev_helper::Result<std::size_t>> slow_write(Counted tile, std::chrono::milliseconds delay,
                                                            bool fail) {
    // The tile lives in the coroutine frame and so counts as alive for the whole write. The
    // counters get a pointer of their own, independent of the tile.
    auto c = tile.c;
    c->peak_running = std::max(c->peak_running, ++c->running);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Cancelling the timer arrives as an error code here rather than as an exception. Otherwise
    // the lines below would be skipped and the running count would stay too high.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --c->running;
    if (ec) {
        ++c->cancelled;
        co_return tev_helper::fail("cancelled");
    }
    if (fail) co_return tev_helper::fail("disk full");
    ++c->completed;
    co_return tile.index;
}

// n points, one per unit cell of the grid along x.
tev_geometry::BufferedPointSet points_in_cells(std::size_t n) {
    // Each point lies at the centre of its unit cell, for example x = 2.5 in the third one, so no
    // point is on a border. A unit grid from 0 gives n tiles in the order of the points.
    auto ps = tev_geometry::BufferedPointSet::create("p", {}, {}, {}, false);
    for (std::size_t i = 0; i < n; ++i) ps.points.push_back({double(i) + 0.5, 0.5, 0});
    return ps;
}

tiling::TilingSettings<Counted, std::size_t> counting_settings(std::shared_ptr<Counters> counters,
                                                               std::size_t& converted) {
    tiling::TilingSettings<Counted, std::size_t> s;
    s.mode = tiling::GridMode{0, 0, 1, 1};
    // Tiles are numbered in the order of conversion and their geometry is dropped. The counter is
    // captured by reference, so the caller's variable has to outlive the settings.
    s.tile_callback = [counters, &converted](TileGeometry) -> tev_helper::Result<Counted> {
        return Counted(counters, converted++);
    };
    return s;
}

// Results have to come back in tile order although the writes end in another order, and the number
// of writes and converted tiles held at once stays bounded.
TEST(TilingDriver, ResultsInTileOrderWithBoundedWritesAndTiles) {
    constexpr std::size_t n = 60;
    for (const bool tree : {false, true}) {
        auto counters = std::make_shared<Counters>();
        std::size_t converted = 0;
        auto s = counting_settings(counters, converted);
        // One point per leaf gives 60 tiles, as many as the grid, so both modes share the same
        // expectations.
        if (tree) s.mode = tiling::KdTreeMode{1, {0, 1, 2}};
        // Later tiles finish first.
        s = tiling::with_tile_sink<Counted, std::size_t>(std::move(s), [](Counted t) {
            // Tile 0 takes 120 ms and tile 59 only 2 ms. The index is read into the delay before
            // the tile is moved into the write.
            auto delay = std::chrono::milliseconds(2 * (n - t.index));
            return slow_write(std::move(t), delay, false);
        });
        auto items = run(tiling::write_point_tiles(std::move(s), points_in_cells(n)));
        ASSERT_TRUE(items) << items.error().message();
        std::vector<std::size_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(*items, expected) << "tree " << tree;
        // Sixty tiles are enough to fill all 20 write slots, so the peak is exact. One more tile
        // may be converted and waiting for a slot, which allows 21 alive.
        EXPECT_EQ(counters->peak_running, 20) << "tree " << tree;
        EXPECT_LE(counters->peak_alive, 21) << "tree " << tree;
        EXPECT_EQ(counters->alive, 0);
    }
}

TEST(TilingDriver, FailingWriteDropsTheRest) {
    constexpr std::size_t n = 40;
    auto counters = std::make_shared<Counters>();
    std::size_t converted = 0;
    auto s = counting_settings(counters, converted);
    s.tile_sink = [](Counted t) {
        // Tile 2 is among the first 20 writes. Its index must be read here, before the tile is
        // moved away.
        const bool fail = t.index == 2;
        // The failing write ends first; the others would take long.
        auto delay = fail ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20000);
        return slow_write(std::move(t), delay, fail);
    };
    auto items = run(tiling::write_point_tiles(std::move(s), points_in_cells(n)));
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message(), "disk full");
    EXPECT_EQ(counters->completed, 0);
    // The first 20 tiles were converted to fill the write slots. The failure comes before a slot
    // is free again, so the other 20 tiles are never converted.
    EXPECT_EQ(converted, 20u); // no tile cut after the failure
    EXPECT_EQ(counters->alive, 0);
    // The 19 slow writes in progress were cancelled, not run to their end.
    EXPECT_EQ(counters->cancelled, 19);
}

TEST(TilingDriver, ConverterErrorStopsTheWalk) {
    // One leaf of 10 points cut into pieces of 3: the second piece fails.
    for (const bool grid : {false, true}) {
        int calls = 0, writes = 0;
        tiling::TilingSettings<int, int> s;
        // Both branches name TilingMode because the conditional operator needs one common type,
        // and the two modes are unrelated types.
        s.mode = grid ? tiling::TilingMode{tiling::GridMode{0, 0, 1, 1}} : tiling::TilingMode{tiling::KdTreeMode{3, {0}}};
        s.tile_callback = [&](TileGeometry) -> tev_helper::Result<int> {
            if (++calls == 2) return tev_helper::fail("cannot convert");
            return calls;
        };
        s.tile_sink = [&](int v) {
            ++writes;
            return tiling::ready_write(v);
        };
        auto r = run(tiling::write_point_tiles(std::move(s), points_in_cells(10)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "cannot convert");
        // The conversion that fails is the second call, and no third one follows. The single write
        // is that of the tile converted before it.
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(writes, 1);
    }
}

// With sequential set, a write has to end before the next begins. The peak of 1 shows it, where
// the default would run these five writes side by side.
TEST(TilingDriver, SequentialGridAwaitsEachWrite) {
    auto counters = std::make_shared<Counters>();
    std::size_t converted = 0;
    auto s = counting_settings(counters, converted);
    s.sequential = true;
    s.tile_sink = [](Counted t) { return slow_write(std::move(t), std::chrono::milliseconds(1), false); };
    auto items = run(tiling::write_point_tiles(std::move(s), points_in_cells(5)));
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(counters->peak_running, 1);
}

// Tiles handed back unchanged, through ready writes.
tiling::TilingSettings<TileGeometry, TileGeometry> collecting(tiling::TilingMode mode) {
    // The sink returns the tile itself as its result, so the items of a run are the finished tiles
    // and a test can inspect them directly.
    tiling::TilingSettings<TileGeometry, TileGeometry> s;
    s.mode = std::move(mode);
    s.tile_callback = [](TileGeometry t) -> tev_helper::Result<TileGeometry> { return t; };
    s.tile_sink = &tiling::ready_write<TileGeometry>;
    return s;
}

TEST(TilingDriver, PointSetEdgeCases) {
    // 70,000 points in one cell: two tiles, counts exact.
    auto many = tev_geometry::BufferedPointSet::create("p", {}, {}, {}, false);
    // All points share x and y and so fall into one cell; z holds the source index and shows which
    // points a tile received.
    for (int i = 0; i < 70000; ++i) many.points.push_back({0.5, 0.5, double(i)});
    auto big = run(tiling::write_point_tiles(collecting(tiling::GridMode{0, 0, 1, 1}), std::move(many)));
    ASSERT_TRUE(big);
    ASSERT_EQ(big->size(), 2u);
    EXPECT_EQ(std::get<std::uint16_t>((*big)[0].primitives), 65535);
    EXPECT_EQ(std::get<std::uint16_t>((*big)[1].primitives), 4465);
    // The first tile holds points 0 to 65534, so the second begins with point 65535: nothing is
    // lost or repeated at the cut.
    EXPECT_EQ((*big)[1].points.front().z, 65535.0);

    // No points: the grid hands on one empty tile, the tree none.
    auto empty_grid = run(tiling::write_point_tiles(collecting(tiling::GridMode{0, 0, 1, 1}),
                                                    tev_geometry::BufferedPointSet{}));
    ASSERT_TRUE(empty_grid);
    ASSERT_EQ(empty_grid->size(), 1u);
    EXPECT_TRUE((*empty_grid)[0].points.empty());
    auto empty_tree = run(tiling::write_point_tiles(collecting(tiling::KdTreeMode{5, {0}}),
                                                    tev_geometry::BufferedPointSet{}));
    ASSERT_TRUE(empty_tree);
    EXPECT_TRUE(empty_tree->empty());

    // Empty cells are tiles too; an origin given is kept as it is.
    auto s = collecting(tiling::GridMode{0, 0, 1, 1});
    s.origin = Point{-100, 0, 0};
    auto ps = tev_geometry::BufferedPointSet::create("p", {}, {}, {}, false);
    ps.points = {{0.5, 0.5, 0}, {2.5, 0.5, 0}};
    auto gaps = run(tiling::write_point_tiles(std::move(s), std::move(ps)));
    ASSERT_TRUE(gaps);
    // The points lie in the cells at 0 and 2; the cell between them is handed on as a tile without
    // points.
    ASSERT_EQ(gaps->size(), 3u);
    EXPECT_TRUE((*gaps)[1].points.empty());
    EXPECT_EQ((*gaps)[2].origin, (Point{-100, 0, 0}));
}

TEST(TilingDriver, CallbackAndSinkPresence) {
    // Neither: empty at once, for any of the four kinds.
    tiling::TilingSettings<int, int> none;
    // Settings without callback and sink are valid and give an empty success, not an error.
    EXPECT_TRUE(run(tiling::write_tiled(none, tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
                                                  strip(3))))
                    ->empty());
    // Callback only: every tile converted, nothing written.
    int calls = 0;
    tiling::TilingSettings<int, int> only;
    only.mode = tiling::KdTreeMode{1, {0}};
    only.tile_callback = [&](TileGeometry) -> tev_helper::Result<int> { return ++calls; };
    auto r = run(tiling::write_mesh_tiles(std::move(only), strip(3)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // One triangle per leaf makes three tiles. Without a sink there are no results to return, but
    // each tile still goes through the callback.
    EXPECT_EQ(calls, 3);
    // A second sink replaces the first.
    int first = 0, second = 0;
    tiling::TilingSettings<int, int> twice;
    twice.mode = tiling::KdTreeMode{1, {0}};
    twice.tile_callback = [](TileGeometry) -> tev_helper::Result<int> { return 1; };
    twice = tiling::with_tile_sink<int, int>(std::move(twice), [&](int v) {
        ++first;
        return tiling::ready_write(v);
    });
    twice = tiling::with_tile_sink<int, int>(std::move(twice), [&](int v) {
        ++second;
        return tiling::ready_write(v + 1);
    });
    auto replaced = run(tiling::write_mesh_tiles(std::move(twice), strip(3)));
    ASSERT_TRUE(replaced);
    // Only the second sink adds 1 to the converted value, so the 2s prove that it alone was used,
    // once for each of the three tiles.
    EXPECT_EQ(*replaced, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 3);
    // A sink without a callback is a broken invariant.
    tiling::TilingSettings<int, int> sink_only;
    sink_only.tile_sink = &tiling::ready_write<int>;
    // A sink takes converted tiles and has no use without a callback. The exception passes through
    // the coroutine and run instead of becoming an error result.
    EXPECT_THROW(run(tiling::write_mesh_tiles(std::move(sink_only), strip(3))), tev_helper::InvariantError);
}

TEST(TilingDriver, UnsupportedKindsCallNothing) {
    using tev_geometry::BufferedGeometry;
    using tev_geometry::GeometryKind;
    int calls = 0;
    auto s = collecting(tiling::GridMode{0, 0, 1, 1});
    s.tile_callback = [&](TileGeometry t) -> tev_helper::Result<TileGeometry> {
        ++calls;
        return t;
    };
    for (auto g : {BufferedGeometry::make<GeometryKind::Voxet>({}), BufferedGeometry::make<GeometryKind::SGrid>({}),
                   BufferedGeometry::make<GeometryKind::SubdividedGeometry>({})}) {
        auto r = run(tiling::write_tiled(s, std::move(g)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Only pointsets and meshes currently supported by tiled writers.");
    }
    // The kind is checked before any tile is cut, so the callback never sees part of an
    // unsupported geometry.
    EXPECT_EQ(calls, 0);
}

TEST(TilingDriver, MeshTilesWholePrimitivesAndPropertySelection) {
    // One triangle with corners in three cells goes whole to its centre's cell.
    std::vector<Point> pts{{0.1, 0.1, 0}, {2.9, 0.1, 0}, {0.1, 2.9, 0}, {5, 5, 0}, {5.5, 5, 0}, {5, 5.5, 0}};
    tev_geometry::PropertyList props;
    props.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("f")));
    props.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_string("s")));
    // Both columns hold the point index, once as a number and once as text, so a value identifies
    // its source point.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(props[0].raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(i)));
        ASSERT_TRUE(props[1].raw.push_value(
            tev_geometry::PropertyValue::of<tev_geometry::PropertyType::String>(std::to_string(i))));
    }
    auto mesh = tev_geometry::TinMesh::from_parts({"m", props, {}, {}, false}, pts,
                                                  {Triangle{{0, 1, 2}}, Triangle{{3, 4, 5}}});
    for (auto sel : {tiling::PropertySelection::None, tiling::PropertySelection::All,
                     tiling::PropertySelection::NumericOnly}) {
        // Centres at 1.03 and 5.17 on both axes: lines 1, 2, ..., 6, 25 cells;
        // the first triangle's corners lie in cells (0, 0), (2, 0), (0, 2) of
        // unit width but it goes whole into the cell of its centre.
        auto s = collecting(tiling::GridMode{0, 0, 1, 1});
        s.property_selection = sel;
        // The mesh is passed as a copy, since all three selections need it intact.
        auto tiles = run(tiling::write_mesh_tiles(std::move(s), mesh));
        ASSERT_TRUE(tiles);
        ASSERT_EQ(tiles->size(), 25u);
        // The tiles follow the cells: the first triangle's centre lies in the first cell and the
        // second one's in the last, leaving the 23 between them empty.
        EXPECT_EQ((*tiles)[0].points.size(), 3u);
        EXPECT_EQ((*tiles)[24].points.size(), 3u);
        for (std::size_t i = 1; i < 24; ++i) EXPECT_TRUE((*tiles)[i].points.empty());
        // No origin is set here, so the minimum corner of the points is used for every tile.
        EXPECT_EQ((*tiles)[0].origin, (Point{0.1, 0.1, 0}));
        const std::size_t columns = sel == tiling::PropertySelection::All           ? 2
                                    : sel == tiling::PropertySelection::NumericOnly ? 1
                                                                                    : 0;
        ASSERT_EQ((*tiles)[24].properties.size(), columns);
        if (columns > 0) {
            EXPECT_EQ((*tiles)[24].properties[0].name(), "f");
            // The last tile holds the second triangle, whose first corner is source point 3, hence
            // the value 3.
            EXPECT_EQ(tev_geometry::value_at((*tiles)[24].properties[0], 0),
                      tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(3.0));
        }
    }
}

// A mesh of n primitives whose primitive k uses points k, k+1, ...: a
// vertex column "vid" holding the point index, a primitive column "pid"
// holding the primitive index and a primitive string column "ptag".
template <typename P>
tev_geometry::BufferedMesh<P> mixed_mesh(std::size_t n, std::size_t primitive_rows) {
    // The number of corners is taken from the primitive type: 2 for segments, 3 for triangles, 4
    // for tetrahedra. One body can thus build all three meshes.
    constexpr std::size_t corners = std::tuple_size_v<decltype(P{}.vertices)>;
    std::vector<Point> pts;
    // Primitive n - 1 uses points up to n - 1 + corners - 1, so n + corners - 1 points are needed:
    // 23 triangles take 25. Since x equals the index, no two points are alike.
    for (std::size_t i = 0; i < n + corners - 1; ++i) pts.push_back({double(i), double(i % 2), double(i % 3)});
    std::vector<P> prims;
    for (std::uint64_t k = 0; k < n; ++k) {
        P p{};
        for (std::size_t c = 0; c < corners; ++c) p.vertices[c] = k + c;
        prims.push_back(p);
    }
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    tev_geometry::PropertyList props;
    props.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("vid")));
    props.push_back(tev_geometry::Property::primitive(tev_geometry::RawProperty::new_f64("pid")));
    props.push_back(tev_geometry::Property::primitive(tev_geometry::RawProperty::new_string("ptag")));
    for (std::size_t i = 0; i < pts.size(); ++i)
        EXPECT_TRUE(props[0].raw.push_value(PropertyValue::of<PropertyType::Float64>(double(i))));
    // The two primitive columns may be given fewer rows than there are primitives, which is how
    // the tests make columns that are too short.
    for (std::size_t k = 0; k < primitive_rows; ++k) {
        EXPECT_TRUE(props[1].raw.push_value(PropertyValue::of<PropertyType::Float64>(double(k))));
        EXPECT_TRUE(props[2].raw.push_value(PropertyValue::of<PropertyType::String>("t" + std::to_string(k))));
    }
    return tev_geometry::BufferedMesh<P>::from_parts({"m", props, {}, {}, false}, std::move(pts), std::move(prims));
}

// Reads a stored index back from a numeric column. A column of another type or a row without a
// value throws, so the test fails instead of going on with a wrong index.
std::size_t f64_row(const tev_geometry::Property& p, std::size_t i) {
    return static_cast<std::size_t>(std::get<std::optional<double>>(tev_geometry::value_at(p, i).value).value());
}

template <typename P>
tev_geometry::BufferedMesh<P> as_mesh(TileGeometry tile) {
    // The conversion has to match the primitive type, as any other one throws; the last branch
    // stands for tetrahedra.
    if constexpr (std::is_same_v<P, Triangle>) return std::move(tile).into_tin();
    else if constexpr (std::is_same_v<P, LineSegment>) return std::move(tile).into_multi_line();
    else return std::move(tile).into_tetrahedral();
}

struct MixedColumnsCase {
    const char* name;
    tiling::TilingMode mode;
};

// Checks every tile of a mixed-column mesh: vertex values follow the tile's
// vertices, primitive values its primitives, and each primitive value shows
// up in exactly one tile. Returns the number of non-empty tiles.
template <typename P>
std::size_t check_mixed_tiles(const MixedColumnsCase& c, std::size_t n) {
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    const auto source = mixed_mesh<P>(n, n);
    std::vector<Point> src_points;
    for (std::size_t i = 0; i < source.points.size(); ++i) src_points.push_back(source.points[i]);
    auto s = collecting(c.mode);
    s.property_selection = tiling::PropertySelection::All;
    auto tiles = run(tiling::write_mesh_tiles(std::move(s), source));
    // The assertion macros that leave a function work only where it returns void, so this one
    // checks and returns 0 by hand. Callers expect more than 0 and so notice the failure.
    EXPECT_TRUE(tiles) << c.name;
    if (!tiles) return 0;
    // Counts for each source primitive how often it was found in a tile.
    std::vector<int> seen(n, 0);
    std::size_t non_empty = 0;
    for (auto& tile : *tiles) {
        const auto& prims = std::get<std::vector<P>>(tile.primitives);
        if (!prims.empty()) ++non_empty;
        EXPECT_EQ(tile.properties.size(), 3u) << c.name;
        // The columns are read by position below, so a tile with another number of them is skipped
        // after the failure is recorded.
        if (tile.properties.size() != 3) continue;
        EXPECT_EQ(tile.properties[0].alignment, tev_geometry::MeshPropertyAlignment::Vertex);
        EXPECT_EQ(tile.properties[1].alignment, tev_geometry::MeshPropertyAlignment::Primitive);
        EXPECT_EQ(tile.properties[2].alignment, tev_geometry::MeshPropertyAlignment::Primitive);
        EXPECT_EQ(tile.properties[0].len(), tile.points.size()) << c.name;
        EXPECT_EQ(tile.properties[1].len(), prims.size()) << c.name;
        EXPECT_EQ(tile.properties[2].len(), prims.size()) << c.name;
        for (std::size_t v = 0; v < tile.points.size() && v < tile.properties[0].len(); ++v) {
            // The value in "vid" is the source index of this vertex, so both points have to be
            // equal even though the tile has numbered its vertices anew.
            EXPECT_EQ(tile.points[v], src_points[f64_row(tile.properties[0], v)]) << c.name;
        }
        for (std::size_t i = 0; i < prims.size() && i < tile.properties[1].len(); ++i) {
            const auto k = f64_row(tile.properties[1], i);
            EXPECT_LT(k, n) << c.name;
            // Keeps a wrong value from writing outside the counters.
            if (k >= n) continue;
            ++seen[k];
            EXPECT_EQ(tev_geometry::value_at(tile.properties[2], i),
                      PropertyValue::of<PropertyType::String>("t" + std::to_string(k)))
                << c.name;
            // The value belongs to the primitive it sits beside: same corners.
            for (std::size_t corner = 0; corner < prims[i].vertices.size(); ++corner) {
                // Source primitive k uses points k, k + 1 and so on, so corner c has to resolve,
                // through the tile's own numbering, to source point k + c.
                EXPECT_EQ(tile.points[prims[i].vertices[corner]], src_points[k + corner]) << c.name;
            }
        }
        // Back to a mesh, the columns keep their alignments.
        const auto props = as_mesh<P>(TileGeometry(tile)).metadata.properties;
        EXPECT_EQ(props.size(), 3u);
        if (props.size() != 3) continue;
        EXPECT_EQ(props[1].alignment, tev_geometry::MeshPropertyAlignment::Primitive);
        EXPECT_EQ(props[1].len(), prims.size());
    }
    // Exactly once means that no primitive was lost between tiles and none was put into two.
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(seen[k], 1) << c.name << " primitive " << k;
    return non_empty;
}

TEST(TilingDriver, PrimitiveColumnsFollowTheirPrimitives) {
    const std::size_t n = 23;
    const std::vector<MixedColumnsCase> cases{
        {"tree, 4 per leaf", tiling::KdTreeMode{4, {0, 1, 2}}},
        {"tree, 1 per leaf", tiling::KdTreeMode{1, {0}}},
        {"tree, one leaf", tiling::KdTreeMode{1000, {0, 1}}},
        {"grid of 5 by 5", tiling::GridMode{0, 0, 5, 5}},
        {"grid of 1 by 1", tiling::GridMode{0.5, 0.25, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_GT(check_mixed_tiles<Triangle>(c, n), 0u) << c.name;
        EXPECT_GT(check_mixed_tiles<LineSegment>(c, n), 0u) << c.name;
        EXPECT_GT(check_mixed_tiles<Tetrahedron>(c, n), 0u) << c.name;
    }
    // Several tiles where the walk splits: the values really are divided.
    EXPECT_GT(check_mixed_tiles<Triangle>(cases[0], n), 1u);
    EXPECT_GT(check_mixed_tiles<Triangle>(cases[3], n), 1u);
}

// A column that does not cover its elements is refused, but only if it is selected; columns left
// out of the tiles are not held to that length.
TEST(TilingDriver, ShortColumnsAreErrors) {
    struct Case {
        const char* name;
        tiling::PropertySelection selection;
        std::size_t primitive_rows;
        bool ok;
    };
    const std::vector<Case> cases{
        {"primitive column one short", tiling::PropertySelection::All, 9, false},
        {"primitive column empty", tiling::PropertySelection::All, 0, false},
        {"short string column left out", tiling::PropertySelection::NumericOnly, 10, true},
        {"columns left out", tiling::PropertySelection::None, 0, true},
        {"full columns", tiling::PropertySelection::All, 10, true},
    };
    for (const auto& c : cases) {
        for (tiling::TilingMode mode : {tiling::TilingMode{tiling::KdTreeMode{3, {0}}},
                                        tiling::TilingMode{tiling::GridMode{0, 0, 4, 4}}}) {
            auto mesh = mixed_mesh<Triangle>(10, c.primitive_rows);
            // Replaces the text column with an empty one, while "pid" and "vid" keep all their
            // rows. The run has to succeed because a numeric selection leaves that column aside.
            if (c.primitive_rows == 10 && c.selection == tiling::PropertySelection::NumericOnly) {
                // Only the string column is short; it is not selected.
                auto& tag = mesh.metadata.properties[2];
                tag = tev_geometry::Property::primitive(tev_geometry::RawProperty::new_string("ptag"));
            }
            auto s = collecting(mode);
            s.property_selection = c.selection;
            auto tiles = run(tiling::write_mesh_tiles(std::move(s), std::move(mesh)));
            EXPECT_EQ(tiles.has_value(), c.ok) << c.name;
            if (!tiles) {
                // Both primitive columns are short in the failing rows; the message names "pid",
                // which comes first in the list.
                EXPECT_NE(tiles.error().message().find("Property column 'pid'"), std::string::npos) << c.name;
            }
        }
    }
    // A vertex column shorter than the points is refused the same way.
    auto mesh = mixed_mesh<Triangle>(10, 10);
    mesh.metadata.properties[0] = tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("vid"));
    auto s = collecting(tiling::KdTreeMode{3, {0}});
    s.property_selection = tiling::PropertySelection::All;
    auto tiles = run(tiling::write_mesh_tiles(std::move(s), std::move(mesh)));
    ASSERT_FALSE(tiles);
    // Ten triangles in a row need 10 + 3 - 1 = 12 points, and the replaced column has no values.
    EXPECT_EQ(tiles.error().message(), "Property column 'vid' has 0 values for 12 vertices");
}

// No leaf can shrink to 0 elements, no split is possible without an axis, and a walk with a
// negative width would move away from its end. Each has to come back as an error result.
TEST(TilingDriver, RefusesSettingsThatCannotEnd) {
    for (tiling::TilingMode mode : {tiling::TilingMode{tiling::KdTreeMode{0, {0}}},
                                    tiling::TilingMode{tiling::KdTreeMode{5, {}}},
                                    tiling::TilingMode{tiling::GridMode{0, 0, -1, 1}}}) {
        auto r = run(tiling::write_mesh_tiles(collecting(mode), strip(4)));
        EXPECT_FALSE(r);
    }
}

} // namespace
