/*
 * Writes geometries of each supported shape as GLB files into temporary folders and checks what
 * comes back, mostly by loading the file with tinygltf and running a validator over it. The shared
 * path is a builder such as grid_tin or elevation_grid, then write, then read_back or
 * world_primitives, then expect_same_point_set against the input turned by the test's own formula.
 * Expected values thus come from the input and plain arithmetic, not from the writer. The later
 * tests cover refusals, cut writes, texture coordinates and the seismic ribbon. Tests share no
 * state, as each makes its own folders.
 */
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/gltf/gltf_segy2d.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/kd_tree.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/height_field.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tinygltf_peer.hpp"

namespace {

namespace g = tev_testing::geometry;
namespace gltf = tev_writers::gltf;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_testing::run;
using tev_writers::FileWriter;

// Directory iteration has no fixed order, so the names are sorted by byte value before tests
// compare them with a literal list. Capitals therefore come before "_", and "_" before small
// letters.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Goes through the boxed interface and passes no explicit axis flip, so the frame follows from
// z_up alone. Each call makes a new FileWriter on the folder, so two calls with one name share
// only what lies on disk.
tev_helper::Result<FileWriter> write(const std::filesystem::path& dir, BufferedGeometry geometry, bool z_up = true,
                                     std::optional<std::string> texture = std::nullopt, bool normals = false) {
    // The texture is moved in, and the last argument stays empty. TurnWhileWritingEqualsTurnBefore
    // builds its own writer because it must set that argument.
    gltf::GltfWriter writer{std::move(texture), 0.75F, z_up, normals, std::nullopt};
    auto boxed = gltf::boxed_gltf_writer(writer);
    return run(boxed.write_boxed(FileWriter(dir), std::move(geometry)));
}

// Totals over all meshes of one file. Indices and normals are accessor counts, so they measure how
// much was written, while positions hold real values.
struct ReadBack {
    std::vector<Point> positions; // absolute: root translation + position
    std::uint64_t indices = 0;
    std::uint64_t normals = 0;
    std::vector<double> colours;
    tinygltf::Model model;
};

// tinygltf reads the file and the validator passes it with no error and
// no warning.
ReadBack read_back(const std::filesystem::path& path) {
    ReadBack out;
    std::string error;
    // These checks don't stop the helper, so a file that fails to load still goes on to the
    // validator and reports both results.
    EXPECT_TRUE(gltf_peer::load_glb(path, out.model, error)) << error;
    const auto verdict = gltf_peer::validate(path);
    EXPECT_EQ(verdict.errors, 0) << path << verdict.codes;
    EXPECT_EQ(verdict.warnings, 0) << path << verdict.codes;
    // A model without nodes has no translation to add. The caller then gets empty positions, and
    // its own counts fail.
    if (out.model.nodes.empty()) return out;
    const auto& root = out.model.nodes.front();
    // glTF lets a node leave out its translation, which then means zero. Only the first node's
    // translation is added here, so this helper suits files whose root alone is moved;
    // world_primitives sums nested nodes.
    const std::vector<double> t = root.translation.empty() ? std::vector<double>{0, 0, 0} : root.translation;
    for (const auto& mesh : out.model.meshes) {
        for (const auto& p : mesh.primitives) {
            const auto xyz = gltf_peer::accessor_values(out.model, p.attributes.at("POSITION"));
            // Three numbers make one position, and the condition i + 2 < size drops an incomplete
            // triple instead of reading past the end. The sum is done in double, so large
            // coordinates keep the precision that the split into translation and float offset gave
            // them.
            for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) out.positions.push_back({xyz[i] + t[0], xyz[i + 1] + t[1], xyz[i + 2] + t[2]});
            // A primitive without indices has -1 here, which becomes a huge number after the cast
            // and makes at() throw. The helper therefore works only for indexed primitives, point
            // sets included.
            out.indices += out.model.accessors.at(static_cast<std::size_t>(p.indices)).count;
            if (p.attributes.count("NORMAL") != 0) out.normals += out.model.accessors.at(static_cast<std::size_t>(p.attributes.at("NORMAL"))).count;
            if (p.attributes.count("COLOR_0") != 0) {
                const auto c = gltf_peer::accessor_values(out.model, p.attributes.at("COLOR_0"));
                out.colours.insert(out.colours.end(), c.begin(), c.end());
            }
        }
    }
    return out;
}

// Every position read back is one of the input's, to single precision of
// the offset-relative value, and every input point was written.
void expect_same_point_set(std::vector<Point> got, std::vector<Point> want, double tolerance) {
    // Lexicographic order on x, then y, then z. It is a strict weak order only for numbers that
    // aren't NaN, which the sorts below rely on.
    auto less = [](const Point& a, const Point& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); };
    std::sort(want.begin(), want.end(), less);
    // std::unique removes only neighbours that are equal, so the sort has to come first. The input
    // is folded exactly, while the positions read back are folded within the tolerance, since a
    // vertex repeated in several tiles or per corner may differ by rounding.
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::sort(got.begin(), got.end(), less);
    got.erase(std::unique(got.begin(), got.end(), [&](const Point& a, const Point& b) {
        return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance && std::abs(a.z - b.z) <= tolerance;
    }), got.end());
    // A fatal assertion leaves this helper only and not the calling test. It is needed before the
    // loop, which indexes both lists by the size of one.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].x, want[i].x, tolerance);
        EXPECT_NEAR(got[i].y, want[i].y, tolerance);
        EXPECT_NEAR(got[i].z, want[i].z, tolerance);
    }
}

// A grid surface of n × n quads at `base`, two triangles each.
BufferedGeometry grid_tin(std::string name, std::size_t n, Point base) {
    // Gives (n + 1)² points in rows with i running fastest, so point (i, j) has index j·(n + 1) +
    // i. The triangle loop depends on this order.
    std::vector<Point> pts;
    for (std::size_t j = 0; j <= n; ++j) {
        for (std::size_t i = 0; i <= n; ++i) pts.push_back({base.x + double(i), base.y + double(j), base.z + double((i * j) % 7)});
    }
    std::vector<tev_geometry::Triangle> tris;
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t i = 0; i < n; ++i) {
            // a is the quad's lower left corner. With n = 2, j = 1 and i = 0 it is 3, and the
            // triangles are (3, 4, 7) and (3, 7, 6). Both run counter-clockwise seen from +z, so
            // the whole surface faces up.
            const std::uint64_t a = j * (n + 1) + i;
            tris.push_back({{a, a + 1, a + n + 2}});
            tris.push_back({{a, a + n + 2, a + n + 1}});
        }
    }
    return g::tin(std::move(name), std::move(pts), std::move(tris));
}

// Gives the points a writer should have produced before any turn. An elevation grid goes through
// the same TIN conversion that other checks use, because samples without a value give no vertex.
// Kinds not listed, tetrahedral solids among them, return an empty list, so a caller has to fetch
// those points itself.
std::vector<Point> points_of(const BufferedGeometry& geometry) {
    if (const auto* grid = geometry.get_if<GeometryKind::ElevationGrid>()) {
        auto tin = tev_geometry::buffered_geometry::convert_to_tin(*grid);
        // A failed conversion also gives an empty list, which makes the later size comparison fail
        // instead of passing unnoticed.
        return tin ? tin->get_if<GeometryKind::Tin>()->points.get() : std::vector<Point>{};
    }
    if (const auto* ps = geometry.get_if<GeometryKind::PointSet>()) return ps->points;
    if (const auto* t = geometry.get_if<GeometryKind::Tin>()) return t->points.get();
    if (const auto* l = geometry.get_if<GeometryKind::MultiLine>()) return l->points.get();
    if (const auto* l = geometry.get_if<GeometryKind::Segy2D>()) return l->points.get();
    return {};
}

