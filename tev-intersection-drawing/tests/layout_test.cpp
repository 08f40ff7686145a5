/*
 * Checks the layout of a section drawing from the embedded fonts and text styles up to margins,
 * grid, legend and the finished SVG. Many expected positions are computed from the font's own
 * measurements, so the sums show which gap, tick or label went into a distance. plain_config and
 * vera supply the common starting values. The rendering tests write the SVG to a temporary
 * directory and let a Python script report pixel colours or the extent of the ink.
 */
#include <cmath>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/fonts.hpp"
#include "tev_intersection_drawing/grid.hpp"
#include "tev_intersection_drawing/text_labels.hpp"
#include "tev_intersection_drawing/legend.hpp"
#include "tev_intersection_drawing/section_drawing.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

using namespace tev_intersection_drawing;

namespace {

std::string python(const std::vector<std::string>& args) {
    auto r = tev_testing::run("/usr/bin/python3", args);
    // Recorded without stopping the test, so that the comparison after it also shows what the
    // script printed.
    EXPECT_TRUE(r.status.success()) << r.stderr_text;
    return r.stdout_text;
}

// Prints one digest per line in the order of the arguments, which is what lets the caller read
// them back in pairs.
constexpr const char* kSha256 =
    "import hashlib, sys\n"
    "for p in sys.argv[1:]: print(hashlib.sha256(open(p, 'rb').read()).hexdigest())";

// The embedded fonts are registered before the style is looked up. Only the size is changed, so
// the style uses the default font source of FontSpec.
fonts::TextStyle vera(double size) {
    EXPECT_TRUE(fonts::ensure_fonts());
    FontSpec spec;
    spec.size = size;
    auto style = fonts::text_style(spec);
    EXPECT_TRUE(style);
    return *style;
}

// Gaps of 3, 10 and 5 differ from each other, so a wrong sum in a margin or tick test hints at the
// part that was left out or counted twice.
DrawingConfig plain_config() {
    DrawingConfig c;
    c.label_font.size = 10;
    c.label_gap = 3;
    c.outer_gap = 10;
    c.tick_length = 5;
    return c;
}

} // namespace

// The linked-in fonts are the installed files, byte for byte.
TEST(EmbeddedFonts, SizeAndHashMatchTheInstalledFiles) {
    // The variable has the same name as the namespace. That works because lookup of a name before
    // :: ignores variables, so fonts::ensure_fonts further down still means the namespace.
    const auto fonts = fonts::embedded_fonts();
    ASSERT_EQ(fonts.size(), 11u);
    // Listed in the order of the embedded table, so swapping two fonts there fails as well.
    const std::vector<std::uintmax_t> sizes{65932, 63684, 58716, 60280, 58736, 410712,
                                            415816, 414456, 393576, 375632, 370096};
    tev_testing::TempDir dir("ferrox-fonts");
    std::vector<std::string> args{"-c", kSha256};
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        EXPECT_EQ(fonts[i].bytes.size(), sizes[i]) << fonts[i].file_name;
        const std::string installed =
            std::string(fonts[i].family <= DefaultFontFamily::BitstreamVeraSerif ? "/usr/share/fonts/truetype/ttf-bitstream-vera/"
                                                                                 : "/usr/share/fonts/truetype/liberation2/") +
            std::string(fonts[i].file_name);
        // file_size throws when the file does not exist, so an absent font fails this test instead
        // of skipping it.
        EXPECT_EQ(std::filesystem::file_size(installed), sizes[i]) << installed;
        args.push_back(installed);
        args.push_back(dir.write_file("font" + std::to_string(i), std::string(fonts[i].bytes)).string());
    }
    std::stringstream hashes(python(args));
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        std::string want, got;
        // The installed path was added before the copy of the embedded bytes, so the first digest
        // of each pair is the reference.
        hashes >> want >> got;
        EXPECT_EQ(got, want) << fonts[i].file_name;
    }
    ASSERT_TRUE(fonts::ensure_fonts());
    EXPECT_EQ(fonts::find_font("Bitstream Vera Sans, sans-serif", fonts::FontStyle::Oblique)->subfamily(), "Oblique");
    EXPECT_EQ(fonts::find_font("Liberation Serif, serif", fonts::FontStyle::Bold)->family(), "Liberation Serif");
}

