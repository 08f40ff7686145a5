// The viewer writers on TINs of n and 8n triangles, each beside its peer in
// the same run: I3S packages beside Python's gzip and zipfile packing the
// same resources (and point layers of n and 8n points beside the same), the
// BINARY legacy VTK file beside vtkUnstructuredGridWriter on the same mesh,
// the USD stage beside a std::to_chars loop writing the same text. Python
// peers report the time of the work alone (manual time). Every writer run
// reports `extra_MiB`, its peak resident memory above what the process held
// before it (the kernel's high-water mark is reset first), beside
// `input_MiB`, the mesh's own size.
//
//   tev_writers_viewer_bench [--benchmark_filter=...]   (FERROX_VIEWER_BENCH_N sets n; default 1250000)

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "tev_writers/i3s.hpp"
#include "tev_writers/paraview.hpp"
#include "tev_writers/usd.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/height_field.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

// Sizes are read while the benchmarks register themselves, before main runs, so the variable has
// to be set when the process starts. Text that is not a number counts as 0.
std::int64_t base_n() {
    const char* env = std::getenv("FERROX_VIEWER_BENCH_N");
    return env != nullptr ? std::atoll(env) : 1250000;
}

// The bench's folder, removed when the process ends, however it ends
// normally.
struct WorkDir {
    // The process id in the name keeps two runs at the same time out of each other's folder.
    fs::path path = fs::temp_directory_path() / ("ferrox-viewer-bench-" + std::to_string(::getpid()));
    WorkDir() { fs::create_directories(path); }
    ~WorkDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
// The folder is made at the first call and lives until static objects are destroyed, so returned
// paths stay usable through every benchmark.
const fs::path& work_dir() {
    static const WorkDir dir;
    return dir.path;
}

// A fresh, empty output folder for one run.
fs::path out_dir(const std::string& name) {
    // The n and 8n runs of one benchmark pass the same name, so the second run starts by deleting
    // what the first one wrote.
    const fs::path d = work_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A wavy grid of about n triangles in projected coordinates.
BufferedGeometry grid(std::int64_t n) {
    // The benchmarks look for grid.slpk, grid.vtk and grid.usda, so the name given here has to
    // agree with those paths.
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_testing::wavy_height_field(n, {.name = "grid"}));
}

// Points lie in rows of 4096, 0.37 apart in x and 0.41 in y, with z rising by 0.01 per point.
// Point 4097 is column 1 of row 1: x 456000.37, y 5432000.41, z 40.97.
BufferedGeometry points(std::int64_t n) {
    std::vector<tev_geometry::Point> ps;
    ps.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) ps.push_back({456000.0 + 0.37 * (i % 4096), 5432000.0 + 0.41 * (i / 4096), 0.01 * i});
    tev_geometry::CommonData meta;
    meta.name = "points";
    return BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{std::move(meta), std::move(ps)});
}

// Holds one geometry at most, keyed by size and kind. The returned reference dies at the next call
// with another key, so a benchmark must not ask for a second geometry while it still uses the
// first.
const BufferedGeometry& cached(std::int64_t n, bool mesh) {
    static std::map<std::pair<std::int64_t, bool>, BufferedGeometry> cache;
    auto it = cache.find({n, mesh});
    if (it == cache.end()) {
        cache.clear(); // one size at a time keeps the peak memory figures honest
        it = cache.emplace(std::pair{n, mesh}, mesh ? grid(n) : points(n)).first;
    }
    return it->second;
}

// Counts points and triangles only, not property values. Whatever is not a Tin is read as a
// PointSet, the two kinds that cached() makes.
double input_mib(const BufferedGeometry& g) {
    if (const auto* t = g.get_if<GeometryKind::Tin>()) {
        return double(t->points.get().size() * sizeof(tev_geometry::Point) +
                      t->primitives.get().size() * sizeof(tev_geometry::Triangle)) /
               (1 << 20);
    }
    return double(g.get_if<GeometryKind::PointSet>()->points.size() * sizeof(tev_geometry::Point)) / (1 << 20);
}

using tev_testing::reset_peak;
using tev_testing::status_kib;

