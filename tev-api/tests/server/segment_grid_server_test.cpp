// A grid feature written as boundary representation against the test
// storage server: the colour map comes from the server, the grid is cut by
// regions or by property classes, and a feature without a usable grid never
// costs a colour-map call.

// The grid builders first: their names must not meet the protocol's own
// global message names (Point, ...) that later headers declare.
#include "../../../tev-algorithms/tests/support/grids.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "logged_in_api_test.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/segment_grid.hpp"
#include "tev_helper/log.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/isatis.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::BufferedPointSet;
using tev_geometry::CommonData;
using tev_geometry::GeometryKind;
using tev_geometry::ReadableSubdividedGeometry;
using tev_geometry::RegionFlags;
using tev_geometry::SharedBytes;
using tev_geometry::TinMesh;
using tev3_api::feature_api::intern::colormap_of_reply;
using tev3_api::feature_api::intern::segment_grid;

// The server's journal is filed by this path, so asked() counts colour-map calls alone and leaves
// out uploads, downloads and logins.
constexpr const char* kGetColormap = "/TevStableColorMapApi/GetColormap";

nlohmann::json color(double r) { return {{"r", r}, {"g", 0.5}, {"b", 0.25}}; }

// Segments and quanta sit beside the description, not inside it, just as the reply message carries
// them. The name built from the id reappears in the surfaces' names: class 0 to 5 of map 7102 is
// called "map 7102/0-5".
nlohmann::json colormap(std::int64_t id, const char* regex, nlohmann::json segments, nlohmann::json quanta) {
    return {{"colormap", {{"id", id}, {"name", fmt::format("map {}", id)}, {"nodata_color", color(0)}, {"regex", regex}}},
            {"segments", std::move(segments)},
            {"quanta", std::move(quanta)}};
}
// The value is text even where it stands for a number. In a cut by regions it is matched with a
// region's number, so "4" picks region a; in a cut by property it is matched with the cell value.
// The label becomes the name of the surface. The id doubles as the ordering, so ids must rise in
// the order the tests expect the surfaces.
nlohmann::json quantum(std::int64_t id, const char* value, const char* label) {
    return {{"id", id}, {"value", value}, {"color", color(0.1)}, {"ordering", id}, {"label", label}};
}
// A segment gives just its upper end; its lower end is the upper end of the one before. Three
// segments ending at 0, 5 and 10 therefore give the two bounded classes 0-5 and 5-10.
nlohmann::json segment(std::int64_t id, double to) { return {{"id", id}, {"to_value", to}, {"to_color", color(0.2)}}; }

constexpr std::int64_t kRegions = 7101;      // three quanta, one per region
constexpr std::int64_t kDepth = 7102;        // continuous over the property
constexpr std::int64_t kBoth = 7103;         // two quanta and three segments
constexpr std::int64_t kEmpty = 7104;        // neither quanta nor segments
constexpr std::int64_t kRocks = 7105;        // two quanta, one per voxet region

// The id of a class's "poro" property is the class id times 10 plus 1, here 72011. The seed and
// the uploads both compute it this way, so a change to one has to be made in the other.
constexpr std::int64_t kVoxetClass = 7201;
constexpr std::int64_t kCellVoxetClass = 7202;  // its column on the cells

