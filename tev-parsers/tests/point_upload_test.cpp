// The one-part point readers streaming into the test storage server: an
// FDSN and a SaxonQuake catalogue longer than one chunk and a Surpac DTM
// over its string file are stored as the readers read them into memory, for a new feature
// and for new content of an existing one; a file the reader fails on half
// way stores nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/time.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/sax_quake/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_parsers/fdsn/parser.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_parsers/surpac/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

// The body has a namespace of its own: the upload tests share one unity
// batch, and their helpers have the same names.
namespace tev_network::sending_geometry::point_upload_test {
namespace {

using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev_geometry::PropertyType;
using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

// Property ids are built as class id * 10 + position, counted from 1, so the five event columns
// get 61011 to 61015. The scheme holds up to ten properties: an eleventh of class 6101 would get
// 61021, the first id of class 6102.
constexpr std::int64_t kEventClass = 6101;
constexpr std::int64_t kTinClass = 6102;
constexpr std::int64_t kQuakeClass = 6103;

// One stored column, described twice: proto is the type name the server's seed uses, type is the
// one the transfer sends. The two must name the same type.
struct Column {
    const char* name;
    const char* proto;
    PropertyType type;
};
// The order here fixes the property ids, because seed() and with_destinations() both number the
// rows while walking the array. dump() also uses the names to decide which columns to print. A new
// row is therefore picked up by all three, but moving a row changes ids on both sides together.
const Column kEventColumns[] = {
    {"EventID", "PropertyDataTypeProto_String", PropertyType::String},
    {"Time", "PropertyDataTypeProto_Timestamp", PropertyType::Timestamp},
    {"Author", "PropertyDataTypeProto_String", PropertyType::String},
    {"Magnitude", "PropertyDataTypeProto_Float64", PropertyType::Float64},
    {"EventLocationName", "PropertyDataTypeProto_String", PropertyType::String},
};

// Builds the server's classes, one per format. The Tin class has no properties, so the Surpac case
// compares points and triangles, while the quake class stores two of the many fields in its JSON.
nlohmann::json seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    std::vector<nlohmann::json> properties;
    int k = 1;
    for (const auto& c : kEventColumns) properties.push_back(seed::property(kEventClass * 10 + k++, c.name, c.proto));
    classes.push_back(seed::feature_class(kEventClass, "Events", "FeatureType_PointSet", properties));
    classes.push_back(seed::feature_class(kTinClass, "Surfaces", "FeatureType_Tin", {}));
    classes.push_back(seed::feature_class(kQuakeClass, "Quakes", "FeatureType_PointSet",
                                          {seed::property(kQuakeClass * 10 + 1, "NAME", "PropertyDataTypeProto_String"),
                                           seed::property(kQuakeClass * 10 + 2, "MAG_ML", "PropertyDataTypeProto_Float64")}));
    return seed::classes(std::move(classes));
}

// Maps each event column to its property id by repeating the numbering of seed(): k starts at 1 in
// both, so Magnitude, the fourth row, gets 61014 here and there. If the two loops drift apart,
// values are sent to ids that belong to other columns.
template <typename Family>
void with_destinations(FeatureTransfer<Family>& t) {
    int k = 1;
    for (const auto& c : kEventColumns) t.properties[c.name] = {kEventClass * 10 + k++, c.type};
}

// n events at whole milliseconds; every seventh has no magnitude and an
// empty author, one place name holds a comma and a quote.
std::string catalogue(int n, int shift) {
    // The header line comes first and has thirteen names, matching the thirteen fields written per
    // event below.
    std::string s = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                    "Magnitude|MagAuthor|EventLocationName\n";
    for (int i = 0; i < n; ++i) {
        // For i = 61 the time is 12:01:01.061 and for i = 4096 it is 12:08:16.096, since the
        // minute wraps after an hour. The magnitude is 0.5 + (i % 40) * 0.1, so i = 45 gives 1.
        // The shift moves the longitudes by whole degrees, which makes catalogues with different
        // shifts differ in every point.
        s += fmt::format("ev{}|2021-05-01T12:{:02}:{:02}.{:03}Z|{}|{}|{}|{}|CAT|C|{}|ML|{}|MA|Place {}, \"{}\"\n", i,
                         (i / 60) % 60, i % 60, i % 1000, 50 + i * 1e-4, 10 + shift + i * 1e-4, i % 30,
                         i % 7 == 0 ? "" : "us", i, i % 7 == 0 ? "" : fmt::format("{}", 0.5 + i % 40 * 0.1), i, i);
    }
    return s;
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Selects the reader, both for the upload and for the in-memory read it is compared with.
enum class PointFormat : std::uint8_t { Fdsn, Surpac, SaxQuake };

// Runs one file through the reader of the given format and returns the outcome as text, "ok" on
// success. For a create, the new feature's id goes to *created; updates pass null. The directory
// is taken by reference and must outlive the awaited upload.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(PointFormat format, const std::filesystem::path& dir, std::string file, Sink sink,
                                    std::int64_t* created) {
    // A format that is neither Fdsn nor Surpac falls through to the SaxonQuake reader, so a new
    // enumerator needs a branch of its own here and in in_memory().
    const FormUploadParser<Family> reader("points", format == PointFormat::Fdsn     ? &tev_parsers::fdsn::upload
                                                    : format == PointFormat::Surpac ? &tev_parsers::surpac::upload
                                                                                    : &tev_parsers::sax_quake::upload);
    // The upload is awaited here, not handed back as an awaitable, so the local reader stays alive
    // in this coroutine's frame until the upload has ended.
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created,
                                                          upload_harness::Report::Root);
}

