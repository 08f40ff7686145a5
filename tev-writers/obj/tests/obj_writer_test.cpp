// The OBJ writer: the lines of a writer object used directly (byte for
// byte), the axis table, polylines, groups, colours, labels, texture and
// normal lines, refusals, names, files per geometry through the entry, and
// round trips through our OBJ reader and through tinyobjloader and meshio.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tev_parsers/obj/parser.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/obj.hpp"

namespace tev_writers::obj {
namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

// One right-angled triangle in the z = 0 plane, wound so that its normal is +Z. The expected texts
// below lean on this: with Y up its third corner (0, 1, 0) comes out as "0 0 -1" and its normal as
// "0 1 0".
BufferedGeometry triangle(std::string name) {
    return tg::tin(std::move(name), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}});
}

std::string text_of(const tev_testing::TempDir& dir, const std::string& name) {
    return tev_testing::read_file(dir / name);
}

TEST(ObjWriter, AWriterObjectAppendsGeometriesToOnePair) {
    tev_testing::TempDir dir;
    // The arguments are Z up, left-handed and normals, in that order; the case names in
    // LinesOfEachKind show which is which. An optional fourth one is a label for the material
    // line.
    auto writer = make_writer(false, false, false);
    auto files = write_geometry(writer, FileWriter(dir.path()), triangle("A"));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    // The file set from the first write is moved into the second, and the same writer object is
    // passed again, so B lands in A.obj and A.mtl. The segments 0-1 and 1-2 share an end and are
    // joined into one polyline. B's indices count back from the latest vertex, so -3 is B's first
    // vertex even though A's three stand before it in the file.
    files = write_geometry(writer, std::move(*files), tg::lines("B", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{{0, 1}}, {{1, 2}}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    ASSERT_TRUE(files->close_files().has_value());
    EXPECT_EQ(text_of(dir, "A.obj"),
              "mtllib A.mtl\nusemtl mtl1\no A\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 0 -1 1.0\nf 1 2 3\n"
              "usemtl mtl2\no B\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 1 0 -1 1.0\nl -3 -2 -1\n");
    EXPECT_EQ(text_of(dir, "A.mtl"),
              "newmtl mtl1\nKa 0.8 0.8 0.8\nKd 0.8 0.8 0.8\nKs 0.0 0.0 0.0\nd 1\n"
              "newmtl mtl2\nKa 0.8 0.8 0.8\nKd 0.8 0.8 0.8\nKs 0.0 0.0 0.0\nd 1\n");
    // After two writes the number equals that of the last material, mtl2, not that of the next
    // one.
    EXPECT_EQ(writer.option_number, 2U);
}

// The text of the one OBJ file a fresh writer object makes for `g`.
std::string obj_text(BufferedGeometry g, ObjWriterSettings writer = make_writer(true, false, false)) {
    tev_testing::TempDir dir;
    auto files = write_geometry(writer, FileWriter(dir.path()), g);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void. On failure the error text is returned in place of the file, so the
    // caller's comparison fails and shows the reason.
    EXPECT_TRUE(files.has_value()) << files.error().full();
    if (!files) return files.error().full();
    EXPECT_TRUE(files->close_files().has_value());
    // This reads the file by the geometry's own name, so callers must pass a name that needs no
    // change to become a file name.
    return text_of(dir, g.metadata().name + ".obj");
}

TEST(ObjWriter, LinesOfEachKind) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        ObjWriterSettings writer;
        // The header lines are left out here and put in front in the loop. They are spelled for a
        // geometry named P, so each case has to use that name.
        std::string body;  // after "mtllib …\nusemtl mtl1\no …\n"
    };
    auto point = [] { return tg::point_set("P", {{1, 2, 3}}); };
    std::vector<Case> cases;
    // The same point (1, 2, 3) shows the axis table. Z up and left-handed negates y: 1 -2 3. Y up
    // and left-handed exchanges y and z: 1 3 2. Y up and right-handed exchanges them and negates
    // the new z: 1 3 -2. Z up and right-handed, which the other cases mostly use, keeps the
    // coordinates as they are.
    cases.push_back({"Z, left-handed", point(), make_writer(true, true, false), "v 1 -2 3 1.0\np 1\n"});
    cases.push_back({"Y, left-handed", point(), make_writer(false, true, false), "v 1 3 2 1.0\np 1\n"});
    cases.push_back({"Y, right-handed", point(), make_writer(false, false, false), "v 1 3 -2 1.0\np 1\n"});
    // Numbers are written without an exponent, however large or small: 1e21 is a one with 21 zeros
    // and 1e-7 is 0.0000001. Negative zero keeps its sign.
    cases.push_back({"numbers", tg::point_set("P", {{-0.0, 1e21, 1e-7}, {0.1, -2.5, 456789.125}}),
                     make_writer(true, false, false), "v -0 1000000000000000000000 0.0000001 1.0\nv 0.1 -2.5 456789.125 1.0\np 1\np 2\n"});
    // Segments that share no end stay separate: 0-1 and 2-3 give two `l` lines, and nothing joins
    // vertex 2 to vertex 3.
    cases.push_back({"two separate segments",
                     tg::lines("P", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {{{0, 1}}, {{2, 3}}}),
                     make_writer(true, false, false),
                     "v 0 0 0 1.0\nv 1 0 0 1.0\nv 2 0 0 1.0\nv 3 0 0 1.0\nl 1 2\nl 3 4\n"});
    // A chain that returns to its start repeats the first index at the end, which is how the
    // closing segment 2-0 survives in a single `l` line.
    cases.push_back({"a closed chain", tg::lines("P", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{{0, 1}}, {{1, 2}}, {{2, 0}}}),
                     make_writer(true, false, false), "v 0 0 0 1.0\nv 1 0 0 1.0\nv 2 0 0 1.0\nl 1 2 3 1\n"});
    // An empty geometry is not an error: the header lines are still written, with nothing after
    // them.
    cases.push_back({"a TIN without vertices", tg::tin("P", {}, {}), make_writer(true, false, false), ""});
    // There is one `vn` line per vertex, turned by the same axis rule as the positions, so the +Z
    // normal becomes 0 1 0. The face line keeps plain vertex indices.
    cases.push_back({"normals", triangle("P"), make_writer(false, false, true),
                     "v 0 0 0 1.0\nv 1 0 0 1.0\nv 0 0 -1 1.0\nvn 0 1 0\nvn 0 1 0\nvn 0 1 0\nf 1 2 3\n"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.geometry.metadata().name;
        EXPECT_EQ(obj_text(std::move(c.geometry), c.writer), "mtllib P.mtl\nusemtl mtl1\no P\n" + c.body);
    }
}

