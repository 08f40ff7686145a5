// The writer's entry: every kind in the three output modes, through the
// writer interface, read back by the independent reader.

#include <algorithm>
#include <fstream>
#include <regex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/grids.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/tev_web.hpp"
#include "tev_writers/tev_web/web_common.hpp"

namespace tev_web_test {

namespace tw = tev_writers::tev_web;
namespace fs = std::filesystem;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_writers::file_writer::FileWriter;

// The "label" attribute with the text "x" is present with or without an id, so a geometry made
// without an id lacks just that one attribute. The style entry in the sub-geometry test matches on
// this label and value.
tev_geometry::AttributeList with_id(std::optional<std::int64_t> id) {
    tev_geometry::AttributeList list{{Key::custom("label"), std::string("x")}};
    if (id) list.emplace_back(Key(Key::Kind::Id), *id);
    return list;
}

// The set is created empty and its points are assigned afterwards, so the list passed in ends up
// as the points in the same order.
BufferedGeometry points(std::optional<std::int64_t> id, std::vector<Point> pts) {
    auto set = tev_geometry::BufferedPointSet::create("p", {}, {}, with_id(id), false);
    set.points = std::move(pts);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
}

// Three points joined by two segments, 0-1 and 1-2, which share the middle point.
BufferedGeometry line(std::optional<std::int64_t> id) {
    return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
        tev_geometry::CommonData{"l", {}, {}, with_id(id), false}, {{0, 0, 0}, {4, 0, 0}, {4, 2, 0}},
        {{{0, 1}}, {{1, 2}}}));
}

// Four points and two triangles sharing the edge 1-2; the triangle counts further down rely on
// exactly two per call. The shift moves the whole surface along x, so a shift of 5 spans x from 5
// to 6 and cannot coincide with an unshifted surface.
BufferedGeometry tin(std::optional<std::int64_t> id, double shift = 0.0) {
    return BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
        tev_geometry::CommonData{"t", {}, {}, with_id(id), false},
        {{shift, 0, 0}, {shift + 1, 0, 0}, {shift, 1, 0}, {shift + 1, 1, 1}}, {{{0, 1, 2}}, {{1, 3, 2}}}));
}

// A single tetrahedron on four points, with the fixed id 5.
BufferedGeometry solid() {
    return BufferedGeometry::make<GeometryKind::Tetrahedral>(tev_geometry::TetraMesh::from_parts(
        tev_geometry::CommonData{"s", {}, {}, with_id(5), false}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{{0, 1, 2, 3}}}));
}

// Nine heights, 100 to 108, fill a grid of 3 × 3 nodes. Those nodes bound 2 × 2 cells, and two
// triangles per cell give the 8 that the plain-mode test expects.
BufferedGeometry elevation() {
    std::optional<tev_geometry::ElevationValues> heights{tev_geometry::ElevationValues{}};
    for (int n = 0; n < 9; ++n) tev_geometry::push_elevation(heights, std::optional<double>(100.0 + n));
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(tev_geometry::BufferedVoxet::create(
        "dem", {1000, 2000, 0}, {{0, 0, 0}, {3, 3, 1}}, {{10, 0, 0}, {0, 10, 0}, {0, 0, 1}}, {}, with_id(6), false,
        std::nullopt, std::move(heights)));
}

// The parts are put into a subdivided geometry first and the kind is changed afterwards, so one
// helper serves both a profile and a general collection. The parts are moved in; the caller's
// vector is used up.
BufferedGeometry collection(GeometryKind kind, std::optional<std::int64_t> id, std::vector<BufferedGeometry> parts) {
    auto c = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(tev_geometry::ReadableSubdividedGeometry{
        tev_geometry::CommonData{"c", {}, {}, with_id(id), false}, std::move(parts)});
    c.rekind(kind);
    return c;
}

