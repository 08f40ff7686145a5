// Mesh files read and written, n and 8n triangles, each beside its peer in
// the same run: STL binary and ASCII reads beside vtkSTLReader and
// numpy-stl, OBJ reads beside tinyobjloader, STL writes beside numpy-stl's
// save, OBJ writes beside a std::to_chars loop writing the same lines.
// Python peers report the time of the operation alone (manual time). The
// OBJ read also reports the peak resident memory of one read in a fresh
// process of its own (`peak_MB`) beside the file's size (`file_MB`).
//
//   tev_writers_mesh_bench [--benchmark_filter=...]   (FERROX_MESH_BENCH_N sets n; default 1250000;
//                                                     FERROX_MESH_BENCH_REPETITIONS the repetitions of
//                                                     each case, default 5, whose medians are reported)
//
// Pin it (`taskset -c N`) and interleave ours and the peers
// (`--benchmark_enable_random_interleaving=true`) for figures that compare.

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <tiny_obj_loader.h>

#include "tev_parsers/obj/parser.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_writers/obj.hpp"
#include "tev_writers/stl.hpp"
#include "tev_testing/height_field.hpp"

namespace {

namespace fs = std::filesystem;

std::int64_t base_n() {
    const char* env = std::getenv("FERROX_MESH_BENCH_N");
    return env != nullptr ? std::atoll(env) : 1250000;
}

// Repetitions of every case; the report gives their median.
int repetitions() {
    const char* env = std::getenv("FERROX_MESH_BENCH_REPETITIONS");
    const int n = env != nullptr ? std::atoi(env) : 5;
    // Text that is no number gives 0 from atoi and ends up at 5, like a zero or negative count.
    return n >= 1 ? n : 5;
}

// The run's folder, removed when the program ends.
struct WorkDir {
    fs::path path;
    // The process id keeps the folders of runs going on at the same time apart.
    WorkDir() : path(fs::temp_directory_path() / ("ferrox-mesh-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir() {
        // The overload with an error code doesn't throw on a file system error, which a destructor
        // must not let out; a folder that can't be removed is left behind.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& work_dir() {
    // Made at the first call and destroyed at normal program exit. A process started with
    // --obj-peak leaves main without calling this, so it makes no folder of its own.
    static const WorkDir dir;
    return dir.path;
}

// A wavy grid of about n triangles.
tev_geometry::BufferedGeometry grid(std::int64_t n) {
    // The size is part of the name, so the files of n and 8n lie side by side in one folder: n =
    // 1250000 gives "grid1250000".
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_testing::wavy_height_field(n, {.name = "grid" + std::to_string(n)}));
}

// The files of one size, written once by our writers.
struct Files {
    fs::path stl_binary;
    fs::path stl_ascii;
    fs::path obj;
    // The same grid with a texture coordinate per vertex and v/vt faces.
    fs::path obj_textured;
};

const Files& files(std::int64_t n) {
    // A std::map keeps its elements in place when others are added, so the reference handed out
    // for n stays valid after 8n is made. The cases call this before or after their timed loop, so
    // making the files isn't measured.
    static std::map<std::int64_t, Files> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Files f;
    // Passed by value to each writer below and not moved, because the textured and the ASCII file
    // are made from the same grid afterwards.
    auto g = grid(n);
    const std::string name = g.metadata().name;
    (void)tev_writers::stl::write_geometry(tev_writers::FileWriter(work_dir()), g);
    f.stl_binary = work_dir() / (name + ".stl");
    auto w = tev_writers::obj::make_writer(true, false, false);
    auto objs = tev_writers::obj::write_geometry(w, tev_writers::FileWriter(work_dir()), g);
    // Closed here, so that the file is complete before a case reads it or takes its size.
    if (objs) (void)objs->close_files();
    f.obj = work_dir() / (name + ".obj");
    {
        f.obj_textured = work_dir() / (name + "_textured.obj");
        const auto* tin = g.get_if<tev_geometry::GeometryKind::Tin>();
        std::ofstream t(f.obj_textured);
        std::string line;
        for (const auto& p : tin->points.get()) {
            line.clear();
            fmt::format_to(std::back_inserter(line), "v {} {} {}\n", p.x, p.y, p.z);
            t << line;
        }
        const std::size_t count = tin->points.get().size();
        // The pair (i % 1000, i / 1000) differs for each vertex, so no two texture coordinates
        // coincide: vertex 1234 gets "vt 0.234 0.001".
        for (std::size_t i = 0; i < count; ++i) {
            line.clear();
            fmt::format_to(std::back_inserter(line), "vt {} {}\n", static_cast<double>(i % 1000) / 1000.0,
                           static_cast<double>(i / 1000) / 1000.0);
            t << line;
        }
        // OBJ counts from 1. One "vt" was written per "v" in the same order, so both halves of a
        // corner carry the same number: vertices 0, 1, 2 give "f 1/1 2/2 3/3".
        for (const auto& tri : tin->primitives.get()) {
            const auto& v = tri.vertices;
            line.clear();
            fmt::format_to(std::back_inserter(line), "f {}/{} {}/{} {}/{}\n", v[0] + 1, v[0] + 1, v[1] + 1, v[1] + 1,
                           v[2] + 1, v[2] + 1);
            t << line;
        }
    }
    // ASCII STL from the binary facets.
    f.stl_ascii = work_dir() / (name + "_ascii.stl");
    // These facets are already rounded to 32 bits, so both STL files describe the same corners.
    // to_chars prints the shortest digits that read back as the same float; the normals go through
    // the stream with its default six digits.
    auto facets = tev_writers::stl::collect_triangles(g);
    std::ofstream out(f.stl_ascii);
    out << "solid grid\n";
    char buf[64];
    for (const auto& t : *facets) {
        out << "facet normal " << t.normal[0] << ' ' << t.normal[1] << ' ' << t.normal[2] << "\nouter loop\n";
        for (const auto& v : t.vertices) {
            out << "vertex";
            for (float c : v) {
                auto [e, ec] = std::to_chars(buf, buf + sizeof buf, c);
                out << ' ' << std::string_view(buf, static_cast<std::size_t>(e - buf));
            }
            out << '\n';
        }
        out << "endloop\nendfacet\n";
    }
    out << "endsolid grid\n";
    // `out` is closed as the function returns, so the caller finds the ASCII file complete. The
    // textured file was closed at the end of its block.
    return made.emplace(n, f).first->second;
}

// Runs one coroutine to its end on this thread. io.run() returns when no work is left, so the
// future is ready by then, and get() hands over the result or rethrows what the task threw. A
// fresh io_context per call leaves no state between iterations.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

// To be called after the timed loop, when the iteration count is final. The write cases pass the
// file made by files() for the same grid, so their rate refers to that size and not to what they
// wrote themselves.
void bytes(benchmark::State& state, const fs::path& p) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(p)));
}

