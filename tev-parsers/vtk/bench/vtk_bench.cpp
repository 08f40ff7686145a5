// VTK files read into memory beside VTK's own readers and meshio, at n and
// 8n: image data of 1.25e6 and 1e7 cells (XML appended zlib and LZ4), a TIN
// of 2.5e5 and 2e6 triangles in every encoding (VTU appended raw, zlib and
// base64, inline base64, base64 zlib and text; legacy binary and ASCII).
//
//   tev_parsers_vtk_bench [ROUNDS [CPU]]   (default 7 rounds, the first CPU
//                                           it may run on)
//
// The program pins itself to one CPU before the first read (CPU, or the
// first of those it was allowed; `taskset -c N` chooses it from outside),
// and every child inherits the pinning. The peer writes every file into a
// temporary directory; then each file is read ROUNDS times, each round ours,
// then VTK's reader and meshio (where it reads the file). Every read is a
// process of its own, as a user's read is: ours forked from this process
// (which reads nothing itself, so no read finds what an earlier one left
// behind), each peer a fresh Python process. Each line gives the medians
// with the number of rounds, our ratio to each peer, the peak resident
// memory of each side's process and the extra memory of the read: the peak
// beyond what its process held before it. Below each line, our rounds
// (wall and system seconds), so that a slow round shows.
//
// `--alternate DIR FILE ROUNDS` does the same for one file DIR/FILE
// written by the peer's `write` (VTK's reader only), and also prints where
// our time goes (load and parse, convert; in this process):
//   taskset -c 12 tev_parsers_vtk_bench --alternate DIR tin_binary_8.vtk 7

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/bench_phase.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::size_t data_bytes(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::size_t bytes = 0;
    for (const auto& part : g.parts) {
        if (const auto* t = part.get_if<tev_geometry::GeometryKind::Tin>()) {
            bytes += t->points.size() * sizeof(tev_geometry::Point) + t->primitives.size() * sizeof(tev_geometry::Triangle);
        }
        for (const auto& p : part.metadata().properties) bytes += p.len() * 8;
    }
    return bytes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One read by a peer in a fresh Python process: its seconds and the peak
// of its process; none when it cannot read the file.
struct PeerRead {
    double seconds = 0;
    double peak_mb = 0;
    double extra_mb = 0;
};
std::optional<PeerRead> peer_once(const std::string& path, std::string_view peer) {
    const auto out = capture(std::string("/usr/bin/python3 ") + VTK_BENCH_PEER + " once " + path + " " +
                             std::string(peer) + " 2>/dev/null");
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    for (const char* key : {"seconds", "peak_MB", "extra_MB"}) {
        if (!j.contains(key) || !j.at(key).is_number()) {
            std::fprintf(stderr, "%s: the peer's answer lacks %s: %s\n", path.c_str(), key, out.c_str());
            return std::nullopt;
        }
    }
    return PeerRead{j.at("seconds").get<double>(), j.at("peak_MB").get<double>(), j.at("extra_MB").get<double>()};
}

// One read of ours in a child forked from this process, timed until the
// geometry is in hand, as the peer's read is timed until its data set is:
// neither side's release is counted. The child reports its wall and system
// seconds, the peak it adds to what it held before the read, and the size
// of what the read holds (as items).
std::optional<tev_testing::bench::Figures> ours_once(const std::string& dir, const std::string& file) {
    auto f = tev_testing::bench::in_child([&](tev_testing::bench::Figures& out) {
        tev_parsers::vtk::VtkParser parser;
        tev_testing::PeakMeter meter;
        meter.start();
        const tev_testing::bench::PhaseClock clock;
        auto g = tev_testing::run(tev_parsers::run_parser(dir, parser, file, tev_parsers::MemorySink{}));
        clock.stop(out);
        out.extra_kib = meter.extra_bytes() / 1024.0;
        if (!g) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), g.error().full().c_str());
            return 1;
        }
        out.items = static_cast<double>(data_bytes(*g));
        benchmark::DoNotOptimize(g);
        return 0;
    });
    if (!f) std::fprintf(stderr, "%s: our read failed\n", file.c_str());
    return f;
}

