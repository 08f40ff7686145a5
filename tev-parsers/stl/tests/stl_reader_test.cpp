// The STL reader into memory: both grammars, detection, vertex sharing by
// bit pattern, the error texts with file and place, every prefix of a small
// file, and the files other programs wrote, counted against numpy-stl.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tev_helper/log.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::stl {
namespace {

using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_testing::run;

// One binary record: twelve floats, 48 bytes, to which binary_stl adds a two-byte attribute word.
// A facet therefore takes 50 bytes, the figure behind the byte offsets in the tests below.
struct Facet {
    std::array<float, 3> normal{};
    std::array<std::array<float, 3>, 3> corners{};
};

// Builds a binary STL in memory: 80 header bytes, a four-byte count, then 50 bytes per facet and
// the tail. The count is a parameter of its own and is not checked against facets, so a test can
// announce more or fewer than it writes. Two facets without a tail give 84 + 2 * 50 = 184 bytes.
std::string binary_stl(std::string_view header, const std::vector<Facet>& facets, std::uint32_t count,
                       std::string_view tail = {}, std::uint16_t attribute = 0) {
    std::string out(80, '\0');
    // A longer header is cut at 80 bytes and a shorter one keeps the zero bytes behind it, so the
    // count stands at byte 80 in every file built here.
    std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), 80));
    // Appends the bytes of a value as they lie in memory. The argument's type sets the width, so
    // count must stay a 32-bit and attribute a 16-bit integer, or each later field would shift.
    auto put = [&out](auto v) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        out.append(b, sizeof v);
    };
    put(count);
    for (const auto& f : facets) {
        for (float v : f.normal) put(v);
        for (const auto& c : f.corners) {
            for (float v : c) put(v);
        }
        // Every facet of a file gets the same attribute word; the default 0 means no attribute
        // bits.
        put(attribute);
    }
    out += tail;
    return out;
}

// What the tests compare, copied out of the parsed collection. The triangles hold indices into
// points.
struct Read {
    std::vector<Point> points;
    std::vector<std::array<std::uint64_t, 3>> triangles;
    std::string name;
};

// Parses a file that must give exactly one TIN part and checks what all such reads share: the
// collection carries the file name, the part has no properties, and the first attribute is the
// default colour. A failed parse is handed back and not reported as a test failure, so callers can
// examine the error. Files with several solids call parse_file directly, since the check for one
// part would fail.
tev_helper::Result<Read> read_stl_file(const std::filesystem::path& dir, const std::string& name) {
    auto got = run(parse_file(dir, name));
    if (!got) return std::unexpected(got.error());
    EXPECT_EQ(got->parts.size(), 1U);
    EXPECT_EQ(got->metadata.name, name);
    const auto* tin = got->parts.at(0).get_if<GeometryKind::Tin>();
    EXPECT_NE(tin, nullptr);
    Read out;
    out.name = tin->metadata.name;
    out.points = tin->points.get();
    for (const auto& t : tin->primitives.get()) out.triangles.push_back(t.vertices);
    EXPECT_TRUE(tin->metadata.properties.empty());
    const auto& colour = got->metadata.attributes.at(0).second;
    EXPECT_EQ(std::get<tev_geometry::Color>(colour), (tev_geometry::Color{1.0F, 0.0F, 1.0F, 0.0F}));
    return out;
}

// A unit square cut along its diagonal: six corners, four of them distinct. The second normal
// points down although its corners run counter-clockwise seen from above, so a reader that turned
// facets by their normal would give other indices.
const std::string kTwoFacets =
    "solid two\n"
    "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 1 1 0\n endloop\nendfacet\n"
    "facet normal 0 0 -1\n outer loop\n  vertex 0 0 0\n  vertex 1 1 0\n  vertex 0 1 0\n endloop\nendfacet\n"
    "endsolid two\n";