TEST(GltfWriter, EveryKindReadsBack) {
    std::vector<Point> many;
    // 65536 points on a 256 × 256 raster, one more than fits in one tile. The list below drops the
    // last point, so the two cases sit on both sides of the limit.
    for (std::size_t i = 0; i < 65536; ++i) many.push_back({double(i % 256), double(i / 256), double(i % 13)});
    std::vector<Point> fewer(many.begin(), many.end() - 1);
    std::vector<Point> line_pts;
    std::vector<tev_geometry::LineSegment> segs;
    for (std::uint64_t i = 0; i < 50; ++i) {
        line_pts.push_back({-500000.0 + double(i), -7.0e6 - double(i) * 0.5, -2000.0});
        // Leaving out each segment that ends at a multiple of 10 cuts the 50 points into 5
        // separate lines of 10. That leaves 45 segments, hence 90 indices.
        if (i > 0 && i % 10 != 0) segs.push_back({{i - 1, i}});
    }
    auto segy = g::lines("section", line_pts, segs);
    // The section has the same points and segments as the multi-line and only changes its kind, so
    // both cases expect the same index count.
    segy.rekind(GeometryKind::Segy2D);
    // A 3 × 3 elevation grid with one hole: 4 quads lose the hole's corner.
    std::optional<tev_geometry::ElevationValues> heights{tev_geometry::ElevationValues{}};
    // Sample 4 is the middle one of the 3 × 3 grid, so the hole touches the quads around it. The
    // others run from 100 to 108.
    for (int n = 0; n < 9; ++n) tev_geometry::push_elevation(heights, n == 4 ? std::nullopt : std::optional<double>(100.0 + n));
    auto elevation = BufferedGeometry::make<GeometryKind::ElevationGrid>(tev_geometry::BufferedVoxet::create(
        "dem", {1000, 2000, 0}, {{0, 0, 0}, {3, 3, 1}}, {{10, 0, 0}, {0, 10, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt,
        std::move(heights)));
    // get_if returns a pointer into the temporary copy, which lives until the end of the full
    // expression and so through the conversion. The pointer must not be kept beyond it.
    auto elevation_tin = tev_geometry::buffered_geometry::convert_to_tin(
        *BufferedGeometry(elevation).get_if<GeometryKind::ElevationGrid>());
    ASSERT_TRUE(elevation_tin.has_value()) << elevation_tin.error().full();
    const auto dem_triangles = elevation_tin->get_if<GeometryKind::Tin>()->primitives.get().size();
    // Without this, a conversion that gave no triangles would make the elevation case expect zero
    // indices and prove nothing.
    ASSERT_GT(dem_triangles, 0U);
    // The index counts follow from the shape: one per point, two per segment, three per triangle.
    // For the 150 × 150 surface that is 45000 triangles and 135000 indices, spread over 3 tiles.
    const struct {
        std::string name;
        BufferedGeometry geometry;
        std::size_t tiles;
        std::uint64_t indices;
    } cases[] = {
        {"points 65535", g::point_set("p65535", fewer), 1, 65535},
        {"points 65536", g::point_set("p65536", many), 2, 65536},
        // UTM-like coordinates keep their centimetres.
        {"tin", grid_tin("surface", 150, {500000.0, 5700000.0, 120.0}), 3, 150 * 150 * 6},
        {"multi-line", g::lines("wells", line_pts, segs), 1, 2 * segs.size()},
        {"segy 2d", segy, 1, 2 * segs.size()},
        {"elevation grid", elevation, 1, 3 * dem_triangles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        const auto written = write(dir.path(), c.geometry);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        const std::string file = c.geometry.metadata().name + ".glb";
        // The folder must hold exactly this file, so a temporary or helper file left behind also
        // fails the test.
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{file});
        ASSERT_EQ(written->written_files().size(), 1U);
        const auto back = read_back(dir.path() / file);
        EXPECT_EQ(back.model.meshes.size(), c.tiles);
        EXPECT_EQ(back.indices, c.indices);
        // A plain float near 5700000 can only step by 0.5. A tolerance of 0.01 therefore passes
        // only if positions are stored relative to an offset.
        expect_same_point_set(back.positions, points_of(c.geometry), 1e-2);
    }
}

// A point set's tiles are the k-d tree's leaves in tree order, each leaf's
// points in its index order, split along the written frame's axes: the
// tree built over the points as they are (leaves of at most 65535) gives
// every position, bit for bit, on both roads (turned into glTF's y-up frame
// and not), for points in random order with ties and near-ties.
TEST(GltfWriter, PointTilesAreTheTreeLeavesInOrder) {
    namespace pm = gltf::gltf_point_and_mesh;
    // The fixed seed gives the same points on each run with a given standard library, so a failing
    // tile can be reproduced.
    std::mt19937_64 rng(93);
    std::uniform_real_distribution<double> any(0, 3000);
    std::uniform_int_distribution<int> step(0, 40);
    std::vector<Point> points;
    for (int i = 0; i < 200000; ++i) {
        // x on a 2.5 grid (many equal), y close together, z anywhere.
        points.push_back({456000.0 + 2.5 * step(rng), 5432000.0 + step(rng) * 1e-6 + any(rng), any(rng) * 0.01});
    }
    const struct {
        const char* name;
        pm::AxisFrame frame;
    } roads[] = {{"z up", pm::AxisFrame{}}, {"y up", pm::AxisFrame{{0, 2, 1}, {1.0, 1.0, -1.0}}}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const auto& f = road.frame;
        // The tree is built on the unturned points, but its axis cycle follows the frame's source
        // axes. For the y-up frame that is x, z, y, so the first split axis of the tree is the
        // written x, the second the written y and the third the written z. A plain x, y, z cycle
        // would cut other leaves there.
        auto tree = tev_geometry::kd_tree::build(tev_geometry::KdTree::all_indices(points.size()), points,
                                                 tev_geometry::AxisCycle({f.from[0], f.from[1], f.from[2]}), 65535);
        std::vector<std::vector<std::uint64_t>> leaves;
        // The visitor takes over each leaf's index list, and the order of the calls is the tile
        // order that the file is compared with. An empty result tells the visit to go on.
        ASSERT_TRUE(tev_geometry::visit_leaves(std::move(tree), [&](std::vector<std::uint64_t>&& l) -> tev_helper::Result<void> {
            leaves.push_back(std::move(l));
            return {};
        }));
        // 200000 points in leaves of at most 65535 need at least 4 leaves. With fewer the test
        // would say little about order.
        ASSERT_GT(leaves.size(), 2U);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        tev_geometry::BufferedPointSet set;
        set.metadata.name = "leaves";
        // Copied, not moved, since the original points are needed for the comparison and for the
        // second road.
        set.points = points;
        ASSERT_TRUE(pm::write_point_set(std::move(set), std::nullopt, std::nullopt, files, f));
        tinygltf::Model model;
        std::string error;
        ASSERT_TRUE(gltf_peer::load_glb(dir.path() / "leaves.glb", model, error)) << error;
        ASSERT_EQ(model.meshes.size(), leaves.size());
        const auto& t = model.nodes.front().translation;
        // The loop below reads all three components, so a file without a root translation has to
        // stop here.
        ASSERT_EQ(t.size(), 3U);
        for (std::size_t m = 0; m < leaves.size(); ++m) {
            ASSERT_EQ(model.meshes[m].primitives.size(), 1U);
            const auto xyz = gltf_peer::accessor_values(model, model.meshes[m].primitives[0].attributes.at("POSITION"));
            // Sizes must agree before single positions are compared, as k indexes both lists.
            ASSERT_EQ(xyz.size(), 3 * leaves[m].size()) << "tile " << m;
            for (std::size_t k = 0; k < leaves[m].size(); ++k) {
                // The leaf gives the index of the input point, which is turned first. The offset t
                // belongs to the written frame, so subtracting it before the turn would give wrong
                // values.
                const Point e = f.apply(points[leaves[m][k]]);
                // The difference is taken in double and then rounded to float once, which is the
                // value the file should hold. The values read back are floats widened to double,
                // so casting them back loses nothing and plain equality is a fair test.
                const bool same = static_cast<float>(e.x - t[0]) == static_cast<float>(xyz[3 * k]) &&
                                  static_cast<float>(e.y - t[1]) == static_cast<float>(xyz[3 * k + 1]) &&
                                  static_cast<float>(e.z - t[2]) == static_cast<float>(xyz[3 * k + 2]);
                ASSERT_TRUE(same) << "tile " << m << " position " << k;
            }
        }
    }
}

TEST(GltfWriter, SolidHullWithNormals) {
    // A cube of five tetrahedra: its hull is 12 triangles.
    const std::vector<Point> corners{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}, {0, 0, 2}, {2, 0, 2}, {0, 2, 2}, {2, 2, 2}};
    // Five cells have 20 faces. The middle cell (1, 2, 4, 7) shares each of its 4 faces with one
    // of the other cells, so 8 faces drop out in pairs and 12 remain.
    const std::vector<tev_geometry::Tetrahedron> cells{
        {{0, 1, 2, 4}}, {{1, 3, 2, 7}}, {{1, 4, 5, 7}}, {{2, 4, 7, 6}}, {{1, 2, 4, 7}}};
    for (const bool normals : {false, true}) {
        SCOPED_TRACE(normals);
        tev_testing::TempDir dir;
        auto written = write(dir.path(), g::tetra("cube", corners, cells), true, std::nullopt, normals);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        const auto back = read_back(dir.path() / "cube.glb");
        // 12 hull triangles give 36 indices with and without normals. A shared face that was
        // written by mistake would raise the count.
        EXPECT_EQ(back.indices, 36U);
        // With normals, each triangle corner has a vertex of its own, because the faces meeting at
        // a cube corner point in different directions. So there are 36 normals and not 8.
        EXPECT_EQ(back.normals, normals ? 36U : 0U);
        // The 36 unshared vertices fold back to the 8 corners in the comparison, so one call
        // serves both runs.
        expect_same_point_set(back.positions, corners, 1e-6);
    }
}

TEST(GltfWriter, AxesNamesAndRepeatedNames) {
    const struct {
        bool z_up;
        Point want;
    } axes[] = {{true, {1, 2, 3}}, {false, {1, 3, -2}}};
    for (const auto& a : axes) {
        tev_testing::TempDir dir;
        auto written = write(dir.path(), g::point_set("p", {{1, 2, 3}}), a.z_up);
        ASSERT_TRUE(written.has_value());
        // A tolerance of 0 is possible here because small whole numbers are exact in float and
        // double. The point (1, 2, 3) must come back as (1, 3, -2) when z is not up.
        expect_same_point_set(read_back(dir.path() / "p.glb").positions, {a.want}, 0.0);
    }
    // Names reach the JSON as text (ill-formed UTF-8 as U+FFFD) and name the
    // file; a second write of one name goes to "_1".
    tev_testing::TempDir dir;
    // One FileWriter passes through all writes of the loop, as it carries the list of files
    // written so far.
    FileWriter files(dir.path());
    // "with blanks" comes twice to force a clash of file names, and "\xff" can't occur in valid
    // UTF-8.
    for (const std::string name : {"with blanks", "q\"uote", "<&>", "Zürich", "bad\xff", "with blanks"}) {
        gltf::GltfFileSettings settings;
        settings.z_axis_is_up = true;
        settings.axis_flip = false;
        auto r = run(gltf::write_file_intern(grid_tin(name, 2, {-1e6, -1e6, -1e3}), std::move(files), settings));
        ASSERT_TRUE(r.has_value()) << name << r.error().full();
        // The writer was moved into the call, so it has to be taken back from the result before
        // the next round uses it.
        files = std::move(*r);
    }
    // File names keep only portable characters; the document keeps the name.
    const struct {
        std::string file;
        std::string root;
    } want[] = {{"Z_rich.glb", "Zürich"},   {"___.glb", "<&>"},        {"bad_.glb", "bad\xEF\xBF\xBD"},
                {"q_uote.glb", "q\"uote"}, {"with_blanks.glb", "with blanks"}, {"with_blanks_1.glb", "with blanks"}};
    std::vector<std::string> names;
    for (const auto& w : want) names.push_back(w.file);
    EXPECT_EQ(files_in(dir.path()), names);
    for (const auto& w : want) {
        const auto back = read_back(dir.path() / w.file);
        // Needed before front(), which must not be called on an empty list.
        ASSERT_FALSE(back.model.nodes.empty());
        EXPECT_EQ(back.model.nodes.front().name, w.root);
    }
}

// Every primitive of a file in world coordinates: node translations summed
// from the root down (the writers place nodes by translation only).
struct WorldPrimitive {
    // The value glTF assumes when a primitive names no mode, which is triangles.
    int mode = 4;
    std::vector<Point> positions;
    // Stays empty when the primitive has no index buffer. Values count from the start of this
    // primitive's own positions, so they must not be used on a list joined from several
    // primitives.
    std::vector<std::uint64_t> indices;
    // Empty without a NORMAL attribute; otherwise entry i belongs to position i.
    std::vector<std::array<double, 3>> normals;
};

// Walks the first scene from its roots with an explicit stack and returns one entry per primitive
// of each mesh node. A mesh used by two nodes comes out twice, each time at its own place. Nodes
// outside the first scene are not visited.
std::vector<WorldPrimitive> world_primitives(const tinygltf::Model& model) {
    std::vector<WorldPrimitive> out;
    std::vector<int> roots;
    if (!model.scenes.empty()) roots = model.scenes.front().nodes;
    std::vector<std::pair<int, std::array<double, 3>>> stack;
    for (const int r : roots) stack.push_back({r, {0, 0, 0}});
    // Last in, first out: siblings come out in the reverse of their order in the file, while the
    // primitives of one mesh keep theirs. A test that counts triangles across primitives has to
    // bear this in mind.
    while (!stack.empty()) {
        // Copied before the pop, which destroys the stack's entry. The copy also keeps one
        // branch's translation out of the sums of its siblings.
        auto [id, at] = stack.back();
        stack.pop_back();
        const auto& node = model.nodes.at(static_cast<std::size_t>(id));
        // Adding translations gives world coordinates only if no node on the way turns or scales.
        // Should a node do so, this check fails and explains the wrong positions.
        EXPECT_TRUE(node.rotation.empty() && node.scale.empty() && node.matrix.empty());
        if (!node.translation.empty()) {
            for (int k = 0; k < 3; ++k) at[static_cast<std::size_t>(k)] += node.translation[static_cast<std::size_t>(k)];
        }
        for (const int c : node.children) stack.push_back({c, at});
        // Such a node only groups others. Its children are already on the stack, so nothing below
        // it is lost.
        if (node.mesh < 0) continue;
        for (const auto& p : model.meshes.at(static_cast<std::size_t>(node.mesh)).primitives) {
            WorldPrimitive w;
            w.mode = p.mode;
            const auto xyz = gltf_peer::accessor_values(model, p.attributes.at("POSITION"));
            for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) w.positions.push_back({xyz[i] + at[0], xyz[i + 1] + at[1], xyz[i + 2] + at[2]});
            if (p.indices >= 0) {
                // Accessor values arrive as doubles, which hold whole numbers up to 2^53 exactly,
                // so the cast brings back the true index.
                for (const double v : gltf_peer::accessor_values(model, p.indices)) w.indices.push_back(static_cast<std::uint64_t>(v));
            }
            if (p.attributes.count("NORMAL") != 0) {
                const auto n = gltf_peer::accessor_values(model, p.attributes.at("NORMAL"));
                for (std::size_t i = 0; i + 2 < n.size(); i += 3) w.normals.push_back({n[i], n[i + 1], n[i + 2]});
            }
            out.push_back(std::move(w));
        }
    }
    return out;
}

