/*
 * Copies integers between byte buffers and native values, swapping the bytes when the requested
 * order differs from the machine's; the named readers all forward to `load`.
 */
#pragma once

// Integers of either byte order at a byte position.

#include <bit>
#include <cstdint>
#include <cstring>

namespace brell_segy_in::bytes {

template <typename T>
inline T load(const std::uint8_t* p, bool little_endian) {
    T v;
    // A header field may start at an odd address: memcpy has no alignment or aliasing requirement,
    // which a cast pointer would.
    std::memcpy(&v, p, sizeof v);
    if (little_endian != (std::endian::native == std::endian::little)) v = std::byteswap(v);
    return v;
}

template <typename T>
inline void store(std::uint8_t* p, T v, bool little_endian) {
    if (little_endian != (std::endian::native == std::endian::little)) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t u16(const std::uint8_t* p, bool le) { return load<std::uint16_t>(p, le); }
inline std::int16_t i16(const std::uint8_t* p, bool le) { return load<std::int16_t>(p, le); }
inline std::uint32_t u32(const std::uint8_t* p, bool le) { return load<std::uint32_t>(p, le); }
inline std::int32_t i32(const std::uint8_t* p, bool le) { return load<std::int32_t>(p, le); }

} // namespace brell_segy_in::bytes
