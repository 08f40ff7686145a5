/*
 * Turns the raw sample bytes of a trace into floats. decode_samples asks check_decodable first,
 * then picks the word type and the conversion for the format code, and decode_as walks the bytes
 * with them, applying byte order and step. The caller supplies both buffers, and nothing is kept
 * between calls.
 */
#include "brell_segy_in/read_data.hpp"

#include <bit>
#include <cstring>

#include "bytes.hpp"

namespace brell_segy_in {

// Refuses by listing, so a code not named here passes. It needs no data, which lets a format be
// tested before any sample is read.
SegyResult<void> check_decodable(SampleFormatCode format) {
    switch (format) {
    case SampleFormatCode::FixPoint32: return std::unexpected(SegyError::bit_conversion("FixPoint32 are obsolete."));
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24:
        return std::unexpected(SegyError::bit_conversion("Parsing of 24-bit integers is not implemented."));
    default: return {};
    }
}

namespace {

template <typename T, typename F>
void decode_as(const std::uint8_t* p, std::uint64_t count, bool le, std::uint32_t step, float* out, F convert) {
    // In bytes: a step of 3 over 16-bit samples moves p by 6.
    const std::uint64_t stride = step * sizeof(T);
    // Rounds up because sample 0 is always taken: 10 samples at step 3 give 12 / 3 = 4 values,
    // from positions 0, 3, 6 and 9. The out buffer must have room for that many.
    const std::uint64_t n = (count + step - 1) / step;
    for (std::uint64_t i = 0; i < n; ++i, p += stride) out[i] = convert(bytes::load<T>(p, le));
}

// For integer formats. A float holds 24 significant bits, so large 32-bit and 64-bit values are
// rounded: 16777217 becomes 16777216.
template <typename T>
void decode_plain(const std::uint8_t* p, std::uint64_t count, bool le, std::uint32_t step, float* out) {
    decode_as<T>(p, count, le, step, out, [](T v) { return static_cast<float>(v); });
}

} // namespace

SegyResult<void> decode_samples(const std::uint8_t* p, std::uint64_t count, SampleFormatCode format, bool le,
                                std::uint32_t step, float* out) {
    if (auto ok = check_decodable(format); !ok) return ok;
    // decode_as divides by the step, so 0 has to become 1 before it is called.
    if (step == 0) step = 1;
    switch (format) {
    case SampleFormatCode::IbmFloat32:
        decode_as<std::uint32_t>(p, count, le, step, out, [](std::uint32_t w) { return ibm_to_f32(w); });
        break;
    case SampleFormatCode::Float32:
        // The word is loaded as an integer so that the byte order is settled before its bits are
        // taken as a float.
        decode_as<std::uint32_t>(p, count, le, step, out, [](std::uint32_t w) { return std::bit_cast<float>(w); });
        break;
    case SampleFormatCode::Float64:
        decode_as<std::uint64_t>(p, count, le, step, out,
                                 [](std::uint64_t w) { return static_cast<float>(std::bit_cast<double>(w)); });
        break;
    case SampleFormatCode::Int32: decode_plain<std::int32_t>(p, count, le, step, out); break;
    case SampleFormatCode::Int16: decode_plain<std::int16_t>(p, count, le, step, out); break;
    case SampleFormatCode::Int8: decode_plain<std::int8_t>(p, count, le, step, out); break;
    case SampleFormatCode::Int64: decode_plain<std::int64_t>(p, count, le, step, out); break;
    case SampleFormatCode::UInt32: decode_plain<std::uint32_t>(p, count, le, step, out); break;
    case SampleFormatCode::UInt16: decode_plain<std::uint16_t>(p, count, le, step, out); break;
    case SampleFormatCode::UInt8: decode_plain<std::uint8_t>(p, count, le, step, out); break;
    case SampleFormatCode::UInt64: decode_plain<std::uint64_t>(p, count, le, step, out); break;
    default: break;
    }
    return {};
}

} // namespace brell_segy_in
