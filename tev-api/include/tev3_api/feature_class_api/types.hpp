#pragma once

// Client records of feature classes and their enumerations. The client's
// enumerations carry one more value than the protocol's, `Unknown`, so that
// a server speaking a newer protocol never fails a conversion.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature.pb.h"
#include "feature_class.pb.h"
#include "moma.pb.h"
#include "srs.pb.h"
#include "tev3_api/user_api.hpp"
#include "tev3_api/web_api/web_user.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/values.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev3_api::parser_api::types {
struct PropertyCrossParseRequest;
using ParserPropertyDeclaration = tev_parsers::ParserPropertyDeclaration;
} // namespace tev3_api::parser_api::types

namespace tev3_api::feature_class_api::types {

enum class FeatureLockState : std::uint8_t { Unlocked = 0, LockedByUser = 1, LockedByOther = 2, Unknown = 3 };

// The client lists VecBool before VecFloat64: protocol numbers 6 and 7 swap.
enum class PropertyDataType : std::uint8_t {
    Int = 0,
    Float64 = 1,
    Bool = 2,
    String = 3,
    Float32 = 4,
    VecInt = 5,
    VecBool = 6,
    VecFloat64 = 7,
    VecFloat32 = 8,
    Timestamp = 9,
    Unknown = 10,
};

enum class AttributeDataType : std::uint8_t {
    Int = 0,
    Float = 1,
    Bool = 2,
    String = 3,
    Color = 4,
    Constrained = 5,
    TimeStamp = 6,
    Unknown = 7,
};

enum class FeaturePropertyKind : std::uint8_t { Vertex = 0, Primitive = 1, Unknown = 2 };

// The server's geometry kind of a feature, same numbers as the protocol.
enum class FeatureType : std::uint8_t {
    PointSet = 0,
    Tin = 1,
    MultiLine = 2,
    Tetrahedral = 3,
    Voxet = 4,
    SubdividedGeometry = 5,
    SGrid = 6,
    Profile = 7,
    ElevationGrid = 8,
    Segy2D = 9,
    Segy3D = 10,
    Unknown = 11,
};

enum class FeatureClassTag : std::uint8_t { TexturedGeometry = 0, SHPCollection = 1, Unknown = 2 };

// What a constraint column contributes besides its value.
enum class AdditionalConstrainedInfo : std::uint8_t {
    NoInfo = 0,
    ColorR = 1,
    ColorG = 2,
    ColorB = 3,
    ColorA = 4,
    ColorHex = 5,
    Unknown = 6,
};

// Conversions from the protocol's numbers. An unknown number becomes
// `Unknown` with the warning "Unknown enum variant for <name>"; they never
// fail.
template <typename E>
E from_i32(std::int32_t value);

template <>
FeatureLockState from_i32<FeatureLockState>(std::int32_t value);
template <>
PropertyDataType from_i32<PropertyDataType>(std::int32_t value);
template <>
AttributeDataType from_i32<AttributeDataType>(std::int32_t value);
template <>
FeaturePropertyKind from_i32<FeaturePropertyKind>(std::int32_t value);
template <>
FeatureType from_i32<FeatureType>(std::int32_t value);
template <>
AdditionalConstrainedInfo from_i32<AdditionalConstrainedInfo>(std::int32_t value);

// 3 and 5 are the known tags; other numbers, 0 (the protocol's deprecated
// default tag) among them, give `Unknown` with the warning "Received unknown
// feature class tag": the listings leave such a class out, and the rest of
// the server's classes still come.
tev_helper::Result<FeatureClassTag> feature_class_tag_from_i32(std::int32_t value);

std::string_view name(PropertyDataType v);
std::string_view name(AttributeDataType v);
std::string_view name(FeaturePropertyKind v);
std::string_view name(FeatureLockState v);
std::string_view name(FeatureType v);
std::string_view name(FeatureClassTag v);
std::string_view name(AdditionalConstrainedInfo v);

// ---- Records received from the server ----

struct FeatureClassOwner {
    std::string name;
    std::int32_t id = 0;
    user_api::AccessLevel access_level = user_api::AccessLevel::Unknown;
    friend bool operator==(const FeatureClassOwner&, const FeatureClassOwner&) = default;
};

struct ConstraintTable {
    std::string schema_name;
    std::string table_name;
    std::string key_column_name;
    std::int32_t database_id = 0;
    AttributeDataType key_datatype = AttributeDataType::Unknown;
    friend bool operator==(const ConstraintTable&, const ConstraintTable&) = default;
};

struct ConstraintColumn {
    std::string column_name;
    std::int64_t id = 0;
    bool is_nullable = false;
    AdditionalConstrainedInfo info = AdditionalConstrainedInfo::Unknown;
    AttributeDataType datatype = AttributeDataType::Unknown;
    friend bool operator==(const ConstraintColumn&, const ConstraintColumn&) = default;
};

struct AttributeConstraint {
    std::vector<ConstraintColumn> columns;
    ConstraintTable table;
    friend bool operator==(const AttributeConstraint&, const AttributeConstraint&) = default;
};

struct AttributeDescription {
    std::string name;
    std::int64_t id = 0;
    std::optional<std::int32_t> ordering;
    std::optional<AttributeConstraint> constraint;
    AttributeDataType data_type = AttributeDataType::Unknown;
    friend bool operator==(const AttributeDescription&, const AttributeDescription&) = default;
};

struct PropertyDescription {
    std::string name;
    std::int64_t id = 0;
    std::uint64_t dimension = 0;
    FeaturePropertyKind kind = FeaturePropertyKind::Unknown;
    PropertyDataType data_type = PropertyDataType::Unknown;
    friend bool operator==(const PropertyDescription&, const PropertyDescription&) = default;
};

struct SubFeature {
    std::string name;
    bool is_required = false;
    bool is_position_line = false;
    bool allow_image = false;
    FeatureType feature_type = FeatureType::Unknown;
    friend bool operator==(const SubFeature&, const SubFeature&) = default;
};

struct SubFeatureAttributes {
    std::string sub_feature_kind;
    std::vector<AttributeDescription> attributes;
    friend bool operator==(const SubFeatureAttributes&, const SubFeatureAttributes&) = default;
};

struct SubFeatureProperties {
    std::string sub_feature_kind;
    std::vector<PropertyDescription> properties;
    friend bool operator==(const SubFeatureProperties&, const SubFeatureProperties&) = default;
};

struct FeatureClass {
    std::int64_t id = 0;
    std::string name;
    FeatureType feature_type = FeatureType::Unknown;
    FeatureClassOwner owner;
    ::SrsDefinition srs;  // kept as received
    std::int32_t coordinate_system = 0;
    std::vector<AttributeDescription> attributes;
    std::vector<PropertyDescription> properties;
    std::vector<FeatureClassTag> tags;
    bool is_protected = false;
    std::vector<SubFeatureAttributes> sub_feature_attributes;
    std::vector<SubFeature> sub_features;
    std::vector<SubFeatureProperties> sub_feature_properties;
};

struct SimpleFeatureClass {
    std::int64_t id = 0;
    std::string name;
    FeatureType feature_type = FeatureType::Unknown;
    FeatureClassOwner owner;
    ::SrsDefinition srs;
    std::int32_t coordinate_system = 0;
    std::vector<FeatureClassTag> tags;
    bool is_protected = false;
    std::vector<SubFeature> sub_features;
};

struct AttributeAlias {
    std::string alias;
    std::int64_t feature_attribute_id = 0;
    bool is_constraint = false;
    web_api::web_user::WebAccessLevel access_level = web_api::web_user::WebAccessLevel::Public;
    friend bool operator==(const AttributeAlias&, const AttributeAlias&) = default;
};

struct PropertyAlias {
    std::string alias;
    std::int64_t feature_property_id = 0;
    web_api::web_user::WebAccessLevel access_level = web_api::web_user::WebAccessLevel::Public;
    friend bool operator==(const PropertyAlias&, const PropertyAlias&) = default;
};

struct SubFeatureAttributeAliases {
    std::string subfeature_kind;
    std::vector<AttributeAlias> aliases;
    friend bool operator==(const SubFeatureAttributeAliases&, const SubFeatureAttributeAliases&) = default;
};

struct FeatureClassWithAliases {
    FeatureClass feature_class;
    std::vector<AttributeAlias> attribute_aliases;
    std::vector<PropertyAlias> property_aliases;
    std::vector<SubFeatureAttributeAliases> sub_feature_attribute_aliases;
    std::int64_t feature_count = 0;
};

// The client's record of one feature.
struct FeaturePoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const FeaturePoint&, const FeaturePoint&) = default;
};

