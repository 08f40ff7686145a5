// What the program keeps after many large copies, measured where the page
// runs them: the real program (ferrox --http-host) serving the loopback
// host, the copies posted to its invoke endpoint as the page posts them,
// between two local test servers. The copied feature is a point set of 10^6
// points with two property columns (about 40 MB of SFS text).
//
// One at a time: 1 add_feature, then 59 edit_feature of that destination
// feature. Four at a time (the page's pool): the first add alone, then four
// workers, each adding its own destination feature and editing it (a second
// edit of one feature at once would take its lock away), 60 copies in all.
// Reported: the program's resident memory (VmRSS of its process) at the
// start, after the first copy, after the last, and after 10 s idle.
//
// Arms, each a fresh program, run alternately in a rotating order, medians
// of --runs runs:
//   built   the program as built
//   arena1  the same with MALLOC_ARENA_MAX=1 (glibc held to one arena), the
//           peer figure the program's own allocator settings are measured
//           against
//
//   taskset -c 0-10 build/dak/dak_host_copy_memory_bench [--runs 3] [--copies 60] [--points 1000000]
//
// A benchmark, not a test: it asserts nothing and needs about 2 GB free.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "copy_bench_support.hpp"
#include "http_client.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using dak::bench::Json;
namespace ht = dak::app::testing;

double rss_mib_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return static_cast<double>(std::stoll(line.substr(6))) / 1024.0;
    }
    return -1;
}

test_server::ServerOptions options() {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.extra_args = {"--no-journal"};
    o.start_timeout = std::chrono::minutes(2);
    return o;
}

// A point set of `points` points with both columns of the copy seed's class
// 10 ("Points": porosity, facies).
std::int64_t seed_points(dak::bench::Commands& commands, const Json& login, std::size_t points) {
    namespace sa = tev3_api::stable_api;
    std::string geometry = "multipoint z (";
    std::string property = "porosity;facies\nfloat;string\n(";
    geometry.reserve(points * 24 + 16);
    property.reserve(points * 16 + 32);
    for (std::size_t i = 0; i < points; ++i) {
        fmt::format_to(std::back_inserter(geometry), "{}({} {} -{}.5)", i ? ", " : "", i % 1000, i / 1000, i % 977);
        fmt::format_to(std::back_inserter(property), "{}0.{};f{}", i ? ";" : "", i % 1000, i % 7);
    }
    geometry += ")";
    property += ")";
    auto api = commands.open(login);
    auto commit = commands.run(sa::create_commit(api, "bench"));
    if (!commit) throw std::runtime_error("seeding failed: " + commit.error().message());
    sa::SfsUploadContent content;
    content.part_texts.push_back(std::move(geometry));
    content.property_texts.emplace_back(std::move(property));
    content.numbers = {10001, 10002};
    content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, std::nullopt};
    auto created = commands.run(
        sa::upload_new_feature_from_sfs(api, sa::NewSfsFeature{10, "big", commit->id, 1}, std::move(content)));
    if (!created) throw std::runtime_error("seeding failed: " + created.error().message());
    return created->id;
}

struct Figures {
    double start = 0;
    double one = 0;
    double all = 0;
    double idle = 0;
};

