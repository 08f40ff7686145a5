#include "tev_writers/writer_helper/output_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_error.hpp"

namespace output_file_test {
namespace {

namespace fs = std::filesystem;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using namespace tev_writers::writer_helper;
using tev_writers::writers::collect_written_files;

std::vector<std::string> written(const FileWriter& files) {
    std::vector<std::string> out;
    for (const auto& p : files.written_files()) out.push_back(p.string());
    return out;
}

TEST(CreateOutputFile, NeverHandsOutOnePathTwice) {
    TempDir dir;
    FileWriter files(dir.path());
    // Neither path is used before the next request: the second must differ
    // all the same (a library creates the file later).
    auto a = create_output_file(files, "model", "gpkg", "GDAL");
    auto b = create_output_file(files, "model", "gpkg", "GDAL");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path(), dir / "model.gpkg");
    EXPECT_EQ(b->path(), dir / "model_1.gpkg");
    EXPECT_FALSE(fs::exists(a->path()));
    EXPECT_EQ(a->remove_flag(), 1);
    EXPECT_EQ(a->label(), "GDAL");

    // A different base name that meets an earlier path ("model" numbered 1)
    // moves on instead of sharing it.
    auto c = create_output_file(files, "model_1", "gpkg", "GDAL");
    ASSERT_TRUE(c);
    EXPECT_NE(c->path(), b->path());

    // The output-file set skips handed-out paths for its own files too.
    auto stream = files.file_for_single_extension("model", "gpkg");
    ASSERT_TRUE(stream);
    EXPECT_NE(dir / stream->file_name, a->path());
    EXPECT_NE(dir / stream->file_name, b->path());
}

TEST(CreateOutputFile, NameIsTrimmedAndMadeSafeExtensionOptional) {
    TempDir dir;
    FileWriter files(dir.path());
    struct Case {
        std::optional<std::string_view> name;
        std::optional<std::string_view> ext;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  Top Layer/1 \t", "shp", "Top_Layer_1.shp"},
        {"folder", std::nullopt, "folder"},
        {"noext", "", "noext"},
        {"   ", "nc", "_.nc"},
        {std::nullopt, "nc", "_1.nc"},
    };
    for (const auto& c : cases) {
        auto g = create_output_file(files, c.name, c.ext, "x");
        ASSERT_TRUE(g) << c.expected;
        EXPECT_EQ(g->path().filename().string(), c.expected);
        g->disarm();
    }
}

TEST(CreateOutputFile, ExistingFilesAreSkippedAndErrorsPassOn) {
    TempDir dir;
    dir.write_file("well.nc", "x");
    dir.write_file("well_1.nc", "x");
    FileWriter files(dir.path());
    auto g = create_output_file(files, "well", "nc", "NetCDF");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->path().filename(), "well_2.nc");

    // A file where the output directory should be: the helper's error.
    const fs::path blocker = dir.write_file("blocker", "x");
    FileWriter blocked(blocker / "sub");
    EXPECT_FALSE(create_output_file(blocked, "a", "nc", "NetCDF"));
    // An extension that would leave the directory is refused.
    EXPECT_FALSE(create_output_file(files, "a", "x/../../y", "NetCDF"));
}

TEST(CreateOutputFile, ConcurrentRequestsGetDistinctPaths) {
    TempDir dir;
    FileWriter files(dir.path());
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::vector<fs::path>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Names that collide across series: "a" numbered k is "a_k".
            for (int i = 0; i < kEach; ++i) {
                auto g = create_output_file(files, t % 2 == 0 ? "a" : "a_" + std::to_string(i), "shp", "GDAL");
                if (g) {
                    got[t].push_back(g->path());
                    g->disarm();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<fs::path> all;
    std::size_t n = 0;
    for (const auto& v : got) {
        n += v.size();
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(n, static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(all.size(), n);
}

TEST(CollectWrittenFiles, FileOrFolderIsRecordedAndKept) {
    TempDir dir;
    FileWriter files(dir.path());
    auto file = create_output_file(files, "model", "gpkg", "GDAL");
    ASSERT_TRUE(file);
    const fs::path file_path = file->path();
    dir.write_file("model.gpkg", "db");
    auto one = collect_written_files(std::move(*file), files);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, std::vector<fs::path>{file_path});
    EXPECT_TRUE(fs::exists(file_path)); // disarmed: the guard ended without removing

    auto folder = create_output_file(files, "layers", std::nullopt, "GDAL");
    ASSERT_TRUE(folder);
    dir.write_file("layers/a.shp", "x");
    dir.write_file("layers/a.dbf", "x");
    dir.write_file("layers/sub/deep.txt", "x");
    auto many = collect_written_files(std::move(*folder), files);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 3u); // top-level entries only
    auto names = written(files);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"layers/a.dbf", "layers/a.shp", "layers/sub", "model.gpkg"}));
    EXPECT_TRUE(fs::exists(dir / "layers/a.shp"));
}

