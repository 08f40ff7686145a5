/*
 * Tests how stations along a position line become places on it, and how plan points are fitted and
 * snapped onto it. Points become a list of segments with accumulated lengths, PositionWindows
 * finds the segment for a station, and LengthGating scales, clamps, drops or refuses the station
 * beforehand. The table tests fix exact results and error texts. The random tests compare each
 * fast search with a plain walk over the same segments, and the last test compares places with
 * those of GEOS.
 */
#include "tev_parsers/profile_parser/position_line.hpp"
#include "tev_testing/temp_dir.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_parsers::profile_parser;
using Kind = ProfileGating::Kind;

// Compares unequal to everything, itself included, so a range check must reject it explicitly or
// by how its comparisons are written.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// (0,0) - (10,0) - (10,10): length 20, the bend at station 10.
std::vector<Point> l_line() { return {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}; }

// The list has one entry per point once there are two: the final entry starts at the last vertex
// and carries the total length, which is why two points give two entries but a single window.
// Length is measured in plan, so (0,0,0) to (3,4,9) is 5 and the height of 9 does not count. Fewer
// than two points give an empty list.
TEST(PositionLine, SegmentListAndWindows) {
    EXPECT_TRUE(position_line_segments(std::vector<Point>{}).empty());
    EXPECT_TRUE(position_line_segments(std::vector<Point>{{1, 2, 3}}).empty());
    const std::vector<Point> two{{0, 0, 0}, {3, 4, 9}};
    const auto s2 = position_line_segments(two);
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(s2[1].segment.origin.x, 3.0);
    EXPECT_EQ(s2[1].segment.destination.y, 4.0);
    EXPECT_EQ(s2[1].acc_length, 5.0);
    EXPECT_EQ(total_length(s2), 5.0);
    EXPECT_EQ(PositionWindows(s2).size(), 1u);

    const auto line = l_line();
    const auto s = position_line_segments(line);
    const PositionWindows w(s);
    // A window includes its end, so station 10 on the bend belongs to window 0 and 10.5 to window
    // 1. Station 20 is still inside, while 20.0000001 is not: the search itself has no tolerance,
    // and margins are left to LengthGating.
    const struct {
        double station;
        std::optional<std::size_t> window;
    } cases[] = {{0, 0}, {5, 0}, {10, 0}, {10.5, 1}, {20, 1}, {20.0000001, std::nullopt}, {-1, std::nullopt},
                 {kNaN, std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(w.find(c.station), c.window) << c.station;
        EXPECT_EQ(w.find_by_scan(c.station), c.window) << c.station;
    }
    EXPECT_TRUE(PositionWindows(std::span<const PositionLineSegment>{}).empty());
}

// The halving search finds the window the walk from the first finds, also
// on lines with repeated points (zero-length windows) and points that are
// not numbers.
TEST(PositionLine, WindowSearchAgreesWithTheScanOnRandomLines) {
    // The fixed seed makes a failure repeatable, and the round and station in the message tell
    // which draw it was.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-50, 50);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int round = 0; round < 200; ++round) {
        std::vector<Point> pts;
        // Between 2 and 29 points, so there is at least one window and the modulo by s.size()
        // further down never divides by zero.
        const int n = 2 + pick(rng) * 3;
        for (int i = 0; i < n; ++i) {
            const int r = pick(rng);
            // About one vertex in ten repeats its predecessor. Points that are not numbers appear
            // only in every fourth round, because one of them spoils the total length and most
            // rounds should run with usable stations.
            if (r == 0 && !pts.empty()) {
                pts.push_back(pts.back());
            } else if (r == 1 && round % 4 == 0) {
                pts.push_back({kNaN, coord(rng), 0});
            } else {
                pts.push_back({coord(rng), coord(rng), 0});
            }
        }
        const auto s = position_line_segments(pts);
        const PositionWindows w(s);
        const double total = total_length(s);
        for (int q = 0; q < 50; ++q) {
            // Centred on the middle of the line with a spread of 50 each way: a line of length 52
            // gets stations from -24 to 76, so short lines are overshot at both ends. With a total
            // that is not finite the sum would be useless, so the raw draw is taken.
            double station = std::isfinite(total) ? coord(rng) + total / 2 : coord(rng);
            // Every tenth query sits exactly on a vertex, where two or more windows touch and both
            // searches have to settle the tie the same way.
            if (q % 10 == 0) station = s[pick(rng) % s.size()].acc_length;  // on a vertex
            EXPECT_EQ(w.find(station), w.find_by_scan(station)) << "round " << round << " station " << station;
        }
    }
}

