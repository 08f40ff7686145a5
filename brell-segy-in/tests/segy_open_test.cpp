// Opening SEG-Y files: the trace index of many layouts built here, files
// segyio writes, and every real file of the shared folder read beside
// segyio.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <bit>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brell_segy_in/memory_map.hpp"
#include "brell_segy_in/read_data.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace brell_segy_in;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- files built here

struct Trace {
    std::int32_t inline_no = 0;
    std::int32_t crossline_no = 0;
    // Sets both the count written in the trace header and the number of samples that follow it.
    std::uint16_t count = 0;
};

// Describes one file for build(). The defaults give a big-endian file without label or extended
// headers, whose traces all have four samples. no_samples goes into the binary header and each
// Trace's count into its own header, so the two can be made to differ.
struct Layout {
    bool label = false;
    bool little = false;
    FixedLengthTraces fixed = FixedLengthTraces::Yes;
    std::uint16_t no_samples = 4;
    std::int32_t extended = 0;  // -1: two blocks, the second the end stanza
    std::vector<Trace> traces;
    std::size_t spare = 0;  // bytes after the last trace
};

// Writes in the order le asks for. The bytes must already exist in v. The cast to unsigned makes
// the shifts of a negative number well defined: -2 is stored as FF FF FF FE in big-endian order.
void put_be32(std::vector<std::uint8_t>& v, std::size_t at, std::int32_t x, bool le) {
    for (int k = 0; k < 4; ++k) {
        v[at + (le ? k : 3 - k)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(x) >> (8 * k));
    }
}
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x, bool le) {
    v[at + (le ? 0 : 1)] = static_cast<std::uint8_t>(x);
    v[at + (le ? 1 : 0)] = static_cast<std::uint8_t>(x >> 8);
}

// Int16 samples: trace t's sample k is 100 t + k.
std::vector<std::uint8_t> build(const Layout& l) {
    // The blocks are appended in file order: label, text header, binary header, extended headers,
    // traces, spare bytes. Later positions are counted from the end of what is already there, so a
    // label moves everything after it.
    std::vector<std::uint8_t> out;
    if (l.label) {
        TapeLabel label;
        label.max_block_size = 32768;
        auto b = encode_tape_label(label);
        out.insert(out.end(), b.begin(), b.end());
    }
    std::string text(3200, ' ');
    text.replace(0, 12, "C 1 CLIENT X");
    out.insert(out.end(), text.begin(), text.end());
    BinHeader h;
    h.binary_flag_direction_is_le = l.little;
    h.sample_format_code = SampleFormatCode::Int16;
    h.no_samples = l.no_samples;
    // The fixed-length flag only counts from revision 1 on; with revision 0 it would be read as No
    // whatever l.fixed says.
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = l.fixed;
    h.extended_header_count = l.extended;
    auto bin = encode_bin_header(h);
    out.insert(out.end(), bin.begin(), bin.end());
    // Blocks are written for -1 only. A positive count would be declared in the header without any
    // blocks behind it.
    if (l.extended == -1) {
        std::string a(3200, ' ');
        a.replace(0, 20, "((SEG: Some stanza))");
        std::string e(3200, ' ');
        e.replace(0, 16, "((SEG: EndText))");
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), e.begin(), e.end());
    }
    for (std::size_t t = 0; t < l.traces.size(); ++t) {
        // Taken before the resize, so it is the start of this trace. The resize fills the header
        // and the samples with zeros, at two bytes per sample.
        const std::size_t at = out.size();
        out.resize(at + 240 + 2 * std::size_t{l.traces[t].count});
        // 188 and 192 are the default inline and crossline positions of SegySettings, so these
        // files need no settings to be indexed.
        put_be32(out, at + 188, l.traces[t].inline_no, l.little);
        put_be32(out, at + 192, l.traces[t].crossline_no, l.little);
        // Trace numbers start at -2, which gives the derived-numbers case negative values to
        // divide.
        put_be32(out, at + 12, static_cast<std::int32_t>(t) - 2, l.little);
        put16(out, at + 114, l.traces[t].count, l.little);
        for (std::uint16_t k = 0; k < l.traces[t].count; ++k) {
            put16(out, at + 240 + 2 * k, static_cast<std::uint16_t>(100 * t + k), l.little);
        }
    }
    out.resize(out.size() + l.spare, 0);
    return out;
}

