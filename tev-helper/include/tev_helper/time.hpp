#pragma once

// Instants of the storage protocol (seconds since 1970-01-01T00:00:00 UTC
// and nanoseconds) as calendar values, with the validity rules the client
// applies to every time a server sends.

#include <cstdint>
#include <string>

#include "tev_helper/error.hpp"

namespace tev_helper {

// Proleptic Gregorian date and time of day in UTC. `nanos` is 0 to
// 1,999,999,999; from 10^9 up it marks a leap second (only at second 59).
struct UtcDateTime {
    std::int32_t year = 1970;  // year 0 is 1 BC
    unsigned month = 1;        // 1..12
    unsigned day = 1;          // 1..31
    std::uint32_t second_of_day = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// Range of calendar years a date may take.
inline constexpr std::int32_t kMinYear = -262144;
inline constexpr std::int32_t kMaxYear = 262143;

// The text servers get told when a time is impossible.
inline constexpr const char* kBadTimeText = "we send correct time values";

// Converts a protocol instant. Fails with "we send correct time values"
// when the date is outside the calendar's range, `nanos` is negative or
// 2*10^9 or more, or a leap-second value stands at a second other than 59.
Result<UtcDateTime> utc_from_unix(std::int64_t seconds, std::int32_t nanos);

// "%Y-%m-%dT%H:%M:%S%.f": at least four year digits (a sign outside 0 to
// 9999), a leap second as :60, the fraction as short as exactness allows
// (none, 3, 6 or 9 digits), no zone suffix.
std::string format_iso_utc(const UtcDateTime& t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

} // namespace tev_helper
