// Grid surfaces at n and 8n cells (100 × 100 × 50 and 200 × 200 × 100
// cells, border and one fault plane flagged), and taking a mesh of 10^7
// points apart against copying its lists. The VTK peer of the surface runs
// beside it: bench/vtk_surface_bench.py.

#include <benchmark/benchmark.h>

#include <cmath>

#include "../tests/support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_algorithms/segmentation/iso_faces.hpp"

namespace {

using namespace tev_geometry;
namespace seg = tev_algorithms::segmentation;

// The arguments count cells, while the spec takes nodes, hence the added one on each axis. The
// fault is the plane u = cu / 2: with cu = 100, the callback returns FACE_U_CUT at u = 50 for
// every v and w, and 0 elsewhere.
BufferedSGrid faulted_grid(std::int64_t cu, std::int64_t cv, std::int64_t cw) {
    seg_test::SGridSpec s;
    s.nodes = {cu + 1, cv + 1, cw + 1};
    const std::int64_t fault = cu / 2;
    s.extra = [fault](std::int64_t u, std::int64_t, std::int64_t) -> std::uint32_t {
        return u == fault ? node_flag::FACE_U_CUT : 0;
    };
    return seg_test::make_sgrid(s);
}

// The grid is built once, outside the timed loop. The result is local to the loop body, so the
// measured time includes releasing it as well as the conversion.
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

// Only the list lengths matter here: the points are all equal and the triangles all name vertices
// 0, 1 and 2, so n must be at least 3 for the indices to exist. With n = 10,000,000 there are
// 3,333,333 triangles.
TinMesh big_mesh(std::size_t n) {
    std::vector<Point> pts(n, Point{1, 2, 3});
    std::vector<Triangle> tris(n / 3, Triangle{{0, 1, 2}});
    return TinMesh::from_parts(CommonData{}, std::move(pts), std::move(tris));
}

// Taking the mesh apart consumes it, so each iteration needs a new one, built while the clock is
// stopped.
void BM_IntoParts(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        TinMesh m = big_mesh(n);
        state.ResumeTiming();
        auto parts = std::move(m).into_parts();
        benchmark::DoNotOptimize(parts.points.data());
        state.PauseTiming();
        // Frees the lists while the clock is stopped, so that releasing millions of elements
        // doesn't hide the cost of the take-apart.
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
    // The source mesh is only read and serves all iterations. Each pass times the allocation, the
    // copy and the release of both vectors.
    for (auto _ : state) {
        std::vector<Point> pts = m.points.get();
        std::vector<Triangle> tris = m.primitives.get();
        benchmark::DoNotOptimize(pts.data());
        benchmark::DoNotOptimize(tris.data());
    }
}
BENCHMARK(BM_CopyLists)->Arg(1'250'000)->Arg(10'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Property iso faces of an n³ voxet with 8 classes of a smooth field
// (the same field as bench/vtk_iso_faces_bench.py), at n = 128 and 256.
BufferedVoxet classed_voxet(std::int64_t n) {
    // The values are laid out with u running fastest, then v, then w.
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n * n * n));
    for (std::int64_t w = 0; w < n; ++w)
        for (std::int64_t v = 0; v < n; ++v)
            for (std::int64_t u = 0; u < n; ++u) {
                const double x = static_cast<double>(u) / n, y = static_cast<double>(v) / n,
                             z = static_cast<double>(w) / n;
                // Scaling by 0.999 moves a class number k only slightly below the integer, well
                // clear of the thresholds at k - 0.5 and k + 0.5. At u = v = w = 0 the floor gives
                // 4 and the stored value is 3.996, between 3.5 and 4.5.
                values.push_back(std::floor(8.0 * (0.5 + 0.25 * std::sin(6.0 * x) * std::cos(5.0 * y) + 0.25 * z * z)) * 0.999);
            }
    PropertyList props;
    props.push_back(seg_test::cell_values("poro", values));
    return seg_test::make_voxet({n, n, n}, std::move(props));
}

void BM_PropertyIsoFaces(benchmark::State& state) {
    const BufferedVoxet grid = classed_voxet(state.range(0));
    // The property name must match the one classed_voxet gives its values.
    const auto map = seg_test::continuous_map("D", "poro", {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5});
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto r = tev_algorithms::segmentation::iso_faces::convert_to_property_isofaces(grid, map, false, 0);
        // Reset in each iteration, so that the counter reports the triangles of one run and not
        // the sum over all.
        triangles = 0;
        for (const auto& m : **r) triangles += m.primitives.size();
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_PropertyIsoFaces)->Arg(128)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

// Region iso faces of a structured grid with four regions in layers.
void BM_RegionIsoFaces(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    seg_test::SGridSpec s;
    s.nodes = {n + 1, n + 1, n / 2 + 1};
    // One record per cell, in cell order.
    const auto cells = static_cast<std::size_t>(n * n * (n / 2));
    std::vector<std::uint8_t> records(cells, 0);
    for (std::int64_t w = 0; w < n / 2; ++w)
        for (std::int64_t v = 0; v < n; ++v)
            for (std::int64_t u = 0; u < n; ++u) {
                // The term (u * v) % 7 raises the layer borders by 0 to 6 cells, which makes the
                // interfaces uneven. The divisor allows for that shift, so the result stays within
                // 0 to 3. For n = 64, w = 10, u = 2, v = 3 it is 16 * 4 / 39 = 1, and the record
                // becomes 1 << 1 = 2.
                const auto layer = static_cast<int>((w + (u * v) % 7) * 4 / (n / 2 + 7));
                // Each cell gets exactly one bit, numbered like its layer, so no two regions
                // overlap.
                records[static_cast<std::size_t>(u + n * (v + n * w))] =
                    static_cast<std::uint8_t>(1U << std::min(layer, 3));
            }
    s.regions = RegionFlags{1, 0, 8, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}, SharedBytes(std::move(records))};
    const BufferedSGrid grid = seg_test::make_sgrid(s);
    const auto map = seg_test::discrete_map("R", "*", {{"0", "A"}, {"1", "B"}, {"2", "C"}, {"3", "D"}});
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto r = tev_algorithms::segmentation::iso_faces::convert_to_region_isofaces(grid, map);
        triangles = 0;
        for (const auto& m : *r) triangles += m.primitives.size();
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
// Doubling n doubles all three axes: 131,072 cells at 64 and 1,048,576 at 128.
BENCHMARK(BM_RegionIsoFaces)->Arg(64)->Arg(128)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
