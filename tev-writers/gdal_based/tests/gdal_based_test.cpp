/*
 * Checks how geometries and their attributes turn into the layers, fields and features of
 * GeoPackages and Shapefiles, and what happens to the output files on success and on failure. The
 * name and type tables call the mapping functions directly and touch no disk. The tests that write
 * data follow one path: create_dataset opens an output in a temporary directory,
 * write_multigeometry fills it, the dataset is closed, its guard is disarmed, and an outside
 * reader turns the result into text to compare. One LayerTable accompanies a dataset through its
 * writes, because reusing and numbering layers depends on what earlier calls put there. The last
 * test leaves GDAL out and fills a folder by hand to check how its files get their final names.
 */
#include "tev_writers/gdal_based.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include "gis_check.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace gdal_based_test {
namespace {

namespace fs = std::filesystem;
using tev_geometry::AttributeList;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::LineMesh;
using tev_geometry::LineSegment;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_testing::files_in;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using namespace tev_writers::gdal_based;
using Kind = ObjectAttributeKey::Kind;

// A multi-line of the given runs, each run its own chain of segments.
BufferedGeometry lines(std::string name, const std::vector<std::vector<Point>>& runs, AttributeList attributes = {}) {
    // Points of the runs go into one shared array, and a run's segments are offset by the number
    // of points before it. Runs of two and three points give the segments {0,1}, {2,3} and {3,4}:
    // nothing joins points 1 and 2, so the runs stay separate chains.
    std::vector<Point> points;
    std::vector<LineSegment> segments;
    for (const auto& run : runs) {
        const std::uint64_t first = points.size();
        points.insert(points.end(), run.begin(), run.end());
        // Starting at 1 makes n points give n - 1 segments. An empty run adds nothing, and a run
        // of one point adds that point without a segment. A ring is closed only if the caller
        // repeats its first point.
        for (std::uint64_t i = 1; i < run.size(); ++i) segments.push_back(LineSegment{{first + i - 1, first + i}});
    }
    auto mesh = LineMesh::from_parts(tev_testing::geometry::meta(std::move(name)), std::move(points), std::move(segments));
    mesh.metadata.attributes = std::move(attributes);
    return BufferedGeometry::make<GeometryKind::MultiLine>(std::move(mesh));
}

// The attribute that makes the writer treat a multi-line's runs as polygon rings. The text has to
// match exactly: the layer test below writes "Polygon" and still gets a multi-line layer.
AttributeList polygon_type() { return {{ObjectAttributeKey(Kind::ShapeType), ObjectAttributeValue(std::string("polygon"))}}; }

// Pins the mapping from attribute keys to field names of at most ten characters. field_names takes
// the whole list at once, since a name that clashes after the cut depends on the other keys, while
// ascii_field_name handles a single text.
TEST(GisFields, NamesTable) {
    auto custom = [](std::string n) { return ObjectAttributeKey::custom(std::move(n)); };
    // The entries carry no value, so the expected names follow from the keys alone.
    auto entry = [](ObjectAttributeKey k) { return tev_geometry::AttributeEntry{std::move(k), std::monostate{}}; };
    // The names stand in the order of the entries, one for each. A failure prints "what" to tell
    // which row broke.
    struct Case {
        const char* what;
        AttributeList entries;
        std::vector<std::string> names;
    };
    // Twelve keys that are equal in their first ten characters. The expected stem has eight, so
    // that a two-digit number still fits: measurement_01 becomes measurem1 and measurement_12
    // becomes measurem12, which is exactly ten.
    AttributeList twelve;
    std::vector<std::string> twelve_names;
    for (int i = 1; i <= 12; ++i) {
        twelve.push_back(entry(custom(fmt::format("measurement_{:02}", i))));
        twelve_names.push_back(fmt::format("measurem{}", i));
    }
    // Keys that differ after the cut keep their ten characters; keys that become equal are
    // numbered from 1 on a shorter stem, the first one included. So porosity_mean and
    // porosity_max, both porosity_m when cut, become porosity1 and porosity2. The fixed names are
    // an exception: two Oname entries both stay "name" without a number.
    const std::vector<Case> cases = {
        {"stored names cut to ten", {entry(Kind::CapturedVersion), entry(Kind::ShapeType)}, {"m_captured", "shapetype"}},
        {"ten kept, eleven cut, umlaut one underscore",
         {entry(custom("abcdefghij")), entry(custom("klmnopqrstu")), entry(custom("Tiefe_\xC3\xBC"))},
         {"abcdefghij", "klmnopqrst", "Tiefe__"}},
        {"twelve long keys", twelve, twelve_names},
        {"numbered stems", {entry(custom("porosity_mean")), entry(custom("porosity_max"))}, {"porosity1", "porosity2"}},
        {"fixed names", {entry(Kind::Color), entry(Kind::Oname), entry(Kind::Oname)}, {"colorval", "name", "name"}},
        {"sub-feature keys", {entry(Kind::SubfeatureKind), entry(Kind::SubfeatureImageMetadata)}, {"m_subfea1", "m_subfea2"}},
        {"trimmed", {entry(custom(" depth "))}, {"depth"}},
    };
    for (const auto& c : cases) EXPECT_EQ(field_names(c.entries), c.names) << c.what;
    // The two bytes of the umlaut become one underscore before the limit is counted, so ten
    // characters reach as far as "gr". Counting bytes of the input would end one letter earlier.
    EXPECT_EQ(ascii_field_name("K\xC3\xB6rnung_grob", 10), "K_rnung_gr");
    EXPECT_EQ(ascii_field_name("abc", 10), "abc");
}

// Pins the field type and the stored value for each kind of attribute value, first for a driver
// without extra field types, then for one that offers them.
TEST(GisFields, TypesAndValuesTable) {
    // The fourth argument is the second of the day, not of the minute: 43201 is 12 * 3600 + 1,
    // hence 12:00:01. The fifth holds the nanoseconds within that second.
    auto at = [](int y, unsigned mo, unsigned d, std::uint32_t s, std::uint32_t ns) {
        return tev_helper::UtcDateTime{y, mo, d, s, ns};
    };
    // The type is a number of GDAL's OGRFieldType: 0 integer, 2 real, 4 string, 11 date-time, 12
    // 64-bit integer. The written value is compared together with the alternative it holds, so a
    // number turned into its text would fail.
    struct Case {
        ObjectAttributeValue value;
        int type;
        GisFieldValue written;
    };
    // An unset value gets a string field. In a colour the first component is left out and the
    // other three are clamped to 0..1 and scaled to 255: 0.5 gives 127.5, rounded up to 80 in hex,
    // while 1.2 gives ff and -0.1 gives 00. A time shows no fraction, three digits or six, as many
    // as its nanoseconds need: 1000 ns is .000001.
    const std::vector<Case> cases = {
        {std::monostate{}, 4, std::monostate{}},
        {std::int64_t{std::numeric_limits<std::int64_t>::max()}, 12, std::int64_t{std::numeric_limits<std::int64_t>::max()}},
        {-1e308, 2, -1e308},
        {true, 0, true},
        {std::string("a;b"), 4, std::string("a;b")},
        {tev_geometry::Color{0.3f, 1.0f, 0.5f, 0.0f}, 4, std::string("#ff8000")},
        {tev_geometry::Color{1.0f, 1.2f, -0.1f, 0.0f}, 4, std::string("#ff0000")},
        {at(2026, 12, 18, 43201, 0), 4, std::string("2026-12-18T12:00:01Z")},
        {at(2026, 12, 18, 43201, 500000000), 4, std::string("2026-12-18T12:00:01.500Z")},
        {at(2026, 12, 18, 43201, 1000), 4, std::string("2026-12-18T12:00:01.000001Z")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field_type_of(c.value), c.type) << tev_geometry::attribute_value_text(c.value);
        EXPECT_EQ(field_value_of(c.value), c.written) << tev_geometry::attribute_value_text(c.value);
    }
    // Where the driver offers them (as a GeoPackage does): times to the
    // millisecond as date-times, truth values as Boolean integers; a finer
    // time stays text, which keeps it whole.
    const DriverFieldTypes rich{true, true, true};
    // The subtype is a number of GDAL's OGRFieldSubType: 0 is none and 1 is Boolean. A truth value
    // therefore keeps the integer type 0 and differs from a plain integer field by its subtype
    // alone.
    struct Rich {
        ObjectAttributeValue value;
        int type;
        int subtype;
    };
    const std::vector<Rich> rich_cases = {
        {at(2026, 12, 18, 43201, 500000000), 11, 0},
        {at(2026, 12, 18, 43201, 1000), 4, 0},
        {true, 0, 1},
        {std::int64_t{3}, 12, 0},
        {2.5, 2, 0},
    };
    for (const auto& c : rich_cases) {
        const auto got = field_type_of(c.value, rich);
        EXPECT_EQ(got.type, c.type) << tev_geometry::attribute_value_text(c.value);
        EXPECT_EQ(got.subtype, c.subtype) << tev_geometry::attribute_value_text(c.value);
        // A default DriverFieldTypes must give the same answer as the call without one, with no
        // subtype, so both forms stand for a driver that offers nothing extra.
        const auto plain = field_type_of(c.value, DriverFieldTypes{});
        EXPECT_EQ(plain.type, field_type_of(c.value));
        EXPECT_EQ(plain.subtype, 0);
    }
}

// Layers by kind and name: a profile's parts by kind, an existing layer of
// the same kind and name reused, a name taken by another kind numbered.
TEST(GisLayers, ProfileKindsReuseAndClashesInAGeoPackage) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "layers", geopackage_spec());
    ASSERT_TRUE(out) << out.error().message();
    // Kept for all writes to this dataset. A fresh table for each call would not know which layers
    // the earlier calls made.
    LayerTable layers;
    using tev_testing::geometry::point_set;
    using tev_testing::geometry::tin;
    // The two point sets are deliberately not neighbours: p and q must meet in x_points although a
    // line and a surface are written between them.
    std::vector<BufferedGeometry> parts;
    parts.push_back(point_set("p", {{0, 0, 1}}));
    parts.push_back(lines("l", {{{0, 0, 0}, {1, 0, 0}}}));
    parts.push_back(tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 2}}, {tev_geometry::Triangle{{0, 1, 2}}}));
    parts.push_back(point_set("q", {{5, 5, 5}}));
    // The parts of a profile go to layers named after the profile plus a suffix for their kind,
    // while each feature keeps its part's own name in the name field.
    ASSERT_TRUE(write_multigeometry(tev_testing::geometry::collection(GeometryKind::Profile, "x", std::move(parts)), "x",
                                    out->dataset, layers, {}));
    // "a" as lines, then points named "a": a_2; a second point set "a" joins it.
    ASSERT_TRUE(write_multigeometry(lines("a", {{{0, 0, 0}, {2, 0, 0}}}), "a", out->dataset, layers, {}));
    // Only the layer is renamed by the clash. The features in a_2 still carry the name "a", so the
    // geometry's name survives.
    ASSERT_TRUE(write_multigeometry(point_set("a", {{1, 2, 3}}), "a", out->dataset, layers, {}));
    ASSERT_TRUE(write_multigeometry(point_set("a", {{4, 5, 6}}), "a", out->dataset, layers, {}));
    // Only the exact lower-case text marks polygons.
    AttributeList capital{{ObjectAttributeKey(Kind::ShapeType), ObjectAttributeValue(std::string("Polygon"))}};
    // The ring is closed, so its shape alone would allow a polygon; the attribute's text decides,
    // and "Polygon" is stored like any other value.
    ASSERT_TRUE(write_multigeometry(lines("b", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}}}, capital), "b",
                                    out->dataset, layers, {}));
    // Closing comes first so that GDAL has written everything out before the file is read.
    // Disarming then tells the guard to leave the output in place; an armed guard removes it when
    // it goes, as the failure test further down shows.
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    // The layers appear here by name, not in the order they were made, so this text says nothing
    // about the order of creation. The number before the field list is the count of features.
    EXPECT_EQ(gis_check::read_back(dir / "layers.gpkg"),
              "layer a MULTILINESTRINGZ 0 1 ['name']\n"
              "feature MULTILINESTRING Z ((0 0 0,2 0 0)) ['a']\n"
              "layer a_2 MULTIPOINTZ 0 2 ['name']\n"
              "feature MULTIPOINT Z ((1 2 3)) ['a']\n"
              "feature MULTIPOINT Z ((4 5 6)) ['a']\n"
              "layer b MULTILINESTRINGZ 0 1 ['name', 'shapetype']\n"
              "feature MULTILINESTRING Z ((0 0 0,1 0 0,1 1 0,0 0 0)) ['b', 'Polygon']\n"
              "layer x_multiline MULTILINESTRINGZ 0 1 ['name']\n"
              "feature MULTILINESTRING Z ((0 0 0,1 0 0)) ['l']\n"
              "layer x_points MULTIPOINTZ 0 2 ['name']\n"
              "feature MULTIPOINT Z ((0 0 1)) ['p']\n"
              "feature MULTIPOINT Z ((5 5 5)) ['q']\n"
              "layer x_tin TINZ 0 1 ['name']\n"
              "feature TIN Z (TRIANGLE Z ((0 0 0,1 0 0,0 1 2,0 0 0))) ['t']\n");
}

