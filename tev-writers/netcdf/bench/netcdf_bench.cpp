// Speed and peak memory of the netCDF writer and grid reader on a Float64
// voxet of n and 8n cells, beside python3-netcdf4 writing and reading the
// same grid whole, and beside the same values moved with one library call
// per value.
//
//   tev_writers_netcdf_bench [NX NY NZ [RUNS]]   (default 250 250 200 3;
//                                                 8n doubles every axis)
//   tev_writers_netcdf_bench --once write|read NX NY NZ [DIR]
//                       (one write, or one write and a read, in this
//                        process: for a profiler; the file is kept in DIR)
//   tev_writers_netcdf_bench --layouts [N [RUNS [LAYOUT]]]
//                       (default 200 3, every layout: the files users read: python3-netcdf4's default
//                        layouts: contiguous f8, f4 (over x, y, z and over
//                        z, y, x), and i2 and i4 packed
//                        with a scale and offset, of N^3, (N+1)^3, (2N)^3
//                        and (2N+1)^3 cells; zlib f8 with its default
//                        chunks, CF (z, y, x) f4 one plane a chunk and f4
//                        in one zlib + shuffle chunk of the whole grid, of
//                        N^3 and (2N)^3; read by us into memory and into
//                        an upload whose stream only counts, alternating
//                        with python3-netcdf4 reading "val" whole)
//   tev_writers_netcdf_bench --layout-once memory|upload FILE
//                       (one read of a layout file, for a profiler)
//
// Run it pinned to one core, e.g. `taskset -c 7 tev_writers_netcdf_bench
// --layouts`: every child process inherits the pinning.
//
// Every write and every read is a process of its own (ours forked, the
// peer a python3 child), so each has its own peak resident size and CPU
// time, and the runs of both sides alternate (ours first, then the peer
// first, ...). A written file is flushed (fdatasync, timed apart from the
// write) and its pages dropped from the page cache before the next
// process starts, and every process starts after a sync: no side inherits
// the other's dirty pages. A read starts with the file in the page cache
// (read through once, untimed), so it measures the reading, not the disk.
// Both sides' clocks start after their libraries are set up (the peer's
// module import, our netCDF-C initialisation).
// The table gives medians; "extra" is the peak resident memory a phase
// adds to what its process held before it (for a write the voxet in
// memory, for a read nothing), "peak" the process's whole peak (with the
// pages of a field our read maps from its file: the page cache's own,
// clean, which a read through the library copies instead).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <netcdf.h>


#include "tev_hdf5/hdf5.hpp"
#include "tev_network/sending_geometry/counting_upload.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/bench_phase.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/netcdf.hpp"

