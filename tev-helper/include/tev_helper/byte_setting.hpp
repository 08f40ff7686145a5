#pragma once

// The program's byte-count settings (FERROX_MEMORY_BUDGET,
// FERROX_OUTPUT_LIMIT) read one way: a user who types "512M" for one types
// it for the other, and a value that does not read is named, never
// silently dropped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tev_helper {

// Bytes as a whole number, or a whole number with a unit as users type it,
// K, M, G or T (any case, "B" or "iB" after it allowed: "512M", "2G",
// "2GB", "4GiB", "1000000B"), each a power of 1024; spaces around it are
// allowed. A text that is none of these (a fraction, an exponent, another
// unit, a value past 64 bits) is nullopt.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// The environment variable `name` as a byte count: nullopt when it is not
// set, or when it does not read; then a WARN names the variable and its
// text, once for each text however often the setting is read, and the
// setting is not taken.
std::optional<std::uint64_t> byte_setting(const char* name);

}  // namespace tev_helper
