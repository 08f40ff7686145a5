// Two copies of the program running at once each keep their own memory
// budget. The program reads a file of its own only on the structured-grid
// road of add_feature: the grid is staged from the source and its main
// file read back by the upload to the destination, inside the read's
// account. Each copy here is the real program (ferrox --http-host) with
// its own budget (FERROX_MEMORY_BUDGET) and its own pair of test servers;
// both destinations hold their upload streams still in the middle of the
// grid, so that both reads are suspended inside their files at the same
// time, holding what they hold, before either may go on.

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <tev_testing/child_process.hpp>
#include <tev_testing/temp_dir.hpp>

#include "http_client.hpp"
#include "services.grpc.pb.h"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "wide_grid_upload.hpp"

namespace dak::program_budget_tests {
namespace {

namespace fs = std::filesystem;
namespace ht = dak::app::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace wide_grid = dak::testing::wide_grid;

// "Wide" of the grid seed: five Float64 columns c0 to c4 on the nodes.
constexpr std::int64_t kClass = wide_grid::kClass;
// 128 x 128 x 40 nodes: 40 MiB of grid, in some 600 upload messages, more
// than the program queues while a destination reads none.
constexpr std::uint64_t kNu = 128, kNv = 128, kNw = 40;
constexpr std::uint64_t kChunk = 16384;
// Where the destinations hold the uploads still. The program has some
// three hundred messages more on their way before its read waits: the
// points (read first) fill about a third of the grid's messages, and the
// read then waits about halfway through the column files, which it reads
// side by side in steps of 1 MiB, a step or more away from either end.
constexpr int kStallAfter = 60;

// A budget the grid's read passes (it holds well under 2 MiB at once: the
// grid goes out in chunks), and one it does not.
constexpr std::uint64_t kBudget = std::uint64_t{6} << 20;
constexpr std::uint64_t kSmallBudget = std::uint64_t{64} << 10;

const Json& grid_seed() {
    static const Json seed = [] {
        tev_testing::TempDir dir;
        const std::string cmd =
            std::string("/usr/bin/python3 ") + DAK_TEST_DIR + "/make_sgrid_seeds.py " + dir.path().string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_sgrid_seeds.py failed");
        std::ifstream in(dir.path() / "seed.json");
        return Json::parse(in);
    }();
    return seed;
}

// Uploads the grid to `server` as the storage takes one. Its id.
std::int64_t seed_grid(test_server::TestServer& server) {
    return wide_grid::upload(server, {.nu = kNu, .nv = kNv, .nw = kNw, .chunk = kChunk}, "grid");
}

Json login_of(const test_server::TestServer& s) {
    return Json{{"host", s.host()},         {"port", s.port()},
                {"user", "tester"},         {"password", "secret"},
                {"certPath", s.ca_cert().string()}, {"useProxy", false}};
}

test_server::ServerOptions grid_server(std::vector<std::string> args = {}) {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.seed_json = grid_seed();
    o.extra_args = std::move(args);
    o.start_timeout = std::chrono::minutes(2);
    return o;
}

// One copy of the program with its budget and its servers: the source
// holds the grid (handed out alone, as the road stages it), the
// destination holds the next upload still after kStallAfter messages
// until it is released.
struct Copy {
    explicit Copy(std::uint64_t budget)
        : source(grid_server({"--single-geometry-download"})), destination(grid_server()), budget(budget) {
        grid_id = seed_grid(source);
        // The upload's messages are journaled by name: the grid's values
        // are no journal's.
        destination.control("journal_summary", {{"summary", true}});
        destination.add_fault({{"method", "/TevFeatureApi/create_feature2"},
                               {"after_messages", kStallAfter},
                               {"stall_ms", 600'000}});
        tev_testing::ChildOptions o;
        o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
        o.env["HOME"] = (dir / "home").string();
        o.env["TMPDIR"] = (dir / "tmp").string();
        o.env["FERROX_MEMORY_BUDGET"] = std::to_string(budget);
        o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "OPENTELEMETRY", "LOGGING"};
        fs::create_directories(dir / "tmp");
        program.emplace(FERROX_PROGRAM,
                        std::vector<std::string>{"--http-host", "--test-credential-store=memory",
                                                 "--test-gdal-target=" + (dir / "proj").string()},
                        o);
        auto line = program->wait_for_line(std::regex(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html$)"),
                                           std::chrono::minutes(1));
        port = static_cast<std::uint16_t>(std::stoi(line.groups[1]));
        path = "/" + line.groups[2] + "/__ferrox/invoke";
        seeded = stored();
    }

    // A call through the program's bridge; its answer.
    Json invoke(const std::string& command, const Json& args) const {
        const auto reply =
            ht::http(port, ht::Request{"POST", path, "", "", "application/json", ht::invoke_body(command, args)});
        Json answer = Json::parse(reply.body, nullptr, false);
        return reply.status == 200 ? answer : Json{{"status", reply.status}, {"body", reply.body}};
    }

    // add_feature as the page posts it, on a thread of its own.
    std::future<Json> start_copy() {
        Json args{{"sourceLogin", login_of(source)},
                  {"targetLogin", login_of(destination)},
                  {"payload",
                   {{"featureInfo",
                     {{"id", grid_id},
                      {"name", "copied grid"},
                      {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1}}},
                      {"modelFeature", ""},
                      {"objectPropertyValues", Json::array()}}},
                    {"featureClassId", kClass}}}};
        return std::async(std::launch::async, [this, args] { return invoke("add_feature", args); });
    }

