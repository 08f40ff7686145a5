// Files of other programs and of ours, uploaded through the client as a new
// feature into a class made from the file's listing, one upload for every
// listed name: each stored feature downloads as the file reads into memory
// under that name, every listed name reaches a feature of its own, the read's
// one WARN says on the upload what it says in memory, and a refusal is the
// same text on both roads and stores nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gocad_fixtures.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev3_api::feature_api {
namespace upload_roads {

using client_helper::ApiFeatureType;
using client_helper::FileFormat;
using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
namespace gocad_test = tev_parsers::gocad::test;

// The files: Python's GDAL, json and netCDF4 write theirs; the others are
// written here from the formats' definitions.
constexpr const char* kScript = R"py(import sys, os, json
from osgeo import ogr
import netCDF4, numpy as np
out = sys.argv[1]
def layer(driver, name, kind, fields=()):
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    l = ds.CreateLayer(os.path.splitext(name)[0], None, kind)
    for f in fields:
        l.CreateField(ogr.FieldDefn(f, ogr.OFTString if f == "name" else ogr.OFTReal))
    return ds, l
def feature(l, wkt, **values):
    f = ogr.Feature(l.GetLayerDefn())
    for k, v in values.items():
        f.SetField(k, v)
    if wkt is not None:
        f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
    l.CreateFeature(f)
# Names a reader numbers: a repeat beside the number it would make.
ds, l = layer("GPKG", "wells.gpkg", ogr.wkbPoint25D, ["name"])
for i, n in enumerate(["W", "W", "W_1"]):
    feature(l, "POINT Z (%d %d %d)" % (i, 10 * i, 100 * i), name=n)
ds = None
# Point clouds with a record without a geometry; one of multi-points.
for name, kind, wkts in (("cloud.shp", ogr.wkbPoint25D, ["POINT Z (1 2 3)", None, "POINT Z (4 5 6)"]),
                         ("multi.shp", ogr.wkbMultiPoint25D, ["MULTIPOINT Z ((1 2 3),(4 5 6))", None,
                                                               "MULTIPOINT Z ((7 8 9))"])):
    ds, l = layer("ESRI Shapefile", name, kind, ["depth"])
    for i, wkt in enumerate(wkts):
        feature(l, wkt, depth=0.5 * i)
    ds = None
# A line with M values, which no part takes.
ds, l = layer("GPKG", "measured.gpkg", ogr.wkbLineStringZM, ["depth"])
feature(l, "LINESTRING ZM (0 0 0 5,1 1 1 6)", depth=1.5)
ds = None
# A catalogue whose text holds braces, and one whose first event does not
# read as an event.
def event(i, **changes):
    e = {"erg_id": i, "ergtime_utc": "2021-05-01T03:04:05Z", "ergtime_mez": "2021-05-01 04:04:05+01:00",
         "koordx": 51.0, "koordy": 13.5, "tiefe_in_m": 9000, "name": "Leipzig %d" % i, "ursache": "",
         "meldetyp": "", "rechts4": None, "hoch4": None, "utm_east": None, "utm_north": None, "mag_ml": 2.1,
         "fehler_mag": None, "fehler_hw": None, "fehler_rw": None, "fehler_tiefe_in_m": None}
    e.update(changes)
    return e
for name, events in (("braces.json", [event(1, name="Lei{pz}ig"), event(2, name="a } and a {"), event(3)]),
                     ("nested.json", [event(1, extra={"a": 1}), event(2), event(3)])):
    with open(os.path.join(out, name), "w") as f:
        json.dump(events, f, ensure_ascii=False)
# A grid whose title is a string attribute.
with netCDF4.Dataset(os.path.join(out, "titled.nc"), "w", format="NETCDF4") as f:
    for name, n in (("x", 2), ("y", 3), ("z", 2)):
        f.createDimension(name, n)
        f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8")
    f.createVariable("a", "f8", ("x", "y", "z"))[:] = np.arange(12.0).reshape(2, 3, 2)
    f.setncattr_string("title", "Grube Glückauf")
)py";

