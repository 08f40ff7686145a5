#pragma once

// Feature classes: description, full model, renaming, creation, and the
// creation of a class together with the aliases of its new attributes and
// properties.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"

namespace tev3_api::stable_api {

asio::awaitable<ApiResult<feature_class_api::types::FeatureClass>>
get_feature_class_description(TevStableApi& api, std::int64_t feature_class_id);

asio::awaitable<ApiResult<std::vector<feature_class_api::types::FeatureClassWithAliases>>>
reset_full_model(TevStableApi& api);

// The name as the server stored it.
asio::awaitable<ApiResult<std::string>> rename_feature_class(TevStableApi& api, std::int64_t feature_class_id,
                                                             std::string new_name);

struct NewSubFeatureKind {
    std::string name;
    std::int32_t feature_type = 0;  // protocol number
    bool is_required = false;
    bool is_position_line = false;
    bool allow_image = false;
};

// The content of a CreateFeatureClass request.
struct NewFeatureClass {
    std::string name;
    std::int32_t feature_type = 0;  // protocol number (5 is never sent)
    std::int32_t srs_id = 0;
    std::int32_t z_axis = 0;  // 1 height, 2 time
    std::vector<feature_class_api::types::NewAttribute> attributes;
    std::vector<feature_class_api::types::NewProperty> properties;
    std::int32_t owner_id = 0;
    std::vector<std::int32_t> tags;  // protocol numbers
    std::vector<NewSubFeatureKind> sub_feature_kinds;
};

// Runs in its caller's span.
asio::awaitable<ApiResult<feature_class_api::types::FeatureClass>> create_feature_class(TevStableApi& api,
                                                                                       NewFeatureClass feature_class);

// ---- Creation of a class with its aliases ----

struct ClassAttributeEntry {
    std::string name;
    feature_class_api::types::AttributeDataType data_type = feature_class_api::types::AttributeDataType::Int;
    std::optional<std::string> sub_feature_kind;
    std::optional<std::int32_t> ordering;
    std::optional<std::string> alias;
    std::optional<std::int64_t> access_level_id;
};

struct ClassPropertyEntry {
    std::string name;
    feature_class_api::types::PropertyDataType data_type = feature_class_api::types::PropertyDataType::Int;
    feature_class_api::types::FeaturePropertyKind alignment = feature_class_api::types::FeaturePropertyKind::Vertex;
    std::optional<std::string> sub_feature_kind;
    std::optional<std::string> alias;
    std::optional<std::int64_t> access_level_id;
};

struct ClassSubFeatureEntry {
    std::string name;
    std::int32_t feature_type = 0;  // protocol number
    bool is_required = false;
    bool allow_image = false;
};

struct FeatureClassCreation {
    std::string name;
    std::int32_t feature_type = 0;  // protocol number
    std::int32_t srs_id = 0;
    std::int32_t z_axis = 1;  // 1 height, 2 time
    std::string owner;        // owner name, matched exactly
    std::vector<ClassAttributeEntry> attributes;
    std::vector<ClassPropertyEntry> properties;
    std::vector<std::int32_t> tags;  // protocol numbers; the caller leaves the default tag out
    std::vector<ClassSubFeatureEntry> sub_feature_kinds;
};

// The request a creation sends: the attributes without "Color", "oname" and
// "model_feature", then "Color" (colour) and "model_feature" (text);
// `is_position_line` for a kind named exactly "Position Line".
NewFeatureClass new_feature_class_from(const FeatureClassCreation& creation, std::int32_t owner_id);

// Finds the owner by name (else "Owner <name> not found."), creates the
// class, then gives each new attribute and property that comes with an
// alias and an access level its alias (an access level outside 0..2 of an
// entry whose name the class knows ends with "Invalid access level id N.";
// a failed alias call is passed over). Returns the new class's id.
asio::awaitable<ApiResult<std::int64_t>> create_feature_class_with_aliases(TevStableApi& api,
                                                                          FeatureClassCreation creation);

} // namespace tev3_api::stable_api
