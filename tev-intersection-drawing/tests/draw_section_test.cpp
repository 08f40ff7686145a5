/*
 * Checks the parts a section drawing is made of: line patterns, stations along a line, the mapping
 * from station and height to pixels, drawn lines and polygons, and text escaping. Several tests
 * are tables run through one loop that prints the case on failure. The drawing tests search the
 * finished SVG string for literal fragments, so they also depend on the order in which SvgCanvas
 * writes its attributes. The last test has the SVG rendered and compares pixel colours, which
 * finds markup that reads well but paints wrongly.
 */
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_intersection_drawing/draw_section.hpp"
#include "tev_intersection_drawing/svg.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

using namespace tev_intersection_drawing;

namespace {

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches would count as well.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const Stroke kRed{DrawColor{{255, 0, 0}, 1.0}, 2};

} // namespace

TEST(DrawSection, LinePatternTable) {
    struct Case {
        std::uint32_t kind, width;
        LineStyle want;
    };
    // Width 3 gives dashes and gaps of 4·3 = 12, and dots with shift 2·3, spacing 4·3 and radius
    // 3. Twice 4000000000 no longer fits 32 bits, so shift and spacing must stop at 4294967295
    // instead of wrapping round. The unknown kind 7 is drawn solid.
    const std::vector<Case> cases{
        {0, 3, Solid{}},
        {1, 3, Dashed{12, 12}},
        {2, 3, Dotted{6, 12, 3}},
        {1, 0, Dashed{0, 0}},
        {2, 4000000000u, Dotted{4294967295u, 4294967295u, 4000000000u}},
        {7, 3, Solid{}},
    };
    for (const auto& c : cases) EXPECT_EQ(line_pattern(c.kind, c.width), c.want) << c.kind << " " << c.width;
}

// The station is the foot point's distance along the segment, whatever its
// heading: an off-line point is not shifted, and a segment that runs nearly
// north-south does not blow the station up.
TEST(DrawSection, StationTable) {
    struct Case {
        const char* what;
        Point2 a, b;
        double start, x, y, want;
    };
    // The station is the start plus the projection on the segment's direction. For (0,0) to (3,4),
    // the point (4,-3) gives (12 - 12)/5 = 0, and (7,1) gives (21 + 4)/5 = 5, which with start 7
    // makes 12.
    const std::vector<Case> cases{
        {"on an east-west segment", {0, 0}, {10, 0}, 0, 5, 0, 5},
        {"off a diagonal segment", {0, 0}, {3, 4}, 0, 4, -3, 0},
        {"off a diagonal segment, forward", {0, 0}, {3, 4}, 7, 3 + 4, 4 - 3, 12},
        {"nearly north-south", {2, 0}, {2 + 1e-9, 8}, 100, 2, 4, 104},
        {"due north takes y", {2, 0}, {2, 8}, 0, 5, 6, 6},
        {"a zero-length segment gives its start", {1, 1}, {1, 1}, 42, 9, 9, 42},
        {"beyond the end is extrapolated", {0, 0}, {10, 0}, 0, 12, 3, 12},
    };
    for (const auto& c : cases) EXPECT_NEAR(section_station(c.a, c.b, c.start, c.x, c.y), c.want, 1e-9) << c.what;
}

TEST(DrawSection, VertexStations) {
    // One station for each vertex after the first: lengths 5, 0 and 5 added to the start 10 give
    // 15, 15, 20. The repeated vertex keeps its own entry, so stations and vertices stay aligned.
    // These lengths are exact in floating point, hence the plain comparison.
    const std::vector<Point2> line{{0, 0}, {3, 4}, {3, 4}, {6, 8}};
    EXPECT_EQ(vertex_stations(line, 10), (std::vector<double>{15, 15, 20}));
    EXPECT_TRUE(vertex_stations(std::span(line).first(1), 10).empty());
    EXPECT_TRUE(vertex_stations({}, 10).empty());
}