TEST(EmbeddedFonts, FirstFailingRegistrationNamesFamilyAndStyle) {
    auto list = std::vector<fonts::EmbeddedFont>(fonts::embedded_fonts().begin(), fonts::embedded_fonts().end());
    // The first entry stays loadable, so the message must name the entry that failed and not just
    // the start of the list. It uses the name of the requested style, "Italic", although this face
    // calls itself "Oblique".
    list[1].bytes = "not a font";
    auto r = fonts::register_default_fonts(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't load default font: BitstreamVeraSans / Italic");
}

TEST(TextStyles, DefaultFamiliesAndCachedPaths) {
    ASSERT_TRUE(fonts::ensure_fonts());
    struct Case {
        DefaultFont font;
        std::string family;
        fonts::FontStyle style;
    };
    using F = DefaultFontFamily;
    using S = DefaultFontStyle;
    // The style that comes back describes the face, not the request: Vera Sans Italic is an
    // oblique face, and Vera Serif has no slanted face, so its Italic comes back as Normal.
    const std::vector<Case> cases{
        {{F::BitstreamVeraSans, S::Italic}, "Bitstream Vera Sans, sans-serif", fonts::FontStyle::Oblique},
        {{F::BitstreamVeraSerif, S::Italic}, "Bitstream Vera Serif, serif", fonts::FontStyle::Normal},
        {{F::LiberationSans, S::Italic}, "Liberation Sans, sans-serif", fonts::FontStyle::Italic},
        {{F::LiberationSerif, S::Bold}, "Liberation Serif, serif", fonts::FontStyle::Bold},
        {{F::LiberationSerif, S::Regular}, "Liberation Serif, serif", fonts::FontStyle::Normal},
    };
    for (const auto& c : cases) {
        FontSpec spec;
        spec.source = c.font;
        auto style = fonts::text_style(spec);
        ASSERT_TRUE(style);
        EXPECT_EQ(style->family, c.family);
        EXPECT_EQ(style->style, c.style);
        ASSERT_TRUE(style->font);
    }
    // A path that fails once fails again with the same text, without
    // reading the (now present) file.
    tev_testing::TempDir dir("ferrox-fonts");
    const std::string path = (dir.path() / "late.ttf").string();
    FontSpec missing;
    missing.source = path;
    auto first = fonts::text_style(missing);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "couldn't read font at " + path);
    // The file is put in place only after the first failure. It is a valid font, so the second
    // call can fail only if the first result was remembered.
    std::filesystem::copy_file("/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf", path);
    auto second = fonts::text_style(missing);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
    // A loaded path gives the file's own family and style.
    FontSpec file;
    file.source = std::string("/usr/share/fonts/truetype/liberation2/LiberationSans-BoldItalic.ttf");
    auto loaded = fonts::text_style(file);
    ASSERT_TRUE(loaded) << loaded.error().full();
    // A font given by path has the bare family name, without the generic ", sans-serif" that the
    // embedded fonts carry.
    EXPECT_EQ(loaded->family, "Liberation Sans");
    EXPECT_EQ(loaded->style, fonts::FontStyle::Bold);
}