    // The staging files the program has open and has not read to their
    // end: a read suspended inside its file.
    [[nodiscard]] std::vector<std::string> read_partway() const {
        std::vector<std::string> out;
        const fs::path proc = fs::path("/proc") / std::to_string(program->pid());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
            std::error_code ignored;
            const fs::path target = fs::read_symlink(e.path(), ignored);
            if (!target.string().starts_with((dir / "tmp").string() + "/")) continue;
            std::ifstream info(proc / "fdinfo" / e.path().filename());
            std::string line;
            std::uint64_t pos = 0;
            while (std::getline(info, line))
                if (line.starts_with("pos:")) pos = std::stoull(line.substr(4));
            const auto size = fs::file_size(target, ignored);
            if (pos < size) out.push_back(fmt::format("{} at {} of {} bytes", target.filename().string(), pos, size));
        }
        return out;
    }

    [[nodiscard]] int stalled() { return destination.control("stalled").value("count", 0); }

    // The features the destination's class holds, as the program lists them.
    [[nodiscard]] std::size_t stored() const {
        const Json listed = invoke("list_class_features", Json{{"login", login_of(destination)}, {"payload", kClass}});
        if (!listed.value("ok", false)) throw std::runtime_error("list_class_features: " + listed.dump());
        return listed.at("value").value("features", Json::array()).size();
    }

    tev_testing::TempDir dir{"ferrox-budget"};
    test_server::TestServer source;
    test_server::TestServer destination;
    std::uint64_t budget;
    std::int64_t grid_id = 0;
    std::size_t seeded = 0;  // the seed's features of the class
    std::optional<tev_testing::ChildProcess> program;
    std::uint16_t port = 0;
    std::string path;
};

// Waits until `ready` holds, for at most `most`.
template <typename F>
bool eventually(F ready, std::chrono::steady_clock::duration most = 3min) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string budget_text(std::uint64_t budget) {
    return fmt::format("more than the memory budget of {} bytes", budget);
}

TEST(ProgramBudgets, TwoCopiesAtOnceEachKeepTheirOwn) {
    struct Case {
        const char* what;
        std::uint64_t second;  // the first copy's budget is kBudget
    };
    // Each copy is refused or not by its own budget alone, whatever the
    // other holds at the time.
    const std::vector<Case> cases = {
        {"both within their budgets", kBudget},
        {"the second past its own", kSmallBudget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the copies: a copy that never answers is ended
        // with its program, before its answer is waited for.
        std::vector<std::future<Json>> answers;
        std::vector<std::unique_ptr<Copy>> copies;
        copies.push_back(std::make_unique<Copy>(kBudget));
        copies.push_back(std::make_unique<Copy>(c.second));
        const auto ended = [&](std::size_t i) { return answers[i].wait_for(0s) == std::future_status::ready; };
        // The first copy is held in the middle of its upload, its read
        // suspended inside the staged file; the second copy runs its whole
        // read meanwhile, to its own stall or to its refusal.
        answers.push_back(copies[0]->start_copy());
        ASSERT_TRUE(eventually([&] { return copies[0]->stalled() == 1 || ended(0); }) && !ended(0))
            << "the first copy was not held in the middle of its upload";
        answers.push_back(copies[1]->start_copy());
        const bool within = c.second >= kBudget;
        ASSERT_TRUE(eventually([&] { return within ? copies[1]->stalled() == 1 || ended(1) : ended(1); }))
            << "the second copy neither reached its stall nor ended";
        EXPECT_EQ(ended(1), !within);
        // The first is still held inside its file: the two reads overlapped.
        EXPECT_EQ(copies[0]->stalled(), 1);
        EXPECT_FALSE(ended(0));
        EXPECT_FALSE(copies[0]->read_partway().empty()) << "the first copy's read is not inside its file";
        if (within) {
            EXPECT_FALSE(copies[1]->read_partway().empty()) << "the second copy's read is not inside its file";
        }
        for (auto& copy : copies) (void)copy->destination.control("release");
        for (std::size_t i = 0; i < copies.size(); ++i) {
            ASSERT_EQ(answers[i].wait_for(3min), std::future_status::ready) << "copy " << i;
            const Json answer = answers[i].get();
            if (copies[i]->budget >= kBudget) {
                EXPECT_EQ(answer.value("ok", false), true) << "copy " << i << ": " << answer.dump();
                EXPECT_EQ(copies[i]->stored(), copies[i]->seeded + 1) << "copy " << i;
            } else {
                EXPECT_EQ(answer.value("ok", true), false) << "copy " << i << ": " << answer.dump();
                EXPECT_NE(answer.value("error", std::string()).find(budget_text(copies[i]->budget)),
                          std::string::npos)
                    << answer.dump();
                EXPECT_EQ(copies[i]->stored(), copies[i]->seeded) << "copy " << i;
            }
        }
    }
}

}  // namespace
}  // namespace dak::program_budget_tests
