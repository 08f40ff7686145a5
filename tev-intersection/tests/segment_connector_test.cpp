// Chaining of cut segments: the join rules as a table, the matching
// tolerance, and the indexed connector beside the plain scan on shuffled
// cuts of random surfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/plain_connector.hpp"
#include "tev_intersection/sections/segment_connector.hpp"

namespace segment_connector_test {

using tev_geometryhelper::types::Point;
using tev_intersection::sections::segment_connector::SegmentConnector;
using Chains = std::vector<std::vector<Point>>;

struct Seg {
    Point start;
    Point end;
};

Chains connect(const std::vector<Seg>& segments) {
    SegmentConnector c;
    for (const Seg& s : segments) c.add_segment(s.start, s.end);
    return std::move(c).into_polylines();
}

Chains connect_plain(const std::vector<Seg>& segments) {
    tev_intersection_testing::PlainConnector c;
    for (const Seg& s : segments) c.add_segment(s.start, s.end);
    return c.into_polylines();
}

Point p(double x, double y = 0.0, double z = 0.0) { return Point{x, y, z}; }

// Points named by their x only, so that a chain reads as a list of numbers.
std::vector<std::vector<double>> xs(const Chains& chains) {
    std::vector<std::vector<double>> out;
    for (const auto& c : chains) {
        auto& row = out.emplace_back();
        for (const Point& q : c) row.push_back(q.x);
    }
    return out;
}

TEST(SegmentConnector, JoinTable) {
    const Point a = p(1), b = p(2), c = p(3), d = p(4), e = p(5), f = p(6), g = p(7), h = p(8);
    struct Case {
        std::string name;
        std::vector<Seg> segments;
        std::vector<std::vector<double>> want;
    };
    const std::vector<Case> cases{
        {"append at the back, then join back to front", {{a, b}, {c, d}, {b, c}}, {{1, 2, 3, 4}}},
        {"start matching the front puts the end in front", {{b, a}, {b, c}}, {{3, 2, 1}}},
        {"end matching the back", {{a, b}, {c, b}}, {{1, 2, 3}}},
        {"join front to back: second, then first", {{c, d}, {a, b}, {c, b}}, {{1, 2, 3, 4}}},
        {"join back to front", {{c, d}, {a, b}, {d, a}}, {{3, 4, 1, 2}}},
        {"join back to back: first, then second reversed", {{a, b}, {d, c}, {b, c}}, {{1, 2, 3, 4}}},
        {"join front to front: first reversed, then second", {{b, a}, {c, d}, {b, c}}, {{1, 2, 3, 4}}},
        {"unrelated segments stay apart in order", {{a, b}, {c, d}, {e, f}}, {{1, 2}, {3, 4}, {5, 6}}},
        // Chains 0 and 2 of four are joined: the joined chain stays at 0,
        // the last chain moves into place 2.
        {"join keeps the smaller place and moves the last chain",
         {{a, b}, {c, d}, {e, f}, {g, h}, {b, e}},
         {{1, 2, 5, 6}, {3, 4}, {7, 8}}},
        // Only chain ends match: a segment from an inner point starts a chain.
        {"inner points do not match", {{a, b}, {b, c}, {b, d}}, {{1, 2, 3}, {2, 4}}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(xs(connect(k.segments)), k.want) << k.name;
        EXPECT_EQ(xs(connect_plain(k.segments)), k.want) << k.name << " (plain scan)";
    }
}

TEST(SegmentConnector, SquareSidesInAnyOrderCloseOneRing) {
    const Point a = p(0, 0), b = p(1, 0), c = p(1, 1), d = p(0, 1);
    // bottom, top, left, right, in mixed directions
    const Chains chains = connect({{a, b}, {d, c}, {a, d}, {c, b}});
    ASSERT_EQ(chains.size(), 1U);
    ASSERT_EQ(chains[0].size(), 5U);
    EXPECT_TRUE(tev_geometryhelper::triangle::same_point(chains[0].front(), chains[0].back()));
}

TEST(SegmentConnector, EndsMatchWithinTheSectionTolerance) {
    const double big = 500000.0;
    auto up = [](double v, int steps) {
        for (int i = 0; i < steps; ++i) v = std::nextafter(v, INFINITY);
        return v;
    };
    struct Case {
        double a;
        double b;
        bool joined;
    };
    const std::vector<Case> cases{
        {0.0, 1e-17, true},           {0.5, 0.5 + 1e-16, true},     {big, up(big, 1), true},
        {big, up(big, 2), true},      {big, up(big, 3), true},      {big, up(big, 4), true},
        {big, up(big, 5), false},     {big, 500000.0001, false},    {-big, -up(big, 3), true},
        {1e-17, -1e-17, true},        {1.0, std::nextafter(1.0, 0.0), true}, {1e308, up(1e308, 4), true},
        {INFINITY, std::numeric_limits<double>::max(), true},       {NAN, NAN, false},
    };
    for (const Case& k : cases) {
        for (int axis = 0; axis < 3; ++axis) {
            Point q = p(7, 7, 7);
            Point r = q;
            (axis == 0 ? q.x : axis == 1 ? q.y : q.z) = k.a;
            (axis == 0 ? r.x : axis == 1 ? r.y : r.z) = k.b;
            const std::vector<Seg> segs{{p(-3, -3, -3), q}, {r, p(9, 9, 9)}};
            EXPECT_EQ(connect(segs).size(), k.joined ? 1U : 2U) << k.a << " vs " << k.b << " on axis " << axis;
            EXPECT_EQ(connect_plain(segs).size(), k.joined ? 1U : 2U) << k.a << " vs " << k.b << " (plain scan)";
        }
    }
}

// Cuts of a random height field by a vertical plane, shuffled and turned
// at random, with crossings, repeated and degenerate segments mixed in:
// both connectors give the same chains, point for point. The long paths
// open enough chains for the index to take over on the way; the short ones
// stay with the scan of few chains.
TEST(SegmentConnector, IndexedAgreesWithPlainScanOnRandomOrders) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int n = seed <= 12 ? 60 : 6;
        std::vector<Seg> segs;
        // A zigzag polyline through a field of heights, and a second one
        // that shares some of its points.
        std::vector<Point> path;
        for (int i = 0; i < n; ++i) path.push_back(p(500000.0 + i * 0.25, 6000000.0 + unit(rng), unit(rng) * 100));
        for (int i = 0; i + 1 < n; ++i) segs.push_back({path[i], path[i + 1]});
        for (int i = 0; i + 5 < n; i += 7) segs.push_back({path[i], path[i + 5]});
        for (int i = 0; i < 6; ++i) segs.push_back({path[(i * 3) % n], path[(i * 3) % n]});
        // Ends nudged within and beyond the tolerance.
        for (int i = 0; i < (n == 60 ? 8 : 2); ++i) {
            Point q = path[(i * 11) % n];
            q.y = std::nextafter(q.y, INFINITY);
            segs.push_back({q, p(1e6 + i)});
            Point r = path[(i * 13) % n];
            r.z += 1e-6;
            segs.push_back({p(2e6 + i), r});
        }
        std::shuffle(segs.begin(), segs.end(), rng);
        for (Seg& s : segs) {
            if (unit(rng) < 0.5) std::swap(s.start, s.end);
        }
        const Chains indexed = connect(segs);
        const Chains plain = connect_plain(segs);
        ASSERT_EQ(indexed.size(), plain.size()) << "seed " << seed;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            ASSERT_EQ(indexed[i].size(), plain[i].size()) << "seed " << seed << " chain " << i;
            for (std::size_t j = 0; j < plain[i].size(); ++j) {
                EXPECT_EQ(std::memcmp(&indexed[i][j], &plain[i][j], sizeof(Point)), 0) << "seed " << seed;
            }
        }
    }
}

} // namespace segment_connector_test
