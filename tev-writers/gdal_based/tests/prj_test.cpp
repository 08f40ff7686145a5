// The system a GIS writer's file names, as other programs read it: ogr2ogr
// takes each file to longitude and latitude from its .prj (or its
// GeoPackage table), and the first vertex lands within 1 m of where pyproj
// places the record (tests/prj_peer.py). A PROJ text whose datum shift the
// .prj's ESRI form would drop is written as the record's EPSG code where
// code and text agree; a text of no code gets the write's one WARN with
// how far the file moves, and the GeoPackage keeps the text itself.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_helper/log.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"
#include "tev_writers/multigeometry.hpp"

namespace {

namespace fs = std::filesystem;
namespace gbp = tev_writers::gdal_based;
namespace mgw = tev_writers::multigeometry_writer;
using tev_geometry::BufferedGeometry;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_geometry::transformator::srs::SrsDescription;
using tev_writers::file_writer::FileWriter;

// Ties one system as the writers receive it (srs) to the same system as pyproj reads it
// (reference). The coordinates of at are in that system, not in degrees.
struct PrjRecord {
    std::string name;
    SrsDescription srs;
    std::string reference;  // pyproj's system: the code, or the text
    Point at;
    bool warned;  // the .prj cannot hold the shift
};

// Covers both outcomes. Three records have an EPSG code and expect no WARN, whatever shift their
// text carries; the third has empty authority and code, so its shift can only come from the text.
std::vector<PrjRecord> prj_records() {
    // In +towgs84 the seven numbers are three translations in metres, three rotations in
    // arc-seconds and a scale in parts per million.
    const std::string dhdn = "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel "
                             "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs";
    const std::string osgb = "+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +x_0=400000 +y_0=-100000 +ellps=airy "
                             "+towgs84=446.448,-125.157,542.06,0.15,0.247,0.842,-20.489 +units=m +no_defs";
    // Same ellipsoid and shift as dhdn, but with central meridian 10 instead of 9 and false
    // easting 500000 instead of 3500000. Only the missing code should make this record behave
    // differently.
    const std::string custom = "+proj=tmerc +lat_0=0 +lon_0=10 +k=1 +x_0=500000 +y_0=0 +ellps=bessel "
                               "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs";
    const std::string utm = "+proj=utm +zone=32 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs";
    // Each point lies on or near its central meridian: 3510000 is 10 km east of dhdn's false
    // easting of 3500000, and 400000 is exactly that of osgb.
    return {
        {"DHDN zone 3 with its shift", {"DHDN / 3-degree Gauss-Kruger zone 3", "EPSG", "31467", dhdn, 2},
         "EPSG:31467", {3510000, 5600000, 0}, false},
        {"OSGB 1936 with its Helmert shift", {"OSGB36 / British National Grid", "EPSG", "27700", osgb, 5},
         "EPSG:27700", {400000, 300000, 0}, false},
        {"a Bessel text of no code with a shift", {"custom Bessel", "", "", custom, 7}, custom, {510000, 5600000, 0},
         true},
        {"UTM on GRS80 with a null shift", {"ETRS89 / UTM zone 32N", "EPSG", "25832", utm, 1}, "EPSG:25832",
         {500000, 5700000, 0}, false},
    };
}

// The vertex at must stay first, because the test compares the first vertex of the written file
// with the record's point.
BufferedGeometry prj_tin(const Point& at) {
    return tev_testing::geometry::tin("surface", {at, at + tev_geometry::Vec3{100, 0, 5}, at + tev_geometry::Vec3{0, 100, 10}},
                                      {tev_geometry::Triangle{0, 1, 2}});
}

BufferedGeometry prj_points(const Point& at) {
    tev_geometry::PropertyList properties;
    properties.push_back(tev_testing::geometry::column<PropertyType::Float64>("depth", {1.5, 2.5}));
    return tev_testing::geometry::point_set("wells", {at, at + tev_geometry::Vec3{50, 50, 0}}, std::move(properties));
}

// The marker sits 10 m east and 10 m north of the surface's first vertex. The test adds the same
// offset when it checks the points layer, so the two must change together.
BufferedGeometry prj_collection(const Point& at) {
    std::vector<BufferedGeometry> parts;
    parts.push_back(prj_tin(at));
    parts.push_back(tev_testing::geometry::point_set("marker", {at + tev_geometry::Vec3{10, 10, 0}}));
    return tev_testing::geometry::collection("section", std::move(parts));
}

// make is a factory because write_boxed is called on a new writer for every record; geometry
// builds the matching shape around the record's point.
struct PrjWriter {
    std::string name;
    std::function<tev_writers::BoxedWriter<BufferedGeometry>(const SrsDescription&)> make;
    std::function<BufferedGeometry(const Point&)> geometry;
    std::string extension;  // of the files ogr2ogr reads
    // True where a WARN is expected for a record marked warned; the GeoPackage rows keep the text
    // and stay silent.
    bool shapefile;
};

std::vector<PrjWriter> prj_writers() {
    return {
        {"Shapefile", [](const SrsDescription& s) { return tev_writers::shp_multigeometry_writer<BufferedGeometry>(mgw::ShpSettings{s, {}}); },
         prj_tin, ".shp", true},
        {"Shapefile collection", [](const SrsDescription& s) { return gbp::boxed_shp_collection_writer(s); },
         prj_collection, ".shp", true},
        {"Shapefile point cloud",
         [](const SrsDescription& s) { return gbp::boxed_point_cloud_writer(gbp::CloudTarget::Shapefile, s); },
         prj_points, ".shp", true},
        {"GeoPackage",
         [](const SrsDescription& s) {
             return tev_writers::gpkg_multigeometry_writer<BufferedGeometry>(mgw::GpkgSettings{s, std::nullopt, false});
         },
         prj_tin, ".gpkg", false},
        {"GeoPackage point cloud",
         [](const SrsDescription& s) { return gbp::boxed_point_cloud_writer(gbp::CloudTarget::GeoPackage, s); },
         prj_points, ".gpkg", false},
    };
}

// Works in two passes: first every record goes through every writer, then one Python run measures
// all the files. Entry k of manifest, labels and results describes the same file, so the first two
// are always appended together.
TEST(GisSystems, OtherProgramsPlaceTheFilesWhereTheRecordDoesOrTheWriteSaysHowFarNot) {
    tev_testing::TempDir dir;
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::string> labels;
    // Gives each pair its own directory, so the scan below sees the files of one write only. Four
    // records and five writers give out_0 to out_19.
    int n = 0;
    for (const auto& record : prj_records()) {
        for (const auto& writer : prj_writers()) {
            const std::string label = record.name + " -> " + writer.name;
            SCOPED_TRACE(label);
            const auto out = dir / fmt::format("out_{}", n++);
            fs::create_directories(out);
            auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
            auto previous = tev_helper::log::set_sink(capture);
            auto written = tev_testing::run(writer.make(record.srs).write_boxed(FileWriter(out), writer.geometry(record.at)));
            // Closed while the capture sink is still installed, so a warning logged on closing is
            // counted too.
            if (written) (void)written->close_files();
            // Restored before the assertion, since a failing ASSERT_TRUE returns from the test and
            // would leave the capture sink in place.
            tev_helper::log::set_sink(previous);
            ASSERT_TRUE(written) << written.error().full();
            const auto warnings = capture->lines(tev_helper::log::Level::Warn);
            // Counts only the datum shift message; other warnings don't fail the test, but are
            // printed if the count is wrong.
            const auto said = std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
                return line.find("cannot hold the datum shift") != std::string::npos;
            });
            // One warning is expected per write, not per .shp file, so a collection with several
            // layers still counts 1.
            EXPECT_EQ(said, record.warned && writer.shapefile ? 1 : 0) << fmt::format("{}", fmt::join(warnings, "\n"));
            for (const auto& entry : fs::directory_iterator(out)) {
                // Passes over the companion files of a Shapefile, which ogr2ogr finds through the
                // .shp.
                if (entry.path().extension() != writer.extension) continue;
                // The collection's points layer holds its marker first.
                const bool marker = entry.path().filename().string().find("points") != std::string::npos &&
                                    writer.name == "Shapefile collection";
                const Point first = marker ? record.at + tev_geometry::Vec3{10, 10, 0} : record.at;
                manifest.push_back({{"path", entry.path().string()}, {"system", record.reference},
                                    {"x", first.x}, {"y", first.y}});
                std::string told;
                // The search result is dereferenced without a check for end, which needs the count
                // to be 1.
                if (said == 1) {
                    const auto line = *std::find_if(warnings.begin(), warnings.end(), [](const std::string& l) {
                        return l.find("cannot hold the datum shift") != std::string::npos;
                    });
                    told = line;
                }
                // The warning travels behind a tab, and the tab's presence later selects the
                // check. Record, writer and file names must therefore hold no tab.
                labels.push_back(label + " (" + entry.path().filename().string() + ")" + (told.empty() ? "" : "\t" + told));
            }
        }
    }
    const auto manifest_path = dir / "manifest.json";
    dir.write_file("manifest.json", manifest.dump());
    const auto made = tev_testing::run("/usr/bin/python3", {PRJ_PEER_SCRIPT, manifest_path.string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto results = nlohmann::json::parse(made.stdout_text);
    // Must hold before the loop, which indexes results by the positions in labels.
    ASSERT_EQ(results.size(), labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
        // Without a tab this is npos, and substr(0, npos) keeps the whole label.
        const auto tab = labels[k].find('\t');
        const std::string label = labels[k].substr(0, tab);
        if (results[k].contains("error")) {
            ADD_FAILURE() << label << ": " << results[k]["error"].get<std::string>();
            continue;
        }
        const double distance = results[k]["distance"].get<double>();
        // An unwarned file has to land within 1 m. A warning that was expected but missing has
        // already failed the count above.
        if (tab == std::string::npos) {
            EXPECT_LT(distance, 1.0) << label;
            continue;
        }
        // The WARN names how far the file moves: the distance ogr2ogr's
        // placement lies from the text's, to a metre.
        const std::string told = labels[k].substr(tab + 1);
        // Finds the space after the number, then the one before it. For "moves 120 m from where
        // the text puts them", at is the space behind 120 and start is the digit 1, so stod reads
        // 120.
        const auto at = told.find(" m from where the text puts them");
        ASSERT_NE(at, std::string::npos) << told;
        const auto start = told.rfind(' ', at - 1) + 1;
        EXPECT_NEAR(std::stod(told.substr(start, at - start)), distance, 1.0) << label << ": " << told;
        // A warning is justified only if the file really moves by more than the tolerance that
        // unwarned files must meet.
        EXPECT_GT(distance, 1.0) << label;
    }
}

} // namespace
