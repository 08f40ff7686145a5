// Cross sections along profile lines: the segment regions and tolerances,
// every geometry kind along a line of several segments, profiles with their
// log events, structured grids cut through the cells near each plane
// beside the whole grid's solid, and hostile coordinates.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/section_grids.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_intersection/sections/cross.hpp"
#include "tev_intersection/sections/general.hpp"

namespace cross_test {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_intersection::sections::cross::cross_section;
using tev_intersection::sections::cross::CrossSectionParams;
using tev_intersection::sections::cross::CrossSectionResult;
using tev_intersection::sections::cross::Linestrings;
using tev_intersection::sections::cross::Points;
using tev_intersection::sections::cross::Polygons;
using tev_intersection::sections::cross::segment_region;
using tev_intersection::sections::general::Box2D;
using tev_intersection::sections::general::Polyline;
using Point2D = tev_geometryhelper::checks::Point2D;
namespace gen = tev_intersection::sections::general;

tev_geometry::CommonData named(std::string name) {
    tev_geometry::CommonData m;
    m.name = std::move(name);
    return m;
}

BufferedGeometry point_set(std::vector<Point> points) {
    return BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{named("points"), std::move(points)});
}

tev_geometry::TinMesh tin_mesh(std::vector<Point> points, std::vector<tev_geometry::Triangle> triangles) {
    return tev_geometry::TinMesh::from_parts(named("tin"), std::move(points), std::move(triangles));
}

// The unit square [0, 1]² at height z as two triangles.
BufferedGeometry square_tin(double z = 1.0) {
    return BufferedGeometry::make<GeometryKind::Tin>(
        tin_mesh({{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}}, {{{0, 1, 2}}, {{0, 2, 3}}}));
}

BufferedGeometry line_mesh(GeometryKind kind, std::string name, std::vector<Point> points,
                           std::vector<tev_geometry::LineSegment> segments) {
    auto mesh = tev_geometry::LineMesh::from_parts(named(std::move(name)), std::move(points), std::move(segments));
    if (kind == GeometryKind::Segy2D) return BufferedGeometry::make<GeometryKind::Segy2D>(std::move(mesh));
    return BufferedGeometry::make<GeometryKind::MultiLine>(std::move(mesh));
}

// The box [lo, hi] as six tetrahedra around its 0–7 diagonal.
BufferedGeometry box_solid(const Point& lo, const Point& hi) {
    std::vector<Point> corners;
    for (int k = 0; k < 8; ++k) {
        corners.push_back(Point{(k & 1) != 0 ? hi.x : lo.x, (k & 2) != 0 ? hi.y : lo.y, (k & 4) != 0 ? hi.z : lo.z});
    }
    std::vector<tev_geometry::Tetrahedron> cells{
        {{0, 1, 5, 7}}, {{0, 5, 4, 7}}, {{0, 2, 3, 7}}, {{0, 3, 1, 7}}, {{0, 4, 6, 7}}, {{0, 6, 2, 7}}};
    return BufferedGeometry::make<GeometryKind::Tetrahedral>(
        tev_geometry::TetraMesh::from_parts(named("solid"), std::move(corners), std::move(cells)));
}

// An elevation grid of nu × nv nodes with unit steps; nullopt heights are
// missing.
BufferedGeometry elevation_grid(std::int64_t nu, std::int64_t nv, const std::vector<std::optional<double>>& heights,
                                GeometryKind kind = GeometryKind::ElevationGrid) {
    std::optional<tev_geometry::ElevationValues> column(tev_geometry::ElevationValues{});
    for (const auto& h : heights) tev_geometry::push_elevation(column, h);
    auto voxet = tev_geometry::BufferedVoxet::create(
        "heights", {}, tev_geometry::GridBound{{0, 0, 0}, {nu, nv, 1}},
        tev_geometry::GridOrientation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt, std::move(column));
    if (kind == GeometryKind::Voxet) return BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet));
    if (kind == GeometryKind::Segy3D) return BufferedGeometry::make<GeometryKind::Segy3D>(std::move(voxet));
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(voxet));
}

BufferedGeometry profile(std::string name, std::vector<BufferedGeometry> parts) {
    return BufferedGeometry::make<GeometryKind::Profile>(
        tev_geometry::ReadableSubdividedGeometry{named(std::move(name)), std::move(parts)});
}

// Entry sizes per segment of any variant, and the variant's index.
std::pair<std::size_t, std::vector<std::size_t>> shape(const CrossSectionResult& r) {
    std::vector<std::size_t> sizes;
    std::visit([&](const auto& v) {
        for (const auto& e : v.segments) sizes.push_back(e.size());
    }, r);
    return {r.index(), sizes};
}

// Twice-signed area → area of a ring in the vertical plane through the
// segment a → b (coordinates: distance along the segment, z).
double ring_area(const Polyline& ring, const Point2D& a, const Point2D& b) {
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const double ex = (b.x - a.x) / len;
    const double ey = (b.y - a.y) / len;
    double twice = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point& p = ring[i];
        const Point& q = ring[(i + 1) % ring.size()];
        const double ps = (p.x - a.x) * ex + (p.y - a.y) * ey;
        const double qs = (q.x - a.x) * ex + (q.y - a.y) * ey;
        twice += ps * q.z - qs * p.z;
    }
    return std::fabs(twice) / 2.0;
}

