// 3D Tiles output, n and 8n triangles, beside its peers in the same run:
//
//   BM_Tileset      the whole tileset of a TIN height field in EPSG:25832
//                   with default settings (levels of detail, frames, GLB),
//                   extra peak memory beside the input's bytes, and at n
//                   whether a second run writes the same bytes;
//   BM_Frames       our frames of every vertex (EPSG:25832 → OGC:CRS84 →
//                   EPSG:4978) beside BM_FramesGdal, GDAL's OCTTransform of
//                   the same vertices along the same way;
//   BM_Simplify     the root's simplification toward 20000 beside
//                   BM_Gltfpack, Debian's gltfpack simplifying the same
//                   mesh (as one GLB) to the same share of triangles;
//   BM_VoxetTileset a voxet of c³ cells (c = 32 and 64: n and 8n cells),
//                   25 m cells (800 m across: drawn vertex by vertex) and
//                   5 cm cells (at most 3.2 m across: drawn straight, its
//                   sections shared): seconds, output bytes, extra peak
//                   memory and the road taken (straight 1 or 0); with a
//                   third argument 1 the voxet is coloured by a colour map
//                   of three classes and written as textured slices (3c
//                   slice tiles) on the same two roads (vertex by vertex
//                   each slice a lattice of flat pieces).
//
//   tev_writers_tiles3d_bench [--benchmark_filter=...]
//   (FERROX_TILES3D_BENCH_N sets n; default 1250000 triangles, 8n = 10^7)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <ogr_srs_api.h>

#include "tev_algorithms/mesh_simplification.hpp"
#include "tev_writers/gltf/tiles3d/tiles3d.hpp"
#include "tev_testing/height_field.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace t3 = tev_writers::gltf::tiles3d;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

// The benchmarks' arguments hold only the factor 1 or 8, and this base turns it into a triangle
// count, so one variable scales the TIN runs together. `BM_VoxetTileset` does not use it, since
// its sizes come from its own arguments.
std::int64_t base_n() {
    const char* env = std::getenv("FERROX_TILES3D_BENCH_N");
    return env != nullptr ? std::atoll(env) : 1250000;
}

// Removed on every exit, failures included.
const fs::path& work_dir() {
    // The folder is made at the first call and kept until the process ends, so all runs share it.
    // Each run therefore has to empty or remove its own entries.
    static const tev_testing::TempDir dir("ferrox-tiles3d-bench");
    return dir.path();
}

using tev_testing::PeakMeter;

// A wavy height field of about n triangles in EPSG:25832.
tev_geometry::TinMesh height_field(std::int64_t n) {
    // The corner has to lie where EPSG:25832 is valid, because every vertex is later carried into
    // geographic and earth-centred coordinates.
    return tev_testing::wavy_height_field(n, tev_testing::HeightFieldPlacement{.x0 = 356000.0, .y0 = 5645000.0, .dx = 2.5, .dy = 2.5, .base = 300.0});
}

double input_bytes(const tev_geometry::TinMesh& mesh) {
    // Counts the vertex and triangle arrays alone. It is the divisor of `extra_per_input`, so
    // anything added here lowers that ratio.
    return static_cast<double>(mesh.points.get().size() * sizeof(tev_geometry::Point) +
                               mesh.primitives.get().size() * sizeof(tev_geometry::Triangle));
}

// Must name the same system as the coordinates from `height_field` and the `EPSG:25832` text in
// `BM_FramesGdal`, otherwise the two frame benchmarks no longer do the same work.
tev_geometry::transformator::srs::SrsDescription utm32() {
    return {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
}

// Drives one coroutine to its end on the calling thread. The result lands in an optional, so `T`
// needs no default constructor.
template <typename T>
T run_task(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    // The lambda refers to `task` and `out` by reference. That holds because `run()` below returns
    // only when no work is left, while both are still alive.
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                               asio::use_future);
    io.run();
    // Rethrows whatever the coroutine threw. It has to come before `*out` is read, as `out` stays
    // empty when the task ended by an exception.
    done.get();
    return std::move(*out);
}

