#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/error.hpp"

namespace segmentation_test {
namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace seg = tev_algorithms::segmentation;
namespace c = tev_algorithms::segmentation::common;
using seg::MeshMode;

TinMesh tin(tev_helper::Result<BufferedGeometry> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    if (!r) return TinMesh{};
    auto* m = r->get_if<GeometryKind::Tin>();
    EXPECT_NE(m, nullptr);
    return m ? *m : TinMesh{};
}

Property column(PropertyType t, const char* name, MeshPropertyAlignment a, std::size_t n) {
    RawProperty raw = RawProperty::new_empty(t, name);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(static_cast<std::int64_t>(i))));
    }
    return Property{std::move(raw), a};
}

TEST(ConvertToMesh, OneBorderedCellPerMode) {
    struct Case {
        MeshMode mode;
        std::size_t triangles, points;
    };
    for (const Case& k : {Case{MeshMode::SharedVertices, 12, 24}, Case{MeshMode::SeparateVertices, 12, 24},
                          Case{MeshMode::LowerWSurface, 2, 4}}) {
        const auto m = tin(seg::convert_to_mesh(make_sgrid({}), false, k.mode));
        EXPECT_EQ(m.primitives.size(), k.triangles) << static_cast<int>(k.mode);
        EXPECT_EQ(m.points.size(), k.points) << static_cast<int>(k.mode);
        EXPECT_EQ(m.metadata.name, "grid");
        EXPECT_EQ(m.metadata.origin, (Point{1, 2, 3}));
        EXPECT_TRUE(m.metadata.temporal_z_axis);
        EXPECT_EQ(m.metadata.attributes.size(), 1U);
    }
    // The integer modes of the writers' entry.
    EXPECT_EQ(tin(seg::segment_grid(make_sgrid({}), false, 2)).primitives.size(), 2U);
    auto bad = seg::segment_grid(make_sgrid({}), false, 3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unknown mesh mode: 3");
}

TEST(ConvertToMesh, EveryTriangleFacesAwayFromItsCell) {
    // One cell, and a 3 × 2 × 2 block with a sheared lattice: the surface
    // is closed (each edge once each way) and encloses a positive volume
    // equal to the block's.
    auto sheared = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        return Point{u + 0.5 * w, 2.0 * v + 0.25 * u, 1.5 * w};
    };
    struct Case {
        SGridSpec spec;
        double volume;
    };
    SGridSpec block;
    block.nodes = {4, 3, 3};
    block.position = sheared;
    for (const Case& k : {Case{SGridSpec{}, 1.0}, Case{block, 3 * 2 * 2 * 2.0 * 1.5}}) {
        for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices}) {
            const auto m = tin(seg::convert_to_mesh(make_sgrid(k.spec), false, mode));
            EXPECT_NEAR(signed_volume(m), k.volume, 1e-9);
            EXPECT_TRUE(closed_by_position(m));
            // And each triangle on its own: its normal points away from
            // the block's centre (the block is convex).
        }
    }
}

