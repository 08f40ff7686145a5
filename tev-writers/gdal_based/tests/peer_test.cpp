// The GDAL writers' files read by independent readers (pyshp; sqlite3 with
// shapely) and by our own readers, and what a refused or failed export
// leaves behind: nothing.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gis_check.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_writers/gdal_based.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"
#include "tev_writers/multigeometry.hpp"

namespace {

namespace fs = std::filesystem;
namespace gb = tev_writers::gdal_based;
namespace pr = tev_parsers::gdal_based;
using tev_geometry::AttributeList;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::TempDir;
using tev_testing::geometry::column;
using tev_writers::file_writer::FileWriter;

// At 19 digits this has no exact double: the cast to double rounds it up to 9223372036854775808. A
// peer that prints 9223372036854775807 has therefore read the integer itself, and one that prints
// 9.223372036854776e+18 has gone through a double.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds the cloud that several tests here share: three points and one column for each of six
// property types. The first row has every value, the second mixes NaN, an empty string and an
// absent time, and the third has only its Float32. The expected texts below spell these values
// out, so a change here has to be carried into each of them.
BufferedGeometry wells(std::string name = "wells") {
    tev_geometry::PropertyList properties;
    // NaN and an absent value stand side by side, because both have to come back as null. The name
    // and the next one are longer than the ten characters a DBF field name can hold and agree in
    // those first ten, so a plain cut would give the same name twice.
    properties.push_back(column<PropertyType::Float64>("porosity_total_a", {0.25, std::nan(""), std::nullopt}));
    // 0.1f is not the double 0.1. Widened it is 0.10000000149011612, so the peers' digits show
    // that the 32-bit value was stored and not a fresh parse of 0.1. The other two values are
    // exact in either width.
    properties.push_back(column<PropertyType::Float32>("porosity_total_b", {0.1f, 0.5f, -2.0f}));
    properties.push_back(column<PropertyType::Integer>("count", {kMax, -kMax, std::nullopt}));
    properties.push_back(column<PropertyType::Bool>("flag", {true, false, std::nullopt}));
    // The name ends in a two-byte UTF-8 letter, and the value holds a semicolon and quotes, which
    // text handling could split or escape. The empty string next to an absent one shows which
    // format keeps the two apart: the GeoPackage does, while pyshp shows both as ''.
    properties.push_back(column<PropertyType::String>("Gestein \xC3\xA4", {std::string("Ton; \"grau\""), std::string(""),
                                                                           std::nullopt}));
    // The time is given as seconds of the day and nanoseconds: 43201 is 12 hours (43200) and one
    // second, and 500000000 is half a second, hence 12:00:01.500 in the expected texts.
    properties.push_back(column<PropertyType::Timestamp>(
        "when", {tev_helper::UtcDateTime{2026, 12, 18, 43201, 500000000}, std::nullopt, std::nullopt}));
    return tev_testing::geometry::point_set(std::move(name), {{1, 2, 3}, {4, 5, -6}, {7.5, 8, 0}}, std::move(properties));
}

// The point clouds as pyshp and sqlite3 read them: a point per feature,
// absent values and NaN null, the float widened from 32 bits.
TEST(PointCloudWriters, FilesReadByPeersAndByOurReader) {
    struct Case {
        gb::CloudTarget target;
        std::set<std::string> files;
        const char* dataset;
        std::string peer;
    };
    // The two formats differ in what they can hold. The Shapefile stores numbers as decimal text,
    // so the widened float ends after 15 decimals (0.100000001490116) and the GeoPackage keeps all
    // of its digits. The long names become porosity1 and porosity2 in the DBF only, and a missing
    // string or time reads as '' there but as None in the GeoPackage.
    const std::vector<Case> cases = {
        {gb::CloudTarget::Shapefile,
         {"wells.cpg", "wells.dbf", "wells.prj", "wells.shp", "wells.shx"},
         "wells.shp",
         "layer wells POINTZ prj 3 ['porosity1', 'porosity2', 'count', 'flag', 'Gestein _', 'when']\n"
         "feature POINTZ (1 2 3) [0.25, 0.100000001490116, 9223372036854775807, 1, 'Ton; \"grau\"', "
         "'2026-12-18T12:00:01.500Z']\n"
         "feature POINTZ (4 5 -6) [None, 0.5, -9223372036854775807, 0, '', '']\n"
         "feature POINTZ (7.5 8 0) [None, -2.0, None, None, '', '']\n"},
        {gb::CloudTarget::GeoPackage,
         {"wells.gpkg"},
         "wells.gpkg",
         // A GeoPackage keeps the columns' own names.
         "layer wells POINTZ EPSG:25832 3 ['porosity_total_a', 'porosity_total_b', 'count', 'flag', 'Gestein \xC3\xA4', "
         "'when']\n"
         "feature POINT Z (1 2 3) [0.25, 0.10000000149011612, 9223372036854775807, 1, 'Ton; \"grau\"', "
         "'2026-12-18T12:00:01.500Z']\n"
         "feature POINT Z (4 5 -6) [None, 0.5, -9223372036854775807, 0, '', None]\n"
         "feature POINT Z (7.5 8 0) [None, -2.0, None, None, None, None]\n"},
    };
    // With a reference system given, the Shapefile gets a .prj beside it and the GeoPackage layer
    // reports EPSG:25832. The later tests pass std::nullopt, which is why their file sets have no
    // .prj and their layers say none or 0.
    const gb::SrsOption utm = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM 32N", "EPSG", "25832",
                                                                              std::nullopt, std::nullopt};
    for (const auto& c : cases) {
        TempDir dir;
        auto writer = gb::boxed_point_cloud_writer(c.target, utm);
        auto back = run(writer.write_boxed(FileWriter(dir.path()), wells()));
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(files_in(dir.path()), c.files);
        EXPECT_EQ(gis_check::read_back(dir / c.dataset), c.peer);

        // Our point-cloud reader: the same points, a column per field.
        pr::MergeShapefileParser reader({.model_name = "wells", .requests = {}});
        // The same parser opens both datasets, the .gpkg too, in spite of its name. It gets the
        // directory and the file name separately.
        auto read = run(reader.parse(dir.path(), c.dataset, tev_parsers::MemorySink{}));
        ASSERT_TRUE(read) << read.error().full();
        const auto* ps = read->parts.at(0).get_if<GeometryKind::PointSet>();
        ASSERT_NE(ps, nullptr);
        // The expected points come from a second call of wells(), which builds the same cloud anew
        // each time.
        tev_testing::geometry::expect_same_points(ps->points, wells().get_if<GeometryKind::PointSet>()->points);
        const auto& columns = ps->metadata.properties;
        ASSERT_EQ(columns.size(), 6U);
        // The NaN of the second row has turned into an absent value on the way, so two of the
        // three are empty here though only one was absent at the start.
        EXPECT_EQ(tev_testing::geometry::column_values(columns[0]),
                  (std::vector<std::optional<double>>{0.25, std::nullopt, std::nullopt}));
        // The columns are compared as doubles, where kMax and its neighbours fall together. This
        // line checks sign, size and the null, while the exact digits are held by the peer's text
        // above.
        EXPECT_EQ(tev_testing::geometry::column_values(columns[2]),
                  (std::vector<std::optional<double>>{static_cast<double>(kMax), static_cast<double>(-kMax), std::nullopt}));
    }
    // The same point set twice: the second gets names of its own.
    TempDir dir;
    // Both targets write into one directory, and each writes the same name twice, so a second
    // export that overwrote the first would leave too few files.
    for (auto target : {gb::CloudTarget::Shapefile, gb::CloudTarget::GeoPackage}) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run(gb::boxed_point_cloud_writer(target, std::nullopt).write_boxed(FileWriter(dir.path()),
                                                                                           wells("twice"))));
        }
    }
    // Shapefiles take the next free stem; a GeoPackage the next name of the
    // output paths' process-wide series.
    std::set<std::string> shapefiles, geopackages;
    // Sorts the files by extension, since the names of the two formats follow different rules: the
    // Shapefile names can be listed exactly, the GeoPackage names cannot.
    for (const auto& f : files_in(dir.path())) (fs::path(f).extension() == ".gpkg" ? geopackages : shapefiles).insert(f);
    EXPECT_EQ(shapefiles, (std::set<std::string>{"twice.cpg", "twice.dbf", "twice.shp", "twice.shx", "twice_1.cpg",
                                                 "twice_1.dbf", "twice_1.shp", "twice_1.shx"}));
    // Only the number is checked, because the second name depends on how far the process-wide
    // series has already run when this test starts.
    EXPECT_EQ(geopackages.size(), 2U);
}

