/*
 * Checks the conversion from map coordinates to paper coordinates, in which x is the station along
 * the position line, y the former height and z zero. Small tables with hand-worked numbers fix the
 * rules for ties, tolerance and failure. Two larger tests then compare the stations with
 * independent results: a plain scan over every segment, and GEOS. The random inputs use fixed
 * seeds, so a failure can be repeated with the same standard library.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_writers/profile/paper_coordinates.hpp"
#include "tev_testing/temp_dir.hpp"

using namespace tev_writers::profile;

// Lengths are measured in plan only. From (0,0) to (3,4) is 5 and on to (3,14) another 10, which
// gives 0, 5, 15 although z jumps from 9 to -9. No points at all still give the single 0.
TEST(PaperCoordinates, CumulativeLengthsStartAtZero) {
    EXPECT_EQ(cumulative_lengths({}), (std::vector<double>{0.0}));
    const std::vector<Point> one{{4, 4, 4}};
    EXPECT_EQ(cumulative_lengths(one), (std::vector<double>{0.0}));
    const std::vector<Point> bent{{0, 0, 9}, {3, 4, -9}, {3, 14, 0}};
    EXPECT_EQ(cumulative_lengths(bent), (std::vector<double>{0, 5, 15}));
}

// An L-shaped line: east 10, then north 10.
TEST(PaperCoordinates, ProjectionTable) {
    const std::vector<Point2> line{{0, 0}, {10, 0}, {10, 10}};
    // The length at index i belongs to vertex i, so a point on the second segment has 10 plus its
    // distance from (10,0): {10, 6, 2} becomes {16, 2, 0}.
    const std::vector<double> lengths{0, 10, 20};
    struct Case {
        const char* what;
        Point in;
        std::optional<double> station;  // none: the projection fails
    };
    const double off = 10 * 1e-7;  // a tenth of the allowed distance
    const std::vector<Case> cases{
        {"on the first segment", {4, 0, 7}, 4},
        {"the shared vertex takes the earlier segment", {10, 0, 1}, 10},
        {"on the second segment", {10, 6, 2}, 16},
        {"start vertex", {0, 0, 0}, 0},
        {"end vertex", {10, 10, 0}, 20},
        {"just off the line takes its nearest point", {3, off, 0}, 3},
        {"just off the second segment", {10 + off, 5, 0}, 15},
        {"too far off", {5, 1e-3, 0}, std::nullopt},
        {"beyond the end", {10, 10.5, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a vector of its own, because the projection overwrites the points and
        // stops at the first failure.
        std::vector<Point> pts{c.in};
        auto r = project_onto_position_line(pts, line, lengths, nullptr);
        if (!c.station) {
            EXPECT_FALSE(r) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_NEAR(pts[0].x, *c.station, 1e-9) << c.what;
        EXPECT_EQ(pts[0].y, c.in.z) << c.what;
        EXPECT_EQ(pts[0].z, 0.0) << c.what;
    }
}

// The first point is converted, the second is 3 off the line and fails, and the third is never
// reached. The heights hold the 5 of the first point but not the 6 of the failing one, so a point
// widens the range only once it has been found on the line.
TEST(PaperCoordinates, FailuresKeepTheirTextsAndEarlierPoints) {
    const std::vector<Point2> line{{0, 0}, {10, 0}};
    const std::vector<double> lengths{0, 10};
    std::vector<Point> pts{{2, 0, 5}, {2.5, 3, 6}, {4, 0, 7}};
    HeightRange heights{0, 0};
    auto r = project_onto_position_line(pts, line, lengths, &heights);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Point Point2 [2.5, 3.0] is not part of the profile");
    EXPECT_EQ(pts[0], (Point{2, 5, 0}));
    EXPECT_EQ(pts[2], (Point{4, 0, 7}));
    EXPECT_EQ(heights, (HeightRange{0, 5}));

    // One vertex makes no segment, so there is nothing to project onto. With an empty list of
    // points the same line is accepted, as no point asks for a segment.
    const std::vector<Point2> single{{0, 0}};
    auto short_line = project_onto_position_line(pts, single, lengths, nullptr);
    ASSERT_FALSE(short_line);
    EXPECT_EQ(short_line.error().message(), "Expect the position line to contain at least one point");
    EXPECT_TRUE(project_onto_position_line({}, single, {}, nullptr));
}

// The range starts at {1, 2} and is widened, not reset: -3 lowers one end, 8 raises the other, and
// 2 changes nothing.
TEST(PaperCoordinates, HeightsWidenBothWays) {
    const std::vector<Point2> line{{0, 0}, {0, 10}};
    const std::vector<double> lengths{0, 10};
    std::vector<Point> pts{{0, 1, -3}, {0, 2, 8}, {0, 3, 2}};
    HeightRange heights{1, 2};
    ASSERT_TRUE(project_onto_position_line(pts, line, lengths, &heights));
    EXPECT_EQ(heights, (HeightRange{-3, 8}));
    EXPECT_EQ(pts[1], (Point{2, 8, 0}));
}

TEST(PaperCoordinates, ClosestSegmentTable) {
    struct Case {
        const char* what;
        std::vector<Point2> line;
        Point2 p;
        std::size_t index;
        Point2 closest;
    };
    // In the first case both segments are nearest at the shared vertex (10,0), so the distances
    // tie and index 0 stays. In the second, segment 0 is about 5.1 away and segment 1 only 1. In
    // the third, the next segment also starts at (5,5), which ties again.
    const std::vector<Case> cases{
        {"equal distances keep the earlier segment", {{0, 0}, {10, 0}, {10, 10}}, {12, -2}, 0, {10, 0}},
        {"a strictly nearer later segment wins", {{0, 0}, {10, 0}, {10, 10}}, {11, 5}, 1, {10, 5}},
        {"a zero-length segment measures to its start", {{5, 5}, {5, 5}, {9, 5}}, {4, 5}, 0, {5, 5}},
        {"projection is clamped to the segment", {{0, 0}, {4, 0}}, {-3, 4}, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        auto first = segment_candidate(c.p, c.line[0], c.line[1], 0);
        // The first segment is the starting candidate, so the search receives only the vertices
        // from the third on. For a line of two vertices that span is empty and the candidate is
        // returned as it is.
        auto best = closest_on_position_line(c.p, std::span(c.line).subspan(2), first);
        EXPECT_EQ(best.index, c.index) << c.what;
        EXPECT_EQ(best.closest, c.closest) << c.what;
        EXPECT_EQ(best.distance, std::hypot(c.p.x - c.closest.x, c.p.y - c.closest.y)) << c.what;
    }
}

// The grid over long lines gives the stations, and the failures, of the
// walk over every segment: on random lines with repeated vertices, for
// points on segments, on vertices, near the line, far from it and not a
// number.
TEST(PaperCoordinates, GridAgreesWithTheWalkOnRandomLines) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> coord(-1000, 1000), unit(0, 1), tiny(-1e-6, 1e-6);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int round = 0; round < 60; ++round) {
        // Gives lines of 20 to 380 vertices in steps of 40.
        const int n = 20 + pick(rng) * 40;
        std::vector<Point2> line;
        std::vector<Point> vertices;
        for (int i = 0; i < n; ++i) {
            // About one vertex in ten repeats its predecessor, which makes segments of zero
            // length. The zig-zag of every third round replaces these vertices, so it has no
            // repeats.
            Point2 v = (pick(rng) == 0 && !line.empty()) ? line.back() : Point2{coord(rng), coord(rng)};
            if (round % 3 == 0) v = {static_cast<double>(i) * 7.0, (i % 2) * 3.0};  // a zig-zag
            line.push_back(v);
            vertices.push_back({v.x, v.y, 0});
        }
        const auto lengths = cumulative_lengths(vertices);
        std::vector<Point> points;
        for (int q = 0; q < 200; ++q) {
            // The largest pick is 9, so k stays at or below nine tenths of n - 1 and k + 1 is a
            // valid vertex. For n = 20 the largest k is 17.
            const auto k = static_cast<std::size_t>(pick(rng) * (n - 1) / 10);
            const Point2 a = line[k], b = line[k + 1];
            const double t = unit(rng);
            switch (q % 5) {
            case 0: points.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 1}); break;
            case 1: points.push_back({a.x, a.y, 2}); break;
            case 2: points.push_back({a.x + t * (b.x - a.x) + tiny(rng), a.y + t * (b.y - a.y) + tiny(rng), 3}); break;
            case 3: points.push_back({coord(rng), coord(rng), 4}); break;
            // Reached when q ends in 4 or 9: the former gives an x that is not a number, the
            // latter a vertex again.
            default: points.push_back({q % 10 == 4 ? NAN : a.x, a.y, 5}); break;
            }
        }
        // One point at a time, so that a failing point does not hide the
        // ones after it.
        for (const Point& p : points) {
            std::vector<Point> many(20, p), walked(20, p);
            auto g = project_onto_position_line(many, line, lengths, nullptr);
            auto w = project_onto_position_line_by_scan(walked, line, lengths, nullptr);
            ASSERT_EQ(g.has_value(), w.has_value()) << "round " << round << " point " << p.x << " " << p.y;
            if (!g) {
                EXPECT_EQ(g.error().full(), w.error().full());
                continue;
            }
            // Compares the bytes of the station, with no tolerance, so the grid has to pick a
            // segment that gives exactly the same result as the scan. It would even tell 0.0 from
            // -0.0.
            EXPECT_EQ(std::memcmp(&many[0].x, &walked[0].x, sizeof(double)), 0)
                << "round " << round << " point " << p.x << " " << p.y << ": " << many[0].x << " vs " << walked[0].x;
        }
    }
}

// GEOS, through shapely on the system interpreter, measures the same
// stations along the line for points on it.
TEST(PaperCoordinates, StationsAgreeWithGeos) {
    if (std::system("/usr/bin/python3 -c 'import shapely' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-shapely is not installed";
    }
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<Point2> line;
    std::vector<Point> vertices;
    for (int i = 0; i < 60; ++i) {
        // x grows by 12.5 at each vertex, so the line never doubles back or crosses itself and a
        // point on it has just one station. Otherwise the two sides could rightly pick different
        // ones.
        const Point2 v{i * 12.5 + 1000.0, (i % 3) * 7.25 - (i % 5) * 2.0 + 5000.0};
        line.push_back(v);
        vertices.push_back({v.x, v.y, 0});
    }
    std::vector<Point> points;
    for (int q = 0; q < 300; ++q) {
        // unit stays below 1, so k runs from 0 to 58 and k + 1 is at most 59, the last vertex.
        const auto k = static_cast<std::size_t>(unit(rng) * 58.999);
        const double t = unit(rng);
        points.push_back({line[k].x + t * (line[k + 1].x - line[k].x), line[k].y + t * (line[k + 1].y - line[k].y), 0});
    }
    const tev_testing::TempDir tmp("geos");
    const std::filesystem::path& dir = tmp.path();
    {
        std::ofstream out(dir / "in.txt");
        // Seventeen significant digits bring a double back unchanged from text, so both sides
        // measure the same coordinates.
        out.precision(17);
        for (const auto& v : line) out << v.x << ' ' << v.y << '\n';
        out << "--\n";
        for (const auto& p : points) out << p.x << ' ' << p.y << '\n';
    }
    // The script stands in double quotes on the command line, so it uses only single quotes
    // itself, and chr(10) spares it a backslash escape for the line break.
    const std::string script =
        "import sys; from shapely.geometry import LineString, Point; "
        "t = open(sys.argv[1]).read().split('--'); "
        "l = LineString([tuple(map(float, r.split())) for r in t[0].split(chr(10)) if r.strip()]); "
        "print(chr(10).join(repr(l.project(Point(*map(float, r.split())))) for r in t[1].split(chr(10)) if r.strip()))";
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + (dir / "in.txt").string() + "' > '" +
                            (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out.txt");
    std::vector<double> geos;
    for (double v; in >> v;) geos.push_back(v);
    // Guards the comparison by index below, should the script have printed fewer or more stations.
    ASSERT_EQ(geos.size(), points.size());
    const auto lengths = cumulative_lengths(vertices);
    auto ours = points;
    ASSERT_TRUE(project_onto_position_line(ours, line, lengths, nullptr).has_value());
    // The tolerance is relative: a station of 500 may differ by 5e-7.
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(ours[i].x, geos[i], 1e-9 * geos[i]) << i;
}
