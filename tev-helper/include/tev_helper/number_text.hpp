#pragma once

// Number texts: every text of a float that a message, a record, a log field
// or a written file shows.
//
// Every form starts from the shortest decimal digits that read back to the
// same value of the float's own width (an f32 0.8 is 0.8, not
// 0.800000011920929) and differs from the others only in layout: where the
// point goes, whether whole values keep a ".0", when an exponent is written
// and how it looks. Writers fill a buffer of `kNumberRoom` bytes without
// allocating; the string forms are for messages.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tev_helper {

// The shortest digits d1..dn of a value and the exponent e such that
// |value| = 0.d1...dn * 10^e. Zero has the one digit 0 and exponent 1.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// The layout of a number text. `plain_min` and `plain_max` bound the
// decimal exponent of the first digit (the value being d.ddd * 10^x) for
// which the positional form is written; outside that window the exponent
// form is. Zero counts as exponent 0.
struct NumberForm {
    int plain_min = INT_MIN;
    int plain_max = INT_MAX;
    // Positional whole values end in ".0" (2.0, 0.0, -0.0).
    bool point_zero = false;
    // The exponent form: the first digit, "." and the other digits when
    // there are any, the letter, then the exponent with "-" when negative
    // and, with `exponent_plus`, "+" otherwise (1e16, 1e+16, 2.5E-1).
    char exponent_letter = 'e';
    bool exponent_plus = false;
    // NaN and the infinities as `null` rather than "NaN", "inf" and "-inf".
    bool non_finite_null = false;
};

// Positional, never an exponent, whole values without a point: 2, 0.1,
// 0.0000001, 1e21 as a one and 21 zeros, -0, NaN, inf, -inf.
inline constexpr NumberForm kPlainNumber{};
// Diagnostic (log field and debugging) form: positional with at least one
// digit after the point (1.0, 0.5), exponent form without "+" from 1e16 and
// below 1e-4 (1e16, 2.5e-5); NaN, inf, -inf.
inline constexpr NumberForm kDiagnosticNumber{-4, 15, true};
// Always the exponent form with a capital E: 1E0, 2.5E-1, -0E0, NaN, inf.
inline constexpr NumberForm kExponentNumber{1, 0, false, 'E'};

// Room every form of every double or float takes at most: the positional
// form of the smallest subnormal double has 327 characters.
inline constexpr std::size_t kNumberRoom = 352;

// Writes the text at `out` (at least kNumberRoom bytes free) and returns its
// end.
char* format_number(char* out, double value, const NumberForm& form = kPlainNumber);
char* format_number(char* out, float value, const NumberForm& form = kPlainNumber);

void append_number(std::string& out, double value, const NumberForm& form = kPlainNumber);
void append_number(std::string& out, float value, const NumberForm& form = kPlainNumber);

std::string number_text(double value, const NumberForm& form = kPlainNumber);
std::string number_text(float value, const NumberForm& form = kPlainNumber);

// Decimal digits with a leading minus sign when negative.
std::string integer_text(std::int64_t value);

// The value a decimal literal (optional sign, digits with an optional point,
// an optional exponent) stands for when it lies outside the range of a
// double: the infinity of its sign when it is too large, the zero of its
// sign when it is too small. std::from_chars reports both as
// result_out_of_range and leaves its output untouched. Decided by the
// decimal exponent of the first non-zero digit, so "0.000…1" without an
// exponent is tiny and "1000…0e-400" may be either.
double out_of_range_decimal(std::string_view literal);

// A decimal number and nothing else: optional sign, digits with an optional
// fraction, an optional exponent; no "inf", "nan" or hex, no blanks. Out of
// range, the infinity or zero the text means (see above).
std::optional<double> parse_decimal(std::string_view s);

} // namespace tev_helper
