// The netCDF writer fed by the download: a grid streamed into the test
// storage server by the grid reader, downloaded and written while it
// arrives, reads back as the file it came from; a download the writer
// refuses, or one cut anywhere, leaves no file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_network/writer_downloads/netcdf.hpp"

#include "grid_upload.hpp"

namespace tev_writers::netcdf {
namespace netcdf_stream_test {

using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::open_channel;
namespace sg = tev_network::sending_geometry;
using grid_upload::geometry_text;
using grid_upload::grid_transfer;
using grid_upload::upload_grid;
using tev_geometry::PropertyType;

constexpr std::int64_t kGridClass = 6140;

// The grid reader's view of a file: name, origin, bounds, axes, values.
std::string read_back(const std::filesystem::path& file) {
    tev_parsers::netcdf::NetcdfParser parser;
    auto g = tev_testing::run(parser.parse(file.parent_path(), file.filename().string(), tev_parsers::MemorySink{}));
    if (!g) return "read: " + g.error().full();
    return g->metadata.name + " " + geometry_text(*g);
}

// 40 × 30 × 3 samples, two columns with missing entries: many chunks.
tev_geometry::BufferedVoxet grid() {
    auto porosity = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "porosity");
    auto count = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "count");
    for (int i = 0; i < 3600; ++i) {
        EXPECT_TRUE(porosity.push_value(tev_geometry::PropertyValue::of<PropertyType::Float64>(
            i % 11 == 3 ? std::nullopt : std::optional<double>(0.25 * i))));
        EXPECT_TRUE(count.push_value(tev_geometry::PropertyValue::of<PropertyType::Integer>(
            i % 13 == 5 ? std::nullopt : std::optional<std::int64_t>(i * 1000003LL))));
    }
    tev_geometry::PropertyList columns;
    columns.push_back(tev_geometry::Property::vertex(std::move(porosity)));
    columns.push_back(tev_geometry::Property::vertex(std::move(count)));
    return tev_geometry::BufferedVoxet::create("grid", {5000, 6000, -100}, {{0, 0, 0}, {40, 30, 3}},
                                              {{10, 0, 0}, {0, -5, 0}, {0, 0, 2}}, std::move(columns), {}, false,
                                              std::nullopt, std::nullopt);
}

// The test server with the class of grid()'s columns.
test_server::TestServer grid_server() {
    return test_server::TestServer(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kGridClass, "netCDF grids", "FeatureType_Voxet",
             {test_server::seed::property(kGridClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64"),
              test_server::seed::property(kGridClass * 10 + 2, "count", "PropertyDataTypeProto_Int")})})),
         .tls = true});
}

// grid() written into `dir` as grid.nc and uploaded from there as feature
// "grid"; its id in `*id`.
asio::awaitable<std::string> upload_source_grid(tev3_api::TevApi& api, std::filesystem::path dir, std::int64_t* id) {
    auto files = co_await write_netcdf(FileWriter(dir), grid(), std::nullopt);
    if (!files) co_return files.error().full();
    auto transfer = grid_transfer(api, "grid", kGridClass,
                                  {{"porosity", {kGridClass * 10 + 1, PropertyType::Float64}},
                                   {"count", {kGridClass * 10 + 2, PropertyType::Integer}}});
    co_return co_await upload_grid(transfer, dir, "grid.nc", tev_parsers::netcdf::kDefaultReadBudget, id);
}

asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().message();
    auto files = co_await write_download(FileWriter(std::move(out)), **dl, std::nullopt);
    if (!files) co_return files.error().full();
    co_return "ok";
}

TEST(NetcdfStreamedWriter, DownloadedGridReadsBackAsItsSource) {
    auto server = grid_server();
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in{"ferrox-netcdf-stream"};
    tev_testing::TempDir out{"ferrox-netcdf-stream"};
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_source_grid(**api, in.path(), &id)), "ok");
    ASSERT_EQ(rt.run(download_and_write(**api, id, out.path())), "ok");
    EXPECT_EQ(read_back(out.path() / "grid.nc"), read_back(in.path() / "grid.nc"));
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Downloads the feature and writes it while it arrives: "ok" or the error.
asio::awaitable<std::string> download_into(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out,
                                           Srs definition) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().message();
    auto files = co_await write_download(FileWriter(std::move(out)), **dl, std::move(definition));
    if (!files) co_return files.error().full();
    co_return "ok";
}

