// The SEG-Y readers beside segyio's C library, one core, on Float32 cubes of
// n = 256 MB and 8n = 2 GB (1000 samples a trace, 500 crosslines an inline):
//
//   GridMemory   the grid reader into memory | segyio reading every trace
//                into one array
//   GridUpload   the grid reader into an upload that sends nothing (the
//                band budget of the upload, 256 MiB)
//   Points/Line  the trace point and line readers into memory | segyio
//                reading each trace's header fields and samples into a list
//
// Counters: peak resident memory of the run above what the process held
// before it (rss_mb), what the reader must hold (held_mb: the column or one
// band, and the trace index), the passes over the file (bands), MB/s. The
// files are made once per process in a temporary folder.

#include <benchmark/benchmark.h>

#include <segyio/segy.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"
#include "brell_segy_out/write_headers.hpp"
#include "tev_parsers/segy/readers_impl.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/process_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace segy = tev_parsers::segy;
namespace bsi = brell_segy_in;

constexpr std::uint32_t kSamples = 1000;
constexpr std::uint32_t kCrosslines = 500;

std::uint64_t traces_for(std::int64_t megabytes) {
    return static_cast<std::uint64_t>(megabytes) * (1 << 20) / (240 + 4 * kSamples);
}

const fs::path& cube(std::int64_t megabytes) {
    static tev_testing::TempDir dir("ferrox-segy-readers-bench");
    static std::map<std::int64_t, fs::path> made;
    if (auto it = made.find(megabytes); it != made.end()) return it->second;
    const fs::path path = dir.path() / (std::to_string(megabytes) + ".sgy");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string text(3200, ' ');
    std::fwrite(text.data(), 1, text.size(), f);
    bsi::BinHeader h;
    h.sample_format_code = bsi::SampleFormatCode::Float32;
    h.no_samples = kSamples;
    h.sample_interval = 4000;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = bsi::FixedLengthTraces::Yes;
    const auto bin = bsi::encode_bin_header(h);
    std::fwrite(bin.data(), 1, bin.size(), f);
    std::vector<std::uint8_t> trace(240 + 4 * kSamples);
    const std::uint64_t traces = traces_for(megabytes);
    for (std::uint64_t t = 0; t < traces; ++t) {
        bsi::TraceHeader th;
        th.trace_identification_code = bsi::TraceIdentificationCode::TimeDomainSeismic;
        th.inline_no = static_cast<std::int32_t>(t / kCrosslines);
        th.crossline_no = static_cast<std::int32_t>(t % kCrosslines);
        th.x_ensemble = 1000.0 + 25.0 * th.crossline_no;
        th.y_ensemble = 2000.0 + 20.0 * th.inline_no;
        th.no_samples_in_trace = kSamples;
        const auto head = *brell_segy_out::trace_header_bytes(th, {}, false);
        std::memcpy(trace.data(), head.data(), 240);
        for (std::uint32_t k = 0; k < kSamples; ++k) {
            const std::uint32_t w = std::byteswap(std::bit_cast<std::uint32_t>(static_cast<float>((t + k) % 2000) - 1000.0F));
            std::memcpy(trace.data() + 240 + 4 * k, &w, 4);
        }
        std::fwrite(trace.data(), 1, trace.size(), f);
    }
    std::fclose(f);
    return made.emplace(megabytes, path).first->second;
}

// A status field in kB (0 when missing).
std::uint64_t status_kb(const char* key) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(tev_testing::status_kib(key), 0));
}
// Resets the peak to the present and answers the present (kB).
std::uint64_t reset_peak() {
    tev_testing::reset_peak();
    return status_kb("VmRSS");
}

// The peak includes the file's pages the run touched through its mapping
// (shared with the page cache), as much for segyio as for us; anon_mb is
// the memory of the process's own (the largest of the samples taken while
// it ran and at its end).
std::uint64_t anon_peak_kb = 0;
void sample_anon() { anon_peak_kb = std::max(anon_peak_kb, status_kb("RssAnon")); }
void finish(benchmark::State& state, std::uint64_t base_kb, double held_bytes, std::uint64_t file_bytes,
            std::uint64_t anon_base_kb) {
    sample_anon();
    state.counters["anon_mb"] = static_cast<double>(anon_peak_kb > anon_base_kb ? anon_peak_kb - anon_base_kb : 0) / 1024.0;
    anon_peak_kb = 0;
    const std::uint64_t peak = status_kb("VmHWM");
    state.counters["rss_mb"] = static_cast<double>(peak > base_kb ? peak - base_kb : 0) / 1024.0;
    state.counters["held_mb"] = held_bytes / (1 << 20);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(file_bytes) / (1 << 20), benchmark::Counter::kIsRate);
}

