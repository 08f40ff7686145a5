/*
 * Pins down how doubles become short decimal text and how two doubles are compared within a
 * tolerance. Formatting is checked first against a table of picked values, then at the limit of
 * the decimal count, then with 5000 random values held against snprintf. The comparison tests
 * share no state with these.
 */
#include "tev_helper/floats.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tev_helper/error.hpp"

namespace {

using tev_helper::floats::approx_eq;
using tev_helper::floats::approx_ge;
using tev_helper::floats::format_with_precision;

TEST(FormatWithPrecision, ShorterFormWinsAndTiesGoToTheFixedForm) {
    struct Case {
        double value;
        unsigned decimals;
        const char* expected;
    };
    // In {0.5, 3} the fixed form "0.500" loses to the shorter "0.5". -0.125 and -2.5 are exact
    // halves and round to the even digit, while 1.005 is stored slightly below its decimal value,
    // hence "1.00".
    const Case cases[] = {
        {0.5, 3, "0.5"},          {1.0 / 3.0, 2, "0.33"},     {100.0, 0, "100"},  {2.675, 2, "2.67"},
        {100.0, 2, "100"},        {-0.125, 2, "-0.12"},       {1e21, 1, "1000000000000000000000"},
        {0.1, 20, "0.1"},         {-2.5, 0, "-2"},            {1.005, 2, "1.00"},     {123.456, 1, "123.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_with_precision(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
    }
}

TEST(FormatWithPrecision, MoreThanTheLargestDecimalCountStops) {
    EXPECT_THROW(format_with_precision(1.0, 65536), tev_helper::InvariantError);
    EXPECT_NO_THROW(format_with_precision(1.0, 65535));
}

// The fixed form agrees with C's '%.*f' (correctly rounded in glibc) and the
// plain form reads back to the same double.
TEST(FormatWithPrecision, AgreesWithPrintfAndRoundTrips) {
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 22);
    std::uniform_int_distribution<unsigned> decimals(0, 8);
    for (int i = 0; i < 5000; ++i) {
        const double x = mantissa(rng) * std::pow(10.0, exponent(rng));
        const unsigned d = decimals(rng);
        const std::string got = format_with_precision(x, d);
        // The longest text is about 33 characters: a sign, 23 digits for 1e22, a point and 8
        // decimals.
        char fixed[512];
        std::snprintf(fixed, sizeof fixed, "%.*f", static_cast<int>(d), x);
        if (got != fixed) {
            // A result other than the printf text must be strictly shorter, so equal lengths have
            // to yield the fixed form.
            ASSERT_LT(got.size(), std::string(fixed).size()) << x << " " << d;
            ASSERT_EQ(std::stod(got), x) << got;
            ASSERT_EQ(got.find('e'), std::string::npos) << got;
        }
    }
}

TEST(ApproxCompare, OneAbsoluteToleranceAndNoNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(approx_eq(1.0, 1.0 + 1e-13));
    EXPECT_FALSE(approx_eq(1.0, 1.0 + 1e-11));
    EXPECT_TRUE(approx_ge(1.0, 1.0 + 2e-12));
    EXPECT_FALSE(approx_ge(1.0, 1.0 + 3e-12));
    EXPECT_TRUE(approx_ge(2.0, 1.0));
    EXPECT_FALSE(approx_eq(1e6, 1e6 + 1e-9)); // absolute, whatever the magnitude
    EXPECT_FALSE(approx_ge(nan, 1.0));
    EXPECT_FALSE(approx_ge(1.0, nan));
    EXPECT_FALSE(approx_eq(nan, nan));
}

} // namespace
