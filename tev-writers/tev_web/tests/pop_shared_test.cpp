// Progressive meshes: the level rule, the tiles and their files read back
// by the independent reader, which dequantises every triangle so that the
// input's triangles can be found in the tiles.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/pop_shared.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"

namespace pop_shared_test {

namespace tw = tev_writers::tev_web;
namespace fs = std::filesystem;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_geometry::TinMesh;
using tev_geometry::Triangle;
using tev_writers::file_writer::FileWriter;

// The attributes default to none, so a test names them only when it needs a tiling limit. The mesh
// starts without properties; the texture test appends its columns to the metadata afterwards.
TinMesh mesh(std::vector<Point> points, std::vector<Triangle> triangles, tev_geometry::AttributeList attributes = {}) {
    return TinMesh::from_parts(tev_geometry::CommonData{"m", {}, {}, std::move(attributes), false}, std::move(points),
                               std::move(triangles));
}

// A strip of n quads (2n triangles) along x, with some height.
TinMesh strip(std::size_t n) {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
    // The bound is inclusive because n quads need n + 1 pairs of points. Pair i holds vertex 2i at
    // y = 0 and vertex 2i + 1 at y = 1, so strip(6) has 14 points.
    for (std::size_t i = 0; i <= n; ++i) {
        points.push_back({static_cast<double>(i), 0.0, 0.1 * static_cast<double>(i)});
        points.push_back({static_cast<double>(i), 1.0, 0.2 * static_cast<double>(i)});
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        // Quad i is cut along the diagonal from 2i + 1 to 2i + 2. Both halves wind
        // counter-clockwise seen from above, for example 0, 2, 1 and 1, 2, 3 for the first quad.
        triangles.push_back({{2 * i, 2 * i + 2, 2 * i + 1}});
        triangles.push_back({{2 * i + 1, 2 * i + 2, 2 * i + 3}});
    }
    return mesh(std::move(points), std::move(triangles));
}

// Runs the Python reader on the index file in `dir`. Its output is parsed only when it exits with
// success; otherwise the test is marked failed with the reader's error text and a null document is
// returned.
nlohmann::json read_back(const fs::path& dir, const std::string& index) {
    const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "pop", dir.string(), index});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

// Every input triangle is in some tile, each corner within its tile's
// quantisation step.
void expect_every_triangle(const TinMesh& m, const nlohmann::json& read) {
    const auto points = m.points.span();
    for (const auto& t : m.primitives.span()) {
        bool found = false;
        for (const auto& tile : read["tiles"]) {
            for (const auto& got : tile["triangles"]) {
                bool same = true;
                for (int c = 0; c < 3 && same; ++c) {
                    const Point& p = points[t.vertices[c]];
                    const double want[3] = {p.x, p.y, p.z};
                    for (int a = 0; a < 3; ++a) {
                        // A tile's size on an axis is split into 65535 steps, and 1e-9 is added
                        // for rounding in the arithmetic. For a strip six long the x step is about
                        // 0.00009, far below the spacing of 1 between vertices, so a wrong vertex
                        // cannot pass for the right one.
                        const double step = tile["size"][a].get<double>() / 65535.0 + 1e-9;
                        same = same && std::abs(got[c][a].get<double>() - want[a]) <= step;
                    }
                }
                found = found || same;
            }
        }
        EXPECT_TRUE(found) << "triangle " << t.vertices[0] << " " << t.vertices[1] << " " << t.vertices[2];
    }
}