struct LogCapture {
    std::shared_ptr<tev_helper::log::CaptureSink> sink =
        std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
    std::shared_ptr<tev_helper::log::Sink> previous = tev_helper::log::set_sink(sink);
    ~LogCapture() { tev_helper::log::set_sink(previous); }
    LogCapture() = default;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

TEST(CrossSection, SegmentRegions) {
    struct Case {
        std::string name;
        CrossSectionParams params;
        std::size_t half_spaces;
    };
    const std::vector<Case> cases{
        {"no height limits", {}, 2},
        {"lower limit only", {10.0, std::nullopt, std::nullopt}, 3},
        {"both limits", {10.0, 20.0, std::nullopt}, 4},
    };
    const Point2D a{1, 1};
    const Point2D b{4, 5};
    for (const Case& k : cases) {
        const auto r = segment_region(a, b, k.params);
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_EQ(r->half_spaces.size(), k.half_spaces) << k.name;
        EXPECT_EQ(r->box, (Box2D{1, 1, 4, 5})) << k.name;
        // Signed horizontal distance, positive to the right of travel.
        EXPECT_NEAR(r->plane.value(Point{1 + 4, 1 - 3, 99}), 5.0, 1e-12) << k.name;
        EXPECT_NEAR(r->plane.value(Point{1 - 4, 1 + 3, 99}), -5.0, 1e-12) << k.name;
    }
    EXPECT_FALSE(segment_region(a, a, {}).has_value());
    // An end plane keeps a point on it and 1e-17 beyond it, not 1e-15 beyond.
    const auto r = segment_region({0, 0}, {1, 0}, {});
    struct Beyond {
        double x;
        bool kept;
    };
    for (const Beyond& k : {Beyond{0.0, true}, Beyond{-1e-17, true}, Beyond{-1e-15, false}, Beyond{1.0, true},
                            Beyond{1.0 + 1e-15, false}, Beyond{NAN, true}}) {
        EXPECT_EQ(gen::kept_by(r->half_spaces, Point{k.x, 0, 0}), k.kept) << k.x;
        // A point set takes the same points, unchanged.
        tev_geometry::BufferedPointSet set{named("p"), {Point{k.x, 0, 0}}};
        EXPECT_EQ(gen::section_points(set, r->plane, r->half_spaces, 1.0).size(), std::isnan(k.x) ? 0U : (k.kept ? 1U : 0U))
            << k.x;
    }
}

// Every kind along a line of two segments: the first crosses the unit
// square at x = 0.5 going north, the second runs east along y = 5 and
// misses everything.
TEST(CrossSection, EveryKindAlongTwoSegments) {
    const std::vector<Point2D> line{{0.5, -1.0}, {0.5, 5.0}, {10.0, 5.0}};
    const CrossSectionParams with_distance{std::nullopt, std::nullopt, 0.1};
    struct Case {
        std::string name;
        std::function<BufferedGeometry()> make;
        CrossSectionParams params;
        std::optional<std::size_t> variant; // none: no result
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases{
        {"point set", [] { return point_set({{0.5, 0.5, 0}, {0.7, 0.5, 0}, {0.5, 7, 0}, {0.55, 0.2, 3}}); },
         with_distance, 0, {2, 0}},
        {"point set without distance", [] { return point_set({{0.5, 0.5, 0}}); }, {}, std::nullopt, {}},
        {"point set with distance 0", [] { return point_set({{0.5, 0.5, 0}}); }, {std::nullopt, std::nullopt, 0.0},
         std::nullopt, {}},
        {"point set with a negative distance", [] { return point_set({{0.5, 0.5, 0}}); },
         {std::nullopt, std::nullopt, -1.0}, std::nullopt, {}},
        {"triangle mesh", [] { return square_tin(); }, {}, 1, {1, 0}},
        {"multi-line", [] { return line_mesh(GeometryKind::MultiLine, "l", {{0, 0.5, 0}, {1, 0.5, 0}, {0, 0.7, 0}, {1, 0.7, 0}}, {{{0, 1}}, {{2, 3}}}); },
         {}, 0, {2, 0}},
        {"2-D seismic line", [] { return line_mesh(GeometryKind::Segy2D, "s", {{0, 0.5, 0}, {1, 0.5, 0}}, {{{0, 1}}}); },
         {}, 0, {1, 0}},
        {"solid", [] { return box_solid({0, 0, 0}, {1, 1, 1}); }, {}, 2, {1, 0}},
        {"structured grid", [] {
             return BufferedGeometry::make<GeometryKind::SGrid>(
                 tev_intersection_testing::block_grid({1, 1, 1, 1.0}));
         }, {}, 2, {1, 0}},
        {"elevation grid", [] { return elevation_grid(2, 2, {0.0, 1.0, 2.0, 3.0}); }, {}, 1, {1, 0}},
        {"elevation grid without heights", [] {
             auto g = elevation_grid(2, 2, {});
             g.get_if<GeometryKind::ElevationGrid>()->elevation.reset();
             return g;
         }, {}, std::nullopt, {}},
        {"voxet", [] { return elevation_grid(2, 2, {0.0, 1.0, 2.0, 3.0}, GeometryKind::Voxet); }, {}, std::nullopt, {}},
        {"seismic cube", [] { return elevation_grid(2, 2, {0.0, 1.0, 2.0, 3.0}, GeometryKind::Segy3D); }, {},
         std::nullopt, {}},
        {"profile", [] {
             return profile("p", {line_mesh(GeometryKind::MultiLine, "l", {{0, 0.5, 0}, {1, 0.5, 0}}, {{{0, 1}}})});
         }, {}, 0, {1, 0}},
    };
    for (const Case& k : cases) {
        auto got = cross_section(k.make(), line, k.params);
        ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().full();
        if (!k.variant) {
            EXPECT_FALSE(got->has_value()) << k.name;
            continue;
        }
        ASSERT_TRUE(got->has_value()) << k.name;
        EXPECT_EQ(shape(**got), std::make_pair(*k.variant, k.sizes)) << k.name;
        // A line of two equal points: no segments to cut, so no result,
        // except for a profile, which gives one empty entry.
        const std::vector<Point2D> still{{0.5, 0.5}, {0.5, 0.5}};
        auto none = cross_section(k.make(), still, k.params);
        ASSERT_TRUE(none.has_value()) << k.name;
        if (k.name == "profile") {
            ASSERT_TRUE(none->has_value());
            EXPECT_EQ(shape(**none), std::make_pair(std::size_t{0}, std::vector<std::size_t>{0}));
        } else {
            EXPECT_FALSE(none->has_value()) << k.name;
        }
        // Fewer than two points: no segments.
        const std::vector<Point2D> one{{0.5, 0.5}};
        auto single = cross_section(k.make(), one, k.params);
        ASSERT_TRUE(single.has_value()) << k.name;
        if (k.name == "profile") {
            EXPECT_EQ(shape(**single).second, std::vector<std::size_t>{});
        } else {
            EXPECT_FALSE(single->has_value()) << k.name;
        }
    }
}

TEST(CrossSection, CutsLieWhereTheyShould) {
    const std::vector<Point2D> line{{0.5, -1.0}, {0.5, 5.0}};
    // The square's cut runs from y = 0 to y = 1 at x = 0.5.
    auto tin = cross_section(square_tin(2.0), line, {});
    ASSERT_TRUE(tin && *tin);
    const auto& lines = std::get<Linestrings>(**tin).segments[0];
    ASSERT_EQ(lines.size(), 1U);
    std::set<std::pair<double, double>> ends{{lines[0].front().y, lines[0].front().z}, {lines[0].back().y, lines[0].back().z}};
    EXPECT_EQ(ends, (std::set<std::pair<double, double>>{{0.0, 2.0}, {1.0, 2.0}}));
    for (const Point& p : lines[0]) EXPECT_DOUBLE_EQ(p.x, 0.5);

    // Solids: through the middle a ring of the full area; a segment that
    // ends inside the box closes the ring along its end plane; height
    // limits clip it; a segment beyond the box gives nothing.
    struct Case {
        std::string name;
        std::vector<Point2D> line;
        CrossSectionParams params;
        std::optional<double> area;
    };
    const std::vector<Case> cases{
        {"through", {{0.5, -1}, {0.5, 2}}, {}, 1.0},
        {"ending inside", {{0.5, -1}, {0.5, 0.5}}, {}, 0.5},
        {"below a ceiling", {{0.5, -1}, {0.5, 2}}, {std::nullopt, 0.25, std::nullopt}, 0.25},
        {"between limits", {{0.5, -1}, {0.5, 2}}, {0.25, 0.75, std::nullopt}, 0.5},
        {"beyond the end", {{0.5, 2}, {0.5, 3}}, {}, std::nullopt},
        {"slanted", {{-1, -0.5}, {2, 2.5}}, {}, std::sqrt(0.5)},
    };
    for (const Case& k : cases) {
        auto got = cross_section(box_solid({0, 0, 0}, {1, 1, 1}), k.line, k.params);
        ASSERT_TRUE(got.has_value()) << k.name;
        if (!k.area) {
            EXPECT_FALSE(got->has_value()) << k.name;
            continue;
        }
        ASSERT_TRUE(got->has_value()) << k.name;
        const auto& rings = std::get<Polygons>(**got).segments[0];
        ASSERT_EQ(rings.size(), 1U) << k.name;
        EXPECT_NEAR(ring_area(rings[0], k.line[0], k.line[1]), *k.area, 1e-12) << k.name;
    }
}

TEST(CrossSection, PlaneSectionEdgeCases) {
    const auto r = *segment_region({0, -10}, {0, 10}, {});
    // Points: at exactly the projection distance not taken.
    tev_geometry::BufferedPointSet set{named("p"), {{0.25, 0, 0}, {0.2499, 0, 0}}};
    EXPECT_EQ(gen::section_points(set, r.plane, r.half_spaces, 0.25), (std::vector<Point>{{0.2499, 0, 0}}));
    // Lines: lying in the plane gives nothing; an end on it gives that end.
    const auto lines = tev_geometry::LineMesh::from_parts(
        named("l"), {{0, 1, 0}, {0, 2, 0}, {0, 3, 5}, {1, 3, 0}}, {{{0, 1}}, {{2, 3}}});
    EXPECT_EQ(gen::section_lines(lines, r.plane, r.half_spaces, std::nullopt), (std::vector<Point>{{0, 3, 5}}));
    // Triangles in the plane or touching it in one corner give nothing.
    const auto flat = tin_mesh({{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 5, 0}, {1, 5, 0}, {1, 6, 0}},
                               {{{0, 1, 2}}, {{3, 4, 5}}});
    EXPECT_TRUE(gen::section_tin(flat, r.plane, r.half_spaces, std::nullopt).empty());
    EXPECT_TRUE(gen::section_closed_mesh(flat, r.plane, r.half_spaces).empty());

    // The box test: strict, so a vertex on the edge keeps the primitive.
    const std::vector<Point> pts{{-2, 0, 0}, {-1, 0, 0}, {0, 0, 0}, {5, 0, 0}, {0, -3, 0}, {0, 9, 0}};
    const Box2D box{0, -1, 4, 1};
    struct BoxCase {
        std::vector<std::uint64_t> vertices;
        bool outside;
    };
    for (const BoxCase& k : {BoxCase{{0, 1}, true}, BoxCase{{0, 2}, false}, BoxCase{{3}, true}, BoxCase{{4}, true},
                             BoxCase{{5}, true}, BoxCase{{0, 3}, false}, BoxCase{{4, 5}, false}}) {
        EXPECT_EQ(gen::outside_box_2d(k.vertices, pts, box), k.outside) << k.vertices.size() << " vertices from " << k.vertices[0];
    }
    // A triangle wholly left of the box is skipped, one touching min x is cut.
    const auto r2 = *segment_region({0.5, -1}, {0.5, 1}, {});
    const auto left = tin_mesh({{-1, 0, 0}, {0.6, 0, 0}, {-1, 1, 0}}, {{{0, 1, 2}}});
    EXPECT_TRUE(gen::section_tin(left, r2.plane, r2.half_spaces, Box2D{0.7, -1, 0.7, 1}).empty());
    EXPECT_EQ(gen::section_tin(left, r2.plane, r2.half_spaces, Box2D{0.6, -1, 0.6, 1}).size(), 1U);

    // Elevation grids: a height count that does not fit fails; a cell with
    // two present corners gives nothing.
    const auto bad = elevation_grid(3, 3, std::vector<std::optional<double>>(8, 1.0));
    auto failed = gen::section_elevation_grid(*bad.get_if<GeometryKind::ElevationGrid>(), r.plane, r.half_spaces,
                                              std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Invalid Elevation Grid in intersections.");
    auto through_call = cross_section(bad, std::vector<Point2D>{{0.5, -1}, {0.5, 5}}, {});
    ASSERT_FALSE(through_call.has_value());
    EXPECT_EQ(through_call.error().message(), "Invalid Elevation Grid in intersections.");
    const auto sparse = elevation_grid(2, 2, {1.0, std::nullopt, std::nullopt, 1.0});
    const auto r3 = *segment_region({0.5, -1}, {0.5, 5}, {});
    auto two = gen::section_elevation_grid(*sparse.get_if<GeometryKind::ElevationGrid>(), r3.plane, r3.half_spaces,
                                           std::nullopt);
    ASSERT_TRUE(two.has_value());
    EXPECT_TRUE(two->empty());
}

// Two triangles share an edge but list it in opposite directions. Its
// crossing computed from either end differs in z by 56 units in the last
// place, more than the chaining matches; computed from one end for both,
// the cut stays one polyline.
TEST(CrossSection, SharedEdgeIsCutAlikeWhateverTheWinding) {
    const Point p{140.0, 351.0, -3.273600148245478};
    const Point q{141.0, 352.0, 18.5892299146861};
    const auto tin = tin_mesh({p, q, {139.5, 352.5, 1.0}, {141.5, 350.5, 1.0}}, {{{0, 1, 2}}, {{1, 0, 3}}});
    const auto r = *segment_region({-0.9488504380418039, 390.35307835511725}, {1009.5551215738294, 109.76378971433498}, {});
    const auto lines = gen::section_tin(tin, r.plane, r.half_spaces, r.box);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].size(), 3U);
}

TEST(CrossSection, ProfilesMergeLinePartsAndLogWhatTheySkip) {
    const std::vector<Point2D> line{{0.5, -1.0}, {0.5, 5.0}};
    auto crossing = [](double y) {
        return line_mesh(GeometryKind::MultiLine, "l", {{0, y, 0}, {1, y, 0}}, {{{0, 1}}});
    };
    {
        auto got = cross_section(profile("p", {crossing(0.5), crossing(0.25)}), line, {});
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(std::get<Points>(**got).segments, (std::vector<std::vector<Point>>{{{0.5, 0.5, 0}, {0.5, 0.25, 0}}}));
    }
    {
        LogCapture log;
        auto missing = line_mesh(GeometryKind::Segy2D, "far", {{5, 0, 0}, {6, 0, 0}}, {{{0, 1}}});
        auto got = cross_section(profile("p", {std::move(missing), crossing(0.5)}), line, {});
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(std::get<Points>(**got).segments[0].size(), 1U);
        const auto events = log.sink->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].level, tev_helper::log::Level::Warn);
        EXPECT_EQ(events[0].target, "tev_intersection::sections::cross");
        EXPECT_EQ(events[0].message, "Got an unexpected result back from line cross sections");
        ASSERT_NE(events[0].field("result"), nullptr);
        EXPECT_EQ(*events[0].field("result"), "None");
    }
    {
        LogCapture log;
        auto got = cross_section(profile("Section A", {crossing(0.5), square_tin(), crossing(0.25)}), line, {});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "Expected only line geometries in a profile (Section A)");
        const auto events = log.sink->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].level, tev_helper::log::Level::Error);
        EXPECT_EQ(events[0].message, "Expected only line geometries in a profile");
        ASSERT_NE(events[0].field("name"), nullptr);
        EXPECT_EQ(*events[0].field("name"), "Section A");
    }
    {
        LogCapture log;
        auto got = cross_section(
            BufferedGeometry::make<GeometryKind::SubdividedGeometry>(tev_geometry::ReadableSubdividedGeometry{named("s"), {}}),
            line, {});
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value());
        EXPECT_EQ(log.sink->lines(tev_helper::log::Level::Error),
                  (std::vector<std::string>{"tev_intersection::sections::cross: Shouldn't be called with SubdividedGeometry."}));
        const auto spans = log.sink->opened_spans();
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans[0].name, "cross_section");
        EXPECT_EQ(spans[0].target, "tev_intersection::sections::cross");
        std::set<std::string> fields;
        for (const auto& f : spans[0].fields) fields.insert(f.name);
        EXPECT_EQ(fields, (std::set<std::string>{"geometry", "linestring", "params"}));
    }
}

