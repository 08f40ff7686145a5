/*
 * Tests the writing of 3D Tiles tilesets, from level decisions, frames, JSON and small preparation
 * steps up to whole writes read back from disk. In a whole write a geometry goes with a
 * `FileWriter` and a `Tiles3dWriter` through `write_glb_tiles`, and `finalise` then writes the
 * tileset JSON. The `Tiles3dWriter` gathers tiles until it is finalised. The `FileWriter` is moved
 * into a write and has to be taken back from its result before the next one. What lands in the
 * folder is judged by JSON checks here and by outside programs (a Node loader, the Khronos
 * validator, Python scripts), which the tests know only by the text they print.
 */
#include <tev_writers/gltf/tiles3d/tiles3d.hpp>
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/filtered/filtered.hpp>
#include <tev_writers/gltf/tiles3d/preparation.hpp>
#include <tev_writers/gltf/tiles3d/slices.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tev_geometry/color.hpp>
#include <tev_geometry/transformator.hpp>

#include "../tinygltf_peer.hpp"
#include "support/grids.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tiles3d_test {
namespace {

namespace g = tev_testing::geometry;
namespace t3 = tev_writers::gltf::tiles3d;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_testing::run;
using tev_writers::file_writer::FileWriter;

// The SRS of nearly all inputs here. The code 25832 is repeated as a literal in the calls of the
// positions script, so a change of SRS has to be made there too, or the script would transform the
// inputs from the wrong system.
tev_geometry::transformator::srs::SrsDescription utm32() {
    return {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
}

// A height field of nx × ny vertices, `step` metres apart, near Cologne.
BufferedGeometry height_field(const std::string& name, std::size_t nx, std::size_t ny, double step = 10.0) {
    std::vector<Point> points;
    points.reserve(nx * ny);
    // Vertices are laid down row by row with x running fastest, so vertex (i, j) has the index j *
    // nx + i. The triangle loop below counts on this order.
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = static_cast<double>(i), y = static_cast<double>(j);
            // The surface waves between 30 and 70 m. On a flat field a simplified copy could match
            // the original, and the tests that want a geometric error above zero would have
            // nothing to measure.
            points.push_back({356000.0 + step * x, 5645000.0 + step * y, 50.0 + 20.0 * std::sin(x / 7.0) * std::cos(y / 11.0)});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    // Both counts have to be at least 1: they are unsigned, and 0 - 1 would wrap to a huge number.
    // The loops compare `i + 1 < nx` instead of `i < nx - 1` for the same reason. A single row or
    // column gives no triangles.
    triangles.reserve(2 * (nx - 1) * (ny - 1));
    for (std::uint64_t j = 0; j + 1 < ny; ++j) {
        for (std::uint64_t i = 0; i + 1 < nx; ++i) {
            // The cell's corners are a and b in this row, c and d in the next, cut along the
            // diagonal a–d. With nx = 200 the first cell has a = 0, b = 1, c = 200, d = 201 and
            // gives (0, 1, 201) and (0, 201, 200), both counter-clockwise seen from above.
            const std::uint64_t a = j * nx + i, b = a + 1, c = a + nx, d = c + 1;
            triangles.push_back({{a, b, d}});
            triangles.push_back({{a, d, c}});
        }
    }
    return g::tin(name, std::move(points), std::move(triangles));
}

// Lays n points one metre apart on a square lattice at height 10, filling it row by row. For n =
// 100000 the side is 317, giving 315 full rows and a last one of 145 points. For n = 0 the side is
// 0 too, but the loop does not run, so nothing is divided by it.
BufferedGeometry point_cloud(const std::string& name, std::size_t n) {
    std::vector<Point> points;
    points.reserve(n);
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (std::size_t k = 0; k < n; ++k)
        points.push_back({356000.0 + static_cast<double>(k % side), 5645000.0 + static_cast<double>(k / side), 10.0});
    return g::point_set(name, std::move(points));
}

// Writes the geometries through one writer and finalises it.
tev_helper::Result<FileWriter> write_tileset(const std::filesystem::path& dir, std::vector<BufferedGeometry> geometries,
                                             std::optional<std::string> base_uri = std::nullopt,
                                             std::optional<double> exaggeration = std::nullopt) {
    // The writes share this one writer, so the geometries end up as children of one tileset.
    // `finalise` takes its contents by move, so nothing may be written through it afterwards.
    auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::move(base_uri));
    writer->geometric_error_exaggeration = exaggeration;
    FileWriter files(dir);
    for (auto& geometry : geometries) {
        // The file writer travels through the write and comes back in the result. Without the
        // assignment below, the next round would start from a moved-from object. The first failure
        // ends the loop before `finalise`, so no tileset is finalised for a half-written list.
        auto written = run(t3::write_glb_tiles(writer, std::move(files), std::move(geometry)));
        if (!written) return tev_helper::fail(std::move(written).error());
        files = std::move(*written);
    }
    // `files` is passed as an lvalue here and stays with this function, so it can be handed to the
    // caller, who may write a further tileset through it.
    if (auto r = t3::finalise(std::move(*writer), files); !r) return tev_helper::fail(std::move(r).error());
    return files;
}

// Runs a shell command and returns what it writes to standard output. The exit status is dropped
// and a failed start gives an empty string, so callers judge by the text alone: empty text is
// neither JSON nor a verdict starting with "ok ". Callers add `2>&1` so that a script's error
// message shows up in the failing assertion.
std::string command_output(const std::string& command) {
    // `pclose` as the deleter waits for the child on every way out. A unique_ptr does not call its
    // deleter for a null pointer, so a failed `popen` needs no extra care.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string text;
    if (!pipe) return text;
    // A longer output line arrives in several blocks, as `fgets` stops at 4095 characters;
    // appending them puts the line together again.
    std::array<char, 4096> block{};
    while (std::fgets(block.data(), block.size(), pipe.get()) != nullptr) text += block.data();
    return text;
}

// Quotes a path for the shell, which would otherwise split names at blanks and act on characters
// such as `#` or `$`. A single quote inside is written by closing the quotes, escaping it and
// opening them again: it's becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The loader's view of a tileset: tile and content counts and URIs.
nlohmann::json load_with_peer(const std::filesystem::path& tileset, const std::filesystem::path& positions = {}) {
    // With a positions path the script gets one more argument, and the file of that name is read
    // by the caller afterwards. The call must therefore come before anything that uses the
    // positions.
    std::string command = "node " + quoted(TILESET_LOADER_SCRIPT) + " " + quoted(tileset);
    if (!positions.empty()) command += " " + quoted(positions);
    const std::string out = command_output(command + " 2>&1");
    // The last argument turns exceptions off: text that is not JSON, such as a Node stack trace,
    // gives a discarded value, and the check below prints the text itself instead of a bare parse
    // error.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
}

// Every GLB of the folder through the Khronos validator: no error.
void expect_valid_contents(const std::filesystem::path& dir) {
    // All GLBs go to one validator process, which is expected to print one line per file. Only
    // this folder is searched, not folders below it, and files of other types are passed over, so
    // text files written by a test do no harm.
    std::string command = "node " + quoted(GLTF_VALIDATOR_SCRIPT);
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".glb") continue;
        command += " " + quoted(e.path());
        ++n;
    }
    // Without a GLB the loop below would have nothing to object to and the check would pass for an
    // empty folder. A failing ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GT(n, 0U);
    const std::string out = command_output(command + " 2>&1");
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // A last line without a newline gives `npos`: `substr` then takes the rest of the text,
        // and the start is set to the end of the text to stop the loop.
        start = end == std::string::npos ? out.size() : end + 1;
        if (line.empty()) continue;
        ++lines;
        // The error count is expected right behind the file name. In "a.glb 0 1" the match is at 1
        // and the five characters of ".glb " lead to 6, where "0 " has to stand. The blank belongs
        // to the comparison, and a count such as 12 fails on its first digit. Stray output without
        // a file name, such as an error message, stops at the assertion.
        const auto glb = line.find(".glb ");
        ASSERT_NE(glb, std::string::npos) << line;
        EXPECT_EQ(line.substr(glb + 5, 2), "0 ") << line;
    }
    // One line for every file passed in: a GLB the validator left out in silence would show as a
    // missing line.
    EXPECT_EQ(lines, n) << out;
}

// Malformed text makes `parse` throw, which gtest reports as a failure of the calling test.
nlohmann::json read_json(const std::filesystem::path& p) {
    return nlohmann::json::parse(tev_testing::read_file(p));
}

// Maps file name to content, so comparing two of these maps checks the set of names and the bytes
// at once. The map is sorted by name, which makes the result independent of the order in which the
// directory lists its entries.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = tev_testing::read_file(e.path());
    return out;
}

// ---------------------------------------------------------------- levels

TEST(Tiles3dLevels, SettingsAndDecisions) {
    // Stands in for the step to earth-centred coordinates that `decide` asks for. The decisions
    // checked here are about counts, so no real SRS is needed.
    auto identity = std::make_shared<tev_geometry::CustomTransform>(Point{}, tev_geometry::Vec3{}, tev_geometry::Vec3{1, 1, 1},
                                                                    tev_geometry::Axis::X, tev_geometry::Axis::Y,
                                                                    tev_geometry::Axis::Z);
    // `decide` is told the vertex count apart from the geometry, so four points can pose as a
    // million, and no large geometry has to be split.
    const auto probe = point_cloud("probe", 4);
    struct Case {
        const char* what;
        std::size_t vertices;
        std::optional<std::uint8_t> max_lod;
        std::uint8_t levels;
        double factor;
        std::vector<std::uint64_t> targets; // per level from 0; 0 = leaf
    };
    // In the second row the targets are 80000 / 2, / 4, / 8 and / 16, with a leaf at level 4, the
    // last one. In the third the factor is 50^(1/4) = 2.659, as 1000000 is 50 times the threshold
    // of 20000: four such steps lead down to it, the first to 1000000 / 2.659 = 376060. With a
    // `max_lod` of 0 even a million vertices stay one leaf.
    const std::vector<Case> cases = {
        {"at the threshold", 20000, std::nullopt, 0, 2.0, {0}},
        {"80000 vertices", 80000, std::nullopt, 4, 2.0, {40000, 20000, 10000, 5000, 0}},
        {"a million vertices", 1000000, std::nullopt, 4, std::pow(50.0, 0.25), {376060}},
        {"max_lod 0", 1000000, 0, 0, 2.0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the vertex count matters for the settings.
        std::vector<Point> points(c.vertices);
        const auto mesh = g::tin("m", std::move(points), {});
        const auto s = t3::lod::LodSettings::make(mesh, std::nullopt, c.max_lod, std::nullopt, false, true);
        EXPECT_FALSE(s.flat);
        EXPECT_EQ(s.levels, c.levels);
        EXPECT_NEAR(s.factor, c.factor, 1e-12);
        // The count passed in stays that of the root at every level, yet the expected targets
        // shrink, so the level has to come into the target. A row checks as many levels as it
        // lists targets, which for the million vertices is the root alone.
        for (std::size_t level = 0; level < c.targets.size(); ++level) {
            // A point set takes the split without simplification.
            auto d = t3::lod::decide(s, probe, c.vertices, static_cast<std::uint8_t>(level), std::nullopt, *identity);
            // The streamed message is evaluated only when the assertion fails, so `error()` is
            // never asked of a result that holds a value. The same pattern is used throughout.
            ASSERT_TRUE(d) << d.error().full();
            if (c.targets[level] == 0) {
                EXPECT_TRUE(std::holds_alternative<t3::lod::Leaf>(*d)) << level;
            } else {
                ASSERT_TRUE(std::holds_alternative<t3::lod::Split>(*d)) << level;
                // The target is a whole number taken from a quotient that need not be one, such as
                // 376060.3, so the check leaves room for rounding either way.
                EXPECT_NEAR(static_cast<double>(std::get<t3::lod::Split>(*d).child_target),
                            static_cast<double>(c.targets[level]), 1.0)
                    << level;
            }
        }
    }
    // A point set is flat: split at the root without content, leaves below.
    const auto cloud = point_cloud("cloud", 100000);
    // 100000 points are five times the threshold. A TIN of that size would get several levels; the
    // point set gets the `flat` flag instead and one split.
    const auto flat = t3::lod::LodSettings::make(cloud, std::nullopt, std::nullopt, std::nullopt, false, true);
    EXPECT_TRUE(flat.flat);
    auto root = t3::lod::decide(flat, cloud, 100000, 0, std::nullopt, *identity);
    ASSERT_TRUE(root);
    ASSERT_TRUE(std::holds_alternative<t3::lod::Split>(*root));
    // A flat split carries no thinned copy of its own. The child target is then the threshold
    // itself, not a count divided by a factor.
    EXPECT_FALSE(std::get<t3::lod::Split>(*root).content);
    EXPECT_EQ(std::get<t3::lod::Split>(*root).child_target, 20000U);
    // 30000 points are still above 20000, yet the answer is a leaf: a flat tree is cut once at
    // level 0, and the level decides here, not the size.
    auto below = t3::lod::decide(flat, cloud, 30000, 1, std::nullopt, *identity);
    ASSERT_TRUE(below);
    EXPECT_TRUE(std::holds_alternative<t3::lod::Leaf>(*below));
}

// A TIN above the threshold carries a simplified copy of its own, placed
// in earth-centred metres around its centre with a geometric error.
TEST(Tiles3dLevels, RefinedTinGetsSimplifiedContent) {
    auto transforms = t3::tileset_transforms(utm32());
    ASSERT_TRUE(transforms) << transforms.error().full();
    auto mesh = height_field("field", 200, 200);
    // The mesh is turned into geographic coordinates in place before `decide` sees it, and
    // `decide` receives the second step, `to_ecef`. Leaving this step out would feed projected
    // metres to a transform that expects degrees.
    ASSERT_TRUE(tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{transforms->to_crs84}, mesh));
    const auto s = t3::lod::LodSettings::make(mesh, std::nullopt, std::nullopt, std::nullopt, false, true);
    // 40000 is the vertex count of the 200 × 200 field above and has to follow it. It is twice the
    // threshold, so the child target is 40000 / 2 = 20000.
    auto d = t3::lod::decide(s, mesh, 40000, 0, std::nullopt, *transforms->to_ecef);
    ASSERT_TRUE(d) << d.error().full();
    ASSERT_TRUE(std::holds_alternative<t3::lod::Split>(*d));
    const auto& split = std::get<t3::lod::Split>(*d);
    EXPECT_EQ(split.child_target, 20000U);
    ASSERT_TRUE(split.content);
    const auto& content = *split.content;
    // The simplified copy may stop below the target but not above it, as the limit holds for the
    // content of the split tile as well as for its children.
    EXPECT_LE(content.geometry.get_if<GeometryKind::Tin>()->points.get().size(), 20000U);
    EXPECT_GT(content.placement.geometric_error, 0.0);
    // Earth-centred: the centre lies about an earth radius from the origin.
    const auto& c = content.placement.centre;
    // The radius of the earth at this latitude is about 6365 km, and the margin is 20 km. A centre
    // left in degrees would have a length below a hundred, so a skipped transformation cannot
    // pass.
    EXPECT_NEAR(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), 6.365e6, 2e4);
}

