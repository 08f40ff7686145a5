// SEG-Y beside segyio's C library, one core, on cubes of n = 256 MB and
// 8n = 2 GB (1000 samples a trace), Float32 and IBM, big- and
// little-endian:
//
//   Index   open the file and index every trace's inline and crossline
//   Decode  every trace's samples as floats (the file opened once)
//   Write   a Float32 cube front to back (our writer cannot write IBM)
//
// Counters: traces, index bytes per trace (ours), bytes per second. The
// files are made once per process in a temporary folder.

#include <benchmark/benchmark.h>

#include <segyio/segy.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "brell_segy_in/memory_map.hpp"
#include "brell_segy_in/read_data.hpp"
#include "brell_segy_out/segy_writer.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brell_segy_in;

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

std::string fmt_name(std::int64_t mb, SampleFormatCode format, bool le);

// A cube of traces with inline t / 500, crossline t % 500 and random
// samples (valid IBM or IEEE words of moderate size).
const fs::path& cube(std::int64_t megabytes, SampleFormatCode format, bool le) {
    static tev_testing::TempDir dir("ferrox-segy-bench");
    static std::map<std::tuple<std::int64_t, int, bool>, fs::path> made;
    const auto key = std::tuple{megabytes, static_cast<int>(format), le};
    if (auto it = made.find(key); it != made.end()) return it->second;
    const fs::path path = dir.path() / fmt_name(megabytes, format, le);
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
            std::uint32_t w = format == SampleFormatCode::IbmFloat32 ? (0x40000000u | (rng() & 0x80FFFFFFu))
                                                                      : std::bit_cast<std::uint32_t>(
                                                                            static_cast<float>(rng() % 2000) - 1000.0f);
            if (!le) w = std::byteswap(w);
            std::memcpy(trace.data() + 240 + 4 * k, &w, 4);
        }
        std::fwrite(trace.data(), 1, trace.size(), f);
    }
    std::fclose(f);
    return made.emplace(key, path).first->second;
}

std::string fmt_name(std::int64_t mb, SampleFormatCode format, bool le) {
    return std::to_string(mb) + "_" + std::string(name(format)) + (le ? "_le" : "_be") + ".sgy";
}

SampleFormatCode format_arg(const benchmark::State& s) {
    return s.range(1) == 1 ? SampleFormatCode::IbmFloat32 : SampleFormatCode::Float32;
}

