/*
 * Checks how protocol enumeration numbers become client enumerators, and what is logged when a
 * number is not known. The first test compares numbers with expected enumerators, including
 * numbers just past the known ones. The second installs a capture sink, converts two unknown
 * numbers and one known, removes the sink and reads the events back.
 */
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/moma_api/types.hpp"
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

// The protocol declares enumerations of the same names at global scope, so
// the client's are named through their namespaces.
namespace fc = tev3_api::feature_class_api::types;
namespace moma = tev3_api::moma_api::types;
using fc::from_i32;
using moma::target_type_from_i32;
namespace tlog = tev_helper::log;

TEST(ApiEnums, ProtocolNumbersToClientValues) {
    // protocol number -> expected client value, per enumeration
    const std::pair<int, fc::PropertyDataType> props[] = {
        {0, fc::PropertyDataType::Int},        {1, fc::PropertyDataType::Float64},    {2, fc::PropertyDataType::Bool},
        {3, fc::PropertyDataType::String},     {4, fc::PropertyDataType::Float32},    {5, fc::PropertyDataType::VecInt},
        {6, fc::PropertyDataType::VecFloat64}, {7, fc::PropertyDataType::VecBool},    {8, fc::PropertyDataType::VecFloat32},
        {9, fc::PropertyDataType::Timestamp},  {10, fc::PropertyDataType::Unknown},   {-1, fc::PropertyDataType::Unknown},
    };
    for (auto [n, want] : props) EXPECT_EQ(from_i32<fc::PropertyDataType>(n), want) << n;
    // The client's own numbering differs from the protocol's: protocol 6 is VecFloat64 with client
    // value 7, and protocol 7 is VecBool with client value 6. A plain cast of the number would
    // therefore swap the two.
    EXPECT_EQ(static_cast<int>(from_i32<fc::PropertyDataType>(6)), 7);
    EXPECT_EQ(static_cast<int>(from_i32<fc::PropertyDataType>(7)), 6);

    // These pairs sit at the upper edge of each enumeration: the last known number, then the first
    // that gives Unknown.
    EXPECT_EQ(from_i32<fc::AttributeDataType>(6), fc::AttributeDataType::TimeStamp);
    EXPECT_EQ(from_i32<fc::AttributeDataType>(7), fc::AttributeDataType::Unknown);
    EXPECT_EQ(from_i32<fc::FeaturePropertyKind>(1), fc::FeaturePropertyKind::Primitive);
    EXPECT_EQ(from_i32<fc::FeaturePropertyKind>(2), fc::FeaturePropertyKind::Unknown);
    EXPECT_EQ(from_i32<fc::FeatureLockState>(2), fc::FeatureLockState::LockedByOther);
    EXPECT_EQ(from_i32<fc::FeatureLockState>(3), fc::FeatureLockState::Unknown);
    EXPECT_EQ(target_type_from_i32(1), moma::TargetType::Feature);
}

TEST(ApiEnums, UnknownNumbersWarnWithTheirValue) {
    auto sink = std::make_shared<tlog::CaptureSink>();
    tlog::set_sink(sink);
    EXPECT_EQ(target_type_from_i32(2), moma::TargetType::Unknown);
    EXPECT_EQ(from_i32<fc::AttributeDataType>(-1), fc::AttributeDataType::Unknown);
    EXPECT_EQ(from_i32<fc::PropertyDataType>(3), fc::PropertyDataType::String);  // known: no event
    // The sink is taken out before the checks, so a failing ASSERT cannot leave it installed for
    // later tests.
    tlog::set_sink(nullptr);
    const auto events = sink->events();
    // Three conversions leave two events, in call order. The count is asserted because the lines
    // below index into the list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, tlog::Level::Warn);
    EXPECT_EQ(events[0].target, "tev3_api::moma_api::types");
    EXPECT_EQ(events[0].message, "Unknown enum variant for TargetType");
    // The event carries the raw protocol number as text, which the Unknown result itself no longer
    // holds.
    EXPECT_EQ(*events[0].field("value"), "2");
    EXPECT_EQ(events[1].target, "tev3_api::feature_class_api::types");
    EXPECT_EQ(events[1].message, "Unknown enum variant for AttributeDataType");
    EXPECT_EQ(*events[1].field("value"), "-1");
}
