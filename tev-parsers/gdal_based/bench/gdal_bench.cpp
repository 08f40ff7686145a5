// Features per second of the Shapefile and GeoPackage readers on point
// files of n and 8n features with four fields, beside a plain OGR loop
// (next feature, its points, its four field getters) and ogr2ogr on the
// same file. The readers run into memory and into a sink that drops what
// it gets; the listing is the Shapefile header query. Points with two fields
// at 100,000 and 800,000 beside the plain OGR loop over the same file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gdal.h>
#include <ogr_api.h>

#include "tev_helper/gdal_helper.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gb = tev_parsers::gdal_based;

// The benchmarks registered with this size also run at eight times it, 1,000,000 features, which
// shows whether the cost grows in step with the file.
constexpr std::int64_t kN = 125000;

// The run's files, removed when the program ends.
const fs::path& bench_dir() {
    // Made on the first call and shared by all benchmarks, so a file written for one is there for
    // the next.
    static const tev_testing::TempDir dir("ferrox-gdal-bench");
    return dir.path();
}

// points_<n>.shp or .gpkg: ID, DEPTH, LABEL, DAY; with `two`,
// points2_<n>.shp of ID and DEPTH alone.
std::string make_file(std::int64_t n, bool gpkg, bool two = false) {
    const std::string name = (two ? "points2_" : "points_") + std::to_string(n) + (gpkg ? ".gpkg" : ".shp");
    const fs::path path = bench_dir() / name;
    // Benchmarks that ask for the same size, format and field set share one file. The library may
    // also enter a benchmark function several times, and only the first entry pays for the
    // writing.
    if (fs::exists(path)) return name;
    tev_helper::gdal_helper::register_drivers();
    GDALDriverH driver = GDALGetDriverByName(gpkg ? "GPKG" : "ESRI Shapefile");
    // Width, height and band count are zero because the dataset holds vector data only.
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "points", nullptr, wkbPoint25D, nullptr);
    for (auto [field, type] : {std::pair{"ID", OFTInteger}, {"DEPTH", OFTReal}, {"LABEL", OFTString}, {"DAY", OFTDate}}) {
        // Drops the text and date fields. The two that stay come first in the list, so ID is index
        // 0 and DEPTH index 1 in both kinds of file.
        if (two && type != OFTInteger && type != OFTReal) continue;
        OGRFieldDefnH f = OGR_Fld_Create(field, type);
        // TRUE lets the driver adjust a field it cannot store exactly. The layer keeps its own
        // copy of the definition, so ours is freed right after.
        OGR_L_CreateField(layer, f, TRUE);
        OGR_Fld_Destroy(f);
    }
    // One transaction around all inserts keeps SQLite from committing each feature by itself,
    // which would make writing a large file very slow.
    if (gpkg) GDALDatasetStartTransaction(ds, TRUE);
    for (std::int64_t i = 0; i < n; ++i) {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldInteger(f, 0, static_cast<int>(i));
        OGR_F_SetFieldDouble(f, 1, 0.25 * static_cast<double>(i));
        if (!two) {
            OGR_F_SetFieldString(f, 2, ("w" + std::to_string(i % 1000)).c_str());
            // The day stays within 1 to 28 and so exists in every month. Feature 27, for example,
            // gets 28 April 2007.
            OGR_F_SetFieldDateTime(f, 3, 2000 + static_cast<int>(i % 20), 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28), 0, 0, 0, 0);
        }
        OGRGeometryH g = OGR_G_CreateGeometry(wkbPoint25D);
        OGR_G_SetPoint(g, 0, static_cast<double>(i), static_cast<double>(i % 977), 0.5);
        // The feature takes ownership of the geometry, so it is freed with the feature and must
        // not be destroyed here.
        OGR_F_SetGeometryDirectly(f, g);
        // A file with features missing would give wrong rates, so the program stops instead of
        // measuring it.
        if (OGR_L_CreateFeature(layer, f) != OGRERR_NONE) {
            std::fprintf(stderr, "creating feature %zu failed\n", static_cast<std::size_t>(i));
            std::exit(1);
        }
        OGR_F_Destroy(f);
    }
    if (gpkg) GDALDatasetCommitTransaction(ds);
    // Closing writes out what is still buffered, so it has to happen before a benchmark opens the
    // file.
    GDALClose(ds);
    return name;
}

