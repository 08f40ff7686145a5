#pragma once

// Date-time texts of event catalogues, read into UTC instants.
//
// Two forms: the internet date-time with a required zone ("Z", "z" or
// "+hh:mm" / "-hh:mm"; "T", "t" or a blank between date and time; an
// optional fraction of the second, kept to the nanosecond), and the
// zone-less "YYYY-MM-DDTHH:MM:SS.f" (one to nine fraction digits, read as
// UTC). The whole text must match; a date that does not exist, an hour
// past 23, a minute past 59 or a second past 60 is no match.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tev_helper/time.hpp"

namespace tev_helper {

// The internet form, converted to UTC by taking off the offset. A leap
// second (:60) is kept only where it lands on second 59 in UTC.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text);

// The zone-less form with its required fraction.
std::optional<UtcDateTime> parse_utc_with_fraction(std::string_view text);

// The same two, as whole milliseconds since the epoch (the in-memory
// columns' unit, the fraction cut after its third digit): the texts that
// match and the instants are those of the date-times above, without the
// round trip through a calendar date.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
std::optional<std::int64_t> parse_utc_with_fraction_millis(std::string_view text);

} // namespace tev_helper