// A binary STL of one facet and three bytes after it.
std::string binary_stl_with_tail() {
    // Eighty header bytes, a four-byte count, twelve floats (a normal and three corners, 48 bytes)
    // and two attribute bytes make one whole facet at 134 bytes, so exactly three bytes are left
    // over. The header is blank because a file that begins with "solid" can pass for an ASCII STL.
    std::string s(80, ' ');
    const std::uint32_t n = 1;
    // The count and the floats are copied as they lie in memory, while the format is
    // little-endian, so the file is well formed on a little-endian host.
    s.append(reinterpret_cast<const char*>(&n), 4);
    const float v[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    s.append(reinterpret_cast<const char*>(v), sizeof v);
    s.append(2, '\0');
    return s + "xyz";
}

// The second line of a legacy VTK file is its title. The row of vectors.vtk expects it as the
// feature's name, so the two change together.
constexpr std::string_view kVtkHead = "# vtk DataFile Version 3.0\nfrom another program\nASCII\n";

// Turns a listed column's type into the enum name the seed JSON takes. A type without a case of
// its own comes out as Float64, so a new column type needs its line here, or its class is seeded
// with the wrong column.
std::string type_name(feature_class_api::types::PropertyDataType t) {
    using T = feature_class_api::types::PropertyDataType;
    switch (t) {
    case T::Int: return "PropertyDataTypeProto_Int";
    case T::Float32: return "PropertyDataTypeProto_Float32";
    case T::String: return "PropertyDataTypeProto_String";
    case T::Timestamp: return "PropertyDataTypeProto_Timestamp";
    case T::Bool: return "PropertyDataTypeProto_Bool";
    default: return "PropertyDataTypeProto_Float64";
    }
}

// Tin is the fallback. The table uses just these three kinds and Tin, and a row of another kind
// needs a case here first.
std::string class_type(ApiFeatureType k) {
    switch (k) {
    case ApiFeatureType::PointSet: return "FeatureType_PointSet";
    case ApiFeatureType::MultiLine: return "FeatureType_MultiLine";
    case ApiFeatureType::Voxet: return "FeatureType_Voxet";
    default: return "FeatureType_Tin";
    }
}

// A read as text (kinds, points, elements, columns) and the WARN lines it
// gave.
struct Told {
    std::string read;
    std::vector<std::string> warns;
};

// Runs f with a capturing sink in place of the current one, then puts the old one back. The swap
// is not local to f, so f has to finish all its work before it returns: both callers block in
// Runtime::run, and a line logged after the swap back would be missed.
template <typename F>
std::vector<std::string> warns_of(F&& f) {
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    f();
    tev_helper::log::set_sink(old);
    return capture->lines(tev_helper::log::Level::Warn);
}

// Every outcome comes back as text, so the test compares one string. "refused: " marks an error of
// the parse and carries its root cause; "reader: " marks a reader that could not be built from the
// options. The parameters are taken by value, so the coroutine owns them across its suspensions.
asio::awaitable<std::string> in_memory(FileFormat format, parser_api::types::FileParsingOptions options,
                                       std::filesystem::path dir, std::string file) {
    auto reader = co_await boxed_parser_helper::construct_parser(format, std::move(options), std::nullopt);
    if (!reader) co_return "reader: " + reader.error().full();
    auto g = co_await tev_parsers::run_parser(std::move(dir), **reader, std::move(file), tev_parsers::MemorySink{});
    if (!g) co_return "refused: " + g.error().root();
    co_return gocad_test::dump(*g, false);
}

// The api is held by reference and must outlive the coroutine, which it does here because the
// caller waits in run. A failure is returned as text too and then shows up as a difference from
// the dump of the read in memory.
asio::awaitable<std::string> download(TevApi& api, std::int64_t id) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto d = co_await load_feature_stream(api, req);
    if (!d) co_return "download: " + d.error().full();
    auto g = co_await (*d)->into_buffered_geometry();
    if (!g) co_return "download: " + g.error().full();
    // The dump takes the same arguments as in in_memory; with others, equal geometries could give
    // unequal texts. A stored feature is expected as a SubdividedGeometry even where the file
    // holds a single part, and another kind is reported as a failure.
    if (const auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>()) co_return gocad_test::dump(*c, false);
    co_return "download: not a collection";
}

