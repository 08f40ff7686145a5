#include "tev_helper/guard.hpp"
#include "tev_helper/memory_budget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

struct BudgetLimit {
    explicit BudgetLimit(std::uint64_t bytes) { tev_helper::set_memory_budget_limit(bytes); }
    ~BudgetLimit() { tev_helper::set_memory_budget_limit(std::nullopt); }
};

TEST(MemoryBudget, RefusesWhatDoesNotFitWithTheDeclaredFigures) {
    BudgetLimit limit(1000);
    EXPECT_EQ(tev_helper::memory_budget(), 1000U);
    struct Row {
        std::uint64_t n;
        std::uint64_t size;
        const char* expected;  // empty: fits
    } rows[] = {
        {125, 8, ""},
        {126, 8, "Point set p declares 126 points; they need 1008 bytes, more than the memory budget of 1000 bytes"},
        // The product outgrows 64 bits and is still printed exactly.
        {std::numeric_limits<std::uint64_t>::max(), 24,
         "Point set p declares 18446744073709551615 points; they need 442721857769029238760 bytes, more than the "
         "memory budget of 1000 bytes"},
        {0, 24, ""},
    };
    for (const auto& row : rows) {
        auto r = tev_helper::check_memory_budget("Point set p", row.n, "points", row.size);
        if (*row.expected == '\0') {
            EXPECT_TRUE(r) << row.n;
        } else {
            ASSERT_FALSE(r) << row.n;
            EXPECT_EQ(r.error().full(), row.expected);
        }
    }
    auto bytes = tev_helper::check_memory_budget_bytes("Grid g", 5, "values", 1001);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().full(),
              "Grid g declares 5 values; they need 1001 bytes, more than the memory budget of 1000 bytes");
}

// The least-of rule over given figures: half of MemAvailable unless a
// setting takes its place (up to MemAvailable), then the cgroup's and the
// address-space limits; absent figures bound nothing.
TEST(MemoryBudget, IsTheLeastOfHalfTheAvailableMemoryTheLimitsAndTheSetting) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    constexpr auto none = std::nullopt;
    struct Row {
        tev_helper::MemoryFigures figures;
        std::uint64_t expected;
    } rows[] = {
        // The machine of a 200 KB SEG-Y file that filled 15 GB: no limit, 16 GiB left.
        {{16 * GiB, none, none, none}, 8 * GiB},
        {{16 * GiB, 4 * GiB, none, none}, 4 * GiB},
        {{16 * GiB, none, GiB, none}, GiB},
        {{16 * GiB, 12 * GiB, 10 * GiB, none}, 8 * GiB},
        {{16 * GiB, 4 * GiB, 2 * GiB, none}, 2 * GiB},
        // The setting lowers the half, or raises it up to MemAvailable.
        {{16 * GiB, none, none, 128 * (std::uint64_t{1} << 20)}, 128 * (std::uint64_t{1} << 20)},
        {{16 * GiB, none, none, 12 * GiB}, 12 * GiB},
        {{16 * GiB, none, none, 40 * GiB}, 16 * GiB},
        {{16 * GiB, 4 * GiB, none, 12 * GiB}, 4 * GiB},
        {{16 * GiB, none, GiB, 12 * GiB}, GiB},
        // Odd bytes halve down.
        {{1001, none, none, none}, 500},
        // Figures the system does not give.
        {{none, 4 * GiB, none, none}, 4 * GiB},
        {{none, none, none, 3 * GiB}, 3 * GiB},
        {{none, none, none, none}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tev_helper::memory_budget_of(row.figures), row.expected)
            << row.figures.mem_available.value_or(0) << " " << row.figures.cgroup_limit.value_or(0) << " "
            << row.figures.address_space_limit.value_or(0) << " " << row.figures.setting.value_or(0);
    }
}

// The process's own figures: without a setting the budget leaves at least
// half of MemAvailable free; a setting is taken as the setting.
TEST(MemoryBudget, TheProcessBudgetLeavesHalfOfTheAvailableMemory) {
    const auto figures = tev_helper::current_memory_figures();
    ASSERT_TRUE(figures.mem_available.has_value());
    if (!figures.setting) {
        // MemAvailable moves between the two reads: allow a little.
        EXPECT_LE(tev_helper::memory_budget(), *figures.mem_available / 2 + (std::uint64_t{256} << 20));
    }
    BudgetLimit limit(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(tev_helper::current_memory_figures().setting, std::numeric_limits<std::uint64_t>::max());
    EXPECT_GT(tev_helper::memory_budget(), 0U);
    EXPECT_LT(tev_helper::memory_budget(), std::numeric_limits<std::uint64_t>::max());
}

TEST(GuardEntry, ExceptionsBecomeTheEntrysErrorAndValuesPassThrough) {
    using tev_helper::Access;
    struct Row {
        std::function<tev_helper::Result<int>()> body;
        Access access;
        const char* expected;
    } rows[] = {
        {[]() -> tev_helper::Result<int> { throw std::bad_alloc(); }, Access::Reading,
         "a.ts: out of memory while reading TSurf t"},
        {[]() -> tev_helper::Result<int> { throw std::length_error("vector::reserve"); }, Access::Writing,
         "a.ts: out of memory while writing TSurf t"},
        {[]() -> tev_helper::Result<int> { throw std::runtime_error("disk on fire"); }, Access::Reading,
         "a.ts: disk on fire"},
        {[]() -> tev_helper::Result<int> { throw tev_helper::InvariantError("triangle vertex inside"); },
         Access::Writing, "a.ts: triangle vertex inside"},
        {[]() -> tev_helper::Result<int> { return tev_helper::fail("refused"); }, Access::Reading, "refused"},
    };
    for (const auto& row : rows) {
        auto r = tev_helper::guard_entry("a.ts", "TSurf t", row.access, row.body);
        ASSERT_FALSE(r) << row.expected;
        EXPECT_EQ(r.error().full(), row.expected);
    }
    auto fine = tev_helper::guard_entry("a.ts", "TSurf t", Access::Reading, []() -> tev_helper::Result<int> { return 7; });
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, 7);
    auto none = tev_helper::guard_entry("a.ts", "t", Access::Writing, []() -> tev_helper::Result<void> { return {}; });
    EXPECT_TRUE(none);
}

}  // namespace