// Every file of the folder by name, with its bytes hashed.
std::map<std::string, std::size_t> folder_digest(const fs::path& dir, double& bytes) {
    // Directory iteration has no fixed order. The map sorts by name, so two folders with the same
    // files compare equal however they were listed.
    std::map<std::string, std::size_t> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Adds to the caller's total and does not reset it, so callers set it to zero first.
        bytes += static_cast<double>(data.size());
        // `std::hash` promises equal results only within one run of the program, so these digests
        // serve to compare folders made by the same process and are no use as stored references.
        out[e.path().filename().string()] = std::hash<std::string>{}(data);
    }
    return out;
}

// Takes the mesh by value and hands it on to the writer, so the caller's copy need not outlive the
// conversion. Whatever was in `dir` is erased first, and that work falls inside the timed part of
// `BM_Tileset`.
tev_helper::Result<void> write_tileset(tev_geometry::TinMesh mesh, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
    auto files = run_task(t3::write_glb_tiles(writer, tev_writers::FileWriter(dir),
                                              BufferedGeometry::make<GeometryKind::Tin>(std::move(mesh))));
    if (!files) return tev_helper::fail(std::move(files).error());
    // Finalising comes last: it needs the file list the tile pass returned, and it moves the
    // writer's state out from behind the shared pointer, so `writer` must not be used afterwards.
    return t3::finalise(std::move(*writer), *files);
}

void BM_Tileset(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    // `identical` has three states: -1 not compared, 0 different or the second run failed, 1 the
    // same.
    double extra = 0, input = 0, bytes = 0, identical = -1, files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        input = input_bytes(mesh);
        // Started once the mesh exists, so that making the input does not count towards the extra
        // peak.
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        auto written = write_tileset(std::move(mesh), work_dir() / "a");
        state.PauseTiming();
        // Read before the digest below, which loads whole output files into memory and could raise
        // the peak itself.
        extra = meter.extra_bytes();
        if (!written) {
            state.SkipWithError(written.error().full().c_str());
            break;
        }
        bytes = 0;
        const auto first = folder_digest(work_dir() / "a", bytes);
        files = static_cast<double>(first.size());
        // Only the small size is written twice. The timer is paused here, so the second run costs
        // waiting time but does not enter the result.
        if (state.range(0) == 1) {
            // A second run over the same input writes the same bytes.
            auto again = write_tileset(height_field(n), work_dir() / "b");
            double ignored = 0;
            // Reads as `(again && digest == first) ? 1 : 0`. A failed second run gives 0 without
            // its folder being read.
            identical = again && folder_digest(work_dir() / "b", ignored) == first ? 1 : 0;
            fs::remove_all(work_dir() / "b");
        }
        fs::remove_all(work_dir() / "a");
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(n);
    state.counters["input_MB"] = input / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["extra_per_input"] = extra / input;
    state.counters["files"] = files;
    state.counters["output_MB"] = bytes / 1e6;
    // Left out at 8n, where no comparison took place, so that -1 never shows up as a result.
    if (identical >= 0) state.counters["identical"] = identical;
}

// Cell values 1, 4, 7 by turns, one colour class each.
std::vector<tev_geometry::Property> class_values(std::int64_t cells) {
    auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "poro");
    // Cells 0, 1, 2, 3 get 1, 4, 7, 1. The edge lengths used, 32 and 64, and their squares are not
    // multiples of 3, so in a linear cell order two cells that share a face never have the same
    // class.
    for (std::int64_t cell = 0; cell < cells; ++cell) {
        (void)raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
            std::optional<double>(1.0 + static_cast<double>(cell % 3) * 3.0)));
    }
    std::vector<tev_geometry::Property> out;
    out.push_back(tev_geometry::Property::primitive(std::move(raw)));
    return out;
}

tev_geometry::Colormap class_map() {
    // The limits 2.5, 5.5 and 9 part the values 1, 4 and 7 that `class_values` makes. The property
    // name `poro` is the same in both places, and the two have to be changed together.
    std::vector<tev_geometry::ColormapInterval> classes{{2.5, {0, 0, 1}}, {5.5, {0, 1, 0}}, {9.0, {1, 0, 0}}};
    return tev_geometry::Colormap(3, "classes", {0.5F, 0.5F, 0.5F}, "poro", 0, false,
                                  tev_geometry::ColormapSegments{std::move(classes)});
}

