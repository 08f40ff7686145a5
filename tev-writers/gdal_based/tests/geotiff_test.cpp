// The section GeoTIFF and its trace line as tifffile and pyshp read them,
// and the sections it refuses, each leaving no file.

#include "tev_writers/gdal_based/geotiff.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "gis_check.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace gt = tev_writers::gdal_based::geotiff;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::PropertyType;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;

// Every write in these tests is given this reference. It comes back as the .prj of the trace line,
// while the image is read back with no srs keys.
const tev_geometry::transformator::srs::SrsDescription kUtm{"ETRS89 / UTM 32N", "EPSG", "25832", std::nullopt,
                                                           std::nullopt};

// Steps by one from the start value, so ramp(3, 0.5f) gives 0.5, 1.5, 2.5. The starts used here
// and the values that follow are exact in float, which lets the read-back be compared as text. A
// size of 0 gives an empty trace, which is not the same input as a nullopt trace.
std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
    return out;
}

// Three traces of 10, 12 and no samples along a line of length 5 + 5 (the
// second step climbs in z), sample interval 2.
BufferedGeometry section(ObjectAttributeValue si = 2.0, std::optional<tev_geometry::Property> last = std::nullopt) {
    tev_geometry::PropertyList properties;
    // One entry per vertex of the line: the trace with index i belongs to point i, and the nullopt
    // at the third point must still take up a row of the image.
    properties.push_back(tev_testing::geometry::column<PropertyType::VecFloat32>(
        "amplitude", {ramp(10, 0.5f), ramp(12, -3.0f), std::nullopt}));
    // Goes in behind the valid amplitude column. The refusal cases rely on this order: they append
    // an unusable column and expect an error although good traces stand before it.
    if (last) properties.push_back(std::move(*last));
    // The distance along the line is measured in three dimensions: (0,0,0) to (3,4,0) is 5 and the
    // climb to (3,4,5) is 5 more. The far control points must therefore lie at 10; a length taken
    // in x and y alone would give 5.
    auto mesh = tev_geometry::LineMesh::from_parts(tev_testing::geometry::meta("line 7", std::move(properties)),
                                                   {{0, 0, 0}, {3, 4, 0}, {3, 4, 5}},
                                                   {tev_geometry::LineSegment{{0, 1}}, tev_geometry::LineSegment{{1, 2}}});
    // The type held by the value matters as well as its number: 2.0 as a double is accepted, while
    // the same 2 as std::int64_t is used below as a section without an interval.
    mesh.metadata.attributes.emplace_back(
        ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}), std::move(si));
    mesh.metadata.attributes.emplace_back(ObjectAttributeKey(ObjectAttributeKey::Kind::ShapeType),
                                          ObjectAttributeValue(std::string("polygon")));
    return BufferedGeometry::make<GeometryKind::Segy2D>(std::move(mesh));
}

TEST(GeoTiff, ImageAndTraceLineReadByPeers) {
    TempDir dir;
    auto back = run(gt::boxed_geotiff_writer(kUtm).write_boxed(FileWriter(dir.path()), section()));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"line 7.cpg", "line 7.dbf", "line 7.prj", "line 7.shp",
                                                           "line 7.shx", "line_7.tif"}));
    // Each trace is a row and the longest one sets the width, giving 3 rows of 12. The 10-sample
    // trace ends in two nan and the missing trace is nan throughout, matching the nodata value. In
    // the tiepoints y runs downwards from 12 * 2 = 24 at pixel 0 to 0 at pixel 12, and x from 0 at
    // row 0 to 10 at row 3.
    EXPECT_EQ(gis_check::read_back(dir / "line_7.tif"),
              "image (3, 12) float32 compression 5 nodata nan\n"
              "tiepoints [('0', '0', '0', '0', '24', '0'), ('12', '0', '0', '0', '0', '0'), "
              "('0', '3', '0', '10', '24', '0'), ('12', '3', '0', '10', '0', '0')]\n"
              "srs keys []\n"
              "row 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5 nan nan\n"
              "row -3 -2 -1 0 1 2 3 4 5 6 7 8\n"
              "row nan nan nan nan nan nan nan nan nan nan nan nan\n");
    // The trace line is a line, whatever its shape type said.
    const auto line = gis_check::read_back(dir / "line 7.shp");
    // rfind with position 0 can only match at the start, so this is a prefix test that ignores
    // later output. The field name m_sample_i has ten characters, the most a DBF field name holds.
    EXPECT_EQ(line.rfind("layer line 7 POLYLINEZ prj 1 ['name', 'm_sample_i']\n"
                         "feature POLYLINEZ (0 0 0,3 4 0,3 4 5) ['line 7', 2.0]\n", 0), 0U) << line;
    // A second export of the same name gets names of its own.
    auto again = run(gt::boxed_geotiff_writer(kUtm).write_boxed(FileWriter(dir.path()), section()));
    ASSERT_TRUE(again) << again.error().full();
    // Six files from each export. The second FileWriter is a new one, so it can only learn of the
    // taken names from the directory; overwriting would leave fewer than 12.
    EXPECT_EQ(files_in(dir.path()).size(), 12U);
}

