// The move-style reader: the two forms, value forms, repeated and unknown
// keys, nesting, colour texts and the attribute lookups.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tev_geometry/common.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/writer_helper/move_helper.hpp"

namespace {

using namespace tev_writers::writer_helper::move_helper;
using nlohmann::json;
using tev_geometry::AttributeList;
using Kind = tev_geometry::ObjectAttributeKey::Kind;

// A minimal text that reads as a line: the two keys particular to lines plus the four shared with
// polygons. The optional line keys are left out so that tests can add them one at a time.
json line_keys() {
    return {{"geo_line_style", "Normal Slip"}, {"geo_line_style_interval", 25}, {"colour", "#ff0000"},
            {"line_width", 2},                 {"point_size", 4},               {"line_style", "Dashed"}};
}
// The polygon counterpart. Its key spellings, with blanks and a leading $, have to stay exactly as
// they are, and its line width is the largest value 32 unsigned bits can hold.
json polygon_keys() {
    return {{"pattern_display", "PolygonColourSolid"}, {"$transparency", 0.25}, {"pattern", "Seat Earth"},
            {"use polygon out line", false},          {"polygon line colour", "#112233"}, {"colour", "#00ff00"},
            {"line_width", 4294967295LL},             {"point_size", 0},       {"line_style", "Wavy"}};
}
// Returns a copy of base with the patch laid over it. The text "<remove>" erases a key, while a
// null is stored as a JSON null; the two must stay distinct, because a missing key and a null one
// can read differently, as "closed" does.
json with(json base, const json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_string() && it.value() == "<remove>") base.erase(it.key());
        else base[it.key()] = it.value();
    }
    return base;
}

// The components are in the order alpha, red, green, blue.
const Color kRed{1, 1, 0, 0};

TEST(MoveJson, LineForm) {
    auto s = parse_move_json(line_keys().dump());
    ASSERT_TRUE(s.has_value()) << s.error().full();
    ASSERT_TRUE(s->is_line());
    const auto& l = std::get<LineStyleJsonLine>(s->form);
    EXPECT_EQ(l.geo_line_style, GeoLineStyle::NormalSlip);
    EXPECT_EQ(l.geo_line_style_interval, 25.0);
    // None of the next four keys is in the text: a missing "closed" reads as false, and the other
    // three as no value.
    EXPECT_FALSE(l.closed);
    EXPECT_FALSE(l.geo_structure_symbol_colour);
    EXPECT_FALSE(l.geo_structure_first_side);
    EXPECT_FALSE(l.lateral_movement);
    // The shared keys sit beside the others at the top level of the text but are gathered into one
    // struct common to both forms.
    EXPECT_EQ(l.shared, (LineStyleJsonShared{kRed, 2, 4, LineStyle::Dashed}));
}

TEST(MoveJson, PolygonForm) {
    auto s = parse_move_json(polygon_keys().dump());
    ASSERT_TRUE(s.has_value()) << s.error().full();
    ASSERT_FALSE(s->is_line());
    const auto& p = std::get<LineStyleJsonPolygon>(s->form);
    EXPECT_EQ(p.pattern_display, PatternDisplay::PolygonColourSolid);
    EXPECT_EQ(p.transparency, 0.25);
    EXPECT_EQ(p.pattern, FillPattern::SeatEarth);
    EXPECT_FALSE(p.use_polygon_outline);
    EXPECT_FALSE(p.background_colour);
    // A colour of six digits has no alpha of its own and gets 1; each pair of digits is divided by
    // 255.
    EXPECT_EQ(p.polygon_line_colour, (Color{1, 0x11 / 255.0F, 0x22 / 255.0F, 0x33 / 255.0F}));
    EXPECT_EQ(p.shared, (LineStyleJsonShared{Color{1, 0, 1, 0}, 4294967295u, 0, LineStyle::Wavy}));
}

