/*
 * Checks which server versions check_version_text accepts, from 3.18.0 to below 4.0.0 without
 * pre-releases, and which message a refusal carries.
 */
#include "tev3_api/common/version.hpp"

#include <gtest/gtest.h>

using tev3_api::common::check_version_text;

TEST(ServerVersion, AcceptedRange) {
    for (const char* v : {"3.18.0", "3.18.7", "3.19.0", "3.99.1", "3.18.0+build.5"}) {
        EXPECT_TRUE(check_version_text(v)) << v;
    }
}

TEST(ServerVersion, OutOfRangeGivesRequirementText) {
    // In semantic versioning 3.18.0-rc.1 sorts below 3.18.0, but 3.19.0-beta.1 sorts above it and
    // is refused all the same.
    for (const char* v : {"3.17.9", "4.0.0", "3.19.0-beta.1", "3.18.0-rc.1", "2.99.99"}) {
        auto r = check_version_text(v);
        ASSERT_FALSE(r) << v;
        EXPECT_EQ(r.error().message(),
                  std::string("Tev-Api requires feature level 3.18.0 but server only supports level ") + v);
    }
}

TEST(ServerVersion, UnparsableGivesParserMessage) {
    // The last text's major number exceeds 64 bits.
    for (const char* v : {"3.18", "v3.18.0", "03.18.0", "", "3.18.0-", "3.18.0+", "3.18.0-01", "3..0", "3.18.0.1",
                          "3.18.x", "99999999999999999999.0.0"}) {
        auto r = check_version_text(v);
        ASSERT_FALSE(r) << v;
        EXPECT_TRUE(r.error().message().starts_with("invalid version")) << v << ": " << r.error().message();
    }
}