TEST(GeoTiff, ControlPointsAtTheImageCorners) {
    // Arguments are rows, pixels per row, sample interval and line length. The first point is the
    // image origin, at y = 500 * 2.0 = 1000; the last is the opposite corner, at the full length
    // and y = 0.
    const auto c = gt::control_points(7, 500, 2.0, 1200.5);
    EXPECT_EQ(c[0].y, 1000.0);
    EXPECT_EQ(c[3].x, 1200.5);
    EXPECT_EQ(c[3].y, 0.0);
    EXPECT_EQ(c[3].pixel, 500.0);
    EXPECT_EQ(c[3].line, 7.0);
}

TEST(GeoTiff, RefusedSectionsLeaveNoFile) {
    auto primitive = tev_testing::geometry::column<PropertyType::VecFloat32>("t", {ramp(2, 0), ramp(2, 0)});
    // Two traces would fit the two segments of the section, but traces aligned to primitives do
    // not count as trace data.
    primitive.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    auto no_samples = [] {
        tev_geometry::PropertyList p;
        // Covers both ways of having no samples, a missing trace and a present but empty one. The
        // interval added below keeps the missing-interval refusal from being hit first.
        p.push_back(tev_testing::geometry::column<PropertyType::VecFloat32>("t", {std::nullopt, std::vector<float>{}}));
        auto mesh = tev_geometry::LineMesh::from_parts(tev_testing::geometry::meta("empty", std::move(p)),
                                                       {{0, 0, 0}, {1, 0, 0}}, {tev_geometry::LineSegment{{0, 1}}});
        mesh.metadata.attributes.emplace_back(
            ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}), ObjectAttributeValue(4.0));
        return BufferedGeometry::make<GeometryKind::Segy2D>(std::move(mesh));
    };
    // Carries a valid interval on purpose, so that the refusal can only come from the kind of
    // geometry. The empty collection below borrows the same attributes for the same reason.
    auto points = tev_testing::geometry::point_set("p", {{0, 0, 0}});
    points.metadata().attributes.emplace_back(
        ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}), ObjectAttributeValue(2.0));
    auto empty = tev_testing::geometry::collection("c", {});
    empty.metadata().attributes = points.metadata().attributes;
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"integer interval", section(std::int64_t{2}),
                     "Segy2D GeoTIFF writer requires a sample interval to be set, but none was found in \"line 7\"."});
    cases.push_back({"point set", points, "Segy2D GeoTIFF writer only writes 2-D SEG-Y sections; \"p\" is a PointSet."});
    cases.push_back({"collection without parts", empty,
                     "Segy2D GeoTIFF writer only writes 2-D SEG-Y sections; \"c\" is a collection without parts."});
    // A grid has no sample interval either; the refusal names its kind,
    // not the missing interval.
    cases.push_back({"voxet", tev_testing::geometry::leaf<GeometryKind::Voxet>("grid"),
                     "Segy2D GeoTIFF writer only writes 2-D SEG-Y sections; \"grid\" is a Voxet."});
    // The message names the first part's kind, since a collection is judged by what it holds and
    // not by being a collection.
    cases.push_back({"collection of a TIN", tev_testing::geometry::collection("c", {tev_testing::geometry::leaf<GeometryKind::Tin>("t")}),
                     "Segy2D GeoTIFF writer only writes 2-D SEG-Y sections; \"c\" is a collection whose first part is "
                     "a Tin."});
    cases.push_back({"primitive traces", section(2.0, std::move(primitive)), "SEG-Y 2D contains no valid trace data."});
    cases.push_back({"last column not traces",
                     section(2.0, tev_testing::geometry::column<PropertyType::Float32>("f", {1.0f, 2.0f, 3.0f})),
                     "SEG-Y 2D contains no valid trace data."});
    cases.push_back({"no samples", no_samples(), "SEG-Y 2D contains no samples: the image would be empty."});
    // A fresh directory for each case ties a leftover file to the case that made it. The loop
    // takes a non-const reference because the geometry is moved into the writer.
    for (auto& c : cases) {
        TempDir dir;
        auto back = run(gt::boxed_geotiff_writer(kUtm).write_boxed(FileWriter(dir.path()), std::move(c.geometry)));
        ASSERT_FALSE(back) << c.what;
        EXPECT_EQ(back.error().message(), c.message) << c.what;
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
    }
}

} // namespace
