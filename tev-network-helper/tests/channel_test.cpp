// The channel against a real grpc++ server over TLS, directly and through
// real proxies: tinyproxy (HTTP CONNECT with Basic login), dante (SOCKS4
// and SOCKS4a) and microsocks (SOCKS5 with and without login).

#include "tev_network_helper/channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "echo.pb.h"
#include "tev_grpc/client.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

using namespace tev_network_helper;
using namespace std::chrono_literals;

namespace {
using tev_testing::run;

bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void wait_port(tev_testing::ChildProcess& p, std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (port_open(port)) return;
        if (!p.running()) break;
        std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("proxy did not start: " + p.command_line() + "\n" + p.stderr_text());
}

struct Proxy {
    tev_testing::TempDir dir;
    std::uint16_t port = 0;
    std::optional<tev_testing::ChildProcess> process;
};

std::unique_ptr<Proxy> start_tinyproxy(bool with_login) {
    auto p = std::make_unique<Proxy>();
    p->port = tev_testing::unused_port();
    const auto conf = p->dir.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << p->port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                        << (with_login ? "BasicAuth alice s3cret\n" : "") << "LogLevel Info\n";
    p->process.emplace("tinyproxy", std::vector<std::string>{"-d", "-c", conf.string()});
    wait_port(*p->process, p->port);
    return p;
}

std::unique_ptr<Proxy> start_dante() {
    auto p = std::make_unique<Proxy>();
    p->port = tev_testing::unused_port();
    const auto conf = p->dir.path() / "danted.conf";
    std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << p->port
                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
    p->process.emplace("danted", std::vector<std::string>{"-f", conf.string()});
    wait_port(*p->process, p->port);
    return p;
}

std::unique_ptr<Proxy> start_microsocks(bool with_login) {
    auto p = std::make_unique<Proxy>();
    p->port = tev_testing::unused_port();
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(p->port)};
    if (with_login) {
        args.insert(args.end(), {"-u", "bob", "-P", "pa:ss"});
    }
    p->process.emplace("microsocks", args);
    wait_port(*p->process, p->port);
    return p;
}

// TLS in front of a plain proxy, as an https proxy presents itself: socat
// with the test server certificate (names localhost and 127.0.0.1).
std::unique_ptr<Proxy> start_tls_front(std::uint16_t inner_port) {
    const auto& certs = tev_testing::TestCerts::get();
    auto p = std::make_unique<Proxy>();
    p->port = tev_testing::unused_port();
    p->process.emplace("socat", std::vector<std::string>{
        "OPENSSL-LISTEN:" + std::to_string(p->port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
            certs.server.pem.string() + ",key=" + certs.server.key.string(),
        "TCP:127.0.0.1:" + std::to_string(inner_port)});
    wait_port(*p->process, p->port);
    return p;
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Opens a channel and makes one echo call; the error text, or "ok".
std::string echo_through(ProxyMode mode, const std::string& host, std::uint16_t port,
                         std::optional<std::string> cert, ChannelSettings settings = {}) {
    return run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto channel = co_await create_channel(ex, mode, host, cert, port, settings);
        if (!channel) co_return channel.error().message();
        tev_grpc::Client client(*channel);
        EchoRequest req;
        req.set_payload("ping");
        auto reply = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
        if (!reply) co_return "call failed: " + reply.error().message;
        co_return reply->message.payload() == "ping" ? "ok" : "wrong payload";
    }());
}

std::string ca_pem() { return tev_testing::TestCerts::get().ca.pem.string(); }

ProxyMode custom(const std::string& url) {
    auto mode = proxy_mode(true, url);
    if (!mode) throw std::runtime_error("bad proxy url " + url);
    return *mode;
}

class EmptySource final : public SystemProxySource {
public:
    std::map<std::string, std::string> vars;
    [[nodiscard]] std::optional<std::string> env(const char* name) const override {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
    }
    [[nodiscard]] DesktopProxySettings desktop() const override { return {}; }
};

} // namespace

