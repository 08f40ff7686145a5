// Hull extraction of tetrahedral solids: blocks of cells split six ways,
// n and 8n tetrahedra.

#include <benchmark/benchmark.h>

#include "tev_geometry/s_grid_ops.hpp"

namespace {

using namespace tev_geometry;

TetraMesh block(std::int64_t side) {
    std::vector<Point> pts;
    for (std::int64_t z = 0; z <= side; ++z)
        for (std::int64_t y = 0; y <= side; ++y)
            for (std::int64_t x = 0; x <= side; ++x) pts.push_back(Point{x * 1.0, y * 1.0, z * 1.0});
    auto g = BufferedSGrid::create(CommonData{"block", {}, {}, {}, false}, GridBound{{0, 0, 0}, {side + 1, side + 1, side + 1}},
                                   std::move(pts), std::nullopt, false, BufferedSplitNodes{}, {}, GridPropertyAlignment::Cell);
    auto s = buffered_geometry::s_grid::convert_to_solid(std::move(*g), false, true);
    return std::move(*s->get_if<GeometryKind::Tetrahedral>());
}

void BM_ExtractHullSurface(benchmark::State& state) {
    const TetraMesh solid = block(state.range(0));
    for (auto _ : state) {
        auto hull = buffered_geometry::mesh::extract_hull_surface(solid, true, false);
        benchmark::DoNotOptimize(hull->primitives.size());
    }
    state.counters["tetrahedra"] = static_cast<double>(solid.primitives.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(solid.primitives.size()));
}

// 28³·6 ≈ 1.3·10⁵ and 55³·6 ≈ 10⁶ tetrahedra (8n within rounding of the side).
BENCHMARK(BM_ExtractHullSurface)->Arg(28)->Arg(55)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