namespace {

struct Shape {
    std::size_t nx = 0, ny = 0, nz = 0;
    [[nodiscard]] std::size_t cells() const { return nx * ny * nz; }
};

using tev_testing::bench::Figures;
using tev_testing::bench::flush_and_drop;
using tev_testing::bench::in_child;
using tev_testing::bench::median;
using tev_testing::bench::PhaseClock;
using tev_testing::bench::warm;

// The bench voxet: value 0.5·i at push index i, built plane by plane so
// that the input costs its own size only.
tev_geometry::BufferedVoxet make_voxet(const Shape& s) {
    auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "v");
    std::vector<std::optional<double>> plane(s.nx * s.ny);
    for (std::size_t k = 0; k < s.nz; ++k) {
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 0.5 * static_cast<double>(k * plane.size() + i);
        (void)raw.push_rows(std::span<const std::optional<double>>(plane), s.cells());
    }
    tev_geometry::PropertyList properties;
    properties.push_back(tev_geometry::Property::vertex(std::move(raw)));
    const auto n = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    return tev_geometry::BufferedVoxet::create("bench", {0, 0, 0}, {{0, 0, 0}, {n(s.nx), n(s.ny), n(s.nz)}},
                                               {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(properties), {}, false,
                                               std::nullopt, std::nullopt);
}

int ours_write(const std::filesystem::path& dir, const Shape& s, Figures& f) {
    auto voxet = make_voxet(s);
    tev_testing::PeakMeter meter;
    meter.start();
    const PhaseClock clock;
    auto written = tev_testing::run(
        tev_writers::netcdf::write_netcdf(tev_writers::FileWriter(dir), std::move(voxet), std::nullopt));
    clock.stop(f);
    if (!written) {
        std::fprintf(stderr, "write: %s\n", written.error().full().c_str());
        return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!flush_and_drop(dir / "bench.nc")) return 1;
    f.flush = tev_testing::bench::seconds_since(t1);
    f.extra_kib = meter.extra_bytes() / 1024.0;
    f.items = static_cast<double>(s.cells());
    return 0;
}

template <typename F>
int locked_call(F&& call) {
    auto guard = tev_hdf5::lock_library();
    return call();
}

// The libraries' own set-up (netCDF-C's dispatch tables and HDF5's) is
// the program's, done once for all of its reads, as the peer's is when
// its module is imported, before its clock starts: a read in a fresh
// process starts after it on both sides. So is binding the libraries'
// functions: the peer's import loads its modules bound whole, and this
// program binds its own at start-up (main), not at each function's first
// call inside the clock.
void set_up_libraries() { (void)locked_call([] { return nc_initialize(); }); }

int ours_read(const std::filesystem::path& dir, const Shape&, Figures& f) {
    set_up_libraries();
    tev_testing::PeakMeter meter;
    meter.start();
    const PhaseClock clock;
    // The program's road: run_parser opens the read's memory account,
    // which the read then charges.
    tev_parsers::netcdf::NetcdfParser parser;
    auto read = tev_testing::run(tev_parsers::run_parser(dir, parser, "bench.nc", tev_parsers::MemorySink{}));
    clock.stop(f);
    f.extra_kib = meter.extra_bytes() / 1024.0;
    if (!read) {
        std::fprintf(stderr, "read: %s\n", read.error().full().c_str());
        return 1;
    }
    const auto* voxet = read->parts.at(0).get_if<tev_geometry::GeometryKind::Voxet>();
    if (voxet == nullptr) return 1;
    f.items = static_cast<double>(voxet->metadata.properties.at(0).len());
    return 0;
}

// The same grid with one library call per value, in the order the writer
// takes values (w, then v, then u), on the library's own chunking and
// cache, then read back the same way: what moving planes saves.

constexpr std::ptrdiff_t kStride[3] = {1, 1, 1};
constexpr std::size_t kOne[3] = {1, 1, 1};

int elementwise_write(const std::filesystem::path& path, const Shape& s, Figures& f) {
    int ncid = 0, varid = 0;
    std::array<int, 3> dims{};
    const PhaseClock clock;
    if (locked_call([&] { return nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid); }) != NC_NOERR) return 1;
    locked_call([&] { return nc_def_dim(ncid, "x", s.nx, &dims[0]); });
    locked_call([&] { return nc_def_dim(ncid, "y", s.ny, &dims[1]); });
    locked_call([&] { return nc_def_dim(ncid, "z", s.nz, &dims[2]); });
    if (locked_call([&] { return nc_def_var(ncid, "v", NC_DOUBLE, 3, dims.data(), &varid); }) != NC_NOERR) return 1;
    for (std::size_t k = 0; k < s.nz; ++k) {
        for (std::size_t j = 0; j < s.ny; ++j) {
            for (std::size_t i = 0; i < s.nx; ++i) {
                const std::size_t at[3] = {i, j, k};
                const double v = 0.5 * static_cast<double>((k * s.ny + j) * s.nx + i);
                if (locked_call([&] { return nc_put_vars_double(ncid, varid, at, kOne, kStride, &v); }) != NC_NOERR) {
                    return 1;
                }
            }
        }
    }
    if (locked_call([&] { return nc_close(ncid); }) != NC_NOERR) return 1;
    clock.stop(f);
    const auto t1 = std::chrono::steady_clock::now();
    if (!flush_and_drop(path)) return 1;
    f.flush = tev_testing::bench::seconds_since(t1);
    f.items = static_cast<double>(s.cells());
    return 0;
}

int elementwise_read(const std::filesystem::path& path, const Shape& s, Figures& f) {
    int ncid = 0, varid = 0;
    const PhaseClock clock;
    if (locked_call([&] { return nc_open(path.c_str(), NC_NOWRITE, &ncid); }) != NC_NOERR) return 1;
    if (locked_call([&] { return nc_inq_varid(ncid, "v", &varid); }) != NC_NOERR) return 1;
    double last = 0;
    for (std::size_t k = 0; k < s.nz; ++k) {
        for (std::size_t j = 0; j < s.ny; ++j) {
            for (std::size_t i = 0; i < s.nx; ++i) {
                const std::size_t at[3] = {i, j, k};
                if (locked_call([&] { return nc_get_vars_double(ncid, varid, at, kOne, kStride, &last); }) != NC_NOERR) {
                    return 1;
                }
            }
        }
    }
    locked_call([&] { return nc_close(ncid); });
    clock.stop(f);
    f.items = last == 0.5 * static_cast<double>(s.cells() - 1) ? static_cast<double>(s.cells()) : 0.0;
    return 0;
}

