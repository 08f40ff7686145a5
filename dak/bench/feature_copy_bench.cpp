// add_feature of one TIN with two Float64 properties between two local test
// servers (journal off), beside a raw copy of the same bytes: the download
// as SFS from the source and the upload of the same texts to the
// destination, with nothing in between. The ratio of the two rates is what
// the command's own steps cost; VmHWM_MB is the program's peak resident
// memory during one copy (reset before each run through clear_refs), to be
// read against the feature's size (the servers are processes of their own).
//
//   build/dak/dak_feature_copy_bench --benchmark_filter='Copy/16|Copy/128'
//
// Arguments are the feature's text size in MB: 16 and 128 show the growth
// (n, 8n); 256 and 1024 need a machine with memory to spare for the two
// servers, which hold several copies of the text.
//
// ManySmall copies N features of four triangles each, four at a time as the
// page does (each add_feature a command of its own, so with connections of
// its own), beside a raw copy of the same features four at a time that
// opens its two connections a feature too, as a command must; both over
// TLS, the two alternating, `rounds` of each, medians; a third side opens
// only the command's two clients a feature, to tell what of its time they
// are. Beside each side's wall time it reports this process's CPU time and
// the two servers' (their CPU counts too when they share the cores, as
// here):
//
//   taskset -c 11-12 build/dak/dak_feature_copy_bench --benchmark_filter=ManySmall
//
// Arguments are features / rounds: 1,250 and 10,000 (n, 8n).
//
// ManySmallWithReads sets the command beside a raw copy that also makes the
// command's reads (feature, classes, SRS list), to tell the command's own
// work from the calls it makes.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "copy_bench_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/login.hpp"
#include "dak/records/reader.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/srs.hpp"
#include "tev3_api/stable_api/sfs.hpp"

namespace {

using dak::bench::Json;
namespace sa = tev3_api::stable_api;

constexpr std::int64_t kClass = 12;  // "Surfaces" of the copy seed: a TIN with properties a and b

// A test server of the copy seed over TLS, journal off.
test_server::ServerOptions options() {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.extra_args = {"--no-journal"};
    o.start_timeout = std::chrono::minutes(2);
    return o;
}

class Env {
public:
    explicit Env(std::int64_t mb)
        : servers_(options(), options()) {
        auto [geometry, property] = dak::bench::tin_text(static_cast<std::size_t>(mb) << 20);
        bytes_ = geometry.size() + property.size();
        feature_id_ = dak::bench::seed_tin(commands_, servers_.source_login, std::move(geometry), std::move(property));
    }

    std::size_t bytes() const { return bytes_; }

    bool add_feature() {
        return commands_.add_feature(servers_.source_login, servers_.target_login, feature_id_, kClass);
    }

    // The same bytes without the command: download, commit, upload.
    bool raw_copy() {
        auto source = open(servers_.source_login);
        auto target = open(servers_.target_login);
        auto download = run(sa::download_feature_as_sfs(source, feature_id_));
        if (!download) return false;
        auto commit = run(sa::create_commit(target, "raw"));
        if (!commit) return false;
        sa::SfsUploadContent content;
        content.part_texts = std::move(download->geometry_texts);
        for (auto& p : download->property_texts) content.property_texts.emplace_back(std::move(p));
        content.numbers = {12001, 12002};
        content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, std::nullopt};
        auto created = run(sa::upload_new_feature_from_sfs(target, sa::NewSfsFeature{kClass, "raw", commit->id, 1},
                                                           std::move(content)));
        return created.has_value();
    }

private:
    template <typename T>
    T run(asio::awaitable<T> task) {
        return commands_.run(std::move(task));
    }
    sa::TevStableApi open(const Json& login) { return commands_.open(login); }

    dak::bench::ServerPair servers_;
    dak::bench::Commands commands_;
    std::int64_t feature_id_ = 0;
    std::size_t bytes_ = 0;
};

