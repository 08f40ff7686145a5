// The Shapefile and GeoPackage readers straight into the test storage
// server through the writers' upload entries (new feature and update),
// downloaded again and compared with the same file read into memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gocad_fixtures.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/gdal_based/upload.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace gdal_upload_test {

using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev_geometry::PropertyType;
namespace gb = tev_parsers::gdal_based;

// A point-set class with the wells' columns, a multi-line class.
constexpr int kPoints = 6120;
// Neither class id may clash with the property ids derived from the other one: those are kPoints *
// 10 plus the column index, so they run from 61200 to 61205.
constexpr int kLines = 6121;
// The position in this list is part of the contract. Both the seeded class and the transfer's
// property table compute a column's id from its index, so DEPTH at index 1 is 61201 in both
// places. Reordering is harmless as long as both keep reading this one list.
const std::vector<std::pair<std::string, PropertyType>> kColumns{
    {"ID", PropertyType::Integer}, {"DEPTH", PropertyType::Float64}, {"LABEL", PropertyType::String},
    {"DAY", PropertyType::Timestamp}, {"OK", PropertyType::String},  {"F", PropertyType::Float64}};

// Builds the seed the server starts from. The point-set class gets one property per entry of
// kColumns, while the multi-line class gets none, which is why only the wells case fills in
// transfer.properties later.
nlohmann::json classes() {
    auto props = nlohmann::json::array();
    // Covers just the types kColumns uses. The lookup below goes through at(), so a column of a
    // new type throws here until it has an entry.
    const std::map<PropertyType, const char*> names{{PropertyType::Integer, "PropertyDataTypeProto_Int"},
                                                    {PropertyType::Float64, "PropertyDataTypeProto_Float64"},
                                                    {PropertyType::String, "PropertyDataTypeProto_String"},
                                                    {PropertyType::Timestamp, "PropertyDataTypeProto_Timestamp"}};
    for (std::size_t k = 0; k < kColumns.size(); ++k) {
        props.push_back(test_server::seed::property(kPoints * 10 + static_cast<int>(k), kColumns[k].first,
                                                    names.at(kColumns[k].second)));
    }
    auto all = nlohmann::json::array();
    all.push_back(test_server::seed::feature_class(kPoints, "Wells", "FeatureType_PointSet", props));
    all.push_back(test_server::seed::feature_class(kLines, "Lines", "FeatureType_MultiLine", {}));
    return test_server::seed::classes(std::move(all));
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Family chooses between the create and the update entry, and Sink must belong to the same family.
// The directory is taken by reference and read while the coroutine runs, so it has to outlive the
// run; settings, file and sink are held by value. The returned string is "ok" or the error text,
// and created may be null, as in the update calls.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(tev_parsers::gdal_based::UploadSettings settings, const std::filesystem::path& dir, std::string file,
                                    Sink sink, std::int64_t* created) {
    // The settings are bound as the first argument of the gdal_based upload function, and the
    // parser supplies the rest. The reader lives in this coroutine's frame, so the upload has to
    // be awaited here rather than handed back to the caller unfinished.
    const FormUploadParser<Family> reader("GDAL", std::bind_front(tev_parsers::gdal_based::upload, std::move(settings)));
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created);
}

// Dumps with the same false flag as in_memory, since the test compares the two strings for
// equality.
asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return tev_parsers::gocad::test::dump(c, false); });
}

std::string in_memory(const tev_parsers::Parser<tev_parsers::MemorySink>& parser, const std::filesystem::path& dir,
                      const std::string& file) {
    auto g = tev_parsers::gocad::test::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
    // A failed read becomes text too, so the comparison in the test fails with the read error in
    // its output instead of dereferencing an empty result.
    if (!g) return "read: " + g.error().message();
    return tev_parsers::gocad::test::dump(*g, false);
}