// Points, triangles and the stored columns of the one part, as text.
std::string dump(const tev_geometry::ReadableSubdividedGeometry& g) {
    // Both sides of a comparison go through this function, so the order of points, triangles and
    // columns counts as well as their values. A mismatch shows up as a readable text difference.
    std::string out;
    for (const auto& part : g.parts) {
        std::visit(
            [&](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                // Other geometry types leave one fixed line instead of being skipped, so an
                // unexpected part still makes the texts differ.
                if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet> ||
                              std::is_same_v<T, tev_geometry::TinMesh>) {
                    for (const auto& p : payload.points) out += fmt::format("p {} {} {}\n", p.x, p.y, p.z);
                    // Vertex indices are printed as held in memory, so a triangle that was
                    // renumbered between upload and download is noticed even if the points agree.
                    if constexpr (std::is_same_v<T, tev_geometry::TinMesh>) {
                        for (const auto& t : payload.primitives) {
                            out += fmt::format("t {} {} {}\n", t.vertices[0], t.vertices[1], t.vertices[2]);
                        }
                    }
                    // A read into memory can carry columns that the class on the server does not
                    // declare. Those are left out on both sides; otherwise the texts would differ
                    // although everything with a destination was stored.
                    for (const auto& c : payload.metadata.properties) {
                        bool stored = false;
                        for (const auto& k : kEventColumns) stored = stored || c.name() == k.name;
                        stored = stored || c.name() == "NAME" || c.name() == "MAG_ML";
                        if (!stored) continue;
                        out += "column " + c.name() + ":";
                        for (std::size_t i = 0; i < c.len(); ++i) {
                            std::visit(
                                [&](const auto& v) {
                                    using V = std::decay_t<decltype(v)>;
                                    // A null prints as a bare dash and an empty string as two
                                    // quotes, so a missing value that turned into an empty one, or
                                    // the reverse, is seen. A type not listed prints a question
                                    // mark, which hides its value from the comparison.
                                    if (!v) out += " -";
                                    else if constexpr (std::is_same_v<V, std::optional<std::string>>) out += " '" + *v + "'";
                                    else if constexpr (std::is_same_v<V, std::optional<double>>) out += fmt::format(" {}", *v);
                                    else if constexpr (std::is_same_v<V, std::optional<tev_geometry::Timestamp>>)
                                        out += " " + tev_helper::format_iso_utc(*v);
                                    else out += " ?";
                                },
                                tev_geometry::value_at(c, i).value);
                        }
                        out += "\n";
                    }
                } else {
                    out += "other part\n";
                }
            },
            part.variant());
    }
    return out;
}

asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return dump(c); });
}