struct FeatureBox {
    FeaturePoint o, u, v, w;
    friend bool operator==(const FeatureBox&, const FeatureBox&) = default;
};

struct FeatureAdditionalMetadata {
    std::int64_t feature_id = 0;
    bool is_up_to_date = false;
    std::int64_t vertex_count = 0;
    friend bool operator==(const FeatureAdditionalMetadata&, const FeatureAdditionalMetadata&) = default;
};

struct FeatureTextureMetadata {
    std::int64_t stored_file_size = 0;
    std::string original_file_name;
    friend bool operator==(const FeatureTextureMetadata&, const FeatureTextureMetadata&) = default;
};

struct FeatureDesc {
    std::int64_t id = 0;
    std::string name;
    FeatureType feature_type = FeatureType::Unknown;
    std::int64_t feature_class_id = 0;
    FeatureBox bbox;
    FeatureLockState lock_state = FeatureLockState::Unknown;
    bool feature_is_linked = false;
    std::optional<FeatureAdditionalMetadata> additional_metadata;
    std::optional<FeatureTextureMetadata> texture_metadata;
    friend bool operator==(const FeatureDesc&, const FeatureDesc&) = default;
};

// ---- Records sent to the server ----

struct NewProperty {
    std::string name;
    std::optional<std::string> sub_feature_kind;
    FeaturePropertyKind alignment = FeaturePropertyKind::Vertex;
    PropertyDataType data_type = PropertyDataType::Int;
};

