// The GOCAD writer over the streamed download: every seed feature of the
// test storage server (every kind, collections, profiles, malformed
// streams) written while it downloads gives the same files, byte for byte,
// as the in-memory writer gives for the same feature downloaded first; a
// malformed or cut stream is always an error.

#include "tev_network/writer_downloads/gocad.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server/seed.hpp"

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "test_server/session.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"

namespace {

using test_server::client::Runtime;

namespace fs = std::filesystem;
using nlohmann::json;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;


// Runs the seed script into its own directory and keeps its two results: the data a server is
// started with, and one row per feature with its id, its name and the error a read should give,
// null for a good one. The directory is a member because the script needs it before the
// constructor's body starts.
struct Seeds {
    TempDir dir{"gocad-seeds"};
    json seed;
    json expected;
    Seeds() {
        auto written = test_server::seed::run_seed_script(SEEDS_SCRIPT, dir.path());
        seed = std::move(written.seed);
        expected = std::move(written.expected);
    }
};
// A local static, so the script runs once, on the first call, and the suite's server and its tests
// see the same features and ids.
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// What one write left: every file with its bytes, or the error's root text.
struct Written {
    // Sorted by name, so two writes compare equal whatever order the directory lists its files in.
    std::map<std::string, std::string> files;
    // The root text alone is what the tests compare between two writes, while full_error is for
    // messages and for matching an expected error.
    std::string error;
    std::string full_error;
};

// Closes the writer if there is one, then lists the directory. The order matters, as bytes still
// buffered would be absent from files read before the close. The listing is made after a failure
// too, so whatever a failed write leaves behind is seen.
Written collect(const fs::path& dir, tev_helper::Result<FileWriter> result) {
    Written w;
    if (!result) {
        w.error = result.error().root();
        w.full_error = result.error().full();
    } else if (auto closed = result->close_files(); !closed) {
        w.error = closed.error().root();
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        w.files[e.path().filename().string()] = tev_testing::read_file(e.path());
    }
    return w;
}

// Both ways start from the same kind of download. The streamed one hands it to the writer as it
// is, and the other one first collects it in memory. api and dir are references, so the caller has
// to keep them alive until the coroutine is done.
asio::awaitable<tev_helper::Result<FileWriter>> write_to(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir,
                                                         bool separate, bool streamed) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    // A download that can't be opened becomes the result of the write, so tests see it in the same
    // place as a writer's own error.
    if (!dl) co_return std::unexpected(std::move(dl.error()));
    if (streamed) {
        // Takes the same two options as the in-memory writer below. They have to stay equal, or
        // the files would differ for a reason that has nothing to do with streaming.
        co_return co_await tev_writers::gocad::make_download_writer(true, separate)
            .write_boxed(FileWriter(dir), std::move(*dl));
    }
    // A malformed stream fails here on the in-memory path, before a writer exists.
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()));
    co_return co_await tev_writers::gocad::make_writer(true, separate).write_boxed(FileWriter(dir), std::move(*g));
}

asio::awaitable<Written> write(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir, bool separate,
                               bool streamed) {
    // The write is awaited before collect is entered, so the directory is listed only once the
    // write is over.
    co_return collect(dir, co_await write_to(api, id, dir, separate, streamed));
}

class GocadStreamed : public ::testing::Test {
protected:
    // One server and one client session serve the whole suite. They are made here and not as a
    // static object, so nothing starts before the tests run, and the seeds are built at this point
    // if no one has asked for them yet.
    static void SetUpTestSuite() {
        session_ = new test_server::client::Session({.seed = "source", .seed_json = seeds().seed, .tls = true});
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    static test_server::client::Session* session_;
};
test_server::client::Session* GocadStreamed::session_ = nullptr;

// Each good feature is downloaded twice for each file layout, and the two results must agree in
// error and in every file. A feature that GOCAD can't take isn't skipped: it passes if both ways
// refuse it with the same root text.
TEST_F(GocadStreamed, SameBytesAsFromMemory) {
    int written = 0;
    for (const auto& f : seeds().expected) {
        // Rows with an expected error belong to the test below.
        if (!f.at("error").is_null()) continue;
        for (const bool separate : {false, true}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + (separate ? " separate" : " one file"));
            const auto id = f.at("id").get<std::int64_t>();
            // Two directories, as both writes use the same file names.
            TempDir memory_dir, streamed_dir;
            const Written memory = session_->rt().run(write(session_->api(), id, memory_dir.path(), separate, false));
            const Written streamed = session_->rt().run(write(session_->api(), id, streamed_dir.path(), separate, true));
            EXPECT_EQ(streamed.error, memory.error);
            EXPECT_EQ(streamed.files, memory.files);
            // Counts writes that gave files, so a feature can count twice, once per layout.
            // Without this count the test would pass even if every write were refused alike.
            if (memory.error.empty() && !memory.files.empty()) ++written;
        }
    }
    // Most seeds carry only numeric columns: they write.
    EXPECT_GE(written, 10);
}