// The cross product (b - a) × (c - a), left at its length of twice the triangle's area. For (0, 0,
// 0), (1, 0, 0), (0, 1, 0) it is (0, 0, 1). Callers look only at the sign of a dot product with
// it; a triangle without area gives zero and so fails a test for "greater than 0".
std::array<double, 3> winding_normal(const Point& a, const Point& b, const Point& c) {
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// An elevation grid of nx × ny samples, heights -800 + 5 sin(i/4) + 4 cos(j/3).
BufferedGeometry elevation_grid(std::string name, std::int64_t nx, std::int64_t ny, Point origin, tev_geometry::Vec3 u,
                                tev_geometry::Vec3 v) {
    std::optional<tev_geometry::ElevationValues> heights{tev_geometry::ElevationValues{}};
    // Rows go outside and columns inside, so sample (i, j) lands at index j·nx + i. With the loops
    // swapped, a grid that isn't square would put its heights in the wrong places.
    for (std::int64_t j = 0; j < ny; ++j) {
        for (std::int64_t i = 0; i < nx; ++i) {
            tev_geometry::push_elevation(heights, -800.0 + 5.0 * std::sin(double(i) / 4.0) + 4.0 * std::cos(double(j) / 3.0));
        }
    }
    // The bounds hold nx × ny cells in a single layer, and u and v are the steps from one cell to
    // the next. The third axis is a plain unit vector, as the heights come from the elevation
    // values.
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(tev_geometry::BufferedVoxet::create(
        std::move(name), origin, {{0, 0, 0}, {nx, ny, 1}}, {u, v, {0, 0, 1}}, {}, {}, false, std::nullopt,
        std::move(heights)));
}

// glTF is y-up and right-handed: z-up input turns by (x, z, -y), never a
// mirror, so every position is the input's turned and every triangle keeps
// its facing; normals, when asked for, are unit vectors on the faces' side.
// Elevation grids turn after they became TINs, so their rows keep northing.
TEST(GltfWriter, EveryKindTurnsIntoYUpWithoutMirror) {
    // The test's own statement of the expected turn. Its determinant is +1, so it is a rotation
    // about x; (x, z, y) without the minus sign would be a mirror and reverse each facing.
    auto turn = [](const Point& p, bool z_up) { return z_up ? p : Point{p.x, p.z, -p.y}; };
    auto field = tev_testing::wavy_height_field(5000, {500000.0, 5700000.0, 0.37, 0.41, 0.0, "field"});
    std::vector<Point> line_pts;
    std::vector<tev_geometry::LineSegment> segs;
    for (std::uint64_t i = 0; i < 20; ++i) {
        line_pts.push_back({10.0 * double(i), 5.0 - double(i), double(i % 3)});
        if (i > 0) segs.push_back({{i - 1, i}});
    }
    // For the grid turned by 30 degrees. u and v stay perpendicular, with lengths 20 and 15.
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    const std::vector<Point> corners{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}, {0, 0, 2}, {2, 0, 2}, {0, 2, 2}, {2, 2, 2}};
    const std::vector<tev_geometry::Tetrahedron> cells{
        {{0, 1, 2, 4}}, {{1, 3, 2, 7}}, {{1, 4, 5, 7}}, {{2, 4, 7, 6}}, {{1, 2, 4, 7}}};
    const struct {
        std::string name;
        BufferedGeometry geometry;
        bool normals_expected; // NORMAL on every triangle primitive with the flag
        std::size_t rows;      // distinct northings of an elevation grid, else 0
    } cases[] = {
        {"one triangle facing +z", g::tin("tri", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}), true, 0},
        {"wavy height field", BufferedGeometry::make<GeometryKind::Tin>(field), true, 0},
        {"point set", g::point_set("p", {{1, 2, 3}, {4, -5, 6}, {-7, 8, 9}}), false, 0},
        {"multi-line", g::lines("wells", line_pts, segs), false, 0},
        {"solid hull", g::tetra("cube", corners, cells), true, 0},
        {"elevation grid 5 x 4", elevation_grid("dem", 5, 4, {500000, 5700000, 0}, {20, 0, 0}, {0, 15, 0}), true, 4},
        {"rotated elevation grid", elevation_grid("turned", 6, 3, {1000, 2000, 0}, {20 * c30, 20 * s30, 0},
                                                   {-15 * s30, 15 * c30, 0}), true, 0},
    };
    for (const auto& c : cases) {
        // The input as the writer sees it: elevation grids as their TINs.
        std::optional<tev_geometry::TinMesh> tin;
        // points_of gives nothing for the tetrahedral solid, whose corners are filled in below.
        std::vector<Point> points = points_of(c.geometry);
        if (const auto* t = c.geometry.get_if<GeometryKind::Tin>()) tin = *t;
        // The writer turns a grid into a TIN before it turns the axes, so converting here without
        // a turn gives triangles in the order and winding to expect.
        if (const auto* grid = c.geometry.get_if<GeometryKind::ElevationGrid>()) {
            auto converted = tev_geometry::buffered_geometry::convert_to_tin(*grid);
            ASSERT_TRUE(converted.has_value());
            tin = *converted->get_if<GeometryKind::Tin>();
        }
        if (const auto* solid = c.geometry.get_if<GeometryKind::Tetrahedral>()) points = solid->points.get();
        for (const bool z_up : {true, false}) {
            for (const bool normals : {false, true}) {
                SCOPED_TRACE(c.name + (z_up ? ", z up" : ", z not up") + (normals ? ", normals" : ""));
                // A new folder for each combination, so that one is never given a suffixed name
                // because of the last.
                tev_testing::TempDir dir;
                auto written = write(dir.path(), c.geometry, z_up, std::nullopt, normals);
                ASSERT_TRUE(written.has_value()) << written.error().full();
                ASSERT_EQ(written->written_files().size(), 1U);
                const auto back = read_back(dir.path() / written->written_files().front());
                const auto prims = world_primitives(back.model);
                std::vector<Point> got;
                // Only positions are joined, since the set comparison needs no indices.
                for (const auto& p : prims) got.insert(got.end(), p.positions.begin(), p.positions.end());
                std::vector<Point> want;
                for (const auto& p : points) want.push_back(turn(p, z_up));
                expect_same_point_set(got, want, 1e-3);
                // In a grid along the axes all samples of a row share one northing, so 4 rows give
                // 4 values. The rotated grid has slanting rows, so its case sets 0 and skips this.
                if (c.rows != 0) {
                    std::set<long long> northings;
                    // Back in the input's terms: the northing is y when z is up and -z otherwise.
                    // Rows lie 15 apart, so rounding to whole numbers can't merge two of them.
                    for (const auto& p : got) northings.insert(std::llround(z_up ? p.y : -p.z));
                    EXPECT_EQ(northings.size(), c.rows);
                }
                // Triangles come in the input's order: each keeps its corners
                // and so its facing.
                std::size_t k = 0;
                for (const auto& p : prims) {
                    if (p.mode != TINYGLTF_MODE_TRIANGLES) continue;
                    // Normals must be present for each position or absent altogether. A file
                    // written without the flag must carry none.
                    EXPECT_EQ(p.normals.size(), normals && c.normals_expected ? p.positions.size() : 0U);
                    for (std::size_t i = 0; i + 2 < p.indices.size(); i += 3, ++k) {
                        const auto face = winding_normal(p.positions[p.indices[i]], p.positions[p.indices[i + 1]],
                                                         p.positions[p.indices[i + 2]]);
                        if (tin) {
                            // Fatal, because an extra triangle in the file would otherwise read
                            // past the end of the input's list.
                            ASSERT_LT(k, tin->primitives.get().size());
                            const auto& tri = tin->primitives.get()[k].vertices;
                            const auto& pts = tin->points.get();
                            // The input's corners are turned one by one and their order is kept. A
                            // writer that swapped two corners would give a face pointing the other
                            // way, and the dot product below would be negative.
                            const auto w = winding_normal(turn(pts[tri[0]], z_up), turn(pts[tri[1]], z_up),
                                                          turn(pts[tri[2]], z_up));
                            EXPECT_GT(dot(face, w), 0.0) << k;
                        }
                        if (p.normals.empty()) continue;
                        for (int corner = 0; corner < 3; ++corner) {
                            const auto& n = p.normals[p.indices[i + static_cast<std::size_t>(corner)]];
                            // The squared length, which is 1 for a unit vector, so no root is
                            // needed.
                            EXPECT_NEAR(dot(n, n), 1.0, 1e-6);
                            EXPECT_GT(dot(n, face), 0.0) << k;
                        }
                    }
                }
                // Catches triangles missing at the end of the file, which the loop alone can't
                // notice. The solid has no TIN to compare with, so for it only the normals and the
                // points are checked.
                if (tin) {
                    EXPECT_EQ(k, tin->primitives.get().size());
                }
            }
        }
    }
    // The plain triangle facing +z faces +y in glTF.
    tev_testing::TempDir dir;
    ASSERT_TRUE(write(dir.path(), g::tin("tri", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}), false).has_value());
    const auto prims = world_primitives(read_back(dir.path() / "tri.glb").model);
    ASSERT_EQ(prims.size(), 1U);
    // Corner (0, 1, 0) goes to (0, 0, -1), and (1, 0, 0) × (0, 0, -1) is (0, 1, 0), which is up in
    // glTF. The comparison is exact and also fixes the order of the vertices.
    EXPECT_EQ(prims[0].positions, (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 0, -1}}));
}

