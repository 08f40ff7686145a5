/*
 * Turns numbers and names into the text forms the GOCAD files use. The format functions write into
 * the caller's buffer and return the end, without a terminator; the _text functions wrap the
 * floating-point ones with a local buffer. The clean functions replace characters one for one, so
 * the length stays the same, and report whether anything changed.
 */
#include "tev_writers/gocad/text.hpp"

#include <charconv>

#include "tev_helper/number_text.hpp"

namespace tev_writers::gocad {

static_assert(kNumberRoom >= tev_helper::kNumberRoom, "a number text must fit the room the writer keeps");

namespace {

template <typename Keep>
CleanText clean(std::string_view text, Keep&& replace) {
    CleanText out{std::string(text), false};
    for (char& c : out.text) {
        const char r = replace(c);
        if (r != c) {
            c = r;
            out.changed = true;
        }
    }
    return out;
}

char value_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') return '\'';
    if (u < 0x20 || u == 0x7F) return ' ';
    return c;
}

} // namespace

char* format_double(char* out, double value) { return tev_helper::format_number(out, value); }
char* format_float(char* out, float value) { return tev_helper::format_number(out, value); }
// The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
// 24 offered here suffice.
char* format_integer(char* out, std::int64_t value) { return std::to_chars(out, out + 24, value).ptr; }
char* format_unsigned(char* out, std::uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }

std::string double_text(double value) {
    char buf[kNumberRoom];
    return std::string(buf, format_double(buf, value));
}
std::string float_text(float value) {
    char buf[kNumberRoom];
    return std::string(buf, format_float(buf, value));
}

CleanText clean_value(std::string_view text) { return clean(text, value_char); }

CleanText clean_header_key(std::string_view text) {
    return clean(text, [](char c) { return c == ':' ? '_' : value_char(c); });
}

// Control characters become spaces in value_char and then underscores, so a tab between a and b
// gives a_b.
CleanText clean_word(std::string_view text) {
    return clean(text, [](char c) {
        const char v = value_char(c);
        return v == ' ' ? '_' : v;
    });
}

bool has_white_space(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
        // From here on the UTF-8 bytes of non-ASCII white space are matched; the length tests keep
        // a sequence cut off at the end from being read past it.
        if (c == 0xC2 && i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0)) return true;
        if (c == 0xE1 && i + 2 < n && p[i + 1] == 0x9A && p[i + 2] == 0x80) return true;
        if (c == 0xE2 && i + 2 < n) {
            const unsigned char b = p[i + 1], d = p[i + 2];
            if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return true;
            if (b == 0x81 && d == 0x9F) return true;
        }
        if (c == 0xE3 && i + 2 < n && p[i + 1] == 0x80 && p[i + 2] == 0x80) return true;
    }
    return false;
}

// Quotes inside the name stay as they are: a"b has no white space and comes back unchanged.
std::string quoted_if_spaced(std::string_view name) {
    if (!has_white_space(name)) return std::string(name);
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    out.append(name);
    out.push_back('"');
    return out;
}

} // namespace tev_writers::gocad
