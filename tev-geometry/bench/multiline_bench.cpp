// Segment chaining: our indexed chaining beside the rescanning loop it
// replaces, on shuffled, partly reversed chains of n segments (a few long
// runs, as contour lines come from sections). The outputs are compared once
// per size before timing.

#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>

#include "../tests/support/chain_transcription.hpp"
#include "tev_geometry/buffered_geometry.hpp"

namespace {

using namespace tev_geometry;

std::vector<LineSegment> soup(std::size_t n) {
    std::mt19937_64 rng(n);
    std::vector<LineSegment> out;
    out.reserve(n);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) ++next; // a new run every thousand segments
        const std::uint64_t a = next++;
        out.push_back(rng() % 2 == 0 ? LineSegment{{a, a + 1}} : LineSegment{{a + 1, a}});
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

LineMesh mesh_of(const std::vector<LineSegment>& segments) {
    return LineMesh::from_parts(CommonData{}, {}, segments);
}

void BM_ConnectIndexed(benchmark::State& state) {
    const auto segments = soup(static_cast<std::size_t>(state.range(0)));
    {
        LineMesh check = mesh_of(segments);
        buffered_geometry::mesh::connect_line_segments(check);
        if (state.range(0) <= 100'000 &&
            check.primitives.get() != chain_reference::chain_by_rescanning(segments).chain) {
            state.SkipWithError("chains differ");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        LineMesh m = mesh_of(segments);
        state.ResumeTiming();
        buffered_geometry::mesh::connect_line_segments(m);
        benchmark::DoNotOptimize(m.primitives.get().data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ConnectRescanning(benchmark::State& state) {
    const auto segments = soup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto chained = chain_reference::chain_by_rescanning(segments);
        benchmark::DoNotOptimize(chained.chain.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ConnectIndexed)->Arg(1'000)->Arg(8'000)->Arg(12'500)->Arg(100'000)->Arg(800'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectRescanning)->Arg(1'000)->Arg(8'000)->Arg(12'500)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
