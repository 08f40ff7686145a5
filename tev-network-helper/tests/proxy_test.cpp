#include "tev_network_helper/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tev_network_helper;

namespace {

const char* kInvalid = "invalid";

// Resolves a custom proxy URL the way a connection record's proxy fields are.
std::string describe(const std::optional<ProxyMode>& mode) {
    if (!mode) return kInvalid;
    if (std::holds_alternative<NoProxy>(*mode)) return "NoProxy";
    if (std::holds_alternative<SystemProxy>(*mode)) return "SystemProxy";
    const auto& kind = std::get<Custom>(*mode).kind;
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SocksV4>) {
                return "SocksV4 " + k.dst;
            } else if constexpr (std::is_same_v<K, SocksV5>) {
                return "SocksV5 " + k.dst + (k.auth ? " " + k.auth->first + "|" + k.auth->second : "");
            } else {
                return "Tunnel " + k.dst + (k.auth ? " " + *k.auth : "");
            }
        },
        kind);
}

class FakeSource final : public SystemProxySource {
public:
    std::map<std::string, std::string> vars;
    DesktopProxySettings desk;
    [[nodiscard]] std::optional<std::string> env(const char* name) const override {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
    }
    [[nodiscard]] DesktopProxySettings desktop() const override { return desk; }
};

std::string resolve(const FakeSource& src, const std::string& host, int port = 443) {
    auto kind = proxy_for_destination("https://" + host + ":" + std::to_string(port), system_proxy_matcher(src));
    return kind ? describe(ProxyMode{Custom{*kind}}) : "direct";
}

} // namespace

TEST(ProxyMode, CustomUrls) {
    const std::pair<std::string, std::string> cases[] = {
        {"socks4://u:p@proxy:1080", "SocksV4 socks4://proxy:1080/"},
        {"socks4a://proxy:1080/path?q=1", "SocksV4 socks4a://proxy:1080/"},
        {"socks5h://u:p@proxy:1080", "SocksV5 socks5h://proxy:1080/ u|p"},
        {"socks5://proxy", "SocksV5 socks5://proxy/"},
        {"http://proxy:3128", "Tunnel http://proxy:3128/"},
        {"http://user@proxy:3128", "Tunnel http://proxy:3128/ Basic dXNlcjo="},
        {"http://us%40er:p%3Aw@proxy:3128", "Tunnel http://proxy:3128/ Basic dXNAZXI6cDp3"},
        {"https://proxy", "Tunnel https://proxy/"},
        {"HTTP://PROXY.Example:8080", "Tunnel http://proxy.example:8080/"},
        {"proxy.local:3128", "Tunnel http://proxy.local:3128/"},
        {"10.1.2.3:8080", "Tunnel http://10.1.2.3:8080/"},
        {"socks5://[::1]:1080", "SocksV5 socks5://[::1]:1080/"},
        {"socks5://u:%FF@proxy:1", "SocksV5 socks5://proxy:1/ u|\xEF\xBF\xBD"},
        {"ftp://proxy:21", kInvalid},
        {"http://", kInvalid},
        {"http:///path", kInvalid},
        {"", kInvalid},
        {"http://pro xy:80", kInvalid},
        {"http://proxy:99999", kInvalid},
    };
    for (const auto& [url, want] : cases) {
        EXPECT_EQ(describe(proxy_mode(true, url)), want) << url;
    }
}

TEST(ProxyMode, UseProxyFlag) {
    EXPECT_EQ(describe(proxy_mode(false, std::string("http://proxy:1"))), "NoProxy");
    EXPECT_EQ(describe(proxy_mode(false, std::string("ftp://bad"))), "NoProxy");
    EXPECT_EQ(describe(proxy_mode(true, std::nullopt)), "SystemProxy");
}

TEST(ProxyAddress, DefaultPorts) {
    EXPECT_EQ(proxy_address("https://proxy/"), std::make_pair(std::string("proxy"), std::uint16_t{443}));
    EXPECT_EQ(proxy_address("http://proxy/"), std::make_pair(std::string("proxy"), std::uint16_t{80}));
    EXPECT_EQ(proxy_address("socks5://proxy/"), std::make_pair(std::string("proxy"), std::uint16_t{80}));
    EXPECT_EQ(proxy_address("socks5://[::1]:1080/"), std::make_pair(std::string("::1"), std::uint16_t{1080}));
}