TEST(ObjWriter, GroupsColoursLabelsAndTextures) {
    auto horizon = triangle("h");
    horizon.metadata().attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind,
                                               std::string("horizon"));
    // The parts share one `o` line and one material, and each opens a `g` group numbered from 0.
    // The subfeature kind is appended to the number when the part has one; the part names "h" and
    // "f" do not reach the file. Faces in groups use relative indices, even in the first group, so
    // both parts have the same face line.
    auto profile = tg::collection(GeometryKind::Profile, "Pr", {std::move(horizon), triangle("f")});
    EXPECT_EQ(obj_text(std::move(profile)),
              "mtllib Pr.mtl\nusemtl mtl1\no Pr\ng group_0_horizon\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 1 0 1.0\nf -3 -2 -1\n"
              "g group_1\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 1 0 1.0\nf -3 -2 -1\n");

    tev_testing::TempDir dir;
    auto coloured = triangle("C");
    // The first component of the colour is the opacity: 0.5 ends up in `d`, and 0.2, 0.4, 0.6 fill
    // both `Ka` and `Kd`.
    coloured.metadata().attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::Color,
                                                tev_geometry::Color{0.5F, 0.2F, 0.4F, 0.6F});
    // The label "x" follows the material name on its `newmtl` line. This goes into the .mtl file,
    // which obj_text does not return, hence the directory and explicit write here.
    auto labelled = make_writer(true, false, false, std::string("x"));
    auto files = write_geometry(labelled, FileWriter(dir.path()), coloured);
    ASSERT_TRUE(files.has_value());
    ASSERT_TRUE(files->close_files().has_value());
    EXPECT_EQ(text_of(dir, "C.mtl"), "newmtl mtl1 x\nKa 0.2 0.4 0.6\nKd 0.2 0.4 0.6\nKs 0.0 0.0 0.0\nd 0.5\n");

    // Three u and two v values, the first u missing: one line per vertex.
    auto textured = tg::tin("T", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                            {tg::column<PropertyType::Float64>("tex_u", {std::nullopt, 0.5, 1}),
                             tg::column<PropertyType::Float64>("tex_v", {0.25, 0.75})});
    // The missing first u is written as 0. The third vertex has no v of its own and gets 0.75, the
    // last one present. Each face corner then uses the same number for position and texture, as in
    // 1/1.
    EXPECT_EQ(obj_text(std::move(textured)), "mtllib T.mtl\nusemtl mtl1\no T\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 1 0 1.0\n"
                                             "vt 0 0.25\nvt 0.5 0.75\nvt 1 0.75\nf 1/1 2/2 3/3\n");
    // With `tex_u` held as Float32 the file has no `vt` lines, and the face carries no texture
    // indices.
    auto single = tg::tin("S", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                          {tg::column<PropertyType::Float32>("tex_u", {0.5F, 0.5F, 0.5F}),
                           tg::column<PropertyType::Float64>("tex_v", {0.25, 0.75, 1})});
    EXPECT_EQ(obj_text(std::move(single)), "mtllib S.mtl\nusemtl mtl1\no S\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 1 0 1.0\nf 1 2 3\n");
    // A name cannot start a statement of its own.
    auto named = make_writer(true, false, false, std::string("l\r\nv 9 9 9"));
    // Both names contain line breaks, which would otherwise end the `o` or `newmtl` line and let
    // the rest be read as an `f` or `v` statement. Each such character becomes one underscore, so
    // "\r\n" in the label gives two.
    auto broken = write_geometry(named, FileWriter(dir.path()), tg::point_set("a\nf 1 2 3", {}));
    ASSERT_TRUE(broken.has_value()) << broken.error().full();
    ASSERT_TRUE(broken->close_files().has_value());
    // The names are taken from the file set, as a geometry name with a line break in it need not
    // be the file's name.
    for (const auto& f : broken->written_files()) {
        const std::string text = text_of(dir, f.string());
        if (f.extension() == ".obj") {
            EXPECT_NE(text.find("\no a_f 1 2 3\n"), std::string::npos) << text;
        } else {
            EXPECT_TRUE(text.starts_with("newmtl mtl1 l__v 9 9 9\n")) << text;
        }
    }
}

