// The GDAL writers at n and 8n beside GDAL's own command-line tools, each
// run in a child process of its own so that wall time and peak memory are
// its alone:
//
// - ShpCloud and GpkgCloud: a point set of n = 1.25e5 and 8n = 1e6 points
//   with four properties, beside `ogr2ogr -f "ESRI Shapefile"` and
//   `ogr2ogr -f GPKG` translating a GeoPackage of the same points;
// - ShpBareCloud and GpkgBareCloud: a point set of n = 1.25e6 and
//   8n = 1e7 points in random order without properties (one multi-point
//   feature), beside ogr2ogr translating a GeoPackage of that multi-point;
//   the input's size is the counter input_MiB;
// - BareShp and BareGpkg: the same point sets through the general
//   Shapefile and GeoPackage writers (the archive a download of the set
//   writes: one multi-point feature with its attributes as fields), beside
//   the same ogr2ogr rows;
// - a GeoPackage archive of 1e4 and 8e4 multi-lines (ten names, so ten
//   layers), beside `ogr2ogr -f GPKG` translating that archive;
// - a GeoTIFF section of 2500 and 20000 traces of 4000 samples, beside
//   `gdal_translate -co COMPRESS=LZW` translating that image.
//
// Our writer's memory is reported as its peak above what the child held
// when it started (the geometry is built before the fork; the archive's
// lines in the child, whose write alone is timed there); the tools' as
// their whole peak. Counters: seconds, peak_MiB.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gdal_based/geotiff.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"
#include "tev_writers/multigeometry.hpp"

namespace {

namespace fs = std::filesystem;
namespace gb = tev_writers::gdal_based;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Outcome {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs `work` in a child; its peak memory above what it held at the start.
Outcome in_child(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const long before = rss_kib();
        const bool ok = work();
        (void)!::write(fds[1], &before, sizeof before);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    long before = 0;
    (void)!::read(fds[0], &before, sizeof before);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.peak_mib = static_cast<double>(usage.ru_maxrss - before) / 1024.0;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// Runs `prepare` then `work` in a child, timing `work` alone there: what
// `work` consumes is the child's own (built by `prepare`), not this
// process's pages, which the child would copy at its first write to each.
// Peak memory as above, from after `prepare`.
Outcome in_child(const std::function<void()>& prepare, const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        prepare();
        const long before = rss_kib();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)!::write(fds[1], &before, sizeof before);
        (void)!::write(fds[1], &seconds, sizeof seconds);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    long before = 0;
    double seconds = 0;
    (void)!::read(fds[0], &before, sizeof before);
    (void)!::read(fds[0], &seconds, sizeof seconds);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome out;
    out.seconds = seconds;
    out.peak_mib = static_cast<double>(usage.ru_maxrss - before) / 1024.0;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// Runs a command line tool; its whole peak memory.
Outcome tool(std::vector<std::string> args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (std::FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

void report(benchmark::State& state, const Outcome& o) {
    if (!o.ok) state.SkipWithError("the run failed");
    state.SetIterationTime(o.seconds);
    state.counters["seconds"] = o.seconds;
    state.counters["peak_MiB"] = o.peak_mib;
}

tev_geometry::CommonData meta(std::string name, tev_geometry::PropertyList properties) {
    tev_geometry::CommonData m;
    m.name = std::move(name);
    m.properties = std::move(properties);
    return m;
}

template <PropertyType T>
tev_geometry::Property column(std::string name, std::size_t n,
                              const std::function<std::optional<tev_geometry::ElementOf<T>>(std::size_t)>& f) {
    auto raw = tev_geometry::RawProperty::new_empty(T, name);
    raw.reserve(n);
    for (std::size_t i = 0; i < n; ++i) (void)raw.push_value(tev_geometry::PropertyValue::of<T>(f(i)));
    return tev_geometry::Property::vertex(std::move(raw));
}

BufferedGeometry cloud(std::size_t n) {
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = {5e5 + static_cast<double>(i % 1000), 5.7e6 + static_cast<double>(i / 1000), -static_cast<double>(i % 97)};
    }
    tev_geometry::PropertyList properties;
    properties.push_back(column<PropertyType::Float64>("porosity", n, [](std::size_t i) -> std::optional<double> {
        return i % 50 == 0 ? std::nullopt : std::optional<double>(0.001 * static_cast<double>(i % 300));
    }));
    properties.push_back(column<PropertyType::Float32>("amplitude", n, [](std::size_t i) -> std::optional<float> {
        return static_cast<float>(i % 1000) / 7.0f;
    }));
    properties.push_back(column<PropertyType::Integer>("zone", n, [](std::size_t i) -> std::optional<std::int64_t> {
        return static_cast<std::int64_t>(i % 12);
    }));
    properties.push_back(column<PropertyType::String>("facies", n, [](std::size_t i) -> std::optional<std::string> {
        return std::string(i % 3 == 0 ? "sand" : "clay");
    }));
    return BufferedGeometry::make<GeometryKind::PointSet>(
        tev_geometry::BufferedPointSet{meta("cloud", std::move(properties)), std::move(points)});
}

BufferedGeometry bare_cloud(std::size_t n) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> x(5e5, 6e5), y(5.7e6, 5.8e6), z(-3000, 500);
    std::vector<Point> points(n);
    for (auto& p : points) p = {x(rng), y(rng), z(rng)};
    return BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{meta("bare", {}), std::move(points)});
}

std::vector<BufferedGeometry> lines(std::size_t n) {
    std::vector<BufferedGeometry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<Point> points;
        std::vector<tev_geometry::LineSegment> segments;
        const double x = static_cast<double>(i % 100) * 50, y = static_cast<double>(i / 100) * 50;
        for (std::uint64_t k = 0; k < 8; ++k) {
            points.push_back({x + static_cast<double>(k) * 5, y + static_cast<double>(k % 2) * 3, -static_cast<double>(k)});
            if (k > 0) segments.push_back({{k - 1, k}});
        }
        auto mesh = tev_geometry::LineMesh::from_parts(meta("fault " + std::to_string(i % 10), {}),
                                                       std::move(points), std::move(segments));
        out.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(std::move(mesh)));
    }
    return out;
}

