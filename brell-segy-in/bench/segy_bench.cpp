// The SEG-Y file layer beside segyio's C library (Debian's libsegyio-dev),
// one core, on cubes of 1000 samples a trace, Float32 and IBM, big- and
// little-endian, n = 256 MB and 8n = 2 GB by default:
//
//   taskset -c 3 brell_segy_bench [runs] [paths] [MB ...]
//
// paths (default index,decode,write): a comma list of
//   index   open the file and index every trace's inline and crossline |
//           segyio reading both fields of every trace header
//   decode  every trace's samples as floats, the file opened once | segyio
//           segy_readtrace + segy_to_native per trace
//   write   a Float32 cube front to back from one prepared trace (the file
//           layer's figure; the geometry writer has a benchmark of its own)
//           | segyio segy_write_traceheader + segy_writetrace
//
// runs (default 5): for each path, size and layout, ours and segyio's run
// alternately, `runs` times each, after one untimed run of each that warms
// the page cache. Without taskset the program pins itself to the core it
// started on, so both sides always share one core.
//
// Printed per row: the median wall time of each side, their ratio (ours /
// segyio), the median bytes per second, the median peak memory each run
// added (MB; the file's mapped pages count, as segyio maps it too), and
// ours' index bytes per trace. The files are made once per
// process in a temporary folder.

#include <segyio/segy.h>

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brell_segy_in/memory_map.hpp"
#include "brell_segy_in/read_data.hpp"
#include "brell_segy_out/segy_writer.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brell_segy_in;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSamples = 1000;

struct FileSink final : brell_segy_out::ByteSink {
    std::FILE* f;
    explicit FileSink(std::FILE* file) : f(file) {}
    SegyResult<void> write(std::span<const std::uint8_t> b) override {
        if (std::fwrite(b.data(), 1, b.size(), f) != b.size()) return std::unexpected(SegyError::std_io("short write"));
        return {};
    }
};

std::uint64_t traces_for(std::int64_t megabytes) {
    return static_cast<std::uint64_t>(megabytes) * (1 << 20) / (240 + 4 * kSamples);
}

BinHeader header(SampleFormatCode format, bool le) {
    BinHeader h;
    h.sample_format_code = format;
    h.no_samples = kSamples;
    h.sample_interval = 4000;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = FixedLengthTraces::Yes;
    h.binary_flag_direction_is_le = le;
    return h;
}

// A cube of traces with inline t / 500, crossline t % 500 and random
// samples (valid IBM or IEEE words of moderate size).
fs::path make_cube(const fs::path& dir, std::int64_t megabytes, SampleFormatCode format, bool le) {
    const fs::path path =
        dir / (std::to_string(megabytes) + "_" + std::string(name(format)) + (le ? "_le" : "_be") + ".sgy");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string text(3200, ' ');
    std::fwrite(text.data(), 1, text.size(), f);
    const auto bin = encode_bin_header(header(format, le));
    std::fwrite(bin.data(), 1, bin.size(), f);
    std::mt19937 rng(1);
    std::vector<std::uint8_t> trace(240 + 4 * kSamples);
    const std::uint64_t traces = traces_for(megabytes);
    for (std::uint64_t t = 0; t < traces; ++t) {
        TraceHeader h;
        h.inline_no = static_cast<std::int32_t>(t / 500);
        h.crossline_no = static_cast<std::int32_t>(t % 500);
        h.no_samples_in_trace = kSamples;
        const auto head = *brell_segy_out::trace_header_bytes(h, {}, le);
        std::memcpy(trace.data(), head.data(), 240);
        for (std::uint32_t k = 0; k < kSamples; ++k) {
            std::uint32_t w = format == SampleFormatCode::IbmFloat32 ? (0x40000000U | (rng() & 0x80FFFFFFU))
                                                                      : std::bit_cast<std::uint32_t>(
                                                                            static_cast<float>(rng() % 2000) - 1000.0F);
            if (!le) w = std::byteswap(w);
            std::memcpy(trace.data() + 240 + 4 * k, &w, 4);
        }
        std::fwrite(trace.data(), 1, trace.size(), f);
    }
    std::fclose(f);
    return path;
}

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

// One layout of one size: the cube (empty for the write path) and what the
// runs need to know of it.
struct Case {
    fs::path cube;
    fs::path out;  // the write path's output
    std::int64_t megabytes = 0;
    SampleFormatCode format = SampleFormatCode::Float32;
    bool le = false;
};

// One run of one side.
struct Sample {
    double seconds = 0;
    double peak_mb = 0;
    double index_bytes_per_trace = 0;
};

// Times `body` and the peak resident memory it added.
Sample measure(const std::function<void(Sample&)>& body) {
    tev_testing::PeakMeter meter;
    meter.start();
    Sample s;
    const auto t0 = Clock::now();
    body(s);
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.peak_mb = std::max(0.0, meter.extra_bytes()) / 1e6;
    return s;
}

