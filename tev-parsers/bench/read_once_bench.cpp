// One read into memory through the shared entry (run_parser, as the
// format dispatch reads), timed inside this process: the figure of one
// round of bench/account_bench.py, which runs this program of two builds
// alternately, each read in a fresh process.
//
//   tev_parsers_read_once_bench READER DIR FILE [ARG]
//
// READER: vtk, resqml (ARG: the representation's UUID; "voxet:UUID" reads
// an IJK grid as a voxet), geoh5 (ARG: the object's path), ifc, gocad.
// The files are read once whole before the clock, so the read finds them
// in the page cache. Prints "SECONDS ITEMS PEAK_KIB": the read's wall
// time, the points and elements of its TINs and the values of its
// columns, and the process's peak resident size.
//
// The program uses only the readers' public entries, so that the same
// source builds against an older tree for a before-and-after comparison.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/uuid.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/ifc/mod.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_parsers/resqml/mod.hpp"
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
    warm(dir);

    using Geometry = tev_geometry::ReadableSubdividedGeometry;
    auto read = [&](const tev_parsers::Parser<tev_parsers::MemorySink>& parser) {
        return tev_testing::run(tev_parsers::run_parser(dir, parser, file, tev_parsers::MemorySink{}));
    };
    const auto t0 = std::chrono::steady_clock::now();
    tev_helper::Result<Geometry> g = tev_helper::fail("no reader");
    if (reader == "vtk") {
        g = read(tev_parsers::vtk::VtkParser{});
    } else if (reader == "resqml") {
        const bool voxet = arg.starts_with("voxet:");
        const auto id = tev_helper::parse_uuid(voxet ? arg.substr(6) : arg);
        if (!id) return usage(argv[0]);
        g = read(tev_parsers::resqml::ResqmlParser(tev_parsers::resqml::ResqmlReadOptions{voxet, *id}));
    } else if (reader == "geoh5") {
        g = read(tev_parsers::geoh5::Geoh5Parser(arg));
    } else if (reader == "ifc") {
        g = read(tev_parsers::ifc::IfcParser(tev_parsers::ifc::IfcReadOptions{}));
    } else if (reader == "gocad") {
        g = read(tev_parsers::gocad::GocadParser(tev_parsers::gocad::GocadReadOptions{}));
    } else {
        return usage(argv[0]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!g) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), g.error().full().c_str());
        return 1;
    }
    std::printf("%.6f %zu %ld\n", seconds, items_of(*g), peak_kib());
    return 0;
}