TEST(CollectWrittenFiles, MissingPathFailsAndArmedGuardsRemoveTheirOutput) {
    TempDir dir;
    FileWriter files(dir.path());
    auto gone = create_output_file(files, "never", "gpkg", "GDAL");
    ASSERT_TRUE(gone);
    const std::string path = gone->path().string();
    auto r = collect_written_files(std::move(*gone), files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Retrieving path failed: Path (" + path + ") does not exist.");
    EXPECT_TRUE(files.written_files().empty());

    // Dropped armed: a file and a folder with content are removed.
    fs::path file_path, folder_path;
    {
        auto f = create_output_file(files, "half", "gpkg", "GDAL");
        auto d = create_output_file(files, "halfdir", std::nullopt, "GDAL");
        ASSERT_TRUE(f && d);
        file_path = f->path();
        folder_path = d->path();
        dir.write_file("half.gpkg", "x");
        dir.write_file("halfdir/x.shp", "x");
    }
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_FALSE(fs::exists(folder_path));

    // A registration failure leaves the guard armed: the output goes.
    TempDir other;
    FileWriter elsewhere(other.path());
    auto f = create_output_file(files, "outside", "gpkg", "GDAL");
    ASSERT_TRUE(f);
    const fs::path outside = f->path();
    dir.write_file("outside.gpkg", "x");
    EXPECT_FALSE(collect_written_files(std::move(*f), elsewhere));
    EXPECT_FALSE(fs::exists(outside));
}

TEST(OutputPathText, ValidUtf8OrTheBytesInTheError) {
    EXPECT_EQ(*output_path_text(fs::path("/tmp/Bohrung_ä.gpkg")), "/tmp/Bohrung_ä.gpkg");
    const std::string bad = std::string("/tmp/bad\xff\xfe") + "name";
    auto r = output_path_text(fs::path(bad));
    ASSERT_FALSE(r);
    const auto* cause = tev_writers::writer_cause(r.error());
    ASSERT_NE(cause, nullptr);
    const auto* os = cause->get_if<tev_writers::writer_error::OsStringError>();
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->oss, bad);
    // Overlong forms and surrogates are no valid text either.
    EXPECT_FALSE(output_path_text(fs::path("/tmp/\xc0\xaf")));
    EXPECT_FALSE(output_path_text(fs::path("/tmp/\xed\xa0\x80")));
}

TEST(OutputPathText, NonUtf8NameStillGetsAPathThatWorks) {
    TempDir dir;
    FileWriter files(dir.path());
    auto g = create_output_file(files, std::string("na\xffme"), "nc", "NetCDF");
    ASSERT_TRUE(g);
    // The unsafe byte becomes "_", so the path is valid text.
    EXPECT_EQ(g->path().filename(), "na_me.nc");
    EXPECT_TRUE(output_path_text(g->path()));
}


// FERROX_OUTPUT_LIMIT reads as FERROX_MEMORY_BUDGET does: bytes, or a
// whole number with K, M, G or T, spaces around it allowed; a text that
// does not read (an exponent, a fraction) leaves the room to the file
// system and is named once in a WARN.
TEST(OutputRoom, TheLimitReadsAsTheMemoryBudgetDoes) {
    TempDir dir;
    const std::uint64_t disk = output_room_now(dir.path());
    // A text that does not read is named once a process, so a repeated run
    // of this test takes texts of its own.
    static int round = 0;
    const int r = round++;
    const std::string exponent = fmt::format("1e{}", 6 + r);
    const std::string fraction = fmt::format("1.{}M", 5 + r);
    const std::string negative = fmt::format("-{}", 1 + r);
    struct Row {
        const char* text;
        std::optional<std::uint64_t> taken;
    } rows[] = {
        {"1000000", 1000000},   {" 1000000", 1000000}, {"1000000B", 1000000},           {"1M", 1048576},
        {"64k", 65536},         {"1 MiB", 1048576},    {exponent.c_str(), std::nullopt}, {fraction.c_str(), std::nullopt},
        {negative.c_str(), std::nullopt},
    };
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto before = tev_helper::log::set_sink(sink);
    for (const auto& row : rows) {
        ::setenv("FERROX_OUTPUT_LIMIT", row.text, 1);
        const std::uint64_t room = output_room_now(dir.path());
        // Asked twice: a text that does not read is still named once. Where
        // the room is the file system's, other programs writing meanwhile
        // move it, so only a limit that reads gives the same figure twice.
        const std::uint64_t again = output_room_now(dir.path());
        if (row.taken) {
            EXPECT_EQ(room, std::min(disk, *row.taken)) << '"' << row.text << '"';
            EXPECT_EQ(again, room) << row.text;
        } else {
            EXPECT_GT(room, std::uint64_t{2000000}) << '"' << row.text << '"';
            EXPECT_GT(again, std::uint64_t{2000000}) << '"' << row.text << '"';
        }
    }
    ::unsetenv("FERROX_OUTPUT_LIMIT");
    tev_helper::log::set_sink(before);
    std::vector<std::string> named;
    for (const auto& line : sink->lines(tev_helper::log::Level::Warn)) {
        if (line.find("FERROX_OUTPUT_LIMIT=") != std::string::npos) named.push_back(line);
    }
    ASSERT_EQ(named.size(), 3U) << testing::PrintToString(named);
    for (const std::string& text : {exponent, fraction, negative}) {
        const bool found = std::any_of(named.begin(), named.end(), [&](const std::string& line) {
            return line.find(fmt::format("FERROX_OUTPUT_LIMIT=\"{}\" is no byte count", text)) != std::string::npos;
        });
        EXPECT_TRUE(found) << text << " is not named: " << testing::PrintToString(named);
    }
}

} // namespace
} // namespace output_file_test
