/*
 * Runs the Shapefile and GeoPackage collection writers into temporary directories and compares the
 * recorded names, the files on disk and the layers read back without GDAL. A writer is built from
 * settings and an optional layer callback; stub callbacks that write nothing or fail show what the
 * surrounding writer does by itself, while the default one exercises the real layer writing.
 * Control goes through write_boxed, which takes a FileWriter bound to a directory and returns one
 * that lists what was written, or an error after which the directory must be as it was. The last
 * tests need no geometry data: they pin the IFC kind codes and the errors given when no archive
 * name is set.
 */
#include "tev_writers/multigeometry.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gdal.h>
#include <gtest/gtest.h>

#include "gis_check.hpp"
#include "../../tests/streamed_stand_in.hpp"
#include "tev_geometry/error.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace multigeometry_test {
namespace {

namespace fs = std::filesystem;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::geometry::collection;
using tev_testing::geometry::leaf;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_testing::TempDir;
using namespace tev_writers;
using namespace tev_writers::multigeometry_writer;

// Sorting makes the comparison independent of the order in which the files were recorded. The
// entries are relative to the output directory, so they compare equal to bare file names.
std::vector<std::string> sorted_written(const FileWriter& files) {
    std::vector<std::string> out;
    for (const auto& p : files.written_files()) out.push_back(p.string());
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a layer callback that hands its FileWriter straight back, so whatever ends up recorded
// came from the writer around it. The lambda captures nothing, so the coroutine does not depend on
// the lambda object staying alive; the FileWriter and the geometry are taken by value and live in
// the coroutine frame.
template <typename Settings, typename G>
MultigeometryRun<Settings, G> writes_nothing() {
    return [](Settings&, FileWriter files, G) -> asio::awaitable<Result<FileWriter>> { co_return files; };
}

TEST(ShapefileArchive, NothingWrittenStillGivesOneEmptyPointLayer) {
    TempDir dir;
    auto writer = shp_multigeometry_writer<BufferedGeometry>(
        ShpSettings{}, writes_nothing<ShpSettings, BufferedGeometry>());
    std::vector<BufferedGeometry> parts;
    // Named differently from the collection, so that a writer naming the layer after its first
    // leaf would be caught.
    parts.push_back(leaf<GeometryKind::Tin>("first part"));
    auto back = run(writer.write_boxed(FileWriter(dir.path()), collection("Survey 1", std::move(parts))));
    ASSERT_TRUE(back) << back.error().message();
    // Named after the collection, not its part; placed in the output
    // directory, no folder left.
    EXPECT_EQ(sorted_written(*back), (std::vector<std::string>{"Survey 1.cpg", "Survey 1.dbf", "Survey 1.shp", "Survey 1.shx"}));
    // No reference, no features and no fields: "none", 0 and []. Without a reference there is no
    // .prj either, which is why only four files are expected above.
    EXPECT_EQ(gis_check::read_back(dir / "Survey 1.shp"), "layer Survey 1 MULTIPOINTZ none 0 []\n");

    // With a spatial reference in the settings the empty layer carries it.
    ShpSettings with_srs;
    with_srs.srs = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM 32N", "EPSG", "25832", std::nullopt,
                                                                    std::nullopt};
    auto srs_writer = shp_multigeometry_writer<BufferedGeometry>(with_srs, writes_nothing<ShpSettings, BufferedGeometry>());
    // Writes to the same directory under the same name, this time from a bare leaf, which lends
    // the layer its own name. "Survey 1" is taken by the first run, so the whole new set moves to
    // "Survey 1_1".
    auto again = run(srs_writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("Survey 1")));
    ASSERT_TRUE(again) << again.error().message();
    const auto second = sorted_written(*again);
    EXPECT_TRUE(std::find(second.begin(), second.end(), "Survey 1_1.prj") != second.end());
    // Four files from the first run and five from the second, which adds the .prj.
    EXPECT_EQ(files_in(dir.path()).size(), 9u);
}