// One program of one arm; false when a copy failed.
bool run_arm(std::string_view arm, int parallel, const dak::bench::ServerPair& servers, std::int64_t source_id,
             int copies, Figures& out) {
    tev_testing::TempDir dir{"ferrox-bench"};
    tev_testing::ChildOptions o;
    o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
    o.env["HOME"] = (dir / "home").string();
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "OPENTELEMETRY", "LOGGING", "MALLOC_ARENA_MAX"};
    if (arm == "arena1") o.env["MALLOC_ARENA_MAX"] = "1";
    tev_testing::ChildProcess ferrox(
        FERROX_PROGRAM,
        {"--http-host", "--test-credential-store=memory", "--test-gdal-target=" + (dir / "proj").string()}, o);
    auto line = ferrox.wait_for_line(std::regex(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html$)"),
                                     std::chrono::minutes(1));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.groups[1]));
    const std::string path = "/" + line.groups[2] + "/__ferrox/invoke";
    const pid_t pid = ferrox.pid();
    const Json info{{"id", source_id}, {"name", "copy"}, {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1}}},
                    {"modelFeature", ""}, {"objectPropertyValues", Json::array()}};
    // One copy as the page posts it: the new feature's id, or 0 after a
    // failure (printed).
    auto copy = [&](std::int64_t target_id) -> std::int64_t {
        Json args{{"sourceLogin", servers.source_login}, {"targetLogin", servers.target_login}};
        if (target_id == 0) {
            args["payload"] = {{"featureInfo", info}, {"featureClassId", 10}};
        } else {
            args["payload"] = {{"featureInfo", info}, {"id", target_id}};
        }
        const auto reply = ht::http(port, ht::Request{"POST", path, "", "", "application/json",
                                                      ht::invoke_body(target_id == 0 ? "add_feature" : "edit_feature",
                                                                      args)});
        Json answer = Json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !answer.is_object() || !answer.value("ok", false)) {
            fmt::print(stderr, "copy failed: HTTP {} {}\n", reply.status, reply.body);
            return 0;
        }
        return target_id == 0 ? answer.at("value").get<std::int64_t>() : target_id;
    };
    // The page has loaded and called once before it copies anything.
    (void)ht::http(port, ht::Request{"POST", path, "", "", "application/json",
                                     ht::invoke_body("check_login", Json{{"login", servers.target_login}})});
    out.start = rss_mib_of(pid);
    const std::int64_t first = copy(0);
    if (first == 0) return false;
    out.one = rss_mib_of(pid);
    std::atomic<int> left{copies - 1};
    std::atomic<bool> failed{false};
    auto worker = [&](std::int64_t target) {
        while (!failed && left.fetch_sub(1) > 0) {
            target = copy(target);
            if (target == 0) failed = true;
        }
    };
    if (parallel <= 1) {
        worker(first);
    } else {
        std::vector<std::thread> workers;
        workers.emplace_back(worker, first);
        for (int k = 1; k < parallel; ++k) workers.emplace_back(worker, 0);
        for (auto& t : workers) t.join();
    }
    if (failed) return false;
    out.all = rss_mib_of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    out.idle = rss_mib_of(pid);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int copies = 60;
    std::size_t points = 1'000'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--runs") runs = std::max(1, std::atoi(value));
        else if (key == "--copies") copies = std::max(1, std::atoi(value));
        else if (key == "--points") points = static_cast<std::size_t>(std::max(3L, std::atol(value)));
    }
    dak::bench::ServerPair servers(options(), options());
    std::int64_t source_id = 0;
    {
        dak::bench::Commands commands;
        source_id = seed_points(commands, servers.source_login, points);
    }
    const std::array<std::string_view, 2> arms{"built", "arena1"};
    const std::array<int, 2> pools{1, 4};
    std::map<std::pair<std::string_view, int>, std::array<std::vector<double>, 4>> figures;
    for (int r = 0; r < runs; ++r) {
        for (int pool : pools) {
            for (std::size_t k = 0; k < arms.size(); ++k) {
                const auto arm = arms[(k + static_cast<std::size_t>(r)) % arms.size()];
                Figures f;
                if (!run_arm(arm, pool, servers, source_id, copies, f)) {
                    fmt::print(stderr, "the arm {} ({} at a time) failed in run {}\n", arm, pool, r + 1);
                    return 1;
                }
                fmt::print("run {} {:<6} {} at a time: start {:.0f} MiB, after 1 copy {:.0f}, after {} {:.0f}, "
                           "idle 10 s {:.0f}\n",
                           r + 1, arm, pool, f.start, f.one, copies, f.all, f.idle);
                std::fflush(stdout);
                auto& into = figures[{arm, pool}];
                into[0].push_back(f.start);
                into[1].push_back(f.one);
                into[2].push_back(f.all);
                into[3].push_back(f.idle);
            }
        }
    }
    fmt::print("\nmedians of {} runs, {} copies of a point set of {} points through the loopback host, "
               "VmRSS of the program in MiB:\n",
               runs, copies, points);
    fmt::print("{:<8}{:>6}{:>8}{:>10}{:>11}{:>9}{:>16}\n", "arm", "pool", "start", "after 1", "after all",
               "idle", "all / after 1");
    for (int pool : pools) {
        for (auto arm : arms) {
            const auto& f = figures[{arm, pool}];
            const double one = median(f[1]);
            const double all = median(f[2]);
            fmt::print("{:<8}{:>6}{:>8.0f}{:>10.0f}{:>11.0f}{:>9.0f}{:>16.2f}\n", arm, pool, median(f[0]), one, all,
                       median(f[3]), all / one);
        }
    }
    fmt::print("\nrerun: taskset -c 0-10 {} --runs {} --copies {} --points {}\n", argv[0], runs, copies, points);
    return 0;
}
