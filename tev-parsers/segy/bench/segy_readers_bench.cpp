// The SEG-Y readers beside segyio's C library (Debian's libsegyio-dev), on
// big-endian cubes of every sample format, 1000 samples a trace at 4 ms, 500 crosslines
// an inline, the fixed-length flag set: n = 256 MB (62,000 traces) and
// 8n = 2 GB (504,000 traces), made once per process in a temporary folder.
//
//   taskset -c 3 tev_parsers_segy_bench [runs] [paths] [MB ...]
//
// runs (default 5): each path runs ours and segyio's alternately, `runs`
// times each, after one untimed read of each that warms the page cache.
// paths (default grid,xgrid,upload): a comma list of
//   grid    the grid reader into memory | segyio reading every trace into
//           one array (segy_readtrace, segy_to_native)
//   xgrid   the same on the cube written crossline by crossline (segyio's
//           sorting 1: inline fastest)
//   upload  the grid reader into an upload that sends nothing, in the
//           upload's 256 MiB depth bands (ours alone: segyio has no
//           streamed form)
//   points  the trace point reader into memory | segyio reading each
//           trace's header fields and samples into a list
// MB (default 256 2048): the cube sizes, as Float32 cubes (126 and 1008
// inlines); every format holds the same traces.
// FERROX_SEGY_BENCH_FORMATS (default ieee,ibm,int32,int16,int8): the sample
// formats each path rotates through, every one beside segyio (integers
// read a trace at a time, turned by segy_to_native and widened to floats).
//
// Printed per path and size: the median wall time of each side and their
// ratio (ours / segyio; at most 1.2 is the goal of the grid read), the
// passes over the file's samples (the column filled in place: 1; bands:
// ceil(levels / band)), and memory apart: anon_mb the process's own memory
// the run added (held at its end: the column, its missing marks, the index),
// file_mb the file's pages it had mapped at its peak (shared with the page
// cache), both medians.

#include <segyio/segy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "brell_segy_in/convert_headers.hpp"
#include "brell_segy_out/write_headers.hpp"
#include "tev_parsers/segy/readers_impl.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace segy = tev_parsers::segy;
namespace bsi = brell_segy_in;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSamples = 1000;
constexpr std::uint32_t kCrosslines = 500;

std::uint64_t traces_for(std::int64_t megabytes) {
    return static_cast<std::uint64_t>(megabytes) * (1 << 20) / (240 + 4 * kSamples);
}

// The sample formats the readers take, as the benchmark names them.
struct Format {
    const char* name;
    bsi::SampleFormatCode code;
    std::uint32_t bytes;
};
constexpr std::array<Format, 5> kFormats{{{"ieee", bsi::SampleFormatCode::Float32, 4},
                                          {"ibm", bsi::SampleFormatCode::IbmFloat32, 4},
                                          {"int32", bsi::SampleFormatCode::Int32, 4},
                                          {"int16", bsi::SampleFormatCode::Int16, 2},
                                          {"int8", bsi::SampleFormatCode::Int8, 1}}};

// An integral value below 2^24 in IBM's base-16 single precision.
std::uint32_t ibm_word(float v) {
    if (v == 0.0F) return 0;
    std::uint32_t sign = v < 0 ? 0x80000000U : 0;
    double a = std::fabs(static_cast<double>(v));
    int e = 64;
    while (a >= 1.0) {
        a /= 16.0;
        ++e;
    }
    while (a < 1.0 / 16.0) {
        a *= 16.0;
        --e;
    }
    return sign | static_cast<std::uint32_t>(e) << 24 | static_cast<std::uint32_t>(a * 16777216.0);
}

