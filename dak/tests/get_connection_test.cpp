// Opening the clients of a command from its connection record, against the
// scripted HTTP/2 peer: settings and proxy choice, the one-line failure
// texts, the version check of the internal client, and no secret in any
// text or log event.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "dak/get_connection.hpp"
#include "network.pb.h"
#include "tev_helper/log.hpp"
#include "tev_network/codec.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/threaded_runtime.hpp"

namespace dak::get_connection {
namespace {

using Runtime = tev_testing::ThreadedRuntime;

// Puts a capturing sink in place of the current log sink for the life of the object, so that a
// test can search what was logged meanwhile.
class LogCapture {
public:
    // set_sink hands back the sink it replaces. That one is kept for the destructor, while sink_
    // stays shared with the logger so that its events can still be read here.
    LogCapture() : sink_(std::make_shared<tev_helper::log::CaptureSink>()) { prev_ = tev_helper::log::set_sink(sink_); }
    ~LogCapture() { tev_helper::log::set_sink(prev_); }
    // One line for each event: the message, then the field values. Field names are left out, so a
    // search covers messages and values only.
    [[nodiscard]] std::string all_text() const {
        std::string out;
        for (const auto& e : sink_->events()) {
            out += e.message;
            for (const auto& f : e.fields) out += " " + f.value;
            out += "\n";
        }
        return out;
    }

private:
    std::shared_ptr<tev_helper::log::CaptureSink> sink_;
    std::shared_ptr<tev_helper::log::Sink> prev_;
};

constexpr std::string_view kPassword = "pa55-w0rd-xyz";
constexpr std::string_view kProxyPassword = "proxy-s3cret";

// Builds a record that leaves the proxy fields at their defaults. The default certificate path
// names a readable PEM file, so a test that passes no path gets beyond the certificate step.
Login login_for(std::uint16_t port, std::string cert_path = tev_testing::TestCerts::get().ca.pem.string()) {
    Login l;
    l.host = "localhost";
    l.port = port;
    l.user = "tester";
    l.password = std::string(kPassword);
    l.cert_path = std::move(cert_path);
    return l;
}

// Every outcome as text, so that the test thread gets a plain value.
asio::awaitable<std::string> open_stable(Login login) {
    auto api = co_await get_connection(std::move(login));
    co_return api ? std::string("ok") : api.error().full();
}

// Gives its outcome in the same form as open_stable, so one expected text can be compared with
// both openings.
asio::awaitable<std::string> open_internal(Login login) {
    auto api = co_await get_internal_connection(std::move(login));
    co_return api ? std::string("ok") : api.error().full();
}

TEST(ProxySettingsTest, ProxyChoiceFollowsTheRecord) {
    Login l = login_for(443, "");
    // The URL set next is well formed but must be ignored: the flag decides first, and the result
    // is NoProxy.
    l.use_proxy = false;
    l.proxy_url = "socks5://127.0.0.1:1080";
    auto s = proxy_settings(l);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::holds_alternative<tev_network_helper::NoProxy>(s->proxy));
    EXPECT_EQ(s->cert_path, std::nullopt) << "no certificate file: the system's roots";
    // The path is carried over as written; only an empty one becomes nullopt.
    EXPECT_EQ(proxy_settings(login_for(443, "a.pem"))->cert_path, std::optional<std::string>("a.pem"));
    EXPECT_FALSE(s->init_logging);
    EXPECT_FALSE(s->skip_compression_check);
    EXPECT_EQ(s->host, "localhost");
    EXPECT_EQ(s->port, 443);

    // With the flag on, a missing URL means the system's proxy. A URL that is present but empty is
    // a different case, refused in the loop below.
    l.use_proxy = true;
    l.proxy_url.reset();
    s = proxy_settings(l);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::holds_alternative<tev_network_helper::SystemProxy>(s->proxy));