// Builds what the server knows before a test starts: two voxet classes to upload into and the
// colour maps to cut by. The classes differ in where "poro" lives: Float64 on the vertices for
// one, Float32 on the cells for the other.
nlohmann::json seed() {
    nlohmann::json voxets = {{"id", kVoxetClass},
                             {"name", "Cubes"},
                             {"type", "FeatureType_Voxet"},
                             {"ownerId", 1},
                             {"srsId", 1},
                             {"coordinatesystem", 1},
                             {"feature_property_descriptions",
                              {{{"id", kVoxetClass * 10 + 1}, {"name", "poro"}, {"type", "PropertyDataTypeProto_Float64"},
                                {"dimension", 1}, {"kind", "FeaturePropertyKindProto_Vertex"}}}}};
    // The copy keeps type, owner and coordinate system; id, name and the whole property list are
    // then replaced, so the two classes share no property id.
    nlohmann::json cell_voxets = voxets;
    cell_voxets["id"] = kCellVoxetClass;
    cell_voxets["name"] = "Cell cubes";
    cell_voxets["feature_property_descriptions"] = {{{"id", kCellVoxetClass * 10 + 1},
                                                     {"name", "poro"},
                                                     {"type", "PropertyDataTypeProto_Float32"},
                                                     {"dimension", 1},
                                                     {"kind", "FeaturePropertyKindProto_Primitive"}}};
    auto maps = nlohmann::json::array();
    maps.push_back(colormap(kRegions, "*", nlohmann::json::array(),
                            {quantum(71011, "4", "A"), quantum(71012, "5", "B"), quantum(71013, "6", "C")}));
    maps.push_back(colormap(kDepth, "poro", {segment(71021, 0), segment(71022, 5), segment(71023, 10)},
                            nlohmann::json::array()));
    // The values of feature() are 1, 7 and 2. Read as quanta they give two classes and one cell
    // without a class; read as segments they would give 0-5 and 5-10. The resulting names thus
    // show which reading was used.
    maps.push_back(colormap(kBoth, "poro", {segment(71031, 0), segment(71032, 5), segment(71033, 10)},
                            {quantum(71034, "1", "one"), quantum(71035, "7", "seven")}));
    maps.push_back(colormap(kEmpty, "poro", nlohmann::json::array(), nlohmann::json::array()));
    maps.push_back(colormap(kRocks, "*", nlohmann::json::array(),
                            {quantum(71051, "6", "Sand"), quantum(71052, "7", "Clay")}));
    return {{"colormaps", maps}, {"featureClasses", nlohmann::json::array({voxets, cell_voxets})}};
}

// Points, then an SGrid of three cells along u in regions a (4), b (5) and
// c (6), with the cell values 1, 7, 2 of "poro".
BufferedGeometry feature(bool grid_last = true, bool collection = true) {
    // These are node counts: 4 x 2 x 2 nodes enclose 3 x 1 x 1 cells, which is why there are three
    // region records and three property values below.
    seg_test::SGridSpec s;
    s.nodes = {4, 2, 2};
    // Bit k of a record marks membership in the k-th region of the list. Cell 0 is in a, cell 1 in
    // both a and b, cell 2 in b. Regions a and b so hold two cells each and overlap in the middle
    // one, while c stays empty and yields no surface.
    std::vector<std::uint8_t> records(3, 0);  // one per cell
    records[0] = 0b001;
    records[1] = 0b011;
    records[2] = 0b010;
    s.regions = RegionFlags{1, 0, 8, {{"a", 4}, {"b", 5}, {"c", 6}}, SharedBytes(std::move(records))};
    // For the continuous map the values 1 and 2 fall in 0-5 and 7 falls in 5-10, hence the
    // expected volumes 2 and 1.
    s.properties.push_back(seg_test::cell_values("poro", {1, 7, 2}));
    auto grid = BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(std::move(s)));
    // The bare grid is a refusal case: segment_grid accepts it only as a part of a subdivided
    // geometry.
    if (!collection) return grid;
    auto points = BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet::create("wells", {}, {}, {}, false));
    ReadableSubdividedGeometry c{CommonData{"feature", {}, tev_geometry::Point{0, 0, 0}, {}, false}, {}};
    // The order of the parts matters. The grid is looked for after the points, and the swapped
    // order is refused with "Expected a sgrid".
    if (grid_last) {
        c.parts.push_back(std::move(points));
        c.parts.push_back(std::move(grid));
    } else {
        c.parts.push_back(std::move(grid));
        c.parts.push_back(std::move(points));
    }
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

// Turns a finished result into something segment_grid can await, as it would a running download.
// The parameter is taken by value because an asio coroutine starts when it is awaited; a reference
// to the caller's temporary could be dangling by then.
asio::awaitable<tev_helper::Result<BufferedGeometry>> arrived(tev_helper::Result<BufferedGeometry> g) { co_return g; }

