// What one program keeps after many large copies: 60 copies of a TIN of
// 10^6 vertices (about 30 MB of SFS text) between two local test servers,
// through the command dispatch the page uses (four worker threads), in one
// process. The first copy is an add_feature, the other 59 edit_feature of
// that destination feature, so the destination server holds one copy.
// Reported: the program's resident memory (VmRSS) after the first copy and
// after the last, each less the resident memory before the first.
//
// Three arms, each in a fresh process of this program, run alternately and
// in a rotating order, the medians of --runs runs reported:
//   trim    as built: the copy commands call malloc_trim(0) when they end
//           with more than 16 MiB of the heap free
//   none    the same with malloc_trim made a no-op (interposed below)
//   arena1  malloc_trim a no-op, and glibc limited to one arena
//           (M_ARENA_MAX 1) instead
//
//   taskset -c 0-10 build/dak/dak_copy_memory_bench [--runs 3] [--copies 60] [--points 1000000]
//
// A benchmark, not a test: it asserts nothing and needs about 1 GB free.

#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "copy_bench_support.hpp"

namespace {

std::atomic<bool> g_trim{true};

}  // namespace

namespace {

int glibc_malloc_trim(size_t pad) {
    using Fn = int (*)(size_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "malloc_trim"));
    return real != nullptr ? real(pad) : 0;
}

}  // namespace

// The copy commands' own call: passed on to glibc in the arm "trim" only.
extern "C" int malloc_trim(size_t pad) noexcept { return g_trim.load() ? glibc_malloc_trim(pad) : 0; }

namespace {

using dak::bench::Json;

double rss_mib() { return static_cast<double>(tev_testing::status_kib("VmRSS")) / 1024.0; }

test_server::ServerOptions options() {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.extra_args = {"--no-journal"};
    o.start_timeout = std::chrono::minutes(2);
    return o;
}

// One arm in this process: prints "RESULT <before> <after one> <after all>" in MiB.
int child(std::string_view arm, int copies, std::size_t points) {
    if (arm != "trim") g_trim = false;
    if (arm == "arena1") mallopt(M_ARENA_MAX, 1);
    dak::bench::ServerPair servers(options(), options());
    dak::bench::Commands commands;
    std::int64_t source_id = 0;
    {
        auto [geometry, property] = dak::bench::tin_text(std::numeric_limits<std::size_t>::max(), points);
        source_id = dak::bench::seed_tin(commands, servers.source_login, std::move(geometry), std::move(property));
    }
    const Json info{{"id", source_id}, {"name", "copy"}, {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1}}},
                    {"modelFeature", ""}, {"objectPropertyValues", Json::array()}};
    // What seeding built and freed is given back in every arm, so that each
    // starts from the same ground.
    glibc_malloc_trim(0);
    const double before = rss_mib();
    double after_one = 0;
    std::int64_t target_id = 0;
    for (int i = 0; i < copies; ++i) {
        Json args{{"sourceLogin", servers.source_login}, {"targetLogin", servers.target_login}};
        if (i == 0) {
            args["payload"] = {{"featureInfo", info}, {"featureClassId", 12}};
        } else {
            args["payload"] = {{"featureInfo", info}, {"id", target_id}};
        }
        auto answer = commands.call(i == 0 ? "add_feature" : "edit_feature", args);
        if (!answer.ok) {
            fmt::print(stderr, "copy {} failed: {}\n", i + 1, answer.text);
            return 1;
        }
        if (i == 0) {
            target_id = Json::parse(answer.text).get<std::int64_t>();
            after_one = rss_mib();
        }
    }
    fmt::print("RESULT {:.1f} {:.1f} {:.1f}\n", before, after_one, rss_mib());
    std::fflush(stdout);
    return 0;
}

struct Figures {
    double one = 0;
    double all = 0;
};

// Runs this program as one arm and reads its result line.
bool run_arm(std::string_view arm, int copies, std::size_t points, Figures& out) {
    const std::string command =
        fmt::format("/proc/{}/exe --child {} --copies {} --points {}", getpid(), arm, copies, points);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::array<char, 512> line{};
    bool got = false;
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        double before = 0, one = 0, all = 0;
        if (std::sscanf(line.data(), "RESULT %lf %lf %lf", &before, &one, &all) == 3) {
            out = {one - before, all - before};
            got = true;
        }
    }
    return pclose(pipe) == 0 && got;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string arm;
    int runs = 3;
    int copies = 60;
    std::size_t points = 1'000'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--child") arm = value;
        else if (key == "--runs") runs = std::max(1, std::atoi(value));
        else if (key == "--copies") copies = std::max(1, std::atoi(value));
        else if (key == "--points") points = static_cast<std::size_t>(std::max(3L, std::atol(value)));
    }
    if (!arm.empty()) return child(arm, copies, points);

    const std::array<std::string_view, 3> arms{"trim", "none", "arena1"};
    std::map<std::string_view, std::vector<double>> one, all;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t k = 0; k < arms.size(); ++k) {
            const auto a = arms[(k + static_cast<std::size_t>(r)) % arms.size()];
            Figures f;
            if (!run_arm(a, copies, points, f)) {
                fmt::print(stderr, "the arm {} failed in run {}\n", a, r + 1);
                return 1;
            }
            fmt::print("run {} {:<6} after 1 copy {:+.1f} MiB, after {} copies {:+.1f} MiB\n", r + 1, a, f.one,
                       copies, f.all);
            one[a].push_back(f.one);
            all[a].push_back(f.all);
        }
    }
    fmt::print("\nmedians of {} runs, {} copies of a TIN of {} vertices, VmRSS above the start:\n", runs, copies,
               points);
    fmt::print("{:<8}{:>16}{:>18}\n", "arm", "after 1 (MiB)", "after all (MiB)");
    for (auto a : arms) fmt::print("{:<8}{:>16.1f}{:>18.1f}\n", a, median(one[a]), median(all[a]));
    fmt::print("\nrerun: taskset -c 0-10 {} --runs {} --copies {} --points {}\n", argv[0], runs, copies, points);
    return 0;
}
