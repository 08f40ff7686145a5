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

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dak/app/commands.hpp"
#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/login.hpp"
#include "dak/records/reader.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/sfs.hpp"

namespace {

using dak::app::Answer;
using dak::app::Json;
namespace sa = tev3_api::stable_api;

constexpr std::int64_t kClass = 12;  // "Surfaces" of the copy seed: a TIN with properties a and b

// About `mb` MB of text: triangles of a TIN and two Float64 columns.
std::pair<std::string, std::string> tin_text(std::size_t mb) {
    const std::size_t target = mb << 20;
    std::string geometry = "tin z (";
    std::string property = "a;b\nfloat;float\n(";
    geometry.reserve(target + 256);
    property.reserve(target / 3 + 256);
    for (std::size_t i = 0; geometry.size() + property.size() < target; ++i) {
        const double x = static_cast<double>(i % 1000);
        const double y = static_cast<double>(i / 1000);
        fmt::format_to(std::back_inserter(geometry), "{}(({} {} -1.25, {} {} -2.5, {} {} -3.75, {} {} -1.25))",
                       i ? ", " : "", x, y, x + 1, y, x, y + 1, x, y);
        fmt::format_to(std::back_inserter(property), "{}{}.5;{}.25;{}.5;{}.25;{}.5;{}.25", i ? ";" : "", i, i, i + 1,
                       i + 1, i + 2, i + 2);
    }
    geometry += ")";
    property += ")";
    return {std::move(geometry), std::move(property)};
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

Json login_of(const test_server::TestServer& s) {
    return Json{{"host", s.host()}, {"port", s.port()}, {"user", "tester"}, {"password", "secret"},
                {"certPath", s.ca_cert().string()}, {"useProxy", false}};
}

class Env {
public:
    explicit Env(std::size_t mb)
        : source_(options()), destination_(options()), source_login_(login_of(source_)),
          target_login_(login_of(destination_)) {
        dak::app::register_command_bodies(*registry_);
        auto [geometry, property] = tin_text(mb);
        bytes_ = geometry.size() + property.size();
        auto api = open(source_login_);
        auto commit = run(sa::create_commit(api, "bench"));
        sa::SfsUploadContent content;
        content.part_texts.push_back(std::move(geometry));
        content.property_texts.emplace_back(std::move(property));
        content.numbers = {12001, 12002};  // a, b
        content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, std::nullopt};
        auto created = run(sa::upload_new_feature_from_sfs(api, sa::NewSfsFeature{kClass, "big", commit->id, 1},
                                                           std::move(content)));
        if (!created) throw std::runtime_error("seeding failed: " + created.error().message());
        feature_id_ = created->id;
    }

    std::size_t bytes() const { return bytes_; }

    bool add_feature() {
        Json info{{"id", feature_id_}, {"name", "copy"}, {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1}}},
                  {"modelFeature", ""}, {"objectPropertyValues", Json::array()}};
        Json args{{"sourceLogin", source_login_},
                  {"targetLogin", target_login_},
                  {"payload", {{"featureInfo", info}, {"featureClassId", kClass}}}};
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dak::app::Call call{"add_feature", Json::parse(args.dump()), dak::app::Caller{},
                            [promise](Answer a) { promise->set_value(std::move(a)); }};
        dispatcher_.dispatch(call);
        auto answer = future.get();
        if (!answer.ok) fmt::print(stderr, "add_feature: {}\n", answer.text);
        return answer.ok;
    }

    // The same bytes without the command: download, commit, upload.
    bool raw_copy() {
        auto source = open(source_login_);
        auto target = open(target_login_);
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
        // use_future needs a default-constructible result.
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*asio::co_spawn(runtime_.context(), wrapped(std::move(task)), asio::use_future).get());
    }

    sa::TevStableApi open(const Json& login) {
        auto read = dak::records::read_value<dak::Login>(login);
        auto api = run(dak::get_connection::get_connection(*read));
        if (!api) throw std::runtime_error("cannot connect: " + api.error().message());
        return std::move(*api);
    }

    test_server::TestServer source_;
    test_server::TestServer destination_;
    Json source_login_;
    Json target_login_;
    std::shared_ptr<dak::app::CommandRegistry> registry_ = std::make_shared<dak::app::CommandRegistry>();
    dak::app::Runtime runtime_{4};
    dak::app::Dispatcher dispatcher_{registry_, runtime_.context()};
    std::int64_t feature_id_ = 0;
    std::size_t bytes_ = 0;
};

Env& env_of(std::size_t mb) {
    static std::map<std::size_t, std::unique_ptr<Env>> envs;
    auto& e = envs[mb];
    if (!e) {
        envs.clear();  // one pair of servers at a time
        envs[mb] = std::make_unique<Env>(mb);
        return *envs[mb];
    }
    return *e;
}

template <bool Command>
void copy(benchmark::State& state) {
    auto& env = env_of(static_cast<std::size_t>(state.range(0)));
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        const double before = peak_mb();
        const bool ok = Command ? env.add_feature() : env.raw_copy();
        if (!ok) {
            state.SkipWithError("copy failed");
            return;
        }
        peak = std::max(peak, peak_mb() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.bytes()));
    state.counters["feature_MB"] = static_cast<double>(env.bytes()) / (1 << 20);
    state.counters["VmHWM_MB"] = peak;
    state.counters["VmHWM_per_feature"] = peak / (static_cast<double>(env.bytes()) / (1 << 20));
}

void RawCopy(benchmark::State& state) { copy<false>(state); }
void AddFeatureCopy(benchmark::State& state) { copy<true>(state); }

} // namespace

BENCHMARK(RawCopy)->Arg(16)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(AddFeatureCopy)->Arg(16)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
