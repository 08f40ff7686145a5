// GLB writing, n and 8n, beside tinygltf in the same run, on one core:
// a TIN height field in UTM coordinates through `write_file_intern` beside
// tinygltf writing the same mesh as one GLB (32-bit indices, one buffer),
// and a coloured voxet's three section files. Ours runs z up (no turn) and
// z not up (the factory's default, turned into glTF's y-up frame); point
// sets of n and 8n points, on a grid and in random order, run both roads
// beside tinygltf writing the same points as one GLB, in alternating rounds.
// Each run reports the extra peak resident memory of the write (the peak
// after the input was made, minus the resident size before the write)
// beside the input's bytes.
//
//   taskset -c 3 tev_writers_gltf_bench [--benchmark_filter=Points]
//   (FERROX_GLTF_BENCH_N sets n, default 1250000; FERROX_GLTF_BENCH_ROUNDS the rounds, default 5)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <malloc.h>
#include <unistd.h>

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev_writers/gltf/gltf.hpp"
#include "tev_testing/height_field.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

std::int64_t base_n() {
    const char* env = std::getenv("FERROX_GLTF_BENCH_N");
    return env != nullptr ? std::atoll(env) : 1250000;
}

// Removed on every exit, failures included.
const fs::path& work_dir() {
    static const tev_testing::TempDir dir("ferrox-gltf-bench");
    return dir.path();
}

using tev_testing::PeakMeter;

// A wavy height field of about n triangles in UTM coordinates.
tev_geometry::TinMesh height_field(std::int64_t n) {
    return tev_testing::wavy_height_field(n, tev_testing::HeightFieldPlacement{.dx = 2.5, .dy = 2.5, .base = 300.0});
}

double input_bytes(const tev_geometry::TinMesh& mesh) {
    return static_cast<double>(mesh.points.get().size() * sizeof(tev_geometry::Point) +
                               mesh.primitives.get().size() * sizeof(tev_geometry::Triangle));
}

template <typename T>
T run_task(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                               asio::use_future);
    io.run();
    done.get();
    return std::move(*out);
}

void BM_Ours(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    const bool z_up = state.range(1) != 0;
    double extra = 0;
    double input = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        input = input_bytes(mesh);
        auto geometry = BufferedGeometry::make<GeometryKind::Tin>(std::move(mesh));
        fs::remove_all(work_dir() / "ours");
        fs::create_directories(work_dir() / "ours");
        tev_writers::gltf::GltfFileSettings settings;
        settings.z_axis_is_up = z_up;
        settings.axis_flip = false;
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        auto written = run_task(tev_writers::gltf::write_file_intern(
            std::move(geometry), tev_writers::FileWriter(work_dir() / "ours"), std::move(settings)));
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!written) state.SkipWithError(written.error().full().c_str());
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
}

// tinygltf: the same mesh as one GLB, positions relative to the minimum
// corner in 32-bit floats, 32-bit indices.
// The peer's scene around its one primitive (a mesh, a node at the
// points' lower corner, a scene), written as one GLB in the work folder.
bool write_peer_glb(tinygltf::Model& model, const tinygltf::Primitive& prim, const tev_geometry::Point& lo,
                    const char* file) {
    tinygltf::Mesh m;
    m.primitives.push_back(prim);
    model.meshes.push_back(m);
    tinygltf::Node node;
    node.mesh = 0;
    node.translation = {lo.x, lo.y, lo.z};
    model.nodes.push_back(node);
    tinygltf::Scene scene;
    scene.nodes = {0};
    model.scenes.push_back(scene);
    model.defaultScene = 0;
    model.asset.version = "2.0";
    tinygltf::TinyGLTF gltf;
    return gltf.WriteGltfSceneToFile(&model, (work_dir() / file).string(), false, false, false, true);
}

