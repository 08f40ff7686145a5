/*
 * Draws hand-built section items on an SVG canvas and searches the finished text for exact
 * coordinates, colours and element order. Item points become a station along the position line
 * plus a height, and the plot area turns these into canvas pixels. The remaining tests cover the
 * error messages, the height range over items, and the container that stores pieces per line
 * segment. Shared fixtures are one bent line and one plot area, chosen so that a station or height
 * unit is ten pixels.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_intersection_drawing/section_items.hpp"

using namespace tev_intersection_drawing;

namespace {

// Stations 0..20 along an L-shaped line (east 10, then north 10), heights
// 0..10, onto a 200 x 100 plot at the canvas origin.
const std::vector<Point2> kLine{{0, 0}, {10, 0}, {10, 10}};
// Canvas x is station * 10 and y is 100 - height * 10, since SVG y grows downwards: station 5 at
// height 5 lands on (50, 50).
const PlotArea kArea{0, 0, 200, 100, 0.0, 20.0, 0.0, 10.0};

// Opacity and point size keep their FeatureStyle defaults, so the StyleDefaults passed to
// draw_items decide them.
FeatureStyle style_of(std::int64_t id, std::string name, Rgb color, Rgb line) {
    FeatureStyle s;
    s.feature_id = id;
    s.name = std::move(name);
    s.color = color;
    s.line_color = line;
    return s;
}

// Nesting is segment, then piece, then point; the outer index says which segment of the position
// line a piece belongs to. The final false means stations are measured along that line instead of
// being read from x.
SectionItem item(SectionKind kind, std::int64_t id, std::vector<std::vector<std::vector<Point>>> segments) {
    return SectionItem{kind, SectionPieces::from_nested(std::move(segments)), id, false};
}

} // namespace

TEST(SectionItems, DrawOrderStylesStationsAndLegendRows) {
    std::vector<SectionItem> items;
    items.push_back(item(SectionKind::Points, 7, {{{{5, 0, 5}}}}));
    // The empty first entry moves the piece to the second segment, which starts at station 10.
    // Point (10, 2) is 2 beyond the bend, so station 12 and x 120; (10, 8) gives station 18 and x
    // 180.
    items.push_back(item(SectionKind::Lines, -1, {{}, {{{10, 2, 0}, {10, 8, 10}}}}));
    // Second segment's triangle; a third entry is beyond the line and not drawn.
    items.push_back(item(SectionKind::Triangles, 7, {{}, {{{10, 0, 0}, {10, 10, 0}, {10, 5, 10}}}, {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}}));
    items.push_back(item(SectionKind::Empty, 3, {}));
    // Id 7 occurs twice and the first entry must win; "Shadowed" and its colour would otherwise
    // appear in the rows below. Negative ids are looked up like others.
    const std::vector<FeatureStyle> styles{style_of(7, "Clay", {255, 0, 0}, {0, 0, 255}),
                                           style_of(-1, "Sand", {0, 255, 0}, {0, 0, 0}),
                                           style_of(3, "Empty", {1, 2, 3}, {4, 5, 6}),
                                           style_of(7, "Shadowed", {9, 9, 9}, {9, 9, 9})};
    StyleDefaults defaults;
    defaults.default_fill_opacity = 0.5;
    defaults.default_point_size = 4;
    SvgCanvas canvas(200, 100, {255, 255, 255});
    auto drawn = draw_items(canvas, kArea, kLine, items, styles, defaults);
    ASSERT_TRUE(drawn) << drawn.error().message();
    const std::string svg = std::move(canvas).finish();

    // Areas first (half-transparent fill in `color`, outline in `line_color`),
    // then the line, then the point.
    const auto polygon = svg.find("<polygon fill-opacity=\"0.5\" fill=\"#FF0000\" points=\"100,100 200,100 150,0\"");
    // The outline repeats its first point at the end because a polyline, unlike a polygon, does
    // not close itself.
    const auto outline = svg.find("stroke=\"#0000FF\" stroke-width=\"1\" points=\"100,100 200,100 150,0 100,100\"");
    const auto line = svg.find("stroke=\"#000000\" stroke-width=\"1\" points=\"120,100 180,0\"");
    const auto point = svg.find("<circle cx=\"50\" cy=\"50\" r=\"4\" fill=\"none\" stroke=\"#0000FF\"");
    ASSERT_NE(polygon, std::string::npos) << svg;
    ASSERT_NE(outline, std::string::npos) << svg;
    ASSERT_NE(line, std::string::npos) << svg;
    ASSERT_NE(point, std::string::npos) << svg;
    // Offsets in the text stand for paint order, as later SVG elements cover earlier ones. The
    // point was added first yet must come last.
    EXPECT_LT(polygon, line);
    EXPECT_LT(line, point);
    // The surplus triangle begins at (0, 0, 0), which would map to "0,100" if it were measured
    // from the line's start.
    EXPECT_EQ(svg.find("points=\"0,100"), std::string::npos) << "the surplus entry was drawn";

    ASSERT_TRUE(drawn->station_range);
    // The point supplies the minimum 5 and the triangle's corner at (10, 10) the maximum 20.
    EXPECT_EQ(*drawn->station_range, (std::pair<double, double>{5, 20}));
    // One row per item, in drawing order.
    const std::vector<LegendRow> rows{{{255, 0, 0}, "Clay"}, {{1, 2, 3}, "Empty"}, {{0, 255, 0}, "Sand"},
                                      {{255, 0, 0}, "Clay"}};
    // Repeats are kept at this stage, so "Clay" appears for the triangle and again for the point;
    // the empty item has a row although it paints nothing.
    EXPECT_EQ(drawn->legend_rows, rows);
}

TEST(SectionItems, FailuresTable) {
    struct Case {
        std::vector<Point2> line;
        std::int64_t id;
        std::string want;
    };
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 alone does
    // not fit a signed 64-bit literal.
    const std::vector<Case> cases{
        {kLine, 6, "No feature with feature id 6 found"},
        {kLine, -9223372036854775807 - 1, "No feature with feature id -9223372036854775808 found"},
        {{{1, 1}}, 5, "Position line needs at least two points"},
        {{}, 5, "Position line needs at least two points"},
    };
    // Id 5 has a style, so the short-line cases can fail only on the line, while id 6 has a valid
    // line and fails on the lookup.
    const std::vector<FeatureStyle> styles{style_of(5, "x", {}, {})};
    for (const auto& c : cases) {
        std::vector<SectionItem> items{item(SectionKind::Empty, c.id, {})};
        SvgCanvas canvas(10, 10, {});
        auto r = draw_items(canvas, kArea, c.line, items, styles, {});
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// The item's last field is true, so x itself is the station (2 gives pixel 20) and the y of 99 has
// no effect. With no fill opacity set anywhere, the area is painted opaque in line_color and gets
// no separate outline.
TEST(SectionItems, NoFillWithoutDefaultPaintsSolidAndProjectedTakesX) {
    std::vector<SectionItem> items{
        SectionItem{SectionKind::Polygons, SectionPieces::single({{2, 99, 0}, {4, 99, 0}, {4, 99, 10}}), 1, true}};
    const std::vector<FeatureStyle> styles{style_of(1, "Clay", {255, 0, 0}, {0, 0, 255})};
    SvgCanvas canvas(200, 100, {255, 255, 255});
    auto drawn = draw_items(canvas, kArea, kLine, items, styles, {});
    ASSERT_TRUE(drawn);
    const std::string svg = std::move(canvas).finish();
    EXPECT_NE(svg.find("<polygon fill-opacity=\"1\" fill=\"#0000FF\" points=\"20,100 40,100 40,0\"/>"), std::string::npos)
        << svg;
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);
}

// The Empty item carries a point at height 1000 that must not widen the range; the other heights
// are gathered across pieces and segments. With just the Empty item left there is no range at all,
// hence nullopt.
TEST(SectionItems, HeightRangeSkipsEmptyItems) {
    std::vector<SectionItem> items{item(SectionKind::Empty, 1, {{{{0, 0, 1000}}}}),
                                   item(SectionKind::Points, 1, {{{{0, 0, 3}, {0, 0, -2}}}, {{{0, 0, 7}}}})};
    EXPECT_EQ(height_range(items), (std::pair<double, double>{-2, 7}));
    EXPECT_EQ(height_range(std::span(items).first(1)), std::nullopt);
}

// Pieces built one by one, with an empty segment and lengths that stop
// being uniform after three pieces, come back per segment as they went in,
// and so do the same pieces given nested.
TEST(SectionItems, PiecesKeepTheirSegmentsAndLengths) {
    const std::vector<std::vector<std::vector<Point>>> nested{
        {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{3, 0, 0}, {4, 0, 0}, {5, 0, 0}}},
        {},
        {{{6, 0, 0}, {7, 0, 0}, {8, 0, 0}}, {{9, 0, 0}, {10, 0, 0}}, {}, {{11, 0, 0}}},
    };
    SectionPieces added;
    for (const auto& segment : nested) {
        added.open_segment();
        for (const auto& piece : segment) added.add_piece(piece);
    }
    SectionPieces from_lists = SectionPieces::from_nested(nested);
    for (const SectionPieces* pieces : std::vector<const SectionPieces*>{&added, &from_lists}) {
        ASSERT_EQ(pieces->segment_count(), nested.size());
        // The segments hold 2, 0 and 4 pieces, and the zero-length piece counts; the points add up
        // to 6 + 0 + 6 = 12.
        EXPECT_EQ(pieces->piece_count(), 6u);
        EXPECT_EQ(pieces->points().size(), 12u);
        for (std::size_t k = 0; k < nested.size(); ++k) {
            // Piece indices run on across segments and the range is half-open: segment 1 gives an
            // empty range at 2 and segment 2 gives 2 to 6, so j - first recovers the position
            // within the segment.
            const auto [first, last] = pieces->pieces_of(k);
            ASSERT_EQ(last - first, nested[k].size()) << "segment " << k;
            for (std::size_t j = first; j < last; ++j) {
                const auto piece = pieces->piece(j);
                EXPECT_EQ(std::vector<Point>(piece.begin(), piece.end()), nested[k][j - first]) << "segment " << k;
            }
        }
    }
    // Triangles as one list of corners: three a piece, in one segment.
    const auto corners = SectionPieces::uniform({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}}, 3);
    ASSERT_EQ(corners.segment_count(), 1u);
    EXPECT_EQ(corners.pieces_of(0), (std::pair<std::size_t, std::size_t>{0, 2}));
    // Piece 1 covers corners 3 to 5.
    EXPECT_EQ(corners.piece(1).front(), (Point{3, 0, 0}));
}