TEST(DrawSection, PlotMappingClampsToTheBorder) {
    // Left 10, top 20, 100 wide and 50 high, for stations 0 to 200 and heights -10 to 40. Pixel y
    // grows downwards, so height -10 lies at 70 and 40 at 20; station 100 with height 15 is the
    // centre, (60, 45). NaN goes to the lower left corner.
    const PlotArea area{10, 20, 100, 50, 0.0, 200.0, -10.0, 40.0};
    struct Case {
        double station, z;
        PixelPoint want;
    };
    const std::vector<Case> cases{
        {0, -10, {10, 70}},   {200, 40, {110, 20}}, {100, 15, {60, 45}},
        {-5, 99, {10, 20}},   {1e300, -1e300, {110, 70}}, {NAN, NAN, {10, 70}},
    };
    for (const auto& c : cases) EXPECT_EQ(area.to_pixel(c.station, c.z), c.want) << c.station << " " << c.z;
    // Both ranges are empty here, which must not end in a division by zero; the result is again
    // the lower left corner.
    const PlotArea flat{0, 0, 100, 100, 5.0, 5.0, 3.0, 3.0};
    EXPECT_EQ(flat.to_pixel(5, 3), (PixelPoint{0, 100}));
}

TEST(DrawSection, LineStylesTable) {
    const std::vector<PixelPoint> path{{0, 0}, {30, 0}, {30, 10}};  // 40 px long
    struct Case {
        const char* what;
        LineStyle style;
        std::size_t polylines, circles;
        std::string_view first;
    };
    // On 40 px, Dashed{12, 12} draws 0 to 12 and 24 to 36, and Dashed{10, 0} four dashes.
    // Dotted{6, 12, 3} sets dots at 6, 18 and 30, as 42 is past the end. A spacing of 1 gives 41
    // dots because both ends count.
    const std::vector<Case> cases{
        {"solid is one path", Solid{}, 1, 0, "points=\"0,0 30,0 30,10\""},
        {"dashes 12 on, 12 off, the last one cut at the end", Dashed{12, 12}, 2, 0, "points=\"0,0 12,0\""},
        {"a dash across the bend keeps the bend", Dashed{25, 5}, 2, 0, "points=\"0,0 25,0\""},
        {"no gap is one dash after another", Dashed{10, 0}, 4, 0, "points=\"0,0 10,0\""},
        {"dash 0 draws nothing", Dashed{0, 4}, 0, 0, ""},
        {"dots from the shift on", Dotted{6, 12, 3}, 0, 3, "cx=\"6\" cy=\"0\""},
        {"spacing 0 counts as 1", Dotted{0, 0, 1}, 0, 41, "cx=\"0\" cy=\"0\""},
        {"radius 0 draws nothing", Dotted{0, 4, 0}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // A fresh canvas for each case keeps the counts apart; its background is a rect and so is
        // not counted.
        SvgCanvas canvas(50, 50, {255, 255, 255});
        draw_line(canvas, path, c.style, kRed);
        const std::string svg = std::move(canvas).finish();
        EXPECT_EQ(count_of(svg, "<polyline"), c.polylines) << c.what;
        EXPECT_EQ(count_of(svg, "<circle"), c.circles) << c.what;
        // An empty fragment is found in any string, so the check would prove nothing for the cases
        // that draw nothing.
        if (!c.first.empty()) {
            EXPECT_NE(svg.find(c.first), std::string::npos) << c.what << "\n" << svg;
        }
    }
}

TEST(DrawSection, PolygonFillsAndOutlines) {
    const std::vector<PixelPoint> tri{{0, 0}, {10, 0}, {0, 10}};
    SvgCanvas filled(20, 20, {255, 255, 255});
    draw_polygon(filled, tri, DrawColor{{0, 0, 255}, 0.5}, Solid{}, kRed);
    const std::string a = std::move(filled).finish();
    EXPECT_NE(a.find("<polygon fill-opacity=\"0.5\" fill=\"#0000FF\" points=\"0,0 10,0 0,10\"/>"), std::string::npos) << a;
    // The outline is a polyline that repeats the first point at its end; without that the last
    // side would be missing.
    EXPECT_NE(a.find("points=\"0,0 10,0 0,10 0,0\""), std::string::npos) << a;

    SvgCanvas solid(20, 20, {255, 255, 255});
    // Without a fill, a solid outline style fills the polygon in the stroke's colour at full
    // opacity: the stroke's 0.25 does not appear.
    draw_polygon(solid, tri, std::nullopt, Solid{}, Stroke{DrawColor{{0xAB, 0xCD, 0xEF}, 0.25}, 1});
    // Two points make no area, so this call must add neither a polygon nor an outline. The counts
    // below rely on that.
    draw_polygon(solid, std::span(tri).first(2), DrawColor{}, Solid{}, kRed);
    const std::string b = std::move(solid).finish();
    EXPECT_NE(b.find("<polygon fill-opacity=\"1\" fill=\"#ABCDEF\""), std::string::npos) << b;
    EXPECT_EQ(count_of(b, "<polygon"), 1u);
    EXPECT_EQ(count_of(b, "<polyline"), 0u);
}

TEST(DrawSection, EscapingTable) {
    struct Case {
        std::string in, want;
    };
    // The case with a zero byte needs its length of 10 spelled out, or the string would end there.
    // Its literal is split before "d" because a hex escape takes in all hex digits that follow. A
    // truncated sequence such as E2 82 gives one replacement character, and the "<" after it
    // survives and is still escaped.
    const std::vector<Case> cases{
        {"Clay & <Sand>", "Clay &amp; &lt;Sand&gt;"},
        {"\"it's\"", "&quot;it&apos;s&quot;"},
        {std::string("a\tb\nc\x01\x7f" "d\0e", 10), "a\tbcde"},
        {"Schluff \xC3\xBC", "Schluff \xC3\xBC"},
        {"", ""},
        // Bytes that are no UTF-8: one U+FFFD for each bad sequence.
        {"a\x01<b>&\"c'\xff\xfe", "a&lt;b&gt;&amp;&quot;c&apos;\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
        {"\xE2\x82<", "\xEF\xBF\xBD&lt;"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Ton\xE9 \x02", "Ton\xEF\xBF\xBD "},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_escaped(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// rsvg-convert renders what we emit: background, a half-transparent fill over
// it, a red line and a dot where they were put.
TEST(DrawSection, RendersInAnIndependentRenderer) {
    SvgCanvas canvas(60, 40, {255, 255, 255});
    const std::vector<PixelPoint> square{{30, 0}, {60, 0}, {60, 40}, {30, 40}};
    // Dashes of length 0 leave the polygon without an outline, so the single polyline counted
    // below is the red line.
    draw_polygon(canvas, square, DrawColor{{0, 0, 255}, 0.5}, Dashed{0, 0}, kRed);
    const std::vector<PixelPoint> line{{0, 10}, {20, 10}};
    draw_line(canvas, line, Solid{}, Stroke{DrawColor{{255, 0, 0}, 1.0}, 4});
    // A path of one point still gets one dot, at the point itself.
    const std::vector<PixelPoint> dot{{10, 30}};
    draw_line(canvas, dot, Dotted{0, 1, 3}, Stroke{DrawColor{{0, 128, 0}, 1.0}, 1});
    const std::string svg = std::move(canvas).finish();

    tev_testing::TempDir dir("ferrox-svg");
    const auto path = dir.write_file("drawing.svg", svg);
    auto r = tev_testing::run("/usr/bin/python3", {SVG_CHECK_SCRIPT, path.string(), "5,35", "45,20", "10,10", "10,30"});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    // Half blue over white gives 255·0.5, cut to 127 = 7F, for red and green. The one rect is the
    // background.
    EXPECT_EQ(r.stdout_text,
              "circle=1 polygon=1 polyline=1 rect=1 svg=1\n"
              "5,35=FFFFFF\n45,20=7F7FFF\n10,10=FF0000\n10,30=008000");
}
