#pragma once

// Who among the users of the web viewer may see a catalogue entry.

#include <cstdint>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev3_api::web_api::web_user {

// Numbered as on the wire. There is no `Unknown`: a number outside 0..2
// fails the conversion of the record that carries it.
enum class WebAccessLevel : std::uint8_t { Public = 0, Partner = 1, Private = 2 };

// 0, 1, 2 to the level; anything else fails with "Bad value".
tev_helper::Result<WebAccessLevel> web_access_level_from_i32(std::int32_t value);

// The number a request carries.
constexpr std::int32_t to_i32(WebAccessLevel level) { return static_cast<std::int32_t>(level); }

std::string_view name(WebAccessLevel level);

} // namespace tev3_api::web_api::web_user
