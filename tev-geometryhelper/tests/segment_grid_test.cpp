#include "tev_geometryhelper/segment_grid.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_geometryhelper::segment_grid;

// The walk the grid must agree with: every segment, earliest on ties.
SegmentNearest walk_segments(const std::vector<Point2>& line, Point2 p) {
    SegmentNearest best = nearest_on_segment(p, line[0], line[1], 0);
    for (std::size_t k = 1; k + 1 < line.size(); ++k) {
        const SegmentNearest c = nearest_on_segment(p, line[k], line[k + 1], k);
        if (c.distance < best.distance) best = c;
    }
    return best;
}

TEST(SegmentGrid, NearestAndNearbySegmentsAgreeWithTheWalk) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> coord(-100, 100), unit(0, 1);
    std::uniform_real_distribution<double> step(-5, 5);
    // A random walk with repeated vertices: short segments, as a grid wants.
    std::vector<Point2> line{{0, 0}};
    for (int i = 1; i < 300; ++i) {
        line.push_back(i % 17 == 0 ? line.back() : Point2{line.back().x + step(rng), line.back().y + step(rng)});
    }
    SegmentGrid grid(line, line.size() - 1);
    ASSERT_TRUE(grid.usable());
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (int q = 0; q < 2000; ++q) {
        const std::size_t k = static_cast<std::size_t>(unit(rng) * 298.999);
        const double t = unit(rng);
        const Point2 p = q % 3 == 0   ? Point2{line[k].x + t * (line[k + 1].x - line[k].x),
                                              line[k].y + t * (line[k + 1].y - line[k].y)}
                         : q % 3 == 1 ? Point2{coord(rng), coord(rng)}
                                      : Point2{coord(rng) * 1e6, coord(rng)};  // far outside the grid
        const SegmentNearest g = grid.nearest(p), w = walk_segments(line, p);
        EXPECT_EQ(g.index, w.index) << q;
        EXPECT_EQ(bits(g.distance), bits(w.distance)) << q;
        EXPECT_EQ(bits(g.closest.x), bits(w.closest.x)) << q;
        EXPECT_EQ(bits(g.closest.y), bits(w.closest.y)) << q;
        if (q % 3 == 0) {
            // A point on a segment finds that segment among its neighbours.
            bool listed = false;
            for (const std::uint32_t s : grid.segments_near(p)) listed = listed || s == k;
            EXPECT_TRUE(listed) << q;
        }
    }
}

// Segments so short that their squared length underflows (below about
// 1e-154) still measure a number: the projection, clamped to the ends.
// A line of them is answered by the grid as by the walk.
TEST(SegmentGrid, SegmentsTooShortToSquareMeasureANumber) {
    const double tiny = 0x1p-600;  // squares to 0
    const struct {
        const char* what;
        Point2 p, a, b;
        Point2 closest;
        double distance;
    } cases[] = {
        {"beside the middle", {tiny / 2, 1}, {0, 0}, {tiny, 0}, {tiny / 2, 0}, 1},
        {"beyond the end", {4 * tiny, 0}, {0, 0}, {tiny, 0}, {tiny, 0}, 3 * tiny},
        {"before the start", {-1, 0}, {0, 0}, {0, tiny}, {0, 0}, 1},
        {"subnormal extent", {1, 0x1p-1041}, {0, 0}, {0, 0x1p-1040}, {0, 0x1p-1041}, 1},
        {"diagonal", {tiny, 0}, {0, 0}, {tiny, tiny}, {tiny / 2, tiny / 2}, std::hypot(tiny / 2, tiny / 2)},
    };
    for (const auto& c : cases) {
        const SegmentNearest n = nearest_on_segment(c.p, c.a, c.b, 3);
        EXPECT_EQ(n.closest.x, c.closest.x) << c.what;
        EXPECT_EQ(n.closest.y, c.closest.y) << c.what;
        EXPECT_DOUBLE_EQ(n.distance, c.distance) << c.what;
    }
    // A closed line of such segments walked round past the grid's length,
    // beside an ordinary one, and points at and between its vertices.
    const std::vector<Point2> ring{{0, 0}, {0, tiny}, {0x1p-1060, 0x1p-1070}, {10, 0}};
    std::vector<Point2> line;
    while (line.size() < 40) line.insert(line.end(), ring.begin(), ring.end());
    SegmentGrid grid(line, line.size() - 1);
    ASSERT_TRUE(grid.usable());
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (const Point2 p : {Point2{0, 0}, Point2{0x1p-1050, 0}, Point2{0, tiny / 3}, Point2{tiny, tiny}, Point2{5, 1}}) {
        const SegmentNearest g = grid.nearest(p), w = walk_segments(line, p);
        EXPECT_FALSE(std::isnan(g.distance));
        EXPECT_EQ(g.index, w.index);
        EXPECT_EQ(bits(g.distance), bits(w.distance));
        EXPECT_EQ(bits(g.closest.x), bits(w.closest.x));
        EXPECT_EQ(bits(g.closest.y), bits(w.closest.y));
    }
}

// Lines the grid cannot answer exactly are left to the walk.
TEST(SegmentGrid, UnusableLines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<Point2> line;
    } cases[] = {
        {"no segment", {{0, 0}}},
        {"a vertex that is not a number", {{0, 0}, {1, nan}, {2, 0}}},
        {"a vertex beyond the coordinate limit", {{0, 0}, {1e300, 0}, {2, 0}}},
        {"an infinite vertex", {{0, 0}, {std::numeric_limits<double>::infinity(), 0}}},
    };
    for (const auto& c : cases) {
        SegmentGrid grid(c.line, c.line.size() - 1);
        EXPECT_FALSE(grid.usable()) << c.what;
        EXPECT_TRUE(grid.segments_near({0, 0}).empty()) << c.what;
    }
    const std::vector<Point2> fine{{0, 0}, {1, 1}};
    EXPECT_TRUE(SegmentGrid(fine, 1).usable());
    // A zero-length segment measures to its start.
    const SegmentNearest z = nearest_on_segment({3, 4}, {0, 0}, {0, 0}, 7);
    EXPECT_EQ(z.index, 7u);
    EXPECT_EQ(z.distance, 5.0);
}

} // namespace
