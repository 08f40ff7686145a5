/*
 * Checks how line segments are grouped into runs, reordered into chains and turned into point
 * sets. Grouping looks at segments in their stored order, while chaining first permutes and flips
 * them so that connected ones become neighbours, moving per-segment values along; the polyline
 * conversion gives results that reflect both. Chaining is compared with hand-worked chains and
 * with a rescanning reference on random input.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chain_transcription.hpp"
#include "tev_geometry/buffered_geometry.hpp"

namespace {

using namespace tev_geometry;
namespace ml = tev_geometry::buffered_geometry::mesh;

// Each x equals the point's index, so an expected coordinate names the vertex it came from: (3, 0,
// 0) is point 3.
std::vector<Point> numbered_points(std::size_t n) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Point{static_cast<double>(i), 0, 0});
    return out;
}

Property string_column(const char* name, MeshPropertyAlignment alignment, const std::vector<std::string>& values) {
    RawProperty raw = RawProperty::new_string(name);
    for (const auto& v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::String>(v)));
    return Property{std::move(raw), alignment};
}

LineMesh multiline(std::size_t points, std::vector<LineSegment> segments, PropertyList props = {}) {
    CommonData meta{"lines", std::move(props), Point{1, 2, 3}, {}, false};
    return LineMesh::from_parts(std::move(meta), numbered_points(points), std::move(segments));
}

std::vector<std::string> strings_of(const Property& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.len(); ++i) {
        const auto v = value_at(p, i);
        // The enum's number serves as the index of the stored alternative, so the order of the two
        // must agree. The text is copied out while v is still alive.
        out.push_back(*std::get<static_cast<std::size_t>(PropertyType::String)>(v.value));
    }
    return out;
}

std::vector<LineSegment> segs(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> l) {
    std::vector<LineSegment> out;
    for (auto [a, b] : l) out.push_back(LineSegment{{a, b}});
    return out;
}

TEST(Linestrings, OnlyStoredNeighboursJoin) {
    auto lines = multiline(7, segs({{0, 1}, {1, 2}, {5, 6}}));
    const auto strings = ml::linestrings(lines);
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0].size(), 3u);
    EXPECT_EQ(strings[1].size(), 2u);
    // The segments touch at point 1, but the first ends at 2 and the next starts at 0, so in
    // stored order they stay two runs.
    EXPECT_EQ(ml::linestrings(multiline(3, segs({{1, 2}, {0, 1}}))).size(), 2u);
    // With two points the valid indices are 0 and 1, so index 5 must be refused.
    EXPECT_THROW(ml::linestrings(multiline(2, segs({{0, 5}}))), tev_helper::InvariantError);
}

TEST(ConnectLineSegments, ChainsAndCarriesSegmentValues) {
    struct Case {
        const char* what;
        std::vector<LineSegment> in;
        std::vector<LineSegment> chain;
    };
    // The expected chains fit growth from the last stored segment at both ends, flipping a segment
    // where needed. In the second case {2, 1} comes first and {0, 1} joins its end as {1, 0}. At a
    // branch only one segment can continue the run: {1, 3} takes {0, 1} in front, and {1, 2} is
    // left to start a new run.
    const Case cases[] = {
        {"three in a row, stored out of order", segs({{2, 3}, {0, 1}, {1, 2}}), segs({{0, 1}, {1, 2}, {2, 3}})},
        {"a segment against the run is reversed", segs({{0, 1}, {2, 1}}), segs({{2, 1}, {1, 0}})},
        {"two groups: the last stored first", segs({{0, 1}, {5, 6}, {1, 2}}), segs({{0, 1}, {1, 2}, {5, 6}})},
        {"three meeting at one point", segs({{0, 1}, {1, 2}, {1, 3}}), segs({{0, 1}, {1, 3}, {1, 2}})},
        {"a closed ring keeps collecting", segs({{0, 1}, {1, 2}, {2, 0}, {0, 3}}), segs({{0, 2}, {2, 1}, {1, 0}, {0, 3}})},
    };
    for (const auto& c : cases) {
        auto lines = multiline(8, c.in);
        ml::connect_line_segments(lines);
        EXPECT_EQ(lines.primitives.get(), c.chain) << c.what;
        // The reference must reach the same hand-written chain, which grounds its use as the
        // yardstick for the random soups.
        EXPECT_EQ(chain_reference::chain_by_rescanning(c.in).chain, c.chain) << c.what;
    }

    // Per-segment values follow their segments; per-point values and the
    // points stay; a copy sharing the columns keeps the old order.
    auto lines = multiline(4, segs({{2, 3}, {0, 1}, {1, 2}}),
                           {string_column("seg", MeshPropertyAlignment::Primitive, {"A", "B", "C"}),
                            string_column("pt", MeshPropertyAlignment::Vertex, {"p0", "p1", "p2", "p3"})});
    const LineMesh before = lines;
    ml::connect_line_segments(lines);
    // The output segments were stored at positions 1, 2 and 0, hence B, C, A.
    EXPECT_EQ(strings_of(lines.metadata.properties[0]), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(strings_of(lines.metadata.properties[1]), (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
    EXPECT_EQ(lines.points.get(), numbered_points(4));
    EXPECT_EQ(strings_of(before.metadata.properties[0]), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(before.primitives.get(), segs({{2, 3}, {0, 1}, {1, 2}}));
}

// Random segment soups (branching, repeated and degenerate segments, rings):
// the indexed chaining gives the very chain and permutation of the
// rescanning loop, and the per-segment values land where that permutation
// says.
TEST(ConnectLineSegments, SameAsRescanningOnRandomSoups) {
    // The fixed seed gives the same soups on each run, so a reported round number can be
    // reproduced.
    std::mt19937_64 rng(116);
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t points = 2 + rng() % 40;
        const std::size_t count = rng() % 120;
        std::vector<LineSegment> soup;
        std::vector<std::string> tags;
        for (std::size_t k = 0; k < count; ++k) {
            soup.push_back(LineSegment{{rng() % points, rng() % points}});
            // Tags are unique, so even two equal segments that swapped places would be noticed.
            tags.push_back("s" + std::to_string(k));
        }
        auto lines = multiline(points, soup, {string_column("tag", MeshPropertyAlignment::Primitive, tags)});
        ml::connect_line_segments(lines);
        const auto expected = chain_reference::chain_by_rescanning(soup);
        ASSERT_EQ(lines.primitives.get(), expected.chain) << "round " << round;
        const auto got_tags = strings_of(lines.metadata.properties[0]);
        // Here order[j] is the input position of the segment now at place j.
        for (std::size_t j = 0; j < count; ++j) ASSERT_EQ(got_tags[j], tags[expected.order[j]]) << round;
    }
}

TEST(MultilineToPolylines, OnePointSetPerPolyline) {
    auto lines = multiline(4, segs({{0, 1}, {1, 2}, {1, 3}}),
                           {string_column("pt", MeshPropertyAlignment::Vertex, {"a", "b", "c", "d"}),
                            string_column("seg", MeshPropertyAlignment::Primitive, {"x", "y", "z"})});
    auto sets = ml::multiline_to_polylines(std::move(lines));
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 2u);
    // Chaining gives {0, 1}, {1, 3}, {1, 2}, which breaks after point 3. Point 1 therefore appears
    // in both sets, and without chaining the first set would have been 0, 1, 2.
    EXPECT_EQ((*sets)[0].points, (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}));
    EXPECT_EQ((*sets)[1].points, (std::vector<Point>{{1, 0, 0}, {2, 0, 0}}));
    // Only the per-point column survives, cut down to the values of the points used; a per-segment
    // column has no matching rows in a point set.
    ASSERT_EQ((*sets)[0].metadata.properties.size(), 1u);
    EXPECT_EQ(strings_of((*sets)[0].metadata.properties[0]), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ((*sets)[0].metadata.origin, (Point{1, 2, 3}));

    struct Case {
        const char* what;
        std::vector<LineSegment> in;
        std::vector<std::size_t> sizes;
    };
    // A point equal to the one just added is not repeated: {3, 4}, {4, 4} gives points 3 and 4.
    // Empty input still yields one set, so callers can't take a set to mean there are points.
    const Case cases[] = {
        {"no segments: one empty set", {}, {0}},
        {"degenerate after its point adds nothing", segs({{3, 4}, {4, 4}}), {2}},
        {"degenerate alone adds one point", segs({{4, 4}}), {1}},
    };
    for (const auto& c : cases) {
        auto r = ml::multiline_to_polylines(multiline(5, c.in));
        ASSERT_TRUE(r) << c.what;
        std::vector<std::size_t> sizes;
        for (const auto& s : *r) sizes.push_back(s.points.size());
        EXPECT_EQ(sizes, c.sizes) << c.what;
    }
    // With no per-point column to carry over, the set ends up with no properties rather than an
    // error.
    auto only_primitive = ml::multiline_to_polylines(
        multiline(2, segs({{0, 1}}), {string_column("seg", MeshPropertyAlignment::Primitive, {"x"})}));
    ASSERT_TRUE(only_primitive);
    EXPECT_TRUE((*only_primitive)[0].metadata.properties.empty());
}

} // namespace
