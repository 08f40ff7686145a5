#pragma once

// The answer of list_feature_tree: one record per feature class with its
// definition and its features, and for a class the records cannot show one
// record naming it with the reason (`leftOut`), so that the page can say what
// it leaves out. Optional keys are left out when they have no value; the
// per-kind maps are written in kind-name order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "dak/records/feature_class.hpp"
#include "dak/records/feature_copy.hpp"
#include "dak/records/reader.hpp"

namespace dak {

// A feature as the tree lists it; the front end sends it back as the
// FeatureDownloadInfo of a copy.
struct FeatureJson {
    std::int64_t id = 0;
    std::int64_t feature_class_id = 0;
    std::string name;
    ColorRgba color;
    std::string model_feature;
    std::vector<AttributeValue> object_property_values;
    // Only when the server holds a lock of this user on the feature (an edit
    // that never ended left it): the page names the feature and offers to
    // give the lock back.
    std::optional<bool> locked_by_me;

    friend bool operator==(const FeatureJson&, const FeatureJson&) = default;
};

// Definition of one object property (attribute).
struct FeatureAttributeJson {
    std::int64_t id = 0;
    std::string name;
    AttributeType type{};
    bool is_constrained = false;
    std::optional<std::string> alias;
    std::optional<std::int32_t> access_level_id;
    std::optional<std::int32_t> ordering;

    friend bool operator==(const FeatureAttributeJson&, const FeatureAttributeJson&) = default;
};

// Definition of one simplex property.
struct FeaturePropertyJson {
    std::int64_t id = 0;
    std::string name;
    PropertyType type{};
    std::optional<std::string> alias;
    std::optional<std::int32_t> access_level_id;
    FeaturePropertyAlignment alignment{};

    friend bool operator==(const FeaturePropertyJson&, const FeaturePropertyJson&) = default;
};

struct FeatureClassJson {
    std::int64_t id = 0;
    std::string name;
    std::string owner;
    std::int32_t srs_id = 0;
    FeatureType feature_type{};
    ZAxisDomain z_axis_domain{};
    std::vector<FeatureClassTag> tags;
    std::vector<FeatureJson> features;
    std::vector<FeatureAttributeJson> object_properties;
    std::vector<FeaturePropertyJson> simplex_properties;
    std::vector<SubFeatureDefinition> sub_feature_kinds;
    std::map<std::string, std::vector<FeatureAttributeJson>> sub_feature_object_properties;
    std::map<std::string, std::vector<FeaturePropertyJson>> sub_feature_simplex_properties;

    friend bool operator==(const FeatureClassJson&, const FeatureClassJson&) = default;
};

// A class that the records cannot show, in the listing's place of the class.
struct LeftOutClassJson {
    std::int64_t id = 0;
    std::string name;
    std::string owner;
    std::string left_out;  // why, one line

    friend bool operator==(const LeftOutClassJson&, const LeftOutClassJson&) = default;
};

using FeatureTreeEntry = std::variant<FeatureClassJson, LeftOutClassJson>;

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<FeatureJson> {
    using P = FeatureJson;
    static constexpr std::string_view name = "FeatureJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("featureClassId", &P::feature_class_id),
        required("name", &P::name),
        required("color", &P::color),
        required("modelFeature", &P::model_feature),
        required("objectPropertyValues", &P::object_property_values),
        optional("lockedByMe", &P::locked_by_me),
    };
};

template <>
struct RecordTraits<FeatureAttributeJson> {
    using P = FeatureAttributeJson;
    static constexpr std::string_view name = "FeatureAttributeJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("name", &P::name),
        required("type", &P::type),
        required("isConstrained", &P::is_constrained),
        optional("alias", &P::alias),
        optional("accessLevelId", &P::access_level_id),
        optional("ordering", &P::ordering),
    };
};

template <>
struct RecordTraits<FeaturePropertyJson> {
    using P = FeaturePropertyJson;
    static constexpr std::string_view name = "FeaturePropertyJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("name", &P::name),
        required("type", &P::type),
        optional("alias", &P::alias),
        optional("accessLevelId", &P::access_level_id),
        required("alignment", &P::alignment),
    };
};

template <>
struct RecordTraits<FeatureClassJson> {
    using P = FeatureClassJson;
    static constexpr std::string_view name = "FeatureClassJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("name", &P::name),
        required("owner", &P::owner),
        required("srsId", &P::srs_id),
        required("featureType", &P::feature_type),
        required("zAxisDomain", &P::z_axis_domain),
        required("tags", &P::tags),
        required("features", &P::features),
        required("objectProperties", &P::object_properties),
        required("simplexProperties", &P::simplex_properties),
        required("subFeatureKinds", &P::sub_feature_kinds),
        required("subFeatureObjectProperties", &P::sub_feature_object_properties),
        required("subFeatureSimplexProperties", &P::sub_feature_simplex_properties),
    };
};

template <>
struct RecordTraits<LeftOutClassJson> {
    using P = LeftOutClassJson;
    static constexpr std::string_view name = "LeftOutClassJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("name", &P::name),
        required("owner", &P::owner),
        required("leftOut", &P::left_out),
    };
};

} // namespace dak::records