// The one-minute load of the machine.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// CPU time (user and system) of process `pid` so far, 0 if it cannot be
// read.
double process_cpu_seconds(int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields follow its closing ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr std::size_t kWidth = 4;  // copies in flight, as the page keeps them

// N small features (four triangles, two Float64 columns) in the source.
class ManyEnv {
public:
    explicit ManyEnv(std::int64_t count)
        : servers_(options(), options()) {
        ids_.resize(static_cast<std::size_t>(count));
        // Seeded by the raw road's workers, one commit each.
        const bool seeded = workers([&](Worker& w, std::size_t i) -> asio::awaitable<bool> {
            auto texts = dak::bench::tin_text(1 << 20, 12);
            std::vector<std::string> geometry(1);
            std::vector<std::string> property(1);
            geometry[0] = std::move(texts.first);
            property[0] = std::move(texts.second);
            std::string name = "small";
            auto created = co_await upload(w.source, std::move(name), *w.commit, std::move(geometry), std::move(property));
            if (!created) co_return false;
            ids_[i] = *created;
            co_return true;
        }, "bench");
        if (!seeded) throw std::runtime_error("seeding the small features failed");
    }

    std::size_t count() const { return ids_.size(); }

    // CPU time (user and system) the two servers have used so far.
    double servers_cpu_seconds() const {
        return process_cpu_seconds(servers_.source.pid()) + process_cpu_seconds(servers_.destination.pid());
    }

    // Every feature by add_feature, kWidth commands at a time.
    bool command_copy() {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> ok{true};
        std::vector<std::thread> callers;
        for (std::size_t t = 0; t < kWidth; ++t) {
            callers.emplace_back([&] {
                for (std::size_t i; ok && (i = next++) < ids_.size();) {
                    if (!commands_.add_feature(servers_.source_login, servers_.target_login, ids_[i], kClass)) ok = false;
                }
            });
        }
        for (auto& c : callers) c.join();
        return ok;
    }

    // What the command's connections alone cost: for every feature, a
    // client of each server opened as the command opens it (connection,
    // TLS, HTTP/2, the compression query that also logs in) and dropped,
    // kWidth at a time; no other call.
    bool connections_only() {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> ok{true};
        auto source = dak::records::read_value<dak::Login>(servers_.source_login);
        auto target = dak::records::read_value<dak::Login>(servers_.target_login);
        auto loop = [&]() -> asio::awaitable<void> {
            for (std::size_t i; ok && (i = next++) < ids_.size();) {
                auto a = co_await dak::get_connection::get_connection(*source);
                auto b = co_await dak::get_connection::get_connection(*target);
                if (!a || !b) ok = false;
            }
        };
        std::vector<std::future<void>> running;
        for (std::size_t t = 0; t < kWidth; ++t) running.push_back(asio::co_spawn(commands_.context(), loop(), asio::use_future));
        for (auto& r : running) r.get();
        return ok;
    }

    // Every feature downloaded as SFS, a commit made and the texts uploaded,
    // kWidth features at a time, each with a connection of its own to each
    // server opened as a command opens them: the command frame keeps no
    // connection from one command to the next, so neither does this side.
    //
    // With `reads`, each feature also makes the reads the command makes
    // before it writes, in its order (the source feature and its class
    // before the download, the destination class and the SRS list after
    // it), their answers unused: what is left between this side and the
    // command is the command's own work.
    bool raw_copy(bool reads = false) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> ok{true};
        auto source = dak::records::read_value<dak::Login>(servers_.source_login);
        auto target = dak::records::read_value<dak::Login>(servers_.target_login);
        if (!source || !target) return false;
        auto loop = [&]() -> asio::awaitable<void> {
            for (std::size_t i; ok && (i = next++) < ids_.size();) {
                auto from = co_await dak::get_connection::get_connection(*source);
                auto to = co_await dak::get_connection::get_connection(*target);
                if (!from || !to) {
                    ok = false;
                    continue;
                }
                if (reads) {
                    auto feature = co_await sa::get_feature_description(*from, ids_[i]);
                    if (!feature) {
                        ok = false;
                        continue;
                    }
                    auto source_class = co_await sa::get_feature_class_description(*from, feature->feature_class_id);
                    if (!source_class) ok = false;
                }
                auto download = co_await sa::download_feature_as_sfs(*from, ids_[i]);
                if (!download) {
                    ok = false;
                    continue;
                }
                if (reads) {
                    auto destination_class = co_await sa::get_feature_class_description(*to, kClass);
                    auto srs = co_await sa::list_srs(*to);
                    if (!destination_class || !srs) ok = false;
                }
                auto commit = co_await sa::create_commit(*to, "raw");
                if (!commit) {
                    ok = false;
                    continue;
                }
                std::string name = "raw";
                auto created = co_await upload(*to, std::move(name), commit->id, std::move(download->geometry_texts),
                                               std::move(download->property_texts));
                if (!created) ok = false;
            }
        };
        std::vector<std::future<void>> running;
        for (std::size_t t = 0; t < kWidth; ++t) running.push_back(asio::co_spawn(commands_.context(), loop(), asio::use_future));
        for (auto& r : running) r.get();
        return ok;
    }

private:
    struct Worker {
        sa::TevStableApi source;
        sa::TevStableApi target;
        std::optional<std::int64_t> commit;  // the seeding's
    };

    // Runs `job(worker, i)` for every feature, kWidth workers taking the
    // next one; a seeding run (`seed_commit`) writes into the source.
    template <typename Job>
    bool workers(Job job, const char* seed_commit = nullptr) {
        std::vector<Worker> pool;
        for (std::size_t t = 0; t < kWidth; ++t) {
            pool.push_back(Worker{commands_.open(servers_.source_login), commands_.open(servers_.target_login), {}});
            if (seed_commit) {
                auto commit = commands_.run(sa::create_commit(pool.back().source, seed_commit));
                if (!commit) return false;
                pool.back().commit = commit->id;
            }
        }
        std::atomic<std::size_t> next{0};
        std::atomic<bool> ok{true};
        auto loop = [&](Worker& w) -> asio::awaitable<void> {
            for (std::size_t i; ok && (i = next++) < ids_.size();) {
                if (!co_await job(w, i)) ok = false;
            }
        };
        std::vector<std::future<void>> running;
        for (auto& w : pool) running.push_back(asio::co_spawn(commands_.context(), loop(w), asio::use_future));
        for (auto& r : running) r.get();
        return ok;
    }

    // A new feature of class 12 from SFS texts, in `commit` of the server
    // behind `api`; its id.
    static asio::awaitable<std::optional<std::int64_t>> upload(sa::TevStableApi& api, std::string name,
                                                               std::int64_t commit, std::vector<std::string> parts,
                                                               std::vector<std::string> properties) {
        sa::SfsUploadContent content;
        content.part_texts = std::move(parts);
        for (auto& p : properties) content.property_texts.emplace_back(std::move(p));
        content.numbers = {12001, 12002};  // a, b
        content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, std::nullopt};
        // Named, not temporaries of the co_await: GCC 12 frees those twice.
        sa::NewSfsFeature feature{kClass, std::move(name), commit, 1};
        auto created = co_await sa::upload_new_feature_from_sfs(api, std::move(feature), std::move(content));
        if (!created) co_return std::nullopt;
        co_return created->id;
    }

    dak::bench::ServerPair servers_;
    dak::bench::Commands commands_;
    std::vector<std::int64_t> ids_;
};