BufferedGeometry section(std::size_t traces, std::size_t samples) {
    auto raw = tev_geometry::RawProperty::new_vec_f32("amplitude");
    std::vector<Point> points;
    std::vector<tev_geometry::LineSegment> segments;
    std::vector<float> trace(samples);
    for (std::size_t t = 0; t < traces; ++t) {
        for (std::size_t s = 0; s < samples; ++s) trace[s] = std::sin(0.01f * static_cast<float>(s + t));
        (void)raw.push_value(tev_geometry::PropertyValue::of<PropertyType::VecFloat32>(trace));
        points.push_back({5e5 + 12.5 * static_cast<double>(t), 5.7e6, 0});
        if (t > 0) segments.push_back({{t - 1, t}});
    }
    tev_geometry::PropertyList properties;
    properties.push_back(tev_geometry::Property::vertex(std::move(raw)));
    auto mesh = tev_geometry::LineMesh::from_parts(meta("section", std::move(properties)),
                                                   std::move(points), std::move(segments));
    mesh.metadata.attributes.emplace_back(
        tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}),
        tev_geometry::ObjectAttributeValue(4.0));
    return BufferedGeometry::make<GeometryKind::Segy2D>(std::move(mesh));
}

const tev_geometry::transformator::srs::SrsDescription kUtm{"ETRS89 / UTM 32N", "EPSG", "25832", std::nullopt,
                                                           std::nullopt};

bool write_cloud(const BufferedGeometry& g, gb::CloudTarget target, const fs::path& dir) {
    auto r = gb::write_point_cloud(FileWriter(dir), g, target, kUtm);
    return r.has_value();
}

// Takes the geometries over, as a download hands them to the archive.
bool write_archive(std::vector<BufferedGeometry> geometries, const fs::path& dir) {
    FileWriter files(dir);
    tev_writers::multigeometry_writer::GpkgSettings config;
    config.srs = kUtm;
    if (!tev_writers::multigeometry_writer::gpkg_target(config, files, "archive")) return false;
    for (auto& g : geometries) {
        if (!tev_writers::multigeometry_writer::write_gpkg_geometry(config, std::move(g))) return false;
    }
    return tev_writers::multigeometry_writer::write_gpkg_archive(std::move(config), files).has_value();
}

// ---------------------------------------------------------------- point clouds

void BM_ShpCloud(benchmark::State& state) {
    const auto g = cloud(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tev_testing::TempDir dir;
        report(state, in_child([&] { return write_cloud(g, gb::CloudTarget::Shapefile, dir.path()); }));
    }
}

void BM_GpkgCloud(benchmark::State& state) {
    const auto g = cloud(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tev_testing::TempDir dir;
        report(state, in_child([&] { return write_cloud(g, gb::CloudTarget::GeoPackage, dir.path()); }));
    }
}

void BM_Ogr2ogrCloud(benchmark::State& state, const char* format) {
    tev_testing::TempDir source;
    if (!write_cloud(cloud(static_cast<std::size_t>(state.range(0))), gb::CloudTarget::GeoPackage, source.path())) {
        state.SkipWithError("no source");
        return;
    }
    for (auto _ : state) {
        tev_testing::TempDir dir;
        const std::string out = (dir / (std::string(format) == "GPKG" ? "out.gpkg" : "out")).string();
        report(state, tool({"ogr2ogr", "-f", format, out, (source / "cloud.gpkg").string()}));
    }
}

void BM_BareCloud(benchmark::State& state, gb::CloudTarget target) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        tev_testing::TempDir dir;
        // The points are made in the child, so that its pages are its own.
        std::optional<BufferedGeometry> g;
        // Handed over, as a download hands it (no copy of the points).
        report(state, in_child([&] { g = bare_cloud(n); }, [&] {
                   return gb::write_point_cloud(FileWriter(dir.path()), std::move(*g), target, kUtm).has_value();
               }));
    }
    state.counters["input_MiB"] = static_cast<double>(n * sizeof(Point)) / (1024.0 * 1024.0);
}

