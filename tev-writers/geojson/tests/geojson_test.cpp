/*
 * Drives a GeoJSON writer from in-memory geometries to finished files and checks the text that
 * comes out. The stepwise path names a document with begin, passes geometries to write_geometry
 * and ends with write_json, while the FileWriter that owns the output directory travels along; the
 * boxed writer does the same work in one call and hands the FileWriter back. The document helper
 * runs the stepwise path in a fresh directory and returns the text, which tests compare literally,
 * parse, or set beside the boxed result. Two tests also start the system Python to get results
 * computed outside the code under test.
 */
#include "tev_writers/geojson/geojson.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace geo = tev_testing::geometry;
namespace srs = tev_geometry::transformator::srs;
using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_testing::TempDir;
using tev_writers::FileWriter;
using tev_writers::geojson::GeoJsonWriter;

// The authority is in lower case here and in upper case in kUtm32, and the writer has to accept
// both. Documents given this system must keep their coordinates as they are, while those given
// kUtm32 are transformed.
const srs::SrsDescription kWgs84{"WGS 84", "epsg", "4326", std::nullopt, std::nullopt};
const srs::SrsDescription kUtm32{"WGS 84 / UTM zone 32N", "EPSG", "32632", std::nullopt, std::nullopt};

// One document of `geometries` under `name`; its text.
std::string document(const std::vector<BufferedGeometry>& geometries, std::optional<srs::SrsDescription> srs = {},
                     const std::string& name = "W1") {
    // The directory is declared first, so it is destroyed last and outlives the file writer and
    // the document writer that work in it.
    TempDir dir;
    FileWriter files(dir.path());
    GeoJsonWriter writer(std::move(srs));
    // begin takes the file writer by move and returns it, so the result has to be assigned back
    // before files can be used again.
    files = writer.begin(std::move(files), name);
    for (const auto& g : geometries) {
        auto r = writer.write_geometry(files, g);
        // EXPECT rather than ASSERT, because the fatal macros of GoogleTest only compile in
        // functions that return void. After a failure the helper therefore goes on and still
        // returns whatever text it can read.
        EXPECT_TRUE(r) << r.error().full();
    }
    // Finishing consumes the document writer, but files is passed as an lvalue so that its state
    // can be checked afterwards. The unqualified name is found through the namespaces of the
    // arguments.
    auto done = write_json(std::move(writer), files);
    EXPECT_TRUE(done) << done.error().full();
    EXPECT_EQ(files.open_count(), 0U);  // the finished document closed its entry
    // Comparing the whole list also proves that no second file was written beside the expected
    // one.
    EXPECT_EQ(files.written_files(), std::vector<std::filesystem::path>{name + ".json"});
    return tev_testing::read_file(dir / (name + ".json"));
}

// Replaces the whole attribute list of the geometry, unlike shaped_lines, which appends to it. The
// geometry is taken by value, so the caller's own copy keeps its attributes.
BufferedGeometry with_attributes(BufferedGeometry g, tev_geometry::AttributeList attributes) {
    g.metadata().attributes = std::move(attributes);
    return g;
}

// Builds each grid as a voxet first and then changes its kind, so a voxet and an elevation grid
// share one construction path. An empty elevation list means no elevation column at all, whereas a
// nullopt inside the list is a sample whose value is missing.
BufferedGeometry grid(GeometryKind kind, tev_geometry::GridBound bounds, tev_geometry::GridOrientation axes,
                      Point origin, std::vector<std::optional<double>> elevation = {}) {
    std::optional<tev_geometry::ElevationValues> column;
    if (!elevation.empty()) {
        column.emplace();
        for (auto v : elevation) column->push(v);
    }
    auto voxet = tev_geometry::BufferedVoxet::create("grid", origin, bounds, axes, {}, {}, false, std::nullopt,
                                                     std::move(column));
    auto g = BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet));
    g.rekind(kind);
    return g;
}

// A null shape leaves the lines without the ShapeType attribute. The string is passed on
// unchanged, including its case, because the writer tells "polygon" from "Polygon".
BufferedGeometry shaped_lines(const char* shape, std::vector<Point> points,
                              std::vector<tev_geometry::LineSegment> segments) {
    auto g = geo::lines("outline", std::move(points), std::move(segments));
    if (shape != nullptr) g.metadata().attributes.push_back({ObjectAttributeKey::Kind::ShapeType, std::string(shape)});
    return g;
}

