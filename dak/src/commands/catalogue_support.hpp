#pragma once

// What the catalogue commands (feature classes, Moma trees, colour maps and
// dynamic colour scales) share besides the common command support: the
// access-level check of the levels the front end sends, and the fields an
// edit either replaces or keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "command_support.hpp"
#include "dak/app/registry.hpp"
#include "tev3_api/web_api/web_user.hpp"
#include "tev_helper/error.hpp"

namespace dak::commands {

using app::CommandResult;
using app::Json;

// The access levels the front end may send: 0 Public, 1 Partner, 2
// Private. Every other number, negative ones included, is refused.
inline tev_helper::Result<tev3_api::web_api::web_user::WebAccessLevel> access_level_from_id(std::int64_t id) {
    if (id < 0 || id > 2) {
        return tev_helper::fail(fmt::format("Invalid access level id {}.", id));
    }
    return static_cast<tev3_api::web_api::web_user::WebAccessLevel>(id);
}

// The access level an edit writes back: the new one when the edit gives one
// (checked as above), else the stored one.
inline tev_helper::Result<tev3_api::web_api::web_user::WebAccessLevel> edited_access_level(
    std::optional<std::int32_t> new_id, tev3_api::web_api::web_user::WebAccessLevel stored) {
    if (new_id) {
        return access_level_from_id(*new_id);
    }
    return stored;
}

// The matcher an edit writes back: a new expression replaces whatever
// matcher is stored, also one this client cannot read (no stored
// expression); only keeping such a matcher is impossible, and the edit
// fails with `unreadable`.
inline tev_helper::Result<std::string> edited_regex(std::optional<std::string> new_regex,
                                                    std::optional<std::string> stored, std::string_view unreadable) {
    if (new_regex) {
        return std::move(*new_regex);
    }
    if (stored) {
        return std::move(*stored);
    }
    return tev_helper::fail(std::string(unreadable));
}

} // namespace dak::commands
