#pragma once

// Starts a test storage server (tools/test-server) as a child process on a
// free loopback port for one test, and stops it when the object goes away.
//
//   test_server::TestServer server({.seed = "source", .tls = true});
//   Login{.host = "127.0.0.1", .port = server.port(), .user = "tester",
//         .password = "secret", .certPath = server.ca_cert()}
//
// Its control service reaches the journal, the faults and the sessions.

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tev_testing {
class ChildProcess;
class TempDir;
}  // namespace tev_testing

namespace test_server {

struct ServerOptions {
    // "source" or "destination" (the demo seeds), a path to a seed file, or
    // empty for a server without content.
    std::string seed;
    // Seed content given inline; merged after `seed`.
    std::optional<nlohmann::json> seed_json;
    // TLS with the test certificates (tev_testing::TestCerts).
    bool tls = false;
    // Which certificate the server presents: "server", "server_chain"
    // (server followed by its CA), "wrong_name", "expired", "other_server"
    // (from another CA) or "self_signed".
    std::string certificate = "server";
    std::vector<std::pair<std::string, std::string>> users = {{"tester", "secret"}};
    std::string version = "3.18.1";
    // Announced by GetCompressionConfig: 0 zstd, 1 none, anything else as is.
    int compression = 1;
    std::vector<std::string> extra_args;
    // How long loading the seed and starting may take (a benchmark's seed
    // of 100,000 features on a loaded machine needs more than the default).
    std::chrono::milliseconds start_timeout{30'000};
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string host() const { return "127.0.0.1"; }
    [[nodiscard]] std::string address() const { return host() + ":" + std::to_string(port_); }
    [[nodiscard]] bool tls() const { return options_.tls; }
    // The certificate a client trusts for this server (the CA that issued
    // its certificate, or the self-signed certificate itself), empty without
    // TLS.
    [[nodiscard]] std::filesystem::path ca_cert() const;

    // A grpc++ channel to the server (TLS trusting the test CA when on).
    [[nodiscard]] std::shared_ptr<grpc::Channel> channel() const;

    // Control commands (README.md); throw std::runtime_error on failure.
    nlohmann::json control(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    nlohmann::json journal(const std::string& method = "");
    void clear_journal();
    void add_fault(const nlohmann::json& fault);
    void clear_faults();
    std::size_t invalidate_sessions();
    nlohmann::json dump();

    // The server's process id while it runs (its memory, read from /proc),
    // 0 once it is stopped.
    [[nodiscard]] int pid() const;

    // Stops the process (also done by the destructor); returns its stderr.
    std::string stop();
    // Kills the process with SIGKILL, without the graceful stop: a server
    // that vanishes in the middle of a call. Returns its stderr.
    std::string kill();

private:
    ServerOptions options_;
    std::unique_ptr<tev_testing::TempDir> dir_;
    std::unique_ptr<tev_testing::ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// Path of a demo seed ("source", "destination").
std::filesystem::path seed_path(const std::string& name);

}  // namespace test_server
