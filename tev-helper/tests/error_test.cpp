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
    Error e = Error("root").context("middle").context("outer");
    EXPECT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.full(), "outer: middle: root");
}
