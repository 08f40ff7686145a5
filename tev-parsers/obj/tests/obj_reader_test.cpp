// The OBJ reader and model information: the loader's configuration (one
// index per vertex, fans, points and lines as degenerate triangles, model
// breaks and names), the axis table, selection, texture columns, the
// failure names and messages, every prefix of a small file, and the files
// other programs wrote, counted against tinyobjloader.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tev_helper/log.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::obj {
namespace {

namespace fs = std::filesystem;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using Tri = std::array<std::uint64_t, 3>;

// A plain copy of one parsed TIN, so that tests can compare it by value. In u and v an empty
// optional is a missing value, which is not the same as 0.0. The property count is kept apart,
// since empty vectors alone would not tell an absent column from one without rows.
struct Part {
    std::vector<Point> points;
    std::vector<Tri> triangles;
    std::vector<std::optional<double>> u;
    std::vector<std::optional<double>> v;
    std::size_t columns = 0;
};

// Runs parse_file to its end and copies the TINs out of the result. A failed parse is handed back
// rather than reported, because several tests want the error itself. The metadata checks here thus
// cover each successful read made through this helper.
tev_helper::Result<std::vector<Part>> read(const tev_testing::TempDir& dir, const std::string& name,
                                           ObjSettings settings = {}) {
    auto got = tev_testing::run(parse_file(settings, dir.path(), name));
    if (!got) return std::unexpected(got.error());
    EXPECT_EQ(got->metadata.name, "Tin-Metadata");
    // Color leads with alpha, as ModelsColoursAndTextures shows (Kd 0.5 0.25 1 becomes 1, 0.5,
    // 0.25, 1), so this is an opaque green.
    EXPECT_EQ(std::get<tev_geometry::Color>(got->metadata.attributes.at(0).second),
              (tev_geometry::Color{1.0F, 0.0F, 1.0F, 0.0F}));
    std::vector<Part> out;
    for (const auto& p : got->parts) {
        const auto* tin = p.get_if<GeometryKind::Tin>();
        EXPECT_NE(tin, nullptr);
        Part part;
        part.points = tin->points.get();
        for (const auto& t : tin->primitives.get()) part.triangles.push_back(t.vertices);
        part.columns = tin->metadata.properties.size();
        for (const auto& prop : tin->metadata.properties) {
            // Whatever is not tex_u lands in v, so a third property would lengthen v without a
            // name check. Tests therefore compare the column count as well.
            auto& target = prop.name() == "tex_u" ? part.u : part.v;
            const auto& col = std::get<tev_geometry::CachedPropertyContainer<double>>(prop.data());
            for (std::size_t i = 0; i < col.get().len(); ++i) target.push_back(col.get().get(i));
        }
        out.push_back(std::move(part));
    }
    return out;
}

TEST(ObjReader, LoaderTable) {
    // The outer vectors run over the parts in file order. Triangle indices are local to their part
    // and start again at 0, so they can be compared without knowing the positions' numbers in the
    // file.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> points;  // per part
        std::vector<std::vector<Tri>> triangles;
    };
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    // Points are numbered by first reference: "f 4 2 3" gives {0, 1, 2}, whatever the order in the
    // file. After a material switch "f 1 3 4" starts a new part and is {0, 1, 2} again; under the
    // same material 1 is already point 0 and 3 is point 2, so it is {0, 2, 3}. In the triple case
    // 1/2/1 differs from 1/1/1 and becomes point 3, while 2/2/1 and 3/1/1 are found again as 1 and
    // 2.
    const std::vector<Case> cases = {
        {"no elements: one empty model", "v 1 2 3\n", {0}, {{}}},
        {"the fan", quad + "f 1 2 3 4\n", {4}, {{{0, 1, 2}, {0, 2, 3}}}},
        {"one corner", quad + "f 2\n", {1}, {{{0, 0, 0}}}},
        {"lines beside a face", quad + "l 1 2\nf 2 3 4\n", {3}, {{{0, 1, 2}}}},
        {"points", quad + "p 1 3\n", {2}, {{{0, 0, 0}, {1, 1, 1}}}},
        {"one point per reference", quad + "p 1 2 3\n", {3}, {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}},
        {"unreferenced positions stay out", quad + "f 4 2 3\n", {3}, {{{0, 1, 2}}}},
        {"negative indices", quad + "f -4 -3 -2\n", {3}, {{{0, 1, 2}}}},
        {"an object after the last element", quad + "o a\nf 1 2 3\no b\n", {3, 0}, {{{0, 1, 2}}, {}}},
        {"object statements before elements rename", quad + "o a\no b\nf 1 2 3\n", {3}, {{{0, 1, 2}}}},
        {"a material switch ends the model", quad + "usemtl a\nf 1 2 3\nusemtl b\nf 1 3 4\n", {3, 3},
         {{{0, 1, 2}}, {{0, 1, 2}}}},
        {"the same material does not", quad + "usemtl a\nf 1 2 3\nusemtl a\nf 1 3 4\n", {4}, {{{0, 1, 2}, {0, 2, 3}}}},
        {"v/vt/vn triples are vertices", quad + "vt 0 0\nvt 1 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/1/1\nf 1/2/1 2/2/1 3/1/1\n",
         {4}, {{{0, 1, 2}, {3, 1, 2}}}},
        {"CRLF, comments, blanks", "# head\r\n\r\nv 0 0 0\r\n  v 1 0 0  \r\nv 0 1 0\r\nf 1 2 3\r\n", {3}, {{{0, 1, 2}}}},
        {"a missing library", "mtllib gone.mtl\n" + quad + "usemtl x\nf 1 2 3\n", {3}, {{{0, 1, 2}}}},
    };
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("scene.obj", c.text);
        auto got = read(dir, "scene.obj");
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // vectors by the number of parts read.
        ASSERT_EQ(got->size(), c.points.size());
        for (std::size_t k = 0; k < got->size(); ++k) {
            EXPECT_EQ((*got)[k].points.size(), c.points[k]) << k;
            EXPECT_EQ((*got)[k].triangles, c.triangles[k]) << k;
        }
    }
}