// The line is 20 long throughout. AbsoluteScale shrinks by 20/40 when the largest station is 40,
// but leaves 10 at 10 instead of stretching it. A margin of 0.05 allows up to 21: ScaleWithMargin
// scales 21 down to 20, CutoffWithMargin clamps 20.5 to 20 where scaling by 20/21 would give about
// 19.52. Past the margin both return an error, whereas plain Cutoff silently drops 25.
TEST(PositionLine, GatingTable) {
    const struct {
        ProfileGating gating;
        double largest;
        double station;
        std::optional<double> want;  // none: dropped
        std::string error;
    } cases[] = {
        {{Kind::AbsoluteScale, 0}, 40, 40, 20, ""},
        {{Kind::AbsoluteScale, 0}, 10, 10, 10, ""},
        {{Kind::ScaleWithMargin, 0.05}, 21, 21, 20, ""},
        {{Kind::ScaleWithMargin, 0.05}, 40, 40, {},
         "Point outside of tolerated line length (Max len = 21, point length = 40)"},
        {{Kind::CutoffWithMargin, 0.05}, 21, 20.5, 20, ""},
        {{Kind::CutoffWithMargin, 0.05}, 21, 21, 20, ""},
        {{Kind::CutoffWithMargin, 0.05}, 30, 21.5, {},
         "Point outside of tolerated line length (Max len = 21, point length = 21.5)"},
        {{Kind::Cutoff, 0}, 30, 20, 20, ""},
        {{Kind::Cutoff, 0}, 30, 25, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto g = LengthGating::resolve(c.gating, 20, c.largest);
        auto got = g.apply(c.station);
        // Three outcomes are kept apart: an error in the outer Result, an empty inner optional for
        // a dropped station, and a value. The error case has to leave the loop here, since the
        // checks below dereference got.
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << g.debug();
            EXPECT_EQ(got.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << g.debug() << " " << got.error().full();
        ASSERT_EQ(got->has_value(), c.want.has_value()) << g.debug() << " " << c.station;
        if (c.want) {
            // Compared within a few units in the last place, because a scaled station is the
            // result of rounded arithmetic.
            EXPECT_DOUBLE_EQ(**got, *c.want) << g.debug() << " " << c.station;
        }
    }
}

// Each case gives a start station and depth, then an end station and depth. From (5, depth 0) to
// (15, depth 10) the bend at station 10 lies halfway, so a vertex with depth 5 is inserted;
// walking backwards gives the same points reversed. Identical ends collapse to one point, but the
// same station at two depths keeps both. A cut-off end yields an empty list rather than an error.
TEST(PositionLine, PiecesFollowTheLine) {
    const auto line = l_line();
    const auto s = position_line_segments(line);
    const PositionWindows w(s);
    // With a largest station equal to the length this gate changes nothing and refuses nothing, so
    // stations 21 and -1 pass it and the errors expected below come from the window lookup.
    const auto plain = LengthGating::resolve({Kind::AbsoluteScale, 0}, 20, 20);
    const auto cutoff = LengthGating::resolve({Kind::Cutoff, 0}, 20, 30);
    const struct {
        const char* what;
        double j, jd, k, kd;
        LengthGating gating;
        std::vector<Point> want;
        std::string error;
    } cases[] = {
        {"same window", 2, 1, 8, 4, plain, {{2, 0, 1}, {8, 0, 4}}, ""},
        {"across the bend", 5, 0, 15, 10, plain, {{5, 0, 0}, {10, 0, 5}, {10, 5, 10}}, ""},
        {"backwards", 15, 10, 5, 0, plain, {{10, 5, 10}, {10, 0, 5}, {5, 0, 0}}, ""},
        {"one point", 4, 2, 4, 2, plain, {{4, 0, 2}}, ""},
        {"same place, two depths", 4, 2, 4, 3, plain, {{4, 0, 2}, {4, 0, 3}}, ""},
        {"on the bend takes the earlier window", 10, 1, 10, 1, plain, {{10, 0, 1}}, ""},
        {"end of the line", 20, 1, 20, 1, plain, {{10, 10, 1}}, ""},
        {"beyond the end", 21, 1, 5, 1, plain, {}, "Start of profile line outside of position line."},
        {"end beyond the end", 5, 1, 21, 1, plain, {}, "End of profile line outside of position line."},
        {"negative station", -1, 1, 5, 1, plain, {}, "Start of profile line outside of position line."},
        {"not a number", kNaN, 1, 5, 1, plain, {}, "Start of profile line outside of position line."},
        {"cut off", 5, 1, 25, 1, cutoff, {}, ""},
    };
    for (const auto& c : cases) {
        auto got = project_point_to_position_line(s, c.j, c.jd, c.k, c.kd, w, c.gating);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().full(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
        EXPECT_EQ(*got, c.want) << c.what;
    }
    // No windows: the start is outside, unless the gate refuses first.
    const std::vector<PositionLineSegment> none;
    const PositionWindows empty(none);
    EXPECT_EQ(project_point_to_position_line(none, 0, 0, 0, 0, empty, plain).error().full(),
              "Start of profile line outside of position line.");
    // The length is 0, so the margin adds nothing and the accepted maximum is 0. Station 1 is
    // refused by the gate before any window is looked up, hence the different message.
    const auto strict = LengthGating::resolve({Kind::ScaleWithMargin, 0.05}, 0, 1);
    EXPECT_EQ(project_point_to_position_line(none, 1, 0, 0, 0, empty, strict).error().full(),
              "Point outside of tolerated line length (Max len = 0, point length = 1)");
    // A zero-length window maps to its origin.
    const std::vector<Point> repeated{{0, 0, 0}, {5, 0, 0}, {5, 0, 0}, {5, 5, 0}};
    const auto rs = position_line_segments(repeated);
    EXPECT_EQ(point_at_station(rs[1], 5).x, 5.0);
    auto across = project_point_to_position_line(rs, 4, 0, 6, 2, PositionWindows(rs), plain);
    ASSERT_TRUE(across.has_value());
    // The windows are 0 to 5, 5 to 5 and 5 to 10. Going from station 4 to 6 passes both vertices
    // at station 5, so the point with the interpolated depth 1 appears twice: this function does
    // not remove duplicates.
    EXPECT_EQ(*across, (std::vector<Point>{{4, 0, 0}, {5, 0, 1}, {5, 0, 1}, {5, 1, 2}}));
}

// create compares the boxes of line and input and may already refuse; snap_point then moves a
// probe to the closest place on the line and keeps the probe's z. The accepted distance of 0.5 is
// a twentieth of the 10 long segments, and a probe at exactly that distance still snaps. The box
// origins may differ by 1, which is 0.05 of the length 20; the shifted box is off by the square
// root of 50.
TEST(PositionLine, FittingAndSnapping) {
    const auto line = l_line();
    const auto s = position_line_segments(line);
    const Box line_box = box_of(line);
    const struct {
        const char* what;
        ProfileGating gating;
        std::vector<Point> input;
        Point probe;
        std::optional<Point> want;  // none: dropped
        std::string error;
    } cases[] = {
        {"on the line", {Kind::ScaleWithMargin, 0.05}, {{0, 0, 1}, {10, 10, 2}}, {5, 0, 7}, Point{5, 0, 7}, ""},
        {"equally close to two segments snaps onto the earlier", {Kind::Cutoff, 0}, {{0, 0, 0}, {10, 10, 0}},
         {10.1, -0.1, 3}, Point{10, 0, 3}, ""},
        {"exactly epsilon away", {Kind::CutoffWithMargin, 0.05}, {{0, 0, 0}, {10, 10, 0}}, {5, 0.5, 3},
         Point{5, 0, 3}, ""},
        {"too far, cut off", {Kind::Cutoff, 0}, {{0, 0, 0}, {10, 10, 0}}, {5, 2, 3}, std::nullopt, ""},
        {"too far", {Kind::CutoffWithMargin, 0.05}, {{0, 0, 0}, {10, 10, 0}}, {5, 2, 3}, {},
         "Point located outside of epsilon distance. Distance: 2, Accepted distance: 0.5"},
        {"shifted box", {Kind::ScaleWithMargin, 0.05}, {{5, 5, 0}, {15, 15, 0}}, {5, 5, 0}, {},
         "Bounding Box origin outside of tolerated margin. 7.0710678118654755, Tolerated distance: 1"},
        {"large box", {Kind::ScaleWithMargin, 0.05}, {{0, 0, 0}, {10, 12, 0}}, {5, 5, 0}, {},
         "Bounding Box size outside of tolerated margin. x: 1, y: 0.8333333333333334, Tolerated scale: 0.05"},
        {"north-south input keeps its x", {Kind::AbsoluteScale, 0}, {{10, 0, 0}, {10, 10, 0}}, {10, 4, 1},
         Point{10, 4, 1}, ""},
    };
    for (const auto& c : cases) {
        auto fit = ProfileInputFit::create(c.gating, s, line_box, box_of(c.input));
        // A refusal by create is carried into the same Result type that snap_point returns, so the
        // table needs just one error column for both stages.
        tev_helper::Result<std::optional<Point>> got =
            fit ? fit->snap_point(c.probe, s) : tev_helper::Result<std::optional<Point>>(std::unexpected(fit.error()));
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().full(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
        EXPECT_EQ(*got, c.want) << c.what;
    }
    // Lines without a length keep the largest epsilon; no segments, no snap.
    const std::vector<Point> still{{1, 1, 0}, {1, 1, 0}};
    const auto zs = position_line_segments(still);
    auto fit = ProfileInputFit::create({Kind::Cutoff, 0}, zs, box_of(still), box_of(still));
    ASSERT_TRUE(fit.has_value());
    // A twentieth of the largest double: segments without length do not lower the starting value,
    // so there is no accepted distance of zero that would reject everything.
    EXPECT_EQ(fit->epsilon_distance, 8.988465674311579e306);
    // An empty segment list is an error even under Cutoff, which otherwise drops points quietly.
    EXPECT_EQ(fit->snap_point({0, 0, 0}, {}).error().full(), "Position line needs at least two points");
}

// Snapping through the grid of a long line finds the nearest point the
// walk over every segment finds, bit for bit: on random lines with
// repeated vertices and zig-zags, for points on segments, on vertices, near
// the line, far from it, beyond the coordinate limit and not a number.
TEST(PositionLine, SnappingThroughTheGridAgreesWithTheScanOnRandomLines) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> coord(-1000, 1000), unit(0, 1), tiny(-1e-6, 1e-6);
    std::uniform_int_distribution<int> pick(0, 9);
    // Comparing the bit patterns is stricter than comparing doubles: it tells 0.0 from -0.0, and
    // it lets two identical NaN results count as equal, which plain equality would report as a
    // failure.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (int round = 0; round < 40; ++round) {
        // From 20 to 380 vertices, so both shorter and longer lines pass through the index.
        const int n = 20 + pick(rng) * 40;
        std::vector<Point> line;
        for (int i = 0; i < n; ++i) {
            Point v = (pick(rng) == 0 && !line.empty()) ? line.back() : Point{coord(rng), coord(rng), 0};
            if (round % 3 == 0) v = {static_cast<double>(i) * 7.0, (i % 2) * 3.0, 0};  // a zig-zag
            // The test on x leaves a vertex that was just copied from its predecessor as it is, so
            // random-walk lines keep their zero-length segments. Other vertices move at most 10 in
            // each direction. Rounds with remainder 2 keep the widely scattered points.
            if (round % 3 == 1 && !line.empty() && v.x != line.back().x) {
                v = {line.back().x + coord(rng) / 100, line.back().y + coord(rng) / 100, 0};  // a random walk
            }
            line.push_back(v);
        }
        const auto s = position_line_segments(line);
        NearestSegments index(s);
        auto fit = ProfileInputFit::create({Kind::CutoffWithMargin, 0.05}, s, box_of(line), box_of(line));
        ASSERT_TRUE(fit.has_value());
        for (int q = 0; q < 300; ++q) {
            // At most 9 * (n - 1) / 10, which stays below n - 1, so line[k + 1] exists: for n = 20
            // the largest k is 17.
            const auto k = static_cast<std::size_t>(pick(rng) * (n - 1) / 10);
            const Point a = line[k], b = line[k + 1];
            const double t = unit(rng);
            Point p;
            // The kinds of probe take turns. In the fifth kind the y factor alternates: 1e3 *
            // 1e140 squares to about 1e286, still finite, while 1e3 * 1e160 overflows to infinity
            // when squared. The last kind alternates between an x that is not a number and a plain
            // vertex.
            switch (q % 6) {
            case 0: p = {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 1}; break;
            case 1: p = a; break;
            case 2: p = {a.x + t * (b.x - a.x) + tiny(rng), a.y + t * (b.y - a.y) + tiny(rng), 3}; break;
            case 3: p = {coord(rng), coord(rng), 4}; break;
            case 4: p = {coord(rng) * 1e3, coord(rng) * (q % 4 == 0 ? 1e140 : 1e160), 5}; break;
            default: p = {q % 12 == 5 ? kNaN : a.x, a.y, 6}; break;
            }
            const auto grid = index.find({p.x, p.y});
            const auto walk = index.find_by_scan({p.x, p.y});
            // Both searches must answer for every probe, even one that is not a number or whose
            // distance overflows; only a line without segments gives no result.
            ASSERT_TRUE(grid && walk);
            EXPECT_EQ(grid->index, walk->index) << "round " << round << " point " << p.x << " " << p.y;
            EXPECT_EQ(bits(grid->distance), bits(walk->distance)) << "round " << round;
            EXPECT_EQ(bits(grid->closest.x), bits(walk->closest.x)) << "round " << round;
            EXPECT_EQ(bits(grid->closest.y), bits(walk->closest.y)) << "round " << round;
            // The two overloads of snap_point, one taking the index and one the segment list, must
            // also agree on whether a probe is refused and on the wording of the refusal.
            const auto snapped = fit->snap_point(p, index);
            const auto walked = fit->snap_point(p, s);
            ASSERT_EQ(snapped.has_value(), walked.has_value()) << "round " << round;
            if (!snapped) {
                EXPECT_EQ(snapped.error().full(), walked.error().full());
            } else {
                EXPECT_EQ(*snapped, *walked);
            }
        }
    }
    // No segments: nothing to snap onto.
    NearestSegments none(std::span<const PositionLineSegment>{});
    EXPECT_FALSE(none.find({0, 0}).has_value());
    auto fit = ProfileInputFit::create({Kind::Cutoff, 0}, {}, Box{}, Box{});
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->snap_point({0, 0, 0}, none).error().full(), "Position line needs at least two points");
}

// The first call appends the attribute and the second replaces its value, so the list stays at two
// entries and the name in front is left alone. Readers that set a kind on an already tagged part
// therefore do not create a duplicate.
TEST(PositionLine, SubfeatureKindIsSetOnce) {
    tev_geometry::AttributeList attributes{{tev_geometry::ObjectAttributeKey::Kind::Oname, std::string("a")}};
    set_subfeature_kind_attribute(attributes, "Fault");
    set_subfeature_kind_attribute(attributes, "Horizon");
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[1].second, tev_geometry::ObjectAttributeValue{std::string("Horizon")});
}

} // namespace

