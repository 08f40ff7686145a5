/*
 * Converts between Unix seconds and UTC calendar dates and prints the dates as ISO 8601 text. An
 * instant is split into a day number and a second of the day, the day number becomes year, month
 * and day, and the formatter works from those stored fields. Both date conversions count years
 * from March, which puts the leap day at the end of the year.
 */
#include "tev_helper/time.hpp"

#include <fmt/format.h>

namespace tev_helper {

// Calendar arithmetic on eras of 400 years (146,097 days), exact for the
// whole range of 64-bit day numbers used here.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the March-based year before: 1970-01-01 gives y 1969, era 4,
    // yoe 369, doy 306 and doe 135080, so the result is 584388 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

Result<UtcDateTime> utc_from_unix(std::int64_t seconds, std::int32_t nanos) {
    // Floor division keeps the second of the day in 0..86399 for instants
    // before the epoch as well.
    std::int64_t days = seconds / 86400;
    std::int64_t sod = seconds % 86400;
    // For -1 the division truncates to day 0 and second -1, which becomes day -1 and second 86399.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    if (nanos < 0 || nanos >= 2'000'000'000) return fail(kBadTimeText);
    // Nanos of a billion or more stand for a leap second, which is accepted only on second 59 of a
    // minute.
    if (nanos >= 1'000'000'000 && sod % 60 != 59) return fail(kBadTimeText);

    static const std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
    static const std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);
    if (days < kMinDays || days > kMaxDays) return fail(kBadTimeText);

    std::int64_t y = 0;
    UtcDateTime t;
    civil_from_days(days, y, t.month, t.day);
    t.year = static_cast<std::int32_t>(y);
    t.second_of_day = static_cast<std::uint32_t>(sod);
    t.nanos = static_cast<std::uint32_t>(nanos);
    return t;
}

std::string format_iso_utc(const UtcDateTime& t) {
    std::string out;
    if (t.year >= 0 && t.year <= 9999) {
        out = fmt::format("{:04}", t.year);
    } else {
        // Years outside 0..9999 carry a sign: 12345 prints as +12345 and -1 as -0001.
        out = fmt::format("{:+05}", t.year);
    }
    const unsigned hour = t.second_of_day / 3600;
    const unsigned minute = t.second_of_day / 60 % 60;
    unsigned second = t.second_of_day % 60;
    std::uint32_t frac = t.nanos;
    // With second 59 and nanos 1,500,000,000 the time ends in :60.500.
    if (frac >= 1'000'000'000) {
        second += 1;  // a leap second shows as :60
        frac -= 1'000'000'000;
    }
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", t.month, t.day, hour, minute, second);
    if (frac == 0) {
        // no fraction
    } else if (frac % 1'000'000 == 0) {
        out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
        out += fmt::format(".{:06}", frac / 1'000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    return out;
}

} // namespace tev_helper