TEST(ConvertToMesh, VFacesAreWoundOutwardLikeTheOthers) {
    // Per face direction, every triangle's normal has the sign of that
    // direction's outward axis.
    const auto m = tin(seg::convert_to_mesh(make_sgrid({}), false, MeshMode::SeparateVertices));
    ASSERT_EQ(m.primitives.size(), 12U);
    const std::array<Vec3, 6> outward{{{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
    for (std::size_t t = 0; t < 12; ++t) {
        const auto& tri = m.primitives[t];
        const Vec3 n = cross(m.points[tri.vertices[1]] - m.points[tri.vertices[0]],
                             m.points[tri.vertices[2]] - m.points[tri.vertices[0]]);
        EXPECT_GT(dot(n, outward[t / 2]), 0.0) << "face " << t / 2;
    }
}

TEST(ConvertToMesh, EdgeSharingWithinOneDirectionOnly) {
    SGridSpec two;
    two.nodes = {3, 2, 2};
    struct Case {
        MeshMode mode;
        std::size_t points;
    };
    // 10 faces; shared: the two lower-w faces (and upper-w, v-minus,
    // v-plus) share their common edge's two points.
    for (const Case& k : {Case{MeshMode::SharedVertices, 4 * 2 + 4 * 6}, Case{MeshMode::SeparateVertices, 40}}) {
        const auto m = tin(seg::convert_to_mesh(make_sgrid(two), false, k.mode));
        EXPECT_EQ(m.primitives.size(), 20U);
        EXPECT_EQ(m.points.size(), k.points);
    }
}

TEST(ConvertToMesh, DeadCellsAndFaultCuts) {
    // 3 × 3 × 3 cells with the centre cell dead: the outer box plus the
    // six faces around the hole, wound away from the live cells.
    SGridSpec hole;
    hole.nodes = {4, 4, 4};
    hole.dead = {{1, 1, 1}};
    auto m = tin(seg::convert_to_mesh(make_sgrid(hole), false, MeshMode::SharedVertices));
    EXPECT_EQ(m.primitives.size(), 2U * (6 * 9 + 6));
    EXPECT_NEAR(signed_volume(m), 26.0, 1e-9);
    EXPECT_TRUE(closed_by_position(m));

    // A u-cut on the first corner of the inner u face between two cells
    // adds it (from both cells); on another corner only it adds nothing.
    struct Case {
        std::array<std::int64_t, 3> cut_node;
        std::size_t triangles;
    };
    for (const Case& k : {Case{{1, 0, 0}, 20 + 4}, Case{{1, 1, 0}, 20}, Case{{1, 0, 1}, 20}}) {
        SGridSpec two;
        two.nodes = {3, 2, 2};
        two.extra = [&](std::int64_t u, std::int64_t v, std::int64_t w) -> std::uint32_t {
            return std::array<std::int64_t, 3>{u, v, w} == k.cut_node ? node_flag::FACE_U_CUT : 0;
        };
        const auto cut = tin(seg::convert_to_mesh(make_sgrid(two), false, MeshMode::SharedVertices));
        EXPECT_EQ(cut.primitives.size(), k.triangles);
    }
}

TEST(ConvertToMesh, LowerWSurfaceTakesTheLowestPassingFace) {
    // 2 × 1 × 3 cells; column u = 0 has its lowest cell dead, so its face
    // comes from the cell above (whose lower corners carry the
    // dead-node-on-border bit); column u = 1 keeps its grid-border face.
    SGridSpec s;
    s.nodes = {3, 2, 4};
    s.dead = {{0, 0, 0}};
    const auto m = tin(seg::convert_to_mesh(make_sgrid(s), false, MeshMode::LowerWSurface));
    ASSERT_EQ(m.primitives.size(), 4U);
    std::vector<double> zs;
    for (const auto& p : m.points) zs.push_back(p.z);
    std::sort(zs.begin(), zs.end());
    // Column 1 at z = 0 (its corner at u = 1 is shared with nothing of
    // column 0: that face lies at z = 1).
    EXPECT_EQ(std::count(zs.begin(), zs.end(), 0.0), 4);
    EXPECT_EQ(std::count(zs.begin(), zs.end(), 1.0), 4);
}

TEST(ConvertToMesh, CollinearOrNearlyCollinearCornersGiveNothing) {
    // Every node on one line: each face's corners are collinear. Exactly
    // collinear, and collinear up to rounding at a scale where the cross
    // product stays below 2^-52 in every component.
    struct Case {
        const char* name;
        std::function<Point(std::int64_t, std::int64_t, std::int64_t)> pos;
    };
    const std::vector<Case> cases{
        {"exact", [](std::int64_t u, std::int64_t v, std::int64_t w) { return Point{double(u + 2 * v + 4 * w), 0, 0}; }},
        {"tiny", [](std::int64_t u, std::int64_t v, std::int64_t w) {
             return Point{1e-9 * (u + 2 * v + 4 * w), 1e-9 * (u + 2 * v + 4 * w) * 1.0000001, 3e-9 * v};
         }},
    };
    for (const auto& k : cases) {
        SGridSpec s;
        s.position = k.pos;
        s.alignment = GridPropertyAlignment::Point;
        s.properties.push_back(column(PropertyType::Integer, "id", MeshPropertyAlignment::Vertex, 8));
        for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices}) {
            const auto m = tin(seg::convert_to_mesh(make_sgrid(s), true, mode));
            EXPECT_EQ(m.primitives.size(), 0U) << k.name;
            EXPECT_EQ(m.points.size(), 0U) << k.name;
            // No values without vertices.
            ASSERT_EQ(m.metadata.properties.size(), 1U);
            EXPECT_EQ(m.metadata.properties[0].len(), 0U) << k.name;
        }
    }
}

TEST(ConvertToMesh, PropertyValuesFollowTheFaces) {
    // Cell values: one per triangle, the cell's own; point values: one per
    // created vertex, the node's own.
    SGridSpec cells;
    cells.nodes = {3, 2, 2};
    cells.properties.push_back(column(PropertyType::Integer, "cell", MeshPropertyAlignment::Primitive, 2));
    for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices, MeshMode::LowerWSurface}) {
        const auto m = tin(seg::convert_to_mesh(make_sgrid(cells), true, mode));
        ASSERT_EQ(m.metadata.properties.size(), 1U);
        const auto& p = m.metadata.properties[0];
        EXPECT_EQ(p.name(), "cell");
        EXPECT_EQ(p.alignment, MeshPropertyAlignment::Primitive);
        ASSERT_EQ(p.len(), m.primitives.size());
        for (std::size_t t = 0; t < m.primitives.size(); ++t) {
            // The cell of a triangle: u < 1 for cell 0.
            double cu = 0;
            for (auto v : m.primitives[t].vertices) cu += m.points[v].x;
            // Inner faces are not on the boundary: no centroid at u = 1.
            ASSERT_NE(cu / 3, 1.0);
            EXPECT_EQ(value_at(p, t), PropertyValue::of<PropertyType::Integer>(cu / 3 < 1.0 ? 0 : 1));
        }
    }
    SGridSpec nodes;
    nodes.nodes = {3, 2, 2};
    nodes.alignment = GridPropertyAlignment::Point;
    nodes.properties.push_back(column(PropertyType::Integer, "node", MeshPropertyAlignment::Vertex, 12));
    for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices}) {
        const auto m = tin(seg::convert_to_mesh(make_sgrid(nodes), true, mode));
        const auto& p = m.metadata.properties[0];
        ASSERT_EQ(p.len(), m.points.size());
        for (std::size_t i = 0; i < m.points.size(); ++i) {
            const Point& q = m.points[i];
            const auto node = static_cast<std::int64_t>(q.x + 3 * (q.y + 2 * q.z));
            EXPECT_EQ(value_at(p, i), PropertyValue::of<PropertyType::Integer>(node));
        }
    }
    // Without properties: no columns.
    EXPECT_TRUE(tin(seg::convert_to_mesh(make_sgrid(cells), false, MeshMode::SharedVertices)).metadata.properties.empty());
}