TEST(TextBlocks, LinesWrapAndMeasure) {
    const auto style = vera(10);
    const auto one = style.font->measure("Sand", 10);
    struct Case {
        std::string text;
        std::int32_t wrap;
        std::vector<std::string> lines;
    };
    // "SandSand" is wrapped at the measured width of "Sand", so a run as wide as the limit must
    // stay whole. A negative width switches wrapping off just as 0 does, and at width 1 each W
    // still gets a line of its own.
    const std::vector<Case> cases{
        {"", 0, {}},
        {"a\r\nb\n", 0, {"a", "b"}},
        {"a\n\nb", 0, {"a", "", "b"}},
        {"SandSand", one.width, {"Sand", "Sand"}},
        {"SandSand", -5, {"SandSand"}},
        {"WW", 1, {"W", "W"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TextBlock::make(c.text, {}, style, c.wrap).lines, c.lines) << c.text;
    // Two lines: the second stands round(12.5) = 13 below the first.
    const auto two = TextBlock::make("Sand\nSand", {}, style).measure();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->height, std::max(one.height, 13 + one.height));
    EXPECT_EQ(two->width, one.width);
    const std::string texts[] = {"", ""};
    EXPECT_EQ(max_text_extent(texts, style), fonts::TextExtent{});
    auto unmeasurable = style;
    unmeasurable.font = nullptr;
    // Text without a font has no extent, but a block without lines needs no font and measures as
    // zero.
    EXPECT_FALSE(TextBlock::make("x", {}, unmeasurable).measure());
    EXPECT_TRUE(TextBlock::make("", {}, unmeasurable).measure());
}

TEST(Margins, EdgeCasesTable) {
    const auto style = vera(10);
    const std::vector<Point2> line{{0, 0}, {10, 0}};
    // The labels of the two height limits are rounded to whole numbers: 1234.56 gives "1235" and
    // -17.25 gives "-17". The wider and the taller of them set the margins.
    const auto wide = style.font->measure("1235", 10), narrow = style.font->measure("-17", 10);
    const std::int32_t w1 = std::max(wide.width, narrow.width), h1 = std::max(wide.height, narrow.height);
    DrawingConfig c = plain_config();
    auto m = layout_margins(c, -17.25, 1234.56, {}, line);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->right, w1 + 3 + 20) << "no legend";
    // The tick crosses the frame, so half its length sticks out: 5/2 in whole pixels is 2, added
    // to the label width, the label gap 3 and the outer gap 10.
    EXPECT_EQ(m->left, w1 + 3 + 10 + 2) << "half of tick length 5";
    EXPECT_EQ(m->top, 20 + 3) << "no end labels, no corner texts";
    EXPECT_EQ(m->bottom, h1 + 10 + 3);
    c.legend = LegendConfig{};
    // A fixed width of 0 is a set value and differs from no value: it replaces the measured width,
    // so the long label below must not widen the margin.
    c.legend->fixed_width = 0;
    std::vector<FeatureStyle> styles(1);
    styles[0].name = "a very long label indeed";
    auto fixed = layout_margins(c, -17.25, 1234.56, styles, line);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->right, w1 + 3 + 20) << "a fixed width of 0 adds nothing";
    // Without a fixed width the legend is measured: label width, plus swatch 3, plus twice the
    // spacing of 5.
    c.legend->fixed_width.reset();
    c.legend->swatch_width = 3;
    c.legend->spacing = 5;
    auto measured = layout_margins(c, -17.25, 1234.56, styles, line);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->right, w1 + 3 + 20 + style.font->measure(styles[0].name, 10).width + 3 + 10);
    // A single point has no direction and no length, so the layout must report an error.
    EXPECT_FALSE(layout_margins(c, 0, 1, styles, std::span(line).first(1)));
}

