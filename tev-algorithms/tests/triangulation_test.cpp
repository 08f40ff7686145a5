/*
 * Checks ring triangulation from the outside in: plane choice, clean-up of the ring, insertion of
 * segments into the trapezoid map, and cutting of monotone chains into triangles. Small tables
 * with hand-computed answers cover single steps, and random rings cover the whole path from points
 * to triangles. Those rings are compared with GEOS by area and pinned by digests. random_ring and
 * run are shared by the GEOS and digest tests, which use the same seeds and so see the same rings.
 * A change to the draws in random_ring, or to their order, therefore moves the recorded digests
 * too.
 */
#include <tev_algorithms/triangulation.hpp>
#include <tev_algorithms/triangulation/plane_selection.hpp>
#include <tev_algorithms/triangulation/subtrapezoids.hpp>
#include <tev_algorithms/triangulation/trapezoids.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>

#include <geos_c.h>
#include <gtest/gtest.h>

#include <tev_helper/log.hpp>

#include "../bench/star.hpp"

namespace triangulation_test {
namespace {

using namespace tev_algorithms::triangulation;
namespace ps = tev_algorithms::triangulation::plane_selection;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const ProjectionPlane kXY{Axis::X, Axis::Y};
const ProjectionPlane kXZ{Axis::X, Axis::Z};
const ProjectionPlane kYZ{Axis::Y, Axis::Z};

// The constant z leaves (X, Y) as the one projection with any area; the other two planes see these
// points on a line.
std::vector<Point> flat(std::initializer_list<std::pair<double, double>> xy) {
    std::vector<Point> out;
    for (const auto& [x, y] : xy) out.push_back(Point{x, y, 0.0});
    return out;
}

// The generator is built anew from the ring on each call, so two runs on the same points start
// from the same state. Tests that want another state call triangulate_raw with their own
// generator.
std::expected<std::vector<Triangle>, Failure> run(const std::vector<Point>& points,
                                                  const PlaneRule& rule = PlaneRule::any()) {
    Generator g = generator_for_ring(points);
    return triangulate_raw(points, rule, g);
}

double along(const Point& p, Axis axis) { return axis == Axis::X ? p.x : axis == Axis::Y ? p.y : p.z; }

// Twice the signed area in the projection plane (a, b).
double twice_area_in(const std::vector<Point>& p, const Triangle& t, ProjectionPlane plane) {
    // Corner q is the origin: the result is (p - q) × (r - q), positive when q, p, r run
    // counterclockwise with plane.first to the right and plane.second up. For q = (0, 0), p = (1,
    // 0), r = (0, 1) it is 1 in (X, Y) and -1 in (Y, X), so the axis order of the plane matters as
    // much as its axes.
    auto a = [&](VertexIdx v) { return along(p[v], plane.first); };
    auto b = [&](VertexIdx v) { return along(p[v], plane.second); };
    return (a(t.p) - a(t.q)) * (b(t.r) - b(t.q)) - (a(t.r) - a(t.q)) * (b(t.p) - b(t.q));
}

// The sign here refers to the fixed order x, y. Triangles made in the swapped plane (Y, X) come
// out negative, so a caller summing areas has to take the absolute value.
double twice_area_xy(const std::vector<Point>& p, const Triangle& t) {
    return (p[t.p].x - p[t.q].x) * (p[t.r].y - p[t.q].y) - (p[t.r].x - p[t.q].x) * (p[t.p].y - p[t.q].y);
}

// Shoelace sum with the last point joined to the first. A repeated closing point adds a zero term,
// and the absolute value makes clockwise and counterclockwise rings equal, so the rings of the
// tables can be passed as they stand.
double ring_area_xy(const std::vector<Point>& p) {
    double s = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Point& a = p[i];
        const Point& b = p[(i + 1) % p.size()];
        s += a.x * b.y - b.x * a.y;
    }
    return std::fabs(s) * 0.5;
}

// A triangle as the set of its corner points: independent of the
// numbering of the ring and of the corner rotation.
using PointTriangle = std::multiset<std::tuple<double, double, double>>;
// Coordinates are compared exactly, without a tolerance. That works when both rings hold copies of
// the same points; NaN coordinates must stay out, as they have no place in the ordering of a set.
std::multiset<PointTriangle> by_points(const std::vector<Point>& pts, const std::vector<Triangle>& tris) {
    std::multiset<PointTriangle> out;
    for (const Triangle& t : tris) {
        PointTriangle s;
        for (VertexIdx v : {t.q, t.p, t.r}) s.insert({pts[v].x, pts[v].y, pts[v].z});
        out.insert(s);
    }
    return out;
}

// The numeric values are pinned beside the texts, so reordering the enumerators fails here even
// when every message stays the same.
TEST(TriangulationError, DisplayTextsAndWrapping) {
    const struct {
        TriangulationError e;
        std::uint8_t value;
        const char* text;
    } cases[] = {
        {TriangulationError::NanEncountered, 0, "Encountered NaNs"},
        {TriangulationError::RepeatVertices, 1, "Repeat vertices are not supported"},
        {TriangulationError::TooFewVertices, 2, "A polygon has at least 3 vertices"},
        {TriangulationError::SegmentsMustIntersect, 3, "Two segments must have intersected"},
        {TriangulationError::NotClosed, 4, "The polygon may not have been closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.e), c.value);
        EXPECT_EQ(display_text(c.e), c.text);
        const auto error = to_error(Failure{c.e});
        EXPECT_EQ(error.message(), c.text);
        ASSERT_NE(error.cause_as<TriangulationError>(), nullptr);
        EXPECT_EQ(*error.cause_as<TriangulationError>(), c.e);
    }
    // A failure without an error code carries its own text. It must turn into a BrokenInvariant
    // cause, so that callers can tell an internal fault from a bad ring.
    const auto broken = to_error(Failure{{}, "towards & vertex must be different"});
    EXPECT_EQ(broken.message(), "towards & vertex must be different");
    EXPECT_EQ(broken.cause_as<TriangulationError>(), nullptr);
    EXPECT_NE(broken.cause_as<BrokenInvariant>(), nullptr);
}

TEST(PlaneSelection, ChoiceAndAxisOrder) {
    // Vertical ring x = 5, no vertex at the mean height (z mean 1.5).
    const std::vector<Point> vertical{{5, 0, 0}, {5, 4, 0}, {5, 4, 3}, {5, 0, 3}, {5, -1, 1}};
    // Horizontal ring without a vertex at the mean x or y.
    const std::vector<Point> horizontal{{0, 0, 2}, {3, 0.5, 2}, {3.5, 2, 2}, {0.2, 2.5, 2}};
    const std::vector<Point> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Spread in y larger than in x: the axes swap in (X, Y).
    const std::vector<Point> tall{{0, 0, 0}, {1, 0, 0}, {1, 9, 0}, {0, 9, 0}};
    // One vertex right on the centroid of the (X, Y) projection.
    const std::vector<Point> centred{{-1, -1, 0}, {1, -1, 0.5}, {0, 0, 3}, {1, 1, 0}, {-1, 1, 0.5}};
    // The second axis of a result is the sweep axis, the one with the larger spread. The vertical
    // ring spans 5 in y and 3 in z, which gives (Z, Y); the horizontal one spans 3.5 in x and 2.5
    // in y, which gives (Y, X). With equal spreads the order (X, Y) stays.
    const struct {
        const char* name;
        std::vector<Point> points;
        PlaneRule rule;
        ProjectionPlane want;
    } cases[] = {
        {"vertical ring, (X, Y) excluded: (Y, Z), sweep along y", vertical, PlaneRule::excluding({kXY}),
         ProjectionPlane{Axis::Z, Axis::Y}},
        {"horizontal ring: (X, Y), sweep along the wider x", horizontal, PlaneRule::any(),
         ProjectionPlane{Axis::Y, Axis::X}},
        {"square, equal spreads", square, PlaneRule::any(), kXY},
        {"tall rectangle: sweep along the larger spread", tall, PlaneRule::any(), kXY},
        {"excluded planes never chosen", horizontal, PlaneRule::excluding({kXY, kXZ}),
         ProjectionPlane{Axis::Z, Axis::Y}},
        {"tall rectangle, (Y, Z) named: still ordered by spread", tall, PlaneRule::named(kYZ),
         ProjectionPlane{Axis::Z, Axis::Y}},
        {"named (X, Y) wins over a better-looking plane", vertical, PlaneRule::named(kXY), kXY},
        {"vertex on the centroid keeps (X, Y) in the running", centred, PlaneRule::any(), kXY},
    };
    for (const auto& c : cases) {
        const auto got = ps::select_plane(c.points, c.rule);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    EXPECT_EQ(ps::select_plane(std::vector<Point>{{0, 0, 0}, {1, 1, 1}}, PlaneRule::any()).error(),
              Failure{TriangulationError::TooFewVertices});
    // With all three planes excluded nothing is left to choose from. This is reported as a failure
    // with text and no error code, unlike the short ring above.
    EXPECT_EQ(ps::select_plane(square, PlaneRule::excluding({kXY, kXZ, kYZ})).error(),
              (Failure{{}, "The length is 3"}));
}

TEST(PlaneSelection, Scores) {
    const std::vector<Point> vertical{{5, 0, 0}, {5, 4, 0}, {5, 4, 3}, {5, 0, 3}, {5, -1, 1}};
    const auto s = ps::plane_scores(vertical);
    // A score of 1 marks a projection that has collapsed to a line, and lower scores are better.
    // The ring has x = 5 throughout, so (X, Z) loses its area while (Y, Z) stays below 1.
    EXPECT_NEAR(s.score[1], 1.0, 1e-12); // (X, Z): all on the line x = 5
    EXPECT_LT(s.score[2], 1.0);
    // A vertex on the centroid adds nothing instead of making the score NaN.
    const std::vector<Point> centred{{-1, -1, 0}, {1, -1, 0}, {0, 0, 0}, {1, 1, 0}, {-1, 1, 0}};
    // The centroid is (0, 0) and the third vertex lies on it, so it has no direction from there.
    // The four corners lie evenly around the centroid and balance out to 0.
    const auto c = ps::plane_scores(centred);
    EXPECT_FALSE(std::isnan(c.score[0]));
    EXPECT_NEAR(c.score[0], 0.0, 1e-12);
}

TEST(Triangulate, SmallRings) {
    // A ring of n distinct vertices gives n - 2 triangles, so the five points of the closed square
    // count as four and give 2. The areas are worked by hand: a notch takes 0.5 · 1 · 1 from 4 · 6
    // and leaves 23.5, and the comb is a 5 · 1 base plus three teeth of 1 · 2, which makes 11.
    const struct {
        const char* name;
        std::vector<Point> points;
        std::size_t triangles;
        double area;
    } cases[] = {
        {"triangle", flat({{0, 0}, {2, 0}, {0, 2}}), 1, 2.0},
        {"square", flat({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), 2, 1.0},
        {"convex hexagon", flat({{2, 0}, {1, 1.7}, {-1, 1.7}, {-2, 0}, {-1, -1.7}, {1, -1.7}}), 4, 10.2},
        {"clockwise square", flat({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), 2, 1.0},
        {"closing point repeated", flat({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}), 2, 1.0},
        {"notch cut from below", flat({{0, 0}, {1.5, 0}, {2, 1}, {2.5, 0}, {4, 0}, {4, 6}, {0, 6}}), 5, 23.5},
        {"notch cut from above", flat({{0, 0}, {4, 0}, {4, 6}, {2.5, 6}, {2, 5}, {1.5, 6}, {0, 6}}), 5, 23.5},
        // Four vertices in a row on y = 1: none of them may give a sliver.
        {"comb", flat({{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}),
         10, 11.0},
        {"reflex vertex that turns convex after a clip",
         flat({{0.34, 0.01}, {1.13, 0.16}, {0.47, 0.42}, {-0.18, 0.24}, {-0.77, 0.73}, {0.19, -1.15}}), 4, 0.912},
    };
    for (const auto& c : cases) {
        const auto got = run(c.points);
        ASSERT_TRUE(got) << c.name << ": " << to_error(got.error()).message();
        EXPECT_EQ(got->size(), c.triangles) << c.name;
        // The orientation check needs the plane the triangulation used, so it is selected again
        // under the same rule that run applies by default. Measured in plain (X, Y), triangles
        // from a ring wider in x would look clockwise.
        const auto plane = ps::select_plane(c.points, PlaneRule::any());
        ASSERT_TRUE(plane);
        double area = 0.0;
        for (const Triangle& t : *got) {
            // The limit applies to twice the area, the same measure and the same 1e-9 that the
            // mountain tests use for slivers.
            EXPECT_GE(twice_area_in(c.points, t, *plane), 1e-9) << c.name << ": counterclockwise, not a sliver";
            // Corners index the caller's points, not the cleaned ring, so the bound is the size of
            // the input with any repeated points included.
            EXPECT_LT(std::max({t.q, t.p, t.r}), c.points.size()) << c.name;
            area += twice_area_in(c.points, t, *plane) * 0.5;
        }
        EXPECT_NEAR(area, c.area, 1e-9) << c.name;
        EXPECT_NEAR(area, ring_area_xy(c.points), 1e-9) << c.name;
    }
}

TEST(Triangulate, Failures) {
    // The last ring moves in steps of 6e-10, each under the 1e-9 limit, yet its ends are 1.8e-9
    // apart. It is expected to fail with RepeatVertices, while points that coincide exactly give
    // TooFewVertices.
    const struct {
        const char* name;
        std::vector<Point> points;
        Failure want;
    } cases[] = {
        {"two points", flat({{0, 0}, {1, 0}}), Failure{TriangulationError::TooFewVertices}},
        {"two points and the closing one", flat({{0, 0}, {1, 0}, {0, 0}}), Failure{TriangulationError::TooFewVertices}},
        {"all coincident", flat({{1, 1}, {1, 1}, {1, 1}, {1, 1}}), Failure{TriangulationError::TooFewVertices}},
        {"NaN on a projected axis", flat({{0, 0}, {1, 0}, {kNan, 1}, {0, 1}}),
         Failure{TriangulationError::NanEncountered}},
        {"ring collapsed to one far-drifting run", flat({{0, 0}, {6e-10, 0}, {12e-10, 0}, {18e-10, 0}}),
         Failure{TriangulationError::RepeatVertices}},
    };
    for (const auto& c : cases) {
        // Naming the plane keeps plane selection from moving a degenerate or NaN ring to other
        // axes, so each case reaches the fault it is meant for.
        const auto got = run(c.points, PlaneRule::named(kXY));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name << ": " << to_error(got.error()).message();
    }
}

TEST(Triangulate, CleanUpKeepsTheLaterOfNearPoints) {
    // Points 1 and 2 are closer than 1e-9: only 2 may appear.
    const auto pts = flat({{0, 0}, {1, 0}, {1 + 4e-10, 4e-10}, {1, 1}, {0, 1}});
    // The gap between points 1 and 2 is about 5.7e-10. The result holds indices into pts, so the
    // numbering has a hole at 1 and does not close up.
    EXPECT_EQ(ring_vertices(pts, pts.size(), kXY), (std::vector<VertexIdx>{0, 2, 3, 4}));
    const auto got = run(pts);
    ASSERT_TRUE(got);
    for (const Triangle& t : *got) EXPECT_TRUE(t.q != 1 && t.p != 1 && t.r != 1);
    // A last point within 1e-9 of the first is dropped by the clean-up; a
    // chained drifting run collapses as a whole.
    const auto closing = flat({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {5e-10, 0}});
    // At the seam the rule turns round: index 4 is the later point, but it goes and index 0 stays
    // as the start of the ring.
    EXPECT_EQ(ring_vertices(closing, closing.size(), kXY), (std::vector<VertexIdx>{0, 1, 2, 3}));
    const auto drift = flat({{0, 0}, {1, 0}, {1, 1}, {1 + 8e-10, 1}, {1 + 16e-10, 1}, {0, 1}});
    // Points 2, 3 and 4 are 8e-10 apart from one to the next, while 2 and 4 are 1.6e-9 apart. Only
    // 4 survives, so nearness is judged between neighbours and not against the start of the run.
    EXPECT_EQ(ring_vertices(drift, drift.size(), kXY), (std::vector<VertexIdx>{0, 1, 4, 5}));
}

TEST(Triangulate, NanOffThePlaneIsNeverRead) {
    // All z values are NaN and the named plane leaves z out. The same value on a projected axis is
    // an error, as the failure table shows.
    std::vector<Point> pts{{0, 0, kNan}, {1, 0, kNan}, {1, 1, kNan}, {0, 1, kNan}};
    const auto got = run(pts, PlaneRule::named(kXY));
    ASSERT_TRUE(got) << to_error(got.error()).message();
    EXPECT_EQ(got->size(), 2U);
}

TEST(Triangulate, SameRingSameListAndRotationSameTriangles) {
    const auto ring = flat({{0, 0}, {1.5, 0}, {2, 1}, {2.5, 0}, {4, 0}, {4, 6}, {3, 3}, {2, 6}, {0, 6}, {1, 3}});
    const auto first = run(ring);
    const auto second = run(ring);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Moving the start by three renumbers every vertex: old index 3 becomes 0. Index triples of
    // the two runs can't be compared, hence the comparison by points.
    std::vector<Point> rotated(ring.begin() + 3, ring.end());
    rotated.insert(rotated.end(), ring.begin(), ring.begin() + 3);
    const auto turned = run(rotated);
    ASSERT_TRUE(turned);
    EXPECT_EQ(by_points(ring, *first), by_points(rotated, *turned));
    // Other generator states change at most the order of the triangles.
    for (std::uint64_t seed : {1ULL, 2ULL, 99ULL}) {
        Generator g(seed);
        const auto other = triangulate_raw(ring, PlaneRule::any(), g);
        ASSERT_TRUE(other);
        // The multisets forget the order of the triangles but keep q, p, r in place. Another
        // generator state may therefore not even rotate the corners of a triangle.
        std::multiset<std::tuple<VertexIdx, VertexIdx, VertexIdx>> a, b;
        for (const Triangle& t : *first) a.insert({t.q, t.p, t.r});
        for (const Triangle& t : *other) b.insert({t.q, t.p, t.r});
        EXPECT_EQ(a, b) << "seed " << seed;
    }
}

TEST(Triangulate, NamedPlaneForVerticalAndMapPolygons) {
    // A map polygon with height: (X, Y) named, even though it leans steeply.
    const std::vector<Point> leaning{{0, 0, 0}, {4, 0, 40}, {4, 1, 40}, {0, 1, 0}};
    const auto got = run(leaning, PlaneRule::named(kXY));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2U);
    // A curtain in x = 2, excluded (X, Y): projected onto (Y, Z).
    const std::vector<Point> curtain{{2, 0, 0}, {2, 3, 0}, {2, 3, 2}, {2, 0, 2}};
    // Since x is 2 at each point, (X, Z) shows a line as well, which leaves (Y, Z) with its 3 by 2
    // rectangle as the usable plane.
    const auto wall = run(curtain, PlaneRule::excluding({kXY}));
    ASSERT_TRUE(wall);
    EXPECT_EQ(wall->size(), 2U);
    // The same curtain with (X, Y) named collapses: all points on a line.
    EXPECT_FALSE(run(curtain, PlaneRule::named(kXY)));
}


// --- decomposition ---

Projected projected(std::initializer_list<std::pair<double, double>> ab) {
    // Fills the projected coordinates directly and so bypasses plane selection and clean-up. The
    // first number of a pair is a, the second is b, the sweep direction in which vertices are
    // ordered first.
    Projected p;
    for (const auto& [a, b] : ab) {
        p.a.push_back(a);
        p.b.push_back(b);
    }
    return p;
}

TEST(Decomposition, VertexAndSegmentOrder) {
    const Projected p = projected({{0, 0}, {1, 0}, {0, 1}, {kNan, 0}, {0, kNan}, {0, 0}});
    const struct {
        VertexIdx a, b;
        std::optional<Ordering> want; // none: NaN
    } vertex_cases[] = {
        {0, 2, Ordering::Less}, {2, 0, Ordering::Greater}, {0, 1, Ordering::Less}, // same b: by a
        {0, 5, Ordering::Equal}, {0, 3, std::nullopt},     {0, 4, std::nullopt},
        {2, 3, Ordering::Greater}, // b decides before the NaN a is read
    };
    for (const auto& c : vertex_cases) {
        const auto got = p.compare_vertices(c.a, c.b);
        if (c.want) {
            ASSERT_TRUE(got) << c.a << " vs " << c.b;
            EXPECT_EQ(*got, *c.want) << c.a << " vs " << c.b;
        } else {
            EXPECT_EQ(got.error(), Failure{TriangulationError::NanEncountered});
        }
    }
    // Two segments from a shared lower end (0,0): the shared end never decides.
    const Projected s = projected({{0, 0}, {-1, 2}, {1, 2}, {0, 4}, {2, 0}, {-2, 4}, {0.5, 1}});
    // Less means further to the left, at smaller a. Point 6 lies halfway along 0-2, so 0-6 and 0-2
    // count as equal. In the crossing case 4-5 is 2 to the right of 0-3 at b = 0 and 2 to the left
    // at b = 4; the two differences are equally large, and the expected Less follows the upper
    // end.
    const struct {
        VertexIdx s0, s1, t0, t1;
        Ordering want;
    } segment_cases[] = {
        {0, 1, 0, 2, Ordering::Less},
        {0, 2, 0, 1, Ordering::Greater},
        {0, 3, 0, 3, Ordering::Equal},
        {2, 0, 0, 1, Ordering::Greater}, // endpoints given upside down
        {0, 6, 0, 2, Ordering::Equal},   // overlapping along a common stretch
        {4, 5, 0, 3, Ordering::Less},    // crossing: the larger end difference decides
    };
    for (const auto& c : segment_cases) {
        const auto got = s.compare_segments(c.s0, c.s1, c.t0, c.t1);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.s0 << "-" << c.s1 << " vs " << c.t0 << "-" << c.t1;
    }
}

TEST(Decomposition, OneSegmentGivesFourTrapezoids) {
    const std::vector<VertexIdx> ring{0, 1};
    TrapezoidMap map(projected({{0, 0}, {1, 2}}), ring, 2);
    // The upper end is given first on purpose. The map stores the segment from its lower to its
    // upper end, so the checks below look for Segment{0, 1}.
    ASSERT_TRUE(map.insert_segment(1, 0));
    ASSERT_EQ(map.trapezoids().size(), 4U);
    int below = 0, above = 0, beside = 0;
    for (const Trapezoid& t : map.trapezoids()) {
        if (t.top == 0 && t.bottom == kNone) ++below;
        if (t.bottom == 1 && t.top == kNone) ++above;
        if (t.bottom == 0 && t.top == 1) {
            ++beside;
            // The segment must bound each middle trapezoid on exactly one side: as the right side
            // of the one to its left and as the left side of the one to its right. Both or neither
            // would mean a wrong split.
            EXPECT_TRUE((t.left == Segment{0, 1}) != (t.right == Segment{0, 1}));
        }
    }
    EXPECT_EQ(below, 1);
    EXPECT_EQ(above, 1);
    EXPECT_EQ(beside, 2);
    EXPECT_EQ(map.vertex(0).status, VertexStatus::Added);
    EXPECT_EQ(map.vertex(0).above.len, 2);
    EXPECT_EQ(map.vertex(1).below.len, 2);
    // A start piece needs a vertex where two segments meet from below. Vertex 1 has one such
    // segment, so there is none yet.
    EXPECT_FALSE(map.start_piece());
}

TEST(Decomposition, WedgeBelowATopVertexIsTheStartPiece) {
    // Triangle (0,0) (2,1) (1,3): vertex 2 has two segments from below.
    const std::vector<VertexIdx> ring{0, 1, 2};
    TrapezoidMap map(projected({{0, 0}, {2, 1}, {1, 3}}), ring, 3);
    // Both segments end at vertex 2 from below, which is enough to form the wedge; the third edge
    // of the triangle isn't needed for the start piece.
    ASSERT_TRUE(map.insert_segment(0, 2));
    ASSERT_TRUE(map.insert_segment(1, 2));
    ASSERT_TRUE(map.start_piece());
    const auto [vertex, wedge] = *map.start_piece();
    EXPECT_EQ(vertex, 2U);
    const Trapezoid& w = map.trapezoid(wedge);
    EXPECT_EQ(w.top, 2U);
    EXPECT_TRUE(w.above.empty());
    // The wedge touches vertex 2 in a single point. It names the vertex as its top and has nothing
    // above it, while the vertex lists just the two outer trapezoids as below. Code that walks
    // down from a vertex's list will not reach the wedge, which is why start_piece reports it.
    EXPECT_EQ(map.vertex(2).below.len, 2);
    for (std::uint16_t i = 0; i < map.vertex(2).below.len; ++i) EXPECT_NE(map.vertex(2).below[i], wedge);
}

TEST(Decomposition, InsertionFaults) {
    // The same segment twice, and an edge that would cross one already in.
    {
        const std::vector<VertexIdx> ring{0, 1};
        TrapezoidMap map(projected({{0, 0}, {1, 2}}), ring, 2);
        ASSERT_TRUE(map.insert_segment(0, 1));
        // Reversing the ends doesn't hide the repetition, because the order of the two arguments
        // has no influence on the stored segment.
        EXPECT_EQ(map.insert_segment(1, 0).error(), Failure{TriangulationError::RepeatVertices});
    }
    {
        // Vertices 0 and 1 have different indices but the same coordinates, so neither is the
        // lower end and no segment can be made of them.
        const std::vector<VertexIdx> ring{0, 1, 2};
        TrapezoidMap map(projected({{0, 0}, {0, 0}, {1, 1}}), ring, 3);
        EXPECT_EQ(map.insert_segment(0, 1).error(), Failure{TriangulationError::RepeatVertices});
    }
}

TEST(ReplaceAdjacency, Table) {
    // Replacing 7 by (1, 2) in (7, 8) would give the row 1, 2, 8. A list holds two here, so the
    // outer entries stay and the middle one, 2, is handed back; in (8, 7) the row is 8, 1, 2 and 1
    // comes back. The leftover is the trapezoid that meets the vertex in one point, as the wedge
    // does.
    const struct {
        Adjacency list;
        Adjacency replacement;
        Adjacency want;
        std::optional<TrapezoidIdx> leftover;
    } cases[] = {
        {Adjacency::of(7), Adjacency::of(1, 2), Adjacency::of(1, 2), std::nullopt},
        {Adjacency::of(7, 8), Adjacency::of(1, 2), Adjacency::of(1, 8), 2},
        {Adjacency::of(8, 7), Adjacency::of(1, 2), Adjacency::of(8, 2), 1},
        {Adjacency::of(8, 7), Adjacency::of(3), Adjacency::of(8, 3), std::nullopt},
    };
    for (const auto& c : cases) {
        // The call edits the list in place, so it works on a copy and the table entry stays
        // intact.
        Adjacency list = c.list;
        const auto got = replace_adjacency(list, 7, c.replacement);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.leftover);
        EXPECT_EQ(list, c.want);
    }
    Adjacency empty;
    EXPECT_EQ(replace_adjacency(empty, 7, Adjacency::of(1)).error(),
              (Failure{{}, "empty adjacencies should never happen"}));
    Adjacency one = Adjacency::of(7);
    EXPECT_EQ(replace_adjacency(one, 7, Adjacency{}).error(), (Failure{{}, "replacement shouldn't be empty"}));
}

// --- monotone pieces ---

TEST(Mountains, FanAndSlivers) {
    const Projected p = projected({{0, 0}, {1, 0.2}, {1.2, 1}, {1, 2}, {0, 3}, {0.5, 1.5}, {2, 1}, {4e-10, 1.5},
                                   {0, 1}, {0, 2}});
    // In the last case twice the area of (0, 5, 6) is -2.5, so 5 has to wait. The triangles (5, 6,
    // 3) and (5, 3, 4) come to 1 each, and then (0, 5, 4) to 1.5, which lets 5 be cut off at last.
    // A chain runs along b, and its first and last vertex are the ends of the long edge.
    const struct {
        const char* name;
        std::vector<VertexIdx> chain;
        std::vector<Triangle> want;
    } cases[] = {
        {"triangle", {0, 1, 4}, {{0, 1, 4}}},
        {"convex chain: fan around the first vertex", {0, 1, 2, 3, 4}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {"collinear middle vertex dropped", {8, 0, 9}, {}},
        // Twice the area of (0, 7, 4): 4e-10 * 3 = 1.2e-9 ≥ 1e-9: kept.
        {"thin but above the sliver limit", {0, 7, 4}, {{0, 7, 4}}},
        // 5 waits as reflex; after (5, 6, 3) and (5, 3, 4) it is convex
        // against (0, 4) and goes last.
        {"waiting vertex looked at again", {0, 5, 6, 3, 4}, {{5, 6, 3}, {5, 3, 4}, {0, 5, 4}}},
    };
    for (const auto& c : cases) {
        std::vector<VertexIdx> reflex;
        std::vector<Triangle> out;
        triangulate_mountain(p, c.chain, reflex, out);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(Mountains, LeftoverReflexVertexIsDroppedAndLogged) {
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
    auto previous = tev_helper::log::set_sink(sink);
    // Vertex 1 bulges to the wrong side: twice the area of (0, 1, 2) is -2, and no neighbour can
    // be cut off to change that. The vertex is left out with a log line and not treated as an
    // error.
    const Projected p = projected({{0, 0}, {-1, 1}, {0, 2}});
    const std::vector<VertexIdx> chain{0, 1, 2};
    std::vector<VertexIdx> reflex;
    std::vector<Triangle> out;
    triangulate_mountain(p, chain, reflex, out);
    // The former sink goes back before the checks run, so their output and later tests don't end
    // up in the capture. The captured lines stay readable through the local pointer.
    tev_helper::log::set_sink(previous);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sink->lines(tev_helper::log::Level::Info),
              (std::vector<std::string>{
                  "tev_algorithms::triangulation: Dropped vertex VertexIdx(1) in triangulating a subpolygon"}));
}

TEST(Mountains, SubtrapezoidSplit) {
    // Triangle ring (0,0) (2,1) (1,3): the trapezoid below vertex 1 has its
    // bottom at the lower end of both sides and its top on the right side:
    // one whole piece.
    const std::vector<VertexIdx> ring{0, 1, 2};
    TrapezoidMap map(projected({{0, 0}, {2, 1}, {1, 3}}), ring, 3);
    ASSERT_TRUE(map.insert_segment(0, 1));
    ASSERT_TRUE(map.insert_segment(1, 2));
    // All three edges must be in before the map is cut into mountains; until then its trapezoids
    // don't yet describe the inside of the ring.
    ASSERT_TRUE(map.insert_segment(2, 0));
    int whole = 0;
    for (TrapezoidIdx t = 0; t < map.trapezoids().size(); ++t) {
        const auto parts = subtrapezoids(map, t);
        ASSERT_TRUE(parts);
        if (parts->len == 1) {
            ++whole;
            EXPECT_FALSE(parts->items[0].side);
        }
        if (parts->len == 2) {
            EXPECT_EQ(parts->items[0].side, Side::Left);
            EXPECT_EQ(parts->items[1].side, Side::Right);
        }
    }
    // The level line through vertex 1 cuts the triangle into a lower and an upper trapezoid, each
    // one whole piece. Both lie along the edge 0-2, so together they make one chain 0, 1, 2 and a
    // single triangle.
    EXPECT_EQ(whole, 2);
    std::vector<Triangle> out;
    ASSERT_TRUE(triangulate_mountains(map, out));
    EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}}));
}

// --- independent check with GEOS ---

class Geos {
public:
    Geos() : h_(GEOS_init_r()) {}
    ~Geos() { GEOS_finish_r(h_); }
    // The object owns the GEOS context; a copy would finish the same handle twice.
    Geos(const Geos&) = delete;
    Geos& operator=(const Geos&) = delete;

    // Takes an open, non-empty ring and repeats its first point at the end, as GEOS requires of a
    // linear ring. The sequence passes to the ring and the ring to the polygon, so the caller has
    // just the polygon to destroy, and must do so before this object goes away.
    GEOSGeometry* polygon(const std::vector<std::pair<double, double>>& ring) const {
        GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h_, static_cast<unsigned>(ring.size() + 1), 2);
        for (std::size_t i = 0; i <= ring.size(); ++i) {
            const auto& [x, y] = ring[i % ring.size()];
            GEOSCoordSeq_setXY_r(h_, seq, static_cast<unsigned>(i), x, y);
        }
        return GEOSGeom_createPolygon_r(h_, GEOSGeom_createLinearRing_r(h_, seq), nullptr, 0);
    }
    [[nodiscard]] GEOSContextHandle_t handle() const { return h_; }

private:
    GEOSContextHandle_t h_;
};

// Tests pick a shape by casting i % 3, so the order of the enumerators decides which ring each
// index gets and thereby the recorded digests.
enum class Shape { Star, Notched, Map };

// Simple rings of three families: star-shaped, rectangles with V notches cut
// from below and above, and star-like rings at map coordinates with fine detail.
std::vector<std::pair<double, double>> random_ring(Shape shape, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::pair<double, double>> ring;
    if (shape == Shape::Notched) {
        // Gives 1 to 6 notches. Notch k opens from x = 1 + 2k to 2 + 2k: three notches make a
        // width of 8 with openings at 1 to 2, 3 to 4 and 5 to 6.
        const int notches = 1 + static_cast<int>(unit(rng) * 6);
        const double width = 2.0 * notches + 2.0;
        ring.push_back({0.0, 0.0});
        for (int k = 0; k < notches; ++k) {
            const double x = 1.0 + 2.0 * k;
            ring.push_back({x, 0.0});
            // The tip stays within 0.2 of the middle of its opening and below y = 2.3. Notches
            // from above end over y = 3.7, so the two rows can't meet and the ring stays simple.
            // The braces fix the order of the two draws, x before y.
            ring.push_back({x + 0.5 + 0.4 * (unit(rng) - 0.5), 0.3 + 2.0 * unit(rng)});
            ring.push_back({x + 1.0, 0.0});
        }
        ring.push_back({width, 0.0});
        ring.push_back({width, 6.0});
        // The top edge is walked from right to left to continue counterclockwise.
        for (int k = notches - 1; k >= 0; --k) {
            const double x = 1.0 + 2.0 * k;
            ring.push_back({x + 1.0, 6.0});
            ring.push_back({x + 0.5 + 0.4 * (unit(rng) - 0.5), 5.7 - 2.0 * unit(rng)});
            ring.push_back({x, 6.0});
        }
        ring.push_back({0.0, 6.0});
        return ring;
    }
    // Between 3 and 62 vertices.
    const std::size_t n = 3 + static_cast<std::size_t>(unit(rng) * 60);
    std::vector<double> angles(n);
    for (double& a : angles) a = unit(rng) * 2.0 * std::numbers::pi;
    // Going round by angle keeps most rings free of crossings. When the angles leave a gap wider
    // than half a turn, the closing edge can still cross others, so callers that need a valid ring
    // have to test for it.
    std::sort(angles.begin(), angles.end());
    const double scale = shape == Shape::Map ? 350.0 : 1.0;
    const double ox = shape == Shape::Map ? 512345.25 : 0.0;
    // Near 6.7 million neighbouring doubles are about 9.3e-10 apart, just under the 1e-9 limit for
    // near points. These rings thus test the clean-up and the comparisons close to the limit of
    // precision.
    const double oy = shape == Shape::Map ? 6712345.5 : 0.0;
    for (double a : angles) {
        const double r = scale * (0.2 + unit(rng));
        ring.push_back({ox + r * std::cos(a), oy + r * std::sin(a)});
    }
    return ring;
}

TEST(TriangulationAgainstGeos, UnionOfTrianglesIsTheRing) {
    Geos geos;
    const GEOSContextHandle_t h = geos.handle();
    std::mt19937_64 rng(20261217);
    int checked = 0;
    for (int i = 0; i < 1000; ++i) {
        const Shape shape = static_cast<Shape>(i % 3);
        const auto ring = random_ring(shape, rng);
        GEOSGeometry* polygon = geos.polygon(ring);
        // The call returns 1 for a valid ring, 0 for an invalid one and 2 on an exception, so
        // comparing with 1 skips both of the others.
        if (GEOSisValid_r(h, polygon) != 1) {
            GEOSGeom_destroy_r(h, polygon);
            continue;
        }
        ++checked;
        std::vector<Point> pts;
        for (const auto& [x, y] : ring) pts.push_back(Point{x, y, 0.0});
        const auto got = run(pts, PlaneRule::named(kXY));
        ASSERT_TRUE(got) << "ring " << i << ": " << to_error(got.error()).message();
        double ring_area = 0.0;
        GEOSArea_r(h, polygon, &ring_area);
        std::vector<GEOSGeometry*> parts;
        double sum = 0.0;
        for (const Triangle& t : *got) {
            parts.push_back(geos.polygon({{pts[t.q].x, pts[t.q].y}, {pts[t.p].x, pts[t.p].y}, {pts[t.r].x, pts[t.r].y}}));
            // The absolute value is needed although the plane is named: its axes are still ordered
            // by spread, and a ring wider in x yields triangles that run clockwise in (x, y).
            sum += 0.5 * std::fabs(twice_area_xy(pts, t));
        }
        // The collection takes over the triangles in parts. Destroying it below frees them, and
        // they must not be destroyed one by one.
        GEOSGeometry* collection = GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                               static_cast<unsigned>(parts.size()));
        GEOSGeometry* joined = GEOSUnaryUnion_r(h, collection);
        GEOSGeometry* difference = GEOSSymDifference_r(h, joined, polygon);
        double diff_area = 0.0;
        GEOSArea_r(h, difference, &diff_area);
        // The symmetric difference shows gaps and triangles that stick out, but the union hides
        // overlaps. The sum of the single areas in the next check shows those. Both limits grow
        // with the ring's area, since the shapes differ widely in size.
        EXPECT_LE(diff_area, 1e-9 * ring_area) << "ring " << i << " shape " << static_cast<int>(shape);
        EXPECT_NEAR(sum, ring_area, 1e-9 * ring_area) << "ring " << i;
        GEOSGeom_destroy_r(h, difference);
        GEOSGeom_destroy_r(h, joined);
        GEOSGeom_destroy_r(h, collection);
        GEOSGeom_destroy_r(h, polygon);
    }
    // Keeps the test from passing on skipped rings: at least 901 of the 1000 must have been valid
    // and compared.
    EXPECT_GT(checked, 900);
}

