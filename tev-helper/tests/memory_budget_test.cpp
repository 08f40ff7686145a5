#include "tev_helper/guard.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/refusing_library_call.hpp"
#include "tev_helper/byte_setting.hpp"
#include "tev_helper/allocation_refusal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <limits>
#include <thread>
#include <vector>

#include "tev_helper/log.hpp"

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

// One account sums what a read declares: arrays that each fit pass
// until their sum does not; the text names the array that went past and
// the sum. List growth is held the same way, but only as the larger of
// the two sums (a declared array ends up in a list), and it throws.
TEST(MemoryAccount, SumsTheChargesOfOneReadAndRefusesTheFirstPastTheBudget) {
    tev_helper::MemoryAccount account("a.epc", 1000, true);
    EXPECT_TRUE(account.charge("Array a", 50, "doubles", 8));
    EXPECT_TRUE(account.charge_bytes("Array b", 400, "bytes", 400));
    auto third = account.charge("Array c", 26, "doubles", 8);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().full(),
              "Array c declares 26 doubles; they need 1008 bytes, more than the memory budget of 1000 bytes");
    // The refused charge was not taken: a smaller one still fits.
    EXPECT_EQ(account.charged(), 800U);
    EXPECT_TRUE(account.charge("Array d", 25, "doubles", 8));
    // An overflowing product never fits and is printed whole.
    auto huge = account.charge("Array e", std::numeric_limits<std::uint64_t>::max(), "points", 24);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().full().find("442721857769029239760 bytes"), std::string::npos) << huge.error().full();

    // Growth up to what was declared counts once.
    EXPECT_TRUE(account.charge_growth(125, 1000, "values"));
    auto grown = account.charge_growth(126, 8, "values");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().full(),
              "a.epc: a list of 126 values needs 1008 bytes, more than the memory budget of 1000 bytes");
}

// The account reaches code that knows nothing of the read through the
// thread's current account: charges land on it, lists that grow past it
// throw the budget text, and outside a read (or in a pause) only the plain
// budget check applies and lists grow freely.
TEST(MemoryAccount, IsTheThreadsCurrentAccountWhileTheReadRuns) {
    BudgetLimit limit(1 << 20);
    auto account = std::make_shared<tev_helper::MemoryAccount>("z.vti", 1000, true);
    {
        const tev_helper::MemoryAccountScope scope(account);
        EXPECT_EQ(tev_helper::current_memory_account(), account);
        EXPECT_TRUE(tev_helper::charge_read_memory("Block", 100, "bytes", 1));
        EXPECT_FALSE(tev_helper::charge_read_memory("Block", 901, "bytes", 1));
        try {
            tev_helper::charge_list_growth(200, 1600, "points");
            ADD_FAILURE() << "no throw";
        } catch (const tev_helper::MemoryBudgetExceeded& e) {
            EXPECT_EQ(e.error().full(),
                      "z.vti: a list of 200 points needs 1600 bytes, more than the memory budget of 1000 bytes");
            // The entry of a read answers it with the same text.
            EXPECT_EQ(tev_helper::error_of_exception(std::current_exception(), "z.vti", "the file",
                                                     tev_helper::Access::Reading)
                          .full(),
                      e.error().full());
        }
        {
            const tev_helper::MemoryAccountPause pause;
            EXPECT_EQ(tev_helper::current_memory_account(), nullptr);
            EXPECT_NO_THROW(tev_helper::charge_list_growth(200, 1600));
        }
        EXPECT_EQ(tev_helper::current_memory_account(), account);
        // Another thread is no part of the read.
        std::thread([] { EXPECT_EQ(tev_helper::current_memory_account(), nullptr); }).join();
    }
    EXPECT_EQ(tev_helper::current_memory_account(), nullptr);
    EXPECT_TRUE(tev_helper::charge_read_memory("Block", 901, "bytes", 1));
    EXPECT_FALSE(tev_helper::charge_read_memory("Block", (1 << 20) + 1, "bytes", 1));
    EXPECT_NO_THROW(tev_helper::charge_list_growth(1, std::uint64_t{1} << 40));
    // An upload's account is charged by what its readers declare, not by
    // the lists it sends and reuses.
    auto upload = std::make_shared<tev_helper::MemoryAccount>("u.obj", 1000, false);
    {
        const tev_helper::MemoryAccountScope scope(upload);
        EXPECT_NO_THROW(tev_helper::charge_list_growth(1, 5000));
        EXPECT_EQ(upload->grown(), 0U);
        // The thread holds the account while the scope runs, whoever else
        // lets go of it.
        const tev_helper::MemoryAccount* held = upload.get();
        upload.reset();
        EXPECT_EQ(tev_helper::current_memory_account().get(), held);
    }
    EXPECT_EQ(tev_helper::current_memory_account(), nullptr);
}