// A Python peer's own time of the operation.
void python_peer(benchmark::State& state, const std::string& mode, const fs::path& file, const std::string& extra = "") {
    // PEERS_SCRIPT is a macro that must be a string literal, as it is joined to its neighbours at
    // compile time. The file is quoted for the shell here; `extra` is appended as it stands, so
    // its caller has to quote it.
    const std::string cmd = "/usr/bin/python3 " PEERS_SCRIPT " " + mode + " '" + file.string() + "' " + extra;
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = -1;
        // The script has to print its seconds as the first thing on its output. A pipe that
        // doesn't open and output that is no number both end as -1, and the case is then reported
        // as an error instead of a time.
        if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
        if (p != nullptr) ::pclose(p);
        if (seconds < 0) {
            state.SkipWithError("peer failed");
            return;
        }
        // Counts only for a case registered with UseManualTime, as peer_sizes does. Otherwise the
        // benchmark would report its own measurement, with the start of the interpreter in it.
        state.SetIterationTime(seconds);
    }
    bytes(state, file);
}

void StlBinaryRead(benchmark::State& state) {
    // Fetched before the loop, so that the first case of a size doesn't count the writing of the
    // files as reading.
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        // `got` is destroyed at the end of each iteration, so freeing the mesh is part of the
        // measured time.
        auto got = run(tev_parsers::stl::parse_file(f.stl_binary.parent_path(), f.stl_binary.filename().string()));
        benchmark::DoNotOptimize(got);
    }
    bytes(state, f.stl_binary);
}
void StlBinaryReadVtk(benchmark::State& s) { python_peer(s, "vtk-stl", files(s.range(0)).stl_binary); }
void StlBinaryReadNumpyStl(benchmark::State& s) { python_peer(s, "numpy-stl", files(s.range(0)).stl_binary); }

