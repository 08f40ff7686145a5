/*
 * Checks the helpers that reduce or collect geometry for the writers, comparing exact results on
 * small hand-made inputs. Line positions come from an iterator that hands out kept points with
 * their original indices, so those tests drain it and compare the whole list. The gathering tests
 * pass one output container through several calls, because the gatherers add to what is there
 * instead of replacing it. Bad point indices are covered for both families: the tiling gatherer
 * throws, while the SVG collector returns an error.
 */
#include "svg_gathering.hpp"
#include <tev_writers/writer_helper/segy_helper.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tev_algorithms::point_filter::LineItem;
using tev_geometry::Point;
namespace segy = tev_writers::writer_helper::segy_helper;
namespace tiling = tev_writers::writer_helper::tiling_helper;

// Takes the iterator by value and pulls until it yields nothing, so a caller that holds one in a
// result has to move it in.
std::vector<LineItem> drain(tev_algorithms::point_filter::LinePositions it) {
    std::vector<LineItem> out;
    while (auto item = it.next()) out.push_back(*item);
    // Once exhausted, it stays exhausted.
    EXPECT_FALSE(it.next());
    return out;
}

TEST(LinePositions, ThinningTable) {
    const Point o{0, 0, 0}, x1{1, 0, 0}, x2{2, 0, 0}, c{1, 1, 0};
    // Each wanted item pairs a point with its index in the input, not its rank in the output: in
    // the last row points 1 and 2 are dropped and the next item carries index 3.
    const struct {
        const char* name;
        std::vector<Point> points;
        bool closed;
        std::vector<LineItem> want;
    } cases[] = {
        {"one point", {x1}, false, {{0, x1}}},
        {"one point, ring", {x1}, true, {{0, x1}}},
        {"collinear middle dropped", {o, x1, x2}, false, {{0, o}, {2, x2}}},
        {"corner kept", {o, x1, c}, false, {{0, o}, {1, x1}, {2, c}}},
        {"ring: closing point dropped", {o, x1, o}, true, {{0, o}, {1, x1}}},
        {"open line keeps the return", {o, x1, o}, false, {{0, o}, {1, x1}, {2, o}}},
        {"all identical: nothing can be tested", {x1, x1, x1}, false, {{0, x1}, {1, x1}, {2, x1}}},
        // Point 1 lies within a millionth of the extent of point 2, off the way.
        {"coincides with the next point", {o, {5, 5e-7, 0}, {5, 0, 0}, {5, 10, 0}}, false,
         {{0, o}, {2, {5, 0, 0}}, {3, {5, 10, 0}}}},
        {"indices skip dropped runs", {o, x1, x2, {3, 0, 0}, {3, 1, 0}}, false, {{0, o}, {3, {3, 0, 0}}, {4, {3, 1, 0}}}},
    };
    for (const auto& cs : cases) {
        auto it = segy::line_positions(cs.points, cs.closed);
        ASSERT_TRUE(it) << cs.name;
        EXPECT_EQ(drain(std::move(*it)), cs.want) << cs.name;
    }
}

// An empty line is an error and not an iterator without items, whereas a single point is a valid
// line.
TEST(LinePositions, TolerancesAndEmptyLine) {
    const auto none = segy::line_positions(std::vector<Point>{}, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No points in line. Aborting.");
    // The extents are 3, 4 and 12, so the diagonal is sqrt(9 + 16 + 144) = 13, which both
    // tolerances report.
    const std::vector<Point> box{{0, 0, 0}, {3, 0, 0}, {3, 4, 12}};
    const auto it = segy::line_positions(box, false);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->collinear_tolerance(), 13.0);
    EXPECT_EQ(it->coincident_tolerance(), 13.0);
    // One point has no extent, so the tolerance is exactly zero, wherever the point lies.
    const std::vector<Point> single{{7, 7, 7}};
    EXPECT_EQ(segy::line_positions(single, true)->coincident_tolerance(), 0.0);
}

