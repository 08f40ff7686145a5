// Every writer that meets a triangle naming a point the mesh does not hold
// answers "An element refers to point {i} of {n}" before its first file,
// as one row each; the same TIN with a valid triangle is written and read
// back by the writer's independent reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/geojson/geojson.hpp"
#include "tev_writers/multigeometry.hpp"
#include "tev_writers/paraview.hpp"
#include "tev_writers/svg/writers.hpp"
#include "tev_writers/tev_web/tev_web.hpp"
#include "tev_writers/usd.hpp"
#include "tev_writers/writer_helper/tiling_helper.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_writers::FileWriter;

// One triangle over three points, so corner indices 0 to 2 exist. `tin(2)` is the valid mesh and
// `tin(7)` the one to be refused. All points satisfy z = y, and only the third has a height, which
// the read-back checks rely on. The readers below open `t.svg`, `t.json`, `t.shp` and so on, so
// the "t" here and those paths must change together.
BufferedGeometry tin(std::uint64_t third) {
    return tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, third}}});
}

// Lists directories as well as files, at any depth, so even an empty folder left by a refused
// write shows up. The iteration order of a directory is unspecified, hence the sort.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

tev_writers::svg::SvgDrawingSettings exact_drawing() {
    tev_writers::svg::SvgDrawingSettings d;
    d.size = tev_writers::svg::Exact{400, 300};
    return d;
}

// The peer's standard output; a failed peer fails the row.
std::string peer(const std::string& program, const std::vector<std::string>& args) {
    // `args` must not be empty, because the failure text reads its first element. The check is an
    // EXPECT since gtest's fatal assertions need a void function; after a failed run the caller
    // still receives whatever was printed and goes on to examine it.
    const auto r = tev_testing::run(program, args);
    EXPECT_TRUE(r.status.success()) << program << " " << args.front() << ": " << r.stderr_text << r.stdout_text;
    return r.stdout_text;
}

// One writer under test. `write` takes both arguments by value because a write consumes them, so
// the test builds a new `FileWriter` and a new mesh for each of its two calls per row.
struct Row {
    std::string writer;
    std::function<tev_helper::Result<FileWriter>(FileWriter, BufferedGeometry)> write;
    // Reads the valid TIN's output back; empty when no independent
    // reader exists for the format.
    std::function<void(const fs::path&)> read_back;
};

