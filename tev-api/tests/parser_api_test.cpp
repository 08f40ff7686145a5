/*
 * Checks the conversion of the API's SEG-Y settings into the reader's, and of parsed column
 * entries into property descriptions. The settings are tested by a table: each case edits a
 * default object, converts it, and then either the exact error text is compared or a check looks
 * at the result. The cases cover defaults, ranges, truncation, the order of errors and the values
 * that replace others. The column test runs each listed property type through once and expects the
 * same order back.
 */
#include "tev3_api/parser_api/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tev3_api::parser_api::types;

TEST(ParserApiTypes, DefaultsWithNothingSet) {
    // An untouched object is accepted, and the conversion fills in the header positions and the
    // step.
    auto got = segy_settings_to_reader(ApiSegySettings{});
    ASSERT_TRUE(got.has_value());
    SegySettings want;
    // The four positions count from 0, so each is one less than the byte number in the SEG-Y
    // standard: the inline number starts at byte 189 there and at 188 here.
    want.inline_no_bidx = 188;
    want.crossline_no_bidx = 192;
    want.x_ensemble_bidx = 180;
    want.y_ensemble_bidx = 184;
    want.step_by = 1;
    EXPECT_EQ(*got, want);
    // None of the dimensions and no inline range may appear by themselves, since a set value would
    // count as an override.
    EXPECT_FALSE(got->override_dim_x || got->override_dim_y || got->override_dim_z || got->inline_min_max);
}

TEST(ParserApiTypes, SegySettingsChecks) {
    using Edit = std::function<void(ApiSegySettings&)>;
    // One row of the table. `error` decides which half is used: with a text the conversion must
    // fail with exactly that, and `check` may stay empty because it isn't called; with nullptr the
    // conversion must succeed and `check` is called, so it has to be set.
    struct Case {
        const char* name;
        Edit edit;
        const char* error;  // nullptr: accepted
        std::function<void(const SegySettings&)> check;
    };
    // Scaling is cut toward zero before it has to fit 16 bits: 32767.9 becomes 32767 and -32768.5
    // becomes -32768, while 32768 and -32769 are refused. The refusal prints the number as given,
    // without an exponent. Header positions end at 236, since a four-byte value there fills bytes
    // 236 to 239, the last of the 240-byte trace header. NaN is refused both as scaling and as
    // interval.
    const Case cases[] = {
        {"scaling truncated", [](auto& s) { s.override_coordinate_scaling = 32767.9; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(r.override_coordinate_scaling, std::int16_t{32767}); }},
        {"negative scaling truncated toward zero", [](auto& s) { s.override_coordinate_scaling = -32768.5; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(r.override_coordinate_scaling, std::int16_t{-32768}); }},
        {"scaling 32768", [](auto& s) { s.override_coordinate_scaling = 32768.0; }, "32768 is outside of the scaling range.", {}},
        {"scaling -32769", [](auto& s) { s.override_coordinate_scaling = -32769.0; }, "-32769 is outside of the scaling range.", {}},
        {"scaling fraction", [](auto& s) { s.override_coordinate_scaling = 40000.25; }, "40000.25 is outside of the scaling range.", {}},
        {"scaling huge, no exponent", [](auto& s) { s.override_coordinate_scaling = 1e20; },
         "100000000000000000000 is outside of the scaling range.", {}},
        {"scaling NaN", [](auto& s) { s.override_coordinate_scaling = std::nan(""); }, "NaN is outside of the scaling range.", {}},
        {"format Int16", [](auto& s) { s.override_coordinate_format = SegyFormat::Int16; }, "Coordinate format must be 4-byte. Int16 is not", {}},
        {"format FixPoint32", [](auto& s) { s.override_coordinate_format = SegyFormat::FixPoint32; },
         "Coordinate format must be 4-byte. FixPoint32 is not", {}},
        {"format UInt32", [](auto& s) { s.override_coordinate_format = SegyFormat::UInt32; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(r.override_coordinate_format, SegyFormat::UInt32); }},
        {"scaling reported before format",
         [](auto& s) { s.override_coordinate_scaling = 40000.0; s.override_coordinate_format = SegyFormat::Int8; },
         "40000 is outside of the scaling range.", {}},
        {"x dimension replaces crossline range",
         [](auto& s) { s.override_dim_x = 100; s.crossline_min_max = MinMax{5, 6}; s.inline_min_max = MinMax{1, 2}; }, nullptr,
         [](const SegySettings& r) {
             // A dimension turns into a range from 0 to one less than itself, so 100 gives 0 to 99
             // and the given 5 to 6 is lost. The x dimension acts on the crossline range alone;
             // the inline range stays 1 to 2. In the next case a y dimension of 1 gives the inline
             // range 0 to 0.
             EXPECT_EQ(r.override_dim_x, 100);
             EXPECT_EQ(r.crossline_min_max, (MinMax{0, 99}));
             EXPECT_EQ(r.inline_min_max, (MinMax{1, 2}));
         }},
        {"y dimension replaces inline range", [](auto& s) { s.override_dim_y = 1; s.inline_min_max = MinMax{3, 9}; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(r.inline_min_max, (MinMax{0, 0})); }},
        {"x dimension 0", [](auto& s) { s.override_dim_x = 0; }, "Custom x-dimension passed to `SegySettings` must be positive.", {}},
        {"x dimension -5", [](auto& s) { s.override_dim_x = -5; }, "Custom x-dimension passed to `SegySettings` must be positive.", {}},
        {"y dimension 0", [](auto& s) { s.override_dim_y = 0; }, "Custom y-dimension passed to `SegySettings` must be positive.", {}},
        {"z dimension -1", [](auto& s) { s.override_dim_z = -1; }, "Custom z-dimension passed to `SegySettings` must be positive.", {}},
        {"inline index 236", [](auto& s) { s.inline_no_bidx = 236; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(r.inline_no_bidx, 236u); }},
        {"inline index 237", [](auto& s) { s.inline_no_bidx = 237; }, "Maximum permitted index value for trace header", {}},
        {"y ensemble index too big", [](auto& s) { s.y_ensemble_bidx = 4000000000u; }, "Maximum permitted index value for trace header", {}},
        {"nothing overridden", [](auto& s) { s.override_to_le = false; s.override_z_axis_domain = 0; }, nullptr,
         [](const SegySettings& r) { EXPECT_FALSE(r.override_to_le || r.override_trace_id_code); }},
        {"step 0", [](auto& s) { s.step_by = 0; }, "`step_by` must be at least 1", {}},
        {"interval 0", [](auto& s) { s.override_sample_interval = 0.0; }, "`override_sample_interval` must be positive", {}},
        {"interval NaN", [](auto& s) { s.override_sample_interval = std::nan(""); },
         "`override_sample_interval` must be positive", {}},
        {"format UInt8", [](auto& s) { s.override_trace_format = SegyFormat::UInt8; }, nullptr,
         [](const SegySettings& r) { EXPECT_EQ(brell_segy_in::name(*r.override_trace_format), "UInt8"); }},
        {"copies", [](auto& s) {
             // Sets many fields at once, mostly to values that differ from the defaults, so a
             // field the conversion forgets shows up in the check below.
             s.order_trace_by = 1;
             s.override_to_le = true;
             s.override_trace_format = SegyFormat::Float64;
             // The domain is given as a number; 0 means no override, as the "nothing overridden"
             // case shows.
             s.override_z_axis_domain = 2;
             s.override_trace_depth_unit = 1;
             s.override_coordinate_unit = 2;
             s.step_by = 3;
             s.override_origin = Vec3{1, 2, 3};
             s.override_u = Vec3{1, 0, 0};
             s.override_v = Vec3{0, 1, 0};
             s.override_sample_interval = 0.004;
             s.override_dim_z = 7;
         }, nullptr,
         [](const SegySettings& r) {
             // The plain numbers have become enumerators: order 1 is `Default`, depth unit 1 is
             // `Meters` and coordinate unit 2 is `Feet`.
             EXPECT_EQ(r.order_trace_by, brell_segy_in::OrderTraceBy::Default);
             EXPECT_EQ(r.override_to_le, true);
             EXPECT_EQ(r.override_trace_format, SegyFormat::Float64);
             // The z-axis domain has no field of its own name here: its 2 arrives as the trace
             // identification code `Dead`.
             EXPECT_EQ(r.override_trace_id_code, brell_segy_in::TraceIdentificationCode::Dead);
             EXPECT_EQ(r.override_trace_depth_units, brell_segy_in::MeasurementSystem::Meters);
             EXPECT_EQ(r.override_coordinate_units, brell_segy_in::MeasurementSystem::Feet);
             EXPECT_EQ(r.step_by, 3u);
             // The origin override lands in `origin`, while `u` and `v` keep the prefix in their
             // names.
             EXPECT_EQ(r.origin, (Vec3{1, 2, 3}));
             EXPECT_EQ(r.override_u, (Vec3{1, 0, 0}));
             EXPECT_EQ(r.override_v, (Vec3{0, 1, 0}));
             EXPECT_EQ(r.override_sample_interval, 0.004);
             EXPECT_EQ(r.override_dim_z, 7);
         }},
    };
    for (const auto& c : cases) {
        // Fresh settings for each case, so an edit can't leak into the next one.
        ApiSegySettings s;
        c.edit(s);
        auto got = segy_settings_to_reader(s);
        if (c.error) {
            // A failed ASSERT ends the whole test, so the later cases don't run; a wrong text is
            // only an EXPECT and lets the loop go on.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().full(), c.error) << c.name;
        } else {
            // The streamed `error()` is evaluated only when the assertion fails, which is when an
            // error exists.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
            c.check(*got);
        }
    }
}