TEST(ObjReader, AxesShiftAndSelection) {
    tev_testing::TempDir dir;
    dir.write_file("a.obj", "o box\nv 1 2 3\nf 1\no Box\nv 4 5 6\nf 2\n");
    struct Case {
        bool z_up;
        bool left_handed;
        Point first;
    };
    // The source point is (1, 2, 3). With y up it turns to (x, -z, y) = (1, -3, 2), and the
    // left-handed form flips the sign of the second coordinate in both rows of the table.
    const std::vector<Case> axes = {
        {false, false, {1, -3, 2}}, {false, true, {1, 3, 2}}, {true, false, {1, 2, 3}}, {true, true, {1, -2, 3}}};
    for (const auto& c : axes) {
        ObjSettings s;
        s.z_up = c.z_up;
        s.left_handed = c.left_handed;
        // The shift is applied after the axes are turned: (1, -3, 2) becomes (11, 17, 32).
        // Shifting first would give (11, -33, 22). The three unequal amounts also show up a
        // swapped axis.
        s.shift = {10, 20, 30};
        auto got = read(dir, "a.obj", s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->at(0).points.at(0), (Point{c.first.x + 10, c.first.y + 20, c.first.z + 30}));
    }
    // Names are matched with case: "Box" must pass over "box" and take the second object, at (4,
    // 5, 6). In b.obj, which has only "box", the same request is an error and does not fall back
    // to the near match.
    ObjSettings box;
    box.model_name = "Box";
    auto selected = read(dir, "a.obj", box);
    ASSERT_TRUE(selected.has_value());
    ASSERT_EQ(selected->size(), 1U);
    EXPECT_EQ(selected->at(0).points.at(0), (Point{4, 5, 6}));
    dir.write_file("b.obj", "o box\nv 1 2 3\nf 1\n");
    auto missing = read(dir, "b.obj", box);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().full(), "Desired model is \"Box\", but it was not found in the file.");
    // Unnamed models: the file name without ".obj" and a counter.
    dir.write_file("scene.obj", "v 0 0 0\nf 1\nusemtl m\nf 1 1\n");
    // The counter starts at 0, so the model before the usemtl line is scene_0 and the one after it
    // is scene_1.
    ObjSettings second;
    second.model_name = "scene_1";
    auto named = read(dir, "scene.obj", second);
    ASSERT_TRUE(named.has_value()) << named.error().full();
    // Both corners of "f 1 1" refer to position 1 and share point 0, so filling up the two-corner
    // face gives {0, 0, 0}.
    EXPECT_EQ(named->at(0).triangles, (std::vector<Tri>{{0, 0, 0}}));
}

