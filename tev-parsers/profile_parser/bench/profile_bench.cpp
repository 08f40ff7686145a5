// Geological profiles at n and 8n points.
//
// Stations: points converted into paper coordinates on position lines of
// 10 and 10^4 vertices, beside GEOS's own projection onto a line string
// (GEOSProject_r) over the same points. Snapping: the same points snapped
// onto the same lines as plan-view input, through the segment grid and by
// the walk over every segment. Placement: a composite read of a
// GOCAD point set in paper coordinates, beside the GOCAD reader reading the
// same file alone.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <geos_c.h>
#include <unistd.h>

#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/profile_parser/position_line.hpp"
#include "tev_writers/profile/paper_coordinates.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = tev_writers::profile;
namespace pp = tev_parsers::profile_parser;
using tev_geometryhelper::types::Point;

// A zig-zag line of m vertices, 10 m apart in x, 3 m up and down in y.
std::vector<Point> zigzag(std::size_t m) {
    std::vector<Point> v;
    v.reserve(m);
    for (std::size_t i = 0; i < m; ++i) v.push_back({10.0 * static_cast<double>(i), (i % 2) * 3.0, 0.0});
    return v;
}

// n points on the line at random stations.
std::vector<Point> on_line(const std::vector<Point>& line, std::size_t n) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::size_t> seg(0, line.size() - 2);
    std::uniform_real_distribution<double> t(0.0, 1.0), z(-500.0, 500.0);
    std::vector<Point> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = seg(rng);
        const double s = t(rng);
        out.push_back({line[k].x + s * (line[k + 1].x - line[k].x), line[k].y + s * (line[k + 1].y - line[k].y), z(rng)});
    }
    return out;
}

void BM_PaperStations(benchmark::State& state) {
    const auto line = zigzag(static_cast<std::size_t>(state.range(1)));
    const auto points = on_line(line, static_cast<std::size_t>(state.range(0)));
    std::vector<pw::Point2> plan;
    for (const auto& p : line) plan.push_back({p.x, p.y});
    const auto lengths = pw::cumulative_lengths(line);
    for (auto _ : state) {
        state.PauseTiming();
        auto work = points;
        state.ResumeTiming();
        auto r = pw::project_onto_position_line(work, plan, lengths, nullptr);
        if (!r) state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_GeosProject(benchmark::State& state) {
    const auto line = zigzag(static_cast<std::size_t>(state.range(1)));
    const auto points = on_line(line, static_cast<std::size_t>(state.range(0)));
    GEOSContextHandle_t ctx = GEOS_init_r();
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(ctx, static_cast<unsigned>(line.size()), 2);
    for (unsigned i = 0; i < line.size(); ++i) GEOSCoordSeq_setXY_r(ctx, seq, i, line[i].x, line[i].y);
    GEOSGeometry* ls = GEOSGeom_createLineString_r(ctx, seq);
    std::vector<GEOSGeometry*> geoms;
    geoms.reserve(points.size());
    for (const auto& p : points) geoms.push_back(GEOSGeom_createPointFromXY_r(ctx, p.x, p.y));
    std::vector<double> stations(points.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < geoms.size(); ++i) stations[i] = GEOSProject_r(ctx, ls, geoms[i]);
        benchmark::DoNotOptimize(stations.data());
    }
    for (auto* g : geoms) GEOSGeom_destroy_r(ctx, g);
    GEOSGeom_destroy_r(ctx, ls);
    GEOS_finish_r(ctx);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Plan-view input snapped onto the position line, as the composite reader
// places sub-features given in real-world coordinates: through the grid of
// the line's segments, and by the walk over every segment.
template <bool ByScan>
void plan_snap(benchmark::State& state) {
    const auto line = zigzag(static_cast<std::size_t>(state.range(1)));
    const auto points = on_line(line, static_cast<std::size_t>(state.range(0)));
    const auto segments = pp::position_line_segments(line);
    auto fit = pp::ProfileInputFit::create({pp::ProfileGating::Kind::Cutoff, 0.0}, segments, pp::box_of(line),
                                           pp::box_of(line));
    if (!fit) {
        state.SkipWithError(fit.error().full().c_str());
        return;
    }
    std::size_t kept = 0;
    for (auto _ : state) {
        pp::NearestSegments index(segments);
        for (const auto& p : points) {
            auto snapped = ByScan ? fit->snap_point(p, segments) : fit->snap_point(p, index);
            kept += snapped && *snapped ? 1 : 0;
        }
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
void BM_PlanSnap(benchmark::State& state) { plan_snap<false>(state); }
void BM_PlanSnapByScan(benchmark::State& state) { plan_snap<true>(state); }

// The GOCAD files of one placement run: a straight position line of 1 km
// and a point set of n points in paper coordinates along it.
struct Files {
    fs::path dir;
    explicit Files(std::size_t n) {
        dir = fs::temp_directory_path() / ("ferrox-profile-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        fs::create_directories(dir);
        std::ofstream(dir / "line.pl") << "GOCAD PLine 1\nHEADER {\nname: line\n}\nILINE\nVRTX 1 0 0 0\n"
                                          "VRTX 2 600 0 0\nVRTX 3 600 400 0\nSEG 1 2\nSEG 2 3\nEND\n";
        std::ofstream out(dir / "points.vs");
        out << "GOCAD VSet 1\nHEADER {\nname: points\n}\nSUBVSET\n";
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> station(0.0, 1000.0), height(-800.0, 200.0);
        char buf[96];
        for (std::size_t i = 0; i < n; ++i) {
            const int len = std::snprintf(buf, sizeof buf, "VRTX %zu %.3f %.3f 0\n", i + 1, station(rng), height(rng));
            out.write(buf, len);
        }
        out << "END\n";
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

template <typename Parser>
std::size_t read_points(const Parser& parser, const fs::path& dir, const char* file) {
    asio::io_context io;
    auto f = asio::co_spawn(io, parser.parse(dir, file, tev_parsers::MemorySink{}), asio::use_future);
    io.run();
    auto got = f.get();
    if (!got) return 0;
    return got->parts.size();
}

void BM_CompositeRead(benchmark::State& state) {
    Files files(static_cast<std::size_t>(state.range(0)));
    auto setup = std::make_shared<pp::CompositeProfileSetup>();
    setup->options = pp::composite_profile_defaults("bench");
    setup->position_line_reader = std::make_unique<const tev_parsers::gocad::GocadParser>(tev_parsers::gocad::GocadReadOptions{});
    pp::register_sub_reader(setup->subfeature_readers,
                            std::make_unique<const tev_parsers::gocad::GocadParser>(tev_parsers::gocad::GocadReadOptions{}),
                            "Fault", "points.vs", pp::ProfileCoordinateSpace::Paper2d);
    pp::CompositeProfileParser parser(setup);
    for (auto _ : state) {
        if (read_points(parser, files.dir, "line.pl") != 2) state.SkipWithError("composite read failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_GocadReadAlone(benchmark::State& state) {
    Files files(static_cast<std::size_t>(state.range(0)));
    tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{});
    for (auto _ : state) {
        if (read_points(parser, files.dir, "points.vs") != 1) state.SkipWithError("GOCAD read failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_PaperStations)->Args({125000, 10})->Args({1000000, 10})->Args({12500, 10000})->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeosProject)->Args({125000, 10})->Args({1000000, 10})->Args({12500, 10000})->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanSnap)->Args({125000, 10})->Args({1000000, 10})->Args({12500, 10000})->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanSnapByScan)->Args({1250, 10000})->Args({10000, 10000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeRead)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GocadReadAlone)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
