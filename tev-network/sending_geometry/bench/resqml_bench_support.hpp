#pragma once

// What the RESQML read benchmarks share: one read of a generated package in
// a child process pinned to one core (into memory, or into an upload whose
// request stream only counts what it is sent), with its time and peak
// memory, and the h5py peer timed beside it on the same core.
//
// Two builds can be checked to read alike: with RESQML_BENCH_FINGERPRINT
// set each read also prints a fingerprint of the geometry in memory (or of
// the messages sent), and RESQML_BENCH_DUMP=FILE appends every upload
// message to FILE. The messages carry ids drawn per upload, so two uploads
// are compared by the bytes in which two runs of one build differ.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev_network/sending_geometry/counting_upload.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_parsers/resqml/upload.hpp"
#include "tev_testing/child_process.hpp"

namespace resqml_bench {

namespace fs = std::filesystem;
namespace sg = tev_network::sending_geometry;
namespace resqml = tev_parsers::resqml;

inline void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &set)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            sched_setaffinity(0, sizeof(one), &one);
            return;
        }
    }
}

// The core the children run on: the last one this process may use, so
// that the peer (taskset) and our reads share it.
inline int bench_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &set)) return c;
    }
    return 0;
}

// FNV-1a over bytes: a fingerprint of what a read gives, so that two
// builds can be checked to give the same geometry and the same messages.
struct Fingerprint {
    std::uint64_t h = 1469598103934665603ULL;
    void add(const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    }
    template <class T>
    void value(const T& v) {
        add(&v, sizeof v);
    }
    template <class T>
    void list(std::span<const T> v) {
        value(v.size());
        add(v.data(), v.size() * sizeof(T));
    }
};

// Whether the reads print fingerprints (RESQML_BENCH_FINGERPRINT set).
inline bool fingerprinting() { return std::getenv("RESQML_BENCH_FINGERPRINT") != nullptr; }

// What the upload sends, fingerprinted or dumped when asked.
struct UploadWatch {
    Fingerprint print;
    void operator()(const std::string& m) {
        if (fingerprinting()) print.list(std::span<const char>(m));
        if (const char* dump = std::getenv("RESQML_BENCH_DUMP")) {
            if (FILE* o = std::fopen(dump, "ab")) {
                std::fwrite(m.data(), 1, m.size(), o);
                std::fclose(o);
            }
        }
    }
};

// The fingerprint of the columns of a part: names, then values and marks.
inline void fingerprint_columns(Fingerprint& f, const tev_geometry::PropertyList& columns) {
    for (const auto& p : columns) {
        f.list(std::span<const char>(p.raw.name));
        f.value(p.alignment);
        std::visit(
            [&]<class V>(const tev_geometry::CachedPropertyContainer<V>& c) {
                const auto& column = c.get();
                f.value(column.len());
                if constexpr (std::is_arithmetic_v<V>) {
                    if constexpr (!std::is_same_v<V, bool>) {
                        if (const auto* m = column.masked()) {
                            f.list(std::span<const V>(m->values));
                            f.list(std::span<const std::uint64_t>(m->missing.words()));
                            return;
                        }
                    }
                    for (std::size_t i = 0; i < column.len(); ++i) {
                        const auto row = column.get_owned(i);
                        f.value(row.has_value());
                        if (row) f.value(*row);
                    }
                } else if constexpr (std::is_same_v<V, std::string>) {
                    for (std::size_t i = 0; i < column.len(); ++i) {
                        const auto row = column.get_owned(i);
                        f.value(row.has_value());
                        if (row) f.list(std::span<const char>(*row));
                    }
                }
            },
            p.raw.data);
    }
}

// The fingerprint of a read into memory: every part's metadata, points,
// elements, grid facts, flags, split nodes and faces, and columns.
inline std::uint64_t fingerprint_geometry(const tev_geometry::ReadableSubdividedGeometry& g) {
    namespace tg = tev_geometry;
    Fingerprint f;
    const auto common = [&](const tg::CommonData& m) {
        f.list(std::span<const char>(m.name));
        f.value(m.origin);
        f.value(m.temporal_z_axis);
        fingerprint_columns(f, m.properties);
    };
    common(g.metadata);
    for (const auto& part : g.parts) {
        f.value(part.kind());
        common(part.metadata());
        if (const auto* t = part.get_if<tg::GeometryKind::Tin>()) {
            f.list(t->points.span());
            f.list(t->primitives.span());
        }
        if (const auto* s = part.get_if<tg::GeometryKind::SGrid>()) {
            f.value(s->bounds);
            f.list(s->points.span());
            f.value(s->flags.has_value());
            if (s->flags) f.list(s->flags->flag_data.span());
            f.list(s->split_nodes.vec.span());
            for (const auto& face : s->split_faces) {
                f.list(std::span<const char>(face.name));
                f.value(face.sided);
                f.list(face.cell_indices.span());
                f.list(face.cell_orientations.span());
            }
            f.value(s->prop_alignment);
        }
        for (const auto* v : {part.get_if<tg::GeometryKind::Voxet>(), part.get_if<tg::GeometryKind::ElevationGrid>()}) {
            if (v == nullptr) continue;
            f.value(v->bounds);
            f.value(v->orientation);
            f.value(v->elevation.has_value());
            if (v->elevation) {
                f.list(std::span<const double>(v->elevation->values));
                f.list(std::span<const std::uint64_t>(v->elevation->missing.words()));
            }
        }
    }
    return f.h;
}

// The uuids the generators give their representations: uid(n) is object n.
inline std::string uid(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "d%07x-0000-4000-8000-000000000000", n);
    return text;
}

