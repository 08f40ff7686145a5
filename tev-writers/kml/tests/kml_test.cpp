/*
 * Checks the KML writer from the outside: geometries with known coordinates and columns are
 * written to a temporary directory, and what lands there is compared with figures worked out
 * independently. Most tests build a geometry with the helpers below, pass it to write(), then call
 * peers(), which runs a Python script over the whole directory and returns its findings as JSON.
 * Two tests call the writer's parts directly and compare exact bytes and text. Tests of refusals
 * also require that the directory stays empty. Geometries are moved into the writer, so whatever a
 * test needs afterwards is copied or computed beforehand.
 */
#include "tev_writers/kml.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/column_ledger.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace {

namespace geo = tev_testing::geometry;
namespace kml = tev_writers::kml;
using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_testing::TempDir;
using tev_writers::FileWriter;

// Settings for coordinates in EPSG:25832, the system most tests use. Eastings near 700000 lie
// about 200 km east of its central meridian, so an error in the projection shows clearly in the
// expected longitudes.
kml::KmlSettings utm32() {
    kml::KmlSettings s;
    s.srs = {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    return s;
}

// Runs the writer to its end on a FileWriter for this directory and hands back its Result, so the
// caller decides whether success or refusal is expected. The geometry is taken by value and moved
// on; a caller that still needs its points must keep a copy.
tev_helper::Result<FileWriter> write(const TempDir& dir, BufferedGeometry g, kml::KmlSettings settings = utm32()) {
    return tev_testing::run(kml::write_kml(std::move(g), std::move(settings), FileWriter(dir.path())));
}

// Has the check script read every document in the directory at once, so a test can write several
// geometries first and call this a single time. A path given as sources goes on as a further
// argument; the test that passes one is also the one that reads the "placement" results.
json peers(const TempDir& dir, const std::string& sources = {}) {
    std::vector<std::string> args{KML_CHECK_SCRIPT, dir.path().string()};
    if (!sources.empty()) args.push_back(sources);
    const auto check = tev_testing::run(tev_testing::system_python().string(), args);
    // An EXPECT is used because gtest's ASSERT macros return without a value and do not compile in
    // a function that returns json. The test therefore goes on after a failed script, with an
    // empty object and the script's error text in the log.
    EXPECT_TRUE(check.status.success()) << check.stderr_text;
    if (!check.status.success()) return json::object();
    json seen = json::parse(check.stdout_text);
    // Every document keeps KML 2.2's structure, and fastkml finds the
    // geometry of every placemark that is no model (it knows no models).
    for (const auto& [name, document] : seen["kml"].items()) {
        EXPECT_EQ(document["schema_errors"], json::array()) << name;
        EXPECT_EQ(document["fastkml_without_geometry"], json::array()) << name;
    }
    return seen;
}

// Two upper-case digits a byte, so a file's content can be compared as text. The loop variable is
// unsigned so that the byte 0xFF counts as 255 and prints as FF; a byte of 1 prints as 01, which
// keeps the digits aligned.
std::string hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

TEST(KmlPropertyFile, NoDataValueIsAbsentFromTheColumnAndValuesAreBigEndian) {
    struct Case {
        // Each row gives a column, the marker text expected for its missing values and the whole
        // side file in hex: eight bytes a value for long and double, four for float.
        const char* what;
        tev_geometry::Property column;
        const char* kind;
        const char* no_data;
        std::string bytes;
    };
    // The first candidate for the marker, -2^31. When low + 1 and low both occur in the column,
    // the search ends at low + 2 = -2147483646, stored as FFFFFFFF80000002.
    const std::int64_t low = -2147483648LL;
    // Float markers are spelled with the fewest digits that read back to the same float. Floats
    // just above -2^31 are 128 apart, so -2147483600 reads back as -2147483648, which is CF000000.
    // Adding 1 to that value would be lost to rounding, so a taken start moves to the neighbouring
    // float -2147483904, CF000001, spelled -2147484000.
    const std::vector<Case> cases{
        {"long without collision", geo::column<PropertyType::Integer>("v", {1, std::nullopt}), "long", "-2147483648",
         "0000000000000001FFFFFFFF80000000"},
        // The candidate rises past every value it meets, in any order.
        {"long, the start and its successor taken",
         geo::column<PropertyType::Integer>("v", {low + 1, low, std::nullopt}), "long", "-2147483646",
         "FFFFFFFF80000001FFFFFFFF80000000FFFFFFFF80000002"},
        {"double: the same candidates, shortest text", geo::column<PropertyType::Float64>("v", {0.5, std::nullopt}),
         "double", "-2147483648", "3FE0000000000000C1E0000000000000"},
        {"double, start taken", geo::column<PropertyType::Float64>("v", {-2147483648.0, std::nullopt}), "double",
         "-2147483647", "C1E0000000000000C1DFFFFFFFC00000"},
        {"float", geo::column<PropertyType::Float32>("v", {1.0F, std::nullopt}), "float", "-2147483600",
         "3F800000CF000000"},
        {"float, start taken: the next float below",
         geo::column<PropertyType::Float32>("v", {-2147483648.0F, std::nullopt}), "float", "-2147484000",
         "CF000000CF000001"},
        {"empty column", geo::column<PropertyType::Float64>("v", {}), "double", "-2147483648", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FileWriter files(dir.path());
        auto written = kml::write_property_file(files, "M_0", c.column);
        ASSERT_TRUE(written) << written.error().full();
        // The files are closed before their bytes are read back, so the comparison does not depend
        // on what a stream still buffers.
        ASSERT_TRUE(files.close_files());
        EXPECT_EQ(written->url, "M_0_property_v.bin");
        EXPECT_EQ(written->name, "M_0_property_v");
        EXPECT_EQ(written->kind, c.kind);
        EXPECT_EQ(written->no_data_value, c.no_data);
        EXPECT_EQ(hex(tev_testing::read_file(dir / "M_0_property_v.bin")), c.bytes);
    }
    // A column of a type that has no binary form must be refused with its name and type in the
    // message, and without leaving even an empty file behind.
    TempDir dir;
    FileWriter files(dir.path());
    auto refused = kml::write_property_file(files, "M", geo::column<PropertyType::String>("s", {"a"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().root(), "KML writer: column s holds String values, which it cannot write");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(KmlElements, ExtendedDataAndModelPlacemarkText) {
    using tev_geometry::ObjectAttributeKey;
    // One attribute for each case of the text rules: markup characters in a name and in a value, a
    // control character, a boolean, a colour, an attribute without a value and a negative integer.
    tev_geometry::AttributeList attributes{
        {ObjectAttributeKey::custom("Owner <A & B>"), std::string("\"x\" \x01 y")},
        {ObjectAttributeKey::custom("ok"), false},
        {ObjectAttributeKey(ObjectAttributeKey::Kind::Color), tev_geometry::Color{1.0F, 1.0F, 0.5F, 0.0F}},
        {ObjectAttributeKey::custom("none"), std::monostate{}},
        {ObjectAttributeKey::custom("n"), std::int64_t{-7}},
    };
    std::string text;
    kml::kml_element::append_extended_data(text, attributes);
    // The order of the attributes is kept, and one without a value still gets its entry. U+0001 is
    // not allowed in XML 1.0, so it becomes U+FFFD, the bytes EF BF BD, while quotes may stand as
    // they are in element text. In the colour, 1.0, 0.5 and 0.0 give ff, 80 and 00: 0.5 × 255 =
    // 127.5 is rounded up to 128.
    EXPECT_EQ(text, "<ExtendedData>\n"
                    "<Data name=\"Owner &lt;A &amp; B&gt;\">\n<displayName>Owner &lt;A &amp; B&gt;</displayName>\n"
                    "<value>\"x\" \xEF\xBF\xBD y</value>\n</Data>\n"
                    "<Data name=\"ok\">\n<displayName>ok</displayName>\n<value>false</value>\n</Data>\n"
                    "<Data name=\"Color\">\n<displayName>Color</displayName>\n<value>#ff8000</value>\n</Data>\n"
                    "<Data name=\"none\">\n<displayName>none</displayName>\n<value></value>\n</Data>\n"
                    "<Data name=\"n\">\n<displayName>n</displayName>\n<value>-7</value>\n</Data>\n"
                    "</ExtendedData>\n");
    // An empty list adds nothing at all, not an empty ExtendedData element.
    std::string none;
    kml::kml_element::append_extended_data(none, {});
    EXPECT_EQ(none, "");

    kml::KmlSettings wgs84;
    wgs84.srs = {"WGS 84", "EPSG", "4326", std::nullopt, std::nullopt};
    auto context = kml::KmlContext::make(wgs84, Point{7.5, 50.25, 100.0});
    ASSERT_TRUE(context) << context.error().full();
    // The space and the # in the names matter: in href and url they must be written as %20 and
    // %23, since a bare # would begin a fragment and cut the file name short, while the displayed
    // names keep them unchanged.
    kml::dae_element::ModelFile model{"a b#1_0.dae", "a b#1", {{"a b#1_0_property_p.bin", "a b#1_0_property_p", "float", "-2147483600"}}, 0};
    // KML 2.2's order: the placemark's data before its model; Location,
    // Orientation, Scale, Link, then the side files as the model's extension.
    const std::string model_text =
        "<Model id=\"model_0\">\n<altitudeMode>absolute</altitudeMode>\n"
        "<Location>\n<longitude>7.5</longitude>\n<latitude>50.25</latitude>\n<altitude>0</altitude>\n</Location>\n"
        "<Orientation>\n<heading>0</heading>\n<tilt>0</tilt>\n<roll>0</roll>\n</Orientation>\n"
        "<Scale>\n<x>1</x>\n<y>1</y>\n<z>1</z>\n</Scale>\n"
        "<Link><href>a%20b%231_0.dae</href></Link>\n"
        "<tev:Properties>\n<tev:Property>\n<tev:name>a b#1_0_property_p</tev:name>\n"
        "<tev:url>a%20b%231_0_property_p.bin</tev:url>\n<tev:kind>float</tev:kind>\n"
        "<tev:noDataValue>-2147483600</tev:noDataValue>\n</tev:Property>\n</tev:Properties>\n"
        "</Model></Placemark>\n";
    // Without attributes the model follows the name directly; with them the ExtendedData block
    // goes in between and the rest of the text stays the same.
    EXPECT_EQ(kml::model_placemark(model, *context), "<Placemark><name>a b#1_0</name>\n" + model_text);
    EXPECT_EQ(kml::model_placemark(model, *context, {{ObjectAttributeKey::custom("n"), std::int64_t{-7}}}),
              "<Placemark><name>a b#1_0</name>\n<ExtendedData>\n<Data name=\"n\">\n<displayName>n</displayName>\n"
              "<value>-7</value>\n</Data>\n</ExtendedData>\n" +
                  model_text);

    // A grid on 0–360° longitudes: KML takes them in [-180°, 180°].
    {
        // The centre itself is brought into range when the context is made: 190 - 360 = -170.
        auto east = kml::KmlContext::make(wgs84, Point{190.0, 10.0, 0.0});
        ASSERT_TRUE(east) << east.error().full();
        EXPECT_NEAR(east->longitude, -170.0, 1e-9);
        // The three arrays are converted in place, so the results are read from the arrays that
        // went in. 185 becomes -175, 359.5 becomes -0.5 and -190 becomes 170, while 180 is in
        // range already and must not flip to -180.
        std::vector<double> lon{185.0, 359.5, 180.0, 10.0, -190.0}, lat(5, 10.0), h(5, 0.0);
        ASSERT_TRUE(east->to_geographic(lon, lat, h));
        const std::vector<double> want{-175.0, -0.5, 180.0, 10.0, 170.0};
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(lon[i], want[i], 1e-9) << i;
    }

    // A vertex at the centre sits at the model's origin, at its height.
    std::vector<Point> local{{7.5, 50.25, 100.0}};
    ASSERT_TRUE(kml::dae_element::local_coordinates(*context, local));
    EXPECT_NEAR(local[0].x, 0.0, 1e-6);
    EXPECT_NEAR(local[0].y, 0.0, 1e-6);
    // The height is not taken relative to the centre's 100: it stays whole in the vertex, which
    // fits the altitude of 0 in the placemark's Location. Subtracting it here as well would sink
    // the model by 100 m.
    EXPECT_NEAR(local[0].z, 100.0, 1e-6);
}

// 126 × 201 points, 50000 triangles: more than two tiles' worth.
BufferedGeometry big_surface() {
    // A gently waved surface of 1250 m by 2000 m with one column. The tiling test relies on its
    // exact counts and on the rule for its values, so a change here must be matched there.
    std::vector<Point> points;
    std::vector<std::optional<double>> values;
    for (int j = 0; j <= 200; ++j) {
        for (int i = 0; i <= 125; ++i) {
            points.push_back({700000.0 + 10.0 * i, 5500000.0 + 10.0 * j, std::sin(i * 0.1) * 20.0});
            // As i stays below 1000, i + 1000 j is different for every node, and a value found in
            // a tile identifies the node it came from. Nodes whose i + j is a multiple of 7 have
            // no value: i = 3, j = 4 is missing, while i = 3, j = 5 holds 5003.
            values.push_back((i + j) % 7 == 0 ? std::nullopt : std::optional<double>(i + 1000.0 * j));
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    for (std::uint64_t j = 0; j < 200; ++j) {
        for (std::uint64_t i = 0; i < 125; ++i) {
            // A row has 126 nodes, so a + 126 is the node above a and a + 127 the one diagonally
            // across. The first cell gives {0, 1, 127} and {0, 127, 126}, both counter-clockwise
            // seen from above.
            const std::uint64_t a = j * 126 + i;
            triangles.push_back({{a, a + 1, a + 127}});
            triangles.push_back({{a, a + 127, a + 126}});
        }
    }
    return geo::tin("M", std::move(points), std::move(triangles),
                    {geo::column<PropertyType::Float64>("Porosity", std::move(values))});
}

// Three geometries go into one directory as three documents, and a single run of the check script
// reads them all. The surface is followed through its tiles by totals: triangles are summed and
// column values collected, so the test does not depend on where the tile borders run.
TEST(KmlWriter, TilesOfSurfacesLinesAndSolidsReadByIndependentReaders) {
    TempDir dir;
    auto surface = big_surface();
    // Set on the whole surface before writing; the loop over the tiles below expects it on each of
    // their placemarks, with the integer turned into the text "3".
    surface.metadata().attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom("zone"), std::int64_t{3});
    ASSERT_TRUE(write(dir, std::move(surface)));
    auto lines = geo::lines("Fault lines", {{700000, 5500000, 0}, {700100, 5500050, -5.5}, {700200, 5500000, 3}},
                            {{{0, 1}}, {{1, 2}}});
    ASSERT_TRUE(write(dir, std::move(lines)));
    auto solid = geo::tetra("S", {{700000, 5500000, 0}, {700010, 5500000, 0}, {700000, 5500010, 0}, {700000, 5500000, 10}},
                            {{{0, 1, 2, 3}}});
    ASSERT_TRUE(write(dir, std::move(solid)));

    const json seen = peers(dir);
    // The centre of the surface's box, placed by pyproj.
    // One placemark per tile, each holding its model; the document is
    // named after the surface.
    EXPECT_EQ(seen.at("kml").at("M.kml")["document_name"], "M");
    const auto& m = seen.at("kml").at("M.kml")["placemarks"];
    ASSERT_EQ(m.size(), 4U);
    std::uint64_t triangles = 0;
    // A set, because a node on a tile border is stored in each tile that uses it, and its value
    // would otherwise count more than once. For the same reason the number of missing values is
    // only required to be above zero.
    std::set<double> stored;
    std::size_t missing = 0;
    for (int i = 0; i < 4; ++i) {
        const auto& p = m[i];
        EXPECT_EQ(p["name"], fmt::format("M_{}", i));
        EXPECT_EQ(p["id"], fmt::format("model_{}", i));
        EXPECT_EQ(p["href"], fmt::format("M_{}.dae", i));
        // Every tile's placemark says what surface it is part of.
        EXPECT_EQ(p["data"], json({{"zone", "3"}}));
        // East-north-up models: never turned.
        EXPECT_EQ(p["heading"].get<double>(), 0.0);
        const auto& dae = seen.at("dae").at(fmt::format("M_{}.dae", i));
        EXPECT_EQ(dae["schema_errors"], json::array());
        // Both limits hold for each tile's own file: the writer's limit on primitives, and vertex
        // indices that fit into 16 unsigned bits, whose largest number is 65535.
        EXPECT_LE(dae["triangles"].get<std::uint64_t>(), kml::kMaxPrimitivesPerTile);
        EXPECT_LE(dae["max_index"].get<int>(), 65535);
        triangles += dae["triangles"].get<std::uint64_t>();
        ASSERT_EQ(p["properties"].size(), 1U);
        const auto& values = p["properties"][0]["values"];
        // One value for every vertex of this tile's model, missing ones included. A side file that
        // left them out would shift all later values to the wrong vertices.
        EXPECT_EQ(values.size(), dae["vertices"].get<std::size_t>());
        for (const auto& v : values) {
            if (v.is_null()) ++missing;
            else stored.insert(v.get<double>());
        }
    }
    EXPECT_EQ(triangles, 50000U);
    // Every present value of the column reached some tile; the missing ones stayed missing.
    std::set<double> expected;
    // Repeats the rule of big_surface() for the nodes that do have a value, so that a value lost
    // or invented on the way makes the two sets differ.
    for (int j = 0; j <= 200; ++j) {
        for (int i = 0; i <= 125; ++i) {
            if ((i + j) % 7 != 0) expected.insert(i + 1000.0 * j);
        }
    }
    EXPECT_EQ(stored, expected);
    EXPECT_GT(missing, 0U);
    // Eastings run from 700000 to 701250 and northings from 5500000 to 5502000, so the centre is
    // (700625, 5501000). Tile 0 is located at this centre of the whole surface.
    EXPECT_NEAR(m[0]["longitude"].get<double>(), 11.778211549523578, 1e-9);
    EXPECT_NEAR(m[0]["latitude"].get<double>(), 49.628194047192046, 1e-9);

    // File names keep to safe characters; the placemark keeps the name.
    const auto& l = seen.at("kml").at("Fault_lines.kml")["placemarks"];
    ASSERT_EQ(l.size(), 1U);
    EXPECT_EQ(l[0]["name"], "Fault lines_0");
    EXPECT_EQ(l[0]["href"], "Fault_lines_0.dae");
    const auto& line_dae = seen.at("dae").at("Fault_lines_0.dae");
    EXPECT_EQ(line_dae["schema_errors"], json::array());
    // Both segments land in one model as lines; neither is turned into a triangle.
    EXPECT_EQ(line_dae["lines"], 2);
    EXPECT_EQ(line_dae["triangles"], 0);

    // The solid as its hull surface: four faces, no columns.
    const auto& s = seen.at("dae").at("S_hull_surface_0.dae");
    EXPECT_EQ(s["schema_errors"], json::array());
    EXPECT_EQ(s["triangles"], 4);
    const auto& hull = seen.at("kml").at("S_hull_surface.kml");
    // The suffix for the hull is part of the document's name, of the model's file name and of the
    // placemark's name, so all three have to change together.
    EXPECT_EQ(hull["placemarks"][0]["properties"], json::array());
    EXPECT_EQ(hull["fastkml_names"], json::array({"S_hull_surface_0"}));
}

TEST(KmlWriter, PointDocumentsInLongitudeLatitudeAndHeight) {
    TempDir dir;
    // The second well has no depth, so the side file needs a marker that the reader must turn back
    // into a missing value.
    auto set = geo::point_set("Wells", {{700000, 5500000, 10}, {700100, 5500050, -5.5}},
                              {geo::column<PropertyType::Integer>("depth", {5, std::nullopt})});
    ASSERT_TRUE(write(dir, std::move(set)));
    // Bounds u 0..2, v 0..1, w 0..1: two samples, each at the centre of its
    // cell (origin + ½(u + v + w), one step along u further): the wells.
    auto voxet = tev_geometry::BufferedVoxet::create(
        "V", Point{699950, 5499970, 12.75}, tev_geometry::GridBound{{0, 0, 0}, {2, 1, 1}},
        tev_geometry::GridOrientation{{100, 50, -15.5}, {0, 10, 0}, {0, 0, 10}}, {}, {}, false, std::nullopt,
        std::nullopt);
    // Half of u + v + w is (50, 30, -2.75), which takes the origin (699950, 5499970, 12.75) to
    // (700000, 5500000, 10), the first well. Adding u = (100, 50, -15.5) gives (700100, 5500050,
    // -5.5), the second.
    ASSERT_TRUE(write(dir, BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet))));

    const json seen = peers(dir);
    // pyproj: EPSG:25832 to EPSG:4979.
    const std::vector<std::vector<double>> expected{{11.76905774725011, 49.61941719299321, 10.0},
                                                    {11.770466057660217, 49.61983328975467, -5.5}};
    // Both documents must give the same points, in the same order and with the same ids, inside a
    // single placemark. This ties the cell centres of the grid to plain points whose positions are
    // known.
    for (const char* file : {"Wells.kml", "V.kml"}) {
        SCOPED_TRACE(file);
        const auto& p = seen["kml"][file]["placemarks"];
        ASSERT_EQ(p.size(), 1U);
        EXPECT_EQ(p[0]["point_ids"], json::array({"point_0", "point_1"}));
        for (std::size_t i = 0; i < 2; ++i) {
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p[0]["points"][i][k].get<double>(), expected[i][k], 1e-9);
        }
    }
    const auto& wells = seen["kml"]["Wells.kml"]["placemarks"][0];
    // The view is aimed at the longitude of the first well. The middle between the two lies about
    // 0.0007° further east, far outside the tolerance.
    EXPECT_NEAR(wells["look_at"][0].get<double>(), expected[0][0], 1e-9);
    ASSERT_EQ(wells["properties"].size(), 1U);
    EXPECT_EQ(wells["properties"][0]["values"], json::array({5, nullptr}));
    EXPECT_EQ(wells["properties"][0]["url"], "Wells_property_depth.bin");
}

// A column's side file is named after it as a file name keeps it: names
// that become one, and a column without a name, are numbered, and the
// write's WARN says what each became; every column keeps its own values.
TEST(KmlWriter, SideFilesOfColumnsAlikeInTheirFileNamesAreTwo) {
    TempDir dir;
    auto set = geo::point_set("W", {{700000, 5500000, 10}},
                              {geo::column<PropertyType::Integer>("Tiefe_\u00fc", {1}),
                               geo::column<PropertyType::Integer>("Tiefe_\u00e4", {2}),
                               geo::column<PropertyType::Integer>("a b", {3}), geo::column<PropertyType::Integer>("a_b", {4}),
                               geo::column<PropertyType::Integer>("", {5})});
    const BufferedGeometry whole = std::move(set);
    // The ledger is shared between the test and the FileWriter. The writer is moved into
    // write_kml, so the test's own pointer is what still reaches the entries afterwards.
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(whole));
    FileWriter files(dir.path());
    files.set_column_ledger(ledger);
    ASSERT_TRUE(tev_testing::run(kml::write_kml(whole, utm32(), std::move(files))));
    const auto s = ledger->summary("KML");
    EXPECT_TRUE(s.columns.empty());
    // Both umlauts become an underscore each, so the second name collides and gets "_2" appended:
    // Tiefe__ turns into Tiefe___2. "a b" comes before "a_b" but is the one that gets a number,
    // because a column whose name needs no change keeps it. The nameless column is called after
    // its place, the fifth. "a_b" is not renamed and so not listed.
    EXPECT_EQ(s.renamed, (std::vector<std::string>{"Tiefe_\u00fc \u2192 Tiefe__", "Tiefe_\u00e4 \u2192 Tiefe___2",
                                                   "a b \u2192 a_b_2", "\"\" \u2192 column_5"}));
    const json seen = peers(dir);
    std::map<std::string, json> values;
    // Keyed by url, so two columns sharing one side file would leave one entry too few, and
    // swapped files would show the wrong number beside a name.
    for (const auto& p : seen["kml"]["W.kml"]["placemarks"][0]["properties"]) values[p["url"]] = p["values"];
    EXPECT_EQ(values, (std::map<std::string, json>{{"W_property_Tiefe__.bin", json::array({1})},
                                                   {"W_property_Tiefe___2.bin", json::array({2})},
                                                   {"W_property_a_b_2.bin", json::array({3})},
                                                   {"W_property_a_b.bin", json::array({4})},
                                                   {"W_property_column_5.bin", json::array({5})}}))
        << seen.dump();
}

// A side file is one part's column alone: two point parts of one name, a
// point part and a grid of one name, each placemark reads its own values
// from its own file; a name no file name holds (too long, alike but for its
// case) is cut or numbered in the file's name and stays whole in the
// document.
TEST(KmlWriter, EachPartsColumnHasASideFileOfItsOwn) {
    // Longer than a file name may be, and used a second time below with an x at its end. Cut to
    // the same length the two names become equal, so cutting alone cannot keep their files apart.
    const std::string long_name(301, 'q');
    auto voxet = tev_geometry::BufferedVoxet::create(
        "p", Point{699950, 5499970, 12.75}, tev_geometry::GridBound{{0, 0, 0}, {2, 1, 1}},
        tev_geometry::GridOrientation{{100, 50, 0}, {0, 10, 0}, {0, 0, 10}},
        {geo::column<PropertyType::Float64>("zqc", {7.5, 8.5})}, {}, false, std::nullopt, std::nullopt);
    std::vector<BufferedGeometry> parts;
    // The first two parts agree in both part name and column name, so nothing but a number can
    // separate their side files. Their values differ by a factor of 100 to show which file was
    // read.
    parts.push_back(geo::point_set("w", {{700000, 5500000, 10}, {700010, 5500000, 10}, {700020, 5500000, 10}},
                                   {geo::column<PropertyType::Integer>("zq", {1, 2, 3})}));
    parts.push_back(geo::point_set("w", {{700000, 5500100, 10}, {700010, 5500100, 10}, {700020, 5500100, 10}},
                                   {geo::column<PropertyType::Integer>("zq", {100, 200, 300})}));
    // Shares its name and the column zqc with the grid added below. Zone and zone differ only in
    // case, which is enough for two names in the document but not for two files on every file
    // system.
    parts.push_back(geo::point_set("p", {{700000, 5500200, 10}, {700010, 5500200, 10}},
                                   {geo::column<PropertyType::Integer>("zqc", {-1, -2}),
                                    geo::column<PropertyType::Integer>(long_name, {4, 5}),
                                    geo::column<PropertyType::Integer>(long_name + "x", {6, 7}),
                                    geo::column<PropertyType::Integer>("Zone", {8, 9}),
                                    geo::column<PropertyType::Integer>("zone", {10, 11})}));
    parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet)));
    TempDir dir;
    auto written = write(dir, geo::collection(GeometryKind::SubdividedGeometry, "mix", std::move(parts)));
    ASSERT_TRUE(written) << written.error().full();
    const json seen = peers(dir);
    // Document, placemark, column name in the document → values.
    std::map<std::string, std::vector<std::map<std::string, json>>> read;
    std::set<std::string> urls;
    for (const auto& [doc, content] : seen["kml"].items()) {
        for (const auto& placemark : content["placemarks"]) {
            auto& columns = read[doc].emplace_back();
            for (const auto& p : placemark["properties"]) {
                columns[p["name"].get<std::string>()] = p["values"];
                // The set spans all documents, so a file shared between mix.kml and p.kml is
                // noticed as well as one shared within a document. 255 bytes is the longest single
                // file name that common file systems accept.
                EXPECT_TRUE(urls.insert(p["url"].get<std::string>()).second) << "shared: " << p["url"];
                EXPECT_LE(p["url"].get<std::string>().size(), 255U);
            }
        }
    }
    using Columns = std::map<std::string, json>;
    // In the document the column names are whole and carry no number: both parts named w show
    // w_property_zq, and the long names appear uncut. The grid is not in this document but has
    // p.kml for itself.
    EXPECT_EQ(read["mix.kml"],
              (std::vector<Columns>{{{"w_property_zq", json::array({1, 2, 3})}},
                                    {{"w_property_zq", json::array({100, 200, 300})}},
                                    {{"p_property_zqc", json::array({-1, -2})},
                                     {"p_property_" + long_name, json::array({4, 5})},
                                     {"p_property_" + long_name + "x", json::array({6, 7})},
                                     {"p_property_Zone", json::array({8, 9})},
                                     {"p_property_zone", json::array({10, 11})}}}))
        << seen.dump();
    EXPECT_EQ(read["p.kml"], (std::vector<Columns>{{{"p_property_zqc", json::array({7.5, 8.5})}}})) << seen.dump();
    // Compares the names as a file system that ignores case would. The cast to unsigned char is
    // needed because tolower has no defined result for a negative char.
    std::set<std::string> folded;
    for (const auto& u : urls) {
        std::string f = u;
        for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(folded.insert(f).second) << u << " differs from another only in case";
    }
}

