// Lifting 2-D points onto a plane and the 0.1 limit of thin triangles.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tev_intersection/sections/general.hpp"

namespace {

using tev_intersection::Point;
using namespace tev_intersection::sections::general;

TEST(LiftToPlane, PointsLandOnThePlaneInOrder) {
    // The coefficients stand for 0x + 0y + 1z − 5 = 0, so each point gets z = 5 whatever its x and
    // y, even at x = 1e6.
    const auto flat = lift_to_plane({{1, 2}, {-3, 4}, {1e6, -7}}, PlaneCoefficients{0, 0, 1, -5});
    ASSERT_EQ(flat.size(), 3U);
    EXPECT_EQ(flat[0], (Point{1, 2, 5}));
    EXPECT_EQ(flat[1], (Point{-3, 4, 5}));
    EXPECT_EQ(flat[2], (Point{1e6, -7, 5}));
    // z = −(x + 2y − 4) / 2
    const auto sloped = lift_to_plane({{0, 0}, {2, 1}}, PlaneCoefficients{1, 2, 2, -4});
    EXPECT_EQ(sloped[0].z, 2.0);
    // −(2 + 2·1 − 4) / 2 = 0: both x and y enter the height, and x and y pass through unchanged.
    EXPECT_EQ(sloped[1].z, 0.0);
    EXPECT_TRUE(lift_to_plane({}, PlaneCoefficients{0, 0, 1, 0}).empty());
}

TEST(NonDegenerateTriangles, TwiceTheAreaAtLeastAPointOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::array<Point, 3>> list{
        {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 0.09, 0}},  // twice-area 0.09: dropped
        {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 0.1, 0}},   // 0.1: kept
        {Point{0, 0, 0}, Point{0, 0, 1}, Point{0, 0.5, 0}},   // 0.5 in a vertical plane: kept
        {Point{0, 0, 0}, Point{2, 2, 2}, Point{4, 4, 4}},     // collinear: dropped
        {Point{0, 0, 0}, Point{nan, 0, 0}, Point{0, 1, 0}},   // not a number: kept
    };
    // The NaN triangle has a NaN area, and every ordered comparison with NaN is false: it survives
    // a test that drops areas below 0.1, but would be lost to one that keeps areas of at least
    // 0.1.
    const auto kept = non_degenerate_triangles(list, 42);
    ASSERT_EQ(kept.size(), 3U);
    // Survivors keep their input order, so kept[0], kept[1] and kept[2] are list entries 1, 2 and
    // 4.
    EXPECT_EQ(kept[0].c, (Point{0, 0.1, 0}));
    EXPECT_EQ(kept[1].b, (Point{0, 0, 1}));
    // NaN never equals itself, so comparing whole points would fail here.
    EXPECT_TRUE(std::isnan(kept[2].b.x));
    for (const auto& t : kept) EXPECT_EQ(t.cell_index, 42U);
}

} // namespace