TEST_F(GocadStreamed, MalformedStreamsAreErrors) {
    int rows = 0;
    for (const auto& f : seeds().expected) {
        if (f.at("error").is_null()) continue;
        ++rows;
        SCOPED_TRACE(f.at("name").get<std::string>());
        TempDir dir;
        // Only the streamed way is tried, since it is the one that may have files open when the
        // stream breaks.
        const Written r = session_->rt().run(write(session_->api(), f.at("id").get<std::int64_t>(), dir.path(), false, true));
        ASSERT_FALSE(r.error.empty());
        // Matched against the full text, which includes the context around the root.
        EXPECT_TRUE(test_server::seed::names_expected_error(f, r.full_error)) << r.full_error;
        // A stream that breaks off after the files exist takes them with it.
        const auto left = tev_testing::files_in(dir.path());
        EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
    }
    // Guards against a seed set that has lost its malformed streams, for which the loop would pass
    // without testing anything.
    EXPECT_GE(rows, 30);
}

// ---- A grid of many messages, through a server and back ----

template <tev_geometry::PropertyType T>
tev_geometry::Property grid_column(std::string name, std::size_t n,
                                   const std::function<std::optional<tev_geometry::ElementOf<T>>(std::size_t)>& f) {
    // Builds a column of n rows from f, where an empty optional is a missing row. T must be named
    // in the call, because it can't be deduced from the type of f.
    auto raw = tev_geometry::RawProperty::new_empty(T, name);
    // EXPECT and not ASSERT, as gtest's fatal asserts need a function that returns void.
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<T>(f(i))));
    return tev_geometry::Property::vertex(std::move(raw));
}