// Objects of one name: every name the listing offers is offered once and
// reads one object, the first of a name keeping it and a later one
// numbered past every name the file carries.
TEST(ObjReader, EveryListedNameReadsOneObject) {
    tev_testing::TempDir dir;
    // In the first case the second "a" cannot become a_1, because a later object carries that
    // name, so it becomes a_2. This needs the names of the whole file before a number is given
    // out. In the second case a_1 stands first and the repeated "a" skips it in the same way.
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"o a\nv 1 0 0\nf 1\no a\nv 2 0 0\nf 2\no a_1\nv 3 0 0\nf 3\n", {"a", "a_2", "a_1"}},
        {"o a_1\nv 1 0 0\nf 1\no a\nv 2 0 0\nf 2\no a\nv 3 0 0\nf 3\n", {"a_1", "a", "a_2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write_file("same.obj", c.text);
        auto listed = read_model_info(dir.path(), "same.obj", tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(listed) << listed.error().full();
        std::vector<std::string> names;
        for (const auto& h : *listed) names.push_back(h.name);
        EXPECT_EQ(names, c.names);
        // The listing and the read are separate calls that must number repeated names alike, so
        // each listed name is fed back as a selection.
        for (std::size_t k = 0; k < names.size(); ++k) {
            ObjSettings one;
            one.model_name = names[k];
            auto got = read(dir, "same.obj", one);
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_EQ(got->size(), 1U) << names[k];
            // Object k has its one point at x = k + 1, so the coordinate tells which of the
            // objects with the same name was read.
            EXPECT_EQ(got->at(0).points, (std::vector<Point>{{static_cast<double>(k + 1), 0, 0}})) << names[k];
        }
    }
}

TEST(ObjReader, TextureColumns) {
    tev_testing::TempDir dir;
    // Three sorts of gap in one file: "vt 1" has no second number, the last corner of object a has
    // no texture index, and object b has no texture indices at all.
    dir.write_file("t.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.5\nvt 1\n"
                            "o a\nf 1/1 2/2 3\no b\nf 1 2 3\n");
    auto got = read(dir, "t.obj");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 2U);
    EXPECT_EQ(got->at(0).columns, 2U);
    // Within a model that has texture coordinates, a corner without them gets 0.0 in both columns,
    // not a missing value. The second row shows the other default: "vt 1" reads as (1, 0).
    EXPECT_EQ(got->at(0).u, (std::vector<std::optional<double>>{0.25, 1.0, 0.0}));
    EXPECT_EQ(got->at(0).v, (std::vector<std::optional<double>>{0.5, 0.0, 0.0}));
    // The group without texture coordinates holds missing ones, a row per
    // point, so that both columns are as long as its point list.
    EXPECT_EQ(got->at(1).columns, 2U);
    EXPECT_EQ(got->at(1).points.size(), 3U);
    EXPECT_EQ(got->at(1).u, (std::vector<std::optional<double>>(3)));
    EXPECT_EQ(got->at(1).v, (std::vector<std::optional<double>>(3)));
    dir.write_file("plain.obj", "v 0 0 0\nf 1\n");
    // When no face in the file refers to a texture coordinate there are no columns, unlike object
    // b above, which has two columns of missing values because its neighbour is textured.
    EXPECT_EQ(read(dir, "plain.obj")->at(0).columns, 0U);
}

