// RESQML IJK grid reading speed and peak memory: corner-point grids of n
// and 8n cells (K gaps, split coordinate lines on 5 % of the pillars, two
// cell properties) read as structured grids into memory and into an upload
// whose request stream only counts what it is sent, beside h5py reading
// Points and the two properties layer by layer. Every measurement is a
// child process pinned to one core, so that its peak memory is its own.
// The upload's peak stays near 4 bytes per node (the flag words) plus a
// constant.
//
//   tev_network_resqml_ijk_bench [n]   (default 1250000 cells; the grid is
//                                       n / 100 columns of 100 layers)

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
int measure(const fs::path& dir, bool upload) {
    pin_to_one_core();
    const resqml::ResqmlReadOptions options{false, *tev_helper::parse_uuid(uid(1))};
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "ok";
    std::uint64_t sent = 0;
    asio::io_context io;
    if (upload) {
        sg::FeatureTransfer<sg::CreateFamily> transfer;
        transfer.properties["poro"] = {1, tev_geometry::PropertyType::Float64};
        transfer.properties["perm"] = {2, tev_geometry::PropertyType::Float64};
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
                outcome.c_str(), upload ? (" (" + std::to_string(sent >> 20) + " MiB sent)").c_str() : "");
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

int in_child(const fs::path& dir, bool upload) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(measure(dir, upload));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// h5py's time for Points and the two properties, layer by layer, and its
// peak memory.
void peer(const fs::path& dir) {
    std::string command = "taskset -c 0 /usr/bin/time -f '%M' " + std::string(RESQML_PYTHON) + " " +
                          RESQML_IJK_SCRIPT + " peer " + (dir / "bench.h5").string();
    const auto r = tev_testing::run("/bin/sh", {"-c", command}, {}, std::chrono::minutes(30));
    std::printf("  h5py    %8.3f s  peak RSS %6ld MiB  (layer by layer)\n", std::atof(r.stdout_text.c_str()),
                std::atol(r.stderr_text.c_str()) / 1024);
    std::fflush(stdout);
}

} // namespace

int run_bench(long n) {
    int failures = 0;
    for (const long cells : {n, 8 * n}) {
        // Columns of a square-ish ni × nj plan, nk layers; 8n doubles each.
        const long nk = cells == n ? 100 : 200;
        const long columns = cells / nk;
        const long ni = std::max(1L, std::lround(std::sqrt(static_cast<double>(columns) * 0.8)));
        const long nj = std::max(1L, columns / ni);
        tev_testing::TempDir dir("ferrox-resqml-ijk-bench");
        const auto made = tev_testing::run(RESQML_PYTHON,
                                           {RESQML_IJK_SCRIPT, "bench", dir.path().string(), std::to_string(ni),
                                            std::to_string(nj), std::to_string(nk)},
                                           {}, std::chrono::minutes(30));
        if (!made.status.success()) {
            std::fprintf(stderr, "%s\n", made.stderr_text.c_str());
            return 1;
        }
        const long gaps = (nk - 1) / 16;
        std::printf("IJK grid of %ld x %ld x %ld = %ld cells, %ld nodes, %ld K gaps, two cell properties:\n", ni, nj,
                    nk, ni * nj * nk, (ni + 1) * (nj + 1) * (nk + gaps + 1), gaps);
        failures += in_child(dir.path(), false);
        failures += in_child(dir.path(), true);
        peer(dir.path());
    }
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    // A failing child (a time-out) must not end the program past the
    // temporary folder's guard: its files would stay behind.
    try {
        return run_bench(argc > 1 ? std::atol(argv[1]) : 1250000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
