#pragma once

// A SEG-Y file opened in place: mapped read-only, its headers parsed, and
// an index of its traces (where each trace's samples lie, its inline and
// crossline numbers). Full trace headers are parsed again on demand, so the
// index costs 24 bytes per trace and the position map 16.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"
#include "tev_helper/mapped_file.hpp"

namespace brell_segy_in {

// A read-only view of a whole file (see tev_helper/mapped_file.hpp).
using Mapping = tev_helper::Mapping;

// The file mapped with mmap (MapFile with the system's reason). A file that
// shrinks while it is mapped (a copy in progress, a share) would end the
// process with SIGBUS at the first read past its new end: the mapping is
// guarded instead, the vanished pages read as zeros and the change is
// flagged, for the reader to fail at its next check (`unchanged`).
SegyResult<std::unique_ptr<Mapping>> map_file(const std::filesystem::path& path);
// Bytes held in memory, named `name`.
std::unique_ptr<Mapping> memory_mapping(std::vector<std::uint8_t> bytes, std::string name);

// One kept trace.
struct TraceRecord {
    std::uint64_t data_offset = 0;  // first sample byte; its header is the 240 bytes before
    std::uint32_t sample_count = 0; // samples to read
    std::int32_t inline_no = 0;
    std::int32_t crossline_no = 0;
};

class MappedSegy {
public:
    // Maps and reads the file's headers and trace index. Settings beyond
    // the package's limits: SEGYSettingsError, before anything is mapped.
    static SegyResult<MappedSegy> open(const std::filesystem::path& path, const SegySettings& settings);
    static SegyResult<MappedSegy> open(std::unique_ptr<Mapping> mapping, const SegySettings& settings);

    [[nodiscard]] const SegySettings& settings() const { return settings_; }
    [[nodiscard]] bool has_tape_label() const { return label_.has_value(); }
    [[nodiscard]] const std::optional<TapeLabel>& tape_label() const { return label_; }
    [[nodiscard]] const std::string& text_header() const { return text_header_; }
    [[nodiscard]] const std::vector<std::string>& extended_headers() const { return extended_; }
    [[nodiscard]] const BinHeader& bin_header() const { return bin_; }
    [[nodiscard]] const std::vector<TraceRecord>& traces() const { return traces_; }
    // What the open tolerated (skipped trace headers, a partial last
    // trace, a byte-order mark the format code contradicts), in order.
    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return mapping_->bytes(); }
    [[nodiscard]] const std::string& file_name() const { return mapping_->name(); }
    [[nodiscard]] bool little_endian() const { return bin_.binary_flag_direction_is_le; }
    [[nodiscard]] SampleFormatCode sample_format() const { return bin_.sample_format_code; }

    // The full header of trace `i` of the index (TraceNotFound past it).
    [[nodiscard]] SegyResult<TraceHeader> trace_header(std::uint64_t i) const;
    // The raw samples of trace `i`.
    [[nodiscard]] SegyResult<std::span<const std::uint8_t>> trace_bytes(std::uint64_t i) const;
    // Every `step_by`-th sample of trace `i` as floats.
    [[nodiscard]] SegyResult<std::vector<float>> read_trace_data(std::uint64_t i) const;
    // The same into `out` (resized; its capacity is reused).
    [[nodiscard]] SegyResult<void> read_trace_data(std::uint64_t i, std::vector<float>& out) const;
    // Sample `idx` of trace `i` (TracePointOutOfBounds past the trace).
    [[nodiscard]] SegyResult<float> read_trace_point(std::uint64_t i, std::uint64_t idx) const;
    // FileChanged once any read of the mapping has found the file shorter
    // than it was, naming the trace whose bytes vanished first (trace `i`
    // when that is not known): callers that read `bytes()` themselves check
    // after each trace or group of traces. The reads above check on their
    // own.
    [[nodiscard]] SegyResult<void> unchanged(std::uint64_t i) const {
        // The flag is set by a signal handler on this thread: no read of the
        // mapping before this point may move after the load.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (changed_ != nullptr && changed_->load(std::memory_order_relaxed)) [[unlikely]] return changed(i);
        return {};
    }

    // The index position of the trace of (inline, crossline); a later trace
    // of the same pair replaces an earlier one.
    [[nodiscard]] std::optional<std::uint64_t> find(std::int32_t inline_no, std::int32_t crossline_no) const;
    // How many (inline, crossline) pairs the traces stand on.
    [[nodiscard]] std::uint64_t position_count() const { return positions_.size(); }
    // (position with the smallest inline, position with the largest), over
    // the position map; nothing when it is empty.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> inline_extremes() const;
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> crossline_extremes() const;

private:
    MappedSegy() = default;
    [[nodiscard]] SegyResult<void> changed(std::uint64_t i) const;

    std::unique_ptr<Mapping> mapping_;
    const std::atomic<bool>* changed_ = nullptr;
    SegySettings settings_;
    std::optional<TapeLabel> label_;
    std::string text_header_;
    std::vector<std::string> extended_;
    BinHeader bin_;
    std::vector<TraceRecord> traces_;
    // (inline << 32 | crossline as unsigned, position), sorted by key.
    std::vector<std::pair<std::int64_t, std::uint64_t>> positions_;
    std::vector<std::string> warnings_;
};

} // namespace brell_segy_in
