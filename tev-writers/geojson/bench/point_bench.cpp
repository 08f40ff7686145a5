// GeoJSON of one large point set in a projected system (ETRS89 / UTM 32N,
// as a download's header usually names it), so that every point is turned
// into WGS 84: the boxed writer (the geometry handed over, as a download
// hands it) beside ogr2ogr writing GeoJSON in WGS 84 from a CSV of the same
// points in the same system, at n = 10^6 and 8·10^6 points. Every write is a
// fresh process: ours reports its extra peak over the input it was handed
// (the peak resident size is reset once the points are made), the peer its
// whole peak. The two alternate, five times each (medians).
//
//   taskset -c 13 build/tev-writers/geojson/tev_writers_geojson_point_bench [repetitions]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/geojson/geojson.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::Point;

const tev_geometry::transformator::srs::SrsDescription kUtm32{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt,
                                                              std::nullopt};
using Clock = std::chrono::steady_clock;

std::vector<Point> random_points(std::size_t n) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> x(400000.0, 600000.0), y(5600000.0, 5900000.0), z(-3000.0, 500.0);
    std::vector<Point> points(n);
    for (auto& p : points) p = {x(rng), y(rng), z(rng)};
    return points;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size() + 1));
    }
    return 0;
}

// The child: one write, "seconds extra_bytes input_bytes" on stdout.
int ours_once(std::size_t n, const fs::path& dir) {
    auto set = tev_geometry::BufferedPointSet::create("points", {}, {}, {}, false);
    set.points = random_points(n);
    const auto input = static_cast<double>(n * sizeof(Point));
    auto geometry = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(set));
    const long before = status_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to the current size
    const auto t0 = Clock::now();
    auto written = tev_testing::run(
        tev_writers::geojson::boxed_geojson_writer(kUtm32).write_boxed(tev_writers::FileWriter(dir), std::move(geometry)));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().full().c_str());
        return 1;
    }
    const long peak = status_kib("VmHWM:");
    std::printf("%f %f %f\n", seconds, static_cast<double>(peak - before) * 1024.0, input);
    return 0;
}

struct Run {
    double seconds = 0;
    double mb = 0;  // ours: extra peak over the input; the peer: its whole peak
    double input_mb = 0;
};

Run ours(std::size_t n, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string command = fmt::format("/proc/{}/exe --ours {} {}", getpid(), n, dir.string());
    Run r;
    std::FILE* p = popen(command.c_str(), "r");
    double extra = 0, input = 0;
    if (p == nullptr || std::fscanf(p, "%lf %lf %lf", &r.seconds, &extra, &input) != 3) std::fprintf(stderr, "ours failed\n");
    if (p != nullptr) pclose(p);
    r.mb = extra / 1e6;
    r.input_mb = input / 1e6;
    return r;
}

Run peer(const fs::path& csv, const fs::path& out) {
    fs::remove(out);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/ogr2ogr", "ogr2ogr", "-f", "GeoJSON", "-s_srs", "EPSG:25832", "-t_srs", "EPSG:4979", out.c_str(),
              csv.c_str(), "-oo", "X_POSSIBLE_NAMES=x",
              "-oo", "Y_POSSIBLE_NAMES=y", "-oo", "Z_POSSIBLE_NAMES=z", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ogr2ogr failed\n");
    return r;
}

void write_csv(std::size_t n, const fs::path& path) {
    std::ofstream out(path);
    out << "x,y,z\n";
    for (const auto& p : random_points(n)) out << fmt::format("{},{},{}\n", p.x, p.y, p.z);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return ours_once(std::stoull(argv[2]), argv[3]);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tev_testing::TempDir scratch("geojson-points");
    std::printf("%10s %10s | %9s %11s %9s | %9s %11s\n", "points", "input_MB", "ours_s", "extra_MB", "extra/in",
                "ogr2ogr_s", "ogr_peak_MB");
    for (const std::size_t n : {std::size_t{1'000'000}, std::size_t{8'000'000}}) {
        const fs::path csv = scratch.path() / fmt::format("points_{}.csv", n);
        write_csv(n, csv);
        std::vector<double> os, om, ps, pm;
        double input = 0;
        for (int i = 0; i < repetitions; ++i) {
            const Run a = ours(n, scratch.path() / "ours");
            os.push_back(a.seconds);
            om.push_back(a.mb);
            input = a.input_mb;
            const Run b = peer(csv, scratch.path() / "peer.json");
            ps.push_back(b.seconds);
            pm.push_back(b.mb);
        }
        std::printf("%10zu %10.1f | %9.3f %11.1f %9.2f | %9.3f %11.1f\n", n, input, median(os), median(om),
                    median(om) / input, median(ps), median(pm));
        std::fflush(stdout);
        fs::remove(csv);
    }
    return 0;
}
