#pragma once

// The server versions this client works with, and the Semantic Versioning
// 2.0.0 parsing behind the check.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev3_api::common {

inline constexpr std::string_view REQUIRED_SERVER_VERSION = "3.18.0";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build identifiers
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly (no leading zeros, no
// "v" prefix, no missing parts).
tev_helper::Result<SemVer> parse_semver(std::string_view text);

// Whether `v` satisfies the caret requirement of `required` (same major,
// not below it; for major 0 the minor must match as well). A version with
// pre-release identifiers satisfies a requirement that names none only
// never.
bool satisfies_caret(const SemVer& v, const SemVer& required);

// The check the internal client runs on the server's `semver`: the parser's
// message for a text that does not parse, else the requirement text when
// the version is out of range.
tev_helper::Result<void> check_version_text(std::string_view semver);

} // namespace tev3_api::common
