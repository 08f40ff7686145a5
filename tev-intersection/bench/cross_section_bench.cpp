// Cross sections at n and 8n along a 1-, a 10- and a 100-segment line and
// the 1-segment line cut into 100 and 8,000 collinear pieces: a height-field
// TIN of 1.25·10^6 and 10^7 triangles, a point cloud and an elevation grid
// of as many points and cells, a structured grid of 1.23·10^6 and 9.8·10^6
// cells, and a solid of 3.8·10^5 and 3.1·10^6 tetrahedra; the horizontal
// section of a grid at 11 heights, prepared once beside one call per
// height. The data is made by formula, so that bench/cross_section_peer.py
// builds the same for VTK.
// Counters: chains (polylines or rings over all segments), the process's
// peak memory (run one case per process for a figure of its own).
// Lines of 2, 3 and 5 segments (BM_CrossSectionBends) are timed beside
// their segments cut one call each, alternately, medians of 7 rounds:
//   taskset -c N tev_intersection_bench --benchmark_filter=Bends

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sys/resource.h>
#include <vector>

#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection/property_sections/horizontal.hpp"
#include "tev_intersection/sections/cross.hpp"

namespace cross_section_bench {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using Point2D = tev_geometryhelper::checks::Point2D;

double height_at(double x, double y) { return 50.0 * std::sin(0.01 * x) * std::cos(0.013 * y) + 5.0 * std::sin(0.37 * x + 0.11 * y); }

// q × q quads of unit size, two triangles each.
BufferedGeometry height_field(std::int64_t q) {
    const std::int64_t n = q + 1;
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(n * n));
    for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = 0; i < n; ++i) {
            points.push_back(Point{double(i), double(j), height_at(double(i), double(j))});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    triangles.reserve(static_cast<std::size_t>(2 * q * q));
    for (std::int64_t j = 0; j < q; ++j) {
        for (std::int64_t i = 0; i < q; ++i) {
            const auto a = static_cast<std::uint64_t>(j * n + i);
            const std::uint64_t b = a + 1;
            const std::uint64_t c = a + static_cast<std::uint64_t>(n);
            const std::uint64_t d = c + 1;
            triangles.push_back({{a, b, c}});
            triangles.push_back({{b, d, c}});
        }
    }
    tev_geometry::CommonData meta;
    meta.name = "field";
    return BufferedGeometry::make<GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(meta), std::move(points), std::move(triangles)));
}

// c cells per axis, layers that undulate; no node flags.
BufferedGeometry wavy_block(std::int64_t c) {
    const std::int64_t n = c + 1;
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(n * n * n));
    for (std::int64_t k = 0; k < n; ++k) {
        for (std::int64_t j = 0; j < n; ++j) {
            for (std::int64_t i = 0; i < n; ++i) {
                points.push_back(Point{double(i), double(j), double(k) + 0.3 * std::sin(0.05 * i + 0.07 * j)});
            }
        }
    }
    tev_geometry::CommonData meta;
    meta.name = "block";
    auto grid = tev_geometry::BufferedSGrid::create(std::move(meta), tev_geometry::GridBound{{0, 0, 0}, {n, n, n}},
                                                    std::move(points), std::nullopt, false, {}, {},
                                                    tev_geometry::GridPropertyAlignment::Cell);
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
}

// Across the data: one diagonal segment, or ten zigzagging ones.
std::vector<Point2D> profile_line(double size, int segments) {
    if (segments == 1) return {{-10.0, 0.3 * size}, {size + 10.0, 0.7 * size + 0.5}};
    std::vector<Point2D> line;
    for (int k = 0; k <= segments; ++k) {
        line.push_back({-10.0 + k * (size + 20.0) / segments, (k % 2 == 0) ? 0.2 * size + 0.37 : 0.8 * size + 0.61});
    }
    return line;
}

std::size_t chains(const tev_intersection::sections::cross::CrossSectionResult& r) {
    std::size_t n = 0;
    std::visit([&](const auto& v) {
        for (const auto& seg : v.segments) n += seg.size();
    }, r);
    return n;
}

