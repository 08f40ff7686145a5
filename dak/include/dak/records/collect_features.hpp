#pragma once

// Building one feature class's record of the feature tree from what the
// client library delivers for it: the class entry of the full-model stream,
// its feature descriptions and its attribute values grouped by feature.
//
// The input records below carry exactly what the conversion reads, in the
// client library's numbering; the list_feature_tree command fills them from
// the client's replies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dak/records/feature_tree.hpp"
#include "dak/records/text_forms.hpp"

namespace dak::list_feature_tree {

// The client's attribute data types (server numbers 0 to 6, then unknown).
enum class AttributeDataType { Int, Float, Bool, String, Color, Constrained, TimeStamp, Unknown };

// The client's property data types (server numbers with 6 and 7 exchanged).
enum class PropertyDataType { Int, Float64, Bool, String, Float32, VecInt, VecBool, VecFloat64, VecFloat32, Timestamp, Unknown };

// Per vertex, per cell, or a kind the client does not know.
enum class PropertyKind { Vertex, Primitive, Unknown };

enum class ClassTag { TexturedGeometry, ShpCollection, Unknown };

struct AttributeDefinition {
    std::string name;
    std::int64_t id = 0;
    AttributeDataType data_type = AttributeDataType::Unknown;
    std::optional<std::int32_t> ordering;
    bool has_constraint_data = false;
};

struct PropertyDefinition {
    std::string name;
    std::int64_t id = 0;
    PropertyDataType data_type = PropertyDataType::Unknown;
    PropertyKind kind = PropertyKind::Unknown;
};

struct SubFeatureData {
    std::string name;
    // The server's feature-class geometry type number.
    std::int32_t feature_type = 0;
    bool is_required = false;
    bool is_position_line = false;
    bool allow_image = false;
};

struct AttributeGroup {
    std::string kind_name;
    std::vector<AttributeDefinition> definitions;
};

struct PropertyGroup {
    std::string kind_name;
    std::vector<PropertyDefinition> definitions;
};

struct AttributeAlias {
    std::string alias;
    std::int64_t attribute_id = 0;
    bool is_constraint = false;
    std::int32_t web_access_level = 0;
};

struct PropertyAlias {
    std::string alias;
    std::int64_t property_id = 0;
    std::int32_t web_access_level = 0;
};

struct AttributeAliasGroup {
    std::string kind_name;
    std::vector<AttributeAlias> aliases;
};

struct ClassEntry {
    std::int64_t id = 0;
    std::string name;
    std::string owner_name;
    std::int32_t srs_id = 0;
    // The server's feature-class geometry type number; 5 and numbers the
    // client does not know have no name in the command records.
    std::int32_t feature_type = 0;
    // 1 height, 2 time.
    std::int32_t coordinate_system = 0;
    std::vector<ClassTag> tags;
    std::vector<AttributeDefinition> attributes;
    std::vector<PropertyDefinition> properties;
    std::vector<SubFeatureData> sub_features;
    std::vector<AttributeGroup> sub_feature_attributes;
    std::vector<PropertyGroup> sub_feature_properties;
    std::vector<AttributeAlias> attribute_aliases;
    std::vector<PropertyAlias> property_aliases;
    std::vector<AttributeAliasGroup> sub_feature_attribute_aliases;
};

struct FeatureDescription {
    std::int64_t id = 0;
    std::string name;
    // The server holds a lock of this user on the feature.
    bool locked_by_me = false;
};

struct AttributeValueEntry {
    std::string name;
    text_forms::AttributeValueData value;
};

// All values streamed for one feature, in stream order.
struct AttributeValueGroup {
    std::int64_t feature_id = 0;
    std::vector<AttributeValueEntry> values;
};

// The server's feature-class geometry type number as the command records
// name it; nothing for 5 and unknown numbers.
std::optional<FeatureType> feature_type_from_server(std::int32_t value);

template <typename T>
using Outcome = std::expected<T, std::string>;

// The class's record, or why it cannot be shown (one line naming the
// attribute, property, feature or number at fault). The same rules as
// collect_features; the command logs the reason of every class it leaves out.
Outcome<FeatureClassJson> collect_features_checked(ClassEntry cls, std::vector<FeatureDescription> features,
                                                   std::vector<AttributeValueGroup> groups);

// The class's record, or nothing when the class cannot be shown (an
// unnamed geometry type or z-axis domain, an unknown tag, a feature without
// attribute values, a value or definition without a form in the records).
// Takes its inputs over and moves their texts into the result.
std::optional<FeatureClassJson> collect_features(ClassEntry cls, std::vector<FeatureDescription> features,
                                                 std::vector<AttributeValueGroup> groups);

} // namespace dak::list_feature_tree
