#pragma once

// Proxy choice for a storage connection: parsing of proxy URLs, the matcher
// that answers which proxy serves a destination, and the system's proxy
// settings (environment variables and the desktop's proxy configuration).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tev_network_helper {

// SOCKS4 proxy (host names go to the proxy in the SOCKS4a form).
struct SocksV4 {
    std::string dst;
    friend bool operator==(const SocksV4&, const SocksV4&) = default;
};

// SOCKS5 proxy, authenticating with user and password when present.
struct SocksV5 {
    std::string dst;
    std::optional<std::pair<std::string, std::string>> auth;
    friend bool operator==(const SocksV5&, const SocksV5&) = default;
};

// HTTP proxy used with CONNECT; `auth` is the whole "Proxy-Authorization"
// header value. It is a secret and never shown.
struct Tunnel {
    std::string dst;
    std::optional<std::string> auth;
    friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

using ProxyKind = std::variant<SocksV4, SocksV5, Tunnel>;

// The `dst` of any kind.
const std::string& proxy_dst(const ProxyKind& kind);

struct Custom {
    ProxyKind kind;
    friend bool operator==(const Custom&, const Custom&) = default;
};
struct SystemProxy {
    friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};
struct NoProxy {
    friend bool operator==(const NoProxy&, const NoProxy&) = default;
};

using ProxyMode = std::variant<Custom, SystemProxy, NoProxy>;

// The parts of a URL that the proxy code needs. Host names are lower-cased;
// an IPv6 host keeps its brackets.
struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::string host;
    std::optional<std::uint16_t> port;
};

// Parses an absolute URL with an authority. nullopt when it does not parse.
std::optional<ParsedUrl> parse_url(std::string_view text);

// One proxy rule: the proxy URI in normal form ("scheme://host[:port]/")
// and its credentials in the form its scheme uses.
struct ProxyRule {
    std::string scheme;
    std::string uri;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> basic_auth;                               // http, https
    std::optional<std::pair<std::string, std::string>> socks_auth;       // socks schemes

    friend bool operator==(const ProxyRule&, const ProxyRule&) = default;
};

// Parses a proxy URL (a URL without a scheme is taken as http). nullopt for
// a URL that does not parse, has another scheme or has no host.
std::optional<ProxyRule> parse_proxy_rule(std::string_view url);

// Hosts that bypass the proxy.
class ExclusionList {
public:
    ExclusionList() = default;
    // Entries separated by ",", trimmed; empty entries dropped.
    static ExclusionList parse(std::string_view text);

    [[nodiscard]] bool excludes(std::string_view host) const;
    [[nodiscard]] bool empty() const { return networks_.empty() && patterns_.empty() && !all_; }

private:
    struct Network {
        bool v6 = false;
        std::array<std::uint8_t, 16> addr{};
        unsigned prefix = 0;
    };
    std::vector<Network> networks_;  // single addresses are full-length networks
    std::vector<std::string> patterns_;  // lower-cased domain patterns
    bool all_ = false;
};

struct ProxyMatcher {
    std::optional<ProxyRule> http;
    std::optional<ProxyRule> https;
    ExclusionList exclusions;
};

// The proxy for a destination URI, or nullopt for a direct connection.
std::optional<ProxyKind> proxy_for_destination(std::string_view destination, const ProxyMatcher& matcher);

// What the desktop's proxy configuration contributes to the system settings.
// Values are proxy URLs; `ignore_hosts` are the desktop's bypass entries.
struct DesktopProxySettings {
    bool enabled = false;
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::vector<std::string> ignore_hosts;
};

// Where the system proxy settings come from. Tests give their own.
class SystemProxySource {
public:
    virtual ~SystemProxySource() = default;
    // An environment variable; nullopt when unset.
    [[nodiscard]] virtual std::optional<std::string> env(const char* name) const = 0;
    [[nodiscard]] virtual DesktopProxySettings desktop() const = 0;
};

// The live source: the process environment, and the desktop's proxy
// settings (GSettings "org.gnome.system.proxy") when they are installed.
const SystemProxySource& live_system_proxy_source();

// Reads the system proxy settings anew.
ProxyMatcher system_proxy_matcher(const SystemProxySource& source = live_system_proxy_source());

// A matcher whose single rule covers every destination, for a custom proxy.
ProxyMatcher custom_proxy_matcher(std::string_view proxy_url);

// The proxy choice of a connection record's proxy fields; nullopt for a
// custom proxy URL that gives no usable rule.
std::optional<ProxyMode> proxy_mode(bool use_proxy, const std::optional<std::string>& proxy_url);

// Host and port of a proxy's `dst`, with the default port (443 for https,
// 80 for every other scheme) when it names none.
std::optional<std::pair<std::string, std::uint16_t>> proxy_address(std::string_view dst);

} // namespace tev_network_helper

// Debug form: variant name and dst; credentials only as present or absent.
template <>
struct fmt::formatter<tev_network_helper::ProxyKind> : fmt::formatter<std::string_view> {
    auto format(const tev_network_helper::ProxyKind& kind, fmt::format_context& ctx) const {
        std::string text = std::visit(
            [](const auto& k) -> std::string {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, tev_network_helper::SocksV4>) {
                    return fmt::format("SocksV4 {{ dst: \"{}\" }}", k.dst);
                } else if constexpr (std::is_same_v<K, tev_network_helper::SocksV5>) {
                    return fmt::format("SocksV5 {{ dst: \"{}\", auth: {} }}", k.dst, k.auth ? "Some(<redacted>)" : "None");
                } else {
                    return fmt::format("Tunnel {{ dst: \"{}\", auth: {} }}", k.dst, k.auth ? "Some(<redacted>)" : "None");
                }
            },
            kind);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