TEST(Channel, DirectAndCertificateFailures) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    const auto& certs = tev_testing::TestCerts::get();
    EXPECT_EQ(echo_through(NoProxy{}, "localhost", peer.port, ca_pem()), "ok");
    EXPECT_EQ(echo_through(NoProxy{}, "127.0.0.1", peer.port, certs.ca.der.string()), "ok");
    EXPECT_EQ(echo_through(NoProxy{}, "localhost", peer.port, certs.ca_bundle.string()), "ok");

    const std::pair<std::optional<std::string>, std::string> failures[] = {
        {std::string(""), "No extension"},
        {std::string("/tmp/noext"), "No extension: /tmp/noext"},
        {std::string("/tmp/x.cer"), "Unknown extension"},
        {std::string("/nonexistent/ca.pem"), "Could not read certificate: /nonexistent/ca.pem (No such file or directory)"},
        {certs.other_ca.pem.string(),
         "transport error: TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
    };
    for (const auto& [cert, want] : failures) {
        EXPECT_EQ(echo_through(NoProxy{}, "localhost", peer.port, cert), want) << cert.value_or("<none>");
    }
    EXPECT_EQ(echo_through(NoProxy{}, "local host", peer.port, ca_pem()), "invalid URI");
}

// Every way a connection can fail answers "transport error" first, the
// words callers match, and then why; never a proxy's password.
TEST(Channel, ConnectionFailuresSayWhy) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto no_alpn = tev_testing::start_h2_peer({"--scenario", "no-alpn"});
    auto silent = tev_testing::start_h2_peer({"--scenario", "silent-tls"});
    auto login_proxy = start_tinyproxy(true);
    auto login_socks = start_microsocks(true);
    const auto down = tev_testing::unused_port();
    const auto t = "127.0.0.1:" + std::to_string(login_proxy->port);
    const auto m = "127.0.0.1:" + std::to_string(login_socks->port);
    // A label longer than DNS allows: the resolver refuses the name without
    // asking any name server, so the test stays on this machine.
    const std::string unknown_host = std::string(64, 'a') + ".invalid";
    ChannelSettings quick;
    quick.connect_timeout = 1s;
    struct Case {
        std::string name;
        ProxyMode mode;
        std::string host;
        std::uint16_t port;
        std::string want; // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"refused port", NoProxy{}, "127.0.0.1", down,
         "transport error: cannot connect to 127.0.0.1:" + std::to_string(down) + ": Connection refused"},
        {"unknown host", NoProxy{}, unknown_host, peer.port, "transport error: cannot resolve " + unknown_host + ": ",
         true},
        {"no h2 in ALPN", NoProxy{}, "localhost", no_alpn.port, "transport error: server did not select ALPN protocol h2"},
        {"no answer to the handshake", NoProxy{}, "localhost", silent.port,
         "transport error: connection set-up timed out after 1000 ms"},
        {"proxy wants a login", custom("http://" + t), "localhost", peer.port,
         "transport error: proxy authorization required"},
        {"proxy refuses the login", custom("http://alice:wrong-pw@" + t), "localhost", peer.port,
         "transport error: unsuccessful tunnel (HTTP/1.0 401 Unauthorized)"},
        {"SOCKS5 refuses the login", custom("socks5://bob:wrong-pw@" + m), "localhost", peer.port,
         "transport error: credentials not accepted"},
        {"proxy not listening", custom("http://alice:wrong-pw@127.0.0.1:" + std::to_string(down)), "localhost", peer.port,
         "transport error: cannot reach the proxy: cannot connect to 127.0.0.1:" + std::to_string(down) +
             ": Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = echo_through(c.mode, c.host, c.port, ca_pem(), quick);
        if (c.prefix) {
            EXPECT_TRUE(text.starts_with(c.want)) << text;
            EXPECT_GT(text.size(), c.want.size()) << "the resolver's reason follows";
        } else {
            EXPECT_EQ(text, c.want);
        }
        EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
    }
}

TEST(Channel, HttpConnectProxy) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto open_proxy = start_tinyproxy(false);
    EXPECT_EQ(echo_through(custom("http://127.0.0.1:" + std::to_string(open_proxy->port)), "localhost", peer.port, ca_pem()), "ok");
    // A URL without a scheme is an http proxy.
    EXPECT_EQ(echo_through(custom("127.0.0.1:" + std::to_string(open_proxy->port)), "localhost", peer.port, ca_pem()), "ok");

    auto login_proxy = start_tinyproxy(true);
    const auto base = "127.0.0.1:" + std::to_string(login_proxy->port);
    EXPECT_EQ(echo_through(custom("http://%61lice:s3cret@" + base), "localhost", peer.port, ca_pem()), "ok");
    // Missing or wrong credentials: the proxy answers 407 and the opening
    // reports the connection failure.
    EXPECT_EQ(echo_through(custom("http://" + base), "localhost", peer.port, ca_pem()),
              "transport error: proxy authorization required");
    EXPECT_EQ(echo_through(custom("http://alice:wrong@" + base), "localhost", peer.port, ca_pem()),
              "transport error: unsuccessful tunnel (HTTP/1.0 401 Unauthorized)");
}

