// The USD writer: the exact stage text, what each kind becomes, what is
// refused (leaving no file), and stages read back by a small reader here and
// by tinyusdz.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/usd.hpp"

namespace tev_writers::usd {
namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

// Lists the bare names of a directory's entries. The iteration order of a directory is
// unspecified, so the names are sorted to let a test compare them with a fixed list; an empty
// result is how the tests prove that a refused write left nothing behind.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The numbers of one array attribute of the stage ("int[] faceVertexCounts",
// "point3f[] points"), tuples flattened.
std::vector<double> usda_array(const std::string& text, const std::string& declaration) {
    // Only the first match in the text is read. Tests that expect several parts in one mesh rely
    // on this: had the parts been written as separate meshes, the counts or indices of the later
    // ones would be absent from the result.
    const auto at = text.find(declaration + " = [");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a vector. The early return then keeps the offset arithmetic below away from
    // npos.
    EXPECT_NE(at, std::string::npos) << declaration;
    if (at == std::string::npos) return {};
    // The 4 is the length of " = [", so begin lands on the first character after the bracket. An
    // empty array has its "]" right there, the loop never runs, and the result is an empty vector.
    const auto begin = at + declaration.size() + 4;
    // Tuples are written with round brackets, so the first "]" closes the whole array even for
    // point3f values.
    const auto end = text.find(']', begin);
    std::vector<double> out;
    std::size_t i = begin;
    while (i < end) {
        const char c = text[i];
        // Everything that cannot start a number (brackets, commas, spaces) is stepped over, which
        // is what flattens the tuples: "(1, 3, -2), (0, 0, 5)" gives 1, 3, -2, 0, 0, 5.
        if (c == '-' || (c >= '0' && c <= '9')) {
            double v = 0;
            // from_chars ignores the locale and gives the nearest double, so the tests can compare
            // with == instead of a tolerance. A written "-0" parses to negative zero, which
            // compares equal to 0.
            const auto r = std::from_chars(text.data() + i, text.data() + end, v);
            EXPECT_EQ(r.ec, std::errc());
            out.push_back(v);
            // Resumes right after the parsed number, so the digits and signs inside it, as in an
            // exponent, are not taken for new numbers.
            i = static_cast<std::size_t>(r.ptr - text.data());
        } else {
            ++i;
        }
    }
    return out;
}

// The coordinates a stage should hold for the given points: the stage's up axis is Y, so (x, y, z)
// becomes (x, z, -y). For example (1, 2, 3) becomes 1, 3, -2. The negated y keeps the rotation
// right-handed; swapping y and z alone would mirror the model.
std::vector<double> y_up(std::initializer_list<Point> points) {
    std::vector<double> out;
    for (const auto& p : points) {
        out.push_back(p.x);
        out.push_back(p.z);
        out.push_back(-p.y);
    }
    return out;
}

// Builds the full expected text of a stage with one geometry prim and one material. The prim name
// appears at the root, as defaultPrim and in the shader path, and must agree in all of them; body
// is the already indented geometry prim. File names are inserted as they are, so callers pass
// names that need no escaping inside quotes.
std::string frame(const std::string& prim, const std::string& file, const std::string& body, const std::string& rgb) {
    const std::string asset = file.find('@') == std::string::npos ? "@" + file + "@" : "@@@" + file + "@@@";
    // The text is compared byte for byte, so the order of the entries, the indentation and the
    // lack of a newline after the last brace are all part of the expectation.
    return "#usda 1.0\n(\n    defaultPrim = \"" + prim + "\"\n    upAxis = \"Y\"\n)\n\ndef Xform \"" + prim +
           "\" (\n    assetInfo = {\n        asset identifier = " + asset + "\n        string name = \"" + file +
           "\"\n    }\n    kind = \"component\"\n)\n{\n    def Scope \"Geom\"\n    {\n" + body +
           "    }\n\n    def Scope \"Materials\"\n    {\n        def Material \"meshMaterial\"\n        {\n"
           "            token outputs:surface.connect = </" +
           prim +
           "/Materials/meshMaterial/PBRShader.outputs:surface>\n\n            def Shader \"PBRShader\"\n            {\n"
           "                uniform token info:id = \"UsdPreviewSurface\"\n"
           "                color3f inputs:diffuseColor = (" +
           rgb + ")\n                token outputs:surface\n            }\n        }\n    }\n}";
}

TEST(UsdWriter, MeshStageIsExact) {
    tev_testing::TempDir dir;
    // The name holds an "@" to reach the triple-delimiter branch of frame. The point (0.25, -2,
    // 1e-7) checks two things at once: its y turns into +2 on the stage's z axis, and its tiny z
    // is printed as a plain decimal, without an exponent.
    auto g = tg::tin("a@b", {{0, 0, 0}, {1, 2, 3}, {0.25, -2, 1e-7}}, {{{0, 1, 2}}});
    // The first component of the colour is not part of the diffuse colour: {1, 0.1, 1, 0} is
    // expected as "0.1, 1, 0". The 0.1F must also print as 0.1, not as the longer digits it gets
    // when widened to double.
    g.metadata().attributes.push_back({tev_geometry::ObjectAttributeKey::Kind::Color, tev_geometry::Color{1, 0.1F, 1, 0}});
    auto got = write_usd(FileWriter(dir.path()), std::move(g));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    // The extent is taken over the converted points, not the source ones: x spans 0 to 1, y (the
    // source z) 0 to 3, and z (the negated source y) -2 to 2. The "-0" comes from negating a y of
    // zero.
    const std::string body =
        "        def Mesh \"mesh\"\n        {\n"
        "            float3[] extent = [(0, 0, -2), (1, 3, 2)]\n"
        "            int[] faceVertexCounts = [3]\n"
        "            int[] faceVertexIndices = [0, 1, 2]\n"
        "            rel material:binding = </mesh/Materials/meshMaterial>\n"
        "            point3f[] points = [(0, 0, -0), (1, 3, -2), (0.25, 0.0000001, 2)]\n"
        "            uniform token subdivisionScheme = \"none\"\n"
        "            uniform bool doubleSided = 1\n        }\n";
    EXPECT_EQ(tev_testing::read_file(dir.path() / "a@b.usda"), frame("mesh", "a@b.usda", body, "0.1, 1, 0"));
}

TEST(UsdWriter, LinesAreOneCurvePerLineString) {
    tev_testing::TempDir dir;
    // A, B, C joined, and a segment apart from them.
    auto g = tg::lines("l", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 5, 5}, {6, 5, 5}}, {{{0, 1}}, {{1, 2}}, {{3, 4}}});
    auto got = write_usd(FileWriter(dir.path()), std::move(g));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    // The segments 0-1 and 1-2 share point 1 and are joined into one curve of three points, while
    // 3-4 stays a curve of two. The counts split the flat point list in order, so they must add up
    // to its length: 3 + 2 = 5.
    const std::string body =
        "        def BasisCurves \"lines\"\n        {\n"
        "            int[] curveVertexCounts = [3, 2]\n"
        "            point3f[] points = [(0, 0, -0), (1, 0, -0), (1, 0, -1), (5, 5, -5), (6, 5, -5)]\n"
        "            uniform token type = \"linear\"\n"
        "            uniform token wrap = \"nonperiodic\"\n"
        "            float3[] extent = [(0, 0, -5), (6, 5, -0)]\n"
        "            rel material:binding = </lines/Materials/meshMaterial>\n        }\n";
    // This geometry has no colour attribute, so the writer's default grey of 0.8 is expected.
    EXPECT_EQ(tev_testing::read_file(dir.path() / "l.usda"), frame("lines", "l.usda", body, "0.8, 0.8, 0.8"));
}

