/*
 * Starts the helper servers that tests talk to, as child processes. Each starter asks for port 0,
 * adds the shared test certificate when TLS is on, puts the caller's arguments last, and hands the
 * list to start(), which returns only once the child has announced its port. The remaining
 * functions read JSON records from a running peer's output, or run a script to its end.
 */
#include "tev_testing/peers.hpp"

#include <stdexcept>
#include <utility>

#include "tev_testing/paths.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_testing {

std::string Peer::address() const { return "127.0.0.1:" + std::to_string(port); }

namespace {

// If wait_for_port() throws, `process` is destroyed on the way out, which also stops the child.
Peer start(std::string program, std::vector<std::string> args) {
    ChildProcess process(std::move(program), std::move(args));
    auto port = process.wait_for_port();
    return Peer{std::move(process), port};
}

void add_tls(std::vector<std::string>& args) {
    const auto& certs = TestCerts::get();
    args.insert(args.end(), {"--tls-cert", certs.server.pem.string(), "--tls-key", certs.server.key.string()});
}

}  // namespace

Peer start_grpc_peer(Tls tls, std::vector<std::string> extra_args) {
    std::vector<std::string> args = {"--port", "0"};
    if (tls == Tls::On) add_tls(args);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return start(built_tool("tools/grpc-peer/grpc_peer").string(), std::move(args));
}

Peer start_go_grpc_peer(Tls tls, std::vector<std::string> extra_args) {
    std::vector<std::string> args = {"--port", "0"};
    if (tls == Tls::On) add_tls(args);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return start(built_tool("tools/go-grpc-peer/go_grpc_peer").string(), std::move(args));
}

// wait_for_lines() counts from the child's first line, so a later call with a larger `count`
// returns the earlier records again, followed by the new ones. A line `record {"a":1}` yields the
// object `{"a":1}`.
std::vector<nlohmann::json> wait_for_h2_records(ChildProcess& h2_peer, std::size_t count,
                                                std::chrono::milliseconds timeout) {
    static const std::regex record("^record (\\{.*\\})$");
    std::vector<nlohmann::json> out;
    for (auto& m : h2_peer.wait_for_lines(record, count, timeout)) out.push_back(nlohmann::json::parse(m.groups.at(1)));
    return out;
}

Peer start_h2_peer(std::vector<std::string> args, Tls tls) {
    std::vector<std::string> full = {source_file("tools/h2-peer/h2_peer.py").string(), "--port", "0"};
    if (tls == Tls::On) add_tls(full);
    full.insert(full.end(), args.begin(), args.end());
    return start(system_python().string(), std::move(full));
}

void write_numpy_files(const std::filesystem::path& dir, const std::string& layout) {
    ChildProcess py(system_python().string(),
                    {source_file("tev-parsers/gocad/tests/peers/numpy_files.py").string(), "write", dir.string(), layout});
    // An empty status means the script was still running after 60 seconds; it is reported the same
    // way as a failing exit.
    auto status = py.wait_exit(std::chrono::seconds(60));
    if (!status || !status->success()) {
        throw std::runtime_error("numpy_files.py write failed: " + py.stderr_text());
    }
}

}  // namespace tev_testing