// One phase of the peer, a python3 child.
std::optional<Figures> peer(const char* mode, const std::filesystem::path& file, const Shape& s) {
    return tev_testing::bench::in_program({"/usr/bin/python3", NETCDF_BENCH_PEER, mode, file.string(),
                                           std::to_string(s.nx), std::to_string(s.ny), std::to_string(s.nz)});
}

struct Series {
    std::vector<Figures> write, read;
};

void print_run(const char* side, const Figures& w, const Figures& r) {
    std::printf("  %-4s write %6.3f s + flush %6.3f s, user %6.3f s, sys %6.3f s, extra %5.0f MiB, peak %5.0f MiB | "
                "read %6.3f s, user %6.3f s, sys %6.3f s, extra %5.0f MiB, peak %5.0f MiB\n",
                side, w.wall, w.flush, w.user, w.sys, w.extra_kib / 1024, w.peak_kib / 1024, r.wall, r.user, r.sys,
                r.extra_kib / 1024, r.peak_kib / 1024);
    std::fflush(stdout);
}

// ---- The layouts other programs write ----

namespace sg = tev_network::sending_geometry;

// One read of `file` by our grid reader, into memory or into a counting
// upload; items: the values read.
int ours_layout_read(const std::filesystem::path& file, bool upload, Figures& f) {
    set_up_libraries();
    tev_testing::PeakMeter meter;
    meter.start();
    const PhaseClock clock;
    const auto dir = file.parent_path();
    const auto name = file.filename().string();
    if (!upload) {
        tev_parsers::netcdf::NetcdfParser parser;
        auto read = tev_testing::run(tev_parsers::run_parser(dir, parser, name, tev_parsers::MemorySink{}));
        clock.stop(f);
        f.extra_kib = meter.extra_bytes() / 1024.0;
        if (!read) {
            std::fprintf(stderr, "read: %s\n", read.error().full().c_str());
            return 1;
        }
        const auto* voxet = read->parts.at(0).get_if<tev_geometry::GeometryKind::Voxet>();
        if (voxet == nullptr) return 1;
        f.items = static_cast<double>(voxet->metadata.properties.at(0).len());
        return 0;
    }
    std::shared_ptr<sg::CountingQueue> queue;
    auto transfer = sg::counting_transfer(&queue, {"val"});
    std::uint64_t values = 0;
    auto task = [&]() -> asio::awaitable<std::string> {
        auto grid = tev_parsers::netcdf::prepare_grid(dir, name);
        if (!grid) co_return grid.error().full();
        // The upload declares "val" as Float64; a Float32 field goes up
        // under the type its column has.
        if (!grid->fields.empty()) transfer.properties["val"].type = grid->fields[0].column;
        sg::TransferTarget<sg::CreateFamily> target(&transfer);
        auto read = co_await tev_parsers::netcdf::upload_prepared(target, *grid, &values);
        if (!read) co_return read.error().full();
        auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*read))->finish();
        if (!reply) co_return reply.error().message();
        co_return "ok";
    };
    const auto outcome = tev_testing::run(task());
    clock.stop(f);
    f.extra_kib = meter.extra_bytes() / 1024.0;
    if (outcome != "ok") {
        std::fprintf(stderr, "upload: %s\n", outcome.c_str());
        return 1;
    }
    f.items = static_cast<double>(values);
    return 0;
}

