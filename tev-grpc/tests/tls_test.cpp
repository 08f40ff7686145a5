// The certificate file loader and the trust decisions of the TLS handshake,
// against a real server presenting test certificates.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tev_grpc/tls.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_grpc {
namespace {

using testing::Runtime;
using tev_testing::TestCerts;

TEST(LoadCertificate, ExtensionDecidesTheFormat) {
    tev_testing::TempDir dir;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string name;    // file created with `content` unless empty
        std::string content;
        std::string path;    // path given to the loader ("" = dir / name)
        std::string expect;  // PEM text, or the error message
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a.pem", pem, "", pem, true},
        {"b.PEM", pem, "", pem, true},
        {"c.Pem", pem, "", pem, true},
        {"d.crt", pem, "", pem, true},
        {"e.txt.pem", "no certificate at all", "", "no certificate at all", true},
        {"f.der", "abc", "", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", true},
        {"g.DER", "abcd", "", "-----BEGIN CERTIFICATE-----\nYWJjZA==\n-----END CERTIFICATE-----\n", true},
        {"h.cer", pem, "", "Unknown extension", false},
        {"i.pem.bak", pem, "", "Unknown extension", false},
        {"j.", pem, "", "Unknown extension", false},
        // The file is named (the test puts its folder before the name).
        {".pem", pem, "", "No extension: <dir>/.pem", false},
        {"noext", pem, "", "No extension: <dir>/noext", false},
        {"", "", "<empty>", "No extension", false},
        {"", "", "..", "No extension: ..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + c.path);
        std::string path = c.path == "<empty>" ? std::string() : c.path;
        if (!c.name.empty()) {
            path = dir.write_file(c.name, c.content).string();
        }
        auto r = load_certificate(path);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, c.expect);
        } else {
            ASSERT_FALSE(r);
            auto expect = c.expect;
            if (auto at = expect.find("<dir>"); at != std::string::npos) expect.replace(at, 5, dir.path().string());
            EXPECT_EQ(r.error().message(), expect);
        }
    }
    // Unreadable: missing file and a directory with a certificate's name.
    std::filesystem::create_directories(dir / "folder.crt");
    for (const auto& [path, reason] : {std::pair{(dir / "missing.pem").string(), "No such file or directory"},
                                       std::pair{(dir / "folder.crt").string(), "Is a directory"}}) {
        auto r = load_certificate(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Could not read certificate: " + path + " (" + reason + ")");
        EXPECT_EQ(r.error().chain().size(), 2u); // the system's reason is kept as cause
    }
}

TEST(LoadCertificate, DerBecomesOneBase64Line) {
    const auto& certs = TestCerts::get();
    auto r = load_certificate(certs.ca.der.string());
    ASSERT_TRUE(r);
    std::string der = certs.ca.der_bytes();
    EXPECT_EQ(r->size(), 28 + (der.size() + 2) / 3 * 4 + 27);
    EXPECT_EQ(r->find('\n'), 27u);
    EXPECT_EQ(r->find('\n', 28), 28 + (der.size() + 2) / 3 * 4);
}

class TlsTrustTest : public ::testing::Test {
protected:
    // A channel to `peer` as "localhost" trusting only `pem`, and one call:
    // the reply read after the handshake brings the server's session.
    void connect_and_call(const tev_testing::Peer& peer, const std::string& pem) {
        ChannelOptions o;
        o.host = "localhost";
        o.port = peer.port;
        o.trust_pem = pem;
        auto ch = rt_.run(Channel::open(rt_.executor(), o));
        ASSERT_TRUE(ch) << ch.error().full();
        auto reply = rt_.run(Client(*ch).unary_raw("/EchoService/Unary", "\x0a\x02hi"));
        ASSERT_TRUE(reply) << reply.error().to_string();
    }

    // `field` of the peer's first `count` connection reports.
    template <typename T>
    static std::vector<T> reported(tev_testing::Peer& peer, std::size_t count, const std::string& field) {
        static const std::regex connection("^connection (\\{.*\\})$");
        std::vector<T> out;
        for (auto& m : peer.process.wait_for_lines(connection, count, std::chrono::seconds(30))) {
            out.push_back(nlohmann::json::parse(m.groups.at(1)).at(field).get<T>());
        }
        return out;
    }

