/*
 * Checks the geometric building blocks on small inputs whose answers can be worked out by hand:
 * triangle normals, polyline segments, the split of a hexahedron into tetrahedra, index remapping
 * and running lengths. Most tests go through a table of inputs and expected results, including
 * empty and degenerate ones. The expected lists also fix the order of the results, so a correct
 * set in another order fails. The last test feeds one line in two pieces through a shared state
 * and expects the same lengths as in one go.
 */
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/primitive_based/cumulative_lengths.hpp"

using namespace tev_geometry;
using namespace tev_geometry::primitive_based;

TEST(Primitives, TriangleNormalAndTheStrictDegeneracyTest) {
    // Point 3 repeats point 1, so triangle 0, 1, 3 has two equal corners and a zero cross product.
    const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    auto n = triangle_normal(Triangle{{0, 1, 2}}, pts);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, (Vec3{0, 0, 1}));
    auto bad = triangle_normal(Triangle{{0, 1, 3}}, pts);
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(geometry_cause(bad.error()), nullptr);
    EXPECT_TRUE(geometry_cause(bad.error())->is<geometry_error::DegeneratedTriangle>());
    EXPECT_NE(bad.error().message().find("Triangle { vertices: [0, 1, 3] }\n\t [Point"), std::string::npos);
    // One component exactly 2^-52: not degenerate (strict test).
    const double e = 2.220446049250313e-16;
    const std::vector<Point> thin{{0, 0, 0}, {1, 0, 0}, {0, e, 0}};
    auto t = triangle_normal(Triangle{{0, 1, 2}}, thin);
    ASSERT_TRUE(t.has_value());
    // The normal is the plain cross product, not scaled to length one: (1,0,0) x (0,e,0) =
    // (0,0,e).
    EXPECT_EQ(t->w, e);
}

TEST(Primitives, SegmentIndexPairsTable) {
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        PolylineRange r;
        Pairs want;
    };
    // The end is exclusive, and a closed range puts the closing pair first, from the given last
    // index to the start. That index need not be end - 1: 5..6 with 9 gives (9,5). An empty or
    // reversed range gives nothing, even when closed.
    const std::vector<Case> cases{
        {{5, 8, true, 7}, {{7, 5}, {5, 6}, {6, 7}}},
        {{5, 8, false, 0}, {{5, 6}, {6, 7}}},
        {{5, 6, false, 0}, {}},
        {{5, 6, true, 9}, {{9, 5}}},
        {{8, 5, true, 7}, {}},
        {{3, 3, false, 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_index_pairs(c.r), c.want) << c.r.start << ".." << c.r.end << " closed " << c.r.closed;
    }
}