// Values of several kinds for one field would be changed by GDAL to fit the
// first: the field is text then, each value its exact text, with a WARN;
// values of one kind keep their type. An archive layer whose field holds
// another kind gives the geometry a new layer.
TEST(GisFields, ValuesOfSeveralKindsShareATextField) {
    // The depths are those of successive parts of one collection, and "read" is what must come
    // back for them. In the third case an unset value lies between two reals and does not count as
    // another kind: the field stays real and no warning is due.
    const struct {
        std::vector<ObjectAttributeValue> depths;
        std::string read;
        bool warned;
    } cases[] = {
        {{1.5, std::string("deep"), std::int64_t{7}},
         "feature MULTIPOINTZ (0 0 0) ['1.5']\nfeature MULTIPOINTZ (1 0 0) ['deep']\nfeature MULTIPOINTZ (2 0 0) ['7']\n",
         true},
        {{std::int64_t{7}, 1.5}, "feature MULTIPOINTZ (0 0 0) ['7']\nfeature MULTIPOINTZ (1 0 0) ['1.5']\n", true},
        {{1.5, std::monostate{}, 2.5},
         "feature MULTIPOINTZ (0 0 0) [1.5]\nfeature MULTIPOINTZ (1 0 0) [None]\nfeature MULTIPOINTZ (2 0 0) [2.5]\n",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FileWriter files(dir.path());
        auto out = create_dataset(files, "mixed", shapefile_spec());
        ASSERT_TRUE(out) << out.error().message();
        std::vector<BufferedGeometry> parts;
        for (std::size_t i = 0; i < c.depths.size(); ++i) {
            auto part = tev_testing::geometry::point_set(fmt::format("p{}", i), {{static_cast<double>(i), 0, 0}});
            // An unset depth adds no attribute to its part at all. The field exists through the
            // other parts, and the feature reads back as None.
            if (c.depths[i].index() != 0) part.metadata().attributes.emplace_back(ObjectAttributeKey::custom("depth"), c.depths[i]);
            parts.push_back(std::move(part));
        }
        // The capturing sink is installed for the write alone and the old one is put back before
        // the first check of the result. A failed ASSERT leaves the test at once and would
        // otherwise leave the sink in place for later tests.
        auto events = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(events);
        LayerTable layers;
        // With as_collection the parts share the layer mixed_points and its one field depth; no
        // name field is expected, unlike in the writes with default options.
        auto written = write_multigeometry(tev_testing::geometry::collection("mixed", std::move(parts)), "mixed",
                                           out->dataset, layers, {.as_collection = true});
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(written) << written.error().full();
        const fs::path written_at = out->guard.path();
        ASSERT_TRUE(out->dataset.close());
        out->guard.disarm();
        EXPECT_EQ(gis_check::read_back(written_at), "layer mixed_points MULTIPOINTZ none " +
                                                        std::to_string(c.depths.size()) + " ['depth']\n" + c.read);
        // This local name hides the helper function lines until the end of the loop body.
        const auto lines = events->lines(tev_helper::log::Level::Warn);
        // One warning for the field, not one for each value: the first case mixes three kinds and
        // still expects a single line.
        EXPECT_EQ(lines, c.warned ? std::vector<std::string>{"tev_writers::gdal_based: The field depth of the layer "
                                                             "mixed_points holds values of several kinds: written as "
                                                             "their texts"}
                                  : std::vector<std::string>{});
    }

    // An archive layer "a" whose depth is real, then a geometry of depth "deep".
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "archive", geopackage_spec());
    ASSERT_TRUE(out) << out.error().message();
    LayerTable layers;
    auto first = tev_testing::geometry::point_set("a", {{1, 2, 3}});
    first.metadata().attributes.emplace_back(ObjectAttributeKey::custom("depth"), 2.5);
    ASSERT_TRUE(write_multigeometry(std::move(first), "a", out->dataset, layers, {}));
    auto second = tev_testing::geometry::point_set("a", {{4, 5, 6}});
    second.metadata().attributes.emplace_back(ObjectAttributeKey::custom("depth"), std::string("deep"));
    auto events = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(events);
    // The existing layer a must stay as it was, with its real 2.5. The second geometry goes to
    // a_2, where depth is a text field from the start.
    auto written = write_multigeometry(std::move(second), "a", out->dataset, layers, {});
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(written) << written.error().full();
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    EXPECT_EQ(gis_check::read_back(dir / "archive.gpkg"),
              "layer a MULTIPOINTZ 0 1 ['name', 'depth']\n"
              "feature MULTIPOINT Z ((1 2 3)) ['a', 2.5]\n"
              "layer a_2 MULTIPOINTZ 0 1 ['name', 'depth']\n"
              "feature MULTIPOINT Z ((4 5 6)) ['a', 'deep']\n");
    EXPECT_EQ(events->lines(tev_helper::log::Level::Warn),
              std::vector<std::string>{"tev_writers::gdal_based: The field depth of the layer a holds values of another "
                                       "kind: the geometry goes to a new layer"});
}