// Compares raw text because parsing would hide what is fixed here: the order of the keys, the
// indent of two blanks, the ".0" on whole numbers, the form 1e16 and the absence of a final
// newline.
TEST(GeoJson, DocumentsByteExact) {
    struct Case {
        const char* what;
        std::vector<BufferedGeometry> geometries;
        std::optional<srs::SrsDescription> srs;
        std::string text;
    };
    // The empty document is still a FeatureCollection, with "[]" on one line, while a single
    // geometry becomes a bare Feature. The triangle has three vertices but four positions, since a
    // ring repeats its first position at the end.
    const std::vector<Case> cases{
        {"one point set",
         {geo::point_set("points", {{1, 2, 3}, {0.5, -1, 100}})},
         std::nullopt,
         "{\n"
         "  \"type\": \"Feature\",\n"
         "  \"geometry\": {\n"
         "    \"type\": \"MultiPoint\",\n"
         "    \"coordinates\": [\n"
         "      [\n"
         "        1.0,\n"
         "        2.0,\n"
         "        3.0\n"
         "      ],\n"
         "      [\n"
         "        0.5,\n"
         "        -1.0,\n"
         "        100.0\n"
         "      ]\n"
         "    ]\n"
         "  },\n"
         "  \"id\": \"points\",\n"
         "  \"properties\": null\n"
         "}"},
        {"nothing written (WGS 84 input stays as it is)",
         {},
         kWgs84,
         "{\n"
         "  \"type\": \"FeatureCollection\",\n"
         "  \"features\": []\n"
         "}"},
        {"a TIN of one triangle",
         {geo::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 1e16}}, {{{0, 1, 2}}})},
         kWgs84,
         "{\n  \"type\": \"Feature\",\n  \"geometry\": {\n    \"type\": \"MultiPolygon\",\n"
         "    \"coordinates\": [\n      [\n        [\n"
         "          [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
         "          [\n            1.0,\n            0.0,\n            0.0\n          ],\n"
         "          [\n            0.0,\n            1.0,\n            1e16\n          ],\n"
         "          [\n            0.0,\n            0.0,\n            0.0\n          ]\n"
         "        ]\n      ]\n    ]\n  },\n  \"id\": \"t\",\n  \"properties\": null\n}"},
        {"a voxet's box edges",
         {grid(GeometryKind::Voxet, {{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0})},
         std::nullopt,
         [] {
             // c0..c7 of the unit box, edges in their fixed order.
             const char* corners[] = {"0.0,0.0,0.0", "1.0,0.0,0.0", "0.0,1.0,0.0", "0.0,0.0,1.0",
                                      "1.0,1.0,0.0", "1.0,0.0,1.0", "0.0,1.0,1.0", "1.0,1.0,1.0"};
             // Pairs of indices into corners. Each edge joins two corners that differ in one
             // coordinate and runs from the lower to the higher: {1, 4} goes from (1,0,0) to
             // (1,1,0). The order is part of the expected text, so sorting the pairs would break
             // the comparison.
             const int edges[12][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {2, 4}, {1, 5},
                                       {2, 6}, {4, 7}, {3, 5}, {3, 6}, {5, 7}, {6, 7}};
             // Lays out one corner as an indented array of three lines. It adds neither a comma
             // nor a newline after the closing bracket, since that depends on whether the corner
             // is the first or second of its edge.
             auto position = [&](int c) {
                 std::string p = corners[c];
                 std::string out = "        [\n";
                 std::size_t start = 0;
                 for (int k = 0; k < 3; ++k) {
                     // The first two numbers end at a comma and the third at the end of the
                     // string. For "1.0,1.0,0.0" the pieces are [0,3), [4,7) and [8,11).
                     const std::size_t end = k < 2 ? p.find(',', start) : p.size();
                     out += "          " + p.substr(start, end - start) + (k < 2 ? ",\n" : "\n");
                     start = end + 1;
                 }
                 return out + "        ]";
             };
             std::string text = "{\n  \"type\": \"Feature\",\n  \"geometry\": {\n    \"type\": \"MultiLineString\",\n"
                                "    \"coordinates\": [\n";
             for (int e = 0; e < 12; ++e) {
                 text += "      [\n" + position(edges[e][0]) + ",\n" + position(edges[e][1]) + "\n      ]";
                 // JSON allows no comma after the last element, so edge 11 gets only the newline.
                 text += e < 11 ? ",\n" : "\n";
             }
             return text + "    ]\n  },\n  \"id\": \"grid\",\n  \"properties\": null\n}";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(document(c.geometries, c.srs), c.text);
    }
}

// Compact "coordinates" of the single feature of a document.
json geometry_of(const BufferedGeometry& g) { return json::parse(document({g}))["geometry"]; }

TEST(GeoJson, GeometryOfEachKind) {
    // Runs counter-clockwise seen from above. The four heights differ, so an expected ring shows
    // which vertex ended up where and that each z stayed with its x and y.
    const std::vector<Point> square{{0, 0, 1}, {1, 0, 2}, {1, 1, 3}, {0, 1, 4}};
    // A cell is 10 wide in x and y and 1 high. From the origin (100,200,0), bounds of 2, 3 and 4
    // cells reach x = 120, y = 230 and z = 4.
    const tev_geometry::GridOrientation axes{{10, 0, 0}, {0, 10, 0}, {0, 0, 1}};
    // A null coordinates value means that only the number of entries is checked. An empty array is
    // not null, so the case with a missing corner does demand an empty list.
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        const char* type;
        json coordinates;
    };
    // Elevation values run along the first axis fastest and replace the height of the origin. In
    // the 2 x 2 grid the sample centres lie at x = 105 and 115, and the ring visits values 1, 2,
    // 4, 3 and then 1 again. Exterior rings must come out counter-clockwise and holes clockwise:
    // the inner square is given as (1,1), (2,1), (2,2), (1,2) and expected as (1,1), (1,2), (2,2),
    // (2,1). When no usable ring is left, the lines are written as lines.
    const std::vector<Case> cases{
        {"voxet edges from the grid's lower corner",
         grid(GeometryKind::Voxet, {{0, 0, 0}, {2, 3, 4}}, axes, {100, 200, 0}),
         "MultiLineString",
         json::parse("[[[100,200,0],[120,200,0]],[[100,200,0],[100,230,0]],[[100,200,0],[100,200,4]],"
                     "[[120,200,0],[120,230,0]],[[100,230,0],[120,230,0]],[[120,200,0],[120,200,4]],"
                     "[[100,230,0],[100,230,4]],[[120,230,0],[120,230,4]],[[100,200,4],[120,200,4]],"
                     "[[100,200,4],[100,230,4]],[[120,200,4],[120,230,4]],[[100,230,4],[120,230,4]]]")},
        // A ring's corners are its four samples, the centres of their cells.
        {"elevation grid 2 x 2",
         grid(GeometryKind::ElevationGrid, {{0, 0, 0}, {2, 2, 1}}, axes, {100, 200, 50}, {1, 2, 3, 4}),
         "MultiPolygon",
         json::parse("[[[[105,205,1],[115,205,2],[115,215,4],[105,215,3],[105,205,1]]]]")},
        {"elevation grid with a missing corner",
         grid(GeometryKind::ElevationGrid, {{0, 0, 0}, {2, 2, 1}}, axes, {0, 0, 0}, {1, 2, std::nullopt, 4}),
         "MultiPolygon",
         json::array()},
        {"elevation grid 3 x 3: cells in the order of their first node",
         grid(GeometryKind::ElevationGrid, {{0, 0, 0}, {3, 3, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0},
              {0, 1, 2, 3, 4, 5, 6, 7, 8}),
         "MultiPolygon",
         json::parse("[[[[0.5,0.5,0],[1.5,0.5,1],[1.5,1.5,4],[0.5,1.5,3],[0.5,0.5,0]]],"
                     "[[[1.5,0.5,1],[2.5,0.5,2],[2.5,1.5,5],[1.5,1.5,4],[1.5,0.5,1]]],"
                     "[[[0.5,1.5,3],[1.5,1.5,4],[1.5,2.5,7],[0.5,2.5,6],[0.5,1.5,3]]],"
                     "[[[1.5,1.5,4],[2.5,1.5,5],[2.5,2.5,8],[1.5,2.5,7],[1.5,1.5,4]]]]")},
        {"ShapeType polygon: one ring, the short line string left out",
         shaped_lines("polygon", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 5, 0}, {6, 6, 0}},
                      {{{0, 1}}, {{1, 2}}, {{2, 0}}, {{3, 4}}}),
         "Polygon",
         json::parse("[[[0,0,0],[1,0,0],[1,1,0],[0,0,0]]]")},
        {"ShapeType polygon: a clockwise ring is turned, a 3-position string closed",
         shaped_lines("polygon", square, {{{0, 3}}, {{3, 2}}, {{2, 1}}}),
         "Polygon",
         json::parse("[[[0,0,1],[1,0,2],[1,1,3],[0,1,4],[0,0,1]]]")},
        {"ShapeType polygon: a ring inside another is its hole",
         shaped_lines("polygon",
                      {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}},
                      {{{0, 1}}, {{1, 2}}, {{2, 3}}, {{3, 0}}, {{4, 5}}, {{5, 6}}, {{6, 7}}, {{7, 4}}}),
         "Polygon",
         json::parse("[[[0,0,0],[4,0,0],[4,4,0],[0,4,0],[0,0,0]],[[1,1,0],[1,2,0],[2,2,0],[2,1,0],[1,1,0]]]")},
        {"ShapeType polygon: two rings side by side",
         shaped_lines("polygon", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}},
                      {{{0, 1}}, {{1, 2}}, {{3, 4}}, {{4, 5}}}),
         "MultiPolygon",
         json::parse("[[[[0,0,0],[1,0,0],[0,1,0],[0,0,0]]],[[[5,0,0],[6,0,0],[5,1,0],[5,0,0]]]]")},
        {"ShapeType Polygon (capital P) stays lines",
         shaped_lines("Polygon", square, {{{0, 1}}, {{1, 2}}}),
         "MultiLineString",
         json::parse("[[[0,0,1],[1,0,2],[1,1,3]]]")},
        {"ShapeType polygon without any ring of three positions",
         shaped_lines("polygon", square, {{{0, 1}}, {{2, 3}}}),
         "MultiLineString",
         json::parse("[[[0,0,1],[1,0,2]],[[1,1,3],[0,1,4]]]")},
        {"ShapeType polygon whose only ring has no area stays lines",
         shaped_lines("polygon", {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}, {{{0, 1}}, {{1, 2}}}),
         "MultiLineString",
         json::parse("[[[0,0,0],[1,1,0],[2,2,0]]]")},
        {"a clockwise triangle is turned",
         geo::tin("cw", {{0, 0, 5}, {0, 1, 6}, {1, 0, 7}}, {{{0, 1, 2}}}),
         "MultiPolygon",
         json::parse("[[[[0,0,5],[1,0,7],[0,1,6],[0,0,5]]]]")},
        {"a tetrahedron as its four faces",
         geo::tetra("solid", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}),
         "MultiPolygon",
         json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json g = geometry_of(c.geometry);
        EXPECT_EQ(g["type"], c.type);
        if (!c.coordinates.is_null()) {
            // The JSON library compares integers and floating-point numbers by value, so 100 in
            // the expected text equals the 100.0 that the writer puts out.
            EXPECT_EQ(g["coordinates"], c.coordinates);
        } else {
            // One tetrahedron has four triangular faces. Their order and starting vertices are
            // left open here.
            EXPECT_EQ(g["coordinates"].size(), 4U);
        }
    }
}

