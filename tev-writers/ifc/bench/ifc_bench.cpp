// IFC files read and written at n and 8n points (a grid TIN, two triangles
// a cell), each beside its peer in the same run: our read into memory
// beside IFC++'s ReaderSTEP on the same file, our write beside a
// std::to_chars loop writing the same point and triangle lines. The reads
// also run once in a child process whose peak resident size is reported
// beside the file size (counters peak_MB and file_MB), and beside the peak
// of the same child reading a file of four points (base_MB: this program
// with both readers' libraries loaded), so that peak_MB - base_MB is what
// the read itself holds.
//
//   tev_writers_ifc_bench [--benchmark_filter=...]   (FERROX_IFC_BENCH_N sets 8n; default 1000000)

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/reader/ReaderSTEP.h>

#include "tev_parsers/ifc/parser.hpp"
#include "tev_writers/ifc.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

std::int64_t large_n() {
    const char* env = std::getenv("FERROX_IFC_BENCH_N");
    return env != nullptr ? std::atoll(env) : 1000000;
}

// The scratch folder, removed at exit whatever happens in between.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("ifc-bench-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
Scratch& scratch() {
    static Scratch s;
    return s;
}

// A side × side grid of points (side² ≈ n), two triangles per cell, at
// UTM-like coordinates.
BufferedGeometry grid(std::int64_t n) {
    const auto side = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    std::vector<Point> points;
    points.reserve(side * side);
    for (std::uint64_t i = 0; i < side; ++i) {
        for (std::uint64_t j = 0; j < side; ++j) {
            points.push_back(Point{500000.0 + 0.5 * static_cast<double>(i), 5700000.0 + 0.25 * static_cast<double>(j),
                                   100.0 + std::sin(static_cast<double>(i * j)) * 10.0});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    triangles.reserve(2 * (side - 1) * (side - 1));
    for (std::uint64_t i = 0; i + 1 < side; ++i) {
        for (std::uint64_t j = 0; j + 1 < side; ++j) {
            const std::uint64_t a = i * side + j;
            triangles.push_back({{a, a + side, a + side + 1}});
            triangles.push_back({{a, a + side + 1, a + 1}});
        }
    }
    return BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
        tev_geometry::CommonData{"grid", {}, Point{}, {}, false}, std::move(points), std::move(triangles)));
}

template <typename T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// Our single-file write; the error text, empty on success.
asio::awaitable<std::string> write_file(fs::path dir, BufferedGeometry g) {
    tev_writers::ifc::IfcWriterSettings settings;
    tev_writers::FileWriter files(dir);
    auto written = co_await tev_writers::ifc::write_single_file(std::move(settings), std::move(files), std::move(g));
    co_return written ? std::string() : written.error().full();
}

// The file of n points, written once by our writer.
const fs::path& grid_file(std::int64_t n) {
    static std::map<std::int64_t, fs::path> files;
    auto it = files.find(n);
    if (it != files.end()) return it->second;
    const fs::path dir = scratch().dir / ("read-" + std::to_string(n));
    fs::create_directories(dir);
    const std::string failed = run(write_file(dir, grid(n)));
    if (!failed.empty()) {
        std::fprintf(stderr, "ifc_bench: %s\n", failed.c_str());
        std::abort();
    }
    return files.emplace(n, dir / "grid.ifc").first->second;
}

asio::awaitable<bool> read_file(fs::path dir, std::string name) {
    const tev_parsers::ifc::IfcReadOptions options;
    auto got = co_await tev_parsers::ifc::parse_file(std::move(dir), std::move(name), options);
    co_return got.has_value() && !got->parts.empty();
}

bool read_ours(const fs::path& file) { return run(read_file(file.parent_path(), file.filename().string())); }

