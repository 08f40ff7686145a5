// Voxet, GSurf and SGrid objects read into memory: fixtures in the
// conventions of real files, companion files written by numpy.

#include <gtest/gtest.h>

#include <cmath>

#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/voxet.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace tev_parsers::gocad;
using tev_geometry::GridBound;
using tev_geometry::Point;
using tev_geometry::Vec3;
using tev_testing::run;
using tev_testing::geometry::column_values;
using tev_testing::geometry::in_memory;

// One sink serves read_regular, read_sgrid_memory and the byte range test. At namespace scope it
// outlives every read that is handed it.
MemoryGridSink sink_;

// A Voxet or GSurf object text (first line included) through the header
// records into memory.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>
read_regular(const tev_testing::TempDir& dir, std::string_view text,
             std::vector<tev_parsers::CrossParseProperty> declarations = {}) {
    // The text must contain a newline. The first line, newline included, goes to parse_gocad_line
    // and settles the kind of object; everything after it goes to parse_leading_records.
    const std::size_t nl = text.find('\n');
    auto first = parse_gocad_line(text.substr(0, nl + 1));
    if (!first.matched()) return std::unexpected(from_parse_failure(first.failure));
    RecordBatch records;
    auto driven = parse_leading_records(text.substr(nl + 1), records);
    if (!driven.ok) return std::unexpected(from_parse_failure(driven.failure));
    // The kind found on the first line decides how the collected records are taken, so this step
    // has to follow both parses. A refusal here comes back as the same Result error as one from
    // the read, which lets the tests compare messages without knowing the stage that failed.
    auto header = grid_header(std::span(records.begin(), records.end()), first.value.kind, std::nullopt);
    if (!header) return std::unexpected(std::move(header.error()));
    return run(in_memory(read_regular_grid(std::move(*header), declarations, dir.path(), sink_)));
}

// The placeholders are filled in the order zpositive, axes, extra, which is not the order of the
// parameters. Extra lands after property 2 and just before END, so properties added by a test are
// numbered from 3. Neither axes nor extra needs a trailing newline, the template supplies it.
// Doubled braces are fmt's escape for the single ones the HEADER blocks need.
std::string voxet_text(std::string_view axes, std::string_view extra = "", std::string_view zpositive = "Elevation") {
    return fmt::format(R"(GOCAD Voxet 1
HEADER {{
name: rock  model
*regions*Sand*solid*color: #ffcc00
}}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
NAME Default
AXIS_NAME "X" "Y" "Z"
AXIS_UNIT "m" "m" "m"
ZPOSITIVE {}
END_ORIGINAL_COORDINATE_SYSTEM
{}
AXIS_NAME "X" "Y" "Z"
AXIS_TYPE even even even
# properties follow
PROPERTY 1 "rock type"
PROPERTY_CLASS 1 "rock type"
PROPERTY_CLASS_HEADER 1 "rock type" {{
name: rock type
}}
PROP_UNIT 1 none
PROP_NO_DATA_VALUE 1 -99999
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_FORMAT 1 RAW
PROP_OFFSET 1 0
PROP_FILE 1 rock__ascii@@
PROPERTY 2 facies
PROP_ESIZE 2 1
PROP_STORAGE_TYPE 2 Octet
PROP_FILE 2 facies@@
{}
END
)",
                       zpositive, axes, extra);
}

// 3 x 2 x 2 nodes make 12 samples. AXIS_MIN 0 to AXIS_MAX 1 is spread over N - 1 steps, so U
// advances 10 / 2 = 5 per node, while V and W, with two nodes each, advance by their whole
// vectors, 20 and 5.
constexpr std::string_view kAxes = "AXIS_O 100 200 300\nAXIS_U 10 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 5\n"
                                   "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 2";

// An arange entry is start, count and modulus: [0, 12, 100] writes 0 to 11. Each file holds one
// value for each of the 12 samples of kAxes. The multi-byte type is big-endian, and the region
// bytes 1, 2 and 4 set one bit each, one for every region the first test declares.
const std::string kVoxetFiles = R"({"rock__ascii@@": [{"dtype": ">f4", "arange": [0, 12, 100]}],
                                   "facies@@": [{"dtype": "u1", "values": [0,1,2,3,4,5,6,7,8,9,10,255]}],
                                   "regions@@": [{"dtype": ">u1", "values": [1,2,4,1,2,4,1,2,4,1,2,4]}]})";

TEST(GocadVoxet, PlacesTheGridAsRealFilesDo) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kVoxetFiles);
    // FLAGS_ARRAY_LENGTH has to equal the sample count, 12, and regions@@ holds 12 records of one
    // byte to match.
    auto g = read_regular(dir, voxet_text(kAxes,
                                          "REGION Sand 0\nREGION Clay 1\nREGION Salt 2\nFLAGS_ARRAY_LENGTH 12\n"
                                          "FLAGS_BIT_LENGTH 8\nFLAGS_ESIZE 1\nFLAGS_OFFSET 0\nFLAGS_FILE regions@@"));
    ASSERT_TRUE(g) << g.error().message();
    // The two blanks inside the name are kept; a reader that split the line into words and joined
    // them again would lose one.
    EXPECT_EQ(g->metadata.name, "rock  model");
    ASSERT_EQ(g->parts.size(), 1U);
    const auto* v = g->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    ASSERT_NE(v, nullptr);
    // The upper bound is exclusive and counts samples: three nodes along U give 0 to 3.
    EXPECT_EQ(v->bounds, (GridBound{{0, 0, 0}, {3, 2, 2}}));
    // The direction is the step between neighbouring nodes, not the whole axis: 10 * (1 - 0) / (3
    // - 1) = 5.
    EXPECT_EQ(v->orientation.u_direction, (Vec3{5, 0, 0}));
    EXPECT_EQ(v->orientation.v_direction, (Vec3{0, 20, 0}));
    // Half of the three steps, 2.5, 10 and 2.5, is what the origin below lies before 100, 200,
    // 300.
    EXPECT_EQ(v->orientation.w_direction, (Vec3{0, 0, 5}));
    // AXIS_O + AXIS_MIN is the first sample: the origin, the corner of its
    // cell, lies half a step before it.
    EXPECT_EQ(g->metadata.origin, (Point{97.5, 190, 297.5}));
    ASSERT_EQ(v->metadata.properties.size(), 2U);
    // The quotes around the name in the text are not part of it, but the blank between them is.
    EXPECT_EQ(v->metadata.properties[0].name(), "rock type");
    auto rock = column_values(v->metadata.properties[0]);
    ASSERT_EQ(rock.size(), 12U);
    EXPECT_EQ(rock[11], 11.0);
    auto facies = column_values(v->metadata.properties[1]);
    // An Octet without PROP_SIGNED reads as unsigned; taken as signed, this byte would come out as
    // -1.
    EXPECT_EQ(facies[11], 255.0);
    ASSERT_TRUE(v->region_flags);
    EXPECT_EQ(v->region_flags->flag_data.size(), 12U);
    EXPECT_EQ(v->region_flags->regions.size(), 3U);
}

