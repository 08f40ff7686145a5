// The Shapefile and GeoPackage readers against files that pyshp and GDAL's
// Python binding write, with the expected values as pyshp, sqlite3 and
// shapely read them back.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_helper/log.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gb = tev_parsers::gdal_based;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ReadableSubdividedGeometry;
using K = tev_parsers::ReaderGeometryKind;
using json = nlohmann::json;

// The files, written once for the whole suite.
struct Files {
    // Lives as long as the static object in `files()`, so the written files stay available to
    // every test that asks for them.
    tev_testing::TempDir dir{"gdal-readers"};
    json expected;
    // The script gets the folder as its argument, writes the files there and prints the expected
    // values as JSON. A constructor cannot use ASSERT, which returns from the function, so a
    // failed run is recorded with its error text and the parse of the output may then throw.
    Files() {
        auto r = tev_testing::run(tev_testing::system_python().string(),
                                  {tev_testing::source_file("tev-parsers/gdal_based/tests/peers/make_vector_files.py").string(),
                                   dir.path().string()});
        EXPECT_TRUE(r.status.success()) << r.stderr_text;
        expected = json::parse(r.stdout_text);
    }
};

// Built on first use and shared from then on, so a test that does not call it does not run the
// script. Tests must leave the folder as they find it: a file added or changed here would be seen
// by the others.
Files& files() {
    static Files f;
    return f;
}

// Runs the parser's coroutine to its end and gives its result, with a fresh memory sink for each
// call. The default folder is that of the shared files; tests with files of their own pass theirs.
tev_helper::Result<ReadableSubdividedGeometry> read(const tev_parsers::Parser<tev_parsers::MemorySink>& p,
                                                    const std::string& name, const fs::path& dir = files().dir.path()) {
    return tev_testing::run(p.parse(dir, name, tev_parsers::MemorySink{}));
}

// The pointer leads into `list` and holds as long as the list does, so it must not be taken from a
// temporary. Null means the key is absent, which the callers assert before they read the value.
const tev_geometry::ObjectAttributeValue* find(const tev_geometry::AttributeList& list, const ObjectAttributeKey& key) {
    for (const auto& [k, v] : list) {
        if (k == key) return &v;
    }
    return nullptr;
}

struct Lines {
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::LineSegment> segments;
    const tev_geometry::CommonData* meta = nullptr;
};

// Works on a copy because `into_parts` consumes the mesh, so the caller can still look at the
// geometry afterwards. For another kind of geometry the failure is recorded and empty lines come
// back, which lets the test go on to its next check.
Lines lines_of(const tev_geometry::BufferedGeometry& g) {
    auto copy = g;
    auto* mesh = copy.get_if<GeometryKind::MultiLine>();
    EXPECT_NE(mesh, nullptr);
    if (mesh == nullptr) return {};
    auto parts = std::move(*mesh).into_parts();
    return Lines{std::move(parts.points), std::move(parts.primitives), nullptr};
}

// Brings points into the shape the JSON lists have, so that whole lists can be compared with `==`.
// The comparison is exact, without a tolerance, and covers the order of the points too.
std::vector<std::vector<double>> as_lists(const std::vector<tev_geometry::Point>& ps) {
    std::vector<std::vector<double>> out;
    for (const auto& p : ps) out.push_back({p.x, p.y, p.z});
    return out;
}