// The grid reader's upload of a voxet that no file holds: the sink opened
// with a prepared grid of the voxet's placement, its one column pushed as
// a run.
asio::awaitable<std::string> upload_voxet(sg::FeatureTransfer<sg::CreateFamily>& t,
                                          const tev_parsers::netcdf::PreparedGrid& grid,
                                          const std::vector<double>& values, std::int64_t* id) {
    sg::TransferTarget<sg::CreateFamily> target(&t);
    tev_parsers::netcdf::NetcdfUploadSink sink(&target);
    if (auto opened = co_await sink.open(grid); !opened) co_return opened.error().full();
    if (auto pushed = co_await sink.push_values(0, std::span<const double>(values), tev_geometry::MissingRun{}); !pushed) {
        co_return pushed.error().full();
    }
    auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(sink.take())->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

TEST(NetcdfStreamedWriter, TurnedGridWithoutSrsIsRefusedBeforeAnyFile) {
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kGridClass, "netCDF grids", "FeatureType_Voxet",
             {test_server::seed::property(kGridClass * 10 + 1, "v", "PropertyDataTypeProto_Float64")})})),
         .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // Turned about the vertical: u = (3, 4, 0), v = (-4, 3, 0).
    tev_parsers::netcdf::PreparedGrid turned;
    turned.name = "turned";
    turned.origin = {100, 200, -50};
    auto orientation = tev_geometry::GridOrientation::new_checked({3, 4, 0}, {-4, 3, 0}, {0, 0, 2});
    ASSERT_TRUE(orientation) << orientation.error().full();
    turned.orientation = *orientation;
    turned.extents = {4, 3, 2};
    turned.columns.push_back(
        tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Float64, "v")));
    std::vector<double> values(24);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
    auto transfer = grid_transfer(**api, "turned", kGridClass, {{"v", {kGridClass * 10 + 1, PropertyType::Float64}}});
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_voxet(transfer, turned, values, &id)), "ok");

    const Srs utm = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM zone 32N", "EPSG", "25832",
                                                                     std::nullopt, std::nullopt};
    // A folder that cannot be made (a file stands in its path) fails any
    // write that reaches its file: the refusal without an SRS comes first.
    const struct {
        const char* name;
        Srs definition;
        bool blocked;
        std::string expected;
        std::size_t files;
    } rows[] = {
        {"no SRS", std::nullopt, false, "A turned grid can be written to netCDF only with an SRS", 0},
        {"no SRS, no folder", std::nullopt, true, "A turned grid can be written to netCDF only with an SRS", 0},
        {"an SRS", utm, false, "ok", 1},
        {"an SRS, no folder", utm, true, "Failed to create directory", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tev_testing::TempDir out{"ferrox-netcdf-turned"};
        std::filesystem::path target = out.path();
        if (row.blocked) {
            std::ofstream(out.path() / "blocker") << "a file, not a folder";
            target = out.path() / "blocker" / "grids";
        }
        const std::string written = rt.run(download_into(**api, id, target, row.definition));
        EXPECT_EQ(written.substr(0, row.expected.size()), row.expected) << written;
        EXPECT_EQ(files_in(out.path()), row.files + (row.blocked ? 1 : 0));
        if (row.files == 1) {
            EXPECT_TRUE(std::filesystem::exists(out.path() / "turned.nc"));
        }
    }
}

TEST(NetcdfStreamedWriter, DownloadsCutAnywhereLeaveNoFile) {
    auto server = grid_server();
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in{"ferrox-netcdf-cut"};
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_source_grid(**api, in.path(), &id)), "ok");
    // The download fails after 0, 1, 2, ... of its messages: before the
    // file, while its values arrive, after the last of them (the check that
    // every stream ends with the grid) and after the part (the end of the
    // download), until a cut comes after the whole download.
    std::size_t cuts = 0;
    for (int after = 0; after < 400; ++after) {
        SCOPED_TRACE(fmt::format("cut after {} messages", after));
        server.clear_faults();
        server.add_fault({{"method", "/TevFeatureApi/load_feature2"},
                          {"code", 14},
                          {"message", "cut here"},
                          {"after_messages", after}});
        tev_testing::TempDir out{"ferrox-netcdf-cut"};
        const std::string result = rt.run(download_into(**api, id, out.path(), std::nullopt));
        if (result == "ok") {
            EXPECT_EQ(read_back(out.path() / "grid.nc"), read_back(in.path() / "grid.nc"));
            break;
        }
        ++cuts;
        EXPECT_NE(result.find("cut here"), std::string::npos) << result;
        EXPECT_EQ(files_in(out.path()), 0U);
    }
    server.clear_faults();
    // The grid's values alone take more than a few messages.
    EXPECT_GT(cuts, 3U);
    EXPECT_LT(cuts, 400U);
}

} // namespace netcdf_stream_test
} // namespace tev_writers::netcdf