bool read_ifcpp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    auto model = std::make_shared<BuildingModel>();
    ReaderSTEP reader;
    reader.loadModelFromString(content, model);
    return !model->getMapIfcEntities().empty();
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// The peak resident size of one read in a fresh process of this program
// (`--peak-read=ours|ifcpp FILE`: a fork would inherit IFC++'s threads), in
// MB: the child's own high-water mark (VmHWM), which it prints. The rusage
// figure of a child would start from this process's size at the fork.
double child_peak_mb(const char* which, const fs::path& file) {
    const std::string cmd = self_path() + " --peak-read=" + which + " '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1.0;
    double kib = -1.0;
    if (std::fscanf(p, "%lf", &kib) != 1) kib = -1.0;
    if (::pclose(p) != 0) return -1.0;
    return kib / 1024.0;
}

// This process's high-water resident size in KiB.
long own_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

template <bool (*Read)(const fs::path&), const char* Which>
void BM_Read(benchmark::State& state) {
    const fs::path& file = grid_file(state.range(0));
    for (auto _ : state) {
        if (!Read(file)) state.SkipWithError("the read failed");
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
    state.counters["peak_MB"] = child_peak_mb(Which, file);
    state.counters["base_MB"] = child_peak_mb(Which, grid_file(4));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

constexpr char kOurs[] = "ours";
constexpr char kIfcpp[] = "ifcpp";
void BM_ReadOurs(benchmark::State& state) { BM_Read<read_ours, kOurs>(state); }
void BM_ReadIfcPlusPlus(benchmark::State& state) { BM_Read<read_ifcpp, kIfcpp>(state); }

void BM_WriteOurs(benchmark::State& state) {
    const BufferedGeometry g = grid(state.range(0));
    const fs::path dir = scratch().dir / ("write-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!run(write_file(dir, g)).empty()) state.SkipWithError("the write failed");
    }
    fs::remove_all(dir);
}

// The same point and triangle lines through std::to_chars alone.
void BM_WriteToChars(benchmark::State& state) {
    const BufferedGeometry g = grid(state.range(0));
    const auto& tin = *g.get_if<GeometryKind::Tin>();
    const fs::path file = scratch().dir / ("to-chars-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        std::string buf;
        char num[64];
        auto put = [&](double v) {
            auto [end, ec] = std::to_chars(num, num + sizeof num, v, std::chars_format::fixed);
            buf.append(num, end);
        };
        buf += "#25=IFCCARTESIANPOINTLIST3D((";
        for (const auto& p : tin.points.get()) {
            buf += '(';
            put(p.x - 500000.0);
            buf += ',';
            put(p.y - 5700000.0);
            buf += ',';
            put(p.z);
            buf += "),";
            if (buf.size() > 8192) {
                std::fwrite(buf.data(), 1, buf.size(), out);
                buf.clear();
            }
        }
        buf += "));\n#26=IFCTRIANGULATEDFACESET(#25,$,$,(";
        for (const auto& t : tin.primitives.get()) {
            buf += '(';
            for (int k = 0; k < 3; ++k) {
                auto [end, ec] = std::to_chars(num, num + sizeof num, t.vertices[k] + 1);
                buf.append(num, end);
                buf += k < 2 ? "," : "),";
            }
            if (buf.size() > 8192) {
                std::fwrite(buf.data(), 1, buf.size(), out);
                buf.clear();
            }
        }
        buf += "),$);\n";
        std::fwrite(buf.data(), 1, buf.size(), out);
        std::fclose(out);
    }
    fs::remove(file);
}

void sizes(benchmark::internal::Benchmark* b) {
    const std::int64_t n8 = large_n();
    b->Arg(n8 / 8)->Arg(n8)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
}

BENCHMARK(BM_ReadOurs)->Apply(sizes);
BENCHMARK(BM_ReadIfcPlusPlus)->Apply(sizes);
BENCHMARK(BM_WriteOurs)->Apply(sizes);
BENCHMARK(BM_WriteToChars)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]).starts_with("--peak-read=")) {
        const std::string_view which = std::string_view(argv[1]).substr(12);
        const bool ok = which == "ifcpp" ? read_ifcpp(argv[2]) : read_ours(argv[2]);
        std::printf("%ld\n", own_peak_kib());
        return ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