// The field types GDAL itself reads back: a GeoPackage's Float32 column as
// a Float32 real, its truth values as Boolean integers, its times as
// date-times (to the millisecond); a Shapefile, which has no date-time nor
// subtypes, keeps times as text and reals as plain reals. Values compared
// one by one with what was written.
TEST(PointCloudWriters, FieldsOfTheRichestTypeTheDriverHas) {
    // Prints one line per field with its type and subtype, then one line per feature. A date-time
    // is taken apart by GetFieldAsDateTime, whose last item is GDAL's time zone flag, where 100
    // means UTC. The format %06.3f pads the second to two digits, so 1.5 prints as 01.500.
    const char* script = R"(
import sys
from osgeo import ogr
ds = ogr.Open(sys.argv[1])
layer = ds.GetLayer(0)
defn = layer.GetLayerDefn()
for i in range(defn.GetFieldCount()):
    f = defn.GetFieldDefn(i)
    print("field", f.GetName(), ogr.GetFieldTypeName(f.GetType()), ogr.GetFieldSubTypeName(f.GetSubType()))
for feature in layer:
    row = []
    for i in range(defn.GetFieldCount()):
        if not feature.IsFieldSetAndNotNull(i):
            row.append("null")
        elif defn.GetFieldDefn(i).GetType() == ogr.OFTDateTime:
            row.append("%d-%02d-%02d %02d:%02d:%06.3f tz%d" % tuple(feature.GetFieldAsDateTime(i)))
        else:
            row.append(repr(feature.GetField(i)))
    print("row", " ".join(row))
)";
    TempDir dir;
    const auto script_path = dir.path() / "fields.py";
    // The stream is a temporary: it is closed, and the script flushed to disk, at the end of this
    // statement and so before Python is started below.
    std::ofstream(script_path) << script;
    struct Case {
        gb::CloudTarget target;
        const char* dataset;
        std::string read;
    };
    // GDAL takes a DBF number field of 20 digits for a real: it shows the
    // integers widened (pyshp reads them exact, see above).
    const std::vector<Case> cases = {
        {gb::CloudTarget::GeoPackage, "wells.gpkg",
         "field porosity_total_a Real None\nfield porosity_total_b Real Float32\nfield count Integer64 None\n"
         "field flag Integer Boolean\nfield Gestein \xC3\xA4 String None\nfield when DateTime None\n"
         "row 0.25 0.10000000149011612 9223372036854775807 True 'Ton; \"grau\"' 2026-12-18 12:00:01.500 tz100\n"
         "row null 0.5 -9223372036854775807 False '' null\n"
         "row null -2.0 null null null null"},
        {gb::CloudTarget::Shapefile, "wells.shp",
         "field porosity1 Real None\nfield porosity2 Real None\nfield count Real None\nfield flag Integer None\n"
         "field Gestein _ String None\nfield when String None\n"
         "row 0.25 0.100000001490116 9.223372036854776e+18 1 'Ton; \"grau\"' '2026-12-18T12:00:01.500Z'\n"
         "row null 0.5 -9.223372036854776e+18 0 null null\n"
         "row null -2.0 null null null null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataset);
        // Each target gets a directory of its own, apart from the one with the script, so the
        // dataset keeps the plain stem wells that the cases name.
        TempDir out;
        auto back = run(gb::boxed_point_cloud_writer(c.target, std::nullopt).write_boxed(FileWriter(out.path()), wells()));
        ASSERT_TRUE(back) << back.error().full();
        const auto read = tev_testing::run("/usr/bin/python3", {script_path.string(), (out.path() / c.dataset).string()});
        ASSERT_TRUE(read.status.success()) << read.stderr_text;
        // The expected texts end with their last row and no line break, so trailing line breaks
        // are taken off the output before the comparison.
        std::string text = read.stdout_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        EXPECT_EQ(text, c.read);
    }
}

