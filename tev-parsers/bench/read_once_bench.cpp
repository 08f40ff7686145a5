// One read into memory through the shared entry (run_parser, as the
// format dispatch reads), timed inside this process: the figure of one
// round of bench/account_bench.py, which runs this program of two builds
// alternately, each read in a fresh process.
//
//   [FERROX_BENCH_READS=K] tev_parsers_read_once_bench READER DIR FILE [ARG]
//
// READER: vtk, resqml (ARG: the representation's UUID; "voxet:UUID" reads
// an IJK grid as a voxet), geoh5 (ARG: the object's path), ifc, gocad.
// The files are read once whole before the clock, so the read finds them
// in the page cache. Reads K times (default 1) and prints "SECONDS ITEMS
// PEAK_KIB CPU_SECONDS": the least wall time of a read, the points and
// elements of its TINs and the values of its columns, the process's peak
// resident size and the least user and system time of a read.
//
// The program uses only the readers' public entries, so that the same
// source builds against an older tree for a before-and-after comparison.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "tev_helper/uuid.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/run.hpp"

namespace {

namespace fs = std::filesystem;

// Every regular file of the folder read once, so that the timed read
// finds them in the page cache (the side files too).
void warm(const fs::path& dir) {
    std::vector<char> buf(std::size_t{1} << 20U);
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    }
}

// What the read holds: the points and elements of every part, the samples
// of a grid, the values of every column.
std::size_t items_of(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::size_t n = 0;
    for (const auto& part : g.parts) {
        if (const auto* t = part.get_if<tev_geometry::GeometryKind::Tin>()) {
            n += t->points.size() + t->primitives.size();
        }
        for (const auto& p : part.metadata().properties) n += p.len();
    }
    return n;
}

// The peak resident size of this process in KiB (VmHWM: since the exec,
// where getrusage's maximum also counts the process that started it).
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// The user and system time of this process so far.
double cpu_seconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(self.ru_utime) + seconds(self.ru_stime);
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s vtk|resqml|geoh5|ifc|gocad DIR FILE [ARG]\n", self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage(argv[0]);
    const std::string_view reader = argv[1];
    const fs::path dir = argv[2];
    const std::string file = argv[3];
    const std::string arg = argc > 4 ? argv[4] : "";
    const char* reads_env = std::getenv("FERROX_BENCH_READS");
    const int reads = reads_env != nullptr ? std::max(1, std::atoi(reads_env)) : 1;
    warm(dir);

    using Geometry = tev_geometry::ReadableSubdividedGeometry;
    auto read = [&](const tev_parsers::Parser<tev_parsers::MemorySink>& parser) {
        return tev_testing::run(tev_parsers::run_parser(dir, parser, file, tev_parsers::MemorySink{}));
    };
    auto read_any = [&]() -> tev_helper::Result<Geometry> {
        if (reader == "vtk") return read(tev_parsers::vtk::VtkParser{});
        if (reader == "resqml") {
            const bool voxet = arg.starts_with("voxet:");
            auto id = tev_helper::parse_uuid(voxet ? arg.substr(6) : arg);
            if (!id) return std::unexpected(std::move(id).error());
            return read(tev_parsers::resqml::ResqmlParser(tev_parsers::resqml::ResqmlReadOptions{voxet, *id}));
        }
        if (reader == "geoh5") return read(tev_parsers::geoh5::Geoh5Parser(arg));
        if (reader == "ifc") return read(tev_parsers::ifc::IfcParser(tev_parsers::ifc::IfcReadOptions{}));
        if (reader == "gocad") return read(tev_parsers::gocad::GocadParser(tev_parsers::gocad::GocadReadOptions{}));
        return tev_helper::fail("no such reader");
    };
    if (reader != "vtk" && reader != "resqml" && reader != "geoh5" && reader != "ifc" && reader != "gocad") {
        return usage(argv[0]);
    }
    // The least of `reads` reads, in wall and in CPU time each: a read
    // that another process on the CPU held up counts no more than one
    // that ran alone.
    double wall = 1e300;
    double cpu = 1e300;
    std::size_t items = 0;
    for (int r = 0; r < reads; ++r) {
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto g = read_any();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double used = cpu_seconds() - cpu0;
        if (!g) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), g.error().full().c_str());
            return 1;
        }
        items = items_of(*g);
        wall = std::min(wall, seconds);
        cpu = std::min(cpu, used);
    }
    std::printf("%.6f %zu %ld %.6f\n", wall, items, peak_kib(), cpu);
    return 0;
}