// A GeoPackage layer whose field is a date-time (or a Boolean) takes a
// later geometry's value into it only when that value is a time to the
// millisecond (a truth value); a text, or a finer time, goes to a new layer,
// so that no value is turned into another.
TEST(GisFields, RichFieldsOfAGeoPackageTakeOnlyTheirOwnKind) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "archive", geopackage_spec());
    ASSERT_TRUE(out) << out.error().message();
    LayerTable layers;
    const auto key = ObjectAttributeKey::custom("when");
    const auto flag = ObjectAttributeKey::custom("ok");
    // Each geometry is named "a" and so aims at layer a first; x only makes the points differ.
    // What decides about the layer is the pair of values.
    auto geometry = [&](double x, ObjectAttributeValue when, ObjectAttributeValue ok) {
        auto g = tev_testing::geometry::point_set("a", {{x, 0, 0}});
        g.metadata().attributes.emplace_back(key, std::move(when));
        g.metadata().attributes.emplace_back(flag, std::move(ok));
        return g;
    };
    // 43200 seconds are 12:00:00, and 250000000 ns are 250 ms, a time that a date-time field can
    // hold whole.
    const tev_helper::UtcDateTime noon{2026, 12, 18, 43200, 250000000};
    auto events = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(events);
    // The first write fixes the fields of layer a as date-time and Boolean. The second, a whole
    // second and a truth value, fits both and joins it.
    ASSERT_TRUE(write_multigeometry(geometry(1, noon, true), "a", out->dataset, layers, {}));
    ASSERT_TRUE(write_multigeometry(geometry(2, tev_helper::UtcDateTime{2026, 12, 19, 0, 0}, false), "a", out->dataset,
                                    layers, {}));
    // The text does not fit the date-time field, so a_2 is made with when as text. Its field ok is
    // still Boolean, because this geometry brings a truth value.
    ASSERT_TRUE(write_multigeometry(geometry(3, std::string("later"), true), "a", out->dataset, layers, {}));
    // The time is 1000 ns past midnight, finer than a millisecond, and so becomes text. That would
    // suit the text field of a_2, but the integer 5 does not suit its Boolean field: a layer is
    // taken only if each field fits, hence a_3.
    ASSERT_TRUE(write_multigeometry(geometry(4, tev_helper::UtcDateTime{2026, 12, 19, 0, 1000}, std::int64_t{5}), "a",
                                    out->dataset, layers, {}));
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    // A script of its own, since this test needs the type and subtype of the fields, which the
    // text from read_back does not show. Values are printed as strings in GDAL's own form.
    const char* script = R"(
