/*
 * Checks the geometry helpers against small cases worked out by hand: segments, polygons and
 * triangles cut by half-spaces, points ordered by angle, fans built and lines thinned. Most tests
 * are tables: a local Case pairs an input with its expected result, and one loop runs the function
 * and compares, printing the row's text where it has one. Order counts in the results, so a ring
 * that starts at another corner or a segment with swapped ends is a different answer. The tests
 * share nothing but one NaN constant and can run in any order.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometryhelper/algorithms.hpp"
#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/clipping.hpp"
#include "tev_geometryhelper/polygon_halfspace.hpp"
#include "tev_geometryhelper/triangle.hpp"
#include "tev_helper/error.hpp"

namespace {

using tev_geometryhelper::checks::Point2D;
using tev_geometryhelper::clipping::HalfSpace;
using tev_geometryhelper::clipping::Segment;
using tev_geometryhelper::types::Point;
namespace seg = tev_geometryhelper::clipping::segment_halfspace;
namespace poly = tev_geometryhelper::polygon_halfspace;
using tev_geometryhelper::triangle::TriangleHalfspaceIntersection;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

TEST(SegmentHalfspace, IntersectDecidesInItsOrder) {
    // The first three numbers are the normal and the last is the offset, so the signed distance
    // here is x - 1: -1 at the origin and 1 at x = 2.
    const HalfSpace x1{1, 0, 0, -1};
    struct Case {
        Segment s;
        seg::Intersection expected;
    };
    // Rows cover both ends on one side, both on the plane, one on it, and a true crossing. The
    // expected value is a variant, so the kind of contact must match as well as the coordinates.
    // In the last row the distances are -1 and 1, so the crossing lies halfway, at x = 1.
    const Case cases[] = {
        {{{2, 0, 0}, {3, 0, 0}}, seg::NoContact{}},
        {{{1e-17, 0, 0}, {2e-17, 0, 0}}, seg::NoContact{}}, // both strictly one side, even when tiny
        {{{1, 0, 0}, {1, 5, 0}}, Segment{{1, 0, 0}, {1, 5, 0}}},
        {{{1, 0, 0}, {3, 0, 0}}, Point{1, 0, 0}},
        {{{0, 0, 0}, {1, 2, 0}}, Point{1, 2, 0}},
        {{{0, 0, 0}, {2, 0, 0}}, Point{1, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(seg::intersect(c.s, x1), c.expected);
    // Along a half-space that is not unit length: the crossing is unchanged.
    EXPECT_EQ(seg::intersect({{0, 0, 0}, {2, 0, 0}}, HalfSpace{4, 0, 0, -4}), seg::Intersection(Point{1, 0, 0}));
}

TEST(SegmentHalfspace, IntersectAtThePlaneTolerance) {
    // s(x) = x: the distances are the x coordinates themselves.
    const HalfSpace x0{1, 0, 0, 0};
    // This is 2^-52, the gap between 1.0 and the next double. An end at exactly this distance
    // still counts as on the plane.
    constexpr double eps = 2.220446049250313e-16;
    const double above_eps = std::nextafter(eps, 1.0); // 2.2204460492503136e-16
    // y and z differ from the other end's zeros so that an interpolated crossing would show: it
    // would move y slightly below 7, while returning the end itself keeps 7 and 8 exactly.
    const Point near_p{eps, 7, 8};
    struct Case {
        const char* what;
        Segment s;
        HalfSpace plane;
        seg::Intersection expected;
    };
    // Two ends within the tolerance give the whole segment, even when their signs differ. One such
    // end gives that end, and otherwise opposite signs give a computed crossing. In the row from z
    // = 1 to z = -3 the crossing is a quarter of the way along, so x = 4 / 4 = 1.
    const Case cases[] = {
        {"tiny distances of both signs", {{1e-17, 0, 0}, {-1e-17, 0, 0}}, x0,
         Segment{{1e-17, 0, 0}, {-1e-17, 0, 0}}},
        {"both exactly on the plane", {{0, 1, 0}, {0, 2, 0}}, x0, Segment{{0, 1, 0}, {0, 2, 0}}},
        {"start on the plane, end positive", {{0, 0.1, 0.3}, {5, 1, 1}}, x0, Point{0, 0.1, 0.3}},
        {"start on the plane, end negative", {{0, 0.1, 0.3}, {-5, 1, 1}}, x0, Point{0, 0.1, 0.3}},
        {"end on the plane, start negative", {{-5, 1, 1}, {0, 0.1, 0.3}}, x0, Point{0, 0.1, 0.3}},
        {"distance of exactly 2^-52 is on the plane", {near_p, {-1, 0, 0}}, x0, near_p},
        {"the next float above is not", {{above_eps, 0, 0}, {-1, 0, 0}}, x0, Point{0, 0, 0}},
        {"crossing reached from the end", {{0, 0, 1}, {4, 0, -3}}, HalfSpace{0, 0, 1, 0}, Point{1, 0, 0}},
        {"NaN start is never on the plane", {{kNotANumber, 0, 0}, {0, 3, 0}}, x0, Point{0, 3, 0}},
    };
    for (const auto& c : cases) {
        const auto got = seg::intersect(c.s, c.plane);
        EXPECT_EQ(got, c.expected) << c.what;
        // An end on the plane comes back bit for bit.
        if (const auto* p = std::get_if<Point>(&c.expected); p != nullptr && std::get_if<Point>(&got) != nullptr) {
            // Comparing doubles with == treats 0.0 and -0.0 as equal, but memcmp does not, so the
            // sign of a zero counts here. This runs for computed crossings too, not only for
            // returned ends.
            EXPECT_EQ(std::memcmp(p, std::get_if<Point>(&got), sizeof(Point)), 0) << c.what;
        }
    }
    // Swapping the ends of a segment that touches the plane gives the same point.
    const Segment touching{{0, 2, 2}, {-3, 1, 1}};
    EXPECT_EQ(seg::intersect(touching, x0), seg::intersect(Segment{touching.end, touching.start}, x0));
}

TEST(SegmentHalfspace, ClipKeepsTheInsidePart) {
    // The inside is where the signed distance is negative: x - 1 keeps x below 1, and the negated
    // plane, 1 - x, keeps x above 1.
    const HalfSpace below_x1{1, 0, 0, -1};
    const HalfSpace above_x1{-1, 0, 0, 1};
    struct Case {
        Segment s;
        std::vector<HalfSpace> planes;
        std::optional<Segment> expected;
    };
    // The kept part runs in the direction of the input. A segment that only touches the plane from
    // outside gives nullopt, not a segment of zero length. With two planes the cuts add up: 0..4
    // becomes 0..1 under the first and 0.5..1 under the second.
    const Case cases[] = {
        {{{0, 0, 0}, {2, 0, 0}}, {below_x1}, Segment{{0, 0, 0}, {1, 0, 0}}},
        {{{0, 0, 0}, {2, 0, 0}}, {above_x1}, Segment{{1, 0, 0}, {2, 0, 0}}},
        {{{2, 0, 0}, {0, 0, 0}}, {below_x1}, Segment{{1, 0, 0}, {0, 0, 0}}},
        {{{1, 0, 0}, {2, 0, 0}}, {below_x1}, std::nullopt}, // touches from outside
        {{{2, 0, 0}, {1, 0, 0}}, {below_x1}, std::nullopt},
        {{{0, 0, 0}, {1, 0, 0}}, {below_x1}, Segment{{0, 0, 0}, {1, 0, 0}}},
        {{{0, 0, 0}, {4, 0, 0}}, {below_x1, HalfSpace{-1, 0, 0, 0.5}}, Segment{{0.5, 0, 0}, {1, 0, 0}}},
        {{{0, 0, 0}, {4, 0, 0}}, {}, Segment{{0, 0, 0}, {4, 0, 0}}},
        {{{kNotANumber, 0, 0}, {5, 0, 0}}, {below_x1}, std::nullopt}, // NaN counts as outside
    };
    for (const auto& c : cases) EXPECT_EQ(seg::clip(c.s, c.planes), c.expected);
}

TEST(PolygonHalfspace, ClipCases) {
    const std::vector<Point> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    struct Case {
        const char* what;
        std::vector<Point> polygon;
        std::vector<HalfSpace> planes;
        std::vector<Point> expected;
    };
    // Corners must come in the exact ring order. With two planes, the first cut leaves (0,0),
    // (0.5,0), (0.5,1), (0,1). The second result starts at (0,0.5), the crossing on the closing
    // edge from the last corner back to the first, so that edge's output comes first.
    const Case cases[] = {
        {"half the square", square, {{1, 0, 0, -0.5}}, {{0, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0, 1, 0}}},
        {"every corner outside", square, {{1, 0, 0, 1}}, {}},
        {"no half-spaces", square, {}, square},
        {"all inside", square, {{1, 0, 0, -5}}, square},
        {"empty ring", {}, {{1, 0, 0, -0.5}}, {}},
        {"empty ring, no half-spaces", {}, {}, {}},
        {"two planes", square, {{1, 0, 0, -0.5}, {0, 1, 0, -0.5}}, {{0, 0.5, 0}, {0, 0, 0}, {0.5, 0, 0}, {0.5, 0.5, 0}}},
        {"corner on the plane, rest outside: a sliver of nothing", square, {{1, 0, 0, 0}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(poly::clip(c.polygon, c.planes), c.expected) << c.what;
}

TEST(TriangleHalfspace, ContactKinds) {
    const HalfSpace z0{0, 0, 1, 0};
    using T = TriangleHalfspaceIntersection;
    struct Case {
        const char* what;
        std::array<Point, 3> t;
        T expected;
    };
    // The results fit a count of distinct contact points over the three edges: none is Empty, one
    // a Point, two a Segment, three Coplanar. In the crossing row two edges run from z = -1 to z =
    // 1 and are cut at their middles, (0.5,0,0) and (0,0.5,0).
    const Case cases[] = {
        {"edge in the plane", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}}, {Segment{{0, 0, 0}, {1, 0, 0}}}},
        {"corner on the plane", {{{0, 0, 0}, {1, 0, 1}, {0, 1, 1}}}, {Point{0, 0, 0}}},
        {"corner a hair above, same side", {{{0, 0, 1e-17}, {1, 0, 1}, {0, 1, 1}}}, {T::Empty{}}},
        {"in the plane", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {T::Coplanar{}}},
        {"crossing", {{{0, 0, -1}, {1, 0, 1}, {0, 1, 1}}}, {Segment{{0.5, 0, 0}, {0, 0.5, 0}}}},
        {"apart", {{{0, 0, 1}, {1, 0, 1}, {0, 1, 2}}}, {T::Empty{}}},
        // A NaN corner makes a NaN contact on both its edges, and NaN points
        // never match one another: three distinct contact points.
        {"NaN corner", {{{0, 0, kNotANumber}, {0, 0, 1}, {1, 0, -1}}}, {T::Coplanar{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tev_geometryhelper::triangle::intersect_halfspace(c.t, z0), c.expected) << c.what;
    }
}

TEST(AngularOrder, PivotAndSort) {
    using tev_geometryhelper::checks::find_min_y_point_index;
    const std::vector<Point2D> three{{0, 1}, {5, 0}, {3, 0}};
    // Two points share the lowest y of 0; the earlier one wins, although the later has the smaller
    // x.
    EXPECT_EQ(find_min_y_point_index(three), 1u);
    EXPECT_EQ(find_min_y_point_index(std::vector<Point2D>{}), std::nullopt);
    // A NaN y is never lower than anything, and a y of exactly max() is not found either, as with
    // a strict comparison that starts from max().
    EXPECT_EQ(find_min_y_point_index(std::vector<Point2D>{{0, kNotANumber}, {0, std::numeric_limits<double>::max()}}),
              std::nullopt);

    struct Case {
        const char* what;
        std::vector<Point2D> in;
        std::vector<Point2D> out;
    };
    // The pivot, the lowest point, comes first wherever it stood in the input. Seen from (0,0),
    // (2,0) is at 0 degrees, (1,1) at 45 and (-1,0) at 180.
    const Case cases[] = {
        {"four around the lowest, one behind it", {{1, 1}, {0, 0}, {2, 0}, {-1, 0}}, {{0, 0}, {2, 0}, {1, 1}, {-1, 0}}},
        {"empty", {}, {}},
        {"equal angles by x", {{0, 0}, {2, 2}, {1, 1}}, {{0, 0}, {1, 1}, {2, 2}}},
        {"NaN points follow in input order",
         {{kNotANumber, 1}, {1, 1}, {0, kNotANumber}, {0, 0}, {2, 0}},
         {{0, 0}, {2, 0}, {1, 1}, {kNotANumber, 1}, {0, kNotANumber}}},
    };
    // NaN differs from itself, so a plain vector comparison would fail on the row with NaN points;
    // here two NaNs count as equal.
    auto same = [](const std::vector<Point2D>& a, const std::vector<Point2D>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto eq = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
            if (!eq(a[i].x, b[i].x) || !eq(a[i].y, b[i].y)) return false;
        }
        return true;
    };
    for (const auto& c : cases) EXPECT_TRUE(same(poly::sort_points_by_angle(c.in), c.out)) << c.what;

    // Longer than the insertion-sort limit: the same stable order.
    std::vector<Point2D> many;
    // Points on a circle of radius 3 round (5,5). Fifty steps of 0.37 radians go round almost
    // three times, so the input is far from sorted by angle.
    for (int i = 0; i < 50; ++i) many.push_back({std::cos(i * 0.37) * 3 + 5, std::sin(i * 0.37) * 3 + 5});
    const auto sorted = poly::sort_points_by_angle(many);
    ASSERT_EQ(sorted.size(), many.size());
    const Point2D pivot = sorted.front();
    // Starts below every angle, since the pivot measured against itself gives atan2(0, 0) = 0.
    double last = -1;
    for (const auto& p : sorted) {
        double a = std::atan2(p.y - pivot.y, p.x - pivot.x);
        // atan2 answers from -pi to pi; this moves negative angles into 0 to 2 pi so that they can
        // be compared in one rising order.
        if (a < 0) a += 2 * M_PI;
        EXPECT_GE(a, last);
        last = a;
    }
}

TEST(FanTriangles, OneTrianglePerWindow) {
    const Point anchor{9, 9, 9};
    const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    // Three points in windows of two give 3 - 2 + 1 = 2 triangles, each led by the anchor. One
    // point fills no window and gives none, while a window of one is refused with an exception.
    const auto fan = poly::fan_triangles(pts, 2, anchor);
    ASSERT_EQ(fan.size(), 2u);
    EXPECT_EQ(fan[1], (poly::Triangle{anchor, pts[1], pts[2]}));
    EXPECT_TRUE(poly::fan_triangles(std::vector<Point>{pts[0]}, 2, anchor).empty());
    EXPECT_THROW(poly::fan_triangles(pts, 1, anchor), tev_helper::InvariantError);
}

TEST(DouglasPeucker, Cases) {
    using tev_geometryhelper::algorithms::douglas_peucker;
    const std::vector<Point> three{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::vector<Point> collinear{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const std::vector<Point> zig{{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0.05, 0}, {4, 0, 0}};
    struct Case {
        const char* what;
        std::vector<Point> in;
        double tolerance;
        std::vector<Point> out;
    };
    // For the small bump at tolerance 0.1, the peak (1,1) is 1 away from the line between the ends
    // and is kept. Then (2,0) is about 0.63 from the line (1,1)-(4,0) and is kept, and (3,0.05) is
    // only 0.05 from the last piece and goes. In the closed ring the ends coincide, so (1,1) is
    // measured to that point: 1.41, above 1.2.
    const Case cases[] = {
        {"three points unchanged", three, 0.5, three},
        {"three points unchanged at any tolerance", three, 100, three},
        {"four collinear: the ends", collinear, 0.5, {collinear.front(), collinear.back()}},
        {"negative tolerance: input", collinear, -1, collinear},
        {"NaN tolerance: input", collinear, kNotANumber, collinear},
        {"zero tolerance keeps every bend", zig, 0, zig},
        {"small bump dropped, peak kept", zig, 0.1, {zig[0], zig[1], zig[2], zig[4]}},
        {"everything within tolerance", zig, 2, {zig[0], zig[4]}},
        {"closed ring: distance to the first point", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}}, 1.2,
         {{0, 0, 0}, {1, 1, 0}, {0, 0, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(douglas_peucker(c.in, c.tolerance), c.out) << c.what;

    // A long bent line: every point kept, no matter how deep the splits go.
    std::vector<Point> spiral;
    // The points lie on the parabola y = x * x / 1000, so none is on a chord between two others.
    // The cast comes before the product because i * i would overflow a 32-bit int.
    for (int i = 0; i < 200000; ++i) spiral.push_back({static_cast<double>(i), static_cast<double>(i) * i * 1e-3, 0});
    EXPECT_EQ(douglas_peucker(spiral, 0).size(), spiral.size());
}

} // namespace