TEST(ParserApiTypes, PropertyDescriptionsByNameNotPosition) {
    using P = ParserPropertyType;
    using D = tev3_api::feature_class_api::types::PropertyDataType;
    // Pairs the two enumerations by the meaning of their values, so a conversion that merely cast
    // the number would fail wherever their numbering differs. The test also uses the table as the
    // source of its expected results.
    const std::vector<std::pair<P, D>> table = {
        {P::Int64, D::Int},          {P::Float32, D::Float32},       {P::Float64, D::Float64},
        {P::Bool, D::Bool},          {P::String, D::String},         {P::VecInt64, D::VecInt},
        {P::VecFloat32, D::VecFloat32}, {P::VecFloat64, D::VecFloat64}, {P::VecBool, D::VecBool},
        {P::Timestamp, D::Timestamp},
    };
    std::vector<ParserPropertyEntry> entries;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The second value stays within one byte and reaches its upper end: it runs from 250 to
        // 255 for the first six entries, starts again at 250 and ends at 253 for the tenth. A
        // conversion through a signed byte would change it.
        entries.push_back({"column " + std::to_string(i), static_cast<std::uint8_t>(250 + i % 6), table[i].first});
    }
    // The entries are moved away here, so the expected values below are built again from the table
    // and the index.
    const auto got = property_descriptions(std::move(entries));
    ASSERT_EQ(got.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The name and the byte come through unchanged, at the same position, and the optional
        // second member stays unset.
        EXPECT_EQ(got[i], (ParserPropertyDescription{"column " + std::to_string(i), std::nullopt,
                                                     static_cast<std::uint8_t>(250 + i % 6), table[i].second}))
            << i;
    }
    // No columns give an empty list.
    EXPECT_TRUE(property_descriptions({}).empty());
}
