// Speed and peak memory of the geoh5 reader on a TIN of n and 8n vertices
// with two vertex data sets, beside h5py reading the same arrays whole
// (h5py also writes the file).
//
//   tev_parsers_geoh5_bench [N [RUNS [CPU]]]   (default 1000000 5, the
//                                               first CPU it may run on)
//   FERROX_BENCH_LAYOUTS=plain,gzip,one         the arrays' layouts (default
//                                               all: contiguous, gzip in
//                                               chunks of 2^20 rows, and gzip
//                                               as one chunk an array;
//                                               "objects": one small object
//                                               out of N/1000 and 8N/1000)
//
// The program pins itself to one CPU before the first read (CPU, or the
// first of those it was allowed; `taskset -c N` chooses it from outside),
// and every child, ours and the peer's, inherits the pinning.
//
// Every read is a process of its own (ours forked, the peer a python3
// child), so each has its own peak resident size and CPU time; the runs of
// both sides alternate (ours first, then the peer first, ...), each after a
// sync and with the file in the page cache. The table gives medians;
// "extra" is the peak resident memory the read adds to what its process
// held before it, "peak" the process's whole peak. Our read holds cell
// indices and integer data in 64 bits where h5py keeps the stored 32, so
// at equal reading ours holds more (the "plain" rows show by how much).

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "tev_parsers/geoh5/parser.hpp"
#include "tev_testing/bench_phase.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using tev_testing::bench::Figures;
using tev_testing::bench::median;
using tev_testing::bench::pin_to_one_cpu;

const std::string kObject = "/GEOSCIENCE/Groups/{g}/Objects/{o}";

