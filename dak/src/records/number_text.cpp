/*
 * Turns numbers and strings into text for JSON, for diagnostics and for plain display.
 * Floating-point values are first reduced to their shortest round-trip digits and a decimal
 * exponent, which the positional or the exponent layout then writes out. The digit step drops the
 * sign, so the public formatters write it themselves and deal with NaN, infinity and zero before
 * asking for digits. Strings take separate paths: the diagnostic form decodes code points, the
 * JSON form works on bytes.
 */
#include "dak/records/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace dak::records {

namespace {

// The result reads as 0.DIGITS times ten to the exponent: 12.5 prints as "1.25e+01" and gives
// digits "125", count 3, exponent 2. Expects a finite value.
template <typename F>
ShortestDigits shortest_digits_of(F value) {
    ShortestDigits out;
    char buffer[64];
    // Scientific notation without a precision gives the shortest digits that
    // round-trip in the type's own width: d[.ddd]e[+-]xx.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::scientific);
    (void)ec;
    const char* p = buffer;
    int sci_exponent = 0;
    while (p != end && *p != 'e') {
        if (*p != '.') {
            out.digits[out.count++] = *p;
        }
        ++p;
    }
    if (p != end) {
        ++p;
        // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over.
        std::from_chars(*p == '+' ? p + 1 : p, end, sci_exponent);
    }
    // Scientific digits carry no trailing zeros apart from a lone "0".
    while (out.count > 1 && out.digits[out.count - 1] == '0') {
        --out.count;
    }
    // Moves the point from behind the first digit to before it, the form the layouts expect.
    out.exponent = sci_exponent + 1;
    return out;
}

void append_digits(std::string& out, const ShortestDigits& d, int from, int to) {
    out.append(d.digits + from, d.digits + to);
}

// Positional layout; `point_zero` adds ".0" to integral values.
void append_positional(std::string& out, const ShortestDigits& d, bool point_zero) {
    // With digits "125", exponent -1 gives "0.0125", exponent 2 gives "12.5" and exponent 5 gives
    // "12500", or "12500.0" with point_zero.
    const int n = d.count;
    const int e = d.exponent;
    if (e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        append_digits(out, d, 0, n);
    } else if (e < n) {
        append_digits(out, d, 0, e);
        out += '.';
        append_digits(out, d, e, n);
    } else {
        append_digits(out, d, 0, n);
        out.append(static_cast<std::size_t>(e - n), '0');
        if (point_zero) {
            out += ".0";
        }
    }
}

// d[.ddd]e<exp> with the exponent of the first digit.
void append_exponent_form(std::string& out, const ShortestDigits& d) {
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        append_digits(out, d, 1, d.count);
    }
    out += 'e';
    // Back to the scientific exponent: digits "125" with exponent 2 give "1.25e1". No plus sign is
    // written.
    out += std::to_string(d.exponent - 1);
}

template <typename F>
void append_json_number_of(std::string& out, F value, int max_integral_digits, int min_exponent) {
    // JSON has no NaN or infinity. Checking before the sign keeps "-null" from being written.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
    }
    // Equal for both zeros; the sign is already out, so negative zero becomes "-0.0".
    if (value == 0) {
        out += "0.0";
        return;
    }
    const ShortestDigits d = shortest_digits_of(value);
    const int e = d.exponent;
    // For f64, 1e15 has exponent 16 and prints as "1000000000000000.0"; 1e16 has exponent 17 and
    // falls through to "1e16".
    if (e >= d.count && e <= max_integral_digits) {
        append_positional(out, d, true);
    } else if (e > 0 && e <= max_integral_digits) {
        append_positional(out, d, false);
    } else if (e > min_exponent && e <= 0) {
        // For f64, 0.00001 has exponent -4 and stays positional; 0.000001 has exponent -5 and
        // becomes "1e-6".
        append_positional(out, d, false);
    } else {
        append_exponent_form(out, d);
    }
}

template <typename F>
std::string diagnostic_float_of(F value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    std::string out;
    if (std::signbit(value)) {
        out += '-';
    }
    if (std::isinf(value)) {
        out += "inf";
        return out;
    }
    if (value == 0) {
        out += "0.0";
        return out;
    }
    const F magnitude = std::fabs(value);
    const ShortestDigits d = shortest_digits_of(value);
    // The bounds are converted to F so that a float 1e-4 equals its bound and prints as "0.0001".
    // The magnitude is compared, so negative values follow the same layout.
    if (magnitude >= F(1e16) || magnitude < F(1e-4)) {
        append_exponent_form(out, d);
    } else {
        append_positional(out, d, true);
    }
    return out;
}

} // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
// Needs its own overload: widened to double, 0.1f would give the digits of 0.10000000149011612
// instead of "1".
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

std::string integer_text(std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

// Always positional and without ".0": 4.0 gives "4", 1e20 gives a one with twenty zeros, and
// negative zero gives "-0".
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    std::string out;
    if (std::signbit(value)) {
        out += '-';
    }
    if (std::isinf(value)) {
        out += "inf";
    } else if (value == 0) {
        out += '0';
    } else {
        append_positional(out, shortest_digits_of(value), false);
    }
    return out;
}

// The layout limits are those of the common shortest-float printers that
// JSON writers use: integral values up to 13 (f32) or 16 (f64) digits stay
// positional with ".0", small values down to 1e-6 (f32) or 1e-5 (f64).
void append_json_number(std::string& out, float value) { append_json_number_of(out, value, 13, -6); }
void append_json_number(std::string& out, double value) { append_json_number_of(out, value, 16, -5); }

std::string diagnostic_float(double value) { return diagnostic_float_of(value); }
std::string diagnostic_float(float value) { return diagnostic_float_of(value); }

namespace {

// Decodes one UTF-8 code point; invalid bytes come back one by one as
// themselves so that nothing is lost from a diagnostic.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Needs i < text.size(), and moves i past what it read.
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Gives the six payload bits of a continuation byte, or -1 at the end of the text or for
    // another kind of byte.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= text.size()) {
            return -1;
        }
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte tells the length; 0 marks a byte that cannot start a sequence. Bytes C3 A9
    // give length 2 and (0x03 << 6) | 0x29 = 0xE9.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            len = 0;
            break;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    if (len == 0) {
        // One byte at a time, so the caller's loop always advances and the next byte gets its own
        // attempt at decoding.
        ++i;
        return b0;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool prints(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) {
        return false;
    }
    if (cp >= 0x80 && cp < 0xA0) {
        return false;
    }
    // Line and paragraph separators, bidirectional controls, byte order mark.
    if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
        return false;
    }
    return true;
}

} // namespace

std::string diagnostic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Kept because decoding moves i; printable text is copied as its original bytes from start
        // to i.
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (prints(cp)) {
                out.append(text.substr(start, i - start));
            } else {
                char hex[16];
                auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
                (void)ec;
                out += "\\u{";
                out.append(hex, end);
                out += '}';
            }
        }
    }
    out += '"';
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape go out in one piece: a feature
    // tree answer holds hundreds of thousands of names and values.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above pass unescaped, so UTF-8 text stays as it is. As a signed char
        // they would compare below 0x20.
        if (u >= 0x20 && u != '"' && u != '\\') {
            continue;
        }
        // Writes the run before the escaped character and starts the next one after it. For a"b
        // this writes a, then the escape, and leaves b to the append after the loop.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

} // namespace dak::records