// The read buffer follows the largest single read of the columns: a small
// grid whose wider column comes last, and a grid whose columns take several
// reads of different sizes, give every value back.
TEST(GocadVoxet, ColumnsOfEveryWidthReadWhateverTheGridSize) {
    // The field nodes must be the product of the three counts in axes, since it sets the length of
    // the files and the number of values compared.
    struct Case {
        std::string axes;
        std::int64_t nodes;
    };
    const Case cases[] = {
        {"AXIS_N 3 2 2", 12},
        {"AXIS_N 300 300 4", 360000},  // 1.4 MB, 0.4 MB and 2.9 MB of values
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axes);
        tev_testing::TempDir dir;
        // {0} is the node count, used for all three files, and the doubled braces are JSON braces.
        // The columns repeat after 1000, 250 and 100003 values, so a block read at the wrong place
        // or into the wrong column shows up as wrong numbers. 250 also keeps the byte column
        // within its range, and each value is exact in its own type.
        tev_testing::write_numpy_files(
            dir.path(), fmt::format(R"({{"rock__ascii@@": [{{"dtype": ">f4", "arange": [0, {0}, 1000]}}],
                                        "facies@@": [{{"dtype": "u1", "arange": [0, {0}, 250]}}],
                                        "depth@@": [{{"dtype": ">f8", "arange": [0, {0}, 100003]}}]}})",
                                    c.nodes));
        const std::string axes = "AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\n"
                                 "AXIS_MAX 1 1 1\n" + c.axes;
        // The 8-byte column is declared last, after one of 4 bytes and one of 1 byte, so a buffer
        // sized from the earlier columns would be too small for it.
        auto g = read_regular(dir, voxet_text(axes, "PROPERTY 3 depth\nPROP_ESIZE 3 8\nPROP_ETYPE 3 IEEE\n"
                                                    "PROP_FILE 3 depth@@"));
        ASSERT_TRUE(g) << g.error().message();
        const auto* v = g->parts.at(0).get_if<tev_geometry::GeometryKind::Voxet>();
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->metadata.properties.size(), 3U);
        const auto rock = column_values(v->metadata.properties[0]);
        const auto facies = column_values(v->metadata.properties[1]);
        const auto depth = column_values(v->metadata.properties[2]);
        ASSERT_EQ(rock.size(), static_cast<std::size_t>(c.nodes));
        ASSERT_EQ(facies.size(), rock.size());
        ASSERT_EQ(depth.size(), rock.size());
        // Mismatches are counted and just the first three are reported, otherwise one misplaced
        // block could print hundreds of thousands of failures.
        std::size_t wrong = 0;
        for (std::int64_t i = 0; i < c.nodes; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // The values are optionals, and an empty optional is unequal to every number, so a
            // value wrongly taken as no data counts as a mismatch too.
            if (rock[k] != static_cast<double>(i % 1000) || facies[k] != static_cast<double>(i % 250) ||
                depth[k] != static_cast<double>(i % 100003)) {
                if (++wrong <= 3) ADD_FAILURE() << "node " << i;
            }
        }
        EXPECT_EQ(wrong, 0U);
    }
}

// An axis of one node keeps the step and direction the file gives it (one
// step of it is the cell's thickness); only one in the plane of the other
// two (a zero vector) is completed, as their unit normal times the smaller
// of their steps. Depth turns z.
TEST(GocadVoxet, DepthTurnsZAndOneNodeAxesKeepTheirStep) {
    tev_testing::TempDir dir;
    // The grid below has 3 x 2 x 1 = 6 nodes, so both files hold 6 values; a wrong count would be
    // refused before the placement could be checked.
    tev_testing::write_numpy_files(dir.path(), R"({"rock__ascii@@": [{"dtype": ">f4", "arange": [0, 6, 100]}],
                         "facies@@": [{"dtype": "u1", "arange": [0, 6, 100]}]})");
    // For U the fraction per node is (5 - 4) / (3 - 1) = 0.5, a step of 1; for V it is 1, a step
    // of 2. With W of 7, the origin's z is -3 + 7 / 2 = 0.5. With a zero W, the completed length
    // 0.5 equals the smaller of the two fractions, not the smaller step length, and z becomes -3 +
    // 0.25 = -2.75.
    const struct {
        const char* w_axis;
        Point origin;
        Vec3 w;
    } rows[] = {
        // AXIS_O (1, 2, 3 turned to -3) less half of each step.
        {"AXIS_W 0 0 7", {0.5, 1, 0.5}, {0, 0, -7}},
        {"AXIS_W 0 0 0", {0.5, 1, -2.75}, {0, 0, -0.5}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.w_axis);
        auto g = read_regular(dir,
                              voxet_text(std::string("AXIS_O 1 2 3\nAXIS_U 2 0 0\nAXIS_V 0 2 0\n") + row.w_axis +
                                             "\nAXIS_MIN 4 0 0\nAXIS_MAX 5 1 0\nAXIS_N 3 2 1",
                                         "", "Depth"));
        ASSERT_TRUE(g) << g.error().message();
        const auto* v = g->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
        // AXIS_MIN does not move the origin: x is 1 - 0.5 = 0.5 although U starts at 4. The bounds
        // carry that offset instead.
        EXPECT_EQ(g->metadata.origin, row.origin);
        // AXIS_MIN 4 at 0.5 per node is node 8, and three nodes end at 11. The first sample checks
        // out both ways: 1 + 4 * 2 = 9 from the file's axes, and 0.5 + 8 * 1 + 0.5 = 9 from
        // origin, bounds and half a step.
        EXPECT_EQ(v->bounds, (GridBound{{8, 0, 0}, {11, 2, 1}}));
        EXPECT_EQ(v->orientation.u_direction, (Vec3{1, 0, 0}));
        EXPECT_EQ(v->orientation.v_direction, (Vec3{0, 2, 0}));
        EXPECT_EQ(v->orientation.w_direction, row.w);
    }
}

