/*
 * Reads, prints and creates UUIDs. The parser strips an optional wrapper, checks characters, then
 * length or grouping, and only then fills the bytes, so the filling step needs no checks of its
 * own. Printing gives the lower-case hyphenated form, which the parser accepts again.
 */
#include "tev_helper/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tev_helper {

namespace {

int uuid_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole character at `at` (a UTF-8 sequence stays one character).
std::string_view uuid_char_at(std::string_view text, std::size_t at) {
    // Used for error messages only. The length comes from the lead byte alone, and substr cuts it
    // at the end of the text.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    return text.substr(at, len);
}

} // namespace

Result<Uuid> parse_uuid(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
        // Added to positions in messages so that they count from 1 in the caller's text: in "{g}"
        // the "g" is reported at 2.
        offset = 9;
    } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
        offset = 1;
    }
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '-') {
            ++hyphens;
            continue;
        }
        if (uuid_hex_value(c) < 0) {
            return fail(fmt::format("invalid character: found `{}` at {}", uuid_char_at(body, i), offset + i + 1));
        }
    }
    if (hyphens == 0) {
        // The check is on the bare digits, but the message gives the full length with the wrapper:
        // "{abc}" reports 5.
        if (body.size() != 32) return fail(fmt::format("invalid length: found {}", text.size()));
    } else {
        static constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
        if (hyphens + 1 != 5) return fail(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
        std::size_t start = 0;
        for (std::size_t g = 0; g < 5; ++g) {
            // Exactly four hyphens exist here, so each search succeeds, and the last group runs to
            // the end. The group lengths add up to 32 digits, which fill 16 bytes.
            const std::size_t end = g < 4 ? body.find('-', start) : body.size();
            if (end - start != kGroups[g]) {
                return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroups[g],
                                        end - start));
            }
            start = end + 1;
        }
    }
    Uuid out;
    std::size_t digit = 0;
    for (const char c : body) {
        if (c == '-') continue;
        const auto v = static_cast<std::uint8_t>(uuid_hex_value(c));
        // Even digits go to the high half: "a" then "b" gives 0xa0 | 0x0b = 0xab. The OR needs
        // bytes that start at zero.
        out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return out;
}

std::string to_string(const Uuid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[id.bytes[i] >> 4]);
        out.push_back(kDigits[id.bytes[i] & 0x0f]);
    }
    return out;
}

Result<Uuid> new_uuid_v4() {
    Uuid id;
    std::size_t got = 0;
    while (got < id.bytes.size()) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop continues
        // until all are filled.
        const ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("could not retrieve random bytes for uuid: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    // Marks version 4 and the RFC variant, leaving the other bits random: 0xff becomes 0x4f here
    // and 0xbf in byte 8.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

} // namespace tev_helper