TEST(KmlWriter, RefusalsLeaveNoFile) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        kml::KmlSettings settings;
        // Null where only the refusal itself is checked and the wording is left open.
        const char* error;
    };
    auto bad_projection = utm32();
    bad_projection.alt_global_projection = "+proj=nonsense";
    // Filled by push_back so that each case is moved in; a braced list for the vector would copy
    // the geometries. The loop takes the cases by non-const reference because write() moves the
    // geometry and the settings out of them.
    std::vector<Case> cases;
    cases.push_back({"a kind KML cannot place", geo::leaf<GeometryKind::Segy2D>("s"), utm32(),
                     "KML writer does not support Segy2D geometries"});
    cases.push_back({"a text column", geo::point_set("p", {{700000, 5500000, 0}}, {geo::column<PropertyType::String>("s", {"a"})}),
                     utm32(), "KML writer: column s holds String values, which it cannot write"});
    // The first column could be written, and only the second is refused. The empty directory
    // therefore shows that a refusal leaves no side file of an earlier column behind.
    cases.push_back({"a text column of a surface",
                     geo::tin("t", {{700000, 5500000, 0}, {700010, 5500000, 0}, {700000, 5500010, 0}}, {{{0, 1, 2}}},
                              {geo::column<PropertyType::Float64>("ok", {1.0, 2.0, 3.0}),
                               geo::column<PropertyType::Bool>("b", {true, false, true})}),
                     utm32(), "KML writer: column b holds Boolean values, which it cannot write"});
    cases.push_back({"an unreadable projection", geo::point_set("p", {{700000, 5500000, 0}}), bad_projection, nullptr});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto files = write(dir, std::move(c.geometry), std::move(c.settings));
        ASSERT_FALSE(files);
        if (c.error != nullptr) {
            EXPECT_EQ(files.error().root(), c.error);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// A geometry together with a copy of its source points. Writing uses up the geometry, and the
// points are what the placed vertices are later compared with.
struct Placed {
    BufferedGeometry geometry;
    std::vector<Point> points;
};

// A TIN of 10 km as a height field of (n + 1)² nodes about (x0, y0).
Placed height_field(const std::string& name, double x0, double y0, int n, double extent) {
    std::vector<Point> points;
    // n counts cells, so there are n + 1 nodes a side. With n = 50 and 10 km the step is 200 m,
    // which makes 51 × 51 = 2601 nodes and 5000 triangles, with heights between 220 and 380 m.
    const double step = extent / n;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            points.push_back({x0 - extent / 2 + step * i, y0 - extent / 2 + step * j,
                              300.0 + 80.0 * std::sin(i * 0.3) * std::cos(j * 0.2)});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    const auto row = static_cast<std::uint64_t>(n + 1);
    for (std::uint64_t j = 0; j < static_cast<std::uint64_t>(n); ++j) {
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(n); ++i) {
            // With n = 50 a row has 51 nodes, and the first cell gives {0, 1, 52} and {0, 52, 51}.
            const std::uint64_t a = j * row + i;
            triangles.push_back({{a, a + 1, a + row + 1}});
            triangles.push_back({{a, a + row + 1, a + row}});
        }
    }
    auto copy = points;
    return {geo::tin(name, std::move(points), std::move(triangles)), std::move(copy)};
}

