// Surface sections of a structured grid's hull at a quarter of its height,
// at n and 8n cells (32 × 32 × 8 and 64 × 64 × 16). The hull is made once
// outside the timed loop; the time covers the cell tree and the pieces.
// Counters: cells per second, pieces and the process's peak memory.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <sys/resource.h>
#include <vector>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection/property_sections/horizontal.hpp"

namespace {

using tev_geometry::BufferedSGrid;
using tev_geometry::Point;

// Layers that undulate gently, so that the cells are not all boxes of one
// size and the hull's top is not flat; w counts the layers down from the
// top, and the node flags mark the outer nodes, as in grids from files.
BufferedSGrid wavy_grid(std::int64_t nx, std::int64_t ny, std::int64_t nz) {
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>((nx + 1) * (ny + 1) * (nz + 1)));
    const double size = 640.0 / static_cast<double>(nx);
    const double layer = 160.0 / static_cast<double>(nz);
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                const double wave = 6.0 * std::sin(0.02 * x * size) * std::cos(0.015 * y * size);
                points.push_back(Point{x * size, y * size, (nz - z) * layer + wave});
            }
        }
    }
    auto grid = BufferedSGrid::create(tev_geometry::CommonData{"wavy", {}, {}, {}, false},
                                      tev_geometry::GridBound{{0, 0, 0}, {nx + 1, ny + 1, nz + 1}}, std::move(points),
                                      std::nullopt, true, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    namespace nf = tev_geometry::node_flag;
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                std::uint32_t word = 0;
                if (x == 0 || x == nx) word |= nf::ON_U_BORDER;
                if (y == 0 || y == ny) word |= nf::ON_V_BORDER;
                if (z == 0 || z == nz) word |= nf::ON_W_BORDER;
                const std::array<std::uint8_t, 4> bytes{
                    static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                (void)tev_geometry::buffered_geometry::s_grid::push_node_flags(*grid, bytes);
            }
        }
    }
    return std::move(*grid);
}

void BM_SurfaceSection(benchmark::State& state) {
    const std::int64_t nx = state.range(0), nz = state.range(1);
    const BufferedSGrid grid = wavy_grid(nx, nx, nz);
    auto hull = tev_algorithms::segmentation::segment_grid(grid, false, 2);
    if (!hull) {
        state.SkipWithError("no hull");
        return;
    }
    const auto& mesh = *hull->get_if<tev_geometry::GeometryKind::Tin>();
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto out = tev_intersection::property_sections::horizontal::surface_section(grid, mesh, 40.0);
        pieces = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    const auto cells = nx * nx * nz;
    state.SetItemsProcessed(state.iterations() * cells);
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["hull_triangles"] = static_cast<double>(mesh.primitives.size());
    // The process's peak so far (the larger grid runs second, so its figure
    // includes its own tree and pieces).
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_SurfaceSection)->Args({32, 8})->Args({64, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
