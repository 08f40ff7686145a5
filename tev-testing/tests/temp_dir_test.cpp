/*
 * Checks on the real file system that a TempDir's directory lives as long as the object that owns
 * it, also across moves, and that the file helpers read, write and list what is there. The last
 * test covers the sweep: constructing a TempDir inside a parent directory clears out what ended
 * processes left there, judged by name, age and process number.
 */
#include "tev_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tev_testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, ExistsUntilDestroyedWithAllContent) {
    fs::path where;
    {
        TempDir dir;
        where = dir.path();
        ASSERT_TRUE(fs::is_directory(where));
        auto file = dir.write_file("a/b/c.txt", "hello");
        EXPECT_EQ(file, where / "a/b/c.txt");
        EXPECT_EQ(read_file(dir / "a/b/c.txt"), "hello");
        // A directory the test made read-only must not block the clean-up.
        fs::permissions(where / "a/b", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(where));
}

TEST(TempDir, TwoDirectoriesDiffer) {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
}

TEST(TempDir, MoveTransfersOwnership) {
    fs::path first, second;
    {
        TempDir a("ferrox-move");
        first = a.path();
        TempDir b(std::move(a));
        EXPECT_EQ(b.path(), first);
        TempDir c;
        second = c.path();
        // From here c owns the first directory, so leaving the block must remove that one.
        c = std::move(b);  // removes c's own directory
        EXPECT_FALSE(fs::exists(second));
        EXPECT_TRUE(fs::exists(first));
    }
    EXPECT_FALSE(fs::exists(first));
}

TEST(TempDir, BinaryContentRoundTrips) {
    TempDir dir;
    // The length is passed because the literal starts with a NUL; the CR LF at its end would
    // expose newline translation.
    std::string bytes("\0\x01\xff\r\n", 5);
    write_file(dir / "bin", bytes);
    EXPECT_EQ(read_file(dir / "bin"), bytes);
    EXPECT_THROW(read_file(dir / "missing"), std::runtime_error);
}

TEST(TempDir, FilesInListsOnlyTheTopLevel) {
    TempDir dir;
    EXPECT_TRUE(files_in(dir.path()).empty());
    dir.write_file("b.txt", "");
    dir.write_file("a/inner.txt", "");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"a", "b.txt"}));
}

// A killed process leaves its directories; the next one removes those of
// processes that are gone, and nothing else.
TEST(TempDir, StaleDirectoriesOfGoneProcessesAreRemoved) {
    TempDir parent("ferrox-sweep");
    // Yields the number of a process that is gone: the child ends at once and waitpid reaps it,
    // since an unreaped child still holds its number. _exit keeps the child from running exit
    // handlers inherited from the test program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child);
    const std::string alive = std::to_string(::getppid());
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        std::string name;
        bool aged;
        bool stays;
    };
    // With child number 4242, only the aged bench-p4242-a1b2c3 goes; bench-4242-a1b2c3 lacks the
    // p, and bench-p4242x-a1b2c3 has no dash right after the number.
    const Case cases[] = {
        {"bench-p" + gone + "-a1b2c3", true, false},
        {"bench-p" + gone + "-d4e5f6", false, true},   // too young: maybe another PID namespace's
        {"bench-p" + alive + "-a1b2c3", true, true},   // its process still runs
        {"bench-" + gone + "-a1b2c3", true, true},     // not one of ours
        {"bench-p" + gone + "x-a1b2c3", true, true},
    };
    for (const auto& c : cases) {
        parent.write_file(c.name + "/inner/file.bin", "x");
        // The age is set after the file is written, because creating inner updates the directory's
        // modification time and would make it young again.
        if (c.aged) fs::last_write_time(parent / c.name, old);
    }
    // This constructor does the sweep; its own prefix is next, yet it must reach the bench
    // directories too.
    TempDir fresh(parent.path(), "next");
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(parent / c.name), c.stays) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(fresh.path()));
}

}  // namespace
}  // namespace tev_testing
