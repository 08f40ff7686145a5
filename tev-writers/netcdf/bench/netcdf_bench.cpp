// Speed and peak memory of the netCDF writer and grid reader on a Float64
// voxet, beside python3-netcdf4 writing and reading the same grid whole (a
// plain program: the peer runs as a child).
//
//   tev_writers_netcdf_bench NX NY NZ

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_writers/netcdf.hpp"
#include "tev_testing/process_status.hpp"

namespace {

// The value is kept aside: a future would need a default value.
template <class T>
T run_task(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::string peak_memory() { return "VmHWM: " + std::to_string(tev_testing::status_kib("VmHWM")) + " kB"; }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s NX NY NZ\n", argv[0]);
        return 2;
    }
    const std::int64_t nx = std::atoll(argv[1]), ny = std::atoll(argv[2]), nz = std::atoll(argv[3]);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("netcdf-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "v");
    {
        std::vector<std::optional<double>> values(static_cast<std::size_t>(nx * ny * nz));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
        raw.push_rows(std::span<const std::optional<double>>(values), values.size());
    }
    tev_geometry::PropertyList properties;
    properties.push_back(tev_geometry::Property::vertex(std::move(raw)));
    auto voxet = tev_geometry::BufferedVoxet::create("bench", {0, 0, 0}, {{0, 0, 0}, {nx, ny, nz}},
                                                     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(properties), {},
                                                     false, std::nullopt, std::nullopt);
    const auto before_write = peak_memory();
    auto t0 = std::chrono::steady_clock::now();
    auto written = run_task(tev_writers::netcdf::write_netcdf(tev_writers::FileWriter(dir), std::move(voxet), std::nullopt));
    const double write_s = seconds_since(t0);
    if (!written) {
        std::fprintf(stderr, "write: %s\n", written.error().full().c_str());
        return 1;
    }
    const auto after_write = peak_memory();
    t0 = std::chrono::steady_clock::now();
    tev_parsers::netcdf::NetcdfParser parser;
    auto read = run_task(parser.parse(dir, "bench.nc", tev_parsers::MemorySink{}));
    const double read_s = seconds_since(t0);
    if (!read) {
        std::fprintf(stderr, "read: %s\n", read.error().full().c_str());
        return 1;
    }
    const std::string cmd = fmt::format("/usr/bin/python3 {} {} {} {} {}", NETCDF_BENCH_PEER, dir.string(), nx, ny, nz);
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    double peer_write = 0, peer_read = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &peer_write, &peer_read) != 2) {
        std::fprintf(stderr, "peer failed\n");
        return 1;
    }
    ::pclose(pipe);
    std::filesystem::remove_all(dir);
    std::printf("cells %lld: write %.3f s (peer %.3f s, ratio %.2f), read %.3f s (peer %.3f s, ratio %.2f)\n",
                static_cast<long long>(nx * ny * nz), write_s, peer_write, write_s / peer_write, read_s, peer_read,
                read_s / peer_read);
    std::printf("before write: %s; after write: %s; after read: %s\n", before_write.c_str(), after_write.c_str(),
                peak_memory().c_str());
    return 0;
}