void report_peak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const BufferedGeometry& geometry, double size, std::int64_t items) {
    const auto line = profile_line(size, static_cast<int>(state.range(1)));
    std::size_t found = 0;
    for (auto _ : state) {
        // Meshes share their buffers with a copy, a grid's heights do not:
        // the copy is made outside the time.
        state.PauseTiming();
        BufferedGeometry copy = geometry;
        state.ResumeTiming();
        auto out = tev_intersection::sections::cross::cross_section(std::move(copy), line, {});
        if (!out) {
            state.SkipWithError(out.error().full().c_str());
            return;
        }
        found = *out ? chains(**out) : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["chains"] = static_cast<double>(found);
    report_peak(state);
}

void BM_CrossSectionTin(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    const BufferedGeometry tin = height_field(q);
    run(state, tin, double(q), 2 * q * q);
}
// 2·791² ≈ 1.25·10^6 and 2·2237² ≈ 10^7 triangles.
BENCHMARK(BM_CrossSectionTin)->Args({791, 1})->Args({2237, 1})->Args({791, 10})->Args({2237, 10})
    ->Args({791, 100})->Args({2237, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

// The one-segment line cut into equal collinear pieces: the same length and
// about the same output, so the time shows what each segment costs beyond
// its share of the output.
std::vector<Point2D> pieces_line(double size, std::int64_t pieces) {
    const auto ends = profile_line(size, 1);
    std::vector<Point2D> line;
    for (std::int64_t k = 0; k <= pieces; ++k) {
        const double t = double(k) / double(pieces);
        line.push_back({ends[0].x + t * (ends[1].x - ends[0].x), ends[0].y + t * (ends[1].y - ends[0].y)});
    }
    return line;
}

void run_pieces(benchmark::State& state, const BufferedGeometry& geometry, double size, std::int64_t items,
                const tev_intersection::sections::cross::CrossSectionParams& params = {}) {
    const auto line = pieces_line(size, state.range(1));
    std::size_t found = 0;
    for (auto _ : state) {
        // Meshes share their buffers with a copy, a grid's heights do not:
        // the copy is made outside the time.
        state.PauseTiming();
        BufferedGeometry copy = geometry;
        state.ResumeTiming();
        auto out = tev_intersection::sections::cross::cross_section(std::move(copy), line, params);
        if (!out) {
            state.SkipWithError(out.error().full().c_str());
            return;
        }
        found = *out ? chains(**out) : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["chains"] = static_cast<double>(found);
    report_peak(state);
}

void BM_CrossSectionTinPieces(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    run_pieces(state, height_field(q), double(q), 2 * q * q);
}
BENCHMARK(BM_CrossSectionTinPieces)->Args({791, 1})->Args({791, 100})->Args({791, 8000})->Args({2237, 1})
    ->Args({2237, 100})->Args({2237, 8000})->Unit(benchmark::kMillisecond)->UseRealTime();

// q × q points, jittered about a unit grid, on the height field.
BufferedGeometry point_cloud(std::int64_t q) {
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(q * q));
    for (std::int64_t j = 0; j < q; ++j) {
        for (std::int64_t i = 0; i < q; ++i) {
            const double x = double(i) + 0.4 * std::sin(1.7 * double(i * 31 + j));
            const double y = double(j) + 0.4 * std::cos(1.3 * double(j * 17 + i));
            points.push_back(Point{x, y, height_at(x, y)});
        }
    }
    tev_geometry::CommonData meta;
    meta.name = "cloud";
    return BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{std::move(meta), std::move(points)});
}

void BM_CrossSectionPoints(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    const BufferedGeometry cloud = point_cloud(q);
    const auto line = profile_line(double(q), static_cast<int>(state.range(1)));
    std::size_t found = 0;
    for (auto _ : state) {
        auto out = tev_intersection::sections::cross::cross_section(cloud, line, {std::nullopt, std::nullopt, 0.5});
        if (!out) {
            state.SkipWithError(out.error().full().c_str());
            return;
        }
        found = *out ? chains(**out) : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * q * q);
    state.counters["chains"] = static_cast<double>(found);
    report_peak(state);
}
BENCHMARK(BM_CrossSectionPoints)->Args({1118, 1})->Args({3162, 1})->Args({1118, 10})->Args({3162, 10})
    ->Args({1118, 100})->Args({3162, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

// Points within half a metre of each piece.
void BM_CrossSectionPointsPieces(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    run_pieces(state, point_cloud(q), double(q), q * q, {std::nullopt, std::nullopt, 0.5});
}
// 1118² ≈ 1.25·10^6 and 3162² ≈ 10^7 points.
BENCHMARK(BM_CrossSectionPointsPieces)->Args({1118, 1})->Args({1118, 100})->Args({1118, 8000})->Args({3162, 1})
    ->Args({3162, 100})->Args({3162, 8000})->Unit(benchmark::kMillisecond)->UseRealTime();

// q × q height samples of unit steps whose sample centres lie on the
// integer points, so that the surface is the height field's.
BufferedGeometry height_samples(std::int64_t q) {
    std::optional<tev_geometry::ElevationValues> column(tev_geometry::ElevationValues{});
    column->values.reserve(static_cast<std::size_t>(q * q));
    for (std::int64_t j = 0; j < q; ++j) {
        for (std::int64_t i = 0; i < q; ++i) tev_geometry::push_elevation(column, height_at(double(i), double(j)));
    }
    auto grid = tev_geometry::BufferedVoxet::create("heights", Point{-0.5, -0.5, 0.0},
                                                    tev_geometry::GridBound{{0, 0, 0}, {q, q, 1}},
                                                    tev_geometry::GridOrientation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {},
                                                    false, std::nullopt, std::move(column));
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(grid));
}

void BM_CrossSectionElevation(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    run(state, height_samples(q), double(q - 1), (q - 1) * (q - 1));
}
BENCHMARK(BM_CrossSectionElevation)->Args({1119, 1})->Args({3163, 1})->Args({1119, 10})->Args({3163, 10})
    ->Args({1119, 100})->Args({3163, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossSectionElevationPieces(benchmark::State& state) {
    const std::int64_t q = state.range(0);
    run_pieces(state, height_samples(q), double(q - 1), (q - 1) * (q - 1));
}
// 1119² and 3163² samples: about 1.25·10^6 and 10^7 cells.
BENCHMARK(BM_CrossSectionElevationPieces)->Args({1119, 1})->Args({1119, 100})->Args({1119, 8000})->Args({3163, 1})
    ->Args({3163, 100})->Args({3163, 8000})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossSectionGrid(benchmark::State& state) {
    const std::int64_t c = state.range(0);
    const BufferedGeometry grid = wavy_block(c);
    run(state, grid, double(c), c * c * c);
}
// 107³ ≈ 1.23·10^6 and 214³ ≈ 9.8·10^6 cells.
BENCHMARK(BM_CrossSectionGrid)->Args({107, 1})->Args({214, 1})->Args({107, 10})->Args({214, 10})->Args({107, 100})
    ->Args({214, 100})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossSectionGridPieces(benchmark::State& state) {
    const std::int64_t c = state.range(0);
    run_pieces(state, wavy_block(c), double(c), c * c * c);
}
BENCHMARK(BM_CrossSectionGridPieces)->Args({107, 1})->Args({107, 100})->Args({107, 8000})->Args({214, 1})
    ->Args({214, 100})->Args({214, 8000})->Unit(benchmark::kMillisecond)->UseRealTime();

// The wavy block as tetrahedra, six a cell.
BufferedGeometry wavy_solid(std::int64_t c) {
    auto solid = tev_geometry::buffered_geometry::s_grid::convert_to_solid(
        std::move(*wavy_block(c).get_if<GeometryKind::SGrid>()), false, true);
    return std::move(*solid);
}

void BM_CrossSectionSolid(benchmark::State& state) {
    const std::int64_t c = state.range(0);
    run(state, wavy_solid(c), double(c), 6 * c * c * c);
}
// 6·40³ ≈ 3.8·10^5 and 6·80³ ≈ 3.1·10^6 tetrahedra.
BENCHMARK(BM_CrossSectionSolid)->Args({40, 1})->Args({80, 1})->Args({40, 10})->Args({80, 10})->Args({40, 100})
    ->Args({80, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CrossSectionSolidPieces(benchmark::State& state) {
    const std::int64_t c = state.range(0);
    run_pieces(state, wavy_solid(c), double(c), 6 * c * c * c);
}
BENCHMARK(BM_CrossSectionSolidPieces)->Args({40, 1})->Args({40, 100})->Args({40, 8000})->Args({80, 1})
    ->Args({80, 100})->Args({80, 8000})->Unit(benchmark::kMillisecond)->UseRealTime();

// 11 heights through a grid: prepared once (hull and cell tree) or one
// whole call per height.
void BM_HorizontalSections(benchmark::State& state) {
    const std::int64_t c = state.range(0);
    const bool prepared = state.range(1) != 0;
    const BufferedGeometry block = wavy_block(c);
    const auto& grid = *block.get_if<GeometryKind::SGrid>();
    namespace hs = tev_intersection::property_sections::horizontal;
    std::size_t pieces = 0;
    for (auto _ : state) {
        pieces = 0;
        if (prepared) {
            auto once = hs::HorizontalSection::prepare(grid);
            for (int k = 0; k <= 10; ++k) {
                auto got = once->at(-double(c) * k / 10.0);
                pieces += (got && *got) ? (*got)->size() : 0;
            }
        } else {
            for (int k = 0; k <= 10; ++k) {
                auto got = hs::horizontal_section(grid, -double(c) * k / 10.0);
                pieces += (got && *got) ? (*got)->size() : 0;
            }
        }
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
    state.SetItemsProcessed(state.iterations() * c * c * c);
    report_peak(state);
}
BENCHMARK(BM_HorizontalSections)->Args({40, 0})->Args({40, 1})->Args({80, 0})->Args({80, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines with a few bends beside their segments cut one call each: points
// stored in random order (10^6 and 8·10^6, kept within half a metre), the
// height-field TIN (1.25·10^6 and 10^7 triangles) and its rows as a
// multi-line (10^6 and 8·10^6 segments). Each of 7 rounds times the line,
// then its k one-segment cuts, turn about (each call gets its own copy of
// the geometry, made outside the time); the counters are each side's
// median and their ratio (at most 1.2 is the goal).
BufferedGeometry shuffled_cloud(std::int64_t q) {
    BufferedGeometry cloud = point_cloud(q);
    auto& points = cloud.get_if<GeometryKind::PointSet>()->points;
    std::mt19937_64 random(83);
    std::shuffle(points.begin(), points.end(), random);
    return cloud;
}

// q rows of q points on the height field, joined along each row.
BufferedGeometry field_rows(std::int64_t q) {
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(q * q));
    std::vector<tev_geometry::LineSegment> segments;
    segments.reserve(static_cast<std::size_t>(q * (q - 1)));
    for (std::int64_t j = 0; j < q; ++j) {
        for (std::int64_t i = 0; i < q; ++i) {
            points.push_back(Point{double(i), double(j) + 0.25, height_at(double(i), double(j) + 0.25)});
            if (i > 0) {
                const auto b = static_cast<std::uint64_t>(j * q + i);
                segments.push_back({{b - 1, b}});
            }
        }
    }
    tev_geometry::CommonData meta;
    meta.name = "rows";
    return BufferedGeometry::make<GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(std::move(meta), std::move(points), std::move(segments)));
}

void BM_CrossSectionBends(benchmark::State& state) {
    const std::int64_t kind = state.range(0), q = state.range(1);
    const int k = static_cast<int>(state.range(2));
    const BufferedGeometry geometry = kind == 0 ? shuffled_cloud(q) : kind == 1 ? height_field(q) : field_rows(q);
    const double size = double(q);
    const auto line = profile_line(size, k);
    const tev_intersection::sections::cross::CrossSectionParams params{std::nullopt, std::nullopt, 0.5};
    using Clock = std::chrono::steady_clock;
    const auto cut = [&](std::vector<BufferedGeometry>& copies, std::span<const Point2D> along, std::size_t at) {
        auto out = tev_intersection::sections::cross::cross_section(std::move(copies[at]), along, params);
        if (!out) {
            state.SkipWithError(out.error().full().c_str());
            return std::size_t{0};
        }
        return *out ? chains(**out) : std::size_t{0};
    };
    std::vector<double> whole, singles;
    std::size_t found = 0, found_singles = 0;
    constexpr int kRounds = 7;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<BufferedGeometry> copies(1, geometry);
            auto t0 = Clock::now();
            found = cut(copies, line, 0);
            whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            copies.assign(static_cast<std::size_t>(k), geometry);
            found_singles = 0;
            t0 = Clock::now();
            for (int s = 0; s < k; ++s) {
                found_singles += cut(copies, std::span<const Point2D>(line).subspan(static_cast<std::size_t>(s), 2),
                                     static_cast<std::size_t>(s));
            }
            singles.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["line_ms"] = median(whole);
    state.counters["one_each_ms"] = median(singles);
    state.counters["ratio"] = median(singles) > 0 ? median(whole) / median(singles) : 0.0;
    state.counters["chains"] = static_cast<double>(found);
    state.counters["chains_one_each"] = static_cast<double>(found_singles);
    report_peak(state);
}
// kind 0 points (1000² and 2828² ≈ 8·10^6), 1 TIN (2·791², 2·2237²), 2
// multi-line (1000², 2828²).
BENCHMARK(BM_CrossSectionBends)
    ->ArgsProduct({{0}, {1000, 2828}, {2, 3, 5}})
    ->ArgsProduct({{1}, {791, 2237}, {2, 3, 5}})
    ->ArgsProduct({{2}, {1000, 2828}, {2, 3, 5}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace cross_section_bench