// GEOS, through shapely on the system interpreter, puts the same stations
// at the same places on the line.
TEST(PositionLine, PlacesAgreeWithGeos) {
    // The import is tried first, so a machine without the module skips the test rather than
    // failing it.
    if (std::system("/usr/bin/python3 -c 'import shapely' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-shapely is not installed";
    }
    std::vector<Point> line;
    for (int i = 0; i < 40; ++i) line.push_back({i * 9.5 - 300.0, (i % 4) * 3.5 + (i % 7) * 1.25, 0});
    const auto segments = position_line_segments(line);
    const PositionWindows windows(segments);
    const double total = total_length(segments);
    // Both exact ends are included, because the last window has to contain the accumulated total
    // itself.
    std::vector<double> stations{0.0, total};
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> along(0, total);
    for (int i = 0; i < 200; ++i) stations.push_back(along(rng));
    const tev_testing::TempDir tmp("geos-place");
    const std::filesystem::path& dir = tmp.path();
    {
        std::ofstream out(dir / "in.txt");
        // Seventeen significant digits bring a double back unchanged. The stream's default of six
        // would shift the input by far more than the 1e-9 allowed below.
        out.precision(17);
        for (const auto& v : line) out << v.x << ' ' << v.y << '\n';
        // Separates points from stations. The script splits on two dashes, which cannot occur
        // inside the numbers: a negative one such as -300 has a single dash.
        out << "--\n";
        for (double s : stations) out << s << '\n';
    }
    // The whole script stands in double quotes on the command line, so it uses only single quotes
    // itself, and chr(10) saves a newline escape that would have to survive both C++ and the
    // shell.
    const std::string script =
        "import sys; from shapely.geometry import LineString; "
        "t = open(sys.argv[1]).read().split('--'); "
        "l = LineString([tuple(map(float, r.split())) for r in t[0].split(chr(10)) if r.strip()]); "
        "print(chr(10).join('%r %r' % l.interpolate(float(r)).coords[0] for r in t[1].split(chr(10)) if r.strip()))";
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + (dir / "in.txt").string() + "' > '" +
                            (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out.txt");
    for (double s : stations) {
        double gx = 0, gy = 0;
        // The script prints one pair per station in input order, so reading in step matches them
        // up. Short output fails here instead of comparing against the zeros set above.
        ASSERT_TRUE(static_cast<bool>(in >> gx >> gy));
        const auto w = windows.find(s);
        ASSERT_TRUE(w.has_value()) << s;
        const Point2 ours = point_at_station(segments[*w], s);
        EXPECT_NEAR(ours.x, gx, 1e-9) << s;
        EXPECT_NEAR(ours.y, gy, 1e-9) << s;
    }
}