// The 2-D grid of a RESQML package another program wrote, read by our
// RESQML reader where it lies: every defined sample (i, j) sits at its
// cell's centre, origin + (i + ½)·u + (j + ½)·v, at its elevation, and
// reads back through tinygltf turned as every other kind, so that its rows
// keep their northing and glTF's up axis holds the elevations.
TEST(GltfWriter, RealElevationGridKeepsEverySample) {
    // The macro also declares dir, which the parser call below uses, and it skips the test where
    // the data set isn't at hand.
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    tev_parsers::resqml::ResqmlParser parser(
        tev_parsers::resqml::ResqmlReadOptions{false, *tev_helper::parse_uuid("d9740faa-c90a-11eb-920e-80e650222718")});
    auto read = run(parser.parse(dir, "block.epc", tev_parsers::MemorySink{}));
    ASSERT_TRUE(read.has_value()) << read.error().full();
    ASSERT_EQ(read->parts.size(), 1U);
    const auto& geometry = read->parts.front();
    const auto* grid = geometry.get_if<GeometryKind::ElevationGrid>();
    // The checks here are fatal because grid and its elevation are dereferenced right after.
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(grid->elevation.has_value());
    const auto& o = grid->orientation;
    const auto lower = grid->bounds.lower;
    // The upper bound is exclusive, so the difference is the number of cells along the axis.
    const auto nx = static_cast<std::size_t>(grid->bounds.upper.x - lower.x);
    const auto ny = static_cast<std::size_t>(grid->bounds.upper.y - lower.y);
    std::vector<Point> samples;
    std::set<double> elevations;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            // Elevations are numbered from 0 inside the bounds, whatever the lower corner is.
            // Undefined samples are left out because the writer gives them no vertex.
            const auto z = grid->elevation->get(j * nx + i);
            if (!z) continue;
            // The lower bound counts here, unlike in the elevation index: with lower.x = 2, sample
            // i = 0 lies at 2.5·u from the origin.
            const Point at = grid->metadata.origin + o.u_direction * (double(lower.x) + double(i) + 0.5) +
                             o.v_direction * (double(lower.y) + double(j) + 0.5) + o.w_direction * (double(lower.z) + 0.5);
            // Only x and y of the cell's centre are used; the height is the sample's own
            // elevation.
            samples.push_back({at.x, at.y, *z});
            elevations.insert(*z);
        }
    }
    EXPECT_EQ(samples.size(), 529U);
    // A surface with one single height would pass the up-axis comparison too easily, so more than
    // one must occur.
    EXPECT_GT(elevations.size(), 1U);
    for (const bool z_up : {true, false}) {
        SCOPED_TRACE(z_up ? "z up" : "z not up");
        tev_testing::TempDir out;
        auto written = write(out.path(), geometry, z_up);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        ASSERT_EQ(written->written_files().size(), 1U);
        const auto back = read_back(out.path() / written->written_files().front());
        std::vector<Point> want;
        for (const auto& p : samples) want.push_back(z_up ? p : Point{p.x, p.z, -p.y});
        // The set comparison folds duplicates, so only this count shows that each sample was
        // written exactly once.
        EXPECT_EQ(back.positions.size(), want.size());
        expect_same_point_set(back.positions, want, 1e-3);
    }
}

