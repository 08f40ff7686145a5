// RESQML packages of structured grids (n and 8n cells) and TINs (n and 8n
// triangles) written from memory, beside h5py writing the same arrays in
// bulk (run as a child, same machine, same run): seconds of each, their
// ratio, the package's and the array file's sizes, and the peak resident
// size of this process after each write.
//
//   tev_writers_resqml_bench [grid cells] [tin triangles]   (defaults 1250000, 125000)

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/resqml/resqml.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

// A cube of about `cells` cells with one Float64 cell column and live flags.
tev_geometry::BufferedGeometry sgrid(std::uint64_t cells, std::uint64_t& side) {
    // The edge is the rounded cube root, so the real cell count differs a little from the one
    // asked for: 1250000 gives 108 and 1259712 cells, 10000000 gives 215 and 9938375. The edge
    // goes back through `side` because the caller needs it for the peer's arguments and for the
    // printed count.
    side = static_cast<std::uint64_t>(std::llround(std::cbrt(static_cast<double>(cells))));
    const std::uint64_t nodes = (side + 1) * (side + 1) * (side + 1);
    std::vector<tev_geometry::Point> points;
    points.reserve(nodes);
    // The first axis runs fastest, so node (i, j, k) sits at i + (side + 1) * (j + (side + 1) *
    // k).
    for (std::uint64_t k = 0; k <= side; ++k) {
        for (std::uint64_t j = 0; j <= side; ++j) {
            for (std::uint64_t i = 0; i <= side; ++i) points.push_back({double(i) * 10, double(j) * 10, -double(k)});
        }
    }
    auto porosity = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "porosity");
    // One value per cell, side cubed in all, fewer than the nodes; this is why the grid below is
    // given cell alignment.
    for (std::uint64_t c = 0; c < side * side * side; ++c) {
        (void)porosity.push_value(PropertyValue::of<PropertyType::Float64>(double(c % 1000) * 1e-3));
    }
    tev_geometry::CommonData meta;
    meta.name = "grid";
    meta.properties.push_back(tev_geometry::Property::primitive(std::move(porosity)));
    auto flags = tev_geometry::BufferedNodeFlags::from_outside(4, std::vector<std::uint8_t>(nodes * 4, 0), nodes);
    // The bounds count nodes, not cells: 108 cells along an edge make n = 109, and n cubed equals
    // the number of points pushed above.
    const auto n = static_cast<std::int64_t>(side + 1);
    auto grid = tev_geometry::BufferedSGrid::from_outside(std::move(meta), tev_geometry::GridBound{{0, 0, 0}, {n, n, n}},
                                                          std::move(points), std::nullopt, std::move(*flags), {}, {},
                                                          tev_geometry::GridPropertyAlignment::Cell);
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SGrid>(std::move(*grid));
}

// A strip of `triangles` triangles with one Float64 node column.
tev_geometry::BufferedGeometry tin(std::uint64_t triangles) {
    // Each triangle after the first shares two nodes with its neighbour and adds one, so the last
    // triangle, triangles - 1, ends at node triangles + 1, the last one.
    const std::uint64_t nodes = triangles + 2;
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> tris;
    points.reserve(nodes);
    tris.reserve(triangles);
    auto z = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "z");
    for (std::uint64_t i = 0; i < nodes; ++i) {
        // The integer division and remainder lay the nodes out as a zigzag: nodes 0 to 3 fall at
        // (0, 0), (0, 1), (1, 0) and (1, 1) in plan.
        points.push_back({double(i / 2), double(i % 2), double(i) * 1e-3});
        (void)z.push_value(PropertyValue::of<PropertyType::Float64>(double(i) * 0.5));
    }
    for (std::uint64_t i = 0; i < triangles; ++i) tris.push_back({{i, i + 1, i + 2}});
    tev_geometry::CommonData meta;
    meta.name = "tin";
    meta.properties.push_back(tev_geometry::Property::vertex(std::move(z)));
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(meta), std::move(points), std::move(tris)));
}

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // On Linux this is in KiB and is the high-water mark of the whole process life. It never
    // falls, so a row's peak is at least that of the rows before it. The peer runs as a child and
    // isn't counted.
    return u.ru_maxrss;
}

double peer_seconds(const std::string& args) {
    const std::string command = fmt::format("/usr/bin/python3 {} {}", RESQML_BENCH_PEER, args);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return NAN;
    char buf[128] = {};
    // Only the first line of the peer's output is used, and strtod takes the number it starts
    // with. With no output the result is NAN, which prints as such and lets the run go on.
    const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
    pclose(pipe);
    return got ? std::strtod(buf, nullptr) : NAN;
}

std::uintmax_t size_of(const fs::path& p) {
    // With the error_code overload a missing file shows as 0 bytes in the table instead of
    // throwing.
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    return ec ? 0 : s;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t cells = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1250000;
    const std::uint64_t triangles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 125000;
    std::printf("%-6s %10s %10s %10s %7s %12s %12s %10s\n", "kind", "elements", "ours s", "h5py s", "ratio", "epc bytes",
                "h5 bytes", "peak KiB");
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t scale = round == 0 ? 1 : 8;
        for (const bool grid : {true, false}) {
            tev_testing::TempDir dir("resqml-bench");
            std::uint64_t side = 0;
            const std::uint64_t count = grid ? cells * scale : triangles * scale;
            auto geometry = grid ? sgrid(count, side) : tin(count);
            tev_writers::resqml::ResqmlWriter writer;
            // The clock starts once the geometry is built, so only the write is timed; the peak
            // still includes the geometry, which is held in memory.
            const auto start = std::chrono::steady_clock::now();
            auto files = tev_testing::run(writer.write(tev_writers::file_writer::FileWriter(dir.path()), std::move(geometry)));
            const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!files) {
                std::fprintf(stderr, "write failed: %s\n", files.error().full().c_str());
                return 1;
            }
            const std::string name = grid ? "grid" : "tin";
            // The peer starts after our write has ended, so the two don't compete for the machine.
            // It gets the edge for a grid but the triangle count for a TIN.
            const double peer = peer_seconds(grid ? fmt::format("'{}' grid {}", (dir.path() / "peer.h5").string(), side)
                                                  : fmt::format("'{}' tin {}", (dir.path() / "peer.h5").string(), count));
            std::printf("%-6s %10llu %10.3f %10.3f %7.2f %12ju %12ju %10ld\n", name.c_str(),
                        static_cast<unsigned long long>(grid ? side * side * side : count), ours, peer, ours / peer,
                        size_of(dir.path() / (name + ".epc")), size_of(dir.path() / (name + ".h5")), peak_kib());
        }
    }
    return 0;
}