// Runs `write` once per iteration on its own handle to the geometry and keeps the largest memory
// rise of all iterations. `write` returns whether it succeeded; a failure ends the benchmark
// before the counters are set.
template <typename Write>
void measured(benchmark::State& state, const BufferedGeometry& g, Write write) {
    double extra = 0;
    for (auto _ : state) {
        BufferedGeometry copy = g; // shares the buffers
        // The mark still holds the peak from building the mesh, so it is reset before the baseline
        // is read. The mesh is resident by then and drops out of the difference: 300000 KiB before
        // and a peak of 402400 KiB give 100 MiB.
        reset_peak();
        const auto before = status_kib("VmRSS");
        if (!write(std::move(copy))) {
            state.SkipWithError("write failed");
            return;
        }
        extra = std::max(extra, double(status_kib("VmHWM") - before) / 1024.0);
    }
    state.counters["extra_MiB"] = extra;
    state.counters["input_MiB"] = input_mib(g);
}

// A Python peer's own time of the work.
void python_peer(benchmark::State& state, const std::string& mode, const fs::path& in, const fs::path& out) {
    for (auto _ : state) {
        // PEERS_SCRIPT is a string literal set by the build and joined to its neighbours at
        // compile time. The single quotes keep paths with spaces in one argument.
        const std::string cmd = "/usr/bin/python3 '" PEERS_SCRIPT "' " + mode + " '" + in.string() + "' '" + out.string() + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[64] = {};
        const bool got = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr;
        // pclose waits for the child and returns its exit status. It comes before the check so
        // that the child is reaped even when it printed nothing.
        const int rc = p != nullptr ? ::pclose(p) : -1;
        if (!got || rc != 0) {
            state.SkipWithError("peer failed");
            return;
        }
        // The first line the script prints is taken as seconds. The library uses this time only
        // for benchmarks registered with UseManualTime, hence the peer variants of the size
        // functions.
        state.SetIterationTime(std::atof(buf));
    }
}

// One writer is built at the first call and shared by the mesh and point benchmarks.
const tev_writers::i3s::I3sWriter& i3s_writer() {
    static const auto writer = *tev_writers::i3s::I3sWriter::create({std::string("LOCAL_CS[\"bench\"]"), 1});
    return writer;
}

void I3sMesh(benchmark::State& s) {
    const auto dir = out_dir("i3s-mesh");
    // The mesh is built while the arguments are evaluated, so its cost stays out of the timed
    // loop.
    measured(s, cached(s.range(0), true), [&](BufferedGeometry g) {
        fs::remove_all(dir / "grid.slpk");
        return i3s_writer().write(tev_writers::FileWriter(dir), std::move(g)).has_value();
    });
}
void I3sMeshPythonPack(benchmark::State& s) {
    const auto dir = out_dir("i3s-mesh-peer");
    // Our own package is written first, outside the timing, because the peer repacks its
    // resources. After SkipWithError the loop in python_peer runs no iteration, so no child is
    // started on a missing package.
    if (!i3s_writer().write(tev_writers::FileWriter(dir), cached(s.range(0), true))) s.SkipWithError("write failed");
    python_peer(s, "i3s-pack", dir / "grid.slpk", dir / "peer.slpk");
}
void I3sPoints(benchmark::State& s) {
    const auto dir = out_dir("i3s-points");
    measured(s, cached(s.range(0), false), [&](BufferedGeometry g) {
        fs::remove_all(dir / "points.slpk");
        return i3s_writer().write(tev_writers::FileWriter(dir), std::move(g)).has_value();
    });
}
void I3sPointsPythonPack(benchmark::State& s) {
    const auto dir = out_dir("i3s-points-peer");
    if (!i3s_writer().write(tev_writers::FileWriter(dir), cached(s.range(0), false))) s.SkipWithError("write failed");
    python_peer(s, "i3s-pack", dir / "points.slpk", dir / "peer.slpk");
}

void VtkBinary(benchmark::State& s) {
    const auto dir = out_dir("vtk");
    measured(s, cached(s.range(0), true), [&](BufferedGeometry g) {
        fs::remove_all(dir / "grid.vtk");
        return tev_writers::paraview::write_vtk(tev_writers::FileWriter(dir), std::move(g),
                                                tev_writers::paraview::VtkEncoding::Binary, {})
            .has_value();
    });
}
void VtkBinaryVtkWriter(benchmark::State& s) {
    const auto dir = out_dir("vtk-peer");
    // The peer reads its mesh from this file, so both writers work on the same data.
    if (!tev_writers::paraview::write_vtk(tev_writers::FileWriter(dir), cached(s.range(0), true),
                                          tev_writers::paraview::VtkEncoding::Binary, {})) {
        s.SkipWithError("write failed");
    }
    python_peer(s, "vtk-write", dir / "grid.vtk", dir / "peer.vtk");
}

