// RESQML listing speed and peak memory beside Python's zipfile + lxml
// parsing every XML part of the same package (one core each), on generated
// packages of one IJK grid and n continuous property parts, n and 8n.
//
//   tev_parsers_resqml_bench [n] [runs]      (default 1250 and 3)
//   tev_parsers_resqml_bench --lattice [n]   (default 2^20 nodes) asked for
//                                            voxets, the listing of one IJK
//                                            grid of n and 8n nodes whose
//                                            points (an HDF5 array) lie on a
//                                            lattice, so that every node is
//                                            checked, beside h5py reading
//                                            the points whole and numpy
//                                            checking them; alternating,
//                                            FERROX_BENCH_REPEATS rounds
//                                            (default 5), medians
//
// Each measurement runs in a child process pinned to one core, so that its
// peak resident memory is its own: the listing's child reports the best of
// `runs` listings; the peer is make_packages.py's "peer" mode, timed from
// inside Python (start-up excluded).

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tev_parsers/resqml/headers.hpp"

namespace {

namespace fs = std::filesystem;

struct Measure {
    double seconds = 0;
    long peak_kib = 0;
};

void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &set)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            sched_setaffinity(0, sizeof(one), &one);
            return;
        }
    }
}

// Runs `body` in a child on one core; the child writes its measure to a
// pipe, its peak memory comes from wait4 where the body gives none.
template <class Body>
Measure in_child(Body body) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        pin_to_one_core();
        const Measure s = body();
        (void)!write(fds[1], &s, sizeof(s));
        _exit(0);
    }
    close(fds[1]);
    Measure m;
    if (read(fds[0], &m, sizeof(m)) != sizeof(m)) m.seconds = -1;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // The child's own peak, unless it measured its own children (the peer).
    if (m.peak_kib == 0) m.peak_kib = usage.ru_maxrss;
    return m;
}

double list_once(const fs::path& dir, std::size_t expected_properties) {
    const auto start = std::chrono::steady_clock::now();
    auto headers = tev_parsers::resqml::read_resqml_headers(dir, "bench.epc", tev_parsers::ReaderGeometryKind::Voxet);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!headers || headers->size() != 1 || (*headers)[0].properties.size() != expected_properties) {
        std::fprintf(stderr, "listing failed: %s\n", headers ? "wrong listing" : headers.error().full().c_str());
        _exit(2);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int lattice_bench(std::size_t n) {
    const char* repeats_env = std::getenv("FERROX_BENCH_REPEATS");
    const int rounds = repeats_env ? std::max(1, std::atoi(repeats_env)) : 5;
    const fs::path base = fs::temp_directory_path() / ("ferrox-resqml-lattice-" + std::to_string(std::random_device{}()));
    std::printf("%10s %12s %12s %8s %12s %12s\n", "nodes", "ours_s", "peer_s", "ratio", "ours_KiB", "peer_KiB");
    for (const std::size_t count : {n, 8 * n}) {
        const fs::path dir = base / std::to_string(count);
        fs::create_directories(dir);
        const std::string make = std::string("/usr/bin/python3 ") + RESQML_PACKAGE_SCRIPT + " lattice-bench " +
                                 dir.string() + " " + std::to_string(count);
        FILE* made = popen(make.c_str(), "r");
        if (!made) return 1;
        unsigned long long nodes = 0;
        if (std::fscanf(made, "%llu", &nodes) != 1) return 1;
        if (pclose(made) != 0) return 1;
        std::vector<double> ours_s, peer_s;
        long ours_kib = 0, peer_kib = 0;
        for (int r = 0; r < rounds; ++r) {
            const Measure ours = in_child([&] {
                const auto start = std::chrono::steady_clock::now();
                auto headers = tev_parsers::resqml::read_resqml_headers(dir, "lattice.epc",
                                                                       tev_parsers::ReaderGeometryKind::Voxet);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (!headers || headers->size() != 1 ||
                    (*headers)[0].geometry_kind != tev_parsers::ReaderGeometryKind::Voxet) {
                    std::fprintf(stderr, "listing failed: %s\n", headers ? "not a voxet" : headers.error().full().c_str());
                    _exit(2);
                }
                return Measure{s, 0};
            });
            const Measure peer = in_child([&] {
                const std::string command = std::string("/usr/bin/python3 ") + RESQML_PACKAGE_SCRIPT + " lattice-peer " +
                                            (dir / "lattice.h5").string();
                FILE* p = popen(command.c_str(), "r");
                if (!p) _exit(3);
                long off = 0;
                double s = 0;
                if (std::fscanf(p, "%ld %lf", &off, &s) != 2 || off != 0) _exit(3);
                pclose(p);
                rusage python{};
                getrusage(RUSAGE_CHILDREN, &python);
                return Measure{s, python.ru_maxrss};
            });
            if (ours.seconds < 0 || peer.seconds < 0) return 2;
            ours_s.push_back(ours.seconds);
            peer_s.push_back(peer.seconds);
            ours_kib = std::max(ours_kib, ours.peak_kib);
            peer_kib = std::max(peer_kib, peer.peak_kib);
        }
        const double o = median(ours_s);
        const double p = median(peer_s);
        std::printf("%10llu %12.4f %12.4f %8.2f %12ld %12ld\n", nodes, o, p, o / p, ours_kib, peer_kib);
    }
    fs::remove_all(base);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--lattice") {
        return lattice_bench(argc > 2 ? std::stoul(argv[2]) : (std::size_t{1} << 20));
    }
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1250;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    const fs::path base = fs::temp_directory_path() / ("ferrox-resqml-bench-" + std::to_string(std::random_device{}()));
    std::printf("%8s %10s %12s %12s %8s %12s %12s\n", "parts", "bytes", "ours_s", "peer_s", "ratio", "ours_KiB",
                "peer_KiB");
    for (const std::size_t count : {n, 8 * n}) {
        const fs::path dir = base / std::to_string(count);
        fs::create_directories(dir);
        const std::string make = std::string("/usr/bin/python3 ") + RESQML_PACKAGE_SCRIPT + " bench " +
                                 (dir / "bench.epc").string() + " " + std::to_string(count);
        if (std::system(make.c_str()) != 0) return 1;
        const Measure ours = in_child([&] {
            double best = 1e300;
            for (int r = 0; r < runs; ++r) best = std::min(best, list_once(dir, count));
            return Measure{best, 0};
        });
        const Measure peer = in_child([&] {
            double best = 1e300;
            for (int r = 0; r < runs; ++r) {
                const std::string command = std::string("/usr/bin/python3 ") + RESQML_PACKAGE_SCRIPT + " peer " +
                                            (dir / "bench.epc").string();
                FILE* p = popen(command.c_str(), "r");
                if (!p) _exit(3);
                long parts = 0;
                double s = 0;
                if (std::fscanf(p, "%ld %lf", &parts, &s) != 2) _exit(3);
                pclose(p);
                best = std::min(best, s);
            }
            rusage python{};
            getrusage(RUSAGE_CHILDREN, &python);
            return Measure{best, python.ru_maxrss};
        });
        std::printf("%8zu %10ju %12.4f %12.4f %8.2f %12ld %12ld\n", count,
                    static_cast<std::uintmax_t>(fs::file_size(dir / "bench.epc")), ours.seconds, peer.seconds,
                    ours.seconds / peer.seconds, ours.peak_kib, peer.peak_kib);
    }
    fs::remove_all(base);
    return 0;
}
