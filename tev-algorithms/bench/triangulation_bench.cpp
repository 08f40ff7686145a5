// Triangulation of star polygons, ours beside GEOS's constrained Delaunay
// triangulation of the same ring (python3-mapbox-earcut runs in
// bench/triangulation_peer.py on the same rings).

#include <benchmark/benchmark.h>
#include <geos_c.h>

#include <tev_algorithms/triangulation.hpp>

#include "star.hpp"

namespace {

using namespace tev_algorithms::triangulation;

void Ours(benchmark::State& state) {
    const auto ring = star_ring(static_cast<std::size_t>(state.range(0)));
    std::size_t triangles = 0;
    for (auto _ : state) {
        // Built anew in each iteration, so its cost is part of the measured time, while the ring
        // above is made once and untimed.
        Generator g = generator_for_ring(ring);
        // The ring has z = 0 throughout, so projecting to X and Y loses nothing.
        auto got = triangulate_raw(ring, PlaneRule::named({Axis::X, Axis::Y}), g);
        if (!got) state.SkipWithError("triangulation failed");
        else triangles = got->size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["triangles"] = double(triangles);
    state.SetComplexityN(state.range(0));
}

void GeosConstrainedDelaunay(benchmark::State& state) {
    const auto ring = star_ring(static_cast<std::size_t>(state.range(0)));
    GEOSContextHandle_t h = GEOS_init_r();
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(ring.size() + 1), 2);
    // GEOS needs a closed ring: for 100 vertices, 101 coordinates are written, and i = 100 wraps
    // to ring[0].
    for (std::size_t i = 0; i <= ring.size(); ++i) {
        GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), ring[i % ring.size()].x, ring[i % ring.size()].y);
    }
    // The polygon takes over the linear ring, which took over the sequence, so neither is
    // destroyed separately.
    GEOSGeometry* polygon = GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), nullptr, 0);
    int triangles = 0;
    for (auto _ : state) {
        GEOSGeometry* t = GEOSConstrainedDelaunayTriangulation_r(h, polygon);
        triangles = GEOSGetNumGeometries_r(h, t);
        // Freed in each iteration to keep memory flat; this release is timed too.
        GEOSGeom_destroy_r(h, t);
    }
    // A simple ring of n vertices gives n - 2 triangles, 98 for n = 100.
    state.counters["triangles"] = triangles;
    state.SetComplexityN(state.range(0));
    GEOSGeom_destroy_r(h, polygon);
    // The context goes last, since destroying the polygon still uses it.
    GEOS_finish_r(h);
}

BENCHMARK(Ours)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(GeosConstrainedDelaunay)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