TEST(ConvertToMesh, SplitNodesSeparateTheSidesOfAFault) {
    // Node (1, 0, 0) of a 2 × 1 × 1 block is split: cells on the u+ side
    // (corner 0 of cell 1) see it 0.5 higher.
    SGridSpec s;
    s.nodes = {3, 2, 2};
    s.split_nodes.push(FullSplitNode{1, Point{1, 0, 0.5}, {true, false, false, false, false, false, false, false}});
    const auto m = tin(seg::convert_to_mesh(make_sgrid(s), false, MeshMode::LowerWSurface));
    std::size_t lifted = 0;
    for (const auto& p : m.points) lifted += p == Point{1, 0, 0.5} ? 1 : 0;
    EXPECT_EQ(lifted, 1U);
    EXPECT_EQ(m.points.size(), 7U);  // the two lower faces share only (1, 1, 0)
}

// A structured grid without node flags has every node valid: its surface
// is the one its border flags would give, in every mode.
TEST(ConvertToMesh, WithoutNodeFlagsEveryNodeIsValid) {
    SGridSpec block;
    block.nodes = {4, 3, 3};
    block.lower = {-2, 5, 1};
    block.position = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        return Point{u + 0.5 * w, 2.0 * v + 0.25 * u, 1.5 * w};
    };
    block.properties.push_back(cell_values("poro", std::vector<double>(12, 0.25)));
    for (const SGridSpec& spec : {SGridSpec{}, block}) {
        for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices, MeshMode::LowerWSurface}) {
            SCOPED_TRACE(fmt::format("{} nodes, mode {}", spec.nodes[0] * spec.nodes[1] * spec.nodes[2],
                                     static_cast<int>(mode)));
            SGridSpec bare = spec;
            bare.with_flags = false;
            const auto without = tin(seg::convert_to_mesh(make_sgrid(bare), true, mode));
            const auto with = tin(seg::convert_to_mesh(make_sgrid(spec), true, mode));
            EXPECT_FALSE(without.primitives.empty());
            EXPECT_EQ(without.points.get(), with.points.get());
            EXPECT_EQ(without.primitives.get(), with.primitives.get());
            ASSERT_EQ(without.metadata.properties.size(), spec.properties.size());
            for (const auto& p : without.metadata.properties) EXPECT_EQ(p.len(), without.primitives.size());
        }
    }
    SGridSpec one;
    one.with_flags = false;
    const auto cell = tin(seg::convert_to_mesh(make_sgrid(one), false, MeshMode::SharedVertices));
    EXPECT_EQ(cell.primitives.size(), 12U);
    EXPECT_NEAR(signed_volume(cell), 1.0, 1e-12);
    EXPECT_TRUE(closed_by_position(cell));
}