void Usd(benchmark::State& s) {
    const auto dir = out_dir("usd");
    measured(s, cached(s.range(0), true), [&](BufferedGeometry g) {
        fs::remove_all(dir / "grid.usda");
        return tev_writers::usd::write_usd(tev_writers::FileWriter(dir), std::move(g)).has_value();
    });
}
// The stage's arrays with std::to_chars, shortest form, through one buffer.
void UsdToChars(benchmark::State& s) {
    const auto dir = out_dir("usd-peer");
    // The reference points into the cache and holds because nothing in the loop calls cached()
    // again.
    const auto& mesh = *cached(s.range(0), true).get_if<GeometryKind::Tin>();
    for (auto _ : s) {
        std::FILE* f = std::fopen((dir / "peer.usda").c_str(), "wb");
        std::string buf;
        // Flushing starts above 64 KiB, so the indices and points fit this capacity. The counts
        // are not flushed on the way and make the string grow: 1,000,000 triangles take 2,999,998
        // characters before the first index.
        buf.reserve(1 << 17);
        auto flush = [&] {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        };
        char num[64];
        // Without a format argument to_chars writes the shortest text that reads back to the same
        // value. The 64 characters are ample for a double or a 64-bit integer, so the error code
        // is not looked at.
        auto put_num = [&](auto v) { buf.append(num, std::to_chars(num, num + sizeof num, v).ptr); };
        buf += "int[] faceVertexCounts = [";
        for (std::size_t i = 0; i < mesh.primitives.get().size(); ++i) buf += i == 0 ? "3" : ", 3";
        buf += "]\nint[] faceVertexIndices = [";
        bool first = true;
        for (const auto& t : mesh.primitives.get()) {
            for (const auto v : t.vertices) {
                if (!first) buf += ", ";
                first = false;
                put_num(v);
            }
            if (buf.size() > (1 << 16)) flush();
        }
        buf += "]\npoint3f[] points = [";
        first = true;
        for (const auto& p : mesh.points.get()) {
            if (!first) buf += ", ";
            first = false;
            buf += '(';
            // Turns z-up coordinates into y-up ones: the point (1, 2, 3) is written as (1, 3, -2).
            put_num(p.x);
            buf += ", ";
            put_num(p.z);
            buf += ", ";
            put_num(-p.y);
            buf += ')';
            if (buf.size() > (1 << 16)) flush();
        }
        buf += "]\n";
        flush();
        std::fclose(f);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(base_n())->Arg(8 * base_n())->Unit(benchmark::kMillisecond)->Iterations(1);
}
void peer_sizes(benchmark::internal::Benchmark* b) { sizes(b); b->UseManualTime(); }
// Multiplies before dividing so that the integer division loses little: the default 1250000 gives
// 1000000 and 8000000 points.
void point_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(base_n() * 4 / 5)->Arg(8 * base_n() * 4 / 5)->Unit(benchmark::kMillisecond)->Iterations(1);
}
void point_peer_sizes(benchmark::internal::Benchmark* b) { point_sizes(b); b->UseManualTime(); }

} // namespace

// Each size change empties the cache, so going from the 8n run of one benchmark to the n run of
// the next rebuilds the geometry, outside the timed loops.
BENCHMARK(I3sMesh)->Apply(sizes);
BENCHMARK(I3sMeshPythonPack)->Apply(peer_sizes);
BENCHMARK(I3sPoints)->Apply(point_sizes);
BENCHMARK(I3sPointsPythonPack)->Apply(point_peer_sizes);
BENCHMARK(VtkBinary)->Apply(sizes);
BENCHMARK(VtkBinaryVtkWriter)->Apply(peer_sizes);
BENCHMARK(Usd)->Apply(sizes);
BENCHMARK(UsdToChars)->Apply(sizes);

BENCHMARK_MAIN();
