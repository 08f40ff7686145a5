// Geometry model benchmarks, each beside its baseline in the same run:
// mesh pushes vs std::vector::push_back, column iteration vs a vector of
// optionals, merging parts vs memcpy, colour interpolation vs
// std::upper_bound, and SRS transforms vs one cached OCT transform. Sizes
// n and 8n show growth.

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <ogr_srs_api.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/transformator.hpp"

using namespace tev_geometry;

namespace {

// ---- pushes after the first ----
void BM_MeshPushPoint(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto run = [n] {
        // The mesh is built, grown and freed within each run, so the cost of growth is part of the
        // time, as it is for the vector in the baseline.
        auto mesh = TinMesh::new_empty("m", {}, {}, {}, false);
        mesh.push_point({0, 0, 0});
        // Keeping each returned value stops the compiler from dropping the pushes; ClobberMemory
        // then makes it treat the stored points as read.
        for (std::size_t i = 1; i < n; ++i) benchmark::DoNotOptimize(mesh.push_point({double(i), 1.0, 2.0}));
        benchmark::ClobberMemory();
    };
    run();  // warm the heap: first touches are not what is measured
    for (auto _ : state) run();
    // Counting points makes the rates of n and 8n comparable: equal items per second mean linear
    // growth.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_VectorPushBack(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto run = [n] {
        std::vector<Point> v;
        v.push_back({0, 0, 0});
        for (std::size_t i = 1; i < n; ++i) {
            v.push_back({double(i), 1.0, 2.0});
            // The new point's index gives the baseline a result to keep for each push, like the
            // value kept from push_point.
            benchmark::DoNotOptimize(v.size() - 1);
        }
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MeshPushPoint)->Arg(100'000)->Arg(800'000);
BENCHMARK(BM_VectorPushBack)->Arg(100'000)->Arg(800'000);

// ---- column iteration ----
PropertyData make_column(std::size_t n) {
    auto col = new_column<double>();
    // Rows 0, 10, 20 and so on are missing, one in ten: 100,000 of 1,000,000.
    for (std::size_t i = 0; i < n; ++i) col->push(i % 10 == 0 ? std::nullopt : std::optional<double>(double(i)));
    // The alternative is chosen by position, and the column benchmarks fetch it with std::get<1>;
    // the two indices must change together.
    return PropertyData(std::in_place_index<1>, CachedPropertyContainer<double>(std::move(col)));
}
void BM_ColumnIterMasked(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const PropertyData d = make_column(n);
    // The pointer leads into `d`, which must outlive the loop. Fetching it once leaves only the
    // walk over values and mask in the time.
    const auto* m = std::get<1>(d).get().masked();
    for (auto _ : state) {
        double sum = 0;
        for (std::size_t i = 0; i < m->values.size(); ++i) {
            if (!m->missing.get(i)) sum += m->values[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_ColumnIterInterface(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const PropertyData d = make_column(n);
    for (auto _ : state) {
        double sum = 0;
        // An iterator is used up by one pass, so each iteration takes a new one. next() returning
        // false ends the column, whereas an empty `v` is just a missing row.
        auto it = std::get<1>(d).get().iter();
        for (std::optional<double> v; it->next(v);) {
            if (v) sum += *v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_VectorOfOptionals(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::optional<double>> v(n);
    // The same one-in-ten gaps and the same values as make_column, so all three loops add up the
    // same sum.
    for (std::size_t i = 0; i < n; ++i) v[i] = i % 10 == 0 ? std::nullopt : std::optional<double>(double(i));
    for (auto _ : state) {
        double sum = 0;
        for (const auto& x : v) {
            if (x) sum += *x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ColumnIterMasked)->Arg(1'000'000)->Arg(8'000'000);
BENCHMARK(BM_ColumnIterInterface)->Arg(1'000'000)->Arg(8'000'000);
BENCHMARK(BM_VectorOfOptionals)->Arg(1'000'000)->Arg(8'000'000);

// ---- merge_parts vs memcpy ----
ReadableSubdividedGeometry tin_parts(std::size_t parts, std::size_t points_per_part) {
    ReadableSubdividedGeometry c{CommonData{}, {}};
    for (std::size_t p = 0; p < parts; ++p) {
        std::vector<Point> pts(points_per_part, Point{1, 2, 3});
        // Half as many triangles as points, each on corners 0, 1, 2, so a part needs at least
        // three points. With n = 100,000 and 10 parts, each has 10,000 points and 5,000 triangles.
        std::vector<Triangle> tris(points_per_part / 2, Triangle{{0, 1, 2}});
        c.parts.push_back(BufferedGeometry::make<GeometryKind::Tin>(TinMesh::from_parts(CommonData{}, pts, tris)));
    }
    return c;
}
void BM_MergeParts(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    (void)merge_parts(tin_parts(10, n / 10));  // warm the heap
    for (auto _ : state) {
        // merge_parts is given its input by move, so every iteration needs new parts; they are
        // built while the clock is stopped.
        state.PauseTiming();
        auto c = tin_parts(10, n / 10);
        state.ResumeTiming();
        auto r = merge_parts(std::move(c));
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        // Assigning an error destroys the merged geometry held in `r`.
        r = std::unexpected(tev_helper::Error());  // free outside the timing
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_MemcpyParts(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<Point>> pts(10, std::vector<Point>(n / 10, Point{1, 2, 3}));
    // n / 20 triangles in each of 10 parts make n / 2, the same amount as tin_parts(10, n / 10)
    // gives.
    std::vector<std::vector<Triangle>> tris(10, std::vector<Triangle>(n / 20, Triangle{{0, 1, 2}}));
    { std::vector<Point> warm(n); std::vector<Triangle> twarm(n / 2); benchmark::DoNotOptimize(warm.data()); benchmark::DoNotOptimize(twarm.data()); }
    for (auto _ : state) {
        // The output is allocated and value-initialised anew in each iteration, so the time covers
        // more than the copying.
        std::vector<Point> out(n);
        std::vector<Triangle> tout(n / 2);
        // The offsets count elements, not bytes, because they are added to typed pointers; only
        // the length given to memcpy is in bytes.
        std::size_t at = 0;
        std::size_t tat = 0;
        for (std::size_t p = 0; p < 10; ++p) {
            std::memcpy(out.data() + at, pts[p].data(), pts[p].size() * sizeof(Point));
            std::memcpy(tout.data() + tat, tris[p].data(), tris[p].size() * sizeof(Triangle));
            at += pts[p].size();
            tat += tris[p].size();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tout.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MergeParts)->Arg(100'000)->Arg(800'000);
BENCHMARK(BM_MemcpyParts)->Arg(100'000)->Arg(800'000);

// ---- interpolate_color vs std::upper_bound ----
std::vector<ColormapInterval> stops(std::size_t n) {
    std::vector<ColormapInterval> s;
    // Stops lie at 0, 1, 2 and so on, with red switching between 0 and 1, so each segment has a
    // colour change to interpolate.
    for (std::size_t i = 0; i < n; ++i) s.push_back({double(i), ColorNoAlpha{float(i % 2), 0.5F, 1.0F}});
    return s;
}
void BM_InterpolateColor(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    const Colormap map(0, "m", {}, "*", 0, false, ColormapSegments{stops(k)});
    // The fixed seed gives both lookups the same 4096 positions, drawn before the loop so that
    // random numbers are not timed. They reach up to k while the last stop is at k - 1, so with k
    // = 8 about one in eight lies past the last stop.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(0, double(k));
    std::vector<double> xs(4096);
    for (auto& x : xs) x = d(rng);
    for (auto _ : state) {
        for (double x : xs) benchmark::DoNotOptimize(map.interpolate_color(x));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * xs.size()));
}
void BM_UpperBoundLookup(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    std::vector<double> v;
    std::vector<ColorNoAlpha> c;
    for (const auto& s : stops(k)) {
        v.push_back(s.to_value);
        c.push_back(s.to_color);
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(0, double(k));
    std::vector<double> xs(4096);
    for (auto& x : xs) x = d(rng);
    for (auto _ : state) {
        for (double x : xs) {
            auto it = std::upper_bound(v.begin(), v.end(), x);
            // upper_bound finds the first stop above x, so the segment starts one before it: x =
            // 2.5 finds stop 3, giving i = 2 and t = 0.5. The limit size() - 2 keeps i + 1 valid
            // and needs at least two stops; with k = 8, x = 7.4 gives i = 6 and t = 1.4, extending
            // the last segment.
            const std::size_t i = it == v.begin() ? 0 : std::min<std::size_t>(it - v.begin() - 1, v.size() - 2);
            const auto t = static_cast<float>((x - v[i]) / (v[i + 1] - v[i]));
            benchmark::DoNotOptimize(Color{1, (1 - t) * c[i].r + t * c[i + 1].r, (1 - t) * c[i].g + t * c[i + 1].g,
                                           (1 - t) * c[i].b + t * c[i + 1].b});
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_InterpolateColor)->Arg(8)->Arg(64);
BENCHMARK(BM_UpperBoundLookup)->Arg(8)->Arg(64);

// ---- SRS transforms ----
GdalTransformation utm_to_wgs84() {
    using namespace transformator::srs;
    // From UTM zone 32N (25832) to WGS 84 (4326), the same pair of codes as in BM_CachedOct;
    // change both together or the times no longer compare.
    auto target = spatial_ref_from_definition(SrsDescription{"", "EPSG", "4326", std::nullopt, std::nullopt});
    return std::move(*transformation_from_definitions(
        SrsDescription{"", "EPSG", "25832", std::nullopt, std::nullopt}, std::move(*target), false));
}
void fill(std::vector<double>& x, std::vector<double>& y, std::vector<double>& z, std::size_t n) {
    x.assign(n, 500000);
    y.assign(n, 5500000);
    z.assign(n, 10);
    // Eastings run from 500000 to 500999 and then repeat, so the points are not all equal.
    for (std::size_t i = 0; i < n; ++i) x[i] += double(i % 1000);
}
void BM_TransformPoints(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto t = utm_to_wgs84();
    std::vector<double> x, y, z;
    for (auto _ : state) {
        state.PauseTiming();
        fill(x, y, z, n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(t.transform_points(x, y, z));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_CachedOct(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    OGRSpatialReferenceH s = OSRNewSpatialReference(nullptr);
    OGRSpatialReferenceH d = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(s, 25832);
    OSRImportFromEPSG(d, 4326);
    // Keeps x as easting or longitude for both systems. Without it GDAL 3 follows the axis order
    // of the authority, which for 4326 is latitude first.
    OSRSetAxisMappingStrategy(s, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(d, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(s, d);
    std::vector<double> x, y, z;
    for (auto _ : state) {
        state.PauseTiming();
        // OCTTransform overwrites its arrays, so they are filled again each time; otherwise the
        // second iteration would take degrees for metres.
        fill(x, y, z, n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(OCTTransform(ct, static_cast<int>(n), x.data(), y.data(), z.data()));
    }
    OCTDestroyCoordinateTransformation(ct);
    OSRRelease(s);
    OSRRelease(d);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// One point shows the fixed cost of a call, a million points the cost per point.
BENCHMARK(BM_TransformPoints)->Arg(1)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedOct)->Arg(1)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the heap: on this machine a first touch of a page
    // costs tens of microseconds, and glibc would otherwise hand large
    // buffers back to the system between iterations for some cases and not
    // others, timing page faults instead of the code.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // The limit is in bytes: 1 << 30 is 1 GiB of free memory at the top of the heap. It is set
    // before any benchmark runs, so it holds for all of them.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever is left is a mistyped option
    // and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