TEST(GocadVoxet, RefusedHeadersWithTheirMessages) {
    // The message is compared as a prefix, because some errors go on with a path that differs from
    // run to run.
    struct Case {
        std::string axes;
        std::string extra;
        std::string message;
    };
    // Each row spoils one thing in an otherwise readable voxet. Counts of 2.9, 0 and -3 are
    // refused as values, while a line with just two counts is treated as no entry at all. 100000
    // cubed is 10^15 and still fits 64 bits, so the file size check answers; 9000000 cubed is
    // about 7.3 * 10^20, which does not fit, so the bounds themselves are refused. In the last
    // row, 12 bytes at 2 bytes an element are 6 values.
    const std::vector<Case> cases = {
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 2.9 2 2", "",
         "AXIS_N must hold positive integers"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 0 2 2", "",
         "AXIS_N must hold positive integers"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N -3 2 2", "",
         "AXIS_N must hold positive integers"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 0 1 1\nAXIS_N 3 2 2", "",
         "AXIS_MIN and AXIS_MAX must differ on an axis of more than one node (3 nodes from 0 to 0)"},
        {"AXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 2", "",
         "No valid AXIS_O entry found"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2", "",
         "No valid AXIS_N entry found"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 1 1 3", "",
         "One dimensional grids are not yet supported."},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 1 0 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 1", "",
         "Parallel vectors are not valid to describe a Grid."},
        // Hostile counts: refused by the file check, nothing is reserved.
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\n"
         "AXIS_N 100000 100000 100000",
         "", "Property file rock__ascii@@ holds 12 values, the grid needs 1000000000000000"},
        {"AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\n"
         "AXIS_N 9000000 9000000 9000000",
         "", "Unsupported grid with GridBound { lower: Point { x: 0, y: 0, z: 0 }, upper: Point { x: 9000000, y: "
             "9000000, z: 9000000 } }"},
        {std::string(kAxes), "ASCII_DATA_FILE rock.txt", "ASCII_DATA_FILE voxets are not supported"},
        {std::string(kAxes), "PROPERTY 3 p\nPROP_ESIZE 3 4\nPROP_ETYPE 3 IEEE\nPROP_FILE 3 ../x@@",
         "Failed to open file: Requested a non-local path: "},
        {std::string(kAxes), "PROPERTY 3 p\nPROP_ESIZE 3 4\nPROP_ETYPE 3 IEEE\nPROP_FILE 3 gone@@",
         "Failed to open file: Failed to canonicalize "},
        {std::string(kAxes),
         "REGION Sand 0\nFLAGS_ARRAY_LENGTH 12\nFLAGS_BIT_LENGTH 8\nFLAGS_ESIZE 0\nFLAGS_OFFSET 0\nFLAGS_FILE regions@@",
         "Region flags element size 0 is outside 1 to 1048576 bytes"},
        // One region record per sample, no more and no fewer.
        {std::string(kAxes),
         "REGION Sand 0\nFLAGS_ARRAY_LENGTH 13\nFLAGS_BIT_LENGTH 8\nFLAGS_ESIZE 1\nFLAGS_OFFSET 0\nFLAGS_FILE regions@@",
         "FLAGS_ARRAY_LENGTH 13 for a grid of 12 samples"},
        {std::string(kAxes),
         "REGION Sand 0\nFLAGS_ARRAY_LENGTH 2\nFLAGS_BIT_LENGTH 8\nFLAGS_ESIZE 1\nFLAGS_OFFSET 0\nFLAGS_FILE regions@@",
         "FLAGS_ARRAY_LENGTH 2 for a grid of 12 samples"},
        {std::string(kAxes),
         "REGION Sand 0\nFLAGS_ARRAY_LENGTH 12\nFLAGS_BIT_LENGTH 8\nFLAGS_ESIZE 2\nFLAGS_OFFSET 0\nFLAGS_FILE regions@@",
         "Region flags file regions@@ holds 6 values, the grid needs 12"},
    };
    // The object's directory lies inside another temporary one, so ../x@@ names a file that
    // exists. Outer is declared first because locals are destroyed in reverse order: the inner
    // directory goes before the one that holds it.
    tev_testing::TempDir outer;
    tev_testing::TempDir dir(outer.path(), "object");
    tev_testing::write_numpy_files(dir.path(), kVoxetFiles);
    // This file would satisfy the property that names it, 12 values of 4 bytes, so the refusal can
    // come from its path alone and not from a missing or short file.
    tev_testing::write_numpy_files(outer.path(), R"({"x@@": [{"dtype": ">f4", "arange": [0, 12, 100]}]})");
    for (const auto& c : cases) {
        auto g = read_regular(dir, voxet_text(c.axes, c.extra));
        ASSERT_FALSE(g) << c.message;
        EXPECT_TRUE(g.error().message().starts_with(c.message)) << g.error().message();
    }
}

// Extra is where the height property goes, ahead of property 2. Height is told by the number 1,
// not by name or position: the tests accept a property 1 called W, and with poro alone the surface
// is refused as having no height. AXIS_N has two counts here, and the third bound comes out as 1.
std::string gsurf_text(std::string_view extra, std::string_view zpositive = "Elevation") {
    return fmt::format(R"(GOCAD GSurf 1
HEADER {{
name: top
}}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
ZPOSITIVE {}
END_ORIGINAL_COORDINATE_SYSTEM
ORIGIN 10 20 30
AXIS_U 1 0 0
AXIS_V 0 1 0
AXIS_W 0 0 1
AXIS_MIN 0 0 0
AXIS_MAX 2 1 0
AXIS_N 3 2
{}
PROPERTY 2 poro
PROP_ESIZE 2 4
PROP_ETYPE 2 IEEE
PROP_FILE 2 poro@@
END
)",
                       zpositive, extra);
}

