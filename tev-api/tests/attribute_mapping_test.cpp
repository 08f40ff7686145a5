// The attribute mapping built from a caller's own mapping.

#include <gtest/gtest.h>

#include <vector>

#include "tev3_api/feature_api/attribute_mapping.hpp"

namespace tev3_api::feature_api {
namespace {

using tev_geometry::ObjectAttributeKey;

TEST(UserAttributeMapping, OneEntryPerKeyAndKind) {
    EXPECT_TRUE(user_attribute_mapping({}).empty());

    const std::vector<UserAttributeMappingEntry> entries{
        {"depth", std::nullopt, 1},
        {"depth", std::nullopt, 2},     // same key and kind: the later id
        {"depth", std::string(), 3},    // an empty kind is a kind of its own
        {"depth", std::string("Well"), 4},
        {"m_extended_header_5", std::string("Seis"), 5},
        {"m_extended_header_05", std::string("Seis"), 6},  // the same stored key
    };
    const auto table = user_attribute_mapping(entries);
    EXPECT_EQ(table.size(), 4U);
    EXPECT_EQ(table.at({ObjectAttributeKey::custom("depth"), std::nullopt}), 2);
    EXPECT_EQ(table.at({ObjectAttributeKey::custom("depth"), std::string()}), 3);
    EXPECT_EQ(table.at({ObjectAttributeKey::custom("depth"), std::string("Well")}), 4);
    EXPECT_EQ(table.at({ObjectAttributeKey::from_stored_name("m_extended_header_5"), std::string("Seis")}), 6);
    // A reserved name gets its own key, not a custom one.
    const auto reserved = user_attribute_mapping(std::vector<UserAttributeMappingEntry>{{"oname", std::nullopt, 9}});
    EXPECT_EQ(reserved.count({ObjectAttributeKey::custom("oname"), std::nullopt}), 0U);
    EXPECT_EQ(reserved.at({ObjectAttributeKey::from_stored_name("oname"), std::nullopt}), 9);
}

} // namespace
} // namespace tev3_api::feature_api