// Gives the expected text: the same file read by the same format's parser, but collected by a
// MemorySink instead of sent.
std::string in_memory(PointFormat format, const std::filesystem::path& dir, const std::string& file) {
    // The result needs some value before the branches assign it; a failure is used so that a
    // forgotten assignment would be reported as "read: none".
    tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> g = tev_helper::fail("none");
    if (format == PointFormat::SaxQuake) {
        g = tev_testing::run(tev_parsers::sax_quake::SaxonQuakeParser{}.parse(dir, file, tev_parsers::MemorySink{}));
    } else if (format == PointFormat::Fdsn) {
        g = tev_testing::run(tev_parsers::fdsn::FdsnParser{}.parse(dir, file, tev_parsers::MemorySink{}));
    } else {
        g = tev_testing::run(tev_parsers::surpac::SurpacParser{}.parse(dir, file, tev_parsers::MemorySink{}));
    }
    // The prefix cannot be mistaken for a dump, whose lines start with "p", "t", "column" or
    // "other part", so a failed read does not pass as geometry.
    if (!g) return "read: " + g.error().full();
    return dump(*g);
}

TEST(PointUpload, StoredAsReadIntoMemoryAndNothingOnFailure) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("point-upload");
    // 4097 events: the 4096th point sends the first chunk.
    dir.write_file("events.txt", catalogue(4097, 0));
    // The DTM holds only triangles and names y.str for its points, so both files have to be in the
    // directory under these names.
    std::string dtm = "y.str,22-Jan-02,purpose,memo\nOBJECT, 1,\nTRISOLATION, 1, neighbours=yes\n";
    std::string strings = "y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n";
    // Point i lies at (i / 100, i % 100), so i = 250 gives 2, 50, 125. Triangles count points from
    // 1: the first is 1, 2, 3 at i = 2 and the last is 4998, 4999, 5000 at i = 4999. The highest
    // index thus equals the point count, the largest one still valid.
    for (int i = 0; i < 5000; ++i) {
        strings += fmt::format("1, {}, {}, {}\n", i / 100, i % 100, i * 0.5);
        if (i >= 2) dtm += fmt::format("{}, {}, {}, {}, 0, 0, 0\n", i, i - 1, i, i + 1);
    }
    dir.write_file("y.str", strings + "0, 0.000, 0.000, 0.000, END\n");
    dir.write_file("z.dtm", dtm);
    std::string quakes = "[";
    // 4100 quakes are four more than one chunk of 4096 points. Every third has an empty name, and
    // every fifth gives its magnitude as the string "-" where the others have a number, so i = 15
    // has both.
    for (int i = 0; i < 4100; ++i) {
        quakes += fmt::format("{}{{\"erg_id\": {}, \"ergtime_utc\": \"\", \"ergtime_mez\": \"\", \"koordx\": {}, "
                              "\"koordy\": 13.5, \"tiefe_in_m\": {}, \"name\": \"{}\", \"ursache\": \"\", "
                              "\"meldetyp\": \"\", \"rechts4\": 1, \"hoch4\": 1, \"utm_east\": 1, \"utm_north\": 1, "
                              "\"mag_ml\": {}, \"fehler_mag\": 1, \"fehler_hw\": 1, \"fehler_rw\": 1, "
                              "\"fehler_tiefe_in_m\": 1}}\n",
                              i == 0 ? "" : ",", i, 50 + i * 1e-4, i * 10, i % 3 == 0 ? "" : "Ort", i % 5 == 0 ? "\"-\"" : "2.5");
    }
    dir.write_file("quakes.json", quakes + "]");

    // The expected point count is kept per case because the progress counter is compared with it.
    struct Case {
        PointFormat format;
        const char* file;
        std::int64_t klass;
        std::uint64_t points;
    };
    const Case cases[] = {{PointFormat::Fdsn, "events.txt", kEventClass, 4097},
                          {PointFormat::Surpac, "z.dtm", kTinClass, 5000},
                          {PointFormat::SaxQuake, "quakes.json", kQuakeClass, 4100}};
    // Ids and expected texts are kept in the order of the cases; Update::feature below is an index
    // into both, so 0 is the FDSN feature and 1 the Surpac one.
    std::int64_t ids[3] = {0, 0, 0};
    std::string stored[3];
    std::size_t at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = c.klass;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // Destinations depend on the class. The Tin class declares no property, so its transfer is
        // left without any.
        if (c.klass == kEventClass) with_destinations(transfer);
        if (c.klass == kQuakeClass) {
            transfer.properties["NAME"] = {kQuakeClass * 10 + 1, PropertyType::String};
            transfer.properties["MAG_ML"] = {kQuakeClass * 10 + 2, PropertyType::Float64};
        }
        // The client holds a pointer to the transfer, which must therefore outlive the run. The
        // sink is copied into upload(), yet its progress counter can still be read from this copy
        // afterwards.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload<CreateFamily>(c.format, dir.path(), c.file, sink, &id)), "ok");
        // Progress counts points, not bytes or chunks, and includes the last, partly filled chunk:
        // 4097 for the catalogue, not 4096.
        EXPECT_EQ(sink.progress->load(), c.points);
        const auto expected = in_memory(c.format, dir.path(), c.file);
        EXPECT_EQ(rt.run(download(**api, id)), expected);
        ids[at] = id;
        stored[at++] = expected;
    }

    // New content, then files that fail after more than one chunk was sent.
    std::string malformed = catalogue(5000, 1) + "a|b\n";
    // Index 5001 is one past the 5000 points of y.str, the smallest index that must be refused.
    std::string bad_dtm = dtm + "9999, 1, 2, 5001, 0, 0, 0\n";
    struct Update {
        std::size_t feature;
        PointFormat format;
        std::string file;
        std::string text;
        std::string expected;
    };
    // The order matters: the first update replaces the content of feature 0, and the failing one
    // after it must leave that new content, not the created one, in place.
    const Update updates[] = {
        {0, PointFormat::Fdsn, "update.txt", catalogue(4500, 2), "ok"},
        {0, PointFormat::Fdsn, "update.txt", malformed, "Aborting due to malformed line: \"a|b\""},
        {1, PointFormat::Surpac, "bad.dtm", bad_dtm, "DTM triangle 9999 refers to point 5001 of 5000"},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.expected);
        dir.write_file(u.file, u.text);
        UpdateTemplate uh;
        // The lock is fetched in each round, so the second update of feature 0 uses the lock that
        // is current after the first one.
        uh.lock = rt.run(lock_of(**api, ids[u.feature]));
        // The whole server state is taken as text after the lock is fetched and before the
        // transfer exists, so anything a failed upload leaves behind shows up as a difference.
        const auto before = server.dump().dump();
        uh.commit_id = 900;
        auto transfer = update_transfer(**api, uh);
        with_destinations(transfer);
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        EXPECT_EQ(rt.run(upload<UpdateFamily>(u.format, dir.path(), u.file, sink, nullptr)), u.expected);
        if (u.expected == "ok") {
            // The expected text changes only after a successful update. After a failed one the old
            // text stays, and the download below then checks that the earlier content can still be
            // read.
            stored[u.feature] = in_memory(u.format, dir.path(), u.file);
        } else {
            EXPECT_EQ(server.dump().dump(), before);
        }
        EXPECT_EQ(rt.run(download(**api, ids[u.feature])), stored[u.feature]);
    }
}

