// Section drawings of n and 8n elements beside a bare std::to_chars loop
// that emits the same elements: the projection writer drawing a TIN of n
// triangles from above (fonts, layout and sorting included), and the
// intersection writer cutting a strip of triangles into a line of about n
// segments, and the drawing of a line of n segments alone (the cut is the
// sections' work, not the drawing's). Each case reports the SVG's size (`svg_MB`) and the peak memory
// the write adds to the input (`peak_MB`, measured in a process of its own
// run from this program with `--peak KIND N`).
//
//   tev_writers_svg_bench [--benchmark_filter=...]

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tev_testing/temp_dir.hpp"
#include "tev_intersection_drawing/section_drawing.hpp"
#include "tev_writers/svg/draw.hpp"
#include "tev_writers/svg/writers.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::Point;
using tev_geometry::Triangle;
namespace svg = tev_writers::svg;

// Absolute path of this program, which peak_mb uses to start it again. main sets it before any
// benchmark can run.
std::string self_path;

// A surface of about n triangles over a square, heights rising in waves.
BufferedGeometry surface(std::size_t n) {
    // Grid points per edge: side - 1 cells each way hold 2 * (side - 1)^2 triangles, which is at
    // least n. For n = 125000 the root is 250, side is 251 and the 250 * 250 cells give n exactly.
    // For n = 1000000 side is 709 and the loops below stop at n, short of the 1002528 that would
    // fit.
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(n) / 2))) + 1;
    std::vector<Point> points;
    points.reserve(side * side);
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i)
            points.push_back({double(i), double(j), std::sin(double(i) * 0.1) * 10 + std::cos(double(j) * 0.07) * 5});
    std::vector<Triangle> triangles;
    triangles.reserve(n);
    for (std::size_t j = 0; j + 1 < side && triangles.size() < n; ++j)
        for (std::size_t i = 0; i + 1 < side && triangles.size() < n; ++i) {
            // The corners of one cell: a and b on row j, c and d behind them on row j + 1. Both
            // triangles share the diagonal from a to d and run counter-clockwise seen from above.
            const std::uint64_t a = j * side + i, b = a + 1, c = a + side, d = c + 1;
            triangles.push_back({{a, b, d}});
            // An odd n ends with half a cell.
            if (triangles.size() < n) triangles.push_back({{a, d, c}});
        }
    tev_geometry::CommonData m;
    m.name = "surface";
    return BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(m), std::move(points), std::move(triangles)));
}

// A strip along x, two triangles per unit, that the section y = 0 cuts into
// about n segments.
BufferedGeometry strip(std::size_t n) {
    // Two triangles per cell, so n = 125000 gives 62501 cells and 125002 segments. The strip ends
    // at x = n / 2 + 1, and intersection_writer repeats that length for its position line; change
    // both together.
    const std::size_t cells = n / 2 + 1;
    std::vector<Point> points;
    points.reserve(2 * (cells + 1));
    for (std::size_t i = 0; i <= cells; ++i) {
        const double z = std::sin(double(i) * 0.05) * 50;
        points.push_back({double(i), -1.0, z});
        points.push_back({double(i), 1.0, z + 1});
    }
    std::vector<Triangle> triangles;
    triangles.reserve(2 * cells);
    for (std::uint64_t i = 0; i < cells; ++i) {
        // Points 2i and 2i + 1 are the y = -1 and y = 1 ends at x = i. Each triangle therefore has
        // corners on both sides of y = 0 and none on it, so the section crosses every one in a
        // proper segment.
        triangles.push_back({{2 * i, 2 * i + 2, 2 * i + 3}});
        triangles.push_back({{2 * i, 2 * i + 3, 2 * i + 1}});
    }
    tev_geometry::CommonData m;
    m.name = "strip";
    return BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(m), std::move(points), std::move(triangles)));
}

svg::SvgProjectionWriter projection_writer() {
    svg::SvgProjectionWriter w;
    w.drawing.size = svg::AutomaticRatio{2000, 1.0};
    w.drawing.draw_legend = true;
    return w;
}