void BM_Tinygltf(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    double extra = 0;
    double input = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        input = input_bytes(mesh);
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        const auto& points = mesh.points.get();
        const auto& triangles = mesh.primitives.get();
        tev_geometry::Point lo = points.front();
        for (const auto& p : points) lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        tinygltf::Model model;
        tinygltf::Buffer buffer;
        const std::size_t index_bytes = triangles.size() * 3 * 4;
        buffer.data.resize(index_bytes + points.size() * 12);
        auto* indices = reinterpret_cast<std::uint32_t*>(buffer.data.data());
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            for (std::size_t c = 0; c < 3; ++c) indices[3 * t + c] = static_cast<std::uint32_t>(triangles[t].vertices[c]);
        }
        auto* xyz = reinterpret_cast<float*>(buffer.data.data() + index_bytes);
        std::vector<double> mn{1e300, 1e300, 1e300}, mx{-1e300, -1e300, -1e300};
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float v[3] = {static_cast<float>(points[i].x - lo.x), static_cast<float>(points[i].y - lo.y),
                                static_cast<float>(points[i].z - lo.z)};
            for (std::size_t k = 0; k < 3; ++k) {
                xyz[3 * i + k] = v[k];
                mn[k] = std::min<double>(mn[k], v[k]);
                mx[k] = std::max<double>(mx[k], v[k]);
            }
        }
        model.buffers.push_back(std::move(buffer));
        tinygltf::BufferView iv;
        iv.buffer = 0;
        iv.byteLength = index_bytes;
        iv.target = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;
        tinygltf::BufferView pv;
        pv.buffer = 0;
        pv.byteOffset = index_bytes;
        pv.byteLength = points.size() * 12;
        pv.target = TINYGLTF_TARGET_ARRAY_BUFFER;
        model.bufferViews = {iv, pv};
        tinygltf::Accessor ia;
        ia.bufferView = 0;
        ia.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
        ia.count = triangles.size() * 3;
        ia.type = TINYGLTF_TYPE_SCALAR;
        tinygltf::Accessor pa;
        pa.bufferView = 1;
        pa.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        pa.count = points.size();
        pa.type = TINYGLTF_TYPE_VEC3;
        pa.minValues = mn;
        pa.maxValues = mx;
        model.accessors = {ia, pa};
        tinygltf::Primitive prim;
        prim.attributes["POSITION"] = 1;
        prim.indices = 0;
        prim.mode = TINYGLTF_MODE_TRIANGLES;
        const bool ok = write_peer_glb(model, prim, lo, "peer.glb");
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!ok) state.SkipWithError("tinygltf could not write");
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
}

// n points: the height field's vertices in its row order (a grid), or
// shuffled by a fixed seed (random order).
std::vector<tev_geometry::Point> bench_points(std::int64_t n, bool random_order) {
    auto mesh = height_field(2 * n);
    std::vector<tev_geometry::Point> points = mesh.points.get();
    mesh = {};
    points.resize(std::min<std::size_t>(points.size(), static_cast<std::size_t>(n)));
    points.shrink_to_fit();
    if (random_order) {
        std::mt19937_64 rng(93);
        std::shuffle(points.begin(), points.end(), rng);
    }
    return points;
}

// Every point-set run, for the summary printed after all rounds.
struct PointRun {
    std::string side;  // "z_up", "y_up" or "tinygltf"
    std::int64_t n = 0;
    bool random_order = false;
    double ms = 0;
    double extra_per_input = 0;
    double load = 0;  // one-minute load average when the run ended
};
std::vector<PointRun>& point_runs() {
    static std::vector<PointRun> runs;
    return runs;
}
double load_average() {
    double one = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}
double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A point set of n points through the writer, z up (no turn) or not (the
// factory's default: turned into glTF's y-up frame while the tiles are
// written), on a grid or in random order.
void BM_OursPoints(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    const bool z_up = state.range(1) != 0;
    const bool random_order = state.range(2) != 0;
    double extra = 0;
    double input = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto points = bench_points(n, random_order);
        input = static_cast<double>(points.size() * sizeof(tev_geometry::Point));
        tev_geometry::BufferedPointSet set;
        set.metadata.name = "points";
        set.points = std::move(points);
        auto geometry = BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
        fs::remove_all(work_dir() / "points");
        fs::create_directories(work_dir() / "points");
        tev_writers::gltf::GltfFileSettings settings;
        settings.z_axis_is_up = z_up;
        settings.axis_flip = false;
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto written = run_task(tev_writers::gltf::write_file_intern(
            std::move(geometry), tev_writers::FileWriter(work_dir() / "points"), std::move(settings)));
        const double ms = since_ms(t0);
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!written) state.SkipWithError(written.error().full().c_str());
        point_runs().push_back({z_up ? "z_up" : "y_up", state.range(0), random_order, ms, extra / input, load_average()});
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(n);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
}

