// GOCAD mesh objects read straight into the test storage server through
// the writers' upload entries (new feature and update), downloaded again
// and compared with the same file read into memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gocad_fixtures.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;
using test_server::client::lock_of;

using tev_geometry::PropertyType;
namespace gocad = tev_parsers::gocad;


// One class per mesh kind, each with a vertex column "porosity".
constexpr int kFirstClass = 6020;
// Class ids follow the order of `types`: the Tin class is 6022 and its porosity property 60221 (id
// * 10 + 1). The test below works out both ids again from the `kind` offset in its case table, so
// reordering the types or changing the id scheme has to be done in both places.
nlohmann::json mesh_classes() {
    static const char* types[] = {"FeatureType_PointSet", "FeatureType_MultiLine", "FeatureType_Tin",
                                  "FeatureType_Tetrahedral"};
    auto classes = nlohmann::json::array();
    for (int k = 0; k < 4; ++k) {
        const int id = kFirstClass + k;
        classes.push_back(test_server::seed::feature_class(
            id, std::string("Mesh ") + types[k], types[k],
            {test_server::seed::property(id * 10 + 1, "porosity", "PropertyDataTypeProto_Float64")}));
    }
    return test_server::seed::classes(std::move(classes));
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Binds the GOCAD reader with default options to a form parser of the given family and lets the
// harness drive it. The result is text: "ok", or the reader's message when the file cannot be
// read. `file` is taken by value, so the coroutine holds its own copy; `dir` is a reference and
// has to outlive the run, which holds when the call sits inside `rt.run(...)`. `created` may be
// null, as the update half passes it.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(const std::filesystem::path& dir, std::string file, Sink sink,
                                    std::int64_t* created) {
    const FormUploadParser<Family> reader("GOCAD", std::bind_front(gocad::upload, gocad::GocadReadOptions{}));
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created);
}

// The stored feature, downloaded and dumped without names.
asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    // The dump flag has to be the same as in in_memory, because the tests compare the two texts
    // directly.
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return gocad::test::dump(c, false); });
}

// The reference side of the comparison: the same file, with the same default options, parsed into
// a MemorySink. A read error is returned as text starting with "read: ", so the comparison fails
// and shows the message instead of dereferencing a failed result.
std::string in_memory(const std::filesystem::path& dir, const std::string& file) {
    gocad::GocadParser parser(gocad::GocadReadOptions{});
    auto g = gocad::test::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
    if (!g) return "read: " + g.error().message();
    return gocad::test::dump(*g, false);
}

// A TSurf of two faces with shared vertices (an atom and a vertex of the
// first face named in the second), porosity with a no-data value.
constexpr std::string_view kPorousTSurf =
    "GOCAD TSurf 1\n"
    "HEADER {\n"
    "name:porous top\n"
    "}\n"
    "PROPERTIES porosity\n"
    "NO_DATA_VALUES -99999\n"
    "ESIZES 1\n"
    "TFACE\n"
    "PVRTX 1 512345.125 5765432.5 1200.25 0.25\n"
    "PVRTX 2 512355.125 5765432.5 1201.5 -99999\n"
    "PVRTX 3 512345.125 5765442.5 1199.75 0.3\n"
    "TRGL 1 2 3\n"
    "TFACE\n"
    "PVRTX 4 512365.125 5765442.5 1198 0.1\n"
    "PATOM 5 2 0.2\n"
    "TRGL 5 4 3\n"
    "END\n";

TEST(GocadUpload, MeshesStoredAsReadAndUpdated) {
    test_server::TestServer server({.seed = "source", .seed_json = mesh_classes(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("gocad-upload");
    dir.write_file("porous.ts", kPorousTSurf);
    dir.write_file("line.pl", gocad::test::kPLine);
    dir.write_file("points.vs", gocad::test::kVSet);
    dir.write_file("block.so", gocad::test::kTSolid);
    // The VSet's columns depth, depth_1, depth_2 have no destination.
    struct Case {
        const char* file;
        int kind;  // class offset
    };
    // The offset picks the class whose geometry type fits the file, so points.vs goes to 6020
    // (PointSet) and block.so to 6023 (Tetrahedral).
    const std::vector<Case> cases{{"points.vs", 0}, {"line.pl", 1}, {"porous.ts", 2}, {"block.so", 3}};
    std::int64_t tin_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = kFirstClass + c.kind;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // Maps the file's column name to the stored property: for porous.ts that is (6020 + 2) *
        // 10 + 1 = 60221, the id mesh_classes seeded.
        transfer.properties["porosity"] = {(kFirstClass + c.kind) * 10 + 1, PropertyType::Float64};
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload<CreateFamily>(dir.path(), c.file, sink, &id)), "ok");
        std::string expected = in_memory(dir.path(), c.file);
        if (std::string_view(c.file) == "points.vs") {
            // Columns without a destination are not stored.
            std::string kept;
            std::size_t at = 0;
            // Copies the dump line by line, newline included, leaving out the unmapped columns.
            // The dump has to end in a newline, because `at` moves on to `nl + 1`.
            while (at < expected.size()) {
                const std::size_t nl = expected.find('\n', at);
                const std::string line = expected.substr(at, nl - at + 1);
                // One search covers all three columns, since "column depth" is also the start of
                // "column depth_1" and "column depth_2".
                if (line.find("column depth") == std::string::npos) kept += line;
                at = nl + 1;
            }
            expected = kept;
        }
        EXPECT_EQ(rt.run(download(**api, id)), expected);
        // The update half below replaces this feature.
        if (c.kind == 2) tin_id = id;
    }

    // The TSurf replaced through the update entry by the same surface
    // shifted, then a file the reader fails on changes nothing.
    std::string shifted(kPorousTSurf);
    // Turns the four x coordinates from 512xxx into 513xxx, a shift of 1000, by changing the third
    // digit of each match. No other number in the text contains "512", so y, z, porosity and the
    // triangles stay as they are.
    for (std::size_t at = shifted.find("512"); at != std::string::npos; at = shifted.find("512", at + 1)) {
        shifted[at + 2] = '3';
    }
    const auto lock = rt.run(lock_of(**api, tin_id));
    struct Update {
        std::string text;
        std::string expected;
    };
    // The good file has to come first: the failing one then meets the shifted surface, and the
    // same final comparison holds in both rounds. The bad file defines vertex 1 alone, and its
    // triangle names vertex 7.
    const std::vector<Update> updates{
        {shifted, "ok"},
        {"GOCAD TSurf 1\nHEADER {\nname:x\n}\nVRTX 1 0 0 0\nTRGL 1 1 7\nEND\n", "Vertexindex 7 not found"},
    };
    for (const auto& u : updates) {
        dir.write_file("update.ts", u.text);
        // A dump of the whole server, not just of the feature, so that anything a failed upload
        // left behind elsewhere would show as well.
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        auto transfer = update_transfer(**api, uh);
        transfer.properties["porosity"] = {(kFirstClass + 2) * 10 + 1, PropertyType::Float64};
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        EXPECT_EQ(rt.run(upload<UpdateFamily>(dir.path(), "update.ts", sink, nullptr)), u.expected);
        if (u.expected != "ok") {
            EXPECT_EQ(server.dump().dump(), before);
        }
        dir.write_file("shifted.ts", shifted);
        // Both rounds expect the shifted surface: the first has just stored it, the second must
        // have left it alone. The reference needs a file of its own because update.ts holds the
        // broken text in the second round.
        EXPECT_EQ(rt.run(download(**api, tin_id)), in_memory(dir.path(), "shifted.ts"));
    }
}

} // namespace
} // namespace tev_network::sending_geometry
