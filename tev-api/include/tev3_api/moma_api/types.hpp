#pragma once

// Client records of Moma trees.

#include <cstdint>
#include <string_view>

namespace tev3_api::moma_api::types {

enum class TargetType : std::uint8_t { Element = 0, Feature = 1, Unknown = 2 };

// The protocol number as the client value; unknown numbers become
// `Unknown` with the warning "Unknown enum variant for TargetType".
TargetType target_type_from_i32(std::int32_t value);

std::string_view name(TargetType v);

} // namespace tev3_api::moma_api::types