// Rounded ring points and areas of one segment's entry.
struct RingSummary {
    std::size_t rings = 0;
    double area = 0.0;
    std::set<std::array<long long, 3>> points;
};

RingSummary summarise(const std::vector<Polyline>& rings, const Point2D& a, const Point2D& b) {
    RingSummary s;
    s.rings = rings.size();
    for (const auto& ring : rings) {
        s.area += ring_area(ring, a, b);
        for (const Point& p : ring) {
            s.points.insert({std::llround(p.x * 1e9), std::llround(p.y * 1e9), std::llround(p.z * 1e9)});
        }
    }
    return s;
}

// The area the rings cover by the even-odd rule, in the vertical plane
// through a → b: the length of each vertical line inside integrated over
// the distance along; that length is linear between the places where an
// edge ends or two edges cross, so the midpoint of each stretch gives it
// exactly. Rings covering one place twice (a clip's bridges) cancel there.
double even_odd_area(const std::vector<Polyline>& rings, const Point2D& a, const Point2D& b) {
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const double ex = (b.x - a.x) / len;
    const double ey = (b.y - a.y) / len;
    struct Edge {
        double s0, z0, s1, z1;
    };
    std::vector<Edge> edges;
    for (const auto& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point& p = ring[i];
            const Point& q = ring[(i + 1) % ring.size()];
            Edge e{(p.x - a.x) * ex + (p.y - a.y) * ey, p.z, (q.x - a.x) * ex + (q.y - a.y) * ey, q.z};
            if (e.s0 > e.s1) e = Edge{e.s1, e.z1, e.s0, e.z0};
            if (e.s0 < e.s1) edges.push_back(e);
        }
    }
    std::vector<double> at;
    for (const Edge& e : edges) {
        at.push_back(e.s0);
        at.push_back(e.s1);
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
            const Edge& e = edges[i];
            const Edge& f = edges[j];
            const double lo = std::max(e.s0, f.s0), hi = std::min(e.s1, f.s1);
            if (!(lo < hi)) continue;
            const auto z = [](const Edge& g, double s) { return g.z0 + (g.z1 - g.z0) * (s - g.s0) / (g.s1 - g.s0); };
            const double d0 = z(e, lo) - z(f, lo), d1 = z(e, hi) - z(f, hi);
            if ((d0 < 0) != (d1 < 0) && d0 != d1) at.push_back(lo + (hi - lo) * d0 / (d0 - d1));
        }
    }
    std::sort(at.begin(), at.end());
    double area = 0.0;
    std::vector<double> zs;
    for (std::size_t k = 1; k < at.size(); ++k) {
        if (!(at[k - 1] < at[k])) continue;
        const double mid = 0.5 * (at[k - 1] + at[k]);
        zs.clear();
        for (const Edge& e : edges) {
            if (e.s0 < mid && mid < e.s1) zs.push_back(e.z0 + (e.z1 - e.z0) * (mid - e.s0) / (e.s1 - e.s0));
        }
        std::sort(zs.begin(), zs.end());
        double inside = 0.0;
        for (std::size_t i = 1; i < zs.size(); i += 2) inside += zs[i] - zs[i - 1];
        area += inside * (at[k] - at[k - 1]);
    }
    return area;
}

