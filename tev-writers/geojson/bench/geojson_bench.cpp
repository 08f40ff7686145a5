// GeoJSON writing speed and memory: the writer beside RapidJSON's
// PrettyWriter writing the same document (the same numbers, two blanks of
// indent) into a file, at n and 8n points in features of 1000 points.
// Each feature is made just before it is written, for both, so that the
// resident size shows what the writer holds: one feature at a time.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/geojson/geojson.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::Point;

// Both benchmarks divide their point count by this, so the counts should be multiples of 1000; a
// remainder would be dropped.
constexpr std::size_t kPerFeature = 1000;

// The feature index is the seed, so both benchmarks and every iteration get identical coordinates
// without keeping them in memory between features.
std::vector<Point> feature_points(std::size_t feature) {
    std::mt19937_64 rng(feature);
    std::uniform_real_distribution<double> x(600000.0, 700000.0), y(7300000.0, 7400000.0), z(-3000.0, 500.0);
    std::vector<Point> points(kPerFeature);
    for (auto& p : points) p = {x(rng), y(rng), z(rng)};
    return points;
}

// Linux gives ru_maxrss in KiB, so the result is in MiB. It is the high-water mark of the whole
// process and never falls: a benchmark run later in the same process reports at least the peak of
// the earlier ones.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Multiplies the size of the last file by the iterations, which holds because each iteration
// writes the same document.
void finish(benchmark::State& state, const fs::path& file) {
    const auto bytes = fs::file_size(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void geojson_writer(benchmark::State& state) {
    const std::size_t features = static_cast<std::size_t>(state.range(0)) / kPerFeature;
    tev_testing::TempDir dir;
    for (auto _ : state) {
        // Clears the previous iteration's file, so each pass starts without one.
        fs::remove(dir.path() / "points.json");
        tev_writers::FileWriter files(dir.path());
        tev_writers::geojson::GeoJsonWriter writer;
        files = writer.begin(std::move(files), "points");
        for (std::size_t f = 0; f < features; ++f) {
            tev_geometry::BufferedPointSet set;
            set.metadata.name = "points";
            // Made inside the timed loop, as in rapidjson_peer, so the cost of generating points
            // is in both timings.
            set.points = feature_points(f);
            auto g = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(set));
            if (!writer.write_geometry(files, g)) state.SkipWithError("write failed");
        }
        // Runs after the last feature, since it consumes the writer. If write_json fails,
        // close_files is not called.
        if (!write_json(std::move(writer), files) || !files.close_files()) state.SkipWithError("write failed");
    }
    finish(state, dir.path() / "points.json");
}

// Spells out the document by hand. Members, their order and the indent must follow what the
// GeoJSON writer produces, or the two timings and file_MB stop being comparable.
void rapidjson_peer(benchmark::State& state) {
    const std::size_t features = static_cast<std::size_t>(state.range(0)) / kPerFeature;
    tev_testing::TempDir dir;
    const fs::path path = dir.path() / "points.json";
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        char buffer[64 * 1024];
        rapidjson::FileWriteStream stream(out, buffer, sizeof buffer);
        rapidjson::PrettyWriter<rapidjson::FileWriteStream> w(stream);
        w.SetIndent(' ', 2);
        w.StartObject();
        w.Key("type");
        w.String("FeatureCollection");
        w.Key("features");
        w.StartArray();
        for (std::size_t f = 0; f < features; ++f) {
            const auto points = feature_points(f);
            w.StartObject();
            w.Key("type");
            w.String("Feature");
            w.Key("geometry");
            w.StartObject();
            w.Key("type");
            w.String("MultiPoint");
            w.Key("coordinates");
            w.StartArray();
            for (const auto& p : points) {
                w.StartArray();
                w.Double(p.x);
                w.Double(p.y);
                w.Double(p.z);
                w.EndArray();
            }
            w.EndArray();
            w.EndObject();
            w.Key("id");
            w.String("points");
            w.Key("properties");
            w.Null();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        // Hands the rest of the 64 KiB buffer to out, so it has to come before fclose.
        stream.Flush();
        std::fclose(out);
    }
    finish(state, path);
}

} // namespace

// The arguments are points: 1000 and 8000 features. A writer holding one feature at a time should
// show nearly the same peak for both.
BENCHMARK(geojson_writer)->Arg(1'000'000)->Arg(8'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_peer)->Arg(1'000'000)->Arg(8'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
