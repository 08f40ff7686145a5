// RESQML representations read straight into the test storage server through
// the writers' upload entries (new feature and update), downloaded again
// and compared with the same representation read into memory.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "resqml_describe.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/resqml/upload.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

// A namespace of the file's own: the upload tests share a unity batch.
namespace tev_network::sending_geometry::resqml_upload_test {

using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;
using tev_geometry::PropertyType;
namespace resqml = tev_parsers::resqml;

using Uuid = tev_helper::Uuid;

// The number is padded to seven hex digits behind the "d", which completes the eight digits of a
// UUID's first group: uid(14) is d000000e-0000-4000-8000-000000000000. A number above 0xfffffff
// would make the group too long.
std::string uid(int n) { return fmt::format("d{:07x}-0000-4000-8000-000000000000", n); }

// One class per kind; the columns of the test package's properties.
nlohmann::json resqml_classes() {
    namespace seed = test_server::seed;
    // Property ids are the class id times ten plus a running number, so 61012 is the second
    // property of class 6101. The same ids and types are repeated in destinations below, and both
    // places have to change together.
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(6101, "points", "FeatureType_PointSet",
                                          {seed::property(61011, "depth", "PropertyDataTypeProto_Float64"),
                                           seed::property(61012, "zone", "PropertyDataTypeProto_Int"),
                                           seed::property(61013, "facies", "PropertyDataTypeProto_String")}));
    classes.push_back(seed::feature_class(6102, "lines", "FeatureType_MultiLine", {}));
    // The trailing true marks a property whose values belong to the primitives, here one zone per
    // triangle, while height has one value per point.
    classes.push_back(seed::feature_class(6103, "surfaces", "FeatureType_Tin",
                                          {seed::property(61031, "height", "PropertyDataTypeProto_Float64"),
                                           seed::property(61032, "zone", "PropertyDataTypeProto_Int", true)}));
    classes.push_back(seed::feature_class(6104, "grids", "FeatureType_ElevationGrid",
                                          {seed::property(61041, "porosity", "PropertyDataTypeProto_Float64"),
                                           seed::property(61042, "zone", "PropertyDataTypeProto_Int")}));
    return seed::classes(std::move(classes));
}

// Maps column names to the class properties that receive them. It is a template because create and
// update transfers are different types that both have a properties map.
template <typename Transfer>
void destinations(Transfer& t, int class_id) {
    switch (class_id) {
    case 6101:
        t.properties["depth"] = {61011, PropertyType::Float64};
        t.properties["zone"] = {61012, PropertyType::Integer};
        t.properties["facies"] = {61013, PropertyType::String};
        break;
    case 6103:
        t.properties["height"] = {61031, PropertyType::Float64};
        t.properties["zone"] = {61032, PropertyType::Integer};
        break;
    case 6104:
        t.properties["porosity"] = {61041, PropertyType::Float64};
        t.properties["zone"] = {61042, PropertyType::Integer};
        break;
    // Class 6102 has no properties, so its transfer keeps an empty map.
    default: break;
    }
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Runs one representation through the upload and gives "ok" or the error text, so a test checks
// success and refusal with the same string comparison. The id of the new feature goes to created,
// which may be null when the caller has no use for it, as in the updates.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(const std::filesystem::path& dir, int rep, Sink sink, std::int64_t* created,
                                    std::string file = "readers.epc", bool as_voxet = false) {
    // Binding the options in front leaves a callable that takes only what the parser itself passes
    // on. The result of parse_uuid is dereferenced unchecked, which relies on uid giving a
    // well-formed text.
    const FormUploadParser<Family> reader("RESQML", std::bind_front(resqml::upload, resqml::ResqmlReadOptions{as_voxet, *tev_helper::parse_uuid(uid(rep))}));
    // Awaiting here, instead of handing the awaitable back, keeps reader and file alive in this
    // coroutine's frame until the upload has ended.
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created);
}

asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    // The name is left out because the stored feature is named by the create header, not by the
    // package.
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return resqml_describe::describe(c, false); });
}

// The expected side of the comparisons: the same file, representation and voxet choice as the
// upload, but read into a MemorySink without any server.
std::string in_memory(const std::filesystem::path& dir, int rep, const std::string& file = "readers.epc",
                      bool as_voxet = false) {
    resqml::ResqmlParser parser(resqml::ResqmlReadOptions{as_voxet, *tev_helper::parse_uuid(uid(rep))});
    auto g = tev_testing::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
    // A failed read becomes a text that no description starts with, so the comparison fails and
    // shows the reason.
    if (!g) return "read: " + g.error().message();
    return resqml_describe::describe(*g, false);
}

// Stores each case as a new feature, downloads it by its id and compares the text with the memory
// read. The TIN's id is kept from this first half, because the updates in the second half replace
// that very feature.
TEST(ResqmlUpload, EveryKindStoredAsReadIntoMemoryAndUpdated) {
    tev_testing::TempDir dir("resqml-upload");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    // The classes are part of the server's seed, so every class and property id used further down
    // has to be in resqml_classes before the server starts.
    test_server::TestServer server({.seed = "source", .seed_json = resqml_classes(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();

    struct Case {
        int rep;
        int class_id;
    };
    // A point set with text, integer and float columns under a turned CRS;
    // closed polylines; a TIN of two patches with a triangle column; 2-D
    // grids with node columns, and with a missing elevation.
    const std::vector<Case> cases{{1, 6101}, {5, 6102}, {7, 6103}, {9, 6104}, {14, 6104}};
    std::int64_t tin_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rep);
        CreateTemplate header;
        header.name = uid(c.rep);
        header.feature_class_id = c.class_id;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // The destinations are filled in before the upload runs, since the transfer is what tells
        // the columns where to go.
        destinations(transfer, c.class_id);
        // The client holds only the address of transfer, so transfer has to stay in place and
        // outlive the sink and the run.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        // This has to be an ASSERT: after a failed upload id would still be 0, and the download
        // below would ask for a feature that was not created.
        ASSERT_EQ(rt.run(upload<CreateFamily>(dir.path(), c.rep, sink, &id)), "ok");
        EXPECT_EQ(rt.run(download(**api, id)), in_memory(dir.path(), c.rep));
        if (c.class_id == 6103) tin_id = id;
    }

    // The TIN replaced by itself through the update entry, then by one the
    // reader refuses, which changes nothing.
    const auto lock = rt.run(lock_of(**api, tin_id));
    struct Update {
        int rep;
        std::string expected;
    };
    // Node numbers run on across the patches of a set. The three nodes of patch 1 here are 3..5,
    // so a triangle of that patch naming node 0, which belongs to patch 0, is refused.
    const std::vector<Update> updates{{7, "ok"}, {8, "Triangle 0 of patch 1 names node 0 outside 3..5"}};
    for (const auto& u : updates) {
        // The whole state of the server as text, taken before each round, so that a refused update
        // can be shown to leave no trace anywhere, not just in the TIN.
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        // A fresh transfer for each round, while the lock taken above serves both.
        auto transfer = update_transfer(**api, uh);
        destinations(transfer, 6103);
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        // No id is asked for: the update replaces the content behind tin_id, which stays the id to
        // download.
        EXPECT_EQ(rt.run(upload<UpdateFamily>(dir.path(), u.rep, sink, nullptr)), u.expected);
        if (u.expected != "ok") {
            EXPECT_EQ(server.dump().dump(), before);
        }
        // Representation 7 is expected in both rounds: the first stores it again, and the second
        // is refused and must leave it as it was.
        EXPECT_EQ(rt.run(download(**api, tin_id)), in_memory(dir.path(), 7));
    }
}

// IJK grids stored through both bindings equal their in-memory read: points
// bit for bit, flag words, split nodes, split faces and every column. K
// gaps and a cell mask, a split line with an L-shaped fault trace, dead
// nodes without coordinates, and a voxet; a grid with node and cell
// properties as its two parts, structured grids and voxets.
TEST(ResqmlUpload, IjkGridsStoredAsReadIntoMemoryThroughBothBindings) {
    tev_testing::TempDir dir("resqml-ijk-upload");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_IJK_SCRIPT, dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(6301, "sgrids", "FeatureType_SGrid",
                                          {seed::property(63011, "poro", "PropertyDataTypeProto_Float64", true),
                                           seed::property(63012, "zone", "PropertyDataTypeProto_Int", true)}));
    classes.push_back(seed::feature_class(6302, "voxets", "FeatureType_Voxet",
                                          {seed::property(63021, "fill", "PropertyDataTypeProto_Float64", true)}));
    // Grid 5 is stored once as a structured grid and once as a voxet, so two classes of different
    // type need the same pair of columns. The ids follow from the class: 6304 gives 63041 for
    // depth, on the nodes, and 63042 for facies, on the cells.
    const auto mixed = [&](int id, const char* type) {
        return seed::feature_class(id, "mixed", type,
                                   {seed::property(id * 10 + 1, "depth", "PropertyDataTypeProto_Float64"),
                                    seed::property(id * 10 + 2, "facies", "PropertyDataTypeProto_Int", true)});
    };
    classes.push_back(mixed(6303, "FeatureType_SGrid"));
    classes.push_back(mixed(6304, "FeatureType_Voxet"));
    test_server::TestServer server({.seed = "source", .seed_json = seed::classes(std::move(classes)), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // Takes the transfer as auto& so that the creates in the loop and the update at the end can
    // share it. The ids computed for the mixed classes have to match those that mixed puts into
    // the seed.
    const auto columns = [](auto& transfer, int class_id) {
        if (class_id == 6303 || class_id == 6304) {
            transfer.properties["depth"] = {class_id * 10 + 1, PropertyType::Float64};
            transfer.properties["facies"] = {class_id * 10 + 2, PropertyType::Integer};
        } else if (class_id == 6301) {
            transfer.properties["poro"] = {63011, PropertyType::Float64};
            transfer.properties["zone"] = {63012, PropertyType::Integer};
        } else {
            transfer.properties["fill"] = {63021, PropertyType::Float64};
        }
    };
    struct Case {
        int grid;
        int class_id;
    };
    // The pairs join a grid of the package to a class. Grids 2, 3 and 10 share class 6301, which
    // is what allows the update below to put grid 2 in the place of grid 3.
    const std::vector<Case> cases{{2, 6301}, {3, 6301}, {10, 6301}, {6, 6302}, {5, 6303}, {5, 6304}};
    std::int64_t split_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid);
        // The reading form follows from the class, so the kind that is read always fits the
        // feature type it is stored in. The same flag goes to the upload and to the memory read;
        // with different flags the two texts would describe different kinds.
        const bool voxet = c.class_id == 6302 || c.class_id == 6304;
        CreateTemplate header;
        header.name = uid(c.grid);
        header.feature_class_id = c.class_id;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        columns(transfer, c.class_id);
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload<CreateFamily>(dir.path(), c.grid, sink, &id, "ijk.epc", voxet)), "ok");
        const auto expected = in_memory(dir.path(), c.grid, "ijk.epc", voxet);
        // rfind with position 0 can match only at the very start, so this checks that the text
        // begins with "at ". A failed memory read begins with "read: " and is caught here with its
        // message, before it is compared with the download.
        EXPECT_NE(expected.rfind("at ", 0), std::string::npos) << expected;
        EXPECT_EQ(rt.run(download(**api, id)), expected);
        // Grid 3 is the one with split nodes, and its stored copy is replaced after the loop.
        if (c.grid == 3) split_id = id;
    }
    // The split grid replaced by the gapped one through the update binding.
    UpdateTemplate uh;
    // The lock is fetched for the stored feature itself and goes into the update header, which
    // carries no feature id in this test; it is the lock that leads the update to the feature.
    uh.lock = rt.run(lock_of(**api, split_id));
    uh.commit_id = 900;
    auto transfer = update_transfer(**api, uh);
    columns(transfer, 6301);
    auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
    EXPECT_EQ(rt.run(upload<UpdateFamily>(dir.path(), 2, sink, nullptr, "ijk.epc")), "ok");
    // The old id now has to give grid 2 in full. Split nodes or faces left over from grid 3 would
    // show up as extra text.
    EXPECT_EQ(rt.run(download(**api, split_id)), in_memory(dir.path(), 2, "ijk.epc"));
}

