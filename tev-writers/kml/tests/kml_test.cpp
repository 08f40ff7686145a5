#include "tev_writers/kml.hpp"

#include <cmath>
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
namespace kml = tev_writers::kml;
using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_testing::TempDir;
using tev_writers::FileWriter;

kml::KmlSettings utm32() {
    kml::KmlSettings s;
    s.srs = {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    return s;
}

tev_helper::Result<FileWriter> write(const TempDir& dir, BufferedGeometry g, kml::KmlSettings settings = utm32()) {
    return tev_testing::run(kml::write_kml(std::move(g), std::move(settings), FileWriter(dir.path())));
}

json peers(const TempDir& dir) {
    const auto check = tev_testing::run(tev_testing::system_python().string(), {KML_CHECK_SCRIPT, dir.path().string()});
    EXPECT_TRUE(check.status.success()) << check.stderr_text;
    return check.status.success() ? json::parse(check.stdout_text) : json::object();
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

TEST(KmlPropertyFile, NoDataValueIsAbsentFromTheColumnAndValuesAreBigEndian) {
    struct Case {
        const char* what;
        tev_geometry::Property column;
        const char* kind;
        const char* no_data;
        std::string bytes;
    };
    const std::int64_t low = -2147483648LL;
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
        ASSERT_TRUE(files.close_files());
        EXPECT_EQ(written->url, "M_0_property_v.bin");
        EXPECT_EQ(written->name, "M_0_property_v");
        EXPECT_EQ(written->kind, c.kind);
        EXPECT_EQ(written->no_data_value, c.no_data);
        EXPECT_EQ(hex(tev_testing::read_file(dir / "M_0_property_v.bin")), c.bytes);
    }
    TempDir dir;
    FileWriter files(dir.path());
    auto refused = kml::write_property_file(files, "M", geo::column<PropertyType::String>("s", {"a"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().root(), "KML writer only supports numeric properties.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(KmlElements, ExtendedDataAndModelPlacemarkText) {
    using tev_geometry::ObjectAttributeKey;
    tev_geometry::AttributeList attributes{
        {ObjectAttributeKey::custom("Owner <A & B>"), std::string("\"x\" \x01 y")},
        {ObjectAttributeKey::custom("ok"), false},
        {ObjectAttributeKey(ObjectAttributeKey::Kind::Color), tev_geometry::Color{1.0F, 1.0F, 0.5F, 0.0F}},
        {ObjectAttributeKey::custom("none"), std::monostate{}},
        {ObjectAttributeKey::custom("n"), std::int64_t{-7}},
    };
    std::string text;
    kml::kml_element::append_extended_data(text, attributes);
    EXPECT_EQ(text, "<ExtendedData>\n"
                    "<Data name=\"Owner &lt;A &amp; B&gt;\">\n<displayName>Owner &lt;A &amp; B&gt;</displayName>\n"
                    "<value>\"x\" \xEF\xBF\xBD y</value>\n</Data>\n"
                    "<Data name=\"ok\">\n<displayName>ok</displayName>\n<value>false</value>\n</Data>\n"
                    "<Data name=\"Color\">\n<displayName>Color</displayName>\n<value>#ff8000</value>\n</Data>\n"
                    "<Data name=\"none\">\n<displayName>none</displayName>\n<value></value>\n</Data>\n"
                    "<Data name=\"n\">\n<displayName>n</displayName>\n<value>-7</value>\n</Data>\n"
                    "</ExtendedData>\n");
    std::string none;
    kml::kml_element::append_extended_data(none, {});
    EXPECT_EQ(none, "");

    kml::KmlSettings wgs84;
    wgs84.srs = {"WGS 84", "EPSG", "4326", std::nullopt, std::nullopt};
    auto context = kml::KmlContext::make(wgs84, Point{7.5, 50.25, 100.0});
    ASSERT_TRUE(context) << context.error().full();
    EXPECT_EQ(context->heading, 0.0);
    kml::dae_element::ModelFile model{"a b#1_0.dae", "a b#1", {{"a b#1_0_property_p.bin", "a b#1_0_property_p", "float", "-2147483600"}}, 0};
    EXPECT_EQ(kml::model_placemark(model, *context),
              "<Placemark><name>a b#1_0</name>\n<Model id=\"model_0\">\n<altitudeMode>absolute</altitudeMode>\n"
              "<Orientation>\n<heading>0</heading>\n<tilt>0</tilt>\n<roll>0</roll>\n</Orientation>\n"
              "<Scale>\n<x>1</x>\n<y>1</y>\n<z>1</z>\n</Scale>\n"
              "<Location>\n<longitude>7.5</longitude>\n<latitude>50.25</latitude>\n<altitude>0</altitude>\n"
              "</Location>\n<tev:Properties>\n<tev:Property>\n<tev:name>a b#1_0_property_p</tev:name>\n"
              "<tev:url>a%20b%231_0_property_p.bin</tev:url>\n<tev:kind>float</tev:kind>\n"
              "<tev:noDataValue>-2147483600</tev:noDataValue>\n</tev:Property>\n</tev:Properties>\n"
              "<Link><href>a%20b%231_0.dae</href></Link>\n</Model></Placemark>\n");

    // A vertex at the centre sits at the model's origin, at its height.
    auto local = kml::dae_element::local_coordinates(*context, std::vector<Point>{{7.5, 50.25, 100.0}});
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)[0].x, 0.0);
    EXPECT_EQ((*local)[0].y, 0.0);
    EXPECT_NEAR((*local)[0].z, 100.0, 1e-6);
}

// 126 × 201 points, 50000 triangles: more than two tiles' worth.
BufferedGeometry big_surface() {
    std::vector<Point> points;
    std::vector<std::optional<double>> values;
    for (int j = 0; j <= 200; ++j) {
        for (int i = 0; i <= 125; ++i) {
            points.push_back({700000.0 + 10.0 * i, 5500000.0 + 10.0 * j, std::sin(i * 0.1) * 20.0});
            values.push_back((i + j) % 7 == 0 ? std::nullopt : std::optional<double>(i + 1000.0 * j));
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    for (std::uint64_t j = 0; j < 200; ++j) {
        for (std::uint64_t i = 0; i < 125; ++i) {
            const std::uint64_t a = j * 126 + i;
            triangles.push_back({{a, a + 1, a + 127}});
            triangles.push_back({{a, a + 127, a + 126}});
        }
    }
    return geo::tin("M", std::move(points), std::move(triangles),
                    {geo::column<PropertyType::Float64>("Porosity", std::move(values))});
}

TEST(KmlWriter, TilesOfSurfacesLinesAndSolidsReadByIndependentReaders) {
    TempDir dir;
    ASSERT_TRUE(write(dir, big_surface()));
    auto lines = geo::lines("Fault lines", {{700000, 5500000, 0}, {700100, 5500050, -5.5}, {700200, 5500000, 3}},
                            {{{0, 1}}, {{1, 2}}});
    ASSERT_TRUE(write(dir, std::move(lines)));
    auto solid = geo::tetra("S", {{700000, 5500000, 0}, {700010, 5500000, 0}, {700000, 5500010, 0}, {700000, 5500000, 10}},
                            {{{0, 1, 2, 3}}});
    ASSERT_TRUE(write(dir, std::move(solid)));

    const json seen = peers(dir);
    // The centre of the surface's box, placed by pyproj.
    const auto& m = seen.at("kml").at("M.kml")["placemarks"];
    ASSERT_EQ(m.size(), 5U);
    EXPECT_EQ(m[0]["name"], "M");
    EXPECT_FALSE(m[0].contains("href"));
    std::uint64_t triangles = 0;
    std::set<double> stored;
    std::size_t missing = 0;
    for (int i = 0; i < 4; ++i) {
        const auto& p = m[i + 1];
        EXPECT_EQ(p["name"], fmt::format("M_{}", i));
        EXPECT_EQ(p["id"], fmt::format("model_{}", i));
        EXPECT_EQ(p["href"], fmt::format("M_{}.dae", i));
        // Meridian convergence of the projection at the centre, as pyproj gives it.
        EXPECT_NEAR(p["heading"].get<double>(), 2.1173023106187485, 1e-5);
        const auto& dae = seen.at("dae").at(fmt::format("M_{}.dae", i));
        EXPECT_EQ(dae["schema_errors"], json::array());
        EXPECT_LE(dae["triangles"].get<std::uint64_t>(), kml::kMaxPrimitivesPerTile);
        EXPECT_LE(dae["max_index"].get<int>(), 65535);
        triangles += dae["triangles"].get<std::uint64_t>();
        ASSERT_EQ(p["properties"].size(), 1U);
        const auto& values = p["properties"][0]["values"];
        EXPECT_EQ(values.size(), dae["vertices"].get<std::size_t>());
        for (const auto& v : values) {
            if (v.is_null()) ++missing;
            else stored.insert(v.get<double>());
        }
    }
    EXPECT_EQ(triangles, 50000U);
    // Every present value of the column reached some tile; the missing ones stayed missing.
    std::set<double> expected;
    for (int j = 0; j <= 200; ++j) {
        for (int i = 0; i <= 125; ++i) {
            if ((i + j) % 7 != 0) expected.insert(i + 1000.0 * j);
        }
    }
    EXPECT_EQ(stored, expected);
    EXPECT_GT(missing, 0U);
    EXPECT_NEAR(m[1]["longitude"].get<double>(), 11.778211549523578, 1e-9);
    EXPECT_NEAR(m[1]["latitude"].get<double>(), 49.628194047192046, 1e-9);

    // File names keep to safe characters; the placemark keeps the name.
    const auto& l = seen.at("kml").at("Fault_lines.kml")["placemarks"];
    ASSERT_EQ(l.size(), 2U);
    EXPECT_EQ(l[1]["name"], "Fault lines_0");
    EXPECT_EQ(l[1]["href"], "Fault_lines_0.dae");
    const auto& line_dae = seen.at("dae").at("Fault_lines_0.dae");
    EXPECT_EQ(line_dae["schema_errors"], json::array());
    EXPECT_EQ(line_dae["lines"], 2);
    EXPECT_EQ(line_dae["triangles"], 0);

    // The solid as its hull surface: four faces, no columns.
    const auto& s = seen.at("dae").at("S_hull_surface_0.dae");
    EXPECT_EQ(s["schema_errors"], json::array());
    EXPECT_EQ(s["triangles"], 4);
    const auto& hull = seen.at("kml").at("S_hull_surface.kml");
    EXPECT_EQ(hull["placemarks"][1]["properties"], json::array());
    EXPECT_EQ(hull["fastkml_names"].size(), 2U);
}

TEST(KmlWriter, PointDocumentsInLongitudeLatitudeAndHeight) {
    TempDir dir;
    auto set = geo::point_set("Wells", {{700000, 5500000, 10}, {700100, 5500050, -5.5}},
                              {geo::column<PropertyType::Integer>("depth", {5, std::nullopt})});
    ASSERT_TRUE(write(dir, std::move(set)));
    // Bounds u 0..2, v 0..1, w 0..1: two samples, at the origin and one step along u.
    auto voxet = tev_geometry::BufferedVoxet::create(
        "V", Point{700000, 5500000, 10}, tev_geometry::GridBound{{0, 0, 0}, {2, 1, 1}},
        tev_geometry::GridOrientation{{100, 50, -15.5}, {0, 10, 0}, {0, 0, 10}}, {}, {}, false, std::nullopt,
        std::nullopt);
    ASSERT_TRUE(write(dir, BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet))));

    const json seen = peers(dir);
    // pyproj: EPSG:25832 to EPSG:4326.
    const std::vector<std::vector<double>> expected{{11.76905774725011, 49.61941719299321, 10.0},
                                                    {11.770466057660217, 49.61983328975467, -5.5}};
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
    EXPECT_NEAR(wells["look_at"][0].get<double>(), expected[0][0], 1e-9);
    ASSERT_EQ(wells["properties"].size(), 1U);
    EXPECT_EQ(wells["properties"][0]["values"], json::array({5, nullptr}));
    EXPECT_EQ(wells["properties"][0]["url"], "Wells_property_depth.bin");
}

TEST(KmlWriter, RefusalsLeaveNoFile) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        kml::KmlSettings settings;
        const char* error;
    };
    auto bad_projection = utm32();
    bad_projection.alt_global_projection = "+proj=nonsense";
    std::vector<Case> cases;
    cases.push_back({"a kind KML cannot place", geo::leaf<GeometryKind::Segy2D>("s"), utm32(),
                     "KML writer does not support Segy2D geometries"});
    cases.push_back({"a text column", geo::point_set("p", {{700000, 5500000, 0}}, {geo::column<PropertyType::String>("s", {"a"})}),
                     utm32(), "KML writer only supports numeric properties."});
    cases.push_back({"a text column of a surface",
                     geo::tin("t", {{700000, 5500000, 0}, {700010, 5500000, 0}, {700000, 5500010, 0}}, {{{0, 1, 2}}},
                              {geo::column<PropertyType::Float64>("ok", {1.0, 2.0, 3.0}),
                               geo::column<PropertyType::Bool>("b", {true, false, true})}),
                     utm32(), "KML writer only supports numeric properties."});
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

// A voxet is a placemark per sample: a header of 10^15 samples is refused
// before any file.
TEST(KmlWriter, VoxetPointsAreSizedBeforeAnyFile) {
    TempDir dir;
    auto grid = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "v", {700000, 5500000, 0}, {{0, 0, 0}, {100000, 100000, 100000}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {},
        false, std::nullopt, std::nullopt));
    auto files = write(dir, std::move(grid), utm32());
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(files.error().root().starts_with("v: 1000000000000000 nodes would be written (120000000000000000 bytes); "))
        << files.error().root();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