// Medians of `rounds` alternating reads: ours, then each peer that reads
// the file (one that fails its first read is left out).
struct Alternation {
    std::vector<tev_testing::bench::Figures> ours;
    std::vector<double> vtk;
    std::vector<double> meshio;
    double vtk_peak = 0;
    double vtk_extra = 0;
    double meshio_peak = 0;
};
std::optional<Alternation> alternate_rounds(const std::string& dir, const std::string& file, int rounds,
                                            bool with_meshio) {
    Alternation a;
    bool meshio = with_meshio;
    for (int r = 0; r < rounds; ++r) {
        const auto ours = ours_once(dir, file);
        if (!ours) return std::nullopt;
        a.ours.push_back(*ours);
        const auto v = peer_once(dir + "/" + file, "vtk");
        if (!v) {
            std::fprintf(stderr, "%s: VTK's reader failed\n", file.c_str());
            return std::nullopt;
        }
        a.vtk.push_back(v->seconds);
        a.vtk_peak = std::max(a.vtk_peak, v->peak_mb);
        a.vtk_extra = std::max(a.vtk_extra, v->extra_mb);
        if (meshio) {
            const auto m = peer_once(dir + "/" + file, "meshio");
            meshio = m.has_value();
            if (m) {
                a.meshio.push_back(m->seconds);
                a.meshio_peak = std::max(a.meshio_peak, m->peak_mb);
            }
        }
    }
    return a;
}

// Our side's figures over the rounds: the median wall time, the largest
// peak of a reading process and the largest extra (the peer's peak is its
// largest too).
struct Ours {
    double wall = 0, peak_mb = 0, extra_mb = 0, data_mb = 0;
};
Ours ours_figures(const std::vector<tev_testing::bench::Figures>& rounds) {
    Ours o;
    o.wall = tev_testing::bench::median(rounds, &tev_testing::bench::Figures::wall);
    for (const auto& f : rounds) {
        o.peak_mb = std::max(o.peak_mb, f.peak_kib / 1024.0);
        o.extra_mb = std::max(o.extra_mb, f.extra_kib / 1024.0);
        o.data_mb = f.items / 1e6;
    }
    return o;
}

void print_rounds(const std::vector<tev_testing::bench::Figures>& rounds) {
    std::printf("  ours' rounds (wall/sys s):");
    for (const auto& f : rounds) std::printf(" %.4f/%.4f", f.wall, f.sys);
    std::printf("\n");
    std::fflush(stdout);
}

int alternate(const std::string& dir, const std::string& file, int rounds) {
    const auto a = alternate_rounds(dir, file, rounds, false);
    if (!a) return 1;
    // Where our time goes: the file loaded and parsed, then converted.
    std::vector<double> load, convert;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto model = tev_parsers::vtk::read_vtk_file(dir, file);
        const auto t1 = std::chrono::steady_clock::now();
        if (!model) return 1;
        auto plan = tev_parsers::vtk::plan_read(*model);
        if (!plan) return 1;
        auto collector = tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
            tev_geometry::ParserMetadata{plan->name, plan->origin, {}},
            tev_parsers::vtk::property_targets(plan->decision.properties));
        auto converted = tev_testing::run(tev_parsers::vtk::convert_model(*model, *plan, collector));
        const auto t2 = std::chrono::steady_clock::now();
        if (!converted) return 1;
        load.push_back(std::chrono::duration<double>(t1 - t0).count());
        convert.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%s: ours load and parse %.4f s, convert %.4f s (medians)\n", file.c_str(), median(load),
                median(convert));
    const Ours o = ours_figures(a->ours);
    std::printf("%s: %d alternating rounds, medians ours %.4f s, vtk9 %.4f s, ratio %.2f; peak ours %.1f MB "
                "(its process), vtk9 %.1f MB (its Python process); extra ours %.1f MB, vtk9 %.1f MB\n",
                file.c_str(), rounds, o.wall, median(a->vtk), o.wall / median(a->vtk), o.peak_mb, a->vtk_peak,
                o.extra_mb, a->vtk_extra);
    print_rounds(a->ours);
    return 0;
}

