/*
 * Runs setup_gdal, which unpacks the PROJ data into a directory, points PROJ at it and routes
 * GDAL's messages to the log. A caller may name the directory, and then the returned handle is
 * null; otherwise a fresh one is made under the temporary folder and lives as long as its handle.
 * The tag in tev-version.txt decides whether a directory is filled again. Sink, TMPDIR and error
 * handler belong to the whole process, so the tests put the first two back when they are done.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <cpl_error.h>
#include <ogr_spatialref.h>
#include <tev_helper/log.hpp>
#include <tev_testing/temp_dir.hpp>

#include "app/gdal_helper.hpp"

namespace tev_helper::gdal_helper {
namespace {

namespace fs = std::filesystem;

TEST(AppGdalSetup, UnpacksIntoATargetOnceAndPointsProjAtIt) {
    tev_testing::TempDir dir("dak-gdal");
    fs::path target = dir / "nested" / "proj";
    auto handle = setup_gdal(std::nullopt, std::nullopt, target);
    ASSERT_TRUE(handle) << handle.error().full();
    EXPECT_EQ(*handle, nullptr) << "a given directory is never removed by us";
    EXPECT_EQ(tev_testing::read_file(target / "tev-version.txt"), data_tag());
    EXPECT_EQ(data_tag().size(), 12u);
    EXPECT_TRUE(fs::exists(target / "proj.db"));
    EXPECT_TRUE(fs::exists(target / "proj.ini"));

    // PROJ finds its database there.
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromEPSG(25832), OGRERR_NONE);
    EXPECT_NE(std::string(srs.GetName()).find("UTM zone 32N"), std::string::npos) << srs.GetName();

    // The tag matches: nothing is written again, even a deleted file.
    fs::remove(target / "proj.ini");
    // proj.ini is the witness: it would come back if anything were unpacked. The tag alone
    // decides, so files missing from a directory with the right tag are not restored.
    ASSERT_TRUE(setup_gdal(std::nullopt, std::nullopt, target));
    EXPECT_FALSE(fs::exists(target / "proj.ini"));

    // The tag with a line end does not match: unpacked again, tag rewritten bare.
    tev_testing::write_file(target / "tev-version.txt", std::string(data_tag()) + "\n");
    ASSERT_TRUE(setup_gdal(std::nullopt, std::nullopt, target));
    EXPECT_TRUE(fs::exists(target / "proj.ini"));
    EXPECT_EQ(tev_testing::read_file(target / "tev-version.txt"), data_tag());
}

TEST(AppGdalSetup, Failures) {
    tev_testing::TempDir dir("dak-gdal");
    auto file = dir.write_file("plain", "x");
    // The target exists as a plain file, so no directory can be made in its place.
    auto r = setup_gdal(std::nullopt, std::nullopt, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't create the directory \"" + file.string() + "\" in `setup_gdal`");

    fs::create_directories(dir / "bad");
    // These two bytes are not valid UTF-8. A version file that cannot be read as text is an error,
    // unlike a readable tag that differs, which leads to unpacking again.
    tev_testing::write_file(dir / "bad" / "tev-version.txt", "\xff\xfe");
    r = setup_gdal(std::nullopt, std::nullopt, dir / "bad");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Couldn't read the version file at ")) << r.error().full();
    EXPECT_FALSE(fs::exists(dir / "bad" / "proj.db")) << "not treated as a mismatch";

    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end after the a.
    r = setup_gdal(std::string("a\0b", 3), std::nullopt, dir / "ok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path mustn't contain a nul byte");
}

TEST(AppGdalSetup, TheDefaultDirectoryIsFreshAndGoesWithItsHandle) {
    auto handle = setup_gdal();
    ASSERT_TRUE(handle) << handle.error().full();
    ASSERT_NE(*handle, nullptr);
    fs::path dir = (*handle)->path();
    EXPECT_TRUE(dir.filename().string().starts_with("brellworks-"));
    // Six characters follow the prefix, the same look the sweep test below gives to its foreign
    // folders.
    EXPECT_EQ(dir.filename().string().size(), std::string("brellworks-").size() + 6);
    EXPECT_EQ(tev_testing::read_file(dir / "tev-version.txt"), data_tag());
    handle->reset();
    EXPECT_FALSE(fs::exists(dir));
}

// A start that was killed leaves its data directory; the next start removes
// it, and only it: not this process's own, not another program's folders of
// the same look.
TEST(AppGdalSetup, AStartRemovesOnlyTheDataDirectoriesOfEndedRuns) {
    tev_testing::TempDir parent("dak-gdal-sweep");
    const char* previous = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", parent.path().c_str(), 1);
    // The directory has to belong to a run that has ended, so it is made in a child process, which
    // inherits the TMPDIR set just above.
    const pid_t child = ::fork();
    if (child == 0) {
        auto handle = setup_gdal();
        std::_Exit(handle && *handle ? 0 : 1);  // no destructors: the directory stays, as after a kill
    }
    int status = 0;
    // Waiting makes sure the child has ended before its directory is looked for. Its exit code
    // tells whether the setup worked there.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto dirs = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(parent.path())) out.push_back(e.path().filename());
        // The order of a directory listing is unspecified; sorting makes it comparable with the
        // expected list.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto left = dirs();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_GT(tev_testing::read_file(parent.path() / left[0] / "proj.db").size(), 0U);
    // One look-alike has no .owner file, the other has one with unusable text. Neither can be tied
    // to an ended run, so both must outlive the sweep.
    fs::create_directory(parent.path() / "brellworks-ABCDEF");
    fs::create_directory(parent.path() / "brellworks-GHIJKL");
    tev_testing::write_file(parent.path() / "brellworks-GHIJKL" / ".owner", "garbage\n");

    // This process's start sweeps first, then makes its own.
    auto handle = setup_gdal();
    ASSERT_TRUE(handle) << handle.error().full();
    ASSERT_NE(*handle, nullptr);
    const auto mine = (*handle)->path().filename();
    std::vector<fs::path> expected{"brellworks-ABCDEF", "brellworks-GHIJKL", mine};
    std::sort(expected.begin(), expected.end());
    // The child's directory, left[0], is the one name gone from the list.
    EXPECT_EQ(dirs(), expected);
    // A second sweep leaves the running one.
    EXPECT_EQ(remove_stale_data_directories(parent.path()), 0U);
    EXPECT_TRUE(fs::exists((*handle)->path() / "proj.db"));
    handle->reset();
    if (previous != nullptr) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(AppGdalSetup, GdalMessagesReachTheLogWithTheirLevels) {
    auto sink = std::make_shared<log::CaptureSink>();
    auto old = log::set_sink(sink);
    // Class 2 arrives as a warning and 3 as an error. 7 lies outside GDAL's own classes: it falls
    // to Trace, is worded as a note and carries no desktop field.
    gdal_error_handler(2, 6, "careful");
    gdal_error_handler(3, 1, "broken");
    gdal_error_handler(7, 0, "odd class");
    // The old sink goes back before the first check, so an ASSERT that ends the test cannot leave
    // the capture in place.
    log::set_sink(old);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "GDAL Warning: careful");
    EXPECT_EQ(*events[0].field("error_code"), "6");
    EXPECT_EQ(*events[0].field("desktop"), "true");
    EXPECT_EQ(events[1].message, "GDAL Error: broken");
    EXPECT_EQ(events[2].level, log::Level::Trace);
    EXPECT_EQ(events[2].message, "GDAL Note: odd class");
    EXPECT_EQ(events[2].field("desktop"), nullptr);
    EXPECT_EQ(events[0].target, "tev_helper::gdal_helper");
}

TEST(AppGdalSetup, TheInstalledHandlerReceivesGdalsOwnMessagesAsUtf8) {
    tev_testing::TempDir dir("dak-gdal");
    ASSERT_TRUE(setup_gdal(std::nullopt, std::nullopt, dir / "proj"));
    // The sink is swapped in after the setup, so that anything logged by the setup itself does not
    // count towards the single event expected below.
    auto sink = std::make_shared<log::CaptureSink>();
    auto old = log::set_sink(sink);
    CPLError(CE_Warning, CPLE_AppDefined, "bad \xff byte");
    log::set_sink(old);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    // The lone byte ff is not UTF-8 and is replaced by U+FFFD, which takes the three bytes EF BF
    // BD; the text around it is kept.
    EXPECT_EQ(events[0].message, "GDAL Warning: bad \xEF\xBF\xBD byte");
    EXPECT_EQ(*events[0].field("error_code"), std::to_string(CPLE_AppDefined));
}

}  // namespace
}  // namespace tev_helper::gdal_helper
