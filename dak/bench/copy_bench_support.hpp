#pragma once

// What the copy benchmarks share: this process's peak resident memory, the
// login of a test server, the text of a TIN, add_feature dispatched as the
// page calls it, one pair of servers at a time, and the measuring loop
// around one copy.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dak/app/commands.hpp"
#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/login.hpp"
#include "dak/records/reader.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/sfs.hpp"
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

// About `max_bytes` of text, or `max_points` vertices (three per triangle)
// if that comes first: triangles of a TIN and two Float64 columns, for the
// copy seed's class 12 ("Surfaces", properties a and b).
inline std::pair<std::string, std::string> tin_text(std::size_t max_bytes,
                                                    std::size_t max_points = std::numeric_limits<std::size_t>::max()) {
    std::string geometry = "tin z (";
    std::string property = "a;b\nfloat;float\n(";
    geometry.reserve(std::min<std::size_t>(max_bytes, max_points * 30) + 256);
    property.reserve(std::min<std::size_t>(max_bytes, max_points * 30) / 3 + 256);
    for (std::size_t i = 0; geometry.size() + property.size() < max_bytes && 3 * i < max_points; ++i) {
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

    // One client operation on the commands' run time, waited for.
    template <typename T>
    T run(asio::awaitable<T> task) {
        // use_future needs a default-constructible result.
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*asio::co_spawn(context(), wrapped(std::move(task)), asio::use_future).get());
    }

    tev3_api::stable_api::TevStableApi open(const Json& login) {
        auto read = dak::records::read_value<dak::Login>(login);
        auto api = run(dak::get_connection::get_connection(*read));
        if (!api) throw std::runtime_error("cannot connect: " + api.error().message());
        return std::move(*api);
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

// Uploads a TIN of tin_text into the copy seed's class 12 of the server
// behind `login`, named "big"; its id.
inline std::int64_t seed_tin(Commands& commands, const Json& login, std::string geometry, std::string property) {
    namespace sa = tev3_api::stable_api;
    auto api = commands.open(login);
    auto commit = commands.run(sa::create_commit(api, "bench"));
    if (!commit) throw std::runtime_error("seeding failed: " + commit.error().message());
    sa::SfsUploadContent content;
    content.part_texts.push_back(std::move(geometry));
    content.property_texts.emplace_back(std::move(property));
    content.numbers = {12001, 12002};  // a, b
    content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, std::nullopt};
    auto created =
        commands.run(sa::upload_new_feature_from_sfs(api, sa::NewSfsFeature{12, "big", commit->id, 1}, std::move(content)));
    if (!created) throw std::runtime_error("seeding failed: " + created.error().message());
    return created->id;
}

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
