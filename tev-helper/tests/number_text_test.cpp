/*
 * Pins the text that doubles, floats and integers get in each layout, the shortest digits behind
 * it, and the value given to a decimal literal beyond a double's range. The tables hold one value
 * per row and one expected text per layout. The layouts differ in when they switch to an exponent,
 * whether a whole number keeps ".0", and how they write NaN and infinity. Floats have a table of
 * their own because their digits and the magnitudes at which JSON switches to an exponent differ
 * from a double's.
 */
#include "tev_helper/number_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_helper/json_writer.hpp"

namespace {

using namespace tev_helper;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// append_json_number adds to the end of the string it is given, so each call starts from an empty
// one. The default exponent form writes 1e16, signed_plus writes 1e+16; negative exponents look
// the same in both.
std::string json64(double v, JsonExponent e = JsonExponent::bare) {
    std::string out;
    append_json_number(out, v, e);
    return out;
}
// The parameter has to stay a float: passed through json64, 0.1F would widen to a double and print
// that double's digits.
std::string json32(float v, JsonExponent e = JsonExponent::bare) {
    std::string out;
    append_json_number(out, v, e);
    return out;
}

// One row per value; every form of the formatter side by side, so that a
// change of one layout rule shows in exactly the column it belongs to.
TEST(NumberText, EveryFormOfOneFormatter) {
    struct Row {
        double value;
        const char* plain;       // messages, text formats' coordinates
        const char* diagnostic;  // log fields
        const char* exponent;    // SFS property values
        const char* json;        // JSON records, 1e16
        const char* json_plus;   // JSON with a signed exponent, 1e+16
    };
    // The rows sit on both sides of each switch. Diagnostic text writes 0.0001 in full but 1e-5
    // with an exponent; JSON still writes 0.00001 in full and changes by 1.5e-6. At the upper end
    // both write 9999999999999998.0 in full and 1e16 with an exponent. JSON has no NaN or
    // infinity, so those become null.
    const std::vector<Row> rows = {
        {2.0, "2", "2.0", "2E0", "2.0", "2.0"},
        {1.5, "1.5", "1.5", "1.5E0", "1.5", "1.5"},
        {0.1, "0.1", "0.1", "1E-1", "0.1", "0.1"},
        {0.0, "0", "0.0", "0E0", "0.0", "0.0"},
        {-0.0, "-0", "-0.0", "-0E0", "-0.0", "-0.0"},
        {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "3.333333333333333E-1", "0.3333333333333333",
         "0.3333333333333333"},
        {1e-7, "0.0000001", "1e-7", "1E-7", "1e-7", "1e-7"},
        {0.0001, "0.0001", "0.0001", "1E-4", "0.0001", "0.0001"},
        {2.5e-5, "0.000025", "2.5e-5", "2.5E-5", "0.000025", "0.000025"},
        {1e-5, "0.00001", "1e-5", "1E-5", "0.00001", "0.00001"},
        {1.5e-6, "0.0000015", "1.5e-6", "1.5E-6", "1.5e-6", "1.5e-6"},
        {-123.456, "-123.456", "-123.456", "-1.23456E2", "-123.456", "-123.456"},
        {1e15, "1000000000000000", "1000000000000000.0", "1E15", "1000000000000000.0", "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9.999999999999998E15", "9999999999999998.0",
         "9999999999999998.0"},
        {1e16, "10000000000000000", "1e16", "1E16", "1e16", "1e+16"},
        {1e21, "1000000000000000000000", "1e21", "1E21", "1e21", "1e+21"},
        // The shortest digits padded with zeros, not the exact binary value
        // (99999999999999991611392).
        {1e23, "100000000000000000000000", "1e23", "1E23", "1e23", "1e+23"},
        {2902894654606718.5, "2902894654606718.5", "2902894654606718.5", "2.9028946546067185E15",
         "2902894654606718.5", "2902894654606718.5"},
        {-1.5e300, nullptr, "-1.5e300", "-1.5E300", "-1.5e300", "-1.5e+300"},
        {5e-324, nullptr, "5e-324", "5E-324", "5e-324", "5e-324"},
        {kNan, "NaN", "NaN", "NaN", "null", "null"},
        {-kNan, "NaN", "NaN", "NaN", "null", "null"},
        {kInf, "inf", "inf", "inf", "null", "null"},
        {-kInf, "-inf", "-inf", "-inf", "null", "null"},
    };
    for (const auto& r : rows) {
        // The diagnostic text labels the row because it is set in every one, while plain is null
        // in two.
        SCOPED_TRACE(r.diagnostic);
        // Null marks the two values whose plain text runs to hundreds of characters; they are
        // compared after the loop with strings built there.
        if (r.plain != nullptr) {
            EXPECT_EQ(number_text(r.value), r.plain);
        }
        EXPECT_EQ(number_text(r.value, kDiagnosticNumber), r.diagnostic);
        EXPECT_EQ(number_text(r.value, kExponentNumber), r.exponent);
        EXPECT_EQ(json64(r.value), r.json);
        EXPECT_EQ(json64(r.value, JsonExponent::signed_plus), r.json_plus);
    }
    // Written out in full at both ends of the range, and within the room.
    EXPECT_EQ(number_text(-1.5e300), "-15" + std::string(299, '0'));
    // 5e-324 has its only digit in the 324th decimal place, so 323 zeros come between the point
    // and the 5.
    EXPECT_EQ(number_text(5e-324), "0." + std::string(323, '0') + "5");
    // The smallest magnitude gives the longer text: sign, "0.", 323 zeros and one digit make 327
    // characters, against 310 for the sign and 309 digits of the largest.
    EXPECT_LE(number_text(-std::numeric_limits<double>::denorm_min()).size(), kNumberRoom);
    EXPECT_LE(number_text(-std::numeric_limits<double>::max()).size(), kNumberRoom);
}

// A float's text comes from its own shortest digits, never from the
// double it widens to (0.1f is 0.1, not 0.10000000149011612).
TEST(NumberText, FloatsInTheirOwnWidth) {
    struct Row {
        float value;
        const char* plain;
        const char* diagnostic;
        const char* exponent;
        const char* json;
    };
    // JSON switches at other magnitudes than for doubles: 0.000001F is still written in full, and
    // 1e13F already takes an exponent. 16777217 is 2^24 + 1, which a float cannot hold, so the
    // value is 16777216 before any formatting.
    const std::vector<Row> rows = {
        {0.1F, "0.1", "0.1", "1E-1", "0.1"},
        {0.8F, "0.8", "0.8", "8E-1", "0.8"},
        {1.0F, "1", "1.0", "1E0", "1.0"},
        {1.0F / 3, "0.33333334", "0.33333334", "3.3333334E-1", "0.33333334"},
        {0.00001F, "0.00001", "1e-5", "1E-5", "0.00001"},
        {0.000001F, "0.000001", "1e-6", "1E-6", "0.000001"},
        {1e-7F, "0.0000001", "1e-7", "1E-7", "1e-7"},
        {1e12F, "1000000000000", "1000000000000.0", "1E12", "1000000000000.0"},
        {1e13F, "10000000000000", "10000000000000.0", "1E13", "1e13"},
        {16777217.0F, "16777216", "16777216.0", "1.6777216E7", "16777216.0"},
        {-2.5e-8F, "-0.000000025", "-2.5e-8", "-2.5E-8", "-2.5e-8"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.plain);
        EXPECT_EQ(number_text(r.value), r.plain);
        EXPECT_EQ(number_text(r.value, kDiagnosticNumber), r.diagnostic);
        EXPECT_EQ(number_text(r.value, kExponentNumber), r.exponent);
        EXPECT_EQ(json32(r.value), r.json);
    }
    EXPECT_EQ(json32(1e13F, JsonExponent::signed_plus), "1e+13");
    EXPECT_EQ(json32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(NumberText, IntegersAndShortestDigits) {
    EXPECT_EQ(integer_text(-3), "-3");
    EXPECT_EQ(integer_text(0), "0");
    // The smallest value has no positive counterpart in 64 signed bits, so code that merely
    // negates it to get the digits would overflow.
    EXPECT_EQ(integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // The point stands before the first digit: 0.125 times 10^-1 is 0.0125. The sign is not among
    // the digits, and their number comes from count, not from a terminator.
    const auto d = shortest_digits(-0.0125);
    EXPECT_EQ(std::string(d.digits, static_cast<std::size_t>(d.count)), "125");
    EXPECT_EQ(d.exponent, -1);
}

// What a literal that std::from_chars calls out of range stands for: the
// side is the magnitude's, whatever the text looks like.
TEST(NumberText, OutOfRangeDecimals) {
    // The 1 is in the 400th decimal place, so this is 1e-400 written without an exponent;
    // huge_plain is 1e400 in the same way.
    const std::string tiny_plain = "0." + std::string(399, '0') + "1";
    const std::string huge_plain = "1" + std::string(400, '0');
    struct Row {
        std::string literal;
        double value;
    };
    // Digits and exponent have to be weighed together: huge_plain with "e-800" is 1e-400 and goes
    // to zero, while 0.0001e400 is 1e396 and goes to infinity. The longest exponents do not fit in
    // a 64-bit integer, and a mantissa of zeros stays zero under any exponent.
    const std::vector<Row> rows = {
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"-1e-401", -0.0},
        {tiny_plain, 0.0},
        {"-" + tiny_plain, -0.0},
        {"+" + tiny_plain, 0.0},
        {huge_plain, kInf},
        {huge_plain + ".5", kInf},
        {"0.0001e400", kInf},
        {huge_plain + "e-800", 0.0},
        {"1e99999999999999999999999", kInf},
        {"1E-99999999999999999999999", 0.0},
        {"000000.00000e5000", 0.0},
        {"2.4e-324", 0.0},
        {"1.8e308", kInf},
    };
    for (const auto& r : rows) {
        // Some literals are over 400 characters long, so the trace shows only their first 24.
        SCOPED_TRACE(r.literal.substr(0, 24));
        const double v = out_of_range_decimal(r.literal);
        EXPECT_EQ(v, r.value);
        // 0.0 and -0.0 compare equal, so the sign of a zero needs this check of its own.
        EXPECT_EQ(std::signbit(v), std::signbit(r.value));
    }
}

} // namespace