// Level L looks at the top L + 1 bits of each 16-bit coordinate, and the triangle belongs to the
// first level at which no two corners look alike.
TEST(TevWebPop, LevelIsTheFirstAtWhichTheCornersPairwiseDiffer) {
    using Q = std::array<std::uint16_t, 3>;
    struct Case {
        std::array<Q, 3> corners;
        int level;
    };
    // For 2 the highest set bit is bit 1, which shows once 15 bits are kept, hence level 14. For
    // 16384, which is 2^14, the top bit is clear and the next one set, hence level 1. Corners that
    // coincide never come apart, so such a triangle ends in the last level, 15.
    const Case cases[] = {
        {{Q{0, 0, 0}, Q{65535, 0, 0}, Q{0, 65535, 0}}, 0},   // three octants
        {{Q{0, 0, 0}, Q{2, 0, 0}, Q{0, 2, 0}}, 14},          // apart from the second-finest bit
        {{Q{0, 0, 0}, Q{1, 0, 0}, Q{0, 1, 0}}, 15},          // apart in the finest bit only
        {{Q{7, 7, 7}, Q{7, 7, 7}, Q{60000, 3, 3}}, 15},      // two corners coincide
        {{Q{0, 0, 0}, Q{16384, 0, 0}, Q{0, 0, 16384}}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::pop_triangle_level(c.corners), c.level) << c.level;
}

TEST(TevWebPop, OneTileReadsBackWithSixteenLevelFilesAndItsIndex) {
    const TinMesh m = strip(6);
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    tw::PopWrite how;
    // The name goes between the fixed stem and the rest of each file name: `inline` becomes
    // `inline_3.json`, and tile 0 at level 5 becomes `pop_3_0_5.bin`.
    how.name = "_3";
    how.srs_code = "EPSG:25832";
    ASSERT_TRUE(tw::write_pop_geometry(files, m, how).has_value());
    // Closing comes before the directory is listed and read, so that the files are complete by
    // then.
    ASSERT_TRUE(files.close_files().has_value());
    std::set<std::string> want{"inline_3.json"};
    // Sixteen files are expected whether or not a level received triangles; a level without any
    // still has its file, of length zero.
    for (int level = 0; level < 16; ++level) want.insert("pop_3_0_" + std::to_string(level) + ".bin");
    std::set<std::string> got;
    for (const auto& e : fs::directory_iterator(dir.path())) got.insert(e.path().filename().string());
    // Comparing whole sets also catches a file too many, such as an attribute file that was not
    // asked for.
    EXPECT_EQ(got, want);
    const auto read = read_back(dir.path(), "inline_3.json");
    ASSERT_EQ(read["records"].size(), 1U);
    const auto& record = read["records"][0];
    EXPECT_EQ(record["srsCode"], "EPSG:25832");
    // Six quads give twelve triangles of three indices each, hence 36. The 14 vertices below are
    // the seven pairs of the strip, although inner vertices are shared by several triangles.
    EXPECT_EQ(record["totalIndexCount"], 36);
    EXPECT_EQ(record["totalVertexCount"], 14) << "each vertex once per tile";
    EXPECT_EQ(record["minBoundingBox"], nlohmann::json::parse(R"({"x":0.0,"y":0.0,"z":0.0})"));
    EXPECT_FALSE(record.contains("attrJson"));
    EXPECT_FALSE(record.contains("texture"));
    expect_every_triangle(m, read);
}

TEST(TevWebPop, TilesCoverEveryTriangleAndALeafWithoutTrianglesWritesNothing) {
    // One vertex per leaf; vertex 4 belongs to no triangle.
    TinMesh m = mesh({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {4, 4, 1}, {9, 9, 9}}, {{{0, 1, 2}}, {{1, 3, 2}}},
                     {{Key(Key::Kind::WebPopTilingLimit), std::int64_t{1}}});
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    std::vector<tw::PopGeometry> records;
    tw::PopWrite how;
    // With a collector the records of the tiles can be inspected in memory. The test later writes
    // them into an index file itself, to feed the reader.
    how.collector = &records;
    how.attribute_file = true;
    ASSERT_TRUE(tw::write_pop_geometry(files, m, how).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    // A triangle is written to each tile that holds one of its corners. The two triangles touch
    // vertices 0 to 3, so four tiles carry geometry and triangles appear more than once; vertex 4
    // gives its leaf nothing to write.
    EXPECT_EQ(records.size(), 4U) << "five leaves, one of them without triangles";
    std::set<std::string> tiles;
    std::size_t attribute_files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("attrs", 0) == 0) ++attribute_files;
        // Without a name the files are called pop_<tile>_<level>.bin, so the text between the two
        // underscores is the tile: `pop_2_11.bin` gives `2`. With a name such as `_3` this cut
        // would return the name's part instead.
        if (name.rfind("pop_", 0) == 0) tiles.insert(name.substr(4, name.find('_', 4) - 4));
    }
    EXPECT_EQ(tiles.size(), 4U);
    EXPECT_EQ(attribute_files, 1U) << "written once per mesh";
    for (const auto& r : records) EXPECT_EQ(r.attr_json, std::optional<std::string>("attrs.json"));
    // The reader takes the records as an index file of its own.
    {
        // The same FileWriter is used again after close_files, so it has to be closed a second
        // time before the reader opens records.json.
        auto index = files.file_for_single_extension("records", "json");
        ASSERT_TRUE(index.has_value());
        tev_helper::JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                                        [&](std::string_view text) { return index->stream->write(text); });
        json.begin_array();
        for (const auto& r : records) r.serialize(json);
        json.end_array();
        ASSERT_TRUE(json.finish().has_value());
        ASSERT_TRUE(files.close_files().has_value());
    }
    const auto read = read_back(dir.path(), "records.json");
    expect_every_triangle(m, read);
}