void set_counters(benchmark::State& state, std::uint64_t traces, std::uint64_t bytes) {
    state.counters["traces"] = static_cast<double>(traces);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// ---------------------------------------------------------------- ours

void BM_Index_Ours(benchmark::State& state) {
    const auto& path = cube(state.range(0), format_arg(state), state.range(2) != 0);
    std::uint64_t traces = 0;
    for (auto _ : state) {
        auto f = MappedSegy::open(path, {});
        if (!f) state.SkipWithError(f.error().message().c_str());
        traces = f->traces().size();
        benchmark::DoNotOptimize(f->find(3, 7));
        // What the index holds per trace: its record and its position-map entry.
        state.counters["index_bytes_per_trace"] =
            static_cast<double>(f->traces().capacity() * sizeof(TraceRecord) + traces * 16) / static_cast<double>(traces);
    }
    set_counters(state, traces, fs::file_size(path));
}

void BM_Decode_Ours(benchmark::State& state) {
    const auto& path = cube(state.range(0), format_arg(state), state.range(2) != 0);
    auto f = MappedSegy::open(path, {});
    std::vector<float> samples;
    for (auto _ : state) {
        double sum = 0;
        for (std::uint64_t i = 0; i < f->traces().size(); ++i) {
            if (!f->read_trace_data(i, samples)) state.SkipWithError("read failed");
            sum += samples[kSamples / 2];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state, f->traces().size(), fs::file_size(path));
}

void BM_Write_Ours(benchmark::State& state) {
    tev_testing::TempDir dir("ferrox-segy-bench-write");
    const bool le = state.range(2) != 0;
    const std::uint64_t traces = traces_for(state.range(0));
    std::vector<float> samples(kSamples);
    for (std::uint32_t k = 0; k < kSamples; ++k) samples[k] = static_cast<float>(k) * 0.25f;
    for (auto _ : state) {
        std::FILE* f = std::fopen((dir.path() / "out.sgy").c_str(), "wb");
        FileSink sink(f);
        auto w = brell_segy_out::SegyWriter::create(sink, {}, "", header(SampleFormatCode::Float32, le));
        TraceHeader h;
        h.no_samples_in_trace = kSamples;
        for (std::uint64_t t = 0; t < traces; ++t) {
            h.inline_no = static_cast<std::int32_t>(t / 500);
            h.crossline_no = static_cast<std::int32_t>(t % 500);
            if (!w->add_trace(h, std::span<const float>(samples))) state.SkipWithError("write failed");
        }
        std::fclose(f);
    }
    set_counters(state, traces, 3600 + traces * (240 + 4 * kSamples));
}

// ---------------------------------------------------------------- segyio

struct Segyio {
    segy_file* fp = nullptr;
    long trace0 = 0;
    int bsize = 0;
    int traces = 0;
    int format = 0;
    Segyio(const fs::path& path, SampleFormatCode f, bool le, bool map) {
        fp = segy_open(path.c_str(), "rb");
        char bin[SEGY_BINARY_HEADER_SIZE];
        if (le) segy_set_format(fp, SEGY_LSB | static_cast<int>(f));
        if (map) segy_mmap(fp);
        segy_binheader(fp, bin);
        format = segy_format(bin);
        trace0 = segy_trace0(bin);
        bsize = segy_trace_bsize(segy_samples(bin));
        segy_traces(fp, &traces, trace0, bsize);
    }
    ~Segyio() { segy_close(fp); }
};

void BM_Index_Segyio(benchmark::State& state) {
    const bool le = state.range(2) != 0;
    const auto& path = cube(state.range(0), format_arg(state), le);
    int traces = 0;
    for (auto _ : state) {
        Segyio s(path, format_arg(state), le, true);
        std::vector<std::pair<std::int32_t, std::int32_t>> lines(static_cast<std::size_t>(s.traces));
        char th[SEGY_TRACE_HEADER_SIZE];
        for (int t = 0; t < s.traces; ++t) {
            segy_traceheader(s.fp, t, th, s.trace0, s.bsize);
            segy_get_field(th, SEGY_TR_INLINE, &lines[t].first);
            segy_get_field(th, SEGY_TR_CROSSLINE, &lines[t].second);
        }
        traces = s.traces;
        benchmark::DoNotOptimize(lines.data());
    }
    set_counters(state, static_cast<std::uint64_t>(traces), fs::file_size(path));
}

void BM_Decode_Segyio(benchmark::State& state) {
    const bool le = state.range(2) != 0;
    const auto& path = cube(state.range(0), format_arg(state), le);
    Segyio s(path, format_arg(state), le, true);
    std::vector<float> samples(kSamples);
    for (auto _ : state) {
        double sum = 0;
        for (int t = 0; t < s.traces; ++t) {
            segy_readtrace(s.fp, t, samples.data(), s.trace0, s.bsize);
            segy_to_native(s.format, kSamples, samples.data());
            sum += samples[kSamples / 2];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state, static_cast<std::uint64_t>(s.traces), fs::file_size(path));
}

void BM_Write_Segyio(benchmark::State& state) {
    tev_testing::TempDir dir("ferrox-segy-bench-write");
    const bool le = state.range(2) != 0;
    const std::uint64_t traces = traces_for(state.range(0));
    std::vector<float> samples(kSamples);
    std::vector<float> scratch(kSamples);
    for (std::uint32_t k = 0; k < kSamples; ++k) samples[k] = static_cast<float>(k) * 0.25f;
    for (auto _ : state) {
        segy_file* fp = segy_open((dir.path() / "out.sgy").c_str(), "w+b");
        if (le) segy_set_format(fp, static_cast<int>(SEGY_LSB) | static_cast<int>(SEGY_IEEE_FLOAT_4_BYTE));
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
    }
    set_counters(state, traces, 3600 + traces * (240 + 4 * kSamples));
}

// (megabytes, format: 1 IBM / 5 Float32, little-endian)
void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t mb : {256, 2048}) {
        for (std::int64_t format : {5, 1}) {
            for (std::int64_t le : {0, 1}) b->Args({mb, format, le});
        }
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false);
}
void write_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t mb : {256, 2048}) {
        for (std::int64_t le : {0, 1}) b->Args({mb, 5, le});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
}

BENCHMARK(BM_Index_Ours)->Apply(sizes);
BENCHMARK(BM_Index_Segyio)->Apply(sizes);
BENCHMARK(BM_Decode_Ours)->Apply(sizes);
BENCHMARK(BM_Decode_Segyio)->Apply(sizes);
BENCHMARK(BM_Write_Ours)->Apply(write_sizes);
BENCHMARK(BM_Write_Segyio)->Apply(write_sizes);

} // namespace

BENCHMARK_MAIN();