// Columns named like a GeoPackage layer's own columns, or not at all: each
// a field of its own (GDAL refuses a field `fid` of another type than the
// feature id's), its values beside it.
TEST(PointCloudWriters, FieldNamesMeetNeitherTheLayersOwnNorEachOther) {
    // The names clash in different ways. A GeoPackage layer already has the columns fid and geom,
    // and SQLite compares column names without regard to case, so GEOM meets geom as well. The
    // third column has no name. All six values differ, so a value under the wrong field would
    // show.
    tev_geometry::PropertyList properties;
    properties.push_back(column<PropertyType::Float64>("fid", {0.5, 1.5}));
    properties.push_back(column<PropertyType::Float64>("GEOM", {2.5, 3.5}));
    properties.push_back(column<PropertyType::Float64>("", {4.5, 5.5}));
    const auto cloud = tev_testing::geometry::point_set("names", {{1, 2, 3}, {4, 5, 6}}, std::move(properties));
    // In the GeoPackage the clashing names get the suffix _2 and keep their own case. The
    // Shapefile has no such columns, so fid and GEOM stay as they are. The nameless column is
    // named after its place counted from one, column_3, in both.
    const std::vector<std::pair<gb::CloudTarget, std::string>> cases{
        {gb::CloudTarget::GeoPackage,
         "layer names POINTZ 0 2 ['fid_2', 'GEOM_2', 'column_3']\nfeature POINT Z (1 2 3) [0.5, 2.5, 4.5]\n"
         "feature POINT Z (4 5 6) [1.5, 3.5, 5.5]\n"},
        {gb::CloudTarget::Shapefile, "layer names POINTZ none 2 ['fid', 'GEOM', 'column_3']\n"
                                     "feature POINTZ (1 2 3) [0.5, 2.5, 4.5]\nfeature POINTZ (4 5 6) [1.5, 3.5, 5.5]\n"},
    };
    for (const auto& [target, peer] : cases) {
        TempDir dir;
        auto writer = gb::boxed_point_cloud_writer(target, std::nullopt);
        auto back = run(writer.write_boxed(FileWriter(dir.path()), cloud));
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(gis_check::read_back(dir / (target == gb::CloudTarget::Shapefile ? "names.shp" : "names.gpkg")), peer);
    }
}

// A point set without columns is one multi-point feature of every point.
// Its files are those GDAL's own Python bindings write for the same
// multi-point (the .shp and .shx byte for byte), and pyshp and the
// GeoPackage peer read every point back: sets of one, two (the driver's
// own route) and many points, the box's corners not among the first.
TEST(PointCloudWriters, PointSetWithoutColumnsIsOneMultiPoint) {
    // In the set of five no side of the box comes from the first point: x runs from -4 to 10, y
    // from -20 to 7 and z from -7 to 30.25, and the lowest z and highest y are those of the last
    // point. A box taken from the first point or from a part of the set would be wrong.
    const std::vector<std::vector<Point>> sets = {
        {{1, 2, 3}},
        {{1, 2, 3}, {-4, 5.5, -6}},
        {{3, 2, 1}, {-4, 5.5, -6}, {10, -20, 30.25}, {0.5, 0.5, 0.5}, {7, 7, -7}},
    };
    // Writes the multi-point into a Shapefile and a GeoPackage in argv[1]
    // ("write"), or prints how GDAL reads a GeoPackage back ("read").
    const char* script = R"(
import sys
from osgeo import ogr
ogr.UseExceptions()
if sys.argv[1] == 'read':
    ds = ogr.Open(sys.argv[2])
    layer = ds.GetLayer(0)
    print(layer.GetName(), ogr.GeometryTypeToName(layer.GetGeomType()), layer.GetFeatureCount(), layer.GetExtent())
    for f in layer:
        print(f.GetFID(), f.GetGeometryRef().ExportToIsoWkt())
    index = ds.ExecuteSQL('SELECT minx, maxx, miny, maxy FROM rtree_pts_geom')
    row = index.GetNextFeature()
    print([row.GetField(i) for i in range(4)])
    ds.ReleaseResultSet(index)
    sys.exit(0)
pts = [tuple(map(float, p.split(','))) for p in sys.argv[3:]]
for driver, name in (('ESRI Shapefile', sys.argv[2]), ('GPKG', sys.argv[2] + '/pts.gpkg')):
    ds = ogr.GetDriverByName(driver).CreateDataSource(name)
    layer = ds.CreateLayer('pts', None, ogr.wkbMultiPoint25D, ['ENCODING=UTF-8'] if driver != 'GPKG' else [])
    g = ogr.Geometry(ogr.wkbMultiPoint25D)
    for x, y, z in pts:
        p = ogr.Geometry(ogr.wkbPoint25D)
        p.AddPoint(x, y, z)
        g.AddGeometryDirectly(p)
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetGeometry(g)
    layer.CreateFeature(f)
    ds = None
)";
    // Spells a number as the peers print it: a whole value without a decimal point, such as -20,
    // and others in the shortest form, such as 30.25. The cast to long long limits it to values in
    // that range, which the small coordinates here keep to.
    auto num = [](double v) {
        return v == std::trunc(v) ? fmt::format("{}", static_cast<long long>(v)) : fmt::format("{}", v);
    };
    for (const auto& points : sets) {
        SCOPED_TRACE(points.size());
        std::string coordinates;  // pyshp's "x y z,x y z"
        std::string members;      // the GeoPackage peer's "(x y z),(x y z)"
        std::vector<std::string> args = {"-c", script, "write"};
        for (const auto& p : points) {
            coordinates += fmt::format("{}{} {} {}", coordinates.empty() ? "" : ",", num(p.x), num(p.y), num(p.z));
            members += fmt::format("{}({} {} {})", members.empty() ? "" : ",", num(p.x), num(p.y), num(p.z));
            // These arguments reach the script as x,y,z triples, which it splits at the commas and
            // parses as floats, so their spelling need not match that of the peers.
            args.push_back(fmt::format("{},{},{}", p.x, p.y, p.z));
        }
        TempDir peer;
        // The directory goes in behind "-c", the script and "write". Python counts its own
        // arguments from "-c" as sys.argv[0], so "write" is argv[1], the directory argv[2] and the
        // points argv[3] onwards.
        args.insert(args.begin() + 3, peer.path().string());
        const auto made = tev_testing::run(tev_testing::system_python().string(), args);
        ASSERT_TRUE(made.status.success()) << made.stderr_text;
        // The reference files are made once per set, and both targets are then compared with them.
        for (auto target : {gb::CloudTarget::Shapefile, gb::CloudTarget::GeoPackage}) {
            TempDir dir;
            auto back = run(gb::boxed_point_cloud_writer(target, std::nullopt)
                                .write_boxed(FileWriter(dir.path()), tev_testing::geometry::point_set("pts", points)));
            ASSERT_TRUE(back) << back.error().full();
            const bool shapefile = target == gb::CloudTarget::Shapefile;
            const std::string text = gis_check::read_back(dir / (shapefile ? "pts.shp" : "pts.gpkg"));
            // The peers write the same geometry differently: pyshp gives one list of coordinates,
            // the GeoPackage peer a pair of brackets for each point. The Shapefile also shows a
            // field FID with the value 0, as its table cannot be without fields, while the
            // GeoPackage layer has none.
            EXPECT_EQ(text, shapefile ? "layer pts MULTIPOINTZ none 1 ['FID']\nfeature MULTIPOINTZ (" + coordinates + ") [0]\n"
                                      : "layer pts MULTIPOINTZ 0 1 []\nfeature MULTIPOINT Z (" + members + ") []\n");
            if (!shapefile) {
                // GDAL reads it back as it reads its own: geometry, count and
                // the extent its index gives.
                auto gdal_read = [&](const fs::path& gpkg) {
                    // Runs the script's "read" branch and returns what it printed. The check is an
                    // EXPECT because a fatal ASSERT returns without a value and so cannot stand in
                    // a lambda that returns a string.
                    auto r = tev_testing::run(tev_testing::system_python().string(), {"-c", script, "read", gpkg.string()});
                    EXPECT_TRUE(r.status.success()) << r.stderr_text;
                    return r.stdout_text;
                };
                // The comparison is of what GDAL reports and not of bytes: layer name, type,
                // count, extent, each feature's id and WKT, and the box in the spatial index. The
                // index row is queried on its own, so a layer that is right with a stale index
                // still fails.
                EXPECT_EQ(gdal_read(dir / "pts.gpkg"), gdal_read(peer / "pts.gpkg"));
            } else {
                // Geometry and index are compared byte by byte. The table is not among them; its
                // one field and value are already held by the peer's text above.
                for (const char* extension : {".shp", ".shx"}) {
                    EXPECT_EQ(tev_testing::read_file(dir / (std::string("pts") + extension)),
                              tev_testing::read_file(peer / (std::string("pts") + extension)))
                        << extension;
                }
            }
        }
    }
}