// The structured grid is cut through the cells near each segment's plane;
// the whole grid's solid cut the same way gives the same rings (up to
// start, direction and order), with faults and dead cells.
TEST(CrossSection, GridCutNearThePlaneMatchesTheWholeSolid) {
    using tev_intersection_testing::BlockSpec;
    struct Case {
        std::string name;
        BlockSpec spec;
    };
    const std::vector<Case> cases{
        {"jittered", {5, 4, 3, 1.0, {}, std::nullopt, 0.0, 0.2}},
        {"dead cells", {5, 4, 3, 1.0, {0, 7, 8, 13, 22, 31, 40, 59}, std::nullopt, 0.0, 0.1}},
        {"fault", {5, 4, 3, 1.0, {}, 2, 0.5, 0.0}},
        {"fault and dead cells", {5, 4, 3, 1.0, {3, 9, 44}, 3, -0.4, 0.05}},
    };
    const std::vector<Point2D> line{{0.37, -1.0}, {1.91, 5.3}, {4.4, 2.2}, {4.4, 2.2}, {-0.5, 1.35}};
    const CrossSectionParams params{0.3, 2.6, std::nullopt};
    for (const Case& k : cases) {
        auto grid = tev_intersection_testing::block_grid(k.spec);
        auto solid = tev_geometry::buffered_geometry::s_grid::convert_to_solid(grid, false, false);
        ASSERT_TRUE(solid.has_value()) << k.name;
        auto near = cross_section(BufferedGeometry::make<GeometryKind::SGrid>(std::move(grid)), line, params);
        auto whole = cross_section(std::move(*solid), line, params);
        ASSERT_TRUE(near && *near && whole && *whole) << k.name;
        const auto& a = std::get<Polygons>(**near).segments;
        const auto& b = std::get<Polygons>(**whole).segments;
        ASSERT_EQ(a.size(), 4U) << k.name;
        ASSERT_EQ(b.size(), 4U) << k.name;
        EXPECT_TRUE(a[2].empty()) << k.name;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const RingSummary sa = summarise(a[i], line[i], line[i + 1]);
            const RingSummary sb = summarise(b[i], line[i], line[i + 1]);
            EXPECT_EQ(sa.rings, sb.rings) << k.name << " segment " << i;
            EXPECT_NEAR(sa.area, sb.area, 1e-9) << k.name << " segment " << i;
            EXPECT_EQ(sa.points, sb.points) << k.name << " segment " << i;
            if (i != 2) {
                EXPECT_GT(sa.area, 0.1) << k.name << " segment " << i;
            }
        }
    }
}