// A zig-zag line over 10 km, one segment per 10 m.
Placed long_line(const std::string& name, double x0, double y0) {
    std::vector<Point> points;
    std::vector<tev_geometry::LineSegment> segments;
    for (int i = 0; i <= 1000; ++i) {
        // Each step goes 10 m east and 6 m north, and every second node lies 4 m further north.
        // The segments therefore alternate between (10, 10) and (10, 2), while the height climbs
        // from -200 to -100.
        points.push_back({x0 - 5000.0 + 10.0 * i, y0 - 3000.0 + 6.0 * i + (i % 2 == 0 ? 0.0 : 4.0), -200.0 + 0.1 * i});
        if (i > 0) segments.push_back({{static_cast<std::uint64_t>(i - 1), static_cast<std::uint64_t>(i)}});
    }
    auto copy = points;
    return {geo::lines(name, std::move(points), std::move(segments)), std::move(copy)};
}

// The vertices and faces of a real file, read as plain text: GOCAD's VRTX
// and TRGL records, OBJ's v and f records (fans of their polygons).
std::optional<Placed> real_mesh(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (head == "VRTX" || head == "v") {
            // The id is read only to step over it; vertices are numbered from 0 by their order in
            // the file. The corners of TRGL records are used as they stand, so they have to count
            // in the same way.
            if (head == "VRTX") {
                int id = 0;
                words >> id;
            }
            Point p;
            words >> p.x >> p.y >> p.z;
            points.push_back(p);
        } else if (head == "TRGL") {
            std::uint64_t a = 0, b = 0, c = 0;
            words >> a >> b >> c;
            triangles.push_back({{a, b, c}});
        } else if (head == "f") {
            // A corner may carry further indices after slashes, of which only the first names the
            // vertex. OBJ counts from 1, so "3/1/2" becomes vertex 2; a corner without a slash is
            // read whole.
            std::vector<std::uint64_t> corners;
            std::string corner;
            while (words >> corner) corners.push_back(std::stoull(corner.substr(0, corner.find('/'))) - 1);
            // A face with corners 0, 1, 2, 3 gives {0, 1, 2} and {0, 2, 3}. Fewer than three
            // corners give no triangle.
            for (std::size_t k = 2; k < corners.size(); ++k) triangles.push_back({{corners[0], corners[k - 1], corners[k]}});
        }
    }
    auto copy = points;
    return Placed{geo::tin(name, std::move(points), std::move(triangles)), std::move(copy)};
}