TEST(Tiles3dFrames, AxisTransformsAndCentring) {
    struct Case {
        bool z_up;
        bool flip;
        Point want;
    };
    // The input is (1, 2, 3). With z up the axes stay, and `flip` negates y. Without it z moves to
    // second place and y, negated, to third, giving (1, 3, -2) whatever `flip` says.
    const std::vector<Case> cases = {
        {true, false, {1, 2, 3}}, {true, true, {1, -2, 3}}, {false, true, {1, 3, -2}}, {false, false, {1, 3, -2}}};
    for (const auto& c : cases) {
        std::vector<double> x{1}, y{2}, z{3};
        ASSERT_TRUE(tev_writers::gltf::axis_transform(c.z_up, c.flip).transform_points(x, y, z));
        EXPECT_EQ((Point{x[0], y[0], z[0]}), c.want) << c.z_up << c.flip;
    }
    // `transform_points` works in place on three separate coordinate arrays. They keep their
    // result, and the centring check below goes on from it.
    std::vector<double> x{1}, y{2}, z{3};
    ASSERT_TRUE(tev_writers::gltf::y_up_transform()->transform_points(x, y, z));
    EXPECT_EQ((Point{x[0], y[0], z[0]}), (Point{1, 3, -2}));
    // The arrays still hold (1, 3, -2). Centring subtracts (10, 20, 30) component by component and
    // turns no axes: 1 - 10, 3 - 20 and -2 - 30.
    ASSERT_TRUE(t3::centring_transform({10, 20, 30}).transform_points(x, y, z));
    EXPECT_EQ((Point{x[0], y[0], z[0]}), (Point{-9, -17, -32}));
}

