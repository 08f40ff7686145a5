// The loopback host in a process of its own (tests/http_host_probe.cpp):
// what it does when the process runs out of descriptors, and how much
// memory it takes for large bodies arriving together.

#include <future>
#include <regex>
#include <thread>

#include <csignal>

#include <gtest/gtest.h>
#include <tev_testing/child_process.hpp>
#include <tev_testing/temp_dir.hpp>

#include "http_client.hpp"

namespace dak::app {
namespace {

using Json = nlohmann::json;
using testing::invoke_body;

struct Probe {
    tev_testing::TempDir dir{"dak-http-probe"};
    tev_testing::ChildProcess child;
    std::uint16_t port = 0;
    std::string prefix;
    std::size_t reports = 0;

    explicit Probe(std::vector<std::string> args)
        : child(FERROX_HTTP_HOST_PROBE, [&] {
              args.insert(args.begin(), {"--config", (dir / "ferrox").string()});
              return args;
          }()) {
        port = child.wait_for_port();
        prefix = child.wait_for_line(std::regex("^prefix (/[0-9a-f]{64})$")).groups[1];
    }

    struct Stats {
        std::uint64_t accept_failures = 0;
        std::uint64_t open_connections = 0;
        std::uint64_t peak_rss_kib = 0;
    };
    Stats stats() {
        child.signal(SIGUSR1);
        auto lines = child.wait_for_lines(
            std::regex(R"(^stats accept_failures=(\d+) open_connections=(\d+) peak_rss_kib=(\d+)$)"), ++reports);
        const auto& g = lines.back().groups;
        return Stats{std::stoull(g[1]), std::stoull(g[2]), std::stoull(g[3])};
    }

    std::string request(const std::string& path_and_fields, const std::string& body = {}) const {
        return "POST " + prefix + path_and_fields + "Host: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
};

TEST(AppHttpHostProcess, OutOfDescriptorsTheHostPausesAndKeepsServing) {
    // Declared before the probe, so that it ends after the probe is stopped
    // even if the host never answers.
    std::future<testing::HttpReply> waiting;
    Probe probe({"--nofile", "64"});
    const std::string call = probe.request("/__ferrox/invoke HTTP/1.1\r\nContent-Type: application/json\r\n",
                                           invoke_body("no_such", Json::object()));
    // More idle connections than the process may hold descriptors.
    std::vector<std::unique_ptr<testing::Peer>> hogs;
    for (int i = 0; i < 100; ++i) hogs.push_back(std::make_unique<testing::Peer>(probe.port));
    // A real call joins the queue behind them.
    const std::uint16_t port = probe.port;
    waiting = std::async(std::launch::async, [port, call] { return testing::http_raw(port, call); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto during = probe.stats();
    EXPECT_GT(during.accept_failures, 0u) << "the host never ran out of descriptors";
    // As the idle peers go, their descriptors come back and the call is served.
    hogs.clear();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = waiting.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body), (Json{{"ok", false}, {"error", "Command no_such not found"}}));
    // Failed accepts were retried after pauses: a handful, where a loop
    // retrying at once fails hundreds of thousands of times a second.
    auto after = probe.stats();
    EXPECT_LT(after.accept_failures, 200u);
    EXPECT_TRUE(probe.child.running());
}

TEST(AppHttpHostProcess, LargeBodiesTogetherStayWithinTheBudget) {
    Probe probe({});
    constexpr std::size_t kSize = 30 * 1024 * 1024;
    // Half of them a long string (its tree is about its size), half a long
    // array of empty arrays (its tree is many times its size).
    auto body_of = [](int i) {
        std::string body = R"({"command":"no_such","args":)";
        if (i % 2 == 0) {
            body += '"';
            body.append(kSize, 'x');
            body += '"';
        } else {
            body += '[';
            while (body.size() < kSize) body += "[],";
            body += "[]]";
        }
        body += '}';
        return body;
    };
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 8; ++i) {
        std::string request = probe.request("/__ferrox/invoke HTTP/1.1\r\nContent-Type: application/json\r\n",
                                            body_of(i));
        const std::uint16_t port = probe.port;
        replies.push_back(std::async(std::launch::async, [port, request = std::move(request)] {
            return testing::http_raw(port, request).status;
        }));
    }
    int served = 0;
    for (auto& r : replies) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        int status = r.get();
        // Every one is answered; none is dropped.
        EXPECT_TRUE(status == 200 || status == 413 || status == 503) << status;
        served += status == 200;
    }
    EXPECT_GT(served, 0);
    auto stats = probe.stats();
    // The budget is 256 MiB of bodies and their trees; the rest is the
    // program itself and the buffers of the connections.
    EXPECT_LT(stats.peak_rss_kib, 768u * 1024u) << "peak resident memory of the host's process";
    std::printf("peak resident memory with 8 bodies of 30 MiB at once: %llu MiB\n",
                static_cast<unsigned long long>(stats.peak_rss_kib / 1024));
}

}  // namespace
}  // namespace dak::app