void StlAsciiRead(benchmark::State& state) {
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        auto got = run(tev_parsers::stl::parse_file(f.stl_ascii.parent_path(), f.stl_ascii.filename().string()));
        benchmark::DoNotOptimize(got);
    }
    bytes(state, f.stl_ascii);
}
void StlAsciiReadVtk(benchmark::State& s) { python_peer(s, "vtk-stl", files(s.range(0)).stl_ascii); }
void StlAsciiReadNumpyStl(benchmark::State& s) { python_peer(s, "numpy-stl", files(s.range(0)).stl_ascii); }

// Peak resident memory of one OBJ read, in a fresh process (this program
// again, started with --obj-peak).
double obj_peak_mb(const fs::path& file) {
    const pid_t pid = ::fork();
    // If execl fails, the child must leave through _exit: a normal exit would run the destructor
    // of the static WorkDir it inherited and delete the folder the parent is still using.
    if (pid == 0) {
        ::execl("/proc/self/exe", "mesh_bench", "--obj-peak", file.parent_path().c_str(), file.filename().c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child. getrusage for all children would give the largest
    // of them, Python peers included.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // The child's exit code is main's result for --obj-peak, 0 for a successful read; 127 means it
    // didn't start. The counter shows -1 in either case.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Linux gives ru_maxrss in kilobytes: 2097152 becomes 2048.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ObjRead(benchmark::State& state) {
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        auto got = run(tev_parsers::obj::parse_file({}, f.obj.parent_path(), f.obj.filename().string()));
        benchmark::DoNotOptimize(got);
    }
    bytes(state, f.obj);
    // Taken once after the loop, so the extra read isn't in the measured time.
    state.counters["peak_MB"] = obj_peak_mb(f.obj);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(f.obj)) / (1024.0 * 1024.0);
}
void ObjReadTinyobj(benchmark::State& state) {
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        // A new reader for each iteration, so no run starts with the data of the one before.
        tinyobj::ObjReader reader;
        tinyobj::ObjReaderConfig config;
        config.triangulate = true;
        config.mtl_search_path = f.obj.parent_path().string();
        const bool ok = reader.ParseFromFile(f.obj.string(), config);
        benchmark::DoNotOptimize(ok);
    }
    bytes(state, f.obj);
}
// Faces of v/vt pairs: each corner is looked up as a pair.
void ObjReadTextured(benchmark::State& state) {
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        auto got = run(tev_parsers::obj::parse_file({}, f.obj_textured.parent_path(), f.obj_textured.filename().string()));
        benchmark::DoNotOptimize(got);
    }
    bytes(state, f.obj_textured);
    state.counters["peak_MB"] = obj_peak_mb(f.obj_textured);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(f.obj_textured)) / (1024.0 * 1024.0);
}
void ObjReadTexturedTinyobj(benchmark::State& state) {
    const auto& f = files(state.range(0));
    for (auto _ : state) {
        tinyobj::ObjReader reader;
        tinyobj::ObjReaderConfig config;
        // The faces written by files() are triangles already, so there is nothing to split.
        config.triangulate = true;
        const bool ok = reader.ParseFromFile(f.obj_textured.string(), config);
        benchmark::DoNotOptimize(ok);
    }
    bytes(state, f.obj_textured);
}

void StlWrite(benchmark::State& state) {
    const auto g = grid(state.range(0));
    const fs::path dir = work_dir() / "stl-out";
    // Each iteration starts with an empty folder; removing and making it belongs to the measured
    // time. `g` is passed by value and serves the next iteration unchanged.
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto written = tev_writers::stl::write_geometry(tev_writers::FileWriter(dir), g);
        benchmark::DoNotOptimize(written);
    }
    bytes(state, files(state.range(0)).stl_binary);
}
void StlWriteNumpyStl(benchmark::State& s) {
    // The second path goes into the command through `extra` and therefore brings its own quotes.
    python_peer(s, "numpy-stl-save", files(s.range(0)).stl_binary, "'" + (work_dir() / "numpy-out.stl").string() + "'");
}

