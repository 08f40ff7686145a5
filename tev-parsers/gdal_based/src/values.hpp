#pragma once

// The values of fields: dates and times as the field reader and the text
// forms give them, and a real's integer as an Integer column takes it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tev_helper/time.hpp"

namespace tev_parsers::gdal_based::values {

using tev_helper::UtcDateTime;

UtcDateTime from_seconds(std::int64_t seconds, std::uint32_t nanos);
std::int64_t to_seconds(std::int64_t y, unsigned m, unsigned d, std::int64_t h, std::int64_t min, std::int64_t s);
bool valid_date(std::int64_t y, unsigned m, unsigned d);
// A text in `format` (a date-library format, or "%+": RFC 3339); none
// where it does not match whole.
std::optional<UtcDateTime> parse_with_format(std::string_view format, std::string_view text);
// A real into an Integer column: toward zero, saturating, NaN missing.
std::optional<std::int64_t> real_to_integer(double v);

} // namespace tev_parsers::gdal_based::values