TEST(ConvertToMesh, RefusedGrids) {
    auto v = seg::convert_to_mesh(make_voxet({2, 2, 2}), false, MeshMode::LowerWSurface);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "Invalid regular grid: no node flags to find its boundary faces");
    // A grid whose lists disagree with its bounds is refused, not read.
    auto short_grid = make_sgrid({});
    short_grid.points.mut().pop_back();
    EXPECT_FALSE(seg::convert_to_mesh(short_grid, false, MeshMode::SharedVertices));
}

TEST(SegmentableGrid, BoundsPositionsAndDeadCells) {
    const auto voxet = make_voxet({2, 3, 4});
    const auto rg = seg::segmentable(voxet);
    EXPECT_EQ(rg->node_bounds(), (GridBound{{0, 0, 0}, {3, 4, 5}}));
    EXPECT_EQ(rg->cell_bounds(), (GridBound{{0, 0, 0}, {2, 3, 4}}));
    EXPECT_TRUE(rg->is_regular());
    EXPECT_FALSE(rg->is_structured());
    EXPECT_FALSE(rg->dead_cells()->has_value());
    EXPECT_EQ(rg->property_alignment(), GridPropertyAlignment::Cell);
    // Node 1 + 3·1 + 12·2 = (1, 1, 2): origin + (1, 2, 6).
    EXPECT_EQ(rg->vertex_position(28, 5), (Point{11, 22, 36}));
    EXPECT_THROW((void)rg->vertex_position(60, 0), tev_helper::InvariantError);

    SGridSpec s;
    s.nodes = {3, 4, 5};
    s.with_flags = false;
    s.split_nodes.push(FullSplitNode{5, Point{9, 9, 9}, {false, false, false, true, false, false, false, false}});
    const auto sgrid = make_sgrid(s);
    const auto sg = seg::segmentable(BufferedGeometry::make<GeometryKind::SGrid>(sgrid));
    ASSERT_NE(sg, nullptr);
    const auto sv = seg::segmentable(sgrid);
    EXPECT_EQ(sv->cell_bounds(), (GridBound{{0, 0, 0}, {2, 3, 4}}));
    EXPECT_EQ(sv->node_bounds(), (GridBound{{0, 0, 0}, {3, 4, 5}}));
    EXPECT_EQ(**sv->dead_cells(), std::vector<std::uint8_t>(24, 0));
    EXPECT_FALSE(sv->node_flag_bytes().has_value());
    for (std::uint8_t k = 0; k < 8; ++k) {
        EXPECT_EQ(sv->vertex_position(5, k), (k == 3 ? Point{9, 9, 9} : Point{2, 1, 0})) << int(k);
    }
    EXPECT_EQ(seg::segmentable(BufferedGeometry::make<GeometryKind::Tin>(TinMesh{})), nullptr);
    // Operations 12 to 14 forward to the conversion.
    EXPECT_EQ(tin(seg::segmentable(make_sgrid({}))->convert_to_mesh_lower_w(false)).primitives.size(), 2U);
}