// The groups are numbered: the write's one WARN says which part each holds
// (with the object, as an archive holds several), beside what else it says
// of the write; a write of one geometry has no groups to name.
TEST(ObjWriter, TheWarnNamesThePartOfEachGroup) {
    auto horizon = triangle("h");
    horizon.metadata().attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind,
                                               std::string("horizon"));
    // The `depth` column is not one the OBJ file has room for, so this part gives the write
    // something else to warn about besides its groups.
    auto with_column = tg::tin("fault", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                               {tg::column<PropertyType::Float64>("depth", {1, 2, 3})});
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        // An empty message means that no event is expected. When columns are left out as well, the
        // message is about the columns and the groups are still attached as a field, so there is
        // one event and not two.
        std::string message;
        std::optional<std::string> groups;
    };
    std::vector<Case> cases;
    cases.push_back({"a profile", tg::collection(GeometryKind::Profile, "Pr", {std::move(horizon), triangle("f")}),
                     "Parts are written as numbered groups",
                     "\"h\" \u2192 group_0_horizon (object \"Pr\"), \"f\" \u2192 group_1 (object \"Pr\")"});
    cases.push_back({"a collection with a column left out",
                     tg::collection(GeometryKind::SubdividedGeometry, "Set", {triangle("top"), std::move(with_column)}),
                     "Columns are left out of the file",
                     "\"top\" \u2192 group_0 (object \"Set\"), \"fault\" \u2192 group_1 (object \"Set\")"});
    cases.push_back({"one geometry", triangle("alone"), "", std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        // The ledger is built from the geometry before the write and shared with the file set. The
        // test keeps its own pointer because the set is moved into the write, and the ledger has
        // to be asked for its warning afterwards, once the group names are known.
        auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(c.geometry));
        files.set_column_ledger(ledger);
        auto writer = make_writer(true, false, false);
        auto written = write_geometry(writer, std::move(files), c.geometry);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        // The sink is installed only around the warn call, so events from the write itself cannot
        // change the count. It is taken out again before the assertions, since a failing ASSERT
        // returns early and would leave it in place for later tests.
        tev_helper::log::set_sink(capture);
        ledger->warn("OBJ", "x.obj");
        tev_helper::log::set_sink(nullptr);
        const auto events = capture->events();
        if (c.message.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message, c.message);
        const auto* groups = events[0].field("groups");
        ASSERT_NE(groups, nullptr);
        EXPECT_EQ(*groups, *c.groups);
    }
}