// Alternates the command's copy and the raw copy `rounds` times; the
// medians, their ratio and the machine's load before and after.
void ManySmall(benchmark::State& state) {
    const auto load_before = load_average();
    auto& env = dak::bench::env_of<ManyEnv>(state.range(0));
    const auto rounds = static_cast<std::size_t>(state.range(1));
    std::vector<double> ours;
    std::vector<double> raw;
    // This process's CPU time (user and system), beside the wall time: the
    // servers' share is the rest of what the two cores did.
    std::vector<double> ours_cpu;
    std::vector<double> raw_cpu;
    // The command's two connections a feature and nothing else, as a third
    // side: what of the command's time its connections are.
    std::vector<double> connect;
    std::vector<double> connect_cpu;
    auto cpu_seconds = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
        return s(u.ru_utime) + s(u.ru_stime);
    };
    // The two servers' CPU time beside it: with the cores taken, the
    // servers' work on the command's extra calls counts in its time too.
    std::vector<double> ours_servers_cpu;
    std::vector<double> raw_servers_cpu;
    std::vector<double> connect_servers_cpu;
    auto timed = [&](auto&& copy, std::vector<double>& cpu, std::vector<double>& servers_cpu) -> std::optional<double> {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        const double servers_start = env.servers_cpu_seconds();
        if (!copy()) return std::nullopt;
        cpu.push_back(cpu_seconds() - cpu_start);
        servers_cpu.push_back(env.servers_cpu_seconds() - servers_start);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        for (std::size_t r = 0; r < rounds; ++r) {
            auto a = timed([&] { return env.command_copy(); }, ours_cpu, ours_servers_cpu);
            auto b = timed([&] { return env.raw_copy(); }, raw_cpu, raw_servers_cpu);
            if (!a || !b) {
                state.SkipWithError("copy failed");
                return;
            }
            auto c = timed([&] { return env.connections_only(); }, connect_cpu, connect_servers_cpu);
            if (!c) {
                state.SkipWithError("connecting failed");
                return;
            }
            fmt::print(stderr,
                       "round {}: add_feature {:.3f} s (CPU {:.3f} s, servers {:.3f} s), raw {:.3f} s (CPU {:.3f} s, "
                       "servers {:.3f} s), connections alone {:.3f} s (CPU {:.3f} s, servers {:.3f} s)\n",
                       r + 1, *a, ours_cpu.back(), ours_servers_cpu.back(), *b, raw_cpu.back(),
                       raw_servers_cpu.back(), *c, connect_cpu.back(), connect_servers_cpu.back());
            ours.push_back(*a);
            raw.push_back(*b);
            connect.push_back(*c);
        }
    }
    state.counters["ours_cpu_ms_per_feature"] = 1000 * median(ours_cpu) / static_cast<double>(env.count());
    state.counters["raw_cpu_ms_per_feature"] = 1000 * median(raw_cpu) / static_cast<double>(env.count());
    const auto per_feature_ms = [&](const std::vector<double>& v) {
        return 1000 * median(v) / static_cast<double>(env.count());
    };
    state.counters["ours_servers_cpu_ms_per_feature"] = per_feature_ms(ours_servers_cpu);
    state.counters["raw_servers_cpu_ms_per_feature"] = per_feature_ms(raw_servers_cpu);
    state.counters["connections_servers_cpu_ms_per_feature"] = per_feature_ms(connect_servers_cpu);
    state.counters["connections_s"] = median(connect);
    state.counters["connections_cpu_ms_per_feature"] = 1000 * median(connect_cpu) / static_cast<double>(env.count());
    state.counters["features"] = static_cast<double>(env.count());
    state.counters["ours_s"] = median(ours);
    state.counters["raw_s"] = median(raw);
    state.counters["ratio"] = median(ours) / median(raw);
    state.counters["ours_ms_per_feature"] = 1000 * median(ours) / static_cast<double>(env.count());
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}

