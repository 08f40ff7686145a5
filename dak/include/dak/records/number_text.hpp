#pragma once

// Texts of numbers and strings as the records and their messages show them.
//
// All float forms start from the shortest decimal digits that read back to
// the same value of the float's own width (std::to_chars on that type, so an
// f32 0.8 is 0.8 and not 0.800000011920929) and differ only in layout.

#include <cstdint>
#include <string>
#include <string_view>

namespace dak::records {

// The shortest digits d1..dn of a finite, non-zero value and the exponent e
// such that |value| = 0.d1...dn * 10^e.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Decimal digits with a leading minus sign when negative.
std::string integer_text(std::int64_t value);

// Positional form without exponent, without trailing zeros and without a
// point for integral values: 2, 1.5, 0.0000001, -0, NaN, inf, -inf.
std::string float_text(double value);

// A JSON number as the result records carry it: shortest digits, at least
// one digit after the point for integral values up to 13 (f32) or 16 (f64)
// digits, exponent form for very large and very small magnitudes (1e20,
// 1e-7), `null` for a non-finite value.
void append_json_number(std::string& out, float value);
void append_json_number(std::string& out, double value);

// Diagnostic (log field) form: positional with at least one digit after the
// point (1.0, 0.5), exponent form for magnitudes of 1e16 or more and below
// 1e-4 (1e16, 2.5e-5); NaN, inf, -inf.
std::string diagnostic_float(double value);
std::string diagnostic_float(float value);

// A text in double quotes with backslash escapes for the quote, the
// backslash, tab, carriage return, newline and NUL, and \u{hex} for any other
// character that does not print.
std::string diagnostic_string(std::string_view text);

// A JSON string literal with the standard escapes.
void append_json_string(std::string& out, std::string_view text);

} // namespace dak::records
