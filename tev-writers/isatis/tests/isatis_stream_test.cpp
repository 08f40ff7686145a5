// The Isatis writer fed by the download: a grid streamed into the test
// storage server by the Isatis reader, downloaded and written while it
// arrives, gives the same bytes as the file read into memory and written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_network/writer_downloads/isatis.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"

namespace tev_writers::isatis {
namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;

namespace sg = tev_network::sending_geometry;
namespace rg = tev_network::receiving_geometry;
using tev_geometry::PropertyType;


constexpr std::int64_t kVoxetClass = 6101;
constexpr std::int64_t kElevationClass = 6102;

nlohmann::json seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    for (auto [id, type] :
         {std::pair{kVoxetClass, "FeatureType_Voxet"}, std::pair{kElevationClass, "FeatureType_ElevationGrid"}}) {
        classes.push_back(seed::feature_class(id, std::string("Isatis ") + type, type,
                                              {seed::property(id * 10 + 1, "count", "PropertyDataTypeProto_Int"),
                                               seed::property(id * 10 + 2, "porosity", "PropertyDataTypeProto_Float64"),
                                               seed::property(id * 10 + 3, "text, quoted", "PropertyDataTypeProto_String")}));
    }
    return seed::classes(std::move(classes));
}

// An in-memory grid of n × 2 × 2 cells (n × 2 for an elevation grid) with
// an integer beyond 2^53, doubles with missing entries and texts that need
// quoting; written by the writer, it is the file the tests upload.
tev_geometry::BufferedGeometry grid(bool voxet, std::int64_t n) {
    const std::int64_t cells = voxet ? n * 4 : n * 2;
    auto count = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "count");
    auto porosity = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "porosity");
    auto text = tev_geometry::RawProperty::new_empty(PropertyType::String, "text, quoted");
    std::optional<tev_geometry::ElevationValues> elevation;
    if (!voxet) elevation.emplace();
    for (std::int64_t i = 0; i < cells; ++i) {
        EXPECT_TRUE(count.push_value(tev_geometry::PropertyValue::of<PropertyType::Integer>(
            i == 0 ? std::optional<std::int64_t>(9007199254740993) : std::optional<std::int64_t>(i * 37))));
        EXPECT_TRUE(porosity.push_value(tev_geometry::PropertyValue::of<PropertyType::Float64>(
            i % 5 == 4 ? std::nullopt : std::optional<double>(0.1 * static_cast<double>(i)))));
        EXPECT_TRUE(text.push_value(tev_geometry::PropertyValue::of<PropertyType::String>(
            i % 7 == 6 ? std::nullopt : std::optional<std::string>(fmt::format("r{}, \"q\"\nend", i)))));
        if (elevation) elevation->push(i % 9 == 8 ? std::nullopt : std::optional<double>(100.25 + static_cast<double>(i)));
    }
    tev_geometry::PropertyList columns;
    columns.push_back(tev_geometry::Property::vertex(std::move(count)));
    columns.push_back(tev_geometry::Property::vertex(std::move(porosity)));
    columns.push_back(tev_geometry::Property::vertex(std::move(text)));
    const double c = std::cos(0.5);
    const double s = std::sin(0.5);
    auto v = tev_geometry::BufferedVoxet::create(
        "grid", {456789.25, 5432100.5, voxet ? -100.0 : 0.0}, {{0, 0, 0}, {n, 2, voxet ? 2 : 1}},
        {{25 * c, 25 * s, 0}, {-10 * s, 10 * c, 0}, {0, 0, voxet ? 4.0 : 1.0}}, std::move(columns), {}, false,
        std::nullopt, std::move(elevation));
    return voxet ? tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(std::move(v))
                 : tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::ElevationGrid>(std::move(v));
}