// Collections give their parts' features depth first; a document of one
// feature is that feature alone. The boxed writer names the file after the
// geometry handed in, and a second file of the name is a new one.
TEST(GeoJson, FeaturesOfCollections) {
    auto ids = [](const std::string& text) {
        const json doc = json::parse(text);
        std::vector<std::string> out;
        // The "=" marks a bare Feature, so that it cannot be mistaken for a FeatureCollection
        // holding one feature. The first gives {"=only"}, the second would give {"only"}.
        if (doc["type"] == "Feature") return std::vector<std::string>{"=" + doc["id"].get<std::string>()};
        for (const auto& f : doc["features"]) out.push_back(f["id"]);
        return out;
    };
    auto ps = [](const char* name) { return geo::point_set(name, {{1, 2, 3}}); };
    EXPECT_EQ(ids(document({ps("a"), ps("b")})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(document({ps("a"), ps("b"), ps("c")})), (std::vector<std::string>{"a", "b", "c"}));
    // The id is that of the part, not of the collection around it. An empty collection, by
    // contrast, adds no feature, and its document is a FeatureCollection without entries.
    EXPECT_EQ(ids(document({geo::collection("c", {ps("only")})})), (std::vector<std::string>{"=only"}));
    EXPECT_EQ(ids(document({geo::collection("c", {})})), (std::vector<std::string>{}));
    EXPECT_EQ(ids(document({geo::collection(
                  "top", {geo::collection("l", {ps("a"), ps("b")}), geo::collection("r", {ps("c"), ps("d")})},
                  GeometryKind::Profile)})),
              (std::vector<std::string>{"a", "b", "c", "d"}));

    // A later name counts until the document has begun; after that the
    // document stays where it is.
    for (const int before : {1, 2}) {
        TempDir renamed;
        FileWriter named(renamed.path());
        GeoJsonWriter w;
        named = w.begin(std::move(named), "first");
        // One geometry does not yet begin the document, because until a second one arrives the
        // writer cannot know whether it needs a Feature or a FeatureCollection. The first is held
        // back, so the later name wins after one geometry, and the earlier name stays after two.
        for (int i = 0; i < before; ++i) ASSERT_TRUE(w.write_geometry(named, ps("a")));
        named = w.begin(std::move(named), "second");
        ASSERT_TRUE(write_json(std::move(w), named));
        EXPECT_EQ(named.written_files(),
                  std::vector<std::filesystem::path>{before == 1 ? "second.json" : "first.json"});
    }

    TempDir dir;
    auto writer = tev_writers::geojson::boxed_geojson_writer();
    FileWriter files(dir.path());
    for (int i = 0; i < 2; ++i) {
        auto back = tev_testing::run(writer.write_boxed(std::move(files), geo::collection("pair", {ps("a"), ps("b")})));
        ASSERT_TRUE(back) << back.error().full();
        // write_boxed consumes the file writer and returns it inside the result. Without this move
        // the second pass would work on a moved-from object, and the same writer must see both
        // files to give the second one the name pair_1.json.
        files = std::move(*back);
    }
    // The files are closed before the text is read back.
    ASSERT_TRUE(files.close_files());
    EXPECT_EQ(files.written_files(), (std::vector<std::filesystem::path>{"pair.json", "pair_1.json"}));
    EXPECT_EQ(ids(tev_testing::read_file(dir / "pair_1.json")), (std::vector<std::string>{"a", "b"}));
}

// A geometry handed over (the boxed writer takes its points instead of
// copying them) gives the document a borrowed one gives: one point set
// alone (the held first feature), several in a collection, in WGS 84 and
// moved into it.
TEST(GeoJson, HandedOverPointsWriteTheSameDocument) {
    // The offset makes the point sets differ from each other, so a mix-up between parts of a
    // collection would show. The values are plausible UTM eastings and northings, which lets the
    // same points go through the transformation.
    const auto points = [](const char* name, double at) {
        return geo::point_set(name, {{500000 + at, 5600000, 3}, {500010 + at, 5600020, -4.5}, {500020, 5600000 + at, 0}});
    };
    // The vector is const, so neither path can drain a geometry that the next reference system
    // still needs.
    const std::vector<BufferedGeometry> cases = {
        points("alone", 0),
        geo::collection("pair", {points("a", 1), points("b", 2), geo::collection("inner", {points("c", 3)})}),
    };
    for (const auto& reference : {std::optional<srs::SrsDescription>{}, std::optional<srs::SrsDescription>{kUtm32}}) {
        for (const auto& g : cases) {
            SCOPED_TRACE(fmt::format("{} {}", g.metadata().name, reference ? "EPSG:32632" : "no SRS"));
            // The boxed writer takes the file name from the geometry, so the borrowed run is given
            // that same name to make the two runs alike.
            const std::string borrowed = document({g}, reference, g.metadata().name);
            TempDir dir;
            auto written = tev_testing::run(
                tev_writers::geojson::boxed_geojson_writer(reference).write_boxed(FileWriter(dir.path()), g));
            ASSERT_TRUE(written) << written.error().full();
            ASSERT_TRUE(written->close_files());
            EXPECT_EQ(tev_testing::read_file(dir / (g.metadata().name + ".json")), borrowed);
        }
    }
}

TEST(GeoJson, AttributesAsProperties) {
    tev_helper::UtcDateTime t;
    t.year = 2024;
    t.month = 2;
    t.day = 29;
    // 3600 + 120 + 3 seconds is 01:02:03, and the 500000000 nanoseconds become ".500" in the
    // expected text. The date is a leap day.
    t.second_of_day = 3600 + 120 + 3;
    t.nanos = 500000000;
    // The first component of a colour does not appear in the text: {0.2, 1.0, 0.5, 0.0} gives ff,
    // 80 and 00, with 0.5 * 255 = 127.5 rounded up to 128. Components outside 0 to 1 are clamped,
    // so 1.2 gives ff and -0.1 gives 00. NaN and an unset value both become null, and of two
    // attributes with the same key the later one counts.
    const auto props = tev_writers::geojson::attribute_properties({
        {ObjectAttributeKey::custom("zeta"), std::int64_t{7}},
        {ObjectAttributeKey::Kind::Oname, std::string("Well 7")},
        {ObjectAttributeKey::custom("depth"), 12.5},
        {ObjectAttributeKey::Kind::Color, tev_geometry::Color{0.2F, 1.0F, 0.5F, 0.0F}},
        {ObjectAttributeKey::custom("over"), tev_geometry::Color{1.0F, 1.2F, -0.1F, 0.5F}},
        {ObjectAttributeKey::custom("nan"), std::numeric_limits<double>::quiet_NaN()},
        {ObjectAttributeKey::custom("whole"), 7.0},
        {ObjectAttributeKey::custom("when"), t},
        {ObjectAttributeKey::custom("flag"), true},
        {ObjectAttributeKey::custom("unset"), std::monostate{}},
        {ObjectAttributeKey::custom("zeta"), std::string("later wins")},
    });
    ASSERT_TRUE(props);
    tev_helper::JsonTextWriter json_text;
    tev_writers::geojson::write_feature(json_text, tev_writers::geojson::Feature{"x", props});
    const json p = json::parse(json_text.text())["properties"];
    // The JSON library keeps object keys sorted by byte value, so this string does not depend on
    // the order of writing. "Color" comes first because capitals sort before small letters.
    EXPECT_EQ(p.dump(),
              R"({"Color":"#ff8000","depth":12.5,"flag":true,"nan":null,"oname":"Well 7","over":"#ff0080",)"
              R"("unset":null,"when":"2024-02-29T01:02:03.500Z","whole":7.0,"zeta":"later wins"})");
    // The ".0" matters in the raw text: a reader such as this parser would take a plain 7 for an
    // integer.
    EXPECT_NE(json_text.text().find("\"whole\":7.0"), std::string::npos);
    // An empty list gives no properties object at all, which matches the "properties": null in
    // documents of geometries without attributes.
    EXPECT_FALSE(tev_writers::geojson::attribute_properties({}));
}

// Projected coordinates come out as WGS 84 longitude, latitude; a time axis
// keeps its values.
TEST(GeoJson, ProjectedCoordinatesBecomeLongitudeLatitude) {
    auto depth = geo::point_set("utm", {{500000, 5000000, -120.5}, {600000, 5100000, 3}});
    auto time = geo::point_set("twt", {{500000, 5000000, 1234.5}});
    time.metadata().temporal_z_axis = true;
    const json doc = json::parse(document({depth, time}, kUtm32));
    // always_xy makes pyproj return longitude first, the order GeoJSON uses; by default EPSG:4326
    // would give latitude first. Seventeen significant digits carry a double through text without
    // loss.
    const auto py = tev_testing::run(
        tev_testing::system_python().string(),
        {"-c", "from pyproj import Transformer\n"
               "t = Transformer.from_crs(32632, 4326, always_xy=True)\n"
               "for x, y in ((500000, 5000000), (600000, 5100000)):\n"
               "    print('%.17g %.17g' % t.transform(x, y))\n"});
    ASSERT_TRUE(py.status.success()) << py.stderr_text;
    std::istringstream expected(py.stdout_text);
    const auto& points = doc["features"][0]["geometry"]["coordinates"];
    for (std::size_t i = 0; i < 2; ++i) {
        double lon = 0;
        double lat = 0;
        expected >> lon >> lat;
        // A billionth of a degree is about a tenth of a millimetre on the ground.
        EXPECT_NEAR(points[i][0].get<double>(), lon, 1e-9);
        EXPECT_NEAR(points[i][1].get<double>(), lat, 1e-9);
    }
    EXPECT_NEAR(points[0][0].get<double>(), 9.0, 1e-6);  // the zone's central meridian
    // Heights are compared exactly, since this system already counts in metres and z must pass
    // through untouched.
    EXPECT_EQ(points[0][2].get<double>(), -120.5);
    EXPECT_EQ(doc["features"][1]["geometry"]["coordinates"][0][2].get<double>(), 1234.5);
    EXPECT_FALSE(doc.contains("crs"));
}

// Positions as RFC 7946 readers take them: longitudes of a grid on
// 0–360° come out within -180° … 180°, and heights of a system that counts
// in feet or kilometres come out in metres, as its x and y do.
TEST(GeoJson, LongitudesWithinTheirRangeAndHeightsInMetres) {
    // The US survey foot in metres, about 0.3048006. The row below divides by it to get about
    // -328.08 feet, which has to come back as -100 metres.
    const double us_foot = 1200.0 / 3937.0;
    struct Row {
        const char* name;
        srs::SrsDescription srs;
        tev_geometry::Point at;
        double lon, height;  // -1000: the longitude is not looked at
    };
    // 349.875 lies beyond 180, so it becomes 349.875 - 360 = -10.125. The last row has no
    // authority code and is described by a PROJ string alone; its easting of 500 km is the central
    // meridian at 9 degrees, and its height of -0.1 km is -100 metres.
    const std::vector<Row> rows = {
        {"longitudes of 0-360", {"WGS 84", "EPSG", "4326", std::nullopt, std::nullopt}, {349.875, 10, 5}, -10.125, 5},
        {"feet", {"", "EPSG", "2263", std::nullopt, std::nullopt}, {1000000, 200000, -100 / us_foot}, -1000, -100},
        {"kilometres", {"", "", "", "+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs", std::nullopt},
         {500, 5700, -0.1}, 9.0, -100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json doc = json::parse(document({geo::point_set("p", {row.at, row.at})}, row.srs));
        const auto& coordinates = doc["geometry"]["coordinates"];
        // Accepts both a list of positions and a single position placed directly under
        // "coordinates".
        const auto& position = coordinates[0].is_array() ? coordinates[0] : coordinates;
        // The marker -1000 can stand for "not checked" because no longitude can have that value.
        // The range checks below still apply to such a row.
        if (row.lon != -1000) {
            EXPECT_NEAR(position[0].get<double>(), row.lon, 1e-9);
        }
        EXPECT_GE(position[0].get<double>(), -180.0);
        EXPECT_LE(position[0].get<double>(), 180.0);
        EXPECT_NEAR(position[2].get<double>(), row.height, 1e-6);
    }
}

// Names and values that JSON must carry, read back by independent readers.
TEST(GeoJson, IndependentReadersTakeTheTextBack) {
    // Each name serves as feature id, attribute key and attribute value, so escaping is tested in
    // all three places. The string with control characters gives its length explicitly: three
    // letters, \x01, a tab and a newline make 6.
    const std::vector<std::string> names{"with blanks", "caf\xC3\xA9 \xE6\x97\xA5", "quote \" and \\", "semi;colon",
                                         "{braces}", "<&>", std::string("ctl\x01\t\n", 6), ""};
    std::vector<BufferedGeometry> geometries;
    for (const auto& n : names) {
        // The numbers sit at the edges of a double: near the largest magnitude, a subnormal, a
        // negative zero, and 0.1, which has no exact binary form. The writer below gets no
        // reference system, so they are not transformed.
        geometries.push_back(with_attributes(geo::point_set(n, {{1e308, -1e308, 1e-320}, {-0.0, 0.25, 0.1}}),
                                             {{ObjectAttributeKey::custom(n), n}}));
    }
    // The outer square is given clockwise and the inner one counter-clockwise, so both must be
    // turned to pass the orientation checks below. The triangle that follows is clockwise too.
    geometries.push_back(shaped_lines(
        "polygon", {{0, 0, 0}, {0, 4, 0}, {4, 4, 0}, {4, 0, 0}, {1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}},
        {{{0, 1}}, {{1, 2}}, {{2, 3}}, {{3, 0}}, {{4, 5}}, {{5, 6}}, {{6, 7}}, {{7, 4}}}));
    geometries.push_back(geo::tin("tin", {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{{0, 1, 2}}}));
    // Repeats the steps of document by hand, because the script needs the path of a file that
    // still exists.
    TempDir dir;
    FileWriter files(dir.path());
    GeoJsonWriter writer;
    files = writer.begin(std::move(files), "peers");
    for (const auto& g : geometries) ASSERT_TRUE(writer.write_geometry(files, g));
    ASSERT_TRUE(write_json(std::move(writer), files));
    const auto check = tev_testing::run(tev_testing::system_python().string(),
                                        {GEOJSON_CHECK_SCRIPT, (dir / "peers.json").string()});
    ASSERT_TRUE(check.status.success()) << check.stderr_text;
    const json seen = json::parse(check.stdout_text);
    // Fatal on a mismatch, since the loops below index the list by position. The 2 stands for the
    // polygon and the triangle added after the named point sets.
    ASSERT_EQ(seen["features"].size(), names.size() + 2);
    EXPECT_EQ(seen["ogr"], names.size() + 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& f = seen["features"][i];
        EXPECT_EQ(f["id"], names[i]);
        EXPECT_EQ(f["properties"][names[i]], names[i]);
        const auto& c = f["coordinates"];
        // Exact equality is intended: the text must carry enough digits for an independent reader
        // to get the same double back.
        EXPECT_EQ(c[0][0].get<double>(), 1e308);
        EXPECT_EQ(c[0][1].get<double>(), -1e308);
        EXPECT_EQ(c[0][2].get<double>(), 1e-320);
        // -0.0 compares equal to 0.0, so only the sign bit shows whether the minus survived.
        EXPECT_TRUE(std::signbit(c[1][0].get<double>()));
        EXPECT_EQ(c[1][1].get<double>(), 0.25);
    }
    for (std::size_t i = names.size(); i < names.size() + 2; ++i) {
        const auto& f = seen["features"][i];
        EXPECT_EQ(f["valid"], true) << f.dump();
        EXPECT_EQ(f["exterior_ccw"], true) << f.dump();
        EXPECT_EQ(f["holes_cw"], true) << f.dump();
    }
    EXPECT_EQ(seen["features"][names.size()]["coordinates"].size(), 2U);  // exterior and hole
}

// A position of RFC 7946 is numbers: a NaN or an infinity anywhere refuses
// the export, with or without a transformation, before any file exists.
TEST(GeoJson, NonFiniteCoordinatesAreRefused) {
    // The finite coordinates in these cases are ordinary values for UTM zone 32, so the non-finite
    // number is the only reason for an export to be refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The message names the first offending number in point order, and x before y within a point:
    // (-inf, nan) reports -inf, and a NaN height in the first point comes before an infinity in
    // the third. In a collection it names the part, "later", not the collection "c".
    const struct {
        BufferedGeometry geometry;
        const char* error;
    } cases[] = {
        {geo::point_set("nan", {{500000, 5600000, nan}, {500001, 5600001, 5}, {inf, 5600000, 0}}),
         "GeoJSON cannot store the non-finite coordinate NaN of nan"},
        {geo::point_set("x", {{500000, 5600000, 1}, {-inf, nan, 0}}), "GeoJSON cannot store the non-finite coordinate -inf of x"},
        {geo::lines("y", {{500000, 5600000, 1}, {500000, inf, 2}}, {{{0, 1}}}),
         "GeoJSON cannot store the non-finite coordinate inf of y"},
        {geo::tin("t", {{500000, 5600000, 0}, {500001, 5600000, 0}, {500000, 5600001, -inf}}, {{{0, 1, 2}}}),
         "GeoJSON cannot store the non-finite coordinate -inf of t"},
        {geo::collection("c", [&] {
             std::vector<BufferedGeometry> parts;
             parts.push_back(geo::point_set("fine", {{500000, 5600000, 1}}));
             parts.push_back(geo::point_set("later", {{nan, 5600000, 1}}));
             return parts;
         }()),
         "GeoJSON cannot store the non-finite coordinate NaN of later"},
    };
    for (const auto& c : cases) {
        for (const auto& reference : {std::optional<srs::SrsDescription>{},
                                      std::optional<srs::SrsDescription>{srs::SrsDescription{
                                          "ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt}}}) {
            SCOPED_TRACE(fmt::format("{} {}", c.error, reference ? "EPSG:25832" : "no SRS"));
            TempDir dir;
            auto written = tev_testing::run(
                tev_writers::geojson::boxed_geojson_writer(reference).write_boxed(FileWriter(dir.path()), c.geometry));
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), c.error);
            // Holds for the collection as well, where a valid part comes before the refused one:
            // not even a partial document may be left behind.
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        }
    }
}

} // namespace