TEST(TevWebPop, NormalBytesAreTheLenientVertexNormals) {
    // Two faces meeting at the edge 1–2; a degenerate triangle on 0, 1, 4
    // (collinear); twins wound both ways on 5, 6, 7, whose sums vanish.
    const TinMesh m = mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {2, 0, 0}, {5, 5, 0}, {6, 5, 0}, {5, 6, 0}},
                           {{{0, 1, 2}}, {{1, 3, 2}}, {{0, 1, 4}}, {{5, 6, 7}}, {{5, 7, 6}}});
    // The expected values come from the shared helper rather than from numbers written here, so
    // the test ties the files to that helper, including its result for vertices whose face normals
    // add up to nothing.
    const auto normals = tev_writers::writer_helper::vertex_normals(m, false);
    ASSERT_TRUE(normals.has_value());
    const auto byte = [](double n) {
        // Maps a component from -1..1 to 0..255, rounding down: -1 gives 0, 0 gives 127 (from
        // 127.5) and 1 gives 255. The clamp holds values that rounding pushed slightly outside the
        // range.
        return static_cast<int>(std::clamp(std::floor((n * 0.5 + 0.5) * 255.0), 0.0, 255.0));
    };
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    std::vector<tw::PopGeometry> records;
    tw::PopWrite how;
    how.collector = &records;
    ASSERT_TRUE(tw::write_pop_geometry(files, m, how).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    // No tiling limit is set and the eight vertices stay in one tile, so the loop below sees the
    // whole mesh through a single record.
    ASSERT_EQ(records.size(), 1U);
    const auto& tile = records[0];
    const auto points = m.points.span();
    std::set<std::size_t> seen;
    for (const auto& level : tile.levels) {
        const std::string raw = tev_testing::read_file(dir / level.src);
        const std::size_t ni = level.index_count;
        const std::size_t nv = level.vertex_count;
        // A level file holds 4 bytes per index, then blocks that each cover all its vertices: 12
        // bytes per vertex, 8 for texture coordinates, 6 for the quantised position and 3 for the
        // normal, 29 together.
        ASSERT_EQ(raw.size(), 4 * ni + 29 * nv);
        for (std::size_t k = 0; k < nv; ++k) {
            std::array<std::uint16_t, 3> q{};
            // The quantised positions start after the indices and the 12 and 8 byte blocks, hence
            // 20 * nv. The bytes are copied out rather than read through a cast, because nothing
            // aligns them for 16-bit access.
            std::memcpy(q.data(), raw.data() + 4 * ni + 20 * nv + 6 * k, 6);
            const Point at{tile.position.x + q[0] / 65535.0 * tile.size.x, tile.position.y + q[1] / 65535.0 * tile.size.y,
                           tile.position.z + q[2] / 65535.0 * tile.size.z};
            // The file has its own vertex order, so the input vertex is found again by position.
            // The tolerance of 1e-3 lies well above the quantisation step of about 0.0001 and well
            // below the distance of 1 between the closest points.
            std::size_t v = 0;
            while (v < points.size() && std::hypot(points[v].x - at.x, points[v].y - at.y, points[v].z - at.z) > 1e-3) ++v;
            // When nothing matches, v equals the number of points, and going on would index the
            // normals past their end.
            ASSERT_LT(v, points.size());
            seen.insert(v);
            const auto* n = reinterpret_cast<const unsigned char*>(raw.data() + 4 * ni + 26 * nv + 3 * k);
            for (int a = 0; a < 3; ++a) EXPECT_EQ(n[a], byte(normals->normals[v][a])) << "vertex " << v << " axis " << a;
        }
    }
    // Without this count a vertex absent from the files would go unnoticed. Vertex 4 occurs only
    // in the collinear triangle, so the count also requires that degenerate triangle to be
    // written.
    EXPECT_EQ(seen.size(), points.size());
}