// Forms exporters write: a group without texture coordinates before and
// after textured ones (missing values, never a short column), colours after
// the positions (MeshLab's `v x y z r g b`) and faces of two corners; what
// is left out or read otherwise told in one WARN each, naming the first.
TEST(ObjReader, ExporterFormsReadOrTellWhatTheyLeaveOut) {
    tev_testing::TempDir dir;
    dir.write_file("e.obj",
                   "# exported\n# by hand\n"
                   "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nv 1 1 0.5 0.5 0.5 0.5\n"
                   "vt 0.25 0.5\nvt 0.75 0.5\nvt 0.5 1\n"
                   "g plain\nf 1 2 3\nf 2 4\n"
                   "g textured\nf 1/1 2/2 3/3\nf 2/2 4/3 3/1\n"
                   "g plain_again\nf 3 2 4\nf 4 1\n");
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    // The old sink goes back directly after the read and before the first ASSERT. A failing ASSERT
    // returns from the test at once and would leave the capture in place for later tests.
    auto old = tev_helper::log::set_sink(capture);
    auto got = read(dir, "e.obj");
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 3U);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto& part = got->at(k);
        EXPECT_EQ(part.columns, 2U);
        EXPECT_EQ(part.u.size(), part.points.size());
        EXPECT_EQ(part.v.size(), part.points.size());
    }
    // A two-corner face repeats its last corner: "f 2 4" is points 1 and 3, so {1, 3, 3}.
    EXPECT_EQ(got->at(0).triangles, (std::vector<Tri>{{0, 1, 2}, {1, 3, 3}}));
    EXPECT_EQ(got->at(0).u, (std::vector<std::optional<double>>(4)));
    // Six corners make five points. The second face finds 2/2 again, but 3/1 is a new pair beside
    // 3/3 and takes a row of its own, with u 0.25 from the first vt line.
    EXPECT_EQ(got->at(1).u, (std::vector<std::optional<double>>{0.25, 0.75, 0.5, 0.5, 0.25}));
    EXPECT_EQ(got->at(1).v, (std::vector<std::optional<double>>{0.5, 0.5, 1.0, 1.0, 0.5}));
    EXPECT_EQ(got->at(2).triangles, (std::vector<Tri>{{0, 1, 2}, {2, 3, 3}}));
    EXPECT_EQ(got->at(2).v, (std::vector<std::optional<double>>(4)));
    const auto warns = capture->lines(tev_helper::log::Level::Warn);
    auto has = [&](std::string_view text) {
        return std::any_of(warns.begin(), warns.end(), [&](const std::string& w) { return w.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("OBJ file e.obj: the colours of 4 vertices are left out (no column takes them), the first at line 3"));
    EXPECT_TRUE(has("OBJ file e.obj: 2 faces of two corners are read as triangles of no area, the first at line 12"));
}

TEST(ObjReader, FailureNamesAndMessages) {
    struct Case {
        std::string text;
        std::string name;
    };
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // The count of numbers on a v line decides its meaning: a fourth is the weight w, which may
    // not be 0, six are a position and a colour, and five fit neither. 1e400 is beyond the range
    // of a double and fails like text. Index 0 is a parse error because OBJ counts from 1, while 4
    // and -4 are well formed but reach outside the three positions.
    const std::vector<Case> cases = {
        {"v 1 2\n", "PositionParseError"},
        {"v 1 2 x\n", "PositionParseError"},
        {"v 1e400 0 0\n", "PositionParseError"},
        {"v 0 -1e400 0\n", "PositionParseError"},
        {"v 1 2 3 0\n", "ScalingByZeroError"},
        {"v 1 2 3 4 5\n", "ColorParseError"},
        {"vn 1 2\n", "NormalParseError"},
        {"vt\n", "TexcoordParseError"},
        {"vt 0.5 1e400\n", "TexcoordParseError"},
        {"vn 0 1e400 0\n", "NormalParseError"},
        {tri + "f 1 2 x\n", "FaceParseError"},
        {tri + "f 1 0 2\n", "FaceParseError"},
        {tri + "f\n", "FaceParseError"},
        {tri + "f 1 2 4\n", "FaceVertexOutOfBounds"},
        {tri + "f 1 2 -4\n", "FaceVertexOutOfBounds"},
        {tri + "f 1/1 2 3\n", "FaceTexCoordOutOfBounds"},
        {tri + "f 1//1 2 3\n", "FaceNormalOutOfBounds"},
    };
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write_file("bad.obj", c.text);
        auto got = read(dir, "bad.obj");
        ASSERT_FALSE(got.has_value());
        // The root is compared whole because it carries the failure name. The place in the file is
        // looked for in the full text, which adds the context around the root.
        EXPECT_EQ(got.error().root(), "File (type: OBJ) cannot be parsed into a valid geometry: " + c.name + ".");
        EXPECT_NE(got.error().full().find("bad.obj, line "), std::string::npos) << got.error().full();
    }
    EXPECT_EQ(failure_message(ObjFailure::FaceParseError), "face parse error");
    EXPECT_EQ(failure_message(ObjFailure::ScalingByZeroError), "scaling (w) by zero");
}

