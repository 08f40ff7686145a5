#pragma once

// Trace samples to 32-bit floats: one decoder per sample format and byte
// order, chosen once per call. IBM floats are read in the file's byte order
// like every other format.

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"

namespace brell_segy_in {

// IBM single precision (as a 32-bit word) to IEEE single, exact where the
// value fits, rounded to nearest even below the normal range, infinite
// above it. The magnitude is the 24-bit fraction times 2^(4·exponent − 280):
// exact in double precision, so the one rounding is the conversion to
// single (equal, word for word over all 2^32 words, to normalising the
// fraction and rounding it by hand). Inline: the readers call it once a
// sample.
inline float ibm_to_f32(std::uint32_t w) {
    const std::uint32_t e = (w >> 24) & 0x7Fu;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(4 * e - 280 + 1023) << 52);
    const float magnitude = static_cast<float>(static_cast<double>(w & 0x00FFFFFFu) * scale);
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | (w & 0x80000000u));
}

// Decodes `count` samples at `bytes` (count * bytes_per_datum bytes) into
// `out`, keeping every `step`-th from the first; `out` must hold
// (count + step - 1) / step values. BitConversionError for the formats
// without a decoder (FixPoint32, Int24, UInt24).
SegyResult<void> decode_samples(const std::uint8_t* bytes, std::uint64_t count, SampleFormatCode format,
                                bool little_endian, std::uint32_t step, float* out);

// The decoder check alone.
SegyResult<void> check_decodable(SampleFormatCode format);

} // namespace brell_segy_in
