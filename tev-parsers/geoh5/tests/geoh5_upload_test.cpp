// Geoh5 objects read straight into the test storage server through the
// writers' upload entries, downloaded again and compared with the same
// object read into memory; a read that fails mid-way stores nothing.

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
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/geoh5/upload.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

// Named after the file: test programs compile in batches.
namespace geoh5_upload_test {

using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;
using tev_geometry::PropertyType;
namespace gocad = tev_parsers::gocad;

// Runs geoh5 surfaces through a create and then two updates on a test server seeded with one Tin
// class. Both the downloaded feature and the in-memory read are reduced to text by the same dump
// function, so each check is a string comparison. The steps depend on each other: the create
// yields the id that the lock and the downloads use, and the updates then act under that lock.
// Property ids derive from this constant, so "depth" is 6120 * 10 + 1 = 61201 in both the seed and
// the column mapping.
constexpr int kTinClass = 6120;
nlohmann::json tin_class() {
    auto classes = nlohmann::json::array();
    classes.push_back(test_server::seed::feature_class(
        kTinClass, "Geoh5 surfaces", "FeatureType_Tin",
        {test_server::seed::property(kTinClass * 10 + 1, "depth", "PropertyDataTypeProto_Float64"),
         test_server::seed::property(kTinClass * 10 + 2, "code", "PropertyDataTypeProto_Int", true),
         test_server::seed::property(kTinClass * 10 + 3, "a", "PropertyDataTypeProto_Float64"),
         test_server::seed::property(kTinClass * 10 + 4, "b", "PropertyDataTypeProto_Int")}));
    return test_server::seed::classes(std::move(classes));
}

// Generic because create and update transfers both pass through here before their sink is built.
// Each id and type must match the property of that name in tin_class.
void map_columns(auto& transfer) {
    // The object's attributes (its ID, Name, ...) have no place in the class.
    transfer.attribute_mapping = std::map<AttributeSlot, std::int64_t>{};
    transfer.properties["depth"] = {kTinClass * 10 + 1, PropertyType::Float64};
    transfer.properties["code"] = {kTinClass * 10 + 2, PropertyType::Integer};
    transfer.properties["a"] = {kTinClass * 10 + 3, PropertyType::Float64};
    transfer.properties["b"] = {kTinClass * 10 + 4, PropertyType::Integer};
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// The strings are taken by value so that the coroutine owns them. `dir` is only a reference and
// must outlive the awaitable. `created` may be null, as the updates pass it.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(const std::filesystem::path& dir, std::string file, std::string object, Sink sink,
                                    std::int64_t* created) {
    // The object path is bound as the first argument of the geoh5 upload entry; the reader
    // supplies the rest. Being a local of the coroutine, the reader lives until the awaited upload
    // ends.
    const FormUploadParser<Family> reader("GEOH5", std::bind_front(tev_parsers::geoh5::upload, std::move(object)));
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created);
}

asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return gocad::test::dump(c, false); });
}

// A failed read comes back as "read: ..." text instead of stopping the test, so the comparison at
// the caller prints the reason.
std::string in_memory(const std::filesystem::path& dir, const std::string& file, const std::string& object) {
    tev_parsers::geoh5::Geoh5Parser parser(object);
    auto g = gocad::test::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
    if (!g) return "read: " + g.error().message();
    return gocad::test::dump(*g, false);
}

TEST(Geoh5Upload, SurfacesStoredAsReadUpdatedAndLeftAloneOnFailure) {
    tev_testing::TempDir dir("geoh5-upload");
    auto made = tev_testing::run(GEOH5_PYTHON, {GEOH5_FIXTURE_SCRIPT, dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    // 4097 vertices: the 4096th push flushes a chunk before the last.
    made = tev_testing::run(GEOH5_PYTHON, {GEOH5_FIXTURE_SCRIPT, "big", (dir.path() / "strip.geoh5").string(), "4097"});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const std::string tin = "/GEOSCIENCE/Groups/{g1}/Objects/{tin}";
    const std::string strip = "/GEOSCIENCE/Groups/{g}/Objects/{o}";

    test_server::TestServer server({.seed = "source", .seed_json = tin_class(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    // `*api` is the result and `**api` the TevApi inside it, so this check must come before the
    // first `**api`.
    ASSERT_TRUE(*api) << (*api).error().full();

    std::int64_t id = 0;
    {
        CreateTemplate header;
        header.name = "surface";
        header.feature_class_id = kTinClass;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        map_columns(transfer);
        // The sink reaches the transfer through a raw pointer, so the transfer is declared first
        // and must outlive the upload.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        // Fills `id`. A failure ends the test here, so the steps below never run with the initial
        // 0.
        ASSERT_EQ(rt.run(upload<CreateFamily>(dir.path(), "main.geoh5", tin, sink, &id)), "ok");
        EXPECT_EQ(rt.run(download(**api, id)), in_memory(dir.path(), "main.geoh5", tin));
    }

    const auto lock = rt.run(lock_of(**api, id));
    // The order of rows matters: the strip has to be stored before the failing row can show that
    // it survives. That row's message follows from a surface of 3 vertices, whose valid indices
    // are 0 to 2.
    const struct {
        std::string file;
        std::string object;
        std::string expected;
    } updates[] = {
        {"strip.geoh5", strip, "ok"},
        // The cell check fails after the vertices went out: the stream is
        // reset and the stored strip stays.
        {"cell_range.geoh5", "/GEOSCIENCE/Groups/{g}/Objects/{o}", "Cell 0 refers to vertex 3 of 3 in \"bad\""},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.file);
        // Taken anew for each row, as the successful update changes what the server holds.
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        auto transfer = update_transfer(**api, uh);
        map_columns(transfer);
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        EXPECT_EQ(rt.run(upload<UpdateFamily>(dir.path(), u.file, u.object, sink, nullptr)), u.expected);
        if (u.expected != "ok") {
            // Compares the whole server state, so leftovers outside this feature would show up
            // too.
            EXPECT_EQ(server.dump().dump(), before);
        }
        // The expected file is the strip for both rows, not `u.file`: new content after the first,
        // unchanged content after the second.
        EXPECT_EQ(rt.run(download(**api, id)), in_memory(dir.path(), "strip.geoh5", strip));
    }
}

} // namespace geoh5_upload_test
} // namespace tev_network::sending_geometry
