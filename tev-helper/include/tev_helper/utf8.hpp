// Strict UTF-8 validation: what every check of outside text for "valid
// UTF-8" means here.
#pragma once

#include <string_view>

namespace tev_helper {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no cut sequence at the end.
bool valid_utf8(std::string_view s);

} // namespace tev_helper
