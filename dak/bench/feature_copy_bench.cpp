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

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "copy_bench_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/login.hpp"
#include "dak/records/reader.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/sfs.hpp"

namespace {

using dak::bench::Json;
namespace sa = tev3_api::stable_api;

constexpr std::int64_t kClass = 12;  // "Surfaces" of the copy seed: a TIN with properties a and b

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
    static test_server::ServerOptions options() {
        test_server::ServerOptions o{.seed = "copy", .tls = true};
        o.extra_args = {"--no-journal"};
        o.start_timeout = std::chrono::minutes(2);
        return o;
    }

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

BENCHMARK_MAIN();
