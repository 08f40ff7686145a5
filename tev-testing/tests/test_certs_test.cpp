/*
 * Checks the files that TestCerts::get hands out: which chains and names openssl accepts or
 * rejects, whether the PEM, CRT, DER and key files of one entry agree, and what the bundles
 * contain. The last two tests look at how often the set is made. Within a process, repeated calls
 * must return the same object; across processes, the test program starts copies of itself, and an
 * environment variable turns each copy into a printer of the certificate it got.
 */
#include "tev_testing/test_certs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_testing {
namespace {

// Checks the certificates with openssl's own verifier, independent of the
// code that made them.
TEST(TestCerts, VerifyAsIntended) {
    const auto& c = TestCerts::get();
    // An empty check verifies the chain alone, without a host name or address; error is consulted
    // only for rows whose ok is false.
    struct Case {
        const char* what;
        std::filesystem::path cert, trust;
        std::vector<std::string> check;
        bool ok;
        const char* error;
    };
    const std::vector<std::string> host = {"-verify_hostname", "localhost"};
    const std::vector<std::string> ip = {"-verify_ip", "127.0.0.1"};
    // Several failing rows have a passing partner that differs in one input, which pins down the
    // cause. wrong_name passes with no name check, so its two failures come from the name and not
    // the chain; third_server passes against the bundle and fails against ca alone, so the missing
    // issuer is what fails it.
    const Case cases[] = {
        {"server by name", c.server.pem, c.ca.pem, host, true, ""},
        {"server by ip", c.server.pem, c.ca.pem, ip, true, ""},
        {"server, ca as crt", c.server.pem, c.ca.crt, host, true, ""},
        {"server against bundle", c.server.pem, c.ca_bundle, host, true, ""},
        {"other server against bundle", c.other_server.pem, c.ca_bundle, ip, true, ""},
        {"third server against bundle", c.third_server.pem, c.ca_bundle, ip, true, ""},
        {"third server against ca", c.third_server.pem, c.ca.pem, ip, false, "unable to get local issuer"},
        {"self-signed trusts itself", c.self_signed.pem, c.self_signed.pem, host, true, ""},
        {"wrong name by name", c.wrong_name.pem, c.ca.pem, host, false, "hostname mismatch"},
        {"wrong name by ip", c.wrong_name.pem, c.ca.pem, ip, false, "IP address mismatch"},
        {"wrong name is otherwise valid", c.wrong_name.pem, c.ca.pem, {}, true, ""},
        {"expired", c.expired.pem, c.ca.pem, host, false, "certificate has expired"},
        {"other server against ca", c.other_server.pem, c.ca.pem, host, false, "unable to get local issuer"},
        {"server against other ca", c.server.pem, c.other_ca.pem, host, false, "unable to get local issuer"},
        {"self-signed against ca", c.self_signed.pem, c.ca.pem, host, false, "self-signed certificate"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> args = {"verify", "-CAfile", k.trust.string()};
        args.insert(args.end(), k.check.begin(), k.check.end());
        args.push_back(k.cert.string());
        auto r = run("openssl", args);
        EXPECT_EQ(r.status.success(), k.ok) << r.stdout_text << r.stderr_text;
        if (!k.ok) {
            // Both streams are searched, so the check does not depend on which one openssl writes
            // its error to.
            EXPECT_NE((r.stdout_text + r.stderr_text).find(k.error), std::string::npos) << r.stderr_text;
        }
    }
}

TEST(TestCerts, EveryFormHoldsTheSameCertificate) {
    const auto& c = TestCerts::get();
    for (const CertFiles* f : {&c.ca, &c.server, &c.wrong_name, &c.expired, &c.other_ca, &c.other_server,
                               &c.third_ca, &c.third_server, &c.self_signed}) {
        SCOPED_TRACE(f->name);
        EXPECT_EQ(read_file(f->crt), f->pem_text());
        auto from_der = run("openssl", {"x509", "-inform", "DER", "-in", f->der.string()});
        ASSERT_TRUE(from_der.status.success()) << from_der.stderr_text;
        // The stored text must equal the captured output plus one newline, so the two sides differ
        // at the end unless it is added here.
        EXPECT_EQ(from_der.stdout_text + "\n", f->pem_text());
        // DER is binary: a PEM reader must not take it for text.
        EXPECT_EQ(f->der_bytes().rfind("0\x82", 0), 0u);
        auto cert_key = run("openssl", {"x509", "-noout", "-pubkey", "-in", f->pem.string()});
        auto key_pub = run("openssl", {"pkey", "-pubout", "-in", f->key.string()});
        // The public key in the certificate must equal the one derived from the private key file;
        // otherwise a server could not use the two together.
        EXPECT_EQ(cert_key.stdout_text, key_pub.stdout_text);
    }
}

TEST(TestCerts, BundlesHoldTheirCertificates) {
    const auto& c = TestCerts::get();
    auto count = [](const std::string& text) {
        std::size_t n = 0;
        for (auto p = text.find("BEGIN CERTIFICATE"); p != std::string::npos; p = text.find("BEGIN CERTIFICATE", p + 1))
            ++n;
        return n;
    };
    // The order is part of the check. With ca last, a reader that stops at the first certificate
    // finds other_ca and cannot verify server, so the bundle rows above also need the whole file
    // to be read.
    EXPECT_EQ(read_file(c.ca_bundle), c.other_ca.pem_text() + c.third_ca.pem_text() + c.ca.pem_text());
    EXPECT_EQ(count(read_file(c.ca_bundle)), 3u);
    EXPECT_EQ(read_file(c.server_chain), c.server.pem_text() + c.ca.pem_text());
}

TEST(TestCerts, MadeOncePerProcess) {
    const auto& a = TestCerts::get();
    const auto& b = TestCerts::get();
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(std::filesystem::is_directory(a.dir));
}

// Parallel test processes of one build directory share one set: started
// together on an empty directory, they all get the same certificates.
TEST(TestCerts, SharedSetIsMadeOnceUnderConcurrency) {
    // The child's branch comes before any process is started; without the early return each child
    // would start four more.
    if (std::getenv("TEV_TESTING_CHILD_PRINTS_CA")) {
        std::printf("CA %s\n", TestCerts::get().ca.pem.c_str());
        // The PEM header line and its newline take 28 characters, so offset 30 lies two characters
        // into the first Base64 line, and 40 characters stay within that 64-character line. The
        // output therefore remains one line that the parent's pattern can match. It is a piece of
        // the encoded certificate, not a decoded serial number.
        std::printf("SERIAL %s\n", TestCerts::get().ca.pem_text().substr(30, 40).c_str());
        return;
    }
    TempDir build;
    std::vector<ChildProcess> children;
    ChildOptions options;
    options.env = {{"FERROX_BINARY_DIR", build.path().string()}, {"TEV_TESTING_CHILD_PRINTS_CA", "1"}};
    options.unset_env = {"TEV_TESTING_FRESH_CERTS"};
    for (int i = 0; i < 4; ++i) {
        // The children run this same executable, filtered down to this test. All four are started
        // before the first wait below; waiting inside this loop would run them one after another
        // and test no concurrency.
        children.emplace_back(std::filesystem::read_symlink("/proc/self/exe").string(),
                              std::vector<std::string>{"--gtest_filter=TestCerts.SharedSetIsMadeOnceUnderConcurrency"},
                              options);
    }
    std::set<std::string> cas, serials;
    for (auto& child : children) {
        auto status = child.wait_exit(120s);
        // An empty status means that the child did not end within the time allowed, so it is
        // tested before it is read.
        ASSERT_TRUE(status && status->success()) << child.stdout_text() << child.stderr_text();
        cas.insert(child.wait_for_line(std::regex("^CA (.*)")).groups.at(1));
        serials.insert(child.wait_for_line(std::regex("^SERIAL (.*)")).groups.at(1));
    }
    EXPECT_EQ(cas.size(), 1u);
    EXPECT_EQ(serials.size(), 1u);
    // Four equal paths could also point to a set outside the fresh directory, which would not show
    // that it was made here.
    EXPECT_TRUE(std::filesystem::path(*cas.begin()).string().starts_with(build.path().string()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(build / "testing")) ++entries;
    EXPECT_EQ(entries, 2u);  // the set and the lock file, no half-made leftovers
}

}  // namespace
}  // namespace tev_testing