// The general writers write a point set as one multi-point feature with its
// attributes as fields: sets of one, two and more points (the large ones
// as a stand-in through the driver, written whole once the archive is
// closed), several in one layer with a line between them, read back by
// pyshp and the GeoPackage peer: every point of every feature, in order,
// and the feature's name beside it. In the GeoPackage, every field's value
// too: one whose name holds a comma and parentheses, and one added
// once the layer holds features (fields the writing of the stand-ins
// reorders behind the geometry column).
TEST(GisWriters, PointSetsInAnArchiveKeepEveryPoint) {
    // The largest set comes first and the others follow with one, two and three points, so one
    // layer gets features of different sizes in turn.
    const std::vector<std::vector<Point>> sets = {
        {{3, 2, 1}, {-4, 5.5, -6}, {10, -20, 30.25}, {0.5, 0.5, 0.5}, {7, 7, -7}},
        {{1, 2, 3}},
        {{1, 2, 3}, {-4, 5.5, -6}},
        {{9, 8, 7}, {6, 5, 4}, {3, 2, 1.5}},
    };
    auto num = [](double v) {
        return v == std::trunc(v) ? fmt::format("{}", static_cast<long long>(v)) : fmt::format("{}", v);
    };
    // Builds five geometries anew on each call, because each format moves them into its writer.
    // Their order is the set of five, the single point, the line, the pair and the set of three.
    auto geometries = [&] {
        std::vector<BufferedGeometry> out;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            out.push_back(tev_testing::geometry::point_set("pts", sets[i]));
            if (i == 0) {
                // The first geometry brings this field, so the layer has it from its first feature
                // on. The comma and the parentheses in the name would mislead code that takes a
                // table definition apart at those characters.
                out.back().metadata().attributes.emplace_back(ObjectAttributeKey::custom("r (a, b)"),
                                                              ObjectAttributeValue(std::string("Ton")));
            }
            if (i == 3) {
                // This attribute first appears with the last set, so the field has to be added to
                // a layer that already holds three features. Their rows must then read None for
                // it.
                out.back().metadata().attributes.emplace_back(ObjectAttributeKey::custom("late"),
                                                              ObjectAttributeValue(std::int64_t{3}));
            }
            if (i == 1) {
                tev_geometry::CommonData meta;
                meta.name = "pts";
                // The line carries the same name as the point sets and comes between the second
                // and the third of them, so the archive has to go back to the point layer after
                // writing something of another kind.
                out.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
                    std::move(meta), {{0, 0, 0}, {1, 1, 1}}, {tev_geometry::LineSegment{{0, 1}}})));
            }
        }
        return out;
    };
    namespace mw = tev_writers::multigeometry_writer;
    for (const bool shapefile : {true, false}) {
        SCOPED_TRACE(shapefile ? "Shapefile" : "GeoPackage");
        TempDir dir;
        FileWriter files(dir.path());
        fs::path written;
        if (shapefile) {
            mw::ShpSettings config;
            config.archive = mw::ArchiveNamed{"pts"};
            // Each geometry is moved into the archive in turn, and the archive call that takes the
            // settings over comes last. The file is read only after that call.
            for (auto& g : geometries()) ASSERT_TRUE(mw::write_shp_geometry(config, files, std::move(g)));
            ASSERT_TRUE(mw::write_shp_archive(std::move(config), files));
            written = dir / "pts.shp";
        } else {
            mw::GpkgSettings config;
            // The target has to be set before the first geometry: write_gpkg_geometry gets only
            // the settings and no FileWriter, so the settings must already know where to write.
            ASSERT_TRUE(mw::gpkg_target(config, files, "pts"));
            for (auto& g : geometries()) ASSERT_TRUE(mw::write_gpkg_geometry(config, std::move(g)));
            ASSERT_TRUE(mw::write_gpkg_archive(std::move(config), files));
            written = dir / "pts.gpkg";
        }
        const std::string text = gis_check::read_back(written);
        if (!shapefile) {
            // The fields stand in the order in which they came up: the name, the first set's
            // attribute, then the late one. The values below rely on this order.
            EXPECT_NE(text.find("['name', 'r (a, b)', 'late']\n"), std::string::npos) << text;
        }
        // The end of each feature's row, one entry per set: 'Ton' only in the first, 3 only in the
        // fourth, None elsewhere. The single point and the pair have neither attribute.
        const std::vector<std::string> values = {"'Ton', None]", "None, None]", "None, None]", "None, 3]"};
        // Each search starts where the last match ended. A feature that is present but out of
        // order is therefore not found, and the line's own text may stand anywhere between.
        std::size_t at = 0;
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const auto& points = sets[k];
            std::string coordinates;
            for (const auto& p : points) {
                coordinates += shapefile ? fmt::format("{}{} {} {}", coordinates.empty() ? "" : ",", num(p.x), num(p.y),
                                                       num(p.z))
                                         : fmt::format("{}({} {} {})", coordinates.empty() ? "" : ",", num(p.x),
                                                       num(p.y), num(p.z));
            }
            // For the GeoPackage the text runs to the end of the row, so every field's value is
            // compared. For the Shapefile it stops after the name, so its further fields are left
            // open here.
            const std::string feature = (shapefile ? "feature MULTIPOINTZ (" : "feature MULTIPOINT Z (") + coordinates +
                                        ") ['pts'" + (shapefile ? std::string() : ", " + values[k] + "\n");
            const auto found = text.find(feature, at);
            ASSERT_NE(found, std::string::npos) << feature << "\n" << text;
            at = found + feature.size();
        }
    }
}

