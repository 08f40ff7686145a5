#pragma once

// What the catalogue commands (feature classes, Moma trees, colour maps and
// dynamic colour scales) share besides the common command support: the
// access-level check of the levels the front end sends.

#include <cstdint>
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

} // namespace dak::commands