// The command's copy beside the raw copy that also makes the command's
// reads, alternating `rounds` times: the ratio of their medians is what the
// command's own steps cost over the calls it makes.
void ManySmallWithReads(benchmark::State& state) {
    const auto load_before = load_average();
    auto& env = dak::bench::env_of<ManyEnv>(state.range(0));
    const auto rounds = static_cast<std::size_t>(state.range(1));
    std::vector<double> ours;
    std::vector<double> raw;
    for (auto _ : state) {
        for (std::size_t r = 0; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const bool a = env.command_copy();
            const auto middle = std::chrono::steady_clock::now();
            const bool b = env.raw_copy(true);
            const auto end = std::chrono::steady_clock::now();
            if (!a || !b) {
                state.SkipWithError("copy failed");
                return;
            }
            ours.push_back(std::chrono::duration<double>(middle - start).count());
            raw.push_back(std::chrono::duration<double>(end - middle).count());
            fmt::print(stderr, "round {}: add_feature {:.3f} s, raw with the command's reads {:.3f} s\n", r + 1,
                       ours.back(), raw.back());
        }
    }
    state.counters["features"] = static_cast<double>(env.count());
    state.counters["ours_s"] = median(ours);
    state.counters["raw_with_reads_s"] = median(raw);
    state.counters["ratio"] = median(ours) / median(raw);
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}

template <bool Command>
void copy(benchmark::State& state) {
    auto& env = dak::bench::env_of<Env>(state.range(0));
    const auto peak = dak::bench::peak_over_copies(state, [&env] { return Command ? env.add_feature() : env.raw_copy(); });
    if (!peak) return;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.bytes()));
    state.counters["feature_MB"] = static_cast<double>(env.bytes()) / (1 << 20);
    state.counters["VmHWM_MB"] = *peak;
    state.counters["VmHWM_per_feature"] = *peak / (static_cast<double>(env.bytes()) / (1 << 20));
}

void RawCopy(benchmark::State& state) { copy<false>(state); }
void AddFeatureCopy(benchmark::State& state) { copy<true>(state); }

} // namespace

BENCHMARK(RawCopy)->Arg(16)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(AddFeatureCopy)->Arg(16)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK(ManySmall)->Args({1250, 5})->Args({10000, 5})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ManySmallWithReads)->Args({1250, 5})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