// Inlines count from 1 and crosslines from 10, with the crossline running fastest: grid(1, 3, 4)
// gives (1, 10), (1, 11) and (1, 12).
std::vector<Trace> grid(int inlines, int crosslines, std::uint16_t count) {
    std::vector<Trace> out;
    for (int i = 0; i < inlines; ++i) {
        for (int x = 0; x < crosslines; ++x) out.push_back({i + 1, x + 10, count});
    }
    return out;
}

TEST(SegyIndex, LayoutsIndexTheirTraces) {
    struct Case {
        const char* name;
        Layout layout;
        // Changes a default SegySettings just before the file is opened.
        std::function<void(SegySettings&)> settings;
        // (inline, crossline, samples, first sample) per kept trace, or the error.
        std::vector<std::array<std::int32_t, 4>> want;
        // Empty when the file must open; otherwise the exact message, and want is ignored.
        std::string error;
        std::size_t warnings = 0;
    };
    const auto none = [](SegySettings&) {};
    // A first sample of 100 t shows which trace was kept: the filtered case keeps trace 3, hence
    // 300. Fifty spare bytes are too few for another trace of 248 and only cause a warning. For
    // derived numbers, trace number -2 with dim_x = 3 gives inline floor(-2 / 3) = -1 and
    // crossline 1, where truncation would give inline 0. Dimensions of 2 by 2 keep four of six
    // traces and number them from (0, 0).
    std::vector<Case> cases = {
        {"fixed, 50 spare bytes", {.traces = grid(1, 3, 4), .spare = 50}, none,
         {{1, 10, 4, 0}, {1, 11, 4, 100}, {1, 12, 4, 200}}, "", 1},
        {"fixed little-endian", {.little = true, .traces = grid(1, 2, 4)}, none, {{1, 10, 4, 0}, {1, 11, 4, 100}}, ""},
        {"variable lengths", {.fixed = FixedLengthTraces::No, .traces = {{1, 1, 3}, {1, 2, 0}, {1, 3, 6}}}, none,
         {{1, 1, 3, 0}, {1, 2, 0, 0}, {1, 3, 6, 200}}, ""},
        {"variable, last trace cut", {.fixed = FixedLengthTraces::No, .traces = {{1, 1, 3}, {1, 2, 5}}, .spare = 0},
         [](SegySettings&) {}, {}, "", 0},
        {"labelled", {.label = true, .traces = grid(2, 1, 4)}, none, {{1, 10, 4, 0}, {2, 10, 4, 100}}, ""},
        {"extended, up to the end stanza", {.extended = -1, .traces = grid(1, 2, 4)}, none,
         {{1, 10, 4, 0}, {1, 11, 4, 100}}, ""},
        {"filtered", {.traces = grid(3, 2, 4)}, [](SegySettings& s) { s.inline_min_max = MinMax{2, 2}; s.crossline_min_max = MinMax{11, 20}; },
         {{2, 11, 4, 300}}, ""},
        {"dim_z beyond the trace", {.traces = grid(1, 2, 4)}, [](SegySettings& s) { s.override_dim_z = 9; },
         {{1, 10, 4, 0}, {1, 11, 4, 100}}, ""},
        {"dim_z shorter", {.traces = grid(1, 2, 4)}, [](SegySettings& s) { s.override_dim_z = 2; },
         {{1, 10, 2, 0}, {1, 11, 2, 100}}, ""},
        {"derived numbers, floor division", {.traces = grid(1, 4, 4)},
         [](SegySettings& s) { s.override_dim_x = 3; s.order_trace_by = OrderTraceBy::TraceNo; },
         {{-1, 1, 4, 0}, {-1, 2, 4, 100}, {0, 0, 4, 200}, {0, 1, 4, 300}}, ""},
        {"dims cap the traces", {.traces = grid(2, 3, 4)}, [](SegySettings& s) { s.override_dim_x = 2; s.override_dim_y = 2; },
         {{0, 0, 4, 0}, {0, 1, 4, 100}, {1, 0, 4, 200}, {1, 1, 4, 300}}, ""},
        {"settings beyond the limits", {.traces = grid(1, 1, 4)}, [](SegySettings& s) { s.step_by = 0; }, {},
         "Error in settings: `step_by` must be at least 1"},
    };
    // The cut trace: its data run past the end.
    {
        // Found by position, so a case inserted above it would receive this error instead.
        auto& c = cases[3];
        c.error = "Last trace incomplete: File may be corrupt.";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build(c.layout);
        // Two bytes are one Int16 sample: the last trace still declares 5 samples but holds 4. The
        // name is the key here, so it must match the table.
        if (std::string(c.name) == "variable, last trace cut") bytes.resize(bytes.size() - 2);
        SegySettings s;
        c.settings(s);
        auto f = MappedSegy::open(memory_mapping(std::move(bytes), "built.sgy"), s);
        if (!c.error.empty()) {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(f->warnings().size(), c.warnings);
        ASSERT_EQ(f->traces().size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(f->traces()[i].inline_no, c.want[i][0]) << i;
            EXPECT_EQ(f->traces()[i].crossline_no, c.want[i][1]) << i;
            auto samples = f->read_trace_data(i);
            ASSERT_TRUE(samples.has_value()) << samples.error().message();
            // The expected length is the one after override_dim_z: 2 when it is shorter than the
            // trace, and still 4 when 9 is asked for.
            ASSERT_EQ(samples->size(), static_cast<std::size_t>(c.want[i][2])) << i;
            // A trace without samples stays in the index, but has no first value to compare.
            if (!samples->empty()) {
                EXPECT_EQ((*samples)[0], static_cast<float>(c.want[i][3])) << i;
            }
            // find must return the position among the kept traces, not the position in the file;
            // after filtering the two differ.
            EXPECT_EQ(f->find(c.want[i][0], c.want[i][1]), i);
        }
        if (c.layout.extended == -1) {
            // The block with the end stanza is counted as a header too.
            EXPECT_EQ(f->extended_headers().size(), 2u);
        }
        if (c.layout.label) {
            EXPECT_EQ(f->tape_label()->max_block_size, 32768u);
        }
    }
}

TEST(SegyIndex, SizesAndPoints) {
    // 3840 bytes hold no trace; 3841 pass the size test.
    for (std::size_t n : {3840, 3841}) {
        auto bytes = build({.traces = {}});
        // build gives 3600 bytes without traces; the rest is filled with zeros.
        bytes.resize(n, 0);
        auto f = MappedSegy::open(memory_mapping(std::move(bytes), "short.sgy"), {});
        EXPECT_EQ(f.has_value(), n == 3841) << n;
    }
    // Extended headers the file cannot hold.
    auto bytes = build({.traces = grid(1, 1, 4)});
    // Overwrites the big-endian extended header count with 2. That promises 6400 bytes where only
    // the 248 of one trace follow. The file has 3848 bytes, enough for the plain size test, so the
    // refusal comes from the count.
    bytes[3200 + 304] = 0;
    bytes[3200 + 305] = 2;
    auto f = MappedSegy::open(memory_mapping(std::move(bytes), "ext.sgy"), {});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), SegyError::Kind::SEGYTooShort);
    // Points and steps.
    auto g = MappedSegy::open(memory_mapping(build({.no_samples = 10, .traces = grid(1, 1, 10)}), "p.sgy"),
                              SegySettings{.step_by = 3});
    ASSERT_TRUE(g.has_value());
    // Ten samples at step 3 leave positions 0, 3, 6 and 9.
    EXPECT_EQ(*g->read_trace_data(0), (std::vector<float>{0, 3, 6, 9}));
    // read_trace_point counts the stored samples, not the stepped ones: point 9 is valid though
    // read_trace_data returns just four values, and 10 is the first one out of bounds.
    EXPECT_EQ(*g->read_trace_point(0, 9), 9.0f);
    EXPECT_EQ(g->read_trace_point(0, 10).error().message(),
              "Error getting trace: Idx (10) trace point is out of bounds.");
}