// Every file of the benchmark at n and 8n, written by the peer.
int alternate_all(int rounds, int cpu_wanted) {
    const int cpu = tev_testing::bench::pin_to_one_cpu(cpu_wanted);
    std::printf("pinned to CPU %d (-1: not pinned), %d alternating rounds per file\n", cpu, rounds);
    std::fflush(stdout);
    (void)!std::system("uptime");
    tev_testing::TempDir dir("vtk-bench");
    for (int scale : {1, 8}) {
        const std::string cmd = std::string("/usr/bin/python3 ") + VTK_BENCH_PEER + " write " + dir.path().string() +
                                " " + std::to_string(scale);
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "the peer could not write the files\n");
            return 1;
        }
    }
    std::vector<std::string> files;
    for (const char* form : {"image_zlib", "image_lz4"}) {
        for (int scale : {1, 8}) files.push_back(std::string(form) + "_" + std::to_string(scale) + ".vti");
    }
    for (const char* form : {"tin_raw", "tin_zlib", "tin_b64appended", "tin_inline", "tin_inline_zlib", "tin_xmlascii"}) {
        for (int scale : {1, 8}) files.push_back(std::string(form) + "_" + std::to_string(scale) + ".vtu");
    }
    for (const char* form : {"tin_binary", "tin_ascii"}) {
        for (int scale : {1, 8}) files.push_back(std::string(form) + "_" + std::to_string(scale) + ".vtk");
    }
    std::printf("medians of %d rounds (seconds); ratio: ours to the peer; peak MB: each side's reading process at "
                "most; extra MB: the peak of the read beyond what its process held before it, at most, and its "
                "ratio; data MB: what our read holds\n",
                rounds);
    std::printf("%-22s %8s %8s %6s %8s %6s %8s %8s %8s %8s %8s %6s %8s\n", "file", "ours", "vtk9", "ratio", "meshio",
                "ratio", "peak", "vtk9", "meshio", "extra", "vtk9", "ratio", "data");
    int failed = 0;
    for (const auto& file : files) {
        const auto a = alternate_rounds(dir.path().string(), file, rounds, true);
        if (!a) {
            ++failed;
            continue;
        }
        const Ours o = ours_figures(a->ours);
        const double vtk = median(a->vtk);
        const double meshio = a->meshio.size() == a->ours.size() ? median(a->meshio) : 0.0;
        const double vtk_extra = a->vtk_extra;
        std::printf("%-22s %8.4f %8.4f %6.2f %8.4f %6.2f %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f %8.1f\n", file.c_str(),
                    o.wall, vtk, o.wall / vtk, meshio, meshio > 0 ? o.wall / meshio : 0.0, o.peak_mb, a->vtk_peak,
                    meshio > 0 ? a->meshio_peak : 0.0, o.extra_mb, vtk_extra,
                    vtk_extra > 0 ? o.extra_mb / vtk_extra : 0.0, o.data_mb);
        print_rounds(a->ours);
        std::fflush(stdout);
    }
    std::printf("meshio 0: it does not read the file\n");
    std::fflush(stdout);
    (void)!std::system("uptime");
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--alternate") return alternate(argv[2], argv[3], std::stoi(argv[4]));
    if (argc > 3 || (argc > 1 && std::atoi(argv[1]) < 1)) {
        std::fprintf(stderr, "usage: %s [ROUNDS [CPU]] | --alternate DIR FILE ROUNDS\n", argv[0]);
        return 2;
    }
    return alternate_all(argc > 1 ? std::atoi(argv[1]) : 7, argc > 2 ? std::atoi(argv[2]) : -1);
}
