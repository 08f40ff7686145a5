/*
 * Tests the writer in three ways: whole files compared byte by byte, refusals compared with their
 * exact error text, and one drawing read back by independent DXF readers. `drawing` runs the full
 * order of begin, write and finish in a directory of its own; the refusal test uses it too, for
 * the empty drawing that a refused geometry must leave behind. The read-back test starts a Python
 * script and a node script, which print what they read as JSON, and compares that with the input.
 */
#include "tev_writers/dxf/dxf.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace geo = tev_testing::geometry;
using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_testing::TempDir;
using tev_writers::FileWriter;
using tev_writers::dxf::DxfWriter;

// The text of one drawing of `geometries` begun as "W".
std::string drawing(const std::vector<BufferedGeometry>& geometries) {
    TempDir dir;
    DxfWriter writer;
    auto files = writer.begin_entities(FileWriter(dir.path()), "W");
    EXPECT_TRUE(files);
    for (const auto& g : geometries) {
        auto r = writer.write_geometry(*files, g);
        EXPECT_TRUE(r) << r.error().full();
    }
    EXPECT_TRUE(std::move(writer).finish(*files));
    // After `finish` no entry may still be open, as the file is read back just below.
    EXPECT_EQ(files->open_count(), 0U);
    EXPECT_EQ(files->written_files(), std::vector<std::filesystem::path>{"W.dxf"});
    return tev_testing::read_file(dir / "W.dxf");
}

// Ends every part with a line break, the last one too, so that results can be joined with + into
// longer text.
std::string lines(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts) {
        out += p;
        out += '\n';
    }
    return out;
}

TEST(Dxf, DrawingsByteExact) {
    const std::string start = lines({"  0", "SECTION", "  2", "ENTITIES"});
    // Written out instead of built with `lines`, because the file ends right after EOF without a
    // line break.
    const std::string end = "  0\nENDSEC\n  0\nEOF";
    // Eleven points: handles 1 to B.
    std::vector<Point> eleven;
    // Eleven points are enough to take the handles past 9 into letters. The fixed y and z show
    // that a negative zero keeps its sign and that a small value gets no exponent.
    for (int i = 0; i < 11; ++i) eleven.push_back({static_cast<double>(i), -0.0, 1e-7});
    std::string eleven_text;
    const char* hex[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B"};
    const char* whole[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    // Handle and x differ by one: the point with x = 9 is the tenth and carries the handle A.
    for (int i = 0; i < 11; ++i) {
        eleven_text += lines({"  0", "POINT", "  5", hex[i], "  8", "0", "  10", whole[i], "  20", "-0", "  30",
                              "0.0000001"});
    }
    // `geometries` go into one file in order, `text` is that file's full content, and `what` names
    // the case when a comparison fails.
    struct Case {
        const char* what;
        std::vector<BufferedGeometry> geometries;
        std::string text;
    };
    // The cases run from an empty drawing, just start and end, to a polyline whose handles show
    // the count per entity: 1 for POLYLINE, 2 and 3 for its vertices, 4 for SEQEND.
    const std::vector<Case> cases{
        {"nothing", {}, start + end},
        {"a point set named with a blank",
         {geo::point_set("Well A", {{1, 2, 3}, {0.5, -1, 100}})},
         start +
             lines({"  0", "POINT", "  5", "1", "  8", "Well_A", "  10", "1", "  20", "2", "  30", "3"}) +
             lines({"  0", "POINT", "  5", "2", "  8", "Well_A", "  10", "0.5", "  20", "-1", "  30", "100"}) + end},
        {"hexadecimal handles, layer 0 for no name", {geo::point_set("", eleven)}, start + eleven_text + end},
        {"a triangle: its third corner twice",
         {geo::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 2}}, {{{0, 1, 2}}})},
         start +
             lines({"  0", "3DFACE", "  5", "1", "  8", "t", "100", "AcDbEntity", "100", "AcDbFace", "  10", "0",
                    "  20", "0", "  30", "0", "  11", "1", "  21", "0", "  31", "0", "  12", "0", "  22", "1", "  32",
                    "2", "  13", "0", "  23", "1", "  33", "2"}) +
             end},
        {"a 3-D polyline",
         {geo::lines("l", {{0, 0, 0}, {1, 0, 5}}, {{{0, 1}}})},
         start +
             lines({"  0", "POLYLINE", "  5", "1", "  8", "l", "  66", "1", "  10", "0", "  20", "0", "  30", "0",
                    "  70", "8"}) +
             lines({"  0", "VERTEX", "  5", "2", "  8", "0", "  10", "0", "  20", "0", "  30", "0", "  70", "32",
                    "  50", "0.0"}) +
             lines({"  0", "VERTEX", "  5", "3", "  8", "0", "  10", "1", "  20", "0", "  30", "5", "  70", "32",
                    "  50", "0.0"}) +
             lines({"  0", "SEQEND", "  5", "4"}) + end},
    };
    // `drawing` makes a new writer each time, so the expected handles of each case start at 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(drawing(c.geometries), c.text);
    }
}

