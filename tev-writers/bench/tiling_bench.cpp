// The tiled-writer driver over a large TIN, grid and k-d modes, with a sink
// that does nothing, beside a plain copy of the same mesh. Counters:
// extra_MB is the peak resident memory above what was resident before the
// operation (the mesh included), mesh_MB the size of the mesh's lists.
//
// Run: tev_writers_tiling_bench (times), TILING_BENCH_EXACT_MEMORY=1
// tev_writers_tiling_bench (peak memory).
// Args are triangle counts (n and 8n).

#include <tev_writers/writer_helper/tiling_helper.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>
#include "tev_testing/process_status.hpp"

namespace {

namespace tiling = tev_writers::writer_helper::tiling_helper;
using tev_geometry::Point;
using tev_geometry::Triangle;

using tev_testing::reset_peak;
using tev_testing::status_kib;

// A regular surface of side s: (s+1)² points, 2s² triangles, in row order.
struct MeshLists {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
};
MeshLists surface(std::int64_t triangles) {
    const auto s = static_cast<std::uint64_t>(std::sqrt(double(triangles) / 2.0));
    MeshLists m;
    m.points.reserve((s + 1) * (s + 1));
    for (std::uint64_t j = 0; j <= s; ++j)
        for (std::uint64_t i = 0; i <= s; ++i)
            m.points.push_back({double(i), double(j), std::sin(double(i) * 0.01) * std::cos(double(j) * 0.01)});
    m.triangles.reserve(2 * s * s);
    for (std::uint64_t j = 0; j < s; ++j)
        for (std::uint64_t i = 0; i < s; ++i) {
            const std::uint64_t a = j * (s + 1) + i, b = a + 1, c = a + s + 1, d = c + 1;
            m.triangles.push_back({{a, b, d}});
            m.triangles.push_back({{a, d, c}});
        }
    return m;
}

double mesh_mb(const MeshLists& m) {
    return double(m.points.size() * sizeof(Point) + m.triangles.size() * sizeof(Triangle)) / (1024.0 * 1024.0);
}

struct Nothing {};

void BM_PlainCopy(benchmark::State& state) {
    const MeshLists source = surface(state.range(0));
    double extra = 0;
    for (auto _ : state) {
        reset_peak();
        const auto before = status_kib("VmRSS");
        MeshLists copy{source.points, source.triangles};
        benchmark::DoNotOptimize(copy.triangles.data());
        extra = double(status_kib("VmHWM") - before) / 1024.0;
    }
    state.counters["mesh_MB"] = mesh_mb(source);
    state.counters["extra_MB"] = extra;
    state.counters["triangles"] = double(source.triangles.size());
}

void BM_Tiling(benchmark::State& state, bool grid) {
    const MeshLists source = surface(state.range(0));
    const auto side = std::sqrt(double(source.triangles.size()) / 2.0);
    double extra = 0;
    std::size_t tiles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = tev_geometry::TinMesh::from_parts({}, source.points, source.triangles);
        state.ResumeTiming();
        reset_peak();
        const auto before = status_kib("VmRSS");
        tiling::TilingSettings<Nothing, Nothing> s;
        if (grid) {
            // Cells of about 20,000 triangles.
            const double w = std::sqrt(10000.0);
            s.mode = tiling::GridMode{0, 0, w, w};
        } else {
            s.mode = tiling::KdTreeMode{20000, {0, 1, 2}};
        }
        s.tile_callback = [&](tiling::TileGeometry t) -> tev_helper::Result<Nothing> {
            benchmark::DoNotOptimize(t.points.data());
            ++tiles;
            return Nothing{};
        };
        s.tile_sink = &tiling::ready_write<Nothing>;
        asio::io_context io;
        auto f = asio::co_spawn(io, tiling::write_mesh_tiles(std::move(s), std::move(mesh)), asio::use_future);
        io.run();
        auto r = f.get();
        if (!r) state.SkipWithError(r.error().message().c_str());
        extra = double(status_kib("VmHWM") - before) / 1024.0;
    }
    state.counters["mesh_MB"] = mesh_mb(source);
    state.counters["extra_MB"] = extra;
    state.counters["tiles"] = double(tiles) / double(state.iterations());
    state.counters["side"] = side;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1'250'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
}

} // namespace

BENCHMARK(BM_PlainCopy)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Tiling, grid, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Tiling, kd, false)->Apply(sizes);

int main(int argc, char** argv) {
    // Every large block straight from and back to the system, so the
    // resident high-water mark shows what an operation allocates, not what
    // an earlier case left in the heap.
    // Costs time (every tile list is a fresh mapping): times come from a run
    // without it, extra_MB from a run with TILING_BENCH_EXACT_MEMORY=1.
    if (std::getenv("TILING_BENCH_EXACT_MEMORY") != nullptr) {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
