#pragma once

// The catalogue benchmarks' driver: at n and 8n events, a catalogue file is
// written, read into memory by our reader and by a Python peer (run as a
// child, same machine, same run), and each one's events per second, their
// ratio and this process's peak resident size after our read are printed.
//
//   <bench> [n]        (default 125000)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    std::printf("%10s %14s %14s %8s %12s\n", "events", "ours ev/s", "python ev/s", "ratio", "peak KiB");
    for (std::size_t size : {n, 8 * n}) {
        tev_testing::TempDir dir("events-bench");
        write(dir / file_name, size);

        const auto start = std::chrono::steady_clock::now();
        auto g = tev_testing::run(parser.parse(dir.path(), file_name, tev_parsers::MemorySink{}));
        const double t_ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!g) {
            std::fprintf(stderr, "read failed: %s\n", g.error().full().c_str());
            return 1;
        }
        const std::size_t ours = g->parts.at(0).template get_if<tev_geometry::GeometryKind::PointSet>()->points.size();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const long peak = usage.ru_maxrss;

        const std::string cmd = "/usr/bin/python3 " + peer_script + " " + (dir / file_name).string();
        FILE* p = ::popen(cmd.c_str(), "r");
        double t_peer = 0;
        unsigned long theirs = 0;
        const bool read = p != nullptr && std::fscanf(p, "%lu %lf", &theirs, &t_peer) == 2;
        if (p != nullptr) ::pclose(p);
        if (!read) {
            std::fprintf(stderr, "the Python peer gave no figures\n");
            return 1;
        }
        if (ours != size || theirs != size) {
            std::fprintf(stderr, "event counts differ: %zu %lu %zu\n", ours, theirs, size);
            return 1;
        }
        std::printf("%10zu %14.0f %14.0f %7.1fx %12ld\n", size, static_cast<double>(size) / t_ours,
                    static_cast<double>(size) / t_peer, t_peer / t_ours, peak);
    }
    return 0;
}

} // namespace events_bench