TEST(GdalUpload, FeaturesStoredAsReadAndUpdated) {
    test_server::TestServer server({.seed = "source", .seed_json = classes(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("gdal-upload");
    // The input files are written at run time by a Python script into the temporary directory, so
    // the test needs a system Python that can run it.
    auto made = tev_testing::run(tev_testing::system_python().string(),
                                 {tev_testing::source_file("tev-parsers/gdal_based/tests/peers/make_vector_files.py").string(),
                                  dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;

    // Each in-memory reader is given the same options as the upload settings of its case below. If
    // the two drift apart, for instance in model_name, the dumps differ although the upload is
    // correct.
    const gb::ShapefileParser road_reader({.model_name = "roads_shape_1"});
    const gb::ShapefileCollectionParser areas_reader;
    const gb::MergeShapefileParser wells_reader({.model_name = "Wells", .requests = {}});
    const gb::GeoPackageParser gpkg_reader({.model_name = "P0"});
    struct Case {
        const char* file;
        tev_parsers::gdal_based::UploadSettings settings;
        // Not owned: it points at one of the readers above, which are declared first and so
        // outlive the cases.
        const tev_parsers::Parser<tev_parsers::MemorySink>* memory;
        int cls;
    };
    // The settings carry two option sets after the reader kind. The wells case fills the second
    // one, with model_name and requests; roads and GeoPackage put their model_name in the first.
    const std::vector<Case> cases{
        {"roads.shp", {tev_parsers::gdal_based::UploadReader::Shapefile, {.model_name = "roads_shape_1"}, {}}, &road_reader, kLines},
        {"areas.shp", {tev_parsers::gdal_based::UploadReader::ShapefileCollection, {}, {}}, &areas_reader, kLines},
        {"wells.shp", {tev_parsers::gdal_based::UploadReader::PointCloud, {}, {.model_name = "Wells", .requests = {}}}, &wells_reader, kPoints},
        {"two.gpkg", {tev_parsers::gdal_based::UploadReader::GeoPackage, {.model_name = "P0"}, {}}, &gpkg_reader, kLines},
    };
    // Remembers the feature created from roads.shp, which the update part below replaces.
    std::int64_t lines_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = c.cls;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // The classes declare no attributes: none is sent.
        transfer.attribute_mapping.emplace();
        if (c.cls == kPoints) {
            for (std::size_t k = 0; k < kColumns.size(); ++k) {
                // Maps a file column to the seeded property by name, with the id formula of
                // classes(): LABEL at index 2 becomes 61202 with type String.
                transfer.properties[kColumns[k].first] = {kPoints * 10 + static_cast<int>(k), kColumns[k].second};
            }
        }
        // The sink keeps a pointer to transfer, so transfer must stay alive until the run below
        // has finished.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        // An assertion rather than an expectation, because the download needs the id that a
        // successful upload writes.
        ASSERT_EQ(rt.run(upload<CreateFamily>(c.settings, dir.path(), c.file, sink, &id)), "ok");
        const std::string expected = in_memory(*c.memory, dir.path(), c.file);
        EXPECT_EQ(rt.run(download(**api, id)), expected);
        // Compared as a string_view, since == on two const char pointers would compare addresses
        // and not text.
        if (std::string_view(c.file) == "roads.shp") lines_id = id;
    }

    // The road replaced by the holed polygon through the update entry; a
    // read that fails leaves the server as it was.
    const auto lock = rt.run(lock_of(**api, lines_id));
    // No model name, matching the settings of the update that is expected to succeed.
    const gb::ShapefileParser hole_reader({});
    for (const auto& [settings, file, expected] :
         std::vector<std::tuple<tev_parsers::gdal_based::UploadSettings, std::string, std::string>>{
             {{tev_parsers::gdal_based::UploadReader::Shapefile, {.model_name = "nothing"}, {}}, "areas.shp", "Desired feature not found in Shapefile (areas.shp)"},
             {{tev_parsers::gdal_based::UploadReader::Shapefile, {}, {}}, "areas.shp", "ok"}}) {
        // The whole server state is dumped, so a leftover anywhere in it shows up, not just a
        // change to the road.
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        auto transfer = update_transfer(**api, uh);
        transfer.attribute_mapping.emplace();
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        // An update creates no feature, hence the null id pointer.
        EXPECT_EQ(rt.run(upload<UpdateFamily>(settings, dir.path(), file, sink, nullptr)), expected);
        if (expected != "ok") {
            EXPECT_EQ(server.dump().dump(), before);
        }
    }
    // Checked after the loop under the id from the create step: the update keeps the feature's id
    // and swaps its content.
    EXPECT_EQ(rt.run(download(**api, lines_id)), in_memory(hole_reader, dir.path(), "areas.shp"));

    // A record GDAL cannot read fails the upload, also after points went
    // out, and the server keeps nothing of it.
    auto damaged = tev_testing::run(tev_testing::system_python().string(),
                                    {tev_testing::source_file("tev-parsers/gdal_based/tests/peers/make_damaged_files.py").string(),
                                     dir.path().string()});
    ASSERT_TRUE(damaged.status.success()) << damaged.stderr_text;
    // One damaged file per path, lines through the collection reader and points through the point
    // cloud reader. The expected text names the failing feature and the file, so the error must
    // reach the caller with that context intact.
    for (const auto& [settings, file, cls, expected] : std::vector<std::tuple<tev_parsers::gdal_based::UploadSettings, std::string, int, std::string>>{
             {{tev_parsers::gdal_based::UploadReader::ShapefileCollection, {}, {}}, "trunc.shp", kLines, "while reading feature 1 of trunc.shp"},
             {{tev_parsers::gdal_based::UploadReader::PointCloud, {}, {.model_name = "W", .requests = {}}}, "cut_points.shp", kPoints,
              "while reading feature 1 of cut_points.shp"}}) {
        SCOPED_TRACE(file);
        // Taken anew for each file, before the transfer is made, so the comparison at the end
        // covers everything this one attempt did.
        const auto before = server.dump().dump();
        CreateTemplate header;
        header.name = file;
        header.feature_class_id = cls;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        transfer.attribute_mapping.emplace();
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        EXPECT_EQ(rt.run(upload<CreateFamily>(settings, dir.path(), file, sink, &id)), expected);
        EXPECT_EQ(server.dump().dump(), before);
    }
}

} // namespace gdal_upload_test
} // namespace tev_network::sending_geometry
