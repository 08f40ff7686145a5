#pragma once

// Rights of storage users.

#include <cstdint>
#include <string_view>

namespace tev3_api::user_api {

// Kept as flag values; `Unknown` for a right the client does not know.
enum class AccessLevel : std::uint8_t { Blacklist = 1, Read = 2, Write = 4, Admin = 8, Unknown = 9 };

// The protocol's right number (0, 1, 2, 4) as the client's level; any other
// number gives `Unknown` after the warning "Unknown enum variant for
// AccessLevel" (target tev3_api::user_api). Never fails.
AccessLevel access_level_from_i32(std::int32_t value);

std::string_view name(AccessLevel level);

} // namespace tev3_api::user_api