TEST(ObjWriter, RefusalsComeAfterTheHeaderLines) {
    struct Case {
        BufferedGeometry geometry;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({tg::tetra("K", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}),
                     "Tetrahedron based geometries are currently not supported by the obj writer (a Tetrahedral given)."});
    cases.push_back({tg::leaf<GeometryKind::Voxet>("K"), "Voxets are not supported by the obj writer (a Voxet given)."});
    // Vertex 3 at (5, 5, 5) belongs to no triangle, so it has no face to take a normal from. The
    // write is refused only because normals are switched on for this case (k == 2) below. Its
    // empty error means that the text is not compared.
    cases.push_back({tg::tin("K", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{{0, 1, 2}}}), ""});
    for (std::size_t k = 0; k < cases.size(); ++k) {
        tev_testing::TempDir dir;
        auto writer = make_writer(true, false, k == 2);
        auto got = write_geometry(writer, FileWriter(dir.path()), cases[k].geometry);
        ASSERT_FALSE(got.has_value()) << k;
        if (!cases[k].error.empty()) {
            EXPECT_EQ(got.error().full(), cases[k].error);
        }
        EXPECT_EQ(writer.option_number, 1U);
        // The header flag stays unset although the refusal comes after the header lines, so a
        // later write with this writer object still begins with `mtllib`.
        EXPECT_FALSE(flag(writer, Flag::HeaderWritten));
    }
}

TEST(ObjWriter, TheEntryWritesEachGeometryIntoFilesOfItsOwn) {
    tev_testing::TempDir dir;
    auto entry = boxed_obj_writer(make_writer(true, false, false));
    auto files = tev_testing::run(entry.write_boxed(FileWriter(dir.path()), triangle("A")));
    ASSERT_TRUE(files.has_value());
    // The returned set is passed on, so it knows that A is taken and the second A becomes A_1.
    files = tev_testing::run(entry.write_boxed(std::move(*files), triangle("A")));
    ASSERT_TRUE(files.has_value());
    files = tev_testing::run(entry.write_boxed(std::move(*files), triangle("B")));
    ASSERT_TRUE(files.has_value());
    std::vector<std::string> names;
    for (const auto& p : files->written_files()) names.push_back(p.string());
    EXPECT_EQ(names, (std::vector<std::string>{"A.obj", "A.mtl", "A_1.obj", "A_1.mtl", "B.obj", "B.mtl"}));
    // Only the file names and the `mtllib` line get the suffix; the object is still called A.
    // Unlike a writer object used directly, the entry starts afresh for each geometry, so the
    // material is mtl1 and the indices are absolute again.
    EXPECT_EQ(text_of(dir, "A_1.obj"), "mtllib A_1.mtl\nusemtl mtl1\no A\nv 0 0 0 1.0\nv 1 0 0 1.0\nv 0 1 0 1.0\nf 1 2 3\n");
}