// The trace index: a record and a position-map entry a trace, and the
// grid's cell table.
double index_bytes(std::uint64_t traces) { return static_cast<double>(traces) * (24 + 16 + 8); }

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
        return std::max<std::uint64_t>(1, (std::uint64_t{256} << 20) / (per_level * 4 + (per_level + 7) / 8));
    }
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits&) {
        ++bands;
        sample_anon();
        band_values = std::max<std::uint64_t>(band_values, values.size());
        benchmark::DoNotOptimize(values.data());
        co_return ok();
    }
    std::uint64_t bands = 0;
    std::uint64_t band_values = 0;

private:
    static tev_helper::Result<void> ok() { return {}; }
};

void BM_GridMemory_Ours(benchmark::State& state) {
    const auto& path = cube(state.range(0));
    const std::uint64_t traces = traces_for(state.range(0));
    for (auto _ : state) {
        const auto base = reset_peak();
        const auto anon = status_kb("RssAnon");
        segy::SegyParser parser(segy::SegyReaderKind::Grid, {});
        tev_parsers::MemorySink memory;
        auto g = tev_testing::run(parser.parse(path.parent_path(), path.filename().string(), memory));
        if (!g) state.SkipWithError(g.error().full().c_str());
        finish(state, base, static_cast<double>(traces) * kSamples * 4.125 + index_bytes(traces), fs::file_size(path), anon);
    }
}

// A cube opened and mapped by segyio, with what reading its traces needs.
class SegyioCube {
public:
    explicit SegyioCube(const fs::path& path) : fp_(segy_open(path.c_str(), "rb")) {
        segy_mmap(fp_);
        char bin[SEGY_BINARY_HEADER_SIZE];
        segy_binheader(fp_, bin);
        format_ = segy_format(bin);
        trace0_ = segy_trace0(bin);
        bsize_ = segy_trace_bsize(segy_samples(bin));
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

void BM_GridMemory_Segyio(benchmark::State& state) {
    const auto& path = cube(state.range(0));
    for (auto _ : state) {
        const auto base = reset_peak();
        const auto anon = status_kb("RssAnon");
        const SegyioCube file(path);
        const auto [fp, format, trace0, bsize, traces] = file.fields();
        std::vector<float> all(static_cast<std::size_t>(traces) * kSamples);
        for (int t = 0; t < traces; ++t) segy_readtrace(fp, t, all.data() + static_cast<std::size_t>(t) * kSamples, trace0, bsize);
        segy_to_native(format, static_cast<long long>(all.size()), all.data());
        benchmark::DoNotOptimize(all.data());
        finish(state, base, static_cast<double>(all.size()) * 4, fs::file_size(path), anon);
    }
}

void BM_GridUpload_Ours(benchmark::State& state) {
    const auto& path = cube(state.range(0));
    const std::uint64_t traces = traces_for(state.range(0));
    for (auto _ : state) {
        const auto base = reset_peak();
        const auto anon = status_kb("RssAnon");
        NoSink sink;
        const segy::ExtendedSegySettings settings;
        auto r = tev_testing::run(segy::read_segy_grid(path.parent_path(), path.filename().string(), settings, sink));
        if (!r) state.SkipWithError(r.error().full().c_str());
        state.counters["bands"] = static_cast<double>(sink.bands);
        finish(state, base, static_cast<double>(sink.band_values) * 4.125 + index_bytes(traces), fs::file_size(path), anon);
    }
}

void BM_Points_Ours(benchmark::State& state) {
    const auto& path = cube(state.range(0));
    const auto kind = state.range(1) == 0 ? segy::SegyReaderKind::Points : segy::SegyReaderKind::Line;
    for (auto _ : state) {
        const auto base = reset_peak();
        const auto anon = status_kb("RssAnon");
        segy::SegyParser parser(kind, {});
        tev_parsers::MemorySink memory;
        auto g = tev_testing::run(parser.parse(path.parent_path(), path.filename().string(), memory));
        if (!g) state.SkipWithError(g.error().full().c_str());
        finish(state, base, 0, fs::file_size(path), anon);
    }
}

void BM_Points_Segyio(benchmark::State& state) {
    const auto& path = cube(state.range(0));
    for (auto _ : state) {
        const auto base = reset_peak();
        const auto anon = status_kb("RssAnon");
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
        benchmark::DoNotOptimize(points.data());
        benchmark::DoNotOptimize(lists.data());
        finish(state, base, 0, fs::file_size(path), anon);
    }
}

void grid_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t mb : {256, 2048}) b->Args({mb});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->ReportAggregatesOnly(false);
}
void point_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t mb : {256, 2048}) {
        for (std::int64_t line : {0, 1}) b->Args({mb, line});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->ReportAggregatesOnly(false);
}

BENCHMARK(BM_GridMemory_Ours)->Apply(grid_sizes);
BENCHMARK(BM_GridMemory_Segyio)->Apply(grid_sizes);
BENCHMARK(BM_GridUpload_Ours)->Apply(grid_sizes);
BENCHMARK(BM_Points_Ours)->Apply(point_sizes);
BENCHMARK(BM_Points_Segyio)->Apply(grid_sizes);

} // namespace

BENCHMARK_MAIN();