// Every refused or failed export leaves the output directory as it was.
TEST(GisWriters, FailuresLeaveNoFile) {
    // Wraps one column into a cloud of three points, which is why the columns passed in below have
    // three values.
    auto with = [](tev_geometry::Property p) {
        tev_geometry::PropertyList list;
        list.push_back(std::move(p));
        return tev_testing::geometry::point_set("p", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, std::move(list));
    };
    // A column whose values are lists. The writer refuses it for its type: the expected message
    // names the column and the type. Both targets use the property, so it is passed on without a
    // move.
    auto vector_property = tev_geometry::RawProperty::new_vec_f32("trace");
    ASSERT_TRUE(vector_property.push_value(tev_geometry::PropertyValue::of<PropertyType::VecFloat32>(std::vector<float>{1})));
    struct Case {
        const char* what;
        tev_writers::BoxedWriter<BufferedGeometry> writer;
        BufferedGeometry geometry;
        std::string message;
    };
    const auto shp = gb::CloudTarget::Shapefile;
    const auto gpkg = gb::CloudTarget::GeoPackage;
    std::vector<Case> cases;
    // These two refusals do not depend on the format, so both targets must give the same message.
    for (auto target : {shp, gpkg}) {
        cases.push_back({"tin", gb::boxed_point_cloud_writer(target, std::nullopt),
                         tev_testing::geometry::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}),
                         "Pointcloud writers only accept pointsets (a Tin given)."});
        cases.push_back({"vector property", gb::boxed_point_cloud_writer(target, std::nullopt),
                         with(tev_geometry::Property::vertex(vector_property)),
                         "Point cloud writer: column trace holds List of Float (32-bit) values, which it cannot write"});
    }
    // The value that does not fit is the third, and the message counts features from zero, hence
    // feature 2. By then two features have been accepted, so this case asks for the removal of
    // files already begun, where the ones above are refused for their kind or type.
    cases.push_back({"a number no DBF field holds, mid-write", gb::boxed_point_cloud_writer(shp, std::nullopt),
                     with(column<PropertyType::Float64>("v", {1.0, 2.0, 1e300})),
                     "The value 1e+300 of field 'v' of feature 2 does not fit a Shapefile number field"});
    // The code is not one that the EPSG registry resolves. No message is given, so the loop below
    // only asks that the export fails and leaves nothing.
    cases.push_back({"unknown SRS", gb::boxed_point_cloud_writer(gpkg, tev_geometry::transformator::srs::SrsDescription{
                                                                           "nowhere", "EPSG", "999999", std::nullopt,
                                                                           std::nullopt}),
                     with(column<PropertyType::Float64>("v", {1.0, 2.0, 3.0})), ""});
    cases.push_back({"grid in an archive", tev_writers::shp_multigeometry_writer<BufferedGeometry>({}),
                     tev_testing::geometry::leaf<GeometryKind::Voxet>("v"),
                     "Unsupported geometry type Voxet, only points, multilines & tins can be written by this writer"});
    // The point set stands before the grid, so a writer that took the parts in order would have
    // written one before it met the part it must refuse.
    std::vector<BufferedGeometry> grid_part;
    grid_part.push_back(tev_testing::geometry::point_set("p", {{0, 0, 0}}));
    grid_part.push_back(tev_testing::geometry::leaf<GeometryKind::SGrid>("g"));
    cases.push_back({"grid in a collection", gb::boxed_shp_collection_writer(std::nullopt),
                     tev_testing::geometry::collection("c", std::move(grid_part)),
                     "Unsupported geometry type SGrid, only points, multilines & tins can be written by this writer"});
    cases.push_back({"no collection", gb::boxed_shp_collection_writer(std::nullopt), with(column<PropertyType::Float64>("v", {1.0, 2.0, 3.0})),
                     "Only a collection of parts can be written as a Shapefile collection (a PointSet given)"});
    for (auto& c : cases) {
        TempDir dir;
        // The file was there before the export. The comparison at the end thus checks both sides:
        // nothing new is left, and the clearing up does not take a file that is not the writer's
        // own.
        dir.write_file("keep.txt", "x");
        auto back = run(c.writer.write_boxed(FileWriter(dir.path()), std::move(c.geometry)));
        ASSERT_FALSE(back) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(back.error().message(), c.message) << c.what;
        }
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"keep.txt"}) << c.what;
    }
}