// The bound on a straight grid's distance from the earth holds over the
// whole box: each grid's straight frame (the affine map through the point-
// by-point positions of its origin corner and of the corners along its
// axes) is compared with the transformation of every point of a 9 × 9 × 9
// lattice of its box, and the bound lies at or above the largest distance
// found and within three times it. Only grids of a few metres are within
// 1 cm per 10 km of their horizontal extent.
TEST(Tiles3dFrames, StraightGridBoundHoldsOverTheBox) {
    using tev_geometry::GridBound;
    using tev_geometry::GridOrientation;
    using tev_geometry::Vec3;
    // `axes` are the steps for one cell and `bounds` the first and last index along each, so an
    // edge is step times index difference: 1.25 m × 4 = 5 m in the first row.
    struct Case {
        std::string name;
        tev_geometry::transformator::srs::SrsDescription srs;
        Point origin;
        GridOrientation axes;
        GridBound bounds;
        double horizontal; // the horizontal diagonal, in the SRS's metres
        bool straight;
    };
    const auto wgs84 = tev_geometry::transformator::srs::SrsDescription{"WGS 84", "EPSG", "4979", std::nullopt, std::nullopt};
    // The second case turns its grid by 30° and starts at indices (-2, 3, 1). Its edges are 1.25 ×
    // 4 = 5 m and 1 × 5 = 5 m, so it has to fit as well as the first case; a fit that ignored the
    // turn or the lower bounds would show.
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    // Curvature alone gives the order of size: the middle of a square of side L lies about L² / (4
    // R) off the plane through its corners. For 5 m that is 1 µm against a tolerance of 7 µm; for
    // 50 m it is 98 µm against 71 µm. The offset grows with the square of the size and the
    // tolerance only in proportion, so large grids fail.
    const std::vector<Case> cases = {
        {"5 m at the surface", utm32(), {356000, 5645000, 0}, {{1.25, 0, 0}, {0, 5.0 / 3, 0}, {0, 0, -0.25}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(5, 5), true},
        {"5 m turned, lower bounds off zero", utm32(), {356000, 5645000, 10},
         {{1.25 * c30, 1.25 * s30, 0}, {-s30, c30, 0}, {0, 0, -0.2}}, {{-2, 3, 1}, {2, 8, 3}}, std::hypot(5, 5), true},
        {"50 m at the surface", utm32(), {500000, 5700000, 0}, {{12.5, 0, 0}, {0, 50.0 / 3, 0}, {0, 0, -5}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(50, 50), false},
        {"800 m, 320 m thick, 3 km deep", utm32(), {356000, 5645000, -3000}, {{25, 0, 0}, {0, 25, 0}, {0, 0, 10}}, {{0, 0, 0}, {32, 32, 32}}, std::hypot(800, 800), false},
        {"20 km, 5 km deep", utm32(), {490000, 5690000, 0}, {{5000, 0, 0}, {0, 20000.0 / 3, 0}, {0, 0, -2500}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(20000, 20000), false},
        {"50 m, 200 km deep", utm32(), {500000, 5700000, 0}, {{12.5, 0, 0}, {0, 50.0 / 3, 0}, {0, 0, -100000}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(50, 50), false},
        // In degrees the lattice bends with the meridians too: 8 m across is
        // off by twice the tolerance, 4 m within it.
        {"8 m in degrees", wgs84, {9.0, 51.0, 0}, {{1.5e-5, 0, 0}, {0, 2e-5, 0}, {0, 0, -0.2}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(4.212, 6.675), false},
        {"4 m in degrees", wgs84, {9.0, 51.0, 0}, {{0.75e-5, 0, 0}, {0, 1e-5, 0}, {0, 0, -0.2}}, {{0, 0, 0}, {4, 3, 2}}, std::hypot(2.106, 3.3375), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transforms = t3::tileset_transforms(c.srs);
        ASSERT_TRUE(transforms) << transforms.error().full();
        // The grid has no properties. The fit is about its position alone, so bounds, axes and
        // origin are all it needs.
        const auto grid = tev_geometry::BufferedVoxet::create(c.name, c.origin, c.bounds, c.axes, {}, {}, false,
                                                              std::nullopt, std::nullopt);
        auto fit = t3::straight_grid_fit(grid, *transforms);
        ASSERT_TRUE(fit) << fit.error().full();
        const auto& b = c.bounds;
        // Turns grid indices, fractions allowed, into a point in the grid's own SRS: origin + a·u
        // + b·v + c·w. Each step vector has the components u, v and w itself, hence `u.u`. The
        // doubled parameter names avoid `b`, which already means the bounds.
        auto at = [&](double a, double bb, double cc) {
            const auto& [u, v, w] = c.axes;
            return Point{c.origin.x + a * u.u + bb * v.u + cc * w.u, c.origin.y + a * u.v + bb * v.v + cc * w.v,
                         c.origin.z + a * u.w + bb * v.w + cc * w.w};
        };
        // Moves points to earth-centred metres in two steps. The order is fixed, as the second
        // step takes the geographic coordinates the first one leaves. The list is transformed in
        // place, so it is taken by value and returned.
        auto placed = [&](std::vector<Point> points) {
            EXPECT_TRUE(t3::transform_points_in_blocks(*transforms->to_crs84, points));
            EXPECT_TRUE(t3::transform_points_in_blocks(*transforms->to_ecef, points));
            return points;
        };
        const double lx = b.lower.x, ly = b.lower.y, lz = b.lower.z;
        const double nx = b.upper.x - lx, ny = b.upper.y - ly, nz = b.upper.z - lz;
        // Four points define the affine map: the corner at the lower bounds, then the far end of
        // the edge along each axis. They go through the full transformation, so the map is exact
        // there and off in between.
        const auto frame = placed({at(lx, ly, lz), at(lx + nx, ly, lz), at(lx, ly + ny, lz), at(lx, ly, lz + nz)});
        std::vector<Point> lattice;
        std::vector<std::array<double, 3>> params;
        // Nine samples per axis make 729 points. Eighths are exact in binary, so the parameters
        // kept beside each point are exactly those it was placed with. Both lists are filled in
        // step and share one index below.
        for (int k = 0; k <= 8; ++k) {
            for (int j = 0; j <= 8; ++j) {
                for (int i = 0; i <= 8; ++i) {
                    params.push_back({i / 8.0, j / 8.0, k / 8.0});
                    lattice.push_back(at(lx + i / 8.0 * nx, ly + j / 8.0 * ny, lz + k / 8.0 * nz));
                }
            }
        }
        lattice = placed(std::move(lattice));
        double largest = 0;
        // For each sample the straight position is frame[0] plus t times each edge, with t the
        // sample's share along it. Its distance from the transformed point is what a straight
        // drawing of the grid would be off there.
        for (std::size_t n = 0; n < lattice.size(); ++n) {
            const auto& [ta, tb, tc] = params[n];
            Point straight = frame[0];
            for (std::size_t e = 0; e < 3; ++e) {
                const double t = e == 0 ? ta : e == 1 ? tb : tc;
                straight = Point{straight.x + t * (frame[e + 1].x - frame[0].x), straight.y + t * (frame[e + 1].y - frame[0].y),
                                 straight.z + t * (frame[e + 1].z - frame[0].z)};
            }
            largest = std::max(largest, std::hypot(straight.x - lattice[n].x, straight.y - lattice[n].y,
                                                   straight.z - lattice[n].z));
        }
        // The bound may not lie below a distance that was really found, or a grid could be drawn
        // straight although it bends too far.
        EXPECT_GE(fit->off, largest);
        // The upper limit keeps the bound useful: a very large one would pass the check above and
        // refuse every grid. The 1e-9 covers rounding where the largest distance is close to
        // nothing.
        EXPECT_LE(fit->off, 3 * largest + 1e-9);
        // The tolerance is the Decision's 1 cm per 10 km of the horizontal
        // extent (a projection's scale and the distance down to the
        // ellipsoid change it by well under a per cent).
        EXPECT_NEAR(fit->tolerance, 1e-6 * c.horizontal, 1e-8 * c.horizontal);
        EXPECT_EQ(fit->holds(), c.straight) << "off " << fit->off << " m, tolerance " << fit->tolerance << " m";
    }
}

// ---------------------------------------------------------------- tileset JSON

TEST(Tiles3dTileset, SerialisedKeysOrderAndOmissions) {
    // One degree in radians. Region volumes are given in degrees and written in radians, while
    // their heights stay in metres.
    constexpr double k = 0.017453292519943295;
    t3::Tileset tileset;
    tileset.geometric_error = 1e16;
    t3::MetadataSchema schema;
    // Class "b" is entered before "a", and the expected text has them in alphabetical order. The
    // string property gets a component type and no description, and both must be missing from the
    // text, as a component type belongs to numeric properties.
    schema.classes["b"].properties["s"] = t3::ClassProperty{t3::ElementType::String, t3::ComponentType::Int8, std::nullopt};
    schema.classes["a"].properties["v"] = t3::ClassProperty{t3::ElementType::Vec3, t3::ComponentType::Float32, "d"};
    tileset.schema = schema;
    tileset.root.name = "root";
    tileset.root.refine = t3::Refine::Replace;
    // The origin corner is 10° east, 50° north at height 100, with edges of 1°, 1° and 20 m. The
    // region is then west 10°, south 50°, east 11°, north 51°, and heights from 100 to 120.
    tileset.root.bounding_volume = t3::RegionVolume{{{10, 50, 100}, {1, 0, 0}, {0, 1, 0}, {0, 0, 20}}};
    t3::Tile box_tile;
    // Given as a corner with full edges, but written as a centre with half axes: edges of 2, 4 and
    // 6 from the zero point give the centre (1, 2, 3) and half axes of 1, 2 and 3.
    box_tile.bounding_volume = t3::BoxVolume{{{0, 0, 0}, {2, 0, 0}, {0, 4, 0}, {0, 0, 6}}};
    t3::Tile sphere_tile;
    sphere_tile.bounding_volume = t3::SphereVolume{{1, 2, 3}, 4};
    sphere_tile.content_uri = "a.glb";
    // The matrix is stored column by column, so the shift (5, 6, 7) stands in the elements 12 to
    // 14, not at the ends of the rows.
    sphere_tile.transform = std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    sphere_tile.metadata = t3::TileMetadata{"a", {{"z", std::int64_t{1}}, {"y", std::string("t")}}};
    tileset.root.children = {box_tile, sphere_tile};

    tev_helper::JsonTextWriter out(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus);
    ASSERT_TRUE(tileset.serialize(out));
    // The text is checked before it is parsed, because a parsed object sorts its keys and would
    // hide their order, and numbers would lose their spelling. `rfind` with position 0 looks at
    // the very start only, so a result of 0 means that the text begins with the given string.
    const std::string text = out.text();
    // Key order, the "1e+16" exponent and the omitted keys, in the text itself.
    EXPECT_EQ(text.rfind("{\"asset\":{\"version\":\"1.1\"},\"geometricError\":1e+16,\"schema\":{\"classes\":{\"a\":"
                         "{\"properties\":{\"v\":{\"type\":\"VEC3\",\"componentType\":\"FLOAT32\",\"description\":\"d\"}}},"
                         "\"b\":{\"properties\":{\"s\":{\"type\":\"STRING\"}}}}},\"root\":{\"extras\":{\"name\":\"root\"},"
                         "\"refine\":\"REPLACE\",\"geometricError\":0.0,\"boundingVolume\":{\"region\":[",
                         0),
              0U)
        << text;
    // The box tile sets nothing but its volume, so its object has to open directly with the
    // geometric error: no name, no refinement, no metadata and no content key.
    EXPECT_NE(text.find("{\"geometricError\":0.0,\"boundingVolume\":{\"box\":["), std::string::npos) << text;
    EXPECT_NE(text.find("{\"metadata\":{\"class\":\"a\",\"properties\":{\"y\":\"t\",\"z\":1}},\"transform\":[1.0,0.0,0.0,"
                        "0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,5.0,6.0,7.0,1.0],\"geometricError\":0.0,\"boundingVolume\":"
                        "{\"sphere\":[1.0,2.0,3.0,4.0]},\"content\":{\"uri\":\"a.glb\"}}"),
              std::string::npos)
        << text;
    // A leaf has no `children` key at all; an empty array would be a different and needless
    // statement.
    EXPECT_EQ(text.find("\"children\":[]"), std::string::npos);

    const auto json = nlohmann::json::parse(text);
    const auto region = json["root"]["boundingVolume"]["region"];
    const std::vector<double> want_region = {10 * k, 50 * k, 11 * k, 51 * k, 100, 120};
    // The values are not compared exactly, as volumes may be grown by a tiny amount: the next test
    // pins it at about 2.2e-12, which this tolerance leaves room for.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(region[i].get<double>(), want_region[i], 1e-11) << i;
    const auto box = json["root"]["children"][0]["boundingVolume"]["box"];
    const std::vector<double> want_box = {1, 2, 3, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(box[i].get<double>(), want_box[i], 1e-11) << i;

    // Regions of a grid on 0–360° longitudes: west and east in [-180°,
    // 180°], east less than west across the antimeridian.
    for (const auto& [west, want_west, want_east] :
         {std::tuple<double, double, double>{190, -170, -169}, {179.5, 179.5, -179.5}}) {
        // The corner at 190° with an edge of 1° spans 190° to 191°, which has to become -170° to
        // -169°. From 179.5° the edge ends at 180.5°, which is -179.5°, while the west side stays.
        // East is then below west, the sign of a region that crosses the antimeridian.
        t3::Tileset east;
        east.root.bounding_volume = t3::RegionVolume{{{west, 50, 100}, {1, 0, 0}, {0, 1, 0}, {0, 0, 20}}};
        tev_helper::JsonTextWriter east_out(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus);
        ASSERT_TRUE(east.serialize(east_out));
        // The order in a region is west, south, east, north, lowest, highest, so the longitudes
        // are elements 0 and 2.
        const auto got = nlohmann::json::parse(east_out.text())["root"]["boundingVolume"]["region"];
        EXPECT_NEAR(got[0].get<double>(), want_west * k, 1e-11) << west;
        EXPECT_NEAR(got[2].get<double>(), want_east * k, 1e-11) << west;
    }
}

TEST(Tiles3dTileset, BoxPreparation) {
    // Axis-aligned region: unchanged but for the growth.
    const tev_geometryhelper::BoundingBox aligned{{1, 2, 3}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6}};
    const auto r = t3::bounding_volume_box(aligned, t3::BoxForm::Region);
    // Growth moves both ends outward: the origin goes down by the margin and the edge gets longer
    // by twice that. An edge longer by the margin alone would leave the far side where it was.
    EXPECT_NEAR(r.o.x, 1 - 2.220446049250313e-12, 1e-15);
    EXPECT_NEAR(r.u.u, 4 + 2 * 2.220446049250313e-12, 1e-14);
    // A box turned by 45° about z becomes its larger axis-aligned hull.
    const double h = std::sqrt(0.5);
    // The corners lie at (0, 0), (h, h), (-h, h) and (0, 2h), so the hull runs from -h to h in x
    // and from 0 to 2h in y. Both its sides are 2h = 1.414 long although the edges have length 1.
    const tev_geometryhelper::BoundingBox turned{{0, 0, 0}, {h, h, 0}, {-h, h, 0}, {0, 0, 1}};
    const auto hull = t3::bounding_volume_box(turned, t3::BoxForm::Region);
    EXPECT_NEAR(hull.o.x, -h, 1e-11);
    EXPECT_NEAR(hull.u.u, 2 * h, 1e-11);
    EXPECT_NEAR(hull.v.v, 2 * h, 1e-11);
    // With a tolerance of zero the edge has to be exactly parallel to its axis; a remainder from
    // rounding is not accepted.
    EXPECT_NEAR(hull.u.v, 0.0, 0.0);
}

TEST(Tiles3dTileset, UrisArePercentEncodedPerSegment) {
    // The slash survives because it separates segments. A percent sign is encoded itself, so a
    // path is always taken as raw text and never as already encoded. Beyond ASCII the bytes are
    // encoded one by one, which makes two escapes of the two UTF-8 bytes of "ö".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain_name-1.glb", "plain_name-1.glb"},
        {"with blank.glb", "with%20blank.glb"},
        {"a#b%c\"d.glb", "a%23b%25c%22d.glb"},
        {"dir/sub dir/f.glb", "dir/sub%20dir/f.glb"},
        {"K\xc3\xb6ln.glb", "K%C3%B6ln.glb"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(t3::uri_from_path(path), uri);
}

TEST(Tiles3dTileset, FinalisingNothingFails) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    // A writer that was given no geometry reports an error and leaves the folder untouched. The
    // filtered archive test relies on the same message when its filter lets nothing through.
    auto r = t3::finalise(t3::Tiles3dWriter(utm32(), std::nullopt), files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Cannot finalise 3D Tiles archive: No non-empty geometries.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Tiles3dTileset, MetadataClassesPerAttributeSet) {
    // The calls below share this schema, and each may add a class to it, so their order decides
    // which set gets the plain name and which a number.
    t3::MetadataSchema schema;
    using tev_geometry::ObjectAttributeKey;
    // Two attributes go in, but with the geometry's name only two properties are expected further
    // down: the identifier and the name. `m_hidden` has to be left out.
    const tev_geometry::AttributeList first = {{ObjectAttributeKey(ObjectAttributeKey::Kind::Id), std::int64_t{7}},
                                               {ObjectAttributeKey::custom("m_hidden"), std::string("x")}};
    const tev_geometry::AttributeList second = {{ObjectAttributeKey::custom("depth"), 2.5}};
    // The first call creates the class "well". The second has the same name with other properties
    // and needs a class of its own, "well_2". The third repeats the first set and has to find
    // "well" again, not create a third class.
    const auto a = t3::attribute_metadata("well", first, schema, true);
    const auto b = t3::attribute_metadata("well", second, schema, true);
    const auto c = t3::attribute_metadata("well", first, schema, true);
    EXPECT_EQ(a.class_name, "well");
    EXPECT_EQ(b.class_name, "well_2");
    EXPECT_EQ(c.class_name, "well");
    ASSERT_EQ(a.properties.size(), 2U);
    EXPECT_EQ(std::get<std::int64_t>(a.properties.at("id")), 7);
    EXPECT_EQ(std::get<std::string>(a.properties.at("geometry_name")), "well");
    // The type in the schema follows the value that came in: a 64-bit integer attribute is
    // declared as such.
    EXPECT_EQ(schema.classes.at("well").properties.at("id").component_type, t3::ComponentType::Int64);
    // Class ids are what the schema allows (letters, digits and "_", no
    // digit first); the geometry's name stays as given.
    const struct {
        const char* name;
        const char* id;
    } ids[] = {{"", "_"}, {"Schicht_\u00fc", "Schicht__"}, {"a/b", "a_b"}, {"Top Horizon", "Top_Horizon"}, {"3d", "_3d"}};
    // The replacement works by characters, not bytes: the two-byte "ü" turns into one underscore.
    // An empty name still needs an id and gets "_". These ids stay in the schema, so "a b" with a
    // depth attribute later finds "a_b" taken by "a/b", whose property set differs, and becomes
    // "a_b_2".
    for (const auto& [given, id] : ids) {
        SCOPED_TRACE(given);
        // With no attributes the geometry name is the only property, and it keeps its original
        // spelling although the class id does not.
        const auto m = t3::attribute_metadata(given, {}, schema, true);
        EXPECT_EQ(m.class_name, id);
        EXPECT_EQ(std::get<std::string>(m.properties.at("geometry_name")), given);
    }
    // Names alike as ids with other property sets are numbered.
    EXPECT_EQ(t3::attribute_metadata("a b", second, schema, true).class_name, "a_b_2");

    // Property ids as well: a name the schema does not take as an id is
    // written under its legal form with its name beside it, ids that meet
    // are numbered (none written over another), and the geometry's own name
    // keeps "geometry_name". The serialised schema and the tile's values use
    // the same ids, each of the schema's identifier pattern.
    using Kind = ObjectAttributeKey::Kind;
    const tev_geometry::AttributeList odd = {{ObjectAttributeKey(Kind::SubfeatureKind), std::string("horizon")},
                                             {ObjectAttributeKey::custom("Top Horizon"), 1.5},
                                             {ObjectAttributeKey::custom("Top-Horizon"), 2.5},
                                             {ObjectAttributeKey::custom("geometry_name"), std::string("mine")},
                                             {ObjectAttributeKey::custom("3d"), true},
                                             {ObjectAttributeKey::custom("depth"), 4.0}};
    // A fresh schema, so that classes and numbers from the calls above cannot touch the expected
    // ids.
    t3::MetadataSchema own;
    const auto m = t3::attribute_metadata("odd", odd, own, true);
    const struct {
        const char* id;
        // Set only where the id had to differ from the attribute's own name. "depth" is a legal id
        // already and carries no extra name. The geometry's own entry has none either, while the
        // attribute of the same name moves to "geometry_name_2" and has its name recorded.
        std::optional<std::string> name;
        t3::MetadataValue value;
    } props[] = {{"geometry_name", std::nullopt, std::string("odd")},
                 {"subfeature_kind", "subfeature-kind", std::string("horizon")},
                 {"Top_Horizon", "Top Horizon", 1.5},
                 {"Top_Horizon_2", "Top-Horizon", 2.5},
                 {"geometry_name_2", "geometry_name", std::string("mine")},
                 {"_3d", "3d", true},
                 {"depth", std::nullopt, 4.0}};
    const auto& cls = own.classes.at(m.class_name);
    // Equal sizes together with the lookups below prove that the two sets are the same: no
    // property is missing and none is there beyond the table.
    EXPECT_EQ(cls.properties.size(), std::size(props));
    EXPECT_EQ(m.properties.size(), std::size(props));
    for (const auto& p : props) {
        SCOPED_TRACE(p.id);
        ASSERT_TRUE(cls.properties.contains(p.id));
        EXPECT_EQ(cls.properties.at(p.id).name, p.name);
        ASSERT_TRUE(m.properties.contains(p.id));
        EXPECT_EQ(m.properties.at(p.id), p.value);
    }
    // The second half sends the same schema and metadata through the serialiser, since an id might
    // be right in memory and still be spelled differently in one of the two places it is written
    // to.
    t3::Tileset tileset;
    tileset.schema = own;
    tileset.root.metadata = m;
    tev_helper::JsonTextWriter out(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus);
    ASSERT_TRUE(tileset.serialize(out));
    const auto json = nlohmann::json::parse(out.text());
    const std::regex identifier("^[a-zA-Z_][a-zA-Z0-9_]*$");
    for (const auto& [class_id, c] : json["schema"]["classes"].items()) {
        EXPECT_TRUE(std::regex_match(class_id, identifier)) << class_id;
        for (const auto& [property_id, property] : c["properties"].items()) {
            // Every property declared in the schema also has to have a value in the tile under the
            // same id. A reader looks values up by the schema's ids, so a difference would lose
            // the value.
            EXPECT_TRUE(std::regex_match(property_id, identifier)) << property_id;
            EXPECT_TRUE(json["root"]["metadata"]["properties"].contains(property_id)) << property_id;
        }
    }
    EXPECT_EQ(json["schema"]["classes"]["odd"]["properties"]["subfeature_kind"]["name"], "subfeature-kind");
    EXPECT_EQ(json["root"]["metadata"]["properties"]["Top_Horizon_2"], 2.5);
}

// ---------------------------------------------------------------- whole writes

// A TIN above the threshold: a refined tree the loader traverses, every
// content valid, leaf positions where GDAL puts the input vertices, and a
// second run byte for byte the same.
TEST(Tiles3dWriter, RefinedTinTilesetReadsBackAndRepeats) {
    tev_testing::TempDir first("tiles3d-a");
    tev_testing::TempDir second("tiles3d-b");
    const auto mesh = height_field("Gel\xc3\xa4nde #1", 200, 200);
    // The mesh is copied into the list, not moved: the second write needs it again, and so does
    // the list of input vertices for the comparison at the end.
    auto written = write_tileset(first.path(), {mesh});
    ASSERT_TRUE(written) << written.error().full();
    ASSERT_TRUE(write_tileset(second.path(), {mesh}));
    // This has to come before anything else is written to the first folder. The text files with
    // positions and inputs that follow would make the two folders differ.
    EXPECT_EQ(folder_bytes(first.path()), folder_bytes(second.path()));

    // The file set makes names safe for every file system: the tileset and
    // its contents are found under the names it chose.
    const auto tileset_path = first / "Gel_nde__1.json";
    // The lambda runs only if the file is missing, and then lists the names that were written,
    // which shows what the name was turned into.
    ASSERT_TRUE(std::filesystem::exists(tileset_path)) << [&] {
        std::string names;
        for (const auto& [name, bytes] : folder_bytes(first.path())) names += name + "\n";
        return names;
    }();
    const auto json = read_json(tileset_path);
    // The tree has two levels above the data: the root, then one tile per geometry that carries
    // its name, and under it the top tile with content. The name keeps its umlaut, blank and
    // number sign here; just the file names and URIs use the replaced form.
    const auto& geometry_tile = json["root"]["children"][0];
    EXPECT_EQ(geometry_tile["extras"]["name"], "Gel\xc3\xa4nde #1");
    ASSERT_EQ(geometry_tile["children"].size(), 1U);
    const auto& top = geometry_tile["children"][0];
    EXPECT_EQ(top["content"]["uri"], "Gel_nde__1.glb");
    EXPECT_GT(top["geometricError"].get<double>(), 0.0);
    ASSERT_GE(top["children"].size(), 2U);
    // Inner tiles refine with an error of their own; leaves have none.
    std::size_t contents = 0;
    // A `std::function` because the lambda calls itself, for which it needs a name with a known
    // type. The level counts from 0 at the top tile, as the file names do.
    std::function<void(const nlohmann::json&, int)> walk = [&](const nlohmann::json& tile, int level) {
        // Every tile from the top one down is counted as one content, and reading the URI into a
        // string throws if it is missing. The sum is compared with the loader's count, which shows
        // that the loader reached all of them.
        ++contents;
        const std::string uri = tile["content"]["uri"];
        // The top tile has the plain name. Below it the level is part of the name, such as
        // "Gel_nde__1_lod_1_tile_", followed by a part not checked here.
        if (level > 0) {
            EXPECT_EQ(uri.rfind("Gel_nde__1_lod_" + std::to_string(level) + "_tile_", 0), 0U) << uri;
        }
        if (!tile.contains("children")) {
            EXPECT_EQ(tile["geometricError"].get<double>(), 0.0) << uri;
            return;
        }
        EXPECT_GT(tile["geometricError"].get<double>(), 0.0) << uri;
        for (const auto& child : tile["children"]) walk(child, level + 1);
    };
    walk(top, 0);

    expect_valid_contents(first.path());
    // Written by the loader call on the next line and read by the comparison script at the end, so
    // the three steps have to stay in this order.
    const auto positions = first / "positions.txt";
    const auto loaded = load_with_peer(tileset_path, positions);
    EXPECT_EQ(loaded["contents"].get<std::size_t>(), contents) << loaded;
    EXPECT_EQ(loaded["loaderChildren"], 1) << loaded;

    // Leaf positions against GDAL's transformation of the input vertices.
    const auto inputs = first / "inputs.txt";
    {
        // The braces close the stream, and with it flush the file, before the script reads it.
        // With 17 digits a double survives the way through text; the default of six would turn
        // 5645001.5 into 5.645e+06 and lose whole metres.
        std::ofstream out(inputs);
        out.precision(17);
        for (const auto& p : mesh.get_if<GeometryKind::Tin>()->points.get()) out << p.x << ' ' << p.y << ' ' << p.z << '\n';
    }
    // The script is given the input SRS, the original vertices and the positions the loader found.
    // Its verdict starts with "ok " on success, and anything else, a Python traceback included,
    // fails the check and is printed.
    const std::string verdict = command_output("/usr/bin/python3 " + quoted(TILESET_POSITIONS_SCRIPT) + " 25832 " +
                                               quoted(inputs) + " " + quoted(positions) + " 0.05 2>&1");
    EXPECT_EQ(verdict.rfind("ok ", 0), 0U) << verdict;
}

// Every content vertex, simplified copies included, lies in its tile's and
// every ancestor's region, as a loader culls by them; errors never grow
// with depth, as a loader refines by them. A low threshold keeps the tree
// deep and the test quick.
TEST(Tiles3dWriter, RegionsHoldTheirContentAndErrorsShrink) {
    tev_testing::TempDir first("tiles3d-regions-a");
    tev_testing::TempDir second("tiles3d-regions-b");
    // 120 × 120 are 14400 vertices, fewer than the usual threshold of 20000. Without the lower
    // threshold set below the field would stay a single tile and there would be no nesting to
    // test.
    const auto mesh = height_field("field", 120, 120, 3.0);
    for (const auto* dir : {&first, &second}) {
        auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
        // Both settings have to be in place before the first write, as the tiles are cut and
        // written during the write and not in `finalise`.
        writer->tiling_threshold = 500;
        writer->write_normals = true;
        FileWriter files(dir->path());
        auto written = run(t3::write_glb_tiles(writer, std::move(files), mesh));
        ASSERT_TRUE(written) << written.error().full();
        ASSERT_TRUE(t3::finalise(std::move(*writer), *written));
    }
    // Compared before the regions file is written into the first folder, for otherwise the folders
    // would differ by it. The match covers the tree below the low threshold and the normals too.
    EXPECT_EQ(folder_bytes(first.path()), folder_bytes(second.path()));
    // With write_normals every TIN content carries NORMAL (the validator
    // below checks they are unit vectors).
    std::size_t glbs = 0;
    for (const auto& [name, bytes] : folder_bytes(first.path())) {
        if (!name.ends_with(".glb")) continue;
        ++glbs;
        // A GLB starts with a header of 12 bytes. The length of the JSON chunk follows at byte 12,
        // its type at 16 and the JSON text at 20, so a file has to be longer than 20 bytes to be
        // read this way. The number is little-endian and copied as it stands, which suits a
        // little-endian machine.
        std::uint32_t length = 0;
        ASSERT_GT(bytes.size(), 20U);
        std::memcpy(&length, bytes.data() + 12, 4);
        EXPECT_NE(bytes.substr(20, length).find("\"NORMAL\""), std::string::npos) << name;
    }
    // Keeps the loop above from proving nothing: with one or two tiles the normals of refined
    // contents would hardly be tested.
    EXPECT_GT(glbs, 4U);
    expect_valid_contents(first.path());
    const auto tileset_path = first / "field.json";
    const auto json = read_json(tileset_path);
    std::size_t depth = 0;
    // Passes each tile's error down as the limit for its children. Equal errors are allowed,
    // growth is not. The root is compared with infinity and so always passes.
    std::function<void(const nlohmann::json&, double, std::size_t)> walk = [&](const nlohmann::json& tile, double parent,
                                                                              std::size_t level) {
        depth = std::max(depth, level);
        const double error = tile["geometricError"].get<double>();
        // The URI is only there for the message. The defaults are needed because the root and the
        // geometry tile have no content of their own to name.
        EXPECT_LE(error, parent) << tile.value("content", nlohmann::json::object()).value("uri", std::string());
        for (const auto& child : tile.value("children", nlohmann::json::array())) walk(child, error, level + 1);
    };
    walk(json["root"], std::numeric_limits<double>::infinity(), 0);
    // The root is at depth 0, the geometry tile at 1 and the top content at 2, so 4 asks for at
    // least two levels of refinement below the top content.
    EXPECT_GE(depth, 4U);
    const auto regions = first / "regions.txt";
    // The regions file is the script's third argument. The empty quotes hold the place of the
    // positions file, which is not wanted here; `load_with_peer` leaves that argument out when
    // empty, so the command is put together by hand.
    const std::string command = "node " + quoted(TILESET_LOADER_SCRIPT) + " " + quoted(tileset_path) + " '' " + quoted(regions);
    const auto loaded = nlohmann::json::parse(command_output(command + " 2>&1"), nullptr, false);
    ASSERT_FALSE(loaded.is_discarded());
    const std::string verdict =
        command_output("/usr/bin/python3 " + quoted(TILESET_REGIONS_SCRIPT) + " " + quoted(regions) + " 0.001 2>&1");
    EXPECT_EQ(verdict.rfind("ok ", 0), 0U) << verdict;
}

// Small geometries stay one tile named after the geometry; a point cloud
// above the threshold is cut once into flat leaves; an empty one fails.
TEST(Tiles3dWriter, SingleTilesFlatLeavesAndEmptyInput) {
    tev_testing::TempDir dir;
    // 2500 vertices stay below the threshold and 100000 points lie above it, so one tileset shows
    // both ways of writing. Its file is named after the first geometry. The base URI has to appear
    // in front of every content name.
    auto written = write_tileset(dir.path(), {height_field("small", 50, 50), point_cloud("cloud", 100000)},
                                 std::string("https://example.org/t/"), 2.0);
    ASSERT_TRUE(written) << written.error().full();
    const auto json = read_json(dir / "small.json");
    ASSERT_EQ(json["root"]["children"].size(), 2U);
    const auto& small = json["root"]["children"][0];
    ASSERT_EQ(small["children"].size(), 1U);
    EXPECT_EQ(small["children"][0]["content"]["uri"], "https://example.org/t/small.glb");
    EXPECT_EQ(small["children"][0]["geometricError"].get<double>(), 0.0);
    const auto& cloud = json["root"]["children"][1];
    // 100000 points, 20000 per tile: a grid of 2.236 tiles a side, 3 × 3 cells.
    ASSERT_GE(cloud["children"].size(), 5U);
    ASSERT_LE(cloud["children"].size(), 9U);
    for (const auto& leaf : cloud["children"]) {
        // Tiles of a flat split have no level in their name, unlike those of a refined TIN: there
        // is just one layer of them.
        EXPECT_EQ(leaf["content"]["uri"].get<std::string>().rfind("https://example.org/t/cloud_tile_", 0), 0U);
        EXPECT_FALSE(leaf.contains("children"));
    }
    // Exaggerated errors: the root's is twice its tiles' diagonal.
    EXPECT_GT(json["geometricError"].get<double>(), 0.0);
    // The same error is written for the tileset as a whole and for its root tile.
    EXPECT_EQ(json["geometricError"], json["root"]["geometricError"]);
    expect_valid_contents(dir.path());

    tev_testing::TempDir empty_dir;
    // The write itself refuses the empty point set, so the error is returned before `finalise` is
    // reached. The message is therefore not the one about non-empty geometries.
    auto empty = write_tileset(empty_dir.path(), {g::point_set("nothing", {})});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full(), "Cannot calculate square params for an empty geometry or zero tiles.");
}

TEST(Tiles3dWriter, NonFiniteCoordinatesAreRefusedBeforeAnyFile) {
    tev_testing::TempDir dir;
    // The bad value is in the second point, and the message counts vertices from 0. The first
    // point is fine, so the check has to look at all points before the first file is opened, which
    // the empty folder confirms.
    auto written = write_tileset(dir.path(), {g::point_set("bad", {{1, 2, 3}, {std::nan(""), 0, 0}})});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().full().find("non-finite coordinate at vertex 1"), std::string::npos)
        << written.error().full();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Tiles3dWriter, SecondTilesetOfTheSameNameGetsItsOwnFile) {
    tev_testing::TempDir dir;
    // One file writer serves both tilesets. The names it has given out are what makes the second
    // "same" turn into "same_1", so it is carried from round to round while each round has a fresh
    // tileset writer.
    FileWriter files(dir.path());
    for (int k = 0; k < 2; ++k) {
        auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
        auto written = run(t3::write_glb_tiles(writer, std::move(files), height_field("same", 10, 10)));
        ASSERT_TRUE(written) << written.error().full();
        files = std::move(*written);
        // The tileset is finished within the round, so its names are taken before the second one
        // asks for the same.
        ASSERT_TRUE(t3::finalise(std::move(*writer), files));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "same.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "same_1.json"));
    // JSON and GLB are renamed alike, and the second tileset has to point at its own GLB. With the
    // plain name as URI it would show the first tileset's content.
    EXPECT_EQ(read_json(dir / "same_1.json")["root"]["children"][0]["children"][0]["content"]["uri"], "same_1.glb");
}

} // namespace

namespace {

// A small TIN of 25 vertices with an optional kind for the filters to go by. It is 40 m wide, so
// offsets of 100 m between parts keep them apart. Without a kind the attribute is missing
// altogether, which is not the same as an empty text.
BufferedGeometry kind_part(const std::string& name, std::optional<std::string> kind, double dx) {
    auto part = height_field(name, 5, 5);
    for (auto& p : part.get_if<GeometryKind::Tin>()->points.mut()) p.x += dx;
    if (kind) {
        part.metadata().attributes.emplace_back(
            tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind), *kind);
    }
    return part;
}

// One part per case a filter has to tell apart: two different kinds and one with none.
BufferedGeometry kinded_profile(const std::string& name) {
    return g::collection(GeometryKind::Profile, name,
                         {kind_part("h", "Horizon", 0), kind_part("f", "Fault", 100), kind_part("plain", std::nullopt, 200)});
}

// Collects the names in the order of the children, so comparisons with it check the order as well.
// A leaf gives an empty list. It is meant for tiles whose children all carry a name, as the lookup
// has no default.
std::vector<std::string> child_names(const nlohmann::json& tile) {
    std::vector<std::string> out;
    for (const auto& c : tile.value("children", nlohmann::json::array())) out.push_back(c["extras"]["name"]);
    return out;
}

// The single-geometry face: each write is its own tileset, named after the
// geometry, with the parts the filter keeps.
TEST(Tiles3dFaces, FilteredSingleGeometryWrites) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> include;
        std::vector<std::string> exclude;
        std::vector<std::string> parts;
    };
    // A missing include list lets everything through, while an empty one lets no kind through. The
    // part without a kind is kept in every row: it matches no excluded kind, and the include list
    // is not held against it.
    const std::vector<Case> cases = {
        {"no filter", std::nullopt, {}, {"h", "f", "plain"}},
        {"include", std::vector<std::string>{"Horizon"}, {}, {"h", "plain"}},
        {"exclude", std::nullopt, {"Fault"}, {"h", "plain"}},
        {"empty include", std::vector<std::string>{}, {}, {"plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        // The filter wraps the tileset writer and offers the same write call, so the code below
        // does not change with the filter.
        auto writer = tev_writers::filtered::with_filter(c.include, c.exclude,
                                                         t3::boxed_tiles3d_writer(t3::make_writer(utm32(), {})));
        auto written = run(writer.write_boxed(FileWriter(dir.path()), kinded_profile("prof")));
        ASSERT_TRUE(written) << written.error().full();
        // Nothing has been finished explicitly, yet the JSON is there: on this face a write ends
        // with a complete tileset.
        const auto json = read_json(dir / "prof.json");
        ASSERT_EQ(json["root"]["children"].size(), 1U);
        EXPECT_EQ(child_names(json["root"]["children"][0]), c.parts);
    }
    // Two writes of one name: two tilesets.
    tev_testing::TempDir dir;
    // The wrapped writer is used twice, so a finished tileset must leave nothing behind in it that
    // would show up in the next one.
    auto writer = tev_writers::filtered::with_filter(std::nullopt, {}, t3::boxed_tiles3d_writer(t3::make_writer(utm32(), {})));
    auto first = run(writer.write_boxed(FileWriter(dir.path()), height_field("same", 4, 4)));
    ASSERT_TRUE(first);
    auto second = run(writer.write_boxed(std::move(*first), height_field("same", 4, 4)));
    ASSERT_TRUE(second);
    // Only the files are numbered. The tile inside keeps the geometry's name in both tilesets, and
    // each has exactly one child.
    EXPECT_EQ(child_names(read_json(dir / "same.json")["root"]), std::vector<std::string>{"same"});
    EXPECT_EQ(child_names(read_json(dir / "same_1.json")["root"]), std::vector<std::string>{"same"});
}

// The archive face: the first archive name names the tileset, rejected
// geometries are skipped, `finish` writes the tileset.
TEST(Tiles3dFaces, FilteredArchive) {
    struct Case {
        const char* what;
        std::vector<std::string> exclude;
        std::vector<std::string> children; // empty: finishing fails
    };
    const std::vector<Case> cases = {
        {"all kept", {}, {"h", "f", "prof"}},
        {"faults left out", {"Fault"}, {"h"}},
        {"everything left out", {"Fault", "Horizon"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        auto writer = tev_writers::filtered::with_filter(std::nullopt, c.exclude,
                                                         t3::tiles3d_archive_writer(t3::make_writer(utm32(), {})));
        auto files = writer->begin_archive(FileWriter(dir.path()), "archive");
        ASSERT_TRUE(files);
        files = writer->begin_archive(std::move(*files), "ignored");
        ASSERT_TRUE(files);
        // The third input is a profile whose single part is a fault. Excluding faults leaves it
        // empty, and it then has to be skipped as a whole, not written as a tile without children.
        std::vector<BufferedGeometry> inputs{kind_part("h", "Horizon", 0), kind_part("f", "Fault", 100),
                                             g::collection(GeometryKind::Profile, "prof", {kind_part("pf", "Fault", 300)})};
        // Three expected children mark the row without a filter. Just there the profile is
        // replaced by one with all three parts; the other rows keep the one that a fault filter
        // empties.
        if (c.children.size() == 3) inputs.back() = kinded_profile("prof");
        FileWriter current = std::move(*files);
        for (auto& input : inputs) {
            // A skipped geometry is no error: the call succeeds and gives the file writer back, so
            // the loop goes on in the same way.
            auto written = run(writer->write_boxed(std::move(current), std::move(input)));
            ASSERT_TRUE(written) << written.error().full();
            current = std::move(*written);
        }
        // Finishing consumes the writer, as it is moved in. Until then no tileset has been
        // written, which is what separates this face from the single-geometry one.
        auto finished = run(tev_writers::finish_writer(std::move(writer), current));
        if (c.children.empty()) {
            // When every input was skipped the writer is in the same state as one that never saw a
            // geometry, and finishing reports the same error. The test then has no JSON to read,
            // hence the `continue`.
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().full(), "Cannot finalise 3D Tiles archive: No non-empty geometries.");
            EXPECT_FALSE(std::filesystem::exists(dir / "archive.json"));
            continue;
        }
        ASSERT_TRUE(finished) << finished.error().full();
        EXPECT_EQ(child_names(read_json(dir / "archive.json")["root"]), c.children);
    }
}

} // namespace

namespace {

// Wraps ordered points as the input of the preparation functions, which take the order of the
// points as the course of the line or ring.
tev_geometry::BufferedPointSet polyline(std::vector<Point> points, std::string name = "line") {
    return tev_geometry::BufferedPointSet{g::meta(std::move(name)), std::move(points)};
}

// Lists the vertex indices of each triangle, so that the winding can be compared and not just the
// number. The geometry has to be a TIN, which callers check first.
std::vector<std::array<std::uint64_t, 3>> corners_of(const BufferedGeometry& g) {
    std::vector<std::array<std::uint64_t, 3>> out;
    for (const auto& t : g.get_if<GeometryKind::Tin>()->primitives.get()) out.push_back(t.vertices);
    return out;
}

TEST(Tiles3dPreparation, Ribbons) {
    // One unit per metre along both axes, as in a projected SRS in metres, so the 50 m to each
    // side are 50 in the coordinates.
    const t3::UnitsPerMetre metres{1.0, 1.0};
    // A horizontal chord: 50 units to each side, at right angles.
    auto ribbon = t3::line_to_ribbon(polyline({{0, 0, 0}, {100, 0, 0}}), std::nullopt, metres);
    ASSERT_EQ(ribbon.kind(), GeometryKind::Tin);
    const auto& points = ribbon.get_if<GeometryKind::Tin>()->points.get();
    ASSERT_EQ(points.size(), 4U);
    // The line runs along x, so the band spreads in y. The points come one side after the other: 0
    // and 1 at y = -50, 2 and 3 at y = 50, each from the start of the line to its end.
    EXPECT_EQ(points[0], (Point{0, -50, 0}));
    EXPECT_EQ(points[3], (Point{100, 50, 0}));
    EXPECT_EQ(corners_of(ribbon), (std::vector<std::array<std::uint64_t, 3>>{{0, 2, 1}, {2, 3, 1}}));
    // A vertical line takes the profile's normal, or stays a line.
    const std::vector<Point> vertical{{5, 5, 0}, {5, 5, -100}};
    // Seen from above a vertical line is a single point and has no direction of its own. The
    // normal passed in settles it: (0, 1, 0) times -50 takes the first point from y = 5 to y =
    // -45.
    auto along = t3::line_to_ribbon(polyline(vertical), tev_geometry::Vec3{0, 1, 0}, metres);
    ASSERT_EQ(along.kind(), GeometryKind::Tin);
    EXPECT_EQ(along.get_if<GeometryKind::Tin>()->points.get()[0], (Point{5, -45, 0}));
    auto plain = t3::line_to_ribbon(polyline(vertical), std::nullopt, metres);
    EXPECT_EQ(plain.kind(), GeometryKind::MultiLine);
    // Two points give one segment, so the line comes back as it was and nothing is widened.
    EXPECT_EQ(plain.get_if<GeometryKind::MultiLine>()->primitives.get().size(), 1U);
    // A closed line has no chord: the profile's normal or a line, never NaN.
    auto ring = t3::line_to_ribbon(polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 0, 0}}), std::nullopt, metres);
    // First and last point are the same, so the chord has length zero, and scaling it to unit
    // length would divide by zero.
    EXPECT_EQ(ring.kind(), GeometryKind::MultiLine);

    // In degrees the band is still 100 metres wide on the ground.
    const tev_geometry::transformator::srs::SrsDescription wgs84{"WGS 84", "EPSG", "4326", std::nullopt, std::nullopt};
    // The line runs due east, so its band spreads north and south, where a degree is about 111 km.
    // At 50° north a degree of longitude is about 72 km, so one factor for both axes would give a
    // wrong width in one direction.
    const std::vector<Point> east{{7.0, 50.0, 0}, {7.01, 50.0, 0}};
    auto units = t3::ribbon_units(wgs84, east);
    ASSERT_TRUE(units) << units.error().full();
    auto geographic = t3::line_to_ribbon(polyline(east), std::nullopt, *units);
    auto transforms = t3::tileset_transforms(wgs84);
    ASSERT_TRUE(transforms);
    // Both steps are needed before measuring: only in earth-centred coordinates is the distance
    // between two points a length in metres.
    ASSERT_TRUE(tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{transforms->to_crs84}, geographic));
    ASSERT_TRUE(tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{transforms->to_ecef}, geographic));
    const auto& ecef = geographic.get_if<GeometryKind::Tin>()->points.get();
    // Points 0 and 2 lie on opposite sides at the start of the line, so this is the width. The
    // length is 0.01° of longitude, some 717 m, and could not be taken for it.
    const double width = std::hypot(ecef[2].x - ecef[0].x, ecef[2].y - ecef[0].y, ecef[2].z - ecef[0].z);
    EXPECT_NEAR(width, 100.0, 0.05);
    // A projected SRS in feet: 50 metres are 164 feet.
    const tev_geometry::transformator::srs::SrsDescription feet{"NAD83 / Ohio North (ftUS)", "EPSG", "3734", std::nullopt,
                                                               std::nullopt};
    auto foot_units = t3::ribbon_units(feet, east);
    ASSERT_TRUE(foot_units);
    // Here the factor is the plain ratio of units, about 3.2808 feet to a metre, times 50.
    EXPECT_NEAR((*foot_units)[0] * 50.0, 164.04, 0.01);
}

TEST(Tiles3dPreparation, Polygons) {
    // A square ring whose last point repeats the first: 4 points, 2 triangles.
    auto square = t3::triangulate_polygon(polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}}), true, 1);
    ASSERT_TRUE(square) << square.error().full();
    ASSERT_EQ(square->kind(), GeometryKind::Tin);
    // The repeated last point is dropped, so the ring has four corners, and a simple polygon of n
    // corners gives n - 2 triangles. With the point kept, two corners would coincide.
    EXPECT_EQ(square->get_if<GeometryKind::Tin>()->points.get().size(), 4U);
    EXPECT_EQ(square->get_if<GeometryKind::Tin>()->primitives.get().size(), 2U);
    // A spike of 3° at the third point goes.
    const double spike = 100.0 * std::tan(1.5 * 3.141592653589793 / 180.0);
    auto spiked = t3::triangulate_polygon(
        polyline({{0, 0, 0}, {50, 0, 0}, {150, spike, 0}, {50, 2 * spike, 0}, {50, 40, 0}, {0, 40, 0}}), true, 1);
    ASSERT_TRUE(spiked) << spiked.error().full();
    // Six points go in and five are left: only the tip goes, and the polygon around it stays.
    EXPECT_EQ(spiked->get_if<GeometryKind::Tin>()->points.get().size(), 5U);
    // Two points: refused when enforced, a line otherwise.
    auto two = t3::triangulate_polygon(polyline({{0, 0, 0}, {1, 0, 0}}), true, 3);
    // The flag decides what happens with too few points: `true` makes it an error, `false` below
    // lets the input pass as a line.
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().full(), "A polygon has at least 3 vertices");
    auto loose = t3::triangulate_polygon(polyline({{0, 0, 0}, {1, 0, 0}}), false, 3);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->kind(), GeometryKind::MultiLine);
    // An empty input has a message of its own, which ends with the number passed as the last
    // argument.
    auto none = t3::triangulate_polygon(polyline({}), true, 9);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "Not enough points to triangulate the geometry: 9");
}