// Builds the table anew on each call. Writers that return an awaitable are wrapped in `run`, the
// others are called directly, so every row ends in the same plain Result.
std::vector<Row> rows() {
    using tev_testing::run;
    std::vector<Row> out;
    out.push_back({"web viewer",
                   [](FileWriter f, BufferedGeometry g) {
                       return run(tev_writers::tev_web::boxed_tev_web_writer({}).write_boxed(std::move(f), std::move(g)));
                   },
                   [](const fs::path& dir) {
                       // `parse` throws on text that is not JSON. Such an exception leaves the
                       // test body, so the rows after this one would not run.
                       const auto got = nlohmann::json::parse(
                           peer("/usr/bin/python3", {TEV_WEB_READER, "pop", dir.string(), "inline.json"}));
                       EXPECT_FALSE(got.empty());
                   }});
    out.push_back({"SVG intersection",
                   [](FileWriter f, BufferedGeometry g) {
                       tev_writers::svg::SvgIntersectionWriter w;
                       w.drawing = exact_drawing();
                       // The line y = 0.5 runs past the triangle on both sides. It enters at x = 0
                       // and leaves at x = 0.5, where the hypotenuse x + y = 1 lies, so the cut is
                       // a real segment from (0, 0.5, 0.5) to (0.5, 0.5, 0.5) and not a single
                       // touching point.
                       w.position_line = tev_writers::svg::Explicit{{{-1, 0.5}, {2, 0.5}}};
                       return tev_writers::svg::write_intersection(w, std::move(f), std::move(g));
                   },
                   [](const fs::path& dir) {
                       EXPECT_NE(peer("/usr/bin/python3", {SVG_CHECK_SCRIPT, (dir / "t.svg").string()}).find("svg=1"),
                                 std::string::npos);
                   }});
    out.push_back({"SVG profile",
                   [](FileWriter f, BufferedGeometry g) {
                       tev_writers::svg::SvgProfileWriter w;
                       w.drawing = exact_drawing();
                       // Through every corner: a profile's points lie on its line.
                       w.position_line = tev_writers::svg::Explicit{{{0, 1}, {0, 0}, {1, 0}}};
                       return tev_writers::svg::write_profile(w, std::move(f), std::move(g));
                   },
                   [](const fs::path& dir) {
                       EXPECT_NE(peer("/usr/bin/python3", {SVG_CHECK_SCRIPT, (dir / "t.svg").string()}).find("svg=1"),
                                 std::string::npos);
                   }});
    out.push_back({"SVG projection",
                   [](FileWriter f, BufferedGeometry g) {
                       tev_writers::svg::SvgProjectionWriter w;
                       w.drawing = exact_drawing();
                       return tev_writers::svg::write_projection(w, std::move(f), std::move(g));
                   },
                   [](const fs::path& dir) {
                       EXPECT_NE(peer("/usr/bin/python3", {SVG_CHECK_SCRIPT, (dir / "t.svg").string()}).find("svg=1"),
                                 std::string::npos);
                   }});
    out.push_back({"GeoJSON",
                   [](FileWriter f, BufferedGeometry g) {
                       return run(tev_writers::geojson::boxed_geojson_writer(std::nullopt).write_boxed(std::move(f),
                                                                                                      std::move(g)));
                   },
                   [](const fs::path& dir) {
                       const auto got =
                           nlohmann::json::parse(peer("/usr/bin/python3", {GEOJSON_CHECK_SCRIPT, (dir / "t.json").string()}));
                       EXPECT_EQ(got["ogr"], 1);
                       EXPECT_EQ(got["features"][0]["valid"], true);
                   }});
    out.push_back({"Shapefile",
                   [](FileWriter f, BufferedGeometry g) {
                       return run(tev_writers::shp_multigeometry_writer<BufferedGeometry>({}).write_boxed(std::move(f),
                                                                                                         std::move(g)));
                   },
                   [](const fs::path& dir) {
                       // A TIN: the peer's feature holds the three corners.
                       const auto got = peer("/usr/bin/python3", {GIS_PEER_SCRIPT, (dir / "t.shp").string()});
                       EXPECT_NE(got.find("feature "), std::string::npos) << got;
                       // Of the three corners only (0, 1, 1) is searched for. It is the one with a
                       // non-zero z, so finding it also shows that heights reach the file.
                       EXPECT_NE(got.find("0 1 1"), std::string::npos) << got;
                   }});
    out.push_back({"GeoPackage",
                   [](FileWriter f, BufferedGeometry g) {
                       return run(tev_writers::gpkg_multigeometry_writer<BufferedGeometry>({}).write_boxed(std::move(f),
                                                                                                          std::move(g)));
                   },
                   [](const fs::path& dir) {
                       // A TIN: the peer's feature holds the three corners.
                       const auto got = peer("/usr/bin/python3", {GIS_PEER_SCRIPT, (dir / "t.gpkg").string()});
                       EXPECT_NE(got.find("feature "), std::string::npos) << got;
                       EXPECT_NE(got.find("0 1 1"), std::string::npos) << got;
                   }});
    // Two rows from one body. `encoding` is captured by value because the stored function is
    // called after the loop variable is gone.
    for (const auto encoding : {tev_writers::paraview::VtkEncoding::Ascii, tev_writers::paraview::VtkEncoding::Binary}) {
        out.push_back({encoding == tev_writers::paraview::VtkEncoding::Ascii ? "VTK ASCII" : "VTK binary",
                       [encoding](FileWriter f, BufferedGeometry g) {
                           return tev_writers::paraview::write_vtk(std::move(f), std::move(g), encoding, {});
                       },
                       [](const fs::path& dir) {
                           const auto text = peer("/usr/bin/python3", {VTK_PEER, (dir / "t.vtk").string()});
                           if (text.empty()) return;  // the peer is not installed
                           // Only the first line is taken as JSON. Without a line break `find`
                           // gives npos and `substr` then returns the whole text.
                           const auto got = nlohmann::json::parse(text.substr(0, text.find('\n')));
                           EXPECT_EQ(got["cells"].size(), 1U) << text;
                       }});
    }
    out.push_back({"USD",
                   [](FileWriter f, BufferedGeometry g) { return tev_writers::usd::write_usd(std::move(f), std::move(g)); },
                   [](const fs::path& dir) {
                       // Checked before `peer` is called, since a peer that cannot run would fail
                       // the row instead of skipping the read-back. The write itself is still
                       // tested.
                       if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/tinyusdz")) return;
                       const auto got =
                           nlohmann::json::parse(peer("node", {USD_PEER, FORMAT_PEERS_DIR, (dir / "t.usda").string()}));
                       EXPECT_TRUE(got["ok"].get<bool>()) << got["error"];
                       // Fatal, because the next line indexes the first mesh. It returns from this
                       // lambda only, so the remaining rows still run.
                       ASSERT_EQ(got["meshes"].size(), 1U);
                       EXPECT_EQ(got["meshes"][0]["indices"], nlohmann::json({0, 1, 2}));
                   }});
    return out;
}