// Input DXF cannot carry is refused before any entity of it; the
// single-geometry writer leaves no file.
TEST(Dxf, RefusedGeometries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto voxet = geo::leaf<GeometryKind::Voxet>("cube");
    // `error` is the complete message, so a changed wording fails the test as well.
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string error;
    };
    // The last case puts a valid point set before the voxet. It would fail if parts were checked
    // one at a time while they are written, because the point set would then already be in the
    // file.
    const std::vector<Case> cases{
        {"NaN in a point set", geo::point_set("wells", {{1, 2, 3}, {nan, 0, 0}}),
         "DXF cannot store the non-finite coordinate NaN of wells"},
        {"infinity in a triangle", geo::tin("surface", {{0, 0, 0}, {1, 0, 0}, {0, 1, -inf}}, {{{0, 1, 2}}}),
         "DXF cannot store the non-finite coordinate -inf of surface"},
        {"a voxet", voxet, "DXF writer only supports points, multilines, and tins (Voxet given)."},
        {"a voxet after a point set in a collection",
         geo::collection("both", {geo::point_set("p", {{1, 2, 3}}), voxet}),
         "DXF writer only supports points, multilines, and tins (Voxet given)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto writer = tev_writers::dxf::boxed_dxf_writer();
        auto refused = tev_testing::run(writer.write_boxed(FileWriter(dir.path()), c.geometry));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), c.error);
        // An empty directory shows that the refusal came before the file was created, not that a
        // file was begun and left unfinished.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        // Through a begun drawing: nothing of the geometry reaches it.
        EXPECT_EQ(drawing({}), [&] {
            // Uses the directory that was just found empty. The refused write must not spoil the
            // writer: `finish` still succeeds and the file equals a drawing of nothing.
            DxfWriter w;
            auto files = w.begin_entities(FileWriter(dir.path()), "W");
            EXPECT_FALSE(w.write_geometry(*files, c.geometry));
            // No entity was started, so the next geometry would still begin at handle 1.
            EXPECT_EQ(w.last_handle(), 0U);
            EXPECT_TRUE(std::move(w).finish(*files));
            return tev_testing::read_file(dir / "W.dxf");
        }());
    }
    DxfWriter unbegun;
    FileWriter files(TempDir().path());
    // An empty point set has nothing to refuse, so the error can only come from the missing
    // `begin_entities`.
    EXPECT_EQ(unbegun.write_geometry(files, geo::point_set("p", {})).error().full(),
              "DXF Writer needs to be initialise first!");
}