std::vector<std::string> names(const std::vector<TinMesh>& meshes) {
    std::vector<std::string> out;
    for (const auto& m : meshes) out.push_back(m.metadata.name);
    return out;
}

// GoogleTest constructs the fixture anew for each test, so the seed is built afresh and journal
// entries are compared within one test. The server, the logged-in client and run() are inherited.
class SegmentGrid : public LoggedInApiTest {
protected:
    SegmentGrid() : LoggedInApiTest({.seed = "source", .seed_json = seed(), .tls = true}) {}

    // Takes a result rather than a geometry, so that a failed download can be fed in the same way
    // as a good one.
    tev_helper::Result<std::vector<TinMesh>> cut(tev_helper::Result<BufferedGeometry> g, std::int64_t map, bool regions) {
        return run(segment_grid(arrived(std::move(g)), *api_, map, regions));
    }
    // The colour-map ids the server was asked for.
    std::vector<std::int64_t> asked() {
        // Collects one entry per requested id, not per call: a single call asking for two maps
        // would give two entries. Comparing with a one-element list therefore checks the number of
        // requests as well as the id.
        std::vector<std::int64_t> out;
        for (const auto& c : server_.journal(kGetColormap)) {
            for (const auto& r : c.at("requests")) {
                // Protobuf's JSON form writes 64-bit integers as strings, so both a string and a
                // number are accepted here.
                const auto& id = r.at("id");
                out.push_back(id.is_string() ? std::stoll(id.get<std::string>()) : id.get<std::int64_t>());
            }
        }
        return out;
    }
};