TEST(TevWebPop, FlatAxisHasSizeOneAndQuantisesToZero) {
    const TinMesh m = mesh({{0, 0, 5}, {2, 0, 5}, {0, 2, 5}}, {{{0, 1, 2}}});
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::write_pop_geometry(files, m, {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    const auto read = read_back(dir.path(), "inline.json");
    const auto& record = read["records"][0];
    // The box has no height, but its z size is given as 1 and not 0, which keeps dividing by the
    // size defined; the local z of 0.5 is half of that.
    EXPECT_EQ(record["size"], nlohmann::json::parse(R"({"x":2.0,"y":2.0,"z":1.0})"));
    EXPECT_EQ(record["localPosition"]["z"], 0.5);
    EXPECT_EQ(record["srsCode"], nullptr);
    // One level file holds the triangle: its positions' z are 0.
    for (int level = 0; level < 16; ++level) {
        const std::string bytes = tev_testing::read_file(dir / ("pop_0_" + std::to_string(level) + ".bin"));
        // The loop does not assume which level holds the triangle; it passes over the empty files.
        // If no file held it, the search at the end of the test would fail.
        if (bytes.empty()) continue;
        ASSERT_EQ(bytes.size(), 3U * 4 + 3U * 29);
        for (int v = 0; v < 3; ++v) {
            // Skips 12 bytes of indices, 36 and 24 bytes of vertex blocks, v positions of 6 bytes,
            // and the x and y of this one. For vertex 1 that is 72 + 6 + 4 = 82. Both bytes must
            // be zero, so byte order does not matter.
            const std::size_t z_at = 12 + 3 * 12 + 3 * 8 + v * 6 + 4;
            EXPECT_EQ(bytes[z_at], 0);
            EXPECT_EQ(bytes[z_at + 1], 0);
        }
    }
    expect_every_triangle(m, read);
}

// Zero, a negative number, a text holding digits and a boolean are each refused, with the type and
// value found in the message. No conversion is tried: the text "9" is not taken as 9.
TEST(TevWebPop, TilingLimitAttributeMustBeAPositiveInteger) {
    struct Case {
        tev_geometry::ObjectAttributeValue value;
        std::string message;
    };
    const Case cases[] = {
        {std::int64_t{0}, "Expected positive integer for web pop tiling limit, found: Integer(0)"},
        {std::int64_t{-3}, "Expected positive integer for web pop tiling limit, found: Integer(-3)"},
        {std::string("9"), "Expected positive integer for web pop tiling limit, found: String(\"9\")"},
        {true, "Expected positive integer for web pop tiling limit, found: Bool(true)"},
    };
    for (const auto& c : cases) {
        const TinMesh m = mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                               {{Key(Key::Kind::WebPopTilingLimit), c.value}});
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto r = tw::write_pop_geometry(files, m, {});
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().full(), c.message);
        // The limit is checked before any file is created, so a refused mesh leaves no partial
        // output behind.
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.message;
    }
}

