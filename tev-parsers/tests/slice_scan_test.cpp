/*
 * Pins down small text and byte scanners, mostly with tables whose rows give an input and the
 * expected value, message or unread rest. Many of the scanners take the input and hand back a
 * value together with what follows it, so the tests check both what was read and where reading
 * stopped. The comma helpers are driven by tiny value parsers defined here, which can succeed,
 * fail recoverably, fail finally or succeed without consuming anything. The tests share no mutable
 * state, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::utils {
namespace {

TEST(ParseHexColour, ChannelsAndBothMessages) {
    auto c = parse_hex_colour("ff8000");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->r, 1.0F);
    // The comparison is exact, so the sum is written digit by digit: 0x80 is 8 * 16 / 255 plus 0 /
    // 255, about 0.502.
    EXPECT_EQ(c->g, 8.0F * 16.0F / 255.0F + 0.0F / 255.0F);
    EXPECT_EQ(c->b, 0.0F);
    struct Case {
        std::string text;
        std::string message;
    };
    // Length is judged before digits, and in characters: #ff8000 has seven and gets the length
    // message, while #ff800 has six and fails on its '#'. Upper-case digits are refused too.
    const std::vector<Case> cases = {
        {"FF8000", "Invalid hexadecimal found."},
        {"#ff800", "Invalid hexadecimal found."},
        {"ff800\xc3\xa4", "Invalid hexadecimal found."},  // six characters, seven bytes
        {"f80", "Expected a hexadecimal specification for colour in XMLParser but found f80"},
        {"#ff8000", "Expected a hexadecimal specification for colour in XMLParser but found #ff8000"},
        {"", "Expected a hexadecimal specification for colour in XMLParser but found "},
    };
    for (const auto& k : cases) {
        auto r = parse_hex_colour(k.text);
        ASSERT_FALSE(r) << k.text;
        EXPECT_EQ(r.error().message(), k.message);
    }
}

TEST(NameList, BoundsRestAndCommas) {
    struct Case {
        std::string text;
        std::size_t min, max;
        std::vector<std::string_view> words;  // empty: failure
        std::string rest;
    };
    // The leading comma is required, and a run of commas counts as one. Reading stops at the
    // maximum, so A, B and C are taken and ",D" stays; commas with no name behind them also stay
    // in the rest.
    const std::vector<Case> cases = {
        {",A,B,C,D", 2, 3, {"A", "B", "C"}, ",D"},
        {",A", 2, 3, {}, ""},
        {"A,B", 2, 3, {}, ""},
        {",A;", 1, 5, {"A"}, ";"},
        {",A,B,,", 1, 5, {"A", "B"}, ",,"},
        {",,A B,(x)", 1, 5, {"A B", "(x)"}, ""},
        {",A", 2, 1, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_name_list(c.text, c.min, c.max);
        if (c.words.empty()) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->value, c.words) << c.text;
        EXPECT_EQ(r->rest, c.rest) << c.text;
    }
}

TEST(StepBoolean, Forms) {
    const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
        {",.T.", true}, {",,..F..", false}, {".T.", std::nullopt}, {",.X.", std::nullopt},
        {",.", std::nullopt}, {",.T", std::nullopt},
    };
    // Runs of commas and of dots are accepted, but the comma, the letter T or F and the closing
    // dot must all be there.
    for (const auto& [text, want] : cases) {
        auto r = step_boolean(text);
        ASSERT_EQ(r.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(r->value, *want) << text;
        }
    }
}

TEST(BigEndianWords, WholeWordsAndTrailingBytes) {
    // Bytes 0 0 1 2 make 0x0102 and the next four make 0xfffffffe; the two nines are too few for a
    // word and remain as the rest. Input shorter than one word is a failure, not an empty list.
    const std::vector<std::uint8_t> ten = {0, 0, 1, 2, 0xff, 0xff, 0xff, 0xfe, 9, 9};
    auto w = be_u32_values(ten);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->value, (std::vector<std::uint32_t>{0x0102, 0xfffffffe}));
    EXPECT_EQ(w->rest.size(), 2U);
    EXPECT_FALSE(be_u32_values(std::span(ten).first(3)));
    auto h = be_u16_values(std::span(ten).first(5));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, (std::vector<std::uint16_t>{0, 0x0102}));
    EXPECT_EQ(h->rest.size(), 1U);
    EXPECT_FALSE(be_u16_values(std::span(ten).first(1)));
}

TEST(ParseWithContext, StepDataLines) {
    auto ok = parse_with_context("  #12 = IFCWALL('a',#3);trailing", step_data_line);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->number, 12);
    EXPECT_EQ(ok->keyword, "IFCWALL");
    EXPECT_EQ(ok->arguments, "('a',#3)");
    // A lower-case keyword is no error: the keyword comes back empty and the whole text up to the
    // semicolon counts as arguments.
    auto lower = parse_with_context("#1=ifcwall(1);", step_data_line);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->keyword, "");
    EXPECT_EQ(lower->arguments, "ifcwall(1)");
    for (const std::string bad : {"12 = IFCWALL(1);", "#12 = IFCWALL(1)", "#x = A;", ""}) {
        auto r = parse_with_context(bad, step_data_line);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().full(), "Could not parse the line.") << "names neither input nor place";
    }
}

ParseResult<int> digit(std::string_view t) {
    // A rejection is recoverable: a list that already holds a value ends here and still succeeds.
    if (t.empty() || t.front() < '0' || t.front() > '9') return reject(t.size());
    return Parsed<int>{t.substr(1), t.front() - '0'};
}
ParseResult<int> digit_or_final(std::string_view t) {
    // A '!' makes the whole list fail, where another bad character merely ends it.
    if (!t.empty() && t.front() == '!') return fail_final(t.size());
    return digit(t);
}
// Succeeds without consuming, which would repeat for ever in a helper that did not check for
// progress.
ParseResult<int> nothing(std::string_view t) { return Parsed<int>{t, 0}; }

TEST(CommaSeparatedValues, RepetitionRules) {
    auto r = comma_separated_values("1,2,,3;x", digit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r->rest, ";x");
    EXPECT_FALSE(comma_separated_values(";", digit)) << "the first value must succeed";
    auto fin = comma_separated_values("1,!", digit_or_final);
    ASSERT_FALSE(fin);
    EXPECT_TRUE(fin.error().is_final()) << "a final failure passes unchanged";
    // The values read so far stand, and the comma before the failed one is already consumed: the
    // rest is "x", not ",x".
    auto rec = comma_separated_values("1,x", digit_or_final);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->rest, "x");
    EXPECT_FALSE(comma_separated_values("abc", nothing)) << "no progress ends the helper";
    auto list = [](std::string_view t) { return comma_separated_values(t, digit); };
    auto ct = comma_then_list(",,4,5", list);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->value, (std::vector<int>{4, 5}));
    EXPECT_FALSE(comma_then_list("4,5", list));
}

TEST(NameRun, Sets) {
    auto r = name_run("depth x_1.-;rest");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "depth x_1.-");
    EXPECT_EQ(r->rest, ";rest");
    EXPECT_FALSE(name_run("\tx"));
    EXPECT_FALSE(name_run(""));
    for (char c : std::string(",;=\"\t")) EXPECT_FALSE(is_step_word_char(c)) << c;
    for (char c : std::string("+():\\/'#%^*&$[]")) EXPECT_TRUE(is_step_word_char(c)) << c;
}


TEST(IncrementalNumbers, StreamingInteger) {
    struct Case {
        const char* text;
        StreamStatus status;
        std::int64_t value;
        const char* rest;
    };
    // "42" is Incomplete because later input could add digits; a character behind it settles the
    // value. Without a match the rest is the whole input, so a caller can start again from the
    // same place. One above INT64_MAX is NoMatch, not a wrapped value, and so is a sign after a
    // digit.
    for (const auto& c : std::vector<Case>{{"42 x", StreamStatus::Matched, 42, " x"},
                                           {"-7.5", StreamStatus::Matched, -7, ".5"},
                                           {"+3\n", StreamStatus::Matched, 3, "\n"},
                                           {"-9223372036854775808 ", StreamStatus::Matched, INT64_MIN, " "},
                                           {"42", StreamStatus::Incomplete, 0, "42"},
                                           {"", StreamStatus::Incomplete, 0, ""},
                                           {"9223372036854775808 ", StreamStatus::NoMatch, 0, "9223372036854775808 "},
                                           {"- ", StreamStatus::NoMatch, 0, "- "},
                                           {"1-2 ", StreamStatus::NoMatch, 0, "1-2 "},
                                           {"x", StreamStatus::NoMatch, 0, "x"}}) {
        const auto r = streaming_integer(c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        if (c.status == StreamStatus::Matched) {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
        EXPECT_EQ(r.rest, c.rest) << c.text;
    }
}

TEST(IncrementalNumbers, ClosedReal) {
    EXPECT_EQ(real("-99999x")->value, -99999.0);
    EXPECT_EQ(real("-99999x")->rest, "x");
    // The end of the text closes the number here, unlike in streaming_integer, so 1e30 needs
    // nothing behind it.
    EXPECT_EQ(real("1e30")->value, 1e30);
    EXPECT_EQ(real("+.5")->value, 0.5);
    EXPECT_EQ(real("1e999")->value, std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(real("NaN")->value));
    EXPECT_EQ(real("Infinity")->value, std::numeric_limits<double>::infinity());
    // A started exponent needs digits: "1.5e" fails as a whole instead of giving 1.5 and leaving
    // the e.
    for (const char* bad : {"", "-inf", "x1", "1.5e", "1e+", "."}) EXPECT_FALSE(real(bad)) << bad;
}

} // namespace
} // namespace tev_parsers::utils
