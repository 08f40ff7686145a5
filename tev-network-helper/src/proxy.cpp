#include "tev_helper/percent.hpp"
#include "tev_network_helper/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "tev_helper/base64.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_network_helper {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Characters that can never stand in a URL's authority unescaped.
bool forbidden_in_authority(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
    switch (c) {
    case '<': case '>': case '"': case '`': case '{': case '}': case '|': case '\\': case '^':
        return true;
    default:
        return false;
    }
}

std::string percent_decode_lossy(std::string_view in) {
    return tev_helper::utf8_lossy(tev_helper::percent_decode(in));
}

bool is_http_like(std::string_view scheme) { return scheme == "http" || scheme == "https"; }
bool is_socks_like(std::string_view scheme) {
    return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// Parses "a.b.c.d" or an IPv6 text (without brackets) into 16 bytes.
bool parse_ip(std::string_view text, bool& v6, std::array<std::uint8_t, 16>& out) {
    std::string s(text);
    out.fill(0);
    if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

bool prefix_matches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned prefix) {
    unsigned full = prefix / 8;
    for (unsigned i = 0; i < full; ++i) {
        if (a[i] != b[i]) return false;
    }
    const unsigned rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
}

} // namespace

const std::string& proxy_dst(const ProxyKind& kind) {
    return std::visit([](const auto& k) -> const std::string& { return k.dst; }, kind);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const auto scheme = text.substr(0, sep);
    if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
    for (char c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return std::nullopt;
    }
    ParsedUrl url;
    url.scheme = lower(scheme);
    auto rest = text.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    for (char c : authority) {
        if (forbidden_in_authority(c)) return std::nullopt;
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view port_text;
    bool has_port_colon = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            has_port_colon = true;
            port_text = after.substr(1);
        }
        bool v6 = false;
        std::array<std::uint8_t, 16> addr{};
        if (!parse_ip(host.substr(1, host.size() - 2), v6, addr) || !v6) return std::nullopt;
    } else {
        const auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            has_port_colon = true;
            port_text = authority.substr(colon + 1);
        } else {
            host = authority;
        }
        if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
            host.find(']') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    if (has_port_colon && !port_text.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }
    url.host = lower(host);
    // Default ports are not part of the normal form of http and https URLs.
    if (url.port && default_port(url.scheme) == url.port) url.port.reset();
    return url;
}

std::optional<ProxyRule> parse_proxy_rule(std::string_view text) {
    std::string owned;
    if (text.find("://") == std::string_view::npos) {
        owned = "http://" + std::string(text);
        text = owned;
    }
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    if (!is_http_like(url->scheme) && !is_socks_like(url->scheme)) return std::nullopt;
    ProxyRule rule;
    rule.scheme = url->scheme;
    rule.host = url->host;
    rule.port = url->port;
    rule.uri = url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "") + "/";
    if (url->userinfo) {
        const auto& info = *url->userinfo;
        const auto colon = info.find(':');
        std::string user = percent_decode_lossy(std::string_view(info).substr(0, colon));
        std::string password = colon == std::string::npos ? "" : percent_decode_lossy(std::string_view(info).substr(colon + 1));
        if (is_http_like(rule.scheme)) {
            rule.basic_auth = "Basic " + tev_helper::base64_encode(user + ":" + password);
        } else {
            rule.socks_auth = std::make_pair(std::move(user), std::move(password));
        }
    }
    return rule;
}

ExclusionList ExclusionList::parse(std::string_view text) {
    ExclusionList list;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) continue;
        Network net;
        if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
            unsigned prefix = 0;
            const auto bits = entry.substr(slash + 1);
            const auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (ec == std::errc() && p == bits.data() + bits.size() && parse_ip(entry.substr(0, slash), net.v6, net.addr) &&
                prefix <= (net.v6 ? 128u : 32u)) {
                net.prefix = prefix;
                list.networks_.push_back(net);
                continue;
            }
        }
        auto bare = entry;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (parse_ip(bare, net.v6, net.addr)) {
            net.prefix = net.v6 ? 128 : 32;
            list.networks_.push_back(net);
            continue;
        }
        if (entry == "*") {
            list.all_ = true;
            continue;
        }
        list.patterns_.push_back(lower(entry));
    }
    return list;
}

