// DXF writing speed: the writer beside a std::to_chars loop that writes the
// same lines (3DFACE entities of the same triangles) into a file, at n and
// 8n triangles.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/dxf/dxf.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::Point;
using tev_geometry::Triangle;

// Plain vectors rather than a finished mesh: the writer's benchmark builds a new TinMesh from them
// in each round, while the to_chars loop reads them directly.
struct Surface {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
};

// The input for a size is built on the first call and kept in the static map, so both benchmarks
// write the same triangles. The reference stays valid when other sizes are added, because std::map
// does not move its elements, and the fixed seed repeats the points in the next run.
const Surface& surface(std::size_t triangles) {
    static std::map<std::size_t, Surface> cache;
    auto it = cache.find(triangles);
    if (it != cache.end()) return it->second;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> x(600000.0, 700000.0), y(7300000.0, 7400000.0), z(-3000.0, 500.0);
    Surface s;
    // About one vertex for two triangles. The 3 added keeps the corners of a triangle distinct
    // even when only one is asked for: n is then 3 and the corners are 0, 1 and 2. For 125000
    // triangles n is 62503, and triangle 62502 wraps round to the corners 62502, 0 and 1.
    const std::size_t n = triangles / 2 + 3;
    for (std::size_t i = 0; i < n; ++i) s.points.push_back({x(rng), y(rng), z(rng)});
    for (std::uint64_t i = 0; i < triangles; ++i) s.triangles.push_back(Triangle{{i % n, (i + 1) % n, (i + 2) % n}});
    return cache.emplace(triangles, std::move(s)).first->second;
}

void dxf_writer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    tev_testing::TempDir dir;
    for (auto _ : state) {
        // Removing the last round's file and building the mesh stay outside the measured time. In
        // the first round there is no file yet, which fs::remove accepts.
        state.PauseTiming();
        fs::remove(dir.path() / "surface.dxf");
        tev_geometry::CommonData meta;
        meta.name = "surface";
        auto g = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
            tev_geometry::TinMesh::from_parts(meta, s.points, s.triangles));
        state.ResumeTiming();
        tev_writers::dxf::DxfWriter writer;
        auto files = writer.begin_entities(tev_writers::FileWriter(dir.path()), "surface");
        if (!files || !writer.write_geometry(*files, g) || !std::move(writer).finish(*files) || !files->close_files()) {
            state.SkipWithError("write failed");
        }
    }
    // Each round starts a new writer on the same input, so the last file's size times the number
    // of rounds gives the total written.
    const auto bytes = fs::file_size(dir.path() / "surface.dxf");
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void to_chars_peer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    tev_testing::TempDir dir;
    const fs::path path = dir.path() / "surface.dxf";
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::string text = "  0\nSECTION\n  2\nENTITIES\n";
        // Enough for the coordinates of `surface`, which stay below 7.4 million in size. Fixed
        // form has no exponent, so 1e308 would need 309 characters.
        char number[64];
        auto put = [&](const char* code, double v) {
            text += code;
            auto end = std::to_chars(number, number + sizeof number, v, std::chars_format::fixed).ptr;
            text.append(number, end);
            text += '\n';
        };
        std::uint64_t handle = 0;
        for (const auto& t : s.triangles) {
            text += "  0\n3DFACE\n  5\n";
            fmt::format_to(std::back_inserter(text), "{:X}\n", ++handle);
            text += "  8\nsurface\n100\nAcDbEntity\n100\nAcDbFace\n";
            const Point* c[4] = {&s.points[t.vertices[0]], &s.points[t.vertices[1]], &s.points[t.vertices[2]],
                                 &s.points[t.vertices[2]]};
            static const char* codes[4][3] = {{"  10\n", "  20\n", "  30\n"}, {"  11\n", "  21\n", "  31\n"},
                                              {"  12\n", "  22\n", "  32\n"}, {"  13\n", "  23\n", "  33\n"}};
            for (int k = 0; k < 4; ++k) {
                put(codes[k][0], c[k]->x);
                put(codes[k][1], c[k]->y);
                put(codes[k][2], c[k]->z);
            }
            // Tested after a whole triangle, so a block may run a little past 64 KiB; the rest
            // goes out after the loop.
            if (text.size() > 64 * 1024) {
                std::fwrite(text.data(), 1, text.size(), out);
                text.clear();
            }
        }
        text += "  0\nENDSEC\n  0\nEOF";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    const auto bytes = fs::file_size(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

} // namespace

BENCHMARK(dxf_writer)->Arg(125'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(to_chars_peer)->Arg(125'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
