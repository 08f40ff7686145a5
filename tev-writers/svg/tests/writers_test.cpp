/*
 * Runs the profile, intersection and projection writers end to end and reads back the SVG they
 * leave in a temporary directory. Helpers build tagged geometry, pull polylines out of the text
 * and pass files to outside programs, so drawings are checked as text, as XML and as rendered
 * pixels. The write functions are handed the geometry and a FileWriter and return a FileWriter
 * that lists the files written, which has to be checked for an error before a file is read. Other
 * tests call the steps behind the writers directly: styles, triangle sorting and the search for
 * the position line.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/run.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/svg/draw.hpp"
#include "tev_writers/svg/writers.hpp"

using namespace tev_writers::svg;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_writers::FileWriter;

namespace {

// Reads in binary mode so the bytes compared are the bytes written. A file that can't be opened
// gives an empty string and no error of its own; the searches in the caller then fail.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the geometry by value and returns it, so a call can wrap a fresh tg:: object or one moved
// in. The attribute is appended; nothing already in the list is replaced.
BufferedGeometry with_attribute(BufferedGeometry g, ObjectAttributeKey::Kind key, tev_geometry::ObjectAttributeValue v) {
    g.metadata().attributes.emplace_back(ObjectAttributeKey(key), std::move(v));
    return g;
}

// Alpha comes first, then red, green and blue: this value is drawn as #FF0000.
const tev_geometry::Color kRed{1.0F, 1.0F, 0.0F, 0.0F};

// The pixel points of every polyline drawn in `colour`.
std::vector<std::vector<std::pair<int, int>>> polylines_of(const std::string& svg, const std::string& colour) {
    std::vector<std::vector<std::pair<int, int>>> out;
    // Matches within a single tag, as [^>]* can't run past its end, and relies on stroke being
    // written before points. If the writer changed the order of these attributes, the result would
    // be empty.
    const std::regex line("<polyline[^>]*stroke=\"" + colour + "\"[^>]*points=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), line); it != std::sregex_iterator(); ++it) {
        std::vector<std::pair<int, int>> points;
        std::stringstream s((*it)[1].str());
        std::string pair;
        // Pairs are parted by white space and the two numbers by a comma, so "10,20 30,40" gives
        // (10, 20) and (30, 40). std::stoi stops at a decimal point, which suits the whole pixels
        // expected here.
        while (s >> pair) {
            const auto comma = pair.find(',');
            points.emplace_back(std::stoi(pair.substr(0, comma)), std::stoi(pair.substr(comma + 1)));
        }
        out.push_back(std::move(points));
    }
    return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns a string. After a failed run the caller goes on with whatever was printed.
std::string peer(const std::vector<std::string>& args) {
    auto r = tev_testing::run("/usr/bin/python3", args);
    EXPECT_TRUE(r.status.success()) << r.stderr_text;
    return r.stdout_text;
}

// Red where a sloped line's anti-aliased edge may lighten it.
bool reddish(const std::string& hex) {
    // The length check keeps substr and stoi within six digits. A red line covering half a white
    // pixel gives about FF8080 and passes; black fails on the first channel and white on the other
    // two.
    if (hex.size() != 6) return false;
    const auto channel = [&](int i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
    return channel(0) >= 0xE0 && channel(1) <= 0xA0 && channel(2) <= 0xA0;
}

// A fixed size makes the canvas independent of the data, so the tests can work out where a point
// must land.
SvgDrawingSettings exact(std::uint32_t w, std::uint32_t h, bool legend = true) {
    SvgDrawingSettings s;
    s.size = Exact{w, h};
    s.draw_legend = legend;
    return s;
}

} // namespace

// A profile's in-plane line is projected onto the bent position line: the
// point (100, 25) lies 25 beyond the bend, at station 125, so the line runs
// from (50, 10) to (125, −5) on the plot; the zero line spans the length.
TEST(SvgWriters, ProfileProjectsInPlanePartsOntoTheLine) {
    // The line is given as two segments that share point 1. The writer has to join them into one
    // line of 100 + 50 = 150 before stations can run past the bend.
    auto position = tg::lines("Position Line", {{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}, {{{0, 1}}, {{1, 2}}});
    // No position_line is set on the writer below, so it has to find its line among the profile's
    // own parts. This attribute marks the part, as in the detection test further down.
    position = with_attribute(std::move(position), ObjectAttributeKey::Kind::SubfeatureKind, std::string("Position Line"));
    auto horizon = with_attribute(tg::lines("Horizon", {{50, 0, 10}, {100, 25, -5}}, {{{0, 1}}}),
                                  ObjectAttributeKey::Kind::Color, kRed);
    std::vector<BufferedGeometry> parts;
    parts.push_back(std::move(position));
    parts.push_back(std::move(horizon));
    auto profile = tg::collection("Cut A", std::move(parts), GeometryKind::Profile);

    tev_testing::TempDir dir("ferrox-svg-writer");
    SvgProfileWriter writer;
    writer.drawing = exact(800, 600);
    writer.drawing.scale = 2;  // lines 2 pixels wide: a vertical one covers whole pixels
    auto written = write_profile(writer, FileWriter(dir.path()), std::move(profile));
    ASSERT_TRUE(written) << written.error().full();
    // The file takes its name from the collection, with the space turned into an underscore. The
    // title inside the drawing keeps the space, as checked at the end of the text searches.
    ASSERT_EQ(written->written_files(), (std::vector<std::filesystem::path>{"Cut_A.svg"}));
    const std::string svg = read_text(dir.path() / "Cut_A.svg");

    // The frame: left side down, bottom, right side up.
    std::vector<std::pair<int, int>> frame;
    // Three sides drawn in one stroke need four points, which sets the frame apart from the other
    // black polylines by its point count.
    for (const auto& p : polylines_of(svg, "#000000"))
        if (p.size() == 4) frame = p;
    ASSERT_EQ(frame.size(), 4u) << svg;
    // Points 0, 1 and 2 are the top left, bottom left and bottom right corners. SVG's y grows
    // downwards, so y1 is the larger one and belongs to the lowest height.
    const double x0 = frame[0].first, y0 = frame[0].second, x1 = frame[2].first, y1 = frame[1].second;
    // Heights −5 .. 10 with the zero line round outwards to −100 .. 100;
    // the line is 150 long.
    const auto px = [&](double station) { return std::lround(x0 + station / 150 * (x1 - x0)); };
    // Height 10 lies (10 + 100) / 200 = 55 % of the way up the frame and −5 lies 47.5 % up. The
    // height is subtracted from y1 because pixels count from the top.
    const auto py = [&](double h) { return std::lround(y1 - (h + 100) / 200 * (y1 - y0)); };
    const auto red = polylines_of(svg, "#FF0000");
    ASSERT_EQ(red.size(), 1u) << svg;
    // The comparison is exact to the pixel, so px and py must round the way the writer does. The
    // order of the points counts too: it follows the horizon from its first point to its second.
    EXPECT_EQ(red[0], (std::vector<std::pair<int, int>>{{px(50), py(10)}, {px(125), py(-5)}}));
    // The bend at station 100 is marked; the ends are named by compass.
    EXPECT_NE(svg.find(">Bend</text>"), std::string::npos);
    EXPECT_NE(svg.find(">100</text>"), std::string::npos);
    EXPECT_NE(svg.find(">-100</text>"), std::string::npos);
    EXPECT_NE(svg.find(">W</text>"), std::string::npos) << "the start's line leaves eastwards";
    EXPECT_NE(svg.find(">N</text>"), std::string::npos) << "the end's line comes from the south";
    // Legend: title and one row per label.
    EXPECT_NE(svg.find(">Cut A</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Horizon</text>"), std::string::npos);

    // Asks for the colour of one pixel in the middle of the horizon. Station 90 is 40 of the 75
    // units from 50 to 125, so the height there is 10 − 15 · 40 / 75 = 2.
    const std::string checked = peer({SVG_CHECK_SCRIPT, (dir.path() / "Cut_A.svg").string(),
                                      std::to_string(px(90)) + "," + std::to_string(py(10 - 15.0 * 40 / 75))});
    EXPECT_NE(checked.find("svg=1"), std::string::npos) << checked;
    // The pixel's colour is the last value printed, so the six digits after the final equals sign
    // are taken. Extra output after it would break this.
    EXPECT_TRUE(reddish(checked.substr(checked.rfind('=') + 1, 6))) << checked;

    // Chromium draws the same: the line, the frame's left side, the
    // background beside it, and the legend's swatch.
    if (!std::filesystem::exists(FRONTEND_NODE_MODULES "/playwright-core")) {
        // Skipping returns from the test here, but the checks above have already run and their
        // failures still count.
        GTEST_SKIP() << "playwright-core is not installed (scripts/setup.sh installs the front end's packages)";
    }
    // The same string is the argument given to the script and the key looked up in its output,
    // which has the form x,y=RRGGBB.
    const auto at = [](long x, long y) { return std::to_string(x) + "," + std::to_string(y); };
    const std::string on_line = at(px(90), py(10 - 15.0 * 40 / 75));
    const std::string frame_side = at(long(x0) - 1, long((y0 + y1) / 2));
    const std::string outside = at(3, 3);
    auto r = tev_testing::run("node", {CHROMIUM_RENDER_SCRIPT, FRONTEND_NODE_MODULES,
                                       (dir.path() / "Cut_A.svg").string(), on_line, frame_side, outside});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    const auto red_at = r.stdout_text.find(on_line + "=");
    ASSERT_NE(red_at, std::string::npos) << r.stdout_text;
    EXPECT_TRUE(reddish(r.stdout_text.substr(red_at + on_line.size() + 1, 6))) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(frame_side + "=000000"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(outside + "=FFFFFF"), std::string::npos) << r.stdout_text;
}

// The projection draws from above: stations count from the smallest x, the
// base line lies at the smallest y, higher triangles cover lower ones.
TEST(SvgWriters, ProjectionDrawsFromAbove) {
    // All three corners are at height 0, so the labels 100 and 400 can only come from y, which
    // takes the place of the height in a view from above.
    auto low = with_attribute(tg::tin("low", {{1000, 120, 0}, {1100, 120, 0}, {1000, 350, 0}}, {{{0, 1, 2}}}),
                              ObjectAttributeKey::Kind::Color, tev_geometry::Color{1.0F, 0.0F, 0.0F, 1.0F});
    tev_testing::TempDir dir("ferrox-svg-writer");
    SvgProjectionWriter writer{exact(500, 400)};
    auto written = write_projection(writer, FileWriter(dir.path()), std::move(low));
    ASSERT_TRUE(written) << written.error().full();
    const std::string svg = read_text(dir.path() / "low.svg");
    // 120 .. 350 framed as 100 .. 400, stations 0 .. 100.
    EXPECT_NE(svg.find(">100</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">400</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">0</text>"), std::string::npos) << svg;
    // World x is not a station: 1000 and 1100 appear once each, in the end
    // labels, which name the base line's world ends.
    const auto count = [&](const std::string& text) {
        // Moves on by one character after each hit. The tags around the number are part of the
        // search text, so ">100</text>" isn't found inside ">1100</text>".
        std::size_t n = 0;
        for (auto at = svg.find(text); at != std::string::npos; at = svg.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(">1000</text>"), 1U) << svg;
    EXPECT_EQ(count(">1100</text>"), 1U) << svg;
    // Both ends of the base line lie at the smallest y, so 120 is named twice, once at each end.
    // The frame itself starts at the rounded 100 and adds no third.
    EXPECT_EQ(count(">120</text>"), 2U) << svg;
    EXPECT_NE(svg.find("fill=\"#0000FF\" points="), std::string::npos) << "the triangle is filled in its colour";
    // Written again under the same name: a file of its own.
    auto again = write_projection(writer, std::move(*written),
                                  tg::point_set("low", {{1, 2, 3}, {4, 5, 6}}));
    // The FileWriter returned by the first call was moved into the second one, so it still knows
    // that low.svg is taken and picks low_1.svg. The first result must not be used after that.
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->written_files(), (std::vector<std::filesystem::path>{"low.svg", "low_1.svg"}));
}

// A TIN crossing the section becomes a line; one beside it only keeps its
// legend row.
TEST(SvgWriters, IntersectionCutsEveryPart) {
    std::vector<BufferedGeometry> parts;
    // The section runs along y = 0. It meets the two slanted edges halfway, at x = −5 and x = 5,
    // so this triangle gives a single level segment at height 5.
    parts.push_back(with_attribute(tg::tin("crossing", {{-10, -10, 5}, {10, -10, 5}, {0, 10, 5}}, {{{0, 1, 2}}}),
                                   ObjectAttributeKey::Kind::Color, kRed));
    parts.push_back(tg::tin("beside", {{-10, 50, 5}, {10, 50, 5}, {0, 70, 5}}, {{{0, 1, 2}}}));
    auto model = tg::collection("model", std::move(parts), GeometryKind::Profile);
    tev_testing::TempDir dir("ferrox-svg-writer");
    SvgIntersectionWriter writer;
    writer.drawing = exact(600, 300);
    writer.position_line = Explicit{{{-20, 0}, {20, 0}}};
    // Limits of this size are rounded to whole units, so the labels read −13 and 13. Without them
    // the data would set the frame and its ends would be hundreds.
    writer.params.min_height = -12.2;
    writer.params.max_height = 12.2;
    auto written = write_intersection(writer, FileWriter(dir.path()), std::move(model));
    ASSERT_TRUE(written) << written.error().full();
    const std::string svg = read_text(dir.path() / "model.svg");
    EXPECT_EQ(polylines_of(svg, "#FF0000").size(), 1u) << svg;
    EXPECT_NE(svg.find(">-13</text>"), std::string::npos) << "the given limits, rounded outwards";
    EXPECT_NE(svg.find(">13</text>"), std::string::npos);
    EXPECT_NE(svg.find(">beside</text>"), std::string::npos);
    EXPECT_NE(svg.find(">crossing</text>"), std::string::npos);
}

// Every refusal leaves no file.
TEST(SvgWriters, RefusalsTable) {
    using tev_intersection_drawing::Point2;
    // The feature is a function, not a value, because a geometry is used up by the writer and has
    // to be built when its row runs. When projection is true, line is ignored and the row just
    // fills it with Explicit{}.
    struct Case {
        std::string what;
        std::function<BufferedGeometry()> feature;
        PositionLineSetting line;
        bool projection;
        std::string want;
    };
    const auto profile_of = [](std::vector<BufferedGeometry> parts) {
        return tg::collection("p", std::move(parts), GeometryKind::Profile);
    };
    const auto tagged = [](BufferedGeometry g) {
        return with_attribute(std::move(g), ObjectAttributeKey::Kind::SubfeatureKind, std::string("Position Line"));
    };
    const std::vector<Case> cases{
        {"detect on a TIN", [] { return tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}); },
         Detect{}, false, "Position line detection for the SVG writer requires a profile as the input (a Tin given)"},
        {"no part matches", [&] { return profile_of({}); }, Detect{}, false,
         "Couldn't find position line in profile for the SVG writer"},
        {"not a multi-line",
         [&] {
             // The point set carries the right tag, so the search finds it and the refusal comes
             // from its kind. This differs from the row above, where nothing matches.
             std::vector<BufferedGeometry> parts;
             parts.push_back(tagged(tg::point_set("l", {{0, 0, 0}})));
             return profile_of(std::move(parts));
         },
         Detect{}, false, "Position line in SVG writer wasn't a multiline"},
        {"two pieces",
         [&] {
             // The segments end at x = 1 and start again at x = 5 without a common point, so they
             // can't be joined into one line.
             std::vector<BufferedGeometry> parts;
             parts.push_back(tagged(tg::lines("l", {{0, 0, 0}, {1, 0, 0}, {5, 0, 0}, {6, 0, 0}}, {{{0, 1}}, {{2, 3}}})));
             return profile_of(std::move(parts));
         },
         Detect{}, false, "Position line in SVG writer wasn't a single continuous linestring"},
        {"one point", [] { return tg::point_set("s", {{0, 0, 0}}); }, Explicit{{{0, 0}}}, false,
         "Position line needs at least two points"},
        {"NaN in an unused point",
         [] { return tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, NAN, 0}}, {{{0, 1, 2}}}); }, Explicit{},
         true, "Found NaNs in coordinates"},
        {"off the profile",
         [] { return tg::lines("l", {{50, 1, 0}, {60, 0, 0}}, {{{0, 1}}}); }, Explicit{{{0, 0}, {100, 0}}}, false,
         "Point Point2 [50.0, 1.0] is not part of the profile"},
    };
    for (const auto& c : cases) {
        tev_testing::TempDir dir("ferrox-svg-writer");
        // Starts out as a failure with a text no row expects, so a branch that left r alone would
        // fail the comparison below.
        tev_helper::Result<FileWriter> r = tev_helper::fail("not run");
        if (c.projection) {
            r = write_projection(SvgProjectionWriter{exact(100, 100)}, FileWriter(dir.path()), c.feature());
        } else {
            SvgProfileWriter w;
            w.drawing = exact(100, 100);
            w.position_line = c.line;
            r = write_profile(w, FileWriter(dir.path()), c.feature());
        }
        ASSERT_FALSE(r) << c.what;
        // Compares the whole message, so rewording an error means changing its row too.
        EXPECT_EQ(r.error().message(), c.want) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.what;
    }
}

TEST(SvgWriters, FeatureStyleTable) {
    // One row holds the attributes that go in and the style that must come out. The field pattern
    // is compared with line_style, and fill_opacity also says whether there is a fill: none means
    // no fill at all.
    struct Case {
        std::string what;
        tev_geometry::AttributeList attributes;
        std::string name;
        drawing::Rgb color, line_color;
        std::optional<drawing::LineStyle> pattern;
        std::optional<double> fill_opacity;
        std::optional<std::uint32_t> width;
    };
    using K = ObjectAttributeKey::Kind;
    const auto style = [](std::string json) { return tev_geometry::AttributeList{{ObjectAttributeKey(K::ShapeStyle), json}}; };
    // The text stops right after the key "line_style", so a row adds the quoted value and the
    // closing brace. Until then it isn't valid JSON.
    const std::string line =
        R"("geo_line_style":"Normal Slip","geo_line_style_interval":25,"colour":"#00FF00","line_width":3,"point_size":2,"line_style":)";
    // Colour channels are cut, not rounded: 0.5 · 255 = 127.5 becomes 127. Dashes of 12 fit half
    // the interval of 25, cut the same way. An unknown style such as Wavy falls back to Solid but
    // keeps colour and width, while text that isn't JSON yields the grey default without an error.
    // In the polygon row a transparency of 0.25 becomes an opacity of 0.75.
    const std::vector<Case> cases{
        {"nothing", {}, "feature", {204, 204, 204}, {204, 204, 204}, std::nullopt, std::nullopt, std::nullopt},
        {"a sub-feature kind labels", {{ObjectAttributeKey(K::SubfeatureKind), std::string("Clay")}}, "Clay",
         {204, 204, 204}, {204, 204, 204}, std::nullopt, std::nullopt, std::nullopt},
        {"colour channels", {{ObjectAttributeKey(K::Color), tev_geometry::Color{1, 1, 0, 0.5F}}}, "feature",
         {255, 0, 127}, {255, 0, 127}, std::nullopt, std::nullopt, std::nullopt},
        {"dashed", style("{" + line + "\"Dashed\"}"), "feature", {0, 255, 0}, {0, 255, 0}, drawing::Dashed{12, 12},
         std::nullopt, 3},
        {"dotted", style("{" + line + "\"Dotted\"}"), "feature", {0, 255, 0}, {0, 255, 0}, drawing::Dotted{6, 12, 3},
         std::nullopt, 3},
        {"wavy", style("{" + line + "\"Wavy\"}"), "feature", {0, 255, 0}, {0, 255, 0}, drawing::Solid{}, std::nullopt, 3},
        {"not JSON", style("{nope"), "feature", {204, 204, 204}, {204, 204, 204}, std::nullopt, std::nullopt,
         std::nullopt},
        {"polygon", style(R"({"colour":"#FF0000","line_width":1,"point_size":1,"line_style":"Solid",)"
                          R"("pattern_display":"PolygonColourSolid","$transparency":0.25,"pattern":"Solid",)"
                          R"("use polygon out line":true,"polygon line colour":"#0000FF"})"),
         "feature", {255, 0, 0}, {0, 0, 255}, drawing::Solid{}, 0.75, 1},
    };
    for (const auto& c : cases) {
        tev_geometry::CommonData m;
        m.name = "feature";
        m.attributes = c.attributes;
        const auto s = feature_style(m, 7);
        EXPECT_EQ(s.feature_id, 7) << c.what;
        EXPECT_EQ(s.name, c.name) << c.what;
        EXPECT_EQ(s.color, c.color) << c.what;
        EXPECT_EQ(s.line_color, c.line_color) << c.what;
        EXPECT_EQ(s.line_style, c.pattern) << c.what;
        EXPECT_EQ(s.line_width, c.width) << c.what;
        // Presence is compared on its own, since the opacity check below is skipped when either
        // side is missing and would hide the difference.
        EXPECT_EQ(s.fill.has_value(), c.fill_opacity.has_value()) << c.what;
        if (s.fill && c.fill_opacity) {
            EXPECT_DOUBLE_EQ(s.fill->opacity, *c.fill_opacity) << c.what;
        }
    }
}

TEST(SvgWriters, MeshToTrianglesSortsByMeanHeightStably) {
    // The corner heights add up to 12, −13 and 12, so the second triangle must come first. The
    // other two tie, and their different corner order shows whether they kept their places.
    auto tin = tg::tin("t", {{0, 1, 2}, {3, 4, 5}, {6, 7, -20}, {0, 0, 5}}, {{{0, 1, 3}}, {{0, 1, 2}}, {{1, 0, 3}}});
    auto r = mesh_to_triangles(std::move(*tin.get_if<GeometryKind::Tin>()), true);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 9u);
    // mean −5 first, then the two of mean 4 in mesh order; y and z swapped.
    EXPECT_EQ((*r)[2], (tev_geometry::Point{6, -20, 7}));
    EXPECT_EQ((*r)[3], (tev_geometry::Point{0, 2, 1}));
    EXPECT_EQ((*r)[6], (tev_geometry::Point{3, 5, 4}));
    // The temporary geometry lives until the end of the whole expression, so the pointer from
    // get_if stays valid during the call. A mesh without triangles is a success with an empty
    // list.
    auto none = mesh_to_triangles(std::move(*tg::tin("e", {}, {}).get_if<GeometryKind::Tin>()), false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(SvgWriters, DetectTakesTheFirstMatchOnlyAndCanDrawIt) {
    std::vector<BufferedGeometry> parts;
    // Both parts get the same attribute and the same points, so the name is what tells them apart.
    for (int i = 0; i < 2; ++i) {
        parts.push_back(with_attribute(tg::lines("line " + std::to_string(i), {{0, 0, 1}, {10, 0, 2}, {10, 10, 3}},
                                                 {{{0, 1}}, {{1, 2}}}),
                                       ObjectAttributeKey::Kind::SubfeatureKind, std::string("Position Line")));
    }
    auto profile = tg::collection("p", std::move(parts), GeometryKind::Profile);
    // The profile is changed by this call: the part that matched is taken out, so it isn't drawn a
    // second time as ordinary content.
    auto found = find_position_line(Detect{BySubfeatureKind{}, true}, profile);
    ASSERT_TRUE(found) << found.error().full();
    // The points of the line drop the height, while the feature kept for drawing still has it, as
    // the segments below show.
    EXPECT_EQ(found->points, (std::vector<Point2D>{{0, 0}, {10, 0}, {10, 10}}));
    ASSERT_TRUE(found->feature);
    EXPECT_EQ(found->feature->metadata.name, "line 0");
    EXPECT_EQ(found->feature->segments.size(), 2u);
    EXPECT_EQ(found->feature->segments[1][0], (std::vector<tev_geometry::Point>{{10, 0, 2}, {10, 10, 3}}));
    const auto* rest = profile.get_if<GeometryKind::Profile>();
    ASSERT_EQ(rest->parts.size(), 1u);
    EXPECT_EQ(rest->parts[0].metadata().name, "line 1");
    auto by_name = find_position_line(Detect{ByName{"line 1"}, false}, profile);
    ASSERT_TRUE(by_name);
    EXPECT_FALSE(by_name->feature);
}

// Names and values of every sort give drawings that parse and render.
TEST(SvgWriters, AwkwardNamesAndValuesParse) {
    struct Case {
        std::string name;
        std::vector<tev_geometry::Point> points;
    };
    // The literal with the umlaut is split because b and e are hex digits and would be read as
    // part of \x9C. The huge row spans 2e300, which a double still holds, though squaring it would
    // overflow.
    const std::vector<Case> cases{
        {"two words", {{0, 0, 0}, {10, 10, 0}}},
        {"\xC3\x9C" "berdeckung \xE2\x86\x92", {{0, 0, 0}, {10, 10, 0}}},
        {"<&>\"'", {{0, 0, 0}, {10, 10, 0}}},
        {"", {{0, 0, 0}, {10, 10, 0}}},
        {"huge", {{-1e300, -1e300, 0}, {1e300, 1e300, 0}}},
        {"negative", {{-5e6, -7e9, -3}, {-4e6, -6e9, -2}}},
        {"control\x01\x7f\tcharacters", {{0, 0, 0}, {1, 1, 1}}},
    };
    for (const auto& c : cases) {
        tev_testing::TempDir dir("ferrox-svg-writer");
        auto written = write_projection(SvgProjectionWriter{exact(300, 200)}, FileWriter(dir.path()),
                                        tg::point_set(c.name, c.points));
        ASSERT_TRUE(written) << c.name << ": " << written.error().full();
        ASSERT_EQ(written->written_files().size(), 1u) << c.name;
        // The file name is taken from the writer's list, since names like these, one of them
        // empty, can't be assumed to reach the disk unchanged.
        const std::string out = peer({SVG_CHECK_SCRIPT, (dir.path() / written->written_files().front()).string()});
        EXPECT_NE(out.find("svg=1"), std::string::npos) << c.name << "\n" << out;
        // Both points must be drawn as circles, so a value that can't be placed may not drop its
        // point silently.
        EXPECT_NE(out.find("circle=2"), std::string::npos) << c.name << "\n" << out;
    }
}

// A collection has to be split into its parts before projection_item sees one. Passing it whole is
// a programming error, so it throws InvariantError and doesn't return a failed Result.
TEST(SvgWriters, CollectionsNeverReachThePartConversion) {
    auto profile = tg::collection("p", {}, GeometryKind::Profile);
    try {
        (void)projection_item(std::move(profile), 0.0);
        // Reached only when nothing was thrown.
        FAIL() << "no invariant error";
    } catch (const tev_helper::InvariantError& e) {
        EXPECT_STREQ(e.what(), "internal error: entered unreachable code: Already split up");
    }
}

// A name that is not UTF-8 (a Latin-1 file's) reaches the title and the
// legend repaired, one U+FFFD per bad sequence, so the drawing stays XML
// that xmllint accepts and rsvg-convert renders.
TEST(SvgWriters, NamesThatAreNoUtf8StayReadable) {
    const std::string name = "a\x01<b>&\"c'\xff\xfe";
    tev_testing::TempDir dir("ferrox-svg-writer");
    SvgIntersectionWriter writer;
    writer.drawing = exact(800, 600);
    // The section at y = 0.5 cuts the triangle from x = 0 to x = 0.5, so there is something to
    // draw and the name gets its legend row.
    writer.position_line = Explicit{{{-1, 0.5}, {2, 0.5}}};
    auto written = write_intersection(writer, FileWriter(dir.path()),
                                      tg::tin(name, {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, 2}}}));
    ASSERT_TRUE(written) << written.error().full();
    ASSERT_EQ(written->written_files().size(), 1U);
    const auto file = dir.path() / written->written_files()[0];
    const std::string svg = read_text(file);
    // The control character \x01 is dropped, as XML 1.0 allows it in no form. The five markup
    // characters become entities, and the two bad bytes at the end become EF BF BD each.
    EXPECT_NE(svg.find(">a&lt;b&gt;&amp;&quot;c&apos;\xEF\xBF\xBD\xEF\xBF\xBD</text>"), std::string::npos) << svg;
    const auto lint = tev_testing::run("xmllint", {"--noout", file.string()});
    EXPECT_TRUE(lint.status.success()) << lint.stderr_text;
    EXPECT_NE(peer({SVG_CHECK_SCRIPT, file.string()}).find("text="), std::string::npos);
}

// Far from the origin the end labels still say where the drawing lies:
// the world ends of its base line, (x min, y min) and (x max, y min), while
// the stations run from 0.
TEST(SvgWriters, ProjectionEndLabelsNameTheWorldEnds) {
    // The base line starts at x = 602930.92 and ends at 603905.72, both at y = 6083544.77. Rounded
    // to whole numbers these are the labels below, and the difference of 974.8 gives the last
    // station, 975.
    auto fault = tg::tin("fault", {{602930.92, 6083544.77, -10}, {603905.72, 6083600, 5}, {603000, 6084589.09, 0}},
                         {{{0, 1, 2}}});
    tev_testing::TempDir dir("ferrox-svg-writer");
    auto written = write_projection(SvgProjectionWriter{exact(1000, 700)}, FileWriter(dir.path()), std::move(fault));
    ASSERT_TRUE(written) << written.error().full();
    const std::string svg = read_text(dir.path() / "fault.svg");
    std::vector<std::string> texts;
    const std::regex text("<text[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1].str());
    }
    // Looks for the texts next to each other in document order, so a coordinate counts only when
    // it directly follows its own compass letter.
    const auto at = [&](const std::vector<std::string>& run) {
        return std::search(texts.begin(), texts.end(), run.begin(), run.end()) != texts.end();
    };
    EXPECT_TRUE(at({"W", "602931", "6083545"})) << svg;
    EXPECT_TRUE(at({"E", "603906", "6083545"})) << svg;
    EXPECT_TRUE(at({"0"})) << svg;
    EXPECT_TRUE(at({"975"})) << "stations unchanged: 0 .. 974.8";
}

// A collection of several kinds is drawn whole: one part, colour and legend
// entry per group (both TINs under the first one's name and colour, the
// points, the grid), where a merge kept only the TINs.
TEST(SvgWriters, CollectionsOfSeveralKindsKeepEveryGroup) {
    std::vector<BufferedGeometry> parts;
    parts.push_back(with_attribute(tg::tin("Horizon Top", {{-10, -10, 5}, {10, -10, 5}, {0, 10, 5}}, {{{0, 1, 2}}}),
                                   ObjectAttributeKey::Kind::Color, tev_geometry::Color{1.0F, 0.9F, 0.3F, 0.1F}));
    parts.push_back(with_attribute(tg::tin("Horizon Base", {{-10, -10, -5}, {10, -10, -5}, {0, 10, -5}}, {{{0, 1, 2}}}),
                                   ObjectAttributeKey::Kind::Color, tev_geometry::Color{1.0F, 0.2F, 0.4F, 0.9F}));
    parts.push_back(with_attribute(tg::point_set("Samples", {{0, 0.5, 1}, {3, -0.5, 2}}), ObjectAttributeKey::Kind::Color,
                                   tev_geometry::Color{1.0F, 0.1F, 0.6F, 0.1F}));
    std::vector<Point> nodes;
    // The nodes are listed with i running fastest and k slowest. Two per axis make eight corners
    // of a single cell, from −5 to 5 in x and y and from −2 to 2 in height, which the section
    // crosses.
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) nodes.push_back({-5.0 + 10 * i, -5.0 + 10 * j, -2.0 + 4 * k});
        }
    }
    auto grid = tev_geometry::BufferedSGrid::create(tg::meta("Block"), {{0, 0, 0}, {2, 2, 2}}, std::move(nodes), std::nullopt,
                                                    false, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    ASSERT_TRUE(grid.has_value()) << grid.error().full();
    parts.push_back(BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid)));
    auto model = tg::collection("Section A-A'", std::move(parts));
    tev_testing::TempDir dir("ferrox-svg-writer");
    SvgIntersectionWriter writer;
    writer.drawing = exact(800, 600);
    writer.position_line = Explicit{{{-20, 0}, {0, 1}, {20, 0}}};
    // The samples lie about 0.5 and 1.35 away from the bent line, so a distance of 2 takes in
    // both.
    writer.params.point_projection_distance = 2;
    auto written = write_intersection(writer, FileWriter(dir.path()), std::move(model));
    ASSERT_TRUE(written) << written.error().full();
    const auto file = dir.path() / written->written_files().at(0);
    const std::string svg = read_text(file);
    EXPECT_NE(svg.find(">Horizon Top</text>"), std::string::npos) << svg;
    // Only the name is gone: the base TIN's triangles are still part of the group drawn under
    // Horizon Top.
    EXPECT_EQ(svg.find(">Horizon Base</text>"), std::string::npos) << "merged into the first TIN's group";
    EXPECT_NE(svg.find(">Samples</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">Block</text>"), std::string::npos) << svg;
    // The first TIN's 0.9, 0.3 and 0.1 times 255 are 229.5, 76.5 and 25.5, cut to E5, 4C and 19.
    EXPECT_FALSE(polylines_of(svg, "#E54C19").empty()) << "both TINs in Horizon Top's colour";
    const auto lint = tev_testing::run("xmllint", {"--noout", file.string()});
    EXPECT_TRUE(lint.status.success()) << lint.stderr_text;
}

// The real fault read in place: the end labels name the world ends of its
// base line at the configuration's 0 decimals, the stations from 0.
TEST(SvgWriters, ProjectionOfARealFaultLabelsItsWorldEnds) {
    // The macro brings in dir, the folder the parser reads from. The drawing goes to a temporary
    // directory of its own, so the data stays unchanged.
    FERROX_REAL_DATA_OR_SKIP(dir, "gocad");
    tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{});
    auto read = tev_testing::run(parser.parse(dir, "Fault_without_crs.ts", tev_parsers::MemorySink{}));
    ASSERT_TRUE(read) << read.error().full();
    // The parser's result is passed on as a SubdividedGeometry, so the projection is also tried
    // with a kind other than the hand-built TINs above.
    auto fault = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(*read));
    tev_testing::TempDir out("ferrox-svg-writer");
    auto written = write_projection(SvgProjectionWriter{exact(1000, 700)}, FileWriter(out.path()), std::move(fault));
    ASSERT_TRUE(written) << written.error().full();
    const std::string svg = read_text(out.path() / written->written_files().at(0));
    std::vector<std::string> texts;
    const std::regex text("<text[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1].str());
    }
    const auto at = [&](const std::vector<std::string>& run) {
        return std::search(texts.begin(), texts.end(), run.begin(), run.end()) != texts.end();
    };
    // The same world ends as for the hand-built fault are expected, again as a compass letter
    // followed directly by x and y.
    EXPECT_TRUE(at({"W", "602931", "6083545"})) << svg;
    EXPECT_TRUE(at({"E", "603906", "6083545"})) << svg;
    EXPECT_TRUE(at({"0"}));
}