// Runs each text through a file and checks either the counts of points and triangles or the start
// of the root error. Rows that fail leave both counts at 0, which are then not looked at.
TEST(StlReader, AsciiGrammarTable) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t points;
        std::size_t triangles;
        std::string error;  // root text prefix; empty: reads
    };
    const std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n";
    // Some rows rest on numbers. The corners 0 0 0 and -0.0 0 0 differ in the sign bit, so that
    // facet keeps 3 points. 1e39 lies above the largest float, about 3.4e38, and is refused like
    // inf. In the long facet line, "facet normal 0 0 1 " takes 19 characters, so 181 digits fill
    // the 200 shown before the ellipsis. An empty solid still gives a part, as read_stl_file
    // expects one.
    const std::vector<Case> cases = {
        {"solid and endsolid only", "solid x\nendsolid x\n", 0, 0, ""},
        {"shared edge: four vertices", kTwoFacets, 4, 2, ""},
        {"0.0 and -0.0 stay two",
         "solid z\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex -0.0 0 0\nvertex 1 1 0\nendloop\nendfacet\n"
         "endsolid\n",
         3, 1, ""},
        {"CRLF and blank lines", "solid c\r\n\r\n" + std::string("facet normal 0 0 1\r\nouter loop \r\nvertex 0 0 0\r\n"
                                                                   "vertex 1 0 0\r\nvertex 1 1 0\r\nendloop\r\nendfacet\r\n\r\n") +
                                     "endsolid c\r\n",
         3, 1, ""},
        {"text after endsolid", "solid a\n" + facet + "endsolid a\nfacet normal 0 0 1\n", 0, 0,
         "expected solid or the end of the file, got facet normal 0 0 1"},
        {"no endsolid", "solid a\n" + facet, 0, 0, "EOF while expecting facet or endsolid."},
        {"two normal numbers", "solid a\nfacet normal 0 0\n", 0, 0, "invalid facet header: facet normal 0 0"},
        {"infinite vertex", "solid a\nfacet normal 0 0 1\nouter loop\nvertex inf 0 0\n", 0, 0,
         "expected finite f32, got inf"},
        {"overflowing vertex", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 1e39 0 0\n", 0, 0,
         "expected finite f32, got 1e39"},
        {"no outer loop", "solid a\nfacet normal 0 0 1\nvertex 0 0 0\n", 0, 0, "expected outer loop, got vertex 0 0 0"},
        {"short vertex", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 1 2\n", 0, 0, "vertex f32 f32 f32, got vertex 1 2"},
        {"end inside the loop", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n", 0, 0, "EOF while expecting vertex"},
        {"no endfacet", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\n", 0,
         0, "EOF while expecting endfacet"},
        {"word for a number", "solid a\nfacet normal 0 zero 1\n", 0, 0, "invalid float literal `zero`"},
        {"\"solid\" alone opens an ASCII file", "solid\nendsolid\n", 0, 0, ""},
        {"keywords in capitals", "SOLID A\nFACET NORMAL 0 0 1\nOUTER LOOP\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 1 1 0\n"
                                 "ENDLOOP\nENDFACET\nENDSOLID A\n", 3, 1, ""},
        {"a byte-order mark before solid", "\xEF\xBB\xBFsolid b\n" + facet + "endsolid b\n", 3, 1, ""},
        // A line of 3 MiB: the text shows its first 200 characters.
        {"a facet line of 3 MiB", "solid a\nfacet normal 0 0 1 " + std::string(3 << 20, '1') + "\n", 0, 0,
         "invalid facet header: facet normal 0 0 1 " + std::string(181, '1') + "\u2026"},
        {"a vertex word of 3 MiB", "solid a\nfacet normal 0 0 1\nouter loop\nvertex " + std::string(3 << 20, '1') + " 0 0\n",
         0, 0, "expected finite f32, got " + std::string(200, '1') + "\u2026"},
    };
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, so the name searched for in the errors stays the
        // same.
        dir.write_file("case.stl", c.text);
        auto got = read_stl_file(dir.path(), "case.stl");
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().full();
            EXPECT_EQ(got->points.size(), c.points);
            EXPECT_EQ(got->triangles.size(), c.triangles);
        } else {
            ASSERT_FALSE(got.has_value());
            // The root is matched by its beginning because a message may go on after the part that
            // matters here. The printed text is cut to 400 characters, as a fault in shortening
            // could otherwise put megabytes in the test log.
            EXPECT_TRUE(got.error().root().starts_with(c.error)) << got.error().full().substr(0, 400);
            // The file name is looked for in the full text, which has the context around the root.
            EXPECT_NE(got.error().full().find("case.stl"), std::string::npos) << got.error().full().substr(0, 400);
            // Bounds the whole message, context included, so the 3 MiB rows also fail if an outer
            // layer repeats the line unshortened.
            EXPECT_LT(got.error().full().size(), 2000U);
        }
    }
}

