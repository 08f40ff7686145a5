/*
 * Exercises the way of a geometry collection from reader to writer: parts are pushed into a
 * collector, merged into one object or sorted into groups, and a ledger tells which columns did
 * not reach the file. The helpers build small parts whose names, row counts and alignments carry
 * the expected results, so changing one shifts the numbers in several tests. Warnings are observed
 * by installing a capture sink in the process-wide log, which has to be taken out again before the
 * test goes on. Awaitable code runs on a local io_context, and its results are read after run()
 * returns.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/error.hpp"
#include "tev_geometry/grid_parts.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/log.hpp"

using namespace tev_geometry;
using Kind = ObjectAttributeKey::Kind;

namespace {
const Color kRedColor{1, 1, 0, 0};

// The collection default for the collector tests: name "Fault", origin {1, 2, 3}, a color, Id 5
// and one Float64 vertex column without rows. The tests rely on the Id being replaceable and on
// the column being a vertex one, which is what makes a cell grid that inherits it fail.
SubdividedGeometryCollector fault_collector() {
    PropertyList props{Property::vertex(RawProperty::new_f64("depth"))};
    return SubdividedGeometryCollector::from_parser_metadata(
        ParserMetadata{"Fault", {1, 2, 3}, {{Kind::Color, kRedColor}, {Kind::Id, std::int64_t{5}}}}, props);
}

// Builds a vertex column with one row per value. The results of the pushes are discarded, which is
// fine here because the values have the column's own type. An empty list gives a column with a
// name and no rows, enough for the ledger tests, which look at names and alignments.
Property int_col(const char* name, std::vector<std::int64_t> v) {
    Property p = Property::vertex(RawProperty::new_empty(PropertyType::Integer, name));
    for (auto x : v) (void)p.raw.push_value(PropertyValue::of<PropertyType::Integer>(x));
    return p;
}

// A reader written once against any sink.
template <GeometryCollectionSink Sink>
asio::awaitable<tev_helper::Result<void>> read_two_tins(Sink& sink) {
    // Each pass finishes its part before asking for the next one, so the handle from push_tin is
    // not used across a later push. An error from the sink ends the reader at once and is handed
    // on as its own result.
    for (int part = 0; part < 2; ++part) {
        auto tin = co_await sink.push_tin({}, std::nullopt);
        if (!tin) co_return std::unexpected(tin.error());
        (*tin)->push_point({0, 0, double(part)});
        (*tin)->push_point({1, 0, 0});
        (*tin)->push_point({0, 1, 0});
        (*tin)->push_element(Triangle{{0, 1, 2}});
    }
    co_return tev_helper::Result<void>{};
}
} // namespace

TEST(Collector, PartsInheritTheCollectionAndCompleteAttributes) {
    auto c = fault_collector();
    // The Id is listed but not set, so the collection's 5 fills it in place; Oname is the part's
    // own; Color is absent and is added at the end. That gives the order Id, Oname, Color in the
    // expected list, which is compared entry by entry.
    auto tin = c.push_tin_now({{Kind::Id, std::monostate{}}, {Kind::Oname, std::string("t")}}, std::nullopt);
    ASSERT_TRUE(tin.has_value());
    EXPECT_EQ((*tin)->metadata.name, "Fault");
    EXPECT_EQ((*tin)->metadata.origin, (Point{1, 2, 3}));
    EXPECT_FALSE((*tin)->metadata.temporal_z_axis);
    const AttributeList want{{Kind::Id, std::int64_t{5}}, {Kind::Oname, std::string("t")}, {Kind::Color, kRedColor}};
    EXPECT_EQ((*tin)->metadata.attributes, want);
    ASSERT_EQ((*tin)->metadata.properties.size(), 1U);
    // With std::nullopt for the properties the part takes over the collection's column, and until
    // one side changes both refer to the same column data. Alternative 1 is the column form held
    // here; std::get throws if the data is ever stored in another alternative.
    EXPECT_TRUE(std::get<1>((*tin)->metadata.properties[0].data())
                    .same_column(std::get<1>(c.geometry().metadata.properties[0].data())));
    // A change to the part's column leaves the collection's untouched.
    (void)(*tin)->metadata.properties[0].raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
    EXPECT_EQ(c.geometry().metadata.properties[0].len(), 0U);

    // An empty PropertyList is not the same as std::nullopt: it says that the part has no columns,
    // so "depth" is not inherited. The Id that is set here wins over the collection's 5.
    auto own = c.push_point_set_now({{Kind::Id, std::int64_t{7}}}, PropertyList{});
    EXPECT_EQ(attribute_lookup((*own)->metadata.attributes, Kind::Id), ObjectAttributeValue{std::int64_t{7}});
    EXPECT_TRUE((*own)->metadata.properties.empty());

    // part_name takes the place of the collection's name for the parts pushed after this line; the
    // tin checked above was already named "Fault".
    c.part_name = "renamed";
    auto s2 = c.push_segy2d_now({}, std::nullopt);
    EXPECT_EQ((*s2)->metadata.name, "renamed");
    auto e = c.push_elevation_grid_now({}, {}, std::nullopt, std::nullopt, {}, std::nullopt);
    auto s3 = c.push_segy3d_now({}, {}, std::nullopt, std::nullopt, {}, std::nullopt);
    ASSERT_TRUE(e.has_value() && s3.has_value());
    const auto& parts = c.geometry().parts;
    // Parts stay in the order of their pushes: tin, point set, Segy2D, elevation grid, Segy3D, so
    // the last three sit at 2, 3 and 4.
    ASSERT_EQ(parts.size(), 5U);
    EXPECT_EQ(parts[2].kind(), GeometryKind::Segy2D);
    EXPECT_EQ(parts[3].kind(), GeometryKind::ElevationGrid);
    EXPECT_EQ(parts[4].kind(), GeometryKind::Segy3D);
}

TEST(Collector, StructuredGridPushesAreCheckedAndBounded) {
    auto c = fault_collector();
    // The collection's vertex property does not fit a cell grid.
    auto bad = c.push_sgrid_now({{0, 0, 0}, {2, 2, 2}}, std::nullopt, true, {}, GridPropertyAlignment::Cell, {},
                                std::nullopt);
    ASSERT_FALSE(bad.has_value());
    // A refused push must not leave a half-built part behind, or a reader that goes on after the
    // error would deliver it.
    EXPECT_EQ(c.geometry().parts.size(), 0U);
    auto ok = c.push_sgrid_now({{0, 0, 0}, {2, 2, 2}}, std::nullopt, true, {{"f", true}}, GridPropertyAlignment::Point,
                               {}, std::nullopt);
    ASSERT_TRUE(ok.has_value());
    // Room for the 2 * 2 * 2 = 8 nodes is reserved from the bounds before a point arrives. The
    // check is on capacity, not size, and allows the vector to hold more.
    EXPECT_GE((*ok)->points.get().capacity(), 8U);
    EXPECT_EQ((*ok)->flags->flag_esize, 4U);
    // A header announcing an absurd grid: refused or bounded, never a huge reservation.
    const auto big = std::numeric_limits<std::int64_t>::max();
    // The node count big * big * 2 does not fit 64 bits, so a plain product would wrap around to
    // some harmless-looking number. The push has to notice this and answer with an error.
    auto huge = c.push_sgrid_now({{0, 0, 0}, {big, big, 2}}, std::nullopt, true, {}, GridPropertyAlignment::Point, {},
                                 std::nullopt);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "Invalid SGrid: grid too large");
    // 2^20 * 2^20 * 1 = 2^40 nodes can be counted in 64 bits, so the grid is accepted. The
    // reservation is still held to 2^24 points at most, because the bounds come from a header and
    // the data may never follow.
    auto large = c.push_sgrid_now({{0, 0, 0}, {1 << 20, 1 << 20, 1}}, std::nullopt, false, {},
                                  GridPropertyAlignment::Point, {}, std::nullopt);
    ASSERT_TRUE(large.has_value());
    EXPECT_LE((*large)->points.get().capacity(), std::size_t{1} << 24);
}

TEST(Collector, AReaderTemplateRunsThroughTheAwaitableSink) {
    auto c = fault_collector();
    asio::io_context io;
    // Stays empty unless the coroutine reaches its end, so the first half of the check after run()
    // tells a reader that never finished from one that failed.
    std::optional<tev_helper::Result<void>> done;
    // The coroutine refers to done and c by reference. That holds because io.run() below returns
    // only after the coroutine is through, while both locals still exist.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { done = co_await read_two_tins(c); }, asio::detached);
    io.run();
    ASSERT_TRUE(done.has_value() && done->has_value());
    ASSERT_EQ(c.geometry().parts.size(), 2U);
    auto merged = merge_parts(c.take());
    ASSERT_TRUE(merged.has_value());
    const auto* m = merged->get_if<GeometryKind::Tin>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->points.size(), 6U);
    // Each part counts its points from 0, so merging shifts the indices by the points that came
    // before: the second tin's {0, 1, 2} becomes {3, 4, 5} after the first tin's three points.
    EXPECT_EQ(m->primitives[1], (Triangle{{3, 4, 5}}));

    // A pending push outcome resolves to its index; a ready one at once.
    std::optional<tev_helper::Result<std::uint64_t>> a, b;
    // The first outcome holds its value already, the second wraps an awaitable that ends in an
    // error. resolve() hides the difference, so a caller awaits both alike and gets an index or
    // the error.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        a = co_await PushOutcome<>(std::uint64_t{4}).resolve();
        auto pending = []() -> asio::awaitable<tev_helper::Result<std::uint64_t>> {
            co_return tev_helper::fail("Failed to send to channel");
        };
        b = co_await PushOutcome<>(pending()).resolve();
    }, asio::detached);
    // The first run() ended for lack of work and left the context stopped. Without restart() the
    // next run() would return at once, and a and b would still be empty when they are read below.
    io.restart();
    io.run();
    EXPECT_EQ(**a, 4U);
    EXPECT_EQ(b->error().message(), "Failed to send to channel");
}

TEST(MergeParts, MeshesPointSetsAndTheirProperties) {
    // Tin 3 points / 1 triangle + 4 points / 2 triangles.
    auto tin_part = [](std::size_t points, std::vector<Triangle> tris, PropertyList props) {
        auto m = TinMesh::new_empty("part", {}, std::move(props), {}, false);
        for (std::size_t i = 0; i < points; ++i) m.push_point({double(i), 0, 0});
        for (auto t : tris) m.push_element(t);
        return BufferedGeometry::make<GeometryKind::Tin>(std::move(m));
    };
    ReadableSubdividedGeometry c{CommonData{"collection", {}, {}, {}, false}, {}};
    // The two parts list their columns in opposite order, b then a here and a then b in the next
    // one. Matching by position instead of by name would put the values of one column under the
    // other.
    c.parts.push_back(tin_part(3, {Triangle{{0, 1, 2}}}, {int_col("b", {1, 2, 3}), int_col("a", {4, 5, 6})}));
    c.parts.back().metadata().attributes = {{Kind::Id, std::monostate{}}, {Kind::Oname, std::string("first")}};
    c.parts.push_back(tin_part(4, {Triangle{{0, 1, 2}}, Triangle{{1, 2, 3}}},
                               {int_col("a", {7, 8, 9, 10}), int_col("b", {11, 12, 13, 14})}));
    auto merged = merge_parts(std::move(c));
    ASSERT_TRUE(merged.has_value());
    const auto* m = merged->get_if<GeometryKind::Tin>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->points.size(), 7U);
    // The second part's triangles are moved up by the first part's 3 points: {0, 1, 2} to {3, 4,
    // 5} and {1, 2, 3} to {4, 5, 6}. The order of the parts and of the triangles within them is
    // kept.
    EXPECT_EQ(std::vector<Triangle>(m->primitives.begin(), m->primitives.end()),
              (std::vector<Triangle>{{{0, 1, 2}}, {{3, 4, 5}}, {{4, 5, 6}}}));
    // Name and attributes come from the first part, not from the collection, which is called
    // "collection" here.
    EXPECT_EQ(m->metadata.name, "part");
    EXPECT_EQ(m->metadata.attributes.size(), 1U);  // NotSet entries left out
    ASSERT_EQ(m->metadata.properties.size(), 2U);
    // Column a comes first although the first part lists b first. Its rows are 4, 5, 6 from the
    // first part and 7, 8, 9, 10 from the second, so row 3 is the second part's first value.
    EXPECT_EQ(m->metadata.properties[0].name(), "a");
    EXPECT_EQ(value_at(m->metadata.properties[0], 3), PropertyValue::of<PropertyType::Integer>(7));
    EXPECT_TRUE(m->points.known_unique());

    // Point sets around a Tin: the Tin is dropped, with a warning.
    auto ps = [](std::size_t n) {
        auto p = BufferedPointSet::create("ps", {}, {}, {}, false);
        p.points.resize(n);
        return BufferedGeometry::make<GeometryKind::PointSet>(std::move(p));
    };
    ReadableSubdividedGeometry mixed{CommonData{}, {}};
    mixed.parts.push_back(ps(2));
    mixed.parts.push_back(tin_part(3, {}, {}));
    mixed.parts.push_back(ps(3));
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    auto r = merge_parts(std::move(mixed));
    // The sink is global, so it is taken out right after the call under test and before the first
    // ASSERT, which would leave the function on failure and let later tests log into this capture.
    tev_helper::log::set_sink(nullptr);
    ASSERT_TRUE(r.has_value());
    // The 2 and 3 points of the sets on either side of the tin are joined. The first part's kind
    // decides here what is kept.
    EXPECT_EQ(r->get_if<GeometryKind::PointSet>()->points.size(), 5U);
    ASSERT_EQ(capture->events().size(), 1U);
    EXPECT_EQ(*capture->events()[0].field("dropped"), "1");
    EXPECT_EQ(*capture->events()[0].field("kinds"), "Tin");
}

TEST(MergeParts, SinglePartsEmptyAndUnmergeableCollections) {
    auto voxet = BufferedVoxet::create("own", {}, {}, {}, {}, {{Kind::Oname, std::string("v")}}, false, std::nullopt,
                                       std::nullopt);
    ReadableSubdividedGeometry one{CommonData{"collection", {}, {}, {{Kind::Oname, std::string("c")}}, false}, {}};
    one.parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(voxet));
    // A single part is handed through as it is: a voxet stays a voxet and keeps its own name
    // instead of taking the collection's.
    auto r = merge_parts(std::move(one));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind(), GeometryKind::Voxet);
    EXPECT_EQ(r->metadata().name, "own");

    auto empty = merge_parts(ReadableSubdividedGeometry{});
    ASSERT_FALSE(empty.has_value());
    // The error carries a typed cause beside its text, so a caller can tell an empty collection
    // from other failures without comparing messages.
    EXPECT_TRUE(geometry_cause(empty.error())->is<geometry_error::EmptyCollection>());

    // Two grids that hold one column name each are two grids, not one.
    ReadableSubdividedGeometry grids{CommonData{"pair", {}, {}, {}, false}, {}};
    auto held = voxet;
    // Both copies now hold a column with the same name over the same frame. Joining them would
    // need two columns called "same" in one grid, so the parts are refused as two grids; frames
    // whose column names differ are joined, as the grid test further down shows.
    held.metadata.properties.push_back(int_col("same", {}));
    grids.parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(held));
    grids.parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(held));
    // The first string given with the parts is the format's name as it appears in the message.
    // Parts are counted from 1 and shown with name and kind, so a user can find them even when, as
    // here, their names are equal.
    EXPECT_EQ(merge_parts(std::move(grids), {"netCDF", "nc"}).error().message(),
              "netCDF writes one grid, and the parts of pair are not one grid: part 1 \"own\" (Voxet), part 2 \"own\" "
              "(Voxet)");
    ReadableSubdividedGeometry nested{CommonData{}, {}};
    nested.parts.push_back(BufferedGeometry::make<GeometryKind::SubdividedGeometry>(ReadableSubdividedGeometry{}));
    nested.parts.push_back(BufferedGeometry::make<GeometryKind::SubdividedGeometry>(ReadableSubdividedGeometry{}));
    EXPECT_EQ(merge_parts(std::move(nested)).error().message(),
              "Cannot merge a collection whose first part is a SubdividedGeometry");

    // Parts with other columns: each column kept, missing rows where a
    // part lacks it, and one WARN naming the filled ones.
    ReadableSubdividedGeometry mism{CommonData{}, {}};
    // Three parts with 2, 1 and 1 points make 4 rows. Column a is missing in the third part, b in
    // the second and third, c in the first and third, so gaps occur before, after and between rows
    // that hold values.
    auto p1 = BufferedPointSet::create("a", {}, {int_col("a", {1, 2}), int_col("b", {5, 6})}, {}, false);
    p1.points.resize(2);
    auto p2 = BufferedPointSet::create("b", {}, {int_col("a", {3}), int_col("c", {4})}, {}, false);
    p2.points.resize(1);
    auto p3 = BufferedPointSet::create("c", {}, {}, {}, false);
    p3.points.resize(1);
    mism.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(p1));
    mism.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(p2));
    mism.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(p3));
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    auto filled = merge_parts(std::move(mism));
    tev_helper::log::set_sink(nullptr);
    ASSERT_TRUE(filled.has_value()) << filled.error().full();
    const auto& cols = filled->metadata().properties;
    ASSERT_EQ(cols.size(), 3U);
    // Reads an integer column back as optionals, where a missing row is std::nullopt. std::get<0>
    // picks the integer alternative and would throw for a column of another type.
    const auto rows = [](const Property& p) {
        std::vector<std::optional<std::int64_t>> out;
        for (std::size_t i = 0; i < p.len(); ++i) out.push_back(std::get<0>(value_at(p, i).value));
        return out;
    };
    using Rows = std::vector<std::optional<std::int64_t>>;
    EXPECT_EQ(cols[0].name(), "a");
    EXPECT_EQ(rows(cols[0]), (Rows{1, 2, 3, std::nullopt}));
    EXPECT_EQ(cols[1].name(), "b");
    EXPECT_EQ(rows(cols[1]), (Rows{5, 6, std::nullopt, std::nullopt}));
    EXPECT_EQ(cols[2].name(), "c");
    EXPECT_EQ(rows(cols[2]), (Rows{std::nullopt, std::nullopt, 4, std::nullopt}));
    ASSERT_EQ(capture->events().size(), 1U);
    // The order follows the parts, not the sorted names: at part 2 b is found missing and c turns
    // out to be missing before it, and at part 3 a is missing.
    EXPECT_EQ(*capture->events()[0].field("columns"), "b, c, a");
    // One name with two types is refused, naming the column, both parts
    // and both types.
    ReadableSubdividedGeometry types{CommonData{}, {}};
    auto t1 = BufferedPointSet::create("a", {}, {int_col("a", {1})}, {}, false);
    t1.points.resize(1);
    // This column has no rows and the part no points, yet the merge is refused: the declared types
    // are compared, not the values, so an empty part cannot slip a second type in.
    auto t2 = BufferedPointSet::create("b", {}, {Property::vertex(RawProperty::new_f64("a"))}, {}, false);
    types.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(t1));
    types.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(t2));
    auto mismatch = merge_parts(std::move(types), {"CSV", "csv"});
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(),
              fmt::format("CSV writes the parts as one object with one column a, which holds {} values in part 1 \"a\" "
                          "and {} values in part 2 \"b\"",
                          display(PropertyType::Integer), display(PropertyType::Float64)));
}

// The ledger of a write: every part and column of the geometry; what the
// writer reports written (for every part, or for one part by name) leaves
// it, reasons given are kept, a merge's filled columns are named only when
// written, and a long list of parts is cut to its first twenty.
// A column is known by its name and its alignment: a part's vertex and cell
// columns of one name are two columns. A report with an alignment reaches
// that one; the one left is named with its alignment; a report by name
// alone reaches both (writers that write both say so once).
TEST(ColumnLedger, ACellAndAVertexColumnOfOneNameAreTwo) {
    // The part ends up with Ones (cell), Zeros (cell), Zeros (vertex) and Floats (vertex), in this
    // order. int_col makes vertex columns, so the alignment of the two cell ones is set
    // afterwards.
    auto zeros_cell = int_col("Zeros", {});
    zeros_cell.alignment = MeshPropertyAlignment::Primitive;
    auto ones = int_col("Ones", {});
    ones.alignment = MeshPropertyAlignment::Primitive;
    auto p = BufferedPointSet::create("mesh", {}, {ones, zeros_cell, int_col("Zeros", {}), int_col("Floats", {})}, {},
                                      false);
    // Shared by the blocks below. Each block takes a new ledger from it, because reports change a
    // ledger and would otherwise carry over.
    const auto whole = BufferedGeometry::make<GeometryKind::PointSet>(std::move(p));
    {
        auto ledger = ColumnLedger::of(whole);
        // As GOCAD and CSV report a mesh: the vertex columns written, the
        // cell ones left out.
        ledger.wrote("mesh", "Zeros", MeshPropertyAlignment::Vertex);
        // Without a part name the report is meant for every part that holds the column; the
        // alignment still limits it to the vertex columns.
        ledger.wrote("Floats", MeshPropertyAlignment::Vertex);
        ledger.left_out("mesh", "Zeros", MeshPropertyAlignment::Primitive, "vertex values only");
        ledger.left_out("mesh", "Ones", MeshPropertyAlignment::Primitive, "vertex values only");
        const auto s = ledger.summary("GOCAD");
        // Zeros gets its alignment added because the part has two columns of that name, even
        // though the other one is written. Ones exists once and stays bare.
        EXPECT_EQ(s.columns, (std::vector<std::string>{"Ones", "Zeros (cell)"}));
        // Two columns were left out for the same reason, and the reason is told once.
        EXPECT_EQ(s.why, (std::vector<std::string>{"vertex values only"}));
    }
    {
        auto ledger = ColumnLedger::of(whole);
        ledger.wrote("mesh", "Zeros", MeshPropertyAlignment::Primitive);
        // What is left is listed in the order of the part's columns, not in the order of the
        // reports.
        EXPECT_EQ(ledger.summary("X").columns, (std::vector<std::string>{"Ones", "Zeros (vertex)", "Floats"}));
        // Without an alignment the report covers both Zeros columns: the cell one is already
        // written, and reporting it again does no harm. Ones follows by part and name, and Floats
        // goes with wrote_columns_of, which reports the columns the given geometry holds.
        ledger.wrote("Zeros");
        ledger.wrote("mesh", "Ones");
        ledger.wrote_columns_of(whole);
        EXPECT_TRUE(ledger.summary("X").columns.empty());
    }
    {
        // A part known by names alone (a download that tells no alignment):
        // a report with an alignment still reaches its column.
        ColumnLedger ledger;
        ledger.add_part("mesh", {"Zeros"});
        ledger.wrote("mesh", "Zeros", MeshPropertyAlignment::Vertex);
        EXPECT_TRUE(ledger.summary("X").columns.empty());
    }
}

TEST(ColumnLedger, NamesWhatWasNotWrittenAndWhy) {
    const auto points = [](const char* name, PropertyList columns) {
        auto p = BufferedPointSet::create(name, {}, std::move(columns), {}, false);
        return BufferedGeometry::make<GeometryKind::PointSet>(std::move(p));
    };
    // The column shared is in two parts, a and b in one each, and the part plain has no columns.
    // This shows the difference between a report by column name, one by part and column, and a
    // part that has nothing to lose.
    ReadableSubdividedGeometry c{CommonData{"all", {}, {}, {}, false}, {}};
    c.parts.push_back(points("top", {int_col("a", {}), int_col("shared", {})}));
    c.parts.push_back(points("base", {int_col("b", {}), int_col("shared", {})}));
    c.parts.push_back(points("plain", {}));
    const auto whole = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    {
        auto ledger = ColumnLedger::of(whole);
        EXPECT_EQ(ledger.part_count(), 3U);
        const auto s = ledger.summary("STL");
        // plain counts as a part but is not named here, since none of its columns is left out.
        // shared is listed once below, at its first place, though both parts lack it in the file.
        EXPECT_EQ(s.parts, (std::vector<std::string>{"top", "base"}));
        EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "shared", "b"}));
        // Columns that nobody gave a reason for get this general one, built from the format name
        // passed to summary().
        EXPECT_EQ(s.why, (std::vector<std::string>{"the STL format has no place for them"}));
    }
    {
        auto ledger = ColumnLedger::of(whole);
        ledger.wrote("shared");
        ledger.wrote("top", "a");
        ledger.left_out("b", "a reason of its own");
        // Both columns are marked as filled, but b is not written, so the summary names shared
        // alone: missing values in a column that is not in the file concern no reader. Once b is
        // written below, the warning names both.
        ledger.filled("shared");
        ledger.filled("b");
        const auto s = ledger.summary("CSV");
        EXPECT_EQ(s.parts, (std::vector<std::string>{"base"}));
        EXPECT_EQ(s.columns, (std::vector<std::string>{"b"}));
        EXPECT_EQ(s.why, (std::vector<std::string>{"a reason of its own"}));
        EXPECT_EQ(s.filled, (std::vector<std::string>{"shared"}));
        // The geometry holds every column of the ledger, so this settles what was still open,
        // including b, although a reason for leaving it out was given before.
        ledger.wrote_columns_of(whole);
        EXPECT_TRUE(ledger.summary("CSV").columns.empty());
        // Only the filled column is left to tell: a WARN of its own kind.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        ledger.warn("CSV", "all.csv");
        tev_helper::log::set_sink(nullptr);
        const auto events = capture->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message, "Columns some parts lack hold missing values for those parts");
        EXPECT_EQ(*events[0].field("columns"), "shared, b");
    }
    {
        ReadableSubdividedGeometry many{CommonData{"many", {}, {}, {}, false}, {}};
        for (int k = 0; k < 25; ++k) {
            const std::string name = fmt::format("p{}", k);
            many.parts.push_back(points(name.c_str(), {int_col("v", {})}));
        }
        auto ledger = ColumnLedger::of(BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(many)));
        // Of the 25 parts p0 to p24 one is written, which leaves 24. Twenty of them are named, p1
        // to p20, and the other 4, p21 to p24, are given as a count; the same bound holds for the
        // columns, one in each part.
        ledger.wrote_part("p0");
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        ledger.warn("OBJ", "many.obj");
        tev_helper::log::set_sink(nullptr);
        const auto events = capture->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message, "Columns are left out of the file");
        EXPECT_EQ(*events[0].field("file"), "many.obj");
        // The part written holds the name: each part left out is named
        // with its column, up to the bound.
        EXPECT_EQ(events[0].field("columns")->substr(0, 30), "v (part \"p1\"), v (part \"p2\"), ");
        EXPECT_TRUE(events[0].field("columns")->ends_with("v (part \"p20\") and 4 more columns"))
            << *events[0].field("columns");
        EXPECT_EQ(events[0].field("parts")->substr(0, 8), "p1, p2, ");
        EXPECT_TRUE(events[0].field("parts")->ends_with("p20 and 4 more parts")) << *events[0].field("parts");
    }
    {
        // What the file holds is the reason of the columns left out without
        // one of their own; a reason of its own stays.
        auto ledger = ColumnLedger::of(whole);
        ledger.no_place("the file holds triangles alone");
        ledger.left_out("b", "a reason of its own");
        const auto s = ledger.summary("STL");
        // The general reason set by no_place covers a and shared. It comes after b's own, although
        // a is the first column left out.
        EXPECT_EQ(s.why, (std::vector<std::string>{"a reason of its own", "the file holds triangles alone"}));
    }
    {
        // A column written under another name is written for every part
        // that holds it and named with that name: beside what is left out,
        // or in a WARN of its own kind.
        auto ledger = ColumnLedger::of(whole);
        ledger.renamed("shared", "shared1", "field names are short");
        ledger.wrote("a");
        const auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        // At this point b alone is open: shared counts as written because it was renamed, and a
        // was reported. The rename therefore travels as an extra field of the warning about what
        // is left out.
        ledger.warn("Shapefile", "all.shp");
        ledger.wrote("b");
        ledger.filled("b");
        // Now nothing is left out, so the message speaks of the other names instead. The filled
        // column does not get a second event; it goes along as a field.
        ledger.warn("Shapefile", "all.shp");
        tev_helper::log::set_sink(nullptr);
        const auto events = capture->events();
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].message, "Columns are left out of the file");
        EXPECT_EQ(*events[0].field("columns"), "b");
        EXPECT_EQ(*events[0].field("parts"), "base");
        EXPECT_EQ(*events[0].field("renamed"), "shared \u2192 shared1");
        // The reasons for leaving out come first, those for renaming after them, joined by a
        // semicolon.
        EXPECT_EQ(*events[0].field("why"), "the Shapefile format has no place for them; field names are short");
        EXPECT_EQ(events[1].message, "Columns are written under other names");
        // field() answers with a null pointer when the event has no such field, so no empty list
        // of columns is logged. The checks that dereference it rely on the field being there.
        EXPECT_EQ(events[1].field("columns"), nullptr);
        EXPECT_EQ(*events[1].field("renamed"), "shared \u2192 shared1");
        EXPECT_EQ(*events[1].field("why"), "field names are short");
        EXPECT_EQ(*events[1].field("filled"), "b");
    }
}

namespace {

// Like int_col but for Float64 values and with the alignment chosen by the caller, since the grid
// tests turn on whether a column sits on cells or on nodes.
Property f64_col(const char* name, std::vector<double> v, MeshPropertyAlignment a) {
    Property p{RawProperty::new_f64(name), a};
    for (auto x : v) (void)p.raw.push_value(PropertyValue::of<PropertyType::Float64>(x));
    return p;
}

// A 2 x 2 x 2 node grid with one column on its cell or on its nodes.
BufferedGeometry sgrid_side(const char* name, bool cells, double shift = 0.0) {
    // Nodes are laid out with u fastest, then v, then w. The shift moves x alone, so two grids
    // built with different shifts agree in the other coordinates.
    std::vector<Point> points;
    for (int w = 0; w < 2; ++w)
        for (int v = 0; v < 2; ++v)
            for (int u = 0; u < 2; ++u) points.push_back({10.0 * u + shift, 10.0 * v, -5.0 * w});
    PropertyList cols;
    // Two nodes along each axis enclose a single cell, so the cell column holds 1 value and the
    // node column 2 * 2 * 2 = 8.
    if (cells) {
        cols.push_back(f64_col("cellval", {7}, MeshPropertyAlignment::Primitive));
    } else {
        cols.push_back(f64_col("ptval", {0, 1, 2, 3, 4, 5, 6, 7}, MeshPropertyAlignment::Vertex));
    }
    // The bounds count nodes in both cases and the points are the same; what tells the two sides
    // apart is the alignment of the grid and its column. create() gives a result that is
    // dereferenced below, so the counts above have to fit the bounds.
    auto g = BufferedSGrid::create(CommonData{name, std::move(cols), {}, {}, false}, {{0, 0, 0}, {2, 2, 2}},
                                   std::move(points), std::nullopt, false, {}, {},
                                   cells ? GridPropertyAlignment::Cell : GridPropertyAlignment::Point);
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
}

// A 3 x 2 x 1 image's cells, or its 4 x 3 x 2 points as node samples
// half a spacing before the corner (as a VTK image with both reads).
BufferedGeometry voxet_side(const char* name, bool cells, Point corner = {10, 20, 30}) {
    const GridOrientation o{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}};
    // With steps of 2, 4 and 8, half a spacing is {1, 2, 4}: for the default corner the node side
    // starts at {9, 18, 26} and the cell side at {10, 20, 30}. Two parts of one image thus have
    // different origins and must still be recognised as one grid.
    const Point origin = cells ? corner : origin_from_first_sample(corner, o);
    // The image has one node more than cells along each axis. That gives 3 * 2 * 1 = 6 cell values
    // and 4 * 3 * 2 = 24 node values, the lengths of the columns below.
    const GridBound b = cells ? GridBound{{0, 0, 0}, {3, 2, 1}} : GridBound{{0, 0, 0}, {4, 3, 2}};
    PropertyList cols;
    if (cells) {
        cols.push_back(f64_col("c", std::vector<double>(6, 1.0), MeshPropertyAlignment::Primitive));
    } else {
        cols.push_back(f64_col("p", std::vector<double>(24, 2.0), MeshPropertyAlignment::Vertex));
    }
    return BufferedGeometry::make<GeometryKind::Voxet>(
        BufferedVoxet::create(name, origin, b, o, std::move(cols), {}, false, std::nullopt, std::nullopt));
}

// GOCAD's way: one frame, a point property and a cell property on the
// same samples.
BufferedGeometry sample_side(const char* name, bool cells) {
    const GridOrientation o{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Frame and bounds do not depend on the flag, so both kinds hold 2 * 1 * 1 = 2 values. The
    // column names differ, onc and onp, which lets them stand side by side in one grid.
    PropertyList cols{f64_col(cells ? "onc" : "onp", {1, 2}, cells ? MeshPropertyAlignment::Primitive
                                                                  : MeshPropertyAlignment::Vertex)};
    return BufferedGeometry::make<GeometryKind::Voxet>(BufferedVoxet::create(
        name, {0.5, 0.5, 0.5}, {{0, 0, 0}, {2, 1, 1}}, o, std::move(cols), {}, false, std::nullopt, std::nullopt));
}

// Joins the names with a bare comma, the form in which the expected results of the grid cases are
// written.
std::string column_names(const BufferedGeometry& g) {
    std::string out;
    for (const auto& p : g.metadata().properties) out += (out.empty() ? "" : ",") + p.name();
    return out;
}

} // namespace

// Parts over one grid that differ in the alignment of their columns are
// one grid: a writer of one alignment gets the cell part and a WARN naming
// the node columns with its file; other grid collections are refused with
// their parts named, and group into one group per grid.
TEST(MergeParts, GridPartsOverOneGridAreOneGrid) {
    struct Case {
        const char* name;
        std::vector<BufferedGeometry> parts;
        const char* kept;     // columns of the result; empty: refused
        const char* left;     // columns the WARN names; empty: no WARN
        std::size_t groups;   // group_parts' groups
    };
    // The smallest positive double. Added to the nodes at x = 0 it changes them, added to 10 it is
    // lost in rounding, so four of the eight nodes differ by the least amount possible. The case
    // expects two grids, which means that positions are compared exactly and not within a
    // tolerance.
    const double ulp = std::nextafter(0.0, 1.0);
    std::vector<Case> cases;
    cases.push_back({"sgrid cells and nodes", {}, "cellval", "ptval", 1});
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.back().parts.push_back(sgrid_side("g", false));
    // The cell side is kept whichever part comes first; the order must not decide which values
    // reach the file.
    cases.push_back({"sgrid nodes first", {}, "cellval", "ptval", 1});
    cases.back().parts.push_back(sgrid_side("g", false));
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.push_back({"sgrid nodes one ulp off", {}, "", "", 2});
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.back().parts.push_back(sgrid_side("g", false, ulp));
    // Both parts hold a cell column called cellval, and they stay two grids. The cell voxets
    // further down, whose columns have different names, are joined.
    cases.push_back({"sgrids of one alignment", {}, "", "", 2});
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.push_back({"image cells and points", {}, "c", "p", 1});
    cases.back().parts.push_back(voxet_side("g", true));
    cases.back().parts.push_back(voxet_side("g", false));
    cases.push_back({"image points elsewhere", {}, "", "", 2});
    cases.back().parts.push_back(voxet_side("g", true));
    // One unit off in z is enough to make these the points of another image.
    cases.back().parts.push_back(voxet_side("g", false, {10, 20, 31}));
    // Node values on both: the one part's samples sit on the other's cell
    // centres, and neither part's values are the other's.
    for (const bool nodes_first : {false, true}) {
        cases.push_back({nodes_first ? "two node voxets, the larger first" : "two node voxets", {}, "", "", 2});
        // A cell part turned into a node part: its 6 values now count as samples at the nodes of a
        // 3 x 2 x 1 lattice that lies on the cell centres of the other part.
        auto centres = voxet_side("g", true);
        centres.metadata().properties.front().alignment = MeshPropertyAlignment::Vertex;
        // centres is moved from in exactly one of the two pushes, depending on the order, so the
        // other one does not touch a moved-from geometry.
        cases.back().parts.push_back(nodes_first ? voxet_side("g", false) : std::move(centres));
        cases.back().parts.push_back(nodes_first ? std::move(centres) : voxet_side("g", false));
    }
    // Both columns have a value for each sample of the same frame, so nothing has to be left out
    // and no warning is expected, unlike the image above whose cells and nodes differ in number.
    cases.push_back({"voxet samples of both alignments", {}, "onc,onp", "", 1});
    cases.back().parts.push_back(sample_side("g", false));
    cases.back().parts.push_back(sample_side("g", true));
    cases.push_back({"two cell voxets over one frame", {}, "onc,onp", "", 1});
    cases.back().parts.push_back(sample_side("g", true));
    cases.back().parts.push_back(sample_side("h", true));
    // The second part gets another column name, since two columns called onc would keep the parts
    // from being joined. The reversed case below expects the same order of names in the result.
    cases.back().parts.back().metadata().properties.front().raw.name = "onp";
    cases.push_back({"two cell voxets over one frame, reversed", {}, "onc,onp", "", 1});
    cases.back().parts.push_back(sample_side("h", true));
    cases.back().parts.back().metadata().properties.front().raw.name = "onp";
    cases.back().parts.push_back(sample_side("g", true));
    // The two cell parts are joined into c and c2 although a node part stands between them, and
    // the node column p is the one left out.
    cases.push_back({"cells, nodes and cells of one grid", {}, "c,c2", "p", 1});
    cases.back().parts.push_back(voxet_side("g", true));
    cases.back().parts.push_back(voxet_side("g", false));
    cases.back().parts.push_back(voxet_side("g", true));
    cases.back().parts.back().metadata().properties.front().raw.name = "c2";
    cases.push_back({"a grid beside a voxet", {}, "", "", 2});
    cases.back().parts.push_back(sgrid_side("g", true));
    cases.back().parts.push_back(voxet_side("g", false));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadableSubdividedGeometry collection{CommonData{"both", {}, {}, {}, false}, std::move(c.parts)};
        // Taken before the merge consumes the collection: the grouping, the check for one grid and
        // the kinds in the expected message all read from this copy.
        const ReadableSubdividedGeometry copy = collection;
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto merged = merge_parts(std::move(collection), {"legacy VTK", "vtk"});
        auto groups = group_parts(copy, {"legacy VTK", "vtk"});
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(groups.has_value()) << groups.error().full();
        EXPECT_EQ(groups->size(), c.groups);
        // The predicate has to agree with merge_parts, which succeeds for these collections
        // exactly where a case names kept columns.
        EXPECT_EQ(parts_over_one_grid(copy), *c.kept != 0);
        if (*c.kept == 0) {
            ASSERT_FALSE(merged.has_value());
            // The text is spelled out for two parts that are both called "g", as in each refused
            // case above. A new refused case with more parts or other names needs its own message.
            EXPECT_EQ(merged.error().message(),
                      fmt::format("legacy VTK writes one grid, and the parts of both are not one grid: part 1 \"g\" "
                                  "({}), part 2 \"g\" ({})",
                                  kind_name(copy.parts[0].kind()), kind_name(copy.parts[1].kind())));
            continue;
        }
        ASSERT_TRUE(merged.has_value()) << merged.error().full();
        EXPECT_EQ(column_names(*merged), c.kept);
        // The cases that can be merged form a single group, and it must hold the same columns as
        // the merged grid.
        EXPECT_EQ(column_names((*groups)[0]), c.kept);
        if (*c.left == 0) {
            EXPECT_TRUE(capture->events().empty());
            continue;
        }
        // One WARN from the merge, one from the group's.
        const auto events = capture->events();
        // The merge and the grouping ran under the same sink and each dropped the node columns
        // once. The merge ran first, so events[0] is its warning.
        ASSERT_EQ(events.size(), 2U);
        const auto& e = events[0];
        // The file name is made of the first part's name and the given extension; the collection
        // itself is called "both".
        EXPECT_EQ(*e.field("file"), "g.vtk");
        EXPECT_EQ(*e.field("columns"), c.left);
        EXPECT_EQ(*e.field("why"), "legacy VTK writes a grid's values of one alignment, its cell columns");
        if (const auto* s = merged->get_if<GeometryKind::SGrid>()) {
            // The grid's own alignment has to follow the columns that were kept, also in the case
            // where the node part came first.
            EXPECT_EQ(s->prop_alignment, GridPropertyAlignment::Cell);
        }
    }
}

TEST(MergeParts, PolylineToSegments) {
    for (std::size_t n : {0, 1, 2, 5}) {
        auto ps = BufferedPointSet::create("l", {}, {}, {}, false);
        ps.points.resize(n);
        const LineMesh m = multiline_from_polyline(std::move(ps));
        EXPECT_EQ(m.points.size(), n);
        // n points give n - 1 segments, 4 for the 5 points here. For fewer than 2 the count is 0,
        // and the test on n keeps the unsigned subtraction from wrapping around at n = 0.
        ASSERT_EQ(m.primitives.size(), n < 2 ? 0 : n - 1);
        if (n == 5) {
            EXPECT_EQ(m.primitives[3], (LineSegment{{3, 4}}));
        }
    }
}

namespace {
// A streaming column sink: every third push first "sends" a chunk.
struct ChunkedSink {
    std::uint64_t rows = 0;
    int sends = 0;
    tev_helper::Result<PushOutcome<>> push_value(PropertyValue v) {
        // The type is checked before a row is counted, so a refused value does not use up an
        // index.
        if (v.type() != PropertyType::Float64) return tev_helper::fail("Property type mismatch");
        // The index is the count before the push. The third push gets index 2 and raises rows to
        // 3, which is when the outcome becomes a pending one.
        const std::uint64_t idx = rows++;
        if (rows % 3 != 0) return PushOutcome<>(idx);
        // The coroutine runs when the outcome is awaited, after push_value has returned and this
        // lambda is gone. It therefore captures nothing and takes its state as parameters, which
        // live in the coroutine's own frame. sends is a reference to the member, so the sink must
        // outlive the await.
        auto send = [](int& sends, std::uint64_t i) -> asio::awaitable<tev_helper::Result<std::uint64_t>> {
            ++sends;
            co_return i;
        };
        return PushOutcome<>(send(sends, idx));
    }
};
} // namespace

TEST(Collector, ValuePushesIntoMemoryAndStreamingSinks) {
    asio::io_context io;
    PropertyData column = new_property_data(PropertyType::Float64);
    PropertyData shared = column;  // a copy must not see the pushes
    ChunkedSink stream;
    // One list collects the answers in order: 0 to 3 are the pushes into memory, 4 is the refused
    // one, 5 to 8 are the pushes into the stream.
    std::vector<tev_helper::Result<std::uint64_t>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) got.push_back(co_await push_value_async(PropertyValue::of<PropertyType::Float64>(i), column));
        // A Float32 value is refused by a Float64 column and not converted, and the column keeps
        // its 4 rows, as the length checked at the end shows.
        got.push_back(co_await push_value_async(PropertyValue::of<PropertyType::Float32>(1.0F), column));
        for (int i = 0; i < 4; ++i) got.push_back(co_await push_value_async(PropertyValue::of<PropertyType::Float64>(i), stream));
        // (GCC 12 mishandles non-trivial temporaries inside a co_await
        // expression: the geometry is built first.)
        auto ps = BufferedPointSet::create("p", {}, {}, {}, false);
        ps.points.push_back({1, 2, 3});
        auto geometry = BufferedGeometry::make<GeometryKind::PointSet>(std::move(ps));
        auto whole = co_await into_buffered(std::move(geometry));
        // An EXPECT is used because the ASSERT macros leave with a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(whole.has_value() && whole->get_if<GeometryKind::PointSet>()->points.size() == 1);
    }, asio::detached);
    io.run();
    ASSERT_EQ(got.size(), 9U);
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(*got[i], i);
    EXPECT_EQ(got[4].error().message(), "Property type mismatch");
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(*got[5 + i], i);
    // Four pushes cross the boundary of three once. The caller sees plain indices in both cases
    // and cannot tell which push had to wait.
    EXPECT_EQ(stream.sends, 1);
    EXPECT_EQ(column_of(column).len(), 4U);
    EXPECT_EQ(column_of(shared).len(), 0U);
}

namespace {

// The name is given twice, as the part's name and as its Oname attribute. The points keep their
// default position, since these tests count them and do not look at where they are.
BufferedGeometry named_points(const char* name, std::size_t n) {
    auto p = BufferedPointSet::create(name, {}, {}, {{Kind::Oname, std::string(name)}}, false);
    p.points.resize(n);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(p));
}
BufferedGeometry named_tin(const char* name) {
    auto m = TinMesh::new_empty(name, {}, {}, {{Kind::Oname, std::string(name)}}, false);
    // Three points and one triangle for each tin, so the number of triangles in a merged tin
    // equals the number of parts that went into it.
    for (int i = 0; i < 3; ++i) m.push_point({double(i), 0, 0});
    m.push_element(Triangle{{0, 1, 2}});
    return BufferedGeometry::make<GeometryKind::Tin>(std::move(m));
}
// Voxets of other origins are other grids.
BufferedGeometry named_voxet(const char* name, double x = 0.0) {
    return BufferedGeometry::make<GeometryKind::Voxet>(
        BufferedVoxet::create(name, {x, 0, 0}, {}, {}, {}, {}, false, std::nullopt, std::nullopt));
}

} // namespace

// Parts of several kinds: a writer of several objects gets every part
// whichever comes first, a writer of one object the same merge in either
// order (the grid named as left out); grid parts over one grid beside
// other parts are joined into one grid in the place of the first.
TEST(ObjectsToWrite, PartsOfSeveralKindsAreKeptWhateverComesFirst) {
    const auto collection = [](std::vector<BufferedGeometry> parts) {
        return ReadableSubdividedGeometry{CommonData{"mixed", {}, {}, {}, false}, std::move(parts)};
    };
    // Sorts the kind and name of the objects before joining them, so the comparison asks which
    // parts arrived and not in what order.
    const auto kinds_of = [](const std::vector<BufferedGeometry>& objects) {
        std::vector<std::string> out;
        for (const auto& o : objects) out.push_back(fmt::format("{} {}", kind_name(o.kind()), o.metadata().name));
        std::sort(out.begin(), out.end());
        return fmt::format("{}", fmt::join(out, ", "));
    };
    auto forward = objects_to_write(collection({named_points("a", 2), named_tin("t"), named_voxet("v")}));
    auto backward = objects_to_write(collection({named_voxet("v"), named_tin("t"), named_points("a", 2)}));
    ASSERT_TRUE(forward && backward);
    EXPECT_EQ(kinds_of(*forward), "PointSet a, Tin t, Voxet v");
    EXPECT_EQ(kinds_of(*backward), kinds_of(*forward));
    // Parts of one kind are never merged for a writer of several objects.
    auto same_kind = objects_to_write(collection({named_tin("t1"), named_tin("t2"), named_tin("t3")}));
    ASSERT_TRUE(same_kind);
    EXPECT_EQ(kinds_of(*same_kind), "Tin t1, Tin t2, Tin t3");

    for (bool grid_first : {false, true}) {
        SCOPED_TRACE(grid_first);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        // The point set is kept in both orders, so a grid at the front does not decide the kind of
        // the result as another first part does. The position in the warning is that of the voxet
        // in the collection as given, 1 or 2.
        auto merged = merge_parts(grid_first ? collection({named_voxet("v"), named_points("a", 2)})
                                             : collection({named_points("a", 2), named_voxet("v")}));
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(merged.has_value()) << merged.error().full();
        EXPECT_EQ(merged->kind(), GeometryKind::PointSet);
        EXPECT_EQ(merged->metadata().name, "a");
        ASSERT_EQ(capture->events().size(), 1U);
        EXPECT_EQ(*capture->events()[0].field("kinds"), "Voxet");
        EXPECT_EQ(*capture->events()[0].field("parts"), fmt::format("part {} \"v\" (Voxet)", grid_first ? 1 : 2));
    }

    // The first and third part lie over the same nodes. Four parts become three objects: the
    // joined grid in place 0, with the cell column although the node part came first, and the two
    // point sets after it, not merged with each other.
    auto joined = parts_with_grids_joined(
        collection({sgrid_side("g", false), named_points("a", 2), sgrid_side("g", true), named_points("b", 1)}));
    ASSERT_TRUE(joined.has_value()) << joined.error().full();
    ASSERT_EQ(joined->size(), 3U);
    EXPECT_EQ((*joined)[0].kind(), GeometryKind::SGrid);
    EXPECT_EQ(column_names((*joined)[0]), "cellval");
    EXPECT_EQ((*joined)[1].metadata().name, "a");
    EXPECT_EQ((*joined)[2].metadata().name, "b");
}

// Groups of a collection of several kinds: one per mergeable kind in the
// order the kinds first occur, named after their own first part, each grid
// alone, nested collections' parts taken in place; one kind gives what
// merge_parts gives, without a warning.
TEST(GroupParts, KindsMergeGridsStayAloneNestingFlattens) {
    ReadableSubdividedGeometry inner{CommonData{"inner", {}, {}, {}, false}, {}};
    // The origin is moved by 1 in x, so this voxet and v1 lie over different grids and cannot be
    // taken for one.
    inner.parts.push_back(named_voxet("v2", 1.0));
    inner.parts.push_back(named_points("more", 4));
    ReadableSubdividedGeometry c{CommonData{"c", {}, {}, {}, false}, {}};
    c.parts.push_back(named_tin("top"));
    c.parts.push_back(named_points("samples", 2));
    c.parts.push_back(named_voxet("v1"));
    c.parts.push_back(named_tin("base"));
    // Taken in place, the parts are top, samples, v1, base, v2, more. The tins top and base make 2
    // triangles, the point sets samples and more 2 + 4 = 6 points, and each voxet is a group,
    // which gives the four groups below.
    c.parts.push_back(BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(inner)));
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    auto groups = group_parts(std::move(c));
    tev_helper::log::set_sink(nullptr);
    ASSERT_TRUE(groups.has_value()) << groups.error().full();
    EXPECT_TRUE(capture->events().empty()) << "nothing is left out";
    ASSERT_EQ(groups->size(), 4U);
    EXPECT_EQ((*groups)[0].kind(), GeometryKind::Tin);
    EXPECT_EQ((*groups)[0].metadata().name, "top");
    EXPECT_EQ((*groups)[0].get_if<GeometryKind::Tin>()->primitives.size(), 2U);
    EXPECT_EQ((*groups)[1].kind(), GeometryKind::PointSet);
    EXPECT_EQ((*groups)[1].metadata().name, "samples");
    EXPECT_EQ((*groups)[1].get_if<GeometryKind::PointSet>()->points.size(), 6U);
    EXPECT_EQ((*groups)[2].metadata().name, "v1");
    EXPECT_EQ((*groups)[3].metadata().name, "v2");

    ReadableSubdividedGeometry one_kind{CommonData{"c", {}, {}, {}, false}, {}};
    one_kind.parts.push_back(named_tin("a"));
    one_kind.parts.push_back(named_tin("b"));
    // Both functions consume their argument, so the second call needs a copy made before the
    // first.
    ReadableSubdividedGeometry same = one_kind;
    auto grouped = group_parts(std::move(one_kind));
    auto merged = merge_parts(std::move(same));
    ASSERT_TRUE(grouped && merged);
    ASSERT_EQ(grouped->size(), 1U);
    EXPECT_EQ((*grouped)[0].get_if<GeometryKind::Tin>()->points.get(), merged->get_if<GeometryKind::Tin>()->points.get());
    EXPECT_EQ((*grouped)[0].metadata().name, merged->metadata().name);

    // A collection without parts is an error here as well, not an empty list of groups.
    EXPECT_FALSE(group_parts(ReadableSubdividedGeometry{CommonData{}, {}}).has_value());
}

// A write of one object a kind: the ledger's one WARN names the parts
// merged, and a part of another kind left out whole with its columns, a
// column of a name a merged part holds too named with its part.
// A tile written into a file of its own keeps a ledger of its own: the
// renames it made of the columns it wrote reach the write's ledger (and
// mark them written there), a rename of a column it does not hold does not.
TEST(ColumnLedger, TakesTheRenamesOfAnotherLedgerOfItsWrite) {
    ColumnLedger download;
    download.add_part("table", {"x", "a b", "kept"});
    ColumnLedger tile;
    // The part has another name than in the download's ledger, so the renames have to be matched
    // by the names of the columns.
    tile.add_part("table_tile_1", {"x", "a b", "kept"});
    tile.renamed("x", "x_2", "x is a coordinate");
    tile.renamed("a b", "a_b", "no blanks");
    tile.renamed("y", "y_2", "not a column of the tile");
    tile.wrote("kept");
    download.take_renames(tile);
    auto s = download.summary("CSV");
    // Only the renames are taken over. That the tile wrote kept is not, so the column is still
    // open in the download's ledger until it is reported there.
    EXPECT_EQ(s.columns, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(s.renamed, (std::vector<std::string>{"x \u2192 x_2", "a b \u2192 a_b"}));
    // The reasons stand in the same order as the renames, and the one for y is absent together
    // with its rename.
    EXPECT_EQ(s.renamed_why, (std::vector<std::string>{"x is a coordinate", "no blanks"}));
}

TEST(ColumnLedger, NamesThePartsMergedAndThePartsLeftOut) {
    const auto points = [](const char* name, PropertyList columns) {
        auto p = BufferedPointSet::create(name, {}, std::move(columns), {}, false);
        p.points.resize(1);
        return BufferedGeometry::make<GeometryKind::PointSet>(std::move(p));
    };
    const auto lines = [&](const char* name, PropertyList columns) {
        // Two points make one segment, and the columns passed in have 2 rows to match, so they can
        // follow the points into the line mesh.
        auto p = BufferedPointSet::create(name, {}, std::move(columns), {}, false);
        p.points.resize(2);
        return BufferedGeometry::make<GeometryKind::MultiLine>(multiline_from_polyline(std::move(p)));
    };
    // Gives a ledger's warning its own sink for the length of one call, so the events returned are
    // those of warn() and nothing from the merge before it.
    const auto warned = [](const ColumnLedger& ledger) {
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        ledger.warn("Isatis", "all.hd");
        tev_helper::log::set_sink(nullptr);
        return capture->events();
    };
    {
        ReadableSubdividedGeometry c{CommonData{"all", {}, {}, {}, false}, {}};
        c.parts.push_back(points("wells", {int_col("a", {1})}));
        c.parts.push_back(lines("fault", {int_col("a", {2, 3}), int_col("b", {4, 5})}));
        c.parts.push_back(points("base", {int_col("c", {6})}));
        c.parts.push_back(lines("plain", {}));
        // Built from a copy, since c is consumed by the merge. The ledger has to know the parts as
        // they were before it, or those that the merge drops could not be named.
        const auto whole = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(c);
        auto ledger = ColumnLedger::of(whole);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        // With a ledger passed along, the merge notes there which parts it joined and which it
        // left out, and logs nothing itself. The one warning comes later from ledger.warn().
        auto merged = merge_parts(std::move(c), {"Isatis", "hd", &ledger});
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(merged.has_value()) << merged.error().full();
        // Nothing said before the file is written.
        EXPECT_TRUE(capture->events().empty());
        // The merged point set holds a and c, from wells and base. The a of fault has the same
        // name but belongs to a part that was left out, so it must not be marked as written by
        // this report.
        ledger.wrote_columns_of(*merged);
        const auto events = warned(ledger);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message, "Columns are left out of the file");
        EXPECT_EQ(*events[0].field("merged"), "wells, base");
        // plain has no columns, so it is named among the parts left out but not in the list of
        // parts that lose columns.
        EXPECT_EQ(*events[0].field("dropped"), "\"fault\" (MultiLine), \"plain\" (MultiLine)");
        EXPECT_EQ(*events[0].field("parts"), "fault");
        // The name a is in the file through wells, so the one that is missing is told apart by its
        // part. No other part holds a b, and it is named alone.
        EXPECT_EQ(*events[0].field("columns"), "a (part \"fault\"), b");
        EXPECT_EQ(*events[0].field("why"), "Isatis writes the parts as one PointSet");
    }
    {
        // Parts of one kind, every column written: the WARN names the
        // parts merged alone.
        ReadableSubdividedGeometry c{CommonData{"all", {}, {}, {}, false}, {}};
        c.parts.push_back(points("top", {int_col("a", {1})}));
        c.parts.push_back(points("base", {int_col("a", {2})}));
        const auto whole = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(c);
        auto ledger = ColumnLedger::of(whole);
        auto merged = merge_parts(std::move(c), {"Isatis", "hd", &ledger});
        ASSERT_TRUE(merged.has_value());
        // Both parts were joined and their column a is written, so nothing is missing. The warning
        // is still given, because the two names are no longer separate objects in the file.
        ledger.wrote_columns_of(*merged);
        const auto events = warned(ledger);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message, "Parts are written as one object");
        EXPECT_EQ(*events[0].field("merged"), "top, base");
        EXPECT_EQ(events[0].field("columns"), nullptr);
    }
    {
        // A column without a name is shown as "", left out or renamed.
        ColumnLedger ledger;
        ledger.add_part("p", {"", "a", ""});
        // The rename covers both unnamed columns of p and is listed once. The part q is added
        // afterwards and has an unnamed column too; the list of renames does not grow by it.
        ledger.renamed("", "column_1", "a title cannot be empty");
        ledger.add_part("q", {""});
        EXPECT_EQ(ledger.summary("X").renamed, (std::vector<std::string>{"\"\" \u2192 column_1"}));
        ColumnLedger left;
        left.add_part("p", {"", "a"});
        EXPECT_EQ(left.summary("X").columns, (std::vector<std::string>{"\"\"", "a"}));
    }
}
