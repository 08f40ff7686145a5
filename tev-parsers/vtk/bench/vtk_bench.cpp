// VTK files read into memory beside VTK's own readers and meshio, at n and
// 8n: image data of 1.25e6 and 1e7 cells (XML appended zlib and LZ4), a TIN
// of 2.5e5 and 2e6 triangles (VTU raw and zlib, legacy binary and ASCII).
// Each benchmark reports the peers' best-of-three seconds of the same file
// in the same run (`vtk_s`, `meshio_s`, 0 where meshio cannot read it) and
// the peak resident memory of a read in a child process beside the file's
// decompressed size (`peak_MB`, `data_MB`).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

const std::filesystem::path& files() {
    static tev_testing::TempDir dir("vtk-bench");
    static const bool written = [] {
        for (int scale : {1, 8}) {
            const std::string cmd = std::string("/usr/bin/python3 ") + VTK_BENCH_PEER + " write " + dir.path().string() +
                                    " " + std::to_string(scale);
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the peer could not write the files\n");
        }
        return true;
    }();
    (void)written;
    return dir.path();
}

std::size_t data_bytes(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::size_t bytes = 0;
    for (const auto& part : g.parts) {
        if (const auto* t = part.get_if<tev_geometry::GeometryKind::Tin>()) {
            bytes += t->points.size() * sizeof(tev_geometry::Point) + t->primitives.size() * sizeof(tev_geometry::Triangle);
        }
        for (const auto& p : part.metadata().properties) bytes += p.len() * 8;
    }
    return bytes;
}

// Peak resident memory of one read, in a fresh process of its own (this
// program again, started with --peak).
double child_peak_mb(const std::string& file) {
    const std::string dir = files().string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "vtk_bench", "--peak", dir.c_str(), file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void read_file(benchmark::State& state, std::string file) {
    const auto dir = files();
    if (!std::filesystem::exists(dir / file)) {
        state.SkipWithError("the peer did not write the file");
        return;
    }
    tev_parsers::vtk::VtkParser parser;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto g = tev_testing::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
        if (!g) {
            state.SkipWithError(g.error().full().c_str());
            return;
        }
        bytes = data_bytes(*g);
        benchmark::DoNotOptimize(g);
    }
    const auto peer = nlohmann::json::parse(
        capture(std::string("/usr/bin/python3 ") + VTK_BENCH_PEER + " time " + (dir / file).string() + " 2>/dev/null"));
    state.counters["vtk_s"] = peer["vtk"].get<double>();
    state.counters["meshio_s"] = peer["meshio"].is_null() ? 0.0 : peer["meshio"].get<double>();
    state.counters["peak_MB"] = child_peak_mb(file);
    state.counters["data_MB"] = static_cast<double>(bytes) / 1e6;
}

void register_all() {
    for (const char* form : {"image_zlib", "image_lz4"}) {
        for (int scale : {1, 8}) {
            const std::string file = std::string(form) + "_" + std::to_string(scale) + ".vti";
            benchmark::RegisterBenchmark(("vtk_read/" + file).c_str(), read_file, file)
                ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        }
    }
    for (const char* form : {"tin_raw", "tin_zlib"}) {
        for (int scale : {1, 8}) {
            const std::string file = std::string(form) + "_" + std::to_string(scale) + ".vtu";
            benchmark::RegisterBenchmark(("vtk_read/" + file).c_str(), read_file, file)
                ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        }
    }
    for (const char* form : {"tin_binary", "tin_ascii"}) {
        for (int scale : {1, 8}) {
            const std::string file = std::string(form) + "_" + std::to_string(scale) + ".vtk";
            benchmark::RegisterBenchmark(("vtk_read/" + file).c_str(), read_file, file)
                ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--peak") {
        tev_parsers::vtk::VtkParser parser;
        auto g = tev_testing::run(parser.parse(argv[2], argv[3], tev_parsers::MemorySink{}));
        return g ? 0 : 1;
    }
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
