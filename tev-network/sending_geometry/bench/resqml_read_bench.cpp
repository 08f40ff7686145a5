// RESQML reading speed and peak memory: a TIN of n and 8n triangles (a node
// property) and a 2000 × 2000 2-D grid (a node property), read into memory
// and into an upload whose request stream only counts what it is sent,
// beside h5py reading the same arrays in 1 MiB blocks. Every measurement is
// a child process pinned to one core, so that its peak memory is its own.
//
//   tev_network_resqml_read_bench [n] [grid side]   (default 125000 and 2000)
//   tev_network_resqml_read_bench --read DIR tin|grid [memory] [upload] [peer]
//                                  reads one representation of DIR/bench.epc
//                                  as made by make_readers.py bench

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "resqml_bench_support.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace resqml_bench;

// The TIN is object 1 with its "height", the 2-D grid object 2 with its
// "porosity".
struct Representation {
    int rep;
    std::vector<std::string> columns;
    std::vector<std::string> arrays;
};
const Representation kTin{1, {"height"}, {"tin_points", "tin_triangles", "tin_values"}};
const Representation kGrid{2, {"porosity"}, {"grid_z", "grid_values"}};

void peer_blocks(const fs::path& dir, const Representation& r) {
    std::vector<std::string> args{"peer", (dir / "bench.h5").string()};
    args.insert(args.end(), r.arrays.begin(), r.arrays.end());
    peer(RESQML_READERS_SCRIPT, args, "1 MiB blocks");
}

int all_of(const fs::path& dir, const Representation& r) {
    int failures = in_child(dir, r.rep, false, r.columns);
    failures += in_child(dir, r.rep, true, r.columns);
    peer_blocks(dir, r);
    return failures;
}

int run_bench(long n, long side) {
    int failures = 0;
    {
        // What every read pays whatever its size (the package's XML, the
        // HDF5 library and file), on a TIN of two triangles: the rows
        // below include it, h5py's exclude its import.
        tev_testing::TempDir dir("ferrox-resqml-read-bench");
        if (!generate(RESQML_READERS_SCRIPT, {"bench", dir.path().string(), "2", "2"})) return 1;
        std::printf("Start-up: a TIN of 2 triangles:\n");
        failures += all_of(dir.path(), kTin);
    }
    for (const long triangles : {n, 8 * n}) {
        // Two triangles per cell of an m × m node mesh.
        const long m = std::lround(std::sqrt(static_cast<double>(triangles) / 2.0)) + 1;
        tev_testing::TempDir dir("ferrox-resqml-read-bench");
        if (!generate(RESQML_READERS_SCRIPT,
                      {"bench", dir.path().string(), std::to_string(m), std::to_string(triangles == n ? side : 2)})) {
            return 1;
        }
        std::printf("TIN of %ld triangles, %ld nodes, a node property:\n", 2 * (m - 1) * (m - 1), m * m);
        failures += all_of(dir.path(), kTin);
        if (triangles == n) {
            std::printf("Grid2d of %ld × %ld nodes, a node property:\n", side, side);
            failures += all_of(dir.path(), kGrid);
        }
    }
    return failures == 0 ? 0 : 1;
}

int read_only(const fs::path& dir, const std::string& which, const std::vector<std::string>& what) {
    if (which != "tin" && which != "grid") {
        std::fprintf(stderr, "unknown representation %s\n", which.c_str());
        return 2;
    }
    const Representation& r = which == "tin" ? kTin : kGrid;
    int failures = 0;
    for (const auto& w : what) {
        if (w == "memory" || w == "upload") failures += in_child(dir, r.rep, w == "upload", r.columns);
        else if (w == "peer") peer_blocks(dir, r);
        else {
            std::fprintf(stderr, "unknown measurement %s\n", w.c_str());
            return 2;
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // A failing child must not end the program past the temporary folder's
    // guard: its files would stay behind.
    try {
        if (argc > 3 && std::string(argv[1]) == "--read") {
            std::vector<std::string> what(argv + 4, argv + argc);
            if (what.empty()) what = {"memory", "upload", "peer"};
            return read_only(argv[2], argv[3], what);
        }
        return run_bench(argc > 1 ? std::atol(argv[1]) : 125000, argc > 2 ? std::atol(argv[2]) : 2000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