TEST(Primitives, HexahedronSplitOrientationAndContainment) {
    const std::vector<std::uint64_t> corners{10, 11, 12, 13, 14, 15, 16, 17};
    const auto five = split_hexahedron(corners, false);
    // Corner numbers start at 10 to show that the result holds the given ids, not positions. The
    // second entry (corners 3, 6, 5, 0) is the middle tetrahedron, and the other four cut off
    // corners 2, 4, 7 and 1.
    const std::vector<Tetrahedron> want5{{{10, 12, 13, 16}}, {{13, 16, 15, 10}}, {{10, 14, 16, 15}},
                                         {{16, 15, 17, 13}}, {{10, 13, 11, 15}}};
    EXPECT_EQ(five, want5);
    // Unit cube corners by corner number; every tetrahedron has negative
    // signed volume and contains its centroid and its corners.
    std::vector<Point> cube;
    // Bit 0 of the corner number is x, bit 1 is y and bit 2 is z: corner 6 is (0,1,1).
    for (int c = 0; c < 8; ++c) cube.push_back(Point{double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
    const std::vector<std::uint64_t> ids{0, 1, 2, 3, 4, 5, 6, 7};
    for (bool six : {true, false}) {
        for (const auto& t : split_hexahedron(ids, six)) {
            const Point& p0 = cube[t.vertices[0]];
            // This is six times the signed volume. For corners 0, 2, 3, 6 the cross product is
            // (0,0,-1), and its dot product with (0,1,1) is -1.
            const double vol = dot(cross(cube[t.vertices[1]] - p0, cube[t.vertices[2]] - p0), cube[t.vertices[3]] - p0);
            EXPECT_LT(vol, 0);
            const Point* cs[4] = {&cube[t.vertices[0]], &cube[t.vertices[1]], &cube[t.vertices[2]], &cube[t.vertices[3]]};
            Point c{};
            for (auto* p : cs) c = Point{c.x + p->x / 4, c.y + p->y / 4, c.z + p->z / 4};
            EXPECT_EQ(tetrahedron_contains_point(cs, c), std::optional<bool>(true));
            EXPECT_EQ(tetrahedron_contains_point(cs, *cs[3]), std::optional<bool>(true));
            EXPECT_EQ(tetrahedron_contains_point(cs, Point{5, 5, 5}), std::optional<bool>(false));
        }
    }
    const Point a{0, 0, 0}, b{1, 0, 0}, c2{2, 0, 0}, d{0, 0, 1};
    const Point* collinear[4] = {&a, &b, &c2, &d};
    // Three corners on one line leave no volume, so the question has no answer, which is kept
    // apart from "outside".
    EXPECT_EQ(tetrahedron_contains_point(collinear, Point{0, 0, 0}), std::nullopt);
}

TEST(Primitives, TetrahedronRemapKeepsOrderAndFlags) {
    const std::vector<Tetrahedron> tets{{{0, 1, 2, 3}}, {{2, 7, 8, 9}}};
    // Vertices absent from the map keep their number. The set holds positions in the input list,
    // not vertices: the first tetrahedron contains vertex 1 and stays unflagged.
    const auto out = remap_tetrahedra(tets, {{2, 0}, {7, 1}}, {1});
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].tetrahedron, (Tetrahedron{{0, 1, 0, 3}}));
    EXPECT_FALSE(out[0].flagged);
    EXPECT_EQ(out[1].tetrahedron, (Tetrahedron{{0, 1, 8, 9}}));
    EXPECT_TRUE(out[1].flagged);
    // Large input through the pool keeps the input order.
    std::vector<Tetrahedron> many(100000);
    for (std::uint64_t i = 0; i < many.size(); ++i) many[i] = Tetrahedron{{i, i, i, i}};
    const auto big = remap_tetrahedra(many, {}, {});
    for (std::uint64_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i].tetrahedron.vertices[0], i);
}

TEST(Primitives, AppendCumulativeLengthsTable) {
    struct Case {
        const char* what;
        double running;
        std::optional<Point> previous;
        std::vector<Point> points;
        std::vector<double> want;
    };
    const std::vector<Case> cases{
        {"z never counts", 0.0, std::nullopt, {{0, 0, 0}, {3, 4, 7}, {3, 4, 12}}, {5, 5}},
        {"a previous point measures the first one too", 10.0, Point{0, 0, 99}, {{0, 2, 0}, {0, 5, 0}}, {12, 15}},
        {"one point without a previous one appends nothing", 1.0, std::nullopt, {{7, 7, 7}}, {}},
        {"nothing appends nothing", 0.0, Point{1, 1, 1}, {}, {}},
    };
    for (const auto& c : cases) {
        // The value already in the list must survive, which shows that lengths are appended and
        // not written from the start.
        std::vector<double> out{-1.0};
        append_cumulative_lengths(out, c.running, c.previous, c.points);
        std::vector<double> want{-1.0};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << c.what;
    }
}

TEST(Primitives, CumulativeLengths2DResumesWhereItStopped) {
    using tev_geometryhelper::checks::Point2D;
    const std::vector<Point2D> line{{0, 0}, {3, 4}, {3, 10}, {0, 6}, {0, 6}};
    std::vector<double> whole;
    CumulativeLengths2D one;
    append_cumulative_lengths(whole, one, line);
    // The steps are 5, 6, 5 and 0, and the repeated last point still adds an entry.
    EXPECT_EQ(whole, (std::vector<double>{5, 11, 16, 16}));
    // Both ends are included, so either piece may be empty. With a cut at 1 the first piece yields
    // no length but must leave its point in the state for the second.
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        std::vector<double> pieces;
        CumulativeLengths2D state;
        append_cumulative_lengths(pieces, state, std::span(line).first(cut));
        append_cumulative_lengths(pieces, state, std::span(line).subspan(cut));
        EXPECT_EQ(pieces, whole) << cut;
        EXPECT_EQ(state.running, 16.0);
        EXPECT_EQ(state.previous, (Point2D{0, 6}));
        EXPECT_EQ(state.before_previous, (Point2D{0, 6}));
    }
}