TEST(StlReader, SharesVerticesInOrderOfFirstAppearance) {
    tev_testing::TempDir dir;
    // The capitals in the name check that it is kept as given, and that the extension need not be
    // in lower case.
    dir.write_file("Two.STL", kTwoFacets);
    auto got = read_stl_file(dir.path(), "Two.STL");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(got->name, "Two.STL");
    EXPECT_EQ(got->points, (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    // The first facet numbers its corners 0, 1, 2. The second finds (0 0 0) as 0 and (1 1 0) as 2,
    // and adds (0 1 0) as 3.
    EXPECT_EQ(got->triangles, (std::vector<std::array<std::uint64_t, 3>>{{0, 1, 2}, {0, 2, 3}}));
}

// Enough facets that the vertex table grows several times, batches fill and
// records straddle the read buffer; corners drawn from a pool, so many are
// shared, and 0 beside -0 stays two vertices. The expected points and indices
// come from a plain map keyed by the corners' bits.
TEST(StlReader, LargeBinarySharesExactlyTheSameBits) {
    std::vector<std::array<float, 3>> pool;
    // A fixed seed makes the pool and the facets the same in every run, so a failure can be
    // repeated.
    std::uint64_t state = 12345;
    // Steps a linear congruential generator and uses its high bits. The shift by 33 leaves 31
    // bits, so the cast to a signed integer cannot go negative, and the result is one of 2000
    // multiples of 0.37 starting at 0.
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(static_cast<std::int32_t>(state >> 33) % 2000) * 0.37F;
    };
    // Braced initialisers are evaluated from left to right, so the three calls fill x, y and z in
    // a fixed order.
    for (int i = 0; i < 9000; ++i) pool.push_back({next(), next(), next()});
    // The two zeros must stay the last entries of the pool, since facet 7 below finds them by
    // their distance from the end.
    pool.push_back({0.0F, 0.0F, 0.0F});
    pool.push_back({-0.0F, 0.0F, 0.0F});
    std::vector<Facet> facets(20000);
    for (auto& f : facets) {
        for (auto& c : f.corners) {
            // The same generator step, here used to pick an entry. 60000 corners drawn from 9002
            // entries repeat each about seven times on average.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            c = pool[static_cast<std::size_t>((state >> 33) % pool.size())];
        }
    }
    // Puts both zeros into one facet whatever the draw gave, so the last check of this test always
    // has a case to look at.
    facets[7].corners[0] = pool[pool.size() - 2];
    facets[7].corners[1] = pool[pool.size() - 1];

    // The key is made of bits and not floats, because 0.0 and -0.0 compare equal as floats and
    // would fall on one entry.
    std::map<std::array<std::uint32_t, 3>, std::uint64_t> seen;
    std::vector<Point> points;
    std::vector<std::array<std::uint64_t, 3>> triangles;
    for (const auto& f : facets) {
        std::array<std::uint64_t, 3> t{};
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& c = f.corners[k];
            const std::array<std::uint32_t, 3> key{std::bit_cast<std::uint32_t>(c[0]), std::bit_cast<std::uint32_t>(c[1]),
                                                   std::bit_cast<std::uint32_t>(c[2])};
            // The size before the insertion is the index the corner gets if it is new. For a known
            // key emplace changes nothing and returns the older entry, whose index is then used.
            auto [it, fresh] = seen.emplace(key, points.size());
            if (fresh) points.push_back(Point{c[0], c[1], c[2]});
            t[k] = it->second;
        }
        triangles.push_back(t);
    }

    tev_testing::TempDir dir;
    // The file comes to 84 + 20000 * 50 = 1000084 bytes.
    dir.write_file("many.stl", binary_stl("many", facets, static_cast<std::uint32_t>(facets.size())));
    auto got = read_stl_file(dir.path(), "many.stl");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->points.size(), points.size());
    EXPECT_TRUE(got->points == points);
    EXPECT_TRUE(got->triangles == triangles);
    // Shows directly that 0.0 and -0.0 got different indices.
    EXPECT_NE(got->triangles[7][0], got->triangles[7][1]);
}

