/*
 * Turns the fixed-offset blocks of a SEG-Y file (storage-unit label, binary header, trace headers,
 * text) into structs, encodes the label and binary header back to bytes, and renders label, binary
 * header and settings as JSON. `parse_bin_header` settles the byte order before it reads any field
 * and records it in `BinHeader`; the trace-header parsers take the order from there. Those parsers
 * also use settings as byte offsets and as a divisor, so `check_settings` has to accept the
 * settings first. Codes outside a known range mostly become an Invalid value instead of an error,
 * and each such limit must agree with the position of "Invalid" in the matching name table.
 */
#include "brell_segy_in/convert_headers.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "brell_segy_in/read_data.hpp"
#include "bytes.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_helper/utf8.hpp"

namespace brell_segy_in {

namespace {

using bytes::i16;
using bytes::i32;
using bytes::u16;
using bytes::u32;

// N is deduced from the array, so the bound follows the table when names are added. The sign is
// tested before the cast, since a negative index would turn into a huge size_t; both ends of the
// range fall back to "Invalid".
template <std::size_t N>
std::string_view table_name(const std::string_view (&names)[N], int index) {
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : std::string_view("Invalid");
}

// Unsigned 16-bit codes 0..n-1 kept, anything larger n (the Invalid code).
std::int32_t clamped(std::uint16_t v, std::int32_t n) { return v < n ? v : n; }
// Signed 16-bit codes lo..hi kept, anything else hi.
std::int32_t ranged(std::int16_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi ? v : hi; }

// Indexed by the raw byte: with 256 entries each uint8_t value has one, and lookups need no bounds
// check.
constexpr std::uint8_t kEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x85, 0x09, 0x86, 0x7F, 0x87, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x8F, 0x0A, 0x08, 0x97, 0x18, 0x19, 0x9C, 0x9D, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x92, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0x5B, 0xDE, 0xAE,
    0xAC, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0xDD, 0xA8, 0xAF, 0x5D, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

// A coordinate datum through the coordinate format; it must lie in the
// 32-bit integer range (FloatConversion otherwise).
SegyResult<double> coordinate(const std::uint8_t* p, SampleFormatCode format, bool le) {
    double v = 0;
    switch (format) {
    // An int32 is exact in a double and in range by its type, so this case skips the check below.
    case SampleFormatCode::Int32: return static_cast<double>(i32(p, le));
    case SampleFormatCode::UInt32: v = static_cast<double>(u32(p, le)); break;
    case SampleFormatCode::Float32: v = static_cast<double>(std::bit_cast<float>(u32(p, le))); break;
    case SampleFormatCode::IbmFloat32: v = static_cast<double>(ibm_to_f32(u32(p, le))); break;
    // Settings accepted by `check_settings` do not get here, because it admits the same four
    // formats.
    default: return std::unexpected(SegyError::try_from_slice());
    }
    // Written as a negated "in range" so that NaN, for which both comparisons are false, is
    // refused too. The upper bound is exclusive: 2147483647 passes, while a UInt32 datum of
    // 2147483648 fails.
    if (!(v >= -2147483648.0 && v < 2147483648.0)) return std::unexpected(SegyError::float_conversion(v, format));
    return v;
}

// Splits one running number into a (line, position on line) pair by dividing it by
// `override_dim_x`. With a dimension of 100, number 250 gives (2, 50). The callers test that the
// dimension is set before calling, as it is dereferenced here.
std::pair<std::int32_t, std::int32_t> derived_numbers(const std::uint8_t* b, bool le, const SegySettings& s,
                                                      std::uint64_t position) {
    std::int64_t v = 0;
    switch (s.order_trace_by) {
    // The default order needs nothing from the header: the caller's position is the number. The
    // other orders read a 32-bit header field.
    case OrderTraceBy::Default: v = static_cast<std::int64_t>(position); break;
    case OrderTraceBy::TraceSequenceOnLine: v = i32(b, le); break;
    case OrderTraceBy::TraceSequenceInFile: v = i32(b + 4, le); break;
    case OrderTraceBy::FieldRecordNo: v = i32(b + 8, le); break;
    case OrderTraceBy::TraceNo: v = i32(b + 12, le); break;
    case OrderTraceBy::TraceNoInEnsemble: v = i32(b + 24, le); break;
    }
    const std::int64_t n = *s.override_dim_x;
    // Floor division: a negative number counts down from line -1.
    std::int64_t q = v / n;
    // C++ division truncates toward zero, so a quotient with a remainder and mixed signs is one
    // too high. For v = -1 and n = 100, q goes from 0 to -1 and the second number becomes -1 + 100
    // = 99.
    if ((v % n != 0) && ((v < 0) != (n < 0))) --q;
    // With a positive n the second number lies in 0..n-1, for negative v as well.
    return {static_cast<std::int32_t>(q), static_cast<std::int32_t>(v - q * n)};
}

bool valid_format_code(std::uint16_t code) { return sample_format_from_code(code).has_value(); }

// Cuts the half-open range from..to out of the label, shortened to the bytes present: a 90-byte
// label yields 10 bytes for 80..104 and an empty string for 104..118. Padding and NULs stay in the
// field.
std::string label_field(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    if (from >= b.size()) return {};
    to = std::min(to, b.size());
    return std::string(reinterpret_cast<const char*>(b.data() + from), to - from);
}

} // namespace

std::optional<SampleFormatCode> sample_format_from_code(std::uint32_t code) {
    // 13 and 14 are gaps between the accepted codes; they give nullopt like 0 and anything above
    // 16.
    if ((code >= 1 && code <= 12) || code == 15 || code == 16) return static_cast<SampleFormatCode>(code);
    return std::nullopt;
}

// Indexed by the format code itself. The "Invalid" entries at 0, 13 and 14 are placeholders that
// keep UInt24 at 15 and UInt8 at 16.
std::string_view name(SampleFormatCode f) {
    static constexpr std::string_view names[] = {"Invalid", "IbmFloat32", "Int32",  "Int16",  "FixPoint32", "Float32",
                                                 "Float64", "Int24",      "Int8",   "Int64",  "UInt32",     "UInt16",
                                                 "UInt64",  "Invalid",    "Invalid", "UInt24", "UInt8"};
    return table_name(names, static_cast<int>(f));
}

std::uint32_t bytes_per_datum(SampleFormatCode f) {
    switch (f) {
    case SampleFormatCode::Int16:
    case SampleFormatCode::UInt16: return 2;
    case SampleFormatCode::Float64:
    case SampleFormatCode::Int64:
    case SampleFormatCode::UInt64: return 8;
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24: return 3;
    case SampleFormatCode::Int8:
    case SampleFormatCode::UInt8: return 1;
    // The formats left over are the four-byte ones: IbmFloat32, Int32, FixPoint32, Float32 and
    // UInt32. A new format of another width needs its own case, or it would silently count as four
    // bytes.
    default: return 4;
    }
}

std::string_view name(FixedLengthTraces v) { return v == FixedLengthTraces::Yes ? "Yes" : "No"; }
std::string_view name(SortingCode v) {
    static constexpr std::string_view names[] = {"Other", "Unknown", "AsRec", "CDPEnsemble", "SingleFoldContinuous",
                                                 "HorizontalStack", "CommonSourcePoint", "CommonReceiverPoint",
                                                 "CommonOffsetPoint", "CommonMidPoint", "CommonConversionPoint",
                                                 "Invalid"};
    // The codes start at -1, so the table is shifted by one: -1 reads "Other" at index 0, and 10,
    // the value `parse_bin_header` gives to unknown codes, reads "Invalid" at index 11.
    return table_name(names, static_cast<int>(v) + 1);
}
// "Invalid" stands at index 5, the value that `parse_bin_header` clamps larger codes to. A name
// inserted before it moves that index, and the clamp limit has to move along.
std::string_view name(SweepType v) {
    static constexpr std::string_view names[] = {"Unspecified", "Linear", "Parabolic", "Exponential", "Other", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(TaperType v) {
    static constexpr std::string_view names[] = {"Unspecified", "Linear", "Cosine2", "Other", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
// "No" comes before "Yes" here, the reverse of the binary gain table below, so the two cannot
// share one table.
std::string_view name(CorrelatedTraces v) {
    static constexpr std::string_view names[] = {"Unspecified", "No", "Yes", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(BinaryGainRecovered v) {
    static constexpr std::string_view names[] = {"Unspecified", "Yes", "No", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(AmplitudeRecoveryMethod v) {
    static constexpr std::string_view names[] = {"Unspecified", "None", "SphericalDivergence", "Agc", "Other", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(MeasurementSystem v) {
    static constexpr std::string_view names[] = {"Unspecified", "Meters", "Feet", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(ImpulseSignalPolarity v) {
    static constexpr std::string_view names[] = {"Unspecified", "IncreasePressureMinus", "IncreasePressurePlus",
                                                 "Invalid"};
    return table_name(names, static_cast<int>(v));
}
// Eight sectors follow "Unspecified", which puts "Invalid" at 9, the limit used when the code is
// parsed.
std::string_view name(VibratoryPolarityCode v) {
    static constexpr std::string_view names[] = {"Unspecified", "From338", "From23",  "From68",  "From113",
                                                 "From158",     "From203", "From248", "From293", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(TimeBasisCode v) {
    static constexpr std::string_view names[] = {"Unspecified",    "Local",     "GreenwichGMT", "Other",
                                                 "CoordinatedUTC", "GlobalGPS", "Invalid"};
    return table_name(names, static_cast<int>(v));
}
std::string_view name(TraceIdentificationCode v) {
    static constexpr std::string_view names[] = {
        "Other", "Unknown", "TimeDomainSeismic", "Dead", "Dummy", "TimeBreak", "Uphole", "Sweep", "Timing",
        "Waterbreak", "NearFieldGunSig", "FarFieldGunSig", "SeismicPressureSensor", "MulticomponentVertical",
        "MulticomponentCrossLine", "MulticomponentInLine", "RotatedVertical", "RotatedTransverse", "RotatedRadial",
        "VibratorReactionMass", "VibratorBaseplate", "VibratorEstimatedGroundForce", "VibratorReference",
        "TimeVelocityPairs", "TimeDepthPairs", "DepthVelocityPairs", "DepthDomainSeismic", "GravityPotential",
        "EFVertical", "EFCrossLine", "EFInLine", "RotatedEFVertical", "RotatedEFTransverse", "RotatedEFRadial",
        "MFVertical", "MFCrossLine", "MFInLine", "RotatedMFVertical", "RotatedMFTransverse", "RotatedMFRadial",
        "RotatedSensorPitch", "RotatedSensorRoll", "RotatedSensorYaw", "Invalid"};
    // Shifted by one because the codes begin at -1: code 1 reads "TimeDomainSeismic" at index 2,
    // and 42, which stands for unknown codes, reads "Invalid" at index 43.
    return table_name(names, static_cast<int>(v) + 1);
}
std::string_view name(OrderTraceBy v) {
    static constexpr std::string_view names[] = {"Invalid", "Default", "TraceSequenceOnLine", "TraceSequenceInFile",
                                                 "FieldRecordNo", "TraceNo", "TraceNoInEnsemble"};
    return table_name(names, static_cast<int>(v));
}

// Establishes what the parsers rely on without testing it again: offsets that stay inside the
// trace header, a positive divisor, a decodable coordinate format and a known order. The first
// violation is returned and the rest go unexamined.
SegyResult<void> check_settings(const SegySettings& s) {
    const std::pair<std::string_view, std::uint32_t> indices[] = {{"inline_no_bidx", s.inline_no_bidx},
                                                                  {"crossline_no_bidx", s.crossline_no_bidx},
                                                                  {"x_ensemble_bidx", s.x_ensemble_bidx},
                                                                  {"y_ensemble_bidx", s.y_ensemble_bidx}};
    for (const auto& [field, value] : indices) {
        // 236 is 240 - 4: a read there covers bytes 236 to 239, the last of the header, while 237
        // would need byte 240. The values are unsigned, so there is no lower bound to test.
        if (value > 236) {
            return std::unexpected(SegyError::settings(fmt::format("`{}` {} leaves no room for 4 bytes in the "
                                                                   "240-byte trace header",
                                                                   field, value)));
        }
    }
    // The number of samples kept is (count + step - 1) / step, so a step of 0 would divide by
    // zero.
    if (s.step_by < 1) return std::unexpected(SegyError::settings("`step_by` must be at least 1"));
    const std::pair<std::string_view, std::optional<std::int32_t>> dims[] = {
        {"override_dim_x", s.override_dim_x}, {"override_dim_y", s.override_dim_y}, {"override_dim_z", s.override_dim_z}};
    for (const auto& [field, value] : dims) {
        // An unset dimension passes. A set one has to be at least 1, because `derived_numbers`
        // divides by `override_dim_x` and its remainders fall in 0..n-1 only for a positive n.
        if (value && *value < 1) return std::unexpected(SegyError::settings(fmt::format("`{}` must be positive", field)));
    }
    if (s.override_coordinate_format) {
        // These are the formats `coordinate` can decode; one added here needs a case there as
        // well, or each trace header would fail to parse.
        switch (*s.override_coordinate_format) {
        case SampleFormatCode::IbmFloat32:
        case SampleFormatCode::Int32:
        case SampleFormatCode::Float32:
        case SampleFormatCode::UInt32: break;
        default:
            return std::unexpected(SegyError::settings(
                fmt::format("Coordinate format must be 4-byte. {} is not", name(*s.override_coordinate_format))));
        }
    }
    // An enum can hold a number that names no enumerator. `derived_numbers` has no default case,
    // so such an order would give each trace the number 0.
    if (s.order_trace_by < OrderTraceBy::Default || s.order_trace_by > OrderTraceBy::TraceNoInEnsemble) {
        return std::unexpected(SegyError::settings("`order_trace_by` is not an order"));
    }
    return {};
}

// Tries three sources in turn: a forced little-endian setting, the byte-order mark at offset 96,
// then the plausibility of the sample format code. `contradiction` may be null; otherwise it ends
// up true only when the format code overruled the mark.
bool decide_little_endian(std::span<const std::uint8_t, 400> b, const SegySettings& s, bool* contradiction) {
    // Cleared before any return, so the caller reads a defined value on the early exits too.
    if (contradiction) *contradiction = false;
    // The two override values act differently: true settles the order here, while false still lets
    // the mark speak and merely switches off the format code test further down.
    if (s.override_to_le && *s.override_to_le) return true;
    const std::uint8_t* mark = b.data() + 96;
    // This is 0x01020304 as a little-endian writer stores it, lowest byte first. Any other
    // content, zeros from a file without a mark included, counts as big-endian.
    bool le = mark[0] == 4 && mark[1] == 3 && mark[2] == 2 && mark[3] == 1;
    if (s.override_to_le) return le;
    // The code is read in both orders, and at most one can be valid: a valid code is no larger
    // than 16, so its swapped form is at least 256.
    const bool here = valid_format_code(u16(b.data() + 24, le));
    const bool other = valid_format_code(u16(b.data() + 24, !le));
    // Flips only on clear evidence. Format bytes 05 00 without a mark read 1280 big-endian and 5
    // little-endian, so the file is taken as little-endian. When neither order gives a valid code
    // the mark's answer stands.
    if (!here && other) {
        le = !le;
        if (contradiction) *contradiction = true;
    }
    return le;
}

// Reads the 400-byte binary header. Structural problems (wrong size, unknown sample format, a bad
// fixed-length flag, additional trace headers) are errors; unknown descriptive codes are mapped to
// Invalid so that they do not stop a file from opening.
SegyResult<BinHeader> parse_bin_header(std::span<const std::uint8_t> block, const SegySettings& s,
                                       bool* contradiction) {
    // The exact size is a precondition of `first<400>()` and of the fixed-offset reads below, none
    // of which checks bounds.
    if (block.size() != 400) return std::unexpected(SegyError::bin_header_length(block.size()));
    const std::uint8_t* b = block.data();
    BinHeader h;
    // Must come before the first field, as each multi-byte read but the revision depends on it.
    const bool le = decide_little_endian(block.first<400>(), s, contradiction);
    h.binary_flag_direction_is_le = le;
    // With an override the code in the file is not examined, so a file whose format code is
    // unknown can still be read.
    if (s.override_trace_format) {
        h.sample_format_code = *s.override_trace_format;
    } else {
        const std::uint16_t code = u16(b + 24, le);
        auto f = sample_format_from_code(code);
        if (!f) return std::unexpected(SegyError::parse_enum("SampleFormatCode", code));
        h.sample_format_code = *f;
    }
    h.job_id = i32(b, le);
    h.line_number = i32(b + 4, le);
    h.reel_number = i32(b + 8, le);
    h.no_traces = u16(b + 12, le);
    h.no_aux_traces = u16(b + 14, le);
    h.sample_interval = u16(b + 16, le);
    h.sample_interval_original = u16(b + 18, le);
    h.no_samples = u16(b + 20, le);
    h.no_samples_original = u16(b + 22, le);
    h.ensemble_fold = u16(b + 26, le);
    // Codes outside -1..9 end up as 10, which prints as "Invalid": a stored 57 becomes 10. The
    // field is read as signed so that -1 survives.
    h.sorting_code = static_cast<SortingCode>(ranged(i16(b + 28, le), -1, 10));
    h.vertical_sum = u16(b + 30, le);
    h.sweep_frequency_start = u16(b + 32, le);
    h.sweep_frequency_end = u16(b + 34, le);
    h.sweep_length = u16(b + 36, le);
    // Codes 0 to 4 are kept and the rest become 5, the "Invalid" entry of the name table. The
    // other clamped fields work the same way with their own limits.
    h.sweep_type = static_cast<SweepType>(clamped(u16(b + 38, le), 5));
    h.sweep_channel_trace_no = u16(b + 40, le);
    h.sweep_taper_at_start = u16(b + 42, le);
    h.sweep_taper_at_end = u16(b + 44, le);
    h.taper_type = static_cast<TaperType>(clamped(u16(b + 46, le), 4));
    h.correlated_traces = static_cast<CorrelatedTraces>(clamped(u16(b + 48, le), 3));
    h.binary_gain_recovered = static_cast<BinaryGainRecovered>(clamped(u16(b + 50, le), 3));
    h.amplitude_recovery_method = static_cast<AmplitudeRecoveryMethod>(clamped(u16(b + 52, le), 5));
    h.measurement_system = s.override_coordinate_units
                               ? *s.override_coordinate_units
                               : static_cast<MeasurementSystem>(clamped(u16(b + 54, le), 3));
    h.impulse_signal_polarity = static_cast<ImpulseSignalPolarity>(clamped(u16(b + 56, le), 3));
    h.vibratory_polarity_code = static_cast<VibratoryPolarityCode>(clamped(u16(b + 58, le), 9));
    // Assembled high byte first whatever the file's byte order: 01 00 is 0x0100 in a little-endian
    // file as well. `encode_bin_header` writes it the same way.
    h.segy_revision_number = static_cast<std::uint16_t>(b[300] << 8 | b[301]);
    const std::uint16_t flag = u16(b + 302, le);
    // Revision 0 leaves these bytes unassigned: only revision 1 and later
    // state the flag.
    if (h.major_revision() >= 1) {
        // Unlike the descriptive codes, this flag is not clamped: from revision 1 on a value above
        // 1 is an error, and the cast below sees 0 or 1.
        if (flag > 1) return std::unexpected(SegyError::parse_enum("FixedLengthTraces", flag));
        h.fixed_length_trace_flag = static_cast<FixedLengthTraces>(flag);
    }
    h.extended_header_count = i16(b + 304, le);
    if (h.major_revision() >= 2) {
        // A trace is taken to be one 240-byte header directly followed by its samples. Additional
        // headers would shift the sample positions, so the file is refused instead of read at
        // wrong offsets.
        if (u32(b + 306, le) != 0) {
            return std::unexpected(SegyError::unsupported("SEG-Y files with additional trace headers are not supported"));
        }
        // The 32-bit count can hold what the 16-bit field cannot, such as 100000. It has to run
        // after `no_samples` was read from offset 20, which it replaces; zero means not given and
        // keeps the 16-bit value.
        if (const std::uint32_t n = u32(b + 68, le); n != 0) h.no_samples = n;
        // Loaded as an integer so that the bytes are swapped before they are interpreted as a
        // double.
        h.sample_interval_exact = std::bit_cast<double>(bytes::load<std::uint64_t>(b + 72, le));
    }
    h.time_basis_code = static_cast<TimeBasisCode>(clamped(u16(b + 310, le), 6));
    return h;
}

// Gets the inline and crossline numbers without decoding the rest of the header. It makes the same
// choice as `parse_trace_header`, and the two must stay in step, or a trace's index entry would
// disagree with its full header.
SegyResult<std::pair<std::int32_t, std::int32_t>> parse_line_numbers(std::span<const std::uint8_t> block,
                                                                     const BinHeader& bin, const SegySettings& s,
                                                                     std::uint64_t position) {
    if (block.size() != 240) return std::unexpected(SegyError::trace_header_length(block.size()));
    const bool le = bin.binary_flag_direction_is_le;
    // The dimension override takes precedence: the inline and crossline offsets are then ignored
    // and the numbers come from dividing the running number.
    if (s.override_dim_x) return derived_numbers(block.data(), le, s, position);
    return std::pair{i32(block.data() + s.inline_no_bidx, le), i32(block.data() + s.crossline_no_bidx, le)};
}

// Decodes a whole 240-byte trace header in the byte order found for the file. `position` matters
// only when `override_dim_x` is set with the default order. A single coordinate that does not fit
// fails the whole header.
SegyResult<TraceHeader> parse_trace_header(std::span<const std::uint8_t> block, const BinHeader& bin,
                                           const SegySettings& s, std::uint64_t position) {
    if (block.size() != 240) return std::unexpected(SegyError::trace_header_length(block.size()));
    const std::uint8_t* b = block.data();
    const bool le = bin.binary_flag_direction_is_le;
    // Governs the offset, elevation, depth, position and ensemble coordinates alike. Under the
    // default Int32 a conversion cannot fail; the other formats can yield values outside the
    // 32-bit integer range.
    const SampleFormatCode cf = s.override_coordinate_format.value_or(SampleFormatCode::Int32);
    TraceHeader t;
    t.coordinate_scalar = s.override_coordinate_scaling ? *s.override_coordinate_scaling : i16(b + 70, le);
    t.trace_sequence_on_line = i32(b, le);
    t.trace_sequence_in_file = i32(b + 4, le);
    t.field_record_no = i32(b + 8, le);
    t.trace_no = i32(b + 12, le);
    t.energy_source_point_no = i32(b + 16, le);
    t.ensemble_no = i32(b + 20, le);
    t.trace_no_in_ensemble = i32(b + 24, le);
    // Codes outside -1..41 become 42, which prints as "Invalid". An override replaces the code of
    // each trace parsed with these settings.
    t.trace_identification_code = s.override_trace_id_code
                                      ? *s.override_trace_id_code
                                      : static_cast<TraceIdentificationCode>(ranged(i16(b + 28, le), -1, 42));
    t.no_vertically_summed = i16(b + 30, le);
    t.no_horizontally_stacked = i16(b + 32, le);
    t.data_use = clamped(u16(b + 34, le), 3);
    if (s.override_dim_x) {
        std::tie(t.inline_no, t.crossline_no) = derived_numbers(b, le, s, position);
    } else {
        t.inline_no = i32(b + s.inline_no_bidx, le);
        t.crossline_no = i32(b + s.crossline_no_bidx, le);
    }
    // The order of the pointers is the order in the file: eight 4-byte values from byte 36, the
    // last at 64, ending where the elevation scalar starts. Swapping two entries would silently
    // exchange their fields.
    double* coords[] = {&t.source_receiver_offset, &t.receiver_group_elevation, &t.surface_elevation_at_source,
                        &t.source_depth, &t.datum_elevation_at_receiver, &t.datum_elevation_at_source,
                        &t.water_depth_at_source, &t.water_depth_at_group};
    for (std::size_t k = 0; k < 8; ++k) {
        auto v = coordinate(b + 36 + 4 * k, cf, le);
        if (!v) return std::unexpected(std::move(v.error()));
        *coords[k] = *v;
    }
    t.elevation_scalar = i16(b + 68, le);
    // Four more 4-byte values, at 72, 76, 80 and 84; the units code follows at 88.
    double* xy[] = {&t.source_x, &t.source_y, &t.group_x, &t.group_y};
    for (std::size_t k = 0; k < 4; ++k) {
        auto v = coordinate(b + 72 + 4 * k, cf, le);
        if (!v) return std::unexpected(std::move(v.error()));
        *xy[k] = *v;
    }
    t.coordinate_units = clamped(u16(b + 88, le), 5);
    // Twelve consecutive 16-bit values from byte 90, the last at 112. The loop bound has to match
    // the number of pointers, since nothing else ties them together.
    std::int16_t* times[] = {&t.weathering_velocity, &t.subweathering_velocity, &t.uphole_time_at_source,
                             &t.uphole_time_at_group, &t.source_static_correction, &t.group_static_correction,
                             &t.total_static_applied, &t.lag_time_a, &t.lag_time_b, &t.delay_recording_time,
                             &t.mute_time_start, &t.mute_time_end};
    for (std::size_t k = 0; k < 12; ++k) *times[k] = i16(b + 90 + 2 * k, le);
    t.no_samples_in_trace = u16(b + 114, le);
    t.trace_sample_interval = u16(b + 116, le);
    t.gain_type = clamped(u16(b + 118, le), 4);
    t.instrument_gain_constant = i16(b + 120, le);
    t.instrument_initial_gain = i16(b + 122, le);
    t.correlated = clamped(u16(b + 124, le), 3);
    t.sweep_frequency_start = i16(b + 126, le);
    t.sweep_frequency_end = i16(b + 128, le);
    t.sweep_length = i16(b + 130, le);
    t.sweep_type = clamped(u16(b + 132, le), 5);
    t.sweep_taper_at_start = i16(b + 134, le);
    t.sweep_taper_at_end = i16(b + 136, le);
    t.taper_type = clamped(u16(b + 138, le), 4);
    // Thirteen 16-bit values from byte 140 to the one at 164: filter settings first, then the
    // recording time, up to the time basis code at 166.
    std::int16_t* filters[] = {&t.alias_filter_frequency, &t.alias_filter_slope, &t.notch_filter_frequency,
                               &t.notch_filter_slope, &t.low_cut_frequency, &t.high_cut_frequency,
                               &t.low_cut_slope, &t.high_cut_slope, &t.year_recorded, &t.day_of_year,
                               &t.hour_of_day, &t.minute_of_hour, &t.second_of_minute};
    for (std::size_t k = 0; k < 13; ++k) *filters[k] = i16(b + 140 + 2 * k, le);
    t.time_basis_code = clamped(u16(b + 166, le), 6);
    // Five 16-bit values, at 168 to 176, just before the over-travel code at 178.
    std::int16_t* groups[] = {&t.trace_weighting_factor, &t.geophone_group_no_roll_switch,
                              &t.geophone_group_no_first_trace, &t.geophone_group_no_last_trace, &t.gap_size};
    for (std::size_t k = 0; k < 5; ++k) *groups[k] = i16(b + 168 + 2 * k, le);
    t.over_travel = clamped(u16(b + 178, le), 3);
    // These offsets come from the settings, not from a fixed layout, so they may overlap fields
    // read above. `check_settings` has made sure that four bytes fit.
    auto x = coordinate(b + s.x_ensemble_bidx, cf, le);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = coordinate(b + s.y_ensemble_bidx, cf, le);
    if (!y) return std::unexpected(std::move(y.error()));
    t.x_ensemble = *x;
    t.y_ensemble = *y;
    t.shotpoint_no = i32(b + 196, le);
    t.shotpoint_scalar = i16(b + 200, le);
    t.trace_value_measurement_unit = ranged(i16(b + 202, le), -1, 10);
    t.transduction_constant_mantissa = i32(b + 204, le);
    t.transduction_constant_exponent = i16(b + 208, le);
    t.transduction_units = ranged(i16(b + 210, le), -1, 10);
    t.device_trace_identifier = i16(b + 212, le);
    t.time_scalar = i16(b + 214, le);
    t.source_type_orientation = clamped(u16(b + 216, le), 10);
    for (std::size_t k = 0; k < 3; ++k) t.source_energy_direction[k] = i16(b + 218 + 2 * k, le);
    t.source_measurement_mantissa = i32(b + 224, le);
    t.source_measurement_exponent = i16(b + 228, le);
    t.source_measurement_unit = ranged(i16(b + 230, le), -1, 8);
    // The last eight bytes, 232 to 239, kept as one integer in the file's byte order.
    t.unassigned_tail = bytes::load<std::uint64_t>(b + 232, le);
    return t;
}

// 29 bytes are enough because the block size, the one field that is interpreted, ends there. With
// a shorter span than the full label, the later text fields come out cut or empty.
SegyResult<TapeLabel> parse_tape_label(std::span<const std::uint8_t> b) {
    if (b.size() < 29) return std::unexpected(SegyError::invalid_header("storage-unit label shorter than 29 bytes"));
    // The block size: decimal digits, blanks around them accepted.
    std::string_view digits(reinterpret_cast<const char*>(b.data() + 19), 10);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\0')) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\0')) digits.remove_suffix(1);
    // from_chars does not accept a leading plus, so one is dropped here: "+8192" reads as 8192. A
    // minus stays and is refused as an invalid digit, the target being unsigned.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t size = 0;
    // A field of blanks or NULs alone is not an error; it leaves the size at 0.
    if (!digits.empty()) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        // Told apart from bad digits: "4294967296" consists of digits but exceeds 32 bits by one.
        if (ec == std::errc::result_out_of_range) {
            return std::unexpected(SegyError::invalid_header("number too large to fit in target type"));
        }
        // from_chars stops at the first character it cannot use and still reports success, so the
        // end has to be compared as well: "81 92" would otherwise pass as 81.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            return std::unexpected(SegyError::invalid_header("invalid digit found in string"));
        }
    }
    TapeLabel l;
    l.storage_unit_seq_no = label_field(b, 0, 4);
    l.segy_revision_no = label_field(b, 4, 9);
    l.storage_unit_structure = label_field(b, 9, 15);
    l.binding_number = label_field(b, 15, 19);
    l.max_block_size = size;
    l.producing_organisation_code = label_field(b, 29, 39);
    l.creation_date = label_field(b, 39, 50);
    l.serial_number = label_field(b, 50, 62);
    // The gap before this field is intended by the offsets: bytes 62 to 67 are read into no field,
    // and `encode_tape_label` leaves them zero.
    l.external_label = label_field(b, 68, 80);
    l.recording_entity = label_field(b, 80, 104);
    l.extra = label_field(b, 104, 118);
    return l;
}

// Writes the fields at the offsets where `parse_bin_header` reads them, in the byte order the
// header itself names. The block starts zeroed, so positions not written here stay zero.
std::array<std::uint8_t, 400> encode_bin_header(const BinHeader& h) {
    std::array<std::uint8_t, 400> out{};
    std::uint8_t* b = out.data();
    const bool le = h.binary_flag_direction_is_le;
    // One path for counts and for enums with negative codes: the cast keeps the low 16 bits, so -1
    // is stored as 0xFFFF and reads back as -1 through `i16`.
    auto put16 = [&](std::size_t at, std::int64_t v) { bytes::store(b + at, static_cast<std::uint16_t>(v), le); };
    bytes::store(b, h.job_id, le);
    bytes::store(b + 4, h.line_number, le);
    bytes::store(b + 8, h.reel_number, le);
    put16(12, h.no_traces);
    put16(14, h.no_aux_traces);
    put16(16, h.sample_interval);
    put16(18, h.sample_interval_original);
    // A count over 65535 is written as 0, not truncated: the low bits of 100000 would read as a
    // plausible 34464.
    put16(20, h.no_samples > 0xFFFF ? 0 : h.no_samples);
    put16(22, h.no_samples_original);
    put16(24, static_cast<std::int64_t>(h.sample_format_code));
    put16(26, h.ensemble_fold);
    put16(28, static_cast<std::int64_t>(h.sorting_code));
    put16(30, h.vertical_sum);
    put16(32, h.sweep_frequency_start);
    put16(34, h.sweep_frequency_end);
    put16(36, h.sweep_length);
    put16(38, static_cast<std::int64_t>(h.sweep_type));
    put16(40, h.sweep_channel_trace_no);
    put16(42, h.sweep_taper_at_start);
    put16(44, h.sweep_taper_at_end);
    put16(46, static_cast<std::int64_t>(h.taper_type));
    put16(48, static_cast<std::int64_t>(h.correlated_traces));
    put16(50, static_cast<std::int64_t>(h.binary_gain_recovered));
    put16(52, static_cast<std::int64_t>(h.amplitude_recovery_method));
    put16(54, static_cast<std::int64_t>(h.measurement_system));
    put16(56, static_cast<std::int64_t>(h.impulse_signal_polarity));
    put16(58, static_cast<std::int64_t>(h.vibratory_polarity_code));
    // The parser looks at these offsets only from revision 2 on, so earlier revisions leave them
    // zero.
    if (h.major_revision() >= 2) {
        // Written only when the 16-bit field cannot hold the count. The zero left otherwise tells
        // the parser to use the 16-bit value.
        if (h.no_samples > 0xFFFF) bytes::store(b + 68, h.no_samples, le);
        bytes::store(b + 72, std::bit_cast<std::uint64_t>(h.sample_interval_exact), le);
    }
    // Stored in the header's own order, so a little-endian header gets 04 03 02 01, the very bytes
    // `decide_little_endian` looks for.
    bytes::store(b + 96, std::uint32_t{0x01020304}, le);
    // High byte first even in a little-endian header, as the parser expects; `put16` would swap
    // the two.
    b[300] = static_cast<std::uint8_t>(h.segy_revision_number >> 8);
    b[301] = static_cast<std::uint8_t>(h.segy_revision_number & 0xFF);
    put16(302, static_cast<std::int64_t>(h.fixed_length_trace_flag));
    put16(304, h.extended_header_count);
    put16(310, static_cast<std::int64_t>(h.time_basis_code));
    return out;
}

// Places the fields at the offsets `parse_tape_label` reads. Bytes that no field covers remain
// NUL.
std::array<std::uint8_t, 128> encode_tape_label(const TapeLabel& l) {
    std::array<std::uint8_t, 128> out{};
    auto put = [&](const std::string& text, std::size_t from, std::size_t to) {
        // Longer text is cut to its slot, so it cannot run into the next field; shorter text
        // leaves NULs behind it, which `label_text` removes for display.
        std::memcpy(out.data() + from, text.data(), std::min(text.size(), to - from));
    };
    put(l.storage_unit_seq_no, 0, 4);
    put(l.segy_revision_no, 4, 9);
    put(l.storage_unit_structure, 9, 15);
    put(l.binding_number, 15, 19);
    // Padded with zeros to the ten bytes of the slot: 8192 becomes 0000008192, which parses back
    // to 8192.
    put(fmt::format("{:010}", l.max_block_size), 19, 29);
    put(l.producing_organisation_code, 29, 39);
    put(l.creation_date, 39, 50);
    put(l.serial_number, 50, 62);
    put(l.external_label, 68, 80);
    put(l.recording_entity, 80, 104);
    put(l.extra, 104, 118);
    return out;
}

std::uint8_t ebcdic_to_latin1(std::uint8_t b) { return kEbcdic[b]; }

// Judges the encoding from the block as a whole, then converts it as a whole. One byte that is not
// printable ASCII, CR, LF or NUL selects EBCDIC; the letters and digits of EBCDIC lie above 126,
// so ordinary text in it is recognised. An accented character or a tab in an otherwise ASCII block
// also selects it.
std::string decode_text_block(std::span<const std::uint8_t> block) {
    bool ascii = true;
    for (const std::uint8_t c : block) {
        if (!((c >= 32 && c <= 126) || c == '\r' || c == '\n' || c == 0)) {
            ascii = false;
            break;
        }
    }
    std::string text(reinterpret_cast<const char*>(block.data()), block.size());
    if (!ascii) {
        // The cast to uint8_t comes first because char may be signed, and a byte above 127 would
        // then index before the table.
        for (auto& c : text) c = static_cast<char>(kEbcdic[static_cast<std::uint8_t>(c)]);
    }
    // The cut follows the conversion, so it acts on the decoded text. A block that starts with NUL
    // gives an empty string.
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return tev_helper::utf8_lossy(text);
}

// ---------------------------------------------------------------- JSON

namespace {

// Builds one flat JSON object in call order. Each member is a call to `key` followed by exactly
// one value; the helpers pair the two, and code that calls `key` directly has to append the value
// itself.
struct Json {
    std::string out;
    bool first = true;
    void key(std::string_view k) {
        // The first key opens the object and later ones put a comma before themselves, so no
        // trailing comma has to be removed at the end.
        out.push_back(first ? '{' : ',');
        first = false;
        tev_helper::append_json_string(out, k);
        out.push_back(':');
    }
    void text(std::string_view k, std::string_view v) {
        key(k);
        tev_helper::append_json_string(out, v);
    }
    void integer(std::string_view k, std::int64_t v) {
        key(k);
        tev_helper::append_json_signed(out, v);
    }
    void null(std::string_view k) {
        key(k);
        out += "null";
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out += v ? "true" : "false";
    }
    // Appends a bare value, for array elements or after an explicit `key`.
    void number(double v) { tev_helper::append_json_number(out, v); }
    void triple(std::string_view k, const std::optional<Vec3>& v) {
        // Absent values are written as null, so the key is present either way.
        if (!v) return null(k);
        key(k);
        out.push_back('[');
        for (std::size_t i = 0; i < 3; ++i) {
            if (i) out.push_back(',');
            number((*v)[i]);
        }
        out.push_back(']');
    }
    template <typename E>
    void optional_name(std::string_view k, const std::optional<E>& v) {
        if (!v) return null(k);
        // The overload of `name` is picked by the enum type, so an enum without one fails to
        // compile here.
        text(k, name(*v));
    }
    template <typename I>
    void optional_integer(std::string_view k, const std::optional<I>& v) {
        if (!v) return null(k);
        integer(k, *v);
    }
    void pair(std::string_view k, const std::optional<MinMax>& v) {
        if (!v) return null(k);
        key(k);
        out.push_back('[');
        tev_helper::append_json_signed(out, v->first);
        out.push_back(',');
        tev_helper::append_json_signed(out, v->second);
        out.push_back(']');
    }
    // Callable on an rvalue only, because it moves the text out and the builder is spent
    // afterwards. With no keys written it adds the opening brace itself and returns {}.
    std::string done() && {
        if (first) out.push_back('{');
        out.push_back('}');
        return std::move(out);
    }
};

// Cuts a raw label field at its first NUL, the padding `encode_tape_label` leaves after short
// text. Blanks are kept.
std::string label_text(const std::string& field) {
    const auto nul = field.find('\0');
    return tev_helper::utf8_lossy(nul == std::string::npos ? field : field.substr(0, nul));
}

} // namespace

// Codes appear by name, so an unknown one shows as "Invalid" and its stored number is not
// recoverable from the JSON. The keys are text that consumers match on; renaming a struct field
// does not change them.
std::string bin_header_to_json(const BinHeader& h) {
    Json j;
    j.integer("job_id", h.job_id);
    j.integer("line_number", h.line_number);
    j.integer("reel_number", h.reel_number);
    j.integer("no_traces", h.no_traces);
    j.integer("no_aux_traces", h.no_aux_traces);
    j.integer("sample_interval", h.sample_interval);
    j.integer("sample_interval_original", h.sample_interval_original);
    j.integer("no_samples", h.no_samples);
    j.integer("no_samples_original", h.no_samples_original);
    j.text("sample_format_code", name(h.sample_format_code));
    j.integer("ensemble_fold", h.ensemble_fold);
    j.text("sorting_code", name(h.sorting_code));
    j.integer("vertical_sum", h.vertical_sum);
    j.integer("sweep_frequency_start", h.sweep_frequency_start);
    j.integer("sweep_frequency_end", h.sweep_frequency_end);
    j.integer("sweep_length", h.sweep_length);
    j.text("sweep_type", name(h.sweep_type));
    j.integer("sweep_channel_trace_no", h.sweep_channel_trace_no);
    j.integer("sweep_taper_at_start", h.sweep_taper_at_start);
    j.integer("sweep_taper_at_end", h.sweep_taper_at_end);
    j.text("taper_type", name(h.taper_type));
    j.text("correlated_traces", name(h.correlated_traces));
    j.text("binary_gain_recovered", name(h.binary_gain_recovered));
    j.text("amplitude_recovery_method", name(h.amplitude_recovery_method));
    j.text("measurement_system", name(h.measurement_system));
    j.text("impulse_signal_polarity", name(h.impulse_signal_polarity));
    j.text("vibratory_polarity_code", name(h.vibratory_polarity_code));
    j.integer("segy_revision_number", h.segy_revision_number);
    j.text("fixed_length_trace_flag", name(h.fixed_length_trace_flag));
    j.integer("extended_header_count", h.extended_header_count);
    j.text("time_basis_code", name(h.time_basis_code));
    j.boolean("binary_flag_direction_is_le", h.binary_flag_direction_is_le);
    return std::move(j).done();
}

// The text fields go through `label_text`, as they are stored raw; the block size is already a
// number.
std::string tape_label_to_json(const TapeLabel& l) {
    Json j;
    j.text("storage_unit_seq_no", label_text(l.storage_unit_seq_no));
    j.text("segy_revision_no", label_text(l.segy_revision_no));
    j.text("storage_unit_structure", label_text(l.storage_unit_structure));
    j.text("binding_number", label_text(l.binding_number));
    j.integer("max_block_size", l.max_block_size);
    j.text("producing_organisation_code", label_text(l.producing_organisation_code));
    j.text("creation_date", label_text(l.creation_date));
    j.text("serial_number", label_text(l.serial_number));
    j.text("external_label", label_text(l.external_label));
    j.text("recording_entity", label_text(l.recording_entity));
    j.text("extra", label_text(l.extra));
    return std::move(j).done();
}

// Writes unset options as null instead of leaving them out, so a consumer can tell "not
// overridden" from a key it does not know.
std::string settings_to_json(const SegySettings& s) {
    Json j;
    j.text("order_trace_by", name(s.order_trace_by));
    // Tests whether the option is set, not its value: an override of false is written as false and
    // stays distinct from null.
    if (s.override_to_le) {
        j.boolean("override_to_le", *s.override_to_le);
    } else {
        j.null("override_to_le");
    }
    j.optional_name("override_trace_format", s.override_trace_format);
    j.optional_name("override_coordinate_format", s.override_coordinate_format);
    j.optional_name("override_trace_id_code", s.override_trace_id_code);
    j.optional_name("override_trace_depth_units", s.override_trace_depth_units);
    j.optional_name("override_coordinate_units", s.override_coordinate_units);
    j.optional_integer("override_coordinate_scaling", s.override_coordinate_scaling);
    j.integer("inline_no_bidx", s.inline_no_bidx);
    j.integer("crossline_no_bidx", s.crossline_no_bidx);
    j.integer("x_ensemble_bidx", s.x_ensemble_bidx);
    j.integer("y_ensemble_bidx", s.y_ensemble_bidx);
    j.integer("step_by", s.step_by);
    j.pair("inline_min_max", s.inline_min_max);
    j.pair("crossline_min_max", s.crossline_min_max);
    j.triple("origin", s.origin);
    j.optional_integer("override_dim_x", s.override_dim_x);
    j.optional_integer("override_dim_y", s.override_dim_y);
    j.optional_integer("override_dim_z", s.override_dim_z);
    j.triple("override_u", s.override_u);
    j.triple("override_v", s.override_v);
    // Written by hand because the optional helpers cover names and integers, while this value is a
    // double: `key` first, then the bare number.
    if (s.override_sample_interval) {
        j.key("override_sample_interval");
        j.number(*s.override_sample_interval);
    } else {
        j.null("override_sample_interval");
    }
    return std::move(j).done();
}

} // namespace brell_segy_in