void BM_Ogr2ogrBareCloud(benchmark::State& state, const char* format) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tev_testing::TempDir source;
    if (!write_cloud(bare_cloud(n), gb::CloudTarget::GeoPackage, source.path())) {
        state.SkipWithError("no source");
        return;
    }
    for (auto _ : state) {
        tev_testing::TempDir dir;
        const std::string out = (dir / (std::string(format) == "GPKG" ? "out.gpkg" : "out")).string();
        report(state, tool({"ogr2ogr", "-f", format, out, (source / "bare.gpkg").string()}));
    }
    state.counters["input_MiB"] = static_cast<double>(n * sizeof(Point)) / (1024.0 * 1024.0);
}

// The general writers: the point set handed over as a download hands it.
bool write_general(BufferedGeometry g, gb::CloudTarget target, const fs::path& dir) {
    namespace mw = tev_writers::multigeometry_writer;
    FileWriter files(dir);
    if (target == gb::CloudTarget::Shapefile) {
        mw::ShpSettings config;
        config.srs = kUtm;
        config.archive = mw::ArchiveNamed{"bare"};
        if (!mw::write_shp_geometry(config, files, std::move(g))) return false;
        return mw::write_shp_archive(std::move(config), files).has_value();
    }
    mw::GpkgSettings config;
    config.srs = kUtm;
    if (!mw::gpkg_target(config, files, "bare")) return false;
    if (!mw::write_gpkg_geometry(config, std::move(g))) return false;
    return mw::write_gpkg_archive(std::move(config), files).has_value();
}

void BM_BareGeneral(benchmark::State& state, gb::CloudTarget target) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        tev_testing::TempDir dir;
        std::optional<BufferedGeometry> g;
        report(state, in_child([&] { g = bare_cloud(n); }, [&] { return write_general(std::move(*g), target, dir.path()); }));
    }
    state.counters["input_MiB"] = static_cast<double>(n * sizeof(Point)) / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------- archive

void BM_GpkgArchive(benchmark::State& state) {
    for (auto _ : state) {
        tev_testing::TempDir dir;
        // Built in the child and handed over, as a download hands them.
        std::vector<BufferedGeometry> geometries;
        report(state, in_child([&] { geometries = lines(static_cast<std::size_t>(state.range(0))); },
                               [&] { return write_archive(std::move(geometries), dir.path()); }));
    }
}

void BM_Ogr2ogrArchive(benchmark::State& state) {
    tev_testing::TempDir source;
    if (!write_archive(lines(static_cast<std::size_t>(state.range(0))), source.path())) {
        state.SkipWithError("no source");
        return;
    }
    for (auto _ : state) {
        tev_testing::TempDir dir;
        report(state, tool({"ogr2ogr", "-f", "GPKG", (dir / "out.gpkg").string(), (source / "archive.gpkg").string()}));
    }
}

// ---------------------------------------------------------------- GeoTIFF

constexpr std::size_t kSamples = 4000;

void BM_GeoTiff(benchmark::State& state) {
    const auto g = section(static_cast<std::size_t>(state.range(0)), kSamples);
    for (auto _ : state) {
        tev_testing::TempDir dir;
        report(state, in_child([&] {
                   return gb::geotiff::write(FileWriter(dir.path()), g, kUtm).has_value();
               }));
    }
}

void BM_GdalTranslate(benchmark::State& state) {
    tev_testing::TempDir source;
    if (!gb::geotiff::write(FileWriter(source.path()), section(static_cast<std::size_t>(state.range(0)), kSamples), kUtm)) {
        state.SkipWithError("no source");
        return;
    }
    for (auto _ : state) {
        tev_testing::TempDir dir;
        report(state, tool({"gdal_translate", "-q", "-co", "COMPRESS=LZW", (source / "section.tif").string(),
                            (dir / "out.tif").string()}));
    }
}

} // namespace

BENCHMARK(BM_ShpCloud)->Arg(125000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ogr2ogrCloud, shp, "ESRI Shapefile")
    ->Arg(125000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpkgCloud)->Arg(125000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ogr2ogrCloud, gpkg, "GPKG")
    ->Arg(125000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareCloud, shp, gb::CloudTarget::Shapefile)
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ogr2ogrBareCloud, shp, "ESRI Shapefile")
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareCloud, gpkg, gb::CloudTarget::GeoPackage)
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ogr2ogrBareCloud, gpkg, "GPKG")
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareGeneral, shp, gb::CloudTarget::Shapefile)
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareGeneral, gpkg, gb::CloudTarget::GeoPackage)
    ->Arg(1250000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpkgArchive)->Arg(10000)->Arg(80000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ogr2ogrArchive)->Arg(10000)->Arg(80000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoTiff)->Arg(2500)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdalTranslate)->Arg(2500)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