import sys
from osgeo import ogr
ds = ogr.Open(sys.argv[1])
for layer in ds:
    d = layer.GetLayerDefn()
    print(layer.GetName(), [(d.GetFieldDefn(i).GetName(), ogr.GetFieldTypeName(d.GetFieldDefn(i).GetType()),
                             ogr.GetFieldSubTypeName(d.GetFieldDefn(i).GetSubType())) for i in range(d.GetFieldCount())])
    for f in layer:
        print(" ", [f.GetFieldAsString(i) for i in range(d.GetFieldCount())])
)";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(dir.path() / "fields.py") << script;
    // Needs a Python at this path with GDAL's osgeo module. If the import fails, the check below
    // prints the script's error output.
    const auto read = tev_testing::run("/usr/bin/python3", {(dir.path() / "fields.py").string(), (dir / "archive.gpkg").string()});
    ASSERT_TRUE(read.status.success()) << read.stderr_text;
    // The expected text has no newline at its end although print writes one, so the comparison
    // relies on run returning the output without it.
    EXPECT_EQ(read.stdout_text,
              "a [('name', 'String', 'None'), ('when', 'DateTime', 'None'), ('ok', 'Integer', 'Boolean')]\n"
              "  ['a', '2026/12/18 12:00:00.250+00', '1']\n"
              "  ['a', '2026/12/19 00:00:00+00', '0']\n"
              "a_2 [('name', 'String', 'None'), ('when', 'String', 'None'), ('ok', 'Integer', 'Boolean')]\n"
              "  ['a', 'later', '1']\n"
              "a_3 [('name', 'String', 'None'), ('when', 'String', 'None'), ('ok', 'Integer64', 'None')]\n"
              "  ['a', '2026-12-19T00:00:00.000001Z', '5']");
    // One warning for each geometry that had to move. The fourth write differs in both fields and
    // still adds just one.
    EXPECT_EQ(events->lines(tev_helper::log::Level::Warn).size(), 2U);
}

