// The CSV writer fed by the download: a catalogue and a surface streamed
// into the test storage server by their readers, downloaded and written
// while they arrive, give the same bytes as the downloaded feature written
// from memory; a column another reader took is an error, not short rows.
// Features whose streams run far ahead of each other, or carry streams the
// table never shows, finish too (the test's time limit stops a hang).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/temp_dir.hpp"
#include "../../tests/catalogue_upload.hpp"
#include "tev_network/writer_downloads/csv.hpp"

namespace tev_writers::csv {
namespace {

using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
namespace sg = tev_network::sending_geometry;

using tev_writers::testing::kElevationClass;
using tev_writers::testing::kEventClass;
using tev_writers::testing::kTinClass;

// The feature written while it downloads, or assembled first.
asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out,
                                                bool streamed) {
    // Failures come back as text instead of asserting inside the coroutine, so the tests can
    // compare the result with "ok" or with an expected message.
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().full();
    // Starts out as a failure because either branch below assigns it; the placeholder text is
    // replaced before the check that follows.
    tev_helper::Result<FileWriter> files = tev_helper::fail("none");
    if (streamed) {
        files = co_await write_download(FileWriter(out), **dl);
    } else {
        // The in-memory path waits for the complete geometry, then moves it into the writer. Its
        // output serves the tests as the reference for the streamed path.
        auto g = co_await (*dl)->into_buffered_geometry();
        if (!g) co_return g.error().full();
        files = co_await write_file(FileWriter(out), std::move(*g));
    }
    if (!files) co_return files.error().full();
    // A write that succeeded must also have closed its files, so a descriptor still held counts as
    // a failure of its own.
    if (files->open_count() != 0) co_return "left open";
    co_return "ok";
}

// Takes one column away before the write starts.
asio::awaitable<std::string> write_with_stolen_column(tev3_api::TevApi& api, std::int64_t id,
                                                      std::filesystem::path out) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().full();
    auto part = co_await (*dl)->parts().next_part();
    if (!part || !*part) co_return "no part";
    // Indices count from zero, so 1 is the second column, Magnitude in the event catalogue. The
    // stream stays held in this local while the write runs, and the writer finds it gone.
    auto stolen = (*part)->take_property_stream(1);
    auto files = co_await write_geometry(FileWriter(out), std::move(**part));
    // The download is cancelled before the result is looked at, so it is ended whether the write
    // failed or not.
    co_await (*dl)->cancel();
    if (!files) co_return files.error().root();
    co_return "ok";
}

// The count check is non-fatal, so an empty folder still has to yield something: it gives an empty
// string, and the caller's byte comparison then runs without touching a missing entry.
std::string only_file(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1U);
    return files.empty() ? std::string() : tev_testing::read_file(files.front());
}