// Every kind: what it is written as, or its refusal (no file).
TEST(UsdWriter, EveryKind) {
    // One row of the table. An empty error means the write must succeed with the given counts;
    // otherwise the error must match exactly and counts is not looked at.
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string error;             // empty: written
        std::vector<double> counts{};  // faceVertexCounts or curveVertexCounts
    };
    const auto tri = [](std::string n) { return tg::tin(std::move(n), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}); };
    std::vector<Case> cases;
    cases.push_back({"tin", tri("t"), "", {3}});
    // A surface with a point but no triangles is still written. The counts attribute has to be
    // present as an empty array, since usda_array fails when the declaration is missing.
    cases.push_back({"empty tin", tg::tin("e", {{1, 1, 1}}, {}), "", {}});
    cases.push_back({"lines", tg::lines("l", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}}), "", {2}});
    // A single tetrahedron comes out as its boundary, four triangles.
    cases.push_back({"solid", tg::tetra("s", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}), "",
                     {3, 3, 3, 3}});
    // Both triangles are expected in one counts array, which shows that parts of the same kind
    // merge into one mesh.
    cases.push_back({"collection", tg::collection("c", {tri("a"), tri("b")}), "", {3, 3}});
    cases.push_back({"point set", tg::point_set("p", {{0, 0, 0}}), "Pointset does not support USD-Writer"});
    cases.push_back({"voxet", tg::leaf<GeometryKind::Voxet>("v"), "Ordinary Voxet does not support USD-Writer"});
    cases.push_back({"3-D section", tg::leaf<GeometryKind::Segy3D>("v3"), "Segy3D does not support USD-Writer"});
    // A 2-D section is built here as lines and then given another kind. The same line data is
    // written as curves in the "lines" case, so the refusal depends on the kind and not on the
    // contents.
    auto segy2d = tg::lines("s2", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}});
    segy2d.rekind(GeometryKind::Segy2D);
    cases.push_back({"2-D section", std::move(segy2d), "Segy2D does not support USD-Writer"});
    // Point numbers in these messages count from 0: the bad point is the second one and is
    // reported as point 1.
    cases.push_back({"NaN point", tg::tin("n", {{0, 0, 0}, {std::nan(""), 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}),
                     "Point 1 of n has a coordinate that is not a finite number"});
    cases.push_back({"infinite line point", tg::lines("i", {{0, 0, 0}, {0, -std::numeric_limits<double>::infinity(), 0}}, {{{0, 1}}}),
                     "Point 1 of i has a coordinate that is not a finite number"});
    // 1e39 is finite as a double but above the largest 32-bit float, about 3.4e38, so it passes
    // the finite-number check and needs its own refusal.
    cases.push_back({"point beyond single precision", tg::tin("f", {{0, 0, 0}, {1, 1e39, 0}, {0, 1, 0}}, {{{0, 1, 2}}}),
                     "Point 1 of f has a coordinate beyond the single-precision range of a stage"});
    // 2147483648 is 2^31, one more than a signed 32-bit int holds, and the stage's index arrays
    // are int[]. This is the smallest index that must be refused.
    cases.push_back({"index over 2^31 - 1", tg::tin("x", {{0, 0, 0}}, {{{0, 0, 2147483648ULL}}}),
                     "Point index 2147483648 is beyond 2147483647, the most a stage holds"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        // The kind has to be read before the geometry is moved into the writer on the next line.
        const bool lines = c.geometry.kind() == GeometryKind::MultiLine;
        auto got = write_usd(FileWriter(dir.path()), std::move(c.geometry));
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), c.error);
            // A refusal must come without a trace on disk: no partial stage and no empty file.
            EXPECT_TRUE(files_in(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_EQ(got->written_files().size(), 1U);
        const auto text = tev_testing::read_file(dir.path() / got->written_files()[0]);
        EXPECT_EQ(usda_array(text, lines ? "int[] curveVertexCounts" : "int[] faceVertexCounts"), c.counts);
    }
}

// Names, the same name twice, and tinyusdz reading the stages.
TEST(UsdWriter, PeersReadTheStages) {
    tev_testing::TempDir dir;
    // One FileWriter passes through all the writes: it is moved in, and the one returned is moved
    // back for the next round. That carries the list of written files along, which is how the
    // repeated name is noticed.
    FileWriter files(dir.path());
    // The values probe precision and range: large map coordinates with a fraction, a tiny value,
    // and 3e38, which lies just inside the range of a 32-bit float.
    const std::vector<Point> points{{500000.25, 6000000.5, -3e38}, {-3, 1e-7, 2}, {4, 5, 3e38}};
    // The names cover a duplicate, quotes and a backslash, a parent-directory name, a path
    // separator, an empty name, bytes that are not valid UTF-8, and letters outside ASCII. Each
    // must still give a file of its own, hence the count of eight below.
    for (const std::string name : {"mesh", "mesh", "q\"uo\\te <&> @", "..", "a/b", "", "\xff\xfe", "Ærø"}) {
        SCOPED_TRACE(name);
        auto got = write_usd(std::move(files), tg::tin(name, points, {{{0, 1, 2}}, {{2, 1, 0}}}));
        ASSERT_TRUE(got.has_value()) << got.error().full();
        files = std::move(*got);
    }
    ASSERT_EQ(files.written_files().size(), 8U);
    EXPECT_EQ(files.written_files()[1], fs::path("mesh_1.usda"));
    const bool have_peer = fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz");
    for (const auto& file : files.written_files()) {
        SCOPED_TRACE(file.string());
        // An empty parent path means the file lies directly in the target directory, so neither
        // ".." nor "a/b" may lead to another one.
        EXPECT_EQ(file.parent_path(), fs::path());
        const auto text = tev_testing::read_file(dir.path() / file);
        // Compared exactly as doubles, so the text must keep enough digits to give back the source
        // value. Rounding to 32-bit floats before printing would fail here on 1e-7 and 3e38.
        EXPECT_EQ(usda_array(text, "point3f[] points"),
                  y_up({points[0], points[1], points[2]}));
        // The second triangle uses the same corners in reverse. It must be neither dropped as a
        // duplicate nor rewound.
        EXPECT_EQ(usda_array(text, "int[] faceVertexIndices"), (std::vector<double>{0, 1, 2, 2, 1, 0}));
        // Without the peer the text checks above still run for every file; the skip is reported
        // only after the loop.
        if (!have_peer) continue;
        const auto peer = tev_testing::run("node", {USD_PEER, FORMAT_PEERS_DIR, (dir.path() / file).string()});
        ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
        const auto got = nlohmann::json::parse(peer.stdout_text);
        ASSERT_TRUE(got["ok"].get<bool>()) << got["error"];
        ASSERT_EQ(got["meshes"].size(), 1U);
        EXPECT_EQ(got["meshes"][0]["counts"], nlohmann::json({3, 3}));
        EXPECT_EQ(got["meshes"][0]["indices"], nlohmann::json({0, 1, 2, 2, 1, 0}));
        // tinyusdz holds points as 32-bit floats.
        const auto& p = got["meshes"][0]["points"];
        ASSERT_EQ(p.size(), 9U);
        // The second point (-3, 1e-7, 2) is stored as (-3, 2, -1e-7), so index 3 is its x and
        // index 5 its negated y, rounded to float on the expected side as well.
        EXPECT_EQ(p[3].get<double>(), -3.0);
        EXPECT_EQ(p[5].get<double>(), static_cast<double>(static_cast<float>(-1e-7)));
    }
    if (!have_peer) GTEST_SKIP() << "tools/format-peers is not installed (npm ci)";
}

// An elevation grid becomes the mesh of its triangulation: a vertex a
// present height where the grid puts it, two triangles a full cell, read
// by our reader and by tinyusdz.
// Parts of a collection with other columns merge into one mesh (a column
// one part lacks holds missing values there) instead of failing the
// stage; tinyusdz reads it whole.
TEST(UsdWriter, PartsWithOtherColumnsMergeIntoOneMesh) {
    tev_testing::TempDir dir;
    std::vector<BufferedGeometry> parts;
    parts.push_back(tg::tin("top", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                            {tg::column<tev_geometry::PropertyType::Float64>("depth", {1.0, 2.0, 3.0})}));
    parts.push_back(tg::tin("base", {{0, 0, -5}, {1, 0, -5}, {0, 1, -5}}, {{{0, 1, 2}}}));
    auto got = write_usd(FileWriter(dir.path()), tg::collection("c", std::move(parts)));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->written_files().size(), 1U);
    const auto file = dir.path() / got->written_files()[0];
    // Merging shifts the indices of the second part by the three vertices before it: its 0, 1, 2
    // become 3, 4, 5.
    EXPECT_EQ(usda_array(tev_testing::read_file(file), "int[] faceVertexIndices"),
              (std::vector<double>{0, 1, 2, 3, 4, 5}));
    if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz")) GTEST_SKIP() << "tinyusdz is not installed";
    const auto peer = tev_testing::run("node", {USD_PEER, FORMAT_PEERS_DIR, file.string()});
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    const auto read = nlohmann::json::parse(peer.stdout_text);
    ASSERT_TRUE(read["ok"].get<bool>()) << read["error"];
    ASSERT_EQ(read["meshes"].size(), 1U);
    // Six vertices with three coordinates each; the vertices of the two parts are kept apart.
    EXPECT_EQ(read["meshes"][0]["points"].size(), 18U);
    // The stage holds no columns: one column name of two types in two parts
    // is no reason to refuse, and the stage is named after the collection.
    tev_testing::TempDir clash;
    std::vector<BufferedGeometry> typed;
    typed.push_back(tg::tin("top", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                            {tg::column<tev_geometry::PropertyType::Float64>("val", {1.5, 2.5, 3.5})}));
    typed.push_back(tg::tin("base", {{0, 0, -5}, {1, 0, -5}, {0, 1, -5}}, {{{0, 1, 2}}},
                            {tg::column<tev_geometry::PropertyType::Integer>("val", {1, 2, 3})}));
    auto both = write_usd(FileWriter(clash.path()), tg::collection("c", std::move(typed)));
    ASSERT_TRUE(both.has_value()) << both.error().full();
    EXPECT_EQ(both->written_files(), std::vector<fs::path>{"c.usda"});
}