    l.proxy_url = "socks5://alice:" + std::string(kProxyPassword) + "@127.0.0.1:1080";
    s = proxy_settings(l);
    ASSERT_TRUE(s);
    ASSERT_TRUE(std::holds_alternative<tev_network_helper::Custom>(s->proxy));
    auto text = fmt::format("{}", *s);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kProxyPassword), std::string::npos) << text;
    // Shows that the proxy's address really was printed, so the two searches before it did not
    // pass merely because the proxy was left out of the text.
    EXPECT_NE(text.find("127.0.0.1:1080"), std::string::npos) << text;

    // use_proxy is still on from above, so each URL is examined: an empty one, one with an ftp
    // scheme and one with no host. All give the same constant text, which does not repeat the URL.
    for (std::string bad : {"", "ftp://proxy:21", "socks5://"}) {
        l.proxy_url = bad;
        auto refused = proxy_settings(l);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().full(), kInvalidProxy);
    }
}

TEST(GetConnectionTest, FailuresAreOneLineWithoutSecrets) {
    tev_testing::TempDir dir;
    // The content is a valid certificate, so the refusal can only come from the file's extension.
    auto txt = dir.write_file("ca.txt", tev_testing::TestCerts::get().ca.pem_text());
    // The reverse case: an accepted extension with no certificate inside. The expected text is the
    // connection's failure, so the bad content is not what gets reported.
    auto garbage = dir.write_file("garbage.pem", "not a certificate\n");
    const auto down = tev_testing::unused_port();
    struct Case {
        Login login;
        std::string text;
    };
    // Nothing listens on this port either, yet the proxy text is expected: the proxy setting is
    // checked before any connection is tried.
    auto with_proxy = login_for(down);
    with_proxy.use_proxy = true;
    with_proxy.proxy_url = "";
    auto bad_host = login_for(down);
    bad_host.host = "bad host";
    // A connection failure says why after the words callers match.
    const std::string refused = "transport error: cannot connect to localhost:" + std::to_string(down) +
                                ": Connection refused";
    // The record's own faults are reported ahead of the refused connection. "missing.PEM" gets as
    // far as being read, so the extension is matched without regard to case.
    std::vector<Case> cases = {
        {login_for(down, ""), refused},
        {login_for(down, "noext"), "No extension: noext"},
        {login_for(down, txt.string()), "Unknown extension"},
        {login_for(down, (dir / "missing.PEM").string()),
         "Could not read certificate: " + (dir / "missing.PEM").string() + " (No such file or directory)"},
        {login_for(down), refused},
        {login_for(down, garbage.string()), refused},
        {bad_host, "invalid URI"},
        {with_proxy, std::string(kInvalidProxy)},
    };
    // Declared before the runtime and so destroyed after it: the old sink comes back only once the
    // runtime is gone.
    LogCapture log;
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rt.run(open_stable(c.login)), c.text);
        // The internal opening must fail with the very same text, with nothing added to show which
        // client was asked for.
        EXPECT_EQ(rt.run(open_internal(c.login)), c.text);
    }
    EXPECT_EQ(log.all_text().find(kPassword), std::string::npos);
}

// A certificate path as a person types it: a leading "~" is the home folder.
TEST(GetConnectionTest, CertificatePathsFromTheHomeFolder) {
    tev_testing::TempDir home;
    home.write_file("demo-tls/ca.pem", tev_testing::TestCerts::get().ca.pem_text());
    const std::string h = home.path().string();
    const char* before = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may not survive the setenv below. An empty
    // optional records that HOME was not set at all.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("HOME", h.c_str(), 1);
    const auto down = tev_testing::unused_port();
    const std::string refused = "transport error: cannot connect to localhost:" + std::to_string(down) +
                                ": Connection refused";
    struct Case {
        std::string cert_path;
        std::string text;
    };
    // With HOME at /tmp/x, "~/demo-tls/missing.pem" is reported as /tmp/x/demo-tls/missing.pem,
    // while "~other/ca.pem" is reported unchanged.
    const std::vector<Case> cases = {
        // Read from the home folder: the failure is the connection's.
        {"~/demo-tls/ca.pem", refused},
        {"~/demo-tls/missing.pem", "Could not read certificate: " + h + "/demo-tls/missing.pem (No such file or directory)"},
        {"~", "No extension: " + h},
        // Only "~" and "~/" name the home folder.
        {"~other/ca.pem", "Could not read certificate: ~other/ca.pem (No such file or directory)"},
        {"demo-tls/~/ca.pem", "Could not read certificate: demo-tls/~/ca.pem (No such file or directory)"},
    };
    {
        // The inner block ends the runtime before HOME is changed back, so none of its threads can
        // read the environment during that change.
        Runtime rt;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cert_path);
            EXPECT_EQ(rt.run(open_stable(login_for(down, c.cert_path))), c.text);
        }
    }
    // A failed EXPECT in the loop does not leave the test, so HOME is restored after a mismatch
    // too.
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
}