// A set makes the comparison independent of the order in which the directory is walked. Only the
// top level is read: a subdirectory would show up as one unexpected name.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs the reader script as a child process with the given arguments and parses what it prints. A
// fatal assertion cannot be used in a function that returns a value, so a failing reader is
// recorded with its error text and null JSON is handed back.
nlohmann::json read(const std::vector<std::string>& args) {
    std::vector<std::string> all{TEV_WEB_READER};
    all.insert(all.end(), args.begin(), args.end());
    const auto peer = tev_testing::run("/usr/bin/python3", all);
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

// Goes through the boxed interface, as a caller of the writer would, and then closes the file set.
// Without the close, the tests could read files whose last bytes are still buffered. A close that
// fails is returned as the error of the write.
tev_helper::Result<FileWriter> write(tw::TevWebWriter settings, const fs::path& dir, BufferedGeometry geometry) {
    const auto writer = tw::boxed_tev_web_writer(std::move(settings));
    auto written = tev_testing::run(writer.write_boxed(FileWriter(dir), std::move(geometry)));
    if (written) {
        if (auto r = written->close_files(); !r) return std::unexpected(std::move(r.error()));
    }
    return written;
}

// Builds the expected names: one header plus 16 level files per tile. With the name "_hull" and
// one tile that is "inline_hull.json" and "pop_hull_0_0.bin" to "pop_hull_0_15.bin", 17 names in
// all.
std::set<std::string> pop_files(const std::string& name, int tiles) {
    std::set<std::string> out{"inline" + name + ".json"};
    for (int t = 0; t < tiles; ++t) {
        for (int level = 0; level < 16; ++level) out.insert(fmt::format("pop{}_{}_{}.bin", name, t, level));
    }
    return out;
}

TEST(TevWebEntry, PlainModeWritesEveryKindUnderFixedNames) {
    struct Case {
        std::string label;
        BufferedGeometry geometry;
        std::set<std::string> files;
    };
    // A solid is expected as two complete file groups, the unnamed one and "_hull", 34 names
    // together.
    auto mesh_and_hull = pop_files("", 1);
    mesh_and_hull.merge(pop_files("_hull", 1));
    std::vector<Case> cases;
    // Plain mode must accept a geometry that has no id; the sub-geometry mode refuses one inside a
    // collection, as ModeRules shows.
    cases.push_back({"point set without id", points(std::nullopt, {{1, 2, 3}, {2, 2, 2}}), {"coord.bin", "inline.json"}});
    cases.push_back({"line", line(4), {"coord.bin", "index.bin", "inline.json"}});
    cases.push_back({"tin", tin(4), pop_files("", 1)});
    cases.push_back({"elevation grid", elevation(), pop_files("", 1)});
    cases.push_back({"tetrahedral", solid(), mesh_and_hull});
    // Merged into one point set of three points.
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(points(1, {{0, 0, 0}}));
        parts.push_back(points(2, {{1, 1, 1}, {2, 2, 2}}));
        cases.push_back({"profile", collection(GeometryKind::Profile, 9, std::move(parts)), {"coord.bin", "inline.json"}});
    }
    {
        // Two surfaces of two triangles each must come out as one file group with 4 triangles, not
        // as two groups.
        std::vector<BufferedGeometry> parts;
        parts.push_back(tin(1));
        parts.push_back(tin(2, 5.0));
        cases.push_back({"collection", collection(GeometryKind::SubdividedGeometry, 9, std::move(parts)), pop_files("", 1)});
    }
    // The loop takes the cases by mutable reference because each geometry is moved into the
    // writer; the label and the file names stay usable afterwards.
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own directory, since the listing is compared for equality and files
        // of an earlier case would break it.
        tev_testing::TempDir dir;
        auto written = write({}, dir.path(), std::move(c.geometry));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        EXPECT_EQ(listing(dir.path()), c.files);
        // The file names decide how the output is read back: "coord.bin" means a continuous
        // record, anything else a set of level files. The tetrahedral case is checked by its file
        // names alone.
        if (c.files.contains("coord.bin")) {
            const auto got = read({"continuous", dir.path().string(), (dir / "inline.json").string()});
            if (c.label == "profile") {
                EXPECT_EQ(got["positions"].size(), 3U);
            }
        } else if (c.label != "tetrahedral") {
            const auto got = read({"pop", dir.path().string(), "inline.json"});
            // Triangles are summed over the tiles, so the check holds however the writer spreads
            // them. The grid gives 8, the two merged surfaces 4 and the single surface 2.
            std::size_t triangles = 0;
            for (const auto& tile : got["tiles"]) triangles += tile["triangles"].size();
            EXPECT_EQ(triangles, c.label == "elevation grid" ? 8U : c.label == "collection" ? 4U : 2U);
        }
    }
}