// A file of lines and no face holds no surface: it is refused, in the read
// and in the listing, rather than stored as a TIN of no triangle. A face
// anywhere in the file keeps the read (the lines then pass with a warning).
TEST(ObjReader, LinesWithoutAFaceAreRefused) {
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    // The number in the message counts l statements, not segments: the second file has three
    // statements but four segments. One line takes the singular wording.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {quad + "l 1 2\n", "OBJ file bad.obj holds no faces; its 1 line is not read as a surface"},
        {quad + "o a\nl 1 2 3\no b\nl 3 4\nl 4 1\n", "OBJ file bad.obj holds no faces; its 3 lines are not read as a surface"},
    };
    tev_testing::TempDir dir;
    for (const auto& [text, root] : refused) {
        SCOPED_TRACE(text);
        dir.write_file("bad.obj", text);
        auto got = read(dir, "bad.obj");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().root(), root);
        auto info = read_model_info(dir.path(), "bad.obj", ReaderGeometryKind::Undefined);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().root(), root);
    }
    dir.write_file("mixed.obj", quad + "o a\nl 1 2 3\no b\nf 1 2 3\n");
    auto mixed = read(dir, "mixed.obj");
    ASSERT_TRUE(mixed.has_value()) << mixed.error().full();
    // Object a has only a line, so it leaves no empty part behind and the single part is object b.
    ASSERT_EQ(mixed->size(), 1U);
    EXPECT_EQ(mixed->at(0).triangles.size(), 1U);
}

// What other readers make of a file, we make too: lines are passed over
// with one warning, an overflowing coordinate is refused, a name that is
// not UTF-8 is read with U+FFFD, and an error quotes at most 200
// characters of a long line.
TEST(ObjReader, LinesOverflowNamesAndLongLines) {
    tev_testing::TempDir dir;
    // The tests compare this list whole, so an extra warning fails as surely as a missing one.
    auto warnings = [](const tev_helper::log::CaptureSink& sink) {
        std::vector<std::string> out;
        for (const auto& line : sink.lines(tev_helper::log::Level::Warn)) out.push_back(line);
        return out;
    };
    {
        auto sink = std::make_shared<tev_helper::log::CaptureSink>();
        auto previous = tev_helper::log::set_sink(sink);
        dir.write_file("lines.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nl 1 2 3 4\nl 4 1\nf 1 2 3\n");
        auto got = read(dir, "lines.obj");
        // The bad bytes are written as hex escapes, which run on over following hex digits. What
        // comes next here is a backslash or a space, so the escapes end where they should; keep
        // that when changing the names.
        dir.write_file("names.obj", "v 0 0 0\no caf\xe9\nf 1\ng t\xff\xfe x\nf 1\n");
        auto named = tev_testing::run(parse_file({}, dir.path(), "names.obj"));
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(got) << got.error().full();
        ASSERT_EQ(got->size(), 1U);
        EXPECT_EQ(got->at(0).triangles.size(), 1U);
        ASSERT_TRUE(named) << named.error().full();
        ASSERT_EQ(named->parts.size(), 2U);
        // One warning per file and cause: two l statements share the first, and two bad names
        // share the second.
        EXPECT_EQ(warnings(*sink),
                  (std::vector<std::string>{
                      "tev_parsers::obj: OBJ file lines.obj: 2 line elements are passed over (lines are not surfaces)",
                      "tev_parsers::obj: OBJ file names.obj: names that are not UTF-8 are read with U+FFFD in place "
                      "of the bad bytes"}));
        // The listing runs after the old sink is back, so what it logs cannot disturb the list
        // compared above.
        auto info = read_model_info(dir.path(), "names.obj", ReaderGeometryKind::Undefined);
        ASSERT_TRUE(info) << info.error().full();
        ASSERT_EQ(info->size(), 2U);
        // One U+FFFD stands for one bad byte: "caf" gets one, and the two bytes after "t" get two.
        EXPECT_EQ(info->at(0).name, "caf\uFFFD");
        EXPECT_EQ(info->at(1).name, "t\uFFFD\uFFFD x");
    }
    dir.write_file("overflow.obj", "v 1e400 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    auto overflow = read(dir, "overflow.obj");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().root(), "File (type: OBJ) cannot be parsed into a valid geometry: PositionParseError.");
    EXPECT_NE(overflow.error().full().find("OBJ file overflow.obj, line 1: v 1e400 0 0"), std::string::npos)
        << overflow.error().full();

    // A face line of 3 MiB: the text shows its first 200 characters.
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const std::string face = "f 1 2 " + std::string(3 << 20, '3');
    dir.write_file("long.obj", tri + face + "\n");
    auto cut = read(dir, "long.obj");
    ASSERT_FALSE(cut);
    const std::string shown = "OBJ file long.obj, line 4: " + face.substr(0, 200) + "\u2026";
    EXPECT_NE(cut.error().full().find(shown), std::string::npos);
    // Bounds the whole message, so the long line cannot come back through another part of the
    // error text.
    EXPECT_LT(cut.error().full().size(), 1000U);
    dir.write_file("short.obj", tri + "f 1 2 x\n");
    auto whole = read(dir, "short.obj");
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().full().find("OBJ file short.obj, line 4: f 1 2 x"), std::string::npos);
    EXPECT_EQ(whole.error().full().find("\u2026"), std::string::npos);
}