// Encodes a version reply and writes it as hex digits, the form the peer's reply-hex route takes.
std::string version_reply_hex(const std::string& semver) {
    ::GetVersionResponse r;
    // The number is the same for every reply, so differing outcomes come from the semver text
    // alone.
    r.set_version(7);
    r.set_semver(semver);
    std::string bytes = tev_network::encode(r);
    std::string hex;
    // Two digits for each byte, zero-padded: 7 becomes "07". Going through unsigned char keeps
    // bytes from 0x80 up from turning negative.
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    return hex;
}

TEST(GetConnectionTest, InternalClientOnlyAfterTheVersionCheck) {
    struct Case {
        std::string semver;
        std::string text;
    };
    const std::string requirement = "Tev-Api requires feature level 3.18.0 but server only supports level ";
    // Accepted are versions from 3.18.0 up within major 3, and build metadata does not count.
    // 4.0.0 is refused for its major number, and 3.19.0-beta.1 for being a pre-release, although
    // its numbers are high enough.
    for (const auto& c : std::vector<Case>{{"3.18.0", "ok"},
                                           {"3.99.1", "ok"},
                                           {"3.18.0+build.5", "ok"},
                                           {"3.17.9", requirement + "3.17.9"},
                                           {"4.0.0", requirement + "4.0.0"},
                                           {"3.19.0-beta.1", requirement + "3.19.0-beta.1"}}) {
        SCOPED_TRACE(c.semver);
        Runtime rt;
        // The peer's replies are fixed when it starts, so each version needs a peer of its own.
        auto peer = tev_testing::start_h2_peer(
            {"--route", "/TevNetworkApi/get_version=reply-hex:" + version_reply_hex(c.semver), "--route",
             "/TevStableNetworkApi/GetCompressionConfig=reply-hex:0801"});
        EXPECT_EQ(rt.run(open_internal(login_for(peer.port))), c.text);
        // The stable opening runs no version check.
        EXPECT_EQ(rt.run(open_stable(login_for(peer.port))), "ok");
    }
}

// These texts break the strict three-number form, for example by a missing patch number, a leading
// "v" or a leading zero. They must fail as unparsable, not as a version that is too low.
TEST(GetConnectionTest, UnparsableVersionGivesTheParsersMessage) {
    for (std::string semver : {"3.18", "v3.18.0", "03.18.0", ""}) {
        SCOPED_TRACE(semver);
        Runtime rt;
        auto peer = tev_testing::start_h2_peer(
            {"--route", "/TevNetworkApi/get_version=reply-hex:" + version_reply_hex(semver)});
        auto text = rt.run(open_internal(login_for(peer.port)));
        // rfind from position 0 matches only at the start of the text. The parser's wording after
        // that prefix is left open.
        EXPECT_EQ(text.rfind("invalid version", 0), 0u) << text;
    }
}

TEST(GetConnectionTest, ServerWithoutVersionMethodFailsWithTheCallsStatus) {
    Runtime rt;
    // The peer answers with a gRPC status and no message. Status 12 is UNIMPLEMENTED, which the
    // expected text below spells out in words.
    auto peer = tev_testing::start_h2_peer(
        {"--scenario", "trailers-only", "--grpc-status", "12", "--grpc-message", "Method not found!"});
    EXPECT_EQ(rt.run(open_internal(login_for(peer.port))),
              "code: 'Operation is not implemented or not supported', message: \"Method not found!\"");
    // The compression query failed as well; the stable client opens all
    // the same.
    EXPECT_EQ(rt.run(open_stable(login_for(peer.port))), "ok");
}

} // namespace
} // namespace dak::get_connection