// TINs, elevation grids and line meshes turn while their tiles are written;
// with a texture they turn before, as their texture coordinates are
// normalised in the written frame. Both ways give the same file but for
// the texture, in every frame, the mirror asked for by name included; and
// each normal lies on the side its faces are wound to in the written file.
TEST(GltfWriter, TurnWhileWritingEqualsTurnBefore) {
    tev_testing::TempDir dir;
    tev_writers::gltf::gltf_bin::BinBuffer png;
    // The writer's own buffer makes the PNG, which saves keeping an image file beside the tests.
    ASSERT_TRUE(png.push_rgba_image(std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}, 2, 1).has_value());
    const auto texture = dir.path() / "texture.png";
    // The stream is a temporary and is closed at the end of this statement. The bytes are
    // therefore on disk before a writer opens the texture.
    std::ofstream(texture, std::ios::binary).write(reinterpret_cast<const char*>(png.bytes.data()),
                                                   static_cast<std::streamsize>(png.bytes.size()));
    std::vector<Point> line_pts;
    std::vector<tev_geometry::LineSegment> segs;
    for (std::uint64_t i = 0; i < 30; ++i) {
        line_pts.push_back({600000.0 + 10.0 * double(i), 5800000.0 - double(i), -double(i % 4)});
        if (i > 0) segs.push_back({{i - 1, i}});
    }
    tev_geometry::BufferedPointSet cloud;
    cloud.metadata.name = "cloud";
    // 70001 points are more than the 65535 that fit in one tile, so the turn is also checked
    // across a tile border.
    for (std::uint64_t i = 0; i < 70001; ++i) {
        cloud.points.push_back({520000.0 + 2.5 * double(i % 271), 5750000.0 + 3.5 * double(i / 271), 0.01 * double(i % 97)});
    }
    const struct {
        std::string name;
        BufferedGeometry geometry;
    } geometries[] = {
        // Three tiles of 20000 triangles.
        {"wavy height field", BufferedGeometry::make<GeometryKind::Tin>(tev_testing::wavy_height_field(
                                  45000, {500000.0, 5700000.0, 0.37, 0.41, 0.0, "field"}))},
        {"elevation grid", elevation_grid("dem", 30, 20, {500000, 5700000, 0}, {20, 0, 0}, {0, 15, 0})},
        {"multi-line", g::lines("wells", line_pts, segs)},
        // Two tiles of points, turned as they are copied into each tile.
        {"point set", BufferedGeometry::make<GeometryKind::PointSet>(cloud)},
    };
    const struct {
        std::string name;
        bool z_up;
        bool flip;
        // The frame as the test understands it. The last one negates y only, with determinant -1,
        // so it is a true mirror: (0, 0, 0), (1, 0, 0), (0, 1, 0) with its corner order kept faces
        // -z afterwards. For that reason normals are compared with the faces in the file and not
        // with the input's.
        std::function<Point(const Point&)> turn;
    } frames[] = {
        {"z up", true, false, [](const Point& p) { return p; }},
        {"z not up", false, false, [](const Point& p) { return Point{p.x, p.z, -p.y}; }},
        {"z up, mirrored by name", true, true, [](const Point& p) { return Point{p.x, -p.y, p.z}; }},
    };
    for (const auto& c : geometries) {
        for (const auto& f : frames) {
            SCOPED_TRACE(c.name + ", " + f.name);
            std::vector<std::vector<WorldPrimitive>> written;
            // The order matters, as the results are read below as written[0] for the plain file
            // and written[1] for the textured one.
            for (const bool textured : {false, true}) {
                tev_testing::TempDir out;
                // Normals are asked for in both files, and the flip is given outright instead of
                // being left to the writer's choice.
                gltf::GltfWriter writer{textured ? std::optional<std::string>(texture.string()) : std::nullopt, 0.75F,
                                        f.z_up, true, f.flip};
                auto r = run(gltf::boxed_gltf_writer(writer).write_boxed(FileWriter(out.path()), c.geometry));
                ASSERT_TRUE(r.has_value()) << r.error().full();
                ASSERT_EQ(r->written_files().size(), 1U);
                const auto file = out.path() / r->written_files().front();
                tinygltf::Model model;
                std::string error;
                ASSERT_TRUE(gltf_peer::load_glb(file, model, error)) << error;
                EXPECT_EQ(gltf_peer::validate(file).errors, 0);
                written.push_back(world_primitives(model));
            }
            const auto& plain = written[0];
            const auto& textured = written[1];
            // Fatal, since the loop reads both lists at the same index.
            ASSERT_EQ(plain.size(), textured.size());
            std::vector<Point> got;
            for (std::size_t k = 0; k < plain.size(); ++k) {
                // No tolerance: both roads must give the very same numbers, not just close ones.
                EXPECT_EQ(plain[k].positions, textured[k].positions) << k;
                EXPECT_EQ(plain[k].indices, textured[k].indices) << k;
                EXPECT_EQ(plain[k].normals, textured[k].normals) << k;
                got.insert(got.end(), plain[k].positions.begin(), plain[k].positions.end());
                const auto& p = plain[k];
                // Points and lines have no faces to test normals against.
                if (p.mode != TINYGLTF_MODE_TRIANGLES) continue;
                ASSERT_EQ(p.normals.size(), p.positions.size());
                // Wrong corners are counted and reported once. A failure per corner would flood
                // the log on a surface of 45000 triangles.
                std::size_t wrong_side = 0;
                for (std::size_t i = 0; i + 2 < p.indices.size(); i += 3) {
                    const auto face = winding_normal(p.positions[p.indices[i]], p.positions[p.indices[i + 1]],
                                                     p.positions[p.indices[i + 2]]);
                    for (std::size_t corner = 0; corner < 3; ++corner) {
                        // Written as "not greater than 0", so that a NaN, which fails any
                        // comparison, is counted as wrong too.
                        if (!(dot(p.normals[p.indices[i + corner]], face) > 0.0)) ++wrong_side;
                    }
                }
                EXPECT_EQ(wrong_side, 0U) << k;
            }
            std::vector<Point> want;
            // Agreement between the two files alone would miss an error they share, so the plain
            // one is also compared with the input turned by the test's own formula.
            for (const auto& q : points_of(c.geometry)) want.push_back(f.turn(q));
            expect_same_point_set(got, want, 1e-3);
        }
    }
}