void BM_VoxetTileset(benchmark::State& state) {
    // The first argument scales the edge, not the cell count: 1 gives 32³ = 32768 cells and 2
    // gives 64³ = 262144, which is eight times as many.
    const std::int64_t c = 32 * state.range(0);
    const double step = static_cast<double>(state.range(1)) / 100.0; // cm → m
    const bool coloured = state.range(2) != 0;
    double extra = 0, bytes = 0, straight = -1;
    for (auto _ : state) {
        state.PauseTiming();
        // Cells are flatter than wide: the height is the step divided by 2.5, so 25 m cells are 10
        // m high and 5 cm cells 2 cm.
        auto grid = tev_geometry::BufferedVoxet::create(
            "v", tev_geometry::Point{356000.0, 5645000.0, -3000.0}, tev_geometry::GridBound{{0, 0, 0}, {c, c, c}},
            tev_geometry::GridOrientation{{step, 0, 0}, {0, step, 0}, {0, 0, step / 2.5}},
            coloured ? class_values(c * c * c) : std::vector<tev_geometry::Property>{}, {}, false, std::nullopt,
            std::nullopt);
        // Asked while the timer is paused and before the grid is moved into the writer. The answer
        // is only reported as a counter and is not passed on to the writer.
        if (straight < 0) {
            auto transforms = t3::tileset_transforms(utm32());
            // A failure to build the transforms is wrapped in the fit's own result type, so the
            // single check below covers both steps.
            auto fit = transforms ? t3::straight_grid_fit(grid, *transforms)
                                  : tev_helper::Result<t3::StraightGridFit>(tev_helper::fail(transforms.error()));
            if (!fit) {
                state.SkipWithError(fit.error().full().c_str());
                break;
            }
            straight = fit->holds() ? 1 : 0;
        }
        const auto dir = work_dir() / "v";
        fs::remove_all(dir);
        fs::create_directories(dir);
        PeakMeter meter;
        meter.start();
        state.ResumeTiming();
        auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
        if (coloured) writer->colour_map = class_map();
        auto files = run_task(t3::write_glb_tiles(writer, tev_writers::FileWriter(dir),
                                                  BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid))));
        // Finalises only when the tiles were written, and otherwise carries their error forward,
        // so one test of `done` reports either failure.
        auto done = files ? t3::finalise(std::move(*writer), *files) : tev_helper::Result<void>(tev_helper::fail(files.error()));
        state.PauseTiming();
        extra = meter.extra_bytes();
        if (!done) {
            state.SkipWithError(done.error().full().c_str());
            break;
        }
        // Here the digest is called for its byte total alone, and the hashes are dropped.
        bytes = 0;
        (void)folder_digest(dir, bytes);
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["cells"] = static_cast<double>(c * c * c);
    state.counters["output_MB"] = bytes / 1e6;
    state.counters["extra_peak_MB"] = extra / 1e6;
    state.counters["straight"] = straight;
}

// The timed part includes building the transforms, as `BM_FramesGdal` includes making its
// references and transformations, so both sides pay for their setup.
void BM_Frames(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        state.ResumeTiming();
        auto transforms = t3::tileset_transforms(utm32());
        auto& points = mesh.points.mut();
        // Both steps work in place, and the second takes the longitudes and latitudes the first
        // left behind, so their order is fixed. The `||` chain stops at the first failure and
        // keeps `transforms` from being read when it holds an error.
        if (!transforms || !t3::transform_points_in_blocks(*transforms->to_crs84, points) ||
            !t3::transform_points_in_blocks(*transforms->to_ecef, points)) {
            state.SkipWithError("transformation failed");
        }
        // Keeps the compiler from dropping the work, as nothing else reads the transformed points.
        benchmark::DoNotOptimize(points.data());
    }
}