// Sample k of the trace at place t, in the format's big-endian bytes.
void put_sample(std::uint8_t* at, const Format& format, std::uint64_t t, std::uint32_t k) {
    const auto v = static_cast<std::int32_t>((t + k) % 2000) - 1000;
    switch (format.code) {
    case bsi::SampleFormatCode::IbmFloat32: {
        const std::uint32_t w = std::byteswap(ibm_word(static_cast<float>(v)));
        std::memcpy(at, &w, 4);
        break;
    }
    case bsi::SampleFormatCode::Int32: {
        const std::uint32_t w = std::byteswap(static_cast<std::uint32_t>(v));
        std::memcpy(at, &w, 4);
        break;
    }
    case bsi::SampleFormatCode::Int16: {
        const std::uint16_t w = std::byteswap(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
        std::memcpy(at, &w, 2);
        break;
    }
    case bsi::SampleFormatCode::Int8: *at = static_cast<std::uint8_t>(static_cast<std::int8_t>(v / 10)); break;
    default: {
        const std::uint32_t w = std::byteswap(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
        std::memcpy(at, &w, 4);
    }
    }
}

// Inline-sorted (crossline fastest), or crossline-sorted (inline fastest,
// the same positions and values; whole inlines only). Every format holds
// the traces a Float32 cube of `megabytes` holds.
fs::path make_cube(const fs::path& dir, std::int64_t megabytes, bool crossline_sorted, const Format& format) {
    const fs::path path =
        dir / (std::to_string(megabytes) + "_" + format.name + (crossline_sorted ? "_xl.sgy" : ".sgy"));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string text(3200, ' ');
    std::fwrite(text.data(), 1, text.size(), f);
    bsi::BinHeader h;
    h.sample_format_code = format.code;
    h.no_samples = kSamples;
    h.sample_interval = 4000;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = bsi::FixedLengthTraces::Yes;
    const auto bin = bsi::encode_bin_header(h);
    std::fwrite(bin.data(), 1, bin.size(), f);
    std::vector<std::uint8_t> trace(240 + format.bytes * kSamples);
    const std::uint64_t inlines = traces_for(megabytes) / kCrosslines;
    const std::uint64_t traces = crossline_sorted ? inlines * kCrosslines : traces_for(megabytes);
    for (std::uint64_t k = 0; k < traces; ++k) {
        // t: the trace's place in the inline-sorted file.
        const std::uint64_t t = crossline_sorted ? (k % inlines) * kCrosslines + k / inlines : k;
        bsi::TraceHeader th;
        th.trace_identification_code = bsi::TraceIdentificationCode::TimeDomainSeismic;
        th.inline_no = static_cast<std::int32_t>(t / kCrosslines);
        th.crossline_no = static_cast<std::int32_t>(t % kCrosslines);
        th.x_ensemble = 1000.0 + 25.0 * th.crossline_no;
        th.y_ensemble = 2000.0 + 20.0 * th.inline_no;
        th.no_samples_in_trace = kSamples;
        const auto head = *brell_segy_out::trace_header_bytes(th, {}, false);
        std::memcpy(trace.data(), head.data(), 240);
        for (std::uint32_t k = 0; k < kSamples; ++k) put_sample(trace.data() + 240 + format.bytes * k, format, t, k);
        std::fwrite(trace.data(), 1, trace.size(), f);
    }
    std::fclose(f);
    return path;
}

// A status field in kB (0 when missing).
std::uint64_t status_kb(const char* key) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(tev_testing::status_kib(key), 0));
}

// One run of one side: its time, passes and memory.
struct Sample {
    double seconds = 0;
    double passes = 0;
    double anon_mb = 0;
    double file_mb = 0;
};

// Measures `body`, which answers its passes and calls `hold` while what it
// built is still alive (the peak of the run is then taken).
class Meter {
public:
    void start() {
        tev_testing::reset_peak();
        base_rss_ = status_kb("VmRSS");
        base_anon_ = status_kb("RssAnon");
        t0_ = Clock::now();
    }
    // While the result (or a band) is held: the time so far, and the most
    // anonymous memory seen.
    void hold() {
        seconds_ = std::chrono::duration<double>(Clock::now() - t0_).count();
        anon_kb_ = std::max(anon_kb_, status_kb("RssAnon"));
    }
    Sample done(double passes) const {
        const std::uint64_t peak = status_kb("VmHWM");
        const double added = peak > base_rss_ ? static_cast<double>(peak - base_rss_) : 0.0;
        const double anon = anon_kb_ > base_anon_ ? static_cast<double>(anon_kb_ - base_anon_) : 0.0;
        return Sample{seconds_, passes, anon / 1024.0, std::max(0.0, added - anon) / 1024.0};
    }

private:
    std::uint64_t base_rss_ = 0, base_anon_ = 0, anon_kb_ = 0;
    double seconds_ = 0;
    Clock::time_point t0_;
};

// An upload that sends nothing.
class NoSink {
public:
    asio::awaitable<tev_helper::Result<void>> open(segy::SegyMeta, tev_geometry::PropertyList) { co_return ok(); }
    asio::awaitable<tev_helper::Result<void>> push_segy3d(tev_geometry::GridBound, tev_geometry::GridOrientation) {
        co_return ok();
    }
    asio::awaitable<tev_helper::Result<void>> push_segy2d() { co_return ok(); }
    asio::awaitable<tev_helper::Result<void>> push_point_set() { co_return ok(); }
    void reserve(std::uint64_t, std::uint64_t) {}
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point&) { return std::uint64_t{0}; }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment&) { return std::uint64_t{0}; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>>) {
        return tev_geometry::PushOutcome<>(std::uint64_t{0});
    }
    [[nodiscard]] std::uint64_t band_levels(std::uint64_t per_level) const {
        return segy::band_levels_within(segy::kSegyBandBytes, per_level);
    }
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits&) {
        ++bands;
        // The band is held here: the last one's memory is the run's.
        if (meter != nullptr) meter->hold();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (values.empty()) std::abort();
        co_return ok();
    }
    std::uint64_t bands = 0;
    Meter* meter = nullptr;