// An SGrid of several thousand nodes with every staged column type, split
// nodes and faces of more than one entry line.
tev_geometry::BufferedSGrid big_sgrid() {
    using tev_geometry::PropertyType;
    // 30 * 20 * 10 = 6000 nodes, and 29 * 19 * 9 = 4959 cells between them.
    const std::int64_t nu = 30, nv = 20, nw = 10;
    const std::size_t n = static_cast<std::size_t>(nu * nv * nw);
    std::vector<tev_geometry::Point> points;
    // Takes the index apart with u fastest: i % 30, then (i / 30) % 20, then i / 600, where 600 =
    // 30 * 20 is one layer. Node 631 is u = 1, v = 1, w = 1.
    for (std::size_t i = 0; i < n; ++i) {
        // Doubles near 5.6 million are about 0.93e-9 apart, so the term of 1e-9 per node changes
        // the last bits of x. A coordinate printed with too few digits would fail.
        points.push_back({5612345.678901234 + static_cast<double>(i % 30) * 12.5 + 1e-9 * static_cast<double>(i),
                          7345678.123456789 + static_cast<double>((i / 30) % 20) * 12.5,
                          -0.25 - static_cast<double>(i / 600)});
    }
    tev_geometry::CommonData m;
    m.name = "big grid";
    m.properties = {
        grid_column<PropertyType::Float64>("perm", n, [](std::size_t i) -> std::optional<double> {
            // The test for a missing row comes first, so row 0, a multiple of both 97 and 89, is
            // missing. Row 89 holds a real -99999, which must not come back as missing.
            if (i % 97 == 0) return std::nullopt;
            if (i % 89 == 0) return -99999.0;
            return 1.0 / static_cast<double>(i + 1);
        }),
        grid_column<PropertyType::Float32>("amp", n, [](std::size_t i) -> std::optional<float> {
            // The same pattern for floats: row 83 is missing, row 79 is a real -9999, and the
            // other rows are sevenths, most of which a float has to round.
            if (i % 83 == 0) return std::nullopt;
            return i % 79 == 0 ? -9999.0F : static_cast<float>(i) / 7.0F;
        }),
        grid_column<PropertyType::Integer>("zone", n, [](std::size_t i) -> std::optional<std::int64_t> {
            if (i % 71 == 0) return std::nullopt;
            // All values lie between 2^53 and 2^54, where a double holds only even integers. The
            // odd rows are odd numbers, for example 9007199255740995 in row 1, and would not
            // survive a double.
            return (std::int64_t{1} << 53) + static_cast<std::int64_t>(i) * 1000003;
        }),
        grid_column<PropertyType::Bool>("active", n, [](std::size_t i) -> std::optional<bool> {
            // Gives all three states: row 1 is false, row 3 is true, and row 39 is missing
            // although it is a multiple of 3.
            if (i % 13 == 0) return std::nullopt;
            return i % 3 == 0;
        }),
        grid_column<PropertyType::Timestamp>("measured", n, [](std::size_t i) -> std::optional<tev_geometry::Timestamp> {
            if (i % 17 == 0) return std::nullopt;
            // Each row goes back a day and 123 milliseconds, so the part below a second changes
            // from row to row, and a format that kept whole seconds would fail.
            return tev_geometry::timestamp_from_millis(1'700'000'000'000 - static_cast<std::int64_t>(i) * 86'400'123);
        })};
    tev_geometry::BufferedSplitNodes splits;
    // Vertex 631 goes in before vertex 5. The list is compared by position after the round trip,
    // so this order has to last through the file, the server and the download.
    splits.push({631, {5612400.5, 7345690.25, -1.5}, {true, false, false, true, false, false, false, true}});
    splits.push({5, {5612345.5, 7345678.5, 0}, {false, true, false, false, false, false, false, false}});
    std::vector<tev_geometry::BufferedSplitFace> faces;
    for (const bool sided : {true, false}) {
        auto f = tev_geometry::BufferedSplitFace::with_capacity(sided, sided ? "sided fault" : "plain", 12);
        // The cells are c * 41, up to 451, or 454 with the offset of 3, all below the 4959 cells
        // of the grid. c % 6 goes through the values 0 to 5 twice, and the offset keeps the two
        // faces from sharing a cell list.
        for (std::uint64_t c = 0; c < 12; ++c) {
            f.cell_indices.push(c * 41 + (sided ? 0 : 3));
            f.cell_orientations.push(static_cast<tev_geometry::SplitFaceDirection>(c % 6));
        }
        faces.push_back(std::move(f));
    }
    auto g = tev_geometry::BufferedSGrid::create(m, {{0, 0, 0}, {nu, nv, nw}}, points, std::nullopt, false, splits,
                                                 faces, tev_geometry::GridPropertyAlignment::Point);
    EXPECT_TRUE(g) << g.error().full();
    // Moved out of the Result, which spares a copy of the points and columns.
    return std::move(*g);
}

// The class the upload goes into. Its id and the five property ids are repeated in upload_staged
// and have to match there, as do the names of the columns in big_sgrid.
nlohmann::json grid_class_seed() {
    auto prop = [](int id, const char* name, const char* type) {
        return json{{"id", id}, {"name", name}, {"type", type}, {"dimension", 1},
                    {"kind", "FeaturePropertyKindProto_Vertex"}};
    };
    // The extra braces matter: nlohmann::json makes an object of a list of pairs that start with a
    // string, and an array of other lists. The class is thus one object inside an array.
    return {{"featureClasses",
             {{{"id", 9001},
               {"name", "grids"},
               {"type", "FeatureType_SGrid"},
               {"ownerId", 1},
               {"srsId", 1},
               {"coordinatesystem", 1},
               {"feature_property_descriptions",
                {prop(90011, "perm", "PropertyDataTypeProto_Float64"), prop(90012, "amp", "PropertyDataTypeProto_Float32"),
                 prop(90013, "zone", "PropertyDataTypeProto_Int"), prop(90014, "active", "PropertyDataTypeProto_Bool"),
                 prop(90015, "measured", "PropertyDataTypeProto_Timestamp")}}}}}};
}

