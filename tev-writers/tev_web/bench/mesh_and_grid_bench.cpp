// A TIN of n and 8n triangles and a structured grid of n and 8n cells with
// two Float64 cell columns, exported for the web viewer, beside writing the
// same output bytes raw through the same output-file set (the peer: the
// files one export gives, each written in 64 KiB blocks). Each iteration
// writes into a fresh folder.
//
// Memory: `peak_rss_mb` is the process's peak resident size and `input_mb`
// the input's own bytes; run one case per process (--benchmark_filter) to
// read a case's peak on its own.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tev_geometry/s_grid_ops.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/single.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_writers::file_writer::FileWriter;

constexpr std::int64_t kN = 1'250'000;

// Linux gives ru_maxrss in KiB, so one division by 1024 yields MiB. The value is a high-water mark
// and does not fall when memory is freed.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A rolling square of side s points: 2 (s − 1)² triangles.
BufferedGeometry make_tin(std::size_t triangles) {
    // Finds the smallest side that reaches the asked count, so the mesh may be slightly larger:
    // 1,250,000 triangles give s = 792, which makes 1,251,362.
    std::size_t s = 2;
    while (2 * (s - 1) * (s - 1) < triangles) ++s;
    std::vector<Point> points;
    points.reserve(s * s);
    for (std::size_t y = 0; y < s; ++y) {
        for (std::size_t x = 0; x < s; ++x) {
            points.push_back({static_cast<double>(x), static_cast<double>(y),
                              10.0 * std::sin(static_cast<double>(x) / 150.0) * std::cos(static_cast<double>(y) / 90.0)});
        }
    }
    std::vector<tev_geometry::Triangle> tris;
    tris.reserve(2 * (s - 1) * (s - 1));
    for (std::uint64_t y = 0; y + 1 < s; ++y) {
        for (std::uint64_t x = 0; x + 1 < s; ++x) {
            // Node a is the square's corner at (x, y), a + 1 its neighbour along x and a + s the
            // one in the next row. Both triangles run counterclockwise seen from above and share
            // the edge from a + 1 to a + s. The loops stop one short of s so that these indices
            // stay inside the point list.
            const std::uint64_t a = y * s + x;
            tris.push_back({{a, a + 1, a + s}});
            tris.push_back({{a + 1, a + s + 1, a + s}});
        }
    }
    return BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
        tev_geometry::CommonData{"tin", {}, {}, {}, false}, std::move(points), std::move(tris)));
}

// A box grid of about `cells` cells, border flags on its outer nodes, and
// two Float64 cell columns.
BufferedGeometry make_sgrid(std::size_t cells) {
    namespace nf = tev_geometry::node_flag;
    // Smallest cube that holds the asked cells: 1,250,000 gives c = 108, so 1,259,712 cells and
    // 109³ nodes.
    std::int64_t c = 1;
    while (static_cast<std::size_t>(c * c * c) < cells) ++c;
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>((c + 1) * (c + 1) * (c + 1)));
    for (std::int64_t z = 0; z <= c; ++z) {
        for (std::int64_t y = 0; y <= c; ++y) {
            for (std::int64_t x = 0; x <= c; ++x) {
                // Nodes run x fastest, then y, then z. The height is c - z, so layer 0 lies on
                // top.
                points.push_back({static_cast<double>(x), static_cast<double>(y), static_cast<double>(c - z)});
            }
        }
    }
    const auto n = static_cast<std::size_t>(c * c * c);
    tev_geometry::PropertyList props;
    for (const char* name : {"poro", "perm"}) {
        auto raw = tev_geometry::RawProperty::new_f64(name);
        std::vector<std::optional<double>> rows(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Rows 0, 13, 26 and so on stay empty, so the export also meets missing values; row
            // 1005, for instance, holds 0.05.
            if (i % 13 != 0) rows[i] = static_cast<double>(i % 1000) * 0.01;
        }
        (void)raw.push_rows<double>(rows);
        props.push_back(tev_geometry::Property::primitive(std::move(raw)));
    }
    // The extent counts nodes, c + 1 along each axis, while the columns have c³ rows; Cell
    // alignment is what makes those two sizes agree.
    auto grid = tev_geometry::BufferedSGrid::create(tev_geometry::CommonData{"grid", std::move(props), {}, {}, false},
                                                    {{0, 0, 0}, {c + 1, c + 1, c + 1}}, std::move(points),
                                                    std::nullopt, true, {}, {},
                                                    tev_geometry::GridPropertyAlignment::Cell);
    // Flags are appended one node at a time, so these loops must keep the x, y, z order in which
    // the points were pushed. A corner node collects three flags, an inner node none but still
    // pushes its zero word.
    for (std::int64_t z = 0; z <= c; ++z) {
        for (std::int64_t y = 0; y <= c; ++y) {
            for (std::int64_t x = 0; x <= c; ++x) {
                std::uint32_t word = 0;
                if (x == 0 || x == c) word |= nf::ON_U_BORDER;
                if (y == 0 || y == c) word |= nf::ON_V_BORDER;
                if (z == 0 || z == c) word |= nf::ON_W_BORDER;
                // Splits the word with its most significant byte first, whatever the machine's own
                // byte order: 0x00000102 becomes 0, 0, 1, 2.
                const std::array<std::uint8_t, 4> bytes{
                    static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                (void)tev_geometry::buffered_geometry::s_grid::push_node_flags(*grid, bytes);
            }
        }
    }
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
}

