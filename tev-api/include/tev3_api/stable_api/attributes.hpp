#pragma once

// Attributes of a feature class and their aliases.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/web_api/web_user.hpp"

namespace tev3_api::stable_api {

// `Unknown` in the data type, key type or a column's info is refused before
// anything is sent.
asio::awaitable<ApiResult<feature_class_api::types::AttributeDescription>>
add_feature_attribute(TevStableApi& api, std::int64_t feature_class_id, feature_class_api::types::NewAttribute attribute);

asio::awaitable<ApiResult<feature_class_api::types::AttributeDescription>>
rename_feature_attribute(TevStableApi& api, std::int64_t attribute_id, std::string new_name);

asio::awaitable<ApiResult<void>> delete_feature_attribute(TevStableApi& api, std::int64_t attribute_id);

// The alias as the server stored it; an access level outside 0..2 in the
// reply fails with "Bad value".
asio::awaitable<ApiResult<feature_class_api::types::AttributeAlias>>
create_update_feature_attribute_alias(TevStableApi& api, std::string alias, std::int64_t attribute_id,
                                      bool is_constraint, web_api::web_user::WebAccessLevel level);

asio::awaitable<ApiResult<void>> drop_feature_attribute_alias(TevStableApi& api, std::int64_t attribute_id,
                                                              bool is_constraint);

} // namespace tev3_api::stable_api