TEST(CsvStreamedWriter, DownloadWritesTheBytesOfTheFeatureInMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = tev_writers::testing::catalogue_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in("csv-stream");
    std::string events = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                         "Magnitude|MagAuthor|EventLocationName\n";
    for (int i = 0; i < 6000; ++i) {
        // The gaps follow different periods: no id when i is a multiple of 11, no magnitude at
        // multiples of 7, a name with comma and quotes at multiples of 5. Row 0 meets all three,
        // which is why the expected first row further down shows them together.
        events += fmt::format("{}|2021-05-01T00:00:00Z|{}|{}|{}|a|b|c|d|ML|{}|m|{}\n", i % 11 == 0 ? "" : fmt::format("ev{}", i),
                              50 + i * 1e-3, 10 - i * 1e-3, i * 0.01, i % 7 == 0 ? "" : fmt::format("{}", i * 0.1),
                              i % 5 == 0 ? "Ort, \"Zentrum\"" : "\xC3\xBC");
    }
    in.write_file("events.txt", events);
    std::string strings = "y,1,2,3\n0,0,0,0,0,0,0\n";
    std::string dtm = "y.str,22-Jan-02,purpose,memo\n";
    // Point i is the record numbered i + 1, so triangles can start once three points exist: i = 2
    // joins points 1, 2 and 3, and i = 4999 joins 4998, 4999 and 5000.
    for (int i = 0; i < 5000; ++i) {
        strings += fmt::format("1, {}, {}, {}\n", i / 100, i % 100, i * 0.5);
        if (i >= 2) dtm += fmt::format("{}, {}, {}, {}, 0, 0, 0\n", i, i - 1, i, i + 1);
    }
    in.write_file("y.str", strings);
    in.write_file("z.dtm", dtm);
    // A surface with a vertex column: its triangles are drained beside the rows.
    in.write_file("porous.ts", tev_writers::testing::porous_tsurf(5000));
    // An elevation grid: its rows carry each sample's height as z, empty
    // where the height is missing. ORIGIN is the first sample.
    in.write_file("relief.ts", "GOCAD GSurf 1\nHEADER {\nname: relief\n}\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\n"
                               "ZPOSITIVE Elevation\nEND_ORIGINAL_COORDINATE_SYSTEM\nORIGIN 10 20 0\nAXIS_U 2 0 0\n"
                               "AXIS_V 0 4 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 2 1 0\nAXIS_N 3 2\n"
                               "PROPERTY 1 W\nPROP_ESIZE 1 8\nPROP_NO_DATA_VALUE 1 -99999\nPROP_FILE 1 relief_w@@\n"
                               "PROPERTY 2 porosity\nPROP_ESIZE 2 8\nPROP_ETYPE 2 IEEE\nPROP_FILE 2 relief_p@@\nEND\n");
    // The values are big-endian doubles in sample order, the first axis running fastest. The
    // second height equals the no-data value declared in the header, so that sample loses its z
    // but keeps its porosity of 1.
    tev_testing::write_numpy_files(in.path(), R"({"relief_w@@": [{"dtype": ">f8", "values": [5, -99999, 7, 8, 9, 10]}],
                                     "relief_p@@": [{"dtype": ">f8", "values": [0.5, 1, 1.5, 2, 2.5, 3]}]})");

    struct Case {
        tev_writers::testing::PointForm form;
        std::int64_t klass;
        const char* file;
    };
    const Case cases[] = {{&tev_parsers::fdsn::upload, kEventClass, "events.txt"},
                          {&tev_parsers::surpac::upload, kTinClass, "z.dtm"},
                          {&tev_parsers::surpac::upload, kTinClass, "porous.ts"},
                          {&tev_parsers::surpac::upload, kElevationClass, "relief.ts"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(tev_writers::testing::upload_catalogue_file(**api, c.form, c.klass, in.path(), c.file, &id)), "ok");
        // Each path writes into a folder of its own, so both can use the same file name and
        // only_file finds a single entry in each.
        tev_testing::TempDir memory("csv-stream");
        tev_testing::TempDir streamed("csv-stream");
        const auto in_memory = rt.run(download_and_write(**api, id, memory.path(), false));
        // This surface has points and triangles but no property. Both paths have to refuse it with
        // the same text, and there is no file to compare afterwards.
        if (std::string_view(c.file) == "z.dtm") {
            // A surface without columns has no table.
            EXPECT_EQ(in_memory, "No Properties found");
            EXPECT_EQ(rt.run(download_and_write(**api, id, streamed.path(), true)), "No Properties found");
            continue;
        }
        ASSERT_EQ(in_memory, "ok");
        ASSERT_EQ(rt.run(download_and_write(**api, id, streamed.path(), true)), "ok");
        // The in-memory bytes are first compared with the streamed ones, then checked against
        // known content, so an error shared by both paths would still show.
        const auto expected = only_file(memory.path());
        EXPECT_EQ(only_file(streamed.path()), expected);
        if (c.klass == kElevationClass) {
            // Rows sit on the samples themselves, not on cell centres: with steps of 2 and 4 from
            // the origin (10, 20), sample (1, 0) is at 12,20 and sample (2, 1) at 14,24.
            EXPECT_EQ(expected, "x,y,z,porosity\n10,20,5,0.5\n12,20,,1\n14,20,7,1.5\n10,24,8,2\n12,24,9,2.5\n14,24,10,3");
            continue;
        }
        if (c.klass == kTinClass) {
            // The last row has no line feed after it, so a header and 5000 vertex rows hold
            // exactly 5000 line feeds.
            EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5000);
            EXPECT_TRUE(expected.starts_with("x,y,z,porosity\n0,0,-0,\n1,0,-0.25,0.5\n")) << expected.substr(0, 100);
            continue;
        }
        // Counting line feeds equals counting rows here because no event name contains one.
        EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 6000);
        // Longitude becomes x, latitude y, and depth turns into a negated z, hence -0 for a depth
        // of zero. The empty text id is written as a pair of quotes, while the missing number
        // leaves nothing between its commas.
        EXPECT_TRUE(expected.starts_with("x,y,z,EventID,Magnitude,EventLocationName\n10,50,-0,\"\",,\"Ort, \"\"Zentrum\"\"\"\n"))
            << expected.substr(0, 200);

        tev_testing::TempDir stolen("csv-stream");
        EXPECT_EQ(rt.run(write_with_stolen_column(**api, id, stolen.path())),
                  "Values of property Magnitude were already taken by another reader");
    }
}

