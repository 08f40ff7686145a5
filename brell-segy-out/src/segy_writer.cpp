/*
 * Writes a SEG-Y stream to a sink in file order: an optional tape label, the 3200-byte text header
 * with the binary header behind it, then one block per trace. create writes everything ahead of
 * the traces, so a writer exists only once those bytes were accepted. Each add_trace has
 * trace_bytes build header and samples in buffer_, hands that to the sink in a single write and
 * counts the trace. The binary header given to create fixes sample format and byte order for the
 * traces that follow.
 */
#include "brell_segy_out/segy_writer.hpp"

#include <fmt/format.h>

namespace brell_segy_out {

using brell_segy_in::BinHeader;
using brell_segy_in::SegySettings;
using brell_segy_in::TapeLabel;
using brell_segy_in::TraceHeader;

SegyResult<SegyWriter> SegyWriter::create(ByteSink& out, const SegySettings& settings, std::string_view text,
                                          const BinHeader& bin, const std::optional<TapeLabel>& label) {
    if (auto ok = brell_segy_in::check_settings(settings); !ok) return std::unexpected(std::move(ok.error()));
    // Checked before the first write, so a refused text leaves the sink untouched; it also keeps
    // the copy below inside the 3200-byte block.
    if (text.size() > 3200) {
        return std::unexpected(SegyError::invalid_header(fmt::format("Invalid TextHeader: Too long: {}", text.size())));
    }
    if (label) {
        const auto bytes = brell_segy_in::encode_tape_label(*label);
        if (auto ok = out.write(bytes); !ok) return std::unexpected(std::move(ok.error()));
    }
    // A shorter text is padded with spaces: 9 characters are followed by 3191 blanks.
    std::vector<std::uint8_t> head(3200, ' ');
    std::copy(text.begin(), text.end(), head.begin());
    const auto b = brell_segy_in::encode_bin_header(bin);
    head.insert(head.end(), b.begin(), b.end());
    if (auto ok = out.write(head); !ok) return std::unexpected(std::move(ok.error()));
    return SegyWriter(out, settings, bin);
}

template <typename T>
SegyResult<std::span<const std::uint8_t>> SegyWriter::trace_bytes(const TraceHeader& header, std::span<const T> samples) {
    // The returned span views buffer_, so the next call on this writer overwrites or invalidates
    // it.
    const std::uint64_t n = samples.size();
    if (n > 65535) return std::unexpected(SegyError::long_data_vector(n));
    // Matching either declared count is enough: with 12 in the binary header and 10 in the trace
    // header, both 12 and 10 samples pass.
    if (n != bin_.no_samples && n != header.no_samples_in_trace) {
        return std::unexpected(SegyError::bad_data_vector(n, bin_.no_samples, header.no_samples_in_trace));
    }
    auto head = trace_header_bytes(header, settings_, bin_.binary_flag_direction_is_le);
    if (!head) return std::unexpected(std::move(head.error()));
    // assign drops the previous trace; samples_to_bytes then appends behind the 240 header bytes.
    buffer_.assign(head->begin(), head->end());
    if (auto ok = samples_to_bytes(samples, bin_.sample_format_code, bin_.binary_flag_direction_is_le, buffer_); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return std::span<const std::uint8_t>(buffer_);
}

// The template body lives in this source file, so other sources can link only against the sample
// types instantiated here.
template SegyResult<std::span<const std::uint8_t>> SegyWriter::trace_bytes(const TraceHeader&,
                                                                           std::span<const std::int64_t>);
template SegyResult<std::span<const std::uint8_t>> SegyWriter::trace_bytes(const TraceHeader&, std::span<const double>);
template SegyResult<std::span<const std::uint8_t>> SegyWriter::trace_bytes(const TraceHeader&, std::span<const float>);

namespace {
template <typename T>
SegyResult<void> add(SegyWriter& w, ByteSink& out, const TraceHeader& h, std::span<const T> samples) {
    auto bytes = w.trace_bytes(h, samples);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return out.write(*bytes);
}
} // namespace

SegyResult<void> SegyWriter::add_trace(const TraceHeader& h, std::span<const std::int64_t> samples) {
    auto ok = add(*this, *out_, h, samples);
    // Counts only traces the sink took; a refused trace leaves the number as it was.
    if (ok) ++traces_;
    return ok;
}
SegyResult<void> SegyWriter::add_trace(const TraceHeader& h, std::span<const double> samples) {
    auto ok = add(*this, *out_, h, samples);
    if (ok) ++traces_;
    return ok;
}
SegyResult<void> SegyWriter::add_trace(const TraceHeader& h, std::span<const float> samples) {
    auto ok = add(*this, *out_, h, samples);
    if (ok) ++traces_;
    return ok;
}

} // namespace brell_segy_out
