#pragma once

#include <string>
#include <string_view>

namespace tev_helper {

// Decodes %XX escapes (either case of hex digit); a '%' not followed by two
// hex digits stays as it is. Used for header values, proxy credentials and
// directive lists that travel percent-encoded.
std::string percent_decode(std::string_view s);

} // namespace tev_helper
