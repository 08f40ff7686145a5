#pragma once
// Looking at text eight bytes at a time. A word is loaded in memory order
// (x86-64 is little-endian: byte 0 is the least significant), and a test
// sets the high bit of the bytes it flags. A borrow only runs upwards, so
// the lowest flag of a test, and of several tests or-ed together, is exact:
// it marks the first byte that matches; flags above it may be false.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tev_parsers::bytes8 {

inline constexpr std::uint64_t kOnes = 0x0101010101010101U;
inline constexpr std::uint64_t kHigh = 0x8080808080808080U;

inline std::uint64_t load(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
}
// Bytes equal to c.
constexpr std::uint64_t equal_to(std::uint64_t w, unsigned char c) {
    const std::uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
}
// Bytes below c (c at most 0x80).
constexpr std::uint64_t below(std::uint64_t w, unsigned char c) { return (w - kOnes * c) & ~w & kHigh; }
// Bytes of 0x80 and above.
constexpr std::uint64_t non_ascii(std::uint64_t w) { return w & kHigh; }
// The position of the first flagged byte of non-zero flags.
constexpr std::size_t first(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags) / 8); }

} // namespace tev_parsers::bytes8