TEST(GocadGSurf, HeightsByTheirSizeWithNoData) {
    tev_testing::TempDir dir;
    // The value -9999 in z4@@ stands for no data although none of its headers has a
    // PROP_NO_DATA_VALUE; z8@@ uses -1, which the case declares.
    tev_testing::write_numpy_files(dir.path(), R"({"z4@@": [{"dtype": ">f4", "values": [1, 2, -9999, 4, 5, 6.5]}],
                         "z8@@": [{"dtype": ">f8", "values": [0.1, 2, 3, 4, 5, -1]}],
                         "poro@@": [{"dtype": ">f4", "arange": [0, 6, 100]}]})");
    struct Case {
        std::string height;
        std::string zpositive;
        std::vector<std::optional<double>> expected;
    };
    // With Depth the heights change sign but the gap stays a gap, so no data has to be recognised
    // by the value as stored, before the sign is turned. The W case has no PROP_ETYPE and is still
    // read as doubles; its 0.1 would differ from the expected double had it passed through a
    // 4-byte float.
    const std::vector<Case> cases = {
        {"PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 z4@@", "Elevation",
         {1, 2, std::nullopt, 4, 5, 6.5}},
        {"PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 z4@@", "Depth", {-1, -2, std::nullopt, -4, -5, -6.5}},
        {"PROPERTY 1 W\nPROP_ESIZE 1 8\nPROP_FILE 1 z8@@\nPROP_NO_DATA_VALUE 1 -1", "Elevation",
         {0.1, 2, 3, 4, 5, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto g = read_regular(dir, gsurf_text(c.height, c.zpositive));
        ASSERT_TRUE(g) << g.error().message();
        const auto* v = g->parts[0].get_if<tev_geometry::GeometryKind::ElevationGrid>();
        ASSERT_NE(v, nullptr);
        // A surface is one layer thick: 3 by 2 nodes give the upper corner {3, 2, 1}.
        EXPECT_EQ(v->bounds, (GridBound{{0, 0, 0}, {3, 2, 1}}));
        EXPECT_EQ(v->orientation.u_direction, (Vec3{1, 0, 0}));
        ASSERT_EQ(v->metadata.properties.size(), 1U);  // the height is no column
        EXPECT_EQ(v->metadata.properties[0].name(), "poro");
        ASSERT_TRUE(v->elevation);
        std::vector<std::optional<double>> heights;
        // An empty optional marks a missing height, so gaps are compared along with the numbers.
        for (std::size_t i = 0; i < v->elevation->size(); ++i) heights.push_back(v->elevation->get(i));
        EXPECT_EQ(heights, c.expected);
    }

    // Read as 8-byte heights, the 24 bytes of z4@@ are 3 values where 6 are needed. With an offset
    // of 2, poro@@ has 22 bytes left, too few for six 4-byte heights.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "GSurf is broken: GSurf is missing height property."},
        {"PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE", "No elevation file found"},
        {"PROPERTY 1 Z\nPROP_ESIZE 1 2\nPROP_FILE 1 z4@@", "GSurf is broken: its heights are 2 bytes each"},
        {"PROPERTY 1 Z\nPROP_ESIZE 1 8\nPROP_FILE 1 z4@@", "Elevation file z4@@ holds 3 values, the grid needs 6"},
        {"PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_FILE 1 poro@@\nPROP_OFFSET 1 2", "Failed to read elevation data"},
    };
    for (const auto& [height, message] : bad) {
        // The left-out zpositive means Elevation, so these refusals have nothing to do with
        // turning z.
        auto g = read_regular(dir, gsurf_text(height));
        ASSERT_FALSE(g) << message;
        EXPECT_TRUE(g.error().message().starts_with(message)) << g.error().message();
    }
}

// ---- SGrid ----

std::string sgrid_text(std::string_view extra) {
    // 3 x 2 x 2 nodes enclose 2 x 1 x 1 = 2 cells, which is why the region flags and the
    // cell-aligned poro have two entries. A SPLIT line is a node's i, j, k, a point, one more
    // number and eight cell flags. A face set announces its count, then lists cell and face pairs,
    // several to a line if it likes. A SPLIT between two sets and two blocks named fault make the
    // reader cope with interleaved and repeated blocks.
    return fmt::format(R"(GOCAD SGrid 1
HEADER {{
name: sg  one
}}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
NAME Default
ZPOSITIVE Depth
END_ORIGINAL_COORDINATE_SYSTEM
AXIS_N 3 2 2
PROP_ALIGNMENT CELLS
ASCII_DATA_FILE_NAME ignored
POINTS_FILE sg__points@@
FLAGS_FILE sg__flags@@
REGION Top 1
REGION Base 0
REGION_FLAGS_ARRAY_LENGTH 2
REGION_FLAGS_BIT_LENGTH 8
REGION_FLAGS_ESIZE 1
REGION_FLAGS_OFFSET 0
REGION_FLAGS_FILE sg__regions@@
PROPERTY 1 "poro"
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_FILE 1 sg__poro@@
{}
SPLIT 1 0 0 1.5 2.5 3.5 7 1 0 0 0 0 0 0 0
SPLIT 3 0 0 9 9 9 8 1 1 1 1 1 1 1 1
SIDED_FACE_SET fault 2
0 0+ 1 1-
FACE_SET fault 1
0 2-
FACE_SET "other set" 2
1 0
  1 2+
SPLIT 2 1 1 4 5 6 9 0 0 0 0 0 0 0 1
SIDED_FACE_SET fault 1
1 2-
END
)",
                       extra);
}

// 36 numbers are 12 points of three coordinates. Both points files hold the same values, once as
// floats and once as doubles, so one set of expectations fits either. The second poro value,
// -9999, has to come back as no data.
const std::string kSGridFiles = R"({"sg__points@@": [{"dtype": ">f4", "arange": [0, 36, 1000]}],
                                    "sg__points8@@": [{"dtype": ">f8", "arange": [0, 36, 1000]}],
                                    "sg__flags@@": [{"dtype": ">u4", "arange": [0, 12, 1000]}],
                                    "sg__regions@@": [{"dtype": "u1", "values": [1, 2]}],
                                    "sg__poro@@": [{"dtype": ">f4", "values": [0.25, -9999]}]})";