int layouts(std::size_t n0, int runs, std::string_view only) {
    tev_testing::TempDir dir("netcdf-layout-bench");
    std::vector<std::string> table;
    // Contiguous storage of every type at N, N + 1, 2N and 2N + 1 (odd
    // shapes miss the whole-line copies); compressed layouts at N and 2N.
    for (const std::size_t n : {n0, n0 + 1, 2 * n0, 2 * n0 + 1}) {
        const double cells = static_cast<double>(n * n * n);
        for (const char* layout : {"contiguous", "contiguous_f4", "contiguous_f4_zyx", "contiguous_i2", "contiguous_i4", "zlib", "cf", "onechunk"}) {
            if (!only.empty() && only != layout) continue;
            if (n % 2 == 1 && !std::string_view(layout).starts_with("contiguous")) continue;
            const auto file = dir / fmt::format("{}_{}.nc", layout, n);
            const auto made = tev_testing::run(
                "/usr/bin/python3",
                std::vector<std::string>{NETCDF_BENCH_PEER, "make", layout, file.string(), std::to_string(n)},
                tev_testing::ChildOptions{}, std::chrono::minutes(10));
            if (!made.status.success()) {
                std::fprintf(stderr, "make %s: %s\n", layout, made.stderr_text.c_str());
                return 1;
            }
            std::printf("%s, %zu^3 = %.0f cells, %.1f MiB file\n", layout, n, cells,
                        static_cast<double>(std::filesystem::file_size(file)) / 1048576);
            std::vector<Figures> memory, upload, peer_read;
            for (int r = 0; r < runs; ++r) {
                for (int turn = 0; turn < 3; ++turn) {
                    const int side = (turn + r) % 3;
                    warm(file);
                    std::optional<Figures> f;
                    if (side == 0) f = in_child([&](Figures& g) { return ours_layout_read(file, false, g); });
                    if (side == 1) f = in_child([&](Figures& g) { return ours_layout_read(file, true, g); });
                    if (side == 2) f = tev_testing::bench::in_program({"/usr/bin/python3", NETCDF_BENCH_PEER, "readval",
                                                                       file.string()});
                    if (!f || f->items != cells) {
                        std::fprintf(stderr, "%s read of %s failed\n", side == 2 ? "the peer's" : "our", layout);
                        return 1;
                    }
                    // (To a tenth of a millisecond: the reads at N take about ten.)
                    std::printf("  %-6s %8.4f s, user %7.3f s, sys %6.3f s, peak %6.0f MiB\n",
                                side == 0 ? "memory" : side == 1 ? "upload" : "peer", f->wall, f->user, f->sys,
                                f->peak_kib / 1024);
                    std::fflush(stdout);
                    (side == 0 ? memory : side == 1 ? upload : peer_read).push_back(*f);
                }
            }
            const double p = median(peer_read, &Figures::wall);
            for (const auto& [side, figures] : {std::pair<const char*, const std::vector<Figures>*>{"memory", &memory},
                                                {"upload", &upload},
                                                {"peer", &peer_read}}) {
                const double w = median(*figures, &Figures::wall);
                table.push_back(fmt::format("{:>10} {:>10.0f} {:6} {:8.4f} {:7.2f}x {:8.3f} {:9.0f}", layout, cells,
                                            side, w, w / p, median(*figures, &Figures::user),
                                            median(*figures, &Figures::peak_kib) / 1024));
            }
            std::filesystem::remove(file);
        }
    }
    std::printf("medians of %d runs each (ratio: to python3-netcdf4 reading \"val\" whole):\n", runs);
    std::printf("%10s %10s %6s %8s %8s %8s %9s\n", "layout", "cells", "side", "wall s", "ratio", "user s", "peak MiB");
    for (const auto& line : table) std::printf("%s\n", line.c_str());
    return 0;
}

void uptime() {
    std::fflush(stdout);
    (void)!std::system("uptime");
}

} // namespace