// One row per rule: the text, and what it reads as ("line", "polygon") or
// the error's text.
TEST(MoveJson, FormsAndValueRules) {
    // Every rejected row expects this one text, whichever key or value was at fault.
    const std::string neither(kNeitherForm);
    struct Case {
        const char* name;
        std::string text;
        std::string expect;
    };
    const auto L = line_keys();
    const auto P = polygon_keys();
    // Holds the keys of both forms, with the line's values replacing the polygon's where they
    // share a key. It reads as a line, so the line form takes precedence when both would fit.
    json both = P;
    for (auto it = L.begin(); it != L.end(); ++it) both[it.key()] = it.value();
    // Several rows come in pairs that mark a border. A null is accepted for the optional colour
    // but not for "closed"; an enum may be a name or an object with that name as its single key
    // and a null value; a width must be a whole number from 0 to 4294967295, so even 2.0 fails,
    // whereas the interval may be negative or fractional.
    const std::vector<Case> cases = {
        {"closed null", with(L, {{"closed", nullptr}}).dump(), neither},
        {"closed true", with(L, {{"closed", true}}).dump(), "line"},
        {"null optionals", with(L, {{"geo_structure_sumbol_colour", nullptr}, {"geo_structure_first_side", nullptr},
                                    {"lateral movement", nullptr}}).dump(), "line"},
        {"optional colour not text", with(L, {{"geo_structure_sumbol_colour", 5}}).dump(), neither},
        {"bad optional colour", with(L, {{"geo_structure_sumbol_colour", "red"}}).dump(), neither},
        {"empty geo line style", with(L, {{"geo_line_style", ""}}).dump(), "line"},
        {"line style as a number", with(L, {{"line_style", 3}}).dump(), neither},
        {"enum as an object", with(L, {{"line_style", {{"Wavy", nullptr}}}}).dump(), "line"},
        {"enum object with a value", with(L, {{"line_style", {{"Wavy", true}}}}).dump(), neither},
        {"enum object of two keys", with(L, {{"line_style", {{"Wavy", nullptr}, {"Solid", nullptr}}}}).dump(), neither},
        {"lower-case name", with(L, {{"line_style", "dashed"}}).dump(), neither},
        {"width 2.0", with(L, {{"line_width", 2.0}}).dump(), neither},
        {"width -1", with(L, {{"line_width", -1}}).dump(), neither},
        {"width 2^32", with(L, {{"line_width", 4294967296LL}}).dump(), neither},
        {"interval as text", with(L, {{"geo_line_style_interval", "25"}}).dump(), neither},
        {"negative fraction interval", with(L, {{"geo_line_style_interval", -2.5}}).dump(), "line"},
        {"no interval", with(L, {{"geo_line_style_interval", "<remove>"}}).dump(), neither},
        {"transparency without $", with(P, {{"$transparency", "<remove>"}, {"transparency", 0.1}}).dump(), neither},
        {"null background", with(P, {{"background_colour", nullptr}}).dump(), "polygon"},
        {"all keys read as a line", both.dump(), "line"},
        {"no colour, line", with(L, {{"colour", "<remove>"}}).dump(), neither},
        {"no colour, polygon", with(P, {{"colour", "<remove>"}}).dump(), neither},
        {"unknown keys skipped", with(L, {{"whatever", {1, 2, {{"x", nullptr}}}}}).dump(), "line"},
        {"array", "[1, 2]", neither},
        {"string", "\"text\"", neither},
        {"empty object", "{}", neither},
        {"blanks around", " \t\r\n" + L.dump() + " \n\t ", "line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = parse_move_json(c.text);
        if (c.expect == "line" || c.expect == "polygon") {
            ASSERT_TRUE(s.has_value()) << s.error().full();
            // One comparison serves both forms, since any accepted row that does not expect "line"
            // expects "polygon".
            EXPECT_EQ(s->is_line(), c.expect == "line");
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message(), c.expect);
        }
    }
}