TEST(Grid, TicksTable) {
    const auto style = vera(10);
    DrawingConfig c = plain_config();
    c.marker_label = "Bend";
    c.marker_offset = -10;
    const std::vector<double> extra{0, 50, 100, 120}, bends{0, 40};
    GridLayout g;
    // The left frame edge is x 100 and the right one 300, so 200 px for 100 stations make 2 px per
    // unit: station 50 lies at 200, and 120 at 340, outside the frame. Heights take 1 px per unit
    // from 700 upwards, which puts height 0 at 450.
    g.left = 100;
    g.top = 50;
    g.width = 200;
    g.height = 650;
    g.bottom_value = -250;
    g.top_value = 400;
    g.range_start = 0;
    g.range_end = 100;
    g.extra_stations = extra;
    g.bends = bends;
    g.label_column = 30;
    auto grid = build_grid(c, g);
    ASSERT_TRUE(grid) << grid.error().full();
    EXPECT_EQ(grid->frame, (std::vector<PixelPoint>{{100, 50}, {100, 700}, {300, 700}, {300, 50}}));
    // −250, 400, 0 on both sides; then 0 and 100; 50 and 120 (0 and 100
    // skipped); the bend at 40 (0 skipped).
    ASSERT_EQ(grid->ticks.size(), 6u + 2u + 2u + 1u);
    struct Want {
        PixelPoint from, to, label;
        std::string text;
    };
    const std::vector<Want> want{
        {{98, 700}, {103, 700}, {100 - 2 - 30 - 2 - 3, 700}, "-250"},
        {{298, 700}, {303, 700}, {303, 700}, "-250"},
        {{98, 50}, {103, 50}, {63, 50}, "400"},
        {{98, 450}, {103, 450}, {63, 450}, "0"},
        {{100, 700}, {100, 705}, {100, 705}, "0"},
        {{300, 700}, {300, 705}, {300, 705}, "100"},
        {{200, 700}, {200, 705}, {200, 705}, "50"},
        {{340, 700}, {340, 705}, {340, 705}, "120"},
        {{180, 40}, {180, 45}, {180, 35}, "Bend"},
    };
    // Indices 3 and 5 are left out: they are the right-hand ticks for 400 and 0, and the pair for
    // -250 already checks both sides.
    const std::vector<std::size_t> at{0, 1, 2, 4, 6, 7, 8, 9, 10};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& t = grid->ticks[at[i]];
        EXPECT_EQ(t.from, want[i].from) << want[i].text;
        EXPECT_EQ(t.to, want[i].to) << want[i].text;
        ASSERT_TRUE(t.label);
        EXPECT_EQ(t.label->anchor, want[i].label) << want[i].text;
        EXPECT_EQ(t.label->lines, std::vector<std::string>{want[i].text});
    }
    EXPECT_FALSE(grid->start_label);
    EXPECT_FALSE(grid->top_left);

    // The count is an upper limit, and the values are multiples of a round step. For 5, step 100
    // would give the seven values from -200 to 400, so step 200 with four values is used. Step 50
    // gives exactly 14.
    const std::vector<std::pair<std::uint64_t, std::vector<double>>> keys{
        {5, {-200, 0, 200, 400}}, {14, {-250, -200, -150, -100, -50, 0, 50, 100, 150, 200, 250, 300, 350, 400}}, {0, {}}};
    for (const auto& [count, values] : keys) EXPECT_EQ(key_points(-250, 400, count), values) << count;
}

// A station a rounding error off a range end adds no second tick there:
// neither −1e-14 ("-0" once) nor +1e-14 beside 0, nor L + 1e-12 beside L.
TEST(Grid, StationsBesideTheRangeEndsAddNoTick) {
    DrawingConfig c = plain_config();
    GridLayout g;
    g.left = 100;
    g.top = 50;
    g.width = 200;
    g.height = 650;
    g.bottom_value = -250;
    g.top_value = 400;
    g.range_start = -1e-14;
    g.range_end = 100;
    // The first three values belong to the start and the fourth to the end, where ticks exist
    // already. Only 50 is a station of its own.
    const std::vector<double> extra{-1e-14, 1e-14, 0.0, 100 + 1e-12, 50};
    g.extra_stations = extra;
    g.label_column = 30;
    auto grid = build_grid(c, g);
    ASSERT_TRUE(grid) << grid.error().full();
    std::vector<std::string> stations;
    for (const auto& t : grid->ticks) {
        // Picks the ticks that hang below the frame, from 700 to 705. Side ticks are horizontal
        // and so have the same y at both ends.
        if (t.from.y == 700 && t.to.y == 705 && t.label) stations.push_back(t.label->lines.at(0));
    }
    // The ends of the range come first, then the extra stations. The start of -1e-14 must read
    // "0", which depends on fixed_number dropping the sign of a rounded zero.
    EXPECT_EQ(stations, (std::vector<std::string>{"0", "100", "50"}));
}

