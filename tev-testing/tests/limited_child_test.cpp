#include "tev_testing/limited_child.hpp"
#include "tev_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

TEST(RunLimited, ReportsHowTheChildEndedAndWhatItSaid) {
    tev_testing::TempDir dir;
    const auto file = dir.path() / "big.bin";
    struct Row {
        const char* name;
        tev_testing::Limits limits;
        std::function<std::string()> body;
        bool exited;
        int code_or_signal;
        std::string text;
    } rows[] = {
        {"text", {}, [] { return std::string("refused"); }, true, 0, "refused"},
        {"allocation beyond the address space",
         {},
         [] {
             try {
                 std::vector<char> v(std::size_t{2} << 30, 1);
                 return std::string("allocated");
             } catch (const std::bad_alloc&) {
                 return std::string("bad_alloc");
             }
         },
         true, 0, "bad_alloc"},
        {"throws", {}, []() -> std::string { throw std::runtime_error("boom"); }, true, 3, "boom"},
        {"file size",
         {.address_space = std::uint64_t{1} << 30, .cpu_seconds = 5, .file_size = 4096},
         [file] {
             std::FILE* f = std::fopen(file.c_str(), "wb");
             std::vector<char> block(8192, 'x');
             const auto n = std::fwrite(block.data(), 1, block.size(), f);
             const bool flushed = std::fflush(f) == 0;
             std::fclose(f);
             return flushed && n == block.size() ? std::string("written") : std::string("short write");
         },
         true, 0, "short write"},
        // The body answers, then a handler of the process's exit faults (as
        // a library that was left a half-closed file does): the answer comes
        // back, and so does the signal that ended the child.
        {"fault at exit",
         {},
         [] {
             std::atexit([] { std::raise(SIGSEGV); });
             return std::string("answered");
         },
         false, SIGSEGV, "answered"},
        {"exit handlers run",
         {},
         [&dir] {
             // The parent's directory by now (the child's own one is a link
             // to it that goes before the exit handlers run).
             static std::string marker;
             marker = (dir.path() / "exit.marker").string();
             std::atexit([] { std::ofstream(marker) << "ran"; });
             return std::string("answered");
         },
         true, 0, "answered"},
        {"cpu", {.address_space = 0, .cpu_seconds = 1, .file_size = 0},
         [] {
             volatile unsigned long x = 0;
             for (;;) x = x + 1;
             return std::string();
         },
         false, SIGXCPU, ""},
    };
    for (const auto& row : rows) {
        const auto r = tev_testing::run_limited(row.limits, row.body);
        EXPECT_EQ(r.status.exited, row.exited) << row.name << ": " << r.describe();
        if (row.exited) {
            EXPECT_EQ(r.status.code, row.code_or_signal) << row.name << ": " << r.describe();
        } else {
            EXPECT_TRUE(r.status.signal == row.code_or_signal || r.status.signal == SIGKILL)
                << row.name << ": " << r.describe();
        }
        EXPECT_EQ(r.text, row.text) << row.name;
        EXPECT_GT(r.peak_rss_bytes, 0U) << row.name;
    }
    // The file-size row wrote its 4096 bytes into the test's own directory.
    EXPECT_EQ(std::filesystem::file_size(file), 4096U);
    // The child ended through the process's exit: its exit handler ran.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "exit.marker"));
}

// A child that blocks uses no CPU, so the CPU limit never ends it: the
// wall-clock bound does, and the text says so.
TEST(RunLimited, AChildThatBlocksIsEnded) {
    const auto r = tev_testing::run_limited({.address_space = 0, .cpu_seconds = 0.2, .file_size = 0}, [] {
        for (;;) ::pause();
        return std::string();
    });
    EXPECT_FALSE(r.status.exited) << r.describe();
    EXPECT_EQ(r.status.signal, SIGKILL) << r.describe();
    EXPECT_EQ(r.text, "the child did not end within 7 s (blocked, using no CPU)");
}

