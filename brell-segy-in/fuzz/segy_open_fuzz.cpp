// Fuzz target: SEG-Y bytes opened under options the first two bytes pick
// (byte order, sample and coordinate formats, sample count, step, derived
// line numbers), then every indexed trace read: header, samples, last
// point.
//
// Checked besides "no crash, no sanitizer report": every indexed trace's
// samples lie inside the file; a trace read gives one value per step; a
// failure has a text, and one about a trace header names the trace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tev_testing/segy_files.hpp"
#include "../../fuzz/fuzz_target.hpp"
#include "brell_segy_in/memory_map.hpp"

namespace segy_open_fuzz {

namespace {

using namespace brell_segy_in;

// __builtin_trap ends the process whether or not NDEBUG is set, so a broken rule surfaces as a
// crash, which assert would not ensure.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Each bit of `a` turns one override on, except 0x02, which only gives the byte order that 0x01
// forces: 0x03 forces little-endian, 0x01 alone big-endian. The values come from overlapping bits
// of `b`, so they vary together.
SegySettings settings_from(std::uint8_t a, std::uint8_t b) {
    SegySettings s;
    if (a & 0x01) s.override_to_le = (a & 0x02) != 0;
    // The codes run from 1 to 16. For 13 and 14 the lookup gives nothing, which leaves the
    // override unset.
    if (a & 0x04) s.override_trace_format = sample_format_from_code(1 + (b & 0x0F));
    if (a & 0x08) s.override_coordinate_format = (b & 0x10) ? SampleFormatCode::Float32 : SampleFormatCode::IbmFloat32;
    if (a & 0x10) s.override_dim_z = 1 + (b >> 5);
    // 1 to 4, never 0: test_one_input divides by this step.
    if (a & 0x20) s.step_by = 1 + (b >> 6);
    if (a & 0x40) {
        s.override_dim_x = 1 + (b & 0x03);
        // The shift gives 0 to 7 and the modulo folds 6 and 7 back to 0 and 1, so the cast only
        // meets the enumerators 1 to 6.
        s.order_trace_by = static_cast<OrderTraceBy>(1 + (b >> 5) % 6);
    }
    if (a & 0x80) s.inline_min_max = MinMax{-(b & 0x07), b & 0x07};
    return s;
}

// A refused input is a normal outcome; only the error's text is tested. rfind with position 0
// matches at the start of the text and nowhere else.
void check_error(const SegyError& e) {
    const auto text = e.message();
    check(!text.empty());
    if (e.kind() == SegyError::Kind::BadTraceHeader) check(text.rfind("SEG-Y trace header ", 0) == 0);
}

std::string be_file(SampleFormatCode format, std::uint16_t samples, int traces, bool fixed, bool le) {
    BinHeader h;
    h.sample_format_code = format;
    h.no_samples = samples;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = fixed ? FixedLengthTraces::Yes : FixedLengthTraces::No;
    h.binary_flag_direction_is_le = le;
    std::string out(3200, ' ');
    const auto bin = encode_bin_header(h);
    out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
    const std::size_t width = bytes_per_datum(format);
    for (int t = 0; t < traces; ++t) {
        std::string header(240, '\0');
        // Only the low byte of each field is set: the last byte in big-endian order, the first in
        // little-endian. Trace 5 gets inline 2, crossline 1. This holds for values up to 127, and
        // `samples` must fit one byte as well.
        header[le ? 188 : 191] = static_cast<char>(t / 2);
        header[le ? 192 : 195] = static_cast<char>(t % 2);
        header[le ? 114 : 115] = static_cast<char>(samples);
        out += header;
        for (std::size_t k = 0; k < samples * width; ++k) out.push_back(static_cast<char>(0x41 + (k % 7)));
    }
    return out;
}

} // namespace

using ferrox_fuzz::Seed;
// The first two bytes of every seed are the settings bytes, the rest is the file. The explicit
// length 2 is needed because a plain "\0\0" would convert to an empty string.
std::vector<Seed> seeds() {
    return {
        {"ibm_fixed", std::string("\0\0", 2) + be_file(SampleFormatCode::IbmFloat32, 4, 4, true, false)},
        {"int16_variable_le", std::string("\0\0", 2) + be_file(SampleFormatCode::Int16, 3, 3, false, true)},
        {"float_overrides", std::string("\x7D\x35", 2) + be_file(SampleFormatCode::Float32, 5, 6, true, false)},
        {"float64_derived", std::string("\x40\x21", 2) + be_file(SampleFormatCode::Float64, 2, 5, true, true)},
        {"sparse87_1000", std::string("\0\0", 2) + tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 86, 8600, 0}, {86, 0, 0, 8600}}, 1000)},
        {"sparse250_1000",
         std::string("\0\0", 2) + tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 249, 24900, 0}, {249, 0, 0, 24900}}, 1000)},
    };
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const SegySettings settings = settings_from(data[0], data[1]);
    std::vector<std::uint8_t> bytes(data + 2, data + size);
    // Taken before the move below, after which the vector's size can't be relied on.
    const std::size_t file_size = bytes.size();
    auto f = MappedSegy::open(memory_mapping(std::move(bytes), "fuzz.sgy"), settings);
    if (!f) {
        check_error(f.error());
        return 0;
    }
    std::vector<float> samples;
    for (std::uint64_t i = 0; i < f->traces().size(); ++i) {
        const auto& t = f->traces()[i];
        // An offset equal to the file size is allowed: a trace without samples can end the file.
        check(t.data_offset >= 240 && t.data_offset <= file_size);
        if (auto h = f->trace_header(i); !h) check_error(h.error());
        if (auto raw = f->trace_bytes(i); raw) {
            check(raw->data() + raw->size() <= f->bytes().data() + file_size);
        }
        if (auto ok = f->read_trace_data(i, samples); ok) {
            // Rounds up: 5 samples at step 2 must give (5 + 1) / 2 = 3 values. `samples` is reused
            // between traces, so a size left over from the previous one would show here too.
            check(samples.size() == (t.sample_count + settings.step_by - 1) / settings.step_by);
        } else {
            check_error(ok.error());
        }
        // An empty trace has no last point, and 0 - 1 is no valid index.
        if (t.sample_count > 0) {
            if (auto p = f->read_trace_point(i, t.sample_count - 1); !p) check_error(p.error());
        }
    }
    (void)f->inline_extremes();
    (void)f->crossline_extremes();
    return 0;
}

} // namespace segy_open_fuzz

FERROX_FUZZ_TARGET(segy_open, segy_open_fuzz::test_one_input, segy_open_fuzz::seeds);
