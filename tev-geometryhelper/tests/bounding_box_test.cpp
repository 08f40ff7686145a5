/*
 * Checks the extents, alignment test, union, envelope and enlargement of boxes, and the debug text
 * of numbers and points. Expected values are small enough to work out by hand; the union table
 * compares within a tolerance, while the other geometry checks ask for equality.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometryhelper/types.hpp"

using namespace tev_geometryhelper::types;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
BoundingBox aabb(Point o, double dx, double dy, double dz) { return {o, {dx, 0, 0}, {0, dy, 0}, {0, 0, dz}}; }
} // namespace

TEST(BoundingBox, ExtentOfPointsSeedsSkipsNaNAndIsAbsentWhenEmpty) {
    EXPECT_FALSE(BoundingBox::from_points({}).has_value());
    const std::vector<Point> one{{1, 2, 3}};
    EXPECT_EQ(BoundingBox::from_points(one), (MinMax{{1, 2, 3}, {1, 2, 3}}));
    // The NaN removes the second point from z only: its x of -1 and y of 6 still set limits, while
    // z spans 0 to 3 from the other two.
    const std::vector<Point> some{{1, 5, 3}, {-1, 6, kNaN}, {4, 2, 0}};
    EXPECT_EQ(BoundingBox::from_points(some), (MinMax{{-1, 2, 0}, {4, 6, 3}}));
    // A NaN in the first point must not poison the extent.
    const std::vector<Point> nan_first{{kNaN, kNaN, kNaN}, {1, 2, 3}, {2, 0, 5}};
    EXPECT_EQ(BoundingBox::from_points(nan_first), (MinMax{{1, 0, 3}, {2, 2, 5}}));
}

TEST(BoundingBox, AxisAlignedTestUsesTheTolerance) {
    struct Case {
        Vec3 u;
        bool aligned;
    };
    // The off-axis parts 1e-13 and 1e-11 bracket the tolerance from both sides. The last case
    // shows that direction along the axis does not matter.
    for (const auto& c : std::vector<Case>{{{1, 1e-13, 0}, true}, {{1, 1e-11, 0}, false}, {{-4, 0, 0}, true}}) {
        const BoundingBox b{{}, c.u, {0, 1, 0}, {0, 0, 1}};
        EXPECT_EQ(b.is_axis_aligned(), c.aligned) << c.u.v;
    }
}

TEST(BoundingBox, UnionTable) {
    struct Case {
        const char* name;
        BoundingBox a, b, want;
    };
    // The edges of rot_b are twice those of rot_a in the same directions, so the union must stay
    // in that frame instead of becoming an aligned box.
    const BoundingBox rot_a{{0, 0, 0}, {1, 1, 0}, {-1, 1, 0}, {0, 0, 1}};
    const BoundingBox rot_b{{3, 3, 0}, {2, 2, 0}, {-2, 2, 0}, {0, 0, 2}};
    // In the NaN row both the low and the far x of the first box are NaN, so fmin and fmax take 2
    // and 3 from the second.
    const std::vector<Case> cases{
        {"disjoint aligned", aabb({0, 0, 0}, 1, 1, 1), aabb({2, 2, 2}, 1, 1, 1), aabb({0, 0, 0}, 3, 3, 3)},
        {"zero box counts as origin", BoundingBox{}, aabb({5, 5, 5}, 1, 1, 1), aabb({0, 0, 0}, 6, 6, 6)},
        {"NaN origin loses", aabb({kNaN, 0, 0}, 1, 1, 1), aabb({2, 0, 0}, 1, 1, 1), aabb({2, 0, 0}, 1, 1, 1)},
        {"parallel rotated keep their frame", rot_a, rot_b,
         BoundingBox{{0, 0, 0}, {5, 5, 0}, {-2, 2, 0}, {0, 0, 2}}},
    };
    for (const auto& c : cases) {
        const BoundingBox got = BoundingBox::union_of(c.a, c.b);
        const auto gv = got.vertices();
        const auto wv = c.want.vertices();
        // Comparing vertices index by index also checks the edge order. The tolerance is needed
        // because the rotated case goes through divisions by √2.
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(gv[i].x, wv[i].x, 1e-9) << c.name << " vertex " << i;
            EXPECT_NEAR(gv[i].y, wv[i].y, 1e-9) << c.name << " vertex " << i;
            EXPECT_NEAR(gv[i].z, wv[i].z, 1e-9) << c.name << " vertex " << i;
        }
    }
    // One box mirrored: no common frame, the aligned box of all sixteen vertices.
    const BoundingBox mirrored{{0, 0, 0}, {-1, -1, 0}, {-1, 1, 0}, {0, 0, 1}};
    // The first edges point in opposite directions, so the shared-frame path is refused. The
    // vertices reach from -2 to 1 in x and from -1 to 2 in y, hence edges of length 3.
    const BoundingBox got = BoundingBox::union_of(rot_a, mirrored);
    EXPECT_TRUE(got.is_axis_aligned());
    EXPECT_EQ(got.o, (Point{-2, -1, 0}));
    EXPECT_EQ(got.u, (Vec3{3, 0, 0}));
    EXPECT_EQ(got.v, (Vec3{0, 3, 0}));
}

TEST(BoundingBox, EnvelopeCoversAllEightVertices) {
    // Edges pointing in negative directions: the extent is not the diagonal
    // from o to the far corner alone.
    const BoundingBox b{{0, 0, 0}, {2, 0, 0}, {0, -3, 0}, {1, 0, 4}};
    EXPECT_EQ(b.envelope(), (MinMax{{0, -3, 0}, {3, 0, 4}}));
    // The corners (0,0), (1,1), (-1,1) and (0,2) put the x limits on two vertices that are neither
    // o nor the far corner.
    const BoundingBox skew{{0, 0, 0}, {1, 1, 0}, {-1, 1, 0}, {0, 0, 1}};
    EXPECT_EQ(skew.envelope(), (MinMax{{-1, 0, 0}, {1, 2, 1}}));
}

TEST(BoundingBox, EnlargedAndVertices) {
    // The zero third edge checks that enlarging leaves a flat box flat, with no NaN from
    // normalising it.
    const BoundingBox b{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}};
    const BoundingBox e = b.enlarged(1);
    EXPECT_EQ(e.o, (Point{-1, -1, 0}));
    EXPECT_EQ(e.u, (Vec3{4, 0, 0}));
    EXPECT_EQ(e.v, (Vec3{0, 4, 0}));
    EXPECT_EQ(e.w, (Vec3{0, 0, 0}));
    for (const auto& p : BoundingBox{}.vertices()) EXPECT_EQ(p, (Point{0, 0, 0}));
    EXPECT_EQ(aabb({1, 1, 1}, 1, 2, 3).vertices()[7], (Point{2, 3, 4}));
}

TEST(DebugForm, FloatsReadBackAndWholeNumbersKeepAPoint) {
    EXPECT_EQ(debug_float(1.0), "1.0");
    EXPECT_EQ(debug_float(-3.0), "-3.0");
    EXPECT_EQ(debug_float(0.1), "0.1");
    EXPECT_EQ(debug_float(1e-7), "1e-7");
    EXPECT_EQ(debug_float(kNaN), "NaN");
    // Negative zero keeps its sign, and the whole number still gets its ".0".
    EXPECT_EQ(debug_form(Point{1, 2.5, -0.0}), "Point { x: 1.0, y: 2.5, z: -0.0 }");
}
