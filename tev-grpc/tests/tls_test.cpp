// The certificate file loader and the trust decisions of the TLS handshake,
// against a real server presenting test certificates.

#include <gtest/gtest.h>

#include <filesystem>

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
        {".pem", pem, "", "No extension", false},
        {"noext", pem, "", "No extension", false},
        {"", "", "<empty>", "No extension", false},
        {"", "", "..", "No extension", false},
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
            EXPECT_EQ(r.error().message(), c.expect);
        }
    }
    // Unreadable: missing file and a directory with a certificate's name.
    for (auto path : {(dir / "missing.pem").string(), (dir / "folder.crt").string()}) {
        std::filesystem::create_directories(dir / "folder.crt");
        auto r = load_certificate(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Could not read certificate: " + path);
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
    Runtime rt_;
};

TEST_F(TlsTrustTest, OnlyTheCertificateFileIsTrusted) {
    const auto& certs = TestCerts::get();
    struct Case {
        std::string name;
        const tev_testing::CertFiles* served; // null: the usual server certificate
        std::filesystem::path trust;
        std::string host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"CA as PEM", nullptr, certs.ca.pem, "localhost", true},
        {"CA as CRT", nullptr, certs.ca.crt, "localhost", true},
        {"CA as DER", nullptr, certs.ca.der, "localhost", true},
        {"bundle of three, ours last", nullptr, certs.ca_bundle, "localhost", true},
        {"IP address in the certificate", nullptr, certs.ca.pem, "127.0.0.1", true},
        {"leaf itself as anchor", nullptr, certs.server.pem, "localhost", true},
        {"unrelated CA", nullptr, certs.other_ca.pem, "localhost", false},
        {"name not in the certificate", &certs.wrong_name, certs.ca.pem, "localhost", false},
        {"expired", &certs.expired, certs.ca.pem, "localhost", false},
        {"other CA's server", &certs.other_server, certs.ca.pem, "localhost", false},
        {"self-signed trusted", &certs.self_signed, certs.self_signed.pem, "localhost", true},
        {"self-signed untrusted", &certs.self_signed, certs.ca.pem, "localhost", false},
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
        if (c.ok) {
            ASSERT_TRUE(ch) << ch.error().full();
            auto reply = rt_.run(Client(*ch).unary_raw("/EchoService/Unary", "\x0a\x02hi"));
            ASSERT_TRUE(reply) << reply.error().to_string();
        } else {
            ASSERT_FALSE(ch);
            EXPECT_EQ(ch.error().message(), "transport error");
            EXPECT_NE(ch.error().root().find("certificate verify failed"), std::string::npos) << ch.error().full();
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
        {"no certificate in the file", "localhost", "not a certificate", "transport error"},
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
    ChannelOptions o = testing::options_for(tev_testing::unused_port());
    auto ch = rt_.run(Channel::open(rt_.executor(), o));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), "transport error");
}

} // namespace
} // namespace tev_grpc
