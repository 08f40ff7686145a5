// RESQML IJK grid reading speed and peak memory: corner-point grids of n
// and 8n cells (K gaps, split coordinate lines on 5 % of the pillars, two
// cell properties) read as structured grids into memory and into an upload
// whose request stream only counts what it is sent, beside h5py reading
// Points and the two properties layer by layer. Every measurement is a
// child process pinned to one core, so that its peak memory is its own.
// The upload's peak stays near 4 bytes per node (the flag words) plus a
// constant. The read into memory and h5py reading the arrays whole run
// alternately, FERROX_BENCH_REPEATS times (default 5), and their medians
// are printed with the count.
//
//   tev_network_resqml_ijk_bench [n]   (default 1250000 cells; the grid is
//                                       n / 100 columns of 100 layers;
//                                       run it under taskset -c N)
//   tev_network_resqml_ijk_bench --points [n]   (default 2^20: point sets
//                                       of n and 8n points stored gzip in
//                                       24 MB chunks, 1.5 MB chunks and one
//                                       chunk, beside h5py reading them whole)
//   FERROX_BENCH_LAYOUTS=plain,gzip,gzip-layers,onechunk chooses the
//                                      grid's layouts (default
//                                      plain,gzip,gzip-layers)
//   tev_network_resqml_ijk_bench --read DIR [memory] [upload] [peer]
//                                      reads DIR/bench.epc as made by
//                                      make_ijk.py bench, for grids too
//                                      large to make on every run and for
//                                      profiling one read

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "resqml_bench_support.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace resqml_bench;

const std::vector<std::string> kIjkColumns{"poro", "perm"};

// h5py layer by layer (the goal's peer), and reading the arrays whole into
// memory (what the read into memory must also do: keep them).
void peer_layers(const fs::path& dir) {
    peer(RESQML_IJK_SCRIPT, {"peer", (dir / "bench.h5").string()}, "layer by layer");
    peer(RESQML_IJK_SCRIPT, {"peer-whole", (dir / "bench.h5").string()}, "whole arrays into memory");
}

int repeats() {
    const char* r = std::getenv("FERROX_BENCH_REPEATS");
    return r != nullptr && std::atoi(r) > 0 ? std::atoi(r) : 5;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0.0;
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long median_of(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Ours into memory and h5py reading every array whole, alternately, each
// in a process of its own on one core; prints the medians and their ratio.
int compare(const fs::path& dir, const std::vector<std::string>& columns) {
    int failures = 0;
    std::vector<double> ours, theirs;
    std::vector<long> our_peak, their_peak;
    for (int r = 0; r < repeats(); ++r) {
        const auto f = figure_in_child(dir, 1, false, columns);
        if (!f.ok) ++failures;
        ours.push_back(f.seconds);
        our_peak.push_back(f.peak_mib);
        const auto p = peer_figure(RESQML_IJK_SCRIPT, {"peer-whole", (dir / "bench.h5").string()});
        theirs.push_back(p.seconds);
        their_peak.push_back(p.peak_mib);
    }
    std::printf("  medians of %d alternating runs: ours %.3f s (peak %ld MiB), h5py whole arrays %.3f s (peak "
                "%ld MiB), ratio %.2f\n",
                repeats(), median(ours), median_of(our_peak), median(theirs), median_of(their_peak),
                median(theirs) > 0 ? median(ours) / median(theirs) : 0.0);
    std::fflush(stdout);
    return failures;
}

// The layouts of the grid's arrays, from FERROX_BENCH_LAYOUTS (a comma
// list of plain, gzip, gzip-layers and onechunk; default plain, gzip and
// gzip-layers: a chunk a layer; the properties gzip-compressed in h5py's
// own chunks; and one K gap with "poro" gzip-compressed a layer a chunk,
// (1, nj, ni): at n the 100 x 125 x 100 grid of split lines and one gap
// that users store).
std::vector<std::string> layouts() {
    const char* text = std::getenv("FERROX_BENCH_LAYOUTS");
    std::string list = text != nullptr && *text != '\0' ? text : "plain,gzip,gzip-layers";
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= list.size();) {
        const auto comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

int run_bench(long n) {
    int failures = 0;
    for (const auto& layout : layouts()) {
        for (const long cells : {n, 8 * n}) {
            // Columns of a square-ish ni × nj plan, nk layers; 8n doubles each.
            const long nk = cells == n ? 100 : 200;
            const long columns = cells / nk;
            const long ni = std::max(1L, std::lround(std::sqrt(static_cast<double>(columns) * 0.8)));
            const long nj = std::max(1L, columns / ni);
            tev_testing::TempDir dir("ferrox-resqml-ijk-bench");
            if (!generate(RESQML_IJK_SCRIPT, {"bench", dir.path().string(), std::to_string(ni), std::to_string(nj),
                                              std::to_string(nk), layout})) {
                return 1;
            }
            const long gaps = layout == "gzip-layers" ? (nk > 1 ? 1 : 0) : (nk - 1) / 16;
            std::printf("IJK grid of %ld x %ld x %ld = %ld cells, %ld nodes, %ld K gaps, two cell properties, "
                        "layout %s:\n",
                        ni, nj, nk, ni * nj * nk, (ni + 1) * (nj + 1) * (nk + gaps + 1), gaps, layout.c_str());
            failures += compare(dir.path(), kIjkColumns);
            failures += in_child(dir.path(), 1, true, kIjkColumns);
            // h5py layer by layer inflates a grid stored as one chunk once a
            // layer: minutes at 8n, and no figure the goal compares with.
            if (layout != "onechunk") {
                peer(RESQML_IJK_SCRIPT, {"peer", (dir.path() / "bench.h5").string()}, "layer by layer");
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

// Point sets whose coordinates h5py wrote gzip-compressed in the chunks
// other programs use: 24 MB and 1.5 MB chunks, and one chunk, at n and 8n
// points.
int run_points(long n) {
    int failures = 0;
    const std::pair<long, const char*> chunks[] = {{1L << 20, "24 MB chunks"}, {1L << 16, "1.5 MB chunks"},
                                                   {0, "one chunk"}};
    for (const auto& [rows, name] : chunks) {
        for (const long points : {n, 8 * n}) {
            tev_testing::TempDir dir("ferrox-resqml-points-bench");
            if (!generate(RESQML_IJK_SCRIPT, {"points", dir.path().string(), std::to_string(points),
                                              std::to_string(rows)})) {
                return 1;
            }
            std::printf("Point set of %ld points, gzip, %s:\n", points, name);
            failures += compare(dir.path(), {});
        }
    }
    return failures == 0 ? 0 : 1;
}

int read_only(const fs::path& dir, const std::vector<std::string>& what) {
    int failures = 0;
    for (const auto& w : what) {
        if (w == "memory" || w == "upload") failures += in_child(dir, 1, w == "upload", kIjkColumns);
        else if (w == "peer") peer_layers(dir);
        else {
            std::fprintf(stderr, "unknown measurement %s\n", w.c_str());
            return 2;
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // A failing child (a time-out) must not end the program past the
    // temporary folder's guard: its files would stay behind.
    try {
        if (argc > 1 && std::string(argv[1]) == "--points") {
            return run_points(argc > 2 ? std::atol(argv[2]) : 1L << 20);
        }
        if (argc > 2 && std::string(argv[1]) == "--read") {
            std::vector<std::string> what(argv + 3, argv + argc);
            if (what.empty()) what = {"memory", "upload", "peer"};
            return read_only(argv[2], what);
        }
        return run_bench(argc > 1 ? std::atol(argv[1]) : 1250000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