// Reads the staged files with the GOCAD reader, sends them to the server as a new feature and
// gives back that feature's id. Errors of the reading and of the final reply both come back as the
// Result.
asio::awaitable<tev_helper::Result<std::int64_t>> upload_staged(tev3_api::TevApi& api, const fs::path& dir,
                                                               const std::string& file) {
    namespace sg = tev_network::sending_geometry;
    using tev_geometry::PropertyType;
    sg::CreateTemplate header;
    header.name = "big grid";
    header.feature_class_id = 9001;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    // Maps a column's name in the file to the property's id in the class and to its type. The
    // types are those of big_sgrid, so nothing is converted on the way up.
    transfer.properties["perm"] = {90011, PropertyType::Float64};
    transfer.properties["amp"] = {90012, PropertyType::Float32};
    transfer.properties["zone"] = {90013, PropertyType::Integer};
    transfer.properties["active"] = {90014, PropertyType::Bool};
    transfer.properties["measured"] = {90015, PropertyType::Timestamp};
    // The target keeps a pointer to the transfer, so the transfer must outlive it. Both are locals
    // of this coroutine, which lasts until finish has replied.
    sg::TransferTarget<sg::CreateFamily> target(&transfer);
    auto read = co_await tev_parsers::gocad::upload(tev_parsers::gocad::GocadReadOptions{}, target, dir, file);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The reply to finish is what has the new id, so there is none to return before the upload is
    // complete.
    auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->description().id();
}

// A plaintext client of `server`.
std::shared_ptr<tev_helper::Result<tev3_api::TevApi>> connect_plain(Runtime& rt, const test_server::TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = server.host();
    o.port = server.port();
    o.plaintext = true;
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    // A channel that fails to open is put in the same Result as a refused login, so a caller
    // checks *api once and then uses **api as the client.
    if (!ch) return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::unexpected(std::move(ch.error())));
    // The lambda captures nothing and takes what it needs as parameters by value. Those are kept
    // in the coroutine's frame, so they last as long as it runs.
    return rt.run([](std::shared_ptr<tev3_api::common::RuntimeHolder> h, std::shared_ptr<tev_grpc::Channel> c)
                      -> asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>> {
        co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(
            co_await tev3_api::TevApi::connect(std::move(h), std::move(c), "tester", "secret", false));
    }(rt.holder(), *ch));
}

// A 2 x 2 x 1 grid whose one column holds text, as the server stores it.
nlohmann::json text_column_seed() {
    // The header, both buffers and the footer of the stream carry this one id.
    const std::string id = "AAAAAAAAVhcAAAAAAAAAAQ==";
    auto prop = [](int number, const char* name, const char* type) {
        return json{{"id", number}, {"name", name}, {"type", type}, {"dimension", 1},
                    {"kind", "FeaturePropertyKindProto_Vertex"}};
    };
    // Bounds and lengths are strings, the form protobuf's JSON uses for 64-bit integers. The upper
    // bound 2, 2, 1 over a lower bound of zero gives four nodes, which fixes the number of points
    // and of strings below.
    json header{{"name", "with text"},
                {"featureType", "FeatureType_SGrid"},
                {"id", id},
                {"origin", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                {"properties",
                 {{{"name", "facies"}, {"tpe", "PropertyDataTypeProto_String"}, {"kind", "FeaturePropertyKindProto_Vertex"}}}},
                {"gridExtras",
                 {{"bounds", {{"lower", {{"u", "0"}, {"v", "0"}, {"w", "0"}}}, {"upper", {{"u", "2"}, {"v", "2"}, {"w", "1"}}}}},
                  {"orientation", {{"du", {{"x", 1.0}}}, {"dv", {{"y", 1.0}}}, {"dw", {{"z", 1.0}}}}},
                  {"hasElevation", false},
                  {"nodeFlagsEsize", "0"},
                  {"sgridPropAlignment", "PropertyAlignment_PointAligned"}}}};
    json points = json::array();
    // i / 2 is an integer division, so the points are (0, 0), (1, 0), (0, 1) and (1, 1), with x
    // fastest.
    for (int i = 0; i < 4; ++i) points.push_back({{"x", 1.0 * (i % 2)}, {"y", 1.0 * (i / 2)}, {"z", -1.0}});
    const std::string none = "AA==";  // four entries, none missing
    // The messages stand in the order they are sent: the header first, since it describes the
    // column, then the points, the column's values and the footer.
    json stream = json::array(
        {{{"header", header}},
         {{"pointBuffer", {{"points", points}, {"id", id}}}},
         {{"propertyBuffer",
           {{"propertyNumber", 0},
            {"id", id},
            {"stringBuffer", {{"strings", {"sand", "clay", "sand", "silt"}}, {"missingLength", "4"}, {"missing", none}}}}}},
         {{"footer", {{"id", id}}}}});
    // The feature is stored ready-made with id 9201, which the test asks for, so no upload of text
    // is needed.
    return {{"featureClasses",
             {{{"id", 9002},
               {"name", "grids with text"},
               {"type", "FeatureType_SGrid"},
               {"ownerId", 1},
               {"srsId", 1},
               {"coordinatesystem", 1},
               {"feature_property_descriptions",
                {prop(90021, "facies", "PropertyDataTypeProto_String")}},
               {"features", {{{"id", 9201}, {"name", "with text"}, {"geometryStream", stream}}}}}}}};
}

// A text column has no staged form. Both writers refuse it with the
// writer's text and the column named, before the entry opens the main
// file: neither leaves a file behind.
TEST(GocadStreamedSGrid, TextColumnRefusedBeforeAnyFile) {
    test_server::TestServer server({.seed = "source", .seed_json = text_column_seed()});
    Runtime rt;
    auto api = connect_plain(rt, server);
    ASSERT_TRUE(*api) << (*api).error().full();
    // The whole text is compared, not a part of it, so both ways must name the same column and the
    // same type.
    const std::string refusal = "Gocad SGrid does not support Non-numeric found: property 'facies' of type String";
    // The refusal must not depend on the layout, whether the columns get files of their own or
    // share one.
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "files of their own" : "one file");
        TempDir streamed_dir, memory_dir;
        const Written streamed = rt.run(write(**api, 9201, streamed_dir.path(), separate, true));
        EXPECT_EQ(streamed.error, refusal) << streamed.full_error;
        EXPECT_TRUE(streamed.files.empty());
        const Written memory = rt.run(write(**api, 9201, memory_dir.path(), separate, false));
        EXPECT_EQ(memory.error, refusal) << memory.full_error;
        EXPECT_TRUE(memory.files.empty());
    }
}

