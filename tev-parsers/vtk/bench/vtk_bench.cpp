// VTK files read into memory beside VTK's own readers and meshio, at n and
// 8n: image data of 1.25e6 and 1e7 cells (XML appended zlib and LZ4), a TIN
// of 2.5e5 and 2e6 triangles (VTU raw and zlib, legacy binary and ASCII).
// Each benchmark reports the peers' best-of-three seconds of the same file
// in the same run (`vtk_s`, `meshio_s`, 0 where meshio cannot read it) and
// the peak resident memory of a read in a child process beside the file's
// decompressed size (`peak_MB`, `data_MB`).
//
// `--alternate DIR FILE ROUNDS` reads DIR/FILE (written by the peer's
// `write`) ROUNDS times, each round ours in this process and then VTK's
// reader in a fresh Python process of its own, and prints both medians,
// their ratio and each side's peak memory. Pin it with taskset, which the
// peer's processes inherit:
//   taskset -c 12 tev_parsers_vtk_bench --alternate DIR tin_binary_8.vtk 7

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>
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
double child_peak_mb_in(const std::string& dir, const std::string& file) {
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
double child_peak_mb(const std::string& file) { return child_peak_mb_in(files().string(), file); }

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

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int alternate(const std::string& dir, const std::string& file, int rounds) {
    tev_parsers::vtk::VtkParser parser;
    std::vector<double> ours, peer;
    double peer_peak = 0;
    for (int r = 0; r < rounds; ++r) {
        // Timed until the geometry is in hand, as the peer's read is timed
        // until its data set is: neither side's release is counted.
        const auto t0 = std::chrono::steady_clock::now();
        auto g = tev_testing::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!g) {
            std::fprintf(stderr, "%s\n", g.error().full().c_str());
            return 1;
        }
        benchmark::DoNotOptimize(g);
        g = tev_helper::fail("released");
        const auto out = capture(std::string("/usr/bin/python3 ") + VTK_BENCH_PEER + " once " + dir + "/" + file +
                                 " 2>/dev/null");
        const auto j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "the peer failed: %s\n", out.c_str());
            return 1;
        }
        peer.push_back(j["seconds"].get<double>());
        peer_peak = std::max(peer_peak, j["peak_MB"].get<double>());
    }
    // Where our time goes: the file loaded and parsed, then converted.
    std::vector<double> load, convert;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto model = tev_parsers::vtk::read_vtk_file(dir, file);
        const auto t1 = std::chrono::steady_clock::now();
        if (!model) return 1;
        auto plan = tev_parsers::vtk::plan_read(*model);
        if (!plan) return 1;
        auto collector = tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{plan->name, plan->origin, {}},
            tev_parsers::vtk::property_targets(plan->decision.properties));
        auto converted = tev_testing::run(tev_parsers::vtk::convert_model(*model, *plan, collector));
        const auto t2 = std::chrono::steady_clock::now();
        if (!converted) return 1;
        load.push_back(std::chrono::duration<double>(t1 - t0).count());
        convert.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%s: ours load and parse %.4f s, convert %.4f s (medians)\n", file.c_str(), median(load),
                median(convert));
    const double a = median(ours), b = median(peer);
    std::printf("%s: %d alternating rounds, medians ours %.4f s, vtk9 %.4f s, ratio %.2f; peak ours %.1f MB "
                "(a read in a fresh process), vtk9 %.1f MB (its Python process)\n",
                file.c_str(), rounds, a, b, a / b, child_peak_mb_in(dir, file), peer_peak);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--alternate") return alternate(argv[2], argv[3], std::stoi(argv[4]));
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