// A multi-polygon with holes, read by our readers, written, read again:
// the same rings, in both formats.
TEST(GisRoundTrip, PolygonsWithHolesKeepTheirRings) {
    TempDir dir;
    // Three closed rings, each repeating its first point at the end: a square of side 10, a
    // smaller square inside it that runs the other way round, and a triangle apart from both.
    // Together they are two polygons, the first with a hole. The heights differ so that a lost z
    // would show.
    const std::vector<std::vector<Point>> rings = {
        {{0, 0, 1}, {10, 0, 1}, {10, 10, 2}, {0, 10, 2}, {0, 0, 1}},
        {{2, 2, 0}, {2, 4, 0}, {4, 4, 0}, {4, 2, 0}, {2, 2, 0}},
        {{20, 0, 5}, {25, 0, 5}, {25, 5, 5}, {20, 0, 5}},
    };
    std::vector<Point> points;
    std::vector<tev_geometry::LineSegment> segments;
    for (const auto& ring : rings) {
        // The index of the ring's first point in the common list. A ring of n points gives n - 1
        // segments and none joins it to the next: the first ring has points 0 to 4 and segments
        // 0-1 to 3-4, the second starts at 5 with 5-6, the third at 10 with 10-11.
        const std::uint64_t first = points.size();
        points.insert(points.end(), ring.begin(), ring.end());
        for (std::uint64_t i = 1; i < ring.size(); ++i) segments.push_back({{first + i - 1, first + i}});
    }
    auto mesh = tev_geometry::LineMesh::from_parts(tev_testing::geometry::meta("field"), points, segments);
    // The mesh itself knows only points and segments. This attribute says that its closed lines
    // are the rings of polygons and not plain lines.
    mesh.metadata.attributes.emplace_back(ObjectAttributeKey(ObjectAttributeKey::Kind::ShapeType),
                                          ObjectAttributeValue(std::string("polygon")));
    // Brings a line mesh into a form that can be compared with ==, since a format or reader may
    // start a ring at another point, turn it round or list the rings in another order. Equal rings
    // fall together in the set, so the count of the wanted rings is checked further down.
    auto ring_set = [](const BufferedGeometry& g) {
        // Each ring as its points from the lowest one on, in either turn.
        std::set<std::vector<std::vector<double>>> out;
        const auto* lines = g.get_if<GeometryKind::MultiLine>();
        EXPECT_NE(lines, nullptr);
        if (lines == nullptr) return out;
        std::vector<std::vector<double>> ring;
        // The largest value stands for no previous segment. No vertex index here equals it, so the
        // first segment always opens a ring.
        std::uint64_t previous = ~std::uint64_t{0};
        const auto& ps = lines->points.get();
        auto flush = [&] {
            // The first segment calls this with nothing collected, and pop_back on an empty vector
            // is undefined.
            if (ring.empty()) return;
            ring.pop_back();  // the closing point
            auto lowest = std::min_element(ring.begin(), ring.end());
            std::rotate(ring.begin(), lowest, ring.end());
            // The lowest point stays in front, and the smaller of its two neighbours is put
            // second. The inner square read as (2,2), (4,2), (4,4), (2,4) has (4,2) greater than
            // (2,4), so the rest is reversed to (2,4), (4,4), (4,2), the same as when it is read
            // the other way round.
            if (ring.size() > 2 && ring[1] > ring.back()) std::reverse(ring.begin() + 1, ring.end());
            out.insert(ring);
            ring.clear();
        };
        for (const auto& s : lines->primitives.get()) {
            // A segment that does not start at the vertex where the last one ended begins a new
            // ring. This goes by vertex index and not by coordinates, so a ring's segments must
            // follow each other and share their vertices.
            if (s.vertices[0] != previous) {
                flush();
                const auto& a = ps[s.vertices[0]];
                ring.push_back({a.x, a.y, a.z});
            }
            const auto& b = ps[s.vertices[1]];
            ring.push_back({b.x, b.y, b.z});
            previous = s.vertices[1];
        }
        // No further segment follows the last ring, so it has to be taken in here.
        flush();
        return out;
    };
    const auto want = ring_set(BufferedGeometry::make<GeometryKind::MultiLine>(mesh));
    // Makes sure that the yardstick is sound: had two rings fallen together or run into one, the
    // comparisons below would hold for less than three rings.
    ASSERT_EQ(want.size(), 3U);
    struct Case {
        const char* what;
        tev_writers::BoxedWriter<BufferedGeometry> writer;
        std::string file;
        std::unique_ptr<tev_parsers::Parser<tev_parsers::MemorySink>> reader;
    };
    // The cases are added one by one because each owns its reader through a unique_ptr, and a
    // vector cannot be filled with move-only elements from a braced list.
    std::vector<Case> cases;
    cases.push_back({"shp", tev_writers::shp_multigeometry_writer<BufferedGeometry>({}), "field.shp",
                     std::make_unique<pr::ShapefileParser>(pr::FeatureReaderSettings{})});
    cases.push_back({"gpkg", tev_writers::gpkg_multigeometry_writer<BufferedGeometry>({}), "field.gpkg",
                     std::make_unique<pr::GeoPackageParser>(pr::FeatureReaderSettings{})});
    for (auto& c : cases) {
        BufferedGeometry geometry = BufferedGeometry::make<GeometryKind::MultiLine>(mesh);
        // The first round writes the mesh built above, the second what the first round read. The
        // reader's result must therefore be something the writer accepts, and a change of the
        // rings in either step shows against the same wanted set.
        for (int round = 0; round < 2; ++round) {
            TempDir out;
            auto back = run(c.writer.write_boxed(FileWriter(out.path()), geometry));
            ASSERT_TRUE(back) << c.what << ": " << back.error().full();
            const auto peer = gis_check::read_back(out / c.file);
            // The set of rings says nothing about which ring is a hole in which, so the peer is
            // asked whether it sees a valid geometry.
            EXPECT_NE(peer.find("valid=True"), std::string::npos) << peer;
            auto read = run(c.reader->parse(out.path(), c.file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(read) << c.what << ": " << read.error().full();
            ASSERT_EQ(read->parts.size(), 1U) << c.what;
            EXPECT_EQ(ring_set(read->parts[0]), want) << c.what << " round " << round;
            geometry = read->parts[0];
            // The file takes its name from the geometry, and the next round looks for the same
            // file name, so the name is set again whatever the reader called the part.
            geometry.metadata().name = "field";
        }
    }
}

// Our GeoPackage of a TIN is read back by our reader as the same TIN:
// its points (those the triangles use, in the order they first use them)
// and its triangles, twice round.
TEST(GisRoundTrip, GeoPackageTinReadsBackAsTheTin) {
    const std::vector<Point> points{{0, 0, 1}, {10, 0, 2}, {0, 10, 3}, {10, 10, 4.5}, {20, 5, -1}};
    // The triangles first use the points in the order 0, 1, 2, then 3, then 4, which is the order
    // of the list, and they use all of them. Only so can the points and the triangle indices be
    // compared as they stand; an unused point or another order would come back renumbered.
    const std::vector<tev_geometry::Triangle> triangles{{{0, 1, 2}}, {{1, 3, 2}}, {{1, 4, 3}}};
    BufferedGeometry geometry = tev_testing::geometry::tin("surface", points, triangles);
    auto writer = tev_writers::gpkg_multigeometry_writer<BufferedGeometry>({});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TempDir out;
        auto back = run(writer.write_boxed(FileWriter(out.path()), geometry));
        ASSERT_TRUE(back) << back.error().full();
        // The files are closed, and the closing checked for errors, before the reader opens them.
        ASSERT_TRUE(back->close_files());
        pr::GeoPackageParser reader({});
        auto read = run(reader.parse(out.path(), "surface.gpkg", tev_parsers::MemorySink{}));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1U);
        const auto* tin = read->parts[0].get_if<GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr);
        EXPECT_EQ(tin->points.get(), points);
        EXPECT_EQ(tin->primitives.get(), triangles);
        geometry = read->parts[0];
        geometry.metadata().name = "surface";
    }
}

