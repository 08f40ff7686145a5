#pragma once

// Feature descriptions, the features of a class and their attribute values.

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "feature.pb.h"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev_network/values.hpp"

namespace tev3_api::stable_api {

// One attribute value of a feature or of a part: the attribute as the
// server describes it and its value (absent when the server sent none).
struct AttributeValueRecord {
    feature_class_api::types::AttributeDescription description;
    std::optional<tev_network::ClientAttributeValue> value;
    std::vector<tev_network::ClientAttributeValue> constraint_values;
    friend bool operator==(const AttributeValueRecord&, const AttributeValueRecord&) = default;
};

// Needs `description` ("description field is set"); a missing `value` is
// kept as no value with the warning "value field is not set".
tev_helper::Result<AttributeValueRecord> attribute_value_from_proto(::FeatureAttributeValue message);

struct FeatureAttributeValuesRecord {
    std::string feature_name;
    std::vector<AttributeValueRecord> attribute_values;
    std::int64_t feature_id = 0;
};

asio::awaitable<ApiResult<feature_class_api::types::FeatureDesc>> get_feature_description(TevStableApi& api,
                                                                                          std::int64_t feature_id);

asio::awaitable<ApiResult<std::vector<feature_class_api::types::FeatureDesc>>>
list_features_of_class2(TevStableApi& api, std::int64_t feature_class_id);

// One record per feature, in no defined order; repeated features are
// merged (values appended, the last name wins).
asio::awaitable<ApiResult<std::vector<FeatureAttributeValuesRecord>>>
get_feature_attribute_values_of_feature_class(TevStableApi& api, std::int64_t feature_class_id);

} // namespace tev3_api::stable_api