TEST(TevWebPop, ColourFilesArePaddedPerTileAndHoldEveryLevelsNewVertices) {
    // Four separate triangles of three vertices, one vertex per leaf: twelve
    // tiles.
    std::vector<Point> points;
    std::vector<Triangle> triangles;
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (std::uint64_t k = 0; k < 4; ++k) {
        // Triangles start ten units apart and share no vertex, so four of them give twelve
        // separate vertices and, at one vertex per leaf, twelve tiles.
        const double x = 10.0 * static_cast<double>(k);
        points.insert(points.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
        triangles.push_back({{3 * k, 3 * k + 1, 3 * k + 2}});
    }
    // The red values run from 0 to 220 in steps of 20, which fits a byte and gives each vertex a
    // colour of its own to be recognised by.
    for (std::uint8_t i = 0; i < 12; ++i) colours.push_back({static_cast<std::uint8_t>(20 * i), 255, 0});
    const TinMesh m = mesh(points, triangles, {{Key(Key::Kind::WebPopTilingLimit), std::int64_t{1}}});
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    const tw::PopColours with{colours, 17};
    tw::PopWrite how;
    how.name = "_3";
    // A pointer is stored, so `with` has to stay alive until the write is done.
    how.colours = &with;
    ASSERT_TRUE(tw::write_pop_geometry(files, m, how).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    std::set<std::string> got;
    for (const auto& e : fs::directory_iterator(dir.path())) got.insert(e.path().filename().string());
    ASSERT_EQ(got.size(), 12U) << "colour files only";
    // Twelve tiles need two digits, so tile 3 becomes `03`. The `_3` after `colormap` is the name
    // from the settings, and 17 is the number passed with the colours.
    ASSERT_TRUE(got.contains("03_colormap_3_17.bin"));
    // Each tile holds one triangle: its three vertices' colours.
    const std::string bytes = tev_testing::read_file(dir / "03_colormap_3_17.bin");
    // Three vertices with three 4-byte floats each. A byte colour is divided by 255, so green 255
    // reads back as exactly 1.
    ASSERT_EQ(bytes.size(), 3U * 12);
    std::set<int> reds;
    for (int v = 0; v < 3; ++v) {
        std::array<float, 3> rgb{};
        std::memcpy(rgb.data(), bytes.data() + 12 * v, 12);
        EXPECT_EQ(rgb[1], 1.0F);
        reds.insert(static_cast<int>(std::lround(rgb[0] * 255.0F)));
    }
    // Three different reds show that the file holds three different vertices and not one colour
    // repeated.
    EXPECT_EQ(reds.size(), 3U);
}

TEST(TevWebPop, TextureCoordinatesComeFromColumnsOnlyWithATexture) {
    // Vertex 1 has no tex_u value: it falls back to the planar coordinate.
    TinMesh m = mesh({{0, 0, 0}, {4, 0, 0}, {0, 2, 0}}, {{{0, 1, 2}}});
    auto column = [](const char* name, std::vector<std::optional<double>> values) {
        auto raw = tev_geometry::RawProperty::new_f64(name);
        for (const auto& v : values) {
            EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(v)));
        }
        return tev_geometry::Property::vertex(std::move(raw));
    };
    m.metadata.properties.push_back(column("tex_u", {0.25, std::nullopt, 0.75}));
    m.metadata.properties.push_back(column("tex_v", {0.5, 0.5, 0.5}));
    struct Case {
        std::optional<std::string> texture;
        std::set<std::pair<float, float>> uv;
    };
    // The planar coordinate is the position within the box: vertex 1 at x = 4 of 4 and y = 0 of 2
    // gives (1, 0). Without a texture the columns are ignored. With one, each coordinate falls
    // back by itself, so vertex 1 takes u = 1 from the plane and still v = 0.5 from its column.
    const Case cases[] = {
        {std::nullopt, {{0.0F, 0.0F}, {1.0F, 0.0F}, {0.0F, 1.0F}}},
        {"/images/rock.png", {{0.25F, 0.5F}, {1.0F, 0.5F}, {0.75F, 0.5F}}},
    };
    for (const auto& c : cases) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        tw::PopWrite how;
        how.texture_path = c.texture;
        ASSERT_TRUE(tw::write_pop_geometry(files, m, how).has_value());
        ASSERT_TRUE(files.close_files().has_value());
        const auto read = read_back(dir.path(), "inline.json");
        if (c.texture) {
            // The record keeps just the file name of the texture path, without its directories.
            EXPECT_EQ(read["records"][0]["texture"], "rock.png");
        }
        std::set<std::pair<float, float>> uv;
        for (int level = 0; level < 16; ++level) {
            const std::string bytes = tev_testing::read_file(dir / ("pop_0_" + std::to_string(level) + ".bin"));
            if (bytes.empty()) continue;
            for (int v = 0; v < 3; ++v) {
                std::array<float, 2> pair{};
                // The coordinates follow 12 bytes of indices (one triangle) and 36 bytes of the
                // first vertex block (three vertices of 12).
                std::memcpy(pair.data(), bytes.data() + 12 + 36 + 8 * v, 8);
                uv.insert({pair[0], pair[1]});
            }
        }
        EXPECT_EQ(uv, c.uv);
    }
}

} // namespace pop_shared_test
