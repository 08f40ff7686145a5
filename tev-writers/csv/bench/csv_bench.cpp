// CSV tables of n and 8n points with five columns written from memory,
// beside Python's csv writer writing the same rows (run as a child on the
// same core, same run). The two sides write in turns, `rounds` times, the
// first turn alternating; each side's best round gives its rows per second.
// Also printed: their ratio, and the peak resident size of this process
// after the writes (the table in memory included). The peer times its own
// loop, after its interpreter has started; ours is timed from the call of
// the writer, after the table is built.
//
//   tev_writers_csv_bench [n] [rounds]        (defaults 1000000 and 3)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/csv.hpp"

namespace {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

tev_geometry::BufferedGeometry table(std::size_t n) {
    tev_geometry::BufferedPointSet p;
    p.metadata.name = "table";
    auto a = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "a");
    auto b = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "b");
    auto c = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "n");
    auto d = tev_geometry::RawProperty::new_empty(PropertyType::String, "label");
    auto e = tev_geometry::RawProperty::new_empty(PropertyType::Bool, "ok");
    p.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        p.points.push_back({x * 0.5, x * 0.25, -x * 0.125});
        (void)a.push_value(PropertyValue::of<PropertyType::Float64>(x * 0.1));
        (void)b.push_value(PropertyValue::of<PropertyType::Float64>(x * 1e-3));
        (void)c.push_value(PropertyValue::of<PropertyType::Integer>(static_cast<std::int64_t>(i)));
        (void)d.push_value(PropertyValue::of<PropertyType::String>(fmt::format("well {}", i % 1000)));
        (void)e.push_value(PropertyValue::of<PropertyType::Bool>(i % 2 == 1));
    }
    for (auto* r : {&a, &b, &c, &d, &e}) p.metadata.properties.push_back(tev_geometry::Property::vertex(std::move(*r)));
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(p));
}

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("%10s %14s %14s %8s %12s\n", "rows", "ours rows/s", "python rows/s", "ratio", "peak KiB");
    for (std::size_t size : {n, 8 * n}) {
        tev_testing::TempDir dir("csv-bench");
        // One write of ours, of a table built for it beforehand (untimed):
        // its seconds, or a negative value on failure. Each round's file is
        // removed before the next, so that the disk holds one at a time.
        const auto ours_once = [&]() -> double {
            auto g = table(size);
            const auto start = std::chrono::steady_clock::now();
            auto files = tev_testing::run(
                tev_writers::csv::write_file(tev_writers::csv::FileWriter(dir.path()), std::move(g)));
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!files) {
                std::fprintf(stderr, "write failed: %s\n", files.error().full().c_str());
                return -1;
            }
            for (const auto& written : std::filesystem::directory_iterator(dir.path())) {
                std::filesystem::remove(written.path());
            }
            return t;
        };
        const auto peer_once = [&]() -> double {
            const std::string cmd =
                fmt::format("/usr/bin/python3 {} {} {}", CSV_BENCH_PEER, (dir / "peer.csv").string(), size);
            FILE* p = ::popen(cmd.c_str(), "r");
            double t = 0;
            const bool read = p != nullptr && std::fscanf(p, "%lf", &t) == 1;
            if (p != nullptr) ::pclose(p);
            std::filesystem::remove(dir / "peer.csv");
            if (!read) std::fprintf(stderr, "the Python peer gave no figures\n");
            return read ? t : -1;
        };
        double ours = std::numeric_limits<double>::infinity();
        double theirs = std::numeric_limits<double>::infinity();
        for (int r = 0; r < rounds; ++r) {
            const bool ours_first = r % 2 == 0;
            const double a = ours_first ? ours_once() : peer_once();
            const double b = ours_first ? peer_once() : ours_once();
            if (a < 0 || b < 0) return 1;
            ours = std::min(ours, ours_first ? a : b);
            theirs = std::min(theirs, ours_first ? b : a);
        }
        std::printf("%10zu %14.0f %14.0f %7.1fx %12ld\n", size, size / ours, size / theirs, theirs / ours, peak_kib());
    }
    return 0;
}
