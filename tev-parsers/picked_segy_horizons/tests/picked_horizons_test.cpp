// Picked horizon files: the line rules, the surface built from the picks,
// and the header's SRS from a side file GDAL's Python package writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_geometry;
using namespace tev_parsers::picked_segy_horizons;

// Runs parse_pick_line on single lines without line ends. A case with an error text expects
// failure; otherwise an empty pick stands for a comment, so both kinds of "nothing" stay apart.
TEST(PickLine, Fields) {
    struct Case {
        std::string line;
        std::optional<HorizonPick> pick;  // nothing: a comment
        std::string error;
    };
    const std::vector<Case> cases = {
        {"1.5 2.5 -3.0 10 20", HorizonPick{10, 20, 1.5, 2.5, -3.0}, ""},
        {"1.5\t2.5  -3.0 10 20 extra 7", HorizonPick{10, 20, 1.5, 2.5, -3.0}, ""},
        // Unicode white space separates too (U+00A0, U+3000).
        {"1\xC2\xA0" "2\xE3\x80\x80" "3 -4 +5", HorizonPick{-4, 5, 1, 2, 3}, ""},
        {"+1e3 .5 5. -9223372036854775808 9223372036854775807",
         HorizonPick{INT64_MIN, INT64_MAX, 1000, 0.5, 5}, ""},
        {"# a comment", std::nullopt, ""},
        {"#", std::nullopt, ""},
        {"", std::nullopt, "Expect another segment"},
        {"   ", std::nullopt, "Expect another segment"},
        {"1 2 3 4", std::nullopt, "Expect another segment"},
        {" # not a comment", std::nullopt, "invalid float literal"},
        {"\xEF\xBB\xBF# a comment behind a byte-order mark", std::nullopt, "invalid float literal"},
        {"1 2 x 4 5", std::nullopt, "invalid float literal"},
        {"1 2 nan(1) 4 5", std::nullopt, "invalid float literal"},
        {"0x10 2 3 4 5", std::nullopt, "invalid float literal"},
        {"1 2 3 4.0 5", std::nullopt, "invalid digit found in string"},
        {"1 2 3 4 -", std::nullopt, "invalid digit found in string"},
        {"1 2 3 9223372036854775808 5", std::nullopt, "number too large to fit in target type"},
        {"1 2 3 4 -9223372036854775809", std::nullopt, "number too small to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse_pick_line(c.line);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            // Compares the exact text, so rewording a message in the parser breaks these cases.
            EXPECT_EQ(got.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(*got, c.pick);
    }
    // Out of range floats saturate.
    auto big = parse_pick_line("1e400 -1e400 1e-400 0 0");
    // These values take the strtod path of parse_float, which from_chars alone would leave without
    // a result.
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ((*big)->x, std::numeric_limits<double>::infinity());
    EXPECT_EQ((*big)->y, -std::numeric_limits<double>::infinity());
    EXPECT_EQ((*big)->z, 0.0);
}

// Runs the parse coroutine to its end and returns its result, so the tests can stay synchronous.
tev_helper::Result<tg::ReadableSubdividedGeometry> read(const fs::path& dir, const std::string& name) {
    PickedHorizonsParser parser;
    tev_parsers::MemorySink sink;
    return tev_testing::run(parser.parse(dir, name, sink));
}

// Each text goes through a real file and the whole reader. Vertices and triangles are compared in
// order, so the cases also pin the sort by key and the numbering by first use. In "two cells and a
// stray pick" the cell at (-1, -5) takes vertices 0 to 3; the one at (0, -5) reuses 2 and 3 and
// adds 4 and 5, giving (2, 3, 4) and (3, 5, 4). The pick at (5, 5) gets no vertex.
TEST(PickedHorizons, Surfaces) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<tg::Point> vertices;
        std::vector<tg::Triangle> triangles;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"four picks", "0 0 -1 0 0\n1 0 -2 1 0\n0 1 -3 0 1\n1 1 -4 1 1\n",
         {{0, 0, -1}, {0, 1, -3}, {1, 0, -2}, {1, 1, -4}}, {{{0, 1, 2}}, {{1, 3, 2}}}, ""},
        {"later pick of a key wins, comments and CRLF",
         "# header\r\n0 0 -1 0 0\r\n1 0 -2 1 0\r\n0 1 -3 0 1\r\n1 1 -4 1 1\r\n# again\r\n9 9 9 0 0\r\n",
         {{9, 9, 9}, {0, 1, -3}, {1, 0, -2}, {1, 1, -4}}, {{{0, 1, 2}}, {{1, 3, 2}}}, ""},
        // Two cells side by side share an edge; an isolated pick stays out;
        // negative, non-contiguous numbers are neighbours only at distance one.
        {"two cells and a stray pick",
         "0 0 0 -1 -5\n0 1 0 -1 -4\n1 0 0 0 -5\n1 1 0 0 -4\n2 0 0 1 -5\n2 1 0 1 -4\n7 7 7 5 5\n",
         {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}},
         {{{0, 1, 2}}, {{1, 3, 2}}, {{2, 3, 4}}, {{3, 5, 4}}}, ""},
        {"one row", "0 0 0 3 0\n0 1 0 3 1\n0 2 0 3 2\n", {}, {}, ""},
        {"empty", "", {}, {}, ""},
        // Keys at the end of the index range have no neighbour past it.
        {"range ends", "0 0 0 9223372036854775807 9223372036854775807\n", {}, {}, ""},
        {"blank line", "0 0 0 0 0\n\n", {}, {}, "Expect another segment"},
        {"byte-order mark", "\xEF\xBB\xBF# picks\n", {}, {}, "invalid float literal"},
        {"not UTF-8", "0 0 0 0 0 \xFF\n", {}, {}, "stream did not contain valid UTF-8"},
        {"long line", std::string(kMaxLine + 1, '#') + "\n", {}, {}, "Line 1 of long line is longer than 1 MiB"},
    };
    // One directory serves the whole table, so case names must differ; they are also the file
    // names, which is why "long line" appears in its own error text.
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the read. Binary mode keeps the CRLF cases as written.
        std::ofstream(dir / c.name, std::ios::binary) << c.text;
        auto got = read(dir.path(), c.name);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            // root() is the message without the line and file context that the reader wraps around
            // it.
            EXPECT_EQ(got.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(got->metadata.name, c.name);
        EXPECT_TRUE(got->metadata.temporal_z_axis);
        // Even an input without a complete cell yields one part, a TIN with no points.
        ASSERT_EQ(got->parts.size(), 1U);
        const auto* tin = got->parts[0].get_if<tg::GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr);
        EXPECT_EQ(std::vector<tg::Point>(tin->points.begin(), tin->points.end()), c.vertices);
        EXPECT_EQ(std::vector<tg::Triangle>(tin->primitives.begin(), tin->primitives.end()), c.triangles);
    }
    // A file that does not exist is an error, unlike an empty one, which gives an empty surface.
    auto missing = read(dir.path(), "absent.txt");
    ASSERT_FALSE(missing.has_value());
}