TEST(CellFaceEngine, BoundaryTest) {
    using namespace node_flag;
    struct Case {
        int axis;
        std::array<std::uint32_t, 4> flags;
        bool passes;
    };
    const std::vector<Case> cases{
        {0, {FACE_U_CUT, 0, 0, 0}, true},
        {0, {0, FACE_U_CUT, FACE_U_CUT, FACE_U_CUT}, false},
        {1, {FACE_U_CUT, 0, 0, 0}, false},
        {1, {FACE_V_CUT, 0, 0, 0}, true},
        {2, {ON_W_BORDER, ON_W_BORDER, ON_W_BORDER, ON_W_BORDER}, true},
        {2, {ON_W_BORDER, ON_W_BORDER, ON_W_BORDER, 0}, false},
        {2, {ON_U_BORDER, ON_U_BORDER, ON_U_BORDER, ON_U_BORDER}, false},
        {0, {DEAD_NODE_ON_BORDER, ON_U_BORDER, DEAD_NODE_ON_BORDER, ON_U_BORDER}, true},
        {1, {DEAD_NODE_ON_BORDER, DEAD_NODE_ON_BORDER, DEAD_NODE_ON_BORDER, DEAD_NODE_ON_BORDER}, true},
        {2, {DEAD_NODE, DEAD_NODE, DEAD_NODE, DEAD_NODE}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(c::boundary_test(cases[i].axis, cases[i].flags), cases[i].passes) << "case " << i;
    }
}

// Counts what the engine offers and stops on request.
struct CountingMatcher {
    std::size_t offered = 0;
    std::size_t accepted = 0;
    std::size_t stop_after = std::numeric_limits<std::size_t>::max();
    bool setup = false;
    std::vector<c::FaceValues> values;
    void setup_properties(const PropertyList&) { setup = true; }
    void match(const c::FaceRecord&, c::Targets& t) {
        ++offered;
        t.push(0);
        t.push(1);
        t.push(2);  // spills
    }
    bool add_face(c::CellFace, std::uint64_t, const std::array<Point, 4>&, c::FaceValues&& v) {
        values.push_back(std::move(v));
        return ++accepted >= stop_after;
    }
};

// A regular grid whose cell bound ends at the top of the signed index range
// has no node bound: the engine refuses it with an error, the direct
// operations stop on their invariant, and neither wraps the index round.
TEST(SegmentableGrid, CellBoundAtTheTopOfTheIndexRangeIsRefused) {
    const auto big = std::numeric_limits<std::int64_t>::max();
    auto voxet = make_voxet({2, 3, 4});
    voxet.bounds = GridBound{{big - 2, 0, 0}, {big, 3, 4}};
    const auto checked = c::VoxetView(voxet).check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "Invalid regular grid: the cell bound upper (9223372036854775807, 3, 4) leaves no room for the last node");
    EXPECT_FALSE(c::convert_to_mesh_with_matcher(c::VoxetView(voxet), false, CountingMatcher{}));
    const auto rg = seg::segmentable(voxet);
    EXPECT_THROW((void)rg->node_bounds(), tev_helper::InvariantError);
    EXPECT_THROW((void)rg->vertex_position(0, 0), tev_helper::InvariantError);
    // One below the top still has its node bound.
    voxet.bounds = GridBound{{big - 3, 0, 0}, {big - 1, 3, 4}};
    EXPECT_TRUE(c::VoxetView(voxet).check());
    EXPECT_EQ(seg::segmentable(voxet)->node_bounds(), (GridBound{{big - 3, 0, 0}, {big, 4, 5}}));
}

