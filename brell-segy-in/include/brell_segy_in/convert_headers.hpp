#pragma once

// The fixed-size header blocks of a SEG-Y file as typed records and back:
// the 400-byte binary file header, the 240-byte trace header and the
// optional 128-byte storage-unit label, the enumerations they carry, the
// reader settings, the textual-header decoding and the JSON texts under
// which readers keep the headers with a geometry.
//
// Layout: SEG-Y revision 1 positions, with what revision 2 adds read where
// the file says revision 2 or later. The byte-order mark at 3297-3300 holds
// 16909060 in the file's own order (01 02 03 04 in a big-endian file).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brell_segy_in/segy_error.hpp"

namespace brell_segy_in {

enum class SampleFormatCode : std::uint16_t {
    IbmFloat32 = 1,
    Int32 = 2,
    Int16 = 3,
    FixPoint32 = 4,
    Float32 = 5,
    Float64 = 6,
    Int24 = 7,
    Int8 = 8,
    Int64 = 9,
    UInt32 = 10,
    UInt16 = 11,
    UInt64 = 12,
    UInt24 = 15,
    UInt8 = 16,
};
// A SEG-Y format code (1-12, 15, 16), or nothing.
std::optional<SampleFormatCode> sample_format_from_code(std::uint32_t code);
std::string_view name(SampleFormatCode f);
// Bytes per sample.
std::uint32_t bytes_per_datum(SampleFormatCode f);

enum class FixedLengthTraces : std::uint8_t { No = 0, Yes = 1 };
enum class SortingCode : std::int8_t {
    Other = -1, Unknown = 0, AsRec = 1, CDPEnsemble = 2, SingleFoldContinuous = 3, HorizontalStack = 4,
    CommonSourcePoint = 5, CommonReceiverPoint = 6, CommonOffsetPoint = 7, CommonMidPoint = 8,
    CommonConversionPoint = 9, Invalid = 10,
};
enum class SweepType : std::uint8_t { Unspecified = 0, Linear = 1, Parabolic = 2, Exponential = 3, Other = 4, Invalid = 5 };
enum class TaperType : std::uint8_t { Unspecified = 0, Linear = 1, Cosine2 = 2, Other = 3, Invalid = 4 };
enum class CorrelatedTraces : std::uint8_t { Unspecified = 0, No = 1, Yes = 2, Invalid = 3 };
enum class BinaryGainRecovered : std::uint8_t { Unspecified = 0, Yes = 1, No = 2, Invalid = 3 };
enum class AmplitudeRecoveryMethod : std::uint8_t {
    Unspecified = 0, None = 1, SphericalDivergence = 2, Agc = 3, Other = 4, Invalid = 5,
};
enum class MeasurementSystem : std::uint8_t { Unspecified = 0, Meters = 1, Feet = 2, Invalid = 3 };
enum class ImpulseSignalPolarity : std::uint8_t {
    Unspecified = 0, IncreasePressureMinus = 1, IncreasePressurePlus = 2, Invalid = 3,
};
enum class VibratoryPolarityCode : std::uint8_t {
    Unspecified = 0, From338 = 1, From23 = 2, From68 = 3, From113 = 4, From158 = 5, From203 = 6, From248 = 7,
    From293 = 8, Invalid = 9,
};
enum class TimeBasisCode : std::uint8_t {
    Unspecified = 0, Local = 1, GreenwichGMT = 2, Other = 3, CoordinatedUTC = 4, GlobalGPS = 5, Invalid = 6,
};
// The trace identification codes -1 to 41; 42 is Invalid. Names: `name`.
enum class TraceIdentificationCode : std::int8_t {
    Other = -1, Unknown = 0, TimeDomainSeismic = 1, Dead = 2, Dummy = 3, TimeBreak = 4, Uphole = 5, Sweep = 6,
    Timing = 7, Waterbreak = 8, NearFieldGunSig = 9, FarFieldGunSig = 10, SeismicPressureSensor = 11,
    MulticomponentVertical = 12, MulticomponentCrossLine = 13, MulticomponentInLine = 14, RotatedVertical = 15,
    RotatedTransverse = 16, RotatedRadial = 17, VibratorReactionMass = 18, VibratorBaseplate = 19,
    VibratorEstimatedGroundForce = 20, VibratorReference = 21, TimeVelocityPairs = 22, TimeDepthPairs = 23,
    DepthVelocityPairs = 24, DepthDomainSeismic = 25, GravityPotential = 26, EFVertical = 27, EFCrossLine = 28,
    EFInLine = 29, RotatedEFVertical = 30, RotatedEFTransverse = 31, RotatedEFRadial = 32, MFVertical = 33,
    MFCrossLine = 34, MFInLine = 35, RotatedMFVertical = 36, RotatedMFTransverse = 37, RotatedMFRadial = 38,
    RotatedSensorPitch = 39, RotatedSensorRoll = 40, RotatedSensorYaw = 41, Invalid = 42,
};
enum class OrderTraceBy : std::uint8_t {
    Default = 1, TraceSequenceOnLine = 2, TraceSequenceInFile = 3, FieldRecordNo = 4, TraceNo = 5,
    TraceNoInEnsemble = 6,
};

std::string_view name(FixedLengthTraces v);
std::string_view name(SortingCode v);
std::string_view name(SweepType v);
std::string_view name(TaperType v);
std::string_view name(CorrelatedTraces v);
std::string_view name(BinaryGainRecovered v);
std::string_view name(AmplitudeRecoveryMethod v);
std::string_view name(MeasurementSystem v);
std::string_view name(ImpulseSignalPolarity v);
std::string_view name(VibratoryPolarityCode v);
std::string_view name(TimeBasisCode v);
std::string_view name(TraceIdentificationCode v);
std::string_view name(OrderTraceBy v);

// The binary file header. Sample counts are 32-bit: at revision 2 and
// later a count at 3269-3272 replaces the 16-bit one when set, and the
// IEEE interval at 3273-3280 is kept as `sample_interval_exact` (0 when the
// file has none).
struct BinHeader {
    std::int32_t job_id = 0;
    std::int32_t line_number = 0;
    std::int32_t reel_number = 0;
    std::uint16_t no_traces = 0;
    std::uint16_t no_aux_traces = 0;
    std::uint16_t sample_interval = 0;
    std::uint16_t sample_interval_original = 0;
    std::uint32_t no_samples = 0;
    std::uint16_t no_samples_original = 0;
    SampleFormatCode sample_format_code = SampleFormatCode::IbmFloat32;
    std::uint16_t ensemble_fold = 0;
    SortingCode sorting_code = SortingCode::Unknown;
    std::uint16_t vertical_sum = 0;
    std::uint16_t sweep_frequency_start = 0;
    std::uint16_t sweep_frequency_end = 0;
    std::uint16_t sweep_length = 0;
    SweepType sweep_type = SweepType::Unspecified;
    std::uint16_t sweep_channel_trace_no = 0;
    std::uint16_t sweep_taper_at_start = 0;
    std::uint16_t sweep_taper_at_end = 0;
    TaperType taper_type = TaperType::Unspecified;
    CorrelatedTraces correlated_traces = CorrelatedTraces::Unspecified;
    BinaryGainRecovered binary_gain_recovered = BinaryGainRecovered::Unspecified;
    AmplitudeRecoveryMethod amplitude_recovery_method = AmplitudeRecoveryMethod::Unspecified;
    MeasurementSystem measurement_system = MeasurementSystem::Unspecified;
    ImpulseSignalPolarity impulse_signal_polarity = ImpulseSignalPolarity::Unspecified;
    VibratoryPolarityCode vibratory_polarity_code = VibratoryPolarityCode::Unspecified;
    // Major revision in the high byte, minor in the low byte (3501, 3502).
    std::uint16_t segy_revision_number = 0;
    FixedLengthTraces fixed_length_trace_flag = FixedLengthTraces::No;
    // 16-bit at 3505-3506; -1: blocks up to the "((SEG: EndText))" stanza.
    std::int32_t extended_header_count = 0;
    TimeBasisCode time_basis_code = TimeBasisCode::Unspecified;
    bool binary_flag_direction_is_le = false;
    double sample_interval_exact = 0;