// Covers the binary form and the choice between binary and ASCII when the header begins with
// "solid". The two facets have five distinct corners: (1 1 0) is shared, while -0.0 in the second
// does not match 0.0 in the first.
TEST(StlReader, BinaryLayouts) {
    // The normal contradicts the corner order: the order wins.
    const std::vector<Facet> facets = {
        {{0, 0, -1}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}},
        {{0, 0, 1}, {{{-0.0F, 0, 0}, {1, 1, 0}, {0.1F, 1, 0}}}},
    };
    // There is no triangle count here; the indices are checked once, after the table.
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t points;
        std::string error;
    };
    // The facets a file holds follow from its size: 184 bytes less 84, divided by 50, gives the 2
    // in the messages about the count. The row of 83 bytes is one short of header and count. In
    // the last row the second line is endsolid, so the file is read as ASCII, and the zero bytes
    // that pad the header then break the grammar after that line.
    const std::vector<Case> cases = {
        {"plain", binary_stl("binary", facets, 2), 5, ""},
        {"header begins solid, size exact", binary_stl("solid exported by hand\n", facets, 2), 5, ""},
        {"bytes after the facets are ignored", binary_stl("binary", facets, 2, "trailing"), 5, ""},
        {"a NaN corner", binary_stl("binary", {facets[0], {{0, 0, 1}, {{{0, 0, 0}, {1, NAN, 0}, {1, 1, 0}}}}}, 2), 0,
         "expected finite f32, got nan"},
        {"an infinite corner", binary_stl("binary", {{{0, 0, 1}, {{{INFINITY, 0, 0}, {1, 0, 0}, {1, 1, 0}}}}}, 1), 0,
         "expected finite f32, got inf"},
        {"one facet of two announced", binary_stl("binary", facets, 1), 3, ""},
        {"count beyond the file", binary_stl("binary", facets, 5), 0, "Binary STL announces 5 facets but holds 2"},
        {"huge count", binary_stl("binary", facets, 0xFFFFFFFFU), 0,
         "Binary STL announces 4294967295 facets but holds 2"},
        {"header only", binary_stl("binary", {}, 0), 0, ""},
        {"shorter than a header", std::string(83, 'x'), 0, "failed to fill whole buffer"},
        // Many exporters begin a binary header with "solid": what follows
        // the first line decides, not the size alone.
        {"header begins solid, bytes after the facets", binary_stl("solid name\n", facets, 2, "x"), 5, ""},
        {"header \"solid name\" padded with blanks, size off",
         binary_stl("solid part1" + std::string(69, ' '), facets, 2, "tail"), 5, ""},
        {"header begins solid, count beyond the file", binary_stl("solid name", facets, 3), 0,
         "Binary STL announces 3 facets but holds 2"},
        {"ASCII that a binary count would fit", binary_stl("solid x\nendsolid x\n", {}, 0, std::string(50, '\n')), 0,
         "expected solid or the end of the file"},
    };
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("b.stl", c.bytes);
        auto got = read_stl_file(dir.path(), "b.stl");
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().full();
            EXPECT_EQ(got->points.size(), c.points);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().root().starts_with(c.error)) << got.error().full();
        }
    }
    // Reads the plain file once more to look at coordinates and indices, which the table does not.
    dir.write_file("b.stl", binary_stl("b", facets, 2));
    auto got = read_stl_file(dir.path(), "b.stl");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->points.size(), 5U);
    // The sign bit is tested because -0.0 == 0.0 would hold for either zero.
    EXPECT_TRUE(std::signbit(got->points[3].x));
    EXPECT_EQ(got->points[4].x, static_cast<double>(0.1F));  // widened exactly
    // The second facet starts with the new point 3, shares (1 1 0) as 2 and adds 4. The first
    // stays 0, 1, 2 although its normal points the other way.
    EXPECT_EQ(got->triangles, (std::vector<std::array<std::uint64_t, 3>>{{0, 1, 2}, {3, 2, 4}}));
}

