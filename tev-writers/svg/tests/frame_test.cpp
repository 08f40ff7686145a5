/*
 * Checks the numbers behind a drawing's frame: rounded height limits, the canvas size that follows
 * from a ratio, the length of a position line and the ids of features. Rows hold inputs and the
 * exact result wanted, so a change in rounding shows up here first.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_writers/svg/frame.hpp"

using namespace tev_writers::svg;

TEST(SvgFrame, HeightRoundingTable) {
    struct Case {
        std::optional<double> min_height, max_height;
        double h_min, h_max;
        std::pair<double, double> want;
    };
    // A given limit is rounded outwards by a step that grows with its own size: −35 goes by tens
    // to −40, 12.2 by ones to 13, 200.1 by hundreds to 300. Limits taken from the data go by
    // hundreds, so −120 becomes −100.
    const std::vector<Case> cases{
        {512.3, std::nullopt, 0, 1795, {500, 1800}},
        {-35, 12.2, 0, 0, {-40, 13}},
        {12.2, 150.5, 0, 0, {12, 160}},
        {-12.2, 1795, 0, 0, {-13, 1800}},
        {std::nullopt, std::nullopt, 0, 1795, {0, 1800}},  // the zero line pulls 0 in
        {std::nullopt, std::nullopt, -250, -120, {-300, -100}},
        {19.5, 20, 0, 0, {19, 20}},
        {199.9, 200.1, 0, 0, {190, 300}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(height_ends(c.min_height, c.max_height, c.h_min, c.h_max), c.want)
            << c.min_height.value_or(NAN) << " " << c.max_height.value_or(NAN);
    }
}

TEST(SvgFrame, AutomaticCanvasTable) {
    struct Case {
        const char* what;
        AutomaticRatio size;
        double lower, upper, length;
        tev_intersection_drawing::DrawingMargins margins;  // bottom, top, left, right
        std::optional<Canvas> want;                        // none: too small
    };
    // The first row leaves 1000 − 60 − 120 = 820 pixels for 5000 units, so 100 units at ratio 2
    // take 32.8; with 30 + 20 of margins the height is cut to 82.
    const std::vector<Case> cases{
        {"plot width leaves out the left and right margins", {1000, 2}, 0, 100, 5000, {30, 20, 60, 120}, Canvas{1000, 82}},
        {"a line of no length", {1000, 2}, 0, 100, 0, {30, 20, 60, 120}, Canvas{1000, 750}},
        {"margins as wide as the canvas", {180, 2}, 0, 100, 5000, {30, 20, 60, 120}, std::nullopt},
        {"a height beyond 32 bits", {1000, 1e12}, 0, 100, 1, {30, 20, 60, 120}, std::nullopt},
        {"NaN exaggeration gives no plot height", {1000, NAN}, 0, 100, 10, {30, 20, 60, 120}, Canvas{1000, 50}},
    };
    for (const auto& c : cases) {
        auto r = automatic_canvas(c.size, c.lower, c.upper, c.length, c.margins);
        if (!c.want) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), "Canvas too small for the drawing's margins") << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(*r, *c.want) << c.what;
    }
}

TEST(SvgFrame, PositionLineLength) {
    const std::vector<tev_geometryhelper::checks::Point2D> line{{0, 0}, {3, 4}, {3, 4}, {3, 10}};
    EXPECT_EQ(position_line_length(line), 11.0);
    EXPECT_EQ(position_line_length(std::span(line).first(1)), 0.0);
}

TEST(SvgFrame, FeatureIdsTable) {
    using Ids = std::vector<std::optional<std::int64_t>>;
    struct Case {
        Ids in;
        std::vector<std::int64_t> want;
    };
    // Given ids are reserved before new ones are handed out: in the first row the repeated 5
    // becomes 1, because 0 is claimed later on.
    const std::vector<Case> cases{
        {{5, 5, std::nullopt, 0}, {5, 1, 2, 0}},
        {{-1, std::nullopt, -1}, {-1, 0, 1}},  // -1 is an ordinary id
        {{std::nullopt, 1, std::nullopt, 0, 3}, {2, 1, 4, 0, 3}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(assign_feature_ids(c.in), c.want);
}