TEST(UsdWriter, ElevationGridIsItsTriangulation) {
    tev_geometry::ElevationValues heights;
    // The last node has no height: the cell beside it keeps one triangle.
    for (const std::optional<double> h : {std::optional(10.0), std::optional(11.0), std::optional(12.5),
                                          std::optional(-3.0), std::optional(0.25), std::optional<double>()}) {
        heights.push(h);
    }
    // The grid has 3 by 2 nodes starting at (100, 200), 10 apart in x and 20 apart in y. The
    // heights run along x first, so value 3 (-3.0) belongs to the node at (100, 220).
    auto v = tev_geometry::BufferedVoxet::create("eg", {100, 200, 0}, {{0, 0, 0}, {3, 2, 1}},
                                                 {{10, 0, 0}, {0, 20, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt,
                                                 std::move(heights));
    tev_testing::TempDir dir;
    auto got = write_usd(FileWriter(dir.path()), BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(v)));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->written_files(), (std::vector<fs::path>{"eg.usda"}));
    const auto text = tev_testing::read_file(dir.path() / "eg.usda");
    // Two cells: the full one gives two triangles, the one with the missing corner gives one. The
    // five present nodes become the five vertices.
    EXPECT_EQ(usda_array(text, "int[] faceVertexCounts"), (std::vector<double>{3, 3, 3}));
    // Every vertex (x, z, −y) on a node with that node's height.
    const std::vector<double> node_height{10, 11, 12.5, -3, 0.25};
    // Finds the node from the vertex position, so the test does not depend on the order in which
    // vertices are written.
    const auto check_points = [&](const std::vector<double>& p) {
        ASSERT_EQ(p.size(), 15U);
        for (std::size_t k = 0; k < 5; ++k) {
            // Undoes the grid placement. The vertex (110, 0.25, -220) gives i = 1 and j = 1, hence
            // node 1 + 3 * 1 = 4, whose height is 0.25.
            const auto i = static_cast<std::size_t>((p[3 * k] - 100) / 10);
            const auto j = static_cast<std::size_t>((-p[3 * k + 2] - 200) / 20);
            // Node 5 is the one without a height, so a vertex placed there fails here, before it
            // could index past the end of node_height.
            ASSERT_LT(i + 3 * j, 5U);
            EXPECT_EQ(p[3 * k + 1], node_height[i + 3 * j]);
        }
    };
    check_points(usda_array(text, "point3f[] points"));
    if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz")) {
        GTEST_SKIP() << "tools/format-peers is not installed (npm ci)";
    }
    const auto peer = tev_testing::run("node", {USD_PEER, FORMAT_PEERS_DIR, (dir.path() / "eg.usda").string()});
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    const auto json = nlohmann::json::parse(peer.stdout_text);
    ASSERT_TRUE(json["ok"].get<bool>()) << json["error"];
    ASSERT_EQ(json["meshes"].size(), 1U);
    EXPECT_EQ(json["meshes"][0]["counts"], nlohmann::json({3, 3, 3}));
    // The same exact check works on the peer's 32-bit values because all positions and heights in
    // this grid are representable as floats.
    check_points(json["meshes"][0]["points"].get<std::vector<double>>());
    // Compared with the stage's own indices rather than a fixed list, so the test leaves open
    // which diagonal splits the full cell.
    EXPECT_EQ(json["meshes"][0]["indices"].get<std::vector<double>>(), usda_array(text, "int[] faceVertexIndices"));
}