// Every prefix of a small file of each grammar reads, or fails naming the
// file and the line or byte.
// An ASCII file of several solids, written solid by solid by numpy-stl:
// each solid is a part of its own, its corners counted from 0.
// Files in the forms other programs write them: meshio's ASCII ("solid"
// alone on the first line) and binary STL, read point for point as meshio
// reads them back; hand-made exporter forms (a byte-order mark, capitals);
// a binary file whose header counts fewer facets than follow (the rest
// counted in one WARN) and one with a NaN corner (refused naming the facet).
TEST(StlReader, FilesOtherProgramsWrite) {
    tev_testing::TempDir dir;
    // Writes one quad of two triangles in both forms, reads each file back with meshio and prints
    // its name with the corners in facet order. The coordinates are exact in 32-bit floats, so
    // going through the binary form does not change them.
    const char* script = R"(
import sys
import numpy as np
import meshio
d = sys.argv[1]
pts = np.array([[0, 0, 0], [1.5, 0, 0], [1.5, 2.25, 0], [0, 2.25, -0.5]], dtype=float)
m = meshio.Mesh(pts, [("triangle", np.array([[0, 1, 2], [0, 2, 3]]))])
meshio.write(d + "/meshio_ascii.stl", m, binary=False)
meshio.write(d + "/meshio_binary.stl", m, binary=True)
for name in ("meshio_ascii.stl", "meshio_binary.stl"):
    back = meshio.read(d + "/" + name)
    corners = back.points[back.cells_dict["triangle"]].reshape(-1, 3)
    print(name, " ".join(repr(float(v)) for v in corners.ravel()))
)";
    dir.write_file("make.py", script);
    const auto made = tev_testing::run("/usr/bin/python3", {(dir.path() / "make.py").string(), dir.path().string()});
    // Python, numpy and meshio are needed here: a script that fails makes the test fail, unlike
    // the numpy-stl tests below, which skip when that module is missing.
    ASSERT_TRUE(made.status.success()) << made.stdout_text << made.stderr_text;
    std::map<std::string, std::vector<double>> want;
    std::istringstream lines(made.stdout_text);
    for (std::string name; lines >> name;) {
        auto& v = want[name];
        // Two triangles of three corners with three coordinates each make 18 numbers.
        for (int k = 0; k < 18; ++k) {
            double x = 0;
            lines >> x;
            v.push_back(x);
        }
    }
    // Guards the loop below, which would pass without a check if the script printed nothing.
    ASSERT_EQ(want.size(), 2U);
    for (const auto& [name, corners] : want) {
        SCOPED_TRACE(name);
        auto got = read_stl_file(dir.path(), name);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_EQ(got->triangles.size(), 2U);
        // Six corners come down to four points, as the diagonal's two ends are shared.
        EXPECT_EQ(got->points.size(), 4U);
        // The indices are resolved back into a plain run of corners, so the comparison does not
        // depend on how either reader numbers its vertices.
        std::vector<double> read;
        for (const auto& t : got->triangles) {
            for (const auto i : t) read.insert(read.end(), {got->points[i].x, got->points[i].y, got->points[i].z});
        }
        EXPECT_EQ(read, corners);
    }

    // Two facets after a header that counts none: an empty TIN and the
    // facets named.
    const std::vector<Facet> two = {{{0, 0, 1}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}},
                                    {{0, 0, 1}, {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}}};
    dir.write_file("counted0.stl", binary_stl("binary", two, 0));
    // The sink is replaced for one read only and put back before the assertions. A failed ASSERT
    // returns from the test at once and would otherwise leave the capture in place for the tests
    // that follow.
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    auto counted = read_stl_file(dir.path(), "counted0.stl");
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(counted.has_value()) << counted.error().full();
    EXPECT_TRUE(counted->triangles.empty());
    // The whole list is compared, so a second warning would fail as well. Byte 84 is the first
    // after the header and the count.
    EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn),
              std::vector<std::string>{"tev_parsers::stl: STL file counted0.stl: 2 facets follow the 0 its header "
                                       "announces and are left out, the first at byte 84"});

    // Facets are counted from 0, and the place is the start of the record: 84 + 1 * 50 = 134. The
    // NaN itself lies further on, in the second corner.
    dir.write_file("nan.stl", binary_stl("binary", {two[0], {{0, 0, 1}, {{{0, 0, 0}, {NAN, 1, 0}, {0, 1, 0}}}}}, 2));
    auto nan = read_stl_file(dir.path(), "nan.stl");
    ASSERT_FALSE(nan.has_value());
    EXPECT_EQ(nan.error().root(), "expected finite f32, got nan");
    EXPECT_NE(nan.error().full().find("STL file nan.stl, facet 1 at byte 134"), std::string::npos) << nan.error().full();

    // The ASCII road names the facet too, counted over the file's solids.
    const std::string facet = "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n"
                              "      vertex 1 1 0\n    endloop\n  endfacet\n";
    dir.write_file("nan_ascii.stl", "solid a\n" + facet + "endsolid a\nsolid b\n" + facet +
                                        "  facet normal 0 0 1\n    outer loop\n      vertex 0 nan 0\n");
    auto nan_ascii = read_stl_file(dir.path(), "nan_ascii.stl");
    ASSERT_FALSE(nan_ascii.has_value());
    EXPECT_EQ(nan_ascii.error().root(), "expected finite f32, got nan");
    EXPECT_NE(nan_ascii.error().full().find("STL file nan_ascii.stl, facet 2 at line 20"), std::string::npos)
        << nan_ascii.error().full();

    // An exporter's binary file: "solid" and the part's name padded with
    // blanks in the header, and one facet more than it counts.
    dir.write_file("solid_head.stl", binary_stl("solid part1" + std::string(69, ' '), two, 1));
    // A fresh sink, so the warning about counted0.stl is not in the list compared below.
    capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    old = tev_helper::log::set_sink(capture);
    auto solid_head = read_stl_file(dir.path(), "solid_head.stl");
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(solid_head.has_value()) << solid_head.error().full();
    // Only the one announced facet is read; the second begins at 84 + 50 = 134, the byte named in
    // the warning.
    EXPECT_EQ(solid_head->points, (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}));
    EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn),
              std::vector<std::string>{"tev_parsers::stl: STL file solid_head.stl: 1 facets follow the 1 its header "
                                       "announces and are left out, the first at byte 134"});
}