// Each row runs twice in separate empty directories: first with the bad index, then with the valid
// mesh. The second half is the control: it shows that the refusal comes from the index and not
// from the settings of the row.
TEST(ElementIndex, EveryWriterRefusesAPointBeyondTheMeshBeforeAnyFile) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.writer);
        {
            tev_testing::TempDir dir;
            auto got = row.write(FileWriter(dir.path()), tin(7));
            // A fatal assertion in the test body ends the whole test, so the first writer to
            // accept the mesh hides the results of the rows after it.
            ASSERT_FALSE(got.has_value());
            // Searched for within the full text, so a writer may put its own context around the
            // message. The exact wording is compared in the next test.
            EXPECT_NE(got.error().full().find("An element refers to point 7 of 3"), std::string::npos)
                << got.error().full();
            // An error alone is not enough: a writer that opened its output before checking the
            // indices would leave an entry here.
            EXPECT_TRUE(files_in(dir.path()).empty());
        }
        tev_testing::TempDir dir;
        auto got = row.write(FileWriter(dir.path()), tin(2));
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_FALSE(files_in(dir.path()).empty());
        row.read_back(dir.path());
    }
}

// The tiling that the glTF, 3D Tiles, I3S and KML writers share refuses
// the mesh before it places a centre; the geometry model's normal answers
// as an error too.
TEST(ElementIndex, TilingAndNormalsAnswerTheSameText) {
    namespace th = tev_writers::writer_helper::tiling_helper;
    // `tin` returns a temporary that lives until the end of this statement, so the mesh is moved
    // out into a value of its own; keeping the pointer from `get_if` would leave it dangling.
    auto mesh = std::move(*tin(7).get_if<GeometryKind::Tin>());
    auto source = th::detail::TileSource::for_mesh(th::TilingOptions{}, std::move(mesh));
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().message(), "An element refers to point 7 of 3");
    const std::vector<tev_geometry::Point> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}};
    // This call gets a bare triangle and a point list, with no mesh around them, so it has to
    // compare the index with the size of the list itself.
    auto normal = tev_geometry::primitive_based::triangle_normal(tev_geometry::Triangle{{0, 1, 7}}, points);
    ASSERT_FALSE(normal.has_value());
    EXPECT_EQ(normal.error().message(), "An element refers to point 7 of 3");
    // Segments and tetrahedra of a collection nested two deep: the text
    // names the part that holds the element, in that part's own numbering.
    std::vector<BufferedGeometry> inner;
    // The segment (0, 1) is valid and (1, 2) is not. With two points, index 2 is the first one out
    // of range, which tests the boundary where 7 of 3 is far beyond it.
    inner.push_back(tg::lines("l", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}, {{1, 2}}}));
    std::vector<BufferedGeometry> outer;
    // A valid sibling with three points. If points were counted over the whole collection there
    // would be five, and the segment's index 2 would wrongly pass.
    outer.push_back(tin(2));
    outer.push_back(tg::collection("inner", std::move(inner)));
    const auto checked = tev_geometry::check_element_points(tg::collection("outer", std::move(outer)));
    ASSERT_FALSE(checked.has_value());
    // The prefix is the name of the innermost part alone, without "outer" or "inner", and the
    // count of 2 is that of its own points.
    EXPECT_EQ(checked.error().message(), "l: An element refers to point 2 of 2");
}

} // namespace