// A check inside a read holds the read's budget, the one its account was
// opened with, whatever the system's figures say meanwhile; outside a read
// and in a pause it holds the budget of the moment.
TEST(MemoryBudget, ACheckInsideAReadHoldsTheReadsBudget) {
    BudgetLimit limit(1000);
    const auto refused_at = [](std::uint64_t bytes) -> std::string {
        auto r = tev_helper::check_memory_budget_bytes("Array a", 1, "values", bytes);
        auto n = tev_helper::check_memory_budget("Array a", bytes, "bytes", 1);
        EXPECT_EQ(static_cast<bool>(r), static_cast<bool>(n)) << bytes;
        return r ? std::string() : r.error().full();
    };
    EXPECT_EQ(refused_at(600), "");
    auto account = std::make_shared<tev_helper::MemoryAccount>("r.epc", 500, true);
    {
        const tev_helper::MemoryAccountScope scope(account);
        EXPECT_EQ(tev_helper::read_memory_budget(), 500U);
        EXPECT_EQ(refused_at(500), "");
        EXPECT_EQ(refused_at(600),
                  "Array a declares 1 values; they need 600 bytes, more than the memory budget of 500 bytes");
        // The system's budget falls below the read's: the read keeps its own.
        tev_helper::set_memory_budget_limit(100);
        EXPECT_EQ(refused_at(400), "");
        {
            const tev_helper::MemoryAccountPause pause;
            EXPECT_EQ(tev_helper::read_memory_budget(), 100U);
            EXPECT_EQ(refused_at(400),
                      "Array a declares 1 values; they need 400 bytes, more than the memory budget of 100 bytes");
        }
        tev_helper::set_memory_budget_limit(1000);
    }
    EXPECT_EQ(tev_helper::read_memory_budget(), 1000U);
    EXPECT_EQ(refused_at(600), "");
}

// An upload's lists hold a batch until it is sent: each message sent
// settles their growth, so one batch past the budget is refused and a
// stream of batches under it is not; what the read declares stays summed.
TEST(MemoryBudget, AnUploadSettlesItsListsAtEachSentBatch) {
    auto account = std::make_shared<tev_helper::MemoryAccount>("u.sfs", 1000, true);
    const tev_helper::MemoryAccountScope scope(account);
    for (int batch = 0; batch < 10; ++batch) {
        EXPECT_NO_THROW(tev_helper::charge_list_growth(100, 600)) << batch;
        tev_helper::settle_read_growth();
    }
    EXPECT_NO_THROW(tev_helper::charge_list_growth(100, 600));
    EXPECT_THROW(tev_helper::charge_list_growth(200, 600), tev_helper::MemoryBudgetExceeded);
    tev_helper::settle_read_growth();
    EXPECT_TRUE(account->charge("Array", 700, "bytes", 1));
    tev_helper::settle_read_growth();
    EXPECT_EQ(account->declared(), 700U);
    EXPECT_FALSE(account->charge("Array", 301, "bytes", 1));
}