TEST(ShapefileArchive, NamesFromOutsideStayInsideTheOutputDirectory) {
    TempDir outer;
    // The output directory sits one level down, so a name that climbs out with ".." would land in
    // the outer directory, where the test can see it and the TempDir still contains it.
    const fs::path dir = outer / "out";
    fs::create_directories(dir);
    auto writer = shp_multigeometry_writer<BufferedGeometry>(ShpSettings{}, writes_nothing<ShpSettings, BufferedGeometry>());
    // Covers a parent step with a name behind it, a bare parent step, and both kinds of slash. The
    // backslash has to be replaced as well, although it is an ordinary character in POSIX paths.
    for (const char* name : {"../escape", "..", "a\\b/c"}) {
        auto back = run(writer.write_boxed(FileWriter(dir), leaf<GeometryKind::Tin>(name)));
        ASSERT_TRUE(back) << name << ": " << back.error().message();
        // Looks at the first component of the recorded path: a file may not be reported as lying
        // above the output directory, whatever is on disk.
        for (const auto& w : back->written_files()) EXPECT_NE(*w.begin(), "..") << w;
    }
    // The listing includes directories, so "out" itself is the one entry expected here.
    EXPECT_EQ(files_in(outer.path()), std::set<std::string>{"out"});
    std::set<std::string> stems;
    for (const auto& f : files_in(dir)) stems.insert(fs::path(f).stem().string());
    // The set folds the several files of one layer into a single stem. In "../escape" both dots
    // and the slash turn into underscores, giving three; ".." on its own ends up as a single one.
    EXPECT_EQ(stems, (std::set<std::string>{"___escape", "_", "a_b_c"}));
}

TEST(ShapefileArchive, GeometriesShareTheArchiveLayersNamedAfterIt) {
    TempDir dir;
    ShpSettings settings;
    // An archive name already in the settings must give way to the name of the geometry being
    // written. If it survived, the layers below would not start with "faults".
    settings.archive = ArchiveNamed{"left over from the settings"};
    auto writer = shp_multigeometry_writer<BufferedGeometry>(settings);
    std::vector<BufferedGeometry> parts;
    // Lines and points cannot share a Shapefile, which holds one shape type, so these two parts
    // must come out as two layers with the kind as suffix.
    parts.push_back(tev_testing::geometry::lines("fault a", {{0, 0, 0}, {1, 1, 1}}, {tev_geometry::LineSegment{{0, 1}}}));
    parts.push_back(tev_testing::geometry::point_set("wells", {{2, 2, 2}}));
    auto back = run(writer.write_boxed(FileWriter(dir.path()), collection("faults", std::move(parts), GeometryKind::Profile)));
    ASSERT_TRUE(back) << back.error().message();
    // Given a directory, the script reports the layers it finds there. The part names survive as
    // the value of the name field, since the layer names come from the collection.
    EXPECT_EQ(gis_check::read_back(dir.path()),
              "layer faults_multiline POLYLINEZ none 1 ['name']\n"
              "feature POLYLINEZ (0 0 0,1 1 1) ['fault a']\n"
              "layer faults_points MULTIPOINTZ none 1 ['name']\n"
              "feature MULTIPOINTZ (2 2 2) ['wells']\n");
    // Two layers of four files each; no reference was set, so neither has a .prj.
    EXPECT_EQ(sorted_written(*back).size(), 8u);
}