TEST_F(SegmentGrid, CutsTheGridByTheServersColourMap) {
    struct Case {
        const char* name;
        std::int64_t map;
        bool regions;
        std::vector<std::string> meshes;
        std::vector<double> volumes;  // unit cells: the cell count of each closed surface
    };
    // Volumes may add up to more than the three cells when cutting by regions, because the middle
    // cell belongs to both a and b. Classes of a property do not overlap, so there the volumes sum
    // to 3.
    const std::vector<Case> cases{
        {"by regions; region c holds no cell", kRegions, true, {"A", "B"}, {2, 2}},
        {"by continuous classes of the property", kDepth, false, {"map 7102/0-5", "map 7102/5-10"}, {2, 1}},
        // Quanta win over segments: the values 1 and 7 are classes, 2 is
        // no data.
        {"quanta and segments are discrete", kBoth, false, {"one", "seven", "no-data"}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        server_.clear_journal();
        auto meshes = cut(feature(), c.map, c.regions);
        ASSERT_TRUE(meshes) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(names(*meshes), c.meshes) << c.name;
        // The name check above does not stop the test on a mismatch, so the loop is bounded by
        // both lists to avoid indexing past the shorter one.
        for (std::size_t i = 0; i < meshes->size() && i < c.volumes.size(); ++i) {
            // The volume is signed, so a surface whose triangles are turned inside out fails here
            // too, not just one of the wrong size.
            EXPECT_NEAR(seg_test::signed_volume((*meshes)[i]), c.volumes[i], 1e-9) << c.name;
        }
        // This has to come before the second cut below, which asks for the map once more and would
        // add another id to the journal.
        EXPECT_EQ(asked(), std::vector<std::int64_t>{c.map}) << c.name;

        // A feature at hand gives the same surfaces.
        const auto at_hand = feature();
        // Here the geometry is passed directly instead of as an awaitable. The coroutine runs to
        // its end inside run(), so at_hand outlives it.
        auto again = run(segment_grid(at_hand, *api_, c.map, c.regions));
        ASSERT_TRUE(again) << c.name << ": " << again.error().full();
        EXPECT_EQ(names(*again), c.meshes) << c.name;
    }
}

TEST_F(SegmentGrid, RefusalsAndWhatTheyCost) {
    struct Case {
        const char* name;
        tev_helper::Result<BufferedGeometry> geometry;
        std::int64_t map;
        bool regions;
        std::string error;      // the outermost message, or a part of the full text
        bool colormap_called;
    };
    std::vector<Case> cases;
    // The first three cases fail on the geometry itself and must leave the journal empty. The last
    // two can be found out only with the server's answer, so one request is expected even though
    // the cut fails.
    cases.push_back({"the grid alone", feature(true, false), kRegions, true, "Expected a subdivided geometry", false});
    cases.push_back({"the grid before the points", feature(false), kRegions, true, "Expected a sgrid", false});
    // The error of the download has to come through with its text intact.
    cases.push_back({"the download failed", tev_helper::fail("Download cancelled"), kRegions, true,
                     "Download cancelled", false});
    // The id is not in the seed. The request still counts, since the journal records what was
    // asked and not whether it was answered.
    cases.push_back({"no such colour map", feature(), 999999, true, "Colour map 999999", true});
    // The map has two quanta and three segments. Quanta take precedence, so the "2 segments" of
    // the message are the two quanta, set against regions a, b and c.
    cases.push_back({"regions against a map of other classes", feature(), kBoth, true,
                     "Region count is 3 but colormap has 2 segments", true});
    for (auto& c : cases) {
        server_.clear_journal();
        // Moves the geometry out of the case, which is why the loop variable is not const. The
        // checks below use just the case's other fields.
        auto meshes = cut(std::move(c.geometry), c.map, c.regions);
        ASSERT_FALSE(meshes) << c.name;
        // The expected text is searched for in the full error chain, so context added around the
        // message does not break the test.
        EXPECT_NE(meshes.error().full().find(c.error), std::string::npos) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(asked().size(), c.colormap_called ? 1U : 0U) << c.name;
    }
}

TEST_F(SegmentGrid, RunsInItsSpanAndNamesTheColourMap) {
    auto sink = std::make_shared<tev_helper::log::CaptureSink>();
    // The sink is process-wide state. It is put back right after the cut and before the first
    // assertion, because a failing ASSERT returns from the test and would leave the capture in
    // place for later tests.
    auto previous = tev_helper::log::set_sink(sink);
    auto meshes = cut(feature(), kRegions, true);
    tev_helper::log::set_sink(previous);
    ASSERT_TRUE(meshes) << meshes.error().full();
    std::size_t announced = 0;
    const auto events = sink->events();
    const auto spans = sink->event_spans();
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Other code logs into the same sink, so the announcement is picked out by its exact
        // message and counted; the count must end at one.
        if (events[i].message != "Download a SGRID as BREP based on a colormap") continue;
        ++announced;
        EXPECT_EQ(events[i].level, tev_helper::log::Level::Debug);
        EXPECT_EQ(events[i].target, "tev3_api::feature_api::intern");
        ASSERT_NE(events[i].field("colormap_id"), nullptr);
        EXPECT_EQ(*events[i].field("colormap_id"), std::to_string(kRegions));
        // The span lists run parallel to the events by index. Both are checked for length first,
        // since back() on an empty list is undefined.
        ASSERT_LT(i, spans.size());
        ASSERT_FALSE(spans[i].empty());
        EXPECT_EQ(spans[i].back(), "segment_grid");
    }
    EXPECT_EQ(announced, 1U);
    bool span = false;
    for (const auto& o : sink->opened_spans()) {
        if (o.name != "segment_grid") continue;
        span = true;
        EXPECT_EQ(o.level, tev_helper::log::Level::Info);
        EXPECT_EQ(o.target, "tev3_api::feature_api::intern");
        // The colour-map id belongs to the debug event, not to the span, whose field list stays
        // empty.
        EXPECT_TRUE(o.fields.empty());
    }
    EXPECT_TRUE(span);
}

namespace sg = tev_network::sending_geometry;

