/*
 * Checks that a TempOutputGuard deletes the path it names once it goes out of scope, and that it
 * leaves alone what it should. The tests let their guards end in an inner block and look at the
 * disk after it, because the removal belongs to the destructor. The last test also swaps the
 * process's log sink to read the warning a failed removal gives.
 */
#include "tev_writers/writer_helper.hpp"

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tev_writers::writer_helper::TempOutputGuard;

TEST(TempOutputGuard, RemovesWhatItNamesWhenAsked) {
    tev_testing::TempDir dir;
    const fs::path file = dir.write_file("scratch.shp", "x");
    const fs::path folder = dir / "scratch";
    dir.write_file("scratch/a/b.txt", "x");
    dir.write_file("scratch/c.txt", "x");
    const fs::path kept = dir.write_file("kept.nc", "x");
    {
        TempOutputGuard f(file, "shape");
        TempOutputGuard d(folder, "folder");
        // This guard and the next name the same file, so kept.nc survives only if neither 0 nor 2
        // counts as a request to remove.
        TempOutputGuard k(kept, "netCDF", 0);
        TempOutputGuard two(kept, "netCDF", 2); // only 1 removes
        TempOutputGuard gone(dir / "never-made", "missing");
        TempOutputGuard moved_from(dir / "x", "x");
        TempOutputGuard moved_to(std::move(moved_from));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(kept));
}

// A link to a folder is removed as a link: the folder it points at keeps
// its content, also when the link sits inside a guarded folder.
TEST(TempOutputGuard, SymlinksGoAsLinks) {
    tev_testing::TempDir dir;
    const fs::path precious = dir / "precious";
    dir.write_file("precious/data.txt", "keep me");
    const fs::path link = dir / "link";
    fs::create_directory_symlink(precious, link);
    const fs::path file_link = dir / "file-link";
    fs::create_symlink(precious / "data.txt", file_link);
    const fs::path folder = dir / "out";
    dir.write_file("out/own.txt", "x");
    fs::create_directory_symlink(precious, folder / "inner-link");
    {
        TempOutputGuard a(link, "link");
        TempOutputGuard b(file_link, "file link");
        TempOutputGuard c(folder, "folder");
    }
    // symlink_status looks at the link itself; a plain exists on the path would follow it and
    // report on the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_link)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(precious / "data.txt"));
}

TEST(TempOutputGuard, FailedRemovalIsOnlyAWarning) {
    // An entry that no one, root included, may unlink: the guard still ends,
    // with one warning naming the label.
    const fs::path undeletable = "/proc/self";
    ASSERT_TRUE(fs::exists(undeletable));
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto previous = tev_helper::log::set_sink(sink);
    { TempOutputGuard g(undeletable, "netCDF"); }
    // The previous sink goes back before the checks, so a failing ASSERT cannot return early and
    // leave later tests logging into the capture sink.
    tev_helper::log::set_sink(previous);
    EXPECT_TRUE(fs::exists(undeletable));
    const auto lines = sink->lines(tev_helper::log::Level::Warn);
    // Fatal on purpose: the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tev_writers::writer_helper: Error: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" when removing netCDF file."), std::string::npos) << lines[0];
}

} // namespace
