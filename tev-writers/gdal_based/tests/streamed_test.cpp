// The point-cloud writers over the streamed download: every seed feature
// of the test storage server written while it downloads (points and
// columns read side by side) gives what the writer gives for the same
// feature downloaded first: the same Shapefile bytes, the same GeoPackage
// as sqlite3 reads it, or the same error; a malformed or cut stream is an
// error and leaves no file.

#include <filesystem>
#include <map>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gis_check.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "test_server/session.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_network/writer_downloads/point_cloud.hpp"

namespace {

namespace fs = std::filesystem;
namespace gb = tev_writers::gdal_based;
using nlohmann::json;
using test_server::client::Runtime;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;

struct Seeds {
    TempDir dir{"gdal-cloud-seeds"};
    json seed;
    json expected;
    Seeds() {
        auto written = test_server::seed::run_seed_script(SEEDS_SCRIPT, dir.path());
        seed = std::move(written.seed);
        expected = std::move(written.expected);
    }
};
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// What one write left: every file with its bytes (a GeoPackage as sqlite3
// reads it: its bytes carry the time of writing), or the error's root.
struct Written {
    std::map<std::string, std::string> files;
    std::string error;
    std::string full_error;
};

Written collect(const fs::path& dir, const tev_helper::Result<FileWriter>& result) {
    Written w;
    if (!result) {
        w.error = result.error().root();
        w.full_error = result.error().full();
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        w.files[name] = e.path().extension() == ".gpkg" ? gis_check::read_back(e.path()) : tev_testing::read_file(e.path());
    }
    return w;
}

asio::awaitable<tev_helper::Result<FileWriter>> write_to(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir,
                                                         gb::CloudTarget target, bool streamed) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return std::unexpected(std::move(dl.error()));
    gb::SrsOption srs;
    if (streamed) co_return co_await gb::write_point_cloud_download(FileWriter(dir), **dl, target, srs);
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()));
    co_return co_await gb::boxed_point_cloud_writer(target, srs).write_boxed(FileWriter(dir), std::move(*g));
}

asio::awaitable<Written> write(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir, gb::CloudTarget target,
                               bool streamed) {
    auto result = co_await write_to(api, id, dir, target, streamed);
    co_return collect(dir, result);
}

class PointCloudStreamed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new test_server::client::Session({.seed = "source", .seed_json = seeds().seed, .tls = true});
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    static test_server::client::Session* session_;
};
test_server::client::Session* PointCloudStreamed::session_ = nullptr;

TEST_F(PointCloudStreamed, SameOutputAsFromMemory) {
    int written = 0;
    for (const auto& f : seeds().expected) {
        if (!f.at("error").is_null()) continue;
        for (const auto target : {gb::CloudTarget::Shapefile, gb::CloudTarget::GeoPackage}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + (target == gb::CloudTarget::Shapefile ? " shp" : " gpkg"));
            const auto id = f.at("id").get<std::int64_t>();
            TempDir memory_dir, streamed_dir;
            const Written memory = session_->rt().run(write(session_->api(), id, memory_dir.path(), target, false));
            const Written streamed = session_->rt().run(write(session_->api(), id, streamed_dir.path(), target, true));
            EXPECT_EQ(streamed.error, memory.error) << streamed.full_error;
            EXPECT_EQ(streamed.files, memory.files);
            if (memory.error.empty() && !memory.files.empty()) ++written;
        }
    }
    // The point sets among the seeds write.
    EXPECT_GE(written, 2);
}

TEST_F(PointCloudStreamed, MalformedStreamsAreErrorsAndLeaveNoFile) {
    int rows = 0;
    for (const auto& f : seeds().expected) {
        if (f.at("error").is_null()) continue;
        ++rows;
        SCOPED_TRACE(f.at("name").get<std::string>());
        TempDir dir;
        const Written r =
            session_->rt().run(write(session_->api(), f.at("id").get<std::int64_t>(), dir.path(), gb::CloudTarget::GeoPackage, true));
        EXPECT_FALSE(r.error.empty());
        const auto left = tev_testing::files_in(dir.path());
        EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
    }
    EXPECT_GE(rows, 30);
}

// Point sets whose columns are stored far ahead of their points (400
// label messages before the first point; an Int column stored whole before
// 20000 points and a Float64 column after them), each written while it
// downloads: the write ends, with the files of the same feature downloaded
// first, and every point is read back (pyshp, sqlite3). Before the pumps
// read on while the body waits, the labels' write never returned.
TEST(PointCloudStreamedOrder, StreamsStoredFarAheadOfEachOtherFinish) {
    TempDir seeds_dir("gdal-cloud-order-seeds");
    const auto seeded = test_server::seed::run_seed_script(ORDER_SEEDS_SCRIPT, seeds_dir.path());
    test_server::client::Session session({.seed = "source", .seed_json = seeded.seed, .tls = true});
    for (const auto& f : seeded.expected) {
        const auto id = f.at("id").get<std::int64_t>();
        const auto n = f.at("points").get<std::size_t>();
        for (const auto target : {gb::CloudTarget::Shapefile, gb::CloudTarget::GeoPackage}) {
            const bool shp = target == gb::CloudTarget::Shapefile;
            SCOPED_TRACE(f.at("name").get<std::string>() + (shp ? " shp" : " gpkg"));
            TempDir memory_dir, streamed_dir;
            const Written memory = session.rt().run(write(session.api(), id, memory_dir.path(), target, false));
            const Written streamed = session.rt().run(write(session.api(), id, streamed_dir.path(), target, true));
            ASSERT_EQ(memory.error, "") << memory.full_error;
            EXPECT_EQ(streamed.error, "") << streamed.full_error;
            EXPECT_EQ(streamed.files, memory.files);
            for (const auto& e : fs::directory_iterator(streamed_dir.path())) {
                if (e.path().extension() != (shp ? ".shp" : ".gpkg")) continue;
                const std::string back = gis_check::read_back(e.path());
                std::size_t features = 0;
                for (std::size_t at = back.find("\nfeature "); at != std::string::npos;
                     at = back.find("\nfeature ", at + 1)) {
                    ++features;
                }
                EXPECT_EQ(features, n) << back.substr(0, 400);
            }
        }
    }
}

} // namespace