// Every COLLADA vertex, placed by its model's Location and heading, lies
// where GDAL's transformation of its source point lies (compared as
// geocentric coordinates), on and far from the central meridian.
TEST(KmlWriter, ModelsLieWhereTheTransformationPutsTheirPoints) {
    // All cases are written into this one directory and checked in one run of the script, which
    // gets the source points in a JSON file and works out the largest error of each document. Case
    // names become file names, so they must be unique.
    TempDir dir;
    struct Case {
        std::string name;
        // Empty when a real file could not be read. Such a row stays in the list but is neither
        // written nor checked.
        std::optional<Placed> geometry;
        double tolerance;
        int epsg = 25832;
    };
    std::vector<Case> cases;
    // Without a projection set, the target is WGS 84 by its code: the
    // source datum's shift applies (a bare ellipsoid drops it, 125-165 m
    // on OSGB36, DHDN and CH1903+). A 10 km height field and a 5 × 5 point
    // document in each reference system, about a point inside it.
    struct Where {
        int epsg;
        double x, y;
    };
    const std::vector<Where> systems = {{27700, 530000, 180000}, {31467, 3500000, 5500000},
                                        {2056, 2600000, 1200000}, {25832, 500000, 5600000},
                                        {3857, 1000000, 6000000},  {2154, 650000, 6860000},
                                        {3413, 0, -2000000},       {32633, 500000, 5600000}};
    // Two documents for each system, one with models and one with plain points, since the two are
    // placed in different ways. The code in the name keeps the files of the systems apart.
    for (const auto& w : systems) {
        const std::string tin = fmt::format("tin_{}", w.epsg);
        cases.push_back({tin, height_field(tin, w.x, w.y, 50, 10000), 0.01, w.epsg});
        std::vector<Point> grid;
        for (int j = 0; j < 5; ++j) {
            for (int i = 0; i < 5; ++i) grid.push_back({w.x - 5000 + 2500.0 * i, w.y - 5000 + 2500.0 * j, 300.0 - 10 * i});
        }
        const std::string points = fmt::format("points_{}", w.epsg);
        auto copy = grid;
        cases.push_back({points, Placed{geo::point_set(points, std::move(grid)), std::move(copy)}, 0.01, w.epsg});
    }
    // Easting 500000 is the central meridian of this zone, where grid north is true north; 210000
    // lies 290 km west of it, where the two directions differ. As models are never turned, that
    // difference has to be in their vertices, and only the far cases would show it missing.
    cases.push_back({"tin_500", height_field("tin_500", 500000, 5600000, 50, 10000), 0.01});
    cases.push_back({"tin_210", height_field("tin_210", 210000, 5600000, 50, 10000), 0.01});
    cases.push_back({"line_500", long_line("line_500", 500000, 5600000), 0.01});
    cases.push_back({"line_210", long_line("line_210", 210000, 5600000), 0.01});
    cases.push_back({"cube", real_mesh(tev_testing::real_data_dir("obj") / "cube.obj", "cube"), 0.001});
    cases.push_back(
        {"triangles", real_mesh(tev_testing::real_data_dir("gocad") / "2triangles.ts", "triangles"), 0.001});
    json sources = json::object();
    for (auto& c : cases) {
        if (!c.geometry) {
            // Real files are there in CI; elsewhere their rows are left out.
            const char* format = c.name == "cube" ? "obj" : "gocad";
            if (tev_testing::running_in_ci()) {
                ADD_FAILURE() << tev_testing::real_data_missing(format, tev_testing::real_data_dir(format));
            }
            // Skipped before its points are entered in sources, which is what the loop after the
            // check uses to recognise the rows that were written.
            continue;
        }
        json points = json::array();
        for (const auto& p : c.geometry->points) points.push_back({p.x, p.y, p.z});
        // The key must be exactly the name of the document that the writer makes, as the script's
        // placement results are looked up by it again.
        sources[c.name + ".kml"] = {{"epsg", c.epsg}, {"points", std::move(points)}};
        kml::KmlSettings settings;
        settings.srs = {c.name, "EPSG", std::to_string(c.epsg), std::nullopt, std::nullopt};
        ASSERT_TRUE(write(dir, std::move(c.geometry->geometry), settings)) << c.name;
    }
    // The source points lie in a directory of their own, so that the one under test holds nothing
    // but the writer's output.
    TempDir side;
    const auto source_file = side / "sources.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(source_file) << sources.dump();
    const json seen = peers(dir, source_file.string());
    for (const auto& c : cases) {
        if (!sources.contains(c.name + ".kml")) continue;
        SCOPED_TRACE(c.name);
        const auto& placed = seen.at("placement").at(c.name + ".kml");
        // Guards the next check: with no vertices compared, an error of zero would prove nothing.
        EXPECT_GT(placed["vertices"].get<int>(), 0);
        EXPECT_LE(placed["max_error"].get<double>(), c.tolerance);
        // Point documents hold no models and so have no heading to compare.
        if (!c.name.starts_with("points_")) {
            EXPECT_EQ(placed["headings"], json::array({0.0}));
        }
    }
}