// tinygltf: the same points as one GLB of one point primitive, positions
// relative to the minimum corner in 32-bit floats, no indices.
void BM_TinygltfPoints(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    const bool random_order = state.range(1) != 0;
    double extra = 0;
    double input = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto points = bench_points(n, random_order);
        input = static_cast<double>(points.size() * sizeof(tev_geometry::Point));
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        tev_geometry::Point lo = points.front();
        for (const auto& p : points) lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        tinygltf::Model model;
        tinygltf::Buffer buffer;
        buffer.data.resize(points.size() * 12);
        auto* xyz = reinterpret_cast<float*>(buffer.data.data());
        std::vector<double> mn{1e300, 1e300, 1e300}, mx{-1e300, -1e300, -1e300};
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float v[3] = {static_cast<float>(points[i].x - lo.x), static_cast<float>(points[i].y - lo.y),
                                static_cast<float>(points[i].z - lo.z)};
            for (std::size_t k = 0; k < 3; ++k) {
                xyz[3 * i + k] = v[k];
                mn[k] = std::min<double>(mn[k], v[k]);
                mx[k] = std::max<double>(mx[k], v[k]);
            }
        }
        model.buffers.push_back(std::move(buffer));
        tinygltf::BufferView pv;
        pv.buffer = 0;
        pv.byteLength = points.size() * 12;
        pv.target = TINYGLTF_TARGET_ARRAY_BUFFER;
        model.bufferViews = {pv};
        tinygltf::Accessor pa;
        pa.bufferView = 0;
        pa.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        pa.count = points.size();
        pa.type = TINYGLTF_TYPE_VEC3;
        pa.minValues = mn;
        pa.maxValues = mx;
        model.accessors = {pa};
        tinygltf::Primitive prim;
        prim.attributes["POSITION"] = 0;
        prim.mode = TINYGLTF_MODE_POINTS;
        const bool ok = write_peer_glb(model, prim, lo, "peer_points.glb");
        const double ms = since_ms(t0);
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!ok) state.SkipWithError("tinygltf could not write");
        point_runs().push_back({"tinygltf", state.range(0), random_order, ms, extra / input, load_average()});
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(n);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
}

// A voxet of side³ cells coloured by a 32-bit float property.
void BM_VoxetSections(benchmark::State& state) {
    const auto side = state.range(0);
    const std::uint64_t cells = static_cast<std::uint64_t>(side * side * side);
    double extra = 0;
    double input = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float32, "amp");
        std::vector<std::optional<float>> values(cells);
        for (std::uint64_t c = 0; c < cells; ++c) values[c] = static_cast<float>(c % 2000) - 1000.0F;
        (void)raw.push_rows<float>(values, cells);
        values = {};
        input = static_cast<double>(cells * sizeof(float));
        auto grid = tev_geometry::BufferedVoxet::create(
            "cube", {456000.0, 5432000.0, 0.0}, {{0, 0, 0}, {side, side, side}}, {{25, 0, 0}, {0, 25, 0}, {0, 0, 4}},
            {tev_geometry::Property::primitive(std::move(raw))}, {}, false, std::nullopt, std::nullopt);
        fs::remove_all(work_dir() / "voxet");
        fs::create_directories(work_dir() / "voxet");
        tev_writers::gltf::GltfFileSettings settings;
        settings.z_axis_is_up = true;
        settings.axis_flip = false;
        settings.colour_map = tev_writers::gltf::default_material("amp");
        settings.property_name = "amp";
        auto geometry = BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid));
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        auto written = run_task(tev_writers::gltf::write_file_intern(
            std::move(geometry), tev_writers::FileWriter(work_dir() / "voxet"), std::move(settings)));
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!written) state.SkipWithError(written.error().full().c_str());
        state.ResumeTiming();
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
}

} // namespace