// A collection of parts of several kinds: every kind is kept, a layer a
// kind named "<collection>_<kind>", each part a feature under its name,
// in either order; a part of a kind no layer takes is refused by name
// with nothing written.
TEST(GisCollections, EveryKindOfAMixedCollectionIsKept) {
    // Builds new parts on every call because the collection takes them over. Reversing puts the
    // line first instead of the points, so a writer that settled on the kind of the first part
    // would fail in one order or the other.
    const auto parts = [](bool reversed) {
        std::vector<BufferedGeometry> p;
        p.push_back(tev_testing::geometry::point_set("wells", {{2, 2, 2}}));
        p.push_back(tev_testing::geometry::tin("top", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}));
        p.push_back(tev_testing::geometry::lines("fault", {{0, 0, 0}, {1, 1, 1}}, {tev_geometry::LineSegment{{0, 1}}}));
        if (reversed) std::reverse(p.begin(), p.end());
        return collection("mixed", std::move(p));
    };
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        TempDir shp;
        auto s = run(shp_multigeometry_writer<BufferedGeometry>(ShpSettings{}).write_boxed(FileWriter(shp.path()),
                                                                                          parts(reversed)));
        ASSERT_TRUE(s) << s.error().full();
        const std::string read = gis_check::read_back(shp.path());
        // Searches for fragments rather than comparing the whole text, as the order of the layers
        // may follow the order of the parts. The space after "mixed_tin" makes the layer name
        // match in full while leaving its shape type open.
        for (const auto* line : {"layer mixed_points MULTIPOINTZ", "layer mixed_tin ", "layer mixed_multiline POLYLINEZ",
                                 "['wells']", "['top']", "['fault']"}) {
            EXPECT_NE(read.find(line), std::string::npos) << line << " in\n" << read;
        }
        TempDir gpkg;
        auto g = run(gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}).write_boxed(FileWriter(gpkg.path()),
                                                                                            parts(reversed)));
        ASSERT_TRUE(g) << g.error().full();
        // Here all three layers share one file named after the collection, unlike the Shapefile
        // run with its set of files per layer.
        const std::string layers = gis_check::read_back(gpkg.path() / "mixed.gpkg");
        for (const auto* line : {"layer mixed_points ", "layer mixed_tin ", "layer mixed_multiline ", "['wells']", "['top']",
                                 "['fault']"}) {
            EXPECT_NE(layers.find(line), std::string::npos) << line << " in\n" << layers;
        }
    }
    std::vector<BufferedGeometry> with_grid;
    // The part that could be written comes first, so the final check also shows that it leaves
    // nothing behind when a later part is refused.
    with_grid.push_back(tev_testing::geometry::point_set("wells", {{2, 2, 2}}));
    with_grid.push_back(leaf<GeometryKind::Voxet>("cube"));
    TempDir dir;
    auto refused = run(gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}).write_boxed(
        FileWriter(dir.path()), collection("mixed", std::move(with_grid))));
    ASSERT_FALSE(refused);
    // Parts are counted from 1 in the message: the cube has index 1 and is reported as part 2.
    EXPECT_NE(refused.error().full().find("part 2 \"cube\" of mixed"), std::string::npos) << refused.error().full();
    EXPECT_NE(refused.error().full().find("Voxet"), std::string::npos) << refused.error().full();
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(GeoPackageArchive, NameClashGetsCounterAndTheCreatedNameIsRecorded) {
    TempDir dir;
    // Deliberately not a GeoPackage. The writer has to step aside for any file of that name,
    // without opening it as a database or replacing it.
    dir.write_file("wells.gpkg", "earlier download");
    auto writer = gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{});
    auto back = run(writer.write_boxed(FileWriter(dir.path()),
                                       tev_testing::geometry::point_set("wells", {{1, 2, 3}, {4, 5, 6}})));
    ASSERT_TRUE(back) << back.error().message();
    // The caller learns the real file name only from this list, so it must hold the name with the
    // counter and not the one first asked for.
    EXPECT_EQ(sorted_written(*back), std::vector<std::string>{"wells_1.gpkg"});
    // The counter applies to the file alone; the layer inside is still "wells". Both points form
    // one MULTIPOINT feature, hence a count of 1.
    EXPECT_EQ(gis_check::read_back(dir / "wells_1.gpkg"),
              "layer wells MULTIPOINTZ 0 1 ['name']\nfeature MULTIPOINT Z ((1 2 3),(4 5 6)) ['wells']\n");
    // Reads the older file back in full, since its mere presence would not show that its content
    // was left alone.
    std::ifstream earlier(dir / "wells.gpkg");
    std::stringstream text;
    text << earlier.rdbuf();
    EXPECT_EQ(text.str(), "earlier download");
}

