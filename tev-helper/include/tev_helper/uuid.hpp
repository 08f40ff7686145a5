#pragma once

// 128-bit identifiers: reading them in the four text forms files and users
// write, writing the one form the program shows, and making random ones.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_helper {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Reads, as written (no blank is removed), 32 hexadecimal digits, the
// 8-4-4-4-12 hyphenated form, that form in braces, or that form behind
// "urn:uuid:"; digits in either case. The faults read "invalid character:
// found `{}` at {}" (1-based position in the text), "invalid length: found
// {}", "invalid group count: expected 5, found {}" and "invalid group
// length in group {}: expected {}, found {}" (groups counted from 0).
Result<Uuid> parse_uuid(std::string_view text);

// The lower-case hyphenated form, 36 characters.
std::string to_string(const Uuid& id);

// A random (version 4) identifier from the kernel's random source.
Result<Uuid> new_uuid_v4();

struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) {
            a = (a << 8) | id.bytes[static_cast<std::size_t>(i)];
            b = (b << 8) | id.bytes[static_cast<std::size_t>(i + 8)];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
    }
};

} // namespace tev_helper