// The ids 3 and 4 each occur twice among the parts. The first use keeps the bare id as its token
// and the second gets a suffix, so the tokens are 3, 4, 3_1 and 4_1 in the order of the parts.
TEST(TevWebEntry, SubGeometriesWriteEveryPartUnderItsToken) {
    auto ids = std::make_shared<tw::IdIndex>();
    ids->aliases["label"] = tw::AttributeAlias{"Label", tw::AccessLevel::Partner};
    // The key 9 is the id of the collection written below, not of a part. The entry matches the
    // attribute "label" with the value "x", which each part carries, and supplies 42 in its place.
    ids->styles[9] = {tw::StyleEntry{"label", std::string("x"), {std::int64_t{42}}}};
    tw::TevWebWriter settings;
    settings.mode = tw::SubGeometriesMode{ids};
    settings.srs_code = "EPSG:4326";
    std::vector<BufferedGeometry> parts;
    parts.push_back(points(3, {{1, 1, 1}, {2, 2, 2}}));
    parts.push_back(tin(4));
    parts.push_back(points(3, {{3, 3, 3}}));
    parts.push_back(tin(4, 2.0));
    tev_testing::TempDir dir;
    auto written = write(settings, dir.path(), collection(GeometryKind::SubdividedGeometry, 9, std::move(parts)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    const auto got = read({"collection", dir.path().string()});
    // The ordered parser keeps the keys as they stand in the file. The default one sorts them, and
    // 3_1 would then come before 4, hiding the order this test checks.
    const auto header = nlohmann::ordered_json::parse(tev_testing::read_file(dir / "inline.json"));
    std::vector<std::string> tokens;
    for (const auto& item : header["subgeometryRefs"].items()) tokens.push_back(item.key());
    EXPECT_EQ(tokens, (std::vector<std::string>{"3", "4", "3_1", "4_1"}));
    const auto& parts_read = got["parts"];
    // The third part has one point and the first has two, so the count shows that the repeated id
    // did not overwrite or mix up the parts.
    EXPECT_EQ(parts_read["3_1"]["positions"].size(), 1U);
    EXPECT_EQ(header["subgeometryRefs"]["4"]["type"], "SubGeometryPop");
    const auto& tile = header["subgeometryRefs"]["4_1"]["records"][0];
    EXPECT_EQ(tile["srsCode"], "EPSG:4326");
    EXPECT_EQ(tile["attrJson"], "attrs_4_1.json");
    // The name is built from token, tile and level: 4_1 is the token, followed by tile 0 and level
    // 0.
    EXPECT_EQ(tile["levels"][0]["src"], "pop_4_1_0_0.bin");
    // The attribute files carry the alias and the collection's style value.
    const auto attrs = nlohmann::json::parse(tev_testing::read_file(dir / "attrs_4_1.json"));
    // The expected entry shows the style at work: the value is the integer 42 and no longer the
    // text "x", while the name stays "label" next to its alias. Comparing parsed values leaves key
    // order and spacing out of it.
    EXPECT_EQ(attrs[0], nlohmann::json::parse(
                            R"({"accessLevel":"Partner","alias":"Label","name":"label","type":"INT","value":42})"));
    // A point part has to carry the same first attribute as a mesh part, because both were built
    // with the same label.
    EXPECT_EQ(parts_read["3"]["attributes"][0], attrs[0]);
}

// Each case fixes the result and also the exact files left behind, for refusals as well as for
// successes.
TEST(TevWebEntry, ModeRules) {
    struct Case {
        std::string label;
        tw::TevWebOutputMode mode;
        BufferedGeometry geometry;
        std::string error;  // empty: success
        std::set<std::string> files;
    };
    auto ids = std::make_shared<const tw::IdIndex>();
    std::vector<Case> cases;
    // A geometry that is no collection has no parts to name, so this mode falls back to the plain
    // file names without a token.
    cases.push_back({"single point set in sub-geometry mode is plain", tw::SubGeometriesMode{ids},
                     points(7, {{0, 0, 0}}), "", {"coord.bin", "inline.json"}});
    cases.push_back({"profile mode without a profile", tw::ProfileMode{}, points(7, {{0, 0, 0}}),
                     "Webwriter got a Profile configuration, but no Profile geometry.", {}});
    // The collection has no parts at all, so the missing id of the collection itself is the only
    // thing that can be refused here.
    cases.push_back({"collection without id", tw::SubGeometriesMode{ids},
                     collection(GeometryKind::SubdividedGeometry, std::nullopt, {}),
                     "Should have an `m_gid` attribute.", {}});
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(points(3, {{0, 0, 0}}));
        parts.push_back(points(std::nullopt, {{1, 1, 1}}));
        // Part ids are looked at while the parts are being written: the files of part 3 are
        // already there when the second part is refused. The collection's "inline.json" is absent,
        // so a refused collection has no header naming its parts.
        cases.push_back({"second part without id", tw::SubGeometriesMode{ids},
                         collection(GeometryKind::SubdividedGeometry, 9, std::move(parts)),
                         "Should have an `m_gid` attribute.", {"3_coord.bin", "3_attrs.json"}});
    }
    // An empty collection is not an error; its header is written with an empty list of parts.
    cases.push_back({"empty collection", tw::SubGeometriesMode{ids},
                     collection(GeometryKind::SubdividedGeometry, 9, {}), "", {"inline.json"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        tev_testing::TempDir dir;
        tw::TevWebWriter settings;
        settings.mode = c.mode;
        auto written = write(settings, dir.path(), std::move(c.geometry));
        if (c.error.empty()) {
            ASSERT_TRUE(written.has_value()) << written.error().full();
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().root(), c.error);
        }
        EXPECT_EQ(listing(dir.path()), c.files);
    }
    tev_testing::TempDir dir;
    // The header of the empty collection is compared byte for byte, which fixes the key order, the
    // form 0.0 for numbers and the absence of spaces. The version comes from the writer's own
    // function, so the expected text follows it.
    ASSERT_TRUE(write({.mode = tw::SubGeometriesMode{ids}}, dir.path(),
                      collection(GeometryKind::SubdividedGeometry, 9, {}))
                    .has_value());
    EXPECT_EQ(tev_testing::read_file(dir / "inline.json"),
              R"({"position":{"x":0.0,"y":0.0,"z":0.0},"localPosition":{"x":0.0,"y":0.0,"z":0.0},)"
              R"("size":{"x":0.0,"y":0.0,"z":0.0},"subgeometryRefs":{},"tevVersion":")" +
                  tw::version_text() + "\"}");
}

TEST(TevWebEntry, TexturedPointsNameTheirImageAndCoordinates) {
    tev_testing::TempDir dir;
    tev_testing::TempDir images;
    // The image is kept outside the output directory. The listing below therefore also shows that
    // the writer names the image but does not copy it.
    const fs::path image = images / "rock.png";
    { std::ofstream(image) << "png"; }
    tw::TevWebWriter settings;
    settings.texture_path = image.string();
    // The points span 0 to 4 in x and 0 to 2 in y. Each coordinate is divided by its span, so (2,
    // 1) becomes (0.5, 0.5) and the far corner (4, 2) becomes (1, 1).
    auto written = write(settings, dir.path(), points(std::nullopt, {{0, 0, 0}, {4, 2, 0}, {2, 1, 0}}));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"coord.bin", "texcoord.bin", "inline.json"}));
    const auto record = nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"));
    // Just the file name is recorded; the directory of the absolute path is dropped.
    EXPECT_EQ(record["texture"], "rock.png");
    EXPECT_EQ(record["textureCoords"], "texcoord.bin");
    EXPECT_EQ(read({"f32x2", (dir / "texcoord.bin").string()}), nlohmann::json::parse("[[0,0],[1,1],[0.5,0.5]]"));

    // A relative path names the image beside the output.
    tev_testing::TempDir beside;
    { std::ofstream(beside / "cliff.png") << "png"; }
    // The settings are reused with a bare file name, which has to be looked up in the output
    // directory and not in the working directory of the test.
    settings.texture_path = "cliff.png";
    auto relative = write(settings, beside.path(), points(std::nullopt, {{0, 0, 0}, {1, 1, 1}}));
    ASSERT_TRUE(relative.has_value()) << relative.error().full();
    EXPECT_EQ(nlohmann::json::parse(tev_testing::read_file(beside / "inline.json"))["texture"], "cliff.png");

    // A missing image has to be noticed before the first file is created, hence the check that the
    // directory is still empty after the refusal.
    tev_testing::TempDir missing_dir;
    settings.texture_path = (images / "gone.png").string();
    auto missing = write(settings, missing_dir.path(), points(std::nullopt, {{0, 0, 0}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().root(),
              "Image (path: " + (images / "gone.png").string() + ") needs to exist for textured geometry but does not");
    EXPECT_TRUE(fs::is_empty(missing_dir.path()));
}

// A column whose length is not its geometry's is refused before any file,
// for every kind and alignment; the exact length is written.
TEST(TevWebEntry, ColumnsOfAnotherLengthAreRefusedBeforeAnyFile) {
    using tev_geometry::PropertyType;
    // The values are 0 to n - 1 with none missing, so the length is the only thing that can be
    // wrong with a column.
    const auto values = [](std::size_t n) {
        std::vector<std::optional<double>> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = double(i);
        return v;
    };
    const auto vertex = [&](std::size_t n) { return tev_testing::geometry::column<PropertyType::Float64>("a", values(n)); };
    // The same column, marked as one value per element instead of one per point. That changes how
    // many values the geometry needs: 2 instead of 4 for the surface used here.
    const auto primitive = [&](std::size_t n) {
        auto p = vertex(n);
        p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        return p;
    };
    // The column is attached after the geometry has been built, so a wrong length reaches the
    // writer and is not caught on the way.
    const auto point_set = [](tev_geometry::Property p) {
        auto g = points(1, {{0, 0, 0}});
        g.metadata().properties.push_back(std::move(p));
        return g;
    };
    const auto mesh = [](tev_geometry::Property p) {
        auto g = tin(1);
        g.metadata().properties.push_back(std::move(p));
        return g;
    };
    // The grid has 10 × 10 × 10 values, so its column needs 1000.
    const auto voxet = [](tev_geometry::Property p) {
        return BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
            "v", {0, 0, 0}, {{0, 0, 0}, {10, 10, 10}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {std::move(p)}, with_id(3),
            false, std::nullopt, std::nullopt));
    };
    // 3 × 3 × 2 nodes, 2 × 2 × 1 cells.
    const auto sgrid = [](tev_geometry::Property p) {
        // Nodes are listed with i running fastest, then j, then k: 3 × 3 × 2 gives 18 nodes,
        // spaced 10 apart in x and y and 5 in z.
        std::vector<Point> nodes;
        for (int k = 0; k < 2; ++k) {
            for (int j = 0; j < 3; ++j) {
                for (int i = 0; i < 3; ++i) nodes.push_back({10.0 * i, 10.0 * j, 5.0 * k});
            }
        }
        // A structured grid takes its alignment as an argument of its own, so the alignment of the
        // column is translated: per vertex becomes per point, anything else per cell.
        const auto a = p.alignment == tev_geometry::MeshPropertyAlignment::Vertex ? tev_geometry::GridPropertyAlignment::Point
                                                                                  : tev_geometry::GridPropertyAlignment::Cell;
        auto g = tev_geometry::BufferedSGrid::create(tev_geometry::CommonData{"g", {std::move(p)}, {}, with_id(4), false},
                                                     {{0, 0, 0}, {3, 3, 2}}, std::move(nodes), std::nullopt, false, {},
                                                     {}, a);
        EXPECT_TRUE(g.has_value()) << g.error().full();
        return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
    };
    // Geometry and column are held as functions, not values, because every length and every mode
    // needs a fresh geometry to move into the writer.
    struct Case {
        std::string label;
        std::function<BufferedGeometry(tev_geometry::Property)> make;
        std::function<tev_geometry::Property(std::size_t)> column;
        std::size_t needed;
    };
    // The needed lengths follow from the shapes above: 1 point, 4 vertices, 2 triangles, 1000
    // voxet values, 2 × 2 × 1 = 4 cells and 3 × 3 × 2 = 18 nodes.
    const std::vector<Case> cases{
        {"point set", point_set, vertex, 1},
        {"tin vertex", mesh, vertex, 4},
        {"tin primitive", mesh, primitive, 2},
        {"voxet", voxet, primitive, 1000},
        {"structured grid cell", sgrid, primitive, 4},
        {"structured grid point", sgrid, vertex, 18},
    };
    for (const auto& c : cases) {
        // Tries a single value, one too few, a few too many and the exact length. For the voxet
        // these are 1, 999, 1004 and 1000.
        for (const std::size_t n : {std::size_t{1}, c.needed - 1, c.needed + 4, c.needed}) {
            // One less than needed is 0 for the point set; that length is passed over.
            if (n == 0) continue;
            SCOPED_TRACE(c.label + " holding " + std::to_string(n));
            // Plain and as a collection's part.
            for (const bool part : {false, true}) {
                tev_testing::TempDir dir;
                auto geometry = c.make(c.column(n));
                if (part) {
                    std::vector<BufferedGeometry> parts;
                    // A valid surface goes in front of the part under test. If lengths were
                    // checked only as each part is written, the files of this first part would
                    // already exist and the empty listing would fail.
                    parts.push_back(tin(7));
                    parts.push_back(std::move(geometry));
                    tw::TevWebWriter sub;
                    sub.mode = tw::SubGeometriesMode{};
                    auto written = write(sub, dir.path(), collection(GeometryKind::SubdividedGeometry, 8, std::move(parts)));
                    if (n != c.needed) {
                        ASSERT_FALSE(written.has_value());
                        EXPECT_EQ(written.error().message(),
                                  fmt::format("Property a holds {} values, the geometry needs {}", n, c.needed));
                        EXPECT_TRUE(listing(dir.path()).empty());
                    }
                    continue;
                }
                auto written = write({}, dir.path(), std::move(geometry));
                // The exact length must succeed and leave files, which shows that the refusals
                // come from the length and not from the column as such.
                if (n == c.needed) {
                    EXPECT_TRUE(written.has_value()) << written.error().full();
                    EXPECT_FALSE(listing(dir.path()).empty());
                } else {
                    ASSERT_FALSE(written.has_value());
                    EXPECT_EQ(written.error().message(),
                              fmt::format("Property a holds {} values, the geometry needs {}", n, c.needed));
                    EXPECT_TRUE(listing(dir.path()).empty());
                }
            }
        }
    }
}