BufferedGeometry multi_line(const std::string& name, std::vector<Point> points, std::optional<std::string> kind,
                            std::optional<tev_geometry::ObjectAttributeValue> shape = std::nullopt) {
    // Joins each point to the next: n points give n - 1 segments, and a ring closes only if its
    // last point repeats the first. Writing `i + 1 < size` keeps an empty list from wrapping
    // around.
    std::vector<tev_geometry::LineSegment> segments;
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back({{i, i + 1}});
    auto g = g::lines(name, std::move(points), std::move(segments));
    using K = tev_geometry::ObjectAttributeKey;
    if (kind) g.metadata().attributes.emplace_back(K(K::Kind::SubfeatureKind), *kind);
    if (shape) g.metadata().attributes.emplace_back(K(K::Kind::ShapeType), *shape);
    return g;
}

// Profiles become ribbons along their position line's normal; polygons
// become surfaces; every content passes the validator and the loader.
TEST(Tiles3dWriter, ProfilesAndPolygons) {
    tev_testing::TempDir dir;
    const double x0 = 356000, y0 = 5645000;
    // The position line runs along x, so its normal lies along y. The well is vertical and has no
    // horizontal direction of its own: it can become a ribbon only through that normal.
    auto profile = g::collection(
        GeometryKind::Profile, "section",
        {multi_line("position", {{x0, y0, 0}, {x0 + 500, y0, 0}}, "Position Line"),
         multi_line("horizon", {{x0, y0, -100}, {x0 + 200, y0, -120}, {x0 + 500, y0, -90}}, "Horizon"),
         multi_line("well", {{x0 + 250, y0, 0}, {x0 + 250, y0, -300}}, "Well")});
    // The last point repeats the first. The same ring is written twice below, and the shape
    // attributes differ by the case of one letter, so only the attribute can cause the different
    // results.
    const std::vector<Point> ring{{x0, y0, 0}, {x0 + 100, y0, 0}, {x0 + 100, y0 + 100, 0}, {x0, y0 + 100, 0}, {x0, y0, 0}};
    auto written = write_tileset(dir.path(), {std::move(profile), multi_line("area", ring, std::nullopt, std::string("polygon")),
                                              multi_line("outline", ring, std::nullopt, std::string("Polygon"))});
    ASSERT_TRUE(written) << written.error().full();
    const auto json = read_json(dir / "section.json");
    const auto& root = json["root"];
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"section", "area", "outline"}));
    // The profile's lines are groups of one ribbon each.
    EXPECT_EQ(child_names(root["children"][0]), (std::vector<std::string>{"position", "horizon", "well"}));
    // The ribbon is a child of the line's tile, not the tile itself, so every line has one level
    // more than a plain geometry tile would suggest.
    for (const auto& line : root["children"][0]["children"]) EXPECT_EQ(child_names(line).size(), 1U);
    // "polygon" is a group of surfaces; "Polygon" stays a line tile.
    EXPECT_EQ(child_names(root["children"][1]), std::vector<std::string>{"area"});
    EXPECT_TRUE(root["children"][2]["children"][0].contains("content"));
    expect_valid_contents(dir.path());
    const auto loaded = load_with_peer(dir / "section.json");
    // Three ribbons, one polygon surface and one line.
    EXPECT_EQ(loaded["contents"], 5) << loaded;
}

} // namespace