// A profile of four kinds is one document: every part its own placemark,
// points, lines and polygons as KML geometry, the surface as its models.
TEST(KmlWriter, CollectionsOfSeveralKindsKeepEveryPart) {
    using tev_geometry::ObjectAttributeKey;
    std::vector<Point> wells;
    for (int i = 0; i < 300; ++i) wells.push_back({500000.0 + 7.0 * i, 5600000.0 + 3.0 * i, -10.0 * i});
    std::vector<Point> fault_points;
    std::vector<tev_geometry::LineSegment> fault_segments;
    for (std::uint64_t l = 0; l < 300; ++l) {
        for (std::uint64_t k = 0; k < 5; ++k) {
            fault_points.push_back({501000.0 + 10.0 * static_cast<double>(l), 5601000.0 + 4.0 * static_cast<double>(k),
                                    -100.0 - static_cast<double>(k)});
            if (k > 0) fault_segments.push_back({{l * 5 + k - 1, l * 5 + k}});
        }
    }
    std::vector<Point> area_points;
    std::vector<tev_geometry::LineSegment> area_segments;
    auto ring = [&](double x, double y, double s, bool clockwise) {
        // Taken before the corners are added, so it is the index of this ring's first point. The
        // remainder by 4 closes the ring: its last segment is {start + 3, start}.
        const std::uint64_t start = area_points.size();
        const std::vector<Point> corners = clockwise ? std::vector<Point>{{x, y, 5}, {x, y + s, 5}, {x + s, y + s, 5}, {x + s, y, 5}}
                                                     : std::vector<Point>{{x, y, 5}, {x + s, y, 5}, {x + s, y + s, 5}, {x, y + s, 5}};
        for (const auto& c : corners) area_points.push_back(c);
        for (std::uint64_t k = 0; k < 4; ++k) area_segments.push_back({{start + k, start + (k + 1) % 4}});
    };
    // Squares of 20 m set 30 m apart, 20 to a row in 15 rows, so no two touch. Each has a 5 m hole
    // running the other way round. All rings go into one mesh as loose segments, and the writer
    // has to find out which hole belongs to which square.
    for (int i = 0; i < 300; ++i) {
        const double x = 502000.0 + 30.0 * (i % 20);
        const double y = 5602000.0 + 30.0 * (i / 20);
        ring(x, y, 20, false);
        ring(x + 5, y + 5, 5, true);
    }
    auto areas = tev_geometry::LineMesh::from_parts(geo::meta("areas"), std::move(area_points), std::move(area_segments));
    // This attribute makes the rings polygons. The faults are line segments as well but do not
    // have it, and are expected as a MultiLineString.
    areas.metadata.attributes.emplace_back(ObjectAttributeKey::Kind::ShapeType, std::string("polygon"));
    std::vector<Point> nodes;
    std::vector<tev_geometry::Triangle> triangles;
    for (int j = 0; j < 23; ++j) {
        for (int i = 0; i < 23; ++i) nodes.push_back({503000.0 + 25.0 * i, 5603000.0 + 25.0 * j, -500.0 + i * j});
    }
    // 23 nodes a row, so the first cell gives {0, 1, 24} and {0, 24, 23}, and the 22 × 22 cells
    // make the 968 triangles expected at the end.
    for (std::uint64_t j = 0; j < 22; ++j) {
        for (std::uint64_t i = 0; i < 22; ++i) {
            const std::uint64_t a = j * 23 + i;
            triangles.push_back({{a, a + 1, a + 24}});
            triangles.push_back({{a, a + 24, a + 23}});
        }
    }
    // The order matters twice: the attributes below are attached by index, to the faults at 1 and
    // the horizon at 2, and the placemarks are expected in the same order.
    std::vector<BufferedGeometry> parts;
    parts.push_back(geo::point_set("wells", wells));
    parts.push_back(geo::lines("faults", std::move(fault_points), std::move(fault_segments)));
    parts.push_back(geo::tin("horizon", std::move(nodes), std::move(triangles)));
    parts.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(std::move(areas)));
    parts[1].metadata().attributes.emplace_back(ObjectAttributeKey::custom("throw"), 12.5);
    parts[2].metadata().attributes.emplace_back(ObjectAttributeKey::custom("age"), std::string("Jurassic"));
    auto section = geo::collection(GeometryKind::Profile, "section", std::move(parts));
    section.metadata().attributes.emplace_back(ObjectAttributeKey::custom("survey"), std::string("S-1"));

    TempDir dir;
    ASSERT_TRUE(write(dir, std::move(section)));
    const json seen = peers(dir);
    // The exact list of files: only the surface needs one beside the document, and without columns
    // there are no side files.
    EXPECT_EQ(seen["files"], json::array({"horizon_0.dae", "section.kml"}));
    const auto& doc = seen["kml"]["section.kml"];
    EXPECT_EQ(doc["document_name"], "section");
    EXPECT_EQ(doc["document_data"], json({{"survey", "S-1"}}));
    // The surface's data on the placemark of its model: no placemark
    // without geometry.
    EXPECT_EQ(doc["fastkml_names"], json::array({"wells", "faults", "horizon_0", "areas"}));
    const auto& shapes = doc["fastkml_shapes"];
    EXPECT_EQ(shapes["wells"]["parts"], 300);
    EXPECT_EQ(shapes["faults"]["type"], "MultiLineString");
    EXPECT_EQ(shapes["faults"]["parts"], 300);
    EXPECT_EQ(shapes["areas"]["type"], "MultiPolygon");
    EXPECT_EQ(shapes["areas"]["parts"], 300);
    // One entry for 300 polygons, so the list holds the different hole counts found: every polygon
    // has exactly one. A hole taken for a polygon of its own would raise the number of parts above
    // 300 as well.
    EXPECT_EQ(shapes["areas"]["holes"], json::array({1}));
    // pyproj: EPSG:25832 to EPSG:4326 of the first well and fault vertex.
    const std::vector<double> well{9.0, 50.55193238381324, 0.0};
    const std::vector<double> fault{9.01411835384131, 50.56092471604614, -100.0};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(shapes["wells"]["first"][k].get<double>(), well[k], 1e-9);
        EXPECT_NEAR(shapes["faults"]["first"][k].get<double>(), fault[k], 1e-9);
    }
    // Each part's attributes must be on its own placemark and nowhere else; the number 12.5 comes
    // out as text. That both names occur is already settled by the list of names above.
    for (const auto& p : doc["placemarks"]) {
        if (p["name"] == "faults") {
            EXPECT_EQ(p["data"], json({{"throw", "12.5"}}));
        }
        if (p["name"] == "horizon_0") {
            EXPECT_EQ(p["data"], json({{"age", "Jurassic"}}));
            EXPECT_EQ(p["href"], "horizon_0.dae");
        }
    }
    const auto& dae = seen["dae"]["horizon_0.dae"];
    EXPECT_EQ(dae["schema_errors"], json::array());
    EXPECT_EQ(dae["triangles"], 968);
}