// Without a configured name the field has to look like a name column by itself, which "layername"
// and "FNAME" do not. A configured name takes the place of that rule: "äname" finds "ÄName"
// regardless of case, beyond ASCII too, while "label" makes even "NAME" an ordinary field.
TEST(GdalNames, NameColumnAndUniqueNames) {
    const struct {
        const char* field;
        std::optional<std::string> configured;
        bool is;
    } cases[] = {
        {"NAME", std::nullopt, true},        {"Name_2", std::nullopt, true},  {"FeatureName", std::nullopt, true},
        {"feature_name", std::nullopt, true}, {"layername", std::nullopt, false}, {"FNAME", std::nullopt, false},
        {"ÄName", std::string("äname"), true}, {"NAME", std::string("label"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(gb::is_name_column(c.field, c.configured), c.is) << c.field;

    // A register that knows no texts beforehand numbers repeats from 1 and keeps a count for each
    // text: the "B" in between does not disturb the run from "A_1" to "A_2".
    gb::NameRegister names;
    std::vector<std::string> got;
    for (const char* n : {"A", "A", "B", "A"}) got.push_back(names.unique(n));
    EXPECT_EQ(got, (std::vector<std::string>{"A", "A_1", "B", "A_2"}));
    // A numbered name skips every name the file holds.
    const struct {
        std::vector<std::string> texts;
        std::vector<std::string> names;
    } held_cases[] = {
        {{"W", "W", "W_1"}, {"W", "W_2", "W_1"}},
        {{"W_1", "W", "W"}, {"W_1", "W", "W_2"}},
        {{"W", "W", "W_1", "W_1", "W"}, {"W", "W_2", "W_1", "W_1_1", "W_3"}},
    };
    // Here the register is told all texts first. In the first case the second "W" cannot become
    // "W_1", since the third record holds that text, so it becomes "W_2" and the third keeps its
    // own name. In the last case the repeated "W_1" is itself numbered to "W_1_1", and the third
    // "W" goes on to "W_3".
    for (const auto& c : held_cases) {
        gb::NameRegister held(std::unordered_set<std::string>(c.texts.begin(), c.texts.end()));
        std::vector<std::string> given;
        for (const auto& t : c.texts) given.push_back(held.unique(t));
        EXPECT_EQ(given, c.names) << fmt::format("{}", fmt::join(c.texts, ", "));
    }

    // The stem drops the folder and the last extension alone, so "a.b.shp" keeps its inner dot. A
    // name that consists of nothing but an extension stays whole instead of becoming empty.
    for (auto [in, stem] : {std::pair{"a.b.shp", "a.b"}, {".shp", ".shp"}, {"sub/roads.shp", "roads"}, {"points", "points"}}) {
        EXPECT_EQ(gb::file_stem(in), stem) << in;
    }
}

// GeoPackages of several layers as GDAL writes them: every name a listing
// gives (of any kind) reaches one feature of the file, and the read of that
// name returns that feature, point for point as GDAL wrote it. Without a
// name column the numbered names carry their layer; a name an earlier
// layer gave is prefixed with the later layer's.
TEST(GdalNames, NamesOverLayersReachOneFeature) {
    const auto& dir = files().dir.path();
    // `key` finds the file's entry in the expected JSON, and the layer and index in `names` find
    // the feature within it.
    struct Row {
        const char* file;
        const char* key;
        // listed name -> (layer, index in the layer)
        std::map<std::string, std::pair<std::string, int>> names;
    };
    const Row rows[] = {
        {"multi.gpkg", "multi",
         {{"multi_pts3d_shape_0", {"pts3d", 0}},
          {"multi_pts3d_shape_1", {"pts3d", 1}},
          {"multi_lines_zm_shape_0", {"lines_zm", 0}},
          {"multi_lines_zm_shape_1", {"lines_zm", 1}},
          {"multi_polys_shape_0", {"polys", 0}},
          {"multi_curves_shape_0", {"curves", 0}},
          {"multi_mpts_shape_0", {"mpts", 0}},
          {"multi_Schächte_shape_0", {"Schächte", 0}}}},
        {"named.gpkg", "named",
         {{"A", {"wells", 0}}, {"B", {"wells", 1}}, {"faults_A", {"faults", 0}}, {"faults_A_1", {"faults", 1}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        std::map<std::string, K> listed;
        // The listing without a filter fills `listed`. The two filtered ones must give names from
        // the same set, so a filter may drop features but may not change how the remaining ones
        // are numbered or prefixed.
        for (K kind : {K::Undefined, K::PointSet, K::MultiLine}) {
            auto headers = gb::geopackage_headers(dir, row.file, {.feature_type = kind});
            ASSERT_TRUE(headers) << headers.error().message();
            std::set<std::string> once;
            for (const auto& h : *headers) {
                EXPECT_TRUE(once.insert(h.name).second) << "listed twice: " << h.name;
                EXPECT_TRUE(row.names.contains(h.name)) << h.name;
                if (kind == K::Undefined) listed[h.name] = h.geometry_kind;
            }
        }
        // Each listed name was found in `row.names` above, so equal sizes mean that none is
        // lacking. This has to hold before `listed[name]` is used below, as that would insert a
        // default kind for an absent name.
        ASSERT_EQ(listed.size(), row.names.size());
        for (const auto& [name, where] : row.names) {
            SCOPED_TRACE(name);
            gb::GeoPackageParser parser({.model_name = name});
            auto got = read(parser, row.file);
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(got->parts.size(), 1U);
            const auto& want = files().expected[row.key][where.first].at(static_cast<std::size_t>(where.second));
            const auto points = want["points"].get<std::vector<std::vector<double>>>();
            // The geometry that was read also has to agree with the kind the listing gave: a point
            // set where it said so, lines where it said something else.
            if (const auto* ps = got->parts[0].get_if<GeometryKind::PointSet>()) {
                EXPECT_EQ(listed[name], K::PointSet);
                EXPECT_EQ(as_lists(ps->points), points);
            } else {
                EXPECT_NE(listed[name], K::PointSet);
                EXPECT_EQ(as_lists(lines_of(got->parts[0]).points), points);
            }
        }
    }
}

// Names that repeat, or that are the numbered form of another record's,
// as GDAL writes them into a GeoPackage and a Shapefile: every listed name
// is listed once and reads its own record, point for point as GDAL holds
// it; a record without a name beside a record named as the made name would
// be gets a name of its own.
TEST(GdalNames, EveryListedNameReadsItsOwnRecord) {
    // The script places record i at (i, 10 * i, 100 * i), so record 2 is at (2, 20, 200) and the
    // coordinates alone tell which record a name has reached. The expected points come from GDAL
    // reopening the finished file, not from the numbers that were written.
    tev_testing::TempDir dir("gdal-repeated-names");
    const auto script = dir.path() / "names.py";
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the script before Python is started on it.
    std::ofstream(script) << R"py(import sys, os, json
from osgeo import ogr
out = sys.argv[1]
expected = {}
def write(driver, name, names):
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    layer = ds.CreateLayer("wells", None, ogr.wkbPoint25D)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i, n in enumerate(names):
        f = ogr.Feature(layer.GetLayerDefn())
        if n is not None:
            f.SetField("name", n)
        f.SetGeometry(ogr.CreateGeometryFromWkt("POINT Z (%d %d %d)" % (i, 10 * i, 100 * i)))
        layer.CreateFeature(f)
    ds = None
    ds = ogr.Open(os.path.join(out, name))
    expected[name] = [list(f.GetGeometryRef().GetPoint(0)) for f in ds.GetLayer(0)]
for driver, ext in (("GPKG", "gpkg"), ("ESRI Shapefile", "shp")):
    write(driver, "repeat." + ext, ["W", "W", "W_1"])
    write(driver, "numbered_first." + ext, ["W_1", "W", "W"])
    write(driver, "nn." + ext, [None, "nn_shape_0"])
print(json.dumps(expected))
)py";
    auto made = tev_testing::run(tev_testing::system_python().string(), {script.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto expected = json::parse(made.stdout_text);
    for (const auto& [file, points] : expected.items()) {
        SCOPED_TRACE(file);
        const bool gpkg = file.ends_with(".gpkg");
        auto listed = gpkg ? gb::geopackage_headers(dir.path(), file, {}) : gb::shapefile_headers(dir.path(), file, {});
        ASSERT_TRUE(listed) << listed.error().full();
        // With as many names as records, and each name listed once, the check after the loop can
        // show that names and records pair off one to one.
        ASSERT_EQ(listed->size(), points.size());
        std::set<std::string> once;
        // Collects the point behind each name. Two names leading to the same record would leave
        // the set smaller than the set of all records, even though both reads succeed.
        std::set<std::vector<double>> reached;
        for (const auto& h : *listed) {
            SCOPED_TRACE(h.name);
            EXPECT_TRUE(once.insert(h.name).second) << "listed twice";
            std::unique_ptr<tev_parsers::Parser<tev_parsers::MemorySink>> reader;
            if (gpkg) {
                reader = std::make_unique<gb::GeoPackageParser>(gb::FeatureReaderSettings{.model_name = h.name});
            } else {
                reader = std::make_unique<gb::ShapefileParser>(gb::FeatureReaderSettings{.model_name = h.name});
            }
            auto got = read(*reader, file, dir.path());
            ASSERT_TRUE(got) << got.error().full();
            const auto* ps = got->parts.at(0).get_if<GeometryKind::PointSet>();
            ASSERT_NE(ps, nullptr);
            ASSERT_EQ(ps->points.size(), 1U);
            reached.insert(as_lists(ps->points).front());
        }
        // Every record is reached by one name.
        const auto all = points.get<std::vector<std::vector<double>>>();
        // Compared as sets, since the order of the listing does not matter here, only that no
        // record is left without a name.
        EXPECT_EQ(reached, std::set<std::vector<double>>(all.begin(), all.end()));
    }
}

TEST(GdalValues, AttributesAndTimestamps) {
    // A colour field without a value is not an error: it gives an opaque light grey.
    auto grey = gb::attribute_from_gdal("colorval", std::nullopt);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->first, ObjectAttributeKey(ObjectAttributeKey::Kind::Color));
    EXPECT_EQ(std::get<tev_geometry::Color>(grey->second), (tev_geometry::Color{1.0F, 0.8F, 0.8F, 0.8F}));
    auto orange = gb::attribute_from_gdal("colorval", std::string("#ff8000"));
    ASSERT_TRUE(orange);
    const auto c = std::get<tev_geometry::Color>(orange->second);
    EXPECT_FLOAT_EQ(c.r, 1.0F);
    // The byte 0x80 is 128, and 128 / 255 is about 0.50196, hence the tolerance. The channels of
    // 255 and 0 come out as whole numbers.
    EXPECT_NEAR(c.g, 0.502F, 1e-3);
    EXPECT_FLOAT_EQ(c.b, 0.0F);
    // A text that is no hexadecimal colour fails in the colour field. The same text is accepted
    // below under "ColorVal", because the field name is matched with its case and any other
    // spelling is an ordinary custom attribute.
    EXPECT_FALSE(gb::attribute_from_gdal("colorval", std::string("red")));
    auto plain = gb::attribute_from_gdal("ColorVal", std::string("red"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first.kind(), ObjectAttributeKey::Kind::Custom);

    // The first two cases give the same second of the day, 7 * 3600 + 8 * 60 + 9 = 25689, because
    // the offset +02:00 is read but not applied. A date alone matches neither default format. With
    // a declared format the default one is not tried, so a text that would fit the default is
    // refused, and the message names the declared format alone.
    const struct {
        std::optional<std::string> format;
        const char* text;
        std::optional<tev_helper::UtcDateTime> want;
        const char* message;
    } cases[] = {
        {std::nullopt, "06.05.2024 07:08:09", tev_helper::UtcDateTime{2024, 5, 6, 7 * 3600 + 8 * 60 + 9, 0}, ""},
        {std::nullopt, "2024-05-06T07:08:09+02:00", tev_helper::UtcDateTime{2024, 5, 6, 7 * 3600 + 8 * 60 + 9, 0}, ""},
        {std::nullopt, "2024-05-06", std::nullopt,
         "Expected timestamp in the `[%+,%d.%m.%Y %H:%M:%S]`, got 2024-05-06"},
        {std::string("%Y/%m/%d %H:%M"), "2024/05/06 07:08", tev_helper::UtcDateTime{2024, 5, 6, 7 * 3600 + 8 * 60, 0}, ""},
        {std::string("%Y/%m/%d %H:%M"), "06.05.2024 07:08:09", std::nullopt,
         "Expected timestamp in the `%Y/%m/%d %H:%M`, got 06.05.2024 07:08:09"},
        {std::nullopt, "31.02.2024 00:00:00", std::nullopt,
         "Expected timestamp in the `[%+,%d.%m.%Y %H:%M:%S]`, got 31.02.2024 00:00:00"},
    };
    for (const auto& t : cases) {
        auto got = gb::parse_timestamp(t.format, t.text);
        if (t.want) {
            ASSERT_TRUE(got) << t.text << ": " << got.error().message();
            EXPECT_EQ(*got, *t.want) << t.text;
        } else {
            ASSERT_FALSE(got) << t.text;
            EXPECT_EQ(got.error().message(), t.message);
            // Besides its text, the error must still carry the typed parser error, which
            // `parser_cause` looks up for callers that tell errors apart by kind.
            EXPECT_NE(tev_parsers::parser_cause(got.error()), nullptr);
        }
    }
}

TEST(GdalValues, ColumnTyping) {
    using PT = tev_geometry::PropertyType;
    using PV = tev_geometry::PropertyValue;
    // No request is passed, so no column has a timestamp format of its own.
    const std::vector<tev_parsers::CrossParseProperty> none;
    // Numbers convert among the numeric types: 2.9 and -2.9 lose their fraction toward zero, 1e300
    // stops at the largest integer and NaN becomes missing. Nothing is converted by parsing or by
    // meaning, so a text is not read as an integer, an integer is not a truth value and a colour
    // is not written out as text.
    const struct {
        tev_geometry::ObjectAttributeValue value;
        PT type;
        std::optional<PV> want;  // absent: refused
    } cases[] = {
        {std::monostate{}, PT::Integer, PV::missing(PT::Integer)},
        {std::monostate{}, PT::Float32, PV::missing(PT::Float32)},
        {std::int64_t{7}, PT::Float64, PV::of<PT::Float64>(7.0)},
        {std::int64_t{7}, PT::Float32, PV::of<PT::Float32>(7.0F)},
        {2.9, PT::Integer, PV::of<PT::Integer>(2)},
        {-2.9, PT::Integer, PV::of<PT::Integer>(-2)},
        {1e300, PT::Integer, PV::of<PT::Integer>(std::numeric_limits<std::int64_t>::max())},
        {std::nan(""), PT::Integer, PV::missing(PT::Integer)},
        {0.1, PT::Float32, PV::of<PT::Float32>(0.1F)},
        {std::string("x"), PT::String, PV::of<PT::String>(std::string("x"))},
        {std::string("x"), PT::Integer, std::nullopt},
        {std::int64_t{1}, PT::Bool, std::nullopt},
        {tev_geometry::Color{}, PT::String, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = gb::column_value(c.value, c.type, "F", none);
        if (c.want) {
            ASSERT_TRUE(got) << tev_geometry::attribute_value_text(c.value);
            EXPECT_EQ(*got, *c.want) << tev_geometry::attribute_value_text(c.value);
        } else {
            ASSERT_FALSE(got);
            // All refusals share one text, whatever the pair of value and type.
            EXPECT_EQ(got.error().message(), "Unsupported property type");
        }
    }
}

TEST(GdalHeaders, ListingsAsTheFilesHoldThem) {
    const auto& dir = files().dir.path();
    // The default settings filter nothing, so each record of the file should appear.
    auto points = gb::shapefile_headers(dir, "points.shp", {});
    ASSERT_TRUE(points) << points.error().message();
    std::vector<std::string> names;
    for (const auto& h : *points) {
        names.push_back(h.name);
        ASSERT_TRUE(h.srs);
        EXPECT_EQ(h.srs->epsg, 25832U);
        EXPECT_EQ(h.geometry_kind, K::PointSet);
    }
    // The texts in the name column repeat, and the numbers follow the order of the records.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A_1", "B", "A_2"}));
    EXPECT_EQ((*points)[0].color->g, tev_geometry::ColorNoAlpha::from_hex("#ff8000")->g);
    // The colour field is given as the header's colour and must not turn up a second time among
    // the attributes.
    for (const auto& a : (*points)[0].attributes) EXPECT_NE(a.name, "colorval");

    // Line features satisfy a request for profiles and are then reported under the requested kind.
    // This file has no name column, so a record is called after the file's stem and its index,
    // counted from 0.
    auto roads = gb::shapefile_headers(dir, "roads.shp", {.feature_type = K::Profile});
    ASSERT_TRUE(roads);
    ASSERT_EQ(roads->size(), 3U);
    EXPECT_EQ((*roads)[2].name, "roads_shape_2");
    EXPECT_EQ((*roads)[2].geometry_kind, K::Profile);
    // Without a coordinate system for the file the field stays empty; no default is put in its
    // place.
    EXPECT_FALSE((*roads)[2].srs);

    auto gpkg = gb::geopackage_headers(dir, "two.gpkg", {});
    ASSERT_TRUE(gpkg) << gpkg.error().message();
    // Four wells, then the lines layer less its point... no: every fitting
    // feature of either layer, layer after layer.
    ASSERT_EQ(gpkg->size(), 8U);
    // Position 0 belongs to the first layer and position 4 to the second, which shows that the
    // listing finishes one layer before it starts the next.
    EXPECT_EQ((*gpkg)[0].name, "W0");
    EXPECT_EQ((*gpkg)[4].name, "L0");
    // The BLOB column is left out; the count after it keeps its kind.
    std::vector<std::string> wells;
    for (const auto& a : (*gpkg)[0].attributes) wells.push_back(a.name);
    EXPECT_EQ(wells, (std::vector<std::string>{"name", "depth", "count", "when"}));
    // Zone flags 0, 1 and 100 read as UTC; 104 (+01:00) an hour earlier.
    const std::uint32_t at = 3U * 3600 + 4 * 60 + 5;
    // In GDAL's zone flags 100 is UTC and each step above it a quarter of an hour, so 104 is one
    // hour ahead. The local second 3 * 3600 + 4 * 60 + 5 = 11045 becomes 7445 in UTC.
    const std::uint32_t zone_want[] = {at, at, at, at - 3600};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& when = (*gpkg)[i].attributes[3];
        EXPECT_EQ(std::get<tev_helper::UtcDateTime>(when.value).second_of_day, zone_want[i]) << i;
        EXPECT_EQ(when.kind, static_cast<std::uint8_t>(tev_parsers::ReaderAttributeKind::TimeStamp));
    }
    // The field is read at position 2, behind the place of the BLOB column. A listing that dropped
    // the column's description but not its value would give the wrong one here.
    EXPECT_EQ(std::get<std::int64_t>((*gpkg)[3].attributes[2].value), files().expected["two"]["wells"][3]["count"]);

    // A collection is listed as one entry for the whole file, named after its stem, however many
    // records it has. A filter that no record fits gives an empty list and not an error.
    auto coll = gb::collection_headers(dir, "areas.shp", {.feature_type = K::MultiLine});
    ASSERT_TRUE(coll);
    ASSERT_EQ(coll->size(), 1U);
    EXPECT_EQ((*coll)[0].name, "areas");
    EXPECT_TRUE(gb::collection_headers(dir, "areas.shp", {.feature_type = K::PointSet})->empty());
    EXPECT_TRUE(gb::collection_headers(dir, "missing.shp", {})->empty());

    // A point cloud is one entry for the file as well, but it describes the fields as columns. The
    // comparison covers their order and types and shows that the colour field is not offered.
    auto cloud = gb::point_cloud_headers(dir, "points.shp", {.feature_type = K::PointSet});
    ASSERT_TRUE(cloud);
    ASSERT_EQ(cloud->size(), 1U);
    using RP = tev_parsers::ReaderProperty;
    using T = tev_parsers::ReaderPropertyType;
    EXPECT_EQ((*cloud)[0].properties, (std::vector<RP>{{"NAME", 0, T::String}, {"H", 0, T::Float64}, {"N", 0, T::Int64},
                                                       {"D", 0, T::Timestamp}}));
    EXPECT_EQ((*cloud)[0].srs->epsg, 25832U);
}

TEST(GdalReaders, FeatureByNameAsPyshpSeesIt) {
    const auto& want = files().expected;
    // Without a model name the reader takes the first feature and names the result after the file,
    // not after the feature.
    gb::ShapefileParser first({});
    auto a = read(first, "points.shp");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->metadata.name, "points");
    ASSERT_EQ(a->parts.size(), 1U);
    auto* ps = a->parts[0].get_if<GeometryKind::PointSet>();
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(as_lists(ps->points), want["points"][0]["points"].get<std::vector<std::vector<double>>>());

    // "A_1" stands in no record. It is the name the listing makes for the second "A", and the
    // reader has to number the names in the same way to arrive at record 1.
    gb::ShapefileParser second_a({.model_name = "A_1"});
    auto a1 = read(second_a, "points.shp");
    ASSERT_TRUE(a1);
    EXPECT_EQ(as_lists(a1->parts[0].get_if<GeometryKind::PointSet>()->points),
              want["points"][1]["points"].get<std::vector<std::vector<double>>>());
    // The attributes must come from the same record as the point. Picking the geometry by one
    // index and the fields by another would show here.
    const auto* h = find(a1->metadata.attributes, ObjectAttributeKey::custom("H"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::get<double>(*h), want["points"][1]["record"]["H"].get<double>());

    gb::ShapefileParser road({.model_name = "roads_shape_1"});
    auto r1 = read(road, "roads.shp");
    ASSERT_TRUE(r1) << r1.error().message();
    auto l = lines_of(r1->parts[0]);
    EXPECT_EQ(as_lists(l.points), want["roads"][1]["points"].get<std::vector<std::vector<double>>>());
    EXPECT_EQ(l.segments.size(), 3U);  // 2 points, then 3: two polylines
    // The file has three records, so the indices end at 2 and index 3 names nothing. The error
    // gives the file and does not fall back to the first feature.
    gb::ShapefileParser missing({.model_name = "roads_shape_3"});
    auto r3 = read(missing, "roads.shp");
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().message(), "Desired feature not found in Shapefile (roads.shp)");
}

TEST(GdalReaders, PolygonsFlattenIntoRings) {
    // The first feature is a polygon with a hole. All its rings end up in one multi-line, their
    // points in the order of the file.
    gb::ShapefileParser hole({});
    auto got = read(hole, "areas.shp");
    ASSERT_TRUE(got) << got.error().message();
    auto l = lines_of(got->parts[0]);
    EXPECT_EQ(as_lists(l.points), files().expected["areas"][0]["points"].get<std::vector<std::vector<double>>>());
    // A ring of n points has n - 1 segments, and no segment leads from one ring to the next. The
    // count therefore tells whether the rings were kept apart: a joined pair would add one
    // segment.
    EXPECT_EQ(l.segments.size(), 7U);
    // Once flattened, a polygon can no longer be told from lines by its geometry, so its origin is
    // kept in this attribute.
    const auto* shape = find(got->metadata.attributes, ObjectAttributeKey::Kind::ShapeType);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(std::get<std::string>(*shape), "polygon");

    // The multipolygon (its record follows a deleted one).
    gb::ShapefileParser multi({.model_name = "areas_shape_1"});
    auto m = read(multi, "areas.shp");
    ASSERT_TRUE(m) << m.error().message();
    auto ml = lines_of(m->parts[0]);
    EXPECT_EQ(as_lists(ml.points), files().expected["areas"][1]["points"].get<std::vector<std::vector<double>>>());
    EXPECT_EQ(ml.segments.size(), 6U);

    // A polygon and a curve of a GeoPackage's second layer.
    gb::GeoPackageParser curve({.model_name = "C0"});
    auto c = read(curve, "two.gpkg");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->metadata.name, "C0");
    auto cl = lines_of(c->parts[0]);
    // The curve is turned into a chain of straight segments. The number of points depends on how
    // finely that is done, so the test asks for more than three and fixes just the two ends.
    ASSERT_GT(cl.points.size(), 3U);
    EXPECT_EQ(as_lists({cl.points.front(), cl.points.back()}), (std::vector<std::vector<double>>{{0, 0, 0}, {2, 0, 0}}));
}

// In contrast to the feature reader, which gives one record, this one makes a part of every record
// in the file, in the order of the file.
TEST(GdalReaders, CollectionKeepsEveryRecord) {
    gb::ShapefileCollectionParser reader;
    auto got = read(reader, "areas.shp");
    ASSERT_TRUE(got) << got.error().message();
    const auto& want = files().expected["areas"];
    EXPECT_EQ(got->metadata.name, "areas");
    ASSERT_EQ(got->parts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto l = lines_of(got->parts[i]);
        EXPECT_EQ(as_lists(l.points), want[i]["points"].get<std::vector<std::vector<double>>>()) << i;
        auto copy = got->parts[i];
        const auto& attrs = copy.get_if<GeometryKind::MultiLine>()->metadata.attributes;
        // Each part has to carry the fields of its own record. The ID shows whether geometry and
        // fields stay in step over the whole file.
        const auto* id = find(attrs, ObjectAttributeKey::custom("ID"));
        ASSERT_NE(id, nullptr) << i;
        EXPECT_EQ(std::get<std::int64_t>(*id), want[i]["record"]["ID"].get<std::int64_t>());
        // Marks the part as a piece of a collection, in addition to the fields from the file.
        const auto* kind = find(attrs, ObjectAttributeKey::Kind::SubfeatureKind);
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(std::get<std::string>(*kind), "shp-subfeature");
    }
}

TEST(GdalReaders, PointCloudColumnsAsPyshpSeesThem) {
    gb::MergeShapefileParser reader({.model_name = "Wells", .requests = {}});
    // colorval has no column: a copy of the file without it.
    auto got = read(reader, "points.shp");
    // One field that cannot become a column fails the whole read; it is not dropped silently. That
    // is why the rest of the test reads other files.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Color properties are not supported.");

    // Every DBF type, nulls among them.
    gb::MergeShapefileParser shp({.model_name = "Wells", .requests = {}});
    auto s = read(shp, "wells.shp");
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->metadata.name, "Wells");
    const auto* sp = s->parts[0].get_if<GeometryKind::PointSet>();
    ASSERT_NE(sp, nullptr);
    const auto& rows = files().expected["wells"];
    ASSERT_EQ(sp->points.size(), rows.size());
    const auto& sc = sp->metadata.properties;
    using PT = tev_geometry::PropertyType;
    // The loops below index the columns by position, so the number is asserted first.
    ASSERT_EQ(sc.size(), 6U);
    // A logical field is a one-letter text to GDAL.
    const std::vector<PT> types{PT::Integer, PT::Float64, PT::String, PT::Timestamp, PT::String, PT::Float64};
    for (std::size_t k = 0; k < types.size(); ++k) EXPECT_EQ(sc[k].type(), types[k]) << sc[k].name();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& rec = rows[i]["record"];
        EXPECT_EQ(as_lists({sp->points[i]}), (std::vector<std::vector<double>>{rows[i]["points"][0].get<std::vector<double>>()}));
        // `get_owned` gives no value for a missing entry, and that has to coincide with null in
        // the JSON. A null turned into 0 would fail here.
        auto id = std::get<tev_geometry::CachedPropertyContainer<std::int64_t>>(sc[0].data()).get().get_owned(i);
        EXPECT_EQ(id, rec["ID"].is_null() ? std::nullopt : std::optional<std::int64_t>(rec["ID"].get<std::int64_t>())) << i;
        auto depth = std::get<tev_geometry::CachedPropertyContainer<double>>(sc[1].data()).get().get_owned(i);
        EXPECT_EQ(depth, rec["DEPTH"].is_null() ? std::nullopt : std::optional<double>(rec["DEPTH"].get<double>())) << i;
        auto label = std::get<tev_geometry::CachedPropertyContainer<std::string>>(sc[2].data()).get().get_owned(i);
        // For the label a missing text and an empty one count as the same, unlike the numbers
        // above, where the difference is checked.
        EXPECT_EQ(label.value_or(""), rec["LABEL"].get<std::string>()) << i;
        auto day = std::get<tev_geometry::CachedPropertyContainer<tev_helper::UtcDateTime>>(sc[3].data()).get().get_owned(i);
        // Presence is compared first, the date itself below, and there as text because the JSON
        // holds it as one.
        EXPECT_EQ(day.has_value(), !rec["DAY"].is_null()) << i;
        if (day) {
            EXPECT_EQ(fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day), rec["DAY"].get<std::string>());
        }
    }

    // A BLOB column has no property type.
    gb::MergeShapefileParser wells({.model_name = "Wells", .requests = {}});
    EXPECT_EQ(read(wells, "two.gpkg").error().message(), "Could not determine property type (attribute value not set).");

    // A multi-point gives each of its points, with the record's values.
    gb::MergeShapefileParser multi({.model_name = "M", .requests = {}});
    auto m = read(multi, "multi.shp");
    ASSERT_TRUE(m) << m.error().full();
    const auto* mp = m->parts.at(0).get_if<GeometryKind::PointSet>();
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(as_lists(mp->points), (std::vector<std::vector<double>>{{1, 1, 0}, {2, 2, 0}}));
    EXPECT_EQ(tev_testing::geometry::column_values(mp->metadata.properties.at(0)),
              (std::vector<std::optional<double>>{1, 1}));
    // This reader merges all records and has no feature whose name it could take, so it insists on
    // a model name.
    gb::MergeShapefileParser unnamed({});
    EXPECT_EQ(read(unnamed, "multi.shp").error().message(), "No model name provided");
    // A file of lines is refused even with a name given: the kind of geometry is checked, too.
    gb::MergeShapefileParser lines({.model_name = "M", .requests = {}});
    EXPECT_EQ(read(lines, "roads.shp").error().message(), "The MergeShapefileParser only supports pointsets");
}

// A point cloud with a record without a geometry (GDAL writes a feature
// without one as a null shape) reads every point GDAL holds, the null
// record left out and counted in the read's one WARN; a multi-point gives
// each of its points with its record's values (in long files too, whose
// records and points go on in runs); a file of lines is not offered as a
// point cloud, whose read refuses it.
TEST(GdalReaders, PointCloudsLeaveOutNullShapesAndListOnlyPoints) {
    tev_testing::TempDir dir("gdal-null-shapes");
    const auto script = dir.path() / "clouds.py";
    // A record's depth is half its index, so a record left out leaves a gap: the cloud of four,
    // with record 1 null, gives depths 0, 1 and 1.5. A reader that skipped the point but not its
    // value would give 0, 0.5 and 1. For multi-points the script repeats the depth for each
    // member.
    std::ofstream(script) << R"py(import sys, os, json
from osgeo import ogr
out = sys.argv[1]
expected = {}
def write(driver, name, kind, geometries):
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    layer = ds.CreateLayer("cloud", None, kind)
    layer.CreateField(ogr.FieldDefn("depth", ogr.OFTReal))
    for i, wkt in enumerate(geometries):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("depth", 0.5 * i)
        if wkt is not None:
            f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(f)
    ds = None
    ds = ogr.Open(os.path.join(out, name))
    points, depths = [], []
    for f in ds.GetLayer(0):
        g = f.GetGeometryRef()
        if g is not None and not g.IsEmpty():
            for member in [g.GetGeometryRef(k) for k in range(g.GetGeometryCount())] or [g]:
                points.append(list(member.GetPoint(0)))
                depths.append(f.GetField("depth"))
    expected[name] = {"points": points, "depth": depths}
cloud = ["POINT Z (1 2 3)", None, "POINT Z (4 5 6)", "POINT Z (7 8 9)"]
write("ESRI Shapefile", "cloud.shp", ogr.wkbPoint25D, cloud)
write("GPKG", "cloud.gpkg", ogr.wkbPoint25D, cloud)
write("ESRI Shapefile", "lines.shp", ogr.wkbLineString25D, ["LINESTRING Z (0 0 0, 1 1 1)"])
write("ESRI Shapefile", "empty_first.shp", ogr.wkbPoint25D, [None, "POINT Z (1 1 1)"])
multi = ["MULTIPOINT Z ((1 2 3),(4 5 6))", None, "MULTIPOINT Z ((7 8 9))"]
write("ESRI Shapefile", "multipoints.shp", ogr.wkbMultiPoint25D, multi)
write("GPKG", "multipoints.gpkg", ogr.wkbMultiPoint25D, multi)
# Long files: records are read and points handed on in runs, so these
# cross the runs' ends with null shapes and multi-points of one to three.
many = [None if i % 7 == 2 else "POINT Z (%d %d.25 %d)" % (i, -i, i % 11) for i in range(1000)]
write("ESRI Shapefile", "many.shp", ogr.wkbPoint25D, many)
many_multi = [None if i % 7 == 2 else "MULTIPOINT Z (" + ",".join("(%d %d %d.5)" % (i, k, -k) for k in range(1 + i % 3)) + ")"
              for i in range(2500)]
write("ESRI Shapefile", "many_multi.shp", ogr.wkbMultiPoint25D, many_multi)
write("GPKG", "many_multi.gpkg", ogr.wkbMultiPoint25D, many_multi)
print(json.dumps(expected))
)py";
    auto made = tev_testing::run(tev_testing::system_python().string(), {script.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto expected = json::parse(made.stdout_text);
    // `listed` tells whether the file is offered as a point cloud at all. A case has either a
    // warning or an error, and the other text stays empty.
    struct Case {
        const char* file;
        bool listed;
        std::string warn;  // empty: none
        std::string error;  // empty: read
    };
    // The numbers are GDAL's own feature numbers, which start at 0 in a Shapefile and at 1 in a
    // GeoPackage; so the same null record is feature 1 in one and 2 in the other. In the long
    // files every index with remainder 2 modulo 7 is null: 2 to 996 makes 143 of 1000 records, 2
    // to 2494 makes 357 of 2500.
    const Case cases[] = {
        {"cloud.shp", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file cloud.shp: 1 records without a geometry are left "
         "out, the first feature 1",
         ""},
        {"cloud.gpkg", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file cloud.gpkg: 1 records without a geometry are left "
         "out, the first feature 2",
         ""},
        {"empty_first.shp", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file empty_first.shp: 1 records without a geometry "
         "are left out, the first feature 0",
         ""},
        {"multipoints.shp", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file multipoints.shp: 1 records without a geometry are "
         "left out, the first feature 1",
         ""},
        {"multipoints.gpkg", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file multipoints.gpkg: 1 records without a geometry "
         "are left out, the first feature 2",
         ""},
        {"many.shp", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file many.shp: 143 records without a geometry are left "
         "out, the first feature 2",
         ""},
        {"many_multi.shp", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file many_multi.shp: 357 records without a geometry "
         "are left out, the first feature 2",
         ""},
        {"many_multi.gpkg", true,
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file many_multi.gpkg: 357 records without a geometry "
         "are left out, the first feature 3",
         ""},
        {"lines.shp", false, "", "The MergeShapefileParser only supports pointsets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path& where = dir.path();
        auto listed = gb::point_cloud_headers(where, c.file, {.feature_type = K::PointSet});
        ASSERT_TRUE(listed) << listed.error().full();
        // A file that does not qualify gives an empty listing, not an error; only the read below
        // refuses it.
        EXPECT_EQ(listed->size(), c.listed ? 1U : 0U);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        // The log sink is shared by the whole process. The former one is kept and put back
        // directly after the read, before the first ASSERT that could leave the loop.
        auto old = tev_helper::log::set_sink(capture);
        gb::MergeShapefileParser reader({.model_name = "cloud", .requests = {}});
        auto got = read(reader, c.file, where);
        tev_helper::log::set_sink(old);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            // Compares the innermost text, without the context that outer steps may have put
            // around it.
            EXPECT_EQ(got.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().full();
        // The whole list is compared, so a second warning would fail as surely as a missing one:
        // the null records have to be summed up, not reported one by one.
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), std::vector<std::string>{c.warn});
        const auto* ps = got->parts[0].get_if<GeometryKind::PointSet>();
        ASSERT_NE(ps, nullptr);
        const auto& want = expected[c.file];
        EXPECT_EQ(as_lists(ps->points), want["points"].get<std::vector<std::vector<double>>>());
        const auto& depth = ps->metadata.properties.at(0);
        std::vector<double> depths;
        for (std::size_t i = 0; i < depth.len(); ++i) {
            // A missing depth shows up as -1, a value no record holds, so it cannot pass for a
            // real one.
            depths.push_back(
                std::get<tev_geometry::CachedPropertyContainer<double>>(depth.data()).get().get_owned(i).value_or(-1));
        }
        EXPECT_EQ(depths, want["depth"].get<std::vector<double>>());
    }
}

// M values, which no part takes, are named in the read's one WARN on
// every reader: a GeoPackage line and a Shapefile point cloud as GDAL
// writes them with M; the points read as GDAL holds them.
TEST(GdalReaders, MValuesAreNamedInTheWarn) {
    tev_testing::TempDir dir("gdal-measured");
    const auto script = dir.path() / "measured.py";
    // The expected points are read back through `GetPoint`, which gives x, y and z. The M values 4
    // to 8 written here should therefore appear in no list, and the readers have to agree with
    // that.
    std::ofstream(script) << R"py(import sys, os, json
from osgeo import ogr
out = sys.argv[1]
expected = {}
def write(driver, name, kind, wkts):
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    layer = ds.CreateLayer("m", None, kind)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i, wkt in enumerate(wkts):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("name", "f%d" % i)
        f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(f)
    ds = None
    ds = ogr.Open(os.path.join(out, name))
    expected[name] = [[list(g.GetPoint(j)) for j in range(g.GetPointCount())]
                      for g in (f.GetGeometryRef() for f in ds.GetLayer(0))]
write("GPKG", "line.gpkg", ogr.wkbLineStringZM, ["LINESTRING ZM (0 0 1 5, 1 1 2 6)"])
write("ESRI Shapefile", "cloud.shp", ogr.wkbPointZM, ["POINT ZM (1 2 3 4)", "POINT ZM (5 6 7 8)"])
print(json.dumps(expected))
)py";
    auto made = tev_testing::run(tev_testing::system_python().string(), {script.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto expected = json::parse(made.stdout_text);
    struct Case {
        const char* file;
        // A function and not a finished reader, so that one table can hold readers of different
        // types and each is made when its case runs.
        std::function<std::unique_ptr<tev_parsers::Parser<tev_parsers::MemorySink>>()> reader;
        std::string warn;
    };
    // The two readers word the warning alike but log it under different targets. The first feature
    // is 1 in the GeoPackage and 0 in the Shapefile, following the numbering of each format.
    const std::vector<Case> cases = {
        {"line.gpkg", [] { return std::make_unique<gb::GeoPackageParser>(gb::FeatureReaderSettings{}); },
         "tev_parsers::gdal_based::common: GDAL file line.gpkg: the M values of 1 features are left out, the first "
         "feature 1"},
        {"cloud.shp",
         [] { return std::make_unique<gb::MergeShapefileParser>(gb::PointCloudSettings{.model_name = "c", .requests = {}}); },
         "tev_parsers::gdal_based::merge_shapefile_parser: GDAL file cloud.shp: the M values of 2 features are left "
         "out, the first feature 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        // The reader is made after the capturing sink is in place, so that anything it logs while
        // being made is caught as well.
        auto reader = c.reader();
        auto got = read(*reader, c.file, dir.path());
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), std::vector<std::string>{c.warn});
        std::vector<std::vector<double>> points;
        // The parts are joined into one list because a point cloud has one part for all its
        // features, while the expected values are grouped by feature.
        for (const auto& part : got->parts) {
            if (const auto* ps = part.get_if<GeometryKind::PointSet>()) {
                for (const auto& p : as_lists(ps->points)) points.push_back(p);
            } else {
                for (const auto& p : as_lists(lines_of(part).points)) points.push_back(p);
            }
        }
        std::vector<std::vector<double>> want;
        for (const auto& feature : expected[c.file]) {
            // Takes the first three numbers of each point and flattens the features in their
            // order, to match the list above.
            for (const auto& p : feature) want.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
        }
        EXPECT_EQ(points, want);
    }
}

TEST(GdalReaders, NothingOutsideTheFolderOpens) {
    tev_testing::TempDir outside("gdal-outside");
    tev_testing::TempDir inside("gdal-inside");
    // The same three files are put on both sides under different names. Reading the inside copy
    // shows that the files are in order, so the refusals below can come only from where a name
    // leads.
    for (const char* ext : {".shp", ".shx", ".dbf"}) {
        fs::copy_file(files().dir / (std::string("roads") + ext), outside / (std::string("x") + ext));
        fs::copy_file(files().dir / (std::string("roads") + ext), inside / (std::string("ok") + ext));
    }
    // The link itself lies in the folder and its name looks local; its target does not. A check of
    // the name alone would let it pass.
    fs::create_symlink(outside / "x.shp", inside / "link.shp");
    // A side file leading out.
    fs::copy_file(files().dir / "roads.shp", inside / "side.shp");
    fs::copy_file(files().dir / "roads.shx", inside / "side.shx");
    // Here the main file and its index are real files in the folder, and only the table of
    // attributes leads out. It is GDAL that opens such side files, without being given their
    // names, so they have to be checked along with the main file.
    fs::create_symlink(outside / "x.dbf", inside / "side.dbf");
    // An XML description under the extension of a Shapefile, pointing to the outside file. GDAL
    // recognises formats by content as well, so the extension says nothing about what would be
    // opened.
    inside.write_file("vrt.shp", "<OGRVRTDataSource><OGRVRTLayer name=\"x\"><SrcDataSource>" + (outside / "x.shp").string() +
                                     "</SrcDataSource></OGRVRTLayer></OGRVRTDataSource>");
    gb::ShapefileParser reader({});
    ASSERT_TRUE(read(reader, "ok.shp", inside.path()));
    // The names leave the folder in different ways: by climbing up, by an absolute path, by a
    // link, by a linked side file and by a path of GDAL's virtual file systems.
    const std::vector<std::string> refused{"../" + outside.path().filename().string() + "/x.shp",
                                           (outside / "x.shp").string(), "link.shp", "side.shp",
                                           "/vsicurl/http://127.0.0.1:1/x.shp"};
    for (const auto& name : refused) {
        auto got = read(reader, name, inside.path());
        ASSERT_FALSE(got) << name;
        const auto* cause = tev_parsers::parser_cause(got.error());
        ASSERT_NE(cause, nullptr) << name << ": " << got.error().message();
        // The kind of error is checked, not just that there is one: a file that merely failed to
        // open would also give an error, but not this one.
        EXPECT_TRUE(std::holds_alternative<tev_parsers::parser_error::NonLocalPath>(cause->value())) << name;
    }
    // This file does lie in the folder, so the path check lets it through and the refusal comes
    // from GDAL's open instead.
    auto vrt = read(reader, "vrt.shp", inside.path());
    ASSERT_FALSE(vrt);
    EXPECT_TRUE(vrt.error().message().starts_with("GDAL method 'GDALOpenEx' returned a NULL pointer")) << vrt.error().message();
}

// The damaged and unusual files, written once.
struct DamagedFiles {
    tev_testing::TempDir dir{"gdal-damaged"};
    // This script prints no expected values; the tests below spell out the sizes and texts
    // themselves. As above, a failed run is recorded here and shows again in the tests that miss
    // their files.
    DamagedFiles() {
        auto r = tev_testing::run(tev_testing::system_python().string(),
                                  {tev_testing::source_file("tev-parsers/gdal_based/tests/peers/make_damaged_files.py").string(),
                                   dir.path().string()});
        EXPECT_TRUE(r.status.success()) << r.stderr_text;
    }
};

// The reference leads into the static object and so stays valid until the program ends. The script
// runs at the first call.
const fs::path& damaged_dir() {
    static DamagedFiles f;
    return f.dir.path();
}

// Vertex count of each part, or the whole error chain.
std::string part_sizes(const tev_helper::Result<ReadableSubdividedGeometry>& g) {
    // Success and failure both become a text, so one table can hold "[10]" beside a whole error
    // message and compare them in the same way.
    if (!g) return g.error().full();
    std::vector<std::size_t> sizes;
    for (const auto& part : g->parts) {
        // Copied because `into_parts` consumes the mesh, and `g` is const. A part that is neither
        // lines nor points adds no number, so a TIN would make the list shorter.
        auto copy = part;
        if (auto* m = copy.get_if<GeometryKind::MultiLine>()) {
            sizes.push_back(std::move(*m).into_parts().points.size());
        } else if (auto* ps = copy.get_if<GeometryKind::PointSet>()) {
            sizes.push_back(ps->points.size());
        }
    }
    return fmt::format("[{}]", fmt::join(sizes, ", "));
}

// Catches log events for the length of a scope. `old` is initialised by the very call that
// installs `sink`, so `sink` has to be declared before it. The destructor puts the former sink
// back, also when an ASSERT leaves the test early. Two of these must end in the reverse order of
// their start, as nested scopes do.
struct Captured {
    std::shared_ptr<tev_helper::log::CaptureSink> sink = std::make_shared<tev_helper::log::CaptureSink>();
    std::shared_ptr<tev_helper::log::Sink> old = tev_helper::log::set_sink(sink);
    ~Captured() { tev_helper::log::set_sink(old); }
    // Joins target and message into one text, so that a test also fixes under which name something
    // is logged.
    [[nodiscard]] std::vector<std::string> at(tev_helper::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) {
            if (e.level == level) out.push_back(e.target + ": " + e.message);
        }
        return out;
    }
};

// A record GDAL cannot read (a .shp cut short, counts beyond the file, a
// GeoPackage geometry cut) fails every read that takes it with GDAL's text;
// the records around it read as before, and a null shape stays an empty part.
TEST(GdalDamaged, DamagedRecordsFailTheReadsThatTakeThem) {
    const fs::path& dir = damaged_dir();
    const std::string fread1 =
        "while reading feature 1 of trunc.shp: Error in fread() reading object of size 412 at offset 512 from .shp file";
    const std::string huge0 =
        "while reading feature 0 of huge.shp: Corrupted .shp file : shape 0, nPoints=2147483647, nParts=2147483647.";
    // Each reader is set up once and used for several files. Those without a model name take the
    // first feature of the file they are given.
    const gb::ShapefileParser p0({.model_name = "P0"}), p1({.model_name = "P1"}), l0({}), l1({.model_name = "L1"});
    const gb::GeoPackageParser g1({.model_name = "L1"}), g2({.model_name = "L2"});
    const gb::ShapefileCollectionParser collection;
    const gb::MergeShapefileParser cloud({.model_name = "W", .requests = {}});
    // A reader of one feature succeeds as long as its own record is whole: "P0" reads although the
    // next record is cut off, and "L1" reads behind the impossible record 0. The collection takes
    // every record and so fails on the first bad one. In the last case the null shape is the 0
    // between 2 and 3, which keeps the parts aligned with the records.
    const struct {
        const tev_parsers::Parser<tev_parsers::MemorySink>* reader;
        const char* file;
        std::string want;
    } cases[] = {
        {&p0, "trunc.shp", "[10]"},
        {&p1, "trunc.shp", fread1},
        {&collection, "trunc.shp", fread1},
        {&l0, "huge.shp", huge0},
        {&l1, "huge.shp", "[2]"},
        {&collection, "huge.shp", huge0},
        {&g1, "corrupt.gpkg", "while reading feature 2 of corrupt.gpkg: Unable to read geometry"},
        {&g2, "corrupt.gpkg", "[3]"},
        {&cloud, "cut_points.shp",
         "while reading feature 1 of cut_points.shp: Error in fread() reading object of size 44 at offset 144 from .shp "
         "file"},
        {&collection, "nullshape.shp", "[2, 0, 3]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(part_sizes(read(*c.reader, c.file, dir)), c.want) << c.file;
    }

    // Counts of 2^31 - 1 parts and points are refused before anything is
    // sized by them.
    // (The walk alone, without the run time of the readers, whose threads
    // a forked child does not have.)
    const auto limited = tev_testing::run_limited({}, [&] {
        auto file = gb::VectorFile::open(dir, "huge.shp", gb::VectorDrivers::Shapefile);
        if (!file) return file.error().full();
        K kind = K::Undefined;
        auto selected = file->select_features(kind);
        return selected ? std::string("read") : selected.error().full();
    });
    EXPECT_TRUE(limited.status.exited && limited.status.code == 0) << limited.describe();
    EXPECT_EQ(limited.text, huge0);
    // The bound is 256 MiB. An array for the declared 2147483647 points would take about 32 GiB at
    // 16 bytes a point, so staying below shows that the counts were not used as sizes.
    EXPECT_LT(limited.peak_rss_bytes, 256U << 20);
}

// A Shapefile of raw records: each a shape type and a point count, whose
// coordinates are the file's holes (a sparse file: zeros on disk cost
// nothing); `index_words` puts that length into the index for the first
// record in place of its own.
struct RawRecord {
    std::uint32_t type;  // 8 multi-point, 3 line
    // Held in 64 bits because it is multiplied by 16: 50 million points already make 800 million
    // bytes, and larger counts would leave 32 bits.
    std::uint64_t points;
};
void write_raw_shapefile(const fs::path& dir, const std::string& stem, const std::vector<RawRecord>& records,
                         std::optional<std::uint32_t> index_words = std::nullopt) {
    // The format mixes byte orders: lengths and offsets in record headers and in the index have
    // the high byte first, shape types and counts the low byte first. Hence two writers, which
    // differ in the shift alone.
    const auto be = [](std::string& out, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    const auto le = [](std::string& out, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(v >> (8 * k));
    };
    // A header of 100 bytes and eight bytes for each record, filled with zeros; the fields not set
    // below stay zero.
    std::string shx(100 + 8 * records.size(), '\0');
    std::uint64_t at = 100;
    std::vector<std::pair<std::uint64_t, std::string>> heads;  // offset, record header and its counts
    for (std::size_t i = 0; i < records.size(); ++i) {
        const RawRecord& r = records[i];
        const bool multi = r.type == 8;
        // The bytes after the record header: 4 for the type, 32 for the bounding box, then the
        // counts and 16 for each point. A multi-point has one count, a line has two and the start
        // of its one part. With 50000000 points that makes 800000040 and 800000048 bytes, the
        // numbers the budget test expects.
        const std::uint64_t content = 4 + 32 + (multi ? 4 : 8 + 4) + 16 * r.points;
        // The part that is really written: the record header of 8 bytes and the content without
        // its points, 48 bytes for a multi-point and 56 for a line. However many points are
        // declared, the memory needed here stays the same.
        std::string head(8 + content - 16 * r.points, '\0');
        // Record numbers start at 1, and lengths count 16-bit words, hence the halving.
        be(head, 0, static_cast<std::uint32_t>(i + 1));
        be(head, 4, static_cast<std::uint32_t>(content / 2));
        le(head, 8, r.type);
        if (multi) {
            le(head, 8 + 36, static_cast<std::uint32_t>(r.points));
        } else {
            // One part holding all points. Its start index is 0, which the zero fill has already
            // written.
            le(head, 8 + 36, 1);
            le(head, 8 + 40, static_cast<std::uint32_t>(r.points));
        }
        be(shx, 100 + 8 * i, static_cast<std::uint32_t>(at / 2));
        // Replacing the length in the index alone makes index and record contradict each other,
        // while the record and its place in the file stay correct.
        be(shx, 100 + 8 * i + 4, i == 0 && index_words ? *index_words : static_cast<std::uint32_t>(content / 2));
        heads.emplace_back(at, std::move(head));
        // The next record follows the full declared content. After a first line of 10 points, at
        // 100 with 208 bytes of content, the second starts at 100 + 8 + 208 = 316.
        at += 8 + content;
    }
    // Both files open with the same header and differ in the length alone. The shape type is that
    // of the first record, so the records of one file should share a type.
    const auto file_header = [&](std::string& out, std::uint64_t bytes) {
        be(out, 0, 9994);
        be(out, 24, static_cast<std::uint32_t>(bytes / 2));
        le(out, 28, 1000);
        le(out, 32, records.empty() ? 0 : records.front().type);
    };
    file_header(shx, shx.size());
    std::string head(100, '\0');
    file_header(head, at);
    {
        std::ofstream out(dir / (stem + ".shp"), std::ios::binary);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        for (const auto& [offset, h] : heads) {
            // Seeking past what has been written leaves a hole where the coordinates belong.
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(h.data(), static_cast<std::streamsize>(h.size()));
        }
    }
    // Extends the file to the end of the last record, whose coordinates were not written either.
    // Without this the file would be shorter than its header declares. The stream has to be closed
    // first, which the block above sees to.
    fs::resize_file(dir / (stem + ".shp"), at);
    std::ofstream(dir / (stem + ".shx"), std::ios::binary).write(shx.data(), static_cast<std::streamsize>(shx.size()));
}

// A record whose index and header declare more than the budget has room
// for is refused before GDAL reads it (GDAL reads a record whole with
// malloc, and decodes it whole, inside one call): the refusal names the
// record, its points and its bytes in the budget's text, and the read stays
// within the bound of a refused read. The index's length is what GDAL
// reads, so an index that declares more than the record's own header is
// held by it. A record inside the budget reads.
TEST(GdalRecords, DeclaredRecordSizesAreHeldToTheBudgetBeforeGdalReadsThem) {
    constexpr std::uint64_t kBudget = std::uint64_t{16} << 20;
    const std::string beyond = fmt::format("more than the memory budget of {} bytes", kBudget);
    tev_testing::TempDir dir("gdal-records");
    // In "second" the large record stands behind a small one, so the check cannot stop at the
    // first. In "index" the record has 10 points, but the index claims 400000000 words, that is
    // 800000000 bytes, and the larger length counts. In "fits" each record takes 320040 bytes and
    // 20000 * 168 more once decoded, 3680040 in all, against a budget of 16777216.
    const struct {
        const char* stem;
        std::vector<RawRecord> records;
        std::optional<std::uint32_t> index_words;
        std::string want;  // the text, or "read"
    } cases[] = {
        {"points", {{8, 50'000'000}}, {}, "record 1 of points.shp declares 50000000 points in 800000040 bytes"},
        {"second", {{3, 10}, {3, 50'000'000}}, {}, "record 2 of second.shp declares 50000000 points in 800000048 bytes"},
        {"index", {{8, 10}}, 400'000'000, "record 1 of index.shp declares 10 points in 800000000 bytes"},
        {"fits", {{8, 20'000}, {8, 20'000}}, {}, "read"},
    };
    if (!tev_testing::in_limited_child()) {
        for (const auto& c : cases) write_raw_shapefile(dir.path(), c.stem, c.records, c.index_words);
    }
    for (const auto& c : cases) {
        const std::string file = std::string(c.stem) + ".shp";
        // The walk alone, as above: the open and the selection's pass.
        const auto got = tev_testing::run_limited({.address_space = std::uint64_t{2} << 30, .cpu_seconds = 30}, [&] {
            ::setenv("FERROX_MEMORY_BUDGET", std::to_string(kBudget).c_str(), 1);
            // Either step may be the one that refuses, so the errors of both go back as text in
            // the same way.
            auto opened = gb::VectorFile::open(dir.path(), file, gb::VectorDrivers::Shapefile);
            if (!opened) return opened.error().full();
            K kind = K::Undefined;
            auto selected = opened->select_features(kind);
            return selected ? std::string("read") : selected.error().full();
        });
        EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
        if (c.want == "read") {
            EXPECT_EQ(got.text, "read") << file;
        } else {
            // Searched for and not compared whole, because the message also gives the number of
            // bytes needed, which this test does not fix.
            EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
            EXPECT_NE(got.text.find(beyond), std::string::npos) << got.text;
        }
        // One and a half times the budget and 64 MiB for the process itself: 24 + 64 = 88 MiB. The
        // declared records have some 800 million bytes, so reading one whole would break the
        // bound.
        EXPECT_LT(got.peak_rss_bytes, kBudget * 3 / 2 + (std::uint64_t{64} << 20)) << got.describe();
    }
}

// The listing gives the readable records and names the others in one WARN.
TEST(GdalDamaged, ListingsNameTheRecordsTheyLeaveOut) {
    const fs::path& dir = damaged_dir();
    // A listing succeeds where a read of the damaged record would fail: it leaves the record out.
    // Several bad records share one warning with one error text, as in "trunc.shp", where three
    // are named. The null shape is missing from the last list without a warning, since it is not
    // damaged.
    const struct {
        const char* file;
        std::vector<std::string> names;
        std::string warn;
    } cases[] = {
        {"trunc.shp", {"P0"},
         "tev_parsers::gdal_based::common: trunc.shp: records 1, 2, 3 could not be read and are not listed: Error in "
         "fread() reading object of size 412 at offset 512 from .shp file"},
        {"huge.shp", {"L1", "L2"},
         "tev_parsers::gdal_based::common: huge.shp: records 0 could not be read and are not listed: Corrupted .shp "
         "file : shape 0, nPoints=2147483647, nParts=2147483647."},
        {"corrupt.gpkg", {"L0", "L2", "L3"},
         "tev_parsers::gdal_based::common: corrupt.gpkg: records 2 could not be read and are not listed: Unable to "
         "read geometry"},
        {"nullshape.shp", {"N0", "N2"}, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each file, so the events of one case cannot be counted in the next.
        Captured events;
        const bool gpkg = std::string_view(c.file).ends_with(".gpkg");
        auto listed = gpkg ? gb::geopackage_headers(dir, c.file, {}) : gb::shapefile_headers(dir, c.file, {});
        ASSERT_TRUE(listed) << listed.error().full();
        std::vector<std::string> names;
        for (const auto& h : *listed) names.push_back(h.name);
        EXPECT_EQ(names, c.names) << c.file;
        const auto warned = events.at(tev_helper::log::Level::Warn);
        // An empty `warn` stands for no warning at all, so it has to become an empty list and not
        // a list with one empty text.
        EXPECT_EQ(warned, c.warn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warn}) << c.file;
    }
}

// A MultiSurface (flat or curved) is polygons: rings of a multi-line, as a
// CurvePolygon alone is read.
TEST(GdalReaders, MultiSurfacesReadAsPolygons) {
    const fs::path& dir = damaged_dir();
    auto listed = gb::geopackage_headers(dir, "ms.gpkg", {});
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), 3U);
    // The listing already gives surfaces as multi-lines, the form in which the reads below return
    // them.
    for (const auto& h : *listed) EXPECT_EQ(h.geometry_kind, K::MultiLine) << h.name;
    std::map<std::string, std::pair<std::size_t, std::size_t>> sizes;
    for (const char* name : {"flat", "curved", "cp"}) {
        gb::GeoPackageParser reader({.model_name = name});
        auto got = read(reader, "ms.gpkg", dir);
        ASSERT_TRUE(got) << name << ": " << got.error().full();
        const auto* shape = find(got->metadata.attributes, ObjectAttributeKey::Kind::ShapeType);
        ASSERT_NE(shape, nullptr) << name;
        EXPECT_EQ(std::get<std::string>(*shape), "polygon");
        auto l = lines_of(got->parts[0]);
        // Only the counts are kept. The curved shapes are compared with each other after the loop,
        // since their number of points depends on how finely arcs are divided.
        sizes[name] = {l.points.size(), l.segments.size()};
        // Points 0 to 4 are the first ring and 5 to 9 the second, so dividing an index by 5 gives
        // its ring. A segment from 4 to 5 would join rings 0 and 1 and be noticed.
        if (std::string_view(name) == "flat") {
            // Two rings of five, no segment between them.
            for (const auto& s : l.segments) EXPECT_EQ(s.vertices[0] / 5, s.vertices[1] / 5);
        }
    }
    // Two closed rings of five points, each with four segments.
    EXPECT_EQ(sizes["flat"], (std::pair<std::size_t, std::size_t>{10, 8}));
    // The curved surface and the curved polygon have to be divided in the same way, whichever type
    // of geometry holds them.
    EXPECT_EQ(sizes["curved"], sizes["cp"]);
    // More than the ten points of the flat surface, so the arcs were really divided and not
    // replaced by their corners.
    EXPECT_GT(sizes["cp"].first, 10U);
}

// A TIN or a polyhedral surface of triangles, as GDAL writes it into a
// GeoPackage, is listed as a TIN and read as one: every face a triangle of
// GDAL's own corners, a corner several faces hold one point. A surface with
// a face of four corners is refused naming that face.
TEST(GdalReaders, SurfacesOfTrianglesReadAsTins) {
    tev_testing::TempDir dir("gdal-surfaces");
    const auto script = dir.path() / "surfaces.py";
    // A ring repeats its first point at the end. The script leaves that one out when it collects
    // the corners, so a triangle gives three and can be compared with a triangle of the reader.
    std::ofstream(script) << R"py(import sys, os, json
from osgeo import ogr, osr
out = sys.argv[1]
ds = ogr.GetDriverByName("GPKG").CreateDataSource(os.path.join(out, "surfaces.gpkg"))
srs = osr.SpatialReference(); srs.ImportFromEPSG(25832)
layer = ds.CreateLayer("surfaces", srs, ogr.wkbUnknown)
layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
shapes = {
    "tin": "TIN Z (((0 0 1,1 0 2,0 1 3,0 0 1)),((1 0 2,1 1 4,0 1 3,1 0 2)))",
    "faces": "POLYHEDRALSURFACE Z (((0 0 0,1 0 0,0 1 0,0 0 0)),((0 0 0,0 1 0,0 0 1,0 0 0)))",
    "quad": "POLYHEDRALSURFACE Z (((0 0 0,1 0 0,1 1 0,0 1 0,0 0 0)))",
}
for name, wkt in shapes.items():
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetField("name", name)
    f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
    layer.CreateFeature(f)
ds = None
# GDAL's own reading: each face's corners.
ds = ogr.Open(os.path.join(out, "surfaces.gpkg"))
expected = {}
for f in ds.GetLayer(0):
    g = f.GetGeometryRef()
    faces = []
    for i in range(g.GetGeometryCount()):
        ring = g.GetGeometryRef(i).GetGeometryRef(0)
        faces.append([list(ring.GetPoint(j)) for j in range(ring.GetPointCount() - 1)])
    expected[f.GetField("name")] = {"type": g.GetGeometryName(), "faces": faces}
print(json.dumps(expected))
)py";
    auto made = tev_testing::run(tev_testing::system_python().string(), {script.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto expected = json::parse(made.stdout_text);
    auto listed = gb::geopackage_headers(dir.path(), "surfaces.gpkg", {});
    ASSERT_TRUE(listed) << listed.error().full();
    std::map<std::string, K> kinds;
    for (const auto& h : *listed) kinds[h.name] = h.geometry_kind;
    // The listing goes by the type of the geometry and does not look at the faces. So "quad" is
    // offered as a TIN as well, although its read is refused below.
    EXPECT_EQ(kinds, (std::map<std::string, K>{{"faces", K::Tin}, {"quad", K::Tin}, {"tin", K::Tin}}));
    for (const char* name : {"tin", "faces"}) {
        SCOPED_TRACE(name);
        // Asking for a TIN and asking for no kind in particular must lead to the same result.
        for (K wanted : {K::Undefined, K::Tin}) {
            gb::GeoPackageParser reader({.model_name = name, .feature_type = wanted});
            auto got = read(reader, "surfaces.gpkg", dir.path());
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_EQ(got->parts.size(), 1U);
            const auto* tin = got->parts[0].get_if<GeometryKind::Tin>();
            ASSERT_NE(tin, nullptr);
            std::vector<std::vector<std::vector<double>>> faces;
            // Resolves each triangle's indices into coordinates, so the comparison does not depend
            // on how the reader numbers its points. The order of the faces and of the corners in a
            // face still counts, and with it the direction a face looks.
            for (const auto& t : tin->primitives.get()) {
                std::vector<std::vector<double>> face;
                for (const auto v : t.vertices) {
                    const auto& p = tin->points.get().at(v);
                    face.push_back({p.x, p.y, p.z});
                }
                faces.push_back(face);
            }
            EXPECT_EQ(faces, expected[name]["faces"].get<std::vector<std::vector<std::vector<double>>>>());
            // The set keeps each corner once. In both surfaces two triangles have six corners and
            // share two of them, which leaves four points; a reader that stored the corners face
            // by face would have six.
            std::set<std::vector<double>> corners;
            for (const auto& f : faces) corners.insert(f.begin(), f.end());
            EXPECT_EQ(tin->points.get().size(), corners.size());
        }
    }
    gb::GeoPackageParser quad({.model_name = std::string("quad")});
    auto refused = read(quad, "surfaces.gpkg", dir.path());
    ASSERT_FALSE(refused);
    // The ring is written with five points, but the last repeats the first, and the message counts
    // corners, not stored points.
    EXPECT_EQ(refused.error().root(), "Face 0 of the surface has 4 corners: a TIN is read from faces of three corners");
}

// A DBF without a declared code page is read as ISO-8859-1 where it is not
// UTF-8; a declared one stays GDAL's (an invalid byte then the replacement).
TEST(GdalReaders, TextOfDbfsWithAndWithoutCodePage) {
    const fs::path& dir = damaged_dir();
    // The first three files hold the same word in different encodings, with or without a declared
    // code page, and must all give the same text. The last has a byte that is invalid in its
    // declared encoding, and the text keeps the replacement character instead of being read anew
    // as ISO-8859-1.
    const struct {
        const char* file;
        std::string value;
    } cases[] = {
        {"latin1.shp", "Größe"},
        {"utf8.shp", "Größe"},
        {"cp1252.shp", "Größe"},
        {"badutf8.shp", "Gr\uFFFDe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto listed = gb::shapefile_headers(dir, c.file, {});
        ASSERT_TRUE(listed) << listed.error().full();
        ASSERT_EQ(listed->size(), 1U);
        std::vector<std::string> names;
        for (const auto& a : (*listed)[0].attributes) names.push_back(a.name);
        // Field names are decoded as well as values: the second field has a name with non-ASCII
        // letters and must come out right even in the file whose value is damaged.
        EXPECT_EQ(names, (std::vector<std::string>{"Hoehe", "Größe"}));
        EXPECT_EQ(std::get<std::string>((*listed)[0].attributes[0].value), c.value);

        // The same text is checked through the listing, the point cloud and the single feature,
        // since a difference in decoding between them would give one field several names or
        // values.
        gb::MergeShapefileParser cloud({.model_name = "T", .requests = {}});
        auto got = read(cloud, c.file, dir);
        ASSERT_TRUE(got) << got.error().full();
        const auto* ps = got->parts[0].get_if<GeometryKind::PointSet>();
        ASSERT_NE(ps, nullptr);
        ASSERT_EQ(ps->metadata.properties.size(), 2U);
        EXPECT_EQ(ps->metadata.properties[1].name(), "Größe");
        const auto& hoehe = std::get<tev_geometry::CachedPropertyContainer<std::string>>(ps->metadata.properties[0].data());
        EXPECT_EQ(hoehe.get().get_owned(0).value_or(""), c.value);

        gb::ShapefileParser one({});
        auto feature = read(one, c.file, dir);
        ASSERT_TRUE(feature) << feature.error().full();
        // The key is made from the decoded field name, so a wrongly decoded name would end here as
        // a missing attribute.
        const auto* v = find(feature->metadata.attributes, ObjectAttributeKey::custom("Hoehe"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::get<std::string>(*v), c.value);
    }
}

// The colour column is the field of exactly that name; the merged reader's
// refusal names the types as the attribute dialog does; the listings run in
// their spans and report their failures.
TEST(GdalHeaders, ColourColumnRefusalTextsAndEvents) {
    const fs::path& dir = damaged_dir();
    const tev_geometry::Color red{1.0F, 1.0F, 0.0F, 0.0F};
    const tev_geometry::Color green{1.0F, 0.0F, 1.0F, 0.0F};
    // "colour.shp" has two fields that differ in case alone, red in "FARBE" and green in "Farbe",
    // so a match that ignored case could not satisfy both. Asking "colour_upper.shp" for "Farbe"
    // ends in an error and does not fall back to the red of "FARBE".
    const struct {
        const char* file;
        const char* column;
        std::optional<tev_geometry::Color> colour;
        std::string error;
    } cases[] = {
        {"colour_upper.shp", "FARBE", red, ""},
        {"colour.shp", "FARBE", red, ""},
        {"colour.shp", "Farbe", green, ""},
        {"colour_upper.shp", "Farbe", std::nullopt, "Invalid hexadecimal found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.file, c.column));
        Captured events;
        auto listed = gb::shapefile_headers(dir, c.file, {.color_column = std::string(c.column)});
        if (!c.error.empty()) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().message(), c.error);
            std::vector<std::string> errors;
            // Looks at events with an "error" field, since the field and not the message carries
            // the text of the failure.
            for (const auto& e : events.sink->events()) {
                if (e.level == tev_helper::log::Level::Error && e.field("error") != nullptr) {
                    errors.push_back(e.target);
                    EXPECT_EQ(*e.field("error"), c.error);
                }
            }
            // The failure is reported at two levels, first by the listing of the layer and then by
            // the reader that called it. The order of the list fixes that the inner one comes
            // first.
            EXPECT_EQ(errors, (std::vector<std::string>{"tev_parsers::gdal_based::common",
                                                        "tev_parsers::gdal_based::shapefile"}));
            continue;
        }
        ASSERT_TRUE(listed) << listed.error().full();
        ASSERT_EQ(listed->size(), 1U);
        ASSERT_TRUE((*listed)[0].color);
        EXPECT_EQ(*(*listed)[0].color, *c.colour);
        std::vector<std::string> spans;
        for (const auto& s : events.sink->opened_spans()) spans.push_back(s.target + " " + s.name);
        // Spans are listed in the order they were opened, so the outer one, of the reader, stands
        // before that of the layer.
        EXPECT_EQ(spans, (std::vector<std::string>{"tev_parsers::gdal_based::shapefile parse_header",
                                                   "tev_parsers::gdal_based::common list_features_in_layer"}));
    }

    using P = tev_parsers::ParserPropertyType;
    // Requests the integer field "ID" as a Boolean. The read is refused with both types named,
    // instead of turning numbers into truth values.
    gb::MergeShapefileParser as_bool({.model_name = "I", .requests = {{"ID", "", P::Bool}}});
    auto refused = read(as_bool, "id64.shp", dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Incompatible properties: Trying to parse a native Integer property as Boolean. This is not permitted.");

    // The collection's header query: its span, one DEBUG per feature it
    // looks at (it stops at the first fit), the ERROR of a failure.
    Captured events;
    auto coll = gb::collection_headers(dir, "nullshape.shp", {.feature_type = K::MultiLine});
    ASSERT_TRUE(coll) << coll.error().full();
    ASSERT_EQ(coll->size(), 1U);
    const auto spans = events.sink->opened_spans();
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_EQ(spans[0].target, "tev_parsers::gdal_based::shapefile_collection");
    EXPECT_EQ(spans[0].name, "parse_header");
    ASSERT_EQ(spans[0].fields.size(), 1U);
    EXPECT_EQ(spans[0].fields[0].name, "filename");
    EXPECT_EQ(spans[0].fields[0].value, "nullshape.shp");
    // Fixes both the number and the text: the first record is a line and fits, so the null shape
    // behind it is not looked at and leaves no event.
    EXPECT_EQ(events.at(tev_helper::log::Level::Debug),
              (std::vector<std::string>{"tev_parsers::gdal_based::shapefile_collection: Layer geometry type: MultiLine"}));
    auto missing = gb::collection_headers(dir, "none.shp", {.feature_type = K::MultiLine});
    ASSERT_FALSE(missing);
    // `events` still holds what the successful query logged, but filtering by level leaves the
    // errors alone, and only the failing call can have added one.
    const auto errors = events.at(tev_helper::log::Level::Error);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("tev_parsers::gdal_based::shapefile_collection: ")) << errors[0];
}

} // namespace
