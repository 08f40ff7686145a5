/*
 * Encodes bytes as padded base64 and decodes such text back, taking three bytes and four
 * characters at a time through one 24-bit number. The decoder builds its lookup table from its own
 * copy of the alphabet, so the two strings must stay identical. Decoding appends to the caller's
 * string and, when it fails, leaves there the bytes of the groups already completed.
 */
#include "tev_helper/base64.hpp"

#include <array>

namespace tev_helper {

std::string base64_encode(std::span<const std::byte> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (std::to_integer<unsigned>(bytes[i]) << 16) |
                       (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
                       std::to_integer<unsigned>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const auto rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits: the single byte 0x4D gives n = 0x4D0000, so the
        // values 19 and 16 and two pads, "TQ==".
        unsigned n = std::to_integer<unsigned>(bytes[i]) << 16;
        if (rest == 2) {
            n |= std::to_integer<unsigned>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64_decode_append(std::string_view text, std::string& out) {
    static constexpr auto kValues = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    out.reserve(out.size() + text.size() / 4 * 3);
    unsigned group[4];
    int filled = 0;
    int padding = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            // Even one byte needs two characters, so a pad can only stand in third or fourth
            // place.
            if (filled < 2) return false;
            ++padding;
            group[filled++] = 0;
        } else {
            // Once a pad is seen only pads may complete the group: "TQ=A" is refused.
            if (padding > 0 || kValues[c] < 0) return false;
            group[filled++] = static_cast<unsigned>(kValues[c]);
        }
        if (filled < 4) continue;
        const unsigned n = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        // Each pad takes one byte off the group: "TWE=" yields just 0x4D and 0x61.
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
        filled = 0;
        padding = 0;
    }
    // An unfinished group such as "TWE" fails; empty or blank text succeeds.
    return filled == 0;
}

} // namespace tev_helper