// SaxonQuake times of 1 to 9 fraction digits, one before 1970, uploaded to
// the test server and downloaded. The upload's wire form of a time column
// is a count of milliseconds since 1970, so the stored times are the
// in-memory ones (which keep every digit) cut to the millisecond, towards
// the past: nothing else of them changes.
TEST(PointUpload, SaxonQuakeTimesGoUpToTheMillisecond) {
    constexpr std::int64_t kTimedClass = 6104;
    namespace seed = test_server::seed;
    const auto classes = seed::classes(nlohmann::json::array(
        {seed::feature_class(kTimedClass, "Timed quakes", "FeatureType_PointSet",
                             {seed::property(kTimedClass * 10 + 1, "ERGTIME_UTC", "PropertyDataTypeProto_Timestamp"),
                              seed::property(kTimedClass * 10 + 2, "ERG_ID", "PropertyDataTypeProto_Int")})}));
    test_server::TestServer server({.seed = "source", .seed_json = classes, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("quake-times");
    std::vector<std::string> times;
    // Entries 0 to 8 have one to nine digits, so the index is the digit count less one. The entry
    // of nine nines separates cutting from rounding: rounded to the millisecond it would move into
    // the next second.
    for (const std::string digits : {"1", "12", "123", "1234", "12345", "123456", "1234567", "12345678", "123456789",
                                     "999999999"}) {
        times.push_back("2020-01-02 03:04:05." + digits + "Z");
    }
    // This is 12.345679 ms before 1970. Cut towards the past it becomes -13 ms, which is .987; cut
    // towards zero it would be -12 ms, which is .988.
    times.push_back("1969-12-31T23:59:59.987654321Z");
    times.push_back("2021-05-01T03:04:05Z");
    std::string quakes = "[";
    for (std::size_t i = 0; i < times.size(); ++i) {
        quakes += fmt::format("{}{{\"erg_id\": {}, \"ergtime_utc\": \"{}\", \"ergtime_mez\": \"\", \"koordx\": 51, "
                              "\"koordy\": 13.5, \"tiefe_in_m\": 100, \"name\": \"Ort\", \"ursache\": \"\", "
                              "\"meldetyp\": \"\", \"rechts4\": 1, \"hoch4\": 1, \"utm_east\": 1, \"utm_north\": 1, "
                              "\"mag_ml\": 1.5, \"fehler_mag\": 1, \"fehler_hw\": 1, \"fehler_rw\": 1, "
                              "\"fehler_tiefe_in_m\": 1}}\n",
                              i == 0 ? "" : ",", i, times[i]);
    }
    dir.write_file("times.json", quakes + "]");

    CreateTemplate header;
    header.name = "times";
    header.feature_class_id = kTimedClass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = create_transfer(**api, header);
    transfer.properties["ERGTIME_UTC"] = {kTimedClass * 10 + 1, PropertyType::Timestamp};
    transfer.properties["ERG_ID"] = {kTimedClass * 10 + 2, PropertyType::Integer};
    auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload<CreateFamily>(PointFormat::SaxQuake, dir.path(), "times.json", sink, &id)), "ok");

    // Collects the time column of the first part in row order. A null becomes a default Timestamp
    // instead of being dropped, so positions still line up with the times vector.
    auto column_of = [](const tev_geometry::ReadableSubdividedGeometry& g) {
        std::vector<tev_geometry::Timestamp> out;
        for (const auto& c : g.parts.at(0).metadata().properties) {
            if (c.name() != "ERGTIME_UTC") continue;
            for (std::size_t i = 0; i < c.len(); ++i) {
                const auto t = std::get<std::optional<tev_geometry::Timestamp>>(tev_geometry::value_at(c, i).value);
                out.push_back(t.value_or(tev_geometry::Timestamp{}));
            }
        }
        return out;
    };
    auto memory = tev_testing::run(tev_parsers::sax_quake::SaxonQuakeParser{}.parse(dir.path(), "times.json",
                                                                                   tev_parsers::MemorySink{}));
    ASSERT_TRUE(memory) << memory.error().full();
    auto stored = rt.run(upload_harness::download_collection(**api, id));
    ASSERT_TRUE(stored) << stored.error().full();
    const auto read = column_of(*memory);
    // Has to stop the test on a mismatch, because the checks below index up to entry 10.
    ASSERT_EQ(read.size(), times.size());
    // Every digit in memory ...
    EXPECT_EQ(read[0].nanos, 100'000'000u);
    EXPECT_EQ(read[8].nanos, 123'456'789u);
    EXPECT_EQ(read[10].nanos, 987'654'321u);
    EXPECT_EQ(read[10].year, 1969);
    // ... and the millisecond of each on the server.
    std::vector<tev_geometry::Timestamp> want = read;
    // nanos is the part within the second and counts forward even before 1970, so taking off the
    // remainder moves every time towards the past: 987654321 loses 654321 and becomes 987000000.
    for (auto& t : want) t.nanos -= t.nanos % 1'000'000;
    EXPECT_EQ(column_of(*stored), want);
}

} // namespace
} // namespace tev_network::sending_geometry::point_upload_test
