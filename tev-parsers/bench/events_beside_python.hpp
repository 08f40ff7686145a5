#pragma once

// The catalogue benchmarks' driver: at n and 8n events, a catalogue file is
// written once, then read into memory by our reader and by a Python peer
// (run as a child on the same core, same run) in turns, `rounds` times, the
// two sides taking the first turn alternately. Each side's best round gives
// its events per second; their ratio and this process's peak resident size
// after the reads are printed. The peer times its own loop, after its
// interpreter has started and imported its modules; ours is timed from the
// open of the file, after the process has started: neither pays its start.
//
//   <bench> [n] [rounds]        (defaults 125000 and 3)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace events_bench {

// `write(path, n)` writes a catalogue of n events; `parser` reads the file
// into memory as one point set; `peer_script` prints "<events> <seconds>".
template <typename Parser, typename Write>
int run(int argc, char** argv, Parser parser, const std::string& file_name, Write write,
        const std::string& peer_script) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 125000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("%10s %14s %14s %8s %12s\n", "events", "ours ev/s", "python ev/s", "ratio", "peak KiB");
    for (std::size_t size : {n, 8 * n}) {
        tev_testing::TempDir dir("events-bench");
        write(dir / file_name, size);

        // One read of ours: its seconds, or a negative value on failure.
        const auto ours_once = [&]() -> double {
            const auto start = std::chrono::steady_clock::now();
            auto g = tev_testing::run(parser.parse(dir.path(), file_name, tev_parsers::MemorySink{}));
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!g) {
                std::fprintf(stderr, "read failed: %s\n", g.error().full().c_str());
                return -1;
            }
            const std::size_t read =
                g->parts.at(0).template get_if<tev_geometry::GeometryKind::PointSet>()->points.size();
            if (read != size) {
                std::fprintf(stderr, "we read %zu events of %zu\n", read, size);
                return -1;
            }
            return t;
        };
        const auto peer_once = [&]() -> double {
            const std::string cmd = "/usr/bin/python3 " + peer_script + " " + (dir / file_name).string();
            FILE* p = ::popen(cmd.c_str(), "r");
            double t = 0;
            unsigned long theirs = 0;
            const bool read = p != nullptr && std::fscanf(p, "%lu %lf", &theirs, &t) == 2;
            if (p != nullptr) ::pclose(p);
            if (!read) {
                std::fprintf(stderr, "the Python peer gave no figures\n");
                return -1;
            }
            if (theirs != size) {
                std::fprintf(stderr, "the Python peer read %lu events of %zu\n", theirs, size);
                return -1;
            }
            return t;
        };
        double t_ours = std::numeric_limits<double>::infinity();
        double t_peer = std::numeric_limits<double>::infinity();
        for (int r = 0; r < rounds; ++r) {
            const bool ours_first = r % 2 == 0;
            const double a = ours_first ? ours_once() : peer_once();
            const double b = ours_first ? peer_once() : ours_once();
            if (a < 0 || b < 0) return 1;
            t_ours = std::min(t_ours, ours_first ? a : b);
            t_peer = std::min(t_peer, ours_first ? b : a);
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%10zu %14.0f %14.0f %7.1fx %12ld\n", size, static_cast<double>(size) / t_ours,
                    static_cast<double>(size) / t_peer, t_peer / t_ours, usage.ru_maxrss);
    }
    return 0;
}

} // namespace events_bench
