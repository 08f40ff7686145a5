#pragma once

// Payloads of add_feature and edit_feature: the source feature to copy and
// where it goes. The colour and attribute records are also parts of the
// feature tree that list_feature_tree writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dak/records/reader.hpp"

namespace dak {

// A colour with alpha, each component a fraction of full intensity (no range
// is enforced).
struct ColorRgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;

    friend bool operator==(const ColorRgba&, const ColorRgba&) = default;
};

// One attribute of a feature as text; the empty text means no value.
struct AttributeValue {
    std::string name;
    std::string value;

    friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

struct FeatureDownloadInfo {
    std::int64_t id = 0;
    std::string name;
    ColorRgba color;
    std::string model_feature;
    std::vector<AttributeValue> object_property_values;

    friend bool operator==(const FeatureDownloadInfo&, const FeatureDownloadInfo&) = default;
};

struct AddFeaturePayload {
    FeatureDownloadInfo feature_info;
    std::int64_t feature_class_id = 0;

    friend bool operator==(const AddFeaturePayload&, const AddFeaturePayload&) = default;
};

struct EditFeaturePayload {
    FeatureDownloadInfo feature_info;
    // The destination feature whose content is replaced.
    std::int64_t id = 0;

    friend bool operator==(const EditFeaturePayload&, const EditFeaturePayload&) = default;
};

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<ColorRgba> {
    static constexpr std::string_view name = "ColorRgba";
    static constexpr auto fields = std::tuple{
        required("r", &ColorRgba::r),
        required("g", &ColorRgba::g),
        required("b", &ColorRgba::b),
        required("a", &ColorRgba::a),
    };
};

template <>
struct RecordTraits<AttributeValue> {
    static constexpr std::string_view name = "AttributeValue";
    static constexpr auto fields = std::tuple{
        required("name", &AttributeValue::name),
        required("value", &AttributeValue::value),
    };
};

template <>
struct RecordTraits<FeatureDownloadInfo> {
    static constexpr std::string_view name = "FeatureDownloadInfo";
    static constexpr auto fields = std::tuple{
        required("id", &FeatureDownloadInfo::id),
        required("name", &FeatureDownloadInfo::name),
        required("color", &FeatureDownloadInfo::color),
        required("modelFeature", &FeatureDownloadInfo::model_feature),
        required("objectPropertyValues", &FeatureDownloadInfo::object_property_values),
    };
};

template <>
struct RecordTraits<AddFeaturePayload> {
    static constexpr std::string_view name = "AddFeaturePayload";
    static constexpr auto fields = std::tuple{
        required("featureInfo", &AddFeaturePayload::feature_info),
        required("featureClassId", &AddFeaturePayload::feature_class_id),
    };
};

template <>
struct RecordTraits<EditFeaturePayload> {
    static constexpr std::string_view name = "EditFeaturePayload";
    static constexpr auto fields = std::tuple{
        required("featureInfo", &EditFeaturePayload::feature_info),
        required("id", &EditFeaturePayload::id),
    };
};

} // namespace dak::records