asio::awaitable<std::string> write_memory(std::filesystem::path out, tev_geometry::BufferedGeometry g) {
    auto files = co_await write_file(FileWriter(std::move(out)), std::move(g));
    if (!files) co_return files.error().message();
    if (auto closed = files->close_files(); !closed) co_return closed.error().message();
    co_return "ok";
}

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> read_memory(std::filesystem::path dir) {
    co_return co_await tev_parsers::isatis::parse_file(std::move(dir), {}, "grid.hd");
}

asio::awaitable<std::string> upload(sg::FeatureTransfer<sg::CreateFamily>& t, std::filesystem::path dir,
                                    std::int64_t* id) {
    sg::TransferTarget<sg::CreateFamily> target(&t);
    auto collection = co_await tev_parsers::isatis::upload({}, target, std::move(dir), "grid.hd");
    if (!collection) co_return collection.error().message();
    auto sender = sg::SenderCollection<sg::CreateFamily>::release(std::move(*collection));
    auto reply = co_await sender->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

// Downloads the feature and writes its one part while it arrives; with
// `steal`, a property stream is taken away first.
asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out,
                                                bool steal) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().message();
    auto part = co_await (*dl)->parts().next_part();
    if (!part) co_return part.error().message();
    if (!*part) co_return "no part";
    std::optional<rg::PropertyValueStream> stolen;
    if (steal) stolen = (*part)->take_property_stream(1);
    auto files = co_await write_file(FileWriter(out), std::move(**part));
    if (!files) {
        co_await (*dl)->cancel();
        co_return files.error().message();
    }
    if (auto closed = files->close_files(); !closed) co_return closed.error().message();
    while (true) {
        auto more = co_await (*dl)->parts().next_part();
        if (!more) co_return more.error().message();
        if (!*more) break;
    }
    auto outcome = co_await (*dl)->outcome();
    if (!outcome) co_return outcome.error().message();
    co_return "ok";
}

std::string only_file(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1U);
    return files.empty() ? std::string() : tev_testing::read_file(files.front());
}

TEST(IsatisStreamedWriter, DownloadedGridWritesTheBytesOfTheGridInMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    struct Case {
        std::string name;
        bool voxet;
        std::int64_t klass;
        std::int64_t n;
    };
    // Enough cells for many chunks of every stream.
    const std::vector<Case> cases = {{"voxet", true, kVoxetClass, 1200}, {"elevation grid", false, kElevationClass, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir in{"ferrox-isatis-stream"};
        tev_testing::TempDir from_memory{"ferrox-isatis-stream"};
        tev_testing::TempDir from_download{"ferrox-isatis-stream"};

        // The file to upload, and what the reader into memory makes of it,
        // written again.
        ASSERT_EQ(rt.run(write_memory(in.path(), grid(c.voxet, c.n))), "ok");
        auto memory = rt.run(read_memory(in.path()));
        ASSERT_TRUE(memory) << memory.error().message();
        ASSERT_EQ(rt.run(write_memory(from_memory.path(), std::move(memory->parts.front()))), "ok");
        const auto expected = only_file(from_memory.path());
        EXPECT_EQ(expected, tev_testing::read_file(in.path() / "grid.hd"));

        sg::CreateTemplate ch;
        ch.name = "grid";
        ch.feature_class_id = c.klass;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto transfer = tev3_api::feature_api::create_transfer(**api, ch);
        transfer.properties["count"] = {c.klass * 10 + 1, PropertyType::Integer};
        transfer.properties["porosity"] = {c.klass * 10 + 2, PropertyType::Float64};
        transfer.properties["text, quoted"] = {c.klass * 10 + 3, PropertyType::String};
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload(transfer, in.path(), &id)), "ok");

        ASSERT_EQ(rt.run(download_and_write(**api, id, from_download.path(), false)), "ok");
        EXPECT_EQ(only_file(from_download.path()), expected);

        // A stream somebody else took: an error naming it, no success.
        tev_testing::TempDir stolen{"ferrox-isatis-stream"};
        EXPECT_EQ(rt.run(download_and_write(**api, id, stolen.path(), true)),
                  "The stream of property porosity of part 'grid' was taken before");
    }
}

} // namespace
} // namespace tev_writers::isatis
