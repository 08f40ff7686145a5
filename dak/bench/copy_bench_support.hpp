#pragma once

// What the copy benchmarks share: this process's peak resident memory, the
// login of a test server, add_feature dispatched as the page calls it, one
// pair of servers at a time, and the measuring loop around one copy.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dak/app/commands.hpp"
#include "dak/app/registry.hpp"
#include "test_server/fixture.hpp"
#include "tev_testing/process_status.hpp"

namespace dak::bench {

using dak::app::Answer;
using dak::app::Json;

using tev_testing::peak_mib;
using tev_testing::reset_peak;

inline Json login_of(const test_server::TestServer& s) {
    return Json{{"host", s.host()}, {"port", s.port()}, {"user", "tester"}, {"password", "secret"},
                {"certPath", s.ca_cert().string()}, {"useProxy", false}};
}

// The two test servers of a copy and their logins.
struct ServerPair {
    ServerPair(test_server::ServerOptions source_options, test_server::ServerOptions destination_options)
        : source(std::move(source_options)), destination(std::move(destination_options)),
          source_login(login_of(source)), target_login(login_of(destination)) {}
    test_server::TestServer source;
    test_server::TestServer destination;
    Json source_login;
    Json target_login;
};

// The program's command bodies on a run time of their own.
class Commands {
public:
    Commands() { dak::app::register_command_bodies(*registry_); }

    [[nodiscard]] asio::io_context& context() { return runtime_.context(); }

    Answer call(const std::string& command, const Json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dak::app::Call call{command, Json::parse(args.dump()), dak::app::Caller{},
                            [promise](Answer a) { promise->set_value(std::move(a)); }};
        dispatcher_.dispatch(call);
        return future.get();
    }

    // add_feature of one feature into `class_id`, named "copy"; a failure
    // is printed.
    bool add_feature(const Json& source_login, const Json& target_login, std::int64_t feature_id,
                     std::int64_t class_id) {
        Json info{{"id", feature_id}, {"name", "copy"}, {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1}}},
                  {"modelFeature", ""}, {"objectPropertyValues", Json::array()}};
        Json args{{"sourceLogin", source_login},
                  {"targetLogin", target_login},
                  {"payload", {{"featureInfo", info}, {"featureClassId", class_id}}}};
        auto answer = call("add_feature", args);
        if (!answer.ok) fmt::print(stderr, "add_feature: {}\n", answer.text);
        return answer.ok;
    }

private:
    std::shared_ptr<dak::app::CommandRegistry> registry_ = std::make_shared<dak::app::CommandRegistry>();
    dak::app::Runtime runtime_{4};
    dak::app::Dispatcher dispatcher_{registry_, runtime_.context()};
};

// The environment of one size, made on first use; the one before it goes
// first, so that only one pair of servers runs at a time.
template <typename Env>
Env& env_of(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Env>> envs;
    if (auto found = envs.find(size); found != envs.end()) return *found->second;
    envs.clear();
    return *envs.emplace(size, std::make_unique<Env>(size)).first->second;
}

// Runs `copy` once per iteration, the peak resident memory reset before
// each; the largest rise in MB, or nothing once a copy failed (the state
// then says so).
template <typename Copy>
std::optional<double> peak_over_copies(benchmark::State& state, Copy&& copy) {
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        const double before = peak_mib();
        if (!copy()) {
            state.SkipWithError("copy failed");
            return std::nullopt;
        }
        peak = std::max(peak, peak_mib() - before);
    }
    return peak;
}

} // namespace dak::bench