// Estimates the size from element counts: 24 bytes for a point's three doubles and 24 for a
// triangle's three 64-bit indices. The smaller TIN has 627,264 points and 1,251,362 triangles,
// about 43 MiB. Any other geometry kind gives 0.
double input_mb(const BufferedGeometry& g) {
    double bytes = 0;
    if (const auto* t = g.get_if<GeometryKind::Tin>()) {
        bytes = 24.0 * static_cast<double>(t->points.size()) + 24.0 * static_cast<double>(t->primitives.size());
    } else if (const auto* s = g.get_if<GeometryKind::SGrid>()) {
        bytes = 28.0 * static_cast<double>(s->points.size());  // points and node flags
        for (const auto& p : s->metadata.properties) bytes += 8.125 * static_cast<double>(p.len());
    }
    return bytes / (1024.0 * 1024.0);
}

// The files one export gives, by name and size.
std::vector<std::pair<std::string, std::uintmax_t>> export_sizes(const BufferedGeometry& g) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    // The files must be closed before their sizes are read, or output still buffered would be
    // missing from them. A failed export or close gives an empty list.
    if (!tev_writers::tev_web::write_single_geometry(files, g, {}) || !files.close_files()) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // stem drops the extension, and raw_case gives each name "bin" instead, so the bytes of a
        // JSON file are written to a .bin file there.
        out.emplace_back(e.path().stem().string(), e.file_size());
    }
    return out;
}

// Builds an input on first request and returns a reference that stays valid, since adding to a
// std::map does not move its other entries. Inputs live until the process ends, so every earlier
// case counts towards a later case's memory.
const BufferedGeometry& input(bool grid, std::size_t n) {
    // One input per case, kept between the export and its peer.
    static std::map<std::pair<bool, std::size_t>, BufferedGeometry> made;
    // Looked up first because the arguments of emplace are evaluated even when the key exists,
    // which would build the whole mesh again.
    auto at = made.find({grid, n});
    if (at == made.end()) at = made.emplace(std::pair(grid, n), grid ? make_sgrid(n) : make_tin(n)).first;
    return at->second;
}

void export_case(benchmark::State& state, bool grid) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Fetched ahead of the loop, so building the input is not timed. Creating and dropping the
    // folder and the file set happens inside the loop and is.
    const auto& g = input(grid, n);
    for (auto _ : state) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto written = tev_writers::tev_web::write_single_geometry(files, g, {});
        if (!written || !files.close_files()) state.SkipWithError("export failed");
    }
    state.counters["input_mb"] = input_mb(g);
    state.counters["peak_rss_mb"] = peak_rss_mb();
    // Counts the asked n, not the slightly larger number of cells or triangles really built, so
    // that the export and its peer use the same base.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void raw_case(benchmark::State& state, bool grid) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Runs one untimed export to learn the sizes, so the peer depends on the exporter working for
    // this input.
    const auto sizes = export_sizes(input(grid, n));
    const std::string block(65536, '\x01');
    std::uintmax_t total = 0;
    for (const auto& [name, size] : sizes) total += size;
    for (auto _ : state) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        for (const auto& [name, size] : sizes) {
            auto f = files.file_for_single_extension(name, "bin");
            if (!f) state.SkipWithError("open failed");
            // The last block is cut to what is left: 100,000 bytes go out as 65,536 and then
            // 34,464. An empty file is opened but gets no write.
            for (std::uintmax_t left = size; left > 0;) {
                const std::size_t take = std::min<std::uintmax_t>(left, block.size());
                if (!f->stream->write(std::string_view(block.data(), take))) state.SkipWithError("write failed");
                left -= take;
            }
        }
        if (!files.close_files()) state.SkipWithError("close failed");
    }
    state.counters["output_mb"] = static_cast<double>(total) / (1024.0 * 1024.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_WebTin(benchmark::State& state) { export_case(state, false); }
void BM_RawTinBytes(benchmark::State& state) { raw_case(state, false); }
void BM_WebSGrid(benchmark::State& state) { export_case(state, true); }
void BM_RawSGridBytes(benchmark::State& state) { raw_case(state, true); }

// The two sizes, 1,250,000 and 10,000,000, show how time grows with the input. Iterations(2) fixes
// the repeat count, which the library would otherwise choose by elapsed time.
BENCHMARK(BM_WebTin)->Arg(kN)->Arg(8 * kN)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawTinBytes)->Arg(kN)->Arg(8 * kN)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WebSGrid)->Arg(kN)->Arg(8 * kN)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawSGridBytes)->Arg(kN)->Arg(8 * kN)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