// ---------------------------------------------------------------- ours

Sample index_ours(const Case& c) {
    return measure([&](Sample& s) {
        auto f = MappedSegy::open(c.cube, {});
        if (!f) fail(f.error().message());
        const auto traces = static_cast<double>(f->traces().size());
        if (!f->find(3, 7)) fail("trace (3, 7) is not in the index");
        // What the index holds per trace: its record and its position-map entry.
        s.index_bytes_per_trace =
            (static_cast<double>(f->traces().capacity() * sizeof(TraceRecord)) + traces * 16) / traces;
    });
}

Sample decode_ours(const Case& c) {
    return measure([&](Sample&) {
        auto f = MappedSegy::open(c.cube, {});
        if (!f) fail(f.error().message());
        std::vector<float> samples;
        double sum = 0;
        for (std::uint64_t i = 0; i < f->traces().size(); ++i) {
            if (!f->read_trace_data(i, samples)) fail("read failed");
            sum += samples[kSamples / 2];
        }
        if (sum == 0.5) std::puts("");  // keeps the sum alive
    });
}

Sample write_ours(const Case& c) {
    const std::uint64_t traces = traces_for(c.megabytes);
    std::vector<float> samples(kSamples);
    for (std::uint32_t k = 0; k < kSamples; ++k) samples[k] = static_cast<float>(k) * 0.25F;
    return measure([&](Sample&) {
        std::FILE* f = std::fopen(c.out.c_str(), "wb");
        FileSink sink(f);
        auto w = brell_segy_out::SegyWriter::create(sink, {}, "", header(SampleFormatCode::Float32, c.le));
        if (!w) fail("cannot start the writer");
        TraceHeader h;
        h.no_samples_in_trace = kSamples;
        for (std::uint64_t t = 0; t < traces; ++t) {
            h.inline_no = static_cast<std::int32_t>(t / 500);
            h.crossline_no = static_cast<std::int32_t>(t % 500);
            if (!w->add_trace(h, std::span<const float>(samples))) fail("write failed");
        }
        std::fclose(f);
    });
}

// ---------------------------------------------------------------- segyio

struct Segyio {
    segy_file* fp = nullptr;
    long trace0 = 0;
    int bsize = 0;
    int traces = 0;
    int format = 0;
    explicit Segyio(const Case& c) : fp(segy_open(c.cube.c_str(), "rb")) {
        if (fp == nullptr) fail("segyio cannot open " + c.cube.string());
        char bin[SEGY_BINARY_HEADER_SIZE];
        if (c.le) segy_set_format(fp, SEGY_LSB | static_cast<int>(c.format));
        segy_mmap(fp);
        segy_binheader(fp, bin);
        format = segy_format(bin);
        trace0 = segy_trace0(bin);
        bsize = segy_trace_bsize(segy_samples(bin));
        segy_traces(fp, &traces, trace0, bsize);
    }
    ~Segyio() { segy_close(fp); }
    Segyio(const Segyio&) = delete;
    Segyio& operator=(const Segyio&) = delete;
};

Sample index_segyio(const Case& c) {
    return measure([&](Sample&) {
        const Segyio s(c);
        std::vector<std::pair<std::int32_t, std::int32_t>> lines(static_cast<std::size_t>(s.traces));
        char th[SEGY_TRACE_HEADER_SIZE];
        for (int t = 0; t < s.traces; ++t) {
            segy_traceheader(s.fp, t, th, s.trace0, s.bsize);
            segy_get_field(th, SEGY_TR_INLINE, &lines[t].first);
            segy_get_field(th, SEGY_TR_CROSSLINE, &lines[t].second);
        }
        if (lines.size() > 3 && lines[3].first < 0) std::puts("");
    });
}

Sample decode_segyio(const Case& c) {
    return measure([&](Sample&) {
        const Segyio s(c);
        std::vector<float> samples(kSamples);
        double sum = 0;
        for (int t = 0; t < s.traces; ++t) {
            segy_readtrace(s.fp, t, samples.data(), s.trace0, s.bsize);
            segy_to_native(s.format, kSamples, samples.data());
            sum += samples[kSamples / 2];
        }
        if (sum == 0.5) std::puts("");
    });
}

