// The connection opening end to end against the test storage server over
// TLS, with the certificate file of the connection record.

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common.pb.h"
#include "dak/get_connection.hpp"
#include "test_server/fixture.hpp"
#include "tev_network/methods.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/threaded_runtime.hpp"

namespace dak::get_connection {
namespace {

using Runtime = tev_testing::ThreadedRuntime;

// Opens both clients and lists the owners through each; "owners N/N" or
// the first failure.
asio::awaitable<std::string> open_and_list(Login login) {
    auto stable = co_await get_connection(login);
    if (!stable) co_return "stable: " + stable.error().full();
    auto internal = co_await get_internal_connection(login);
    if (!internal) co_return "internal: " + internal.error().full();
    const auto* method = tev_network::methods::find("/TevStableUserApi/ListOwners");
    const ::Empty request;
    auto a = co_await stable->server_streaming_collect<::User>(*method, request);
    if (!a) co_return a.error().full();
    auto b = co_await internal->stable().server_streaming_collect<::User>(*method, request);
    if (!b) co_return b.error().full();
    co_return "owners " + std::to_string(a->size()) + "/" + std::to_string(b->size());
}

TEST(GetConnectionServerTest, BothClientsOpenOverTlsWithEveryCertificateForm) {
    test_server::TestServer server({.seed = "source", .tls = true, .version = "3.18.7"});
    const auto& ca = tev_testing::TestCerts::get().ca;
    for (const auto& cert : {ca.pem, ca.der, ca.crt}) {
        SCOPED_TRACE(cert.string());
        Login login;
        login.host = server.host();
        login.port = server.port();
        login.user = "tester";
        login.password = "secret";
        login.cert_path = cert.string();
        Runtime rt;
        auto text = rt.run(open_and_list(login));
        EXPECT_EQ(text.rfind("owners ", 0), 0u) << text;
        EXPECT_NE(text, "owners 0/0");
    }
    // Each opening: the stable client's query, then the internal client's
    // stable part, its own query and the version call.
    std::vector<std::string> clients;
    for (const auto& c : server.journal("/TevNetworkApi/get_version")) {
        clients.push_back(c.at("headers").value("tev-client", ""));
    }
    EXPECT_EQ(clients, std::vector<std::string>(3, "tev-internal-client"));
}

TEST(GetConnectionServerTest, WithoutACertificateFileOnlyTheSystemRootsAreTrusted) {
    // The test certificate authority is no system root: the handshake is
    // refused rather than accepted without any check.
    test_server::TestServer server({.seed = "source", .tls = true});
    Login login;
    login.host = server.host();
    login.port = server.port();
    login.user = "tester";
    login.password = "secret";
    login.cert_path = "";
    Runtime rt;
    EXPECT_EQ(rt.run(open_and_list(login)),
              "stable: transport error: TLS handshake failed: certificate verify failed: unable to get local issuer "
              "certificate");
    EXPECT_TRUE(server.journal("/TevStableUserApi/ListOwners").empty());
}

} // namespace
} // namespace dak::get_connection