namespace {

tev_geometry::Colormap classes_map() {
    // The colours are pure blue, green and red, so each channel times 255 is exactly 0 or 255 and
    // pixels can be compared without a tolerance. The limits 2.5, 5.5 and 9 lie between or above
    // the values the tests use. The map's "poro" is also the name of the property the test grids
    // carry.
    std::vector<tev_geometry::ColormapInterval> iv{{2.5, {0, 0, 1}}, {5.5, {0, 1, 0}}, {9.0, {1, 0, 0}}};
    return tev_geometry::Colormap(3, "classes", {0.5F, 0.5F, 0.5F}, "poro", 0, false,
                                  tev_geometry::ColormapSegments{std::move(iv)});
}

// Grids and sections coloured by the writer's colour map: a structured
// grid becomes one refined TIN tree per colour class; a SEG-Y 2-D section
// one textured tile whose transform holds its centre.
TEST(Tiles3dWriter, ColouredGridsAndSections) {
    tev_testing::TempDir dir;
    auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
    // Set before the first write: the map decides how grids and sections are cut into tiles, so
    // setting it later would come too late for them.
    writer->colour_map = classes_map();
    seg_test::SGridSpec spec;
    // Three nodes per axis make 2 × 2 × 2 = 8 cells, which is why eight cell values follow. The
    // nodes are 50 m apart and go down from height 0.
    spec.nodes = {3, 3, 3};
    spec.position = [](std::int64_t u, std::int64_t v, std::int64_t w) {
        return Point{356000.0 + 50.0 * static_cast<double>(u), 5645000.0 + 50.0 * static_cast<double>(v),
                     -50.0 * static_cast<double>(w)};
    };
    spec.properties.push_back(seg_test::cell_values("poro", {1, 2, 3, 4, 5, 6, 7, 8}));
    auto grid = BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(spec, "reservoir"));
    auto files = run(t3::write_glb_tiles(writer, FileWriter(dir.path()), std::move(grid)));
    ASSERT_TRUE(files) << files.error().full();

