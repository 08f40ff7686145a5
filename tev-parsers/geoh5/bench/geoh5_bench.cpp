// Speed and peak memory of the geoh5 reader on a TIN of N vertices with two
// vertex data sets, beside h5py reading the same arrays whole (a plain
// program: the peer runs as a child; h5py also writes the file).
//
//   tev_parsers_geoh5_bench N

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "tev_parsers/geoh5/parser.hpp"
#include "tev_testing/process_status.hpp"

namespace {

std::string peak_memory() { return "VmHWM: " + std::to_string(tev_testing::status_kib("VmHWM")) + " kB"; }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s N\n", argv[0]);
        return 2;
    }
    const long long n = std::atoll(argv[1]);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("geoh5-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto file = dir / "strip.geoh5";
    if (std::system(fmt::format("/usr/bin/python3 {} big {} {}", GEOH5_FIXTURE_SCRIPT, file.string(), n).c_str()) != 0) {
        return 1;
    }
    const std::string object = "/GEOSCIENCE/Groups/{g}/Objects/{o}";
    const auto t0 = std::chrono::steady_clock::now();
    tev_parsers::geoh5::Geoh5Parser parser(object);
    asio::io_context io;
    auto f = asio::co_spawn(io, parser.parse(dir, "strip.geoh5", tev_parsers::MemorySink{}), asio::use_future);
    io.run();
    auto g = f.get();
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!g) {
        std::fprintf(stderr, "read: %s\n", g.error().full().c_str());
        return 1;
    }
    std::FILE* pipe = ::popen(fmt::format("/usr/bin/python3 {} {} '{}'", GEOH5_BENCH_PEER, file.string(), object).c_str(), "r");
    double peer = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &peer) != 1) return 1;
    ::pclose(pipe);
    std::filesystem::remove_all(dir);
    std::printf("vertices %lld: read %.3f s, h5py %.3f s, ratio %.2f; %s\n", n, ours, peer, ours / peer,
                peak_memory().c_str());
    return 0;
}
