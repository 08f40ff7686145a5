/*
 * Pins the text and both errors of timestamp_to_string.
 */
#include "tev3_api/timestamp_text.hpp"

#include <gtest/gtest.h>

using tev3_api::utils::timestamp_to_string;

TEST(TimestampText, PresentAndAbsent) {
    EXPECT_EQ(timestamp_to_string(nullptr).error().message(), "Timestamp field is set");

    ::Timestamp ts;
    ts.set_seconds(59);
    // A full billion passes only as a leap second: after second 59 it prints as 60, after 58 it is
    // refused.
    ts.set_nanos(1'000'000'000);
    EXPECT_EQ(timestamp_to_string(&ts).value(), "1970-01-01T00:00:60");
    ts.set_seconds(58);
    EXPECT_EQ(timestamp_to_string(&ts).error().message(), "we send correct time values");
    ts.set_nanos(-5);
    EXPECT_EQ(timestamp_to_string(&ts).error().message(), "we send correct time values");
}
