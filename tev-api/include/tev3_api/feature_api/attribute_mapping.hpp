#pragma once

// The table that tells the feature API under which attribute id of the
// destination class each attribute of a geometry is stored: built from the
// destination class's description (read by the class id, or through a
// feature of the class), or from a caller's own mapping (names as stored on
// a geometry, optional sub-feature kind, attribute id).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev_geometry/attributes.hpp"

namespace tev3_api {
class TevApi;
}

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

// Whose class description a mapping is built from: a class by its id, or
// the class of a feature.
struct AttributeMappingId {
    enum class Kind : std::uint8_t { FeatureClass = 0, Feature = 1 };
    Kind kind = Kind::FeatureClass;
    std::int64_t id = 0;
    static AttributeMappingId feature_class(std::int64_t id) { return {Kind::FeatureClass, id}; }
    static AttributeMappingId feature(std::int64_t id) { return {Kind::Feature, id}; }
    friend bool operator==(const AttributeMappingId&, const AttributeMappingId&) = default;
};

// A destination class with the mapping of its attributes.
struct MappedClass {
    feature_class_api::types::FeatureClass feature_class;
    AttributeMapping mapping;
};

namespace intern {

// One entry per distinct (key, kind); a later entry's id replaces an
// earlier one's. Never fails.
AttributeMapping user_attribute_mapping(std::span<const UserAttributeMappingEntry> entries);

// The mapping a class description implies. Only classes whose attributes
// are spread over parts need one: a composite (tagged ShpCollection) maps
// the attributes of its sub-feature kinds, a profile its own attributes as
// well (its sub-feature-kind attribute once per sub-feature and once
// without a kind), a SEG-Y class its own attributes. Every other class maps
// nothing. A later equal key replaces an earlier one.
AttributeMapping class_attribute_mapping(const feature_class_api::types::FeatureClass& cls);

// A caller's mapping in place of the class's: the caller's entries, then
// every sub-feature-kind entry of the class's (those always come from the
// class and replace a caller's entry of the same key). No caller mapping:
// the class's unchanged.
AttributeMapping merge_user_mapping(AttributeMapping class_mapping,
                                    const std::optional<std::vector<UserAttributeMappingEntry>>& user_mapping);

// The class description `id` names (the stable service for a class id, the
// internal one for a feature) with its mapping, the caller's applied.
asio::awaitable<common::ApiResult<MappedClass>> mapped_class(
    AttributeMappingId id, TevApi& api, const std::optional<std::vector<UserAttributeMappingEntry>>& user_mapping);

// Only the mapping of `mapped_class`.
asio::awaitable<common::ApiResult<AttributeMapping>> get_attribute_mapping(
    AttributeMappingId id, TevApi& api, std::optional<std::vector<UserAttributeMappingEntry>> user_mapping);

} // namespace intern

using intern::get_attribute_mapping;

using intern::user_attribute_mapping;

} // namespace tev3_api::feature_api
