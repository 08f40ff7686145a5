/*
 * Drives the Shapefile and GeoPackage multigeometry writers with small layer coroutines, so that
 * the work around a layer writer can be checked alone: naming the output, avoiding clashes,
 * cleaning up after errors and recording files. The coroutine receives the settings by reference,
 * and their archive member carries the state between the steps. A Shapefile coroutine may create
 * the folder itself and hand it back through that member, whereas a GeoPackage already exists when
 * its coroutine starts. The IFC kind codes and the messages for a missing archive are checked by
 * direct calls.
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
#include "../streamed_stand_in.hpp"
#include "tev_geometry/error.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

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

// Sorting makes comparisons independent of the order of recording. The paths are relative to the
// output directory, as in "wells_1.gpkg".
std::vector<std::string> sorted_written(const FileWriter& files) {
    std::vector<std::string> out;
    for (const auto& p : files.written_files()) out.push_back(p.string());
    std::sort(out.begin(), out.end());
    return out;
}

// Neither template argument can be deduced, so callers spell out both. The coroutine returns the
// FileWriter as it came and leaves the settings alone, so whatever appears on disk was made by the
// surrounding writer.
template <typename Settings, typename G>
MultigeometryRun<Settings, G> writes_nothing() {
    return [](Settings&, FileWriter files, G) -> asio::awaitable<Result<FileWriter>> { co_return files; };
}

TEST(ShapefileArchive, NothingWrittenStillGivesAFolderWithOneEmptyLayer) {
    TempDir dir;
    auto writer = shp_multigeometry_writer<BufferedGeometry>(
        ShpSettings{}, writes_nothing<ShpSettings, BufferedGeometry>());
    std::vector<BufferedGeometry> parts;
    parts.push_back(leaf<GeometryKind::Tin>("first part"));
    auto back = run(writer.write_boxed(FileWriter(dir.path()), collection("Survey 1", std::move(parts))));
    ASSERT_TRUE(back) << back.error().message();
    // Named after the collection, not its part; the name made file-system safe.
    ASSERT_TRUE(fs::is_directory(dir / "Survey_1"));
    const auto written = sorted_written(*back);
    ASSERT_FALSE(written.empty());
    // Two spellings are expected: the folder has the space replaced, while the layer files inside
    // keep the collection's name as given. rfind with position 0 is a prefix test.
    for (const auto& w : written) EXPECT_EQ(w.rfind("Survey_1/Survey 1.", 0), 0u) << w;
    EXPECT_EQ(gis_check::read_back(dir / "Survey_1"), "layer Survey 1 0\n");

    // With a spatial reference in the settings the empty layer carries it.
    ShpSettings with_srs;
    with_srs.srs = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM 32N", "EPSG", "25832", std::nullopt,
                                                                    std::nullopt};
    auto srs_writer = shp_multigeometry_writer<BufferedGeometry>(with_srs, writes_nothing<ShpSettings, BufferedGeometry>());
    // The same directory is used again, so Survey_1 is taken and the new folder becomes
    // Survey_1_1. This time the name comes from a plain leaf instead of a collection.
    auto again = run(srs_writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("Survey 1")));
    ASSERT_TRUE(again) << again.error().message();
    const auto second = sorted_written(*again);
    // A Shapefile keeps its spatial reference in the .prj file, so finding that file shows that
    // the settings' reference reached the empty layer.
    EXPECT_TRUE(std::find(second.begin(), second.end(), "Survey_1_1/Survey 1.prj") != second.end());
}

TEST(ShapefileArchive, NamesFromOutsideStayInsideTheOutputDirectory) {
    TempDir outer;
    // The output directory sits one level below the temporary one, so a name that climbs out with
    // ".." would leave a visible entry in outer.
    const fs::path dir = outer / "out";
    fs::create_directories(dir);
    auto writer = shp_multigeometry_writer<BufferedGeometry>(ShpSettings{}, writes_nothing<ShpSettings, BufferedGeometry>());
    // Separators turn into underscores: "../escape" gives ".._escape" and "a\b/c" gives "a_b_c".
    // The bare ".." contains no separator and would still name the parent, so it becomes "_" as a
    // whole.
    for (const char* name : {"../escape", "..", "a\\b/c"}) {
        auto back = run(writer.write_boxed(FileWriter(dir), leaf<GeometryKind::Tin>(name)));
        ASSERT_TRUE(back) << name << ": " << back.error().message();
        for (const auto& w : back->written_files()) EXPECT_NE(*w.begin(), "..") << w;
    }
    EXPECT_EQ(files_in(outer.path()), std::set<std::string>{"out"});
    EXPECT_EQ(files_in(dir), (std::set<std::string>{".._escape", "_", "a_b_c"}));
    // The layer name loses its separator as well, because the driver derives file names from it.
    EXPECT_EQ(gis_check::read_back(dir / ".._escape"), "layer .._escape 0\n");
}

TEST(ShapefileArchive, WriterOpensTheArchiveEntryClosesAndRecordsIt) {
    TempDir dir;
    auto concrete = [](ShpSettings& config, FileWriter files, BufferedGeometry g) -> asio::awaitable<Result<FileWriter>> {
        // std::get throws unless the archive holds ArchiveNamed, so this step depends on the
        // writer having stored the name before the coroutine starts.
        const auto name = std::get<ArchiveNamed>(config.archive).name;
        auto made = gdal_based::create_dataset(files, name, gdal_based::shapefile_spec());
        if (!made) co_return std::unexpected(made.error());
        auto layer = gdal_based::replace_layer(made->dataset, 3005, "multiline", config.srs);
        if (!layer) co_return std::unexpected(layer.error());
        auto& lines = *g.get_if<GeometryKind::MultiLine>();
        if (auto r = gdal_based::write_multi_line_feature(*layer, lines, {}); !r) co_return std::unexpected(r.error());
        // Moving the output into the settings keeps the dataset open and its guard armed after the
        // coroutine ends; closing, disarming and recording are left to the caller. On the early
        // error returns the output is still local, so its guard removes the folder.
        config.archive = ArchiveOpen{name, std::make_shared<gdal_based::GdalOutput>(std::move(*made))};
        co_return files;
    };
    ShpSettings settings;
    // A name already in the settings must lose to the geometry's own. The folder is expected to be
    // "faults", with no trace of this one.
    settings.archive = ArchiveNamed{"left over from the settings"};
    auto writer = shp_multigeometry_writer<BufferedGeometry>(settings, concrete);
    auto lines = tev_geometry::LineMesh::from_parts({}, {{0, 0, 0}, {1, 1, 1}}, {tev_geometry::LineSegment{{0, 1}}});
    lines.metadata.name = "faults";
    auto back = run(writer.write_boxed(FileWriter(dir.path()),
                                       BufferedGeometry::make<GeometryKind::MultiLine>(std::move(lines))));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"faults"});
    // A Shapefile keeps no single-part multi-line and adds its own FID field.
    EXPECT_EQ(gis_check::read_back(dir / "faults"), "layer multiline 1\nfeature LINESTRING Z (0 0 0,1 1 1) [0]\n");
    const auto written = sorted_written(*back);
    EXPECT_TRUE(std::find(written.begin(), written.end(), "faults/multiline.shp") != written.end());
}

TEST(GeoPackageArchive, NameClashGetsCounterAndTheCreatedNameIsRecorded) {
    TempDir dir;
    dir.write_file("wells.gpkg", "earlier download");
    fs::path seen;
    // The coroutine reaches seen through the lambda object, not through a copy in its own frame.
    // Both seen and concrete live to the end of the test, longer than the run.
    auto concrete = [&seen](GpkgSettings& config, FileWriter files, BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
        // The archive is dereferenced without a check, because the writer fills it in before it
        // calls the coroutine.
        seen = config.archive->guard->path();
        // The layer writer opens the created file for update.
        GDALDatasetH ds = GDALOpenEx(config.archive->description.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr,
                                     nullptr, nullptr);
        if (ds == nullptr) co_return tev_helper::fail("open failed");
        gdal_based::Dataset dataset(ds);
        auto layer = gdal_based::replace_layer(dataset, 3003, "polygon", std::nullopt);
        if (!layer) co_return std::unexpected(layer.error());
        // Three points and two segments form an open line. The polygon writer closes it, which is
        // why the text read back ends with 0 0 0 again.
        auto ring = tev_geometry::LineMesh::from_parts(
            {}, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}, {tev_geometry::LineSegment{{0, 1}}, tev_geometry::LineSegment{{1, 2}}});
        if (auto r = gdal_based::polygon::write_polygons(*layer, ring, {}); !r) co_return std::unexpected(r.error());
        // Closing here reports a failed flush as an error, and no second handle stays open on the
        // file while the archive is being finished.
        if (auto r = dataset.close(); !r) co_return std::unexpected(r.error());
        co_return files;
    };
    auto writer = gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}, concrete);
    auto back = run(writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::MultiLine>("wells")));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(seen, dir / "wells_1.gpkg");
    // The recorded name must be the one really created, with its counter, and not the "wells" that
    // was asked for.
    EXPECT_EQ(sorted_written(*back), std::vector<std::string>{"wells_1.gpkg"});
    EXPECT_EQ(gis_check::read_back(dir / "wells_1.gpkg"),
              "layer polygon 1\nfeature POLYGON Z ((0 0 0,2 0 0,2 2 0,0 0 0)) [] valid=True\n");
    // The file that held the name first must keep its content; a writer that overwrote it or
    // opened it for update would show here.
    std::ifstream earlier(dir / "wells.gpkg");
    std::stringstream text;
    text << earlier.rdbuf();
    EXPECT_EQ(text.str(), "earlier download");
}

TEST(GeoPackageArchive, FailedWriterLeavesNoHalfGeoPackage) {
    TempDir dir;
    // The GeoPackage exists by the time this coroutine fails, so the empty directory below proves
    // removal and not merely that nothing was created. The coroutine's message must come through
    // unchanged.
    auto failing = [](GpkgSettings&, FileWriter, BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
        co_return tev_helper::fail("layer writer failed");
    };
    auto writer = gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}, failing);
    auto back = run(writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("t")));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "layer writer failed");
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(MultigeometryEntries, StandInsAndEmptyCollectionsAreRefusedWithoutLeftovers) {
    TempDir dir;
    // Holding the writers as BoxedWriter lets one loop run both formats through the same two
    // refusals.
    struct Case {
        const char* what;
        BoxedWriter<BufferedGeometry> writer;
        std::string message;
    };
    std::vector<Case> cases;
    // No coroutine is passed, so the default one runs, and it answers with a message naming the
    // format.
    cases.push_back({"shp", shp_multigeometry_writer<BufferedGeometry>(ShpSettings{}),
                     "The writer for Shapefile files is not part of this build."});
    cases.push_back({"gpkg", gpkg_multigeometry_writer<BufferedGeometry>(GpkgSettings{}),
                     "The writer for GeoPackage files is not part of this build."});
    for (auto& c : cases) {
        auto back = run(c.writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("t")));
        ASSERT_FALSE(back) << c.what;
        EXPECT_EQ(back.error().message(), c.message) << c.what;
        // A first-part chain that ends in an empty collection has no leaf.
        std::vector<BufferedGeometry> empty_inside;
        // The writer follows first parts downwards to find a leaf. Here outer leads to inner,
        // which has no parts, so the search ends without one.
        empty_inside.push_back(collection("inner", {}));
        auto refused = run(c.writer.write_boxed(FileWriter(dir.path()), collection("outer", std::move(empty_inside))));
        ASSERT_FALSE(refused) << c.what;
        // The typed cause is looked up inside the general error and is null if there is none.
        // Finding EmptyCollection shows that this refusal is reported instead of the default
        // coroutine's message.
        const auto* cause = tev_geometry::geometry_cause(refused.error());
        ASSERT_NE(cause, nullptr) << c.what;
        EXPECT_TRUE(cause->is<tev_geometry::geometry_error::EmptyCollection>()) << c.what;
    }
    // Checked once after both formats and both kinds of refusal, so a leftover from any of the
    // four calls fails the test.
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(IfcArchive, KindTable) {
    struct Case {
        GeometryKind leaf;
        // An empty optional means that the kind has no code, as for SubdividedGeometry, so callers
        // must handle that case before using the value.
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
    // The loop compares enumerators by name and would still pass if they were reordered. The casts
    // pin the numbers themselves, 2 for Tin and 1 for MultiLine.
    EXPECT_EQ(static_cast<int>(ifc::GeometryKindCode::Tin), 2);
    EXPECT_EQ(static_cast<int>(ifc::GeometryKindCode::MultiLine), 1);

}

// Default settings hold no archive, the state left when the finishing functions are called without
// the naming step that write_boxed performs. They must then report an error instead of inventing a
// name.
TEST(ArchiveFinishing, MissingArchiveMessages) {
    TempDir dir;
    FileWriter files(dir.path());
    EXPECT_EQ(write_shp_archive(ShpSettings{}, files).error().message(),
              "Archive name not set when writing multigeometry *.shp files.");
    EXPECT_EQ(write_gpkg_archive(GpkgSettings{}, files).error().message(),
              "Archive name not set when writing multigeometry *.gpkg file.");
}

} // namespace
