#include "tev_helper/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tev_helper {

namespace {

template <typename F>
ShortestDigits shortest_digits_of(F value) {
    ShortestDigits out;
    char buffer[64];
    // Scientific notation without a precision gives the shortest digits that
    // round-trip in the type's own width: d[.ddd]e[+-]xx.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                         std::chars_format::scientific);
    (void)ec;
    const char* p = buffer;
    while (p != end && *p != 'e') {
        if (*p != '.') out.digits[out.count++] = *p;
        ++p;
    }
    int sci_exponent = 0;
    if (p != end) {
        ++p;
        std::from_chars(*p == '+' ? p + 1 : p, end, sci_exponent);
    }
    // Scientific digits carry no trailing zeros apart from a lone "0".
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
    out.exponent = sci_exponent + 1;
    return out;
}

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put_digits(char* out, const ShortestDigits& d, int from, int to) {
    return put(out, std::string_view(d.digits + from, static_cast<std::size_t>(to - from)));
}

char* put_zeros(char* out, int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    return out + count;
}

char* put_positional(char* out, const ShortestDigits& d, bool point_zero) {
    const int n = d.count;
    const int e = d.exponent;
    if (e <= 0) {
        out = put(out, "0.");
        out = put_zeros(out, -e);
        return put_digits(out, d, 0, n);
    }
    if (e < n) {
        out = put_digits(out, d, 0, e);
        *out++ = '.';
        return put_digits(out, d, e, n);
    }
    out = put_digits(out, d, 0, n);
    out = put_zeros(out, e - n);
    return point_zero ? put(out, ".0") : out;
}

char* put_exponent_form(char* out, const ShortestDigits& d, const NumberForm& form) {
    *out++ = d.digits[0];
    if (d.count > 1) {
        *out++ = '.';
        out = put_digits(out, d, 1, d.count);
    }
    *out++ = form.exponent_letter;
    const int x = d.exponent - 1;
    if (x >= 0 && form.exponent_plus) *out++ = '+';
    return std::to_chars(out, out + 8, x).ptr;
}

template <typename F>
char* format_of(char* out, F value, const NumberForm& form) {
    if (!std::isfinite(value) && form.non_finite_null) return put(out, "null");
    if (std::isnan(value)) return put(out, "NaN");
    if (std::signbit(value)) *out++ = '-';
    if (std::isinf(value)) return put(out, "inf");
    ShortestDigits d;
    if (value == 0) {
        d.digits[0] = '0';
        d.count = 1;
        d.exponent = 1;
    } else {
        d = shortest_digits_of(value);
    }
    const int x = d.exponent - 1;
    if (x >= form.plain_min && x <= form.plain_max) return put_positional(out, d, form.point_zero);
    return put_exponent_form(out, d, form);
}

} // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

char* format_number(char* out, double value, const NumberForm& form) { return format_of(out, value, form); }
char* format_number(char* out, float value, const NumberForm& form) { return format_of(out, value, form); }

void append_number(std::string& out, double value, const NumberForm& form) {
    char buffer[kNumberRoom];
    out.append(buffer, format_of(buffer, value, form));
}

void append_number(std::string& out, float value, const NumberForm& form) {
    char buffer[kNumberRoom];
    out.append(buffer, format_of(buffer, value, form));
}

std::string number_text(double value, const NumberForm& form) {
    char buffer[kNumberRoom];
    return std::string(buffer, format_of(buffer, value, form));
}

std::string number_text(float value, const NumberForm& form) {
    char buffer[kNumberRoom];
    return std::string(buffer, format_of(buffer, value, form));
}

std::string integer_text(std::int64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

std::optional<double> parse_decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
        if (ed == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::string_view body = s;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // Out of range either way (1e400, 1e-400, or a 400-digit 0.000…1
    // without exponent): the infinity or zero the text means.
    if (res.ec == std::errc::result_out_of_range) return out_of_range_decimal(body);
    if (res.ec != std::errc()) return std::nullopt;
    return v;
}

double out_of_range_decimal(std::string_view literal) {
    std::size_t i = 0;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    // The position of the first non-zero digit relative to the point: the
    // value is 0.d... * 10^lead before the exponent part.
    std::int64_t lead = 0;
    bool seen_point = false;
    bool found = false;
    for (; i < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (!found && c != '0') found = true;
        if (found) {
            if (!seen_point) ++lead;
        } else if (seen_point) {
            --lead;
        }
    }
    std::int64_t exponent = 0;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) exp_negative = literal[i++] == '-';
        // Saturates far beyond any double's range; digits past that cannot
        // change the side.
        constexpr std::int64_t kCap = std::int64_t{1} << 40;
        for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
            exponent = std::min(kCap, exponent * 10 + (literal[i] - '0'));
        }
        if (exp_negative) exponent = -exponent;
    }
    const double sign = negative ? -1.0 : 1.0;
    if (!found) return sign * 0.0;
    // Out of range either way: beyond 10^308 it overflowed, below 10^-307
    // it underflowed; the boundary sits well inside both.
    return lead + exponent > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
}


} // namespace tev_helper