// Neighbouring cells split their shared faces along the same diagonal, so
// the solid of 2 × 2 × 2 cells has only its outer faces as hull and a
// section is one ring around the grid's outline.
TEST(CrossSection, GridSectionIsTheOutline) {
    auto grid = tev_intersection_testing::block_grid({2, 2, 2, 1.0});
    auto solid = tev_geometry::buffered_geometry::s_grid::convert_to_solid(grid, false, false);
    ASSERT_TRUE(solid.has_value());
    auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(*solid->get_if<GeometryKind::Tetrahedral>(),
                                                                            true, false);
    ASSERT_TRUE(hull.has_value());
    EXPECT_EQ(hull->primitives.size(), 48U);
    const std::vector<Point2D> line{{-1, 0.7}, {3, 0.7}};
    auto got = cross_section(BufferedGeometry::make<GeometryKind::SGrid>(std::move(grid)), line, {});
    ASSERT_TRUE(got && *got);
    const auto& rings = std::get<Polygons>(**got).segments[0];
    ASSERT_EQ(rings.size(), 1U);
    EXPECT_NEAR(ring_area(rings[0], line[0], line[1]), 4.0, 1e-12);
    for (const Point& p : rings[0]) {
        const bool on_outline = std::fabs(p.x) < 1e-12 || std::fabs(p.x - 2) < 1e-12 || std::fabs(p.z) < 1e-12 ||
                                std::fabs(p.z - 2) < 1e-12;
        EXPECT_TRUE(on_outline) << p.x << " " << p.z;
    }
}

// A grid whose column sits on its nodes is sectioned like any other: the
// section needs no values.
TEST(CrossSection, GridWithNodeColumnsIsSectioned) {
    tev_intersection_testing::BlockSpec spec{2, 2, 2, 1.0};
    spec.alignment = tev_geometry::GridPropertyAlignment::Point;
    spec.with_column = true;
    auto got = cross_section(BufferedGeometry::make<GeometryKind::SGrid>(tev_intersection_testing::block_grid(spec)),
                             std::vector<Point2D>{{-1, 0.7}, {3, 0.7}}, {});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::get<Polygons>(**got).segments[0].size(), 1U);
}

// Coordinates that are not numbers, infinite or huge, and repeated points,
// in the geometry and in the line: every kind finishes without a crash.
TEST(CrossSection, HostileCoordinatesFinish) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> bad{std::nan(""), inf, -inf, 1e308, -1e308};
    for (const double v : bad) {
        const std::vector<std::vector<Point2D>> lines{
            {{0.5, -1}, {0.5, 5}, {v, 2}, {0.5, 5}},
            {{v, v}, {0.5, 0.5}},
            {{0.5, -1}, {0.5, 5}},
        };
        for (const auto& line : lines) {
            std::vector<BufferedGeometry> kinds;
            kinds.push_back(point_set({{v, 0.5, 0}, {0.5, v, 0}, {0.5, 0.5, v}, {0.5, 0.5, 0}, {0.5, 0.5, 0}}));
            kinds.push_back(BufferedGeometry::make<GeometryKind::Tin>(tin_mesh(
                {{0, 0, 0}, {1, 0, v}, {1, 1, 0}, {0, 1, 0}, {0, 1, 0}, {v, 0.5, 1}},
                {{{0, 1, 2}}, {{0, 2, 3}}, {{3, 4, 2}}, {{0, 5, 2}}, {{3, 3, 3}}})));
            kinds.push_back(line_mesh(GeometryKind::MultiLine, "l", {{0, 0.5, 0}, {v, 0.5, 0}, {1, v, 1}, {0, 0.5, 0}},
                                      {{{0, 1}}, {{1, 2}}, {{0, 3}}, {{2, 2}}}));
            auto solid = box_solid({0, 0, 0}, {1, 1, v});
            kinds.push_back(std::move(solid));
            tev_intersection_testing::BlockSpec spec{2, 2, 2, 1.0};
            auto grid = tev_intersection_testing::block_grid(spec);
            grid.points.make_mut()[13].z = v;
            grid.points.make_mut()[0] = grid.points.get()[1];
            kinds.push_back(BufferedGeometry::make<GeometryKind::SGrid>(std::move(grid)));
            kinds.push_back(elevation_grid(3, 2, {0.0, v, 1.0, 1.0, 1.0, std::nullopt}));
            kinds.push_back(profile("p", {line_mesh(GeometryKind::MultiLine, "l", {{v, 0.5, 0}, {1, 0.5, 0}}, {{{0, 1}}})}));
            for (auto& g : kinds) {
                const auto kind = g.kind();
                const CrossSectionParams params{v, 1.0, 0.5};
                EXPECT_NO_THROW({ auto r = cross_section(std::move(g), line, params); (void)r; })
                    << tev_geometry::kind_name(kind) << " with " << v;
            }
        }
    }
}

