/*
 * Parses semantic versions strictly and decides whether a server's feature level is acceptable.
 * check_version_text parses the server's text and compares it with the required version; malformed
 * text and an unsuitable version give different errors. parse_semver cuts the text from the right:
 * build metadata, then pre-release, then the three numbers. The helpers receive the whole text as
 * well, only to quote it in their errors.
 */
#include "tev3_api/common/version.hpp"

#include <charconv>

namespace tev3_api::common {

namespace {

bool is_alnum_or_hyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

tev_helper::Result<std::uint64_t> parse_number(std::string_view part, std::string_view what, std::string_view text) {
    if (part.empty()) return tev_helper::failf("invalid version {:?}: empty {} number", text, what);
    if (!all_digits(part)) return tev_helper::failf("invalid version {:?}: unexpected character in {} number", text, what);
    if (part.size() > 1 && part[0] == '0') {
        return tev_helper::failf("invalid version {:?}: leading zero in {} number", text, what);
    }
    std::uint64_t value = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part is all digits by now, so what can still fail is overflow: 18446744073709551615
    // fits, one more does not.
    if (ec != std::errc() || p != part.data() + part.size()) {
        return tev_helper::failf("invalid version {:?}: {} number too large", text, what);
    }
    return value;
}

tev_helper::Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool numeric_rules,
                                                                std::string_view what, std::string_view text) {
    std::vector<std::string> out;
    if (part.empty()) return tev_helper::failf("invalid version {:?}: empty {}", text, what);
    std::size_t start = 0;
    while (true) {
        const auto dot = part.find('.', start);
        const auto id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return tev_helper::failf("invalid version {:?}: empty identifier in {}", text, what);
        for (char c : id) {
            if (!is_alnum_or_hyphen(c)) return tev_helper::failf("invalid version {:?}: unexpected character in {}", text, what);
        }
        // Only purely numeric identifiers fall under this rule, and only in a pre-release: "01" is
        // refused there, "0" and "01a" pass, and build metadata may hold "01".
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') {
            return tev_helper::failf("invalid version {:?}: leading zero in {}", text, what);
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        // After a trailing dot, start equals part.size(), where substr still yields an empty view;
        // "rc." therefore fails as an empty identifier on the next round.
        start = dot + 1;
    }
    return out;
}

} // namespace

tev_helper::Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return tev_helper::fail("invalid version \"\": empty string, expected a semver version");
    SemVer v;
    auto core = text;
    std::string_view build;
    std::string_view pre;
    // Build metadata is cut off first because it may contain hyphens: in "1.2.3+a-b" the '-' must
    // not start a pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        auto ids = parse_identifiers(build, false, "build metadata", text);
        if (!ids) return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    // Only the first hyphen splits: "1.2.3-rc-1" gives the core "1.2.3" and the single identifier
    // "rc-1".
    if (const auto minus = core.find('-'); minus != std::string_view::npos) {
        pre = core.substr(minus + 1);
        core = core.substr(0, minus);
        auto ids = parse_identifiers(pre, true, "pre-release identifier", text);
        if (!ids) return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    const auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return tev_helper::failf("invalid version {:?}: expected major.minor.patch", text);
    const auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return tev_helper::failf("invalid version {:?}: expected major.minor.patch", text);
    if (core.find('.', d2 + 1) != std::string_view::npos) {
        return tev_helper::failf("invalid version {:?}: unexpected fourth number", text);
    }
    auto major = parse_number(core.substr(0, d1), "major", text);
    if (!major) return std::unexpected(major.error());
    // For "1.20.3", d1 is 1 and d2 is 4, so minor is the two characters from index 2 and patch
    // starts at index 5.
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor", text);
    if (!minor) return std::unexpected(minor.error());
    auto patch = parse_number(core.substr(d2 + 1), "patch", text);
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// A pre-release of the server is refused however high its numbers are, while req.pre and both
// build lists play no part. With 1.2.3 required, 1.3.0 passes; 1.2.2 and 2.0.0 fail.
bool satisfies_caret(const SemVer& v, const SemVer& req) {
    if (!v.pre.empty()) return false;
    if (v.major != req.major) return false;
    // Below 1.0 another minor counts as incompatible: with 0.2.5 required, 0.2.6 passes but 0.3.0
    // fails.
    if (req.major == 0 && v.minor != req.minor) return false;
    if (v.minor != req.minor) return v.minor > req.minor;
    return v.patch >= req.patch;
}

tev_helper::Result<void> check_version_text(std::string_view semver) {
    // Parsed once, on the first call. The constant has to be a valid version, as the result is
    // dereferenced directly.
    static const SemVer required = *parse_semver(REQUIRED_SERVER_VERSION);
    auto v = parse_semver(semver);
    if (!v) return std::unexpected(v.error());
    if (!satisfies_caret(*v, required)) {
        return tev_helper::failf("Tev-Api requires feature level {} but server only supports level {}",
                                 REQUIRED_SERVER_VERSION, semver);
    }
    return {};
}

} // namespace tev3_api::common
