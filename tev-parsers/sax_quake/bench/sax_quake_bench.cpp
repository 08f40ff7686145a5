// SaxonQuake catalogues read into memory at n and 8n events, beside
// Python's json module decoding each record of the same file (run as a
// child, same machine, same run): events per second of each, their ratio,
// and this process's peak resident size after each read.
//
//   tev_parsers_sax_quake_bench [n]        (default 125000)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "tev_parsers/sax_quake/mod.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

// Written a record at a time, so that the catalogue's text never stands in
// this process's memory beside the read.
void write_catalogue(const std::filesystem::path& file, std::size_t n) {
    std::ofstream out(file, std::ios::binary);
    out << "[\n";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.clear();
        fmt::format_to(
            std::back_inserter(s),
            "{{\"erg_id\": {}, \"ergtime_utc\": \"2021-{:02}-{:02}T{:02}:{:02}:{:02}Z\", "
            "\"ergtime_mez\": \"2021-{:02}-{:02}T{:02}:{:02}:{:02}+01:00\", \"koordx\": {:.4f}, \"koordy\": {:.4f}, "
            "\"tiefe_in_m\": {}, \"name\": \"Ort {}\", \"ursache\": \"tektonisch\", \"meldetyp\": \"auto\", "
            "\"rechts4\": {:.1f}, \"hoch4\": {:.1f}, \"utm_east\": {:.1f}, \"utm_north\": {:.1f}, \"mag_ml\": {:.1f}, "
            "\"fehler_mag\": \"0.{}\", \"fehler_hw\": {:.2f}, \"fehler_rw\": {:.2f}, \"fehler_tiefe_in_m\": {}}}{}\n",
            i, 1 + i % 12, 1 + i % 28, i % 23, i % 60, (i / 7) % 60, 1 + i % 12, 1 + i % 28, 1 + i % 23, i % 60,
            (i / 7) % 60, 50.0 + (i % 3000) * 0.001, 12.0 + (i % 5000) * 0.001, 1000 + i % 20000, i % 97,
            4500000.0 + i % 10000, 5600000.0 + i % 10000, 300000.0 + i % 9000, 5600000.0 + i % 9000, (i % 50) * 0.1,
            i % 10, (i % 300) * 0.01, (i % 200) * 0.01, 100 + i % 900, i + 1 == n ? "" : ",");
        out << s;
    }
    out << "]\n";
}

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double ours(const tev_testing::TempDir& dir, std::size_t& events) {
    const auto start = std::chrono::steady_clock::now();
    auto g = tev_testing::run(
        tev_parsers::sax_quake::SaxonQuakeParser{}.parse(dir.path(), "events.json", tev_parsers::MemorySink{}));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!g) {
        std::fprintf(stderr, "read failed: %s\n", g.error().full().c_str());
        std::exit(1);
    }
    events = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>()->points.size();
    return s;
}

double peer(const tev_testing::TempDir& dir, std::size_t& events) {
    const std::string cmd = std::string("/usr/bin/python3 ") + SAX_QUAKE_BENCH_PEER + " " + (dir / "events.json").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    double s = 0;
    unsigned long n = 0;
    if (p == nullptr || std::fscanf(p, "%lu %lf", &n, &s) != 2) std::exit(1);
    ::pclose(p);
    events = n;
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 125000;
    std::printf("%10s %14s %14s %8s %12s\n", "events", "ours ev/s", "python ev/s", "ratio", "peak KiB");
    for (std::size_t size : {n, 8 * n}) {
        tev_testing::TempDir dir("sax-quake-bench");
        write_catalogue(dir / "events.json", size);
        std::size_t a = 0, b = 0;
        const double t_ours = ours(dir, a);
        const long peak = peak_kib();
        const double t_peer = peer(dir, b);
        if (a != size || b != size) {
            std::fprintf(stderr, "event counts differ: %zu %zu %zu\n", a, b, size);
            return 1;
        }
        std::printf("%10zu %14.0f %14.0f %7.1fx %12ld\n", size, size / t_ours, size / t_peer, t_peer / t_ours, peak);
    }
    return 0;
}