// Long lines cut only the primitives near each segment, found in an index
// built once per call: each entry equals the full pass of that segment
// (kept here), for TINs, lines and point sets with hostile coordinates too, along
// random multi-segment lines of fixed seeds and lines through hostile
// points; a line's 100 collinear pieces together give its one-segment cut.
TEST(CrossSection, EachSegmentEqualsTheFullPass) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A jittered 40 × 40 height field of 1 m cells, two triangles a cell.
    const auto field = [](std::vector<std::pair<std::size_t, Point>> replaced) {
        std::vector<Point> points;
        std::uint64_t seed = 7;
        const auto jitter = [&] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
        };
        for (int j = 0; j <= 40; ++j) {
            for (int i = 0; i <= 40; ++i) points.push_back({1000.0 + i + 0.3 * jitter(), 2000.0 + j + 0.3 * jitter(), 100 + 10 * jitter()});
        }
        for (auto& [at, p] : replaced) points[at] = p;
        std::vector<tev_geometry::Triangle> triangles;
        for (std::uint64_t j = 0; j < 40; ++j) {
            for (std::uint64_t i = 0; i < 40; ++i) {
                const std::uint64_t a = j * 41 + i;
                triangles.push_back({{a, a + 1, a + 42}});
                triangles.push_back({{a, a + 42, a + 41}});
            }
        }
        return tev_geometry::TinMesh::from_parts(tev_geometry::CommonData{"f", {}, {}, {}, false}, std::move(points),
                                                 std::move(triangles));
    };
    const auto edges = [](const tev_geometry::TinMesh& tin) {
        std::vector<tev_geometry::LineSegment> segments;
        for (const auto& t : tin.primitives.get()) {
            segments.push_back({{t.vertices[0], t.vertices[1]}});
            segments.push_back({{t.vertices[1], t.vertices[2]}});
        }
        return tev_geometry::LineMesh::from_parts(tev_geometry::CommonData{"l", {}, {}, {}, false}, tin.points.get(),
                                                  std::move(segments));
    };
    std::vector<std::pair<std::string, tev_geometry::TinMesh>> meshes;
    meshes.emplace_back("plain", field({}));
    meshes.emplace_back("hostile", field({{100, {nan, 2002, 100}}, {500, {inf, 2010, 100}}, {900, {1020, -inf, nan}},
                                          {1200, {1e308, 2030, 100}}, {1300, {1010, 2031, -1e308}}}));
    std::uint64_t seed = 11;
    const auto uniform = [&](double lo, double hi) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * (static_cast<double>(seed >> 11) / 9007199254740992.0);
    };
    std::vector<std::vector<Point2D>> lines;
    for (int l = 0; l < 6; ++l) {
        std::vector<Point2D> line;
        const int n = 2 + l * 7;
        for (int k = 0; k < n; ++k) line.push_back({uniform(990, 1050), uniform(1990, 2050)});
        lines.push_back(std::move(line));
    }
    lines.push_back({{995, 2005}, {nan, 2010}, {1030, 2030}, {1040, inf}, {1045, 2045}, {1e308, 2000}, {1010, 2010}});
    const CrossSectionParams params{90.0, std::nullopt, std::nullopt};
    const CrossSectionParams point_params{90.0, std::nullopt, 0.7};
    // Bit for bit, so that a NaN the full pass keeps compares equal.
    const auto bits = [](const Point& p) {
        return std::array<std::uint64_t, 3>{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y),
                                            std::bit_cast<std::uint64_t>(p.z)};
    };
    const auto flat = [&](const auto& entries) {
        std::vector<std::vector<std::array<std::uint64_t, 3>>> out;
        for (const auto& e : entries) {
            out.emplace_back();
            for (const auto& item : e) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Point>) {
                    out.back().push_back(bits(item));
                } else {
                    for (const Point& p : item) out.back().push_back(bits(p));
                    out.back().push_back({0, 0, 1});  // the end of a polyline
                }
            }
        }
        return out;
    };
    for (const auto& [what, tin] : meshes) {
        for (const auto& line : lines) {
            SCOPED_TRACE(what + " line of " + std::to_string(line.size()) + " points");
            auto got = cross_section(BufferedGeometry::make<GeometryKind::Tin>(tin), line, params);
            auto got_lines = cross_section(BufferedGeometry::make<GeometryKind::MultiLine>(edges(tin)), line, params);
            // The mesh's vertices as a point set, kept within 0.7 of a segment.
            const tev_geometry::BufferedPointSet set{named("points"), tin.points.get()};
            auto got_points = cross_section(BufferedGeometry::make<GeometryKind::PointSet>(set), line, point_params);
            ASSERT_TRUE(got.has_value() && got_lines.has_value() && got_points.has_value());
            std::vector<std::vector<Polyline>> want;
            std::vector<std::vector<Point>> want_lines;
            std::vector<std::vector<Point>> want_points;
            const auto line_mesh = edges(tin);
            for (std::size_t k = 0; k + 1 < line.size(); ++k) {
                const auto r = segment_region(line[k], line[k + 1], params);
                want.push_back(r ? gen::section_tin(tin, r->plane, r->half_spaces, r->box) : std::vector<Polyline>{});
                want_lines.push_back(r ? gen::section_lines(line_mesh, r->plane, r->half_spaces, r->box)
                                       : std::vector<Point>{});
                want_points.push_back(r ? gen::section_points(set, r->plane, r->half_spaces, *point_params.point_projection_distance)
                                        : std::vector<Point>{});
            }
            const bool any = std::any_of(want.begin(), want.end(), [](const auto& e) { return !e.empty(); });
            ASSERT_EQ(got->has_value(), any);
            if (any) {
                EXPECT_TRUE(flat(std::get<Linestrings>(**got).segments) == flat(want));
            }
            const bool any_lines = std::any_of(want_lines.begin(), want_lines.end(), [](const auto& e) { return !e.empty(); });
            ASSERT_EQ(got_lines->has_value(), any_lines);
            if (any_lines) {
                EXPECT_TRUE(flat(std::get<Points>(**got_lines).segments) == flat(want_lines));
            }
            const bool any_points = std::any_of(want_points.begin(), want_points.end(), [](const auto& e) { return !e.empty(); });
            ASSERT_EQ(got_points->has_value(), any_points);
            if (any_points) {
                EXPECT_TRUE(flat(std::get<Points>(**got_points).segments) == flat(want_points));
            }
        }
    }
    // Elevation grids, plain and turned (axes not at a right angle, a lower
    // corner off the origin), with missing, NaN and infinite heights, and one
    // whose steps are no numbers: the cells near each segment by arithmetic
    // on the steps, the same entries as the scan of every cell.
    const auto heights_grid = [&](Point origin, tev_geometry::Vec3 u, tev_geometry::Vec3 v, std::int64_t lu,
                                  std::int64_t lv, std::int64_t nu, std::int64_t nv, bool hostile) {
        std::optional<tev_geometry::ElevationValues> column(tev_geometry::ElevationValues{});
        for (std::int64_t k = 0; k < nu * nv; ++k) {
            std::optional<double> h = uniform(90, 110);
            if (k % 37 == 5) h.reset();
            if (hostile && k % 101 == 7) h = nan;
            if (hostile && k % 131 == 9) h = (k % 2 == 0) ? inf : -inf;
            tev_geometry::push_elevation(column, h);
        }
        return tev_geometry::BufferedVoxet::create("heights", origin, tev_geometry::GridBound{{lu, lv, 0}, {lu + nu, lv + nv, 1}},
                                                   tev_geometry::GridOrientation{u, v, {0, 0, 1}}, {}, {}, false,
                                                   std::nullopt, std::move(column));
    };
    std::vector<std::pair<std::string, tev_geometry::BufferedVoxet>> grids;
    grids.emplace_back("plain grid", heights_grid({995, 1995, 0}, {1, 0, 0}, {0, 1, 0}, 0, 0, 50, 50, false));
    grids.emplace_back("turned grid", heights_grid({1020, 1980, 0}, {0.72, 0.54, 0}, {-0.5, 0.9, 0}, -7, 3, 60, 55, true));
    grids.emplace_back("grid of no steps", heights_grid({1000, 2000, 0}, {nan, 0, 0}, {0, 1, 0}, 0, 0, 20, 20, false));
    for (const auto& [what, grid] : grids) {
        for (const auto& line : lines) {
            SCOPED_TRACE(what + " line of " + std::to_string(line.size()) + " points");
            auto got = cross_section(BufferedGeometry::make<GeometryKind::ElevationGrid>(grid), line, params);
            ASSERT_TRUE(got.has_value());
            std::vector<std::vector<Polyline>> want;
            for (std::size_t k = 0; k + 1 < line.size(); ++k) {
                const auto r = segment_region(line[k], line[k + 1], params);
                auto full = r ? gen::section_elevation_grid(grid, r->plane, r->half_spaces, r->box)
                              : tev_helper::Result<std::vector<Polyline>>{};
                ASSERT_TRUE(full.has_value());
                want.push_back(std::move(*full));
            }
            const bool any = std::any_of(want.begin(), want.end(), [](const auto& e) { return !e.empty(); });
            ASSERT_EQ(got->has_value(), any);
            if (any) {
                EXPECT_TRUE(flat(std::get<Linestrings>(**got).segments) == flat(want));
            }
        }
    }
    // Solids and structured grids (jittered and sheared with dead cells, a
    // fault of split nodes with dead cells, a wide one) along random lines over them,
    // height limits on: each segment cuts the cells (grids) or hull
    // triangles (solids) near it, which covers what the whole hull's rings
    // cover in its region (even-odd area within 1e-9, the same corners; the
    // rings may start and close elsewhere).
    using tev_intersection_testing::BlockSpec;
    std::vector<std::pair<std::string, tev_geometry::BufferedSGrid>> blocks;
    blocks.emplace_back("sheared", tev_intersection_testing::block_grid({10, 8, 3, 5.0, {0, 7, 8, 13, 22, 31, 40, 59, 100, 101, 150},
                                                                         std::nullopt, 0.0, 1.0}));
    for (Point& p : blocks.back().second.points.make_mut()) {
        p.x += 0.3 * p.z;
        p.y -= 0.2 * p.z;
    }
    blocks.emplace_back("fault", tev_intersection_testing::block_grid({10, 8, 3, 5.0, {3, 9, 44, 120}, 4, 2.5, 0.5}));
    // Wider than one block of columns of the hull that long lines build.
    blocks.emplace_back("wide", tev_intersection_testing::block_grid({70, 6, 2, 0.75, {5, 33, 64, 65, 100, 131, 500}, 40, 0.5, 0.1}));
    for (Point& p : blocks.back().second.points.make_mut()) {
        p.y *= 8.0;
        p.z *= 8.0;
    }
    std::vector<std::vector<Point2D>> block_lines;
    for (int l = 0; l < 6; ++l) {
        std::vector<Point2D> line;
        const int n = 3 + l * 7;
        for (int k = 0; k < n; ++k) line.push_back({uniform(-5, 55), uniform(-5, 45)});
        block_lines.push_back(std::move(line));
    }
    // Many short pieces: the hull is built only of the columns along the
    // line and their margin, which must not open a face near any piece.
    for (const auto& [from, to, pieces] : {std::tuple<Point2D, Point2D, int>{{-3, 7}, {52, 33}, 60}, {{48, -4}, {6, 44}, 60},
                                           {{-2, 20}, {54, 23}, 200}}) {
        std::vector<Point2D> line;
        for (int k = 0; k <= pieces; ++k) {
            line.push_back({from.x + (to.x - from.x) * k / pieces, from.y + (to.y - from.y) * k / pieces});
        }
        block_lines.push_back(std::move(line));
    }
    const CrossSectionParams block_params{2.0, 12.0, std::nullopt};
    for (const auto& [what, grid] : blocks) {
        auto solid = tev_geometry::buffered_geometry::s_grid::convert_to_solid(grid, false, false);
        ASSERT_TRUE(solid.has_value());
        const auto& tets = *solid->get_if<GeometryKind::Tetrahedral>();
        auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(tets, true, false);
        ASSERT_TRUE(hull.has_value());
        for (const auto& line : block_lines) {
            SCOPED_TRACE(what + " line of " + std::to_string(line.size()) + " points");
            auto got_grid = cross_section(BufferedGeometry::make<GeometryKind::SGrid>(grid), line, block_params);
            auto got_solid = cross_section(BufferedGeometry::make<GeometryKind::Tetrahedral>(tets), line, block_params);
            ASSERT_TRUE(got_grid.has_value() && got_solid.has_value());
            // No result: every entry empty.
            const std::vector<std::vector<Polyline>> none(line.size() - 1);
            const auto& by_grid = *got_grid ? std::get<Polygons>(**got_grid).segments : none;
            const auto& by_solid = *got_solid ? std::get<Polygons>(**got_solid).segments : none;
            ASSERT_EQ(by_grid.size(), line.size() - 1);
            ASSERT_EQ(by_solid.size(), line.size() - 1);
            std::size_t cut = 0;
            for (std::size_t k = 0; k + 1 < line.size(); ++k) {
                const auto r = segment_region(line[k], line[k + 1], block_params);
                ASSERT_TRUE(r.has_value());
                const auto full = gen::section_closed_mesh(*hull, r->plane, r->half_spaces);
                const RingSummary want = summarise(full, line[k], line[k + 1]);
                const double want_area = even_odd_area(full, line[k], line[k + 1]);
                cut += want.rings > 0 ? 1 : 0;
                // A clip's bridge may pass a corner of the region that lies
                // outside; corners inside show in the area.
                const auto corners_off = [&](std::set<std::array<long long, 3>> points) {
                    for (const Point2D& end : {line[k], line[k + 1]}) {
                        for (const double z : {*block_params.min_height, *block_params.max_height}) {
                            points.erase({std::llround(end.x * 1e9), std::llround(end.y * 1e9), std::llround(z * 1e9)});
                        }
                    }
                    return points;
                };
                for (const auto* entry : {&by_grid[k], &by_solid[k]}) {
                    const RingSummary seen = summarise(*entry, line[k], line[k + 1]);
                    EXPECT_NEAR(even_odd_area(*entry, line[k], line[k + 1]), want_area, 1e-9 * (1.0 + want_area))
                        << "segment " << k << (entry == &by_grid[k] ? " of the grid" : " of the solid");
                    EXPECT_EQ(corners_off(seen.points), corners_off(want.points)) << "segment " << k;
                    EXPECT_EQ(seen.rings == 0, want.rings == 0) << "segment " << k;
                }
            }
            EXPECT_GT(cut, 0U);
        }
    }
    // One segment and the same line in 100 collinear pieces: together the
    // same crossings (points of the line mesh, in order along the line).
    const Point2D a{995.5, 2003.25}, b{1044.5, 2041.75};
    std::vector<Point2D> pieces;
    for (int k = 0; k <= 100; ++k) pieces.push_back({a.x + (b.x - a.x) * k / 100.0, a.y + (b.y - a.y) * k / 100.0});
    const auto one = cross_section(BufferedGeometry::make<GeometryKind::MultiLine>(edges(meshes[0].second)),
                                   std::vector<Point2D>{a, b}, params);
    const auto many = cross_section(BufferedGeometry::make<GeometryKind::MultiLine>(edges(meshes[0].second)), pieces,
                                    params);
    ASSERT_TRUE(one && many && one->has_value() && many->has_value());
    std::size_t together = 0;
    for (const auto& e : std::get<Points>(**many).segments) together += e.size();
    // A crossing on a piece's end is found by both pieces that meet there.
    EXPECT_GE(together, std::get<Points>(**one).segments[0].size());
    EXPECT_LE(together, std::get<Points>(**one).segments[0].size() + 99);
}