// A 13-pixel swatch spans 12 pixels around the row's centre; a one-line
// label shorter than it is centred on it.
TEST(LegendLayout, RowsCentreLabelsAndSwatches) {
    const auto style = vera(8);
    LegendConfig c;
    c.entry_font.size = 8;
    c.swatch_width = 10;
    c.swatch_height = 13;
    c.spacing = 5;
    const Rgb red{255, 0, 0}, blue{0, 0, 255};
    // The repeated red "Sand" is merged into one row, and the rows do not keep the order of the
    // input: "Clay" comes out first.
    auto legend = build_legend(c, {{red, "Sand"}, {blue, "Clay"}, {red, "Sand"}}, 400, 20, 100);
    ASSERT_TRUE(legend) << legend.error().full();
    ASSERT_EQ(legend->rows.size(), 2u);
    const std::int32_t h = TextBlock::make("Clay", {}, style).measure()->height;
    // The expected positions below hold only for a label shorter than the swatch, so this is
    // checked before they are used.
    ASSERT_LT(h, 13);
    const auto& [clay, swatch] = legend->rows[0];
    EXPECT_EQ(clay.lines, std::vector<std::string>{"Clay"});
    EXPECT_EQ(swatch.color, blue);
    // Legend top 20, spacing 5 and half of the swatch height 13 in whole pixels.
    const std::int32_t centre = 20 + 5 + 6;
    EXPECT_EQ(swatch.y, centre - 6);
    EXPECT_EQ(swatch.height, 12u);
    // The label starts at 400 + swatch width 10 + spacing 5 = 415 and is moved up by half its own
    // height.
    EXPECT_EQ(clay.anchor, (PixelPoint{415, centre - h / 2}));
    // A row is as high as the larger of label plus spacing and swatch, so neither can run into the
    // next row.
    EXPECT_EQ(legend->rows[1].second.y, 20 + 5 + std::max(h + 5, 13));
    EXPECT_FALSE(legend->title);
}

// A whole drawing parses and renders: the frame, a known line, a swatch,
// points clamped to the border and a label inside its box.
TEST(SectionDrawing, RendersFrameLinesLegendAndText) {
    DrawingConfig c = plain_config();
    c.label_font.source = DefaultFont{DefaultFontFamily::LiberationSans, DefaultFontStyle::Regular};
    c.frame_style = {{{0, 0, 0}, 1.0}, 2, false};
    c.tick_style = c.frame_style;
    // With heights from 0 to 100 the line at 50 runs through the middle of the frame, and the
    // point at 1000 must be clamped to the top edge.
    c.min_height = 0;
    c.max_height = 100;
    c.legend = LegendConfig{};
    c.legend->entry_font.size = 10;
    c.legend->swatch_width = 20;
    c.legend->swatch_height = 20;
    c.legend->spacing = 5;
    std::vector<SectionItem> items(2);
    items[0].kind = SectionKind::Lines;
    items[0].projected = true;
    items[0].pieces = SectionPieces::single({{0, 0, 50}, {100, 0, 50}});
    items[0].feature_id = 1;
    items[1].kind = SectionKind::Points;
    items[1].projected = true;
    items[1].pieces = SectionPieces::single({{50, 0, 1000}});
    // Items find their style by feature id; negative ids are valid keys like any other.
    items[1].feature_id = -1;
    std::vector<FeatureStyle> styles(2);
    styles[0].feature_id = 1;
    styles[0].name = "Sand & <Clay>";
    styles[0].color = styles[0].line_color = {255, 0, 0};
    styles[0].line_width = 3;
    styles[1].feature_id = -1;
    styles[1].name = "\xC3\x9C" "ber";
    styles[1].color = styles[1].line_color = {0, 0, 255};
    styles[1].point_size = 4;
    styles[1].point_filled = true;
    const std::vector<Point2> line{{0, 0}, {100, 0}};
    auto svg = draw_section(400, 300, line, items, styles, c);
    ASSERT_TRUE(svg) << svg.error().full();
    tev_testing::TempDir dir("ferrox-drawing");
    const auto path = dir.write_file("d.svg", *svg);
    // Called with the same configuration, height range and styles as the drawing, so the pixel
    // positions below follow the layout instead of being fixed numbers that a different font width
    // would break.
    auto margins = layout_margins(c, 0, 100, styles, line);
    ASSERT_TRUE(margins);
    const int x0 = margins->left, y0 = margins->top, x1 = 400 - margins->right, y1 = 300 - margins->bottom;
    const int mid_y = (y0 + y1) / 2;
    const auto at = [](int x, int y) { return std::to_string(x) + "," + std::to_string(y); };
    // The frame is sampled at a third of its height, because at half height the red line meets it.
    // The clamped point is sampled 1 px below the top edge, within its size of 4.
    const std::string out = python({SVG_CHECK_SCRIPT, path.string(), at(x0, (y0 + y1) / 3), at((x0 + x1) / 2, mid_y),
                                    at((x0 + x1) / 2, y0 + 1), at(x1 + 40, y0 + 5 + 10), at(2, 2)});
    EXPECT_NE(out.find(at(x0, (y0 + y1) / 3) + "=000000"), std::string::npos) << "frame\n" << out << *svg;
    EXPECT_NE(out.find(at((x0 + x1) / 2, mid_y) + "=FF0000"), std::string::npos) << "line\n" << out;
    EXPECT_NE(out.find(at((x0 + x1) / 2, y0 + 1) + "=0000FF"), std::string::npos) << "clamped point\n" << out;
    EXPECT_NE(out.find(at(2, 2) + "=FFFFFF"), std::string::npos) << "background\n" << out;
    EXPECT_NE(svg->find("Sand &amp; &lt;Clay&gt;"), std::string::npos);

    auto empty = draw_section(400, 300, line, {}, styles, plain_config());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Empty dataset");
    // Only the first style is passed while an item with id -1 remains, so the error has to name
    // exactly that id.
    auto no_style = draw_section(400, 300, line, items, std::span(styles).first(1), c);
    ASSERT_FALSE(no_style);
    EXPECT_EQ(no_style.error().message(), "No feature with feature id -1 found");
}

