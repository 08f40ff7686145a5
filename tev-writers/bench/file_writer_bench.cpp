// The output-file set against plain buffered descriptors: `files` files and
// 100 small writes per file (1,000 files: 100,000 writes), created in a
// fresh folder each iteration.
//
// Orders: "sequential" writes each file's lines one after another (how
// writers fill their files) and asks the set for the stream at every write;
// "interleaved" cycles through the files line by line, so every write asks
// for another file and the set closes and reopens files past its limit of
// 256 descriptors (the peer keeps every descriptor open).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/file_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tev_writers::file_writer::FileWriter;

constexpr int kWritesPerFile = 100;
constexpr std::string_view kLine = "1234.5 6789.25 -12.125 some text\n";

std::vector<std::string> names(int files) {
    std::vector<std::string> out;
    out.reserve(files);
    for (int i = 0; i < files; ++i) out.push_back("file_" + std::to_string(i));
    return out;
}

// write(2) behind an 8 KiB buffer, one per file.
struct PlainFile {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(8192);
    std::size_t used = 0;
    void flush() {
        std::size_t off = 0;
        while (off < used) {
            const ssize_t n = ::write(fd, buffer.data() + off, used - off);
            if (n <= 0) std::abort();
            off += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    void write(std::string_view s) {
        if (buffer.size() - used < s.size()) flush();
        std::memcpy(buffer.data() + used, s.data(), s.size());
        used += s.size();
    }
};

template <bool Interleaved>
void BM_FileWriter(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const auto stems = names(files);
    for (auto _ : state) {
        state.PauseTiming();
        tev_testing::TempDir dir("ferrox-bench");
        state.ResumeTiming();
        FileWriter fw(dir.path());
        auto write_one = [&](int f) {
            auto got = fw.file_for_single_extension(stems[f], "txt");
            if (!got || !got->stream->write(kLine)) std::abort();
        };
        if (Interleaved) {
            for (int w = 0; w < kWritesPerFile; ++w)
                for (int f = 0; f < files; ++f) write_one(f);
        } else {
            for (int f = 0; f < files; ++f)
                for (int w = 0; w < kWritesPerFile; ++w) write_one(f);
        }
        if (!fw.close_files()) std::abort();
        state.PauseTiming();
        dir = tev_testing::TempDir("ferrox-bench");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files * kWritesPerFile);
}

template <bool Interleaved>
void BM_PlainDescriptors(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const auto stems = names(files);
    for (auto _ : state) {
        state.PauseTiming();
        tev_testing::TempDir dir("ferrox-bench");
        state.ResumeTiming();
        std::vector<PlainFile> open(files);
        for (int f = 0; f < files; ++f) {
            const fs::path p = dir / (stems[f] + ".txt");
            open[f].fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (open[f].fd < 0) std::abort();
        }
        if (Interleaved) {
            for (int w = 0; w < kWritesPerFile; ++w)
                for (int f = 0; f < files; ++f) open[f].write(kLine);
        } else {
            for (int f = 0; f < files; ++f)
                for (int w = 0; w < kWritesPerFile; ++w) open[f].write(kLine);
        }
        for (auto& f : open) {
            f.flush();
            ::close(f.fd);
        }
        state.PauseTiming();
        dir = tev_testing::TempDir("ferrox-bench");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files * kWritesPerFile);
}

BENCHMARK(BM_FileWriter<false>)->Name("sequential/FileWriter")->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDescriptors<false>)->Name("sequential/plain")->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriter<true>)->Name("interleaved/FileWriter")->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDescriptors<true>)->Name("interleaved/plain")->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