// A line of a few segments (one or two bends, as most are) gives for each
// segment what a one-segment call along it gives, bit for bit: points
// stored in random order, a TIN, its edges as a multi-line, and a solid;
// lines of 2, 3 and 5 segments, and of 12, which take the index (rings of
// a solid cut through the index may start elsewhere: not compared there).
TEST(CrossSection, PiecesOfBentLinesEqualTheirOneSegmentCuts) {
    std::uint64_t seed = 23;
    const auto uniform = [&](double lo, double hi) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * (static_cast<double>(seed >> 11) / 9007199254740992.0);
    };
    constexpr std::uint64_t kSide = 30;
    std::vector<Point> nodes;
    for (std::uint64_t j = 0; j <= kSide; ++j) {
        for (std::uint64_t i = 0; i <= kSide; ++i) {
            nodes.push_back({i + uniform(-0.3, 0.3), j + uniform(-0.3, 0.3), uniform(90, 110)});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<tev_geometry::LineSegment> edges;
    for (std::uint64_t j = 0; j < kSide; ++j) {
        for (std::uint64_t i = 0; i < kSide; ++i) {
            const std::uint64_t a = j * (kSide + 1) + i;
            triangles.push_back({{a, a + 1, a + kSide + 2}});
            triangles.push_back({{a, a + kSide + 2, a + kSide + 1}});
            edges.push_back({{a, a + 1}});
            edges.push_back({{a, a + kSide + 1}});
        }
    }
    std::vector<Point> shuffled = nodes;
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        std::swap(shuffled[i - 1], shuffled[static_cast<std::size_t>(uniform(0, static_cast<double>(i)))]);
    }
    auto solid = tev_geometry::buffered_geometry::s_grid::convert_to_solid(
        tev_intersection_testing::block_grid({8, 7, 3, 4.0, {5, 40}, std::nullopt, 0.0, 0.5}), false, true);
    ASSERT_TRUE(solid.has_value()) << solid.error().full();
    struct Kind {
        std::string name;
        BufferedGeometry geometry;
        CrossSectionParams params;
        bool indexed_alike;  // entries of the index path equal too
    };
    const std::vector<Kind> kinds{
        {"points in random order", point_set(shuffled), {std::nullopt, std::nullopt, 0.6}, true},
        {"TIN", BufferedGeometry::make<GeometryKind::Tin>(tin_mesh(nodes, triangles)), {}, true},
        {"multi-line", line_mesh(GeometryKind::MultiLine, "l", nodes, edges), {}, true},
        {"solid", *solid, {}, false},
    };
    // Bit for bit, each entry a list of points with a mark after each
    // polyline.
    const auto bits = [](const std::optional<CrossSectionResult>& r, std::size_t entries) {
        std::vector<std::vector<std::array<std::uint64_t, 3>>> out(entries);
        if (!r) return out;
        std::visit(
            [&](const auto& v) {
                for (std::size_t e = 0; e < v.segments.size() && e < entries; ++e) {
                    for (const auto& item : v.segments[e]) {
                        const auto put = [&](const Point& p) {
                            out[e].push_back({std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y),
                                              std::bit_cast<std::uint64_t>(p.z)});
                        };
                        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Point>) {
                            put(item);
                        } else {
                            for (const Point& p : item) put(p);
                            out[e].push_back({0, 0, 1});
                        }
                    }
                }
            },
            *r);
        return out;
    };
    for (const std::size_t segments : {2U, 3U, 5U, 12U}) {
        // Zigzags across the data, each segment long enough to cut a lot.
        std::vector<Point2D> line;
        for (std::size_t k = 0; k <= segments; ++k) {
            const double x = -2.0 + (kSide + 4.0) * static_cast<double>(k) / static_cast<double>(segments);
            line.push_back({x + uniform(-1, 1), k % 2 == 0 ? uniform(-2, 8) : uniform(22, 32)});
        }
        for (const Kind& k : kinds) {
            if (segments > 8 && !k.indexed_alike) continue;
            SCOPED_TRACE(k.name + ", " + std::to_string(segments) + " segments");
            auto got = cross_section(k.geometry, line, k.params);
            ASSERT_TRUE(got.has_value()) << got.error().full();
            ASSERT_TRUE(got->has_value());
            const auto all = bits(*got, segments);
            std::size_t cut = 0;
            for (std::size_t i = 0; i < segments; ++i) {
                const std::vector<Point2D> one{line[i], line[i + 1]};
                auto alone = cross_section(k.geometry, one, k.params);
                ASSERT_TRUE(alone.has_value()) << alone.error().full();
                EXPECT_TRUE(all[i] == bits(*alone, 1)[0]) << "segment " << i;
                cut += all[i].empty() ? 0 : 1;
            }
            EXPECT_EQ(cut, segments);
        }
    }
}

} // namespace cross_test