// What one measurement gives: seconds, peak resident MiB, success.
struct Figure {
    double seconds = 0;
    long peak_mib = 0;
    bool ok = false;
};

// One read of representation uid(rep) of dir/bench.epc in this (child)
// process, with the float properties `columns` declared for the upload;
// prints seconds, peak RSS and what went out, and writes its figure to
// `report` when that is a descriptor.
inline int measure(const fs::path& dir, int rep, bool upload, const std::vector<std::string>& columns, int report = -1) {
    pin_to_one_core();
    const resqml::ResqmlReadOptions options{false, *tev_helper::parse_uuid(uid(rep))};
    // The library is set up before the clock, as the peer's `import h5py`
    // sets it up before the peer's clock.
    { auto up = tev_hdf5::enter_library(); }
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "ok";
    std::uint64_t sent = 0;
    double seconds = 0;
    asio::io_context io;
    if (upload) {
        auto watch = std::make_shared<UploadWatch>();
        std::shared_ptr<sg::CountingQueue> queue;
        auto transfer = sg::counting_transfer(&queue, columns, [watch](const std::string& m) { (*watch)(m); });
        auto task = [&]() -> asio::awaitable<std::string> {
            resqml::ResqmlParser parser(options);
            sg::TransferTarget<sg::CreateFamily> target(&transfer);
            resqml::ResqmlUploadOutput output(&target);
            auto read = co_await resqml::upload_into(parser, dir, "bench.epc", output);
            if (!read) co_return read.error().message();
            auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(output.take())->finish();
            if (!reply) co_return reply.error().message();
            co_return "ok";
        };
        auto done = asio::co_spawn(io, task(), asio::use_future);
        io.run();
        outcome = done.get();
        sent = queue ? queue->bytes : 0;
        if (queue && fingerprinting()) std::printf("  upload  fingerprint %016llx\n", static_cast<unsigned long long>(watch->print.h));
    } else {
        // The program's road: run_parser opens the read's memory account
        // (one look at the system's figures), which the read then charges.
        resqml::ResqmlParser parser(options);
        auto done = asio::co_spawn(io, tev_parsers::run_parser(dir, parser, "bench.epc", tev_parsers::MemorySink{}),
                                   asio::use_future);
        io.run();
        auto g = done.get();
        if (!g) outcome = g.error().message();
        // The clock stops with the read: the geometry is what a caller
        // keeps, and freeing it is no part of reading it.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (g && fingerprinting()) std::printf("  memory  fingerprint %016llx\n", static_cast<unsigned long long>(fingerprint_geometry(*g)));
    }
    const double s = upload ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : seconds;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const std::string out = !upload ? std::string()
                            : sent >= (16U << 20U) ? " (" + std::to_string(sent >> 20U) + " MiB sent)"
                                                   : " (" + std::to_string(sent >> 10U) + " KiB sent)";
    // User and system time beside the wall: a slow run shows whether the
    // kernel (page faults) or the read itself took the difference.
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("  %-7s %8.3f s  user %6.3f s  sys %6.3f s  peak RSS %6ld MiB  %s%s\n", upload ? "upload" : "memory", s,
                secs(u.ru_utime), secs(u.ru_stime), u.ru_maxrss / 1024, outcome.c_str(), out.c_str());
    std::fflush(stdout);
    if (report >= 0) {
        const Figure f{s, u.ru_maxrss / 1024, outcome == "ok"};
        if (write(report, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) return 1;
    }
    return outcome == "ok" ? 0 : 1;
}

// measure() in a child of its own, its figure read back.
inline Figure figure_in_child(const fs::path& dir, int rep, bool upload, const std::vector<std::string>& columns) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(measure(dir, rep, upload, columns, fds[1]));
    }
    close(fds[1]);
    Figure f;
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.ok = false;
    return f;
}

// measure() in a child of its own, so that its peak memory is its own.
inline int in_child(const fs::path& dir, int rep, bool upload, const std::vector<std::string>& columns) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(measure(dir, rep, upload, columns));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Runs a peer script (`python script args...`, which prints its own
// seconds) on the children's core; prints its time and peak memory.
inline void peer(const std::string& script, const std::vector<std::string>& args, const char* how) {
    std::string command = "taskset -c " + std::to_string(bench_core()) + " /usr/bin/time -f '%M' " +
                          std::string(RESQML_PYTHON) + " " + script;
    for (const auto& a : args) command += " " + a;
    const auto r = tev_testing::run("/bin/sh", {"-c", command}, {}, std::chrono::minutes(30));
    std::printf("  h5py    %8.3f s  peak RSS %6ld MiB  (%s)\n", std::atof(r.stdout_text.c_str()),
                std::atol(r.stderr_text.c_str()) / 1024, how);
    std::fflush(stdout);
}

// The peer script's figure: its own seconds and the peak resident size
// of its process, run on the children's core.
inline Figure peer_figure(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "taskset -c " + std::to_string(bench_core()) + " /usr/bin/time -f '%M' " +
                          std::string(RESQML_PYTHON) + " " + script;
    for (const auto& a : args) command += " " + a;
    const auto r = tev_testing::run("/bin/sh", {"-c", command}, {}, std::chrono::minutes(30));
    return {std::atof(r.stdout_text.c_str()), std::atol(r.stderr_text.c_str()) / 1024, r.status.success()};
}

// Runs a generator script with `args`; false (its errors printed) when it
// failed.
inline bool generate(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), script);
    const auto made = tev_testing::run(RESQML_PYTHON, std::move(args), {}, std::chrono::minutes(30));
    if (!made.status.success()) {
        std::fprintf(stderr, "%s %s\n", script.c_str(), made.stderr_text.c_str());
        return false;
    }
    return true;
}

} // namespace resqml_bench
