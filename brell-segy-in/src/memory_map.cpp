/*
 * Opens a SEG-Y file as a mapped byte range and builds an index that lets single traces be read on
 * demand. Opening runs front to back: optional tape label, textual header, binary header, extended
 * headers, then a walk over the trace headers that fills traces_, from which the sorted positions_
 * table is made. The walk leaves samples undecoded; readers later take an index into traces_, find
 * the bytes through the stored offset and decode them. Code that reads mapped bytes calls
 * unchanged() after the read, so that a file altered meanwhile gives an error instead of wrong
 * values. Failures come back as SegyError values, while tolerated oddities are logged and kept as
 * warnings.
 */
#include "brell_segy_in/memory_map.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "brell_segy_in/read_data.hpp"
#include "bytes.hpp"
#include "tev_helper/log.hpp"

namespace brell_segy_in {

namespace {

constexpr std::uint64_t kTextSize = 3200;
constexpr std::uint64_t kBinSize = 400;
constexpr std::uint64_t kTraceHeaderSize = 240;
constexpr std::uint64_t kLabelSize = 128;

// The letter C in ASCII (0x43) and in EBCDIC (0xC3), the two encodings a textual header may start
// in.
bool is_letter_c(std::uint8_t b) { return b == 0x43 || b == 0xC3; }

// The end stanza "((SEG: EndText))", with blanks anywhere and in any case.
bool starts_end_stanza(const std::string& text) {
    constexpr std::string_view kEnd = "((seg:endtext))";
    // k is the number of stanza characters matched so far. Spaces don't advance it, so "(( SEG:
    // EndText ))" matches, and text after the closing brackets is not looked at. A block that runs
    // out before the full match returns false.
    std::size_t k = 0;
    for (const char c : text) {
        if (c == ' ') continue;
        if (std::tolower(static_cast<unsigned char>(c)) != kEnd[k]) return false;
        if (++k == kEnd.size()) return true;
    }
    return false;
}

} // namespace

SegyResult<std::unique_ptr<Mapping>> map_file(const std::filesystem::path& path) {
    auto mapped = tev_helper::map_file(path);
    if (mapped) return std::move(*mapped);
    // An empty file is reported as too short, like one that lacks its headers. For TooMany the
    // error text is the limit itself and is set into the sentence; a System failure passes its
    // text on unchanged after the switch.
    switch (mapped.error().kind) {
    case tev_helper::MapFailure::Kind::Empty: return std::unexpected(SegyError::file_too_short());
    case tev_helper::MapFailure::Kind::TooMany:
        return std::unexpected(SegyError::map_file(fmt::format("more than {} SEG-Y files are open at once", mapped.error().text)));
    case tev_helper::MapFailure::Kind::System: break;
    }
    return std::unexpected(SegyError::map_file(std::move(mapped.error().text)));
}

std::unique_ptr<Mapping> memory_mapping(std::vector<std::uint8_t> bytes, std::string name) {
    return tev_helper::memory_mapping(std::move(bytes), std::move(name));
}

SegyResult<MappedSegy> MappedSegy::open(const std::filesystem::path& path, const SegySettings& settings) {
    // Checked before mapping, so that bad settings fail without the file being opened. The
    // overload below checks again because it can also be called directly with a mapping.
    if (auto ok = check_settings(settings); !ok) return std::unexpected(std::move(ok.error()));
    auto mapping = map_file(path);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    return open(std::move(*mapping), settings);
}

// Takes ownership of the mapping, which must not be null as it is dereferenced without a test. An
// error return destroys the partly filled object and the mapping with it.
SegyResult<MappedSegy> MappedSegy::open(std::unique_ptr<Mapping> mapping, const SegySettings& settings) {
    if (auto ok = check_settings(settings); !ok) return std::unexpected(std::move(ok.error()));
    MappedSegy f;
    f.settings_ = settings;
    f.mapping_ = std::move(mapping);
    f.changed_ = f.mapping_->change_flag();
    const auto b = f.mapping_->bytes();
    const std::uint64_t n = b.size();
    auto warn = [&f](std::string text) {
        // Logging comes first because the next line moves the text away.
        TEV_WARN("brell_segy_in", text);
        f.warnings_.push_back(std::move(text));
    };

    // A label is assumed only when byte 0 is not a C but byte 128 is, which is where the textual
    // header starts if a label precedes it. The size test comes first so that both reads are in
    // range.
    const bool label = n > kLabelSize && !is_letter_c(b[0]) && is_letter_c(b[kLabelSize]);
    const std::uint64_t L = label ? kLabelSize : 0;
    // The comparison is <=, so a file needs at least one byte past its first trace header: 3840
    // bytes without a label is too short, 3841 passes. This also covers the fixed-size subspans
    // below.
    if (n <= L + kTextSize + kBinSize + kTraceHeaderSize) return std::unexpected(SegyError::file_too_short());
    if (label) {
        auto l = parse_tape_label(b.first(kLabelSize));
        if (!l) return std::unexpected(std::move(l.error()));
        f.label_ = std::move(*l);
    }
    f.text_header_ = decode_text_block(b.subspan(L, kTextSize));
    bool contradiction = false;
    auto bin = parse_bin_header(b.subspan(L + kTextSize, kBinSize), settings, &contradiction);
    if (!bin) return std::unexpected(std::move(bin.error()));
    f.bin_ = *bin;
    if (contradiction) {
        warn(fmt::format("SEG-Y byte-order mark contradicts the sample format; reading as {}",
                         f.bin_.binary_flag_direction_is_le ? "little-endian" : "big-endian"));
    }

    // Extended textual headers: a count, or -1 for blocks up to the end stanza.
    std::uint64_t at = L + kTextSize + kBinSize;
    const std::int32_t count = f.bin_.extended_header_count;
    if (count < -1) return std::unexpected(SegyError::segy_too_short());
    if (count > 0) {
        // Tested before the reserve, so a huge count in a short file fails here instead of asking
        // for memory. The product is taken in 64 bits and can't overflow for a 32-bit count.
        if (n < at + kTextSize * static_cast<std::uint64_t>(count)) return std::unexpected(SegyError::segy_too_short());
        f.extended_.reserve(static_cast<std::size_t>(count));
        for (std::int32_t k = 0; k < count; ++k, at += kTextSize) {
            f.extended_.push_back(decode_text_block(b.subspan(at, kTextSize)));
        }
    } else if (count == -1) {
        for (;;) {
            // Also what ends the loop when no end stanza exists: at grows by one block per round
            // until the file runs out. The stanza block itself is kept in extended_.
            if (n < at + kTextSize) return std::unexpected(SegyError::segy_too_short());
            f.extended_.push_back(decode_text_block(b.subspan(at, kTextSize)));
            at += kTextSize;
            if (starts_end_stanza(f.extended_.back())) break;
        }
    }

    // The trace index.
    const SampleFormatCode format = f.bin_.sample_format_code;
    const std::uint64_t d = bytes_per_datum(format);
    // The cap limits traces read from the file, before the line ranges filter them. It applies
    // only if both dimensions are set: 10 by 20 stops after 200 traces, even if few of those are
    // kept.
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    if (settings.override_dim_x && settings.override_dim_y) {
        cap = static_cast<std::uint64_t>(*settings.override_dim_x) * static_cast<std::uint64_t>(*settings.override_dim_y);
    }
    const bool z = settings.override_dim_z.has_value();
    const std::uint64_t zv = z ? static_cast<std::uint64_t>(*settings.override_dim_z) : 0;
    // The full header parse is costly to repeat for each trace, so the walk makes it only when the
    // coordinate format is overridden with something other than Int32.
    const bool coordinates_can_fail =
        settings.override_coordinate_format && *settings.override_coordinate_format != SampleFormatCode::Int32;
    const bool le = f.bin_.binary_flag_direction_is_le;
    const auto& im = settings.inline_min_max;
    const auto& cm = settings.crossline_min_max;
    // Both ends of a range are inclusive, and an unset range accepts everything: with inlines 10
    // to 20, 20 is kept and 21 is dropped.
    auto keep = [&](std::int32_t il, std::int32_t xl) {
        if (im && (il < im->first || il > im->second)) return false;
        if (cm && (xl < cm->first || xl > cm->second)) return false;
        return true;
    };
    // Revision 0 has no flag: its traces all have the binary header's length.
    const bool fixed = f.bin_.fixed_length_trace_flag == FixedLengthTraces::Yes || f.bin_.major_revision() == 0;
    if (fixed) {
        std::uint64_t ns = f.bin_.no_samples;
        // A zero count in the binary header is replaced by the first trace's own count, at byte
        // 114 of its header. The size test is needed because extended headers may have used up the
        // rest of the file.
        if (ns == 0 && at + kTraceHeaderSize <= n) ns = bytes::u16(b.data() + at + 114, le);
        const std::uint64_t s = kTraceHeaderSize + ns * d;
        // s is at least 240, so the division is defined even with no samples. With 1000 samples of
        // 4 bytes, s is 4240; 42500 remaining bytes give 10 whole traces and 100 bytes left over.
        const std::uint64_t whole = (n - at) / s;
        const std::uint64_t traces = std::min(whole, cap);
        f.traces_.reserve(traces);
        // The override can shorten a trace but not lengthen it: 1500 asked of 1000 gives 1000. The
        // stride s keeps the full length, since that is how the traces lie in the file.
        const std::uint64_t len = z ? std::min(zv, ns) : ns;
        // Traces whose coordinates do not decode are left out, counted in
        // one WARN naming the first.
        std::uint64_t bad = 0;
        std::string first_bad;
        for (std::uint64_t i = 0; i < traces; ++i) {
            const std::uint64_t h = at + s * i;
            const auto block = b.subspan(h, kTraceHeaderSize);
            if (coordinates_can_fail) {
                if (auto t = parse_trace_header(block, f.bin_, settings, i); !t) {
                    // Trace numbers in messages start at 1, while i starts at 0.
                    if (bad++ == 0) first_bad = SegyError::bad_trace_header(i + 1, t.error()).message();
                    continue;
                }
            }
            auto numbers = parse_line_numbers(block, f.bin_, settings, i);
            if (!numbers) return std::unexpected(std::move(numbers.error()));
            if (auto same = f.unchanged(i); !same) return std::unexpected(std::move(same.error()));
            if (!keep(numbers->first, numbers->second)) continue;
            f.traces_.push_back(TraceRecord{h + kTraceHeaderSize, static_cast<std::uint32_t>(len), numbers->first,
                                            numbers->second});
        }
        if (bad == 1) warn(first_bad + "; the trace is left out");
        if (bad > 1) warn(fmt::format("{} traces are left out, their headers do not decode; the first: {}", bad, first_bad));
        // If the cap stopped the walk early, the rest of the file was left unread on purpose and
        // no partial trace is reported.
        if (traces == whole && (n - at) % s != 0) {
            warn(fmt::format("SEG-Y file {} ends with {} bytes of a partial trace; they are left out",
                             f.mapping_->name(), (n - at) % s));
        }
        // Stores the count really used, which matters when it was borrowed from the first trace.
        f.bin_.no_samples = static_cast<std::uint32_t>(ns);
    } else {
        std::uint64_t i = 0;
        std::uint64_t h = at;
        for (; h + kTraceHeaderSize <= n && i < cap; ++i) {
            const auto block = b.subspan(h, kTraceHeaderSize);
            if (coordinates_can_fail) {
                // Unlike in the fixed-length branch, a header that doesn't decode fails the whole
                // open.
                if (auto t = parse_trace_header(block, f.bin_, settings, i); !t) {
                    return std::unexpected(SegyError::bad_trace_header(i + 1, t.error()));
                }
            }
            const std::uint64_t own = bytes::u16(block.data() + 114, le);
            const std::uint64_t length = own * d;
            // The samples must lie wholly inside the file before the trace is recorded; the next
            // header's position depends on this length too.
            if (h + kTraceHeaderSize + length > n) return std::unexpected(SegyError::incomplete_trace());
            auto numbers = parse_line_numbers(block, f.bin_, settings, i);
            if (!numbers) return std::unexpected(std::move(numbers.error()));
            if (auto same = f.unchanged(i); !same) return std::unexpected(std::move(same.error()));
            if (keep(numbers->first, numbers->second)) {
                const std::uint64_t len = z ? std::min(zv, own) : own;
                f.traces_.push_back(TraceRecord{h + kTraceHeaderSize, static_cast<std::uint32_t>(len), numbers->first,
                                                numbers->second});
            }
            // Advances for filtered traces as well, and by the trace's own length, not the
            // shortened len; otherwise the next header would be read from the wrong place.
            h += kTraceHeaderSize + length;
        }
        // Below the cap, the loop ends only when fewer than 240 bytes remain, so a nonzero rest is
        // too small for a header.
        if (i < cap && h < n) {
            warn(fmt::format("SEG-Y file {} ends with {} bytes of a partial trace header; they are left out",
                             f.mapping_->name(), n - h));
        }
    }
    if (z) {
        // The header now states the override, though a record's sample_count is smaller where the
        // trace itself is shorter.
        f.bin_.no_samples = static_cast<std::uint32_t>(zv);
        f.bin_.fixed_length_trace_flag = FixedLengthTraces::Yes;
    }

    // The position map: the last trace of each (inline, crossline) pair.
    f.positions_.reserve(f.traces_.size());
    for (std::uint64_t k = 0; k < f.traces_.size(); ++k) {
        const auto& t = f.traces_[k];
        // Inline goes in the high 32 bits and crossline, as unsigned, in the low 32: inline 2,
        // crossline 5 gives 8589934597. Each pair has its own key and the sum can't overflow.
        // Negative crosslines sort after the others of their inline. find() must build its key the
        // same way.
        const std::int64_t key = static_cast<std::int64_t>(t.inline_no) * (std::int64_t{1} << 32) +
                                 static_cast<std::int64_t>(static_cast<std::uint32_t>(t.crossline_no));
        f.positions_.emplace_back(key, k);
    }
    // Pairs with equal keys are ordered by trace index, so the last trace of a position comes last
    // in its run.
    std::sort(f.positions_.begin(), f.positions_.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < f.positions_.size(); ++r) {
        // Skips an entry while the next has the same key: indices 3 and 7 at one position leave 7.
        // w never passes r, so compacting in place overwrites no unread entry.
        if (r + 1 < f.positions_.size() && f.positions_[r + 1].first == f.positions_[r].first) continue;
        f.positions_[w++] = f.positions_[r];
    }
    f.positions_.resize(w);
    return f;
}

// Builds the error for a file that changed and never returns success. The passed i is used when no
// offset is known or when the offset lies before the first indexed header.
SegyResult<void> MappedSegy::changed(std::uint64_t i) const {
    if (const auto at = mapping_->changed_at()) {
        // The trace whose header or samples hold the vanished byte: the last
        // one whose header starts at or before it.
        auto after = std::upper_bound(traces_.begin(), traces_.end(), *at, [](std::uint64_t o, const TraceRecord& t) {
            return o < t.data_offset - kTraceHeaderSize;
        });
        if (after != traces_.begin()) i = static_cast<std::uint64_t>(after - traces_.begin()) - 1;
    }
    return std::unexpected(SegyError::file_changed(mapping_->name(), i + 1));
}

SegyResult<TraceHeader> MappedSegy::trace_header(std::uint64_t i) const {
    if (i >= traces_.size()) return std::unexpected(SegyError::trace_not_found(i));
    const auto& t = traces_[i];
    const std::uint64_t h = t.data_offset - kTraceHeaderSize;
    // The position counts every trace of the file; derived numbers are
    // taken from the index, which counted them at open.
    auto header = parse_trace_header(bytes().subspan(h, kTraceHeaderSize), bin_, settings_, 0);
    // Comes before the parse result is looked at, so a header that failed to decode because the
    // file changed is reported as a change.
    if (auto same = unchanged(i); !same) return std::unexpected(std::move(same.error()));
    if (!header) return std::unexpected(SegyError::bad_trace_header(i + 1, header.error()));
    header->inline_no = t.inline_no;
    header->crossline_no = t.crossline_no;
    // Makes the header agree with the shortened length that the read methods use.
    if (settings_.override_dim_z) header->no_samples_in_trace = static_cast<std::uint16_t>(t.sample_count);
    return header;
}

// Returns a view, not a copy, so it must not outlive the mapped bytes. It covers sample_count
// samples, after any shortening. The change check is left to the caller, to be made once the bytes
// have been used.
SegyResult<std::span<const std::uint8_t>> MappedSegy::trace_bytes(std::uint64_t i) const {
    if (i >= traces_.size()) return std::unexpected(SegyError::trace_not_found(i));
    const auto& t = traces_[i];
    const std::uint64_t end = t.data_offset + std::uint64_t{t.sample_count} * bytes_per_datum(bin_.sample_format_code);
    const auto b = bytes();
    if (end > b.size()) return std::unexpected(SegyError::short_segy(b.size(), end));
    return b.subspan(t.data_offset, end - t.data_offset);
}

SegyResult<void> MappedSegy::read_trace_data(std::uint64_t i, std::vector<float>& out) const {
    auto raw = trace_bytes(i);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const std::uint64_t count = traces_[i].sample_count;
    const std::uint32_t step = settings_.step_by;
    // Rounds up, so that sample 0 and each step after it has a slot: 10 samples with step 3 give 4
    // values, from samples 0, 3, 6 and 9. step must not be zero. The caller's vector can be reused
    // between calls to save allocations.
    out.resize((count + step - 1) / step);
    if (auto ok = decode_samples(raw->data(), count, bin_.sample_format_code, little_endian(), step, out.data()); !ok) {
        return ok;
    }
    return unchanged(i);
}

SegyResult<std::vector<float>> MappedSegy::read_trace_data(std::uint64_t i) const {
    std::vector<float> out;
    if (auto ok = read_trace_data(i, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

SegyResult<float> MappedSegy::read_trace_point(std::uint64_t i, std::uint64_t idx) const {
    auto raw = trace_bytes(i);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // idx counts stored samples and ignores step_by, unlike positions in the vector from
    // read_trace_data.
    if (idx >= traces_[i].sample_count) return std::unexpected(SegyError::trace_point_out_of_bounds(idx));
    const std::uint64_t d = bytes_per_datum(bin_.sample_format_code);
    float v = 0;
    if (auto ok = decode_samples(raw->data() + idx * d, 1, bin_.sample_format_code, little_endian(), 1, &v); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto same = unchanged(i); !same) return std::unexpected(std::move(same.error()));
    return v;
}

std::optional<std::uint64_t> MappedSegy::find(std::int32_t inline_no, std::int32_t crossline_no) const {
    const std::int64_t key = static_cast<std::int64_t>(inline_no) * (std::int64_t{1} << 32) +
                             static_cast<std::int64_t>(static_cast<std::uint32_t>(crossline_no));
    // Index 0 is the smallest possible second member, so the search lands on the entry with this
    // key if there is one. The result is an index into traces_, not the trace's number in the
    // file, which differs once traces were filtered out.
    auto it = std::lower_bound(positions_.begin(), positions_.end(), std::pair<std::int64_t, std::uint64_t>{key, 0});
    if (it == positions_.end() || it->first != key) return std::nullopt;
    return it->second;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> MappedSegy::inline_extremes() const {
    if (positions_.empty()) return std::nullopt;
    // Sorted by inline first: the first entry has the smallest, the last the largest.
    return std::pair{positions_.front().second, positions_.back().second};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> MappedSegy::crossline_extremes() const {
    if (positions_.empty()) return std::nullopt;
    std::uint64_t lo = positions_.front().second;
    std::uint64_t hi = lo;
    std::int32_t min = traces_[lo].crossline_no;
    std::int32_t max = min;
    // A full scan is needed because the table is sorted by inline first. The strict < keeps the
    // first trace with the smallest crossline, while >= moves on to the last with the largest: for
    // inlines 1 to 3 and crosslines 10 to 20, the result is the opposite corners (1, 10) and (3,
    // 20).
    for (const auto& [key, pos] : positions_) {
        const std::int32_t x = traces_[pos].crossline_no;
        if (x < min) {
            min = x;
            lo = pos;
        }
        if (x >= max) {
            max = x;
            hi = pos;
        }
    }
    return std::pair{lo, hi};
}

} // namespace brell_segy_in