// FERROX_MEMORY_BUDGET as users type it: bytes, or a whole number with K,
// M, G or T (powers of 1024, "B" or "iB" after it allowed); anything else
// is not taken, and a WARN names it.
TEST(MemoryBudget, TheSettingTakesUnitsAndNamesWhatItCannotRead) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    struct Row {
        const char* text;
        std::optional<std::uint64_t> expected;
    } rows[] = {
        {"500000000", 500000000},
        {" 2097152\n", 2097152},
        {"512M", 512 * MiB},
        {"512m", 512 * MiB},
        {"2G", 2048 * MiB},
        {"2GB", 2048 * MiB},
        {"2GiB", 2048 * MiB},
        {"2 G", 2048 * MiB},
        {"64K", 64 * 1024},
        {"1T", MiB * MiB},
        {"1.5G", std::nullopt},
        {"2Gb/s", std::nullopt},
        {"2X", std::nullopt},
        {"G", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"20000000T", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tev_helper::parse_byte_count(row.text), row.expected) << '"' << row.text << '"';
    }

    // A text is named once a process, so a repeated run of this test takes
    // a text of its own.
    static int round = 0;
    const std::string unread = fmt::format("1.{}G", 5 + round++);
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto before = tev_helper::log::set_sink(sink);
    ::setenv("FERROX_MEMORY_BUDGET", "2G", 1);
    EXPECT_EQ(tev_helper::current_memory_figures().setting, 2048 * MiB);
    ::setenv("FERROX_MEMORY_BUDGET", unread.c_str(), 1);
    EXPECT_EQ(tev_helper::current_memory_figures().setting, std::nullopt);
    EXPECT_EQ(tev_helper::current_memory_figures().setting, std::nullopt);
    ::unsetenv("FERROX_MEMORY_BUDGET");
    tev_helper::log::set_sink(before);
    const auto lines = sink->lines(tev_helper::log::Level::Warn);
    // Named once, however often the budget is read.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(fmt::format("FERROX_MEMORY_BUDGET=\"{}\" is no byte count", unread)), std::string::npos)
        << lines[0];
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