Sample write_segyio(const Case& c) {
    const std::uint64_t traces = traces_for(c.megabytes);
    std::vector<float> samples(kSamples);
    std::vector<float> scratch(kSamples);
    for (std::uint32_t k = 0; k < kSamples; ++k) samples[k] = static_cast<float>(k) * 0.25F;
    return measure([&](Sample&) {
        segy_file* fp = segy_open(c.out.c_str(), "w+b");
        if (fp == nullptr) fail("segyio cannot open " + c.out.string());
        if (c.le) segy_set_format(fp, static_cast<int>(SEGY_LSB) | static_cast<int>(SEGY_IEEE_FLOAT_4_BYTE));
        std::string text(3200, ' ');
        segy_write_textheader(fp, 0, text.data());
        const auto bin = encode_bin_header(header(SampleFormatCode::Float32, false));
        segy_write_binheader(fp, reinterpret_cast<const char*>(bin.data()));
        const int bsize = segy_trace_bsize(kSamples);
        char th[SEGY_TRACE_HEADER_SIZE];
        for (std::uint64_t t = 0; t < traces; ++t) {
            std::memset(th, 0, sizeof th);
            segy_set_field(th, SEGY_TR_INLINE, static_cast<std::int32_t>(t / 500));
            segy_set_field(th, SEGY_TR_CROSSLINE, static_cast<std::int32_t>(t % 500));
            segy_set_field(th, SEGY_TR_SAMPLE_COUNT, kSamples);
            segy_write_traceheader(fp, static_cast<int>(t), th, 3600, bsize);
            scratch = samples;
            segy_from_native(SEGY_IEEE_FLOAT_4_BYTE, kSamples, scratch.data());
            segy_writetrace(fp, static_cast<int>(t), scratch.data(), 3600, bsize);
        }
        segy_close(fp);
    });
}

// ---------------------------------------------------------------- the run

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double field(const std::vector<Sample>& s, double Sample::*f) {
    std::vector<double> v;
    v.reserve(s.size());
    for (const auto& x : s) v.push_back(x.*f);
    return median(v);
}

struct Path {
    const char* name;
    Sample (*ours)(const Case&);
    Sample (*peer)(const Case&);
    bool writes;
};

void report(const Path& p, const Case& c, const std::vector<Sample>& ours, const std::vector<Sample>& peer) {
    const double bytes = 3600.0 + static_cast<double>(traces_for(c.megabytes)) * (240 + 4 * kSamples);
    const double a = field(ours, &Sample::seconds);
    const double b = field(peer, &Sample::seconds);
    const std::string layout = p.writes ? fmt::format("float32_{}", c.le ? "le" : "be")
                                        : fmt::format("{}_{}", name(c.format), c.le ? "le" : "be");
    fmt::print("{:<6} {:>5} MB {:<13} ours {:8.3f} s {:7.0f} MB/s peak {:7.1f} MB  |  segyio {:8.3f} s {:7.0f} MB/s "
               "peak {:7.1f} MB  |  ours/segyio {:.2f}",
               p.name, c.megabytes, layout, a, bytes / a / 1e6, field(ours, &Sample::peak_mb), b, bytes / b / 1e6,
               field(peer, &Sample::peak_mb), b > 0 ? a / b : 0.0);
    if (std::string_view(p.name) == "index") {
        fmt::print("  index {:.1f} B/trace", field(ours, &Sample::index_bytes_per_trace));
    }
    fmt::print("  (n = {} runs each)\n", ours.size());
    std::fflush(stdout);
}

// Both sides on one core: taskset's choice if it made one, else the core the
// program started on.
void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) return;
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) fmt::print("pinned to core {}\n", cpu);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string wanted = argc > 2 ? argv[2] : "index,decode,write";
    std::vector<std::int64_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {256, 2048};
    pin_to_one_core();

    const std::vector<Path> paths = {
        {"index", index_ours, index_segyio, false},
        {"decode", decode_ours, decode_segyio, false},
        {"write", write_ours, write_segyio, true},
    };
    auto chosen = [&](const Path& p) {
        return ("," + wanted + ",").find("," + std::string(p.name) + ",") != std::string::npos;
    };
    auto alternate = [&](const Path& p, const Case& c) {
        // One untimed run of each side: the page cache holds the file.
        (void)p.ours(c);
        (void)p.peer(c);
        std::vector<Sample> ours, peer;
        for (int r = 0; r < runs; ++r) {
            ours.push_back(p.ours(c));
            peer.push_back(p.peer(c));
        }
        report(p, c, ours, peer);
    };

    const tev_testing::TempDir dir("ferrox-segy-bench");
    for (const std::int64_t mb : sizes) {
        for (const auto format : {SampleFormatCode::Float32, SampleFormatCode::IbmFloat32}) {
            for (const bool le : {false, true}) {
                if (!chosen(paths[0]) && !chosen(paths[1])) break;
                const Case c{make_cube(dir.path(), mb, format, le), {}, mb, format, le};
                for (std::size_t i = 0; i < 2; ++i) {
                    if (chosen(paths[i])) alternate(paths[i], c);
                }
                fs::remove(c.cube);
            }
        }
        if (chosen(paths[2])) {
            for (const bool le : {false, true}) {
                const Case c{{}, dir.path() / "out.sgy", mb, SampleFormatCode::Float32, le};
                alternate(paths[2], c);
                fs::remove(c.out);
            }
        }
    }
    return 0;
}
