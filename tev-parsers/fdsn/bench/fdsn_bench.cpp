// FDSN catalogues read into memory at n and 8n events, beside Python's csv
// module with float() and datetime.fromisoformat on the same file (run as a
// child, same machine, same run): events per second of each, their ratio,
// and this process's peak resident size after each read.
//
//   tev_parsers_fdsn_bench [n]        (default 125000)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tev_parsers/fdsn/mod.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

std::string catalogue(std::size_t n) {
    std::string s = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                    "Magnitude|MagAuthor|EventLocationName|EventType\n";
    s.reserve(n * 130);
    for (std::size_t i = 0; i < n; ++i) {
        s += fmt::format("us{}|2021-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z|{:.4f}|{:.4f}|{:.2f}|us|us|us|{}|mb|{:.1f}|us|"
                         "Somewhere {}|earthquake\n",
                         i, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 7) % 60, i % 1000, -60 + (i % 12000) * 0.01,
                         -170 + (i % 34000) * 0.01, (i % 700) * 0.5, i, (i % 80) * 0.1, i % 97);
    }
    return s;
}

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double ours(const tev_testing::TempDir& dir, std::size_t& events) {
    const auto start = std::chrono::steady_clock::now();
    auto g = tev_testing::run(tev_parsers::fdsn::FdsnParser{}.parse(dir.path(), "events.txt", tev_parsers::MemorySink{}));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!g) {
        std::fprintf(stderr, "read failed: %s\n", g.error().full().c_str());
        std::exit(1);
    }
    events = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>()->points.size();
    return s;
}

double peer(const tev_testing::TempDir& dir, std::size_t& events) {
    const std::string cmd = std::string("/usr/bin/python3 ") + FDSN_BENCH_PEER + " " + (dir / "events.txt").string();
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
        tev_testing::TempDir dir("fdsn-bench");
        dir.write_file("events.txt", catalogue(size));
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
