// SFS writer throughput (MB/s of text written) for a TIN net, a point set
// and a Float64 property column, beside a bare loop that formats the same
// numbers with std::to_chars into an 8 KiB buffer and writes it out: the
// cost of the format rules over plain number formatting.

#include <benchmark/benchmark.h>

#include <charconv>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/sfs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_geometry;

// The fixed seed gives the same points on each call with the same n, so the writer and the plain
// loop format identical coordinates and their rates can be compared.
std::vector<Point> random_points(std::size_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> xy(-1e5, 1e5), z(-3000, 500);
    std::vector<Point> pts(n);
    // Braced initializers run left to right, so x, y and z draw from `rng` in a fixed order.
    for (auto& p : pts) p = {xy(rng), xy(rng), z(rng)};
    return pts;
}

// Kind 0 makes a strip in which neighbouring triangles share two points: 125000 points give 124998
// triangles.
BufferedGeometry make(std::size_t n, int kind) {
    auto pts = random_points(n);
    CommonData meta;
    meta.name = "bench";
    if (kind == 0) {
        std::vector<Triangle> tris;
        // Written as `i + 2 < n` because n is unsigned: `n - 2` would wrap for n below 2.
        for (std::uint64_t i = 0; i + 2 < n; ++i) tris.push_back({{i, i + 1, i + 2}});
        return BufferedGeometry::make<GeometryKind::Tin>(TinMesh::from_parts(meta, std::move(pts), std::move(tris)));
    }
    if (kind == 2) {
        RawProperty raw = RawProperty::new_empty(PropertyType::Float64, "value");
        // Seed and range must match the value loop in `BM_ToCharsLoop`, or the two benchmarks
        // would format different numbers.
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> v(0, 1);
        for (std::size_t i = 0; i < n; ++i) (void)raw.push_value(PropertyValue::of<PropertyType::Float64>(v(rng)));
        meta.properties.push_back(Property::vertex(std::move(raw)));
    }
    return BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet{meta, std::move(pts)});
}

std::uint64_t run_write(bool plus, const fs::path& dir, BufferedGeometry g) {
    asio::io_context io;
    // Stays empty until the coroutine finishes; `io.run()` returns once no work is left, and the
    // result is read after that.
    std::optional<tev_helper::Result<tev_writers::file_writer::FileWriter>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(co_await tev_writers::sfs::write_file(plus, tev_writers::file_writer::FileWriter(dir), std::move(g)));
        },
        asio::detached);
    io.run();
    // Files are closed before their sizes are summed. A failed write aborts, so no rate is
    // reported for partial output.
    if (!*out || !(*out)->close_files()) std::abort();
    std::uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) bytes += fs::file_size(e.path());
    return bytes;
}

// kind: 0 TIN as trianglenet, 1 point set, 2 point set with a Float64 column
void BM_SfsWriter(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const BufferedGeometry g = make(n, kind);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tev_testing::TempDir dir("ferrox-bench");
        // `run_write` consumes its geometry, so the copy is made while the clock is stopped.
        BufferedGeometry copy = g;
        state.ResumeTiming();
        // Kinds 0 and 2 take the extended form, kind 1 the plain one.
        bytes = run_write(kind != 1, dir.path(), std::move(copy));
    }
    // `bytes` is the size of one iteration; the same geometry is written each time, so the product
    // is the total.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// The same coordinates (and values) through std::to_chars alone.
void BM_ToCharsLoop(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const auto pts = random_points(n);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tev_testing::TempDir dir("ferrox-bench");
        state.ResumeTiming();
        // O_EXCL fits because the directory is new in each iteration.
        const int fd = ::open((dir / "peer.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        char buf[8192];
        std::size_t used = 0;
        bytes = 0;
        auto flush = [&] {
            if (::write(fd, buf, used) != static_cast<ssize_t>(used)) std::abort();
            bytes += used;
            used = 0;
        };
        for (const auto& p : pts) {
            // Three shortest doubles of at most 24 characters, each with a blank, need 75 bytes,
            // so 128 left over is enough for a point.
            if (used > sizeof buf - 128) flush();
            for (double c : {p.x, p.y, p.z}) {
                used = static_cast<std::size_t>(std::to_chars(buf + used, buf + sizeof buf, c).ptr - buf);
                buf[used++] = ' ';
            }
        }
        if (kind == 2) {
            std::mt19937_64 rng(1);
            std::uniform_real_distribution<double> v(0, 1);
            for (std::size_t i = 0; i < n; ++i) {
                if (used > sizeof buf - 64) flush();
                used = static_cast<std::size_t>(std::to_chars(buf + used, buf + sizeof buf, v(rng)).ptr - buf);
                buf[used++] = ';';
            }
        }
        flush();
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void args(benchmark::internal::Benchmark* b) {
    // Three kinds at two sizes give six runs per benchmark.
    for (int kind : {0, 1, 2})
        for (long n : {125000L, 1000000L}) b->Args({n, kind});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SfsWriter)->Apply(args);
BENCHMARK(BM_ToCharsLoop)->Apply(args);

} // namespace

BENCHMARK_MAIN();
