#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/moma_api/types.hpp"
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

using namespace tev3_api::feature_class_api::types;
using tev3_api::moma_api::types::TargetType;
using tev3_api::moma_api::types::target_type_from_i32;
namespace tlog = tev_helper::log;

TEST(ApiEnums, ProtocolNumbersToClientValues) {
    // protocol number -> expected client value, per enumeration
    const std::pair<int, PropertyDataType> props[] = {
        {0, PropertyDataType::Int},        {1, PropertyDataType::Float64},    {2, PropertyDataType::Bool},
        {3, PropertyDataType::String},     {4, PropertyDataType::Float32},    {5, PropertyDataType::VecInt},
        {6, PropertyDataType::VecFloat64}, {7, PropertyDataType::VecBool},    {8, PropertyDataType::VecFloat32},
        {9, PropertyDataType::Timestamp},  {10, PropertyDataType::Unknown},   {-1, PropertyDataType::Unknown},
    };
    for (auto [n, want] : props) EXPECT_EQ(from_i32<PropertyDataType>(n), want) << n;
    EXPECT_EQ(static_cast<int>(from_i32<PropertyDataType>(6)), 7);
    EXPECT_EQ(static_cast<int>(from_i32<PropertyDataType>(7)), 6);

    EXPECT_EQ(from_i32<AttributeDataType>(6), AttributeDataType::TimeStamp);
    EXPECT_EQ(from_i32<AttributeDataType>(7), AttributeDataType::Unknown);
    EXPECT_EQ(from_i32<FeaturePropertyKind>(1), FeaturePropertyKind::Primitive);
    EXPECT_EQ(from_i32<FeaturePropertyKind>(2), FeaturePropertyKind::Unknown);
    EXPECT_EQ(from_i32<FeatureLockState>(2), FeatureLockState::LockedByOther);
    EXPECT_EQ(from_i32<FeatureLockState>(3), FeatureLockState::Unknown);
    EXPECT_EQ(target_type_from_i32(1), TargetType::Feature);
}

TEST(ApiEnums, UnknownNumbersWarnWithTheirValue) {
    auto sink = std::make_shared<tlog::CaptureSink>();
    tlog::set_sink(sink);
    EXPECT_EQ(target_type_from_i32(2), TargetType::Unknown);
    EXPECT_EQ(from_i32<AttributeDataType>(-1), AttributeDataType::Unknown);
    EXPECT_EQ(from_i32<PropertyDataType>(3), PropertyDataType::String);  // known: no event
    tlog::set_sink(nullptr);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, tlog::Level::Warn);
    EXPECT_EQ(events[0].target, "tev3_api::moma_api::types");
    EXPECT_EQ(events[0].message, "Unknown enum variant for TargetType");
    EXPECT_EQ(*events[0].field("value"), "2");
    EXPECT_EQ(events[1].target, "tev3_api::feature_class_api::types");
    EXPECT_EQ(events[1].message, "Unknown enum variant for AttributeDataType");
    EXPECT_EQ(*events[1].field("value"), "-1");
}