// A voxet is a placemark per sample: a header of 10^15 samples is refused
// before any file.
TEST(KmlWriter, VoxetPointsAreSizedBeforeAnyFile) {
    TempDir dir;
    // The grid has no columns, so it takes little memory whatever its bounds. 100000 cells along
    // each of three axes make 10^15 samples, and the refusal counts 120 bytes for each of them.
    auto grid = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "v", {700000, 5500000, 0}, {{0, 0, 0}, {100000, 100000, 100000}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {},
        false, std::nullopt, std::nullopt));
    auto files = write(dir, std::move(grid), utm32());
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(files.error().root().starts_with("v: 1000000000000000 nodes would be written (120000000000000000 bytes); "))
        << files.error().root();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Near the limit the room check measures the points instead of holding
// each at the longest element a point can have: the figure it refuses with
// lies at or above what the document takes, by no more than the frame's
// allowance, and at that figure the document is written within it.
TEST(KmlWriter, AVoxetNearTheLimitIsMeasuredAndWrittenWithinIt) {
    // Takes the limit away again on every way out of the test, including the early return of a
    // failed ASSERT. Otherwise the limit would still hold for tests that run later in the same
    // process.
    struct LimitBack {
        ~LimitBack() { tev_writers::writer_helper::set_output_limit(std::nullopt); }
    } back;
    // Builds the same grid of 40 × 25 × 10 = 10000 samples anew for each write, because a write
    // uses up its geometry.
    const auto voxet = [] {
        return BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
            "V", Point{699950, 5499970, -512.25}, tev_geometry::GridBound{{0, 0, 0}, {40, 25, 10}},
            tev_geometry::GridOrientation{{25, 10, -0.5}, {-10, 25, 0}, {0, 0, 4}}, {}, {}, false, std::nullopt,
            std::nullopt));
    };
    // A first write without a limit shows how large the document really is; both comparisons below
    // are based on this size.
    TempDir free_dir;
    ASSERT_TRUE(write(free_dir, voxet()));
    const auto written = std::filesystem::file_size(free_dir / "V.kml");

    TempDir dir;
    // One byte less than the document needs, the tightest limit that must still be refused.
    tev_writers::writer_helper::set_output_limit(written - 1);
    auto refused = write(dir, voxet());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    const std::string text = refused.error().root();
    const auto open = text.find("written (");
    ASSERT_NE(open, std::string::npos) << text;
    // The text searched for has 9 characters, so the figure starts 9 further on; the conversion
    // stops at the first character that is not a digit.
    const std::uint64_t figure = std::stoull(text.substr(open + 9));
    // The points measured exactly and the frame counted high: far below
    // the thousand bytes a point the bound without a measure holds.
    EXPECT_GE(figure, written) << text;
    EXPECT_LE(figure, written + 4096) << text;

    // A user who raises the limit to the figure in the message must succeed. The size has to equal
    // that of the first write, so the limit decides only whether the document is written and not
    // how long it is.
    tev_writers::writer_helper::set_output_limit(figure);
    ASSERT_TRUE(write(dir, voxet()));
    EXPECT_EQ(std::filesystem::file_size(dir / "V.kml"), written);
}

} // namespace
