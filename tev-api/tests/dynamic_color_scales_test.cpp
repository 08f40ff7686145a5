/*
 * Checks the conversion of colour scale messages from their protocol form into client values.
 * scale() and argb() build a complete valid message, and the tests then change single fields of it
 * to reach one rule at a time. Descriptions are compared as whole values and failures by their
 * full error text. The value lists are converted empty, filled, and with one colour missing.
 */
#include "tev3_api/dynamic_color_scales.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dynamic_color_scales_test {

using namespace tev3_api::dynamic_color_scales;
using tev3_api::dynamic_color_scales::Color;
using tev3_api::web_api::web_user::WebAccessLevel;

::Color argb(float a, float r, float g, float b) {
    ::Color c;
    // Alpha comes first in the arguments, the same order in which the expected Color values are
    // written.
    c.set_a(a);
    c.set_r(r);
    c.set_g(g);
    c.set_b(b);
    return c;
}

::DynamicColorScale scale(int scale_type) {
    ::DynamicColorScale m;
    m.set_id(5);
    m.set_label("Lithology");
    *m.mutable_ndv_color() = argb(0.5F, 1, 0, 0.25F);
    m.set_scale_type(scale_type);
    // Setting the regex fills the matcher, which clear_matcher() in the checks below takes away
    // again.
    m.set_regex("lith.*");
    m.set_ndv_color_dominates(true);
    m.set_ndv_label("none");
    m.set_access_level(WebAccessLevelProto_Private);
    return m;
}

TEST(ColorScales, Description) {
    auto got = colorscale_from_proto(scale(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (ColorScaleDescription{5, "Lithology", "lith.*", Color{0.5F, 1, 0, 0.25F}, true, "none",
                                           ColorScaleKind::Discrete, WebAccessLevel::Private}));
    // Together with the 1 above, this covers both numbers of each known kind: 0 and 2 are
    // continuous, 1 and 3 discrete. Numbers outside that range, such as 4 and -3, convert to
    // Unknown and do not fail.
    const std::pair<int, ColorScaleKind> kinds[] = {{0, ColorScaleKind::Continuous}, {2, ColorScaleKind::Continuous},
                                                    {3, ColorScaleKind::Discrete},   {4, ColorScaleKind::Unknown},
                                                    {-3, ColorScaleKind::Unknown}};
    for (auto [n, want] : kinds) EXPECT_EQ(colorscale_from_proto(scale(n))->scale_type, want) << n;
}

TEST(ColorScales, DescriptionChecks) {
    using Edit = std::function<void(::DynamicColorScale&)>;
    // In the first row the matcher is gone too, yet the error names the colour. In the second the
    // missing matcher is no error, so the access level 9 is what fails. Unlike a scale type, an
    // access level out of range is refused.
    const std::pair<Edit, const char*> cases[] = {
        {[](auto& m) { m.clear_ndv_color(); m.clear_matcher(); }, "ndv_color field is set"},
        {[](auto& m) { m.clear_matcher(); m.set_access_level(static_cast<::WebAccessLevelProto>(9)); }, "Bad value"},
        {[](auto& m) { m.set_access_level(static_cast<::WebAccessLevelProto>(3)); }, "Bad value"},
        {[](auto& m) { m.set_access_level(static_cast<::WebAccessLevelProto>(-1)); }, "Bad value"},
    };
    for (const auto& [edit, text] : cases) {
        auto m = scale(0);
        edit(m);
        auto got = colorscale_from_proto(m);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().full(), text);
    }
    // A scale without a matcher converts with the matcher absent.
    auto m = scale(0);
    m.clear_matcher();
    auto got = colorscale_from_proto(m);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_FALSE(got->matcher.has_value());
}

TEST(ColorScales, ValueLists) {
    ::GetColorscaleResponse reply;
    // An empty list is a valid result, not an error.
    auto intervals = intervals_from_proto(reply.interval_dcv());
    ASSERT_TRUE(intervals.has_value());
    EXPECT_TRUE(intervals->empty());

    for (int i = 0; i < 3; ++i) {
        auto* v = reply.add_interval_dcv();
        v->set_id(i);
        v->set_label("i" + std::to_string(i));
        *v->mutable_color() = argb(1, 0, 0, 0.5F * i);
        v->set_to_value(-1.5 * i);
        auto* q = reply.add_quantum_dcv();
        q->set_id(10 + i);
        q->set_label("q");
        *q->mutable_color() = argb(0, 1, 1, 1);
        q->set_value(std::to_string(i));
        // The order falls as the index grows: 3, 2, 1. Finding id 10 with order 3 at index 0 below
        // shows that the list keeps the message's sequence and is not sorted by this field.
        q->set_order(3 - i);
    }
    intervals = intervals_from_proto(reply.interval_dcv());
    ASSERT_TRUE(intervals.has_value());
    ASSERT_EQ(intervals->size(), 3u);
    // For i = 2 the blue part is 0.5 * 2 = 1.0 and the end value -1.5 * 2 = -3.0, both exact in
    // binary, so plain equality holds.
    EXPECT_EQ((*intervals)[2], (ColorScaleValueInterval{2, "i2", Color{1, 0, 0, 1.0F}, -3.0}));
    auto quanta = quanta_from_proto(reply.quantum_dcv());
    ASSERT_TRUE(quanta.has_value());
    ASSERT_EQ(quanta->size(), 3u);
    EXPECT_EQ((*quanta)[0], (ColorScaleValueQuantum{10, "q", Color{0, 1, 1, 1}, "0", 3}));

    // One entry without a colour fails the whole list, whether it is the last, as here, or the
    // middle one, as in the quanta.
    reply.mutable_interval_dcv(2)->clear_color();
    reply.mutable_quantum_dcv(1)->clear_color();
    intervals = intervals_from_proto(reply.interval_dcv());
    ASSERT_FALSE(intervals.has_value());
    EXPECT_EQ(intervals.error().full(), "color field is set");
    quanta = quanta_from_proto(reply.quantum_dcv());
    ASSERT_FALSE(quanta.has_value());
    EXPECT_EQ(quanta.error().full(), "color field is set");
}

} // namespace dynamic_color_scales_test
