/*
 * Pins down how colours are parsed from hex text, how a colormap turns property values into
 * colours and class numbers, and how patterns, numbers and maps are matched or printed. Two
 * helpers build small continuous or discrete maps, and the tests then either read the lookup form
 * held in segments_optimised_ or call the colour and index lookups on the map. Colour lookups and
 * class numbers follow different matching rules, so they are tabulated separately. The log sink is
 * state outside the maps: the test that swaps it also resets it.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/color.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"

using namespace tev_geometry;

namespace {
constexpr ColorNoAlpha kBlack{0, 0, 0}, kWhite{1, 1, 1}, kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1};
// This grey lies between the 0.2 and 0.3 that discrete() gives its second and third keys, so a
// missed lookup cannot pass for a hit.
const ColorNoAlpha kNoData{0.25F, 0.25F, 0.25F};

// Passes the intervals on in the order given, so sorting and dropping stops is left to Colormap,
// where the tests can observe it.
Colormap continuous(std::vector<ColormapInterval> iv, bool transparent = false) {
    return Colormap(1, "c", kNoData, "*", 0, transparent, ColormapSegments{std::move(iv)});
}
// Gives each key its own grey, 0.1 for the first, 0.2 for the second and so on, so comparing
// colours tells which quantum was found. The key text serves as both value and label. Long lists
// run past 1.0, which does no harm because the greys are just compared for equality.
Colormap discrete(std::vector<const char*> keys) {
    std::vector<ColormapQuantum> q;
    float k = 0.1F;
    for (auto* key : keys) {
        q.push_back(ColormapQuantum{key, ColorNoAlpha{k, k, k}, 0, key});
        k += 0.1F;
    }
    return Colormap(2, "d", kNoData, "*", 0, false, ColormapSegments{std::move(q)});
}
// Callers name T explicitly, as it fixes the property type even when the argument is std::nullopt;
// that is how a typed but missing value is made.
template <PropertyType T>
PropertyValue val(std::optional<ElementOf<T>> v) {
    return PropertyValue::of<T>(std::move(v));
}
} // namespace

TEST(Colors, HexTable) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Both letter cases are accepted. "FF80001" has the right length but no '#', and the last text
    // is also seven bytes long, yet ends in the two UTF-8 bytes of one non-ASCII letter, so a
    // length check alone would let it through.
    for (const auto& c : std::vector<Case>{{"#FF8000", true}, {"#ff8000", true}, {"#FF800", false},
                                           {"FF80001", false}, {"#GG8000", false}, {"#FF80\xC3\xA4", false}}) {
        auto r = ColorNoAlpha::from_hex(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r->r, 1.0F);
            // Hex 80 is 128, and 128 / 255 is about 0.50196.
            EXPECT_NEAR(r->g, 0.50196, 1e-5);
            EXPECT_EQ(r->b, 0.0F);
        } else {
            EXPECT_EQ(r.error().message(), std::string("Invalid hex code: ") + c.text);
            EXPECT_TRUE(geometry_cause(r.error())->is<geometry_error::InvalidHex>());
        }
    }
}

TEST(Colormaps, OptimisedForms) {
    // The stops arrive as 10, 0, 5 and must be held in ascending order.
    const auto sorted = continuous({{10, kWhite}, {0, kBlack}, {5, kRed}});
    EXPECT_EQ(std::get<Continuum>(sorted.segments_optimised_.value).segment_values, (std::vector<double>{0, 5, 10}));
    // Without intervals the lookup form still holds one stop at 0.0, and any ordinary number such
    // as 123 gets the opaque no-data colour.
    const auto empty = continuous({});
    EXPECT_EQ(std::get<Continuum>(empty.segments_optimised_.value).segment_values, (std::vector<double>{0.0}));
    EXPECT_EQ(empty.interpolate_color(123), kNoData.opaque());
    // The lookup is keyed by value text, so three quanta leave two entries, and "1" carries the
    // index of its later occurrence, 2.
    const auto dup = discrete({"1", "2", "1"});
    const auto& m = std::get<1>(dup.segments_optimised_.value);
    EXPECT_EQ(m.size(), 2U);
    EXPECT_EQ(m.at("1").index, 2U);
    EXPECT_EQ(Colormap::default_scene("x").intervals()->size(), 2U);

    // A NaN bound has no place in the order: dropped with a WARN.
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    // The sink has to be in place before the map is built, because the warning is raised during
    // construction and not by a later lookup.
    tev_helper::log::set_sink(capture);
    const auto with_nan = continuous({{10, kWhite}, {std::nan(""), kRed}, {0, kBlack}});
    tev_helper::log::set_sink(nullptr);
    EXPECT_EQ(std::get<Continuum>(with_nan.segments_optimised_.value).segment_values, (std::vector<double>{0, 10}));
    EXPECT_EQ(capture->events().size(), 1U);
    // With the red stop gone, 5 lies halfway between black at 0 and white at 10, giving 0.5 in
    // each channel. Color lists alpha first.
    EXPECT_EQ(with_nan.interpolate_color(5), (Color{1, 0.5F, 0.5F, 0.5F}));
}

TEST(Colormaps, ContinuousLookupTable) {
    const auto bw = continuous({{0, kBlack}, {10, kWhite}});
    const auto bw_t = continuous({{0, kBlack}, {10, kWhite}}, true);
    // Two stops share the value 10. Below it the blend runs from red to the first of them, so 5
    // gives half red and half green; exactly at 10 the last one, blue, applies.
    const auto rgb = continuous({{0, kRed}, {10, kGreen}, {10, kBlue}});
    struct Case {
        const Colormap* map;
        double x;
        Color want;
    };
    // Values outside the stops clamp to the end colours: -3 gives black and 12 gives white. NaN
    // gives the no-data colour, or all zeros when no-data is transparent; that flag leaves
    // out-of-range numbers such as 12 opaque.
    const std::vector<Case> cases{
        {&bw, 5, {1, 0.5F, 0.5F, 0.5F}},   {&bw, -3, {1, 0, 0, 0}},      {&bw, 12, {1, 1, 1, 1}},
        {&bw, 10, {1, 1, 1, 1}},           {&bw_t, 12, {1, 1, 1, 1}},    {&rgb, 10, {1, 0, 0, 1}},
        {&rgb, 5, {1, 0.5F, 0.5F, 0}},     {&bw, std::nan(""), kNoData.opaque()},
        {&bw_t, std::nan(""), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.map->interpolate_color(c.x), c.want) << c.x;
    // A missing number is treated like NaN. A string has no colour at all on a continuous map,
    // which is std::nullopt and not the no-data colour, while a bool counts as a number, true
    // being 1.
    EXPECT_EQ(color_for_value(bw_t, val<PropertyType::Float64>(std::nullopt)), (Color{0, 0, 0, 0}));
    EXPECT_EQ(color_for_value(bw, val<PropertyType::String>(std::string("x"))), std::nullopt);
    EXPECT_EQ(color_for_value(bw, val<PropertyType::Bool>(true)), bw.interpolate_color(1));
    // Asking a continuous map for a discrete colour breaks a precondition and throws; the discrete
    // test checks the reverse.
    EXPECT_THROW((void)bw.discrete_color_of_string("1"), tev_helper::InvariantError);
}

TEST(Colormaps, DiscreteLookupTable) {
    const auto m = discrete({"1", "2", "Sand", "true"});
    const Color c2 = m.discrete_color_of_string("2");
    EXPECT_EQ(color_for_value(m, val<PropertyType::Integer>(2)), c2);
    // Numbers match keys within a tolerance of 1e-6: 2.0000001 is 1e-7 away from "2" and hits,
    // 2.00001 is 1e-5 away and misses.
    EXPECT_EQ(color_for_value(m, val<PropertyType::Float64>(2.0000001)), c2);
    EXPECT_EQ(color_for_value(m, val<PropertyType::Float64>(2.00001)), m.nodata_color());
    // Text keys are case-sensitive, so "sand" does not find "Sand". Unlike the vector value
    // further down, which yields no colour, a miss yields the no-data colour.
    EXPECT_EQ(color_for_value(m, val<PropertyType::String>(std::string("sand"))), m.nodata_color());
    EXPECT_EQ(color_for_value(m, val<PropertyType::Bool>(true)), m.discrete_color_of_string("true"));
    EXPECT_EQ(color_for_value(m, val<PropertyType::Bool>(false)), m.nodata_color());
    EXPECT_EQ(color_for_value(m, val<PropertyType::VecInt>(std::vector<std::int64_t>{1})), std::nullopt);
    EXPECT_EQ(m.discrete_color_of_value(std::nan("")), m.nodata_color());
    EXPECT_THROW((void)m.interpolate_color(1), tev_helper::InvariantError);

    // Keys within 1e-6 of each other: the lowest quantum position wins,
    // however the hash map happens to order them.
    for (int n = 2; n < 40; ++n) {
        std::vector<std::string> keys;
        for (int i = 0; i < n; ++i) keys.push_back("x" + std::to_string(i));
        keys.push_back("1.0");
        keys.push_back("1");
        keys.push_back("1.0000001");
        std::vector<const char*> raw;
        // The pointers are taken after the last push_back, since growing the vector could move the
        // strings and leave earlier pointers dangling.
        for (auto& k : keys) raw.push_back(k.c_str());
        const auto d = discrete(raw);
        EXPECT_EQ(d.discrete_color_of_value(1.0), d.discrete_color_of_string("1.0")) << n;
    }
}

TEST(Colormaps, SegmentIndexTable) {
    const auto c = continuous({{0, kBlack}, {10, kWhite}, {20, kRed}});
    struct Case {
        PropertyValue v;
        std::size_t want;
    };
    // With stops 0, 10, 20 a value on a stop belongs to that stop's class, so 10 gives 1 and 15
    // gives 2. Index 3, the number of stops, stands for no class: beyond the last stop, NaN,
    // missing, or a string, even one that reads as a number.
    const std::vector<Case> cont{
        {val<PropertyType::Float64>(-5), 0}, {val<PropertyType::Float64>(0), 0},  {val<PropertyType::Float64>(5), 1},
        {val<PropertyType::Float64>(10), 1}, {val<PropertyType::Float64>(15), 2}, {val<PropertyType::Float64>(25), 3},
        {val<PropertyType::Float64>(std::nan("")), 3}, {val<PropertyType::Float64>(std::nullopt), 3},
        {val<PropertyType::Integer>(10), 1}, {val<PropertyType::Bool>(true), 1},
        {val<PropertyType::String>(std::string("5")), 3},
    };
    for (std::size_t i = 0; i < cont.size(); ++i) EXPECT_EQ(c.segment_index(cont[i].v), cont[i].want) << "case " << i;
    // Ordinary comparison treats -0.0 and 0.0 as equal, and the rule for equal stops would then
    // give 1 for both. The expected 0 and 1 require an order that puts -0.0 before 0.0.
    const auto z = continuous({{-0.0, kBlack}, {0.0, kWhite}});
    EXPECT_EQ(z.segment_index(val<PropertyType::Float64>(0.0)), 1U);
    EXPECT_EQ(z.segment_index(val<PropertyType::Float64>(-0.0)), 0U);

    const auto d = discrete({"a", "b", "c", "2", "0.5"});
    const std::vector<Case> disc{
        {val<PropertyType::String>(std::string("b")), 1}, {val<PropertyType::String>(std::string("x")), 5},
        {val<PropertyType::String>(std::nullopt), 5},     {val<PropertyType::Float64>(2.0), 3},
        {val<PropertyType::Float32>(0.5F), 4},            {val<PropertyType::Integer>(2), 3},
    };
    for (std::size_t i = 0; i < disc.size(); ++i) EXPECT_EQ(d.segment_index(disc[i].v), disc[i].want) << "case " << i;
    // Class lookup goes by text: 2.0 is written "2", which is not the key "2.0", so the result is
    // 1, the number of quanta. The colour lookup compares numerically and does match a key such as
    // "1.0".
    EXPECT_EQ(discrete({"2.0"}).segment_index(val<PropertyType::Float64>(2.0)), 1U);
    // A repeated value text: no class is still the number of quanta (3),
    // not the number of distinct texts (2), which names the last quantum.
    const auto rep = discrete({"1", "2", "1"});
    EXPECT_EQ(rep.segment_index(val<PropertyType::Integer>(7)), 3U);
    EXPECT_EQ(rep.segment_index(val<PropertyType::Integer>(std::nullopt)), 3U);
    EXPECT_EQ(rep.segment_index(val<PropertyType::Integer>(2)), 1U);
    // Equal stops: the last equal one.
    EXPECT_EQ(continuous({{0, kBlack}, {10, kWhite}, {10, kRed}}).segment_index(val<PropertyType::Float64>(10)), 2U);

    // The class numbers the profile and colouring writers look up.
    const auto labels = discrete({"1", "2"});
    const auto bounds = continuous({{10, kBlack}, {20, kWhite}, {30, kRed}});
    // The table holds references, so the maps are named locals that outlive it. A bool does not
    // match the label "1" here, although a continuous map reads true as 1.
    const struct {
        const char* what;
        const Colormap& map;
        PropertyValue v;
        std::size_t want;
    } classes[] = {
        {"integer label", labels, val<PropertyType::Integer>(2), 1},
        {"double shown as the same label", labels, val<PropertyType::Float64>(2.0), 1},
        {"a truth value has no label", labels, val<PropertyType::Bool>(true), 2},
        {"no value", labels, val<PropertyType::Integer>(std::nullopt), 2},
        {"below the first bound", bounds, val<PropertyType::Float64>(5), 0},
        {"inside the second interval", bounds, val<PropertyType::Float64>(10.5), 1},
        {"on a bound", bounds, val<PropertyType::Float64>(20), 1},
        {"above the last bound", bounds, val<PropertyType::Float64>(31), 3},
        {"not a number", bounds, val<PropertyType::Float64>(std::nan("")), 3},
    };
    for (const auto& c : classes) EXPECT_EQ(c.map.segment_index(c.v), c.want) << c.what;
}

TEST(Colormaps, MatchesPattern) {
    struct Case {
        const char* pattern;
        const char* name;
        bool want;
    };
    // A ';' separates alternatives, '*' stands for any run including none, and '?' for exactly one
    // byte, so the two-byte letter in the last row fails. The whole name must match: for "*a*b" on
    // "xaxbxb" the second star has to reach past the first b. The trailing ';' in "facies;" adds
    // an empty alternative that matches the empty name.
    const std::vector<Case> cases{
        {"poro", "porosity_2", false}, {"poro*", "porosity_2", true},   {"poro*", "Porosity", false},
        {"*sity?2", "porosity_2", true}, {"a;poro*", "porosity", true},  {"a;b", "b", true},
        {"", "", true},                {"", "x", false},                {"*", "", true},
        {"p?r", "pr", false},          {"*a*b", "xaxbxb", true},        {"*a*b", "xaxbx", false},
        {"facies;", "", true},         {"?", "ä", false},
    };
    for (const auto& k : cases) EXPECT_EQ(matches_pattern(k.pattern, k.name), k.want) << k.pattern << " / " << k.name;
}

TEST(Colormaps, ClassificationRules) {
    // Continuous: the smallest bound at or above the value; several equal
    // bounds give the last of them.
    const auto bounds = continuous({{10, kBlack}, {20, kWhite}, {30, kRed}});
    const auto equal = continuous({{0, kBlack}, {10, kWhite}, {10, kRed}});
    struct Case {
        const char* what;
        const Colormap* map;
        PropertyValue v;
        std::size_t want;
    };
    const auto keys = discrete({"1", "2", "3"});
    const auto flags = discrete({"true", "false"});
    const auto repeated = discrete({"1", "2", "1"});
    // Numbers are not rounded to a key: 2.5 finds neither "2" nor "3" and gives 3, the list
    // length. Infinity lies beyond the last bound like any other large value.
    const std::vector<Case> cases{
        {"5 below the first bound", &bounds, val<PropertyType::Float64>(5), 0},
        {"10 on the first bound", &bounds, val<PropertyType::Float64>(10), 0},
        {"10.5", &bounds, val<PropertyType::Float64>(10.5), 1},
        {"30 on the last bound", &bounds, val<PropertyType::Float64>(30), 2},
        {"31 beyond", &bounds, val<PropertyType::Float64>(31), 3},
        {"NaN", &bounds, val<PropertyType::Float64>(std::nan("")), 3},
        {"infinity", &bounds, val<PropertyType::Float64>(INFINITY), 3},
        {"equal stops: the last one", &equal, val<PropertyType::Float64>(10), 2},
        {"integer 2", &keys, val<PropertyType::Integer>(2), 1},
        {"float 2.0 as key 2", &keys, val<PropertyType::Float64>(2.0), 1},
        {"2.5 no key", &keys, val<PropertyType::Float64>(2.5), 3},
        {"bool true", &flags, val<PropertyType::Bool>(true), 0},
        {"missing bool", &flags, val<PropertyType::Bool>(std::nullopt), 2},
        // Quanta "1", "2", "1": two keys, three entries; no class is 3.
        {"repeated quantum: no class past the list", &repeated, val<PropertyType::Integer>(7), 3},
        {"repeated quantum: missing value", &repeated, val<PropertyType::Integer>(std::nullopt), 3},
        {"repeated quantum: the later entry", &repeated, val<PropertyType::Integer>(1), 2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.map->segment_index(c.v), c.want) << c.what;
}

TEST(Colormaps, PlainNumberText) {
    EXPECT_EQ(plain_number_text(2.0), "2");
    EXPECT_EQ(plain_number_text(0.5), "0.5");
    // The text never switches to an exponent in these cases, and 1e20 is too large for a 64-bit
    // integer, so whole numbers cannot simply be printed through one.
    EXPECT_EQ(plain_number_text(1e20), "100000000000000000000");
    EXPECT_EQ(plain_number_text(1.5e-7), "0.00000015");
    EXPECT_EQ(plain_number_text(-3.25), "-3.25");
    // A float keeps its own shortest text; widened to double first, it would print as
    // 0.10000000149011612.
    EXPECT_EQ(plain_number_text(0.1F), "0.1");
}

// A discrete key that lies outside a double's range reads as the infinity
// or zero its magnitude means, whatever its form: without an exponent it
// is still tiny or huge.
TEST(Colormaps, KeysBeyondTheDoubleRange) {
    // tiny is 1e-400 and huge is 1e400, both outside the range of double, which runs from about
    // 4.9e-324 to 1.8e308.
    const std::string tiny = "0." + std::string(399, '0') + "1";
    const std::string huge = "1" + std::string(400, '0');
    struct Case {
        std::string key;
        double value;  // the value the key must colour
        bool found;
    };
    // What counts is the combined magnitude of digits and exponent. huge with e-800 is 1e-400 and
    // reads as 0, while huge with e-400 is exactly 1. The rows with found false read as infinity,
    // so they must not match 0.0.
    const std::vector<Case> cases = {
        {tiny, 0.0, true},
        {"-" + tiny, 0.0, true},
        {"+" + tiny, 0.0, true},
        {"1e-401", 0.0, true},
        {tiny + "e-5", 0.0, true},
        {huge + "e-800", 0.0, true},
        {huge, 0.0, false},
        {"1e400", 0.0, false},
        {"0.0001e400", 0.0, false},
        // The same magnitudes inside the range read as themselves.
        {huge + "e-400", 1.0, true},
        {"0." + std::string(300, '0') + "1e301", 1.0, true},
    };
    for (const auto& c : cases) {
        const auto m = discrete({c.key.c_str()});
        // Looking the key up by its exact text supplies the expected colour without any number
        // parsing.
        const Color want = c.found ? m.discrete_color_of_string(c.key) : m.nodata_color();
        EXPECT_EQ(m.discrete_color_of_value(c.value), want) << c.key.substr(0, 30) << "…" << c.key.size();
    }
}

// The diagnostic form every colour-map span records: every field, the
// segments and their lookup form.
TEST(Colormaps, DiagnosticForm) {
    // The quanta are deliberately unsorted by text and by ordering, so the expected output shows
    // both lists in index order, which hash map iteration would not guarantee. Quotes, newline and
    // tab must come out escaped, and whole floats keep a ".0".
    const Colormap q(7, "say \"hi\"\n", ColorNoAlpha{0.00001F, 1, 0.5F}, "poro*", -2, true,
                     ColormapSegments{std::vector<ColormapQuantum>{{"2", kRed, 3, "b"}, {"1", kBlue, -1, "a\t"}}});
    EXPECT_EQ(q.debug(),
              "Colormap { id: 7, name: \"say \\\"hi\\\"\\n\", nodata_color: ColorNoAlpha { r: 1e-5, g: 1.0, b: 0.5 }, "
              "regex: \"poro*\", web_access_level: -2, nodata_is_transparent: true, segments: Quanta(["
              "ColormapQuantum { value: \"2\", color: ColorNoAlpha { r: 1.0, g: 0.0, b: 0.0 }, ordering: 3, label: \"b\" }, "
              "ColormapQuantum { value: \"1\", color: ColorNoAlpha { r: 0.0, g: 0.0, b: 1.0 }, ordering: -1, "
              "label: \"a\\t\" }]), segments_optimised: Discrete(["
              "OptimisedQuantum { color: ColorNoAlpha { r: 1.0, g: 0.0, b: 0.0 }, order: 3, label: \"b\", index: 0 }, "
              "OptimisedQuantum { color: ColorNoAlpha { r: 0.0, g: 0.0, b: 1.0 }, order: -1, label: \"a\\t\", "
              "index: 1 }]) }");

    // Unlike plain_number_text, the diagnostic form writes very small and very large numbers with
    // an exponent.
    const auto c = continuous({{2.5e-5, kWhite}, {1e16, kBlack}});
    EXPECT_EQ(c.debug(),
              "Colormap { id: 1, name: \"c\", nodata_color: ColorNoAlpha { r: 0.25, g: 0.25, b: 0.25 }, regex: \"*\", "
              "web_access_level: 0, nodata_is_transparent: false, segments: Intervals(["
              "ColormapInterval { to_value: 2.5e-5, to_color: ColorNoAlpha { r: 1.0, g: 1.0, b: 1.0 } }, "
              "ColormapInterval { to_value: 1e16, to_color: ColorNoAlpha { r: 0.0, g: 0.0, b: 0.0 } }]), "
              "segments_optimised: Continuous(Continuum { segment_colors: [ColorNoAlpha { r: 1.0, g: 1.0, b: 1.0 }, "
              "ColorNoAlpha { r: 0.0, g: 0.0, b: 0.0 }], segment_values: [2.5e-5, 1e16] }) }");

    // An empty discrete map has an empty lookup form, without the placeholder stop that an empty
    // continuous map gets.
    const auto empty = discrete({});
    EXPECT_NE(empty.debug().find("segments: Quanta([]), segments_optimised: Discrete([]) }"), std::string::npos);
}