    // Three points with one vector each: a trace of three samples hangs below every point of the
    // line.
    auto meta = g::meta("seismic line", {g::column<tev_geometry::PropertyType::VecFloat32>(
                                            "poro", {std::vector<float>{1, 4, 8}, std::vector<float>{2, 5, 7},
                                                     std::vector<float>{3, 6, 9}})});
    auto line = tev_geometry::LineMesh::from_parts(
        std::move(meta), {{356000, 5645000, 0}, {356100, 5645000, 0}, {356200, 5645050, 0}}, {{{0, 1}}, {{1, 2}}});
    auto section = BufferedGeometry::make<GeometryKind::MultiLine>(std::move(line));
    // A section has the same data as a line mesh, so it is built as one and then relabelled. The
    // new kind is what makes the writer draw it as a textured section and not as a line.
    section.rekind(GeometryKind::Segy2D);
    files = run(t3::write_glb_tiles(writer, std::move(*files), std::move(section)));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(t3::finalise(std::move(*writer), *files));

    const auto json = read_json(dir / "reservoir.json");
    const auto& root = json["root"];
    ASSERT_EQ(child_names(root), (std::vector<std::string>{"reservoir", "seismic line"}));
    const auto& classes = root["children"][0];
    // The cell values 1 to 8 lie on both sides of the limits 2.5 and 5.5, so more than one class
    // has to show up.
    ASSERT_GE(classes["children"].size(), 2U) << classes.dump();
    for (const auto& segment : classes["children"]) EXPECT_GE(segment["children"].size(), 1U);
    const auto& section_tile = root["children"][1]["children"];
    ASSERT_EQ(section_tile.size(), 1U);
    // The shift of the matrix is in elements 12 to 14. Its length is about the radius of the
    // earth, so the large numbers are in the transform and the vertices of the tile can stay
    // small.
    const auto transform = section_tile[0]["transform"];
    EXPECT_NEAR(std::hypot(transform[12].get<double>(), transform[13].get<double>(), transform[14].get<double>()),
                6.365e6, 2e4);
    expect_valid_contents(dir.path());
    const auto loaded = load_with_peer(dir / "reservoir.json");
    // At least two colour classes and the section.
    EXPECT_GE(loaded["contents"].get<int>(), 3) << loaded;
}

} // namespace