// The steps depend on each other: the files are written first, the listing reads them, the classes
// are made from the listing, and the server takes the classes in its seed when it starts. Only
// then can the uploads run.
TEST(UploadRoads, ReadsTellAndRefuseOnUploadAsInMemory) {
    tev_testing::TempDir dir("upload-roads");
    dir.write_file("make.py", kScript);
    // Needs a system Python with the osgeo, netCDF4 and numpy modules. Without them the test stops
    // here and shows the script's stderr, as the rows below need its files.
    const auto made = tev_testing::run("/usr/bin/python3", {(dir.path() / "make.py").string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    // One triangle with two point arrays: the scalar temp can become a column, while velocity has
    // three components per point and causes the WARN of its row.
    dir.write_file("vectors.vtk", std::string(kVtkHead) +
                                      "DATASET UNSTRUCTURED_GRID\nPOINTS 3 double\n0 0 0\n1 0 0\n0 1 0\n"
                                      "CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\nPOINT_DATA 3\n"
                                      "SCALARS temp double\nLOOKUP_TABLE default\n1\n2\n3\n"
                                      "VECTORS velocity double\n1 0 0\n0 1 0\n0 0 1\n");
    // The second number after POLYGONS counts integers: two polygons of a corner count and three
    // indices each make 8. In mixed.vtk below, a triangle and a quad make 4 + 5 = 9 in the same
    // way.
    dir.write_file("triangles.vtk", std::string(kVtkHead) +
                                        "DATASET POLYDATA\nPOINTS 4 double\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n"
                                        "POLYGONS 2 8\n3 0 1 2\n3 1 3 2\n");
    dir.write_file("mixed.vtk", std::string(kVtkHead) +
                                    "DATASET UNSTRUCTURED_GRID\nPOINTS 5 double\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n2 2 0\n"
                                    "CELLS 2 9\n3 0 1 2\n4 1 3 4 2\nCELL_TYPES 2\n5\n9\n");
    dir.write_file("tail.stl", binary_stl_with_tail());
    dir.write_file("cut.str", "y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n1, 10, 0, 1\n1, 10, 1, 2\n"
                              "1, 11, 0, 3\n1, 11, 1");
    // The byte fc is ü in Latin-1 and cannot occur in UTF-8, yet the listing is expected to give
    // the name in UTF-8. The literal is split after it because b and e are hex digits and would be
    // read as part of the escape.
    dir.write_file("latin1.ts", "GOCAD TSurf 1\nHEADER {\nname:Gr\xfc" "be\n}\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\n"
                                "VRTX 3 0 1 0\nTRGL 1 2 3\nEND\n");
    // The text starts with a UTF-8 byte order mark, so the # of the header line is not the file's
    // first byte.
    dir.write_file("bom.txt", "\xEF\xBB\xBF#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|"
                              "ContributorID|MagType|Magnitude|MagAuthor|EventLocationName\n"
                              "e1|2021-05-01T00:00:00Z|51|13|3|AUTH|CAT|CONTRIB|CID|ML|3.1|MAUTH|Somewhere, far\n");
    // A facet without a normal, as meshio writes a degenerate one.
    dir.write_file("nan.stl", "solid s\nfacet normal nan nan nan\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                              "vertex 0 1 0\nendloop\nendfacet\nendsolid s\n");
    // OBJ vertex numbers run on through the whole file, hence faces 4 5 6 and 7 8 9. The second
    // "a" cannot become a_1, which the third object already bears, so the row expects a_2, as
    // wells.gpkg does with W_2.
    dir.write_file("names.obj", "o a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\no a\nv 5 0 0\nv 6 0 0\nv 5 1 0\nf 4 5 6\n"
                                "o a_1\nv 9 0 0\nv 9 1 0\nv 8 1 0\nf 7 8 9\n");

    // The warn and refusal texts are searched for as parts of the message, not compared whole. A
    // row with a refusal has no names, because its listing has to come out empty.
    struct Case {
        const char* file;
        FileFormat format;
        ApiFeatureType kind;
        std::vector<std::string> names;  // as listed, in file order
        std::string warn;                // a text the read's one WARN holds; empty: none
        std::string refusal;             // empty: stored
    };
    // Numbers in the WARN texts follow from the files. The shapefiles' record without a geometry
    // is the middle one of three, feature 1 when counted from 0, and tail.stl ends with the three
    // bytes "xyz".
    const std::vector<Case> cases{
        {"vectors.vtk", FileFormat::VTK, ApiFeatureType::Tin, {"from another program"},
         "1 arrays of a type no column takes are left out, the first \"velocity\" (Float64, 3 components)", ""},
        {"triangles.vtk", FileFormat::VTK, ApiFeatureType::Tin, {}, "",
         "The file holds 2 polygons of 3 corners"},
        {"mixed.vtk", FileFormat::VTK, ApiFeatureType::Tin, {}, "",
         "Cell types are not equal: 1 Triangle cell, 1 Quad cell"},
        {"wells.gpkg", FileFormat::GPKG, ApiFeatureType::PointSet, {"W", "W_2", "W_1"}, "", ""},
        {"names.obj", FileFormat::OBJ, ApiFeatureType::Tin, {"a", "a_2", "a_1"}, "", ""},
        {"cloud.shp", FileFormat::SHPPOINTCLOUD, ApiFeatureType::PointSet, {"cloud"},
         "1 records without a geometry are left out, the first feature 1", ""},
        {"multi.shp", FileFormat::SHPPOINTCLOUD, ApiFeatureType::PointSet, {"multi"},
         "1 records without a geometry are left out, the first feature 1", ""},
        {"measured.gpkg", FileFormat::GPKG, ApiFeatureType::MultiLine, {"measured_shape_0"}, "M values", ""},
        {"braces.json", FileFormat::SAXQUAKE, ApiFeatureType::PointSet, {"braces.json"}, "", ""},
        {"nested.json", FileFormat::SAXQUAKE, ApiFeatureType::PointSet, {"nested.json"},
         "1 pieces that hold event keys do not read as events and are left out, the first at byte 2", ""},
        {"titled.nc", FileFormat::NETCDF, ApiFeatureType::Voxet, {"Grube Glückauf"}, "", ""},
        {"latin1.ts", FileFormat::GOCAD, ApiFeatureType::Tin, {"Grübe"}, "", ""},
        {"tail.stl", FileFormat::STL, ApiFeatureType::Tin, {"tail"},
         "3 bytes after the last facet, too few for a facet, are left out", ""},
        {"bom.txt", FileFormat::FDSN, ApiFeatureType::PointSet, {"bom.txt"}, "", ""},
        {"nan.stl", FileFormat::STL, ApiFeatureType::Tin, {"nan"}, "", ""},
        {"cut.str", FileFormat::SURPAC, ApiFeatureType::PointSet, {"cut.str"},
         "1 rows that hold no whole record are left out, the first at line 6", ""},
    };

    // A class per listed name (its columns as listed), one per refused file.
    struct Upload {
        std::size_t case_index;
        // Empty for a refused file; otherwise the listed name that selects one feature of the file
        // on both roads.
        std::optional<std::string> name;
        std::int64_t class_id;
    };
    std::vector<Upload> uploads;
    auto classes = nlohmann::json::array();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.file);
        auto listed = client_helper::read_feature_headers(c.format, c.kind, dir.path(), c.file);
        // A refused file may fail already at the listing. It then counts as a file that lists
        // nothing, so the checks below still hold and its upload is tried all the same.
        if (!listed && !c.refusal.empty()) {
            // Refused at the listing with the read's own cause.
            EXPECT_NE(listed.error().full().find(c.refusal), std::string::npos) << listed.error().full();
            listed = std::vector<client_helper::ParsedFeatureHeader>{};
        }
        ASSERT_TRUE(listed.has_value()) << listed.error().full();
        std::vector<std::string> names;
        for (const auto& h : *listed) {
            names.push_back(h.name);
            EXPECT_EQ(h.geometry_type, c.kind) << h.name;
        }
        EXPECT_EQ(names, c.names) << "the listing";
        // Must run once per upload: the id comes from the number of uploads so far (8801 for the
        // first, 8802 for the next), and the class and its upload are appended together.
        const auto add_class = [&](const std::vector<client_helper::ParsedProperty>& props, std::optional<std::string> name) {
            const auto id = static_cast<std::int64_t>(8801 + uploads.size());
            auto list = nlohmann::json::array();
            std::int64_t n = 0;
            for (const auto& p : props) {
                list.push_back(test_server::seed::property(id * 10 + ++n, p.name, type_name(p.data_type), p.alignment == 1));
            }
            classes.push_back(test_server::seed::feature_class(id, fmt::format("Roads {}", id), class_type(c.kind), list));
            // Nothing is asked of the read: the class made from the listing
            // takes the columns as the read gives them.
            uploads.push_back({k, std::move(name), id});
        };
        // A refused file still gets a class, without columns, and an upload without a name, so
        // that the refusal is also seen on the upload's road.
        if (listed->empty()) add_class({}, std::nullopt);
        for (const auto& h : *listed) add_class(h.properties, h.name);
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();

    // The dumps stored so far, by case. Two names of one file that lead to the same feature give
    // the same dump, which the set refuses the second time.
    std::map<std::size_t, std::set<std::string>> reached;
    for (const auto& u : uploads) {
        const auto& c = cases[u.case_index];
        SCOPED_TRACE(fmt::format("{} as {}", c.file, u.name.value_or("(none)")));
        parser_api::types::FileParsingOptions options;
        // The same options go to both roads, so a difference between them cannot come from the
        // choice of the feature.
        options.model_name = u.name;
        std::string memory;
        // The read in memory comes first and sets the measure: its text and its WARN lines are
        // what the upload is held to.
        const auto memory_warns = warns_of([&] { memory = rt.run(in_memory(c.format, options, dir.path(), c.file)); });
        if (!c.refusal.empty()) {
            EXPECT_NE(memory.find(c.refusal), std::string::npos) << memory;
        } else {
            // A sound file that is refused in memory ends the whole test here, not just this row,
            // since there is nothing to compare the upload with.
            ASSERT_EQ(memory.rfind("refused: ", 0), std::string::npos) << memory;
        }
        NewFeatureUpload up;
        up.parsing_options = options;
        up.directory = dir.path().string();
        up.file_name = c.file;
        up.name = c.file;
        up.feature_class_id = u.class_id;
        up.commit_id = 900;
        up.file_format = c.format;
        // The server's whole state as text, taken right before the upload, so that anything a
        // refused upload left behind shows as a difference.
        const auto before = server.dump().dump();
        std::string got;
        std::int64_t id = 0;
        // The id stays 0 unless the upload succeeds, and it is used only after got has been
        // checked to be "ok".
        const auto upload_warns = warns_of([&] {
            auto r = rt.run(create_feature2(up, **api));
            if (r) id = r->id;
            got = r ? "ok" : r.error().full();
        });
        // Holds for refused files as well: the upload may neither add a WARN nor swallow one.
        EXPECT_EQ(upload_warns, memory_warns) << "the upload tells what the read tells";
        if (c.warn.empty()) {
            EXPECT_TRUE(memory_warns.empty()) << fmt::format("{}", fmt::join(memory_warns, "\n"));
        } else {
            // Stops on any other count, because the next line reads the first element.
            ASSERT_EQ(memory_warns.size(), 1U) << fmt::format("{}", fmt::join(memory_warns, "\n"));
            EXPECT_NE(memory_warns[0].find(c.warn), std::string::npos) << memory_warns[0];
        }
        // The refusal was already found in the memory text, so finding it here too shows that both
        // roads give the same cause. There is no feature to download, so the row ends.
        if (!c.refusal.empty()) {
            EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
            EXPECT_EQ(server.dump().dump(), before) << "a refused upload stores nothing";
            continue;
        }
        ASSERT_EQ(got, "ok");
        const auto stored = rt.run(download(**api, id));
        EXPECT_EQ(stored, memory);
        // With wells.gpkg, W, W_2 and W_1 must give three different dumps. Had W_2 been resolved
        // to the first W, the second insert would fail.
        EXPECT_TRUE(reached[u.case_index].insert(stored).second) << "another listed name reached the same";
    }
}

} // namespace upload_roads
} // namespace tev3_api::feature_api