BENCHMARK(BM_Ours)->ArgNames({"n", "z_up"})->Args({1, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tinygltf)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxetSections)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Medians over the rounds of every point-set case: ours on both roads
// beside tinygltf, the ratio to tinygltf, the growth from n to 8n, the
// largest extra peak and the load the runs saw.
void print_point_summary() {
    const auto& runs = point_runs();
    if (runs.empty()) return;
    const auto pick = [&](const std::string& side, std::int64_t n, bool random_order) {
        std::vector<const PointRun*> out;
        for (const auto& r : runs) {
            if (r.side == side && r.n == n && r.random_order == random_order) out.push_back(&r);
        }
        return out;
    };
    const auto med_ms = [&](const std::string& side, std::int64_t n, bool random_order) {
        std::vector<double> v;
        for (const auto* r : pick(side, n, random_order)) v.push_back(r->ms);
        return median(v);
    };
    std::printf("\nPoint sets, medians of the rounds (ms); ratio = ours / tinygltf; growth = 8n / n;\n"
                "extra = the largest extra peak over the rounds per input byte; load = one-minute load average\n");
    std::printf("%-4s %-7s %6s | %9s %9s %9s | %6s %6s | %9s %9s | %5s %5s\n", "n", "order", "rounds", "z_up",
                "y_up", "tinygltf", "z/peer", "y/peer", "extra z", "extra y", "load", "max");
    for (const bool random_order : {false, true}) {
        for (const std::int64_t n : {1, 8}) {
            const auto z = pick("z_up", n, random_order);
            if (z.empty()) continue;
            const double mz = med_ms("z_up", n, random_order);
            const double my = med_ms("y_up", n, random_order);
            const double mp = med_ms("tinygltf", n, random_order);
            double ez = 0;
            double ey = 0;
            std::vector<double> loads;
            for (const auto* r : z) ez = std::max(ez, r->extra_per_input), loads.push_back(r->load);
            for (const auto* r : pick("y_up", n, random_order)) ey = std::max(ey, r->extra_per_input), loads.push_back(r->load);
            for (const auto* r : pick("tinygltf", n, random_order)) loads.push_back(r->load);
            std::printf("%-4s %-7s %6zu | %9.1f %9.1f %9.1f | %6.2f %6.2f | %9.3f %9.3f | %5.1f %5.1f\n",
                        n == 1 ? "n" : "8n", random_order ? "random" : "grid", z.size(), mz, my, mp,
                        mp > 0 ? mz / mp : 0.0, mp > 0 ? my / mp : 0.0, ez, ey, median(loads),
                        *std::max_element(loads.begin(), loads.end()));
        }
        const double z1 = med_ms("z_up", 1, random_order);
        const double y1 = med_ms("y_up", 1, random_order);
        const double p1 = med_ms("tinygltf", 1, random_order);
        if (z1 > 0 && p1 > 0) {
            std::printf("%-12s growth 8n/n: z_up %.2fx  y_up %.2fx  tinygltf %.2fx\n", random_order ? "random" : "grid",
                        med_ms("z_up", 8, random_order) / z1, med_ms("y_up", 8, random_order) / y1,
                        med_ms("tinygltf", 8, random_order) / p1);
        }
    }
}

// Point sets run in rounds (FERROX_GLTF_BENCH_ROUNDS, default 5), each
// round ours on both roads and tinygltf side by side for every size and
// order, so that a change of the machine's load falls on both; take the
// medians over the rounds.
int main(int argc, char** argv) {
    // Large blocks straight from the system and back to it when freed, so
    // that the input made before a run (and the runs before it) leave no
    // freed heap behind for the next run to fill unseen: every run's extra
    // peak is what it adds to the process.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    const char* env = std::getenv("FERROX_GLTF_BENCH_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 5;
    for (int round = 0; round < rounds; ++round) {
        for (const std::int64_t n : {1, 8}) {
            for (const std::int64_t random_order : {0, 1}) {
                const std::string order = random_order != 0 ? "random" : "grid";
                const std::string tag = "/n:" + std::to_string(n) + "/" + order + "/round:" + std::to_string(round);
                for (const std::int64_t z_up : {1, 0}) {
                    benchmark::RegisterBenchmark(("BM_OursPoints" + tag + (z_up != 0 ? "/z_up" : "/y_up")).c_str(),
                                                 BM_OursPoints)
                        ->Args({n, z_up, random_order})
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
                benchmark::RegisterBenchmark(("BM_TinygltfPoints" + tag).c_str(), BM_TinygltfPoints)
                    ->Args({n, random_order})
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_point_summary();
    benchmark::Shutdown();
    return 0;
}
