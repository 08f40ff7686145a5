#include "tev_writers/writer_helper/rings.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace {

using tev_geometry::Point;
using tev_writers::writer_helper::rings::next_closed_ring;
using tev_writers::writer_helper::rings::organise_rings;
using tev_writers::writer_helper::rings::Ring;

const Point A{0, 0, 1};
const Point B{1, 0, 2};
const Point C{1, 1, 3};
const Point D{0, 1, 4};

TEST(Rings, NextClosedRingTakesLongEnoughLineStrings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Point N{nan, 0, 0};
    std::vector<Ring> lines{{A, B}, {A, B, C}, {A, B, C, A}, {A, B, C, D}, {N, B, C, N}, {A, B, C, Point{0, 0, 9}}};
    std::vector<Ring> rings;
    std::size_t cursor = 0;
    while (auto ring = next_closed_ring(lines, cursor)) rings.push_back(std::move(*ring));
    const std::vector<Ring> expected{{A, B, C, A},
                                     {A, B, C, A},
                                     {A, B, C, D, A},
                                     {N, B, C, N, N},  // NaN is never equal: closed once more
                                     {A, B, C, Point{0, 0, 9}, A}};
    ASSERT_EQ(rings.size(), expected.size());
    for (std::size_t i = 0; i < rings.size(); ++i) {
        ASSERT_EQ(rings[i].size(), expected[i].size()) << i;
        for (std::size_t k = 0; k < rings[i].size(); ++k) {
            EXPECT_EQ(std::memcmp(&rings[i][k], &expected[i][k], sizeof(Point)), 0) << i << ' ' << k;
        }
    }
    EXPECT_EQ(lines.front(), (Ring{A, B}));  // too short: stays
    EXPECT_EQ(cursor, lines.size());
}

Ring square(double x0, double y0, double size, bool ccw) {
    Ring r{{x0, y0, 0}, {x0 + size, y0, 0}, {x0 + size, y0 + size, 0}, {x0, y0 + size, 0}, {x0, y0, 0}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

double signed_area(const Ring& r) {
    double s = 0;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) s += r[i].x * r[i + 1].y - r[i + 1].x * r[i].y;
    return s / 2;
}

// Nesting decides the roles, whatever the input orientation: an island in a
// hole is an exterior again; rings without area are left out.
TEST(Rings, OrganiseByNesting) {
    const Ring flat{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 0, 0}};
    auto organised = organise_rings({square(2, 2, 2, true),      // hole of the big square
                                     square(0, 0, 10, false),    // exterior, given clockwise
                                     flat,
                                     square(2.5, 2.5, 1, true),  // island inside the hole
                                     square(20, 0, 1, false),    // a second exterior
                                     square(6, 6, 1, false)});   // another hole of the big square
    EXPECT_EQ(organised.skipped, 1U);
    ASSERT_EQ(organised.polygons.size(), 3U);
    // In the order of the exteriors among the input.
    EXPECT_EQ(organised.polygons[0].front().front().x, 0.0);
    ASSERT_EQ(organised.polygons[0].size(), 3U);
    EXPECT_DOUBLE_EQ(signed_area(organised.polygons[0][0]), 100.0);
    EXPECT_DOUBLE_EQ(signed_area(organised.polygons[0][1]), -4.0);
    EXPECT_DOUBLE_EQ(signed_area(organised.polygons[0][2]), -1.0);
    ASSERT_EQ(organised.polygons[1].size(), 1U);
    EXPECT_DOUBLE_EQ(signed_area(organised.polygons[1][0]), 1.0);  // the island
    EXPECT_EQ(organised.polygons[1][0].front().x, 2.5);
    ASSERT_EQ(organised.polygons[2].size(), 1U);
    EXPECT_DOUBLE_EQ(signed_area(organised.polygons[2][0]), 1.0);
    EXPECT_EQ(organised.polygons[2][0].front().x, 20.0);
    // Touching outlines: a square sharing a corner with another is no hole.
    auto side_by_side = organise_rings({square(0, 0, 1, true), square(1, 1, 1, true)});
    EXPECT_EQ(side_by_side.polygons.size(), 2U);
}

} // namespace
