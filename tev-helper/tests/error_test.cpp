/*
 * Checks how errors gather context, keep a typed cause and travel through Result. Two small
 * helpers form a call chain in which the inner one fails and the outer one adds context, so the
 * tests see the same path that ordinary callers use.
 */
#include "tev_helper/error.hpp"

#include <gtest/gtest.h>

using tev_helper::Error;
using tev_helper::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) {
        return tev_helper::failf("not positive: {}", v);
    }
    return v;
}

// The error is moved on with its chain intact; a good value is doubled.
Result<int> doubled(int v) {
    auto r = tev_helper::with_context(parse_positive(v), "while doubling");
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    return *r * 2;
}

} // namespace

TEST(Error, ChainKeepsRootAndOutermost) {
    auto r = doubled(-3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "not positive: -3");
    EXPECT_EQ(r.error().message(), "while doubling");
    EXPECT_EQ(r.error().full(), "while doubling: not positive: -3");
    EXPECT_EQ(fmt::format("{}", r.error()), "while doubling: not positive: -3");
}

TEST(Error, GoodResultPassesThroughContext) {
    auto r = doubled(4);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 8);
}

TEST(Error, RvalueContextChains) {
    // Here context is called on temporaries, while the typed-cause test calls it on a named error,
    // which changes in place.
    Error e = Error("root").context("middle").context("outer");
    EXPECT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.full(), "outer: middle: root");
}

namespace {
struct SampleCause {
    int code = 0;
};
} // namespace

TEST(Error, TypedCauseSurvivesContextAndCopies) {
    Error e = Error::with_cause(SampleCause{7}, "sample failed");
    e.context("while testing");
    const Error copy = e;
    ASSERT_NE(copy.cause_as<SampleCause>(), nullptr);
    EXPECT_EQ(copy.cause_as<SampleCause>()->code, 7);
    // Asking for another type gives null rather than a wrong cast.
    EXPECT_EQ(copy.cause_as<int>(), nullptr);
    EXPECT_EQ(copy.root(), "sample failed");
    EXPECT_EQ(copy.full(), "while testing: sample failed");
    // An error made without a cause answers null as well.
    EXPECT_EQ(Error("plain").cause_as<SampleCause>(), nullptr);
    // The cause does not change equality: the chain does.
    EXPECT_EQ(Error::with_cause(SampleCause{1}, "x"), Error("x"));
}

TEST(Error, InvariantThrowsOnlyWhenBroken) {
    EXPECT_NO_THROW(tev_helper::invariant(true, "fine"));
    try {
        tev_helper::invariant(false, "We know that type");
        // Reached only if nothing was thrown; FAIL then reports it.
        FAIL() << "no throw";
    } catch (const tev_helper::InvariantError& ex) {
        EXPECT_STREQ(ex.what(), "We know that type");
    }
}