namespace {

// The class pattern of the slice tests: neighbours along every axis differ.
double slice_test_value(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    // A step along i, j or k changes the sum by 1, 2 or 4, none a multiple of 3, so the neighbour
    // always has another value. An image shifted by one cell in a direction would therefore show
    // wrong colours.
    return std::array<double, 3>{1.0, 4.0, 7.0}[(i + 2 * j + 4 * k) % 3];
}

// A coloured voxet (and a SEG-Y cube) as textured slices: 10 + 20 + 30
// slice tiles in direction order with their metadata and the grid's slice
// counts; every slice where GDAL puts its corners, every content valid,
// and every pixel of every slice image the colour of the cell it lies on.
TEST(Tiles3dWriter, ColouredVoxetSlices) {
    tev_testing::TempDir dir;
    const std::array<std::uint64_t, 3> n{10, 20, 30};
    const Point origin{356000.0, 5645000.0, -100.0};
    // The axes are turned but stand at right angles: 8 · (-3) + 6 · 4 = 0. Their lengths are 10, 5
    // and 2.5 m, so the block measures 100 × 100 × 75 m. The pixel check at the end relies on the
    // right angle.
    const tev_geometry::GridOrientation steps{{8.0, 6.0, 0.0}, {-3.0, 4.0, 0.0}, {0.0, 0.0, 2.5}};
    // The bounds do not start at zero, so the block's corner is not the origin: (356000, 5645000)
    // + 2 · (8, 6) - 3 · (-3, 4) gives (356025, 5645000). Code that mixed up the two would be 25 m
    // off.
    const tev_geometry::IndexPoint lower{2, -3, 0};
    std::vector<double> values;
    // Cell values are stored with i running fastest, then j, then k, so the cell (i, j, k) has the
    // index i + 10 · (j + 20 · k), and there are 6000 of them.
    for (std::uint64_t k = 0; k < n[2]; ++k)
        for (std::uint64_t j = 0; j < n[1]; ++j)
            for (std::uint64_t i = 0; i < n[0]; ++i) values.push_back(slice_test_value(i, j, k));
    const tev_geometry::IndexPoint upper{lower.x + 10, lower.y + 20, lower.z + 30};
    auto voxet = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "block", origin, tev_geometry::GridBound{lower, upper}, steps, {seg_test::cell_values("poro", values)}, {},
        false, std::nullopt, std::nullopt));
    auto cube = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "cube", origin, tev_geometry::GridBound{{0, 0, 0}, {2, 3, 4}}, steps,
        {seg_test::cell_values("poro", std::vector<double>(24, 5.0))}, {}, false, std::nullopt, std::nullopt));
    // The same grid type under another kind: a seismic cube has to take the path of a coloured
    // voxet. All 24 cells have one value, so it adds nine slices without a pattern to check.
    cube.rekind(GeometryKind::Segy3D);

    auto writer = std::make_shared<t3::Tiles3dWriter>(utm32(), std::nullopt);
    writer->colour_map = classes_map();
    auto files = run(t3::write_glb_tiles(writer, FileWriter(dir.path()), voxet));
    ASSERT_TRUE(files) << files.error().full();
    files = run(t3::write_glb_tiles(writer, std::move(*files), std::move(cube)));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(t3::finalise(std::move(*writer), *files));

    const auto json = read_json(dir / "block.json");
    const auto& block = json["root"]["children"][0];
    EXPECT_EQ(block["metadata"]["properties"]["u_slices"], 10);
    EXPECT_EQ(block["metadata"]["properties"]["v_slices"], 20);
    EXPECT_EQ(block["metadata"]["properties"]["w_slices"], 30);
    const auto& slices = block["children"];
    ASSERT_EQ(slices.size(), 60U);
    EXPECT_EQ(json["root"]["children"][1]["children"].size(), 2U + 3U + 4U);
    struct Expected {
        char letter;
        const char* direction;
        std::uint64_t count;
    };
    // Names, directions and counts in the order in which the tiles are expected. The pixel check
    // further down uses the letters again, indexed by axis.
    const Expected directions[] = {{'X', "u", 10}, {'Y', "v", 20}, {'Z', "w", 30}};
    // Runs on over all three directions: the X slices are the tiles 0 to 9, the Y slices 10 to 29
    // and the Z slices 30 to 59.
    std::size_t tile = 0;
    for (const auto& d : directions) {
        for (std::uint64_t i = 0; i < d.count; ++i, ++tile) {
            const auto& slice = slices[tile];
            // Slices are numbered from 0 in every direction, whatever the lower bounds are: the
            // first X slice is 0, although the block's indices start at 2 there.
            EXPECT_EQ(slice["content"]["uri"], fmt::format("block-slice-{}-{}.glb", d.letter, i));
            EXPECT_EQ(slice["metadata"]["class"], "slice_metadata");
            EXPECT_EQ(slice["metadata"]["properties"]["sliceDirection"], d.direction);
            EXPECT_EQ(slice["metadata"]["properties"]["sliceNumber"], i);
            EXPECT_EQ(slice["geometricError"], 0);
        }
    }
    expect_valid_contents(dir.path());

    // The corners of every slice in the grid's own SRS (each must be
    // drawn), and every other cell corner on a slice (a node of its lattice
    // may lie on any): the block's, then the cube's.
    const auto inputs = dir / "inputs.txt";
    const auto inner = dir / "inner.txt";
    // Counts all cell corners on all slices, the number of vertices it would take to draw every
    // cell by itself: 20260 for the block and 133 for the cube.
    std::uint64_t most_nodes = 0;
    {
        // The braces again close both files before the script reads them. Outer corners and the
        // other nodes are kept apart because the first must all be found among the drawn positions
        // and the second only may be.
        std::ofstream out(inputs);
        std::ofstream further(inner);
        out.precision(17);
        further.precision(17);
        const std::array<tev_geometry::Vec3, 3> axis{steps.u_direction, steps.v_direction, steps.w_direction};
        // Each row gives the axis across the slices, then the two axes within a slice.
        const std::array<std::array<std::size_t, 3>, 3> planes{{{0, 1, 2}, {1, 0, 2}, {2, 0, 1}}};
        for (const auto& [cells, low] : {std::pair{n, lower}, std::pair{std::array<std::uint64_t, 3>{2, 3, 4},
                                                                          tev_geometry::IndexPoint{0, 0, 0}}}) {
            // Starts from the lower bounds, as the origin is just the place of index 0. The cube's
            // bounds start at zero, so there the two are the same.
            const Point corner = origin + axis[0] * double(low.x) + axis[1] * double(low.y) + axis[2] * double(low.z);
            for (const auto& [across, a, b] : planes) {
                for (std::uint64_t i = 0; i < cells[across]; ++i) {
                    most_nodes += (cells[a] + 1) * (cells[b] + 1);
                    for (std::uint64_t t = 0; t <= cells[b]; ++t) {
                        for (std::uint64_t s = 0; s <= cells[a]; ++s) {
                            // A slice lies in the middle of its layer of cells, hence half a step
                            // across. Within the slice the indices run up to the cell count
                            // inclusive, since n cells have n + 1 corners.
                            const Point p = corner + axis[across] * (double(i) + 0.5) + axis[a] * double(s) +
                                            axis[b] * double(t);
                            // The four corners of the slice have both indices at an end. A node on
                            // an edge has only one there and belongs to the optional list.
                            const bool outer = (s == 0 || s == cells[a]) && (t == 0 || t == cells[b]);
                            (outer ? out : further) << p.x << ' ' << p.y << ' ' << p.z << '\n';
                        }
                    }
                }
            }
        }
    }
    const auto positions = dir / "positions.txt";
    const auto loaded = load_with_peer(dir / "block.json", positions);
    EXPECT_EQ(loaded["contents"].get<std::size_t>(), 60U + 9U) << loaded;
    {
        // The block, some 140 m across, is drawn vertex by vertex (one
        // flat quad would be some 0.4 mm off in its middle against a
        // tolerance of 0.14 mm), its
        // slices split into pieces, never finer than its cells and, as its
        // cells of a few metres bend far less, coarser.
        std::ifstream in(positions);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
        // 69 slices drawn as single quads would give exactly 276 positions, so more means that at
        // least one was split. The upper limit is the 20393 counted above: not every cell may have
        // become a piece of its own.
        EXPECT_GT(lines, 4U * 69U);
        EXPECT_LT(lines, most_nodes);
    }
    // Unlike the TIN test, this call passes one more file with positions that may be drawn but
    // need not be.
    const std::string verdict = command_output("/usr/bin/python3 " + quoted(TILESET_POSITIONS_SCRIPT) + " 25832 " +
                                               quoted(inputs) + " " + quoted(positions) + " 0.05 " + quoted(inner) +
                                               " 2>&1");
    EXPECT_EQ(verdict.rfind("ok ", 0), 0U) << verdict;

    // Pixels onto cells: each texel centre, placed on the quad by its
    // texture coordinates, lies in the cell whose colour it shows. The grid
    // axes go into the content frame (earth-centred, y up) as GDAL and the
    // writer's frames put them.
    auto transforms = t3::tileset_transforms(utm32());
    ASSERT_TRUE(transforms);
    // One step of the grid along each axis, as a vector in the frame the GLB vertices use. These
    // are the yardsticks for counting cells in the pixel check.
    std::array<tev_geometry::Vec3, 3> content_axis{};
    {
        // The origin and one step along each axis go through the three transformations in the
        // writer's order. Taking differences afterwards removes the place, so the centre each tile
        // is moved to does not have to be known.
        std::vector<Point> ends{origin, origin + steps.u_direction, origin + steps.v_direction, origin + steps.w_direction};
        ASSERT_TRUE(tev_geometry::transform_point_list(*transforms->to_crs84, ends));
        ASSERT_TRUE(tev_geometry::transform_point_list(*transforms->to_ecef, ends));
        ASSERT_TRUE(tev_geometry::transform_point_list(*tev_writers::gltf::y_up_transform(), ends));
        for (std::size_t a = 0; a < 3; ++a) content_axis[a] = ends[a + 1] - ends[0];
    }
    const auto map = classes_map();
    const std::array<std::array<std::size_t, 3>, 3> planes{{{0, 1, 2}, {1, 0, 2}, {2, 0, 1}}};
    std::size_t checked = 0;
    tile = 0;
    for (const auto& [across, first, second] : planes) {
        for (std::uint64_t i = 0; i < n[across]; ++i, ++tile) {
            tinygltf::Model model;
            std::string error;
            ASSERT_TRUE(gltf_peer::load_glb(dir / fmt::format("block-slice-{}-{}.glb", directions[across].letter, i),
                                            model, error))
                << error;
            ASSERT_EQ(model.images.size(), 1U);
            const auto& image = model.images[0];
            // One pixel per cell: the width is the cell count along the first axis within the
            // slice, the height that along the second.
            ASSERT_EQ(image.width, int(n[first]));
            ASSERT_EQ(image.height, int(n[second]));
            ASSERT_EQ(model.meshes.size(), 1U);
            ASSERT_EQ(model.meshes[0].primitives.size(), 1U);
            const auto& primitive = model.meshes[0].primitives[0];
            // Flat lists: three numbers per vertex for positions, two for texture coordinates, and
            // the indices as numbers that are cast back below.
            const auto xyz = gltf_peer::accessor_values(model, primitive.attributes.at("POSITION"));
            const auto uv = gltf_peer::accessor_values(model, primitive.attributes.at("TEXCOORD_0"));
            const auto indices = gltf_peer::accessor_values(model, primitive.indices);
            ASSERT_EQ(xyz.size() % 3, 0U);
            ASSERT_EQ(uv.size(), xyz.size() / 3 * 2);
            ASSERT_EQ(indices.size() % 3, 0U);
            ASSERT_GE(indices.size(), 6U);
            // The position at texture coordinate (s, t): the drawn triangle
            // whose texture coordinates hold it, blended by its corners.
            auto at = [&](double s, double t) -> std::optional<Point> {
                for (std::size_t k = 0; k < indices.size(); k += 3) {
                    const auto i0 = std::size_t(indices[k]), i1 = std::size_t(indices[k + 1]), i2 = std::size_t(indices[k + 2]);
                    // Solves (s, t) = uv0 + alpha · (uv1 - uv0) + beta · (uv2 - uv0) by
                    // determinants. With texture corners (1, 0), (0, 0), (0, 1) and the point
                    // (0.5, 0.5), det is -1, alpha 0 and beta 0.5: halfway along the side from the
                    // first corner to the third.
                    const double du1 = uv[2 * i1] - uv[2 * i0], dv1 = uv[2 * i1 + 1] - uv[2 * i0 + 1];
                    const double du2 = uv[2 * i2] - uv[2 * i0], dv2 = uv[2 * i2 + 1] - uv[2 * i0 + 1];
                    const double det = du1 * dv2 - du2 * dv1;
                    // A triangle without area in the texture cannot hold a point, and dividing by
                    // its determinant would give infinities.
                    if (det == 0.0) continue;
                    const double ds = s - uv[2 * i0], dt = t - uv[2 * i0 + 1];
                    const double alpha = (ds * dv2 - dt * du2) / det, beta = (dt * du1 - ds * dv1) / det;
                    // Alpha, beta and their sum have to lie between 0 and 1. The small slack keeps
                    // a point on the edge between two triangles from being refused by both through
                    // rounding. If both accept it, the first is taken, which makes no difference,
                    // as they share that edge.
                    if (alpha < -1e-6 || beta < -1e-6 || alpha + beta > 1 + 1e-6) continue;
                    auto corner = [&](std::size_t c) { return Point{xyz[3 * c], xyz[3 * c + 1], xyz[3 * c + 2]}; };
                    return corner(i0) + (corner(i1) - corner(i0)) * alpha + (corner(i2) - corner(i0)) * beta;
                }
                return std::nullopt;
            };
            // The middle of the texture serves as the point to count cells from. It is known to be
            // the middle of the slice, whereas the vertices are relative to a centre that the test
            // does not read.
            const auto middle = at(0.5, 0.5);
            ASSERT_TRUE(middle) << "slice " << directions[across].letter << i << " does not cover its texture";
            const Point centre = *middle;
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    // The half moves from the pixel's corner to its centre, which lies in the
                    // middle of a cell and not on the border between two.
                    const auto drawn = at((x + 0.5) / image.width, (y + 0.5) / image.height);
                    ASSERT_TRUE(drawn) << "slice " << directions[across].letter << i << " pixel " << x << "," << y;
                    const Point p = *drawn;
                    std::array<std::uint64_t, 3> cell{};
                    cell[across] = i;
                    for (const std::size_t a : {first, second}) {
                        const auto& e = content_axis[a];
                        const auto d = p - centre;
                        // Projects the offset from the middle onto one grid step and divides by
                        // the step's squared length, which gives the distance in cells. This works
                        // for each axis by itself because the two are at right angles.
                        const double along = (d.u * e.u + d.v * e.v + d.w * e.w) / (e.u * e.u + e.v * e.v + e.w * e.w);
                        // With 10 cells the middle is at 5. A pixel centre 4.5 steps beyond it
                        // gives 9.5 and so cell 9, one 4.5 steps before it gives 0.5 and cell 0.
                        // The values fall half a cell from the next border, so the slight bending
                        // of the earth cannot change the cell.
                        cell[a] = static_cast<std::uint64_t>(std::floor(double(n[a]) / 2.0 + along));
                    }
                    const auto colour = tev_geometry::color_for_value(
                        map, tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
                                 std::optional<double>(slice_test_value(cell[0], cell[1], cell[2]))));
                    ASSERT_TRUE(colour);
                    // Four bytes per pixel, row after row. The fourth, alpha, is not compared.
                    const auto* px = &image.image[4 * (std::size_t(y) * std::size_t(image.width) + std::size_t(x))];
                    ASSERT_EQ((std::array<int, 3>{px[0], px[1], px[2]}),
                              (std::array<int, 3>{int(colour->r * 255), int(colour->g * 255), int(colour->b * 255)}))
                        << "slice " << directions[across].letter << i << " pixel " << x << "," << y << " cell "
                        << cell[0] << "," << cell[1] << "," << cell[2];
                    ++checked;
                }
            }
        }
    }
    // Each of the three directions shows all 6000 cells once. The sum proves that the loops above
    // ran over every pixel.
    EXPECT_EQ(checked, 3U * 10 * 20 * 30);
}

