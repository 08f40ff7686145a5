#pragma once

// Properties of a feature class and their aliases.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/web_api/web_user.hpp"

namespace tev3_api::stable_api {

// `Unknown` in the data type or kind is refused before anything is sent.
asio::awaitable<ApiResult<feature_class_api::types::PropertyDescription>>
add_feature_property(TevStableApi& api, std::int64_t feature_class_id, feature_class_api::types::NewProperty property);

asio::awaitable<ApiResult<feature_class_api::types::PropertyDescription>>
rename_feature_property(TevStableApi& api, std::int64_t property_id, std::string new_name);

asio::awaitable<ApiResult<void>> delete_feature_property(TevStableApi& api, std::int64_t property_id);

asio::awaitable<ApiResult<feature_class_api::types::PropertyAlias>>
create_update_feature_property_alias(TevStableApi& api, std::string alias, std::int64_t property_id,
                                     web_api::web_user::WebAccessLevel level);

asio::awaitable<ApiResult<void>> drop_feature_property_alias(TevStableApi& api, std::int64_t property_id);

} // namespace tev3_api::stable_api
