/*
 * Runs the test server as a child process and talks to it over gRPC. The constructor turns the
 * options into command-line arguments, starts the process and waits for its port, which the
 * channels need. Journal, faults, sessions and dumps all go through control(), which sends a named
 * command with JSON arguments. Once stop() or kill() has ended the process, the object cannot
 * start it again.
 */
#include "test_server/fixture.hpp"

#include "control.grpc.pb.h"

#include <tev_testing/child_process.hpp>
#include <tev_testing/paths.hpp>
#include <tev_testing/temp_dir.hpp>
#include <tev_testing/test_certs.hpp>

#include <csignal>
#include <stdexcept>

namespace test_server {

std::filesystem::path seed_path(const std::string& name) {
    return tev_testing::source_file("tools/test-server/seeds/" + name + ".json");
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
    dir_ = std::make_unique<tev_testing::TempDir>("test-server");
    // Port 0 lets the system pick a free port, so servers can run side by side; wait_for_port
    // below learns which one it was.
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--version", options_.version,
                                     "--compression", std::to_string(options_.compression)};
    if (!options_.seed.empty()) {
        // A seed without a slash or a dot is a bare name from the seeds directory: "small" becomes
        // seeds/small.json, while "small.json" and "dir/small" are used as paths as they stand.
        auto path = options_.seed.find('/') == std::string::npos && options_.seed.find('.') == std::string::npos
                        ? seed_path(options_.seed)
                        : std::filesystem::path(options_.seed);
        args.insert(args.end(), {"--seed", path.string()});
    }
    if (options_.tls) {
        const auto& certs = tev_testing::TestCerts::get();
        std::filesystem::path cert, key;
        // An unknown name throws before the process is started, so a misspelt one cannot pass as
        // another certificate.
        const auto& c = options_.certificate;
        if (c == "server") cert = certs.server.pem, key = certs.server.key;
        else if (c == "server_chain") cert = certs.server_chain, key = certs.server.key;
        else if (c == "wrong_name") cert = certs.wrong_name.pem, key = certs.wrong_name.key;
        else if (c == "expired") cert = certs.expired.pem, key = certs.expired.key;
        else if (c == "other_server") cert = certs.other_server.pem, key = certs.other_server.key;
        else if (c == "self_signed") cert = certs.self_signed.pem, key = certs.self_signed.key;
        else throw std::invalid_argument("unknown test certificate " + c);
        args.insert(args.end(), {"--tls", "--cert", cert.string(), "--key", key.string()});
    }
    for (const auto& [user, password] : options_.users) args.insert(args.end(), {"--user", user + ":" + password});
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    process_ = std::make_unique<tev_testing::ChildProcess>(
        tev_testing::built_tool("tools/test-server/test_server").string(), args);
    port_ = process_->wait_for_port(options_.start_timeout);
    // Sent as a command, so it has to wait until the port is known.
    if (options_.seed_json) control("seed", *options_.seed_json);
}

// An exception leaving a destructor would end the test program, so a failed stop is swallowed.
TestServer::~TestServer() {
    try {
        stop();
    } catch (...) {
    }
}

int TestServer::pid() const { return process_ ? static_cast<int>(process_->pid()) : 0; }

// Reads the error output before the process object that holds it is dropped. A second call returns
// an empty string, so the destructor does nothing after an explicit stop.
std::string TestServer::stop() {
    if (!process_) return {};
    process_->stop();
    auto err = process_->stderr_text();
    process_.reset();
    return err;
}

// SIGKILL cannot be caught, so the server gets no chance to clean up. Waiting for the exit first
// lets the error output be read after the last write.
std::string TestServer::kill() {
    if (!process_) return {};
    process_->signal(SIGKILL);
    process_->wait_exit();
    auto err = process_->stderr_text();
    process_.reset();
    return err;
}

// A self-signed certificate is its own root. The names not listed here, wrong_name and expired
// among them, use the common CA.
std::filesystem::path TestServer::ca_cert() const {
    if (!options_.tls) return {};
    const auto& certs = tev_testing::TestCerts::get();
    if (options_.certificate == "other_server") return certs.other_ca.pem;
    if (options_.certificate == "self_signed") return certs.self_signed.pem;
    return certs.ca.pem;
}

std::shared_ptr<grpc::Channel> TestServer::channel() const {
    grpc::ChannelArguments args;
    if (!options_.tls) return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tev_testing::read_file(ca_cert());
    // Has the certificate checked against "localhost" instead of the host in address().
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(address(), grpc::SslCredentials(ssl), args);
}

nlohmann::json TestServer::control(const std::string& command, const nlohmann::json& args) {
    auto stub = TestControl::NewStub(channel());
    grpc::ClientContext ctx;
    // A server that hangs fails the call after 30 seconds instead of blocking the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ControlRequest req;
    req.set_command(command);
    req.set_json(args.dump());
    ControlReply reply;
    auto st = stub->Command(&ctx, req, &reply);
    if (!st.ok()) throw std::runtime_error("test server control " + command + ": " + st.error_message());
    return nlohmann::json::parse(reply.json());
}

nlohmann::json TestServer::journal(const std::string& method) {
    return control("journal", method.empty() ? nlohmann::json::object() : nlohmann::json{{"method", method}});
}
void TestServer::clear_journal() { control("clear_journal"); }
void TestServer::add_fault(const nlohmann::json& fault) { control("add_fault", fault); }
void TestServer::clear_faults() { control("clear_faults"); }
std::size_t TestServer::invalidate_sessions() { return control("invalidate_sessions").at("invalidated").get<std::size_t>(); }
nlohmann::json TestServer::dump() { return control("dump"); }

}  // namespace test_server
