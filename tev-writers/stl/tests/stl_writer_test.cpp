// The STL writer: what each kind becomes, what is refused (and then leaves
// no file), the byte layout, round trips through our STL reader and
// numpy-stl reading every file written.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tev_parsers/stl/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/stl.hpp"

namespace tev_writers::stl {
namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::Triangle;

// A unit square at height z, cut along the diagonal from point 0 to point 2. Both triangles run
// counter-clockwise seen from above, so their normals are (0, 0, 1). As a file it takes 84 + 2 *
// 50 = 184 bytes.
BufferedGeometry square(std::string name, double z = 0.0) {
    return tg::tin(std::move(name), {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}}, {{{0, 1, 2}}, {{0, 2, 3}}});
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StlWriter, RefusedGeometriesLeaveNoFile) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string error;  // root prefix
    };
    std::vector<Case> cases;
    cases.push_back({"point set", tg::point_set("p", {{0, 0, 0}}), "Unsupported geometry kind PointSet"});
    cases.push_back({"multi-line", tg::lines("l", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}}), "Unsupported geometry kind MultiLine"});
    cases.push_back({"voxet", tg::leaf<GeometryKind::Voxet>("v"), "Unsupported geometry kind Voxet"});
    // Holds a TIN that could be written on its own: the kind of the outer geometry decides, not
    // its content.
    cases.push_back({"profile", tg::collection(GeometryKind::Profile, "pr", {square("a")}), "Unsupported geometry kind Profile"});
    cases.push_back({"collinear corners", tg::tin("d", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{{0, 1, 2}}}),
                     "Encountered a degenerated triangle: "});
    // The cross product is about 1e-18 and counts as degenerate. ByteLayout has the other side of
    // the limit: sides of 1e-5 give 1e-10 and are written.
    cases.push_back({"sides of 1e-9", tg::tin("s", {{0, 0, 0}, {1e-9, 0, 0}, {0, 1e-9, 0}}, {{{0, 1, 2}}}),
                     "Encountered a degenerated triangle: "});
    // The first triangle is fine and the second uses point 0 twice. The empty folder shows that
    // all facets are checked before a file is made, not one by one while writing.
    cases.push_back({"the second triangle degenerate",
                     tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}, {{0, 0, 1}}}),
                     "Encountered a degenerated triangle: "});
    // Three points allow the indices 0 to 2, so 3 is the first one out of range.
    cases.push_back({"an index beyond the points", tg::tin("i", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 3}}}),
                     "Triangle "});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        auto got = write_geometry(FileWriter(dir.path()), std::move(c.geometry));
        ASSERT_FALSE(got.has_value());
        // Only the beginning is compared; what follows it describes the triangle at hand.
        EXPECT_TRUE(got.error().root().starts_with(c.error)) << got.error().full();
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

// A strip of `n` triangles.
BufferedGeometry strip(std::string name, std::size_t n) {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
    // Two rows of points in a zigzag: (0,0), (0,1), (1,0), (1,1) and so on. Triangle i takes the
    // points i, i + 1 and i + 2, which is why n triangles need n + 2 points. None is degenerate,
    // but neighbours run in opposite directions, so their normals alternate between down and up.
    for (std::size_t i = 0; i < n + 2; ++i) points.push_back({static_cast<double>(i / 2), static_cast<double>(i % 2), 0.0});
    for (std::size_t i = 0; i < n; ++i) triangles.push_back(Triangle{{i, i + 1, i + 2}});
    return tg::tin(std::move(name), std::move(points), std::move(triangles));
}

// A write that fails on the way (a file size limit standing in for a full
// disk) leaves no file: a cut binary STL still announces every facet.
TEST(StlWriter, AFailedWriteLeavesNoFile) {
    tev_testing::TempDir dir;
    // 80000 facets need 84 + 4000000 bytes against a limit of 204800, so the write breaks off
    // after the file was made. The lambda's string comes back as `got.text`; the folder is looked
    // at from this process afterwards.
    const auto got = tev_testing::run_limited({.file_size = 200 * 1024}, [&] {
        auto written = write_geometry(FileWriter(dir.path()), strip("bigstl", 80000));
        return written ? std::string() : written.error().full();
    });
    // The child itself must end normally: the limit has to come back as an error of the writer,
    // not end the process.
    EXPECT_TRUE(got.status.success()) << got.describe();
    EXPECT_NE(got.text.find("while writing bigstl.stl"), std::string::npos) << got.text;
    EXPECT_NE(got.text.find("File too large"), std::string::npos) << got.text;
    EXPECT_TRUE(files_in(dir.path()).empty());
    // Under the limit the same writer writes the whole file.
    auto small = write_geometry(FileWriter(dir.path()), strip("small", 1000));
    ASSERT_TRUE(small) << small.error().full();
    // 50084 bytes, well below the 204800 of the limited run.
    EXPECT_EQ(fs::file_size(dir.path() / "small.stl"), 84U + 50U * 1000U);
}

