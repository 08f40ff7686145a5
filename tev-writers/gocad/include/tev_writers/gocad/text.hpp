#pragma once

// Number and name texts of the GOCAD writer.
//
// Numbers are the shortest decimal digits that read back to the same value
// of their own width, always positional (1e21 is a one and 21 zeros, 1e-7
// is 0.0000001), whole values without a point, -0 for negative zero, and
// "NaN", "inf", "-inf" for the rest. The GOCAD readers take exactly these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tev_writers::gocad {

// Room a number text may take: the positional form of the smallest
// subnormal double is 327 characters.
inline constexpr std::size_t kNumberRoom = 352;

// Each writes at `out` (with at least kNumberRoom bytes free) and returns
// the end.
char* format_double(char* out, double value);
char* format_float(char* out, float value);
char* format_integer(char* out, std::int64_t value);
char* format_unsigned(char* out, std::uint64_t value);

std::string double_text(double value);
std::string float_text(float value);

// What a text became on its way into a GOCAD line.
struct CleanText {
    std::string text;
    bool changed = false;
};

// Names and values inside a line: a double quote becomes a single quote
// (a quote would end a quoted name early) and every control character a
// blank (a line end would cut the record).
CleanText clean_value(std::string_view text);
// HEADER keys as well: a colon ends the key, so it becomes "_".
CleanText clean_header_key(std::string_view text);
// Words that the grammar reads up to the next blank (split-face names):
// every white space becomes "_" as well.
CleanText clean_word(std::string_view text);

// A name with any Unicode white space in double quotes, otherwise bare.
bool has_white_space(std::string_view utf8);
std::string quoted_if_spaced(std::string_view name);

} // namespace tev_writers::gocad