// What the read's code allocates counts, whoever allocates it: an
// allocation on the thread while the account is current is charged, its
// free credits the account, and an operator new that would pass the
// budget is refused before it is made (a std::bad_alloc with the budget
// text; the nothrow form answers nullptr), the refused bytes not charged.
TEST(MemoryAccount, ChargesWhatTheReadAllocates) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    auto account = std::make_shared<tev_helper::MemoryAccount>("w.vtk", 4 * kMiB, true);
    std::string refusal;
    bool bad_alloc = false;
    std::uint64_t while_held = 0;
    std::uint64_t after_free = 0;
    std::uint64_t after_refusal = 0;
    bool nothrow_null = false;
    {
        const tev_helper::MemoryAccountScope scope(account);
        {
            std::vector<char> held(2 * kMiB, 'x');
            while_held = account->allocated();
        }
        after_free = account->allocated();
        try {
            std::vector<char> too_much(8 * kMiB, 'x');
        } catch (const tev_helper::MemoryBudgetExceeded& e) {
            refusal = e.error().full();
        } catch (const std::bad_alloc&) {
            bad_alloc = true;
        }
        after_refusal = account->allocated();
        char* none = new (std::nothrow) char[16 * kMiB];
        nothrow_null = none == nullptr;
        delete[] none;
    }
    EXPECT_GE(while_held, 2 * kMiB);
    EXPECT_LT(after_free, kMiB);
    EXPECT_FALSE(bad_alloc);
    EXPECT_TRUE(refusal.starts_with("w.vtk needs ")) << refusal;
    EXPECT_TRUE(refusal.ends_with(" bytes while it is read, more than the memory budget of 4194304 bytes")) << refusal;
    EXPECT_LT(after_refusal, kMiB);
    EXPECT_TRUE(nothrow_null);
    // Outside the account nothing is charged.
    const std::uint64_t before = account->allocated();
    std::vector<char> outside(8 * kMiB, 'x');
    EXPECT_EQ(account->allocated(), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What a C library takes with malloc, calloc and realloc (and the aligned
// forms) inside a read is charged to the read and never refused inside
// the call; the read's next check refuses it. Its free credits the account
// that was charged, on whichever thread it happens; memory of other
// threads and of the time before the read costs the read nothing; a block
// freed after its account has closed credits no later account.
TEST(MemoryAccount, ChargesTheCLibrariesAndCreditsTheAccountCharged) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    void* from_before = std::malloc(3 * kMiB);
    auto account = std::make_shared<tev_helper::MemoryAccount>("h.nc", 4 * kMiB, true);
    void* big = nullptr;
    void* zeros = nullptr;
    void* grown = nullptr;
    void* aligned = nullptr;
    std::uint64_t held_then = 0;
    tev_helper::Result<void> refused;
    {
        const tev_helper::MemoryAccountScope scope(account);
        EXPECT_TRUE(tev_helper::check_read_memory());
        // Another thread's memory while the read runs, and the read's
        // freeing of memory it did not take: neither moves the account.
        std::vector<char> other_thread_block;
        std::thread([&] { other_thread_block.assign(64 * kMiB, 'o'); }).join();
        std::free(from_before);
        // The thread's start is the read's own (its bookkeeping, which the
        // C library may keep for the next thread): a few hundred bytes.
        EXPECT_LT(account->allocated(), 4096U);
        big = std::malloc(16 * kMiB);
        ASSERT_NE(big, nullptr);
        zeros = std::calloc(kMiB, 1);
        grown = std::realloc(std::malloc(16), 2 * kMiB);
        ASSERT_EQ(::posix_memalign(&aligned, 4096, kMiB), 0);
        ASSERT_NE(zeros, nullptr);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 4096, 0U);
        EXPECT_GE(::malloc_usable_size(grown), 2 * kMiB);
        held_then = account->allocated();
        refused = tev_helper::check_read_memory();
    }
    EXPECT_GE(held_then, 20 * kMiB);
    EXPECT_LT(held_then, 21 * kMiB);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().full().starts_with("h.nc needs ")) << refused.error().full();
    EXPECT_TRUE(refused.error().full().ends_with("more than the memory budget of 4194304 bytes"));
    // Freed on another thread, outside every account: the read is
    // credited, and its check passes again.
    std::thread([&] {
        std::free(big);
        std::free(zeros);
        grown = std::realloc(grown, 64);
    }).join();
    EXPECT_LT(account->allocated(), 2 * kMiB);
    std::free(aligned);
    std::free(grown);
    // What is left is the start of the other thread inside the read.
    EXPECT_LT(account->allocated(), 4096U);
    {
        const tev_helper::MemoryAccountScope scope(account);
        EXPECT_TRUE(tev_helper::check_read_memory());
        big = std::malloc(kMiB);
    }
    account.reset();
    auto next = std::make_shared<tev_helper::MemoryAccount>("next.nc", 4 * kMiB, true);
    std::free(big);
    EXPECT_EQ(next->allocated(), 0U);
}
#endif

