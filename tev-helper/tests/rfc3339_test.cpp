/*
 * Reads date-time texts through three parsers and checks what they accept and which instant they
 * give. parse_rfc3339 wants an offset, parse_utc_with_fraction wants a fraction and no offset, and
 * parse_rfc3339_millis returns a plain count of milliseconds. The first two are checked against
 * tables by writing the result back with format_iso_utc, so a wrong formatter fails them as well.
 * The third has no expected values of its own: parse_rfc3339 serves as its reference, and the two
 * must accept and refuse the same texts.
 */
#include "tev_helper/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

// Expected instants come from Python's datetime (fromisoformat, then
// astimezone(utc)); the fraction is kept to the nanosecond here.
TEST(Rfc3339, InternetFormToUtc) {
    struct Case {
        const char* text;
        const char* utc;  // format_iso_utc, or nullptr for no match
    };
    // The offset is subtracted to reach UTC: 12:30:45+02:00 gives 10:30:45, 12:30:45-03:30 gives
    // 16:00:45, and 00:30 at +01:00 falls back into the previous year. Fractions come out with
    // three digits when that is enough, and not at all when there was none; a tenth digit is
    // accepted but lost. A leap second stays 23:59:60 and isn't rolled over into the next day.
    const Case cases[] = {
        {"2021-05-01T12:30:45.5Z", "2021-05-01T12:30:45.500"},
        {"2021-05-01T12:30:45+02:00", "2021-05-01T10:30:45"},
        {"2021-05-01 12:30:45-03:30", "2021-05-01T16:00:45"},
        {"2020-02-29t00:00:00.123456789z", "2020-02-29T00:00:00.123456789"},
        {"2020-02-29T00:00:00.1234567891Z", "2020-02-29T00:00:00.123456789"},
        {"1969-12-31T23:59:59.75+00:00", "1969-12-31T23:59:59.750"},
        {"2021-01-01T00:30:00+01:00", "2020-12-31T23:30:00"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60"},
        // No match: no offset, missing fraction digits, impossible dates and
        // times, other separators, trailing text, short offsets.
        {"2021-05-01T12:30:45", nullptr},
        {"2021-05-01T12:30:45.Z", nullptr},
        {"2021-02-29T00:00:00Z", nullptr},
        {"2021-05-01T24:00:00Z", nullptr},
        {"2021-05-01T12:60:00Z", nullptr},
        {"2021-05-01T12:00:61Z", nullptr},
        {"01.05.2021T12:00:00Z", nullptr},
        {"2021/05/01T12:00:00Z", nullptr},
        {"2021-05-01x12:00:00Z", nullptr},
        {"2021-05-01T12:00:00Z ", nullptr},
        {"2021-05-01T12:00:00+0200", nullptr},
        {"2021-05-01T12:00:00+24:00", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = tev_helper::parse_rfc3339(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(t.has_value());
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(tev_helper::format_iso_utc(*t), c.utc);
        }
    }
}

TEST(Rfc3339, ZonelessFormNeedsItsFraction) {
    struct Case {
        const char* text;
        const char* utc;
    };
    // Stricter than the form with an offset: a space in place of the T and a tenth fraction digit,
    // both accepted there, are refused here, as is a trailing Z. One to nine digits are read as a
    // fraction, so .5 means 500 milliseconds.
    const Case cases[] = {
        {"2021-05-01T12:30:45.500", "2021-05-01T12:30:45.500"},
        {"2021-05-01T12:30:45.5", "2021-05-01T12:30:45.500"},
        {"2021-05-01T12:30:45.123456789", "2021-05-01T12:30:45.123456789"},
        {"2021-05-01T12:30:45", nullptr},
        {"2021-05-01T12:30:45.1234567890", nullptr},
        {"2021-05-01 12:30:45.5", nullptr},
        {"2021-05-01T12:30:45.5Z", nullptr},
        {"2021-13-01T12:30:45.5", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = tev_helper::parse_utc_with_fraction(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(t.has_value());
        } else {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(tev_helper::format_iso_utc(*t), c.utc);
        }
    }
}

// The millisecond form counts what the date-time form reads, for the usual
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (read in one go, eight characters at a time)
// and every other text alike.
TEST(Rfc3339, MillisecondsAgreeWithTheDateTime) {
    // Refused texts are as useful here as valid ones, since it is the agreement that counts. The
    // literals after \xfa and \xff are split because a hex escape takes in every hex digit that
    // follows: unsplit, the 2 and 3 would become part of the escape.
    const char* texts[] = {"2021-05-01T12:30:45.123Z", "2020-02-29T23:59:59.999Z", "1969-12-31T23:59:59.750Z",
                           "1970-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z", "0001-01-01T00:00:00.001Z",
                           "2016-12-31T23:59:60.500Z", "2021-05-01t12:30:45.123Z", "2021-05-01T12:30:45.1234Z",
                           "2021-05-01T12:30:45.5Z",   "2021-05-01T12:30:45+02:00", "2021-02-29T00:00:00.000Z",
                           "2021-13-01T00:00:00.000Z", "2021-00-01T00:00:00.000Z", "2021-04-31T00:00:00.000Z",
                           "2021-05-01T24:00:00.000Z", "2021-05-01T12:60:00.000Z", "2021-05-01T12:00:61.000Z",
                           "2021-05-01T12:30:45.1a3Z", "2021-05-01T12:30:45.123+", "2021-05-01T12:30:45,123Z",
                           "2021-05-01 12:30:45.123Z", "202a-05-01T12:30:45.123Z", "2021-05-01T12:30:45.123z",
                           // Bytes next to the digits, and a byte that carries into its neighbour when 6 is added.
                           "2021-0:-01T12:30:45.123Z", "2021-05-01T12:30:45.12?Z", "2021-05-01T12:30:4/.123Z",
                           "2021-05-01T12:30:45.\xfa" "23Z", "2021-05-01T\xff" "2:30:45.123Z", "2021-05-01T12:30:45.123Y"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto t = tev_helper::parse_rfc3339(text);
        const auto ms = tev_helper::parse_rfc3339_millis(text);
        ASSERT_EQ(t.has_value(), ms.has_value());
        // Both have refused the text, so there is no value to compare.
        if (!t) continue;
        // Whole days, then the seconds of the day, then the fraction cut to milliseconds. Before
        // 1970 the day count is negative while the rest still counts forward:
        // 1969-12-31T23:59:59.750Z is -86'400'000 + 86'399'000 + 750 = -250.
        EXPECT_EQ(*ms, tev_helper::days_from_civil(t->year, t->month, t->day) * 86'400'000 +
                           std::int64_t{t->second_of_day} * 1000 + t->nanos / 1'000'000);
    }
    // Every byte at every place of the usual form: read or refused alike.
    for (std::size_t at = 0; at < 24; ++at) {
        // An int, because an 8-bit counter would wrap to 0 and never reach 256.
        for (int byte = 0; byte < 256; ++byte) {
            // Built anew each time, so exactly one byte differs from a valid text. The leap day
            // makes changes to the year matter as well: 2021 in its place has no 29 February. A
            // zero byte stays inside the string and doesn't shorten it.
            std::string text = "2020-02-29T23:59:58.999Z";
            text[at] = static_cast<char>(byte);
            const auto t = tev_helper::parse_rfc3339(text);
            const auto ms = tev_helper::parse_rfc3339_millis(text);
            ASSERT_EQ(t.has_value(), ms.has_value()) << "byte " << byte << " at " << at;
            if (!t) continue;
            ASSERT_EQ(*ms, tev_helper::days_from_civil(t->year, t->month, t->day) * 86'400'000 +
                               std::int64_t{t->second_of_day} * 1000 + t->nanos / 1'000'000)
                << "byte " << byte << " at " << at;
        }
    }
}
