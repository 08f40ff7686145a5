/*
 * Checks the conversion from Unix seconds and nanoseconds to ISO text, the instants it refuses,
 * and the day-number conversions in both directions. The first two tests run tables through
 * `utc_from_unix`, whose result must be tested before its value or error is read.
 */
#include "tev_helper/time.hpp"

#include <gtest/gtest.h>

using tev_helper::format_iso_utc;
using tev_helper::utc_from_unix;

TEST(UtcTime, FormatsProtocolInstants) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        const char* text;
    };
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000 ns prints as
    // .000120, 1'500 ns as .000001500. Nanoseconds from 1'000'000'000 up mean a leap second, so
    // second 59 with 1'500'000'000 prints as 60.500. Years past 9999 carry a plus sign.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00"},
        {0, 500'000'000, "1970-01-01T00:00:00.500"},
        {0, 1'500, "1970-01-01T00:00:00.000001500"},
        {0, 120'000, "1970-01-01T00:00:00.000120"},
        {-1, 0, "1969-12-31T23:59:59"},
        {59, 1'000'000'000, "1970-01-01T00:00:60"},
        {59, 1'500'000'000, "1970-01-01T00:00:60.500"},
        {951'782'400, 0, "2000-02-29T00:00:00"},
        {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789"},
        {-62'135'596'800, 0, "0001-01-01T00:00:00"},
        {-62'167'219'200, 0, "0000-01-01T00:00:00"},
        {-62'167'219'201, 0, "-0001-12-31T23:59:59"},
        {253'402'300'800, 0, "+10000-01-01T00:00:00"},
    };
    for (const auto& c : cases) {
        auto t = utc_from_unix(c.seconds, c.nanos);
        ASSERT_TRUE(t) << c.seconds;
        EXPECT_EQ(format_iso_utc(*t), c.text) << c.seconds << " " << c.nanos;
    }
}

TEST(UtcTime, RefusesImpossibleInstants) {
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {58, 1'000'000'000},          // leap-second value away from second 59
        {59, 2'000'000'000},          // beyond any leap second
        {0, -1},                      // negative nanos
        {INT64_MAX, 0},               // far outside the calendar
        {INT64_MIN, 0},
        {8'210'298'412'800, 0},       // first day of year 262144
        {-8'334'632'937'601, 0},      // last second before year -262144
    };
    for (auto [s, n] : cases) {
        auto t = utc_from_unix(s, n);
        ASSERT_FALSE(t) << s << " " << n;
        EXPECT_EQ(t.error().message(), "we send correct time values");
    }
}

TEST(UtcTime, CivilDaysRoundTrip) {
    // Day 0 is 1970-01-01, so the range reaches about 2190 years to either side. The step of 997
    // keeps it to 1605 days while landing on varied months and days.
    for (std::int64_t d = -800'000; d <= 800'000; d += 997) {
        std::int64_t y = 0;
        unsigned m = 0, day = 0;
        tev_helper::civil_from_days(d, y, m, day);
        EXPECT_EQ(tev_helper::days_from_civil(y, m, day), d);
    }
}
