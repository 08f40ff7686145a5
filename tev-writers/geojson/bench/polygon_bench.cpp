// GeoJSON of polygons with holes: one multi-line of n squares of 20 m with
// a 5 m hole each (ShapeType "polygon", EPSG:25832, written in WGS 84),
// at n = 10^4 and 8·10^4, beside ogr2ogr writing GeoJSON in WGS 84 from a
// GeoPackage of the same polygons. Both run in this process's CPU set
// (pin the run with taskset -c N); with --benchmark_repetitions and
// --benchmark_enable_random_interleaving=true they alternate.
//
//   taskset -c 3 build/tev-writers/geojson/tev_writers_geojson_polygon_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/geojson/geojson.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::Point;

// Builds the benchmark's input as plain line segments, with no ready-made polygons: the writer has
// to find the closed rings and pair holes with exteriors itself, so that work is part of what is
// timed. Both reservations are exact, since a square and its hole take 4 points and 4 segments
// each.
tev_geometry::BufferedGeometry squares(std::size_t n) {
    std::vector<Point> points;
    std::vector<tev_geometry::LineSegment> segments;
    points.reserve(8 * n);
    segments.reserve(8 * n);
    auto ring = [&](double x, double y, double s, bool ccw) {
        const std::uint64_t start = points.size();
        if (ccw) {
            points.insert(points.end(), {{x, y, 5}, {x + s, y, 5}, {x + s, y + s, 5}, {x, y + s, 5}});
        } else {
            points.insert(points.end(), {{x, y, 5}, {x, y + s, 5}, {x + s, y + s, 5}, {x + s, y, 5}});
        }
        // The modulo closes the ring: for start = 8 the segments are 8-9, 9-10, 10-11 and 11-8.
        for (std::uint64_t k = 0; k < 4; ++k) segments.push_back({{start + k, start + (k + 1) % 4}});
    };
    // Squares lie 30 m apart in rows of 1000, so 20 m squares leave gaps of 10 m and share no
    // corner. For i = 1234 the lower left corner is x = 507020, y = 5600030, and the hole spans 5
    // m to 10 m from it on both axes.
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 500000.0 + 30.0 * static_cast<double>(i % 1000);
        const double y = 5600000.0 + 30.0 * static_cast<double>(i / 1000);
        ring(x, y, 20.0, true);
        ring(x + 5.0, y + 5.0, 5.0, false);
    }
    tev_geometry::CommonData meta;
    meta.name = "areas";
    meta.attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::ShapeType, std::string("polygon"));
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(std::move(meta), std::move(points), std::move(segments)));
}

// Since this is neither unset nor EPSG:4326, the writer has to transform the coordinates, as the
// peer does with -t_srs.
const tev_geometry::transformator::srs::SrsDescription kUtm32{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt,
                                                              std::nullopt};

tev_testing::TempDir& scratch() {
    static tev_testing::TempDir dir("geojson-polygons");
    return dir;
}

// The peer's input, made once per size.
fs::path gpkg_of(std::size_t n) {
    static std::map<std::size_t, fs::path> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    const fs::path path = scratch() / ("areas_" + std::to_string(n) + ".gpkg");
    fs::remove(path);
    auto r = tev_testing::run(tev_testing::system_python().string(),
                              {BENCH_DIR "/make_polygon_gpkg.py", std::to_string(n), path.string()});
    // A failure gives an empty path and is not remembered, so the next call for this size runs the
    // script again.
    if (!r.status.success()) return {};
    made.emplace(n, path);
    return path;
}

void ours(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto geometry = squares(n);
    const fs::path dir = scratch() / "ours";
    for (auto _ : state) {
        // The writer consumes its geometry, so an iteration needs its own copy; copying and
        // clearing the directory stay outside the timing. The timed part covers making the writer,
        // its transformation and closing the file.
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto copy = geometry;
        state.ResumeTiming();
        auto written = tev_testing::run(
            tev_writers::geojson::boxed_geojson_writer(kUtm32).write_boxed(tev_writers::FileWriter(dir), std::move(copy)));
        if (!written) state.SkipWithError(written.error().full().c_str());
    }
    state.counters["polygons"] = static_cast<double>(n);
}

void ogr2ogr(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const fs::path input = gpkg_of(n);
    if (input.empty()) {
        state.SkipWithError("the GeoPackage could not be made");
        return;
    }
    const fs::path out = scratch() / "peer.json";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        // The measured time includes starting the process and opening the GeoPackage.
        auto r = tev_testing::run("/usr/bin/ogr2ogr", {"-f", "GeoJSON", "-t_srs", "EPSG:4326", out.string(), input.string()});
        if (!r.status.success()) state.SkipWithError(r.stderr_text.c_str());
    }
    state.counters["polygons"] = static_cast<double>(n);
}

} // namespace

// Wall time is the measure because ogr2ogr works in a child process, whose CPU time does not count
// as this thread's; both benchmarks use it so that their figures compare.
BENCHMARK(ours)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ogr2ogr)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
