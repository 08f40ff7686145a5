#include "tev_helper/rfc3339.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

// Bytes at the given places of an 8-byte word (place k being bits 8k to
// 8k + 7), each set to `value`.
consteval std::uint64_t at_places(std::initializer_list<int> places, std::uint64_t value) {
    std::uint64_t word = 0;
    for (const int k : places) word |= value << (8 * k);
    return word;
}

// Eight characters as a word, the first in its lowest byte.
std::uint64_t word_at(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// The digits of a word at its places `digits` (all 0xFF there), as values,
// or false when one of them is no digit: a byte is a digit when its high
// half is 3 and stays 3 after adding 6. A byte that fails the first test
// may carry into the next one in the second; the word fails either way.
bool digit_values(std::uint64_t w, std::uint64_t digits, std::uint64_t& values) {
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
    const std::uint64_t threes = 0x3030303030303030ULL & digits;
    const std::uint64_t d = w & digits;
    if ((d & kHigh) != threes || ((d + (0x0606060606060606ULL & digits)) & kHigh) != threes) return false;
    values = d - threes;
    return true;
}

unsigned place(std::uint64_t values, int k) { return static_cast<unsigned>((values >> (8 * k)) & 0xFF); }

// The form most files write, "YYYY-MM-DDTHH:MM:SS.mmmZ" with seconds below
// 60, read into its fields in one go: false for any other text, which the
// general scan then reads (or refuses) as before. The text is three words
// of eight characters, each checked at once: its separators by one
// comparison, its digits by digit_values.
bool common_utc_millis_fields(std::string_view t, Civil& c) {
    if (t.size() != 24) return false;
    // "YYYY-MM-", "DDTHH:MM", ":SS.mmmZ"
    constexpr std::uint64_t kDigits0 = at_places({0, 1, 2, 3, 5, 6}, 0xFF);
    constexpr std::uint64_t kDigits1 = at_places({0, 1, 3, 4, 6, 7}, 0xFF);
    constexpr std::uint64_t kDigits2 = at_places({1, 2, 4, 5, 6}, 0xFF);
    constexpr std::uint64_t kSeparators0 = at_places({4, 7}, '-');
    constexpr std::uint64_t kSeparators1 = at_places({2}, 'T') | at_places({5}, ':');
    constexpr std::uint64_t kSeparators2 = at_places({0}, ':') | at_places({3}, '.') | at_places({7}, 'Z');
    const std::uint64_t w0 = word_at(t.data());
    const std::uint64_t w1 = word_at(t.data() + 8);
    const std::uint64_t w2 = word_at(t.data() + 16);
    if ((w0 & ~kDigits0) != kSeparators0 || (w1 & ~kDigits1) != kSeparators1 || (w2 & ~kDigits2) != kSeparators2) {
        return false;
    }
    std::uint64_t v0 = 0;
    std::uint64_t v1 = 0;
    std::uint64_t v2 = 0;
    if (!digit_values(w0, kDigits0, v0) || !digit_values(w1, kDigits1, v1) || !digit_values(w2, kDigits2, v2)) {
        return false;
    }
    c.year = ((place(v0, 0) * 10 + place(v0, 1)) * 10 + place(v0, 2)) * 10 + place(v0, 3);
    c.month = place(v0, 5) * 10 + place(v0, 6);
    c.day = place(v1, 0) * 10 + place(v1, 1);
    c.hour = place(v1, 3) * 10 + place(v1, 4);
    c.minute = place(v1, 6) * 10 + place(v1, 7);
    c.second = place(v2, 1) * 10 + place(v2, 2);
    c.nanos = (place(v2, 4) * 100 + place(v2, 5) * 10 + place(v2, 6)) * 1000000U;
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
