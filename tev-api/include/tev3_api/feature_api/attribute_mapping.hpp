#pragma once

// The table that tells the feature API under which attribute id of the
// destination class each attribute of a geometry is stored, built from a
// caller's own mapping (names as stored on a geometry, optional sub-feature
// kind, attribute id).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "tev_geometry/attributes.hpp"

namespace tev3_api::feature_api {

struct UserAttributeMappingEntry {
    std::string name;
    std::optional<std::string> subfeature_kind;  // absent: an attribute of the feature itself
    std::int64_t attribute_id = 0;
};

// An attribute key and its sub-feature kind: an absent kind and an empty
// one are different keys.
struct AttributeMappingKey {
    tev_geometry::ObjectAttributeKey key;
    std::optional<std::string> subfeature_kind;
    friend bool operator==(const AttributeMappingKey&, const AttributeMappingKey&) = default;
};

// Seeded at random per table, so the iteration order of a table is not
// something a caller can come to rely on.
struct AttributeMappingKeyHash {
    AttributeMappingKeyHash();
    std::size_t operator()(const AttributeMappingKey& k) const;
    std::size_t seed;
};

using AttributeMapping = std::unordered_map<AttributeMappingKey, std::int64_t, AttributeMappingKeyHash>;

namespace intern {

// One entry per distinct (key, kind); a later entry's id replaces an
// earlier one's. Never fails.
AttributeMapping user_attribute_mapping(std::span<const UserAttributeMappingEntry> entries);

} // namespace intern

using intern::user_attribute_mapping;

} // namespace tev3_api::feature_api