TEST(GeoPackageArchive, FailedWriterLeavesNoHalfGeoPackage) {
    TempDir dir;
    // Fails as soon as it is run, without touching the FileWriter, so a file found afterwards can
    // only come from the surrounding writer.
    auto failing = [](GpkgSettings&, FileWriter, BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
        co_return tev_helper::fail("layer writer failed");
    };
    auto writer = gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}, failing);
    auto back = run(writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("t")));
    ASSERT_FALSE(back);
    // The callback's error has to arrive unchanged, not replaced by one from the clean-up.
    EXPECT_EQ(back.error().message(), "layer writer failed");
    EXPECT_TRUE(files_in(dir.path()).empty());
    // The real writer refusing a grid leaves nothing either.
    for (auto w : {gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}),
                   shp_multigeometry_writer<BufferedGeometry>(ShpSettings{})}) {
        auto grid = run(w.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::SGrid>("g")));
        ASSERT_FALSE(grid);
        EXPECT_EQ(grid.error().message(),
                  "Unsupported geometry type SGrid, only points, multilines & tins can be written by this writer");
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

TEST(MultigeometryEntries, EmptyCollectionsAreRefusedWithoutLeftovers) {
    TempDir dir;
    struct Case {
        const char* what;
        BoxedWriter<BufferedGeometry> writer;
    };
    std::vector<Case> cases;
    cases.push_back({"shp", shp_multigeometry_writer<BufferedGeometry>(ShpSettings{})});
    cases.push_back({"gpkg", gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{})});
    for (auto& c : cases) {
        // A first-part chain that ends in an empty collection has no leaf.
        std::vector<BufferedGeometry> empty_inside;
        // "outer" is not empty itself: it holds one part, which holds none. A check of the
        // outermost size alone would let this through.
        empty_inside.push_back(collection("inner", {}));
        auto refused = run(c.writer.write_boxed(FileWriter(dir.path()), collection("outer", std::move(empty_inside))));
        ASSERT_FALSE(refused) << c.what;
        // The typed cause is looked up instead of comparing text, so the test does not depend on
        // the wording. The pointer is null when the error has no geometry cause, so it is asserted
        // before being used.
        const auto* cause = tev_geometry::geometry_cause(refused.error());
        ASSERT_NE(cause, nullptr) << c.what;
        EXPECT_TRUE(cause->is<tev_geometry::geometry_error::EmptyCollection>()) << c.what;
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(IfcArchive, KindTable) {
    struct Case {
        GeometryKind leaf;
        // nullopt stands for a kind without an IFC code, which in this table is SubdividedGeometry
        // alone.
        std::optional<ifc::GeometryKindCode> code;
    };
    const std::vector<Case> table = {
        {GeometryKind::PointSet, ifc::GeometryKindCode::PointSet},   {GeometryKind::MultiLine, ifc::GeometryKindCode::MultiLine},
        {GeometryKind::Tin, ifc::GeometryKindCode::Tin},             {GeometryKind::Tetrahedral, ifc::GeometryKindCode::Tetrahedral},
        {GeometryKind::Voxet, ifc::GeometryKindCode::Voxet},         {GeometryKind::SGrid, ifc::GeometryKindCode::SGrid},
        {GeometryKind::Segy2D, ifc::GeometryKindCode::Segy2D},       {GeometryKind::Segy3D, ifc::GeometryKindCode::Segy3D},
        {GeometryKind::ElevationGrid, ifc::GeometryKindCode::ElevationGrid},
        {GeometryKind::Profile, ifc::GeometryKindCode::Profile},     {GeometryKind::SubdividedGeometry, std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(ifc::geometry_kind_code(c.leaf), c.code) << kind_name(c.leaf);
    // The table compares enumerators with enumerators and would still pass if they were
    // renumbered. These two lines fix the numbers themselves: 2 for Tin and 1 for MultiLine.
    EXPECT_EQ(static_cast<int>(ifc::GeometryKindCode::Tin), 2);
    EXPECT_EQ(static_cast<int>(ifc::GeometryKindCode::MultiLine), 1);

}

TEST(ArchiveFinishing, MissingArchiveMessages) {
    TempDir dir;
    FileWriter files(dir.path());
    // Calls the finishing step directly with default settings, which carry no archive name. In the
    // tests above that name is supplied by the writer from the geometry, so this error is not
    // reached through write_boxed there.
    EXPECT_EQ(write_shp_archive(ShpSettings{}, files).error().message(),
              "Archive name not set when writing multigeometry *.shp files.");
    EXPECT_EQ(write_gpkg_archive(GpkgSettings{}, files).error().message(),
              "Archive name not set when writing multigeometry *.gpkg file.");
}

} // namespace
} // namespace multigeometry_test