svg::SvgIntersectionWriter intersection_writer(std::size_t n) {
    svg::SvgIntersectionWriter w;
    // The strip is far longer than it is high, so the heights are stretched 20 times. By the rules
    // of height_ends and automatic_canvas the axis runs from -100 to 100, and at n = 125000 the
    // plot height is 20 * 200 / 62501, about 0.064 of the plot width; without stretching it would
    // be about 0.0032.
    w.drawing.size = svg::AutomaticRatio{2000, 20.0};
    w.drawing.draw_legend = true;
    // The points are given because the strip is a bare TIN, with no profile part to detect a
    // position line in. They follow y = 0 over the strip's whole length.
    w.position_line = svg::Explicit{{{0, 0}, {double(n / 2 + 1), 0}}};
    return w;
}

// Writes one drawing; the SVG's size in bytes.
std::uintmax_t write_once(bool projection, std::size_t n, BufferedGeometry g, const std::filesystem::path& dir) {
    auto r = projection ? svg::write_projection(projection_writer(), tev_writers::FileWriter(dir), std::move(g))
                        : svg::write_intersection(intersection_writer(n), tev_writers::FileWriter(dir), std::move(g));
    if (!r) {
        std::fprintf(stderr, "write failed: %s\n", r.error().full().c_str());
        std::exit(1);
    }
    return std::filesystem::file_size(dir / r->written_files().front());
}

// Finds the line that starts with `field` and parses the number after it; strtol skips the padding
// and stops at the unit. The field must include its colon, as in "VmRSS:". The result is 0 when no
// line matches.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0) return std::strtol(line.c_str() + len, nullptr, 10);
    return 0;
}

// The peak the write adds, measured in a fresh process.
double peak_mb(const char* kind, std::size_t n) {
    const std::string cmd = self_path + " --peak " + kind + " " + std::to_string(n);
    FILE* p = ::popen(cmd.c_str(), "r");
    double mb = -1;
    if (p == nullptr || std::fscanf(p, "%lf", &mb) != 1) mb = -1;
    if (p) ::pclose(p);
    return mb;
}

void SvgProjectionTriangles(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tev_testing::TempDir dir("ferrox-svg-bench");
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        // Building the input and emptying the directory stay outside the timing. Both are repeated
        // per iteration because write_once consumes the geometry and leaves its file behind.
        state.PauseTiming();
        auto g = surface(n);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        state.ResumeTiming();
        bytes = write_once(true, n, std::move(g), dir.path());
    }
    state.counters["svg_MB"] = double(bytes) / 1e6;
    // Runs after the timing loop, so the child's work isn't part of the measured time.
    state.counters["peak_MB"] = peak_mb("projection", n);
}

void SvgIntersectionLines(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tev_testing::TempDir dir("ferrox-svg-bench");
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto g = strip(n);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        state.ResumeTiming();
        bytes = write_once(false, n, std::move(g), dir.path());
    }
    state.counters["svg_MB"] = double(bytes) / 1e6;
    state.counters["peak_MB"] = peak_mb("intersection", n);
}

// The drawing alone (no cut): one polyline of n segments along the line,
// in the standard configuration, written out.
void DrawSectionLines(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    namespace d = tev_intersection_drawing;
    tev_testing::TempDir dir("ferrox-svg-bench");
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Rebuilt for each iteration, since draw_section is given the items by move. The
        // feature_id of the item and of its style must agree, here 1, to pair the line with its
        // style.
        std::vector<d::SectionItem> items(1);
        items[0].kind = d::SectionKind::Lines;
        items[0].feature_id = 1;
        std::vector<Point> line(n + 1);
        for (std::size_t i = 0; i <= n; ++i) line[i] = {double(i), 0.0, std::sin(double(i) * 0.05) * 50};
        items[0].pieces = d::SectionPieces::single(std::move(line));
        std::vector<d::FeatureStyle> styles(1);
        styles[0].feature_id = 1;
        styles[0].name = "strip";
        const std::vector<d::Point2> position{{0, 0}, {double(n), 0}};
        state.ResumeTiming();
        // The configuration is part of the timed work, as are the drawing and the file write.
        auto config = svg::drawing_config(svg::SvgDrawingSettings{}, "strip", std::nullopt, std::nullopt);
        auto text = d::draw_section(2000, 1500, position, std::move(items), styles, config);
        if (!text) {
            state.SkipWithError(text.error().full().c_str());
            return;
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // still inside the timing.
        std::ofstream(dir.path() / "strip.svg", std::ios::binary).write(text->data(), std::streamsize(text->size()));
        bytes = text->size();
    }
    state.counters["svg_MB"] = double(bytes) / 1e6;
}

