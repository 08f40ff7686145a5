#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

using namespace tev_helper::log;

namespace {
int g_formatted = 0;
struct Counted {};
} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, fmt::format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

TEST(Log, DiscardedWithoutSinkAndNothingFormatted) {
    set_sink(nullptr);
    g_formatted = 0;
    TEV_WARN("tev3_api::common", "nobody listens", field("x", Counted{}));
    EXPECT_EQ(g_formatted, 0);
}

TEST(Log, CaptureSinkKeepsLevelTargetAndFields) {
    auto sink = std::make_shared<CaptureSink>(Level::Info);
    set_sink(sink);
    g_formatted = 0;
    TEV_DEBUG("t", "below the level", field("x", Counted{}));
    TEV_WARN("tev3_api::feature_class_api::types", "Unknown enum variant for TargetType", field("value", 2));
    set_sink(nullptr);
    EXPECT_EQ(g_formatted, 0);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "tev3_api::feature_class_api::types");
    ASSERT_NE(events[0].field("value"), nullptr);
    EXPECT_EQ(*events[0].field("value"), "2");
}