TEST(SegyIndex, DuplicatePairsKeepTheLaterTrace) {
    auto f = MappedSegy::open(memory_mapping(build({.traces = {{1, 1, 4}, {5, 2, 4}, {1, 1, 4}, {-3, 9, 4}}}), "d.sgy"), {});
    ASSERT_TRUE(f.has_value());
    // Traces 0 and 2 share the pair (1, 1), and the later one is found.
    EXPECT_EQ(f->find(1, 1), 2u);
    // The extremes are trace indices, smallest first, not line numbers. Inline -3 is in trace 3
    // and inline 5 in trace 1. For the crosslines the smallest, 1, occurs in traces 0 and 2, and
    // again the later one is returned.
    EXPECT_EQ(f->inline_extremes(), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_EQ(f->crossline_extremes(), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
}

// ---------------------------------------------------------------- segyio

std::string run_peer(const std::vector<std::string>& args) {
    std::string command = tev_testing::system_python().string() + " " + SEGY_PEER_SCRIPT;
    for (const auto& a : args) command += " '" + a + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Our reading of `path` against segyio's.
void expect_as_segyio(const fs::path& path) {
    SCOPED_TRACE(path.filename().string());
    // segyio aborting on a file counts as its refusal.
    const auto text = run_peer({"dump", path.string()});
    // An empty text is not valid JSON and parse would throw, so it is replaced by a refusal.
    const auto peer = nlohmann::json::parse(text.empty() ? std::string("{\"ok\":false}") : text);
    auto f = MappedSegy::open(path, {});
    // contains comes first because peer is const, and operator[] on a const object requires the
    // key to exist.
    if (peer.contains("unknown_format")) {
        // A format segyio does not decode: ours must still open.
        EXPECT_TRUE(f.has_value()) << f.error().message();
        return;
    }
    if (!peer["ok"].get<bool>()) {
        // segyio refuses it: so may we, with a text.
        if (!f) {
            EXPECT_FALSE(f.error().message().empty());
        }
        return;
    }
    // From here on segyio has read the file, so a refusal on our side is a failure.
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->little_endian(), peer["endian"] == "little");
    EXPECT_EQ(static_cast<int>(f->sample_format()), peer["format"].get<int>());
    if (peer["ext"].get<int>() < 0) {
        // segyio takes a count the end stanza decides as -1 blocks and
        // reads traces from inside the headers: no reference.
        EXPECT_FALSE(f->extended_headers().empty());
        return;
    }
    EXPECT_EQ(static_cast<int>(f->extended_headers().size()), peer["ext"].get<int>());
    const auto& traces = peer["traces"];
    // Stops on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(f->traces().size(), traces.size());
    // Reused for all traces; this form of read_trace_data fills the caller's vector, so its size
    // must be checked again each time.
    std::vector<float> samples;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const auto& t = traces[i];
        auto h = f->trace_header(i);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_EQ(h->inline_no, t["iline"].get<std::int32_t>()) << i;
        EXPECT_EQ(h->crossline_no, t["xline"].get<std::int32_t>()) << i;
        // Coordinates are compared without tolerance, so both readers must arrive at the same
        // double.
        EXPECT_EQ(h->x_ensemble, t["cdpx"].get<double>()) << i;
        EXPECT_EQ(h->y_ensemble, t["cdpy"].get<double>()) << i;
        EXPECT_EQ(h->coordinate_scalar, t["scalar"].get<int>()) << i;
        auto ok = f->read_trace_data(i, samples);
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
        // The samples come as the integer bits of each float. JSON text then can't round them, and
        // a NaN, which never equals itself as a float, can still be matched.
        const auto& bits = t["bits"];
        ASSERT_EQ(samples.size(), bits.size()) << i;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(samples[k]), bits[k].get<std::uint32_t>()) << i << " " << k;
        }
    }
}

TEST(SegyPeer, FilesSegyioWrites) {
    tev_testing::TempDir dir;
    for (const char* kind : {"ibm-big", "ibm-little", "float-little", "extended"}) {
        const auto path = dir.path() / (std::string(kind) + ".sgy");
        run_peer({"write", kind, path.string()});
        // run_peer doesn't report a failed script, so a missing file is the sign that writing went
        // wrong.
        ASSERT_TRUE(fs::exists(path)) << kind;
        expect_as_segyio(path);
    }
}

TEST(SegyPeer, RealFilesReadAsSegyioReadsThem) {
    FERROX_REAL_DATA_OR_SKIP(folder, "segy");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        // Looks at the folder itself, not at subfolders, and the extension must be in lower case.
        if (e.path().extension() == ".sgy" || e.path().extension() == ".segy") files.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the files run in the same order each time.
    std::sort(files.begin(), files.end());
    // Without this an empty folder would pass with nothing compared.
    ASSERT_FALSE(files.empty());
    for (const auto& p : files) expect_as_segyio(p);
}

} // namespace
