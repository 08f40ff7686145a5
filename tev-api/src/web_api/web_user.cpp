/*
 * Converts numbers to web access levels and levels to names, refusing unknown numbers with an
 * error.
 */
#include "tev3_api/web_api/web_user.hpp"

namespace tev3_api::web_api::web_user {

tev_helper::Result<WebAccessLevel> web_access_level_from_i32(std::int32_t value) {
    // The range is tested before the cast: 2 passes, 3 and -1 fail.
    if (value >= 0 && value <= 2) return static_cast<WebAccessLevel>(value);
    return tev_helper::fail("Bad value");
}

std::string_view name(WebAccessLevel level) {
    switch (level) {
    case WebAccessLevel::Public: return "Public";
    case WebAccessLevel::Partner: return "Partner";
    case WebAccessLevel::Private: return "Private";
    }
    return "?";
}

} // namespace tev3_api::web_api::web_user