// What a file holds beside its facets is read or named in the read's one
// WARN: meshio's ASCII normal of a degenerate facet ("nan", never read)
// reads; a binary file's bytes too few for a facet and its facets'
// attribute words (a colour to some exporters) are named.
TEST(StlReader, WhatTheReadLeavesOutIsNamed) {
    tev_testing::TempDir dir;
    // The first triangle has its three corners on one line, so it has no area and its normal comes
    // out as nan. The corners printed are those meshio reads back.
    const char* script = R"(
import sys, contextlib, warnings
import numpy as np
import meshio
warnings.simplefilter("ignore")
d = sys.argv[1]
pts = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0]], dtype=float)
m = meshio.Mesh(pts, [("triangle", np.array([[0, 1, 2], [0, 1, 3]]))])
meshio.write(d + "/degenerate.stl", m, binary=False)
back = meshio.read(d + "/degenerate.stl")
print(" ".join(repr(float(v)) for v in back.points[back.cells_dict["triangle"]].ravel()))
)";
    dir.write_file("make.py", script);
    const auto made = tev_testing::run("/usr/bin/python3", {(dir.path() / "make.py").string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stdout_text << made.stderr_text;
    // Checks the premise: without a nan normal in the file, a successful read would prove nothing
    // about normals being skipped.
    ASSERT_NE(tev_testing::read_file(dir.path() / "degenerate.stl").find("facet normal nan nan nan"), std::string::npos);
    std::vector<double> want;
    std::istringstream numbers(made.stdout_text);
    for (double x = 0; numbers >> x;) want.push_back(x);
    const std::vector<Facet> two = {{{0, 0, 1}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}},
                                    {{0, 0, 1}, {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}}};
    dir.write_file("tail.stl", binary_stl("binary", two, 2, "xyz"));
    // Any attribute word other than 0 is counted, and the warning names the first facet that has
    // one.
    dir.write_file("coloured.stl", binary_stl("binary", two, 2, {}, 0x801F));
    // All three kinds of leftover in one file. One facet is announced, so the second, at byte 134,
    // is surplus, and the four tail bytes start at 84 + 2 * 50 = 184. Both records carry attribute
    // bits, yet the warning counts 1, as only the facet read is looked at.
    dir.write_file("both.stl", binary_stl("binary", two, 1, "tail", 0x8000));
    // An empty warns means that the read must log nothing at this level.
    struct Case {
        const char* file;
        std::size_t triangles;
        std::vector<std::string> warns;
    };
    // The findings about one file are joined by semicolons into a single line, so each list has at
    // most one entry.
    const std::vector<Case> cases = {
        {"degenerate.stl", 2, {}},
        {"tail.stl", 2,
         {"tev_parsers::stl: STL file tail.stl: 3 bytes after the last facet, too few for a facet, are left out, from "
          "byte 184"}},
        {"coloured.stl", 2,
         {"tev_parsers::stl: STL file coloured.stl: 2 facets carry attribute bits (a colour to some exporters), which "
          "are not read, the first facet 0"}},
        {"both.stl", 1,
         {"tev_parsers::stl: STL file both.stl: 1 facets follow the 1 its header announces and are left out, the first "
          "at byte 134; 4 bytes after the last facet, too few for a facet, are left out, from byte 184; 1 facets carry "
          "attribute bits (a colour to some exporters), which are not read, the first facet 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each file gets its own sink, so its warnings are compared apart from those of the files
        // before it.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto got = read_stl_file(dir.path(), c.file);
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(got->triangles.size(), c.triangles);
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), c.warns);
        // The view compares characters; comparing the two pointers with == would not.
        if (std::string_view(c.file) == "degenerate.stl") {
            std::vector<double> read;
            for (const auto& t : got->triangles) {
                for (const auto i : t) read.insert(read.end(), {got->points[i].x, got->points[i].y, got->points[i].z});
            }
            EXPECT_EQ(read, want);
        }
    }
}

