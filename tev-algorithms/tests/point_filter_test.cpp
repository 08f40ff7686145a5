#include <tev_algorithms/point_filter.hpp>

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_algorithms::point_filter;

TEST(PointFilter, RedundancyTestsAndLookAhead) {
    // Tolerance 2 on a straight line: the candidate between L and N goes.
    const std::vector<Point> line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 5, 0}};
    LinePositions it(line, 2.0, 2.0, false);
    ASSERT_EQ(it.next(), (LineItem{0, {0, 0, 0}}));
    // (1,0,0) lies between (0,0,0) and (2,0,0) and goes; (2,0,0) is a corner
    // towards (2,5,0) and stays, with (2,5,0) left looked ahead.
    EXPECT_EQ(it.next(), (LineItem{2, {2, 0, 0}}));
    // A candidate on the way from (2,0,0) to the looked-ahead (2,5,0) is
    // redundant: that point is consumed and handed back.
    EXPECT_EQ(it.next_if_redundant(Point{2, 1, 0}), (LineItem{3, {2, 5, 0}}));
    EXPECT_FALSE(it.next_if_redundant(Point{2, 1, 0}));
    EXPECT_FALSE(it.next());

    // Zero tolerances: nothing is ever redundant.
    LinePositions strict(line, 0.0, 0.0, false);
    std::size_t n = 0;
    while (strict.next()) ++n;
    EXPECT_EQ(n, line.size());

    LinePositions empty(std::vector<Point>{}, 1.0, 1.0, true);
    EXPECT_FALSE(empty.next());
}

TEST(PointFilter, DeviationBelowTheCollinearLimit) {
    // A kink of 1e-7 over a span of 2 (tolerance 2): 2 > 1e6·1e-7 = 0.1 and
    // 1e4·1e-7 is far below both distances: dropped. A kink of 1e-5 gives
    // 1e6·1e-5 = 10 > 2: kept.
    const struct {
        double kink;
        std::size_t kept;
    } cases[] = {{1e-7, 2}, {1e-5, 3}};
    for (const auto& c : cases) {
        const std::vector<Point> line{{0, 0, 0}, {1, c.kink, 0}, {2, 0, 0}};
        LinePositions it(line, 2.0, 2.0, false);
        std::size_t kept = 0;
        while (it.next()) ++kept;
        EXPECT_EQ(kept, c.kept) << c.kink;
    }
}

} // namespace
