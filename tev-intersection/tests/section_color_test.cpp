// Section colours: each property type under a continuous and a discrete
// colour map, missing values, and the list form that stops at the first
// error.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tev_intersection/section_color.hpp"

namespace section_color_test {

using tev_geometry::Color;
using tev_geometry::ColorNoAlpha;
using tev_geometry::Colormap;
using tev_geometry::Property;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_intersection::helper::section_color;

// Grey is the no-data colour of both maps and belongs to no stop or class, so a grey result can
// only mean that no colour was found for the value.
constexpr ColorNoAlpha kGrey{0.5F, 0.5F, 0.5F};
constexpr ColorNoAlpha kRed{1.0F, 0.0F, 0.0F};
constexpr ColorNoAlpha kBlue{0.0F, 0.0F, 1.0F};
constexpr ColorNoAlpha kGreen{0.0F, 1.0F, 0.0F};

// Blue at 0 and red at 10, so values between them blend and the tests can tell which end was used.
Colormap continuous(bool transparent = false) {
    return Colormap(1, "ramp", kGrey, "*", 0, transparent,
                    tev_geometry::ColormapSegments{std::vector<tev_geometry::ColormapInterval>{{0.0, kBlue}, {10.0, kRed}}});
}

// Classes are keyed by text, even for numbers and booleans. There is no "false" or "12" on purpose
// of the table below, which expects grey for both.
Colormap discrete(bool transparent = false) {
    return Colormap(2, "classes", kGrey, "*", 0, transparent,
                    tev_geometry::ColormapSegments{std::vector<tev_geometry::ColormapQuantum>{
                        {"-12", kRed, 0, "minus twelve"},
                        {"2", kBlue, 1, "two"},
                        {"true", kGreen, 2, "yes"},
                        {"sand", kRed, 3, "sand"}}});
}

// One column holding a single value (or none) of type T.
template <PropertyType T>
Property one(std::optional<tev_geometry::ElementOf<T>> v) {
    // A nullopt is pushed like any other value, so the column has one row, at index 0, even when
    // that row is missing.
    auto raw = tev_geometry::RawProperty::new_empty(T, "column");
    // This has to be EXPECT_TRUE, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(raw.push_value(PropertyValue::of<T>(std::move(v))).has_value());
    return Property::primitive(std::move(raw));
}

// When colour is empty the error text is compared; otherwise error is ignored and stays "".
struct Case {
    std::string name;
    Property column;
    bool discrete_map;
    std::optional<Color> colour; // none: an error
    std::string error;
};

TEST(SectionColor, FollowsTheTable) {
    // Despite its wording, this message is also expected for a timestamp on a ramp.
    const std::string not_discrete =
        "Boolean and String properties are not supported for the creation of sections with discrete colour maps.";
    const std::string vector = "Vector properties are not supported for the creation of sections.";
    const Color red = kRed.opaque();
    const Color blue = kBlue.opaque();
    const Color grey = kGrey.opaque();
    // Alpha comes first in Color. Halfway from blue (0, 0, 1) to red (1, 0, 0) is (0.5, 0, 0.5),
    // here with full alpha.
    const Color middle{1.0F, 0.5F, 0.0F, 0.5F};
    std::vector<Case> cases;
    cases.push_back({"integer interpolated", one<PropertyType::Integer>(5), false, middle, ""});
    // A value outside the ramp takes the colour of the nearest end, not the no-data colour: -12
    // gives blue, and 11 further down gives red.
    cases.push_back({"integer below the ramp", one<PropertyType::Integer>(-12), false, blue, ""});
    cases.push_back({"integer looked up as text", one<PropertyType::Integer>(-12), true, red, ""});
    cases.push_back({"integer not in the map", one<PropertyType::Integer>(12), true, grey, ""});
    cases.push_back({"f64 interpolated", one<PropertyType::Float64>(5.0), false, middle, ""});
    cases.push_back({"f64 above the ramp", one<PropertyType::Float64>(11.0), false, red, ""});
    // The value is 1e-10 away from 2, inside the tolerance, so it finds class "2". The next case
    // is 1e-3 away and falls to grey.
    cases.push_back({"f64 within 1e-6", one<PropertyType::Float64>(2.0000000001), true, blue, ""});
    cases.push_back({"f64 not within 1e-6", one<PropertyType::Float64>(2.001), true, grey, ""});
    // 2.0F is exact in single precision, so widening it gives exactly 2.0.
    cases.push_back({"f32 widened", one<PropertyType::Float32>(2.0F), true, blue, ""});
    cases.push_back({"f32 interpolated", one<PropertyType::Float32>(5.0F), false, middle, ""});
    cases.push_back({"missing f64", one<PropertyType::Float64>(std::nullopt), false, grey, ""});
    // NaN counts as missing under both maps, while infinity is treated as a value above the ramp
    // and gives red.
    cases.push_back({"NaN on a ramp", one<PropertyType::Float64>(std::nan("")), false, grey, ""});
    cases.push_back({"NaN with classes", one<PropertyType::Float64>(std::nan("")), true, grey, ""});
    cases.push_back({"infinity on a ramp", one<PropertyType::Float64>(INFINITY), false, red, ""});
    // A finite value far beyond the range of a 64-bit integer must simply match no class.
    cases.push_back({"1e308 with classes", one<PropertyType::Float64>(1e308), true, grey, ""});
    cases.push_back({"missing integer", one<PropertyType::Integer>(std::nullopt), true, grey, ""});
    cases.push_back({"bool as text", one<PropertyType::Bool>(true), true, kGreen.opaque(), ""});
    cases.push_back({"false not in the map", one<PropertyType::Bool>(false), true, grey, ""});
    cases.push_back({"text", one<PropertyType::String>(std::string("sand")), true, red, ""});
    cases.push_back({"missing text", one<PropertyType::String>(std::nullopt), true, grey, ""});
    cases.push_back({"bool on a ramp", one<PropertyType::Bool>(true), false, std::nullopt, not_discrete});
    cases.push_back({"text on a ramp", one<PropertyType::String>(std::string("sand")), false, std::nullopt, not_discrete});
    // Both timestamp columns hold only a missing value and still expect an error, so the property
    // type decides before the value is looked at. The message differs with the map.
    cases.push_back({"timestamp on a ramp", one<PropertyType::Timestamp>(std::nullopt), false, std::nullopt, not_discrete});
    cases.push_back({"timestamp with classes", one<PropertyType::Timestamp>(std::nullopt), true, std::nullopt, vector});
    cases.push_back({"list on a ramp", one<PropertyType::VecFloat64>(std::vector<double>{1.0}), false, std::nullopt, vector});
    cases.push_back({"list with classes", one<PropertyType::VecInt>(std::vector<std::int64_t>{2}), true, std::nullopt, vector});
    for (const Case& k : cases) {
        const Colormap map = k.discrete_map ? discrete() : continuous();
        auto got = section_color(map, k.column, 0);
        // The assertion has to come before error() is read, as there is no error to read on
        // success. The same holds below for the value.
        if (!k.colour) {
            ASSERT_FALSE(got.has_value()) << k.name;
            EXPECT_EQ(got.error().message(), k.error) << k.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().full();
        EXPECT_EQ(*got, *k.colour) << k.name;
    }
}

TEST(SectionColor, MissingValuesAndTheListForm) {
    const Property column = one<PropertyType::Integer>(std::nullopt);
    // A map whose no-data is transparent gives a clear colour.
    EXPECT_EQ(*section_color(discrete(true), column, 0), (Color{0, 0, 0, 0}));
    // An index past the column is a missing value too.
    EXPECT_EQ(*section_color(continuous(), one<PropertyType::Float64>(1.0), 7), kGrey.opaque());
    // Row 0 holds 10.0, exactly the last stop, and gives red. Index 3 is past the single row and
    // gives grey, without failing the list.
    auto list = tev_intersection::helper::section_colors(continuous(), one<PropertyType::Float64>(10.0),
                                                         std::vector<std::uint64_t>{0, 3});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<Color>{kRed.opaque(), kGrey.opaque()}));
    // A boolean on a ramp is an error, and the list form then returns that error in place of any
    // colours.
    auto failed = tev_intersection::helper::section_colors(continuous(), one<PropertyType::Bool>(true),
                                                           std::vector<std::uint64_t>{0, 1});
    ASSERT_FALSE(failed.has_value());
}

} // namespace section_color_test