// Rings closed and organised: an outline with two holes and a separate
// island make one multi-polygon; rings without area are skipped.
TEST(GisPolygons, RingsBecomePolygonsWithHolesInBothFormats) {
    // The runs come as an unordered list of rings with no mark for outline or hole; the writer has
    // to find that out from how they lie in each other. Both open and closed rings are given, and
    // the last two, a single segment and points on one line, must vanish without failing the
    // write.
    const std::vector<std::vector<Point>> runs = {
        {{0, 0, 1}, {10, 0, 1}, {10, 10, 2}, {0, 10, 2}},  // open: closed by its first point
        {{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 1, 0}},      // hole
        {{5, 5, 0}, {6, 5, 0}, {6, 6, 0}, {5, 6, 0}, {5, 5, 0}},
        {{20, 0, 0}, {21, 0, 0}, {21, 1, 0}},              // island
        {{30, 0, 0}, {31, 0, 0}},                          // no area
        {{40, 0, 0}, {41, 0, 0}, {42, 0, 0}, {40, 0, 0}},  // all on one line
    };
    for (const auto& spec : {geopackage_spec(), shapefile_spec()}) {
        TempDir dir;
        FileWriter files(dir.path());
        auto out = create_dataset(files, "poly", spec);
        ASSERT_TRUE(out);
        LayerTable layers;
        ASSERT_TRUE(write_multigeometry(lines("poly", runs, polygon_type()), "poly", out->dataset, layers, {}));
        ASSERT_TRUE(out->dataset.close());
        out->guard.disarm();
        const auto text = gis_check::read_back(out->guard.path());
        // One feature for all the rings, not one for each ring.
        EXPECT_NE(text.find(" 1 ['name', 'shapetype']\n"), std::string::npos) << text;
        EXPECT_NE(text.find("valid=True"), std::string::npos) << text;
        EXPECT_EQ(text.find("valid=False"), std::string::npos) << text;
        if (spec.driver == "GPKG") {
            // Outlines keep their direction and holes are turned the other way: the first hole
            // comes in as (1 1, 2 1, 2 2) and reads back as (1 1, 2 2, 2 1), starting at the same
            // point. The open rings end with a copy of their first point, its height included.
            EXPECT_NE(text.find("feature MULTIPOLYGON Z (((0 0 1,10 0 1,10 10 2,0 10 2,0 0 1),(1 1 0,2 2 0,2 1 0,1 1 0),"
                                "(5 5 0,5 6 0,6 6 0,6 5 0,5 5 0)),((20 0 0,21 0 0,21 1 0,20 0 0)))"),
                      std::string::npos)
                << text;
        } else {
            // Four rings in one POLYGONZ record; pyshp's polygon view of
            // it is valid, so the holes stayed holes.
            EXPECT_NE(text.find("feature POLYGONZ ("), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '('), 4) << text;
        }
    }
}

