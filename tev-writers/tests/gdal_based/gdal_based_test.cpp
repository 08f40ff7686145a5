/*
 * Writes small GeoPackages and Shapefile folders through the GDAL-based dataset, layer and feature
 * calls, then compares the result on disk with what a separate reader reports. The tests that
 * succeed share one order: create the dataset, replace the layer, write features, close, disarm
 * the guard, read back. Closing comes before reading because GDAL may hold data in memory until
 * then. Disarming matters because a guard that is still armed takes its output away when
 * destroyed, which the failure test relies on.
 */
#include "tev_writers/gdal_based.hpp"

#include <filesystem>
#include <set>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>

#include "gis_check.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tev_testing::files_in;
using tev_geometry::LineMesh;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using namespace tev_writers::gdal_based;

// A multi-line of the given runs, each run its own chain of segments.
LineMesh lines(const std::vector<std::vector<Point>>& runs) {
    std::vector<Point> points;
    std::vector<LineSegment> segments;
    for (const auto& run : runs) {
        // Taken before the insert, so it is the index of this run's first point. Runs of 3 and 2
        // points give segments 0-1, 1-2 and 3-4; nothing joins 2 to 3, which keeps the runs
        // separate.
        const std::uint64_t first = points.size();
        points.insert(points.end(), run.begin(), run.end());
        // Starting at 1 lets an empty or one-point run add no segment, without computing size() -
        // 1 on an unsigned zero.
        for (std::uint64_t i = 1; i < run.size(); ++i) segments.push_back(LineSegment{{first + i - 1, first + i}});
    }
    return LineMesh::from_parts({}, std::move(points), std::move(segments));
}

// The creation order id, value, name is the order in which the tests list their attribute values.
// The function returns void because gtest's ASSERT macros need that.
void add_fields(void* layer) {
    OGRFieldDefnH id = OGR_Fld_Create("id", OFTInteger64);
    OGRFieldDefnH v = OGR_Fld_Create("value", OFTReal);
    OGRFieldDefnH n = OGR_Fld_Create("name", OFTString);
    for (auto* f : {id, v, n}) {
        // The layer copies the definition, so it can be destroyed right after. The final 1 lets
        // the driver adjust a field it cannot store exactly.
        ASSERT_EQ(OGR_L_CreateField(static_cast<OGRLayerH>(layer), f, 1), OGRERR_NONE);
        OGR_Fld_Destroy(f);
    }
}