template <typename T>
void put(std::string& out, T v) {
    // The callers pass int, which takes at most 11 characters with its sign, so the conversion
    // always fits.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// The peer: the same elements (a filled triangle and its outline each) from
// pixel corners, written with nothing but appends and std::to_chars.
void ToCharsTriangles(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<int> corners(6 * n);
    // Six numbers per triangle, x and y of each corner, scattered over 0 to 1999 but the same in
    // every run. The first triangle is 0,1919 1838,1757 1676,1595. The product is reduced while
    // still a size_t, because for large n it exceeds an int.
    for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = int(i * 7919 % 2000);
    tev_testing::TempDir dir("ferrox-svg-bench");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2000\" height=\"2000\">\n";
        for (std::size_t t = 0; t < n; ++t) {
            const int* c = &corners[6 * t];
            out += "<polygon fill-opacity=\"0.5\" fill=\"#CCCCCC\" points=\"";
            for (int k = 0; k < 3; ++k) {
                if (k) out += ' ';
                put(out, c[2 * k]);
                out += ',';
                put(out, c[2 * k + 1]);
            }
            out += "\"/>\n<polyline fill=\"none\" stroke-opacity=\"1\" stroke=\"#CCCCCC\" stroke-width=\"1\" points=\"";
            // A polyline doesn't close itself as a polygon does, so a fourth point repeats the
            // first: k % 3 runs 0, 1, 2, 0.
            for (int k = 0; k < 4; ++k) {
                if (k) out += ' ';
                put(out, c[2 * (k % 3)]);
                out += ',';
                put(out, c[2 * (k % 3) + 1]);
            }
            out += "\"/>\n";
        }
        out += "</svg>\n";
        std::ofstream(dir.path() / "peer.svg", std::ios::binary).write(out.data(), std::streamsize(out.size()));
        bytes = out.size();
    }
    state.counters["svg_MB"] = double(bytes) / 1e6;
}

void ToCharsLines(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<int> points(2 * (n + 1));
    // One x and y pair per point, and n + 1 points for n segments.
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = int(i * 7919 % 2000);
    tev_testing::TempDir dir("ferrox-svg-bench");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2000\" height=\"2000\">\n";
        out += "<polyline fill=\"none\" stroke-opacity=\"1\" stroke=\"#CCCCCC\" stroke-width=\"1\" points=\"";
        for (std::size_t k = 0; k <= n; ++k) {
            if (k) out += ' ';
            put(out, points[2 * k]);
            out += ',';
            put(out, points[2 * k + 1]);
        }
        out += "\"/>\n</svg>\n";
        std::ofstream(dir.path() / "peer.svg", std::ios::binary).write(out.data(), std::streamsize(out.size()));
        bytes = out.size();
    }
    state.counters["svg_MB"] = double(bytes) / 1e6;
}

void sizes(benchmark::internal::Benchmark* b) {
    // One iteration is enough for inputs this large and keeps the library from repeating them to
    // fill its minimum time. Real time also counts waiting on the disk, which CPU time would leave
    // out.
    b->Arg(125000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(SvgProjectionTriangles)->Apply(sizes);
BENCHMARK(ToCharsTriangles)->Apply(sizes);
BENCHMARK(SvgIntersectionLines)->Apply(sizes);
BENCHMARK(DrawSectionLines)->Apply(sizes);
BENCHMARK(ToCharsLines)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    // Resolved through /proc, so it holds whatever directory or relative path the program was
    // started from.
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    // Handled before the benchmark library sees the arguments. The branch returns without running
    // benchmarks, so a child never starts children of its own.
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) {
        const bool projection = std::strcmp(argv[2], "projection") == 0;
        const std::size_t n = std::strtoull(argv[3], nullptr, 10);
        auto g = projection ? surface(n) : strip(n);
        // Read once the input exists, so the input counts as baseline and not as the write's cost.
        // VmHWM is the highest resident size of the whole process, which is why each measurement
        // needs a new one: earlier cases would show in it. A rise of 51200 KiB prints 50.0.
        const long before = status_kib("VmRSS:");
        tev_testing::TempDir dir("ferrox-svg-bench");
        write_once(projection, n, std::move(g), dir.path());
        std::printf("%.1f\n", double(status_kib("VmHWM:") - before) / 1024.0);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
