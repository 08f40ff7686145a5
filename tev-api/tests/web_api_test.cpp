/*
 * Checks the conversion between web access levels and their numbers: 0 to 2 map to a level, others
 * fail without a log line, and a level put into a request survives encoding and decoding.
 */
#include "tev3_api/web_api/web_user.hpp"
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

#include "colormap.pb.h"
#include "tev_network/codec.hpp"

using tev3_api::web_api::web_user::WebAccessLevel;
using tev3_api::web_api::web_user::web_access_level_from_i32;

TEST(WebUser, AccessLevelNumbers) {
    // The test keeps its own pointer to the sink, so the events can still be read after the sink
    // is taken out below.
    auto sink = std::make_shared<tev_helper::log::CaptureSink>();
    tev_helper::log::set_sink(sink);
    const std::pair<int, WebAccessLevel> good[] = {
        {0, WebAccessLevel::Public}, {1, WebAccessLevel::Partner}, {2, WebAccessLevel::Private}};
    for (auto [n, want] : good) {
        auto got = web_access_level_from_i32(n);
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(*got, want);
    }
    for (int n : {3, -1, 255, INT32_MIN}) {
        auto got = web_access_level_from_i32(n);
        ASSERT_FALSE(got.has_value()) << n;
        EXPECT_EQ(got.error().full(), "Bad value");
    }
    tev_helper::log::set_sink(nullptr);
    EXPECT_TRUE(sink->events().empty());  // no warning, unlike the other enumerations
}

TEST(WebUser, SentLevelReadsBack) {
    for (auto level : {WebAccessLevel::Public, WebAccessLevel::Partner, WebAccessLevel::Private}) {
        ::CreateColorscaleRequest request;
        // The level goes through its number because the request has an enum type of its own; the
        // two must number their levels alike.
        request.set_access_level(static_cast<::WebAccessLevelProto>(tev3_api::web_api::web_user::to_i32(level)));
        auto back = tev_network::decode<::CreateColorscaleRequest>(tev_network::encode(request));
        ASSERT_TRUE(back.has_value());
        auto got = web_access_level_from_i32(back->access_level());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, level);
    }
}
