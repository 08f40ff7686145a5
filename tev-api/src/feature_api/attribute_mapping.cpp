#include "tev3_api/feature_api/attribute_mapping.hpp"

#include <functional>
#include <random>

namespace tev3_api::feature_api {

AttributeMappingKeyHash::AttributeMappingKeyHash() : seed(static_cast<std::size_t>(std::random_device{}())) {}

std::size_t AttributeMappingKeyHash::operator()(const AttributeMappingKey& k) const {
    std::size_t h = seed ^ tev_geometry::ObjectAttributeKeyHash{}(k.key);
    // The kind's presence counts apart from its text: "" and none differ.
    const std::size_t kind = k.subfeature_kind ? std::hash<std::string>{}(*k.subfeature_kind) ^ 0x9e3779b97f4a7c15ULL
                                               : 0x7f4a7c159e3779b9ULL;
    h ^= kind + 0x9e3779b9 + (h << 6) + (h >> 2);
    return h;
}

namespace intern {

AttributeMapping user_attribute_mapping(std::span<const UserAttributeMappingEntry> entries) {
    AttributeMapping table;
    for (const auto& e : entries) {
        table.insert_or_assign(
            AttributeMappingKey{tev_geometry::ObjectAttributeKey::from_stored_name(e.name), e.subfeature_kind},
            e.attribute_id);
    }
    return table;
}

} // namespace intern
} // namespace tev3_api::feature_api
