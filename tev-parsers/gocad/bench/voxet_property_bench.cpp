// Reading a voxet's binary property file into memory, beside numpy's
// `fromfile` of the same file (run under /usr/bin/python3), in one run.
//
//   tev_parsers_gocad_voxet_bench [runs] [layout] [ours]
//
// One voxet per layout (4- and 8-byte floats, signed 2-byte integers,
// bytes) of n = 8 Mi and 8n = 64 Mi samples, every 97th value the no-data
// value. Ours is the whole read of the voxet (header, file checks, values
// into the column); numpy's is `fromfile` with the big-endian dtype, and
// the same converted to native byte order as a second column. Prints the
// median seconds of `runs` (default 5), the throughput of the file's bytes
// and the ratio numpy / ours (1 is numpy's speed, higher is faster). A
// layout name (f4, f8, i2, u1) runs that layout alone; `ours` leaves numpy
// out (for a profile of our read alone).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Layout {
    const char* name;
    const char* header;  // the PROP_* lines of property 1 but its file
    const char* dtype;   // numpy's
    unsigned esize;
};

constexpr Layout kLayouts[] = {
    {"f4", "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n", ">f4", 4},
    {"f8", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n", ">f8", 8},
    {"i2", "PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\n", ">i2", 2},
    {"u1", "PROP_STORAGE_TYPE 1 Octet\nPROP_ESIZE 1 1\n", "u1", 1},
};

// `v` big-endian in `esize` bytes of the layout's kind.
void put_value(char* out, const Layout& l, double v) {
    std::uint64_t u = 0;
    if (l.esize == 4 && l.dtype[1] == 'f') {
        const float f = static_cast<float>(v);
        std::uint32_t w = 0;
        std::memcpy(&w, &f, 4);
        u = w;
    } else if (l.esize == 8) {
        std::memcpy(&u, &v, 8);
    } else if (l.esize == 2) {
        u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    } else {
        u = static_cast<std::uint8_t>(v);
    }
    for (unsigned b = 0; b < l.esize; ++b) out[b] = static_cast<char>(u >> (8U * (l.esize - 1 - b)));
}

// A voxet of 1024 × 1024 × (values / 2^20) samples in `dir`, named by the
// layout, and its property file.
std::string write_voxet(const std::filesystem::path& dir, const Layout& l, std::uint64_t values) {
    const std::string name = fmt::format("{}_{}", l.name, values);
    const std::uint64_t nw = values >> 20U;
    std::ofstream(dir / (name + ".vo")) << fmt::format(
        "GOCAD Voxet 1\nHEADER {{\nname: {0}\n}}\nAXIS_O 500000 6000000 -100\nAXIS_U 1024 0 0\n"
        "AXIS_V 0 1024 0\nAXIS_W 0 0 {1}\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 1024 1024 {1}\n"
        "PROPERTY 1 p\n{2}PROP_NO_DATA_VALUE 1 -99\nPROP_FILE 1 {0}_p@@\nEND\n",
        name, nw, l.header);
    std::ofstream out(dir / (name + "_p@@"), std::ios::binary);
    std::vector<char> block(std::size_t{1} << 20U);
    const std::size_t per_block = block.size() / l.esize;
    for (std::uint64_t k = 0; k < values;) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, values - k));
        for (std::size_t i = 0; i < m; ++i, ++k)
            put_value(block.data() + i * l.esize, l, k % 97 == 0 ? -99.0 : static_cast<double>(k % 100));
        out.write(block.data(), static_cast<std::streamsize>(m * l.esize));
    }
    return name;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    const bool peer = !(argc > 3 && std::string(argv[3]) == "ours");
    tev_testing::TempDir tmp("voxet-property-bench");
    tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{});
    std::printf("%-6s %10s %9s %9s %9s %9s %9s %9s\n", "layout", "values", "ours s", "numpy s", "+native s",
                "ours MB/s", "numpy MB/s", "ratio");
    for (const Layout& l : kLayouts) {
        if (!only.empty() && only != l.name) continue;
        for (const std::uint64_t values : {std::uint64_t{8} << 20U, std::uint64_t{64} << 20U}) {
            const std::string name = write_voxet(tmp.path(), l, values);
            std::vector<double> ours;
            for (int i = 0; i < runs; ++i) {
                const auto t0 = Clock::now();
                asio::io_context io;
                auto f = asio::co_spawn(io, parser.parse(tmp.path(), name + ".vo", tev_parsers::MemorySink{}),
                                        asio::use_future);
                io.run();
                auto g = f.get();
                ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                if (!g) {
                    std::fprintf(stderr, "%s: %s\n", name.c_str(), g.error().message().c_str());
                    return 1;
                }
            }
            const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' '{}' {}", VOXET_BENCH_NUMPY_PEER,
                                                (tmp.path() / (name + "_p@@")).string(), l.dtype, runs);
            double numpy = -1;
            double native = -1;
            if (FILE* p = peer ? popen(cmd.c_str(), "r") : nullptr; p != nullptr) {
                if (std::fscanf(p, "%lf %lf", &numpy, &native) != 2) numpy = native = -1;
                pclose(p);
            }
            const double t = median(ours);
            const double mb = static_cast<double>(values * l.esize) / 1e6;
            std::printf("%-6s %10llu %9.3f %9.3f %9.3f %9.0f %10.0f %9.2f\n", l.name,
                        static_cast<unsigned long long>(values), t, numpy, native, mb / t, mb / numpy, numpy / t);
            std::fflush(stdout);
            std::filesystem::remove(tmp.path() / (name + "_p@@"));
        }
    }
    return 0;
}