// The staged files of a grid go up through the GOCAD reader and come down
// again, message by message, into the same files: streamed and from
// memory give the same bytes, and the reader gets every value back bit for
// bit, the column types (Bool, Timestamp, Float32) included.
TEST(GocadStreamedSGrid, StagedFilesSurviveTheServerBitForBit) {
    test_server::TestServer server({.seed = "source", .seed_json = grid_class_seed()});
    Runtime rt;
    auto api = connect_plain(rt, server);
    ASSERT_TRUE(*api) << (*api).error().full();

    const auto source = big_sgrid();
    TempDir staged;
    // The geometry and the path are parameters by value, so the coroutine owns them. The lambda is
    // needed to await the write and collect its files in one run.
    const Written first = rt.run([](tev_geometry::BufferedGeometry g, fs::path dir) -> asio::awaitable<Written> {
        co_return collect(dir, co_await tev_writers::gocad::make_writer(false, false).write_boxed(FileWriter(dir), std::move(g)));
    }(tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SGrid>(source), staged.path()));
    ASSERT_EQ(first.error, "");
    std::string main_file;
    // Finds the main file by its extension, which leaves open how the writer spells "big grid" as
    // a file name. The name is used again below, for the upload and for the files that come down.
    for (const auto& [name, bytes] : first.files) {
        if (name.ends_with(".sg")) main_file = name;
    }
    ASSERT_FALSE(main_file.empty());
    auto id = rt.run(upload_staged(**api, staged.path(), main_file));
    ASSERT_TRUE(id) << id.error().full();

    TempDir memory_dir, streamed_dir;
    // Both writes load the feature just uploaded, so a difference between them can only come from
    // the way it is written.
    const Written memory = rt.run(write(**api, *id, memory_dir.path(), false, false));
    const Written streamed = rt.run(write(**api, *id, streamed_dir.path(), false, true));
    ASSERT_EQ(streamed.error, "") << streamed.full_error;
    EXPECT_EQ(streamed.error, memory.error);
    // A plain == inside EXPECT_TRUE, so a failure doesn't print whole binary files.
    EXPECT_TRUE(streamed.files == memory.files);
    // The companion files hold the bytes of the first staging.
    for (const auto& [name, bytes] : streamed.files) {
        // Only names that end in "@@" are held against the first staging. The main file is
        // compared just between the two downloads, above.
        if (!name.ends_with("@@")) continue;
        const std::string before = tev_testing::read_file(staged.path() / name);
        // The form with both ends stops at the end of the shorter range, so files of different
        // length are fine here. If one is the start of the other, the reported offset is the
        // length of the shorter one.
        const auto diff = std::mismatch(bytes.begin(), bytes.end(), before.begin(), before.end());
        EXPECT_TRUE(bytes == before) << name << ": " << bytes.size() << " bytes against " << before.size()
                                     << ", first difference at byte " << (diff.first - bytes.begin());
    }

    // The list of declared types is empty, so Bool, Timestamp and Float32 have to be recognised
    // from the property headers.
    tev_parsers::gocad::SGridRequest request{streamed_dir.path(), main_file, std::nullopt, std::nullopt, {},
                                             std::nullopt};
    tev_parsers::gocad::MemoryGridSink sink;
    // The sink is passed by reference because it is only needed while reading. take moves the
    // geometry out of the reader's result before the coroutine ends.
    auto got = rt.run([](tev_parsers::gocad::SGridRequest r, tev_parsers::gocad::MemoryGridSink& s)
                          -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
        auto out = co_await tev_parsers::gocad::read_sgrid(r, s);
        if (!out) co_return std::unexpected(std::move(out.error()));
        co_return out->take();
    }(request, sink));
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->parts.size(), 1U);
    const auto* s = got->parts[0].get_if<tev_geometry::GeometryKind::SGrid>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->points.size(), source.points.size());
    for (std::size_t i = 0; i < source.points.size(); ++i) {
        // x is the coordinate with the step of 1e-9 per node, so a lost last bit would show here
        // first.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s->points[i].x), std::bit_cast<std::uint64_t>(source.points[i].x)) << i;
    }
    ASSERT_EQ(s->metadata.properties.size(), source.metadata.properties.size());
    for (std::size_t k = 0; k < source.metadata.properties.size(); ++k) {
        const auto& want = source.metadata.properties[k];
        const auto& have = s->metadata.properties[k];
        SCOPED_TRACE(want.name());
        // Type and length are asserted before the rows, so a widened column is reported as such
        // and value_at isn't asked for a row that isn't there.
        ASSERT_EQ(have.type(), want.type());
        ASSERT_EQ(have.len(), want.len());
        for (std::size_t i = 0; i < want.len(); ++i) {
            // PropertyValue equality is value equality; floats here carry
            // no NaN and no negative zero, so it is bit equality.
            ASSERT_EQ(tev_geometry::value_at(have, i), tev_geometry::value_at(want, i)) << "row " << i;
        }
    }
    ASSERT_EQ(s->split_nodes.vec.size(), source.split_nodes.vec.size());
    for (std::size_t i = 0; i < source.split_nodes.vec.size(); ++i) {
        EXPECT_EQ(s->split_nodes.vec[i], source.split_nodes.vec[i]) << i;
    }
    ASSERT_EQ(s->split_faces.size(), 2U);
}