// Values as stored: nulls, extremes and names with the characters that
// trip writers up, in a GeoPackage and a Shapefile.
TEST(GisValues, NullsExtremesAndNamesReadBack) {
    const std::string name = "Bohrung \"7\"; {a} <&> \xC3\xA4";
    // The order matters: the expected texts below list the values in this order, and one entry is
    // later replaced by its index. The smallest integer used is the negative of the largest, one
    // above the true minimum of the type.
    AttributeList attributes = {
        {ObjectAttributeKey::custom("big"), ObjectAttributeValue(std::int64_t{std::numeric_limits<std::int64_t>::max()})},
        {ObjectAttributeKey::custom("small"), ObjectAttributeValue(std::int64_t{-std::numeric_limits<std::int64_t>::max()})},
        {ObjectAttributeKey::custom("huge"), ObjectAttributeValue(1e308)},
        {ObjectAttributeKey::custom("negzero"), ObjectAttributeValue(-0.0)},
        {ObjectAttributeKey::custom("nan"), ObjectAttributeValue(std::nan(""))},
        {ObjectAttributeKey::custom("unset"), ObjectAttributeValue(std::monostate{})},
        {ObjectAttributeKey::custom("flag"), ObjectAttributeValue(true)},
        {ObjectAttributeKey::custom(""), ObjectAttributeValue(std::string(""))},
    };
    // 300 bytes of two-byte characters: a Shapefile keeps 127 of them.
    std::string umlauts;
    for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";
    attributes.emplace_back(ObjectAttributeKey::custom("long"), ObjectAttributeValue(umlauts));
    // Builds the expected remainder of the long text. 127 characters of two bytes are 254 bytes,
    // the most a DBF text field holds, so the cut falls between characters and not inside one.
    auto times = [](const std::string& unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    for (const auto& spec : {geopackage_spec(), shapefile_spec()}) {
        TempDir dir;
        FileWriter files(dir.path());
        auto out = create_dataset(files, "values", spec);
        ASSERT_TRUE(out);
        LayerTable layers;
        // A copy for each format, so that replacing a value for the Shapefile leaves the shared
        // list as it is.
        AttributeList written = attributes;
        if (spec.driver != "GPKG") {
            // DBF numbers are fixed-point text of 40 characters: 1e308 is
            // refused, naming field and feature, not cut.
            auto refused = write_multigeometry(lines(name, {{{0, 0, 0}, {1, 1, 1}}}, attributes), name, out->dataset,
                                               layers, {});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(),
                      "The value 1e+308 of field 'huge' of feature 0 does not fit a Shapefile number field");
            // Index 2 is the entry "huge"; an attribute inserted before it would shift this. The
            // new value has 23 digits and a sign and so fits. The write below reuses the same
            // dataset and LayerTable, so a refused geometry must not block the next one.
            written[2].second = -1.5e22;
        }
        ASSERT_TRUE(write_multigeometry(lines(name, {{{0, 0, 0}, {1, 1, 1}}}, written), name, out->dataset, layers, {}));
        ASSERT_TRUE(out->dataset.close());
        out->guard.disarm();
        const auto text = gis_check::read_back(out->guard.path());
        if (spec.driver == "GPKG") {
            // SQLite keeps a whole REAL as an integer: the sign of zero goes.
            EXPECT_NE(text.find("['name', 'big', 'small', 'huge', 'negzero', 'nan', 'unset', 'flag', '', 'long']\n"),
                      std::string::npos) << text;
            // Not-a-number and the unset value both read back as None, the truth value as 1, and
            // the empty text stays an empty text, distinct from None.
            EXPECT_NE(text.find("['Bohrung \"7\"; {a} <&> \xC3\xA4', 9223372036854775807, -9223372036854775807, 1e+308, "
                                "0.0, None, None, 1, '', '" + umlauts + "']"),
                      std::string::npos)
                << text;
        } else {
            // DBF keeps text in UTF-8 here; its numbers as their text.
            EXPECT_NE(text.find("'Bohrung \"7\"; {a} <&> \xC3\xA4', 9223372036854775807, -9223372036854775807"),
                      std::string::npos) << text;
            // The unset value has a text field, and a DBF text field cannot tell null from empty,
            // so it reads back as '' here. Not-a-number sits in a number field and reads as None.
            // Zero keeps its sign, because the number is stored as text.
            EXPECT_NE(text.find("-1.5e+22, -0.0, None, '', 1, '', '" + times("\xC3\xA4", 127) + "']"), std::string::npos)
                << text;
        }
    }
}

