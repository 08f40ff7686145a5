#include "brell_segy_in/read_data.hpp"

#include <bit>
#include <cstring>

#include "bytes.hpp"

namespace brell_segy_in {

float ibm_to_f32(std::uint32_t w) {
    const std::uint32_t sign = w & 0x80000000u;
    std::uint32_t f = w & 0x00FFFFFFu;
    if (f == 0) return std::bit_cast<float>(sign);
    const std::int32_t e = static_cast<std::int32_t>((w >> 24) & 0x7F);
    const int n = std::countl_zero(f) - 8;  // leading zeros within 24 bits
    f <<= n;
    const std::int32_t E = 4 * e - n;
    if (E > 384) return std::bit_cast<float>(sign | 0x7F800000u);
    if (E > 130) return std::bit_cast<float>(sign | static_cast<std::uint32_t>(E - 130) << 23 | (f & 0x007FFFFFu));
    if (E > 98) {
        // Below the normal range: shift into a subnormal, rounding to
        // nearest with ties to even.
        const int k = 130 - E;  // 0..31
        std::uint32_t t = f >> k;
        const std::uint32_t below = k == 0 ? 0 : (f & ((1u << k) - 1));
        const bool bit_k1 = k + 1 < 32 && ((f >> (k + 1)) & 1u);
        if (below != 0 || bit_k1) t += 1;
        return std::bit_cast<float>(sign | (t >> 1));
    }
    return std::bit_cast<float>(sign);
}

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
    const std::uint64_t stride = step * sizeof(T);
    const std::uint64_t n = (count + step - 1) / step;
    for (std::uint64_t i = 0; i < n; ++i, p += stride) out[i] = convert(bytes::load<T>(p, le));
}

template <typename T>
void decode_plain(const std::uint8_t* p, std::uint64_t count, bool le, std::uint32_t step, float* out) {
    decode_as<T>(p, count, le, step, out, [](T v) { return static_cast<float>(v); });
}

} // namespace

SegyResult<void> decode_samples(const std::uint8_t* p, std::uint64_t count, SampleFormatCode format, bool le,
                                std::uint32_t step, float* out) {
    if (auto ok = check_decodable(format); !ok) return ok;
    if (step == 0) step = 1;
    switch (format) {
    case SampleFormatCode::IbmFloat32:
        decode_as<std::uint32_t>(p, count, le, step, out, [](std::uint32_t w) { return ibm_to_f32(w); });
        break;
    case SampleFormatCode::Float32:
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