    Runtime rt_;
};

TEST_F(TlsTrustTest, OnlyTheCertificateFileIsTrusted) {
    const auto& certs = TestCerts::get();
    struct Case {
        std::string name;
        const tev_testing::CertFiles* served; // null: the usual server certificate
        std::filesystem::path trust;
        std::string host;
        std::string failure; // the check's reason; empty when trusted
    };
    const std::string no_issuer = "unable to get local issuer certificate";
    const std::vector<Case> cases = {
        {"CA as PEM", nullptr, certs.ca.pem, "localhost", ""},
        {"CA as CRT", nullptr, certs.ca.crt, "localhost", ""},
        {"CA as DER", nullptr, certs.ca.der, "localhost", ""},
        {"bundle of three, ours last", nullptr, certs.ca_bundle, "localhost", ""},
        {"IP address in the certificate", nullptr, certs.ca.pem, "127.0.0.1", ""},
        {"leaf itself as anchor", nullptr, certs.server.pem, "localhost", ""},
        {"unrelated CA", nullptr, certs.other_ca.pem, "localhost", no_issuer},
        {"name not in the certificate", &certs.wrong_name, certs.ca.pem, "localhost", "hostname mismatch"},
        {"expired", &certs.expired, certs.ca.pem, "localhost", "certificate has expired"},
        {"other CA's server", &certs.other_server, certs.ca.pem, "localhost", no_issuer},
        {"self-signed trusted", &certs.self_signed, certs.self_signed.pem, "localhost", ""},
        {"self-signed untrusted", &certs.self_signed, certs.ca.pem, "localhost", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.served != nullptr) {
            args = {"--tls-cert", c.served->pem.string(), "--tls-key", c.served->key.string()};
        }
        auto peer = tev_testing::start_h2_peer(args);
        auto pem = load_certificate(c.trust.string());
        ASSERT_TRUE(pem);
        ChannelOptions o;
        o.host = c.host;
        o.port = peer.port;
        o.trust_pem = *pem;
        auto ch = rt_.run(Channel::open(rt_.executor(), o));
        if (c.failure.empty()) {
            ASSERT_TRUE(ch) << ch.error().full();
            auto reply = rt_.run(Client(*ch).unary_raw("/EchoService/Unary", "\x0a\x02hi"));
            ASSERT_TRUE(reply) << reply.error().to_string();
        } else {
            ASSERT_FALSE(ch);
            // The words callers know first, then why.
            EXPECT_EQ(ch.error().message(), "transport error: TLS handshake failed: certificate verify failed: " + c.failure);
        }
    }
}

TEST_F(TlsTrustTest, SetUpFailuresAreTransportErrors) {
    struct Case {
        std::string name;
        std::string host;
        std::string trust;
        std::string message;
    };
    auto peer = tev_testing::start_h2_peer();
    const std::vector<Case> cases = {
        {"no certificate in the file", "localhost", "not a certificate",
         "transport error: no valid certificate in the trust anchors"},
        {"host with a space", "local host", TestCerts::get().ca.pem_text(), "invalid URI"},
        {"empty host", "", TestCerts::get().ca.pem_text(), "invalid URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelOptions o;
        o.host = c.host;
        o.port = peer.port;
        o.trust_pem = c.trust;
        auto ch = rt_.run(Channel::open(rt_.executor(), o));
        ASSERT_FALSE(ch);
        EXPECT_EQ(ch.error().message(), c.message);
    }
    // Nobody listening.
    const auto port = tev_testing::unused_port();
    ChannelOptions o = testing::options_for(port, "127.0.0.1");
    auto ch = rt_.run(Channel::open(rt_.executor(), o));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), fmt::format("transport error: cannot connect to 127.0.0.1:{}: Connection refused", port));
}

// A connection after the first to the same server resumes the session the
// server handed out (no full handshake, no second check of the chain); a
// second server at another port, the same name and trust, gets a full
// handshake of its own and is checked as the first was.
TEST_F(TlsTrustTest, LaterConnectionsResumeTheSession) {
    const auto& certs = TestCerts::get();
    auto pem = load_certificate(certs.ca.pem.string());
    ASSERT_TRUE(pem);
    auto first = tev_testing::start_h2_peer();
    for (int i = 0; i < 3; ++i) connect_and_call(first, *pem);
    EXPECT_EQ(reported<bool>(first, 3, "resumed"), (std::vector<bool>{false, true, true}));
    // The same name and trust at another place: a full handshake, checked.
    auto wrong = tev_testing::start_h2_peer({"--tls-cert", certs.wrong_name.pem.string(), "--tls-key",
                                             certs.wrong_name.key.string()});
    ChannelOptions o;
    o.host = "localhost";
    o.port = wrong.port;
    o.trust_pem = *pem;
    auto ch = rt_.run(Channel::open(rt_.executor(), o));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "transport error: TLS handshake failed: certificate verify failed: hostname mismatch");
}

// A server that takes one key-exchange group, not the first the client
// offers, asks the first connection for a second hello with a key share of
// that group; the client remembers the group per server, so later
// connections (resumed or not) say hello once. A server at another place
// starts without that knowledge.
TEST_F(TlsTrustTest, LaterConnectionsOfferTheServersGroupFirst) {
    auto pem = load_certificate(TestCerts::get().ca.pem.string());
    ASSERT_TRUE(pem);
    auto p256 = tev_testing::start_h2_peer({"--tls-group", "prime256v1"});
    for (int i = 0; i < 3; ++i) connect_and_call(p256, *pem);
    EXPECT_EQ(reported<int>(p256, 3, "client_hellos"), (std::vector<int>{2, 1, 1}));
    auto other = tev_testing::start_h2_peer({"--tls-group", "prime256v1"});
    for (int i = 0; i < 2; ++i) connect_and_call(other, *pem);
    EXPECT_EQ(reported<int>(other, 2, "client_hellos"), (std::vector<int>{2, 1}));
    // A server that takes every group the client offers keeps its first.
    auto any = tev_testing::start_h2_peer();
    for (int i = 0; i < 2; ++i) connect_and_call(any, *pem);
    EXPECT_EQ(reported<int>(any, 2, "client_hellos"), (std::vector<int>{1, 1}));
}

} // namespace
} // namespace tev_grpc