// A voxet of n × 2 × 2 cells whose "poro" value is its u index + 0.5, with
// every fifth cell missing, stored on the server through the Isatis
// reader's upload.
asio::awaitable<tev_helper::Result<std::int64_t>> store_voxet(tev3_api::TevApi& api, std::filesystem::path dir,
                                                              std::int64_t n) {
    // Values are appended, so the loops have to run in storage order with u fastest, then v, then
    // w.
    auto poro = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "poro");
    for (std::int64_t w = 0; w < 2; ++w)
        for (std::int64_t v = 0; v < 2; ++v)
            for (std::int64_t u = 0; u < n; ++u) {
                // The index of the cell just being appended. For n = 3000, a multiple of 5, the
                // gaps fall on the same u in each of the four rows: u = 4, 9, 14 and so on, 2400
                // of the 12000 cells.
                const std::int64_t i = u + n * (v + 2 * w);
                (void)poro.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
                    i % 5 == 4 ? std::nullopt : std::optional<double>(static_cast<double>(u) + 0.5)));
            }
    tev_geometry::PropertyList columns;
    // A vertex column, to agree with the property kind that the seed declares for kVoxetClass.
    columns.push_back(tev_geometry::Property::vertex(std::move(poro)));
    // The axes are unit vectors, so a surface's volume equals its number of cells. The extent must
    // match the n * 2 * 2 values pushed above.
    auto voxet = tev_geometry::BufferedVoxet::create("grid", {1000, 2000, -50}, {{0, 0, 0}, {n, 2, 2}},
                                                     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(columns), {}, false,
                                                     std::nullopt, std::nullopt);
    auto files = co_await tev_writers::isatis::write_file(tev_writers::FileWriter(dir),
                                                          BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet)));
    if (!files) co_return std::unexpected(std::move(files.error()));
    // Closed before the reader below opens the same files, so that nothing is left in a write
    // buffer; an error on closing is passed on like one on writing.
    if (auto closed = files->close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    sg::CreateTemplate header;
    header.name = "grid";
    header.feature_class_id = kVoxetClass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    // Ties the column's name in the file to the server's property. The id and the type have to
    // agree with the seed, here 72011 and Float64.
    transfer.properties["poro"] = {kVoxetClass * 10 + 1, tev_geometry::PropertyType::Float64};
    // The target keeps a pointer to the transfer, so the transfer has to stay alive while the
    // target is in use. Both live in this coroutine's frame until it returns.
    sg::TransferTarget<sg::CreateFamily> target(&transfer);
    auto collection = co_await tev_parsers::isatis::upload({}, target, dir, "grid.hd");
    if (!collection) co_return std::unexpected(std::move(collection.error()));
    // Takes the sender out of the collection the reader returned. The feature's id is known once
    // finish() has brought back the server's reply.
    auto sender = sg::SenderCollection<sg::CreateFamily>::release(std::move(*collection));
    auto reply = co_await sender->finish();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->description().id();
}

// Chains download and cut in one coroutine. A download that cannot be started returns its error
// here, before segment_grid is entered. The client is held by reference and must outlive the
// coroutine.
asio::awaitable<tev_helper::Result<std::vector<TinMesh>>> download_and_cut(tev3_api::TevApi& api, std::int64_t id,
                                                                            std::int64_t map, bool regions) {
    ::LoadFeature2Request request;
    request.set_feature_id(id);
    auto download = co_await tev3_api::feature_api::load_feature_stream(api, request);
    if (!download) co_return std::unexpected(std::move(download.error()));
    // The opened stream is handed over by move, unread, so the grid is received within
    // segment_grid itself.
    co_return co_await segment_grid(std::move(*download), api, map, regions);
}

TEST_F(SegmentGrid, CutsAGridDownloadedWhileItArrives) {
    tev_testing::TempDir dir{"ferrox-segment-grid"};
    // Enough cells for many chunks of the value stream.
    const std::int64_t n = 3000;
    auto id = run(store_voxet(*api_, dir.path(), n));
    ASSERT_TRUE(id) << id.error().full();
    // Drops what the upload left behind, so the final check sees the requests of the download and
    // the cut.
    server_.clear_journal();
    auto meshes = run(download_and_cut(*api_, *id, kDepth, false));
    ASSERT_TRUE(meshes) << meshes.error().full();
    // Classes by u: [0.5, 4.5] below 5, [5.5, 9.5] up to 10, the rest and
    // the missing fifth cells no data.
    ASSERT_EQ(names(*meshes), (std::vector<std::string>{"map 7102/0-5", "map 7102/5-10", "map 7102/no-data"}));
    // The volumes over the three classes must add up to all 3000 * 4 = 12000 cells, so no cell is
    // lost or counted twice. With the gaps at u = 4 and 9, each of the two bounded classes holds 4
    // * 4 = 16 cells and no-data the other 11968.
    double total = 0;
    for (const auto& m : *meshes) total += seg_test::signed_volume(m);
    // The tolerance grows with n, as rounding errors add up over the cells; for 3000 it is 0.003.
    EXPECT_NEAR(total, static_cast<double>(n * 4), 1e-6 * static_cast<double>(n));
    EXPECT_EQ(asked(), std::vector<std::int64_t>{kDepth});
}

