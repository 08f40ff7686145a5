/*
 * Feeds small row lists to legend_order and compares the whole result, so both order and duplicate
 * removal are checked, then pins colour_key, which breaks ties between equal labels.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_intersection_drawing/legend.hpp"

using namespace tev_intersection_drawing;

TEST(Legend, OrderTable) {
    const Rgb red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0};
    using Rows = std::vector<LegendRow>;
    struct Case {
        const char* what;
        Rows in, want;
    };
    // The literal is split before "berdeckung" because b is a hex digit and would otherwise be
    // read into the \x9C escape.
    const std::vector<Case> cases{
        {"duplicates collapse, labels in order", {{red, "Sand"}, {blue, "Clay"}, {red, "Sand"}}, {{blue, "Clay"}, {red, "Sand"}}},
        {"equal labels by colour key", {{blue, "Clay"}, {red, "Clay"}}, {{red, "Clay"}, {blue, "Clay"}}},
        {"prefix first, upper case before lower", {{green, "sand"}, {green, "Sandstone"}, {green, "Sand"}},
         {{green, "Sand"}, {green, "Sandstone"}, {green, "sand"}}},
        {"bytes above ASCII sort last", {{green, "\xC3\x9C" "berdeckung"}, {green, "Z"}}, {{green, "Z"}, {green, "\xC3\x9C" "berdeckung"}}},
        {"an empty label first", {{green, "A"}, {green, ""}}, {{green, ""}, {green, "A"}}},
        {"nothing stays nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(legend_order(c.in), c.want) << c.what;
    // Red fills the lowest byte and blue the third (255 * 65536 = 16711680), so red "Clay"
    // precedes blue "Clay".
    EXPECT_EQ(colour_key(red), 255u);
    EXPECT_EQ(colour_key(blue), 16711680u);
}
