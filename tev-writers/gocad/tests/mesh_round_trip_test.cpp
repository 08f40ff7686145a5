// Mesh objects written by the GOCAD writer and read back by the GOCAD
// reader, with the source's own property types declared: points,
// primitives and values bit for bit.

#include <bit>

#include <gtest/gtest.h>

#include "round_trip_support.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace mesh_round_trip_test {
namespace {

namespace fs = std::filesystem;
using namespace tev_testing::geometry;
using gocad_round_trip::declarations;
using tev_testing::run;
namespace gocad = tev_writers::gocad;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;

// Three values per property: UTM-sized, tiny, missing, 2^40.
PropertyList three_columns() {
    // The missing value sits in a different row of each column (row 1, row 2, row 0), so a value
    // shifted by a row or a column taken for its neighbour shows up. 2^40 does not fit in 32 bits,
    // and 1.0 / 3 has no finite decimal form, so it survives only if enough digits are written.
    return {column<PropertyType::Integer>("facies code", {std::int64_t{1} << 40, std::nullopt, -5}),
            column<PropertyType::Float64>("poro", {1.0 / 3, 1e-7, std::nullopt}),
            column<PropertyType::Float32>("sat", {std::nullopt, 0.1F, 3.0F})};
}

// The first point needs more digits than a 32-bit float holds, so a narrowing anywhere on the way
// changes it. The z values cover a negative, a zero and a positive.
std::vector<Point> three_points() {
    return {{612345.678901, 7345678.123457, -1234.5}, {612346.5, 7345679.25, 0.0}, {612347.125, 7345677.0, 12.75}};
}

// Returns the error of whichever step fails first, write, close or parse, so a caller checks one
// result. The caller passes the file name the writer derives from the object name and kind, such
// as "wells" giving wells.vs.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> write_and_read(const fs::path& dir, BufferedGeometry g,
                                                                            const std::string& file,
                                                                            const PropertyList& declared) {
    auto files = run(gocad::make_writer(false, false).write_boxed(FileWriter(dir), std::move(g)));
    if (!files) return std::unexpected(std::move(files.error()));
    // The files are closed before the parser opens them, so that it does not meet output that is
    // still pending.
    if (auto closed = files->close_files(); !closed) return std::unexpected(std::move(closed.error()));
    // The first two options are a byte range; left empty, they put no limit on what is read. The
    // declared types decide how the columns come back, so they must match those of the source for
    // the comparison to be exact.
    tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{std::nullopt, std::nullopt,
                                                                                declarations(declared), std::nullopt});
    return run(parser.parse(dir, file, tev_parsers::MemorySink{}));
}

TEST(GocadMeshRoundTrip, PointSet) {
    TempDir dir;
    const auto points = three_points();
    auto got = write_and_read(dir.path(),
                              BufferedGeometry::make<GeometryKind::PointSet>(
                                  tev_geometry::BufferedPointSet{meta("wells", three_columns()), points}),
                              "wells.vs", three_columns());
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->parts.size(), 1U);
    const auto* ps = got->parts[0].get_if<GeometryKind::PointSet>();
    ASSERT_NE(ps, nullptr);
    expect_same_points(ps->points, points);
    expect_same_columns(ps->metadata.properties, three_columns());
}

// K and P have to belong together: K picks the geometry alternative to build and to look up again,
// P the primitive its mesh holds.
template <GeometryKind K, typename P>
void mesh_round_trip(std::string file, std::vector<P> primitives, bool time) {
    SCOPED_TRACE(file + (time ? " time" : ""));
    TempDir dir;
    const auto points = three_points();
    auto g = BufferedGeometry::make<K>(
        tev_geometry::BufferedMesh<P>::from_parts(meta("m", three_columns(), time), points, primitives));
    auto got = write_and_read(dir.path(), std::move(g), file, three_columns());
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->parts.size(), 1U);
    // The type of got depends on K through g, so the template keyword is needed for get_if to
    // parse as a template call.
    const auto* mesh = got->parts[0].template get_if<K>();
    ASSERT_NE(mesh, nullptr);
    expect_same_points(mesh->points.span(), points);
    EXPECT_EQ(mesh->primitives.get(), primitives);
    expect_same_columns(mesh->metadata.properties, three_columns());
}

TEST(GocadMeshRoundTrip, LinesSurfacesAndSolids) {
    for (const bool time : {false, true}) {
        // The two segments share vertex 1, and the result must still have three points and the
        // pairs (0, 1) and (1, 2), with the shared vertex neither doubled nor renumbered.
        mesh_round_trip<GeometryKind::MultiLine>("m.pl", std::vector<tev_geometry::LineSegment>{{{0, 1}}, {{1, 2}}}, time);
        mesh_round_trip<GeometryKind::Tin>("m.ts", std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}, time);
    }
    TempDir dir;
    const std::vector<Point> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}};
    // The solid has no properties, so the declared list passed below is empty too.
    auto g = BufferedGeometry::make<GeometryKind::Tetrahedral>(tev_geometry::TetraMesh::from_parts(
        meta("solid", {}), corners, {tev_geometry::Tetrahedron{{0, 1, 2, 3}}}));
    auto got = write_and_read(dir.path(), std::move(g), "solid.so", {});
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->parts.size(), 1U);
    const auto* solid = got->parts[0].get_if<GeometryKind::Tetrahedral>();
    ASSERT_NE(solid, nullptr);
    expect_same_points(solid->points.span(), corners);
    EXPECT_EQ(solid->primitives.get(), (std::vector<tev_geometry::Tetrahedron>{{{0, 1, 2, 3}}}));
}

TEST(GocadMeshRoundTrip, TwoFacesOfOneSurface) {
    // Each part is an object of its own under its name; each comes back
    // as a part with its own points and 0-based triangles.
    auto part = [](std::string name, double x) {
        // Both parts use the triangle (0, 1, 2) on their own points, so indices that ran on from
        // part a into part b would come back as (3, 4, 5) and fail.
        return BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
            meta(std::move(name), three_columns()), {{x, 0, 0}, {x + 1, 0, 0.5}, {x, 1, -0.25}},
            {tev_geometry::Triangle{{0, 1, 2}}}));
    };
    std::vector<BufferedGeometry> parts;
    parts.push_back(part("a", 612345.5));
    parts.push_back(part("b", 612400.25));
    tev_geometry::ReadableSubdividedGeometry c{meta("faces", {}), std::move(parts)};
    TempDir dir;
    // The file takes its name from the collection, faces, not from a part, and the one list of
    // declared types serves both parts.
    auto got = write_and_read(dir.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c)),
                              "faces.ts", three_columns());
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->parts.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(got->parts[k].metadata().name, k == 0 ? "a" : "b");
        const auto* t = got->parts[k].get_if<GeometryKind::Tin>();
        ASSERT_NE(t, nullptr);
        // Both offsets and their sums with 1 are exact in binary, so recomputing the points here
        // gives the same bits as the lambda did.
        const double x = k == 0 ? 612345.5 : 612400.25;
        expect_same_points(t->points.span(), std::vector<Point>{{x, 0, 0}, {x + 1, 0, 0.5}, {x, 1, -0.25}});
        EXPECT_EQ(t->primitives.get(), (std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}));
        expect_same_columns(t->metadata.properties, three_columns());
    }
}

} // namespace
} // namespace mesh_round_trip_test