// Names and values read back by ezdxf (its audit finds nothing) and GDAL:
// layers, handles, 3-D polylines, extreme values.
TEST(Dxf, IndependentReadersTakeTheDrawingBack) {
    // Pairs of a geometry name and the layer expected for it. The two bytes of the accented letter
    // give one underscore, while the blank and the quote mark before q are two characters and give
    // two.
    const std::vector<std::pair<std::string, std::string>> names{
        {"with blanks", "with_blanks"}, {"caf\xC3\xA9", "caf_"},  {"quote \"q\"", "quote__q_"},
        {"semi;colon", "semi_colon"},   {"{braces}", "_braces_"}, {"<&>", "___"},
        {"ctl\x01", "ctl_"},            {"", "0"}};
    std::vector<BufferedGeometry> geometries;
    for (const auto& [name, layer] : names) {
        // Two points per name: the first holds values near both ends of the range of double, with
        // 1e-320 below the normal numbers, the second a negative zero.
        geometries.push_back(geo::point_set(name, {{1e308, -1e308, 1e-320}, {-0.0, 0.1, 2.5}}));
    }
    // The first two segments share vertex 1 and must come back as one polyline of three vertices;
    // the third stands apart and becomes a second one.
    geometries.push_back(geo::lines("line", {{0, 0, 0}, {1, 0, 5}, {2, 2, -3}, {7, 7, 7}, {8, 8, 8}},
                                    {{{0, 1}}, {{1, 2}}, {{3, 4}}}));
    geometries.push_back(geo::tin("tin", {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}}, {{{0, 1, 2}}}));
    TempDir dir;
    DxfWriter writer;
    auto files = writer.begin_entities(FileWriter(dir.path()), "peers");
    ASSERT_TRUE(files);
    for (const auto& g : geometries) ASSERT_TRUE(writer.write_geometry(*files, g));
    // Read before the writer is given up to `finish`. The triangle is written last, so this is its
    // handle: 16 points, 5 and 4 handles for the two polylines and 1 for the face make 26, or 1A.
    const auto handles = writer.last_handle();
    ASSERT_TRUE(std::move(writer).finish(*files));
    const auto check = tev_testing::run(tev_testing::system_python().string(), {DXF_CHECK_SCRIPT, (dir / "peers.dxf").string()});
    ASSERT_TRUE(check.status.success()) << check.stderr_text;
    const json seen = json::parse(check.stdout_text);
    EXPECT_EQ(seen["audit_errors"], 0);
    const auto& entities = seen["entities"];
    // 8 names with 2 points each, 2 polylines and 1 face make 19; vertices and SEQEND are not
    // counted as entities of their own.
    ASSERT_EQ(entities.size(), 2 * names.size() + 2 + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
            const auto& e = entities[2 * i + k];
            EXPECT_EQ(e["type"], "POINT");
            EXPECT_EQ(e["layer"], names[i].second);
            // Entities are in writing order and handles start at 1: for i = 4 and k = 1 the tenth
            // point is expected to carry A.
            EXPECT_EQ(e["handle"], fmt::format("{:X}", 2 * i + k + 1));
        }
        const auto& far = entities[2 * i]["points"][0];
        EXPECT_EQ(far[0].get<double>(), 1e308);
        EXPECT_EQ(far[1].get<double>(), -1e308);
        // Compared exactly: the decimal text has to carry even a value this small without loss.
        EXPECT_EQ(far[2].get<double>(), 1e-320);
        // Tests the sign bit because -0.0 and 0.0 compare as equal.
        EXPECT_TRUE(std::signbit(entities[2 * i + 1]["points"][0][0].get<double>()));
    }
    const auto& first_line = entities[2 * names.size()];
    EXPECT_EQ(first_line["type"], "POLYLINE");
    EXPECT_EQ(first_line["is_3d"], true);
    EXPECT_EQ(first_line["points"], json::parse("[[0,0,0],[1,0,5],[2,2,-3]]"));
    EXPECT_EQ(first_line["vertex_flags"], json::parse("[32,32,32]"));
    EXPECT_EQ(entities[2 * names.size() + 1]["points"], json::parse("[[7,7,7],[8,8,8]]"));
    const auto& face = entities.back();
    EXPECT_EQ(face["type"], "3DFACE");
    EXPECT_EQ(face["handle"], fmt::format("{:X}", handles));
    // Index 2 is the triangle's third corner.
    EXPECT_EQ(face["points"][2], json::parse("[0,1,2]"));
    // A lower bound only, here 19, so a reader that counts further features still passes.
    EXPECT_GE(seen["ogr"].get<int>(), static_cast<int>(2 * names.size() + 3));

    // dxf-parser (tools/format-peers) reads the same entities.
    const auto node = tev_testing::run(
        "node", {tev_testing::source_file("tools/format-peers/read_dxf.js").string(), (dir / "peers.dxf").string()});
    ASSERT_TRUE(node.status.success()) << node.stderr_text;
    const json parsed = json::parse(node.stdout_text);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(parsed.size(), entities.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i]["type"], entities[i]["type"]) << i;
        EXPECT_EQ(parsed[i]["handle"], entities[i]["handle"]) << i;
        EXPECT_EQ(parsed[i]["layer"], entities[i]["layer"]) << i;
    }
    EXPECT_EQ(parsed[2 * names.size()]["points"], json::parse("[[0,0,0],[1,0,5],[2,2,-3]]"));
    EXPECT_EQ(parsed[0]["points"][0][0].get<double>(), 1e308);
}

} // namespace