private:
    static tev_helper::Result<void> ok() { return {}; }
};

// A cube opened and mapped by segyio, with what reading its traces needs.
class SegyioCube {
public:
    explicit SegyioCube(const fs::path& path) : fp_(segy_open(path.c_str(), "rb")) {
        segy_mmap(fp_);
        char bin[SEGY_BINARY_HEADER_SIZE];
        segy_binheader(fp_, bin);
        format_ = segy_format(bin);
        trace0_ = segy_trace0(bin);
        bsize_ = segy_trsize(format_, segy_samples(bin));
        segy_traces(fp_, &traces_, trace0_, bsize_);
    }
    ~SegyioCube() { segy_close(fp_); }
    SegyioCube(const SegyioCube&) = delete;
    SegyioCube& operator=(const SegyioCube&) = delete;
    [[nodiscard]] std::tuple<segy_file*, int, long, int, int> fields() const {
        return {fp_, format_, trace0_, bsize_, traces_};
    }

private:
    segy_file* fp_;
    int format_ = 0;
    long trace0_ = 0;
    int bsize_ = 0;
    int traces_ = 0;
};

Sample grid_ours(const fs::path& path) {
    Meter m;
    m.start();
    segy::MemorySegySink sink;
    const segy::ExtendedSegySettings settings;
    auto r = tev_testing::run(segy::read_segy_grid(path.parent_path(), path.filename().string(), settings, sink));
    if (!r) {
        fmt::print(stderr, "{}\n", r.error().full());
        std::exit(1);
    }
    auto g = sink.take();
    m.hold();
    return m.done(static_cast<double>(sink.passes()));
}

// Integer samples of one trace, in the machine's byte order, as floats.
template <typename T>
void widen(const std::vector<char>& raw, float* out) {
    for (std::uint32_t k = 0; k < kSamples; ++k) {
        T v;
        std::memcpy(&v, raw.data() + sizeof(T) * k, sizeof(T));
        out[k] = static_cast<float>(v);
    }
}

// Every trace into one float array: floats converted in place, integers
// read a trace at a time, turned to the machine's order by segyio and
// widened.
Sample grid_segyio(const fs::path& path) {
    Meter m;
    m.start();
    const SegyioCube file(path);
    const auto [fp, format, trace0, bsize, traces] = file.fields();
    std::vector<float> all(static_cast<std::size_t>(traces) * kSamples);
    if (format == SEGY_IBM_FLOAT_4_BYTE || format == SEGY_IEEE_FLOAT_4_BYTE) {
        for (int t = 0; t < traces; ++t) {
            segy_readtrace(fp, t, all.data() + static_cast<std::size_t>(t) * kSamples, trace0, bsize);
        }
        segy_to_native(format, static_cast<long long>(all.size()), all.data());
    } else {
        std::vector<char> raw(static_cast<std::size_t>(bsize));
        for (int t = 0; t < traces; ++t) {
            segy_readtrace(fp, t, raw.data(), trace0, bsize);
            segy_to_native(format, kSamples, raw.data());
            float* out = all.data() + static_cast<std::size_t>(t) * kSamples;
            if (format == SEGY_SIGNED_INTEGER_4_BYTE) widen<std::int32_t>(raw, out);
            else if (format == SEGY_SIGNED_SHORT_2_BYTE) widen<std::int16_t>(raw, out);
            else widen<std::int8_t>(raw, out);
        }
    }
    m.hold();
    return m.done(1);
}

Sample upload_ours(const fs::path& path) {
    Meter m;
    m.start();
    NoSink sink;
    sink.meter = &m;
    const segy::ExtendedSegySettings settings;
    auto r = tev_testing::run(segy::read_segy_grid(path.parent_path(), path.filename().string(), settings, sink));
    if (!r) {
        fmt::print(stderr, "{}\n", r.error().full());
        std::exit(1);
    }
    m.hold();
    return m.done(static_cast<double>(sink.bands));
}

