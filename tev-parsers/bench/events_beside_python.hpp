#pragma once

// The catalogue benchmarks' driver: at n and 8n events, a catalogue file is
// written once, then read into memory by our reader and by a Python peer in
// turns, `rounds` times, the two sides taking the first turn alternately;
// each round of each side is a fresh process on the same core (ours this
// program again, with --once), so that neither finds the other's heap or
// its own from an earlier round. Each side's median round gives its events
// per second; their ratio and the peak resident size of our median round's
// process are printed. The peer times its own loop, after its interpreter
// has started and imported its modules; ours is timed from the open of the
// file, after the process has started: neither pays its start.
//
//   taskset -c N <bench> [n] [rounds]        (defaults 125000 and 7)

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace events_bench {

// `write(path, n)` writes a catalogue of n events; `parser` reads the file
// into memory as one point set; `peer_script` prints "<events> <seconds>".
template <typename Parser, typename Write>
int run(int argc, char** argv, Parser parser, const std::string& file_name, Write write,
        const std::string& peer_script) {
    // One read of ours in this process: "<seconds> <peak KiB>", or a failure.
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
        const std::filesystem::path dir = argv[2];
        const std::size_t size = std::strtoull(argv[3], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        auto g = tev_testing::run(parser.parse(dir, file_name, tev_parsers::MemorySink{}));
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!g) {
            std::fprintf(stderr, "read failed: %s\n", g.error().full().c_str());
            return 1;
        }
        const std::size_t read = g->parts.at(0).template get_if<tev_geometry::GeometryKind::PointSet>()->points.size();
        if (read != size) {
            std::fprintf(stderr, "we read %zu events of %zu\n", read, size);
            return 1;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%.9f %ld\n", t, usage.ru_maxrss);
        return 0;
    }
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 125000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::printf("%10s %14s %14s %8s %12s   (medians of %d alternating rounds, fresh processes)\n", "events",
                "ours ev/s", "python ev/s", "ratio", "peak KiB", rounds);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size();
        return m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
    };
    for (std::size_t size : {n, 8 * n}) {
        tev_testing::TempDir dir("events-bench");
        write(dir / file_name, size);

        // One read by `cmd`, which prints its seconds first (then, for ours,
        // its peak); a negative time on failure.
        const auto child = [&](const std::string& cmd, const char* who, long* peak) -> double {
            FILE* p = ::popen(cmd.c_str(), "r");
            double t = 0;
            long kib = 0;
            const bool read = p != nullptr && std::fscanf(p, "%lf %ld", &t, &kib) >= 1;
            const int status = p != nullptr ? ::pclose(p) : -1;
            if (!read || status != 0) {
                std::fprintf(stderr, "%s gave no figures\n", who);
                return -1;
            }
            if (peak != nullptr) *peak = kib;
            return t;
        };
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<double> ours, peers;
        std::vector<std::pair<double, long>> peaks;
        for (int r = 0; r < rounds; ++r) {
            long peak = 0;
            const auto ours_once = [&] {
                return child(self + " --once " + dir.path().string() + " " + std::to_string(size), "our reader", &peak);
            };
            // The peer prints "<events> <seconds>": checked apart.
            const auto peer_once = [&]() -> double {
                const std::string cmd = "/usr/bin/python3 " + peer_script + " " + (dir / file_name).string();
                FILE* p = ::popen(cmd.c_str(), "r");
                double t = 0;
                unsigned long theirs = 0;
                const bool read = p != nullptr && std::fscanf(p, "%lu %lf", &theirs, &t) == 2;
                if (p != nullptr) ::pclose(p);
                if (!read || theirs != size) {
                    std::fprintf(stderr, "the Python peer read %lu events of %zu\n", theirs, size);
                    return -1;
                }
                return t;
            };
            const bool ours_first = r % 2 == 0;
            const double a = ours_first ? ours_once() : peer_once();
            const double b = ours_first ? peer_once() : ours_once();
            if (a < 0 || b < 0) return 1;
            ours.push_back(ours_first ? a : b);
            peers.push_back(ours_first ? b : a);
            peaks.emplace_back(ours.back(), peak);
        }
        const double t_ours = median(ours), t_peer = median(peers);
        std::sort(peaks.begin(), peaks.end());
        std::printf("%10zu %14.0f %14.0f %7.2fx %12ld\n", size, static_cast<double>(size) / t_ours,
                    static_cast<double>(size) / t_peer, t_peer / t_ours, peaks[peaks.size() / 2].second);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace events_bench