// tinyusdz reads curves too: the layer it writes back holds our counts.
TEST(UsdWriter, PeerReadsCurves) {
    // Skipped at the start, since this test has nothing to check without the peer; the text of the
    // curves is covered by the exact-stage test above.
    if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz")) {
        GTEST_SKIP() << "tools/format-peers is not installed (npm ci)";
    }
    tev_testing::TempDir dir;
    auto got = write_usd(FileWriter(dir.path()), tg::lines("c", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {7, 7, 7}, {8, 8, 8}},
                                                            {{{0, 1}}, {{1, 2}}, {{3, 4}}}));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto peer = tev_testing::run("node", {USD_PEER, FORMAT_PEERS_DIR, (dir.path() / "c.usda").string()});
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    const auto json = nlohmann::json::parse(peer.stdout_text);
    ASSERT_TRUE(json["ok"].get<bool>()) << json["error"];
    // The layer is stage text written by the peer from what it parsed, so usda_array can read it
    // like our own files. The coordinates are small integers, which survive its 32-bit floats
    // unchanged.
    const std::string layer = json["layer"];
    EXPECT_NE(layer.find("BasisCurves"), std::string::npos) << layer;
    EXPECT_EQ(usda_array(layer, "int[] curveVertexCounts"), (std::vector<double>{3, 2})) << layer;
    EXPECT_EQ(usda_array(layer, "point3f[] points"), y_up({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {7, 7, 7}, {8, 8, 8}}));
}