TEST(ObjReader, EveryPrefixReadsOrNamesFileAndLine) {
    const std::string whole = "mtllib m.mtl\no a\nv 0 0 0\nv 1.5 0 0\nv 0 1 -2e3\nvt 0.5 0.5\nf 1/1 2/1 3/1\nl 1 3\n";
    tev_testing::TempDir dir;
    dir.write_file("m.mtl", "newmtl x\nKd 1 0 0\n");
    // The end is included, so the loop covers the empty file at 0 as well as the whole one.
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        dir.write_file("cut.obj", whole.substr(0, n));
        auto got = tev_testing::run(parse_file({}, dir.path(), "cut.obj"));
        if (got) continue;
        EXPECT_NE(got.error().full().find("cut.obj, line "), std::string::npos) << n << ": " << got.error().full();
    }
}

TEST(ObjModelInfo, ModelsColoursAndTextures) {
    tev_testing::TempDir dir;
    // map_Ks names a file that is not written to the folder, and the material amb has Ka but no
    // Kd. Both gaps are used below.
    dir.write_file("m.mtl", "newmtl red\nKd 0.5 0.25 1\nmap_Ka amb.png\nmap_Kd diff.png\nmap_Ks gone.png\n"
                            "newmtl amb\nKa 0.1 0.2 0.3\nd 0.5\n");
    dir.write_file("amb.png", "x");
    dir.write_file("diff.png", "x");
    dir.write_file("scene.obj", "mtllib m.mtl\nv 0 0 0\nvt 0 0\nf 1/1\nusemtl red\nf 1\nusemtl amb\nf 1\n");
    auto tin = read_model_info(dir.path(), "scene.obj", ReaderGeometryKind::Tin);
    ASSERT_FALSE(tin.has_value());  // the third model's material has no diffuse colour
    // One model without the colour fails the whole listing, not just its own entry.
    EXPECT_EQ(tin.error().full(), "TIN with missing diffuse color.");
    dir.write_file("scene.obj", "mtllib m.mtl\nv 0 0 0\nvt 0 0\nf 1/1\nusemtl red\nf 1\n");
    tin = read_model_info(dir.path(), "scene.obj", ReaderGeometryKind::Tin);
    ASSERT_TRUE(tin.has_value()) << tin.error().full();
    ASSERT_EQ(tin->size(), 2U);
    EXPECT_EQ(tin->at(0).name, "scene_0");
    EXPECT_EQ(tin->at(0).properties.size(), 2U);
    // A model without a material is still listed, with no colour. The error above is for a
    // material that lacks the colour.
    EXPECT_FALSE(tin->at(0).color.has_value());
    EXPECT_EQ(tin->at(1).name, "scene_1");
    // The listing goes by the model's own faces: the second has no texture indices and so no
    // properties, although parse_file would give it two columns of missing values.
    EXPECT_TRUE(tin->at(1).properties.empty());
    EXPECT_EQ(tin->at(1).color, (tev_geometry::Color{1.0F, 0.5F, 0.25F, 1.0F}));
    EXPECT_EQ(tin->at(1).geometry_kind, ReaderGeometryKind::Tin);
    // Two of the three maps remain, as gone.png does not exist. Diffuse comes first even though
    // map_Ka stands before map_Kd in the library.
    ASSERT_EQ(tin->at(1).text_pairs.size(), 2U);
    EXPECT_EQ(tin->at(1).text_pairs[0].first, "diffuse");
    EXPECT_EQ(tin->at(1).text_pairs[0].second, (dir.path() / "diff.png").string());
    EXPECT_EQ(tin->at(1).text_pairs[1].first, "ambient");
    // An undefined kind asks for the ambient colour too, which the material red does not have, so
    // the file that was just listed as a TIN is refused here.
    auto any = read_model_info(dir.path(), "scene.obj", ReaderGeometryKind::Undefined);
    ASSERT_FALSE(any.has_value());
    EXPECT_EQ(any.error().full(), "Point or line with missing ambient color.");
    // Asking for point sets gives an empty list rather than an error, but the file must still
    // open: the absent one fails.
    EXPECT_TRUE(read_model_info(dir.path(), "scene.obj", ReaderGeometryKind::PointSet)->empty());
    EXPECT_FALSE(read_model_info(dir.path(), "none.obj", ReaderGeometryKind::PointSet).has_value());

    // A missing library stops the listing, which takes colours from it, but not the read of the
    // geometry.
    dir.write_file("lonely.obj", "mtllib gone.mtl\nv 0 0 0\nf 1\n");
    auto lonely = read_model_info(dir.path(), "lonely.obj", ReaderGeometryKind::Tin);
    ASSERT_FALSE(lonely.has_value());
    EXPECT_EQ(lonely.error().root(), "open file failed");
    EXPECT_TRUE(tev_testing::run(parse_file({}, dir.path(), "lonely.obj")).has_value());
    dir.write_file("bad.obj", "f 1\n");
    // The listing reports the failure_message wording, where parse_file would give the name
    // FaceVertexOutOfBounds.
    EXPECT_EQ(read_model_info(dir.path(), "bad.obj", ReaderGeometryKind::Tin).error().root(),
              "face vertex index out of bounds");
}