TEST(StlReader, EverySolidOfAnAsciiFileIsAPart) {
    tev_testing::TempDir dir;
    // Facet i has the corners (i 0 0), (i+1 0 0) and (i 1 0.5), so neighbouring facets share one
    // corner. Both solids go to the same open file, one after the other.
    const char* script = R"(
import io, sys
import numpy as np
from stl import mesh, stl
with open(sys.argv[1], "wb") as out:
    for name, n in (("first", 1), ("second", 2)):
        m = mesh.Mesh(np.zeros(n, dtype=mesh.Mesh.dtype))
        for i in range(n):
            m.vectors[i] = [[i, 0, 0], [i + 1, 0, 0], [i, 1, 0.5]]
        m.save(name, fh=out, mode=stl.Mode.ASCII)
)";
    dir.write_file("make.py", script);
    const auto made = tev_testing::run("/usr/bin/python3", {(dir.path() / "make.py").string(), (dir.path() / "two.stl").string()});
    // Only a missing module skips the test; a script that fails for another reason goes on to the
    // assertion and fails.
    if (made.status.exited && made.status.code == 1 && made.stderr_text.find("No module named") != std::string::npos) {
        GTEST_SKIP() << "numpy-stl (python3-stl) is not installed";
    }
    ASSERT_TRUE(made.status.success()) << made.status.code << " " << made.stdout_text << made.stderr_text;
    // Called directly because read_stl_file expects a single part.
    auto got = run(parse_file(dir.path(), "two.stl"));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->parts.size(), 2U);
    const std::size_t facets[] = {1, 2};
    for (std::size_t p = 0; p < 2; ++p) {
        const auto* tin = got->parts.at(p).get_if<GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr);
        ASSERT_EQ(tin->primitives.get().size(), facets[p]);
        // Each facet after the first shares one corner with its neighbour: 3 points for one facet,
        // 3 * 2 - 1 = 5 for two.
        EXPECT_EQ(tin->points.get().size(), 3 * facets[p] - (facets[p] - 1));
        // Solid 2, facet 2: corners (1 0 0), (2 0 0), (1 1 0.5).
        const auto& last = tin->primitives.get().back().vertices;
        // In the second solid the last facet is {1, 3, 4}, so last[1] is 3. Had the indices run on
        // from the first solid's 3 points it would be 6, beyond the 5 points here, and at() would
        // throw.
        const auto& corner = tin->points.get().at(last[1]);
        // The second corner of the last facet has x = i + 1 with i = n - 1, which is the solid's
        // facet count.
        EXPECT_EQ(corner.x, static_cast<double>(facets[p]));
        EXPECT_EQ(corner.z, 0.0);
    }
}

