/*
 * Maps wire numbers to access levels and levels to names, falling back to Unknown with a warning
 * instead of failing.
 */
#include "tev3_api/user_api.hpp"

#include "tev_helper/log.hpp"

namespace tev3_api::user_api {

AccessLevel access_level_from_i32(std::int32_t value) {
    switch (value) {
    case 0: return AccessLevel::Blacklist;
    case 1: return AccessLevel::Read;
    case 2: return AccessLevel::Write;
    // The numbering skips 3, so 3 gives Unknown just like 5 or -1.
    case 4: return AccessLevel::Admin;
    default:
        TEV_WARN("tev3_api::user_api", "Unknown enum variant for AccessLevel", tev_helper::log::field("value", value));
        return AccessLevel::Unknown;
    }
}

std::string_view name(AccessLevel level) {
    switch (level) {
    case AccessLevel::Blacklist: return "Blacklist";
    case AccessLevel::Read: return "Read";
    case AccessLevel::Write: return "Write";
    case AccessLevel::Admin: return "Admin";
    case AccessLevel::Unknown: return "Unknown";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

} // namespace tev3_api::user_api