// Our point clouds are listed and read back by our point-cloud reader as
// written: without columns (one multi-point of every point, the many-point
// form through its own patch of the file) and with a column, in both
// targets.
TEST(GisRoundTrip, PointCloudsReadBackAsWritten) {
    const std::vector<Point> points{{1, 2, 3}, {4, 5, 6.5}, {-7, 8, 9}, {10, -11, 0}};
    // The second point has no depth, so a null between values has to stay with its own point.
    const std::vector<std::optional<double>> depth{0.5, std::nullopt, 2.5, -1};
    struct Case {
        const char* what;
        gb::CloudTarget target;
        const char* file;
        bool columns;
    };
    const Case cases[] = {
        {"shapefile, no columns", gb::CloudTarget::Shapefile, "cloud.shp", false},
        {"geopackage, no columns", gb::CloudTarget::GeoPackage, "cloud.gpkg", false},
        {"shapefile, a column", gb::CloudTarget::Shapefile, "cloud.shp", true},
        {"geopackage, a column", gb::CloudTarget::GeoPackage, "cloud.gpkg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        tev_geometry::PropertyList columns;
        // Without a column the list stays empty, and the writer then makes one multi-point feature
        // instead of a feature per point.
        if (c.columns) columns.push_back(column<PropertyType::Float64>("depth", depth));
        auto back = run(gb::boxed_point_cloud_writer(c.target, std::nullopt)
                            .write_boxed(FileWriter(out.path()), tev_testing::geometry::point_set("cloud", points, columns)));
        ASSERT_TRUE(back) << back.error().full();
        ASSERT_TRUE(back->close_files());
        // Lists the clouds in the file first. The name it gives is used as the reader's model name
        // below, so the listing and the reader have to agree on it.
        auto listed = pr::point_cloud_headers(out.path(), c.file, {.feature_type = tev_parsers::ReaderGeometryKind::PointSet});
        ASSERT_TRUE(listed) << listed.error().full();
        ASSERT_EQ(listed->size(), 1U);
        pr::MergeShapefileParser reader({.model_name = listed->front().name, .requests = {}});
        auto read = run(reader.parse(out.path(), c.file, tev_parsers::MemorySink{}));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1U);
        const auto* ps = read->parts[0].get_if<GeometryKind::PointSet>();
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->points, points);
        // The columns are gathered by name, which makes the comparison independent of their order
        // and also shows a column that nobody wrote.
        std::map<std::string, std::vector<std::optional<double>>> got;
        for (const auto& p : ps->metadata.properties) got[p.name()] = tev_testing::geometry::column_values(p);
        // A GeoPackage without columns leaves this map empty. In the Shapefile the one record's
        // FID, 0, is repeated for each of the four points, since a column has one value per point.
        std::map<std::string, std::vector<std::optional<double>>> want;
        if (c.columns) {
            want["depth"] = depth;
        } else if (c.target == gb::CloudTarget::Shapefile) {
            // A dBASE table needs a field: GDAL gives a table without one
            // the record number, here of the one record.
            want["FID"] = std::vector<std::optional<double>>(points.size(), 0.0);
        }
        EXPECT_EQ(got, want);
    }
}

// A collection as one Shapefile layer set per kind, with the fields of the
// union of the attributes; a part's missing attribute is null.
TEST(ShapefileCollection, LayersPerKindWithTheUnionOfFields) {
    TempDir dir;
    auto a = tev_testing::geometry::point_set("a", {{1, 1, 1}});
    a.metadata().attributes.emplace_back(ObjectAttributeKey::custom("depth"), ObjectAttributeValue(12.5));
    auto b = tev_testing::geometry::point_set("b", {{2, 2, 2}, {3, 3, 3}});
    b.metadata().attributes.emplace_back(ObjectAttributeKey::custom("rock"), ObjectAttributeValue(std::string("Ton")));
    auto l = tev_testing::geometry::lines("l", {{0, 0, 0}, {1, 0, 0}}, {tev_geometry::LineSegment{{0, 1}}});
    // The line stands between the two point sets, so the parts have to be sorted by kind. Within
    // the point layer a still comes before b.
    std::vector<BufferedGeometry> parts;
    parts.push_back(std::move(a));
    parts.push_back(std::move(l));
    parts.push_back(std::move(b));
    auto c = tev_testing::geometry::collection("sec", std::move(parts));
    // The attribute belongs to the collection and to none of the parts. Its field comes first in
    // both layers, but the parts' rows hold None for it.
    c.metadata().attributes.emplace_back(ObjectAttributeKey::custom("survey"), ObjectAttributeValue(std::int64_t{7}));
    auto back = run(gb::boxed_shp_collection_writer(std::nullopt).write_boxed(FileWriter(dir.path()), std::move(c)));
    ASSERT_TRUE(back) << back.error().full();
    // The stem is the collection's name with the kind behind it. There are only two kinds among
    // the three parts, so there are two sets of four files.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"sec_multiline.cpg", "sec_multiline.dbf", "sec_multiline.shp",
                                                           "sec_multiline.shx", "sec_points.cpg", "sec_points.dbf",
                                                           "sec_points.shp", "sec_points.shx"}));
    // Given the directory, the check reads both layers. Each has all three fields, the line layer
    // too, though the line has no attribute of its own. A missing number reads as None and a
    // missing text as ''.
    EXPECT_EQ(gis_check::read_back(dir.path()),
              "layer sec_multiline POLYLINEZ none 1 ['survey', 'depth', 'rock']\n"
              "feature POLYLINEZ (0 0 0,1 0 0) [None, None, '']\n"
              "layer sec_points MULTIPOINTZ none 2 ['survey', 'depth', 'rock']\n"
              "feature MULTIPOINTZ (1 1 1) [None, 12.5, '']\n"
              "feature MULTIPOINTZ (2 2 2,3 3 3) [None, None, 'Ton']\n");
}