// Cuts each file after every byte, from nothing up to the whole, so input may end inside a
// keyword, a number, the header or a record. A cut that still reads is accepted; one that fails
// must name the file and a place.
TEST(StlReader, EveryPrefixReadsOrNamesThePlace) {
    const std::vector<Facet> facets = {{{0, 0, 1}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}}};
    const std::vector<std::string> files = {kTwoFacets, binary_stl("cut", facets, 1)};
    tev_testing::TempDir dir;
    for (const auto& whole : files) {
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            dir.write_file("cut.stl", std::string_view(whole).substr(0, n));
            auto got = run(parse_file(dir.path(), "cut.stl"));
            if (got) continue;
            const std::string text = got.error().full();
            EXPECT_NE(text.find("cut.stl"), std::string::npos) << n << ": " << text;
            // Errors about the file's length count as a place too. The binary file cut to between
            // 84 and 133 bytes has its count of 1 but no whole facet, so it is refused for what it
            // announces.
            const bool place = text.find("line ") != std::string::npos || text.find("byte ") != std::string::npos ||
                               text.find("announces") != std::string::npos || text.find("failed to fill") != std::string::npos;
            EXPECT_TRUE(place) << n << ": " << text;
        }
    }
}

TEST(StlReader, OutsideTheDirectoryIsRefusedBeforeReading) {
    tev_testing::TempDir dir;
    dir.write_file("in/a.stl", kTwoFacets);
    // Seen from "in", the path goes up, back into "in" and up twice, which ends above the
    // temporary directory.
    auto got = run(parse_file(dir.path() / "in", "../in/../../a.stl"));
    EXPECT_FALSE(got.has_value());
    // A file that does not exist comes back as an error result as well.
    EXPECT_FALSE(run(parse_file(dir.path(), "missing.stl")).has_value());
}

// Telling the layouts apart means looking past the first line, yet the grammar must then start at
// byte 0. After detect_layout the buffer must therefore still begin with the file's first
// characters.
TEST(StlReader, DetectionLeavesTheFileAtItsStart) {
    tev_testing::TempDir dir;
    dir.write_file("a.stl", kTwoFacets);
    auto file = open_local_file(dir.path(), "a.stl");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(detect_layout(*file).value(), StlLayout::Ascii);
    auto start = file->fill_buf();
    ASSERT_TRUE(start.has_value());
    EXPECT_TRUE(start->starts_with("solid two"));
}

// The files other programs wrote, where they lie; numpy-stl counts their
// facets and distinct corners.
TEST(StlReader, RealFilesMatchNumpyStl) {
    FERROX_REAL_DATA_OR_SKIP(folder, "stl");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        // The bare name is kept, as it serves as the name given to the parser and as the key into
        // the peer's counts.
        if (e.path().extension() == ".stl") names.push_back(e.path().filename().string());
    }
    ASSERT_FALSE(names.empty());
    std::vector<std::string> args = {STL_PEER_SCRIPT};
    for (const auto& n : names) args.push_back((folder / n).string());
    const auto peer = tev_testing::run("/usr/bin/python3", args);
    // Exit code 3 is the script's sign that numpy-stl is missing; any other failure fails the
    // test.
    if (peer.status.exited && peer.status.code == 3) GTEST_SKIP() << "numpy-stl (python3-stl) is not installed";
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    // Maps a file name to its facets and distinct corners. The lines are split at whitespace, so a
    // file name must not contain blanks.
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    std::istringstream lines(peer.stdout_text);
    std::string name;
    std::size_t facets = 0;
    std::size_t corners = 0;
    while (lines >> name >> facets >> corners) counts[name] = {facets, corners};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        // The helper's check for one part applies here too, so each file in the folder must hold a
        // single solid.
        auto got = read_stl_file(folder, n);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // Must come before the lookups: operator[] would add a missing name with zero counts and
        // hide that the peer never reported it.
        ASSERT_TRUE(counts.contains(n));
        EXPECT_EQ(got->triangles.size(), counts[n].first);
        EXPECT_EQ(got->points.size(), counts[n].second);
    }
}

} // namespace
} // namespace tev_parsers::stl
