/*
 * Turns trace headers and sample arrays into SEG-Y bytes in a chosen byte order. put stores one
 * number, and put_value first fits a value to a sample format, through as_integer for the integer
 * ones. convert_all runs this over a whole array behind the three samples_to_bytes overloads,
 * while trace_header_bytes uses put_value for coordinates and plain put for the fixed-width
 * fields. Both paths ask check_writable first, so put_value is reached only with formats it can
 * store.
 */
#include "brell_segy_out/write_headers.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "tev_helper/number_text.hpp"

namespace brell_segy_out {

namespace {

using brell_segy_in::TraceHeader;

// Swaps only when the wanted order differs from the machine's. std::byteswap takes integers only,
// so callers pass floats as their bit patterns. memcpy lets p have any alignment, which samples
// behind a header in a byte vector need.
template <typename T>
void put(std::uint8_t* p, T v, bool le) {
    if constexpr (sizeof(T) > 1) {
        if (le != (std::endian::native == std::endian::little)) v = std::byteswap(v);
    }
    std::memcpy(p, &v, sizeof v);
}

std::string value_text(std::int64_t v) { return fmt::format("{}", v); }
std::string value_text(double v) { return tev_helper::number_text(v); }
std::string value_text(float v) { return tev_helper::number_text(v); }

// The overloads of value_text choose the spelling, so a refused double 32768 reads "32768" and a
// NaN reads "NaN".
SegyError cannot_convert(auto v) { return SegyError::bit_conversion("Cannot convert " + value_text(v) + " to bytes"); }

// `v` as the integer type I, or nothing when it does not fit.
template <typename I, typename V>
std::optional<I> as_integer(V v) {
    if constexpr (std::is_floating_point_v<V>) {
        // NaN and the infinities must go first: NaN compares false with both limits below and
        // would reach the cast, which is undefined for it.
        if (!std::isfinite(v)) return std::nullopt;
        // Truncation comes before the range check, so a fraction beyond a limit still fits: for
        // UInt8, 255.9 becomes 255 and -0.9 becomes 0, while 256.0 and -1.0 are refused.
        const long double t = std::trunc(static_cast<long double>(v));
        if (t < static_cast<long double>(std::numeric_limits<I>::min()) ||
            t > static_cast<long double>(std::numeric_limits<I>::max())) {
            return std::nullopt;
        }
        return static_cast<I>(t);
    } else {
        // in_range compares by value across signedness, so -1 is refused for the unsigned types
        // instead of wrapping to their maximum.
        if (!std::in_range<I>(v)) return std::nullopt;
        return static_cast<I>(v);
    }
}

// One value in `format` at `p`; false when it does not fit.
template <typename V>
bool put_value(std::uint8_t* p, V v, SampleFormatCode format, bool le) {
    auto integer = [&]<typename I>(I*) {
        auto i = as_integer<I>(v);
        if (!i) return false;
        put(p, static_cast<std::make_unsigned_t<I>>(*i), le);
        return true;
    };
    switch (format) {
    case SampleFormatCode::Int32: return integer(static_cast<std::int32_t*>(nullptr));
    case SampleFormatCode::Int16: return integer(static_cast<std::int16_t*>(nullptr));
    case SampleFormatCode::Int8: return integer(static_cast<std::int8_t*>(nullptr));
    case SampleFormatCode::Int64: return integer(static_cast<std::int64_t*>(nullptr));
    case SampleFormatCode::UInt32: return integer(static_cast<std::uint32_t*>(nullptr));
    case SampleFormatCode::UInt16: return integer(static_cast<std::uint16_t*>(nullptr));
    case SampleFormatCode::UInt8: return integer(static_cast<std::uint8_t*>(nullptr));
    case SampleFormatCode::UInt64: return integer(static_cast<std::uint64_t*>(nullptr));
    // The float formats round instead of refusing: the integer 16777217 (2^24 + 1) has no Float32
    // of its own and is stored as 16777216.
    case SampleFormatCode::Float32: put(p, std::bit_cast<std::uint32_t>(static_cast<float>(v)), le); return true;
    case SampleFormatCode::Float64: put(p, std::bit_cast<std::uint64_t>(static_cast<double>(v)), le); return true;
    default: return false;
    }
}

// Either appends all values or leaves `out` at its old length, so a caller's header bytes in front
// survive a failure.
template <typename V>
SegyResult<void> convert_all(std::span<const V> values, SampleFormatCode format, bool le,
                             std::vector<std::uint8_t>& out) {
    if (auto ok = check_writable(format); !ok) return ok;
    const std::size_t width = brell_segy_in::bytes_per_datum(format);
    const std::size_t at = out.size();
    out.resize(at + width * values.size());
    // Taken after the resize, which may move the storage.
    std::uint8_t* p = out.data() + at;
    // The writers' own pairs are exact: plain copies in the byte order.
    constexpr bool same_float = std::is_same_v<V, float>;
    // When the value type already is the target format no value can fail to fit, so the loop below
    // skips the checks of put_value.
    constexpr bool same_double = std::is_same_v<V, double>;
    constexpr bool same_int = std::is_same_v<V, std::int64_t>;
    if ((same_float && format == SampleFormatCode::Float32) || (same_double && format == SampleFormatCode::Float64) ||
        (same_int && format == SampleFormatCode::Int64)) {
        using U = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
        // The condition above is an ordinary if, so this loop is compiled for every V; choosing U
        // by size keeps the bit_cast valid in each case.
        for (const V v : values) {
            put(p, std::bit_cast<U>(v), le);
            p += sizeof(V);
        }
        return {};
    }
    for (const V v : values) {
        if (!put_value(p, v, format, le)) {
            // Cuts off the values already converted together with the unfilled rest.
            out.resize(at);
            return std::unexpected(cannot_convert(v));
        }
        p += width;
    }
    return {};
}

} // namespace

// Also guards coordinate formats, so a trace header with an IbmFloat32 override is refused with
// the same message as samples would be.
SegyResult<void> check_writable(SampleFormatCode format) {
    switch (format) {
    case SampleFormatCode::IbmFloat32:
        return std::unexpected(SegyError::bit_conversion("IbmFloats cannot be written from IEEE values."));
    case SampleFormatCode::FixPoint32: return std::unexpected(SegyError::bit_conversion("FixPoint32 are obsolete."));
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24:
        return std::unexpected(SegyError::bit_conversion("Parsing of 24-bit integers is not implemented."));
    default: return {};
    }
}

SegyResult<void> samples_to_bytes(std::span<const std::int64_t> values, SampleFormatCode format, bool le,
                                  std::vector<std::uint8_t>& out) {
    return convert_all(values, format, le, out);
}
SegyResult<void> samples_to_bytes(std::span<const double> values, SampleFormatCode format, bool le,
                                  std::vector<std::uint8_t>& out) {
    return convert_all(values, format, le, out);
}
SegyResult<void> samples_to_bytes(std::span<const float> values, SampleFormatCode format, bool le,
                                  std::vector<std::uint8_t>& out) {
    return convert_all(values, format, le, out);
}

SegyResult<std::array<std::uint8_t, 240>> trace_header_bytes(const TraceHeader& t, const brell_segy_in::SegySettings& s,
                                                             bool le) {
    const SampleFormatCode cf = s.override_coordinate_format.value_or(SampleFormatCode::Int32);
    if (auto ok = check_writable(cf); !ok) return std::unexpected(std::move(ok.error()));
    // Each coordinate slot is four bytes wide; a wider format such as Float64 would run into the
    // next field, and a narrower one would leave part of the slot unset.
    if (brell_segy_in::bytes_per_datum(cf) != 4) {
        return std::unexpected(SegyError::bit_conversion(
            fmt::format("Header coords should give 4 byte values, but give {}", brell_segy_in::bytes_per_datum(cf))));
    }
    // Starts as zeros, so positions no field is written to come out as 0.
    std::array<std::uint8_t, 240> out{};
    std::uint8_t* b = out.data();
    // The cast keeps the low 16 bits without a range check; a negative value keeps its two's
    // complement form, so -250 becomes 0xFF06.
    auto i16 = [&](std::size_t at, std::int64_t v) { put(b + at, static_cast<std::uint16_t>(v), le); };
    auto i32 = [&](std::size_t at, std::int64_t v) { put(b + at, static_cast<std::uint32_t>(v), le); };
    std::optional<SegyError> failed;
    // Remembers the first coordinate that does not fit and skips the later ones, so a single test
    // after the last coordinate suffices and the error names the earliest.
    auto coord = [&](std::size_t at, double v) {
        if (!failed && !put_value(b + at, v, cf, le)) failed = cannot_convert(v);
    };
    i32(0, t.trace_sequence_on_line);
    i32(4, t.trace_sequence_in_file);
    i32(8, t.field_record_no);
    i32(12, t.trace_no);
    i32(16, t.energy_source_point_no);
    i32(20, t.ensemble_no);
    i32(24, t.trace_no_in_ensemble);
    i16(28, static_cast<std::int64_t>(t.trace_identification_code));
    i16(30, t.no_vertically_summed);
    i16(32, t.no_horizontally_stacked);
    i16(34, t.data_use);
    const double coords[] = {t.source_receiver_offset, t.receiver_group_elevation, t.surface_elevation_at_source,
                             t.source_depth, t.datum_elevation_at_receiver, t.datum_elevation_at_source,
                             t.water_depth_at_source, t.water_depth_at_group};
    // The array order is the byte order: eight four-byte slots from 36, the last at 64, ending
    // right before elevation_scalar at 68.
    for (std::size_t k = 0; k < 8; ++k) coord(36 + 4 * k, coords[k]);
    i16(68, t.elevation_scalar);
    i16(70, t.coordinate_scalar);
    const double xy[] = {t.source_x, t.source_y, t.group_x, t.group_y};
    for (std::size_t k = 0; k < 4; ++k) coord(72 + 4 * k, xy[k]);
    i16(88, t.coordinate_units);
    // Twelve two-byte fields filling 90 to 113; reordering this list moves the fields in the
    // header.
    const std::int16_t times[] = {t.weathering_velocity, t.subweathering_velocity, t.uphole_time_at_source,
                                  t.uphole_time_at_group, t.source_static_correction, t.group_static_correction,
                                  t.total_static_applied, t.lag_time_a, t.lag_time_b, t.delay_recording_time,
                                  t.mute_time_start, t.mute_time_end};
    for (std::size_t k = 0; k < 12; ++k) i16(90 + 2 * k, times[k]);
    i16(114, t.no_samples_in_trace);
    i16(116, t.trace_sample_interval);
    i16(118, t.gain_type);
    i16(120, t.instrument_gain_constant);
    i16(122, t.instrument_initial_gain);
    i16(124, t.correlated);
    i16(126, t.sweep_frequency_start);
    i16(128, t.sweep_frequency_end);
    i16(130, t.sweep_length);
    i16(132, t.sweep_type);
    i16(134, t.sweep_taper_at_start);
    i16(136, t.sweep_taper_at_end);
    i16(138, t.taper_type);
    const std::int16_t filters[] = {t.alias_filter_frequency, t.alias_filter_slope, t.notch_filter_frequency,
                                    t.notch_filter_slope, t.low_cut_frequency, t.high_cut_frequency, t.low_cut_slope,
                                    t.high_cut_slope, t.year_recorded, t.day_of_year, t.hour_of_day,
                                    t.minute_of_hour, t.second_of_minute};
    // Thirteen fields from 140, the last, second_of_minute, at 164.
    for (std::size_t k = 0; k < 13; ++k) i16(140 + 2 * k, filters[k]);
    i16(166, t.time_basis_code);
    const std::int16_t groups[] = {t.trace_weighting_factor, t.geophone_group_no_roll_switch,
                                   t.geophone_group_no_first_trace, t.geophone_group_no_last_trace, t.gap_size};
    for (std::size_t k = 0; k < 5; ++k) i16(168 + 2 * k, groups[k]);
    i16(178, t.over_travel);
    i32(196, t.shotpoint_no);
    i16(200, t.shotpoint_scalar);
    i16(202, t.trace_value_measurement_unit);
    i32(204, t.transduction_constant_mantissa);
    i16(208, t.transduction_constant_exponent);
    i16(210, t.transduction_units);
    i16(212, t.device_trace_identifier);
    i16(214, t.time_scalar);
    i16(216, t.source_type_orientation);
    for (std::size_t k = 0; k < 3; ++k) i16(218 + 2 * k, t.source_energy_direction[k]);
    i32(224, t.source_measurement_mantissa);
    i16(228, t.source_measurement_exponent);
    i16(230, t.source_measurement_unit);
    put(b + 232, t.unassigned_tail, le);
    // The indices count from 0, and each must leave four bytes within the 240. These go in after
    // the fixed fields, so a setting that points at one of those replaces its bytes.
    coord(s.x_ensemble_bidx, t.x_ensemble);
    coord(s.y_ensemble_bidx, t.y_ensemble);
    if (failed) return std::unexpected(std::move(*failed));
    // Line numbers are 32-bit integers whatever the coordinate format is.
    i32(s.inline_no_bidx, t.inline_no);
    i32(s.crossline_no_bidx, t.crossline_no);
    return out;
}

} // namespace brell_segy_out