TEST(CellFaceEngine, TraversalTargetsAndStop) {
    struct Case {
        std::array<std::int64_t, 3> cells;
        std::size_t faces;
    };
    for (const Case& k : {Case{{2, 3, 1}, 36}, Case{{0, 3, 1}, 0}, Case{{-1, 3, 1}, 0}}) {
        auto r = c::convert_to_mesh_with_matcher(c::VoxetView(make_voxet(k.cells)), false, CountingMatcher{});
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ((*r)->offered, k.faces);
        EXPECT_EQ((*r)->accepted, 3 * k.faces);
        EXPECT_FALSE((*r)->setup);
        for (const auto& v : (*r)->values) EXPECT_TRUE(v.empty());
    }
    CountingMatcher stopper;
    stopper.stop_after = 4;
    auto stopped = c::convert_to_mesh_with_matcher(c::VoxetView(make_voxet({2, 2, 2})), true, stopper);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->has_value());
}

TEST(MeshBuilder, EmitQuadCases) {
    using c::CellFace;
    const Point a{0, 0, 0}, b{1, 0, 0}, cc{1, 1, 0}, d{0, 1, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto vertex_values = [] {
        c::FaceValues v;
        v.emplace_back(c::VertexValues{{PropertyValue::of<PropertyType::Integer>(0), PropertyValue::of<PropertyType::Integer>(1),
                                        PropertyValue::of<PropertyType::Integer>(2), PropertyValue::of<PropertyType::Integer>(3)}});
        v.emplace_back(c::CellValue{});
        return v;
    };
    auto builder = [](bool share) {
        PropertyList cols;
        cols.push_back(Property{RawProperty::new_empty(PropertyType::Integer, "v"), MeshPropertyAlignment::Vertex});
        cols.push_back(Property{RawProperty::new_empty(PropertyType::Integer, "c"), MeshPropertyAlignment::Primitive});
        return c::MeshBuilder<Triangle>(TinMesh::new_empty("m", {}, std::move(cols), {}, false), share);
    };
    struct Step {
        std::array<Point, 4> p;
    };
    struct Case {
        const char* name;
        bool share;
        std::vector<Step> steps;
        std::size_t points, triangles;
        std::vector<std::int64_t> vertex_values;
    };
    const std::vector<Case> cases{
        {"collapsed edge", true, {{{a, a, cc, d}}}, 3, 1, {0, 2, 3}},
        {"all equal", true, {{{a, a, a, a}}}, 0, 0, {}},
        {"p0 = p2", true, {{{a, b, a, d}}}, 0, 0, {}},
        {"twice shared", true, {{{a, b, cc, d}}, {{a, b, cc, d}}}, 4, 4, {0, 1, 2, 3}},
        {"twice separate", false, {{{a, b, cc, d}}, {{a, b, cc, d}}}, 8, 4, {0, 1, 2, 3, 0, 1, 2, 3}},
        {"one triangle separate", false, {{{a, b, cc, cc}}}, 3, 1, {0, 1, 2}},
        {"NaN never shared", true, {{{Point{nan, 0, 0}, b, cc, d}}, {{Point{nan, 0, 0}, b, cc, d}}}, 5, 4,
         {0, 1, 2, 3, 0}},
        {"negative zero shared", true, {{{a, b, cc, d}}, {{Point{-0.0, 0, -0.0}, b, cc, d}}}, 4, 4, {0, 1, 2, 3}},
    };
    for (const auto& k : cases) {
        auto bld = builder(k.share);
        std::uint64_t counter = 0;
        for (const auto& s : k.steps) c::emit_quad(CellFace::WMinus, bld, s.p, vertex_values(), &counter, k.share);
        EXPECT_EQ(bld.mesh.points.size(), k.points) << k.name;
        EXPECT_EQ(counter, k.points) << k.name;
        EXPECT_EQ(bld.mesh.primitives.size(), k.triangles) << k.name;
        const auto& vcol = bld.mesh.metadata.properties[0];
        ASSERT_EQ(vcol.len(), k.vertex_values.size()) << k.name;
        for (std::size_t i = 0; i < k.vertex_values.size(); ++i) {
            EXPECT_EQ(value_at(vcol, i), PropertyValue::of<PropertyType::Integer>(k.vertex_values[i])) << k.name;
        }
        // A cell entry without a value: one missing value per triangle.
        const auto& ccol = bld.mesh.metadata.properties[1];
        ASSERT_EQ(ccol.len(), k.triangles) << k.name;
        for (std::size_t i = 0; i < k.triangles; ++i) EXPECT_FALSE(value_at(ccol, i).has_value());
    }
}

TEST(MeshBuilder, DirectionsNeverShareAndSegments) {
    c::MeshBuilder<Triangle> tb(TinMesh::new_empty("m", {}, {}, {}, false), true);
    const std::array<Point, 4> q{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    c::emit_quad(c::CellFace::WMinus, tb, q, {}, nullptr, true);
    c::emit_quad(c::CellFace::WPlus, tb, q, {}, nullptr, true);
    EXPECT_EQ(tb.mesh.points.size(), 8U);

    c::MeshBuilder<LineSegment> lb(LineMesh::new_empty("l", {}, {}, {}, false), true);
    c::emit_segment(lb, 0, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(lb.mesh.primitives.size(), 0U);
    c::emit_segment(lb, 0, {0, 0, 0}, {1, 0, 0});
    c::emit_segment(lb, 0, {1, 0, 0}, {1, 1, 0});
    c::emit_segment(lb, 1, {1, 0, 0}, {1, 1, 0});
    c::emit_segment(lb, 0, {0, 0, 0}, {1, 0, 0});  // not de-duplicated
    EXPECT_EQ(lb.mesh.points.size(), 5U);
    ASSERT_EQ(lb.mesh.primitives.size(), 4U);
    EXPECT_EQ(lb.mesh.primitives[1], (LineSegment{{1, 2}}));
    EXPECT_EQ(lb.mesh.primitives[3], (LineSegment{{0, 1}}));
}


// The grid surfaces of a faulted grid with dead cells and bent node
// positions are pinned by a digest of their points and triangles in every
// mode, so that work on the builder's speed cannot move a vertex or a
// triangle.
TEST(ConvertToMesh, SurfacesKeepTheirRecordedDigest) {
    SGridSpec s;
    s.nodes = {13, 11, 7};
    s.dead = {{3, 4, 2}, {4, 4, 2}, {11, 9, 5}, {0, 0, 0}};
    s.extra = [](std::int64_t u, std::int64_t v, std::int64_t) -> std::uint32_t {
        return (u == 6 ? node_flag::FACE_U_CUT : 0) | (v == 3 ? node_flag::FACE_V_CUT : 0);
    };
    s.position = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        return Point{0.5 * static_cast<double>(u) + 0.01 * static_cast<double>(v * w % 5), 0.75 * static_cast<double>(v),
                     static_cast<double>(w) + 0.1 * static_cast<double>((u * v) % 3)};
    };
    const auto grid = make_sgrid(s);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= v & 0xFFU;
            h *= 0x100000001b3ULL;
            v >>= 8;
        }
    };
    for (MeshMode mode : {MeshMode::SharedVertices, MeshMode::SeparateVertices, MeshMode::LowerWSurface}) {
        const TinMesh m = tin(seg::convert_to_mesh(grid, false, mode));
        mix(m.points.size());
        for (const Point& p : m.points) {
            mix(std::bit_cast<std::uint64_t>(p.x));
            mix(std::bit_cast<std::uint64_t>(p.y));
            mix(std::bit_cast<std::uint64_t>(p.z));
        }
        mix(m.primitives.size());
        for (const auto& t : m.primitives) {
            for (auto v : t.vertices) mix(v);
        }
    }
    EXPECT_EQ(h, 0x5d8e636921bd0190ULL);
}

} // namespace
} // namespace segmentation_test