// Inside a library call (GDAL's), a throwing operator new is charged and
// never refused: the read's next check refuses. An allocation whose caller
// takes a null (a nothrow operator new, SQLite's and the XML parser's
// malloc) is refused there as anywhere, and the refusal is kept for the
// read to name in the library's failure's place, the read's own only: a
// refusal another read met on the thread is not the current read's.
TEST(MemoryAccount, InsideALibraryCallOnlyAllocationsThatTakeANullAreRefused) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    auto account = std::make_shared<tev_helper::MemoryAccount>("l.gpkg", 4 * kMiB, true);
    bool thrown = false;
    std::uint64_t held = 0;
    tev_helper::Result<void> checked;
    bool nothrow_null = false;
    std::optional<tev_helper::Error> kept;
    bool grow_refused = false;
    bool block_kept = false;
    {
        const tev_helper::MemoryAccountScope scope(account);
        {
            const tev_helper::LibraryCall library;
            std::vector<char> past;
            try {
                past.assign(8 * kMiB, 'x');
                held = account->allocated();
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            checked = tev_helper::check_read_memory();
            past = {};
            char* none = new (std::nothrow) char[16 * kMiB];
            nothrow_null = none == nullptr;
            delete[] none;
            kept = tev_helper::take_allocation_refusal();
            char* block = static_cast<char*>(tev_helper::malloc_within_budget(16));
            ASSERT_NE(block, nullptr);
            std::memcpy(block, "kept", 5);
            void* grown = tev_helper::realloc_within_budget(block, 16 * kMiB);
            grow_refused = grown == nullptr;
            block_kept = std::string_view(block) == "kept";
            std::free(grown == nullptr ? block : grown);
        }
    }
    EXPECT_FALSE(thrown);
    EXPECT_GE(held, 8 * kMiB);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().full().ends_with("more than the memory budget of 4194304 bytes"));
    EXPECT_TRUE(nothrow_null);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->full().starts_with("l.gpkg needs ")) << kept->full();
    EXPECT_TRUE(grow_refused);
    EXPECT_TRUE(block_kept);

    // A refusal left on the thread by one read, taken by the next read on
    // the thread (made on another, as a pool's reads are): none of its own.
    auto first = std::make_shared<tev_helper::MemoryAccount>("a.gpkg", kMiB, true);
    {
        const tev_helper::MemoryAccountScope scope(first);
        EXPECT_EQ(tev_helper::malloc_within_budget(8 * kMiB), nullptr);
    }
    std::shared_ptr<tev_helper::MemoryAccount> second;
    std::thread([&] { second = std::make_shared<tev_helper::MemoryAccount>("b.gpkg", kMiB, true); }).join();
    {
        const tev_helper::MemoryAccountScope scope(second);
        EXPECT_FALSE(tev_helper::take_allocation_refusal());
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Inside a call of a library that checks its mallocs (HDF5's reads of a
// variable-length value), malloc, calloc and realloc refuse what would take
// the read past its budget, before it is made, and keep the refusal; what
// fits is made as always, and outside the call the same block is charged,
// not refused (the read's next check refuses).
TEST(MemoryAccount, InsideARefusingLibraryCallMallocRefusesPastTheBudget) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Through a pointer the compiler cannot see into, so that no pair of
    // malloc and free is taken out.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void* (*volatile zeroed)(std::size_t, std::size_t) = std::calloc;
    void* (*volatile grow)(void*, std::size_t) = std::realloc;
    auto account = std::make_shared<tev_helper::MemoryAccount>("h.geoh5", 4 * kMiB, true);
    void* past = nullptr;
    void* past_zeroed = nullptr;
    void* small = nullptr;
    void* grown = nullptr;
    bool block_kept = false;
    std::optional<tev_helper::Error> kept;
    void* outside = nullptr;
    tev_helper::Result<void> checked;
    {
        const tev_helper::MemoryAccountScope scope(account);
        {
            const tev_helper::RefusingLibraryCall call;
            past = allocate(64 * kMiB);
            past_zeroed = zeroed(16, 4 * kMiB);
            small = allocate(16);
            if (small != nullptr) {
                std::memcpy(small, "kept", 5);
                grown = grow(small, 64 * kMiB);
                block_kept = std::string_view(static_cast<const char*>(small)) == "kept";
            }
        }
        kept = tev_helper::take_allocation_refusal();
        std::free(grown == nullptr ? small : grown);
        outside = allocate(8 * kMiB);
        checked = tev_helper::check_read_memory();
        std::free(outside);
    }
    EXPECT_EQ(past, nullptr);
    EXPECT_EQ(past_zeroed, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(grown, nullptr);
    EXPECT_TRUE(block_kept);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->full().starts_with("h.geoh5 needs ")) << kept->full();
    EXPECT_TRUE(kept->full().ends_with("more than the memory budget of 4194304 bytes")) << kept->full();
    EXPECT_NE(outside, nullptr);
    EXPECT_FALSE(checked);
}
#endif
