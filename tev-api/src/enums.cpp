/*
 * Turns wire integers into enums and enums into their names. Each converter accepts the numbers it
 * knows and sends the rest to one shared helper, which logs a warning and returns Unknown, so an
 * unfamiliar value does not fail the conversion. The name functions use the enumerator's number as
 * a table index, so enum order and table order must change together.
 */
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/moma_api/types.hpp"
#include "tev_helper/log.hpp"

namespace tev3_api {

namespace {

constexpr std::string_view kFeatureClassTypes = "tev3_api::feature_class_api::types";
constexpr std::string_view kMomaTypes = "tev3_api::moma_api::types";

// Works for an enum that has an enumerator called Unknown. The number itself survives only in the
// log, as the result no longer carries it.
template <typename E>
E unknown(std::string_view target, std::string_view type_name, std::int32_t value) {
    TEV_WARN(target, fmt::format("Unknown enum variant for {}", type_name), tev_helper::log::field("value", value));
    return E::Unknown;
}

} // namespace

namespace feature_class_api::types {

template <>
FeatureLockState from_i32<FeatureLockState>(std::int32_t v) {
    // The cast relies on the enumerators having the same numbers as the wire, 0 to 2. A 3 is not
    // cast but logged and returned as Unknown.
    if (v >= 0 && v <= 2) return static_cast<FeatureLockState>(v);
    return unknown<FeatureLockState>(kFeatureClassTypes, "FeatureLockState", v);
}

template <>
PropertyDataType from_i32<PropertyDataType>(std::int32_t v) {
    // Wire order differs from the order of the table in name(): wire 6 is VecFloat64, while index
    // 6 there is VecBool. A wire number must therefore go through this switch before it is named.
    switch (v) {
    case 0: return PropertyDataType::Int;
    case 1: return PropertyDataType::Float64;
    case 2: return PropertyDataType::Bool;
    case 3: return PropertyDataType::String;
    case 4: return PropertyDataType::Float32;
    case 5: return PropertyDataType::VecInt;
    case 6: return PropertyDataType::VecFloat64;
    case 7: return PropertyDataType::VecBool;
    case 8: return PropertyDataType::VecFloat32;
    case 9: return PropertyDataType::Timestamp;
    default: return unknown<PropertyDataType>(kFeatureClassTypes, "PropertyDataType", v);
    }
}

template <>
AttributeDataType from_i32<AttributeDataType>(std::int32_t v) {
    // The range covers the seven names that stand before "Unknown" in the table; a new type needs
    // both the limit and the table extended.
    if (v >= 0 && v <= 6) return static_cast<AttributeDataType>(v);
    return unknown<AttributeDataType>(kFeatureClassTypes, "AttributeDataType", v);
}

template <>
FeaturePropertyKind from_i32<FeaturePropertyKind>(std::int32_t v) {
    if (v == 0 || v == 1) return static_cast<FeaturePropertyKind>(v);
    return unknown<FeaturePropertyKind>(kFeatureClassTypes, "FeaturePropertyKind", v);
}

std::string_view name(PropertyDataType v) {
    static constexpr std::string_view names[] = {"Int",      "Float64",    "Bool",       "String",    "Float32", "VecInt",
                                                 "VecBool",  "VecFloat64", "VecFloat32", "Timestamp", "Unknown"};
    // The index is not checked, so v has to be a declared enumerator, and a new one needs an entry
    // at its own position.
    return names[static_cast<int>(v)];
}

std::string_view name(AttributeDataType v) {
    static constexpr std::string_view names[] = {"Int", "Float", "Bool", "String", "Color", "Constrained", "TimeStamp", "Unknown"};
    return names[static_cast<int>(v)];
}

std::string_view name(FeaturePropertyKind v) {
    static constexpr std::string_view names[] = {"Vertex", "Primitive", "Unknown"};
    return names[static_cast<int>(v)];
}

std::string_view name(FeatureLockState v) {
    static constexpr std::string_view names[] = {"Unlocked", "LockedByUser", "LockedByOther", "Unknown"};
    return names[static_cast<int>(v)];
}

} // namespace feature_class_api::types

namespace moma_api::types {

TargetType target_type_from_i32(std::int32_t v) {
    // The same numbering rule holds here: 0 is named Element and 1 Feature, and other values,
    // negative ones included, become Unknown.
    if (v == 0 || v == 1) return static_cast<TargetType>(v);
    return unknown<TargetType>(kMomaTypes, "TargetType", v);
}

std::string_view name(TargetType v) {
    static constexpr std::string_view names[] = {"Element", "Feature", "Unknown"};
    return names[static_cast<int>(v)];
}

} // namespace moma_api::types

} // namespace tev3_api
