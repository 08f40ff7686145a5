#pragma once

// The users that can own feature classes.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/stable_api.hpp"
#include "tev3_api/user_api.hpp"

namespace tev3_api::stable_api {

struct Owner {
    std::string name;
    std::int32_t id = 0;
    user_api::AccessLevel right = user_api::AccessLevel::Unknown;
    friend bool operator==(const Owner&, const Owner&) = default;
};

// In the server's order, without sorting or removing duplicates.
asio::awaitable<ApiResult<std::vector<Owner>>> list_owners(TevStableApi& api);

} // namespace tev3_api::stable_api