bool ExclusionList::excludes(std::string_view host) const {
    if (all_) return true;
    auto bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    if (parse_ip(bare, v6, addr)) {
        return std::any_of(networks_.begin(), networks_.end(),
                           [&](const Network& n) { return n.v6 == v6 && prefix_matches(n.addr, addr, n.prefix); });
    }
    for (const auto& p : patterns_) {
        if (iequals(p, host)) return true;
        if (p.size() == host.size() + 1 && p.front() == '.' && iequals(std::string_view(p).substr(1), host)) return true;
        if (p.front() == '.') {
            if (iends_with(host, p)) return true;
        } else if (host.size() > p.size() && iends_with(host, p) && host[host.size() - p.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<ProxyKind> proxy_for_destination(std::string_view destination, const ProxyMatcher& matcher) {
    const auto url = parse_url(destination);
    if (!url) return std::nullopt;
    if (matcher.exclusions.excludes(url->host)) return std::nullopt;
    const std::optional<ProxyRule>* rule = nullptr;
    if (url->scheme == "http") {
        rule = &matcher.http;
    } else if (url->scheme == "https") {
        rule = &matcher.https;
    }
    if (rule == nullptr || !rule->has_value()) return std::nullopt;
    const auto& r = **rule;
    if (is_http_like(r.scheme)) return Tunnel{r.uri, r.basic_auth};
    if (r.scheme == "socks4" || r.scheme == "socks4a") return SocksV4{r.uri};
    if (r.scheme == "socks5" || r.scheme == "socks5h") return SocksV5{r.uri, r.socks_auth};
    return std::nullopt;
}

ProxyMatcher system_proxy_matcher(const SystemProxySource& source) {
    auto pick = [&](const char* upper, const char* lower_name) -> std::string {
        for (const char* name : {upper, lower_name}) {
            if (auto v = source.env(name); v && !v->empty()) return *v;
        }
        return {};
    };
    ProxyMatcher matcher;
    if (source.env("REQUEST_METHOD")) return matcher;

    std::string all = pick("ALL_PROXY", "all_proxy");
    std::string http = pick("HTTP_PROXY", "http_proxy");
    std::string https = pick("HTTPS_PROXY", "https_proxy");
    std::string no_proxy = pick("NO_PROXY", "no_proxy");

    const auto desktop = source.desktop();
    if (desktop.enabled) {
        if (http.empty() && desktop.http) http = *desktop.http;
        if (https.empty() && desktop.https) https = *desktop.https;
        if (no_proxy.empty() && !desktop.ignore_hosts.empty()) {
            std::string joined;
            for (const auto& entry : desktop.ignore_hosts) {
                const auto t = trim(entry);
                if (t.empty()) continue;
                if (!joined.empty()) joined += ',';
                joined += t;
            }
            // "*.example.com" means the domain and its hosts, which is what a
            // plain "example.com" entry already matches.
            std::string cleaned;
            for (std::size_t i = 0; i < joined.size(); ++i) {
                if (joined[i] == '*' && i + 1 < joined.size() && joined[i + 1] == '.') {
                    ++i;
                    continue;
                }
                cleaned += joined[i];
            }
            no_proxy = cleaned;
        }
    }

    auto rule_of = [&](const std::string& value) -> std::optional<ProxyRule> {
        if (value.empty()) return std::nullopt;
        return parse_proxy_rule(value);
    };
    matcher.http = rule_of(http);
    if (!matcher.http) matcher.http = rule_of(all);
    matcher.https = rule_of(https);
    if (!matcher.https) matcher.https = rule_of(all);
    matcher.exclusions = ExclusionList::parse(no_proxy);
    return matcher;
}

ProxyMatcher custom_proxy_matcher(std::string_view proxy_url) {
    ProxyMatcher matcher;
    matcher.http = parse_proxy_rule(proxy_url);
    matcher.https = matcher.http;
    return matcher;
}

std::optional<ProxyMode> proxy_mode(bool use_proxy, const std::optional<std::string>& proxy_url) {
    if (!use_proxy) return ProxyMode{NoProxy{}};
    if (!proxy_url) return ProxyMode{SystemProxy{}};
    auto kind = proxy_for_destination("https://example.invalid/", custom_proxy_matcher(*proxy_url));
    if (!kind) return std::nullopt;
    return ProxyMode{Custom{std::move(*kind)}};
}

std::optional<std::pair<std::string, std::uint16_t>> proxy_address(std::string_view dst) {
    const auto url = parse_url(dst);
    if (!url) return std::nullopt;
    std::string host = url->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = url->port.value_or(url->scheme == "https" ? 443 : 80);
    return std::make_pair(std::move(host), port);
}

} // namespace tev_network_helper