Sample points_ours(const fs::path& path) {
    Meter m;
    m.start();
    segy::SegyParser parser(segy::SegyReaderKind::Points, {});
    tev_parsers::MemorySink memory;
    auto g = tev_testing::run(parser.parse(path.parent_path(), path.filename().string(), memory));
    if (!g) {
        fmt::print(stderr, "{}\n", g.error().full());
        std::exit(1);
    }
    m.hold();
    return m.done(1);
}

Sample points_segyio(const fs::path& path) {
    Meter m;
    m.start();
    const SegyioCube file(path);
    const auto [fp, format, trace0, bsize, traces] = file.fields();
    std::vector<std::array<double, 3>> points(static_cast<std::size_t>(traces));
    std::vector<std::vector<float>> lists(static_cast<std::size_t>(traces));
    char th[SEGY_TRACE_HEADER_SIZE];
    for (int t = 0; t < traces; ++t) {
        segy_traceheader(fp, t, th, trace0, bsize);
        int x = 0, y = 0, scalar = 0, elevation = 0;
        segy_get_field(th, SEGY_TR_CDP_X, &x);
        segy_get_field(th, SEGY_TR_CDP_Y, &y);
        segy_get_field(th, SEGY_TR_SOURCE_GROUP_SCALAR, &scalar);
        segy_get_field(th, SEGY_TR_RECV_DATUM_ELEV, &elevation);
        const double f = scalar == 0 ? 1.0 : scalar > 0 ? scalar : -1.0 / scalar;
        points[t] = {x * f, y * f, static_cast<double>(elevation)};
        auto& l = lists[t];
        l.resize(kSamples);
        segy_readtrace(fp, t, l.data(), trace0, bsize);
        segy_to_native(format, kSamples, l.data());
    }
    m.hold();
    return m.done(1);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Path {
    const char* name;
    std::function<Sample(const fs::path&)> ours;
    std::function<Sample(const fs::path&)> peer;  // empty: ours alone
    bool crossline_sorted;
};

void report(const std::string& name, std::int64_t mb, const std::vector<Sample>& ours, const std::vector<Sample>& peer) {
    auto field = [](const std::vector<Sample>& s, double Sample::*f) {
        std::vector<double> v;
        for (const auto& x : s) v.push_back(x.*f);
        return median(v);
    };
    const double a = field(ours, &Sample::seconds);
    fmt::print("{:<13} {:>5} MB  ours {:8.3f} s  passes {:5.0f}  anon {:7.1f} MB  file {:7.1f} MB", name, mb, a,
               field(ours, &Sample::passes), field(ours, &Sample::anon_mb), field(ours, &Sample::file_mb));
    if (!peer.empty()) {
        const double b = field(peer, &Sample::seconds);
        fmt::print("  |  segyio {:8.3f} s  anon {:7.1f} MB  file {:7.1f} MB  |  ours/segyio {:.2f}", b,
                   field(peer, &Sample::anon_mb), field(peer, &Sample::file_mb), b > 0 ? a / b : 0.0);
    }
    fmt::print("  (n = {} runs each)\n", ours.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string wanted = argc > 2 ? argv[2] : "grid,xgrid,upload";
    std::vector<std::int64_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {256, 2048};

    const std::vector<Path> paths = {
        {"grid", grid_ours, grid_segyio, false},
        {"xgrid", grid_ours, grid_segyio, true},
        {"upload", upload_ours, {}, false},
        {"points", points_ours, points_segyio, false},
    };
    const char* env = std::getenv("FERROX_SEGY_BENCH_FORMATS");
    const std::string formats = env != nullptr ? env : "ieee,ibm,int32,int16,int8";
    const tev_testing::TempDir dir("ferrox-segy-readers-bench");
    for (const std::int64_t mb : sizes) {
        for (const auto& p : paths) {
            if (("," + wanted + ",").find("," + std::string(p.name) + ",") == std::string::npos) continue;
            for (const auto& format : kFormats) {
                if (("," + formats + ",").find("," + std::string(format.name) + ",") == std::string::npos) continue;
                const fs::path cube = make_cube(dir.path(), mb, p.crossline_sorted, format);
                // One untimed read of each side: the page cache holds the file.
                (void)p.ours(cube);
                if (p.peer) (void)p.peer(cube);
                std::vector<Sample> ours, peer;
                for (int r = 0; r < runs; ++r) {
                    ours.push_back(p.ours(cube));
                    if (p.peer) peer.push_back(p.peer(cube));
                }
                report(std::string(p.name) + " " + format.name, mb, ours, peer);
                fs::remove(cube);
            }
        }
    }
    return 0;
}
