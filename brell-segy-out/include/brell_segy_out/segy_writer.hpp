#pragma once

// Writes a SEG-Y file front to back: the optional storage-unit label, the
// textual header padded to 3200 bytes, the binary header, then one trace
// header and its samples per call. It keeps one trace's bytes, never the
// traces written.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"
#include "brell_segy_out/write_headers.hpp"

namespace brell_segy_out {

// Where the bytes go; the caller owns and closes it.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual SegyResult<void> write(std::span<const std::uint8_t> bytes) = 0;
};

class SegyWriter {
public:
    // Settings beyond the limits (SEGYSettingsError) and a text of more
    // than 3200 bytes ("Invalid TextHeader: Too long: {}") are refused
    // before anything is written.
    static SegyResult<SegyWriter> create(ByteSink& out, const brell_segy_in::SegySettings& settings,
                                         std::string_view text, const brell_segy_in::BinHeader& bin,
                                         const std::optional<brell_segy_in::TapeLabel>& label = std::nullopt);

    // One trace: its header (whose sample count, or the binary header's,
    // must equal the number of samples) and its samples.
    SegyResult<void> add_trace(const brell_segy_in::TraceHeader& header, std::span<const std::int64_t> samples);
    SegyResult<void> add_trace(const brell_segy_in::TraceHeader& header, std::span<const double> samples);
    SegyResult<void> add_trace(const brell_segy_in::TraceHeader& header, std::span<const float> samples);

    [[nodiscard]] std::uint64_t traces_written() const { return traces_; }
    [[nodiscard]] const brell_segy_in::BinHeader& bin_header() const { return bin_; }
    // The bytes of one trace as add_trace writes them, without writing.
    template <typename T>
    SegyResult<std::span<const std::uint8_t>> trace_bytes(const brell_segy_in::TraceHeader& header,
                                                          std::span<const T> samples);

private:
    SegyWriter(ByteSink& out, const brell_segy_in::SegySettings& settings, const brell_segy_in::BinHeader& bin)
        : out_(&out), settings_(settings), bin_(bin) {}

    ByteSink* out_;
    brell_segy_in::SegySettings settings_;
    brell_segy_in::BinHeader bin_;
    std::uint64_t traces_ = 0;
    std::vector<std::uint8_t> buffer_;
};

} // namespace brell_segy_out