// A GOCAD voxet of 2 x 2 x 2 samples, each sample one cell: eight region
// records (all Sand, the last also Clay) and a column on its cells of eight
// values (1 to 8). AXIS_N counts the samples.
constexpr const char* kRockVoxet = R"(GOCAD Voxet 1
HEADER {
name: rocks
}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
NAME Default
ZPOSITIVE Elevation
END_ORIGINAL_COORDINATE_SYSTEM
AXIS_O 100 200 300
AXIS_U 10 0 0
AXIS_V 0 20 0
AXIS_W 0 0 5
AXIS_MIN 0 0 0
AXIS_MAX 1 1 1
AXIS_N 2 2 2
PROPERTY 1 poro
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_ALIGNMENT 1 CELLS
PROP_FILE 1 rocks_poro@@
REGION Sand 6
REGION Clay 7
FLAGS_ARRAY_LENGTH 8
FLAGS_BIT_LENGTH 8
FLAGS_ESIZE 1
FLAGS_OFFSET 0
FLAGS_FILE rocks_flags@@
END
)";

asio::awaitable<tev_helper::Result<std::int64_t>> store_gocad_voxet(tev3_api::TevApi& api,
                                                                    std::filesystem::path dir) {
    // The data files written below must carry the names given in this header under PROP_FILE and
    // FLAGS_FILE, since the reader finds them through it.
    tev_testing::write_file(dir / "rocks.vo", kRockVoxet);
    std::string values;
    for (int i = 1; i <= 8; ++i) {
        // The bytes are written with the highest first, whatever the byte order of the host: 1.0f
        // has the bits 0x3F800000 and becomes 3F 80 00 00. Eight values of four bytes match
        // PROP_ESIZE.
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(i));
        for (int shift = 24; shift >= 0; shift -= 8) values.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    tev_testing::write_file(dir / "rocks_poro@@", values);
    // One byte per sample, with the bit numbers taken from the REGION lines: 0x40 sets bit 6 for
    // Sand, 0xC0 sets bits 6 and 7 for Sand and Clay.
    tev_testing::write_file(dir / "rocks_flags@@", std::string("\x40\x40\x40\x40\x40\x40\x40\xC0", 8));
    sg::CreateTemplate header;
    header.name = "rocks";
    header.feature_class_id = kCellVoxetClass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    // Id 72021 and Float32, as the seed declares for the cell class; the property's PROP_ESIZE of
    // 4 is the same width.
    transfer.properties["poro"] = {kCellVoxetClass * 10 + 1, tev_geometry::PropertyType::Float32};
    sg::TransferTarget<sg::CreateFamily> target(&transfer);
    auto read = co_await tev_parsers::gocad::upload(tev_parsers::gocad::GocadReadOptions{}, target, dir, "rocks.vo");
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto sender = sg::SenderCollection<sg::CreateFamily>::release(std::move(*read));
    // The reader can succeed without having opened an upload, which leaves no sender; this has to
    // be caught before finish() is called through it.
    if (!sender) co_return tev_helper::fail("the voxet opened no upload");
    auto reply = co_await sender->finish();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->description().id();
}