// Point sets of one collection, one with a column "depth", one without:
// Plain mode writes them as one cloud whose depth file marks the second
// set's point missing, where the merge used to fail.
TEST(TevWebEntry, PartsWithOtherColumnsWriteOneCloud) {
    std::vector<BufferedGeometry> parts;
    parts.push_back(points(1, {{0, 0, 0}, {1, 1, 1}}));
    {
        tev_geometry::Property depth = tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("depth"));
        (void)depth.raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(5.0));
        (void)depth.raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(6.0));
        // Only one set has been added so far, so the last element is the first set. The column
        // must be attached before the second set is pushed.
        parts.back().metadata().properties.push_back(std::move(depth));
    }
    parts.push_back(points(2, {{2, 2, 2}}));
    tev_testing::TempDir dir;
    auto written = write({}, dir.path(), collection(GeometryKind::SubdividedGeometry, 9, std::move(parts)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    const auto header = nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"));
    // These two checks are fatal because the lines after them index a constant JSON object, which
    // is undefined for a key that is absent.
    ASSERT_TRUE(header.contains("propertyMap")) << header.dump();
    ASSERT_TRUE(header["propertyMap"].contains("depth")) << header.dump();
    const auto& depth = header["propertyMap"]["depth"];
    // Three points, one value each, the third missing; both files open.
    EXPECT_EQ(depth["count"], 3);
    // Only the point of the second set has no depth; the values 5 and 6 of the first set count as
    // present.
    EXPECT_EQ(depth["no_data_count"], 1);
    for (const char* key : {"property_value_data", "property_no_data_flags"}) {
        std::ifstream in(dir.path() / depth[key].get<std::string>(), std::ios::binary);
        EXPECT_TRUE(in.good()) << key;
    }
    // Three values of four bytes make 12 bytes: the missing value keeps its place in the file, and
    // the 64-bit column is stored in 32 bits per value.
    EXPECT_EQ(tev_testing::read_file(dir.path() / depth["property_value_data"].get<std::string>()).size(), 3U * 4U);
}

// Plain mode writes a collection of several kinds whole: "inline.json"
// lists one record per group by its name made safe for a path, which is
// also the part token of its files (a name met before takes a suffix); the
// grid groups' records name the files they wrote, and every file the
// collection file names exists.
TEST(TevWebEntry, PlainCollectionsOfSeveralKindsWriteEveryGroup) {
    // Six parts give five records: the two surfaces share the name "t" and become one group, while
    // each of the three voxets stays a group of its own.
    std::vector<BufferedGeometry> parts;
    parts.push_back(tin(1));
    parts.push_back(points(2, {{0, 0, 0}, {1, 1, 1}}));
    parts.push_back(tin(3, 5.0));
    parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "v", {0, 0, 0}, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, with_id(4), false, std::nullopt,
        std::nullopt)));
    // Two more grids: one of the same name elsewhere, one whose name is no
    // file name.
    parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "v", {10, 0, 0}, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, with_id(5), false, std::nullopt,
        std::nullopt)));
    parts.push_back(BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "../up/é", {20, 0, 0}, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, with_id(6), false,
        std::nullopt, std::nullopt)));
    tev_testing::TempDir dir;
    auto written = write({}, dir.path(), collection(GeometryKind::SubdividedGeometry, 9, std::move(parts)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    const auto header = nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"));
    ASSERT_TRUE(header.contains("subgeometryRefs")) << header.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : header["subgeometryRefs"].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The third voxet is called "../up/é": both slashes and the accented letter each become one
    // underscore while the dots stay, giving ".._up__". The second voxet named "v" becomes "v_2".
    EXPECT_EQ(keys, (std::vector<std::string>{".._up__", "p", "t", "v", "v_2"}));
    EXPECT_EQ(header["subgeometryRefs"]["t"]["type"], "SubGeometryPop");
    EXPECT_EQ(header["subgeometryRefs"]["p"]["type"], "ContinuousBinaryRecord");
    for (const char* key : {"v_2", ".._up__"}) {
        EXPECT_EQ(header["subgeometryRefs"][key]["type"], "GridData") << key;
        // File names must not contain a slash, even for the grid whose own name has two, so that
        // its files cannot land outside the output directory.
        for (const auto& file : header["subgeometryRefs"][key]["files"]) {
            EXPECT_EQ(file.get<std::string>().find('/'), std::string::npos) << file;
        }
    }
    const auto& grid = header["subgeometryRefs"]["v"];
    EXPECT_EQ(grid["type"], "GridData");
    EXPECT_EQ(grid["kind"], "Voxet");
    ASSERT_FALSE(grid["files"].empty());
    // Every text of the collection file that names a file of the output
    // opens: the grid's files, the meshes' and the points' buffers.
    const auto names = listing(dir.path());
    std::vector<std::string> named;
    // Walks the JSON tree with an explicit stack of pointers. They stay valid because the header
    // is constant and outlives the loop.
    std::vector<const nlohmann::json*> pending{&header["subgeometryRefs"]};
    while (!pending.empty()) {
        const auto* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            const auto text = node->get<std::string>();
            // The whole text has to look like a file name, so values such as "GridData" are passed
            // over. The keys of objects are not visited, only their values.
            if (std::regex_match(text, std::regex(R"([A-Za-z0-9_.-]+\.(bin|json|png))"))) named.push_back(text);
        }
        if (node->is_structured()) {
            for (const auto& child : *node) pending.push_back(&child);
        }
    }
    // Guards the loop below against passing because the walk found nothing: at least the files of
    // the first grid have to be among the names.
    EXPECT_GE(named.size(), grid["files"].size());
    for (const auto& name : named) {
        std::ifstream in(dir.path() / name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name << " is named in inline.json but cannot be opened";
    }
    for (const auto& file : grid["files"]) EXPECT_TRUE(names.contains(file.get<std::string>())) << file;
    // The token is searched anywhere in the name, not just at the start, because level files put
    // "pop_" in front of it.
    const auto has_token = [&](const std::string& token) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(token) != std::string::npos; });
    };
    EXPECT_TRUE(has_token("_t")) << "the TINs' files";
    EXPECT_TRUE(has_token("v_")) << "the grid's files";
    EXPECT_TRUE(has_token("v_2_")) << "the second grid's files";
    EXPECT_TRUE(has_token("p_")) << "the points' files";
}

} // namespace tev_web_test