TEST(TriangulationAgainstGeos, SelfIntersectingRingsFailWithoutStopping) {
    // Random rings without an order: most cross themselves. Each call either
    // triangulates or returns an error value; none may throw or abort.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 4 to 23 vertices, each coming up 15 times in the 300 rounds.
        std::vector<Point> pts(4 + i % 20);
        for (Point& p : pts) p = Point{unit(rng), unit(rng), 0.0};
        const auto got = run(pts, PlaneRule::named(kXY));
        if (!got) ++failures;
    }
    EXPECT_GT(failures, 0);
}

} // namespace

namespace {

// FNV-1a over the triangle corners, or over the failure's text.
std::uint64_t digest_of(const std::expected<std::vector<Triangle>, Failure>& got, std::uint64_t h) {
    // Takes each value as eight bytes, lowest first, so the digest doesn't depend on the byte
    // order of the machine.
    auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= v & 0xFFU;
            h *= 0x100000001b3ULL;
            v >>= 8;
        }
    };
    if (!got) {
        const tev_helper::Error e = to_error(got.error());
        // The message text enters the digest, so rewording an error changes the recorded value
        // even when the same rings fail. The cast makes the result independent of whether char is
        // signed.
        for (char c : e.message()) mix(static_cast<unsigned char>(c));
        return h;
    }
    // The count goes in first, because digests are chained over many rings and the lists would
    // otherwise run together without a boundary.
    mix(got->size());
    for (const Triangle& t : *got) {
        mix(t.q);
        mix(t.p);
        mix(t.r);
    }
    return h;
}

