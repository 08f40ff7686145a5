#include "tev_testing/limited_child.hpp"
#include "tev_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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
}

// A child that blocks on a lock another thread of the parent held at the
// fork uses no CPU: the wall-clock bound ends it, and the text says so.
TEST(RunLimited, AChildBlockedOnTheParentsLockIsEnded) {
    std::mutex lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard guard(lock);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto r = tev_testing::run_limited({.address_space = 0, .cpu_seconds = 0.2, .file_size = 0}, [&lock] {
        std::lock_guard guard(lock);
        return std::string("took the lock");
    });
    release = true;
    holder.join();
    EXPECT_FALSE(r.status.exited) << r.describe();
    EXPECT_EQ(r.status.signal, SIGKILL) << r.describe();
    EXPECT_EQ(r.text, "the child did not end within 7 s (blocked, using no CPU)");
}

}  // namespace