TEST(SystemProxy, EnvironmentPrecedence) {
    FakeSource src;
    EXPECT_EQ(resolve(src, "server"), "direct");

    src.vars["all_proxy"] = "socks5://all:1";
    EXPECT_EQ(resolve(src, "server"), "SocksV5 socks5://all:1/");
    src.vars["ALL_PROXY"] = "socks4://ALL:2";
    EXPECT_EQ(resolve(src, "server"), "SocksV4 socks4://all:2/");
    src.vars["https_proxy"] = "http://lower:3";
    EXPECT_EQ(resolve(src, "server"), "Tunnel http://lower:3/");
    src.vars["HTTPS_PROXY"] = "http://upper:4";
    EXPECT_EQ(resolve(src, "server"), "Tunnel http://upper:4/");
    // An unusable value counts as absent and the all-destinations value serves.
    src.vars["HTTPS_PROXY"] = "ftp://nope";
    src.vars.erase("https_proxy");
    EXPECT_EQ(resolve(src, "server"), "SocksV4 socks4://all:2/");
    // A CGI environment switches every proxy off.
    src.vars["REQUEST_METHOD"] = "GET";
    EXPECT_EQ(resolve(src, "server"), "direct");
}

TEST(SystemProxy, Exclusions) {
    FakeSource src;
    src.vars["HTTPS_PROXY"] = "http://proxy:3128";
    src.vars["NO_PROXY"] = " example.com , .corp.net,10.0.0.0/8, 192.168.1.7 ,::1,, ";
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},      {"EXAMPLE.com", true},     {"db.example.com", true},
        {"badexample.com", false},  {"corp.net", true},        {"a.corp.net", true},
        {"10.20.30.40", true},      {"11.0.0.1", false},       {"192.168.1.7", true},
        {"192.168.1.8", false},     {"[::1]", true},           {"server", false},
    };
    for (const auto& [host, excluded] : cases) {
        EXPECT_EQ(resolve(src, host), excluded ? "direct" : "Tunnel http://proxy:3128/") << host;
    }
    src.vars["NO_PROXY"] = "*";
    EXPECT_EQ(resolve(src, "anything"), "direct");
    EXPECT_EQ(resolve(src, "10.0.0.1"), "direct");
}

TEST(SystemProxy, DesktopSettingsFillWhatEnvironmentLeavesEmpty) {
    FakeSource src;
    src.desk.http = "http://desk:8080";
    src.desk.https = "http://desk:8443";
    src.desk.ignore_hosts = {"localhost", "*.internal.lan", "127.0.0.0/8"};
    // Not enabled: nothing is taken from the desktop.
    EXPECT_EQ(resolve(src, "server"), "direct");

    src.desk.enabled = true;
    EXPECT_EQ(resolve(src, "server"), "Tunnel http://desk:8443/");
    EXPECT_EQ(resolve(src, "db.internal.lan"), "direct");
    EXPECT_EQ(resolve(src, "internal.lan"), "direct");
    EXPECT_EQ(resolve(src, "127.0.0.1"), "direct");

    src.vars["https_proxy"] = "socks5://env:1080";
    src.vars["no_proxy"] = "other";
    EXPECT_EQ(resolve(src, "server"), "SocksV5 socks5://env:1080/");
    EXPECT_EQ(resolve(src, "db.internal.lan"), "SocksV5 socks5://env:1080/");
}

TEST(ProxyKindFormat, NeverShowsCredentials) {
    const ProxyKind kinds[] = {
        Tunnel{"http://proxy:1/", "Basic c2VjcmV0OnNlY3JldA=="},
        SocksV5{"socks5://proxy:1/", std::make_pair(std::string("user"), std::string("secret"))},
    };
    for (const auto& k : kinds) {
        const auto text = fmt::format("{}", k);
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
        EXPECT_NE(text.find("proxy:1"), std::string::npos) << text;
    }
}
