#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_helper {

namespace {

struct Decoded {
    char32_t code_point = 0;
    // Bytes taken: the whole sequence when valid, else the maximal
    // ill-formed subsequence (at least one byte).
    std::size_t length = 1;
    bool valid = false;
};

// One sequence at `i`, by the well-formed byte ranges of UTF-8: the second
// byte's range depends on the lead (no overlong forms, no surrogates,
// nothing past U+10FFFF), every later byte is 80..BF.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) return {0, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {0, k, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n + 1, true};
}

bool prints(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    // Line and paragraph separators, bidirectional controls, byte order mark.
    if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
        return false;
    }
    return true;
}

void append_hex(std::string& out, std::uint32_t value) {
    char hex[16];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, value, 16);
    (void)ec;
    out.append(hex, end);
}

} // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Text is mostly ASCII: eight bytes at a time while no high bit is set.
        while (i + 8 <= s.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080U) != 0) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const Decoded d = decode(s, i);
        if (d.valid) {
            out.append(s.substr(i, d.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += d.length;
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        if (!d.valid) {
            // Each byte of the ill-formed run on its own.
            for (std::size_t k = 0; k < d.length; ++k) {
                out += "\\x";
                const auto b = static_cast<unsigned char>(text[i + k]);
                out += "0123456789ABCDEF"[b >> 4];
                out += "0123456789ABCDEF"[b & 0xF];
            }
            i += d.length;
            continue;
        }
        switch (d.code_point) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (prints(d.code_point)) {
                out.append(text.substr(i, d.length));
            } else {
                out += "\\u{";
                append_hex(out, static_cast<std::uint32_t>(d.code_point));
                out += '}';
            }
        }
        i += d.length;
    }
    out += '"';
    return out;
}

std::string shortened_line(std::string_view line) {
    constexpr std::size_t kShown = 200;
    std::size_t at = 0;
    for (std::size_t chars = 0; at < line.size(); ++chars) {
        if (chars == kShown) return std::string(line.substr(0, at)) + "\u2026";
        const auto lead = static_cast<unsigned char>(line[at]);
        const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence that is cut or malformed counts byte by byte.
        if (len > 1 && (at + len > line.size() || !valid_utf8(line.substr(at, len)))) {
            ++at;
        } else {
            at += len;
        }
    }
    return std::string(line);
}

} // namespace tev_helper
