#pragma once

// Client records of feature classes and their enumerations. The client's
// enumerations carry one more value than the protocol's, `Unknown`, so that
// a server speaking a newer protocol never fails a conversion.

#include <cstdint>
#include <string_view>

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

std::string_view name(PropertyDataType v);
std::string_view name(AttributeDataType v);
std::string_view name(FeaturePropertyKind v);
std::string_view name(FeatureLockState v);

} // namespace tev3_api::feature_class_api::types