// The split faces' spool is scratch of the write on the output's disk: its
// records, nine bytes a cell, count against the write's output room as they
// are written. The streamed write meters the bytes of the files the
// in-memory write gives and the spool besides; a room one byte short of
// that is refused, and the write leaves nothing behind.
TEST(GocadStreamedSGrid, TheFaceSpoolCountsAgainstTheOutputRoom) {
    test_server::TestServer server({.seed = "source", .seed_json = grid_class_seed()});
    Runtime rt;
    auto api = connect_plain(rt, server);
    ASSERT_TRUE(*api) << (*api).error().full();
    TempDir staged;
    const Written first = rt.run([](tev_geometry::BufferedGeometry g, fs::path dir) -> asio::awaitable<Written> {
        co_return collect(dir, co_await tev_writers::gocad::make_writer(false, false).write_boxed(FileWriter(dir), std::move(g)));
    }(tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SGrid>(big_sgrid()), staged.path()));
    ASSERT_EQ(first.error, "");
    std::string main_file;
    for (const auto& [name, bytes] : first.files) {
        if (name.ends_with(".sg")) main_file = name;
    }
    auto id = rt.run(upload_staged(**api, staged.path(), main_file));
    ASSERT_TRUE(id) << id.error().full();

    // The bytes one write meters within `room`, and its error ("" for none).
    const auto metered = [&](bool streamed, std::uint64_t room) {
        TempDir dir;
        FileWriter files(dir.path());
        const auto meter = std::make_shared<tev_writers::file_writer::OutputMeter>("big grid", room);
        // The ledger is fetched before files is moved into the coroutine. It is needed once more
        // after the write, to remove what a failed one left.
        const auto ledger = files.ledger();
        ledger->set_meter(meter);
        const std::string error = rt.run([](tev3_api::TevApi& api, std::int64_t id, FileWriter files,
                                            bool streamed) -> asio::awaitable<std::string> {
            auto dl = co_await test_server::client::open_narrow_download(api, id);
            if (!dl) co_return dl.error().full();
            // Starts as a failure because a Result must hold something. Both branches below
            // replace it.
            tev_helper::Result<FileWriter> done = tev_helper::fail("not written");
            if (streamed) {
                done = co_await tev_writers::gocad::make_download_writer(true, false).write_boxed(std::move(files),
                                                                                                  std::move(*dl));
            } else {
                auto g = co_await (*dl)->into_buffered_geometry();
                if (!g) co_return g.error().full();
                done = co_await tev_writers::gocad::make_writer(true, false).write_boxed(std::move(files), std::move(*g));
            }
            if (done) {
                // A failed close counts as a failed write, so its files are removed as well.
                if (auto closed = done->close_files(); !closed) co_return closed.error().full();
            }
            co_return done ? std::string() : done.error().full();
        }(**api, *id, std::move(files), streamed));
        // A failed write's files go as its caller takes them away: by the
        // ledger, which names the spool's scratch path too.
        if (!error.empty()) ledger->remove_since(0, "tev_writers::gocad");
        const bool empty = fs::is_empty(dir.path());
        return std::tuple{meter->used(), error, empty};
    };
    // 2^40 bytes, far more than this grid needs, so the first two runs measure the output without
    // meeting the limit.
    constexpr std::uint64_t kRoom = std::uint64_t{1} << 40;
    // The in-memory write gives the baseline: the bytes of the files alone, without a spool.
    const auto [memory, memory_error, memory_empty] = metered(false, kRoom);
    ASSERT_EQ(memory_error, "");
    const auto [streamed, streamed_error, streamed_empty] = metered(true, kRoom);
    ASSERT_EQ(streamed_error, "");
    // Two faces of twelve cells each.
    EXPECT_EQ(streamed, memory + 2 * 12 * 9);
    // The room is one byte less than the same write has just used, which tests the limit at its
    // edge. The message must name that room.
    const auto [short_used, short_error, short_empty] = metered(true, streamed - 1);
    EXPECT_NE(short_error.find(fmt::format("big grid: more than {} bytes would be written", streamed - 1)),
              std::string::npos)
        << short_error;
    EXPECT_TRUE(short_empty);
}