struct NewConstraintColumn {
    std::string column_name;
    AdditionalConstrainedInfo info = AdditionalConstrainedInfo::NoInfo;
};

struct NewConstraint {
    std::string schema_name;
    std::string table_name;
    std::string key_column_name;
    std::int32_t database_id = 0;
    AttributeDataType key_datatype = AttributeDataType::Int;
    std::vector<NewConstraintColumn> columns;
};

struct NewAttribute {
    std::string name;
    std::optional<NewConstraint> constraint;
    std::optional<std::string> sub_feature_kind;
    std::optional<std::int32_t> ordering;
    AttributeDataType data_type = AttributeDataType::Int;
};

struct ImageCoords {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct UploadImageMetadata {
    std::optional<ImageCoords> begin_image_coords;
    std::optional<ImageCoords> end_image_coords;
    double depth_extension = 0.0;
    std::string original_filename;
};

struct SubFeatureUpload {
    std::string subfeature_kind;
    std::vector<std::pair<tev_network::ClientAttributeValue, std::int64_t>> attribute_values;
    std::vector<std::int64_t> property_ids;
    std::optional<UploadImageMetadata> image_metadata;
};

// ---- Conversions ----
// Each consumes its message. Missing required nested messages fail with
// "<field> field is set"; unknown enumeration numbers become `Unknown` with
// a warning. Sending an `Unknown` fails with "Sending a Unknown value is not
// supported".

tev_helper::Result<FeatureClass> feature_class_from_proto(::FeatureClassDescription message);
tev_helper::Result<SimpleFeatureClass> simple_feature_class_from_proto(::SimpleFeatureClassDescription message);
tev_helper::Result<FeatureClassWithAliases> feature_class_data_from_proto(::FeatureClassData message);
tev_helper::Result<AttributeConstraint> constraint_from_proto(::ConstraintData message);
tev_helper::Result<AttributeDescription> attribute_description_from_proto(::FeatureAttributeDescription message);
PropertyDescription property_description_from_proto(::FeaturePropertyDescription message);

// Needs the box and its four points ("bbox field is set", "`o` is set", ...).
tev_helper::Result<FeatureDesc> feature_description_from_proto(::FeatureDescription message);

tev_helper::Result<::FeaturePropertyDefinition> new_property_to_proto(NewProperty property);
tev_helper::Result<::FeatureAttributeDefinition> new_attribute_to_proto(NewAttribute attribute);
// Pixel positions travel as unsigned 32-bit numbers while the client holds
// them signed: a negative one would arrive as a position above 2^31, so it
// fails here, before anything is sent, naming the coordinate.
tev_helper::Result<::SubFeatureInfo> sub_feature_upload_to_proto(SubFeatureUpload upload);

// The declaration a file reader uses for a property whose type the class
// fixes; `Unknown` fails.
tev_helper::Result<parser_api::types::ParserPropertyDeclaration> property_type_to_parser_type(
    parser_api::types::PropertyCrossParseRequest request);

// Protocol numbers of the values a request carries; `Unknown` fails with
// the send refusal.
tev_helper::Result<std::int32_t> to_proto_number(PropertyDataType v);
tev_helper::Result<std::int32_t> to_proto_number(FeaturePropertyKind v);
tev_helper::Result<std::int32_t> to_proto_number(AttributeDataType v);
tev_helper::Result<std::int32_t> to_proto_number(AdditionalConstrainedInfo v);

} // namespace tev3_api::feature_class_api::types