int main(int argc, char** argv) {
    // Every library's functions bound before anything is timed (see
    // set_up_libraries): the program starts again so bound, once. Linking
    // the program to bind at start-up binds only its own calls, not the
    // libraries' calls into each other.
    if (std::getenv("LD_BIND_NOW") == nullptr && ::setenv("LD_BIND_NOW", "1", 1) == 0) {
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--layouts") {
        const std::size_t n = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 200;
        const int runs = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3;
        uptime();
        const int rc = layouts(n, runs, argc >= 5 ? std::string_view(argv[4]) : std::string_view());
        uptime();
        return rc;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--layout-once") {
        Figures f;
        // A bare file name has no folder to read from: taken from here.
        const int rc = ours_layout_read(std::filesystem::absolute(argv[3]), std::string_view(argv[2]) == "upload", f);
        std::printf("%.4f s, user %.3f s, sys %.3f s, %.0f values\n", f.wall, f.user, f.sys, f.items);
        return rc;
    }
    if ((argc == 6 || argc == 7) && std::string_view(argv[1]) == "--once") {
        const Shape s{std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                      std::strtoull(argv[5], nullptr, 10)};
        tev_testing::TempDir temp("netcdf-bench");
        const std::filesystem::path dir = argc == 7 ? std::filesystem::path(argv[6]) : temp.path();
        Figures w, r;
        if (ours_write(dir, s, w) != 0) return 1;
        if (std::string_view(argv[2]) == "read") {
            warm(dir / "bench.nc");
            if (ours_read(dir, s, r) != 0) return 1;
        }
        std::printf("write %.3f s, flush %.3f s; read %.3f s\n", w.wall, w.flush, r.wall);
        return 0;
    }
    Shape n{250, 250, 200};
    int runs = 3;
    if (argc >= 4) n = {std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10),
                        std::strtoull(argv[3], nullptr, 10)};
    if (argc >= 5) runs = std::max(1, std::atoi(argv[4]));
    tev_testing::TempDir dir("netcdf-bench");
    const auto ours_file = dir / "bench.nc";
    const auto peer_file = dir / "peer.nc";
    uptime();
    std::vector<std::string> table;
    for (const Shape s : {n, Shape{2 * n.nx, 2 * n.ny, 2 * n.nz}}) {
        std::printf("%zu x %zu x %zu = %zu cells, Float64 (%.0f MiB)\n", s.nx, s.ny, s.nz, s.cells(),
                    static_cast<double>(s.cells()) * 8 / 1048576);
        Series ours, theirs;
        for (int r = 0; r < runs; ++r) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours_now = (turn == 0) == (r % 2 == 0);
                ::sync();
                auto w = ours_now ? in_child([&](Figures& f) { return ours_write(dir.path(), s, f); })
                                  : peer("write", peer_file, s);
                if (!w) {
                    std::fprintf(stderr, "%s write failed\n", ours_now ? "our" : "the peer's");
                    return 1;
                }
                warm(ours_now ? ours_file : peer_file);
                ::sync();
                auto rd = ours_now ? in_child([&](Figures& f) { return ours_read(dir.path(), s, f); })
                                   : peer("read", peer_file, s);
                std::filesystem::remove(ours_now ? ours_file : peer_file);
                if (!rd || rd->items != static_cast<double>(s.cells())) {
                    std::fprintf(stderr, "%s read failed\n", ours_now ? "our" : "the peer's");
                    return 1;
                }
                print_run(ours_now ? "ours" : "peer", *w, *rd);
                (ours_now ? ours : theirs).write.push_back(*w);
                (ours_now ? ours : theirs).read.push_back(*rd);
            }
        }
        // One value per call, on two planes of this size.
        const Shape few{s.nx, s.ny, 2};
        const auto elements_file = dir / "elements.nc";
        ::sync();
        auto ew = in_child([&](Figures& f) { return elementwise_write(elements_file, few, f); });
        warm(elements_file);
        auto er = ew ? in_child([&](Figures& f) { return elementwise_read(elements_file, few, f); }) : std::nullopt;
        std::filesystem::remove(elements_file);
        if (!ew || !er || er->items != static_cast<double>(few.cells())) {
            std::fprintf(stderr, "element-wise run failed\n");
            return 1;
        }
        const double cells = static_cast<double>(s.cells());
        auto row = [&](const char* phase, const char* side, const std::vector<Figures>& mine,
                       const std::vector<Figures>& other) {
            const double wall = median(mine, &Figures::wall), flush = median(mine, &Figures::flush);
            const double other_wall = median(other, &Figures::wall), other_flush = median(other, &Figures::flush);
            table.push_back(fmt::format("{:>10} {:5} {:4} {:8.3f} {:8.3f} {:8.3f} {:7.2f}x {:8.2f}x {:8.3f} {:8.3f} "
                                        "{:9.0f} {:9.0f}",
                                        s.cells(), phase, side, wall, flush, wall + flush, wall / other_wall,
                                        (wall + flush) / (other_wall + other_flush), median(mine, &Figures::user),
                                        median(mine, &Figures::sys),
                                        median(mine, &Figures::extra_kib) / 1024, median(mine, &Figures::peak_kib) / 1024));
        };
        row("write", "ours", ours.write, theirs.write);
        row("write", "peer", theirs.write, ours.write);
        row("read", "ours", ours.read, theirs.read);
        row("read", "peer", theirs.read, ours.read);
        const double ew_cell = ew->wall / static_cast<double>(few.cells());
        const double er_cell = er->wall / static_cast<double>(few.cells());
        table.push_back(fmt::format("{:>10} one call per value ({} cells): write {:.2f} us, read {:.2f} us per cell; "
                                    "planes {:.0f}x, {:.0f}x faster",
                                    s.cells(), few.cells(), 1e6 * ew_cell, 1e6 * er_cell,
                                    ew_cell * cells / median(ours.write, &Figures::wall),
                                    er_cell * cells / median(ours.read, &Figures::wall)));
    }
    std::printf("medians of %d runs each (ratio: to the other side; extra: what the phase adds to its process):\n",
                runs);
    std::printf("%10s %5s %4s %8s %8s %8s %8s %9s %8s %8s %9s %9s\n", "cells", "phase", "side", "wall s", "flush s",
                "total s", "ratio", "tot.ratio", "user s", "sys s", "extra MiB", "peak MiB");
    for (const auto& line : table) std::printf("%s\n", line.c_str());
    uptime();
    return 0;
}