// Every point set, polyline set, triangulated set, 2-D grid and IJK grid of
// the real packages, read in place, is stored as it reads into memory, its columns
// included (each in a class made for its columns).
TEST(ResqmlUpload, RealPackagesStoredAsReadIntoMemory) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    // What the first pass over the packages has to remember for the second. The server is seeded
    // once, with classes made from the columns found, so all representations are read before it
    // starts and uploaded only afterwards.
    struct Read {
        std::string file;
        Uuid id;
        std::string expected;
        int class_id = 0;
        std::map<std::string, DestinationProperty> columns;
    };
    std::vector<Read> reads;
    auto classes = nlohmann::json::array();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Only the .epc packages are opened as stores; whatever else lies in the folder is passed
        // over.
        if (entry.path().extension() != ".epc") continue;
        const auto file = entry.path().filename().string();
        auto store = resqml::from_epc(dir, file);
        ASSERT_TRUE(store) << store.error().full();
        store->for_each([&](const Uuid& id, const resqml::StoredObject& stored) {
            const char* type = nullptr;
            switch (stored.object.kind) {
            case resqml::ResqmlKind::PointSetRepresentation: type = "FeatureType_PointSet"; break;
            case resqml::ResqmlKind::PolylineSetRepresentation: type = "FeatureType_MultiLine"; break;
            case resqml::ResqmlKind::TriangulatedSetRepresentation: type = "FeatureType_Tin"; break;
            case resqml::ResqmlKind::Grid2dRepresentation: type = "FeatureType_ElevationGrid"; break;
            case resqml::ResqmlKind::IjkGridRepresentation: type = "FeatureType_SGrid"; break;
            // Leaves the callback, not the test: an object of another kind is skipped and the walk
            // goes on with the next one.
            default: return;
            }
            resqml::ResqmlParser parser(resqml::ResqmlReadOptions{false, id});
            auto g = tev_testing::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
            // Inside this lambda a failed ASSERT returns from the lambda only. The test is marked
            // as failed, but the remaining objects are still read.
            ASSERT_TRUE(g) << file << ": " << g.error().full();
            // The class id is 6200 plus the number of reads so far, so the first representation
            // gets 6200 and the fourth 6203. It stays unique because a read is appended once for
            // every id handed out.
            Read r{file, id, resqml_describe::describe(*g, false), 6200 + static_cast<int>(reads.size()), {}};
            auto props = nlohmann::json::array();
            for (const auto& p : g->metadata.properties) {
                // The third column of class 6203 gets 62033. Ten columns reach 62040, just below
                // 62041, the first id of the next class, so ids stay distinct up to ten columns.
                // The running number is the size of the map, which relies on each column name
                // occurring once.
                const std::int64_t pid = r.class_id * 10 + static_cast<std::int64_t>(r.columns.size()) + 1;
                // Whatever is neither Float64 nor Integer is declared as a string property, so a
                // further column type would need its own case here.
                const char* proto = p.type() == PropertyType::Float64   ? "PropertyDataTypeProto_Float64"
                                    : p.type() == PropertyType::Integer ? "PropertyDataTypeProto_Int"
                                                                        : "PropertyDataTypeProto_String";
                // The alignment goes into the class as well, so a column on primitives gets a
                // property on primitives.
                props.push_back(test_server::seed::property(
                    pid, p.name(), proto, p.alignment == tev_geometry::MeshPropertyAlignment::Primitive));
                r.columns[p.name()] = {pid, p.type()};
            }
            classes.push_back(test_server::seed::feature_class(r.class_id, "real " + std::to_string(r.class_id), type,
                                                               std::move(props)));
            // Moved only after the class was built, since r.class_id is still needed for it.
            reads.push_back(std::move(r));
        });
    }
    // Keeps the test from passing on an empty folder or on packages whose objects were all
    // skipped.
    ASSERT_GE(reads.size(), 3U);
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(std::move(classes)),
                                    .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (const auto& r : reads) {
        SCOPED_TRACE(r.file + " " + tev_helper::to_string(r.id));
        CreateTemplate header;
        header.name = tev_helper::to_string(r.id);
        header.feature_class_id = r.class_id;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // The destinations collected in the first pass are the ones the class was seeded with, so
        // names, ids and types agree by construction.
        for (const auto& [name, destination] : r.columns) transfer.properties[name] = destination;
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        const FormUploadParser<CreateFamily> reader("RESQML", std::bind_front(resqml::upload, resqml::ResqmlReadOptions{false, r.id}));
        // The closure is a temporary that lives until the end of this statement. Its captures by
        // reference therefore stay valid for as long as rt.run drives the coroutine, which would
        // not hold if the awaitable were kept and run later.
        const auto stored = rt.run([&]() -> asio::awaitable<std::string> {
            // Calls the writers' entry directly instead of going through the harness. Parsing
            // gives a sender, finish closes the upload, and the reply carries the id of the new
            // feature. An error at either step is returned as the text, so the comparison below
            // fails and shows it.
            auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, r.file, std::move(sink));
            if (!sender) co_return sender.error().message();
            auto reply = co_await (*sender)->finish();
            if (!reply) co_return reply.error().message();
            co_return co_await download(**api, reply->description().id());
        }());
        EXPECT_EQ(stored, r.expected);
    }
}