TEST(Channel, HttpsProxyIsSpokenToOverTls) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto proxy = start_tinyproxy(true);
    auto front = start_tls_front(proxy->port);
    const auto url = "https://alice:s3cret@localhost:" + std::to_string(front->port);
    // tinyproxy logs the request line it received.
    const std::regex connect_line("Request \\(file descriptor \\d+\\): CONNECT localhost:" + std::to_string(peer.port) +
                                  " HTTP/1\\.1$");
    auto connects = [&] {
        std::size_t n = 0;
        for (const auto& line : proxy->process->stderr_lines()) n += std::regex_search(line, connect_line) ? 1 : 0;
        for (const auto& line : proxy->process->stdout_lines()) n += std::regex_search(line, connect_line) ? 1 : 0;
        return n;
    };
    {
        // The proxy's certificate is checked against the system's trust
        // store, which OpenSSL lets a test name.
        ScopedEnv trust("SSL_CERT_FILE", ca_pem());
        EXPECT_EQ(echo_through(custom(url), "localhost", peer.port, ca_pem()), "ok");
        // The proxy's own plain port does not answer TLS (it waits for the
        // rest of a request): the login is not sent in clear instead.
        ChannelSettings quick;
        quick.connect_timeout = 2s;
        EXPECT_EQ(echo_through(custom("https://alice:s3cret@127.0.0.1:" + std::to_string(proxy->port)), "localhost",
                               peer.port, ca_pem(), quick),
                  "transport error: connection set-up timed out after 2000 ms");
    }
    const auto before = connects();
    EXPECT_EQ(before, 1u);
    // A proxy whose certificate nobody vouches for gets no request at all.
    ScopedEnv other("SSL_CERT_FILE", tev_testing::TestCerts::get().other_ca.pem.string());
    EXPECT_EQ(echo_through(custom(url), "localhost", peer.port, ca_pem()),
              "transport error: TLS to the proxy failed: TLS handshake failed: certificate verify failed: unable to get "
              "local issuer certificate");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connects(), before);
}

TEST(Channel, SocksProxies) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto dante = start_dante();
    const auto d = "127.0.0.1:" + std::to_string(dante->port);
    EXPECT_EQ(echo_through(custom("socks4://" + d), "127.0.0.1", peer.port, ca_pem()), "ok");
    // A host name travels in the SOCKS4a form, for the proxy to resolve.
    tev_testing::ChildProcess relay(tev_testing::system_python(),
                                    {tev_testing::source_file("tools/socks4a-peer/socks4a_peer.py").string()});
    const auto r = "127.0.0.1:" + std::to_string(relay.wait_for_port());
    EXPECT_EQ(echo_through(custom("socks4a://" + r), "localhost", peer.port, ca_pem()), "ok");
    EXPECT_EQ(echo_through(custom("socks4://" + r), "localhost", peer.port, ca_pem()), "ok");
    relay.wait_for_line(std::regex("^connect localhost:" + std::to_string(peer.port) + "$"), 5s);
    EXPECT_EQ(echo_through(custom("socks5://" + d), "localhost", peer.port, ca_pem()), "ok");

    auto open_socks = start_microsocks(false);
    EXPECT_EQ(echo_through(custom("socks5h://127.0.0.1:" + std::to_string(open_socks->port)), "localhost", peer.port, ca_pem()),
              "ok");

    auto login_socks = start_microsocks(true);
    const auto m = "127.0.0.1:" + std::to_string(login_socks->port);
    EXPECT_EQ(echo_through(custom("socks5://bob:pa%3Ass@" + m), "localhost", peer.port, ca_pem()), "ok");
    EXPECT_EQ(echo_through(custom("socks5://bob:wrong@" + m), "localhost", peer.port, ca_pem()),
              "transport error: credentials not accepted");
    EXPECT_EQ(echo_through(custom("socks5://" + m), "localhost", peer.port, ca_pem()),
              "transport error: no acceptable SOCKS5 authentication method");
}

TEST(Channel, SystemProxyHonoursExclusions) {
    auto peer = tev_testing::start_grpc_peer(tev_testing::Tls::On);
    auto proxy = start_tinyproxy(true);  // demands a login we do not give
    EmptySource source;
    source.vars["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy->port);
    ChannelSettings settings;
    settings.system_proxy = &source;
    EXPECT_EQ(echo_through(SystemProxy{}, "localhost", peer.port, ca_pem(), settings),
              "transport error: proxy authorization required");
    source.vars["NO_PROXY"] = "localhost";
    EXPECT_EQ(echo_through(SystemProxy{}, "localhost", peer.port, ca_pem(), settings), "ok");
}