    [[nodiscard]] std::uint8_t major_revision() const { return static_cast<std::uint8_t>(segy_revision_number >> 8); }
    friend bool operator==(const BinHeader&, const BinHeader&) = default;
};

// The trace header. Coordinate datums (read through the coordinate format)
// are doubles; codes without an enumeration keep their numbers.
struct TraceHeader {
    std::int32_t trace_sequence_on_line = 0;
    std::int32_t trace_sequence_in_file = 0;
    std::int32_t field_record_no = 0;
    std::int32_t trace_no = 0;
    std::int32_t energy_source_point_no = 0;
    std::int32_t ensemble_no = 0;
    std::int32_t trace_no_in_ensemble = 0;
    TraceIdentificationCode trace_identification_code = TraceIdentificationCode::Unknown;
    std::int16_t no_vertically_summed = 0;
    std::int16_t no_horizontally_stacked = 0;
    std::int32_t data_use = 0;
    double source_receiver_offset = 0;
    double receiver_group_elevation = 0;
    double surface_elevation_at_source = 0;
    double source_depth = 0;
    double datum_elevation_at_receiver = 0;
    double datum_elevation_at_source = 0;
    double water_depth_at_source = 0;
    double water_depth_at_group = 0;
    std::int16_t elevation_scalar = 0;
    std::int16_t coordinate_scalar = 0;
    double source_x = 0, source_y = 0, group_x = 0, group_y = 0;
    std::int32_t coordinate_units = 0;
    // Bytes 91-114 in order: weathering velocity, subweathering velocity,
    // uphole times at source and group, source and group statics, total
    // static, lag times A and B, delay recording time, mute start and end.
    std::int16_t weathering_velocity = 0, subweathering_velocity = 0, uphole_time_at_source = 0,
                 uphole_time_at_group = 0, source_static_correction = 0, group_static_correction = 0,
                 total_static_applied = 0, lag_time_a = 0, lag_time_b = 0, delay_recording_time = 0,
                 mute_time_start = 0, mute_time_end = 0;
    std::uint16_t no_samples_in_trace = 0;
    std::uint16_t trace_sample_interval = 0;
    std::int32_t gain_type = 0;
    std::int16_t instrument_gain_constant = 0, instrument_initial_gain = 0;
    std::int32_t correlated = 0;
    std::int16_t sweep_frequency_start = 0, sweep_frequency_end = 0, sweep_length = 0;
    std::int32_t sweep_type = 0;
    std::int16_t sweep_taper_at_start = 0, sweep_taper_at_end = 0;
    std::int32_t taper_type = 0;
    // Bytes 141-166 in order.
    std::int16_t alias_filter_frequency = 0, alias_filter_slope = 0, notch_filter_frequency = 0,
                 notch_filter_slope = 0, low_cut_frequency = 0, high_cut_frequency = 0, low_cut_slope = 0,
                 high_cut_slope = 0, year_recorded = 0, day_of_year = 0, hour_of_day = 0, minute_of_hour = 0,
                 second_of_minute = 0;
    std::int32_t time_basis_code = 0;
    std::int16_t trace_weighting_factor = 0, geophone_group_no_roll_switch = 0, geophone_group_no_first_trace = 0,
                 geophone_group_no_last_trace = 0, gap_size = 0;
    std::int32_t over_travel = 0;
    double x_ensemble = 0;
    double y_ensemble = 0;
    std::int32_t inline_no = 0;
    std::int32_t crossline_no = 0;
    std::int32_t shotpoint_no = 0;
    std::int16_t shotpoint_scalar = 0;
    std::int32_t trace_value_measurement_unit = 0;
    std::int32_t transduction_constant_mantissa = 0;
    std::int16_t transduction_constant_exponent = 0;
    std::int32_t transduction_units = 0;
    std::int16_t device_trace_identifier = 0;
    std::int16_t time_scalar = 0;
    std::int32_t source_type_orientation = 0;
    std::array<std::int16_t, 3> source_energy_direction{};
    std::int32_t source_measurement_mantissa = 0;
    std::int16_t source_measurement_exponent = 0;
    std::int32_t source_measurement_unit = 0;
    std::uint64_t unassigned_tail = 0;