// The text is written under one fixed name, so repeated calls in a directory replace the object
// while its companion files stay. Those must be written before the call.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_sgrid_memory(const tev_testing::TempDir& dir,
                                                                              const std::string& text,
                                                                              std::size_t chunk = kSGridChunk) {
    tev_testing::write_file(dir / "sg.sg", text);
    // The two nullopt after the file name leave out the byte range, so the whole file is the
    // object.
    SGridRequest request{dir.path(), "sg.sg", std::nullopt, std::nullopt, {}, std::nullopt, chunk};
    return run(in_memory(read_sgrid(request, sink_)));
}

// The ASSERT macros return from this function alone, so a caller goes on after a fatal failure
// here and has to ask HasFailure if it wants to stop.
void expect_sgrid(const tev_geometry::ReadableSubdividedGeometry& g, bool double_precision) {
    EXPECT_EQ(g.metadata.name, "sg  one");
    ASSERT_EQ(g.parts.size(), 1U);
    const auto* s = g.parts[0].get_if<tev_geometry::GeometryKind::SGrid>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bounds, (GridBound{{0, 0, 0}, {3, 2, 2}}));
    ASSERT_EQ(s->points.size(), 12U);
    // Point 4 is made of the values 12, 13 and 14 of the running count, with z negated because the
    // object says Depth.
    EXPECT_EQ(s->points[4], (Point{12, 13, -14}));
    (void)double_precision;
    ASSERT_TRUE(s->flags);
    EXPECT_EQ(s->flags->as_u32_vec()[5], 5U);
    ASSERT_TRUE(s->region_flags);
    // The text lists Top before Base, so the regions are not kept in file order.
    EXPECT_EQ(s->region_flags->regions.front().name, "Base");
    EXPECT_EQ(s->prop_alignment, tev_geometry::GridPropertyAlignment::Cell);
    ASSERT_EQ(s->metadata.properties.size(), 1U);
    // Two values, one for each cell, not twelve: the alignment decides the expected length of a
    // column.
    EXPECT_EQ(column_values(s->metadata.properties[0]), (std::vector<std::optional<double>>{0.25, std::nullopt}));
    // Split nodes in file order, outside ones dropped, z turned.
    ASSERT_EQ(s->split_nodes.vec.size(), 2U);
    // The index runs fastest along i: node (1, 0, 0) is 1 + 0 * 3 + 0 * 6 = 1.
    EXPECT_EQ(s->split_nodes.vec[0].vertex_index, 1U);
    EXPECT_EQ(s->split_nodes.vec[0].destination, (Point{1.5, 2.5, -3.5}));
    EXPECT_EQ(s->split_nodes.vec[0].shifted_cells, (std::array<bool, 8>{true, false, false, false, false, false, false, false}));
    // Node (2, 1, 1) is 2 + 1 * 3 + 1 * 6 = 11, the last of the twelve. The SPLIT at i = 3 lies
    // outside, as i runs from 0 to 2.
    EXPECT_EQ(s->split_nodes.vec[1].vertex_index, 11U);
    // The sided blocks of one name merge; the FACE_SET of that name is not
    // inserted; the other is.
    ASSERT_EQ(s->split_faces.size(), 2U);
    EXPECT_EQ(s->split_faces[0].name, "fault");
    EXPECT_TRUE(s->split_faces[0].sided);
    // Two faces from the first block and one from the later block of the same name.
    EXPECT_EQ(s->split_faces[0].cell_indices.size(), 3U);
    // The digit picks the axis, 0 for U, 1 for V, 2 for W, and the sign picks the side: the later
    // block's 2- is WMinus.
    EXPECT_EQ(s->split_faces[0].cell_orientations[2], tev_geometry::SplitFaceDirection::WMinus);
    EXPECT_EQ(s->split_faces[1].name, "other set");
    EXPECT_FALSE(s->split_faces[1].sided);
    // This entry is written as a bare 0 without a sign, which reads as the plus side.
    EXPECT_EQ(s->split_faces[1].cell_orientations[0], tev_geometry::SplitFaceDirection::UPlus);
    EXPECT_EQ(s->split_faces[1].cell_orientations[1], tev_geometry::SplitFaceDirection::WPlus);
}

TEST(GocadSGrid, ReadsEverythingTheObjectHolds) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles);
    auto single = read_sgrid_memory(dir, sgrid_text(""));
    ASSERT_TRUE(single) << single.error().message();
    expect_sgrid(*single, false);
    // Plain big-endian doubles, by the keyword or by the HEADER entry.
    std::string text = sgrid_text("BINARY_POINTS_IN_DOUBLE_PRECISION 1");
    // The count 24 is the length of the text being replaced and has to change with it. Without the
    // keyword set above, the doubles' 288 bytes would be cut into 4-byte floats and give 24 points
    // instead of 12.
    text.replace(text.find("POINTS_FILE sg__points@@"), 24, "POINTS_FILE sg__points8@@");
    auto twice = read_sgrid_memory(dir, text);
    ASSERT_TRUE(twice) << twice.error().message();
    expect_sgrid(*twice, true);
    // Starting again from the plain text drops the keyword, so the HEADER entry alone has to
    // switch to doubles.
    text = sgrid_text("");
    text.replace(text.find("POINTS_FILE sg__points@@"), 24, "POINTS_FILE sg__points8@@");
    text.replace(text.find("name: sg  one"), 13, "name: sg  one\ndouble_precision_binary: on");
    auto header_flag = read_sgrid_memory(dir, text);
    ASSERT_TRUE(header_flag) << header_flag.error().message();
    expect_sgrid(*header_flag, true);
}

TEST(GocadSGrid, EveryChunkSizeReadsAsOneChunk) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles);
    const std::string text = sgrid_text("");
    // Sizes up to 64 are tried one by one, then every seventh up to the whole text, so cuts fall
    // inside keywords, numbers, signs and line ends. The text reads the same however it is cut.
    for (std::size_t chunk = 1; chunk <= text.size(); chunk += chunk < 64 ? 1 : 7) {
        auto g = read_sgrid_memory(dir, text, chunk);
        ASSERT_TRUE(g) << chunk << ": " << g.error().message();
        expect_sgrid(*g, false);
        // Stops at the first size that fails; later ones would most likely repeat the same
        // failures.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "chunk " << chunk;
            break;
        }
    }
}