// A voxet's sections turn with it: every section corner lies in the turned
// box of the grid's cells.
TEST(GltfWriter, VoxetSectionsTurnWithTheGrid) {
    auto voxet = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "vox", {100, 200, -50}, {{0, 0, 0}, {2, 3, 4}}, {{10, 0, 0}, {0, 20, 0}, {0, 0, 5}}, {}, {}, false,
        std::nullopt, std::nullopt));
    for (const bool z_up : {true, false}) {
        SCOPED_TRACE(z_up);
        tev_testing::TempDir dir;
        auto written = write(dir.path(), voxet, z_up);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        // Starting values that any finite corner replaces. If no position were read they would
        // stay and fail the comparisons below.
        Point lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
        // The box is gathered over all files of the write, so the test doesn't depend on how many
        // files the sections are spread over.
        for (const auto& f : written->written_files()) {
            tinygltf::Model model;
            std::string error;
            ASSERT_TRUE(gltf_peer::load_glb(dir.path() / f, model, error)) << error;
            EXPECT_EQ(gltf_peer::validate(dir.path() / f).errors, 0);
            for (const auto& p : world_primitives(model)) {
                for (const auto& q : p.positions) {
                    lo = {std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z)};
                    hi = {std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z)};
                }
            }
        }
        // Cells span x 100…120, y 200…260, z -50…-30.
        const Point want_lo = z_up ? Point{100, 200, -50} : Point{100, -50, -260};
        // The written z is -y, so the range 200 to 260 becomes -260 to -200 and its ends change
        // places. Its low end is therefore made from the largest northing.
        const Point want_hi = z_up ? Point{120, 260, -30} : Point{120, -30, -200};
        // Testing both ends for equality shows that the sections reach the box's faces and also
        // stay inside it.
        EXPECT_NEAR(lo.x, want_lo.x, 1e-3);
        EXPECT_NEAR(lo.y, want_lo.y, 1e-3);
        EXPECT_NEAR(lo.z, want_lo.z, 1e-3);
        EXPECT_NEAR(hi.x, want_hi.x, 1e-3);
        EXPECT_NEAR(hi.y, want_hi.y, 1e-3);
        EXPECT_NEAR(hi.z, want_hi.z, 1e-3);
    }
}