// Asks GDAL's Python bindings for the reference texts of an EPSG code: element 0 is the WKT,
// element 1 the PROJ.4 text. The expected values thus follow the installed GDAL instead of being
// fixed here.
std::vector<std::string> gdal_epsg(int code) {
    const std::string command = tev_testing::system_python().string() +
                                " -c \"from osgeo import osr; s=osr.SpatialReference(); s.ImportFromEPSG(" +
                                std::to_string(code) + "); print(s.ExportToWkt()); print(s.ExportToProj4())\"";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    // The script prints one text per line, so the first line end parts them. With no output at
    // all, nl is npos and nl + 1 wraps to 0, so both elements come out empty, which the caller
    // checks for.
    const auto nl = out.find('\n');
    return {out.substr(0, nl), out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1)};
}

// Covers the side file's outcomes: a usable WKT gives an SRS, while an absent, unclosed, untagged,
// unreadable as WKT or oversized one still gives a header, only without SRS.
TEST(PickedHorizons, HeaderWithSideFile) {
    tev_testing::TempDir dir;
    const auto wkt = gdal_epsg(25832);
    ASSERT_FALSE(wkt[0].empty()) << "python3-gdal gave no WKT";
    struct Case {
        std::string name;
        std::optional<std::string> side;  // nothing: no side file
        std::optional<tev_parsers::HeaderSrs> srs;
    };
    // "large.txt" holds a complete WKT element followed by 1 MiB of spaces: the size limit applies
    // to the whole file, so even text found early is not used.
    const std::vector<Case> cases = {
        {"h.txt", "<x><WKT>" + wkt[0] + "</WKT></x>", tev_parsers::HeaderSrs{wkt[1], 25832}},
        {"no side.txt", std::nullopt, std::nullopt},
        {"unclosed.txt", "<WKT>" + wkt[0], std::nullopt},
        {"no tag.txt", wkt[0], std::nullopt},
        {"not wkt.txt", "<WKT>neither here nor there</WKT>", std::nullopt},
        {"large.txt", "<WKT>" + wkt[0] + "</WKT>" + std::string(kMaxLine, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pick file has to exist for the header call to succeed, though its content plays no
        // part in the result.
        std::ofstream(dir / c.name) << "0 0 0 0 0\n";
        if (c.side) std::ofstream(dir / (c.name + ".crsmeta.xml")) << *c.side;
        auto got = read_picked_horizon_header(dir.path(), c.name);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_EQ(got->size(), 1U);
        const auto& h = (*got)[0];
        EXPECT_EQ(h.name, c.name);
        EXPECT_EQ(h.geometry_kind, tev_parsers::ReaderGeometryKind::Tin);
        EXPECT_EQ(h.srs, c.srs);
    }
    // Without the pick file there is no header at all.
    EXPECT_FALSE(read_picked_horizon_header(dir.path(), "absent.txt").has_value());
}

// Pins the edges of the accepted form: 4294967295 is the largest 32-bit value and passes,
// 4294967296 is one more and gives no code. Refusal shows as an absent code, as the function has
// no error result.
TEST(EpsgText, Codes) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"EPSG:25832", 25832}, {"EPSG:+4326", 4326}, {"EPSG:4294967295", 4294967295U}, {"epsg:25832", std::nullopt},
        {"EPSG:", std::nullopt}, {"EPSG:-1", std::nullopt}, {"EPSG:4294967296", std::nullopt},
        {"EPSG 25832", std::nullopt}, {"EPSG:12a", std::nullopt},
    };
    for (const auto& [text, code] : cases) {
        const auto srs = srs_from_epsg_text(text);
        EXPECT_EQ(srs.epsg, code) << text;
        // Holds for accepted codes too: the text alone never yields a PROJ.4 string.
        EXPECT_FALSE(srs.proj.has_value());
    }
}

} // namespace