// Checks both ways an output can come to nothing: a dataset that cannot be created, and one that
// is written to and then dropped.
TEST(GdalDataset, FailuresLeaveNothingBehind) {
    TempDir dir;
    FileWriter files(dir.path());
    auto bad = create_dataset(files, "x", DriverSpec{"No Such Driver", "nsd", false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "GDAL method 'GDALGetDriverByName' returned a NULL pointer. Error msg: 'Unable to find driver'");
    // A failed creation must not leave a file or folder under the requested name.
    EXPECT_TRUE(files_in(dir.path()).empty());
    // Dropped unrecorded: the folder GDAL made goes with everything in it.
    {
        // This block ends without close or disarm, so leaving it destroys an open dataset and an
        // armed guard together. The check after the block needs both to be gone.
        auto out = create_dataset(files, "scratch", shapefile_spec());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->guard.path(), dir / "scratch");
        LayerTable layers;
        // A real write puts files into the folder, so that the cleanup has to remove more than an
        // empty directory.
        ASSERT_TRUE(write_multigeometry(lines("l", {{{0, 0, 0}, {1, 0, 0}}}), "l", out->dataset, layers, {}));
        // A grid reaches no GIS layer.
        auto grid = write_multigeometry(tev_testing::geometry::leaf<GeometryKind::Voxet>("v"), "v", out->dataset,
                                        layers, {});
        ASSERT_FALSE(grid);
        EXPECT_EQ(grid.error().message(),
                  "Unsupported geometry type Voxet, only points, multilines & tins can be written by this writer");
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// A Shapefile folder's files placed in the output directory: stems made
// safe, a clash of any one file moves the whole group on, nothing replaced.
TEST(GdalFiles, VersionedOutputPathPlacesGroupsUnderFreeNames) {
    TempDir dir;
    FileWriter files(dir.path());
    // Takes the name c_1.prj in advance, so that the first numbered name for the group c is
    // blocked by one of its two files.
    dir.write_file("c_1.prj", "earlier");
    auto guard = tev_writers::writer_helper::create_output_file(files, "folder", std::nullopt, "GDAL");
    ASSERT_TRUE(guard);
    // The test makes the folder itself, in the place where GDAL would otherwise create it.
    fs::create_directories(guard->path());
    // The stems a-b and a+b both become a_b when made safe, so the groups also clash with each
    // other, not just with files already there. Each file holds its own name as its content.
    for (const char* name : {"a-b.shp", "a-b.dbf", "a+b.shp", "a+b.dbf", "c.shp", "c.prj"}) {
        std::ofstream(guard->path() / name) << name;
    }
    dir.write_file("c.shp", "earlier");
    // The guard is handed over for good; guard must not be used after this call.
    ASSERT_TRUE(versioned_output_path(files, std::move(*guard)));
    // The group c cannot stay c because of c.shp, nor become c_1 because of c_1.prj, so both its
    // files move on to c_2, although c.prj by itself was free. A .shp and its side files belong
    // together by their stem and must not be split.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"a_b.shp", "a_b.dbf", "a_b_1.shp", "a_b_1.dbf", "c.shp",
                                                           "c_1.prj", "c_2.shp", "c_2.prj"}));
    // Had the earlier file been replaced, it would hold the text "c.shp".
    std::ifstream kept(dir / "c.shp");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "earlier");
    // Three groups of two files each; the two earlier files are not counted.
    EXPECT_EQ(files.written_files().size(), 6u);

    // An empty folder gives no files and goes.
    auto empty = tev_writers::writer_helper::create_output_file(files, "empty", std::nullopt, "GDAL");
    ASSERT_TRUE(empty);
    fs::create_directories(empty->path());
    // Copied before the guard is moved away, since the path is needed for the check afterwards.
    const auto path = empty->path();
    ASSERT_TRUE(versioned_output_path(files, std::move(*empty)));
    EXPECT_FALSE(fs::exists(path));
    // Still the six from before: the empty folder adds no entry.
    EXPECT_EQ(files.written_files().size(), 6u);
}

} // namespace
} // namespace gdal_based_test
