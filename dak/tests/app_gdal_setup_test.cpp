#include <filesystem>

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
    auto r = setup_gdal(std::nullopt, std::nullopt, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't create the directory \"" + file.string() + "\" in `setup_gdal`");

    fs::create_directories(dir / "bad");
    tev_testing::write_file(dir / "bad" / "tev-version.txt", "\xff\xfe");
    r = setup_gdal(std::nullopt, std::nullopt, dir / "bad");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Couldn't read the version file at ")) << r.error().full();
    EXPECT_FALSE(fs::exists(dir / "bad" / "proj.db")) << "not treated as a mismatch";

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
    EXPECT_EQ(dir.filename().string().size(), std::string("brellworks-").size() + 6);
    EXPECT_EQ(tev_testing::read_file(dir / "tev-version.txt"), data_tag());
    handle->reset();
    EXPECT_FALSE(fs::exists(dir));
}

TEST(AppGdalSetup, GdalMessagesReachTheLogWithTheirLevels) {
    auto sink = std::make_shared<log::CaptureSink>();
    auto old = log::set_sink(sink);
    gdal_error_handler(2, 6, "careful");
    gdal_error_handler(3, 1, "broken");
    gdal_error_handler(7, 0, "odd class");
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
    auto sink = std::make_shared<log::CaptureSink>();
    auto old = log::set_sink(sink);
    CPLError(CE_Warning, CPLE_AppDefined, "bad \xff byte");
    log::set_sink(old);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "GDAL Warning: bad \xEF\xBF\xBD byte");
    EXPECT_EQ(*events[0].field("error_code"), std::to_string(CPLE_AppDefined));
}

}  // namespace
}  // namespace tev_helper::gdal_helper