int ours_read(const std::filesystem::path& dir, Figures& f, const std::string& name = "strip.geoh5",
              const std::string& object = kObject) {
    // The library is set up before the clock, as the peer's `import h5py`
    // sets it up before the peer's clock.
    { auto up = tev_hdf5::enter_library(); }
    tev_testing::PeakMeter meter;
    meter.start();
    const tev_testing::bench::PhaseClock clock;
    // The program's road: run_parser opens the read's memory account (one
    // look at the system's figures), which the read then charges.
    tev_parsers::geoh5::Geoh5Parser parser(object);
    auto g = tev_testing::run(tev_parsers::run_parser(dir, parser, name, tev_parsers::MemorySink{}));
    clock.stop(f);
    f.extra_kib = meter.extra_bytes() / 1024.0;
    if (!g) {
        std::fprintf(stderr, "read: %s\n", g.error().full().c_str());
        return 1;
    }
    const auto* tin = g->parts.at(0).get_if<tev_geometry::GeometryKind::Tin>();
    if (tin == nullptr || tin->metadata.properties.size() != 2) return 1;
    f.items = static_cast<double>(tin->points.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const long long n = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int cpu = pin_to_one_cpu(argc > 3 ? std::atoi(argv[3]) : -1);
    std::printf("pinned to CPU %d (-1: not pinned)\n", cpu);
    tev_testing::TempDir dir("geoh5-bench");
    const auto file = dir / "strip.geoh5";
    std::fflush(stdout);
    (void)!std::system("uptime");
    std::vector<std::string> table;
    const char* chosen = std::getenv("FERROX_BENCH_LAYOUTS");
    const std::string list = chosen != nullptr && *chosen != '\0' ? chosen : "plain,gzip,one,objects";
    for (const std::string layout : {"plain", "gzip", "one"}) {
    if (list.find(layout) == std::string::npos) continue;
    for (const long long size : {n, 8 * n}) {
        const auto made = fmt::format("/usr/bin/python3 {} big {} {} {}", GEOH5_FIXTURE_SCRIPT, file.string(), size,
                                      layout);
        if (std::system(made.c_str()) != 0) return 1;
        tev_testing::bench::flush_and_drop(file);
        std::printf("TIN of %lld vertices, %lld triangles, two data sets, %s (file %.0f MiB)\n", size, size - 2,
                    layout.c_str(), static_cast<double>(std::filesystem::file_size(file)) / 1048576);
        std::vector<Figures> ours, theirs;
        for (int r = 0; r < runs; ++r) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours_now = (turn == 0) == (r % 2 == 0);
                tev_testing::bench::warm(file);
                ::sync();
                auto f = ours_now ? tev_testing::bench::in_child([&](Figures& out) { return ours_read(dir.path(), out); })
                                  : tev_testing::bench::in_program({"/usr/bin/python3", GEOH5_BENCH_PEER, file.string(),
                                                                    kObject});
                if (!f || f->items != static_cast<double>(size)) {
                    std::fprintf(stderr, "%s read failed\n", ours_now ? "our" : "the peer's");
                    return 1;
                }
                std::printf("  %-4s read %6.3f s, user %6.3f s, sys %6.3f s, extra %5.0f MiB, peak %5.0f MiB\n",
                            ours_now ? "ours" : "h5py", f->wall, f->user, f->sys, f->extra_kib / 1024,
                            f->peak_kib / 1024);
                (ours_now ? ours : theirs).push_back(*f);
            }
        }
        std::filesystem::remove(file);
        for (const auto* side : {&ours, &theirs}) {
            const auto& other = side == &ours ? theirs : ours;
            table.push_back(fmt::format("{:>10} {:5} {:4} {:8.3f} {:7.2f}x {:8.3f} {:8.3f} {:9.0f} {:9.0f}", size,
                                        layout, side == &ours ? "ours" : "h5py", median(*side, &Figures::wall),
                                        median(*side, &Figures::wall) / median(other, &Figures::wall),
                                        median(*side, &Figures::user), median(*side, &Figures::sys),
                                        median(*side, &Figures::extra_kib) / 1024,
                                        median(*side, &Figures::peak_kib) / 1024));
        }
    }
    }
    // One small object out of a workspace of many (n / 1000 and 8n / 1000
    // objects): its read should not grow with the objects beside it.
    if (list.find("objects") != std::string::npos) {
        const auto many = dir / "many.geoh5";
        for (const long long count : {std::max(1LL, n / 1000), std::max(1LL, 8 * n / 1000)}) {
            const auto made = fmt::format("/usr/bin/python3 {} many {} {}", GEOH5_FIXTURE_SCRIPT, many.string(), count);
            if (std::system(made.c_str()) != 0) return 1;
            tev_testing::bench::flush_and_drop(many);
            const auto object = fmt::format("/GEOSCIENCE/Groups/{{g}}/Objects/{{o{}}}", count / 2);
            std::printf("one TIN of 4 vertices out of %lld objects (file %.1f MiB)\n", count,
                        static_cast<double>(std::filesystem::file_size(many)) / 1048576);
            std::vector<Figures> ours, theirs;
            for (int r = 0; r < runs; ++r) {
                for (int turn = 0; turn < 2; ++turn) {
                    const bool ours_now = (turn == 0) == (r % 2 == 0);
                    tev_testing::bench::warm(many);
                    ::sync();
                    auto f = ours_now ? tev_testing::bench::in_child([&](Figures& out) {
                        return ours_read(dir.path(), out, "many.geoh5", object);
                    })
                                      : tev_testing::bench::in_program({"/usr/bin/python3", GEOH5_BENCH_PEER,
                                                                        many.string(), object});
                    if (!f || f->items != 4) {
                        std::fprintf(stderr, "%s read failed\n", ours_now ? "our" : "the peer's");
                        return 1;
                    }
                    std::printf("  %-4s read %7.2f ms, user %6.3f s, sys %6.3f s, extra %5.1f MiB\n",
                                ours_now ? "ours" : "h5py", f->wall * 1000, f->user, f->sys, f->extra_kib / 1024);
                    (ours_now ? ours : theirs).push_back(*f);
                }
            }
            std::filesystem::remove(many);
            for (const auto* side : {&ours, &theirs}) {
                const auto& other = side == &ours ? theirs : ours;
                table.push_back(fmt::format("{:>10} {:5} {:4} {:8.4f} {:7.2f}x {:8.3f} {:8.3f} {:9.1f} {:9.0f}", count,
                                            "objs", side == &ours ? "ours" : "h5py", median(*side, &Figures::wall),
                                            median(*side, &Figures::wall) / median(other, &Figures::wall),
                                            median(*side, &Figures::user), median(*side, &Figures::sys),
                                            median(*side, &Figures::extra_kib) / 1024,
                                            median(*side, &Figures::peak_kib) / 1024));
            }
        }
    }
    std::printf("medians of %d runs each (ratio: to the other side):\n", runs);
    std::printf("%10s %5s %4s %8s %8s %8s %8s %9s %9s\n", "vertices", "layout", "side", "wall s", "ratio", "user s", "sys s",
                "extra MiB", "peak MiB");
    for (const auto& line : table) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    (void)!std::system("uptime");
    return 0;
}
