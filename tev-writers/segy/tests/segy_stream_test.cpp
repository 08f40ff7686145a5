// The SEG-Y writer fed by the download: a cube seeded into the test storage
// server as a geometry stream, downloaded and written a band of levels at
// a time, gives the bytes of the same cube written from memory.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/session.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/base64.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_network/writer_downloads/segy.hpp"

namespace tev_writers::segy {
namespace {

using json = nlohmann::json;
using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::open_channel;
using tev_geometry::PropertyType;

constexpr std::int64_t kClass = 7301;
constexpr std::int64_t kFeature = 73011;
// Cells are numbered with i fastest, then j, then k, so 7 x 5 x 11 gives 385 cells, 35 to a level.
// The seeded stream and the cube in memory both take their bounds and cell count from here and
// must go on describing the same cube.
constexpr std::int64_t kNi = 7, kNj = 5, kNk = 11;

// Cell c's value: missing for column (3, 2) entirely and every 13th cell.
std::optional<float> value(std::int64_t c) {
    // Cell 17 has i = 3 and j = 2 and is missing, as is cell 52, one level of 35 further on; cell
    // 12 is missing by the 13 rule. Cell 1 gives -19.25. The values are multiples of 0.25 and
    // exact in a float, so rounding cannot blur the comparison of bytes.
    const std::int64_t i = c % kNi;
    const std::int64_t j = (c / kNi) % kNj;
    if ((i == 3 && j == 2) || c % 13 == 12) return std::nullopt;
    return static_cast<float>(c) * 0.75f - 20.0f;
}

json seed() {
    // The length is passed because the literal holds NUL bytes, at which a string built from the
    // bare pointer would end.
    const std::string id = tev_helper::base64_encode(std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01", 16));
    json header{{"name", "streamed"},
                {"featureType", "FeatureType_Segy3d"},
                {"id", id},
                {"origin", {{"x", 500000.5}, {"y", 6000000.25}, {"z", 0.0}}},
                {"properties",
                 {{{"name", "amp"}, {"tpe", "PropertyDataTypeProto_Float32"}, {"kind", "FeaturePropertyKindProto_Vertex"}}}},
                {"gridExtras",
                 {{"bounds",
                   {{"lower", {{"u", "1"}, {"v", "2"}, {"w", "0"}}},
                    {"upper", {{"u", std::to_string(1 + kNi)}, {"v", std::to_string(2 + kNj)}, {"w", std::to_string(kNk)}}}}},
                  {"orientation", {{"du", {{"x", 12.5}}}, {"dv", {{"y", 25.0}}}, {"dw", {{"z", -4.0}}}}},
                  {"hasElevation", false},
                  {"nodeFlagsEsize", "0"}}}};
    // The stream is one header, then the property chunks in cell order, then the footer; all carry
    // the same id.
    json msgs = json::array({{{"header", header}}});
    // Chunks of 100 cells: present values little-endian, a missing bit each.
    const std::int64_t cells = kNi * kNj * kNk;
    // 385 cells make three chunks of 100 and a last one of 85, whose missing bits take 11 bytes.
    // Chunks end in the middle of a level of 35 cells, so a level's values can come from two of
    // them.
    for (std::int64_t from = 0; from < cells; from += 100) {
        const std::int64_t to = std::min(cells, from + 100);
        std::string data;
        std::string missing(static_cast<std::size_t>((to - from + 7) / 8), '\0');
        std::int64_t present = 0;
        for (std::int64_t c = from; c < to; ++c) {
            // A missing cell adds nothing to the data and only sets its bit, so a reader needs the
            // bits to place the values that follow it.
            if (const auto v = value(c)) {
                const auto bits = std::bit_cast<std::uint32_t>(*v);
                for (int b = 0; b < 4; ++b) data.push_back(static_cast<char>(bits >> (8 * b)));
                ++present;
            } else {
                // Bits count from the start of the chunk, lowest bit first: cell 116 in the chunk
                // from 100 is bit 16, the lowest bit of byte 2.
                missing[static_cast<std::size_t>((c - from) / 8)] |= static_cast<char>(1 << ((c - from) % 8));
            }
        }
        // On the wire the type tag 1 marks 32-bit floats.
        msgs.push_back({{"propertyBuffer",
                         {{"propertyNumber", 0},
                          {"id", id},
                          {"binaryEncodedPropertyBuffer",
                           {{"missingLength", std::to_string(to - from)},
                            {"missing", tev_helper::base64_encode(missing)},
                            {"dataLength", std::to_string(present)},
                            {"data", tev_helper::base64_encode(data)},
                            {"tpe", "PropertyDataTypeProto_Float64"}}}}}});
    }
    msgs.push_back({{"footer", {{"id", id}}}});
    return {{"featureClasses",
             {{{"id", kClass},
               {"name", "cubes"},
               {"type", "FeatureType_Segy3d"},
               {"ownerId", 1},
               {"srsId", 1},
               {"coordinatesystem", 1},
               {"feature_property_descriptions",
                {{{"id", kClass * 10 + 1}, {"name", "amp"}, {"type", "PropertyDataTypeProto_Float32"}, {"dimension", 1},
                  {"kind", "FeaturePropertyKindProto_Vertex"}}}},
               {"features", {{{"id", kFeature}, {"name", "streamed"}, {"geometryStream", msgs}}}}}}}};
}

// The reference cube: origin, bounds and axes repeat by hand what seed() states in JSON, so a
// change to one needs the same change in the other.
tev_geometry::BufferedGeometry in_memory() {
    std::vector<std::optional<float>> values;
    for (std::int64_t c = 0; c < kNi * kNj * kNk; ++c) values.push_back(value(c));
    auto m = tev_testing::geometry::meta("streamed", {tev_testing::geometry::column<PropertyType::Float32>("amp", values)});
    m.origin = {500000.5, 6000000.25, 0.0};
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Segy3D>(tev_geometry::BufferedVoxet{
        m, {{1, 2, 0}, {1 + kNi, 2 + kNj, kNk}}, {{12.5, 0, 0}, {0, 25, 0}, {0, 0, -4}}, std::nullopt, std::nullopt});
}

// Errors come back as text for the caller to compare with "ok", since the ASSERT macros use a
// plain return, which a coroutine cannot contain.
asio::awaitable<std::string> write_memory(std::filesystem::path out) {
    // Named, not braced in the call: GCC 12 destroys a braced argument of a coroutine twice.
    SegyWriterSettings settings{"epsg:4326", false};
    auto files = co_await write_file(std::move(settings), FileWriter(std::move(out)), in_memory());
    if (!files) co_return files.error().full();
    if (auto closed = files->close_files(); !closed) co_return closed.error().full();
    co_return "ok";
}

// The frame keeps only a reference to api, so the caller must keep it alive until the coroutine
// has finished; the test does so by running it to its end.
asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::filesystem::path out, std::uint64_t band) {
    auto dl = co_await test_server::client::open_narrow_download(api, kFeature);
    if (!dl) co_return dl.error().full();
    SegyWriterSettings settings{"epsg:4326", false};
    auto files = co_await write_download(std::move(settings), FileWriter(out), **dl, band);
    if (!files) co_return files.error().full();
    if (auto closed = files->close_files(); !closed) co_return closed.error().full();
    co_return "ok";
}

// A wrong count is recorded without stopping the test, so an empty directory needs its own answer
// before front() is called.
std::string only_file(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1U);
    return files.empty() ? std::string() : tev_testing::read_file(files.front());
}

TEST(SegyStreamedWriter, DownloadedCubeWritesTheBytesOfTheCubeInMemory) {
    tev_testing::TempDir memory;
    Runtime rt;
    ASSERT_EQ(rt.run(write_memory(memory.path())), "ok");
    const std::string expected = only_file(memory.path());
    // 3600 bytes of file headers, then 35 traces of a 240-byte header and 11 four-byte samples:
    // 3600 + 35 * 284 = 13540. Checking the reference first keeps two equally empty results from
    // passing as equal.
    ASSERT_EQ(expected.size(), 3600u + kNi * kNj * (240 + 4 * kNk));

    // Locals are destroyed in reverse, so the connection goes before the server and the runtime
    // outlasts both.
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    // A level takes 35 * 4 = 140 bytes, so the bands are less than one level, exactly three levels
    // (420 bytes), and far more than the whole cube of 1540 bytes.
    ASSERT_TRUE(*api) << (*api).error().full();
    // One level a band, some levels, all at once.
    for (const std::uint64_t band : {std::uint64_t{1}, std::uint64_t{kNi * kNj * 4 * 3}, std::uint64_t{1} << 30}) {
        SCOPED_TRACE(band);
        // A fresh directory for each band, as only_file() expects a single file.
        tev_testing::TempDir streamed;
        ASSERT_EQ(rt.run(download_and_write(**api, streamed.path(), band)), "ok");
        // Comparing to a bool keeps a mismatch from printing both binary files into the log.
        EXPECT_EQ(only_file(streamed.path()) == expected, true);
    }
}

} // namespace
} // namespace tev_writers::segy
