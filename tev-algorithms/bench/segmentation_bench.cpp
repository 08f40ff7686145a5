// Grid surfaces at n and 8n cells (100 × 100 × 50 and 200 × 200 × 100
// cells, border and one fault plane flagged), and taking a mesh of 10^7
// points apart against copying its lists. The VTK peer of the surface runs
// beside it: bench/vtk_surface_bench.py.

#include <benchmark/benchmark.h>

#include "../tests/support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"

namespace {

using namespace tev_geometry;
namespace seg = tev_algorithms::segmentation;

BufferedSGrid faulted_grid(std::int64_t cu, std::int64_t cv, std::int64_t cw) {
    seg_test::SGridSpec s;
    s.nodes = {cu + 1, cv + 1, cw + 1};
    const std::int64_t fault = cu / 2;
    s.extra = [fault](std::int64_t u, std::int64_t, std::int64_t) -> std::uint32_t {
        return u == fault ? node_flag::FACE_U_CUT : 0;
    };
    return seg_test::make_sgrid(s);
}

void BM_ConvertToMesh(benchmark::State& state) {
    const auto scale = state.range(0);
    const BufferedSGrid grid = faulted_grid(100 * scale, 100 * scale, 50 * scale);
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto r = seg::convert_to_mesh(grid, false, seg::MeshMode::SharedVertices);
        triangles = r->get_if<GeometryKind::Tin>()->primitives.size();
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["cells"] = static_cast<double>(100 * scale * 100 * scale * 50 * scale);
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_ConvertToMesh)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

TinMesh big_mesh(std::size_t n) {
    std::vector<Point> pts(n, Point{1, 2, 3});
    std::vector<Triangle> tris(n / 3, Triangle{{0, 1, 2}});
    return TinMesh::from_parts(CommonData{}, std::move(pts), std::move(tris));
}

void BM_IntoParts(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        TinMesh m = big_mesh(n);
        state.ResumeTiming();
        auto parts = std::move(m).into_parts();
        benchmark::DoNotOptimize(parts.points.data());
        state.PauseTiming();
        parts = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IntoParts)->Arg(1'250'000)->Arg(10'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The peer: copying both lists out, what a take-apart without the move
// would cost.
void BM_CopyLists(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const TinMesh m = big_mesh(n);
    for (auto _ : state) {
        std::vector<Point> pts = m.points.get();
        std::vector<Triangle> tris = m.primitives.get();
        benchmark::DoNotOptimize(pts.data());
        benchmark::DoNotOptimize(tris.data());
    }
}
BENCHMARK(BM_CopyLists)->Arg(1'250'000)->Arg(10'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