// Takes everything and keeps nothing.
struct DropSink {
    // Grows with points only; the other push methods return it unchanged.
    std::uint64_t count = 0;
    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata, tev_geometry::PropertyList) {
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> start_part(gb::PartKind, gb::AttributeList) { co_return tev_helper::Result<void>{}; }
    // Returns the count from before this point, so the first point gets 0.
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point&) { return count++; }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment&) { return count; }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle&) { return count; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t, tev_geometry::PropertyValue v) {
        // Keeps the compiler from removing the work that built the value, which would make the
        // reader look faster than it is.
        benchmark::DoNotOptimize(v);
        return tev_geometry::PushOutcome<>(count);
    }
    // As the upload sink takes the values it is handed typed.
    template <tev_geometry::PropertyType T>
    tev_helper::Result<tev_geometry::PushOutcome<>> push_typed(std::size_t, std::optional<tev_geometry::ElementOf<T>> v) {
        benchmark::DoNotOptimize(v);
        return tev_geometry::PushOutcome<>(count);
    }
};

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T r) { out.emplace(std::move(r)); });
    io.run();
    return std::move(*out);
}

void report(benchmark::State& state) {
    // Call this after the timing loop, when the iteration count is final. 10 iterations over
    // 125,000 features count as 1,250,000 items, from which the library works out the rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OgrLoop(benchmark::State& state, bool gpkg) {
    // The file is made before the timing loop, so writing it is not measured. Opening and closing
    // lie inside the loop, since the readers also start from a path each time.
    const auto name = make_file(state.range(0), gpkg);
    tev_helper::gdal_helper::register_drivers();
    for (auto _ : state) {
        GDALDatasetH ds = GDALOpenEx((bench_dir() / name).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
        double sum = 0;
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            double x = 0, y = 0, z = 0;
            // A point has a single vertex, so the strides between vertices can be 0.
            OGR_G_GetPoints(OGR_F_GetGeometryRef(f), &x, 0, &y, 0, &z, 0);
            int yy = 0, mm = 0, dd = 0, h = 0, mi = 0, tz = 0;
            float s = 0;
            OGR_F_GetFieldAsDateTimeEx(f, 3, &yy, &mm, &dd, &h, &mi, &s, &tz);
            // Every value read goes into one sum, and strlen walks the text, so none of the
            // getters can be optimised away.
            sum += x + y + z + OGR_F_GetFieldAsInteger64(f, 0) + OGR_F_GetFieldAsDouble(f, 1) +
                   static_cast<double>(std::strlen(OGR_F_GetFieldAsString(f, 2))) + yy;
            // The caller owns each feature handed out by the layer and has to free it before
            // fetching the next.
            OGR_F_Destroy(f);
        }
        benchmark::DoNotOptimize(sum);
        GDALClose(ds);
    }
    report(state);
}

// Points with two fields: the plain OGR loop (next feature, its point, its
// two getters) beside our two Shapefile point readers into memory.
void BM_OgrLoopTwoFields(benchmark::State& state) {
    const auto name = make_file(state.range(0), false, true);
    tev_helper::gdal_helper::register_drivers();
    for (auto _ : state) {
        GDALDatasetH ds = GDALOpenEx((bench_dir() / name).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
        double sum = 0;
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            double x = 0, y = 0, z = 0;
            OGR_G_GetPoints(OGR_F_GetGeometryRef(f), &x, 0, &y, 0, &z, 0);
            // Only the two numeric getters run here, so the loop is free of text and date
            // conversion.
            sum += x + y + z + OGR_F_GetFieldAsInteger64(f, 0) + OGR_F_GetFieldAsDouble(f, 1);
            OGR_F_Destroy(f);
        }
        benchmark::DoNotOptimize(sum);
        GDALClose(ds);
    }
    report(state);
}

void BM_PointCloudTwoFields(benchmark::State& state) {
    const auto name = make_file(state.range(0), false, true);
    // Built once outside the loop and used for every pass, so its construction is not timed.
    const gb::MergeShapefileParser reader({.model_name = "m", .requests = {}});
    for (auto _ : state) {
        auto got = run(reader.parse(bench_dir(), name, tev_parsers::MemorySink{}));
        // Marks the run as failed with the reader's own message, so a failed read is not reported
        // as a fast one.
        if (!got) state.SkipWithError(got.error().message().c_str());
        benchmark::DoNotOptimize(got);
    }
    report(state);
}

void BM_CollectionTwoFields(benchmark::State& state) {
    const auto name = make_file(state.range(0), false, true);
    const gb::ShapefileCollectionParser reader;
    for (auto _ : state) {
        auto got = run(reader.parse(bench_dir(), name, tev_parsers::MemorySink{}));
        if (!got) state.SkipWithError(got.error().message().c_str());
        benchmark::DoNotOptimize(got);
    }
    report(state);
}