TEST(ObjReader, RealFilesMatchTinyobjloader) {
    FERROX_REAL_DATA_OR_SKIP(folder, "obj");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".obj") names.push_back(e.path().filename().string());
    }
    // The script comes first and the files after it, so one run of the peer covers the folder.
    std::vector<std::string> args = {OBJ_PEER_SCRIPT};
    for (const auto& n : names) args.push_back((folder / n).string());
    const auto peer = tev_testing::run("/usr/bin/python3", args);
    // Without the peer the files are still read and listed; only the comparison of counts is left
    // out, and the test ends as skipped.
    const bool peer_ok = peer.status.success();
    // Filled from three words per output line: name, face count and corner count. A count of
    // "failed" is stored as 0, and the corners are read just to reach the next line.
    std::map<std::string, std::size_t> faces;
    std::istringstream lines(peer.stdout_text);
    std::string name;
    std::string count;
    std::string corners;
    while (lines >> name >> count >> corners) faces[name] = count == "failed" ? 0 : std::stoul(count);
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        auto got = tev_testing::run(parse_file({}, folder, n));
        if (n == "line-prim.obj") {
            // Two lines and no face: no surface to store.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), "OBJ file line-prim.obj holds no faces; its 2 lines are not read as a surface");
            EXPECT_EQ(faces[n], 0U);
            EXPECT_FALSE(read_model_info(folder, n, ReaderGeometryKind::Tin).has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // Summed over the parts, because the peer's count is for the whole file.
        std::size_t triangles = 0;
        for (const auto& p : got->parts) triangles += p.get_if<GeometryKind::Tin>()->primitives.get().size();
        // tinyobjloader's Python binding shows faces only; lines are no
        // faces for it, nor for us.
        if (peer_ok) {
            // A name the peer did not print is created here with 0, so such a file passes only if
            // it has no triangles.
            EXPECT_EQ(triangles, faces[n]);
        }
        auto info = read_model_info(folder, n, ReaderGeometryKind::Tin);
        EXPECT_TRUE(info.has_value()) << info.error().full();
    }
    // Placed last, so that failures found above are still reported when the peer is absent.
    if (!peer_ok) GTEST_SKIP() << "tinyobjloader (python3-tinyobjloader) unavailable: " << peer.stderr_text;
}

} // namespace
} // namespace tev_parsers::obj