TEST(GocadSGrid, RefusedObjectsWithTheirMessages) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles + "");
    // 33 floats are 11 points, one short of the grid. The raw entries put bytes that are no whole
    // point in a file: alone in odd__points@@, and ahead of a complete set of points in
    // offset__points@@.
    tev_testing::write_numpy_files(dir.path(), R"({"short__points@@": [{"dtype": ">f4", "arange": [0, 33, 1000]}],
                         "odd__points@@": [{"raw": "0000000000"}],
                         "offset__points@@": [{"raw": "00000000"}, {"dtype": ">f4", "arange": [0, 36, 1000]}],
                         "short__flags@@": [{"dtype": ">u4", "arange": [0, 11, 1000]}]})");
    // A case replaces the first occurrence of from in the good object by to; an empty to removes
    // it.
    struct Case {
        std::string from;
        std::string to;
        std::string message;
    };
    // Face 3+ fails because faces run over the three axes 0 to 2, and "0 0+ 1" because a set of 2
    // needs two complete pairs. Switching the alignment to POINTS leaves poro@@ as it is, but 12
    // values are now needed where 2 cells were enough.
    const std::vector<Case> cases = {
        {"AXIS_N 3 2 2", "AXIS_N 3 2", "No points file/AXIS_N found for SGrid"},
        {"POINTS_FILE sg__points@@", "", "No points file/AXIS_N found for SGrid"},
        {"AXIS_N 3 2 2", "AXIS_N 10.7 5 3", "AXIS_N must hold positive integers"},
        {"AXIS_N 3 2 2", "AXIS_N 60000 40000 1001",
         "Unsupported sgrid with GridBound { lower: Point { x: 0, y: 0, z: 0 }, upper: Point { x: 60000, y: 40000, "
         "z: 1001 } }"},
        {"AXIS_N 3 2 2", "AXIS_N 100000 100000 100000", "Unsupported sgrid with "},
        {"HEADER {\nname: sg  one\n}\n", "", "No Header found"},
        {"PROP_ALIGNMENT CELLS", "", "SGrid header file should contain PROP_ALIGNMENT but it was not found."},
        {"POINTS_FILE sg__points@@", "POINTS_FILE short__points@@",
         "Points file short__points@@ holds 11 points, the grid needs 12"},
        {"POINTS_FILE sg__points@@", "POINTS_FILE odd__points@@", "Corrupt point file."},
        {"POINTS_FILE sg__points@@", "POINTS_FILE offset__points@@",
         "Points file offset__points@@ holds 12 points, the grid needs 12"},  // replaced below
        {"FLAGS_FILE sg__flags@@", "FLAGS_FILE short__flags@@",
         "Node flags file short__flags@@ holds 11 values, the grid needs 12"},
        {"FLAGS_FILE sg__flags@@", "FLAGS_FILE ../sg__flags@@", "Requested a non-local path: "},
        {"0 0+ 1 1-", "0 0+ 1", "Invalid Split Face:name=fault, length=2, data=0 0+ 1"},
        {"0 0+ 1 1-", "0 3+ 1 1-", "Invalid Face number: "},
        {"0 0+ 1 1-", "3-1 0+", "Could not parse the line."},
        // Taken as unsigned, -5 was cell 18446744073709551611.
        {"0 0+ 1 1-", "-5 0+ 1 1-", "Split face fault holds the negative cell -5"},
        {"REGION_FLAGS_ESIZE 1", "REGION_FLAGS_ESIZE 0", "Region flags element size 0 is outside 1 to 1048576 bytes"},
        {"PROP_ALIGNMENT CELLS", "PROP_ALIGNMENT POINTS", "Property file sg__poro@@ holds 2 values, the grid needs 12"},
    };
    for (const auto& c : cases) {
        // Each case begins with a fresh copy, so changes do not pile up.
        std::string text = sgrid_text("");
        const auto at = text.find(c.from);
        // If the fixture is edited and a case's from no longer occurs, the case fails here rather
        // than reading an object that was not changed.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        auto g = read_sgrid_memory(dir, text);
        // The file is 4 + 36 * 4 = 148 bytes and a point takes 12, which leaves a remainder of 4.
        // Skipping 4 bytes leaves 144, exactly 12 points, so this case is first refused and then
        // read in full. The message in its row is not compared.
        if (c.to == "POINTS_FILE offset__points@@") {
            // Without POINTS_OFFSET the four leading bytes are a partial point.
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().message(), "Corrupt point file.");
            text.replace(text.find("POINTS_FILE offset__points@@"), 28, "POINTS_FILE offset__points@@\nPOINTS_OFFSET 4");
            auto ok = read_sgrid_memory(dir, text);
            ASSERT_TRUE(ok) << ok.error().message();
            expect_sgrid(*ok, false);
            continue;
        }
        ASSERT_FALSE(g) << c.message;
        EXPECT_TRUE(g.error().message().starts_with(c.message)) << g.error().message();
    }
}

TEST(GocadSGrid, FaceSetsLargerThanAChunkStream) {
    // 2 000 000 entries, about 19 MB of face data in one block: parsed as it
    // streams, never held as one record.
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles);
    std::string text = sgrid_text("");
    // The announced count must equal the number of pairs appended below.
    std::string big = "SIDED_FACE_SET huge 2000000\n";
    big.reserve(20'000'000);
    for (int i = 0; i < 2'000'000; ++i) big += fmt::format("{} {}\n", i % 2, i % 3 == 0 ? "0+" : "2-");
    // "END\n" with its newline first matches at the object's last line, since
    // END_ORIGINAL_COORDINATE_SYSTEM goes on with an underscore.
    text.insert(text.find("END\n"), big);
    auto g = read_sgrid_memory(dir, text);
    ASSERT_TRUE(g) << g.error().message();
    const auto* s = g->parts[0].get_if<tev_geometry::GeometryKind::SGrid>();
    ASSERT_EQ(s->split_faces.size(), 3U);
    // The huge set comes last in the text but second in the result: the sided sets go before the
    // unsided ones, which puts "other set" third.
    EXPECT_EQ(s->split_faces[1].name, "huge");
    EXPECT_EQ(s->split_faces[1].cell_indices.size(), 2'000'000U);
    // 1999999 leaves 1 when divided by 3, so the last face was written as 2-.
    EXPECT_EQ(s->split_faces[1].cell_orientations[1999999], tev_geometry::SplitFaceDirection::WMinus);
}