// Python's csv module's row count of a file, and the widest row.
std::string python_shape(const std::filesystem::path& file) {
    // Opening with an empty newline setting leaves line ends inside quoted cells to the csv
    // module, so such a cell does not split its row in the count. The count includes the header.
    const std::string command = std::string("/usr/bin/python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], "
                                            "newline=\"\", encoding=\"utf-8\"))); print(len(r), max(map(len, r)))' '") +
                                file.string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Closing the pipe waits for Python and gives its exit status, so a file the module cannot
    // parse fails here with whatever was printed.
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
}

TEST(CsvStreamedWriter, StreamsStoredFarAheadOfEachOtherFinish) {
    tev_testing::TempDir seeds("csv-order-seeds");
    // The script yields both the server's seed and a list of what to expect from each feature: its
    // name and id, and either an error text or a row count.
    const auto seeded = test_server::seed::run_seed_script(CSV_ORDER_SEEDS, seeds.path());
    test_server::TestServer server(
        {.seed = "source", .seed_json = seeded.seed, .tls = true, .start_timeout = std::chrono::milliseconds(120'000)});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (const auto& e : seeded.expected) {
        const auto name = e.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const auto id = e.at("id").get<std::int64_t>();
        tev_testing::TempDir memory("csv-order");
        tev_testing::TempDir streamed("csv-order");
        const auto in_memory = rt.run(download_and_write(**api, id, memory.path(), false));
        const auto while_downloading = rt.run(download_and_write(**api, id, streamed.path(), true));
        // Features that cannot be tabulated must fail alike on both paths, and the streamed one
        // must leave nothing behind although it began while data was still arriving.
        if (e.contains("error")) {
            EXPECT_EQ(in_memory, e.at("error").get<std::string>());
            EXPECT_EQ(while_downloading, e.at("error").get<std::string>());
            EXPECT_TRUE(std::filesystem::is_empty(streamed.path()));
            continue;
        }
        ASSERT_EQ(in_memory, "ok");
        ASSERT_EQ(while_downloading, "ok");
        const auto expected = only_file(memory.path());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both complete files into the
        // test log.
        EXPECT_TRUE(only_file(streamed.path()) == expected);
        const auto rows = e.at("rows").get<std::size_t>();
        EXPECT_EQ(static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')), rows);
        const auto file = std::filesystem::directory_iterator(streamed.path())->path();
        // Four is the widest row: three coordinates and one column. The extra row is the header,
        // and the space and line feed are what Python's print puts out.
        EXPECT_EQ(python_shape(file), fmt::format("{} 4\n", rows + 1));
    }
}

} // namespace
} // namespace tev_writers::csv