// A collection of several kinds is one stage with a prim per group (the
// TINs merged under the first one's name, the grid's surface, the lines as
// BasisCurves), each bound to a material of its group's colour; a point
// set among the groups refuses the write before any file.
TEST(UsdWriter, CollectionsOfSeveralKindsAreOneStageWithAPrimPerGroup) {
    const auto coloured = [](BufferedGeometry g, tev_geometry::Color c) {
        g.metadata().attributes.emplace_back(tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::Color), c);
        return g;
    };
    // Builds new parts on every call, because they are moved into the collection. The optional
    // point set stands between the two surfaces, so the refusal has to hold even when a writable
    // part comes first.
    const auto parts = [&](bool with_points) {
        std::vector<BufferedGeometry> out;
        out.push_back(coloured(tg::tin("Horizon Top", {{0, 0, 70}, {1, 0, 71}, {0, 1, 72}}, {{{0, 1, 2}}}),
                               {1.0F, 0.9F, 0.3F, 0.1F}));
        if (with_points) out.push_back(tg::point_set("Samples", {{0, 0, 60}}));
        out.push_back(coloured(tg::tin("Horizon Base", {{0, 0, 10}, {1, 0, 11}, {0, 1, 12}}, {{{0, 1, 2}}}),
                               {1.0F, 0.2F, 0.4F, 0.9F}));
        out.push_back(coloured(tg::lines("Well", {{0, 0, 0}, {0, 0, -10}}, {{{0, 1}}}), {1.0F, 0.1F, 0.6F, 0.1F}));
        return out;
    };
    {
        tev_testing::TempDir dir;
        auto refused = write_usd(FileWriter(dir.path()), tg::collection("Section", parts(true)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "Pointset does not support USD-Writer");
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    tev_testing::TempDir dir;
    auto got = write_usd(FileWriter(dir.path()), tg::collection("Section", parts(false)));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(files_in(dir.path()), (std::vector<std::string>{"Section.usda"}));
    const std::string text = tev_testing::read_file(dir.path() / "Section.usda");
    // Prims and materials are numbered by group in one shared sequence: the merged surfaces are
    // group 0 and the lines group 1. The root prim is named "collection", while the file takes the
    // collection's own name, "Section".
    EXPECT_NE(text.find("def Mesh \"mesh_0\""), std::string::npos) << text;
    EXPECT_NE(text.find("def BasisCurves \"lines_1\""), std::string::npos) << text;
    EXPECT_NE(text.find("rel material:binding = </collection/Materials/material_0>"), std::string::npos) << text;
    EXPECT_NE(text.find("rel material:binding = </collection/Materials/material_1>"), std::string::npos) << text;
    EXPECT_NE(text.find("def Material \"material_0\""), std::string::npos);
    // The merged mesh takes the colour of its first surface, "Horizon Top"; the leading 1.0 of the
    // attribute is left out of the diffuse colour again.
    EXPECT_NE(text.find("color3f inputs:diffuseColor = (0.9, 0.3, 0.1)"), std::string::npos) << text;
    EXPECT_NE(text.find("color3f inputs:diffuseColor = (0.1, 0.6, 0.1)"), std::string::npos) << text;
    EXPECT_EQ(usda_array(text, "int[] faceVertexIndices"), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz")) GTEST_SKIP() << "tools/format-peers is not installed";
    const auto peer = tev_testing::run("node", {USD_PEER, FORMAT_PEERS_DIR, (dir.path() / "Section.usda").string()});
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    const auto json = nlohmann::json::parse(peer.stdout_text);
    ASSERT_TRUE(json["ok"].get<bool>()) << json["error"];
    // The peer must see a single mesh with both triangles; the lines are a BasisCurves prim and do
    // not count as a mesh.
    ASSERT_EQ(json["meshes"].size(), 1U);
    EXPECT_EQ(json["meshes"][0]["counts"], nlohmann::json({3, 3}));
}

} // namespace
} // namespace tev_writers::usd
