// Strict UTF-8 validation: what every check of outside text for "valid
// UTF-8" means here, and the one lossy conversion of outside bytes to text.
#pragma once

#include <string>
#include <string_view>

namespace tev_helper {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no cut sequence at the end.
bool valid_utf8(std::string_view s);

// `s` as UTF-8 text: every maximal ill-formed subsequence (a lone byte, a
// cut sequence, an overlong or surrogate lead) becomes one U+FFFD, so "a\xFF"
// is "a\uFFFD" and "\xE2\x82A" is "\uFFFDA". Valid input comes back as it is.
std::string utf8_lossy(std::string_view s);

} // namespace tev_helper