void BM_PointCloudMemory(benchmark::State& state, bool gpkg) {
    const auto name = make_file(state.range(0), gpkg);
    // The same parser takes both formats; the flag only decides which file it is given.
    const gb::MergeShapefileParser reader({.model_name = "m", .requests = {}});
    for (auto _ : state) {
        auto got = run(reader.parse(bench_dir(), name, tev_parsers::MemorySink{}));
        if (!got) state.SkipWithError(got.error().message().c_str());
        benchmark::DoNotOptimize(got);
    }
    report(state);
}

void BM_PointCloudDrop(benchmark::State& state, bool gpkg) {
    const auto name = make_file(state.range(0), gpkg);
    for (auto _ : state) {
        DropSink sink;
        // Same reading as the memory variant but with nothing stored, so the gap between the two
        // shows what building the geometry in memory costs.
        auto got = run(gb::read_point_cloud<DropSink>({.model_name = "m", .requests = {}}, bench_dir(), name, sink));
        if (!got) state.SkipWithError(got.error().message().c_str());
    }
    report(state);
}

void BM_CollectionMemory(benchmark::State& state) {
    const auto name = make_file(state.range(0), false);
    const gb::ShapefileCollectionParser reader;
    for (auto _ : state) {
        auto got = run(reader.parse(bench_dir(), name, tev_parsers::MemorySink{}));
        if (!got) state.SkipWithError(got.error().message().c_str());
        benchmark::DoNotOptimize(got);
    }
    report(state);
}

void BM_CollectionDrop(benchmark::State& state) {
    const auto name = make_file(state.range(0), false);
    // Each pass gets a new sink, so the count starts from 0 again.
    for (auto _ : state) {
        DropSink sink;
        auto got = run(gb::read_collection<DropSink>(bench_dir(), name, sink));
        if (!got) state.SkipWithError(got.error().message().c_str());
    }
    report(state);
}

void BM_Listing(benchmark::State& state) {
    const auto name = make_file(state.range(0), false);
    for (auto _ : state) {
        // Gives only the descriptions of the file's geometries, but the rate is still taken per
        // feature so it can be set beside the full reads.
        auto got = gb::shapefile_headers(bench_dir(), name, {});
        if (!got) state.SkipWithError(got.error().message().c_str());
        benchmark::DoNotOptimize(got);
    }
    report(state);
}

void BM_Ogr2Ogr(benchmark::State& state, bool gpkg) {
    const auto name = make_file(state.range(0), gpkg);
    const fs::path out = bench_dir() / "out.csv";
    // Needs ogr2ogr on the search path. Its time includes starting a shell and a process and
    // writing the CSV, which the in-process loops do not have.
    const std::string cmd = "ogr2ogr -f CSV " + out.string() + " " + (bench_dir() / name).string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        // Takes away the last pass's output so that each pass creates the file anew.
        fs::remove(out);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ogr2ogr failed");
    }
    fs::remove(out);
    report(state);
}

// Starts with an arrow because it continues the registration before it. Arg sets the value read as
// state.range(0). Wall time is used because the work of ogr2ogr happens in a child process, which
// this process's CPU time would miss.
#define FERROX_GDAL_SIZES ->Arg(kN)->Arg(8 * kN)->Unit(benchmark::kMillisecond)->UseRealTime()
// The word "shp" only labels the variant in the output; false is the value passed on as the gpkg
// argument.
BENCHMARK_CAPTURE(BM_OgrLoop, shp, false) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_PointCloudMemory, shp, false) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_PointCloudDrop, shp, false) FERROX_GDAL_SIZES;
BENCHMARK(BM_CollectionMemory) FERROX_GDAL_SIZES;
BENCHMARK(BM_CollectionDrop) FERROX_GDAL_SIZES;
BENCHMARK(BM_Listing) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_Ogr2Ogr, shp, false) FERROX_GDAL_SIZES;
// Sizes for the two-field files, also a factor of eight apart.
#define FERROX_GDAL_TWO_FIELD_SIZES ->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_OgrLoopTwoFields) FERROX_GDAL_TWO_FIELD_SIZES;
BENCHMARK(BM_PointCloudTwoFields) FERROX_GDAL_TWO_FIELD_SIZES;
BENCHMARK(BM_CollectionTwoFields) FERROX_GDAL_TWO_FIELD_SIZES;
BENCHMARK_CAPTURE(BM_OgrLoop, gpkg, true) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_PointCloudMemory, gpkg, true) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_PointCloudDrop, gpkg, true) FERROX_GDAL_SIZES;
BENCHMARK_CAPTURE(BM_Ogr2Ogr, gpkg, true) FERROX_GDAL_SIZES;

} // namespace
// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