OGRSpatialReferenceH reference(const char* text) {
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    OSRSetFromUserInput(h, text);
    // Fixes the order as x = easting or longitude and y = northing or latitude, whatever order the
    // authority defines, to match how the arrays are filled. The caller owns the handle and
    // releases it.
    OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
    return h;
}

void BM_FramesGdal(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        const auto& points = mesh.points.get();
        // `OCTTransform` takes one array per coordinate, so the points are split up before the
        // timer resumes and the copying is not charged to GDAL.
        std::vector<double> x(points.size()), y(points.size()), z(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            x[i] = points[i].x;
            y[i] = points[i].y;
            z[i] = points[i].z;
        }
        state.ResumeTiming();
        auto* utm = reference("EPSG:25832");
        auto* crs84 = reference("OGC:CRS84");
        auto* ecef = reference("EPSG:4978");
        auto* first = OCTNewCoordinateTransformation(utm, crs84);
        auto* second = OCTNewCoordinateTransformation(crs84, ecef);
        const int count = static_cast<int>(x.size());
        // GDAL returns 0 on failure. The arrays are overwritten, so the second call starts from
        // the first one's output.
        if (OCTTransform(first, count, x.data(), y.data(), z.data()) == 0 ||
            OCTTransform(second, count, x.data(), y.data(), z.data()) == 0) {
            state.SkipWithError("OCTTransform failed");
        }
        OCTDestroyCoordinateTransformation(first);
        OCTDestroyCoordinateTransformation(second);
        OSRRelease(utm);
        OSRRelease(crs84);
        OSRRelease(ecef);
        benchmark::DoNotOptimize(x.data());
    }
}

// The root's simplification as the writer runs it: in earth-centred metres
// around the centre, toward 20000 triangles.
void BM_Simplify(benchmark::State& state) {
    namespace ms = tev_algorithms::mesh_simplification;
    const auto n = state.range(0) * base_n();
    double kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = height_field(n);
        state.ResumeTiming();
        // `prepare` consumes the mesh, and its cost is timed along with the simplification and the
        // conversion back to a mesh.
        auto prepared = ms::prepare(std::move(mesh), false);
        if (!prepared || !ms::simplify(*prepared, t3::lod::kDefaultThreshold, 0, 10.0)) {
            state.SkipWithError("simplification failed");
            break;
        }
        // The count actually reached, which may differ from the target. It stays 0 when the run
        // failed.
        kept = static_cast<double>(ms::into_mesh(std::move(*prepared)).primitives.get().size());
    }
    state.counters["kept_triangles"] = kept;
}