// A column whose class property has another type is refused in the
// reader's words before anything is sent.
TEST(ResqmlUpload, AColumnOfAnotherTypeIsRefusedBeforeAnythingIsSent) {
    tev_testing::TempDir dir("resqml-upload-types");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    // Each property has another type than the column of the same name in the package: depth holds
    // floats there, zone integers and facies text.
    classes.push_back(seed::feature_class(6111, "points of other types", "FeatureType_PointSet",
                                          {seed::property(61111, "depth", "PropertyDataTypeProto_Int"),
                                           seed::property(61112, "zone", "PropertyDataTypeProto_Float64"),
                                           seed::property(61113, "facies", "PropertyDataTypeProto_Int")}));
    test_server::TestServer server({.seed = "source", .seed_json = seed::classes(std::move(classes)), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    struct Case {
        std::string column;
        DestinationProperty destination;
        std::string expected;
    };
    // The destinations agree with the class, so the only conflict is with the column in the file.
    // In the expected texts the first type is that of the column and the second that of the
    // destination.
    const std::vector<Case> cases = {
        {"depth", {61111, PropertyType::Integer}, "Invalid property type: Expected Float64 but got Integer"},
        {"zone", {61112, PropertyType::Float64}, "Invalid property type: Expected Integer but got Float (64-bit)"},
        {"facies", {61113, PropertyType::Integer}, "Invalid property type: Expected String but got Integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const auto before = server.dump().dump();
        CreateTemplate header;
        header.name = c.column;
        header.feature_class_id = 6111;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // A single column is mapped per case, so the refusal can only come from the one under
        // test.
        transfer.properties[c.column] = c.destination;
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        EXPECT_EQ(rt.run(upload<CreateFamily>(dir.path(), 1, sink, nullptr)), c.expected);
        // An equal dump shows that the refusal left nothing behind, not even an empty feature.
        EXPECT_EQ(server.dump().dump(), before);
    }
}

// Packages that declare counts no memory holds are refused through the
// create binding before the upload opens: the server holds nothing new.
// Beside them, packages of the same forms upload as they read into memory.
TEST(ResqmlUpload, DeclaredCountsAreRefusedBeforeAnythingIsSent) {
    tev_testing::TempDir dir("resqml-hostile-upload");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_PACKAGE_SCRIPT, "hostile-counts", dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(6401, "points", "FeatureType_PointSet", {}));
    classes.push_back(seed::feature_class(6402, "lines", "FeatureType_MultiLine", {}));
    classes.push_back(seed::feature_class(6403, "grids", "FeatureType_ElevationGrid", {}));
    classes.push_back(seed::feature_class(6404, "sgrids", "FeatureType_SGrid",
                                          {seed::property(64041, "fill", "PropertyDataTypeProto_Float64", true)}));
    classes.push_back(seed::feature_class(6405, "voxets", "FeatureType_Voxet",
                                          {seed::property(64051, "fill", "PropertyDataTypeProto_Float64", true)}));
    test_server::TestServer server({.seed = "source", .seed_json = seed::classes(std::move(classes)), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // The budget of a process limited to 1 GiB, as the memory road's rows
    // run, unless a row says otherwise.
    const std::string points = "e0000001-0000-4000-8000-000000000001";
    // One UUID per kind of representation. The grid's serves both forms, since as_voxet and the
    // class decide whether it is read as a structured grid or as a voxet.
    const std::string grid2d = "e0000002-0000-4000-8000-000000000002";
    const std::string ijk = "e0000003-0000-4000-8000-000000000003";
    const std::string lines = "e0000005-0000-4000-8000-000000000005";
    struct Case {
        std::string file;
        std::string uuid;
        int class_id;
        bool as_voxet;
        std::string expected;  // empty: stored as read into memory
        // The default is 1073741824 bytes. The row with 402653184 compressed values needs eight
        // bytes for each, 3221225472 in all, and is over it. The row with 100663296 values needs
        // 805306368 and would fit, which is why it sets its own limit of 134217728.
        std::uint64_t budget = std::uint64_t{1} << 30;
    };
    // The counts follow from the cells per axis in the file name. For 2000 cells a property has
    // 2000 * 2000 * 2000 = 8000000000 values, and the nodes number 2001 on each axis, so
    // 8012006001 flag words. A million cells give 1000001 * 1000001 = 1000002000001 pillars. With
    // 400 cells there are 401 * 401 * 401 = 64481201 nodes. The voxet rows are refused over values
    // or pillars, the structured grid rows over flag words or nodes.
    const std::vector<Case> cases = {
        {"constant_points.epc", points, 6401, false, "Point set " + points + " declares 1000000000000 points"},
        {"constant_points_10.epc", points, 6401, false, ""},
        {"constant_grid2d.epc", grid2d, 6403, false, "Grid2d " + grid2d + " declares 1000000000000 nodes"},
        {"huge_extent.epc", points, 6401, false, "declares 51539607552 elements of 8 bytes; the file stores 0 bytes"},
        {"ijk_2000.epc", ijk, 6405, true, "Property fill declares 8000000000 values"},
        {"ijk_2000.epc", ijk, 6404, false, "IJK grid " + ijk + " declares 8012006001 node flag words"},
        {"ijk_million.epc", ijk, 6405, true, "IJK grid " + ijk + " declares 1000002000001 pillars"},
        {"ijk_million.epc", ijk, 6404, false, "IJK grid " + ijk + " declares 1000003000003000001 node flag words"},
        {"ijk_10.epc", ijk, 6405, true, ""},
        {"ijk_10.epc", ijk, 6404, false, ""},
        {"lines_constant.epc", lines, 6402, false, "Polylines of patch 0 have 0 nodes, its points 4"},
        {"lines_unwritten.epc", lines, 6402, false, "declares 8589934592 elements of 4 bytes; the file stores 0 bytes"},
        {"lines_small.epc", lines, 6402, false, ""},
        // Compressed arrays count decoded; a lattice's nodes, flags and
        // columns together.
        {"deflated_points_2e25.epc", points, 6401, false,
         "declares 100663296 values stored compressed; they need 805306368 bytes", 134217728},
        {"deflated_points_2e27.epc", points, 6401, false,
         "declares 402653184 values stored compressed; they need 3221225472 bytes"},
        {"deflated_points_2e12.epc", points, 6401, false, "", 134217728},
        {"ijk_400.epc", ijk, 6404, false, "IJK grid " + ijk + " holds 64481201 nodes and 1 column", 600000000},
        {"ijk_600.epc", ijk, 6404, false, "IJK grid " + ijk + " holds 217081801 nodes and 1 column",
         std::uint64_t{4} << 30},
        {"ijk_20.epc", ijk, 6404, false, "", 600000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.as_voxet ? " as voxet" : ""));
        // The limit is state shared by the process, so it is set anew for every row; otherwise a
        // row would run under the limit of the one before. It holds for the upload and for the
        // memory read that follows.
        tev_helper::set_memory_budget_limit(c.budget);
        const auto before = server.dump().dump();
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = c.class_id;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // Only the two grid classes have a property, so the transfers of points, lines and 2-D
        // grids stay without destinations.
        if (c.class_id == 6404) transfer.properties["fill"] = {64041, PropertyType::Float64};
        if (c.class_id == 6405) transfer.properties["fill"] = {64051, PropertyType::Float64};
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        const resqml::ResqmlReadOptions options{c.as_voxet, *tev_helper::parse_uuid(c.uuid)};
        const FormUploadParser<CreateFamily> reader("RESQML", std::bind_front(resqml::upload, options));
        std::int64_t id = 0;
        const auto got = rt.run(upload_harness::run_upload<CreateFamily>(reader, dir.path(), c.file, std::move(sink), &id));
        // The small packages show that a refusal is due to the size and not to the form, as the
        // same kind of file with few elements has to be stored.
        if (c.expected.empty()) {
            ASSERT_EQ(got, "ok");
            resqml::ResqmlParser parser(options);
            auto g = tev_testing::run(parser.parse(dir.path(), c.file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().full();
            EXPECT_EQ(rt.run(download(**api, id)), resqml_describe::describe(*g, false));
        } else {
            // Looks for the expected text anywhere in the message, because several rows give only
            // the part that holds the counts.
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
            EXPECT_EQ(server.dump().dump(), before);
        }
    }
    // Clears the limit of the last row, which would otherwise stay in force for tests that run
    // later in this process.
    tev_helper::set_memory_budget_limit(std::nullopt);
}

// The packages of failed dependencies, URI-named and renamed array files,
// LZMA and cut streams and text that is not UTF-8 read alike on every road:
// the listing leaves out what fails (and lists what reads), the upload
// stores what the memory read gives or fails with its text, sending
// nothing.
TEST(ResqmlUpload, DependencyCasesReadAlikeInListingMemoryAndUpload) {
    tev_testing::TempDir dir("resqml-upload-dependencies");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, "dependencies", dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(6501, "points", "FeatureType_PointSet",
                                          {seed::property(65011, "codes", "PropertyDataTypeProto_Int"),
                                           seed::property(65012, "depth", "PropertyDataTypeProto_Float64"),
                                           seed::property(65013, "grains", "PropertyDataTypeProto_Int")}));
    test_server::TestServer server({.seed = "source", .seed_json = seed::classes(std::move(classes)), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // All the packages hold their point set under this UUID, so one set of options serves every
    // case.
    const auto points = *tev_helper::parse_uuid("d0000000-0000-4000-8000-0000000000d2");
    struct Case {
        std::string file;
        std::string listed;  // the listing's headers: names and columns
        bool reads;          // the memory read succeeds
    };
    // The two results are independent of each other. A file such as lost.epc is listed and still
    // fails to read, because its arrays are needed only for the read, while crs_bad.epc already
    // fails in what the listing looks at and appears in neither.
    const std::vector<Case> cases = {
        {"crs_good.epc", "points", true},
        {"crs_bad.epc", "", false},
        {"crs_absent.epc", "", false},
        {"crs_unknown.epc", "points", true},
        // The listing opens no array file: a failed proxy, an absent file
        // and a target outside the folder fail the read only.
        {"proxy_bad.epc", "points", false},
        {"lookup.epc", "points [codes depth]", true},
        {"space.epc", "points", true},
        {"renamed.epc", "points", true},
        {"lost.epc", "points", false},
        {"escape.epc", "points", false},
        {"dotdot.epc", "points", false},
        {"lzma.epc", "points", true},
        {"lzma_blanks.epc", "", false},
        {"lzma_cut.epc", "", false},
        {"deflate_cut.epc", "", false},
        {"bad_title.epc", "", false},
        {"bad_crs.epc", "", false},
        {"umlauts.epc", "Schöne Fläche", true},
        {"utf16.epc", "Schöne Fläche", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto headers = tev3_api::client_helper::read_feature_headers(
            tev3_api::client_helper::FileFormat::RESQML, tev3_api::client_helper::ApiFeatureType::PointSet, dir.path(),
            c.file);
        // The call has to succeed for every file, also where nothing is expected in the list: a
        // point set that can't be read is left out and does not turn the listing into an error.
        ASSERT_TRUE(headers) << headers.error().full();
        std::vector<std::string> listed;
        for (const auto& h : *headers) {
            std::vector<std::string> columns;
            for (const auto& p : h.properties) columns.push_back(p.name);
            // Without columns the name stands alone, as in "points"; with them it becomes "points
            // [codes depth]".
            listed.push_back(columns.empty() ? h.name : fmt::format("{} [{}]", h.name, fmt::join(columns, " ")));
        }
        // An empty list joins to an empty string, which is what the rows with no listed name
        // expect.
        EXPECT_EQ(fmt::format("{}", fmt::join(listed, ", ")), c.listed);

        resqml::ResqmlParser parser(resqml::ResqmlReadOptions{false, points});
        auto g = tev_testing::run(parser.parse(dir.path(), c.file, tev_parsers::MemorySink{}));
        // Checks the outcome against the table first, so that the branch below, which follows g,
        // can't settle on the wrong expectation.
        ASSERT_EQ(g.has_value(), c.reads) << (g ? std::string("read") : g.error().full());
        const auto before = server.dump().dump();
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = 6501;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // All three destinations are set for every file, also for those listed without columns, so
        // a destination that no column uses must not stop an upload.
        transfer.properties["codes"] = {65011, PropertyType::Integer};
        transfer.properties["depth"] = {65012, PropertyType::Float64};
        transfer.properties["grains"] = {65013, PropertyType::Integer};
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        const FormUploadParser<CreateFamily> reader("RESQML", std::bind_front(resqml::upload, resqml::ResqmlReadOptions{false, points}));
        std::int64_t id = 0;
        const auto got = rt.run(upload_harness::run_upload<CreateFamily>(reader, dir.path(), c.file, std::move(sink), &id));
        if (g) {
            ASSERT_EQ(got, "ok");
            EXPECT_EQ(rt.run(download(**api, id)), resqml_describe::describe(*g, false));
        } else {
            // The texts have to be equal in full, so an upload that adds to or rewords the
            // reader's error fails here.
            EXPECT_EQ(got, g.error().message());
            EXPECT_EQ(server.dump().dump(), before);
        }
    }
}

} // namespace tev_network::sending_geometry::resqml_upload_test