    friend bool operator==(const TraceHeader&, const TraceHeader&) = default;
};

// The storage-unit label (SEG-Y revision 1 layout). Text fields are raw
// bytes.
struct TapeLabel {
    std::string storage_unit_seq_no;          // 0-4
    std::string segy_revision_no;             // 4-9
    std::string storage_unit_structure;       // 9-15
    std::string binding_number;               // 15-19
    std::uint32_t max_block_size = 0;         // 19-29, decimal digits
    std::string producing_organisation_code;  // 29-39
    std::string creation_date;                // 39-50
    std::string serial_number;                // 50-62
    std::string external_label;               // 68-80
    std::string recording_entity;             // 80-104
    std::string extra;                        // 104-118
    friend bool operator==(const TapeLabel&, const TapeLabel&) = default;
};

using MinMax = std::pair<std::int32_t, std::int32_t>;
using Vec3 = std::array<double, 3>;

// What a caller overrides of what the file says.
struct SegySettings {
    OrderTraceBy order_trace_by = OrderTraceBy::Default;
    std::optional<bool> override_to_le;
    std::optional<SampleFormatCode> override_trace_format;
    std::optional<SampleFormatCode> override_coordinate_format;
    std::optional<TraceIdentificationCode> override_trace_id_code;
    std::optional<MeasurementSystem> override_trace_depth_units;
    std::optional<MeasurementSystem> override_coordinate_units;
    std::optional<std::int16_t> override_coordinate_scaling;
    std::uint32_t inline_no_bidx = 188;
    std::uint32_t crossline_no_bidx = 192;
    std::uint32_t x_ensemble_bidx = 180;
    std::uint32_t y_ensemble_bidx = 184;
    std::uint32_t step_by = 1;
    std::optional<MinMax> inline_min_max;
    std::optional<MinMax> crossline_min_max;
    std::optional<Vec3> origin;
    std::optional<std::int32_t> override_dim_x;
    std::optional<std::int32_t> override_dim_y;
    std::optional<std::int32_t> override_dim_z;
    std::optional<Vec3> override_u;
    std::optional<Vec3> override_v;
    std::optional<double> override_sample_interval;
    friend bool operator==(const SegySettings&, const SegySettings&) = default;
};

// The limits the package relies on: byte indices at most 236, `step_by` at
// least 1, positive dimensions, a 4-byte coordinate format with a decoder.
// SEGYSettingsError naming the first one broken.
SegyResult<void> check_settings(const SegySettings& s);

// The byte order a binary header asks for: `override_to_le` when set; else
// the mark (04 03 02 01 little-endian, anything else big-endian), unless
// the format code at 3225 is invalid in that order and valid in the other:
// then the other, and `*contradiction` is set.
bool decide_little_endian(std::span<const std::uint8_t, 400> block, const SegySettings& s, bool* contradiction);

// 400 bytes to a BinHeader (BinHeaderLength, ParseEnum, Unsupported).
// `contradiction` as in decide_little_endian.
SegyResult<BinHeader> parse_bin_header(std::span<const std::uint8_t> block, const SegySettings& s,
                                       bool* contradiction = nullptr);
// 240 bytes to a TraceHeader; `position` (0-based, every trace counted)
// feeds the derived inline and crossline numbers.
SegyResult<TraceHeader> parse_trace_header(std::span<const std::uint8_t> block, const BinHeader& bin,
                                           const SegySettings& s, std::uint64_t position);
// Only the inline and crossline numbers of a trace header (the index).
SegyResult<std::pair<std::int32_t, std::int32_t>> parse_line_numbers(std::span<const std::uint8_t> block,
                                                                     const BinHeader& bin, const SegySettings& s,
                                                                     std::uint64_t position);
SegyResult<TapeLabel> parse_tape_label(std::span<const std::uint8_t> block);

// The 400 bytes of a binary header in its own byte order.
std::array<std::uint8_t, 400> encode_bin_header(const BinHeader& h);
// The 128 bytes of a label (block size with leading zeros).
std::array<std::uint8_t, 128> encode_tape_label(const TapeLabel& l);

// EBCDIC (code page 037 with 1047's brackets and controls) to Latin-1.
std::uint8_t ebcdic_to_latin1(std::uint8_t b);
// A 3200-byte textual block as text: ASCII when every byte is printable,
// CR, LF or NUL, else EBCDIC; cut at the first NUL; malformed UTF-8
// becomes U+FFFD.
std::string decode_text_block(std::span<const std::uint8_t> block);

// The JSON texts of the headers and settings (compact, fixed key order,
// every key present, unset values null).
std::string bin_header_to_json(const BinHeader& h);
std::string tape_label_to_json(const TapeLabel& l);
std::string settings_to_json(const SegySettings& s);

} // namespace brell_segy_in