TEST(Gathering, Centroids) {
    const std::vector<Point> pts{{0, 0, 0}, {3, 0, 0}, {0, 3, 3}, {1, 2, 3}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
    std::vector<Point> out{{9, 9, 9}}; // kept: the gatherers append
    tiling::gather_points(pts, std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}, out);
    // The midpoint of (0, 0, 0) and (1, 2, 3) is (0.5, 1, 1.5).
    tiling::gather_points(pts, std::vector<tev_geometry::LineSegment>{{{0, 3}}}, out);
    tiling::gather_points(pts, std::vector<tev_geometry::Tetrahedron>{{{0, 4, 5, 6}}}, out);
    // An empty element list adds nothing, so the output holds the initial point and three
    // centroids.
    tiling::gather_points(pts, std::vector<tev_geometry::Triangle>{}, out);
    EXPECT_EQ(out, (std::vector<Point>{{9, 9, 9}, {1, 1, 1}, {0.5, 1, 1.5}, {1, 1, 1}}));
    // A running sum of v/3, not the sum divided once: the rounding shows.
    std::vector<Point> thirds;
    const std::vector<Point> ones{{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}, {0.7, 0.7, 0.7}};
    tiling::gather_points(ones, std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}, thirds);
    EXPECT_EQ(thirds[0].x, 0.1 / 3.0 + 0.2 / 3.0 + 0.7 / 3.0);
    // With seven points the last valid index is 6, so 7 is the first one that must throw.
    EXPECT_THROW(tiling::gather_points(pts, std::vector<tev_geometry::Triangle>{{{0, 1, 7}}}, out),
                 tev_helper::InvariantError);
}

TEST(Gathering, SvgCornersAndFeatureIds) {
    const std::vector<Point> pts{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::vector<tev_writers::svg::SvgTriangle> corners;
    ASSERT_TRUE(tev_writers::svg::collect_points(pts, std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}, corners));
    ASSERT_EQ(corners.size(), 1U);
    // Each corner is written as x, z, y: the point (1, 2, 3) becomes 1, 3, 2.
    EXPECT_EQ(corners[0], (tev_writers::svg::SvgTriangle{1, 3, 2, 4, 6, 5, 7, 9, 8}));
    const auto bad = tev_writers::svg::collect_points(pts, std::vector<tev_geometry::Triangle>{{{0, 1, 3}}}, corners);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "An element refers to point 3 of 3");
    // The failed call left the triangle gathered earlier in place and added no partial one.
    EXPECT_EQ(corners.size(), 1U);

    using Key = tev_geometry::ObjectAttributeKey;
    // Only an Id stored as an integer counts; the lists below also hold it as text and as a float
    // to show that neither is converted.
    const tev_geometry::AttributeList own{{Key(Key::Kind::Id), std::int64_t(7)}};
    const tev_geometry::AttributeList part_a{{Key(Key::Kind::Oname), std::string("a")}, {Key(Key::Kind::Id), std::int64_t(11)}};
    const tev_geometry::AttributeList part_b{{Key(Key::Kind::Id), std::int64_t(11)}};
    const tev_geometry::AttributeList text_id{{Key(Key::Kind::Id), std::string("12")}};
    const tev_geometry::AttributeList float_id{{Key(Key::Kind::Id), 13.0}};
    const tev_geometry::AttributeList no_id{{Key(Key::Kind::Oname), std::string("x")}};
    const struct {
        const char* name;
        const tev_geometry::AttributeList* feature;
        std::vector<const tev_geometry::AttributeList*> parts;
        std::unordered_set<std::int64_t> want;
    } cases[] = {
        {"own and parts", &own, {&part_a}, {7, 11}},
        {"no own list: parts only; same id once", nullptr, {&part_a, &part_b}, {11}},
        {"text, float and missing ids add nothing", nullptr, {&text_id, &float_id, &no_id}, {}},
    };
    for (const auto& c : cases) {
        // The collector adds to the set it is given, so each row needs a fresh one.
        std::unordered_set<std::int64_t> ids;
        tev_writers::svg::collect_feature_ids(c.feature, c.parts, ids);
        EXPECT_EQ(ids, c.want) << c.name;
    }
}

} // namespace
