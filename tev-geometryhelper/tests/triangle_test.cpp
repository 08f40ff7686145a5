// Where a segment meets a triangle: ends, edges and corners included,
// parallel segments never.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tev_geometryhelper/triangle.hpp"

namespace {

using tev_geometryhelper::triangle::segment_intersection;
using tev_geometryhelper::types::Point;

TEST(SegmentIntersection, Cases) {
    // A right triangle in the plane z = 0 whose long edge is x + y = 4: (2,2) lies on it and
    // counts as a hit, while (3,3) is outside.
    const Point a{0, 0, 0}, b{4, 0, 0}, c{0, 4, 0};
    struct Case {
        std::string name;
        Point p, q;
        std::optional<Point> want;
    };
    // The slanted row goes from z = 2 to z = -2, so it meets the plane halfway, at (1,1,0). A
    // segment within the plane gives no point, even when it crosses the triangle.
    const std::vector<Case> cases = {
        {"crossing the inside", {1, 1, 2}, {1, 1, -2}, Point{1, 1, 0}},
        {"off the middle", {1, 2, 3}, {1, 2, -1}, Point{1, 2, 0}},
        {"ending on the triangle", {1, 1, 5}, {1, 1, 0}, Point{1, 1, 0}},
        {"ending on a corner", {0, 0, 3}, {0, 0, 0}, Point{0, 0, 0}},
        {"through an edge", {2, 0, 1}, {2, 0, -1}, Point{2, 0, 0}},
        {"through the long edge", {2, 2, 1}, {2, 2, -1}, Point{2, 2, 0}},
        {"slanted", {0, 0, 2}, {2, 2, -2}, Point{1, 1, 0}},
        {"short of the plane", {1, 1, 3}, {1, 1, 0.5}, std::nullopt},
        {"beside the triangle", {3, 3, 1}, {3, 3, -1}, std::nullopt},
        {"beyond a corner", {-0.001, 0, 1}, {-0.001, 0, -1}, std::nullopt},
        {"in the plane, across", {-1, 1, 0}, {5, 1, 0}, std::nullopt},
        {"parallel above", {-1, 1, 1}, {5, 1, 1}, std::nullopt},
        {"a point", {1, 1, 0}, {1, 1, 0}, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Both directions must agree, which also tests the touching end once as the start and once
        // as the finish.
        for (const bool reversed : {false, true}) {
            const auto got = reversed ? segment_intersection(k.q, k.p, a, b, c) : segment_intersection(k.p, k.q, a, b, c);
            // ASSERT leaves the test on a mismatch, so want is known to hold a point wherever it
            // is read below.
            ASSERT_EQ(got.has_value(), k.want.has_value()) << (reversed ? "q to p" : "p to q");
            if (!got) continue;
            EXPECT_NEAR(got->x, k.want->x, 1e-12);
            EXPECT_NEAR(got->y, k.want->y, 1e-12);
            EXPECT_NEAR(got->z, k.want->z, 1e-12);
        }
        // The triangle's winding does not matter either.
        EXPECT_EQ(segment_intersection(k.p, k.q, a, c, b).has_value(), k.want.has_value());
    }
}

} // namespace
