#pragma once

// SEG-Y output: trace headers as bytes and values in any writable sample
// format, in either byte order.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"

namespace brell_segy_out {

using brell_segy_in::SampleFormatCode;
using brell_segy_in::SegyError;
using brell_segy_in::SegyResult;

// The 240 bytes of a trace header: every field at its SEG-Y revision 1
// position, coordinates through `override_coordinate_format` (Int32 when
// unset), then ensemble x, y and the line numbers at the settings' byte
// indices. BitConversionError for a coordinate the format cannot hold.
SegyResult<std::array<std::uint8_t, 240>> trace_header_bytes(const brell_segy_in::TraceHeader& h,
                                                             const brell_segy_in::SegySettings& s, bool little_endian);

// Whether values can be written in `format` (IBM, FixPoint32 and the
// 24-bit formats cannot): BitConversionError naming why.
SegyResult<void> check_writable(SampleFormatCode format);

// Appends the values in `format` and byte order to `out`. An integer must
// fit the target; a float written as an integer is truncated toward zero
// and must fit (NaN never does): "Cannot convert {} to bytes".
SegyResult<void> samples_to_bytes(std::span<const std::int64_t> values, SampleFormatCode format, bool little_endian,
                                  std::vector<std::uint8_t>& out);
SegyResult<void> samples_to_bytes(std::span<const double> values, SampleFormatCode format, bool little_endian,
                                  std::vector<std::uint8_t>& out);
SegyResult<void> samples_to_bytes(std::span<const float> values, SampleFormatCode format, bool little_endian,
                                  std::vector<std::uint8_t>& out);

} // namespace brell_segy_out
