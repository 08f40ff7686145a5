// Speed of the GOCAD text layer and mesh reader on a generated TSurf (n
// PVRTX lines with UTM coordinates and a value, 2n TRGL lines), beside a
// tokenizer that only splits lines and runs std::from_chars over the same
// text; for n and 8n vertices. Heap allocations per record are counted.
// The SGrid reader on n and 8n tiny grids, and on one grid of n and 8n
// nodes.

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
} // namespace

// The program's operator new is the read accounts' (it ends in malloc):
// allocations are counted where they reach malloc, which the link wraps.
extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __wrap_malloc(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(n);
}

namespace {

using namespace tev_parsers::gocad;

void append_number(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    out.append(buf, r.ptr);
}

// A surface on a UTM grid: easting ~500 km, northing ~5700 km, depth in m.
std::string make_tsurf(std::size_t n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    std::string s = "GOCAD TSurf 1\nHEADER {\nname:bench surface\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\n"
                    "ESIZES 1\nTFACE\n";
    s.reserve(n * 90);
    const std::size_t side = 1000;
    for (std::size_t i = 0; i < n; ++i) {
        s += "PVRTX ";
        s += std::to_string(i + 1);
        s += ' ';
        append_number(s, 512000.0 + static_cast<double>(i % side) * 25.0 + jitter(rng));
        s += ' ';
        append_number(s, 5765000.0 + static_cast<double>(i / side) * 25.0 + jitter(rng));
        s += ' ';
        append_number(s, 1200.0 + 50 * jitter(rng));
        s += ' ';
        append_number(s, 0.25 + 0.1 * jitter(rng));
        s += '\n';
    }
    for (std::size_t t = 0; t < 2 * n; ++t) {
        const std::size_t a = (t / 2) % (n - side - 1);
        const std::size_t b = a + 1;
        const std::size_t c = a + side + (t % 2);
        s += "TRGL ";
        s += std::to_string(a + 1);
        s += ' ';
        s += std::to_string(b + 1);
        s += ' ';
        s += std::to_string(c + 1);
        s += '\n';
    }
    s += "END\n";
    return s;
}

const std::string& text_of(std::size_t n) {
    static std::map<std::size_t, std::string> cache;
    auto it = cache.find(n);
    if (it == cache.end()) it = cache.emplace(n, make_tsurf(n)).first;
    return it->second;
}

// The body after the header, where the records are.
std::string_view body_of(const std::string& text) { return std::string_view(text).substr(text.find("PVRTX")); }

void BM_Tokenizer(benchmark::State& state) {
    const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
    const std::string_view body = body_of(text);
    GocadRecord record;
    std::uint64_t records = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::string_view s = body;
        const std::uint64_t before = g_allocations.load();
        while (!s.empty()) {
            std::string_view rest;
            ParseFailure f;
            if (parse_record(s, record, rest, f) != ParseStatus::Matched) break;
            benchmark::DoNotOptimize(record.position.x);
            s = rest;
            ++records;
        }
        allocations += g_allocations.load() - before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["allocs/record"] = static_cast<double>(allocations) / static_cast<double>(records);
}

// The peer: lines split at '\n', the keyword compared, every field read
// with std::from_chars; no record is built.
void BM_FromCharsTokenizer(benchmark::State& state) {
    const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
    const std::string_view body = body_of(text);
    for (auto _ : state) {
        const char* p = body.data();
        const char* end = p + body.size();
        double sum = 0;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (nl == nullptr) nl = end;
            const char* q = p;
            while (q < nl && *q != ' ') ++q;
            const bool vertex = (q - p) == 5;
            std::int64_t id = 0;
            q = std::from_chars(q + 1, nl, id).ptr;
            if (vertex) {
                for (int k = 0; k < 4; ++k) {
                    double v = 0;
                    q = std::from_chars(q + 1, nl, v).ptr;
                    sum += v;
                }
            } else {
                for (int k = 0; k < 2; ++k) {
                    q = std::from_chars(q + 1, nl, id).ptr;
                    sum += static_cast<double>(id);
                }
            }
            p = nl + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The whole in-memory read of the file: passes, batches, vertex ids,
// points, triangles and the value column.
void BM_MeshReader(benchmark::State& state) {
    const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
    const auto dir = std::filesystem::temp_directory_path() / ("gocad-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "bench.ts", std::ios::binary) << text;
    GocadParser parser(GocadReadOptions{});
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        asio::io_context io;
        const std::uint64_t before = g_allocations.load();
        auto f = asio::co_spawn(io, parser.parse(dir, "bench.ts", tev_parsers::MemorySink{}), asio::use_future);
        io.run();
        auto g = f.get();
        allocations += g_allocations.load() - before;
        if (!g) state.SkipWithError(g.error().message().c_str());
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs/record"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * 3 * state.range(0));
    std::filesystem::remove_all(dir);
}

// An SGrid of nu × nv × nw nodes in `dir`: text `name`.sg and its points,
// node flags and one single-precision value column per node.
void write_sgrid(const std::filesystem::path& dir, const std::string& name, std::uint64_t nu, std::uint64_t nv,
                 std::uint64_t nw) {
    std::ofstream(dir / (name + ".sg"), std::ios::binary)
        << "GOCAD SGrid 1\nHEADER {\nname: " << name
        << "\n}\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nZPOSITIVE Depth\nEND_ORIGINAL_COORDINATE_SYSTEM\n"
        << "AXIS_N " << nu << " " << nv << " " << nw << "\nPROP_ALIGNMENT POINTS\nPOINTS_FILE " << name
        << "__points@@\nFLAGS_FILE " << name << "__flags@@\nPROPERTY 1 \"poro\"\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
        << "PROP_FILE 1 " << name << "__poro@@\nEND\n";
    const std::uint64_t nodes = nu * nv * nw;
    auto big_endian = [](std::uint32_t v) { return __builtin_bswap32(v); };
    std::string points, flags, values;
    points.reserve(12 * nodes);
    for (std::uint64_t i = 0; i < nodes; ++i) {
        const float xyz[3] = {static_cast<float>(i % nu), static_cast<float>((i / nu) % nv), static_cast<float>(i / (nu * nv))};
        for (float f : xyz) {
            std::uint32_t w;
            std::memcpy(&w, &f, 4);
            w = big_endian(w);
            points.append(reinterpret_cast<const char*>(&w), 4);
        }
        const std::uint32_t flag = 0;
        flags.append(reinterpret_cast<const char*>(&flag), 4);
        const float v = static_cast<float>(i) * 0.25F;
        std::uint32_t w;
        std::memcpy(&w, &v, 4);
        w = big_endian(w);
        values.append(reinterpret_cast<const char*>(&w), 4);
    }
    std::ofstream(dir / (name + "__points@@"), std::ios::binary) << points;
    std::ofstream(dir / (name + "__flags@@"), std::ios::binary) << flags;
    std::ofstream(dir / (name + "__poro@@"), std::ios::binary) << values;
}

// The in-memory read of a grid: one run per file.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_one(const GocadParser& parser,
                                                                     const std::filesystem::path& dir,
                                                                     const std::string& file) {
    asio::io_context io;
    auto f = asio::co_spawn(io, parser.parse(dir, file, tev_parsers::MemorySink{}), asio::use_future);
    io.run();
    return f.get();
}

// Many tiny SGrids (2 × 2 × 2 nodes), each read on its own: the cost of a
// read that does not depend on the grid's size (buffers, opening files).
void BM_TinySGrids(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("gocad-bench-tiny-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < count; ++i) write_sgrid(dir, "g" + std::to_string(i), 2, 2, 2);
    GocadParser parser(GocadReadOptions{});
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            auto g = read_one(parser, dir, "g" + std::to_string(i) + ".sg");
            if (!g) state.SkipWithError(g.error().message().c_str());
            benchmark::DoNotOptimize(g);
        }
    }
    state.counters["grids/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}

// One SGrid of 100 × 100 × n/10 000 nodes: the large case the buffers are
// bounded for.
void BM_LargeSGrid(benchmark::State& state) {
    const auto nodes = static_cast<std::uint64_t>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("gocad-bench-large-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_sgrid(dir, "big", 100, 100, nodes / 10000);
    GocadParser parser(GocadReadOptions{});
    for (auto _ : state) {
        auto g = read_one(parser, dir, "big.sg");
        if (!g) state.SkipWithError(g.error().message().c_str());
        benchmark::DoNotOptimize(g);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_TinySGrids)->Arg(200)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSGrid)->Arg(500000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenizer)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCharsTokenizer)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshReader)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