TEST(GdalDataset, CreateReplaceAndWriteReadBackByGdal) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "wells", geopackage_spec());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->guard.path(), dir / "wells.gpkg");
    EXPECT_EQ(out->guard.label(), "GDAL");
    // This first layer has no spatial reference and one feature, so the two features and the code
    // 25832 found later can only come from its replacement.
    auto first = replace_layer(out->dataset, 3005, "lines", std::nullopt);
    ASSERT_TRUE(first);
    add_fields(*first);
    ASSERT_TRUE(write_multi_line_feature(*first, lines({{{0, 0, 1}, {1, 0, 2}}}), {std::int64_t{1}, 0.5, std::string("x")}));
    // Replaced: the earlier layer and its feature are gone.
    tev_geometry::transformator::srs::SrsDescription utm{"ETRS89 / UTM 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    // The handle in first is dead from here on. The fields went with the old layer too, so they
    // are added again.
    auto layer = replace_layer(out->dataset, 3005, "lines", utm);
    ASSERT_TRUE(layer) << layer.error().message();
    add_fields(*layer);
    // Two runs (the second starts elsewhere) make one feature of two line strings.
    ASSERT_TRUE(write_multi_line_feature(*layer, lines({{{0, 0, 1}, {1, 0, 2}, {1, 1, 3}}, {{5, 5, 0}, {6, 5, 0}}}),
                                         {std::int64_t{-7}, 2.25, std::string("Bohrung ä")}));
    // A mesh without segments still yields a feature, with an empty geometry, and each monostate
    // becomes a null field that reads back as None.
    ASSERT_TRUE(write_multi_line_feature(*layer, lines({}), {std::monostate{}, std::monostate{}, std::monostate{}}));
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    const auto text = gis_check::read_back(dir / "wells.gpkg");
    EXPECT_EQ(text, "layer lines 2\n"
                    "feature MULTILINESTRING Z ((0 0 1,1 0 2,1 1 3),(5 5 0,6 5 0)) [-7, 2.25, 'Bohrung ä']\n"
                    "feature MULTILINESTRING EMPTY [None, None, None]\n");
    GDALDatasetH ds = GDALOpenEx((dir / "wells.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    // read_back prints no spatial reference, hence the second opening. The pointer belongs to the
    // dataset, so it is used before GDALClose.
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(GDALDatasetGetLayer(ds, 0));
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(OSRGetAuthorityCode(srs, nullptr), "25832");
    GDALClose(ds);
}

TEST(GdalDataset, FailuresLeaveNothingBehind) {
    TempDir dir;
    FileWriter files(dir.path());
    auto bad = create_dataset(files, "x", DriverSpec{"No Such Driver", "nsd", false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "GDAL method 'GDALGetDriverByName' returned a NULL pointer. Error msg: 'Unable to find driver'");
    EXPECT_TRUE(files_in(dir.path()).empty());
    // Dropped unrecorded: the folder GDAL made goes with everything in it.
    {
        // Neither close nor disarm is called, so the end of the block destroys the output with its
        // guard armed. A layer is added first so that clean-up faces more than a freshly created
        // dataset.
        auto out = create_dataset(files, "scratch", shapefile_spec());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->guard.path(), dir / "scratch");
        ASSERT_TRUE(replace_layer(out->dataset, 3, "poly", std::nullopt));
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(GdalPolygons, RingsTableEveryWrittenPolygonValid) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "poly", geopackage_spec());
    ASSERT_TRUE(out);
    auto layer = replace_layer(out->dataset, 3003, "polygon", std::nullopt);
    ASSERT_TRUE(layer);
    add_fields(*layer);
    const Point A{0, 0, 1}, B{4, 0, 1}, C{4, 3, 2};
    // Seven runs go in and four polygons come out. The last triangle has an area near 5e-10 at
    // coordinates near 5.7 million. Doubles there are about 1e-9 apart, so the 1e-6 step survives,
    // but products of the full coordinates, near 2.85e12, would swallow it. A flatness test must
    // therefore work on differences.
    const std::vector<std::vector<Point>> runs = {
        {A, B, C, A},                            // closed: the same 4 points
        {A, B, C},                               // open: closed by A
        {A, B},                                  // A, B, A: no area, skipped
        {A, A},                                  // skipped
        {A, B, Point{8, 0, 1}, Point{2, 0, 1}},  // all on one line: skipped
        {A, B, C, Point{0, 0, 5}},               // differs from A in z only: closed by A
        {Point{5e5, 5.7e6, 0}, Point{5e5 + 1e-3, 5.7e6, 0}, Point{5e5 + 2e-3, 5.7e6 + 1e-6, 0}}, // thin, not flat
    };
    // The runs share no points, so every run is its own line string.
    ASSERT_TRUE(polygon::write_polygons(*layer, lines(runs), {std::int64_t{3}, 1.5, std::string("p")}));
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    const auto text = gis_check::read_back(dir / "poly.gpkg");
    const std::string tail = " [3, 1.5, 'p'] valid=True\n";
    // Polygons appear in run order, each with the same attribute values. The third keeps both (0 0
    // 5) and (0 0 1): closing compares z as well, while validity is judged in x and y.
    EXPECT_EQ(text, "layer polygon 4\n"
                    "feature POLYGON Z ((0 0 1,4 0 1,4 3 2,0 0 1))" + tail +
                    "feature POLYGON Z ((0 0 1,4 0 1,4 3 2,0 0 1))" + tail +
                    "feature POLYGON Z ((0 0 1,4 0 1,4 3 2,0 0 5,0 0 1))" + tail +
                    "feature POLYGON Z ((500000 5700000 0,500000.001 5700000.0 0,500000.002 5700000.000001 0,"
                    "500000 5700000 0))" + tail)
        << text;
}

// The same rings in a Shapefile folder: the driver stores rings in its own
// orientation, so only the count and GEOS's verdict are compared.
TEST(GdalPolygons, ShapefilePolygonLayerReadsBackValid) {
    TempDir dir;
    FileWriter files(dir.path());
    auto out = create_dataset(files, "poly", shapefile_spec());
    ASSERT_TRUE(out);
    auto layer = replace_layer(out->dataset, 3003, "polygon", std::nullopt);
    ASSERT_TRUE(layer);
    const Point A{0, 0, 1}, B{4, 0, 1}, C{4, 3, 2};
    // The first run turns counter-clockwise and the third clockwise, so both directions reach the
    // driver. The two-point run and the one repeating A have no area, which leaves 2 polygons.
    ASSERT_TRUE(polygon::write_polygons(*layer, lines({{A, B, C, A}, {A, B}, {C, B, A, Point{0, 3, 0}}, {A, A, A}}), {}));
    ASSERT_TRUE(out->dataset.close());
    out->guard.disarm();
    const auto text = gis_check::read_back(dir / "poly");
    EXPECT_EQ(text.rfind("layer polygon 2\n", 0), 0u) << text;
    std::size_t valid = 0;
    // Restarting one character past the last hit counts each match once and ends at npos.
    for (std::size_t at = text.find("valid=True"); at != std::string::npos; at = text.find("valid=True", at + 1)) ++valid;
    EXPECT_EQ(valid, 2u) << text;
    EXPECT_EQ(text.find("valid=False"), std::string::npos) << text;
}

} // namespace