TEST(GltfWriter, RefusalsLeaveNoFileAndTexturesSurvive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Vertices in the messages are numbered from 0, so the second point is vertex 1. One bad
    // coordinate is enough, be it x or z.
    const struct {
        std::string name;
        BufferedGeometry geometry;
        std::string message;
    } refused[] = {
        {"nan", g::point_set("p", {{0, 0, 0}, {nan, 0, 0}}), "Geometry p has a non-finite coordinate at vertex 1"},
        {"inf", g::tin("t", {{0, 0, 0}, {1, 0, inf}, {0, 1, 0}}, {{{0, 1, 2}}}),
         "Geometry t has a non-finite coordinate at vertex 1"},
        {"empty", g::point_set("e", {}), "glTF tileset is empty (empty geometry)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        auto r = write(dir.path(), c.geometry);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.message);
        // Checked after the failed write: the refusal must not leave an empty or half-written file
        // behind.
        EXPECT_TRUE(files_in(dir.path()).empty());
    }

    // A texture: 2 × 1 pixels, red and blue. It stays where it was, and the
    // file's image holds its pixels.
    tev_testing::TempDir dir;
    tev_writers::gltf::gltf_bin::BinBuffer png;
    const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 0, 255, 255};
    ASSERT_TRUE(png.push_rgba_image(pixels, 2, 1).has_value());
    const auto texture = dir.path() / "texture.png";
    std::ofstream(texture, std::ios::binary).write(reinterpret_cast<const char*>(png.bytes.data()),
                                                   static_cast<std::streamsize>(png.bytes.size()));
    tev_testing::TempDir out;
    // Two rounds through separate FileWriters. The second must see the first file on disk and take
    // "_1", and the texture must still be there to be read again.
    for (int round = 0; round < 2; ++round) {
        auto r = write(out.path(), grid_tin("textured", 3, {0, 0, 0}), true, texture.string());
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_TRUE(std::filesystem::exists(texture));
    }
    EXPECT_EQ(files_in(out.path()), (std::vector<std::string>{"textured.glb", "textured_1.glb"}));
    const auto back = read_back(out.path() / "textured.glb");
    ASSERT_EQ(back.model.images.size(), 1U);
    // PNG keeps pixels without loss, so the decoded image must equal the eight input bytes
    // exactly.
    EXPECT_EQ(back.model.images[0].image, pixels);
    ASSERT_EQ(back.model.meshes.size(), 1U);
    EXPECT_EQ(back.model.meshes[0].primitives[0].material, 1);
    EXPECT_EQ(back.model.meshes[0].primitives[0].attributes.count("TEXCOORD_0"), 1U);

    auto missing = write(out.path(), grid_tin("m", 1, {0, 0, 0}), true, (dir.path() / "none.png").string());
    ASSERT_FALSE(missing.has_value());
    // Only part of the message is compared, as the path lies in a temporary folder whose name
    // changes.
    EXPECT_NE(missing.error().full().find("cannot be opened"), std::string::npos);
}

// A write cut on the way (a file size limit standing in for a full disk)
// fails naming the file and what stopped it, and leaves the set and its
// folder as they were before it: the earlier file stays, the cut one is
// gone, and its name is free for the next write of the set.
TEST(GltfWriter, ACutWriteLeavesTheFileSetAsItWas) {
    namespace pm = gltf::gltf_point_and_mesh;
    using Write = std::function<tev_helper::Result<void>(FileWriter&, const std::string&, std::size_t)>;
    // Each entry writes one geometry with n vertices under the given name. With n = 10 the file
    // fits under the size limit and with n = 100000 it doesn't, so one function serves for both.
    const struct {
        std::string name;
        Write write;
    } cases[] = {
        {"point set", [](FileWriter& files, const std::string& name, std::size_t n) {
             tev_geometry::BufferedPointSet set;
             set.metadata.name = name;
             for (std::size_t i = 0; i < n; ++i) set.points.push_back({double(i % 317), double(i / 317), double(i % 11)});
             return pm::write_point_set(std::move(set), std::nullopt, std::nullopt, files);
         }},
        {"TIN", [](FileWriter& files, const std::string& name, std::size_t n) {
             std::vector<Point> points;
             std::vector<tev_geometry::Triangle> triangles;
             // Points alternate between y = 0 and y = 1 and move one step in x after each pair,
             // which makes a zigzag strip. Each three neighbours form a triangle, so n points give
             // n - 2.
             for (std::size_t i = 0; i < n; ++i) points.push_back({double(i / 2), double(i % 2), double(i % 5)});
             for (std::uint64_t i = 0; i + 2 < n; ++i) triangles.push_back({{i, i + 1, i + 2}});
             return pm::write_mesh_file(tev_geometry::TinMesh::from_parts(g::meta(name), std::move(points), std::move(triangles)),
                                        std::nullopt, std::nullopt, tev_writers::writer_helper::tiling_helper::NoNormals{}, files);
         }},
        {"multi-line", [](FileWriter& files, const std::string& name, std::size_t n) {
             std::vector<Point> points;
             std::vector<tev_geometry::LineSegment> segments;
             for (std::size_t i = 0; i < n; ++i) points.push_back({double(i), double(i % 7), 0.0});
             // Written as i + 1 < n and not i < n - 1, which would wrap around to a huge count for
             // n = 0.
             for (std::uint64_t i = 0; i + 1 < n; ++i) segments.push_back({{i, i + 1}});
             return pm::write_mesh_file(tev_geometry::LineMesh::from_parts(g::meta(name), std::move(points), std::move(segments)),
                                        std::nullopt, std::nullopt, tev_writers::writer_helper::tiling_helper::NoNormals{}, files);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        // The limit is 204800 bytes. 100000 positions of three floats alone take 1200000 bytes, so
        // "big" is cut part way. What happened comes back as text, which the checks below search.
        const auto got = tev_testing::run_limited({.file_size = 200 * 1024}, [&] {
            FileWriter files(dir.path());
            // Each early return gives a text without the parts searched for below, so the test
            // fails and shows the reason.
            if (auto r = c.write(files, "small", 10); !r) return "small: " + r.error().full();
            // This failure is the wanted one. Should the write succeed, the text says "written"
            // and the check for "while writing big.glb" fails.
            auto cut = c.write(files, "big", 100000);
            std::string text = cut ? std::string("written") : cut.error().full();
            // Uses the same FileWriter, so it shows that the name was given up in the set as well
            // as on disk. Otherwise the file would become "big_1.glb".
            if (auto r = c.write(files, "big", 10); !r) return "again: " + r.error().full();
            for (const auto& f : files.written_files()) text += "\nkept " + f.string();
            return text;
        });
        ASSERT_TRUE(got.status.success()) << got.describe();
        EXPECT_NE(got.text.find("while writing big.glb: "), std::string::npos) << got.text;
        EXPECT_NE(got.text.find("File too large"), std::string::npos) << got.text;
        // The set lists its files in the order of writing, so "small" comes first here, while
        // files_in below sorts by name and has "big" first.
        EXPECT_NE(got.text.find("\nkept small.glb\nkept big.glb"), std::string::npos) << got.text;
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"big.glb", "small.glb"}));
        // Ten positions prove that this is the second "big" and not a remainder of the cut one.
        EXPECT_EQ(read_back(dir.path() / "big.glb").positions.size(), 10U);
    }
}