// Uploaded, downloaded and cut: the server and the download take eight
// region records and eight cell values for eight samples, and the surfaces
// cover every sample.
TEST_F(SegmentGrid, GocadVoxetSamplesAreItsCells) {
    tev_testing::TempDir dir{"ferrox-segment-gocad"};
    auto id = run(store_gocad_voxet(*api_, dir.path()));
    ASSERT_TRUE(id) << id.error().full();
    // With two samples along an axis that runs from 0 to 1, the spacing is the whole axis vector:
    // 10, 20 and 5, which makes 1000 per cell.
    const double cell = 10.0 * 20.0 * 5.0;
    struct Case {
        const char* name;
        std::int64_t map;
        bool regions;
        std::vector<std::string> meshes;
        std::vector<std::size_t> triangles;
        std::vector<double> volumes;
    };
    // Sand fills the 2 x 2 x 2 block: 6 sides of 4 squares with 2 triangles each are 48. Clay is a
    // single cell, 6 * 2 = 12. The last cell counts for both regions. In the second case the value
    // 5 lies on the boundary and belongs to the lower class, giving five cells and three.
    const std::vector<Case> cases{
        {"by regions", kRocks, true, {"Sand", "Clay"}, {48, 12}, {8 * cell, cell}},
        // 1 to 5 below 5, 6 to 8 up to 10: two blocks that fill the cube.
        {"by classes of the cell column", kDepth, false, {"map 7102/0-5", "map 7102/5-10"}, {}, {5 * cell, 3 * cell}},
    };
    for (const auto& c : cases) {
        // The feature is stored once and downloaded again for each case.
        auto meshes = run(download_and_cut(*api_, *id, c.map, c.regions));
        ASSERT_TRUE(meshes) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(names(*meshes), c.meshes) << c.name;
        // An empty list of triangle counts skips this check, as the second case does; its volumes
        // are still compared.
        for (std::size_t i = 0; i < meshes->size() && i < c.triangles.size(); ++i) {
            EXPECT_EQ((*meshes)[i].primitives.size(), c.triangles[i]) << c.name << " " << i;
        }
        for (std::size_t i = 0; i < meshes->size() && i < c.volumes.size(); ++i) {
            EXPECT_NEAR(seg_test::signed_volume((*meshes)[i]), c.volumes[i], 1e-6) << c.name << " " << i;
        }
    }
}

TEST(SegmentGridColormap, QuantaMakeItDiscreteElseItIsContinuous) {
    ::GetColormapResponse reply;
    // One reply is changed step by step through the test, so segments added earlier are still
    // present when the quanta arrive.
    auto* d = reply.mutable_colormap();
    d->set_id(5);
    d->set_name("m");
    d->set_regex("p.*");
    // No quanta and no segments: continuous without intervals.
    auto empty = colormap_of_reply(reply);
    ASSERT_TRUE(empty) << empty.error().full();
    // Checked with ASSERT because std::get on the alternative not held throws. Index 1 holds the
    // intervals and index 0 the discrete classes.
    ASSERT_TRUE(empty->segments_.is_intervals());
    EXPECT_TRUE(std::get<1>(empty->segments_.value).empty());
    // Three segments are kept as three entries here; pairing them into bounded classes is not part
    // of this conversion.
    for (double to : {1.0, 2.0, 3.0}) reply.add_segments()->set_to_value(to);
    auto continuous = colormap_of_reply(reply);
    ASSERT_TRUE(continuous);
    EXPECT_EQ(std::get<1>(continuous->segments_.value).size(), 3U);
    for (const char* v : {"a", "b"}) reply.add_quanta()->set_value(v);
    auto discrete = colormap_of_reply(reply);
    ASSERT_TRUE(discrete);
    ASSERT_FALSE(discrete->segments_.is_intervals());
    // Two entries, although the three segments are still in the reply: the quanta alone decide.
    EXPECT_EQ(std::get<0>(discrete->segments_.value).size(), 2U);

    // Without the description, or without its matcher, there is no map.
    reply.mutable_colormap()->clear_matcher();
    // The name, id and quanta are still set, so the refusal comes from the missing matcher alone.
    EXPECT_FALSE(colormap_of_reply(reply));
    // Segments and quanta stay in the reply, yet without the description they do not make a map.
    reply.clear_colormap();
    auto none = colormap_of_reply(reply);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "The colour map reply carries no colour map description");
}

} // namespace
