#include "tev_helper/rfc3339.hpp"

#include <algorithm>
#include <cstdint>

namespace tev_helper {

namespace {

bool two_digits(std::string_view t, std::size_t at, unsigned& out) {
    if (at + 2 > t.size()) return false;
    const char a = t[at];
    const char b = t[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = static_cast<unsigned>(a - '0') * 10 + static_cast<unsigned>(b - '0');
    return true;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

struct Civil {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
};

// "YYYY-MM-DD", the separator, "HH:MM:SS"; `pos` ends after the seconds.
bool date_and_time(std::string_view t, bool blank_or_lower_t, Civil& c, std::size_t& pos) {
    if (t.size() < 19) return false;
    std::int64_t year = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        year = year * 10 + (t[i] - '0');
    }
    if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return false;
    const char sep = t[10];
    if (!(sep == 'T' || (blank_or_lower_t && (sep == 't' || sep == ' ')))) return false;
    if (!two_digits(t, 5, c.month) || !two_digits(t, 8, c.day) || !two_digits(t, 11, c.hour) ||
        !two_digits(t, 14, c.minute) || !two_digits(t, 17, c.second)) {
        return false;
    }
    c.year = year;
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(year, c.month)) return false;
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return false;
    pos = 19;
    return true;
}

// "." and digits from `pos`; digits after the ninth are dropped. False when
// the point has no digit after it.
bool fraction(std::string_view t, std::size_t& pos, std::uint32_t& nanos, std::size_t& digits) {
    nanos = 0;
    digits = 0;
    if (pos >= t.size() || t[pos] != '.') return true;
    ++pos;
    std::uint32_t scale = 100000000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        if (digits < 9) {
            nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;
            scale /= 10;
        }
        ++digits;
        ++pos;
    }
    return digits > 0;
}

// Days since the epoch that fall inside the calendar's range.
bool inside_calendar(std::int64_t days) {
    static const std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
    static const std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);
    return days >= kMinDays && days <= kMaxDays;
}

// The instant of to_utc in whole milliseconds, with the same checks as its
// date-time (utc_from_unix): the leap second only on second 59 in UTC, the
// day inside the calendar's range. The count is the one the date-time
// gives back (days * 86400000 + second of the day * 1000 + nanos / 10^6),
// without going through its calendar date.
std::optional<std::int64_t> to_utc_millis(const Civil& c, std::int64_t offset_seconds) {
    const bool leap = c.second == 60;
    const std::int64_t local = days_from_civil(c.year, c.month, c.day) * 86400 +
                               static_cast<std::int64_t>(c.hour) * 3600 + c.minute * 60 + (leap ? 59 : c.second);
    const std::int64_t unix_seconds = local - offset_seconds;
    std::int64_t days = unix_seconds / 86400;
    std::int64_t sod = unix_seconds % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    if (leap && sod % 60 != 59) return std::nullopt;
    if (!inside_calendar(days)) return std::nullopt;
    const std::uint32_t nanos = c.nanos + (leap ? 1000000000U : 0U);
    return days * 86'400'000 + sod * 1000 + nanos / 1'000'000;
}

std::optional<UtcDateTime> to_utc(const Civil& c, std::int64_t offset_seconds) {
    const bool leap = c.second == 60;
    const std::int64_t local = days_from_civil(c.year, c.month, c.day) * 86400 +
                               static_cast<std::int64_t>(c.hour) * 3600 + c.minute * 60 + (leap ? 59 : c.second);
    const std::int64_t unix_seconds = local - offset_seconds;
    auto r = utc_from_unix(unix_seconds, static_cast<std::int32_t>(c.nanos + (leap ? 1000000000U : 0U)));
    if (!r) return std::nullopt;
    return *r;
}

