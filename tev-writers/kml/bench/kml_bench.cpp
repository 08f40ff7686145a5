// KML writing speed: a surface in a projected reference system written as
// KML with COLLADA tiles, beside a std::to_chars loop that writes the same
// numbers (positions, normals, corner and triangle indices) into one file,
// at n and 8n triangles; and a voxet written as a placemark of a point per
// sample, at n and 8n samples. The voxet's room check measures the points'
// text in a pass of its own only where the room is too small for the
// longest elements points can have: FERROX_OUTPUT_LIMIT=500000000 times
// that pass at 8n. Peak memory is reported beside the time.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include <sys/resource.h>

#include <fmt/format.h>

#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/kml.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::Point;
using tev_geometry::Triangle;

struct Surface {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
};

// A square grid of about `triangles` triangles, 10 m apart, in UTM zone 32.
const Surface& surface(std::size_t triangles) {
    static std::map<std::size_t, Surface> cache;
    auto it = cache.find(triangles);
    if (it != cache.end()) return it->second;
    const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(triangles) / 2.0));
    Surface s;
    for (std::uint64_t j = 0; j <= side; ++j) {
        for (std::uint64_t i = 0; i <= side; ++i) {
            s.points.push_back({650000.0 + 10.0 * static_cast<double>(i), 5500000.0 + 10.0 * static_cast<double>(j),
                                100.0 * std::sin(0.01 * static_cast<double>(i + j))});
        }
    }
    for (std::uint64_t j = 0; j < side; ++j) {
        for (std::uint64_t i = 0; i < side; ++i) {
            const std::uint64_t a = j * (side + 1) + i;
            s.triangles.push_back({{a, a + 1, a + side + 2}});
            s.triangles.push_back({{a, a + side + 2, a + side + 1}});
        }
    }
    return cache.emplace(triangles, std::move(s)).first->second;
}

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
    return total;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times write_kml of a fresh geometry from `make` (built outside the
// clock) into an emptied folder, and reports the files' size and the peak.
template <typename Make>
void time_kml_write(benchmark::State& state, Make make) {
    tev_testing::TempDir dir;
    tev_writers::kml::KmlSettings settings;
    settings.srs = {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        auto g = make();
        auto copy = settings;
        state.ResumeTiming();
        auto files = tev_testing::run(
            tev_writers::kml::write_kml(std::move(g), std::move(copy), tev_writers::FileWriter(dir.path())));
        if (!files) state.SkipWithError(files.error().full().c_str());
        state.PauseTiming();
        bytes = folder_bytes(dir.path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["files_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void kml_writer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    time_kml_write(state, [&s] {
        tev_geometry::CommonData meta;
        meta.name = "surface";
        return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
            tev_geometry::TinMesh::from_parts(meta, s.points, s.triangles));
    });
}

void kml_voxet_points(benchmark::State& state) {
    const auto side = static_cast<std::int64_t>(std::llround(std::cbrt(static_cast<double>(state.range(0)))));
    time_kml_write(state, [side] {
        return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(
            tev_geometry::BufferedVoxet::create("cube", {650000.0, 5500000.0, -500.0}, {{0, 0, 0}, {side, side, side}},
                                                {{10, 0, 0}, {0, 10, 0}, {0, 0, 5}}, {}, {}, false, std::nullopt,
                                                std::nullopt));
    });
}

void to_chars_peer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    tev_testing::TempDir dir;
    const fs::path path = dir.path() / "surface.txt";
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::string text;
        char number[64];
        auto put = [&](double v) {
            text.append(number, std::to_chars(number, number + sizeof number, v).ptr);
            text += ' ';
        };
        auto flush = [&] {
            if (text.size() > 64 * 1024) {
                std::fwrite(text.data(), 1, text.size(), out);
                text.clear();
            }
        };
        for (const auto& p : s.points) {
            put(p.x - 650000.0);
            put(p.y - 5500000.0);
            put(p.z);
            flush();
        }
        std::uint64_t t = 0;
        for (const auto& tri : s.triangles) {
            const Point& a = s.points[tri.vertices[0]];
            const Point& b = s.points[tri.vertices[1]];
            const Point& c = s.points[tri.vertices[2]];
            const double nx = (b.y - a.y) * (c.z - a.z) - (b.z - a.z) * (c.y - a.y);
            const double ny = (b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z);
            const double nz = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
            const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
            put(nx / length);
            put(ny / length);
            put(nz / length);
            for (const auto v : tri.vertices) fmt::format_to(std::back_inserter(text), "{} {} ", v, t);
            ++t;
            flush();
        }
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    const auto bytes = fs::file_size(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["files_MB"] = static_cast<double>(bytes) / 1e6;
}

} // namespace

BENCHMARK(kml_writer)->Arg(125'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(kml_voxet_points)->Arg(125'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(to_chars_peer)->Arg(125'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