// The quads through the middle of layers, and the quad record a slice is
// written from.
TEST(Tiles3dSlices, QuadsAndQuadRecord) {
    using tev_geometry::Vec3;
    std::vector<Point> corners;
    // The range from 3 to 3 holds no layer: the result is 0 and the list stays empty.
    EXPECT_EQ(t3::slice_quads({0, 0, 0}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, 3, 3, corners), 0U);
    EXPECT_TRUE(corners.empty());
    // Two layers of four corners each. The step is 2 along z, so the middles of the layers 0 and 1
    // are at 2 · 0.5 = 1 and 2 · 1.5 = 3. The corners go around the quad, not in rows, which is
    // the order the triangles (0, 1, 2), (0, 2, 3) need.
    EXPECT_EQ(t3::slice_quads({0, 0, 0}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, 0, 2, corners), 8U);
    const std::vector<Point> expected{{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1},
                                      {-1, -1, 3}, {1, -1, 3}, {1, 1, 3}, {-1, 1, 3}};
    ASSERT_EQ(corners.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(corners[k].x, expected[k].x) << k;
        EXPECT_EQ(corners[k].y, expected[k].y) << k;
        EXPECT_EQ(corners[k].z, expected[k].z) << k;
    }

    auto metadata = g::meta("slab", {g::column<tev_geometry::PropertyType::Float64>("poro", {1.0, 2.0})});
    // An origin, a property column and attributes in unsorted order, so that the checks below can
    // tell what the record keeps and what it drops.
    metadata.origin = Point{5, 6, 7};
    metadata.attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom("b"), std::int64_t{2});
    metadata.attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom("a"), std::string("x"));
    tev_writers::gltf::gltf_bin::BinBuffer image;
    // Three bytes on purpose, a length that is no multiple of four.
    image.push_encoded(std::vector<std::uint8_t>{1, 2, 3});
    auto quad = t3::textured_quad_mesh(std::move(metadata), {expected[0], expected[1], expected[2], expected[3]},
                                       {{{{0, 1, 2}}, {{0, 2, 3}}}}, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}},
                                       std::move(image));
    EXPECT_EQ(quad.surface.metadata.name, "slab");
    // The column is gone because the colours are in the image by now, and the origin is back at
    // zero. The attributes stay, and in the order given, "b" before "a".
    EXPECT_TRUE(quad.surface.metadata.properties.empty());
    EXPECT_EQ(quad.surface.metadata.origin.x, 0.0);
    EXPECT_EQ(quad.surface.metadata.origin.z, 0.0);
    ASSERT_EQ(quad.surface.metadata.attributes.size(), 2U);
    EXPECT_EQ(quad.surface.metadata.attributes[0].first, tev_geometry::ObjectAttributeKey::custom("b"));
    EXPECT_EQ(quad.surface.metadata.attributes[1].first, tev_geometry::ObjectAttributeKey::custom("a"));
    EXPECT_EQ(quad.surface.points.get().size(), 4U);
    EXPECT_EQ(quad.surface.primitives.get().size(), 2U);
    EXPECT_EQ(quad.texture_coordinates.size(), 4U);
    // The recorded length is 4 for three bytes put in: the image is padded to the next multiple of
    // four.
    EXPECT_EQ(quad.image.image_lengths, std::vector<std::uint64_t>{4});
}

// A slice's lattice: nodes at every m cells (the last piece shorter), the
// quad's corners, texture coordinates and winding at its outer corners,
// never more nodes than cell corners; and the pieces chosen by how the
// slice bends: as few as keep within the budget, never finer than a cell.
TEST(Tiles3dSlices, LatticeAndPieces) {
    using tev_geometry::Vec3;
    const struct {
        // `cells` is the size of the slice and `every` the size of a piece, both in cells along
        // the two axes. In the first row, 5 cells in pieces of 2 put nodes at 0, 2, 4 and 5, the
        // last piece being one cell long.
        std::array<std::uint64_t, 2> cells, every;
        std::vector<std::uint64_t> along, across; // node indices
    } lattices[] = {
        {{5, 3}, {2, 3}, {0, 2, 4, 5}, {0, 3}},
        {{5, 3}, {5, 3}, {0, 5}, {0, 3}},
        {{5, 3}, {9, 0}, {0, 5}, {0, 1, 2, 3}}, // beyond the cells, below 1
        {{4, 1}, {1, 1}, {0, 1, 2, 3, 4}, {0, 1}},
    };
    const Point corner{10, 20, 30};
    // Steps of different length and direction, the second one downward, so a mix-up of the axes or
    // of a sign gives other coordinates. The corner adds the offsets 10, 20 and 30 seen below.
    const Vec3 first{2, 0, 0}, second{0, 0, -1};
    for (const auto& row : lattices) {
        SCOPED_TRACE(fmt::format("{}x{} every {},{}", row.cells[0], row.cells[1], row.every[0], row.every[1]));
        const auto l = t3::slice_lattice(corner, first, second, row.cells, row.every);
        const std::size_t w = row.along.size(), h = row.across.size();
        ASSERT_EQ(l.points.size(), w * h);
        ASSERT_EQ(l.texture_coordinates.size(), w * h);
        // Two triangles for each piece: 4 × 2 nodes make 3 × 1 pieces and 6 triangles.
        ASSERT_EQ(l.triangles.size(), 2 * (w - 1) * (h - 1));
        EXPECT_LE(l.points.size(), (row.cells[0] + 1) * (row.cells[1] + 1));
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const auto& p = l.points[y * w + x];
                EXPECT_EQ(p.x, 10.0 + 2.0 * double(row.along[x]));
                EXPECT_EQ(p.y, 20.0);
                EXPECT_EQ(p.z, 30.0 - double(row.across[y]));
                const auto& uv = l.texture_coordinates[y * w + x];
                // The first coordinate runs backwards, from 1 down to 0. It follows the cell index
                // and not the node's place in the list: node 4 of 5 cells has 1 - 4/5 = 0.2. This
                // keeps the image on its cells when the last piece is shorter.
                EXPECT_EQ(uv[0], float(1.0 - double(row.along[x]) / double(row.cells[0])));
                EXPECT_EQ(uv[1], float(double(row.across[y]) / double(row.cells[1])));
            }
        }
        // The quad's corner texture coordinates, exact.
        EXPECT_EQ(l.texture_coordinates[0], (tev_writers::writer_helper::tiling_helper::Float3{1, 0, 0}));
        EXPECT_EQ(l.texture_coordinates[w - 1], (tev_writers::writer_helper::tiling_helper::Float3{0, 0, 0}));
        EXPECT_EQ(l.texture_coordinates[w * h - 1], (tev_writers::writer_helper::tiling_helper::Float3{0, 1, 0}));
        EXPECT_EQ(l.texture_coordinates[w * (h - 1)], (tev_writers::writer_helper::tiling_helper::Float3{1, 1, 0}));
        // Every piece wound as the quad: (0, 1, 2), (0, 2, 3) of its corners.
        EXPECT_EQ(l.triangles[0].vertices, (std::array<std::uint64_t, 3>{0, 1, w + 1}));
        // The second triangle starts at node 0 again and closes the piece over node w in the next
        // row, so both triangles have the same winding.
        EXPECT_EQ(l.triangles[1].vertices, (std::array<std::uint64_t, 3>{0, w + 1, w}));
        for (const auto& t : l.triangles) {
            for (const auto v : t.vertices) EXPECT_LT(v, l.points.size());
        }
    }

    // Budget 1: a piece of m × n cells keeps (m²·a + n²·b)/8 + m·n·c/4.
    const struct {
        t3::SliceBends bends;
        std::array<std::uint64_t, 2> cells;
        double budget;
        std::array<std::uint64_t, 2> want;
    } pieces[] = {
        {{0, 0, 0}, {300, 7}, 1.0, {300, 7}},          // flat: one piece
        {{0.5, 0.5, 0}, {10, 10}, 1.0, {2, 3}},        // m² + n² ≤ 16: 5 × 4 pieces
        {{8, 0, 0}, {10, 10}, 1.0, {1, 10}},           // bends along the first axis only
        {{0, 0, 4}, {10, 10}, 1.0, {1, 1}},            // twist: m·n ≤ 1
        {{0, 0, 0.5}, {10, 10}, 1.0, {2, 4}},          // m·n ≤ 8: 5 × 3 pieces
        {{9, 9, 9}, {10, 10}, 1.0, {1, 1}},            // a cell beyond: one cell a piece
        {{std::nan(""), 0, 0}, {10, 10}, 1.0, {1, 1}}, // no measure: one cell a piece
        {{0.08, 0, 0}, {100, 1}, 1.0, {10, 1}},        // m² · 0.01 ≤ 1
    };
    for (const auto& row : pieces) {
        SCOPED_TRACE(fmt::format("bends {} {} {} cells {}x{}", row.bends.first, row.bends.second, row.bends.twist,
                                 row.cells[0], row.cells[1]));
        const auto got = t3::piece_cells(row.bends, row.cells, row.budget);
        EXPECT_LE(got[0], row.cells[0]);
        EXPECT_LE(got[1], row.cells[1]);
        EXPECT_GE(got[0], 1U);
        EXPECT_GE(got[1], 1U);
        // Rounds up the number of pieces per axis: 10 cells in pieces of 3 are (10 - 1) / 3 + 1 =
        // 4. The numbers of pieces are compared and not their sizes, because 2 × 3 and 3 × 2 both
        // need 20 pieces and either is a right answer.
        const auto count = [&](const std::array<std::uint64_t, 2>& m) {
            return ((row.cells[0] - 1) / m[0] + 1) * ((row.cells[1] - 1) / m[1] + 1);
        };
        EXPECT_EQ(count(got), count(row.want)) << got[0] << "x" << got[1];
        // Pieces of one cell are let off, as nothing finer is allowed even if the budget is
        // missed. With bends of 9, 9 and 9 such a piece still has (9 + 9) / 8 + 9 / 4 = 4.5
        // against a budget of 1, and with NaN no comparison could succeed.
        if (got != std::array<std::uint64_t, 2>{1, 1}) {
            EXPECT_LE(t3::piece_deviation(row.bends, got[0], got[1]), row.budget);
        }
    }
}

} // namespace
} // namespace tiles3d_test