// What we write reads back through our reader into the same TIN under
// every axis setting, texture columns included; tinyobjloader and meshio
// see the same counts.
TEST(ObjWriter, RoundTripsThroughOurReaderAndThePeers) {
    // Very large, very small and many-digit coordinates: the comparison with the points read back
    // is exact, so the decimal text must lose nothing.
    const std::vector<Point> points = {{-0.0, 1e21, 1e-7}, {456789.125, -5432100.5, -1200.25}, {1, 2, 3}, {0.1, 0.2, 0.3}};
    const std::vector<tev_geometry::Triangle> triangles = {{{0, 1, 2}}, {{0, 2, 3}}};
    struct Axes {
        bool z;
        bool left;
    };
    tev_testing::TempDir dir;
    std::vector<std::string> args = {OBJ_WRITER_PEER};
    // The four files share one directory, so the names must differ. The second one has non-ASCII
    // letters, quotes and braces, and must come back unchanged from the `o` line.
    const std::vector<std::string> names = {"plain name", "ü & <&>\"';{}", "x", "y"};
    const std::vector<Axes> axes = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (std::size_t k = 0; k < axes.size(); ++k) {
        SCOPED_TRACE(k);
        auto g = tg::tin(names[k], points, triangles,
                         {tg::column<PropertyType::Float64>("tex_u", {0.0, 0.5, 1.0, -0.0}),
                          tg::column<PropertyType::Float64>("tex_v", {1e-7, 0.25, 1.0, 2.0})});
        auto writer = make_writer(axes[k].z, axes[k].left, false);
        auto files = write_geometry(writer, FileWriter(dir.path()), g);
        ASSERT_TRUE(files.has_value()) << files.error().full();
        ASSERT_TRUE(files->close_files().has_value());
        // The first written file is the .obj; its name comes from the set because some of these
        // names may be altered for the file system.
        const std::string file = files->written_files().at(0).string();
        args.push_back((dir / file).string());
        tev_parsers::obj::ObjSettings read;
        // The reader has to be given the same axis settings as the writer, as the file itself does
        // not record them.
        read.z_up = axes[k].z;
        read.left_handed = axes[k].left;
        auto back = tev_testing::run(tev_parsers::obj::parse_file(read, dir.path(), file));
        ASSERT_TRUE(back.has_value()) << back.error().full();
        ASSERT_EQ(back->parts.size(), 1U);
        const auto* tin = back->parts[0].get_if<GeometryKind::Tin>();
        EXPECT_EQ(tin->points.get(), points);
        EXPECT_EQ(tin->primitives.get(), triangles);
        ASSERT_EQ(tin->metadata.properties.size(), 2U);
        EXPECT_EQ(tg::column_values(tin->metadata.properties[0]), tg::column_values(g.metadata().properties[0]));
        EXPECT_EQ(tg::column_values(tin->metadata.properties[1]), tg::column_values(g.metadata().properties[1]));
        auto info = tev_parsers::obj::read_model_info(dir.path(), file, tev_parsers::ReaderGeometryKind::Tin);
        ASSERT_TRUE(info.has_value()) << info.error().full();
        EXPECT_EQ(info->at(0).name, names[k]);
        // The geometry has no colour, so this is the default seen in the .mtl text above: opacity
        // 1 first, then 0.8 three times.
        EXPECT_EQ(info->at(0).color, (tev_geometry::Color{1.0F, 0.8F, 0.8F, 0.8F}));
    }
    const auto peer = tev_testing::run("/usr/bin/python3", args);
    // Exit code 3 is the script's way to say that a module is missing, and skips the rest. Other
    // failures are real ones.
    if (peer.status.exited && peer.status.code == 3) GTEST_SKIP() << "tinyobjloader or meshio is not installed";
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    std::istringstream lines(peer.stdout_text);
    std::string line;
    std::size_t files = 0;
    while (std::getline(lines, line)) {
        // The counts are read from after ".obj " rather than by splitting the line, because the
        // names contain spaces.
        std::istringstream w(line.substr(line.find(".obj ") + 5));
        std::size_t positions = 0;
        std::size_t tris = 0;
        std::size_t texcoords = 0;
        std::size_t mpoints = 0;
        std::size_t mtris = 0;
        ASSERT_TRUE(w >> positions >> tris >> texcoords >> mpoints >> mtris) << line;
        EXPECT_EQ(positions, points.size()) << line;
        EXPECT_EQ(tris, triangles.size()) << line;
        EXPECT_EQ(texcoords, points.size()) << line;
        EXPECT_EQ(mtris, triangles.size()) << line;
        ++files;
    }
    // One line per file is required, so a script that printed nothing would not pass.
    EXPECT_EQ(files, axes.size());
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

// A strip of `n` triangles.
BufferedGeometry strip(std::string name, std::size_t n) {
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    // Vertices zigzag between y = 0 and y = 1, and each triangle takes three in a row. For n = 2
    // they are (0,0), (0,1), (1,0), (1,1) with triangles 0 1 2 and 1 2 3, so n triangles need n +
    // 2 vertices.
    for (std::size_t i = 0; i < n + 2; ++i) points.push_back({static_cast<double>(i / 2), static_cast<double>(i % 2), 0.5});
    for (std::size_t i = 0; i < n; ++i) triangles.push_back(tev_geometry::Triangle{{i, i + 1, i + 2}});
    return tg::tin(std::move(name), std::move(points), std::move(triangles));
}

// Every failed write, refused kinds included, leaves the folder as it was:
// a fresh pair goes, a pair that earlier writes of the writer object began
// keeps its earlier bytes. The writes that fail on the way run under a file
// size limit standing in for a full disk.
TEST(ObjWriter, AFailedWriteLeavesTheFilesAsTheyWere) {
    struct Case {
        const char* what;
        bool after_a_write;
        bool limited;
        std::string error;  // a part of the text
    };
    const Case cases[] = {
        {"a fresh pair cut by the limit", false, true, "while writing a vertex line"},
        {"a pair begun before, cut by the limit", true, true, "File too large"},
        {"a refused kind in a fresh pair", false, false, "Voxets are not supported by the obj writer (a Voxet given)."},
        {"a refused kind after a write", true, false, "Voxets are not supported by the obj writer (a Voxet given)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        auto writer = make_writer(true, false, false);
        std::optional<FileWriter> files(FileWriter(dir.path()));
        std::string obj_before;
        std::string mtl_before;
        if (c.after_a_write) {
            auto first = write_geometry(writer, std::move(*files), triangle("bigobj"));
            ASSERT_TRUE(first) << first.error().full();
            // The first write consumed the old set, so the one it returned takes its place and the
            // next write continues the same pair.
            files.emplace(std::move(*first));
            // What the earlier write left, as the set flushes it.
            auto o = files->file_for_single_extension("bigobj", "obj");
            auto m = files->file_for_single_extension("bigobj", "mtl");
            ASSERT_TRUE(o && m);
            // Buffered bytes must be on disk before the files are read; otherwise the texts kept
            // for comparison would be shorter than what the earlier write produced.
            ASSERT_TRUE(o->stream->flush() && m->stream->flush());
            obj_before = text_of(dir, "bigobj.obj");
            mtl_before = text_of(dir, "bigobj.mtl");
        }
        // The strip has 20002 vertices. The shortest vertex line, "v 0 0 0.5 1.0" with its
        // newline, is 14 bytes, so the vertices alone exceed 280000 bytes. The limit of 204800
        // bytes is therefore hit before the first face line, which the expected "while writing a
        // vertex line" relies on.
        auto g = c.limited ? strip("bigobj", 20000) : tg::leaf<GeometryKind::Voxet>("bigobj");
        const auto got = tev_testing::run_limited({.file_size = c.limited ? std::uint64_t{200 * 1024} : 0}, [&] {
            auto written = write_geometry(writer, std::move(*files), g);
            // An empty string stands for a write that succeeded. Every case expects a non-empty
            // error, so an unexpected success fails the search below.
            return written ? std::string() : written.error().full();
        });
        // The child must end normally: running into the limit has to come back as an error value
        // and not end the process.
        EXPECT_TRUE(got.status.success()) << got.describe();
        EXPECT_NE(got.text.find(c.error), std::string::npos) << got.text;
        if (!c.after_a_write) {
            EXPECT_TRUE(files_in(dir.path()).empty());
            continue;
        }
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"bigobj.mtl", "bigobj.obj"}));
        EXPECT_EQ(text_of(dir, "bigobj.obj"), obj_before);
        EXPECT_EQ(text_of(dir, "bigobj.mtl"), mtl_before);
    }
    // Through the entry, a refused kind leaves nothing either.
    tev_testing::TempDir dir;
    auto entry = boxed_obj_writer(make_writer(true, false, false));
    auto refused = tev_testing::run(entry.write_boxed(FileWriter(dir.path()), tg::leaf<GeometryKind::Voxet>("v")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// A point set is one `p` element per point after its vertex lines, so that
// other readers find its points; our reader reads them back in place.
TEST(ObjWriter, PointSetsArePointElements) {
    tev_testing::TempDir dir;
    std::vector<Point> points;
    // The values are multiples of 0.25 and so exact in binary. The last point, i = 19, is (28.5,
    // -4.75, 119), the vertex line looked for below just before `p 1`.
    for (int i = 0; i < 20; ++i) points.push_back({i * 1.5, -i * 0.25, 100.0 + i});
    auto writer = make_writer(true, false, false);
    auto files = write_geometry(writer, FileWriter(dir.path()), tg::point_set("cloud", points));
    ASSERT_TRUE(files) << files.error().full();
    files = write_geometry(writer, std::move(*files), tg::point_set("more", {{7, 8, 9}, {1, 2, 3}}));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    const auto text = text_of(dir, "cloud.obj");
    EXPECT_NE(text.find("v 28.5 -4.75 119 1.0\np 1\np 2\n"), std::string::npos) << text;
    // The second set in the same file refers to its points from the end, -2 and -1, while the
    // first set uses absolute numbers up to 20.
    EXPECT_TRUE(text.ends_with("p 20\nusemtl mtl2\no more\nv 7 8 9 1.0\nv 1 2 3 1.0\np -2\np -1\n")) << text;

    tev_parsers::obj::ObjSettings read;
    read.z_up = true;
    auto back = tev_testing::run(tev_parsers::obj::parse_file(read, dir.path(), "cloud.obj"));
    ASSERT_TRUE(back) << back.error().full();
    ASSERT_EQ(back->parts.size(), 2U);
    // The reader hands a point set back as a TIN, so only its points are compared.
    EXPECT_EQ(back->parts[0].get_if<GeometryKind::Tin>()->points.get(), points);
    EXPECT_EQ(back->parts[1].get_if<GeometryKind::Tin>()->points.get(), (std::vector<Point>{{7, 8, 9}, {1, 2, 3}}));

    const auto peer = tev_testing::run("/usr/bin/python3", {OBJ_POINTS_PEER, (dir / "cloud.obj").string()});
    // A skip ends the test here, so the assimp check below runs only where tinyobjloader is
    // installed.
    if (peer.status.exited && peer.status.code == 3) GTEST_SKIP() << "tinyobjloader is not installed";
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    // Bare vertex lines would make no shape at all.
    EXPECT_TRUE(peer.stdout_text.starts_with("cloud.obj 2 22")) << peer.stdout_text;
    // The shell exits with 3 when assimp is not found, the same convention as the Python scripts.
    const auto assimp = tev_testing::run("/bin/sh", {"-c", "command -v assimp >/dev/null || exit 3; assimp info '" +
                                                              (dir / "cloud.obj").string() + "'"});
    if (assimp.status.exited && assimp.status.code == 3) GTEST_SKIP() << "assimp is not installed";
    EXPECT_NE(assimp.stdout_text.find("Vertices:           22\n"), std::string::npos) << assimp.stdout_text;
    EXPECT_NE(assimp.stdout_text.find("Primitive Types:    points\n"), std::string::npos) << assimp.stdout_text;
}

// An OBJ file and its material library share one stem, whichever of the
// two names is taken.
TEST(ObjWriter, ThePairSharesOneStem) {
    for (const char* taken : {"full.obj", "full.mtl"}) {
        SCOPED_TRACE(taken);
        tev_testing::TempDir dir;
        dir.write_file(taken, "kept");
        auto writer = make_writer(true, false, false);
        auto files = write_geometry(writer, FileWriter(dir.path()), triangle("full"));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        std::vector<std::string> expected = {"full_1.mtl", "full_1.obj", taken};
        // The taken name is listed last but sorts first, as '.' comes before '_'; files_in returns
        // sorted names, so this list has to be sorted too.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in(dir.path()), expected);
        // The `mtllib` line has to follow the new stem, or the OBJ file would point at a library
        // that is not its own.
        EXPECT_TRUE(text_of(dir, "full_1.obj").starts_with("mtllib full_1.mtl\n"));
        EXPECT_EQ(text_of(dir, taken), "kept");
    }
}

} // namespace
} // namespace tev_writers::obj