// The check the copy makes on the downloaded part's columns before it
// touches the destination.
TEST(GocadStreamedSGrid, StagingCheckOnDownloadedColumns) {
    using tev_geometry::PropertyType;
    using Info = tev_network::receiving_geometry::PropertyColumnInfo;
    // An empty error stands for columns that are accepted.
    struct Case {
        std::vector<Info> columns;
        std::string error;
    };
    // The second case shows that a good column ahead of a bad one doesn't hide it. The third has
    // two bad columns, and the error names the first in column order.
    const std::vector<Case> cases = {
        {{{"perm", PropertyType::Float64}, {"amp", PropertyType::Float32}, {"zone", PropertyType::Integer},
          {"active", PropertyType::Bool}, {"measured", PropertyType::Timestamp}},
         ""},
        {{{"perm", PropertyType::Float64}, {"facies", PropertyType::String}}, "Property 'facies' of type String cannot be staged exactly"},
        {{{"picks", PropertyType::VecFloat32}, {"facies", PropertyType::String}},
         "Property 'picks' of type List of Float (32-bit) cannot be staged exactly"},
    };
    for (const auto& c : cases) {
        auto r = tev_writers::gocad::check_staging(c.columns);
        // Success becomes an empty string, so one comparison covers accepted and refused columns
        // alike.
        EXPECT_EQ(r ? std::string() : r.error().root(), c.error);
    }
}

} // namespace