TEST(GocadSGrid, ByteRangeOfOneObjectAmongOthers) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles);
    const std::string before = "GOCAD VSet 1\nHEADER {\nname: pts\n}\nVRTX 1 0 0 0\nEND\n";
    const std::string sgrid = sgrid_text("");
    tev_testing::write_file(dir / "two.gp", before + sgrid + "GOCAD VSet 1\nHEADER {\nname: after\n}\nEND\n");
    // The range is in bytes with an exclusive end: it starts at the GOCAD line of the SGrid and
    // stops right after its END line. The neighbours must leave no trace in the result.
    SGridRequest request{dir.path(), "two.gp", before.size(), before.size() + sgrid.size(), {}, std::nullopt};
    auto out = run(in_memory(read_sgrid(request, sink_)));
    ASSERT_TRUE(out) << out.error().message();
    expect_sgrid(*out, false);

    // An end one byte before the start is an error, not an empty object.
    request.read_offset_end = before.size() - 1;
    auto bad = run(in_memory(read_sgrid(request, sink_)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read_offset_end lies before read_offset_start");
}

TEST(GocadGridDispatch, EachObjectOfAFileByItsRangeAsTheScanListsIt) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kSGridFiles);
    tev_testing::write_numpy_files(dir.path(), kVoxetFiles);
    const std::string tsurf = "GOCAD TSurf 1\nHEADER {\nname: a surface\n}\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\n"
                              "VRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
    // Property 3 has an element size of 3 bytes. What matters here is that the scan and the read
    // treat it alike, which the comparison of names below checks.
    const std::string voxet = voxet_text(kAxes, "PROPERTY 3 odd\nPROP_ESIZE 3 3\nPROP_FILE 3 facies@@");
    const std::string file = tsurf + voxet + sgrid_text("");
    tev_testing::write_file(dir / "model.gp", file);
    auto headers = tev_parsers::gocad::parse_gocad_headers(dir.path(), "model.gp", tev_parsers::ReaderGeometryKind::Undefined);
    ASSERT_TRUE(headers) << headers.error().message();
    ASSERT_EQ(headers->size(), 3U);
    // Ranges touch without gaps: the voxet starts where the surface's text ends, and its end is
    // exclusive.
    EXPECT_EQ((*headers)[1].byte_range, (std::pair<std::int64_t, std::int64_t>(tsurf.size(), tsurf.size() + voxet.size())));
    // The order is that of the objects in the file, since the loop uses one index for headers and
    // kinds.
    const std::vector<tev_geometry::GeometryKind> kinds = {tev_geometry::GeometryKind::Tin,
                                                           tev_geometry::GeometryKind::Voxet,
                                                           tev_geometry::GeometryKind::SGrid};
    for (std::size_t k = 0; k < headers->size(); ++k) {
        const auto& h = (*headers)[k];
        GocadReadOptions options;
        // The scan's signed offsets are passed on as they are, so its range must be just what the
        // reader needs to find one object.
        options.read_offset_start = static_cast<std::uint64_t>(h.byte_range.first);
        options.read_offset_end = static_cast<std::uint64_t>(h.byte_range.second);
        GocadParser parser(options);
        auto g = run(parser.parse(dir.path(), "model.gp", tev_parsers::MemorySink{}));
        ASSERT_TRUE(g) << h.name << ": " << g.error().message();
        ASSERT_EQ(g->parts.size(), 1U);
        EXPECT_EQ(g->parts[0].kind(), kinds[k]);
        EXPECT_EQ(g->metadata.name, h.name);
        // The properties the scan lists are the columns the reader fills.
        const auto& columns = g->parts[0].metadata().properties;
        // The sizes have to agree before the names are compared by index.
        ASSERT_EQ(columns.size(), h.properties.size()) << h.name;
        for (std::size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i].name(), h.properties[i].name);
    }

    // The voxet's text cut by every read size reads as uncut.
    GocadReadOptions options;
    options.read_offset_start = static_cast<std::uint64_t>((*headers)[1].byte_range.first);
    options.read_offset_end = static_cast<std::uint64_t>((*headers)[1].byte_range.second);
    // This uncut read is the reference for the loop. It has to stay alive throughout, as expected
    // points into it.
    auto whole = run(GocadParser(options).parse(dir.path(), "model.gp", tev_parsers::MemorySink{}));
    ASSERT_TRUE(whole);
    const auto* expected = whole->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    // Every size up to 80 bytes, then every thirteenth, so the cuts move through the records one
    // byte at a time at first.
    for (std::size_t chunk = 1; chunk <= voxet.size(); chunk += chunk < 80 ? 1 : 13) {
        // This setting is not part of the options: it acts on every later read until it is set
        // again.
        tev_parsers::gocad::testing::set_read_chunk(chunk);
        auto cut = run(GocadParser(options).parse(dir.path(), "model.gp", tev_parsers::MemorySink{}));
        ASSERT_TRUE(cut) << chunk << ": " << cut.error().message();
        const auto* v = cut->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->bounds, expected->bounds) << chunk;
        EXPECT_EQ(v->orientation, expected->orientation) << chunk;
        EXPECT_EQ(cut->metadata.origin, whole->metadata.origin) << chunk;
        EXPECT_EQ(column_values(v->metadata.properties[0]), column_values(expected->metadata.properties[0])) << chunk;
        if (::testing::Test::HasFailure()) break;
    }
    // Set back to 0 so that tests running after this one do not inherit the last chunk size.
    tev_parsers::gocad::testing::set_read_chunk(0);
}

} // namespace

namespace {

// A one-property Voxet or SGrid (12 samples, 12 nodes) whose property has
// the given header lines; its points and values in numpy files.
std::string one_property_grid(bool sgrid, std::string_view lines) {
    // The lines stand directly before PROP_FILE, so they must end with a newline of their own.
    const std::string property = fmt::format("PROPERTY 1 p\n{}PROP_FILE 1 p@@\n", lines);
    if (!sgrid) {
        return fmt::format("GOCAD Voxet 1\nHEADER {{\nname: v\n}}\n{}\n{}END\n", kAxes, property);
    }
    // With POINTS alignment the SGrid needs a value for each of its 12 nodes, as many as the voxet
    // has samples, so one p@@ file fits both.
    return fmt::format("GOCAD SGrid 1\nHEADER {{\nname: s\n}}\nAXIS_N 3 2 2\nPROP_ALIGNMENT POINTS\n"
                       "POINTS_FILE s__points@@\n{}END\n",
                       property);
}

} // namespace