// Names GeoPackage or SQLite keep for themselves (gpkg…, sqlite_…, rtree_…,
// in any case) get the writer's prefix: the file stays whole, GDAL reads
// every layer, and our reader and a reopened archive know the layers by the
// names they were written under.
TEST(GisLayers, ReservedNamesArePrefixedAndReadBackUnderTheirNames) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = gb::create_dataset(files, "reserved", gb::geopackage_spec());
    ASSERT_TRUE(out) << out.error().message();
    // Besides the reserved names, in lower and in upper case, there are three that test the rule's
    // edges: pts needs no prefix, tev_gpkg-a already looks like a prefixed name and so gets a
    // second prefix, and tev_plain stays because what follows its prefix is not reserved.
    const std::vector<std::string> names{"pts",          "gpkg-lines-S", "GPKG_contents", "sqlite_x", "rtree_pts_geom",
                                         "tev_gpkg-a",   "tev_plain"};
    // One table goes through all the writes into this dataset, so that each write knows the layers
    // made before it.
    gb::LayerTable layers;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto written = gb::write_multigeometry(
            tev_testing::geometry::point_set(names[i], {{static_cast<double>(i), 1, 2}}), names[i], out->dataset, layers, {});
        ASSERT_TRUE(written) << names[i] << ": " << written.error().full();
    }
    // The path is kept before the dataset is closed, as the file is opened again by it. The guard
    // is disarmed only after the close has succeeded.
    const fs::path path = out->guard.path();
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();

    // A second write into the reopened archive finds its layer.
    {
        auto reopened = gb::open_for_update(path, "GPKG");
        ASSERT_TRUE(reopened) << reopened.error().full();
        // The table is built anew from the file, so it knows the layer only by what the file
        // stores. The write below asks for gpkg-lines-S and must find the layer kept as
        // tev_gpkg-lines-S. If it did not, the list further down would not show two features in
        // that one layer.
        auto table = gb::LayerTable::scan(*reopened);
        ASSERT_TRUE(table);
        ASSERT_TRUE(gb::write_multigeometry(tev_testing::geometry::point_set("gpkg-lines-S", {{9, 9, 9}}), "gpkg-lines-S",
                                            *reopened, *table, {}));
        ASSERT_TRUE(reopened->close());
    }
    // SQLite checks the file by itself first, then GDAL opens it and prints each layer with the
    // name field of its features. The layer names carry the prefix, while the field keeps the name
    // as it was given.
    const char* peer = R"(
import sqlite3, sys
from osgeo import ogr
db = sqlite3.connect(sys.argv[1])
print(db.execute("PRAGMA integrity_check").fetchone()[0])
db.close()
ds = ogr.Open(sys.argv[1])
for i in range(ds.GetLayerCount()):
    layer = ds.GetLayer(i)
    print(layer.GetName(), [f.GetField("name") for f in layer])
)";
    auto seen = tev_testing::run(tev_testing::system_python().string(), {"-c", peer, path.string()});
    ASSERT_TRUE(seen.status.success()) << seen.stderr_text;
    EXPECT_EQ(seen.stdout_text,
              "ok\n"
              "pts ['pts']\n"
              "tev_gpkg-lines-S ['gpkg-lines-S', 'gpkg-lines-S']\n"
              "tev_GPKG_contents ['GPKG_contents']\n"
              "tev_sqlite_x ['sqlite_x']\n"
              "tev_rtree_pts_geom ['rtree_pts_geom']\n"
              "tev_tev_gpkg-a ['tev_gpkg-a']\n"
              "tev_plain ['tev_plain']");

    // Our reader names the feature after the layer it was written as.
    TempDir one;
    FileWriter one_files(one.path());
    // The file is called alone and its only layer gpkg-points-L, so the name the reader returns
    // cannot have come from the file name.
    auto alone = gb::create_dataset(one_files, "alone", gb::geopackage_spec());
    ASSERT_TRUE(alone);
    gb::LayerTable alone_layers;
    ASSERT_TRUE(gb::write_multigeometry(tev_testing::geometry::point_set("gpkg-points-L", {{1, 2, 3}}), "gpkg-points-L",
                                        alone->dataset, alone_layers, {}));
    const fs::path alone_path = alone->guard.path();
    ASSERT_TRUE(alone->dataset.close());
    alone->guard.disarm();
    pr::GeoPackageParser reader({});
    auto got = run(reader.parse(alone_path.parent_path(), alone_path.filename().string(), tev_parsers::MemorySink{}));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->metadata.name, "gpkg-points-L");
    // A name that carries the prefix itself comes back as it was.
    for (const std::string name : {"tev_gpkg-a", "tev_tev_rtree_x", "tev_plain"}) {
        TempDir own;
        FileWriter own_files(own.path());
        auto made = gb::create_dataset(own_files, "own", gb::geopackage_spec());
        ASSERT_TRUE(made);
        gb::LayerTable own_layers;
        ASSERT_TRUE(gb::write_multigeometry(tev_testing::geometry::point_set(name, {{1, 2, 3}}), name, made->dataset,
                                            own_layers, {}));
        const fs::path own_path = made->guard.path();
        ASSERT_TRUE(made->dataset.close());
        made->guard.disarm();
        auto back = run(reader.parse(own_path.parent_path(), own_path.filename().string(), tev_parsers::MemorySink{}));
        ASSERT_TRUE(back) << back.error().full();
        // Exactly the added prefix has to go: tev_gpkg-a is stored as tev_tev_gpkg-a and loses
        // one, while tev_plain is stored unchanged and must not come back as plain.
        EXPECT_EQ(back->metadata.name, name);
    }

    // The point cloud of a reserved name: GDAL reads the file whole, and so
    // does our merged reader.
    TempDir cloud;
    auto cloud_writer = gb::boxed_point_cloud_writer(gb::CloudTarget::GeoPackage, std::nullopt);
    auto written = run(cloud_writer.write_boxed(FileWriter(cloud.path()), wells("gpkg-points-S")));
    ASSERT_TRUE(written) << written.error().full();
    // The file keeps the reserved name; only the layer inside it gets the prefix, as the list from
    // GDAL below shows.
    ASSERT_EQ(files_in(cloud.path()), (std::set<std::string>{"gpkg-points-S.gpkg"}));
    const char* count = R"(
import sqlite3, sys
from osgeo import ogr
db = sqlite3.connect(sys.argv[1])
print(db.execute("PRAGMA integrity_check").fetchone()[0])
db.close()
ds = ogr.Open(sys.argv[1])
print(*[(ds.GetLayer(i).GetName(), ds.GetLayer(i).GetFeatureCount()) for i in range(ds.GetLayerCount())])
)";
    auto listed = tev_testing::run(tev_testing::system_python().string(),
                                   {"-c", count, (cloud / "gpkg-points-S.gpkg").string()});
    ASSERT_TRUE(listed.status.success()) << listed.stderr_text;
    // Three features, because this cloud has columns and is written with one feature per point.
    EXPECT_EQ(listed.stdout_text, "ok\n('tev_gpkg-points-S', 3)");
    // The model is asked for under the name it was written with and not under the prefixed layer
    // name, so the reader has to match the two.
    pr::MergeShapefileParser points({.model_name = "gpkg-points-S", .requests = {}});
    auto cloud_back = run(points.parse(cloud.path(), "gpkg-points-S.gpkg", tev_parsers::MemorySink{}));
    ASSERT_TRUE(cloud_back) << cloud_back.error().full();
    EXPECT_EQ(cloud_back->parts.at(0).get_if<GeometryKind::PointSet>()->points.size(), 3U);
}

} // namespace
