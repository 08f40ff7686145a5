// TSurf writing speed: the GOCAD writer beside a plain std::to_chars loop
// that writes the same lines into a file (the floor for this text), at n
// and 8n points (2n triangles each).

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <map>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::Triangle;

// Triangles hold indices into points, so the two vectors belong together.
struct Surface {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
};

Surface make_surface(std::size_t n) {
    // The fixed seed gives the same surface on each run, which keeps timings comparable.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> x(600000.0, 700000.0), y(7300000.0, 7400000.0), z(-3000.0, 500.0);
    Surface s;
    s.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.points.push_back({x(rng), y(rng), z(rng)});
    s.triangles.reserve(2 * n);
    for (std::uint64_t i = 0; i < 2 * n; ++i) {
        const std::uint64_t a = i % n, b = (i * 7 + 1) % n, c = (i * 13 + 2) % n;
        // If c meets a or b it moves on by 3. With n = 10 and i = 4, a is 4, b is 29 % 10 = 9 and
        // c is 54 % 10 = 4, so c becomes 7.
        s.triangles.push_back(Triangle{{a, b, c == a || c == b ? (c + 3) % n : c}});
    }
    return s;
}

// Builds each size once and shares it between both benchmarks. The returned reference stays valid
// when another size is added, since std::map does not move its elements.
const Surface& surface(std::size_t n) {
    static std::map<std::size_t, Surface> cache;
    auto it = cache.find(n);
    if (it == cache.end()) it = cache.emplace(n, make_surface(n)).first;
    return it->second;
}

void writer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    tev_testing::TempDir dir;
    const auto w = tev_writers::gocad::make_writer(false, false);
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        // The mesh is moved into the writer, so each iteration needs a new one. Building it and
        // deleting the previous file are kept out of the measured time.
        state.PauseTiming();
        tev_geometry::CommonData meta;
        meta.name = "surface";
        auto g = BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(meta, s.points, s.triangles));
        fs::remove(dir.path() / "surface.ts");
        state.ResumeTiming();
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto files = co_await w.write_boxed(tev_writers::file_writer::FileWriter(dir.path()), std::move(g));
                // Closing the files belongs to the measured work, and a failure there counts as a
                // failed write.
                if (!files || !files->close_files()) state.SkipWithError("write failed");
            },
            asio::detached);
        // Runs the coroutine to its end on this thread, so the locals it captures by reference
        // outlive it and the file can be measured afterwards.
        io.run();
        bytes = fs::file_size(dir.path() / "surface.ts");
    }
    // Takes the size of the last file for every iteration, which holds because the input is the
    // same each time.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// The same lines with nothing but std::to_chars into a 1 MiB buffer.
void to_chars_peer(benchmark::State& state) {
    const auto& s = surface(static_cast<std::size_t>(state.range(0)));
    tev_testing::TempDir dir;
    const fs::path path = dir.path() / "peer.ts";
    // Allocated once outside the loop, so the iterations pay for formatting and file output but
    // not for this memory.
    std::vector<char> buffer(1 << 20);
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::size_t used = 0;
        // Makes room before a line is formatted. The code after it writes without checking for
        // overflow, so need must be at least the longest possible line.
        auto flush_if = [&](std::size_t need) {
            if (buffer.size() - used < need) {
                std::fwrite(buffer.data(), 1, used, f);
                used = 0;
            }
        };
        auto put = [&](std::string_view t) {
            std::memcpy(buffer.data() + used, t.data(), t.size());
            used += t.size();
        };
        put("TFACE\n");
        for (std::size_t i = 0; i < s.points.size(); ++i) {
            // A double in fixed notation can take over 300 characters at the extremes of its
            // range. Three of them, an index and the separators still fit in 1200.
            flush_if(1200);
            char* q = buffer.data() + used;
            char* end = buffer.data() + buffer.size();
            std::memcpy(q, "VRTX ", 5);
            q = std::to_chars(q + 5, end, i).ptr;
            *q++ = ' ';
            // Without a precision, to_chars writes the shortest digits that read back as the same
            // double.
            q = std::to_chars(q, end, s.points[i].x, std::chars_format::fixed).ptr;
            *q++ = ' ';
            q = std::to_chars(q, end, s.points[i].y, std::chars_format::fixed).ptr;
            *q++ = ' ';
            q = std::to_chars(q, end, s.points[i].z, std::chars_format::fixed).ptr;
            *q++ = '\n';
            used = static_cast<std::size_t>(q - buffer.data());
        }
        for (const auto& t : s.triangles) {
            // Three 64-bit indices of up to 20 digits, three spaces, the keyword and the newline
            // come to 68 bytes, within the 80 reserved.
            flush_if(80);
            char* q = buffer.data() + used;
            char* end = buffer.data() + buffer.size();
            std::memcpy(q, "TRGL", 4);
            q += 4;
            for (auto v : t.vertices) {
                *q++ = ' ';
                q = std::to_chars(q, end, v).ptr;
            }
            *q++ = '\n';
            used = static_cast<std::size_t>(q - buffer.data());
        }
        // Writes what is left since the last flush; without it the end of the file would be
        // missing.
        std::fwrite(buffer.data(), 1, used, f);
        std::fclose(f);
        bytes = fs::file_size(path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// The sizes are n and 8n, so the larger run has 800000 points and 1600000 triangles. Wall time is
// used because CPU time would leave out waiting for the disk.
BENCHMARK(writer)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(to_chars_peer)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