TEST(GltfWriter, TextureCoordinateSources) {
    using tev_geometry::PropertyType;
    // A box of 4 × 2 with no height. Normalising gives (v - min) / extent, so the second point
    // becomes (1, 1), and z must give 0 instead of dividing 0 by 0.
    const std::vector<Point> pts{{0, 0, 5}, {4, 2, 5}};
    // In the second case point 1 has no tex_u, so its u comes from the box: (4 - 0) / 4 = 1, while
    // its v stays 0.3. In the third, one column of the wrong type makes both be ignored, although
    // tex_v alone would be usable.
    const struct {
        std::string name;
        tev_geometry::PropertyList properties;
        std::vector<std::array<float, 3>> want;
    } cases[] = {
        {"box, flat z gives 0", {}, {{0, 0, 0}, {1, 1, 0}}},
        {"tex_u and tex_v, a missing u normalised",
         {g::column<PropertyType::Float64>("tex_u", {0.1, std::nullopt}),
          g::column<PropertyType::Float64>("tex_v", {0.2, 0.3})},
         {{0.1F, 0.2F, 0}, {1.0F, 0.3F, 0}}},
        {"32-bit tex_u does not count",
         {g::column<PropertyType::Float32>("tex_u", {0.1F, 0.2F}),
          g::column<PropertyType::Float64>("tex_v", {0.2, 0.3})},
         {{0, 0, 0}, {1, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = gltf::gltf_point_and_mesh::texture_coordinate_source(c.properties, pts);
        std::vector<std::array<float, 3>> got;
        // push_value appends to the list, so calling it in index order makes entry i belong to
        // point i.
        for (std::uint64_t i = 0; i < pts.size(); ++i) source.push_value(pts, i, got);
        EXPECT_EQ(got, c.want);
    }
    // Without points there is no box to normalise in, so no source is chosen at all.
    EXPECT_TRUE(std::holds_alternative<tev_writers::writer_helper::tiling_helper::VertexAttributeSource::None>(
        gltf::gltf_point_and_mesh::texture_coordinate_source({}, {}).source));
    const auto map = gltf::default_material("pseudo");
    EXPECT_EQ(map.regex(), "pseudo");
    EXPECT_EQ(map.name(), "");
    EXPECT_EQ(map.interpolate_color(-1000.0), (tev_geometry::Color{1, 0, 0, 1}));
    EXPECT_EQ(map.interpolate_color(1000.0), (tev_geometry::Color{1, 1, 0, 0}));
}

} // namespace

namespace {

// A section of three traces (4, 6 and 5 samples) along a bent line.
tev_geometry::LineMesh section(std::string property, std::optional<std::int64_t> interval) {
    using tev_geometry::PropertyType;
    // "other" has one plain number per point and no samples. It is there to be a property that
    // exists but can't serve as traces. The second column has one list of samples per point, of
    // different lengths.
    auto meta = g::meta("line", {g::column<PropertyType::Float64>("other", {1.0, 2.0, 3.0}),
                                 g::column<PropertyType::VecFloat32>(property, {std::vector<float>{0, 1, 2, 0},
                                                                                std::vector<float>{1, 2, 3, 4, 5, 6},
                                                                                std::vector<float>{5, 4, 3, 2, 1}})});
    // Without a value the attribute is left off altogether, which lets a test see the default
    // interval.
    if (interval) {
        meta.attributes.push_back({tev_geometry::ObjectAttributeKey::segy(
                                       {tev_geometry::SegyAttributeKind::SampleInterval, 0}),
                                   tev_geometry::ObjectAttributeValue(*interval)});
    }
    return tev_geometry::LineMesh::from_parts(std::move(meta), {{0, 0, 0}, {10, 0, 0}, {20, 5, 0}},
                                              {{{0, 1}}, {{1, 2}}});
}

tev_geometry::Colormap seismic_map() {
    std::vector<tev_geometry::ColormapInterval> iv{{0.0, {0, 0, 1}}, {6.0, {1, 0, 0}}};
    // The pattern takes names that begin with "amp" or "seis". "trace" and "other" match neither,
    // and the tests below depend on that.
    return tev_geometry::Colormap(3, "seismic", {0.5F, 0.5F, 0.5F}, "amp*;seis*", 0, true,
                                  tev_geometry::ColormapSegments{std::move(iv)});
}

TEST(GltfSegyRibbon, TracesBecomeImageRows) {
    // The depth is the longest trace's 6 samples times the interval: 6 · 4 = 24. Without the
    // attribute 6000 is expected, so the interval then counts as 1000. The last case names its
    // property outright, which the pattern alone wouldn't find.
    const struct {
        std::string property;
        std::optional<std::string> name;
        std::optional<std::int64_t> interval;
        double depth;
    } cases[] = {{"seismic", std::nullopt, 4, 24.0}, {"amplitude", std::nullopt, std::nullopt, 6000.0},
                 {"trace", std::string("trace"), 4, 24.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        auto ribbon = gltf::gltf_segy2d::segy2d_ribbon(section(c.property, c.interval), seismic_map(), c.name);
        ASSERT_TRUE(ribbon.has_value()) << ribbon.error().full();
        // Two points per trace make 6, and each of the 2 segments between traces becomes a quad of
        // 2 triangles.
        EXPECT_EQ(ribbon->surface.points.get().size(), 6U);
        EXPECT_EQ(ribbon->surface.primitives.get().size(), 4U);
        // The last point belongs to the third trace and hangs straight below it, at minus the full
        // depth.
        EXPECT_EQ(ribbon->surface.points.get()[5], (Point{20, 5, -c.depth}));
        // The second number is the middle of the trace's image row, (k + ½) / 3, which gives 1/6,
        // 1/2 and 5/6. A coordinate on a row's edge would mix the colours of two traces.
        const std::vector<std::array<float, 3>> want{{1, 1.0F / 6, 0}, {0, 1.0F / 6, 0}, {1, 0.5F, 0},
                                                     {0, 0.5F, 0},     {1, 5.0F / 6, 0}, {0, 5.0F / 6, 0}};
        EXPECT_EQ(ribbon->texture_coordinates, want);
        EXPECT_EQ(ribbon->image.image_lengths.size(), 1U);
    }
    auto unmatched = gltf::gltf_segy2d::segy2d_ribbon(section("trace", 4), seismic_map(), std::nullopt);
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(unmatched.error().full(), "Couldn't select a single property based on this pattern: amp*;seis*");
    // The property exists, but it holds single numbers and not traces, so it is reported as not
    // found.
    auto not_traces = gltf::gltf_segy2d::segy2d_ribbon(section("trace", 4), seismic_map(), std::string("other"));
    ASSERT_FALSE(not_traces.has_value());
    EXPECT_EQ(not_traces.error().full(), "Feature property not found other");
}

TEST(GltfSegyRibbon, WrittenWithAndWithoutColourMap) {
    for (const bool coloured : {false, true}) {
        SCOPED_TRACE(coloured);
        tev_testing::TempDir dir;
        auto geometry = BufferedGeometry::make<GeometryKind::Segy2D>(section("seismic", 4));
        gltf::GltfFileSettings settings;
        settings.z_axis_is_up = true;
        settings.axis_flip = false;
        // The colour map decides the road: with it the section becomes a textured ribbon, without
        // it plain lines.
        if (coloured) settings.colour_map = seismic_map();
        auto r = run(gltf::write_file_intern(std::move(geometry), FileWriter(dir.path()), settings));
        ASSERT_TRUE(r.has_value()) << r.error().full();
        const auto back = read_back(dir.path() / "line.glb");
        // The ribbon's 4 triangles give 12 indices, and the line's 2 segments give 4.
        EXPECT_EQ(back.indices, coloured ? 12U : 4U);
        ASSERT_EQ(back.model.images.size(), coloured ? 1U : 0U);
        // The checks below index the image, which only the coloured file has.
        if (!coloured) continue;
        // Three rows of six samples; the 4-sample trace ends in no-data.
        EXPECT_EQ(back.model.images[0].width, 6);
        EXPECT_EQ(back.model.images[0].height, 3);
        // Four bytes per pixel with alpha last: pixel 5 is the end of the first row, past that
        // trace's 4 samples. Pixel 6 in the next check starts the second row, whose trace has all
        // 6 samples, so it is opaque.
        EXPECT_EQ(back.model.images[0].image[4 * 5 + 3], 0); // transparent no-data
        EXPECT_EQ(back.model.images[0].image[4 * 6 + 3], 255);
    }
}

} // namespace