TEST(StlWriter, ByteLayout) {
    tev_testing::TempDir dir;
    // A mesh without triangles is no error. Its count is zero like the header, so the whole file
    // is 84 zero bytes.
    auto empty = write_geometry(FileWriter(dir.path()), tg::tin("empty", {}, {}));
    ASSERT_TRUE(empty.has_value()) << empty.error().full();
    EXPECT_EQ(tev_testing::read_file(dir / "empty.stl"), std::string(84, '\0'));

    // A tiny but valid triangle: cross-product components of about 1e-10.
    auto tiny = write_geometry(FileWriter(dir.path()), tg::tin("tiny", {{0, 0, 0}, {1e-5, 0, 0}, {0, 1e-5, 0}}, {{{0, 1, 2}}}));
    ASSERT_TRUE(tiny.has_value()) << tiny.error().full();
    const std::string bytes = tev_testing::read_file(dir / "tiny.stl");
    ASSERT_EQ(bytes.size(), 84U + 50U);
    EXPECT_EQ(bytes.substr(0, 80), std::string(80, '\0'));
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(count, 1U);
    // The twelve floats of a record: the normal in f[0] to f[2], then three per corner. f[6] is
    // therefore the x of the second corner, the 1e-5 given above.
    float f[12];
    std::memcpy(f, bytes.data() + 84, sizeof f);
    // The normal has length 1 although the cross product is only about 1e-10 long.
    EXPECT_EQ((std::vector<float>(f, f + 3)), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(f[6], 1e-5F);
    // The last two bytes of the 50-byte record, after 48 bytes of floats.
    EXPECT_EQ(bytes.substr(84 + 48), std::string(2, '\0'));
}

TEST(StlWriter, KindsBecomeOneFileOfTriangles) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string file;
        std::size_t facets;
    };
    std::vector<Case> cases;
    // Two parts of two triangles each.
    cases.push_back({"two TIN parts merged", tg::collection("both", {square("a"), square("b", 1.0)}), "both.stl", 4});
    {
        // The file holds no columns: one column name of two types in two
        // parts is no reason to refuse.
        auto a = square("a");
        // One value per point: "val" is a float column here and an integer column in the other
        // part.
        a.metadata().properties.push_back(tg::column<tev_geometry::PropertyType::Float64>("val", {1.5, 2, 3, 4}));
        auto b = square("b", 1.0);
        b.metadata().properties.push_back(tg::column<tev_geometry::PropertyType::Integer>("val", {1, 2, 3, 4}));
        cases.push_back({"one column name of two types", tg::collection("typed", {a, b}), "typed.stl", 4});
    }
    // One tetrahedron: its four faces, outward.
    cases.push_back({"a solid's surface",
                     tg::tetra("solid", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}), "solid.stl",
                     4});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        auto got = write_geometry(FileWriter(dir.path()), std::move(c.geometry));
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // Compares the whole folder, so a file left over beside the expected one would fail too.
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{c.file});
        // Four facets give 84 + 200 = 284 bytes.
        EXPECT_EQ(fs::file_size(dir / c.file), 84 + 50 * c.facets);
    }
}

// Two geometries of one name through one file set: two files, neither
// appended to the other.
TEST(StlWriter, ASecondGeometryOfTheSameNameGetsItsOwnFile) {
    tev_testing::TempDir dir;
    // Goes through the boxed writer, so the coroutine entry is covered as well as the plain
    // function.
    auto writer = boxed_stl_writer();
    auto first = tev_testing::run(writer.write_boxed(FileWriter(dir.path()), square("A")));
    ASSERT_TRUE(first.has_value());
    // The file set returned by the first write is moved into the second. A new FileWriter on the
    // same folder wouldn't test two geometries within one set.
    auto second = tev_testing::run(writer.write_boxed(std::move(*first), square("A", 2.0)));
    ASSERT_TRUE(second.has_value()) << second.error().full();
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"A.stl", "A_1.stl"}));
    // The header and two facets. A file that also held the first square's facets would be larger.
    EXPECT_EQ(fs::file_size(dir / "A_1.stl"), 84U + 100U);
    EXPECT_EQ(second->written_files().size(), 2U);
}

