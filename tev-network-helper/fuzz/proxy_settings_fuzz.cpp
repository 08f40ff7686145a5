// Fuzz target: proxy settings as the environment or the desktop give them
// (a proxy URL, a bypass list) and the destination they are applied to.
//
// Input: the proxy URL, a NUL, the bypass list, a NUL, the destination URI
// (missing parts are empty).
//
// Checked besides "no crash, no sanitizer report": a proxy rule that reads
// has its URI in the normal form "scheme://host[:port]/" built from its own
// host and port, and neither that URI nor the host holds an "@": the URL's
// user information (a proxy credential, a secret) stays out of both, as the
// URI is shown in messages; the proxy chosen for
// the destination is reached at the rule's URI; a bypass list that holds
// "*" excludes every host.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "../../fuzz/fuzz_target.hpp"
#include "tev_network_helper/proxy.hpp"

namespace proxy_settings_fuzz {

namespace {

namespace nh = tev_network_helper;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "proxy_settings: %s\n", what.c_str());
    std::abort();
}

std::string_view next_part(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const auto part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto proxy = next_part(rest);
    const auto bypass = next_part(rest);
    const auto destination = rest;

    (void)nh::parse_url(destination);
    nh::ProxyMatcher matcher;
    matcher.http = nh::parse_proxy_rule(proxy);
    matcher.https = matcher.http;
    matcher.exclusions = nh::ExclusionList::parse(bypass);
    if (matcher.http) {
        const auto& r = *matcher.http;
        const std::string normal = r.scheme + "://" + r.host + (r.port ? ":" + std::to_string(*r.port) : "") + "/";
        if (r.uri != normal) fault("a rule URI not in normal form: " + r.uri);
        if (r.uri.find('@') != std::string::npos || r.host.find('@') != std::string::npos)
            fault("a rule URI that keeps user information: " + r.uri);
    }
    const auto chosen = nh::proxy_for_destination(destination, matcher);
    if (chosen) {
        if (!matcher.http) fault("a proxy chosen without a rule");
        if (nh::proxy_dst(*chosen) != matcher.http->uri) fault("a proxy reached elsewhere than its rule's URI");
    }
    if (const auto url = nh::parse_url(destination)) {
        bool all = false;
        for (std::string_view b = bypass; !b.empty();) {
            const auto comma = b.find(',');
            auto entry = b.substr(0, comma);
            while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
            while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
            if (entry == "*") all = true;
            b = comma == std::string_view::npos ? std::string_view() : b.substr(comma + 1);
        }
        if (all && !matcher.exclusions.excludes(url->host)) fault("\"*\" did not exclude " + url->host);
    }
    return 0;
}

using ferrox_fuzz::Seed;

std::vector<Seed> seeds() {
    const std::string nul(1, '\0');
    return {
        {"http-with-credentials", "http://user:p%40ss@Proxy.Example:3128" + nul + "localhost, .internal" + nul +
                                      "https://tev.example.com:443/"},
        {"socks5", "socks5h://u:p@[::1]:1080" + nul + "10.0.0.0/8,[fe80::1]" + nul + "http://10.1.2.3/"},
        {"bare-host-bypassed", "proxy:8080" + nul + "*" + nul + "https://storage/"},
        {"socks4-ipv6-destination", "socks4://127.0.0.1" + nul + "" + nul + "https://[2001:db8::1]:8443/x"},
    };
}

} // namespace proxy_settings_fuzz

FERROX_FUZZ_TARGET(proxy_settings, proxy_settings_fuzz::test_one_input, proxy_settings_fuzz::seeds);
