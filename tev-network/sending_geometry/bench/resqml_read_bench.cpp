// RESQML reading speed and peak memory: a TIN of n and 8n triangles (a node
// property) and a 2000 × 2000 2-D grid (a node property), read into memory
// and into an upload whose request stream only counts what it is sent,
// beside h5py reading the same arrays in 1 MiB blocks. Every measurement is
// a child process pinned to one core, so that its peak memory is its own.
//
//   tev_network_resqml_read_bench [n] [grid side]   (default 125000 and 2000)

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev_network/sending_geometry/resqml_upload.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sg = tev_network::sending_geometry;
namespace resqml = tev_parsers::resqml;

void pin_to_one_core() {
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

// Counts what the upload sends, and drops it.
class CountingQueue final : public sg::MessageQueue {
public:
    asio::awaitable<bool> send(std::string m) override {
        bytes += m.size();
        co_return true;
    }
    asio::awaitable<bool> finish() override { co_return true; }
    void fail(std::string) override {}
    std::uint64_t bytes = 0;
};

std::string uid(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "d%07x-0000-4000-8000-000000000000", n);
    return text;
}

// One read in this (child) process; prints seconds, peak RSS and what went
// out.
int measure(const fs::path& dir, int rep, bool upload) {
    pin_to_one_core();
    const resqml::ResqmlReadOptions options{false, *tev_helper::parse_uuid(uid(rep))};
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "ok";
    std::uint64_t sent = 0;
    asio::io_context io;
    if (upload) {
        sg::FeatureTransfer<sg::CreateFamily> transfer;
        transfer.properties["height"] = {1, tev_geometry::PropertyType::Float64};
        transfer.properties["porosity"] = {2, tev_geometry::PropertyType::Float64};
        std::shared_ptr<CountingQueue> queue;
        transfer.make_queue = [&](const asio::any_io_executor&) -> std::shared_ptr<sg::MessageQueue> {
            queue = std::make_shared<CountingQueue>();
            return queue;
        };
        transfer.start_call = [](std::shared_ptr<sg::MessageQueue>) -> asio::awaitable<tev_helper::Result<sg::CreateReply>> {
            co_return sg::CreateReply{};
        };
        auto task = [&]() -> asio::awaitable<std::string> {
            resqml::ResqmlParser parser(options);
            sg::ResqmlUploadOutput<sg::CreateFamily> output(&transfer);
            auto read = co_await parser.parse_into(dir, "bench.epc", output);
            if (!read) co_return read.error().message();
            auto reply = co_await output.take()->finish();
            if (!reply) co_return reply.error().message();
            co_return "ok";
        };
        auto done = asio::co_spawn(io, task(), asio::use_future);
        io.run();
        outcome = done.get();
        sent = queue ? queue->bytes : 0;
    } else {
        resqml::ResqmlParser parser(options);
        auto done = asio::co_spawn(io, parser.parse(dir, "bench.epc", tev_parsers::MemorySink{}), asio::use_future);
        io.run();
        auto g = done.get();
        if (!g) outcome = g.error().message();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("  %-7s %8.3f s  peak RSS %6ld MiB  %s%s\n", upload ? "upload" : "memory", s, u.ru_maxrss / 1024,
                outcome.c_str(), upload ? (" (" + std::to_string(sent >> 10) + " KiB sent)").c_str() : "");
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

int in_child(const fs::path& dir, int rep, bool upload) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(measure(dir, rep, upload));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// h5py's time for the same arrays, and its peak memory.
void peer(const fs::path& dir, std::initializer_list<std::string> paths) {
    std::vector<std::string> args{RESQML_READERS_SCRIPT, "peer", (dir / "bench.h5").string()};
    args.insert(args.end(), paths.begin(), paths.end());
    std::string command = "taskset -c 0 /usr/bin/time -f '%M' " + std::string(RESQML_PYTHON);
    for (const auto& a : args) command += " " + a;
    const auto r = tev_testing::run("/bin/sh", {"-c", command});
    std::printf("  h5py    %8.3f s  peak RSS %6ld MiB  (1 MiB blocks)\n", std::atof(r.stdout_text.c_str()),
                std::atol(r.stderr_text.c_str()) / 1024);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 125000;
    const long side = argc > 2 ? std::atol(argv[2]) : 2000;
    int failures = 0;
    for (const long triangles : {n, 8 * n}) {
        // Two triangles per cell of an m × m node mesh.
        const long m = std::lround(std::sqrt(static_cast<double>(triangles) / 2.0)) + 1;
        tev_testing::TempDir dir("ferrox-resqml-read-bench");
        const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, "bench", dir.path().string(),
                                                           std::to_string(m), std::to_string(triangles == n ? side : 2)});
        if (!made.status.success()) {
            std::fprintf(stderr, "%s\n", made.stderr_text.c_str());
            return 1;
        }
        std::printf("TIN of %ld triangles, %ld nodes, a node property:\n", 2 * (m - 1) * (m - 1), m * m);
        failures += in_child(dir.path(), 1, false);
        failures += in_child(dir.path(), 1, true);
        peer(dir.path(), {"tin_points", "tin_triangles", "tin_values"});
        if (triangles == n) {
            std::printf("Grid2d of %ld × %ld nodes, a node property:\n", side, side);
            failures += in_child(dir.path(), 2, false);
            failures += in_child(dir.path(), 2, true);
            peer(dir.path(), {"grid_z", "grid_values"});
        }
    }
    return failures == 0 ? 0 : 1;
}