// The internet form's fields and its offset in seconds.
bool rfc3339_fields(std::string_view text, Civil& c, std::int64_t& offset) {
    std::size_t pos = 0;
    if (!date_and_time(text, true, c, pos)) return false;
    std::size_t digits = 0;
    if (!fraction(text, pos, c.nanos, digits)) return false;
    if (pos >= text.size()) return false;
    offset = 0;
    const char z = text[pos];
    if (z == 'Z' || z == 'z') {
        ++pos;
    } else if (z == '+' || z == '-') {
        unsigned hh = 0;
        unsigned mm = 0;
        if (pos + 6 > text.size() || !two_digits(text, pos + 1, hh) || text[pos + 3] != ':' ||
            !two_digits(text, pos + 4, mm) || hh > 23 || mm > 59) {
            return false;
        }
        offset = (static_cast<std::int64_t>(hh) * 3600 + mm * 60) * (z == '-' ? -1 : 1);
        pos += 6;
    } else {
        return false;
    }
    return pos == text.size();
}

// The zone-less form's fields.
bool utc_with_fraction_fields(std::string_view text, Civil& c) {
    std::size_t pos = 0;
    if (!date_and_time(text, false, c, pos)) return false;
    if (pos >= text.size() || text[pos] != '.') return false;
    std::size_t digits = 0;
    return fraction(text, pos, c.nanos, digits) && digits <= 9 && pos == text.size();
}

// The form most files write, "YYYY-MM-DDTHH:MM:SS.mmmZ" with seconds below
// 60, read into its fields in one go: false for any other text, which the
// general scan then reads (or refuses) as before.
bool common_utc_millis_fields(std::string_view t, Civil& c) {
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != '.' || t[23] != 'Z') {
        return false;
    }
    // Each digit's value, and whether every one is a digit, without a
    // branch per character.
    const auto* u = reinterpret_cast<const unsigned char*>(t.data());
    unsigned d[17] = {u[0],  u[1],  u[2],  u[3],  u[5],  u[6],  u[8],  u[9], u[11],
                      u[12], u[14], u[15], u[17], u[18], u[20], u[21], u[22]};
    unsigned largest = 0;
    for (unsigned& x : d) {
        x -= '0';
        largest = std::max(largest, x);
    }
    if (largest > 9) return false;
    c.year = ((d[0] * 10 + d[1]) * 10 + d[2]) * 10 + d[3];
    c.month = d[4] * 10 + d[5];
    c.day = d[6] * 10 + d[7];
    c.hour = d[8] * 10 + d[9];
    c.minute = d[10] * 10 + d[11];
    c.second = d[12] * 10 + d[13];
    c.nanos = (d[14] * 100 + d[15] * 10 + d[16]) * 1000000U;
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) && c.hour <= 23 &&
           c.minute <= 59 && c.second <= 59;
}

} // namespace

std::optional<UtcDateTime> parse_rfc3339(std::string_view text) {
    Civil c;
    std::int64_t offset = 0;
    if (!rfc3339_fields(text, c, offset)) return std::nullopt;
    return to_utc(c, offset);
}

std::optional<UtcDateTime> parse_utc_with_fraction(std::string_view text) {
    Civil c;
    if (!utc_with_fraction_fields(text, c)) return std::nullopt;
    return to_utc(c, 0);
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    Civil c;
    if (common_utc_millis_fields(text, c)) {
        // to_utc_millis without an offset or a leap second: the day is the
        // date's, the second of the day the time's.
        const std::int64_t days = days_from_civil(c.year, c.month, c.day);
        if (!inside_calendar(days)) return std::nullopt;
        return days * 86'400'000 + static_cast<std::int64_t>(c.hour * 3600 + c.minute * 60 + c.second) * 1000 +
               c.nanos / 1'000'000;
    }
    std::int64_t offset = 0;
    if (!rfc3339_fields(text, c, offset)) return std::nullopt;
    return to_utc_millis(c, offset);
}

std::optional<std::int64_t> parse_utc_with_fraction_millis(std::string_view text) {
    Civil c;
    if (!utc_with_fraction_fields(text, c)) return std::nullopt;
    return to_utc_millis(c, 0);
}

} // namespace tev_helper
