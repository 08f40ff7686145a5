/*
 * Feeds short texts to the SFS lexical functions and compares status, value, unread rest and error
 * message, mostly from tables of cases. The status has three outcomes: Ok, Fail for text that
 * cannot become valid, and NeedMore for text that ends before the matter is decided. Most
 * functions return the rest they did not read, while the property row parser moves the caller's
 * view forward instead. Tokens and types of a property head, file name pairing and UTF-8 checking
 * are tested on their own in the same way.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::sfs {
namespace {

using G = SfsGeometryType;

// A successful opening consumes the keyword, the optional z and one left paren, so "multipoint z
// ((1 2 3))" leaves "(1 2 3))". With EMPTY the type is Empty whatever the keyword was, and the
// rest begins right after the word.
TEST(SfsKeyword, OpeningsAndTheirMessages) {
    struct Case {
        std::string text;
        SfsReadMode mode;
        Lex status;
        G type;
        bool z;
        // The rest for an Ok case, the error message for the other two.
        std::string rest_or_error;
    };
    const auto S = SfsReadMode::Sfs;
    const auto P = SfsReadMode::Sfsp;
    // Exactly one blank may stand between the parts, so a doubled one fails. The mode matters only
    // once a body follows: "trianglenet EMPTY" passes in Sfs mode while "trianglenet z ((" does
    // not.
    const std::vector<Case> cases = {
        {"multipoint z ((1 2 3))", S, Lex::Ok, G::MultiPoint, true, "(1 2 3))"},
        {"multipoint  z (", S, Lex::Fail, G::Empty, false, "wrong file format (after check_geometry)"},
        {"Multipoint z (", S, Lex::Fail, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"point(1 2)", S, Lex::Fail, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"pointz (1 2)", S, Lex::Fail, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"point z  (1 2 3)", S, Lex::Fail, G::Empty, false, "wrong file format (after check_geometry)"},
        {"tin EMPTY", S, Lex::Ok, G::Empty, false, ""},
        {"tin z EMPTY,", S, Lex::Ok, G::Empty, true, ","},
        {"trianglenet z ((", S, Lex::Fail, G::Empty, false, "Trianglenet/Tetrahedronnet only supported in SFSP"},
        {"tetrahedronnet z ((", S, Lex::Fail, G::Empty, false, "Trianglenet/Tetrahedronnet only supported in SFSP"},
        {"trianglenet z ((", P, Lex::Ok, G::TriangleNet, true, "("},
        {"trianglenet EMPTY", S, Lex::Ok, G::Empty, false, ""},
        // the text ends inside: more text can still make it valid
        {"", S, Lex::NeedMore, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"multi", S, Lex::NeedMore, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"tin ", S, Lex::NeedMore, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"tin z", S, Lex::NeedMore, G::Empty, false, "early End of Buffer or wrong fileformat"},
        {"tin z ", S, Lex::NeedMore, G::Empty, false, "wrong file format (after check_geometry)"},
        {"tin z EMP", S, Lex::NeedMore, G::Empty, false, "wrong file format (after check_geometry)"},
    };
    for (const auto& c : cases) {
        const auto r = parse_geometry_opening(c.text, G::Empty, c.mode);
        ASSERT_EQ(r.status, c.status) << c.text;
        if (r.status == Lex::Ok) {
            EXPECT_EQ(r.value.type, c.type) << c.text;
            EXPECT_EQ(r.value.z, c.z) << c.text;
            EXPECT_EQ(r.rest, c.rest_or_error) << c.text;
        } else {
            // NeedMore carries a message as well as Fail, which is what a caller can report when
            // no more text comes.
            EXPECT_EQ(r.error, c.rest_or_error) << c.text;
        }
    }
    // The second argument is the geometry around this one; a collection directly inside a
    // collection is refused.
    EXPECT_EQ(parse_geometry_opening("geometrycollection (", G::GeometryCollection, SfsReadMode::Sfs).error,
              "wrong file format (found GeometryColl in GeometryColl)");
}

// A number that runs to the end of the text is NeedMore, since another digit could still follow:
// "12" might be the start of "123". It takes a following character, such as the blank in "1 ", to
// end it.
TEST(SfsNumber, GrammarAndValues) {
    struct Case {
        std::string text;
        Lex status;
        double value;
        std::string rest;
    };
    const double inf = INFINITY;
    // The character after the e decides: "1.5e" may still get its exponent, while in "1ex" the x
    // shows there is none, so the value is 1 and "ex" is left. Values out of range are not errors:
    // 1e400 becomes infinity and 1e-400 becomes zero.
    const std::vector<Case> cases = {
        {"1 ", Lex::Ok, 1, " "},
        {"+1.5)", Lex::Ok, 1.5, ")"},
        {"-.5,", Lex::Ok, -0.5, ","},
        {"1.)", Lex::Ok, 1.0, ")"},
        {"2.5E-1 ", Lex::Ok, 0.25, " "},
        {"1e5x", Lex::Ok, 1e5, "x"},
        {"1ex", Lex::Ok, 1, "ex"},  // no exponent digits: the e is not the number's
        {"INF)", Lex::Ok, inf, ")"},
        {"-Infinity)", Lex::Ok, -inf, ")"},
        {"1e400 ", Lex::Ok, inf, " "},
        {"-1e400 ", Lex::Ok, -inf, " "},
        {"1e-400 ", Lex::Ok, 0.0, " "},
        {"-0 ", Lex::Ok, -0.0, " "},
        {"infinit)", Lex::Fail, 0, ""},
        {"nanx)", Lex::Fail, 0, ""},
        {"0x10 ", Lex::Ok, 0, "x10 "},
        {". ", Lex::Fail, 0, ""},
        {"- ", Lex::Fail, 0, ""},
        {"12", Lex::NeedMore, 0, ""},
        {"1.5e", Lex::NeedMore, 0, ""},
        {"1.5e-", Lex::NeedMore, 0, ""},
        {"in", Lex::NeedMore, 0, ""},
        {"-", Lex::NeedMore, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = parse_number(c.text);
        ASSERT_EQ(r.status, c.status) << c.text;
        if (r.ok()) {
            EXPECT_EQ(r.value, c.value) << c.text;
            // -0.0 and 0.0 compare equal, so the sign needs its own check.
            EXPECT_EQ(std::signbit(r.value), std::signbit(c.value)) << c.text;
            EXPECT_EQ(r.rest, c.rest) << c.text;
        }
    }
    // NaN is unequal to itself and so cannot go through the table's comparison.
    const auto nan = parse_number("NaN ");
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan.value));
    // "nan(...)" is no number of this format: the word ends before "(".
    EXPECT_EQ(parse_number("nan(1))").rest, "(1))");
    // Float32 is read as a float, not rounded twice through a double.
    const auto f = parse_number_f32("1.00000005960464477539062500000000001 ");
    // The text lies just above 1 + 2^-24, the midpoint between 1 and the next float. A double
    // would drop the tiny excess and land on the midpoint, which then rounds to even and gives 1.
    // Reading straight to float keeps the excess and rounds up.
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value, std::nextafter(1.0F, 2.0F));
}

// One blank may precede the first number, exactly one separates two numbers, and one after the
// last is consumed. "1 2 3  4 5 6)" therefore leaves " 4 5 6)", with the second blank unread. A
// newline does not count as a blank here.
TEST(SfsPoint, BlankRules) {
    struct Case {
        std::string text;
        int dims;
        Lex status;
        std::array<double, 3> p;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"1 2 3)", 3, Lex::Ok, {1, 2, 3}, ")"},
        {" 1 2 3 )", 3, Lex::Ok, {1, 2, 3}, ")"},
        {"1 2 3  4 5 6)", 3, Lex::Ok, {1, 2, 3}, " 4 5 6)"},
        {"1  2 3)", 3, Lex::Fail, {}, ""},
        {"  1 2 3)", 3, Lex::Fail, {}, ""},
        {"1 2)", 3, Lex::Fail, {}, ""},
        {"1 2\n3)", 3, Lex::Fail, {}, ""},
        {"1 2)", 2, Lex::Ok, {1, 2, 0}, ")"},
        {"1 2 3", 3, Lex::NeedMore, {}, ""},
        {"1 2 ", 3, Lex::NeedMore, {}, ""},
        {"1 2 3 ", 3, Lex::Ok, {1, 2, 3}, ""},
    };
    for (const auto& c : cases) {
        // The 2D form yields the same array of three with z left at 0.
        const auto r = c.dims == 3 ? parse_point_3d(c.text) : parse_point_2d(c.text);
        ASSERT_EQ(r.status, c.status) << c.text;
        if (r.ok()) {
            EXPECT_EQ(r.value, c.p) << c.text;
            EXPECT_EQ(r.rest, c.rest) << c.text;
        }
    }
    // Triangles and tetrahedra share an array of four indices; a triangle leaves the last at 0.
    const auto t = parse_triangle_indices(" 0 1 2 ,");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value, (std::array<std::uint64_t, 4>{0, 1, 2, 0}));
    EXPECT_EQ(t.rest, ",");
    EXPECT_EQ(parse_tetrahedron_indices("0 1 2 3)").value, (std::array<std::uint64_t, 4>{0, 1, 2, 3}));
    // The index is larger than 18446744073709551615, the highest 64-bit value, and fails instead
    // of wrapping round.
    EXPECT_EQ(parse_triangle_indices("0 1 99999999999999999999)").status, Lex::Fail);
    EXPECT_EQ(parse_triangle_indices("0 -1 2)").status, Lex::Fail);
    EXPECT_EQ(parse_triangle_indices("0 1 2").status, Lex::NeedMore);
}

// The word goes before the extension, but a number after the last underscore stays behind it:
// file_12 becomes file_property_12. The number may have a plus sign, which is kept. A suffix that
// is empty, not numeric or beyond the 64-bit range is ordinary name text, and the word follows it.
TEST(SfsPropertyFileName, Pairs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file.SFSP", "file_property.SFSP"},
        {"file_12.SFSP", "file_property_12.SFSP"},
        {"file_+7.SFS", "file_property_+7.SFS"},
        {"file_a.SFSP", "file_a_property.SFSP"},
        {"my_dir/file.SFSP", "my_dir/file_property.SFSP"},
        {"my_12/file.SFSP", "my_12/file_property.SFSP"},  // the rule looks at the file name only
        {"file_99999999999999999999.SFSP", "file_99999999999999999999_property.SFSP"},
        {"file_.SFSP", "file__property.SFSP"},
        {"a.b_1", "a_property.b_1"},  // underscore inside the extension
        {"polyline.sfsp", "polyline_property.sfsp"},
    };
    for (const auto& [geometry, property] : cases) {
        auto r = property_file_name(geometry);
        ASSERT_TRUE(r) << geometry;
        EXPECT_EQ(*r, property) << geometry;
    }
    auto bad = property_file_name("file");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid filename (no extension)");
    EXPECT_FALSE(property_file_name("dir.d/file")) << "a dot of the folder is no extension";
}

// Reading stops at the first malformed token and returns those before it without an error, so
// "a;;b" gives just "a". Leading blanks are dropped but trailing ones are kept.
TEST(SfsHeaderTokens, Lines) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"depth;name\n", {"depth", "name"}},
        {"a;b;c", {"a", "b"}},  // the last token needs its terminator
        {"a;;b\n", {"a"}},
        {"depth ;x\n", {"depth ", "x"}},
        {"  two words;x\r\n", {"two words", "x"}},
        {"a(;b\n", {}},
        {"a;b(\n", {"a"}},
        {"a;\n", {"a"}},
        {"a\rb\n", {}},
        {"\xc3\xa4;b\n", {}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(header_tokens(line), want) << line;
    auto kinds = parse_property_type({"float", "float 8 bytes", "float 4 bytes", "int", "bool", "string"});
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds, (std::vector<SfsValueKind>{SfsValueKind::Float64, SfsValueKind::Float64, SfsValueKind::Float32,
                                                 SfsValueKind::Int64, SfsValueKind::Bool, SfsValueKind::String}));
    // Type names must match exactly in case and blanks. As header_tokens keeps trailing blanks, a
    // blank before the separator in a types line makes the type unknown.
    for (const std::string bad : {"float ", "float  4 bytes", "Int", "int "}) {
        auto r = parse_property_type({"int", bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Unknown property type detected.");
    }
}

// Each call reads one row and moves text past it, so the second call starts at the newline before
// the 7. A row whose last value ends in ";" leaves closed false; one ending in ")" sets it, which
// marks the end of the rows.
TEST(SfsPropertyRow, Values) {
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    using K = SfsValueKind;
    const std::vector<K> kinds = {K::Int64, K::Float64, K::Bool, K::String, K::Float32};
    PropertyRow row;
    std::string_view text = " -3 ;\t2.5e1;1; x y ;-0;\n7;;;;)";
    ASSERT_EQ(parse_property_row(text, kinds, row), Lex::Ok);
    EXPECT_FALSE(row.closed);
    EXPECT_EQ(row.values[0], PropertyValue::of<PropertyType::Integer>(-3));
    EXPECT_EQ(row.values[1], PropertyValue::of<PropertyType::Float64>(25.0));
    EXPECT_EQ(row.values[2], PropertyValue::of<PropertyType::Bool>(true));
    EXPECT_EQ(row.values[3], PropertyValue::of<PropertyType::String>(std::string("x y ")))
        << "leading white space skipped, trailing kept";
    EXPECT_EQ(row.values[4], PropertyValue::of<PropertyType::Float32>(-0.0F));
    // The same row object is filled again, so no value of the first row may remain. An empty field
    // depends on its kind: a missing value for the floats, false for a bool, an empty string for a
    // string.
    ASSERT_EQ(parse_property_row(text, kinds, row), Lex::Ok);
    EXPECT_TRUE(row.closed);
    EXPECT_EQ(row.values[1], PropertyValue::missing(PropertyType::Float64));
    EXPECT_EQ(row.values[2], PropertyValue::of<PropertyType::Bool>(false));
    EXPECT_EQ(row.values[3], PropertyValue::of<PropertyType::String>(std::string()));
    EXPECT_EQ(row.values[4], PropertyValue::missing(PropertyType::Float32));
    EXPECT_EQ(text, "");

    struct Case {
        std::string text;
        Lex status;
    };
    // Two columns are enough here, because just the status is compared. The row still holds five
    // values from above and is reused for the new count.
    const std::vector<K> two = {K::Int64, K::Bool};
    const std::vector<Case> cases = {
        {"1;10;", Lex::Ok},                  // a run of digits other than "1" is false
        {"1)0)", Lex::Fail},                 // ")" after a value that is not the row's last
        {"1,0;", Lex::Fail},                 // wrong separator
        {"x;0;", Lex::Fail},                 // not an integer
        {"99999999999999999999;0;", Lex::Fail},
        {"1;0", Lex::NeedMore},
        {"1;", Lex::NeedMore},
        {"  \n ", Lex::NeedMore},
    };
    for (const auto& c : cases) {
        // The parser moves the view it is given, so it gets a copy and the message below can still
        // print the whole case.
        std::string_view t = c.text;
        EXPECT_EQ(parse_property_row(t, two, row), c.status) << c.text;
    }
}

// The flag says whether the text ends here. Without it a character cut at the end is no error:
// valid counts the bytes before it, 2 for "ab" plus two of the euro sign's three bytes, and the
// caller can carry the tail into the next piece. With it the same bytes are an error from index 2.
TEST(SfsUtf8, CutTailIsCarriedOrReported) {
    const std::string a_umlaut = "\xc3\xa4";
    const std::string euro = "\xe2\x82\xac";
    // The count is in bytes, not characters: two for "ab" and two for the umlaut.
    EXPECT_EQ(check_utf8("ab" + a_umlaut, false).valid, 4U);
    const auto cut = check_utf8("ab" + euro.substr(0, 2), false);
    EXPECT_EQ(cut.valid, 2U);
    EXPECT_FALSE(cut.error);
    const auto end = check_utf8("ab" + euro.substr(0, 2), true);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(*end.error, "incomplete utf-8 byte sequence from index 2");
    // No following byte could make 0xff valid, so it is an error even when more text may come.
    const auto bad = check_utf8("abc\xff", false);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, "invalid utf-8 sequence of 1 bytes from index 3");
    // 0x28 cannot continue the sequence that 0xe2 opens, so this is a wrong sequence of one byte
    // and not a cut one, though three bytes were given.
    const auto bad2 = check_utf8("\xe2\x28\xa1", false);
    ASSERT_TRUE(bad2.error);
    EXPECT_EQ(*bad2.error, "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_TRUE(check_utf8("\xed\xa0\x80", true).error) << "surrogates are no UTF-8";
    EXPECT_TRUE(check_utf8("\xc0\x80", true).error) << "overlong forms neither";
    // A long plain run followed by a three-byte and a four-byte character, 1007 bytes in all,
    // passes as a finished text.
    EXPECT_FALSE(check_utf8(std::string(1000, 'x') + euro + "\xf0\x9f\x98\x80", true).error);
}

} // namespace
} // namespace tev_parsers::sfs