// Text lands in the box its measurement gives: the renderer's ink stays
// within it, whatever the alignment.
TEST(SectionDrawing, TextInkStaysInItsMeasuredBox) {
    ASSERT_TRUE(fonts::ensure_fonts());
    FontSpec spec;
    spec.source = DefaultFont{DefaultFontFamily::LiberationSans, DefaultFontStyle::Regular};
    // A large size keeps the tolerance of a pixel or two small compared with the text.
    spec.size = 40;
    auto style = fonts::text_style(spec);
    ASSERT_TRUE(style);
    struct Case {
        fonts::HAlign h;
        fonts::VAlign v;
    };
    // Horizontal and vertical alignment change together, so three cases cover all the values
    // without testing each combination.
    for (const auto& c : {Case{fonts::HAlign::Left, fonts::VAlign::Top}, Case{fonts::HAlign::Centre, fonts::VAlign::Centre},
                          Case{fonts::HAlign::Right, fonts::VAlign::Bottom}}) {
        SvgCanvas canvas(300, 120, {255, 255, 255});
        // "H" reaches up and "g" and "y" reach below the baseline, so an error in the ascent shows
        // at the top or at the bottom. The anchor is the centre of the canvas, which leaves room
        // on all sides.
        auto block = TextBlock::make("Hxgy", {150, 60}, *style);
        // Alignment may be set after make, since it has no part in splitting the lines and is read
        // only when drawing.
        block.style.h_align = c.h;
        block.style.v_align = c.v;
        block.draw(canvas);
        const auto e = block.measure();
        ASSERT_TRUE(e);
        // The anchor is the left edge, the middle or the right edge of the expected box, depending
        // on the alignment.
        const int left = c.h == fonts::HAlign::Left ? 150 : c.h == fonts::HAlign::Centre ? 150 - e->width / 2 : 150 - e->width;
        const int top = c.v == fonts::VAlign::Top ? 60 : c.v == fonts::VAlign::Centre ? 60 - e->height / 2 : 60 - e->height;
        tev_testing::TempDir dir("ferrox-drawing");
        const auto path = dir.write_file("t.svg", std::move(canvas).finish());
        const std::string out = python({SVG_CHECK_SCRIPT, path.string(), "ink"});
        const auto at = out.find("ink=");
        ASSERT_NE(at, std::string::npos) << out;
        int l = 0, t = 0, r = 0, b = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "ink=%d,%d,%d,%d", &l, &t, &r, &b), 4) << out;
        // Anti-aliasing may touch the pixel beside a box edge.
        EXPECT_GE(l, left - 2) << out;
        EXPECT_GE(t, top - 2) << out;
        EXPECT_LE(r, left + e->width + 1) << out;
        EXPECT_LE(b, top + e->height + 1) << out;
        // The checks above would also pass for a tiny speck inside the box, so the ink must span
        // more than half of it in both directions.
        EXPECT_GT(r - l, e->width / 2) << out;
        EXPECT_GT(b - t, e->height / 2) << out;
    }
}