// The mesh as one GLB: positions relative to the first point in 32-bit
// floats, 32-bit indices.
void write_plain_glb(const tev_geometry::TinMesh& mesh, const fs::path& path) {
    // Builds the binary part in memory as vertices first and indices after them, then describes it
    // in JSON and writes both as GLB chunks. It runs while the timer is paused, as preparation for
    // `BM_Gltfpack`.
    const auto& points = mesh.points.get();
    const auto& triangles = mesh.primitives.get();
    std::string bin;
    bin.reserve(points.size() * 12 + triangles.size() * 12);
    float lo[3] = {1e30F, 1e30F, 1e30F}, hi[3] = {-1e30F, -1e30F, -1e30F};
    for (const auto& p : points) {
        // Subtracts in doubles before narrowing: near a northing of 5645000 a 32-bit float has
        // steps of 0.5 m. The axes turn from z up to y up, so a vertex 10 east, 20 north and 5 up
        // is stored as (10, 5, -20). This is a rotation, so the triangles keep their winding.
        const float v[3] = {static_cast<float>(p.x - points[0].x), static_cast<float>(p.z - points[0].z),
                            static_cast<float>(points[0].y - p.y)};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v[k]);
            hi[k] = std::max(hi[k], v[k]);
        }
        bin.append(reinterpret_cast<const char*>(v), 12);
    }
    // Vertices take 12 bytes each, so the indices start at a multiple of 4, as their 32-bit type
    // requires.
    const std::size_t index_offset = bin.size();
    for (const auto& t : triangles) {
        for (auto i : t.vertices) {
            const auto v = static_cast<std::uint32_t>(i);
            bin.append(reinterpret_cast<const char*>(&v), 4);
        }
    }
    char bounds[256];
    std::snprintf(bounds, sizeof bounds, "\"min\":[%g,%g,%g],\"max\":[%g,%g,%g]", lo[0], lo[1], lo[2], hi[0], hi[1],
                  hi[2]);
    // The buffer lengths are taken before the padding below. The binary part consists of 12-byte
    // records and is already a multiple of 4, so it is the JSON that may gain spaces.
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
                       "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],"
                       "\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) + "}],"
                       "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" + std::to_string(index_offset) +
                       ",\"target\":34962},{\"buffer\":0,\"byteOffset\":" + std::to_string(index_offset) +
                       ",\"byteLength\":" + std::to_string(bin.size() - index_offset) + ",\"target\":34963}],"
                       "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(points.size()) +
                       ",\"type\":\"VEC3\"," + bounds + "},{\"bufferView\":1,\"componentType\":5125,\"count\":" +
                       std::to_string(triangles.size() * 3) + ",\"type\":\"SCALAR\"}]}";
    while (json.size() % 4 != 0) json += ' ';
    while (bin.size() % 4 != 0) bin += '\0';
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    u32(0x46546C67);
    u32(2);
    // The total counts the 12-byte header and 8 bytes ahead of each chunk: with 700 bytes of JSON
    // and 2400 of data it is 12 + 8 + 700 + 8 + 2400 = 3128. Both sizes must already be padded
    // here.
    u32(static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    u32(static_cast<std::uint32_t>(json.size()));
    u32(0x4E4F534A);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    u32(static_cast<std::uint32_t>(bin.size()));
    u32(0x004E4942);
    out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
}

void BM_Gltfpack(benchmark::State& state) {
    const auto n = state.range(0) * base_n();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto mesh = height_field(n);
        const auto in = work_dir() / "plain.glb";
        write_plain_glb(mesh, in);
        // gltfpack takes a share, not a count: 20000 of 1250000 triangles is 0.016, and of 10^7 it
        // is 0.002. Dividing by the mesh's real size allows for `height_field` only coming close
        // to n.
        const double ratio = static_cast<double>(t3::lod::kDefaultThreshold) /
                             static_cast<double>(mesh.primitives.get().size());
        // `-noq` turns quantisation off. The paths are quoted for the shell, and the tool's own
        // output is discarded.
        const std::string command = "gltfpack -noq -si " + std::to_string(ratio) + " -i '" + in.string() + "' -o '" +
                                    (work_dir() / "packed.glb").string() + "' > /dev/null 2>&1";
        state.ResumeTiming();
        // Covers the whole child process, so starting it, reading the GLB and writing the result
        // count too, whereas `BM_Simplify` works on a mesh already in memory.
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // A nonzero code means either that the shell did not find the tool or that the tool itself
        // failed.
        if (rc != 0) state.SkipWithError("gltfpack failed (is Debian's gltfpack installed?)");
        fs::remove(in);
        // Removing a file that does not exist is no error, so this also works after a failed run
        // that left no output.
        fs::remove(work_dir() / "packed.glb");
        state.ResumeTiming();
    }
    state.counters["seconds"] = seconds;
}

} // namespace

// One iteration per case, so the counters, which keep the last iteration's values, describe
// exactly the run that was timed.
BENCHMARK(BM_Tileset)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The arguments are the edge factor, the cell width in centimetres and whether to colour: {2, 5,
// 1} is 64 cells a side, 5 cm wide, with the three classes.
BENCHMARK(BM_VoxetTileset)
    ->Args({1, 2500, 0})->Args({2, 2500, 0})->Args({1, 5, 0})->Args({2, 5, 0})
    ->Args({1, 2500, 1})->Args({2, 2500, 1})->Args({1, 5, 1})->Args({2, 5, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Frames)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FramesGdal)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Simplify)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters here above all: the work happens in a child process, whose processor time is
// not part of this one's.
BENCHMARK(BM_Gltfpack)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