// The decomposition is deterministic for a ring: its triangle lists (and
// its failures) are pinned by a digest, so that work on its speed cannot
// change a single corner or the order of the triangles.
TEST(TriangulationDigest, RandomAndStarRingsGiveTheRecordedLists) {
    std::uint64_t simple = 0xcbf29ce484222325ULL;
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 1000; ++i) {
        // Rings that GEOS calls invalid aren't skipped here, so their lists or failures are part
        // of the digest as well.
        const auto ring = random_ring(static_cast<Shape>(i % 3), rng);
        std::vector<Point> pts;
        for (const auto& [x, y] : ring) pts.push_back(Point{x, y, 0.0});
        // Each digest starts from the one before, so a change in a single ring changes the final
        // value but doesn't tell which ring it was.
        simple = digest_of(run(pts, PlaneRule::named(kXY)), simple);
    }
    std::uint64_t crossing = 0xcbf29ce484222325ULL;
    // Seed and draws match the test of self-intersecting rings, so both tests see the same 300
    // rings.
    std::mt19937_64 loose(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 300; ++i) {
        std::vector<Point> pts(4 + i % 20);
        for (Point& p : pts) p = Point{unit(loose), unit(loose), 0.0};
        crossing = digest_of(run(pts, PlaneRule::named(kXY)), crossing);
    }
    std::uint64_t stars = 0xcbf29ce484222325ULL;
    for (std::size_t n : {1000U, 10000U, 100000U}) stars = digest_of(run(star_ring(n), PlaneRule::named(kXY)), stars);
    // These values hold for one sequence of random numbers. The standard fixes the output of
    // mt19937_64 but not that of uniform_real_distribution, so another standard library may
    // produce other rings and other digests with the triangulation unchanged.
    EXPECT_EQ(simple, 0x442d6e2ec67c1ccfULL);
    EXPECT_EQ(crossing, 0xdc28743dfa919c2fULL);
    EXPECT_EQ(stars, 0x56aa1dd782883334ULL);
}

} // namespace
} // namespace triangulation_test