void ObjWrite(benchmark::State& state) {
    const auto g = grid(state.range(0));
    const fs::path dir = work_dir() / "obj-out";
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto w = tev_writers::obj::make_writer(true, false, false);
        auto written = tev_writers::obj::write_geometry(w, tev_writers::FileWriter(dir), g);
        // Closing is inside the loop, so the time includes handing the last buffered bytes to the
        // file.
        if (written) (void)written->close_files();
    }
    bytes(state, files(state.range(0)).obj);
}
// The same "v" and "f" lines by a plain std::to_chars loop into a buffered file.
void ObjWriteToChars(benchmark::State& state) {
    const auto g = grid(state.range(0));
    // Points into `g`, which has to outlive the loop.
    const auto* tin = g.get_if<tev_geometry::GeometryKind::Tin>();
    const fs::path out_path = work_dir() / "to_chars.obj";
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        FILE* out = std::fopen(out_path.c_str(), "wb");
        std::setvbuf(out, nullptr, _IOFBF, 8192);
        char line[256];
        for (const auto& p : tin->points.get()) {
            char* e = line;
            *e++ = 'v';
            for (double c : {p.x, p.y, p.z}) {
                *e++ = ' ';
                e = std::to_chars(e, line + sizeof line, c, std::chars_format::fixed).ptr;
            }
            // Five characters without the terminating zero; the fwrite length counts the same
            // five.
            std::memcpy(e, " 1.0\n", 5);
            std::fwrite(line, 1, static_cast<std::size_t>(e + 5 - line), out);
        }
        for (const auto& t : tin->primitives.get()) {
            char* e = line;
            *e++ = 'f';
            for (auto v : t.vertices) {
                *e++ = ' ';
                // From the mesh's count from 0 to OBJ's count from 1.
                e = std::to_chars(e, line + sizeof line, v + 1).ptr;
            }
            *e++ = '\n';
            std::fwrite(line, 1, static_cast<std::size_t>(e - line), out);
        }
        std::fclose(out);
    }
    bytes(state, files(state.range(0)).obj);
}

// One iteration per repetition switches off the library's search for an iteration count; the
// spread comes from the repetitions. Runs while the cases are registered, before main, so the
// environment variables have to be set when the program starts.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(base_n())->Arg(8 * base_n())->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(repetitions());
}
// The sizes of our own cases, plus the manual time without which python_peer's SetIterationTime
// has no effect.
void peer_sizes(benchmark::internal::Benchmark* b) {
    sizes(b);
    b->UseManualTime();
}

BENCHMARK(StlBinaryRead)->Apply(sizes);
BENCHMARK(StlBinaryReadVtk)->Apply(peer_sizes);
BENCHMARK(StlBinaryReadNumpyStl)->Apply(peer_sizes);
BENCHMARK(StlAsciiRead)->Apply(sizes);
BENCHMARK(StlAsciiReadVtk)->Apply(peer_sizes);
BENCHMARK(StlAsciiReadNumpyStl)->Apply(peer_sizes);
BENCHMARK(ObjRead)->Apply(sizes);
BENCHMARK(ObjReadTinyobj)->Apply(sizes);
BENCHMARK(ObjReadTextured)->Apply(sizes);
BENCHMARK(ObjReadTexturedTinyobj)->Apply(sizes);
BENCHMARK(StlWrite)->Apply(sizes);
BENCHMARK(StlWriteNumpyStl)->Apply(peer_sizes);
BENCHMARK(ObjWrite)->Apply(sizes);
BENCHMARK(ObjWriteToChars)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    // Tested before the benchmark library sees the arguments, as the flag isn't one of its own.
    // Four arguments: program, flag, folder, file name. obj_peak_mb reads the exit code.
    if (argc == 4 && std::string_view(argv[1]) == "--obj-peak") {
        auto got = run(tev_parsers::obj::parse_file({}, argv[2], argv[3]));
        return got ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
