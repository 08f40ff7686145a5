// Isatis reader speed beside Python's csv module on the same file (records
// per second on one core, n and 8n records), and the peak resident memory
// of the streaming record loop on a large generated file.
//
//   tev_parsers_isatis_bench speed <records> [runs]
//   tev_parsers_isatis_bench rss <megabytes>
//
// The streaming measurement feeds the record loop into a sink that only
// counts (the loop, the CSV reader and the input are the reader's own; the
// upload's buffers are bounded by the upload engine and not part of this).

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tev_parsers/isatis/parser.hpp"

namespace {

using namespace tev_parsers::isatis;

std::string header(std::uint64_t records) {
    return "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
           "#                  sorting=+X +Y +Z ;\n"
           "#                  x0=0.5 , y0=0.5 , z0=0.5 ;\n"
           "#                  dx=1 , dy=1 , dz=1 ;\n"
           "#                  nx=" + std::to_string(records) + " , ny=1 , nz=1 ;\n"
           "#                  theta=0 , phi=-0 , psi=0\n#\n"
           "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n"
           "# field=1, type=numeric, name=\"count\", bitlength=32;\n#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Integer, f_length=19, f_digits=0;\n#           description=\"\"\n#\n"
           "# field=2, type=numeric, name=\"porosity\", bitlength=32;\n#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Exponent, f_length=19, f_digits=0;\n#           description=\"\"\n#\n"
           "# field=3, type=numeric, name=\"depth\", bitlength=32;\n#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Exponent, f_length=19, f_digits=0;\n#           description=\"\"\n#\n"
           "# field=4, type=alpha, name=\"facies\", bitlength=32;\n#           ffff=\"NODATA\", unit=\"\";\n"
           "#           description=\"\"\n#\n"
           "count,porosity,depth,facies";
}

// Records of four columns as the writer writes them: an integer, two
// shortest doubles, a text (quoted in one record of eight).
void write_file(const std::filesystem::path& path, std::uint64_t records) {
    std::ofstream out(path, std::ios::binary);
    out << header(records);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> porosity(0, 0.4);
    std::uniform_real_distribution<double> depth(-3000, 0);
    const char* facies[] = {"sand", "clay", "\"shale, grey\"", "silt"};
    std::string line;
    char buf[64];
    for (std::uint64_t i = 0; i < records; ++i) {
        line = "\n";
        line += std::to_string(i * 37 % 100000);
        line += ',';
        line.append(buf, std::to_chars(buf, buf + 64, std::round(porosity(rng) * 1e4) / 1e4).ptr);
        line += ',';
        line.append(buf, std::to_chars(buf, buf + 64, std::round(depth(rng) * 1e3) / 1e3).ptr);
        line += ',';
        line += i % 8 == 3 ? facies[2] : facies[i % 2];
        out << line;
    }
}

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The peer: Python's csv module reading the same data section and
// converting the numbers (int, float) as the reader does.
// With `keep` the values are appended to one list per column, as the
// reader into memory keeps them.
double python_seconds(const std::filesystem::path& file, bool keep) {
    const std::string script =
        "import csv,sys,time\n"
        "f=open(sys.argv[1],newline='')\n"
        "t=time.perf_counter()\n"
        "for line in f:\n"
        "    if not line.startswith('#'): break\n"
        "a,b,c,d=[],[],[],[]\n"
        "for r in csv.reader(f):\n" +
        std::string(keep ? "    a.append(int(r[0])); b.append(float(r[1])); c.append(float(r[2])); d.append(r[3])\n"
                         : "    int(r[0]); float(r[1]); float(r[2]); r[3]\n") +
        "print(time.perf_counter()-t)\n";
    const auto py = file.parent_path() / "peer.py";
    std::ofstream(py) << script;
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + file.string();
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    char out[64] = {};
    const auto n = std::fread(out, 1, sizeof out - 1, pipe);
    ::pclose(pipe);
    return n > 0 ? std::strtod(out, nullptr) : -1;
}

struct CountingSink {
    std::uint64_t values = 0;
    tev_helper::Result<tev_geometry::PushOutcome<>> push_i64(std::size_t, std::optional<std::int64_t>) { return values++; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_f64(std::size_t, std::optional<double>) { return values++; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_f32(std::size_t, std::optional<float>) { return values++; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_string(std::size_t, std::optional<std::string_view>) {
        return values++;
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_elevation(std::optional<double>) { return values++; }
};

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "speed";
    const auto dir = std::filesystem::temp_directory_path() / ("isatis-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (mode == "speed") {
        const std::uint64_t n = argc > 2 ? std::stoull(argv[2]) : 200000;
        const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
        // Records per second: into memory (values kept) beside Python
        // keeping them in lists; the record loop alone (values parsed and
        // dropped) beside Python converting and dropping them.
        std::printf("records\tours_memory\tpython_lists\tours_loop\tpython_convert\n");
        for (std::uint64_t records : {n, 8 * n}) {
            write_file(dir / "b.hd", records);
            std::vector<double> memory, loop, lists, convert;
            for (int r = 0; r < runs; ++r) {
                auto t0 = std::chrono::steady_clock::now();
                auto g = run(parse_file(dir, {}, "b.hd"));
                memory.push_back(seconds_since(t0));
                if (!g) {
                    std::fprintf(stderr, "%s\n", g.error().message().c_str());
                    return 1;
                }
                t0 = std::chrono::steady_clock::now();
                auto read = prepare_read(dir, "b.hd", {});
                CountingSink sink;
                if (!read || !run(read_records(*read, sink))) return 1;
                loop.push_back(seconds_since(t0));
                lists.push_back(python_seconds(dir / "b.hd", true));
                convert.push_back(python_seconds(dir / "b.hd", false));
            }
            const auto rate = [&](const std::vector<double>& v) { return static_cast<double>(records) / median(v); };
            std::printf("%llu\t%.0f\t%.0f\t%.0f\t%.0f\n", static_cast<unsigned long long>(records), rate(memory),
                        rate(lists), rate(loop), rate(convert));
        }
    } else if (mode == "rss") {
        const std::uint64_t mb = argc > 2 ? std::stoull(argv[2]) : 1024;
        // About 33 bytes a record.
        const std::uint64_t records = mb * 1024 * 1024 / 33;
        write_file(dir / "big.hd", records);
        const auto size = std::filesystem::file_size(dir / "big.hd");
        const long before = peak_rss_kib();
        auto read = prepare_read(dir, "big.hd", {});
        if (!read) return 1;
        CountingSink sink;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = run(read_records(*read, sink));
        const double s = seconds_since(t0);
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().message().c_str());
            return 1;
        }
        std::printf("file_bytes\trecords\tseconds\tpeak_rss_kib_before\tpeak_rss_kib_after\n%llu\t%llu\t%.2f\t%ld\t%ld\n",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(records), s, before,
                    peak_rss_kib());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