// What we write reads back through our reader as the same TIN at 32-bit
// precision, and numpy-stl sees the same facets with unit normals.
TEST(StlWriter, RoundTripsThroughOurReaderAndNumpyStl) {
    struct Case {
        std::string name;
        std::vector<Point> points;
        std::vector<Triangle> triangles;
    };
    // Each case aims at one thing. Minus zero must keep its sign. With 1e21 and 1e20 the cross
    // product reaches 1e41, above the largest float of about 3.4e38, so the normal has to be
    // worked out in 64 bits. The georeferenced points lose digits when rounded to float. The last
    // one has a name with blanks and a non-ASCII letter, and a triangle whose corners are listed
    // backwards.
    const std::vector<Case> cases = {
        {"zeros and minus zeros", {{0, 0, 0}, {-0.0, 1, 0}, {1, 0, -0.0}, {0, -0.0, 1}}, {{{0, 1, 2}}, {{0, 2, 3}}}},
        {"large, small, negative",
         {{1e21, 0, 0}, {1e21, 1e20, 0}, {0, 1e20, -1e21}, {1e-7, -2e-7, 3e-7}},
         {{{0, 1, 2}}, {{3, 0, 1}}}},
        {"georeferenced", {{456789.125, 5432100.5, -1200.25}, {456800.5, 5432100.5, -1200}, {456790, 5432200.75, -1100}},
         {{{0, 1, 2}}}},
        {"name with blanks and ü", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{2, 1, 0}}}},
    };
    tev_testing::TempDir dir;
    // The script comes first, then the files in the order of the cases; the loop over the output
    // below relies on that order.
    std::vector<std::string> args = {STL_WRITER_PEER};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = write_geometry(FileWriter(dir.path()), tg::tin(c.name, c.points, c.triangles));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        ASSERT_EQ(written->written_files().size(), 1U);
        // Taken from the file set, so the test doesn't depend on how such a name is turned into a
        // file name.
        const std::string file = written->written_files()[0].string();
        args.push_back((dir / file).string());
        auto back = tev_testing::run(tev_parsers::stl::parse_file(dir.path(), file));
        ASSERT_TRUE(back.has_value()) << back.error().full();
        const auto* tin = back->parts.at(0).get_if<GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr);
        std::vector<Point> rounded;
        for (const auto& p : c.points) {
            // The cast does the rounding; widening back to double is exact, so these are the
            // values expected from the reader.
            rounded.push_back({static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
        }
        // The reader numbers corners by first appearance in the facets.
        std::vector<Point> expected;
        std::vector<Triangle> expected_triangles;
        std::map<std::uint64_t, std::uint64_t> renumber;
        for (const auto& t : c.triangles) {
            Triangle r;
            for (std::size_t k = 0; k < 3; ++k) {
                // A point gets the next free number the first time a facet uses it. For the
                // triangle {2, 1, 0} point 2 becomes 0, point 1 stays 1 and point 0 becomes 2: the
                // expected triangle is {0, 1, 2} and the points are listed in the order 2, 1, 0.
                auto [it, fresh] = renumber.emplace(t.vertices[k], expected.size());
                if (fresh) expected.push_back(rounded[t.vertices[k]]);
                r.vertices[k] = it->second;
            }
            expected_triangles.push_back(r);
        }
        ASSERT_EQ(tin->points.get().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& got = tin->points.get()[i];
            // Compared as bits, because -0.0 == 0.0 holds and a lost sign would go unnoticed.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.x), std::bit_cast<std::uint64_t>(expected[i].x)) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.y), std::bit_cast<std::uint64_t>(expected[i].y)) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.z), std::bit_cast<std::uint64_t>(expected[i].z)) << i;
        }
        EXPECT_EQ(tin->primitives.get(), expected_triangles);
    }
    // Last in the list, so its output line comes after those of the cases.
    args.push_back((dir / "empty.stl").string());
    ASSERT_TRUE(write_geometry(FileWriter(dir.path()), tg::tin("empty", {}, {})).has_value());
    const auto peer = tev_testing::run("/usr/bin/python3", args);
    // Exit code 3 is the script's sign that the module is missing. By then our own reader has
    // checked every case, so only the comparison with the peer is skipped.
    if (peer.status.exited && peer.status.code == 3) GTEST_SKIP() << "numpy-stl (python3-stl) is not installed";
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    std::istringstream lines(peer.stdout_text);
    std::string line;
    std::size_t k = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::size_t facets = 0;
        double deviation = 0;
        // A line starts with the facet count and the largest tolerated quantity to test, the
        // deviation of the normals; nine hexadecimal words per facet follow.
        words >> facets >> deviation;
        if (k < cases.size()) {
            SCOPED_TRACE(cases[k].name);
            EXPECT_EQ(facets, cases[k].triangles.size());
            // Leaves room for the rounding of the normals to float, which is about 6e-8 for a
            // component near 1.
            EXPECT_LT(deviation, 1e-6);
            for (const auto& t : cases[k].triangles) {
                // The words come facet by facet, corner by corner, as x, y, z. These are the
                // original corner indices, since the file stores coordinates and knows nothing of
                // the reader's numbering.
                for (auto v : t.vertices) {
                    for (double c : {cases[k].points[v].x, cases[k].points[v].y, cases[k].points[v].z}) {
                        std::string hex;
                        words >> hex;
                        // Both sides are the bit pattern of a 32-bit float, so minus zero
                        // (80000000) differs from zero here too.
                        EXPECT_EQ(std::strtoul(hex.c_str(), nullptr, 16), std::bit_cast<std::uint32_t>(static_cast<float>(c)));
                    }
                }
            }
        } else {
            EXPECT_EQ(facets, 0U);  // the 84-byte file
        }
        ++k;
    }
    // One line per case and one for the empty file, five in all. Without this, a peer that printed
    // too few lines would pass.
    EXPECT_EQ(k, cases.size() + 1);
}

} // namespace
} // namespace tev_writers::stl