void append(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

// The child runs the test again from its start up to its own call: the
// calls before it are passed over with the answers the parent had (so an
// ASSERT on them takes the same path), its body runs, and nothing after it.
// Until its first call the test works in directories of its own (what it
// writes there does not land twice in the parent's); from there on in the
// parent's, so the body writes where the test looks. The environment the
// test set carries over, and a directory the body makes is gone after.
TEST(RunLimited, TheChildRunsTheTestUpToItsOwnCallOnly) {
    tev_testing::TempDir dir("limited-replay");
    const auto log = dir / "log";
    append(log, "test starts");
    ::setenv("TEV_LIMITED_TEST_SETTING", "set by the test", 1);
    const auto first = tev_testing::run_limited({}, [&] {
        append(log, "body 1");
        return std::string("one");
    });
    ASSERT_EQ(first.text, "one") << first.describe();
    append(log, "between the calls");
    std::filesystem::path own;
    const auto second = tev_testing::run_limited({}, [&] {
        append(log, "body 2");
        tev_testing::TempDir mine("limited-own");
        const char* setting = std::getenv("TEV_LIMITED_TEST_SETTING");
        return mine.path().string() + "|" + (setting ? setting : "unset");
    });
    ::unsetenv("TEV_LIMITED_TEST_SETTING");
    ASSERT_TRUE(second.status.success()) << second.describe();
    append(log, "test ends");
    const auto bar = second.text.find('|');
    ASSERT_NE(bar, std::string::npos) << second.text;
    EXPECT_EQ(second.text.substr(bar + 1), "set by the test");
    own = second.text.substr(0, bar);
    EXPECT_FALSE(own.empty());
    EXPECT_FALSE(std::filesystem::exists(own)) << own;
    EXPECT_EQ(tev_testing::read_file(log),
              "test starts\n"
              "body 1\n"  // the first child
              "between the calls\n"
              "between the calls\nbody 2\n"  // the second
              "test ends\n");
}

// Each row's directory, and one made inside it, is the parent's in every
// child, and what an earlier row's child wrote is there when a later child
// runs the test again; the parent's directory holds nothing of the child's.
TEST(RunLimited, EveryRowsDirectoryIsTheParents) {
    std::filesystem::path kept;
    for (int row = 0; row < 3; ++row) {
        tev_testing::TempDir dir("limited-row");
        tev_testing::TempDir inner(dir.path(), "inner");
        const auto copy = inner.path();
        const auto r = tev_testing::run_limited({}, [&] {
            tev_testing::write_file(copy / "out.txt", "row " + std::to_string(row));
            return std::filesystem::canonical(dir.path()).string() + "|" +
                   std::filesystem::canonical(inner.path()).string();
        });
        ASSERT_TRUE(r.status.success()) << r.describe();
        EXPECT_EQ(r.text, dir.path().string() + "|" + inner.path().string());
        EXPECT_EQ(tev_testing::read_file(inner / "out.txt"), "row " + std::to_string(row));
        EXPECT_EQ(tev_testing::files_in(dir.path()), std::set<std::string>{inner.path().filename().string()});
        EXPECT_EQ(tev_testing::files_in(inner.path()), std::set<std::string>{"out.txt"});
        kept = dir.path();
    }
    // Kept for the children until the test ends.
    EXPECT_TRUE(std::filesystem::exists(kept));
}

// A test that makes another call in the child than in the parent is
// reported, not left waiting.
TEST(RunLimited, ATestThatTakesAnotherWayInTheChildIsReported) {
    if (tev_testing::in_limited_child()) return;
    const auto r = tev_testing::run_limited({}, [] { return std::string("ran"); });
    EXPECT_TRUE(r.status.exited) << r.describe();
    EXPECT_EQ(r.status.code, 4) << r.describe();
    EXPECT_EQ(r.text,
              "the test RunLimited.ATestThatTakesAnotherWayInTheChildIsReported ended in the limited child before its "
              "call 0 of run_limited (the test must make the same calls every time)");
}

class RunLimitedRows : public ::testing::TestWithParam<int> {};

// A row of a parameterised test is found again by its full name.
TEST_P(RunLimitedRows, FindTheirRowAgain) {
    const int row = GetParam();
    const auto r = tev_testing::run_limited({}, [row] {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "." + info->name() + " " + std::to_string(row * 10);
    });
    EXPECT_EQ(r.text, "Numbered/RunLimitedRows.FindTheirRowAgain/row" + std::to_string(row) + " " +
                          std::to_string(row * 10));
}

INSTANTIATE_TEST_SUITE_P(Numbered, RunLimitedRows, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "row" + std::to_string(p.param); });

// What an earlier test of the same program left running: a thread that
// holds a lock (a pool, a log thread) and memory in use.
std::mutex background_lock;
std::atomic<bool> background_running{false};
std::vector<char>* background_memory = nullptr;
constexpr std::size_t kBackgroundBytes = std::size_t{200} << 20;

TEST(RunLimitedAfterOtherTests, AnEarlierTestLeavesAThreadHoldingALock) {
    if (background_running) return;
    background_memory = new std::vector<char>(kBackgroundBytes, 1);
    std::thread([] {
        const std::lock_guard hold(background_lock);
        background_running = true;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    while (!background_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(background_lock.try_lock());
}

// A fork would copy the held lock without its holder (and count the
// parent's memory as the child's); the child is a process of its own.
TEST(RunLimitedAfterOtherTests, TheChildHasNoneOfTheirThreadsLocksOrMemory) {
    const bool earlier = background_running;
    const auto r = tev_testing::run_limited({.address_space = 0, .cpu_seconds = 2, .file_size = 0}, [] {
        if (!background_lock.try_lock()) return std::string("the lock is held");
        background_lock.unlock();
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Threads:")) return "free; " + line;
        }
        return std::string("free");
    });
    EXPECT_TRUE(r.status.success()) << r.describe();
    EXPECT_EQ(r.text, "free; Threads:\t1");
    if (earlier) {
        EXPECT_LT(r.peak_rss_bytes, kBackgroundBytes / 2) << r.describe();
    }
}

}  // namespace