// Repeated keys need the text itself (a JSON object library would merge them).
TEST(MoveJson, RepeatedKeys) {
    // The tests below cut off the final brace of this text and append further members and a new
    // brace, which is how a key gets in twice.
    const std::string line = line_keys().dump();
    const std::string polygon = polygon_keys().dump();
    // A shared key twice fails both forms.
    auto twice_colour = parse_move_json(line.substr(0, line.size() - 1) + R"(,"colour":"#00ff00"})");
    ASSERT_FALSE(twice_colour.has_value());
    EXPECT_EQ(twice_colour.error().message(), kNeitherForm);
    // A line key twice fails the line form only: with the polygon keys it
    // reads as a polygon.
    std::string mixed = polygon.substr(0, polygon.size() - 1) + R"(,"geo_line_style":"Polyphase","geo_line_style":"Polyphase","geo_line_style_interval":1})";
    // The polygon form treats the line keys as unknown and skips them, so their repetition does it
    // no harm.
    auto s = parse_move_json(mixed);
    ASSERT_TRUE(s.has_value()) << s.error().full();
    EXPECT_FALSE(s->is_line());
    // Without the repeat it is a line.
    std::string once = polygon.substr(0, polygon.size() - 1) + R"(,"geo_line_style":"Polyphase","geo_line_style_interval":1})";
    ASSERT_TRUE(parse_move_json(once).has_value());
    // With each line key present once the line form fits again, and it is preferred although all
    // polygon keys are there too.
    EXPECT_TRUE(parse_move_json(once)->is_line());
}

// Text that is not valid JSON must be told apart from valid JSON of the wrong shape: the first
// gets a parse message, the second the neither-form text.
TEST(MoveJson, MalformedAndDeepText) {
    // The object itself is complete and valid; only what follows it makes the text malformed.
    auto trailing = parse_move_json(line_keys().dump() + " x");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_NE(trailing.error().message(), kNeitherForm);
    EXPECT_NE(trailing.error().message().find("line 1, column"), std::string::npos) << trailing.error().message();
    auto broken = parse_move_json("{\"colour\": ");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().message().find("parse error"), std::string::npos);

    // Nesting: 64 levels are read, deeper text fits neither form; 10,000
    // levels cost no recursion.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 64 is the last accepted depth and 65, the first in the loop below, is already too deep.
    ASSERT_TRUE(read_json(nested(64)).has_value());
    for (std::size_t depth : {65u, 10'000u, 1'000'000u}) {
        auto deep = parse_move_json(nested(depth));
        ASSERT_FALSE(deep.has_value());
        EXPECT_EQ(deep.error().message(), kNeitherForm);
    }
    // The deep value sits under an unknown key, which would otherwise be skipped, so the depth
    // limit holds for ignored content too.
    auto deep_in_key = parse_move_json(with(line_keys(), {{"extra", json::parse(nested(70))}}).dump());
    ASSERT_FALSE(deep_in_key.has_value());
    EXPECT_EQ(deep_in_key.error().message(), kNeitherForm);
}

TEST(MoveJson, FailureIsLoggedOnce) {
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
    // Installing a sink returns the one before it, which has to be put back for the tests that run
    // later. Only non-fatal expectations stand between here and that point, because a fatal one
    // would leave the test early with the capturing sink still installed.
    auto previous = tev_helper::log::set_sink(sink);
    (void)parse_move_json("[]");
    (void)parse_move_json(line_keys().dump());
    // A ShapeStyle that is no text is no style, without a word.
    AttributeList number = {{Kind::ShapeStyle, std::int64_t{5}}};
    EXPECT_FALSE(move_style_from_attributes(number));
    tev_helper::log::set_sink(previous);
    auto events = sink->events();
    // Three calls were made, but only the "[]" text leaves an event: the valid line and the
    // numeric ShapeStyle add none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "tev_writers::writer_helper::move_helper");
    EXPECT_EQ(events[0].message, "Failed to parse move json");
    // The field is looked up by pointer, so it must be there before it is dereferenced.
    ASSERT_NE(events[0].field("json"), nullptr);
    EXPECT_EQ(*events[0].field("json"), "[]");
    EXPECT_EQ(*events[0].field("error"), kNeitherForm);
}

TEST(QtColour, Texts) {
    struct Case {
        std::string text;
        std::optional<Color> colour;
        std::string error;
    };
    // The three messages follow the order of the checks: "FF0000" has the wrong length as well,
    // yet it is the missing # that is reported.
    const std::string hash = "Qt-formatted colors should start with a # symbol";
    const std::string length = "Qt-formatted colors should be 7 or 9 characters long";
    const std::string hex = "Qt-formatted colors should have valid hex codes: invalid digit found in string";
    // Seven characters are # and red, green, blue; nine put alpha first, so "#80FF0000" is red
    // with alpha 128/255. Surrounding blanks are removed before anything is checked, which is why
    // a text of blanks lacks its #. Each pair of digits is read as a number that may start with a
    // plus: "+F" is 15, but "0+" and "-1" are invalid. Length counts bytes, so two letters of two
    // bytes each plus three ASCII characters pass as seven and fail on the digits.
    const std::vector<Case> cases = {
        {"#FF0000", Color{1, 1, 0, 0}, ""},
        {"#80FF0000", Color{128.0F / 255, 1, 0, 0}, ""},
        {"  #00ff00\t", Color{1, 0, 1, 0}, ""},
        {"\xE3\x80\x80#00ff00\xC2\xA0", Color{1, 0, 1, 0}, ""},  // Unicode spaces around it
        {"#+F0000", Color{1, 15.0F / 255, 0, 0}, ""},
        {"FF0000", std::nullopt, hash},
        {"", std::nullopt, hash},
        {"   ", std::nullopt, hash},
        {"#FFF", std::nullopt, length},
        {"#FFFFFFFFFF", std::nullopt, length},
        {"#GG0000", std::nullopt, hex},
        {"#ff00+", std::nullopt, length},
        {"#ff000+", std::nullopt, hex},
        {"#-10000", std::nullopt, hex},
        {"#\xC3\xA4\xC3\xA4" "00", std::nullopt, hex},  // 7 bytes with non-ASCII characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_qt_colour(c.text);
        if (c.colour) {
            ASSERT_TRUE(got.has_value()) << got.error().full();
            EXPECT_EQ(*got, *c.colour);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    // The optional colour field.
    EXPECT_FALSE(deserialize_optional_qt_colour(JsonValue{nullptr}).value());
    // A null means no colour, and a text is parsed by the same colour rules as above.
    EXPECT_EQ(deserialize_optional_qt_colour(JsonValue{std::string("#ff0000")}).value(), kRed);
    // Any other type is an error and not a missing colour, and so is a text that is no valid
    // colour, as the next line shows.
    EXPECT_FALSE(deserialize_optional_qt_colour(JsonValue{true}).has_value());
    EXPECT_FALSE(deserialize_optional_qt_colour(JsonValue{std::string("#f")}).has_value());
}

TEST(MoveStyleAttributes, LookupsThroughEveryHolder) {
    // The style is stored as JSON text inside an attribute, so a lookup has to find the attribute
    // first and then parse it.
    AttributeList attrs = {{Kind::ShapeStyle, line_keys().dump()}, {Kind::ShapeType, std::string("polygon")}};
    tev_geometry::CommonData common;
    common.attributes = attrs;
    ASSERT_TRUE(move_style_from_attributes(attrs));
    EXPECT_EQ(move_style_from_attributes(attrs)->shared().colour, kRed);
    // The overload for common data must give the same answer as the one for a bare attribute list.
    EXPECT_EQ(move_style_from_attributes(common), move_style_from_attributes(attrs));
    EXPECT_FALSE(move_style_from_attributes(AttributeList{}));
    // Malformed text reads as no style, just like a missing attribute, so a caller of this lookup
    // cannot tell the two apart by the result.
    EXPECT_FALSE(move_style_from_attributes(AttributeList{{Kind::ShapeStyle, std::string("{")}}));

    EXPECT_TRUE(is_polygon_shape(attrs));
    EXPECT_TRUE(is_polygon_shape(common));
    // Only the exact text "polygon" counts. Unlike colours, it is not trimmed, so a capital letter
    // or a blank on either side is enough to fail, as are a number and an empty value.
    for (const auto& v : std::vector<tev_geometry::ObjectAttributeValue>{std::string("Polygon"), std::string(" polygon"),
                                                                          std::string("polygon "), std::int64_t{1},
                                                                          std::monostate{}}) {
        EXPECT_FALSE(is_polygon_shape(AttributeList{{Kind::ShapeType, v}}));
    }
}

} // namespace