// For every storage form the reader takes, with and without a named column
// type, on a Voxet and an SGrid: the scan lists the property with the type
// of the column the read fills, and the read keeps the file's values.
TEST(GocadGridDispatch, TheListingNamesTheTypeTheReadMakes) {
    using T = tev_parsers::ParserPropertyType;
    struct Case {
        const char* name;
        const char* lines;
        const char* dtype;  // of the values file, as numpy names it
        std::optional<T> listed;  // none: neither listed nor read
    };
    // Integers of any size here list as Int64, signed or not. A named column type counts when it
    // suits the stored layout: 8-byte integers named Timestamp become one and a byte named Bool
    // becomes Bool, but Float64 named on 4-byte floats is passed over and the column stays
    // Float32.
    const std::vector<Case> cases{
        {"float, 4 bytes", "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n", ">f4", T::Float32},
        {"float, 4 bytes, raw, storage Float", "PROP_ESIZE 1 4\nPROP_ETYPE 1 ieee\nPROP_FORMAT 1 RAW\n"
                                               "PROP_STORAGE_TYPE 1 Float\n", ">f4", T::Float32},
        {"float, 8 bytes", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n", ">f8", T::Float64},
        {"byte", "PROP_ESIZE 1 1\nPROP_STORAGE_TYPE 1 Octet\n", "u1", T::Int64},
        {"short, 2 bytes", "PROP_ESIZE 1 2\nPROP_STORAGE_TYPE 1 Short\nPROP_SIGNED 1 1\n", ">i2", T::Int64},
        {"unsigned short, 2 bytes", "PROP_ESIZE 1 2\nPROP_STORAGE_TYPE 1 Short\n", ">u2", T::Int64},
        {"long, 4 bytes", "PROP_ESIZE 1 4\nPROP_STORAGE_TYPE 1 Long\nPROP_SIGNED 1 1\n", ">i4", T::Int64},
        {"long, 8 bytes", "PROP_ESIZE 1 8\nPROP_STORAGE_TYPE 1 Long\nPROP_SIGNED 1 1\n", ">i8", T::Int64},
        {"float, 4 bytes, named Float32", "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_COLUMN_TYPE 1 Float32\n", ">f4",
         T::Float32},
        {"float, 4 bytes, named Float64 (not its layout)",
         "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_COLUMN_TYPE 1 Float64\n", ">f4", T::Float32},
        {"float, 8 bytes, named Float64", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_COLUMN_TYPE 1 Float64\n", ">f8",
         T::Float64},
        {"byte, named Bool", "PROP_ESIZE 1 1\nPROP_STORAGE_TYPE 1 Octet\nPROP_COLUMN_TYPE 1 Bool\n", "u1", T::Bool},
        {"long, 8 bytes, named Int64",
         "PROP_ESIZE 1 8\nPROP_STORAGE_TYPE 1 Long\nPROP_SIGNED 1 1\nPROP_COLUMN_TYPE 1 Int64\n", ">i8", T::Int64},
        {"long, 8 bytes, named Timestamp",
         "PROP_ESIZE 1 8\nPROP_STORAGE_TYPE 1 Long\nPROP_SIGNED 1 1\nPROP_COLUMN_TYPE 1 Timestamp\n", ">i8",
         T::Timestamp},
        {"no element size", "PROP_ETYPE 1 IEEE\n", ">f4", std::nullopt},
        {"float of 2 bytes", "PROP_ESIZE 1 2\nPROP_ETYPE 1 IEEE\n", ">f2", std::nullopt},
    };
    for (const bool sgrid : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", sgrid ? "SGrid" : "Voxet", c.name));
            // A new directory for each combination, so no values file of another type is left over
            // from an earlier case.
            tev_testing::TempDir dir;
            // 0 and 1 alternating: values every layout holds, a Bool's too.
            tev_testing::write_numpy_files(
                dir.path(), fmt::format(R"({{"p@@": [{{"dtype": "{}", "arange": [0, 12, 2]}}],
                                            "s__points@@": [{{"dtype": ">f4", "arange": [0, 36, 1000]}}]}})",
                                        c.dtype));
            tev_testing::write_file(dir / "g.gp", one_property_grid(sgrid, c.lines));
            auto headers =
                tev_parsers::gocad::parse_gocad_headers(dir.path(), "g.gp", tev_parsers::ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers) << headers.error().message();
            ASSERT_EQ(headers->size(), 1U);
            auto g = run(GocadParser(GocadReadOptions{}).parse(dir.path(), "g.gp", tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().message();
            ASSERT_EQ(g->parts.size(), 1U);
            const auto& columns = g->parts[0].metadata().properties;
            const auto& listed = (*headers)[0].properties;
            // A property that cannot be stored does not fail the read: the assertions above still
            // hold, and the property is missing from both the listing and the part.
            if (!c.listed) {
                EXPECT_TRUE(listed.empty());
                EXPECT_TRUE(columns.empty());
                continue;
            }
            ASSERT_EQ(listed.size(), 1U);
            ASSERT_EQ(columns.size(), 1U);
            EXPECT_EQ(listed[0].name, "p");
            EXPECT_EQ(listed[0].type, *c.listed);
            // The two sides use different enums, the scan's and the geometry's, so the listed type
            // is converted before it is compared.
            EXPECT_EQ(columns[0].type(), tev_parsers::to_property_type(*c.listed));
            EXPECT_EQ(listed[0].alignment, 0);
            // For a Timestamp the check ends with the type; its values are not compared as
            // doubles.
            if (columns[0].type() == tev_geometry::PropertyType::Timestamp) continue;
            std::vector<std::optional<double>> expected;
            // The file's modulus is 2, so node i holds i % 2.
            for (int i = 0; i < 12; ++i) expected.emplace_back(i % 2);
            EXPECT_EQ(column_values(columns[0]), expected);
        }
    }
}
