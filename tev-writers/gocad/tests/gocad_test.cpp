/*
 * Checks the GOCAD writers from end to end: geometries built in memory are written into a
 * temporary directory, text files are compared with their expected content, and binary data files
 * are read back by a numpy script. Expected files are put together from header() and the shared
 * tails, so a change to the header format shows up in many tests at once. The usual order is
 * write, test the result, close_files, then read. Refusals are checked by their root message and
 * often by the directory staying empty. Number texts, split faces and staging checks are also
 * called directly.
 */
#include "tev_writers/gocad/gocad.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/text.hpp"
#include "tev_writers/writer_error.hpp"
#include "write_support.hpp"

namespace gocad_test {
namespace {

namespace fs = std::filesystem;
using namespace tev_testing::geometry;
using tev_testing::run;
using tev_testing::files_in;
namespace gocad = tev_writers::gocad;
using tev_geometry::BufferedGeometry;
using tev_geometry::CommonData;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_geometry::Property;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using Key = ObjectAttributeKey::Kind;

using gocad_write_support::write;

// Starts with the brace that closes HEADER, so attribute lines can be put in front of it, and ends
// with the blank line before the body. It belongs to objects whose z is an elevation in metres.
const std::string kPlainHeaderTail =
    "}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\nAXIS_UNIT \"m\" \"m\" \"m\"\n"
    "ZPOSITIVE Elevation\nEND_ORIGINAL_COORDINATE_SYSTEM\n\n";
// Differs from the plain tail in the z unit, ms, and in ZPOSITIVE Depth. Tests that use it also
// expect z values with the opposite sign.
const std::string kTimeHeaderTail =
    "}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\nAXIS_UNIT \"m\" \"m\" \"ms\"\n"
    "ZPOSITIVE Depth\nEND_ORIGINAL_COORDINATE_SYSTEM\n\n";

// colour_line is taken whole because its prefix differs by kind: *solid*color for TSurf,
// *atoms*color for VSet, *line*color for PLine, and plain color for Voxet and SGrid. Nothing can
// be put between it and the tail, so the test that writes attributes spells out its own header.
std::string header(std::string_view kind, std::string_view name, std::string_view colour_line,
                   bool time = false) {
    return "GOCAD " + std::string(kind) + " 1.0\nHEADER{\nname: " + std::string(name) + "\n" + std::string(colour_line) +
           "\n" + (time ? kTimeHeaderTail : kPlainHeaderTail);
}

// numpy reads the data files: the script gets the directory and prints
// what it read.
std::string python(const fs::path& dir, const std::string& script) {
    // The script lies in the tested directory while it runs and is removed afterwards, so a later
    // listing shows the writer's files alone.
    const fs::path py = dir / "check.py";
    // The stream is a temporary, destroyed at the end of the statement; that flushes and closes
    // the file before the interpreter opens it. The two lines put in front give each script np and
    // d, the directory.
    std::ofstream(py) << "import sys, numpy as np\nd = sys.argv[1]\n" << script;
    // Error output is merged into the pipe, so a Python traceback becomes part of the failure
    // message when the exit status is not zero.
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + dir.string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    fs::remove(py);
    return output;
}

// Installs a log sink for the length of a scope. set_sink hands back the sink it replaces, and the
// destructor puts that one in place again, also when an ASSERT returns early from the test.
struct Captured {
    explicit Captured(std::shared_ptr<tev_helper::log::Sink> sink) : previous(tev_helper::log::set_sink(std::move(sink))) {}
    ~Captured() { tev_helper::log::set_sink(previous); }
    std::shared_ptr<tev_helper::log::Sink> previous;
};

// ------------------------------------------------------------ number texts

TEST(GocadText, NumbersArePositionalShortest) {
    struct Case {
        double v;
        std::string text;
    };
    // Large and small magnitudes stay in positional form without an exponent, negative zero keeps
    // its sign, and whole numbers get no decimal point.
    const Case doubles[] = {{1e21, "1000000000000000000000"},
                            {1e-7, "0.0000001"},
                            {-0.0, "-0"},
                            {2.0, "2"},
                            {0.1, "0.1"},
                            {-5.25, "-5.25"},
                            {std::nan(""), "NaN"},
                            {std::numeric_limits<double>::infinity(), "inf"},
                            {-std::numeric_limits<double>::infinity(), "-inf"},
                            {612345.678901, "612345.678901"},
                            // The shortest digits padded with zeros, not the
                            // exact binary value 99999999999999991611392.
                            {1e23, "100000000000000000000000"}};
    for (const auto& c : doubles) EXPECT_EQ(gocad::double_text(c.v), c.text) << c.text;
    EXPECT_EQ(gocad::float_text(0.1F), "0.1");
    EXPECT_EQ(gocad::float_text(0.8F), "0.8");
    EXPECT_EQ(gocad::float_text(1.0F), "1");
    // The double is narrowed to float first, so the text stops at the shortest digits that
    // identify that float.
    EXPECT_EQ(gocad::float_text(static_cast<float>(1.23456789012)), "1.2345679");
    // Floats between 2^27 and 2^28 lie 16 apart. The digits 19094459 padded with one zero differ
    // from the value by 2, less than half that step, so they are enough to identify it.
    EXPECT_EQ(gocad::float_text(190944592.0F), "190944590");
    // The longest texts fit the room every writer reserves.
    EXPECT_LT(gocad::double_text(-std::numeric_limits<double>::denorm_min()).size(), gocad::kNumberRoom);
    // This value has 309 digits before the point, 310 characters with the sign. The smallest
    // subnormal above is longer still: "-0." and 324 decimals make 327 characters.
    EXPECT_LT(gocad::double_text(-std::numeric_limits<double>::max()).size(), gocad::kNumberRoom);

    using V = gocad::mesh::GocadValue;
    EXPECT_EQ(gocad::mesh::value_text(V{}), "-99999");
    EXPECT_EQ(gocad::mesh::value_text(V{std::int64_t{-42}}), "-42");
    // 2^40 does not fit into 32 bits, so a narrowed integer would show here.
    EXPECT_EQ(gocad::mesh::value_text(V{std::int64_t{1} << 40}), "1099511627776");
    EXPECT_EQ(gocad::mesh::value_text(V{0.1F}), "0.1");
    // A detour through float would give 1.2345679 instead.
    EXPECT_EQ(gocad::mesh::value_text(V{1.23456789012}), "1.23456789012");
}

TEST(GocadText, PythonReadsNumberTextsBack) {
    // Python's float() of every text gives back the same binary value.
    TempDir dir;
    // The list takes in the extremes of the type, the smallest subnormal, the smallest normal and
    // the largest finite double, next to a negative zero and values with long fractions.
    const double values[] = {1e21, 1e-7, -0.0, 0.1, 1.0 / 3, 612345.678901, 5e-324, 1.7976931348623157e308,
                             -123456789.125, 2.2250738585072014e-308};
    std::string list;
    // The second word on each line is the hexadecimal form, which carries the binary value exactly
    // and so does not depend on the decimal formatting under test.
    for (double v : values) list += gocad::double_text(v) + " " + fmt::format("{:a}", v) + "\n";
    std::ofstream(dir.path() / "numbers.txt") << list;
    // Negative zero equals zero in Python, so the script compares the signs of the texts as well
    // as the values.
    const std::string out = python(dir.path(), R"PY(
bad = 0
for line in open(d + '/numbers.txt'):
    text, hexa = line.split()
    if float(text) != float.fromhex(hexa) or str(float(text)).startswith('-') != text.startswith('-'):
        bad += 1
        print('mismatch', text, hexa)
print('bad', bad)
)PY");
    EXPECT_NE(out.find("bad 0"), std::string::npos) << out;
}

// ------------------------------------------------------------ mesh objects

TEST(GocadWriter, TinLinesByteExactPlainAndTime) {
    // With time set the writer negates z: 3 becomes -3 and 0 becomes -0, which the prefix z
    // covers, while -9 becomes 9 and therefore has its own branch in the expected text.
    for (const bool time : {false, true}) {
        TempDir dir;
        auto files = write(dir.path(), tin(meta("Horizon", {}, time), {{1, 2, 3}, {4, 5, 0}, {7, 8.5, -9}},
                                           {tev_geometry::Triangle{{0, 1, 2}}}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"Horizon.ts"});
        const std::string z = time ? "-" : "";
        EXPECT_EQ(read_file(dir.path() / "Horizon.ts"),
                  header("TSurf", "Horizon", "*solid*color: 0.8 0.8 0.8 1", time) + "TFACE\nVRTX 0 1 2 " + z +
                      "3\nVRTX 1 4 5 " + z + "0\nVRTX 2 7 8.5 " + (time ? "9" : "-9") + "\nTRGL 0 1 2\nEND\n")
            << time;
    }
}

TEST(GocadWriter, SurfaceWithPropertyAndDegenerateTriangle) {
    TempDir dir;
    // The middle value is missing and must come out as -99999 in its own row, so that later values
    // stay with their vertices. A single Float32 column needs no PROP_STORAGE_TYPES line.
    auto g = tin(meta("s", {column<PropertyType::Float32>("depth", {1.5F, std::nullopt, 2.0F})}),
                 {{10, 20, -5}, {11, 20, -5}, {10, 21, -5.25}},
                 {tev_geometry::Triangle{{0, 1, 2}}, tev_geometry::Triangle{{1, 1, 2}}});
    auto files = write(dir.path(), std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    // The second triangle names vertex 1 twice and has no TRGL line; the first keeps its indices
    // as they were.
    EXPECT_EQ(read_file(dir.path() / "s.ts"),
              header("TSurf", "s", "*solid*color: 0.8 0.8 0.8 1") +
                  "PROPERTIES depth\nESIZES 1\nNO_DATA_VALUES -99999\n\n"
                  "TFACE\nPVRTX 0 10 20 -5 1.5\nPVRTX 1 11 20 -5 -99999\nPVRTX 2 10 21 -5.25 2\nTRGL 0 1 2\nEND\n");
}

TEST(GocadWriter, PropertyBlockQuotesSpacedNamesAndListsStorage) {
    TempDir dir;
    // Three names for three cases: a plain word, one with a space that needs quotes, and one with
    // a quote inside but no white space, which stays bare. The Integer column is listed as Short,
    // yet its value 2^40 is written in full.
    auto g = point_set("p", {{0, 0, 0}},
                       {column<PropertyType::Float64>("porosity", {0.25}),
                        column<PropertyType::Integer>("facies code", {std::int64_t{1} << 40}),
                        column<PropertyType::Float64>("a\"b", {1.23456789012})});
    auto files = write(dir.path(), std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(read_file(dir.path() / "p.vs"),
              header("VSet", "p", "*atoms*color: 0.8 0.8 0.8 1") +
                  "PROPERTIES porosity \"facies code\" a\"b\nPROP_STORAGE_TYPES Float Short Float\nESIZES 1 1 1\n"
                  "NO_DATA_VALUES -99999 -99999 -99999\n\nSUBVSET\nPVRTX 0 0 0 0 0.25 1099511627776 "
                  "1.23456789012\nEND\n");
}

TEST(GocadWriter, KindWordsPrefixesAndExtensions) {
    struct Case {
        BufferedGeometry g;
        std::string file;
        std::string expected_start;
    };
    std::vector<Case> cases;
    // Without points, elements or columns the body shrinks to its section line.
    cases.push_back({point_set("v", {}), "v.vs", header("VSet", "v", "*atoms*color: 0.8 0.8 0.8 1") + "SUBVSET\nEND\n"});
    // The segment from 2 to 2 repeats a vertex and is dropped, but vertex 2 is still written, so
    // ids keep matching the point order.
    cases.push_back({lines("l", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                           {tev_geometry::LineSegment{{0, 1}}, tev_geometry::LineSegment{{2, 2}}}),
                     "l.pl",
                     header("PLine", "l", "*line*color: 0.8 0.8 0.8 1") +
                         "ILINE\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 2 0 0\nSEG 0 1\nEND\n"});
    // Vertex 1 appears twice in the second tetrahedron, so one TETRA line remains.
    cases.push_back({tetra("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                           {tev_geometry::Tetrahedron{{0, 1, 2, 3}}, tev_geometry::Tetrahedron{{0, 1, 1, 3}}}),
                     "t.so",
                     header("TSolid", "t", "*solid*color: 0.8 0.8 0.8 1") +
                         "TVOLUME\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nVRTX 3 0 0 1\nTETRA 0 1 2 3\nEND\n"});
    for (auto& c : cases) {
        TempDir dir;
        auto files = write(dir.path(), std::move(c.g));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{c.file});
        EXPECT_EQ(read_file(dir.path() / c.file), c.expected_start);
    }
}

TEST(GocadWriter, ColourAttributesAndGeologicalFeature) {
    auto g = point_set("c", {});
    auto& attrs = g.metadata().attributes;
    // The first component is written last: {1, 1, 0.5, 0} becomes 1 0.5 0 1. The components differ
    // enough for a wrong order to show.
    attrs.emplace_back(Key::Color, tev_geometry::Color{1.0F, 1.0F, 0.5F, 0.0F});
    attrs.emplace_back(Key::CapturedVersion, std::int64_t{7});
    attrs.emplace_back(Key::Oname, std::string("hidden"));
    // An attribute without a value, like the Oname entry above it, does not appear in the expected
    // output.
    attrs.emplace_back(Key::Id, std::monostate{});
    attrs.emplace_back(ObjectAttributeKey::custom(" a:key\t"), std::string("say \"q\" "));
    // This custom attribute has two effects: an ordinary header line when attributes are asked
    // for, and a GEOLOGICAL_FEATURE line after the coordinate system in each of the writes below.
    attrs.emplace_back(ObjectAttributeKey::custom("model_feature"), std::string("Top Reservoir"));
    {
        TempDir dir;
        // g is passed by name and not moved, because the same object gains more attributes and is
        // written again below.
        auto files = write(dir.path(), g, true);
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        // A key the bare form would change is quoted; the value is kept as
        // it is (the reader takes the rest of the line).
        EXPECT_EQ(read_file(dir.path() / "c.vs"),
                  "GOCAD VSet 1.0\nHEADER{\nname: c\n*atoms*color: 1 0.5 0 1\nm_captured_version: 7\n"
                  "\" a:key\t\": say \"q\" \nmodel_feature: Top Reservoir\n" +
                      kPlainHeaderTail.substr(0) + "GEOLOGICAL_FEATURE Top Reservoir\nSUBVSET\nEND\n");
    }
    // ConstrainedColor wins over Color; without the option no attribute line.
    g.metadata().attributes.emplace_back(Key::ConstrainedColor, tev_geometry::Color{1.0F, 0.0F, 0.25F, 1.0F});
    TempDir dir;
    // The new colour {1, 0, 0.25, 1} must replace 1 0.5 0 1 by 0 0.25 1 1. The GEOLOGICAL_FEATURE
    // line stays although attributes are switched off.
    auto files = write(dir.path(), g, false);
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(read_file(dir.path() / "c.vs"),
              header("VSet", "c", "*atoms*color: 0 0.25 1 1") + "GEOLOGICAL_FEATURE Top Reservoir\nSUBVSET\nEND\n");
    // A move style that carries a colour wins over both.
    g.metadata().attributes.emplace_back(
        Key::ShapeStyle, std::string(R"({"geo_line_style":"Normal Slip","geo_line_style_interval":25,)"
                                     R"("colour":"#ff0000","line_width":2,"point_size":4,"line_style":"Dashed"})"));
    // The style's #ff0000 gives 1 0 0 1. A directory of its own keeps this c.vs apart from the one
    // written before.
    TempDir styled;
    auto again = write(styled.path(), std::move(g), false);
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_TRUE(again->close_files());
    EXPECT_EQ(read_file(styled.path() / "c.vs"),
              header("VSet", "c", "*atoms*color: 1 0 0 1") + "GEOLOGICAL_FEATURE Top Reservoir\nSUBVSET\nEND\n");
}

TEST(GocadWriter, RefusedAndMismatchedProperties) {
    {
        TempDir dir;
        RawProperty flags = RawProperty::new_bool("flag");
        // One value for the single point makes the lengths agree, so the refusal has to come from
        // the column's type.
        ASSERT_TRUE(flags.push_value(PropertyValue::of<PropertyType::Bool>(true)));
        auto files = write(dir.path(), point_set("b", {{0, 0, 0}}, {Property::vertex(std::move(flags))}));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), "Gocad Ascii does not support column flag, which holds Boolean values");
        // The root text does not show what class of error it is; this checks that a writer error
        // can be found in the chain.
        ASSERT_NE(tev_writers::writer_cause(files.error()), nullptr);
        // The failed write takes the header lines it had written with it.
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    {
        TempDir dir;
        // One value for two points: without the length check, row 1 would be read from a column
        // that ends at row 0.
        auto files = write(dir.path(), point_set("short", {{0, 0, 0}, {1, 1, 1}},
                                                 {column<PropertyType::Float32>("depth", {1.0F})}));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), "Property depth holds 1 values, the geometry needs 2");
    }
    {
        // Values of primitives have no place in a vertex record: left out,
        // with a warning the desktop shows.
        TempDir dir;
        RawProperty per_triangle = RawProperty::new_f64("area");
        ASSERT_TRUE(per_triangle.push_value(PropertyValue::of<PropertyType::Float64>(2.0)));
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        // The sink has to be in place before write runs, since the warning is raised during it.
        Captured scoped(sink);
        auto files = write(dir.path(), tin(meta("t", {Property::primitive(std::move(per_triangle))}),
                                           {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(read_file(dir.path() / "t.ts"), header("TSurf", "t", "*solid*color: 0.8 0.8 0.8 1") +
                                                      "TFACE\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nTRGL 0 1 2\nEND\n");
        // One property left out, one event: the warning must not come again when the body looks up
        // the columns a second time, for which value_columns passes warn as false.
        ASSERT_EQ(sink->events().size(), 1U);
    }
}

TEST(GocadWriter, CollectionsInOneFileAndInSeparateFiles) {
    // The optional kind becomes the subfeature kind. If present it precedes the name in the
    // header, as in K: a, and follows it in the name of a separate file, as in prof_a_K.
    auto part = [](std::string name, std::optional<std::string> kind, double x) {
        auto g = lines(std::move(name), {{x, 0, 0}, {x, 1, 0}}, {tev_geometry::LineSegment{{0, 1}}});
        if (kind) g.metadata().attributes.emplace_back(Key::SubfeatureKind, *kind);
        return g;
    };
    const std::string pline = "*line*color: 0.8 0.8 0.8 1";
    {
        TempDir dir;
        // Both lines go into prof.pl, each with a full header and END, and vertex ids begin at 0
        // in the second one too.
        auto files = write(dir.path(), collection(GeometryKind::Profile, "prof",
                                                  {part("a", "K", 0), part("b", std::nullopt, 1)}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"prof.pl"});
        EXPECT_EQ(read_file(dir.path() / "prof.pl"),
                  header("PLine", "K: a", pline) + "ILINE\nVRTX 0 0 0 0\nVRTX 1 0 1 0\nSEG 0 1\nEND\n" +
                      header("PLine", "b", pline) + "ILINE\nVRTX 0 1 0 0\nVRTX 1 1 1 0\nSEG 0 1\nEND\n");
    }
    {
        TempDir dir;
        // The part name a gets the collection name in front, while prof_b begins with it already
        // and is used as it is.
        auto files = write(dir.path(),
                           collection(GeometryKind::Profile, "prof", {part("a", "K", 0), part("prof_b", std::nullopt, 1)}),
                           false, true);
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"prof_a_K.pl", "prof_b.pl"}));
        // Forty characters reach through the name line and five characters into the colour line,
        // enough to tell which part is in the file.
        EXPECT_EQ(read_file(dir.path() / "prof_a_K.pl").substr(0, 40), header("PLine", "K: a", pline).substr(0, 40));
    }
    {
        // Each part an object of its own, under its own name with its own
        // columns; vertex ids start again in every object.
        TempDir dir;
        // The parts share ids, shape and column; their x offsets 0, 5 and 9 differ, so a mix-up of
        // parts shows in the vertex lines.
        auto t = [](std::string n, double x) {
            return tin(meta(std::move(n), {column<PropertyType::Integer>("id", {1, 2, 3})}),
                       {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}});
        };
        auto files = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "whole", {t("a", 0), t("b", 5), t("c", 9)}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"whole.ts"});
        const std::string properties = "PROPERTIES id\nPROP_STORAGE_TYPES Short\nESIZES 1\nNO_DATA_VALUES -99999\n\n";
        const std::string solid = "*solid*color: 0.8 0.8 0.8 1";
        EXPECT_EQ(read_file(dir.path() / "whole.ts"),
                  header("TSurf", "a", solid) + properties +
                      "TFACE\nPVRTX 0 0 0 0 1\nPVRTX 1 1 0 0 2\nPVRTX 2 0 1 0 3\nTRGL 0 1 2\nEND\n" +
                      header("TSurf", "b", solid) + properties +
                      "TFACE\nPVRTX 0 5 0 0 1\nPVRTX 1 6 0 0 2\nPVRTX 2 5 1 0 3\nTRGL 0 1 2\nEND\n" +
                      header("TSurf", "c", solid) + properties +
                      "TFACE\nPVRTX 0 9 0 0 1\nPVRTX 1 10 0 0 2\nPVRTX 2 9 1 0 3\nTRGL 0 1 2\nEND\n");
    }
    {
        TempDir dir;
        // In one file an empty collection is an error with a geometry cause; in separate files
        // there is nothing to write and the call succeeds. Neither leaves a file.
        auto files = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "empty", {}));
        ASSERT_FALSE(files);
        EXPECT_NE(tev_geometry::geometry_cause(files.error()), nullptr);
        EXPECT_TRUE(files_in(dir.path()).empty());
        auto separate = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "empty", {}), false, true);
        ASSERT_TRUE(separate) << separate.error().full();
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

// Collections nested 200,000 deep (they come from outside) are written
// level by level from a list: the same files as the leaves in one level.
TEST(GocadWriter, DeeplyNestedCollectionsWriteAsTheirLeaves) {
    auto leaf = [](std::string name, double x) {
        return lines(std::move(name), {{x, 0, 0}, {x, 1, 0}}, {tev_geometry::LineSegment{{0, 1}}});
    };
    // Wraps leaf a 200,000 times and sets leaf b beside it at the top, so the two leaves lie at
    // very different depths and must still come out in this order.
    auto deep = [&] {
        auto g = leaf("a", 0);
        // Each turn moves the nest built so far into a new parent instead of copying it. Code that
        // called itself once per level would need 200,000 stack frames for the result.
        for (int i = 0; i < 200000; ++i) {
            std::vector<BufferedGeometry> parts;
            parts.push_back(std::move(g));
            g = collection(GeometryKind::Profile, "prof", std::move(parts));
        }
        std::vector<BufferedGeometry> top;
        top.push_back(std::move(g));
        top.push_back(leaf("b", 1));
        return collection(GeometryKind::Profile, "prof", std::move(top));
    };
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "files of their own" : "one file");
        TempDir flat_dir;
        TempDir deep_dir;
        // The flat write serves as the expectation, so no file text is spelled out: the sets of
        // names are compared first, then the bytes of each file.
        auto flat = write(flat_dir.path(), collection(GeometryKind::Profile, "prof", {leaf("a", 0), leaf("b", 1)}),
                          false, separate);
        ASSERT_TRUE(flat) << flat.error().full();
        ASSERT_TRUE(flat->close_files());
        auto nested = write(deep_dir.path(), deep(), false, separate);
        ASSERT_TRUE(nested) << nested.error().full();
        ASSERT_TRUE(nested->close_files());
        const auto names = files_in(flat_dir.path());
        ASSERT_EQ(files_in(deep_dir.path()), names);
        for (const auto& name : names) EXPECT_EQ(read_file(deep_dir.path() / name), read_file(flat_dir.path() / name));
    }
}

TEST(GocadWriter, NameEndingInItsExtensionIsWrittenToThePreparedFile) {
    TempDir dir;
    // Contacts ends in the letters of its extension, but without a dot; they belong to the name,
    // so the file is Contacts.ts and not a shortened form.
    auto files = write(dir.path(), tin(meta("Contacts"), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                       {tev_geometry::Triangle{{0, 1, 2}}}));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"Contacts.ts"});
    EXPECT_NE(read_file(dir.path() / "Contacts.ts").find("TRGL 0 1 2\nEND\n"), std::string::npos);
}

// ------------------------------------------------------------ grids

tev_geometry::GridOrientation axes(tev_geometry::Vec3 u, tev_geometry::Vec3 v, tev_geometry::Vec3 w) {
    return tev_geometry::GridOrientation{u, v, w};
}

// With bit_length 0 the writer takes the highest region position plus one: positions 0 and 8 give
// 9. esize is the number of bytes in the record of one sample or cell.
tev_geometry::RegionFlags regions(std::vector<tev_geometry::Region> list, std::vector<std::uint8_t> bytes,
                                  std::uint64_t esize = 1, std::uint64_t bit_length = 0) {
    tev_geometry::RegionFlags r;
    r.flag_esize = esize;
    r.flag_bit_length = bit_length;
    r.regions = std::move(list);
    r.flag_data = tev_geometry::SharedBytes(std::move(bytes));
    return r;
}

BufferedGeometry voxet(CommonData m, tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                       std::optional<tev_geometry::RegionFlags> flags = std::nullopt,
                       std::optional<tev_geometry::ElevationValues> elevation = std::nullopt) {
    // An elevation column makes the same data an elevation grid, written as GSurf; without one it
    // is a Voxet. This is settled before elevation is moved into the object.
    const bool gsurf = elevation.has_value();
    tev_geometry::BufferedVoxet v{std::move(m), b, o, std::move(flags), std::move(elevation)};
    if (gsurf) return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(v));
    return BufferedGeometry::make<GeometryKind::Voxet>(std::move(v));
}

// The expected Voxet, GSurf and SGrid headers share these lines.
const std::string kGridAxes = "AXIS_NAME axis-1 axis-2 axis-3\nAXIS_UNIT \"unitless\" \"unitless\" \"unitless\"\n"
                              "AXIS_TYPE even even even\n";

TEST(GocadGrids, VoxetLinesAndDataFilesReadByNumpy) {
    TempDir dir;
    const std::int64_t big = std::int64_t{1} << 40;
    // The first column mixes a number beyond 32 bits, the ordinary value -9999 and a missing
    // entry. The missing one becomes the smallest 64-bit integer, so -9999 stays data.
    auto m = meta("vox", {column<PropertyType::Integer>("facies", {big, -9999, std::nullopt, 3}),
                          column<PropertyType::Float64>("poro", {0.1, std::nullopt, 1.0 / 3, -1e300}),
                          column<PropertyType::Float32>("dup", {0.5F, 1.5F, std::nullopt, 2.5F}),
                          column<PropertyType::Float32>("dup", {-1.0F, -2.0F, -3.0F, -4.0F})});
    m.origin = {612345.5, 7345678.25, -100};
    // The upper bound is exclusive: 3 to 5, 0 to 2 and -1 to 0 give AXIS_MAX 4 1 -1 and 2 * 2 * 1
    // = 4 samples. At two bytes per record that needs the 8 flag bytes passed here.
    auto g = voxet(std::move(m), {{3, 0, -1}, {5, 2, 0}}, axes({10, 0, 0}, {0, 20, 0}, {0, 0, -5}),
                   regions({{"Upper zone", 0}, {"lower", 8}}, {1, 0, 2, 0, 1, 1, 0, 0}, 2));
    auto files = write(dir.path(), std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    // Two columns share the name dup; the second file gets the suffix _2, while both PROPERTY
    // lines keep dup.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"vox.vo", "vox__flags@@", "vox_property_facies@@",
                                                          "vox_property_poro@@", "vox_property_dup@@",
                                                          "vox_property_dup_2@@"}));
    // Builds the expected text of one property, with its number k repeated on the PROP lines.
    // integer adds the interpolation and storage lines; otherwise esize chooses between the lowest
    // double and the lowest float, the latter printed with the digits of a double.
    auto block = [](int k, std::string name, std::string file, bool integer, int esize) {
        std::string s = "PROPERTY " + std::to_string(k) + " " + name + "\n";
        const std::string n = " " + std::to_string(k) + " ";
        if (integer) {
            s += "INTERPOLATION_METHOD  Block\nPROP_UNIT" + n + "unitless\nPROP_NO_DATA_VALUE" + n +
                 "-9223372036854775808\nPROP_STORAGE_TYPE" + n + "Long\nPROP_ESIZE" + n + "8\nPROP_SIGNED" + n + "1\n";
        } else {
            s += "PROP_UNIT" + n + "unitless\nPROP_NO_DATA_VALUE" + n +
                 (esize == 8 ? "-1.7976931348623157e+308" : "-3.4028234663852886e+38") + "\nPROP_ESIZE" + n +
                 std::to_string(esize) + "\n";
        }
        const std::string type = integer ? "Int64" : esize == 8 ? "Float64" : "Float32";
        return s + "PROP_ETYPE" + n + "IEEE\nPROP_COLUMN_TYPE" + n + type + "\nPROP_FORMAT" + n + "RAW\nPROP_OFFSET" +
               n + "0\nPROP_FILE" + n + file + "\n\n";
    };
    // AXIS_O lies half a step along each axis from the origin: 612345.5 + 10 / 2 = 612350.5,
    // 7345678.25 + 20 / 2 = 7345688.25 and -100 - 5 / 2 = -102.5. The lower bound does not enter
    // into it.
    EXPECT_EQ(read_file(dir.path() / "vox.vo"),
              header("Voxet", "vox", "color: 0.8 0.8 0.8 1") +
                  "AXIS_O 612350.5 7345688.25 -102.5\nAXIS_U 10 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 -5\n"
                  "AXIS_MIN 3 0 -1\nAXIS_MAX 4 1 -1\nAXIS_N 2 2 1\n" +
                  kGridAxes +
                  "\nFLAGS_ARRAY_LENGTH 4\nFLAGS_BIT_LENGTH 9\nFLAGS_ESIZE 2\nFLAGS_OFFSET 0\nFLAGS_FILE vox__flags@@\n\n"
                  "REGION \"Upper zone\" 0\nREGION lower 8\n\n" +
                  block(1, "facies", "vox_property_facies@@", true, 8) + block(2, "poro", "vox_property_poro@@", false, 8) +
                  block(3, "dup", "vox_property_dup@@", false, 4) + block(4, "dup", "vox_property_dup_2@@", false, 4) +
                  "END\n");
    // The > in the types asks numpy for big-endian numbers, the byte order of the data files. The
    // doubles are printed in hexadecimal so that a difference in the last bit shows.
    const std::string out = python(dir.path(), R"PY(
print(list(np.fromfile(d + '/vox_property_facies@@', dtype='>i8')))
print([v.hex() for v in np.fromfile(d + '/vox_property_poro@@', dtype='>f8')])
print(list(np.fromfile(d + '/vox_property_dup@@', dtype='>f4')))
print(list(np.fromfile(d + '/vox_property_dup_2@@', dtype='>f4')))
print(list(np.fromfile(d + '/vox__flags@@', dtype='u1')))
)PY");
    // In the second list the second entry is the no-data value, the lowest double; the others are
    // 0.1, 1/3 and -1e300 bit for bit.
    EXPECT_EQ(out, fmt::format("[1099511627776, -9999, -9223372036854775808, 3]\n"
                               "['{}', '{}', '{}', '{}']\n"
                               "[0.5, 1.5, -3.4028235e+38, 2.5]\n[-1.0, -2.0, -3.0, -4.0]\n[1, 0, 2, 0, 1, 1, 0, 0]\n",
                               "0x1.999999999999ap-4", "-0x1.fffffffffffffp+1023", "0x1.5555555555555p-2",
                               "-0x1.7e43c8800759cp+996"));
}

TEST(GocadGrids, GSurfHeightsCarryTheSignTheReadersUndo) {
    // The readers give v·f for W up or flat and -v·f for W down, f = +1 for
    // elevation and -1 for time.
    struct Case {
        double w_z;
        bool time;
        double factor;
    };
    // factor is the product of two signs, -1 for W down and -1 for time. With W down on a time
    // axis they cancel and the heights are stored unchanged; a flat W counts as up.
    const Case cases[] = {{1, false, 1}, {-1, false, -1}, {0, false, 1}, {1, true, 1}, {-1, true, -1}, {0, true, -1}};
    for (const auto& c : cases) {
        TempDir dir;
        tev_geometry::ElevationValues heights;
        // A missing height is stored as -99999 whatever the factor is, which is why the expected
        // line below has that number fixed and applies the sign to the three others.
        heights.push(12.5);
        heights.push(std::nullopt);
        heights.push(-3.25);
        heights.push(612345.678901);
        auto m = meta("surf", {column<PropertyType::Float32>("amp", {1.0F, 2.0F, 3.0F, 4.0F})}, c.time);
        m.origin = {1, 2, 0};
        auto g = voxet(std::move(m), {{0, 0, 0}, {2, 2, 1}}, axes({1, 0, 0}, {0, 1, 0}, {0, 0, c.w_z}),
                       std::nullopt, std::move(heights));
        auto files = write(dir.path(), std::move(g));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        // On a time axis the z parts of the axes are negated too, so U and V get -0 there.
        const std::string wz = gocad::double_text(c.time ? -c.w_z : c.w_z);
        // The origin {1, 2, 0} moves half a step along each axis, to 1.5 2.5 and half of w_z. The
        // heights take property number 0 and the first column number 2, so 1 is left out.
        EXPECT_EQ(read_file(dir.path() / "surf.gs"),
                  header("GSurf", "surf", "*solid*color: 0.8 0.8 0.8 1", c.time) + "ORIGIN 1.5 2.5 " +
                      gocad::double_text(c.time ? -(0.5 * c.w_z) : 0.5 * c.w_z) + "\nAXIS_U 1 0 " + (c.time ? "-0" : "0") + "\nAXIS_V 0 1 " +
                      (c.time ? "-0" : "0") + "\nAXIS_W 0 0 " + wz +
                      "\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 0\nAXIS_N 2 2\n" + kGridAxes +
                      "TYPE POINTS\n\nPROPERTY 0 W\nPROP_UNIT 0 unitless\nPROP_NO_DATA_VALUE 0 -99999\n"
                      "PROP_ESIZE 0 8\nPROP_ETYPE 0 IEEE\nPROP_FORMAT 0 RAW\nPROP_OFFSET 0 0\nPROP_FILE 0 surf_W@@\n\n"
                      "PROPERTY 2 amp\nPROP_UNIT 2 unitless\nPROP_NO_DATA_VALUE 2 -3.4028234663852886e+38\n"
                      "PROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\nPROP_COLUMN_TYPE 2 Float32\nPROP_FORMAT 2 RAW\nPROP_OFFSET 2 0\nPROP_FILE 2 surf_property_amp@@\n\nEND\n")
            << c.w_z << " " << c.time;
        const std::string out =
            python(dir.path(), "print(' '.join(repr(float(v)) for v in np.fromfile(d + '/surf_W@@', dtype='>f8')))\n");
        auto sign = [&](double v) { return fmt::format("{}", c.factor * v); };
        EXPECT_EQ(out, fmt::format("{} -99999.0 {} {}\n", sign(12.5), sign(-3.25), sign(612345.678901)))
            << c.w_z << " " << c.time;
    }
}

TEST(GocadGrids, RegionFlagEdgeCases) {
    // block is the text expected between the axis lines and END; an empty one also means that no
    // flags file may exist. warnings is the exact number of captured events.
    struct Case {
        std::string label;
        tev_geometry::RegionFlags flags;
        std::string block;
        std::size_t warnings;
    };
    std::vector<Case> cases;
    // Positions 0 and 8 need 9 bits, 2 bytes: the stored 1 is written, with a warning.
    cases.push_back({"esize", regions({{"b", 8}, {"a", 0}}, {0, 0, 0, 0}),
                     "FLAGS_ARRAY_LENGTH 4\nFLAGS_BIT_LENGTH 9\nFLAGS_ESIZE 1\nFLAGS_OFFSET 0\nFLAGS_FILE g__flags@@\n\n"
                     "REGION b 8\nREGION a 0\n\n",
                     1});
    // A stored bit length beyond the regions' own stays.
    cases.push_back({"bits", regions({{"a", 0}}, {0, 0, 0, 0}, 1, 7),
                     "FLAGS_ARRAY_LENGTH 4\nFLAGS_BIT_LENGTH 7\nFLAGS_ESIZE 1\nFLAGS_OFFSET 0\nFLAGS_FILE g__flags@@\n\n"
                     "REGION a 0\n\n",
                     0});
    // Without regions there is no bit length: no block, no file.
    cases.push_back({"none", regions({}, {0, 0, 0, 0}), "", 1});
    for (auto& c : cases) {
        TempDir dir;
        // Each case has a new sink, so the count starts from zero.
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        Captured scoped(sink);
        auto files = write(dir.path(), voxet(meta("g"), {{0, 0, 0}, {2, 2, 1}}, axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}),
                                             std::move(c.flags)));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        const std::string text = read_file(dir.path() / "g.vo");
        const std::string grid_end = kGridAxes + "\n";
        // Cuts off the header up to the end of the axis lines, so that a case states the flag and
        // region lines alone.
        EXPECT_EQ(text.substr(text.find(grid_end) + grid_end.size()), c.block + "END\n") << c.label;
        EXPECT_EQ(sink->events().size(), c.warnings) << c.label;
        EXPECT_EQ(files_in(dir.path()).count("g__flags@@"), c.block.empty() ? 0U : 1U) << c.label;
    }
}

TEST(GocadGrids, SplitFaceBlocks) {
    // Cells are numbered 0, 10, 20 and so on, and the six directions repeat, so entry 6 is UPlus
    // again. In the text U, V and W become 0, 1 and 2, followed by + or -.
    auto face = [](bool sided, std::string name, std::size_t n) {
        auto f = tev_geometry::BufferedSplitFace::with_capacity(sided, std::move(name), n);
        const tev_geometry::SplitFaceDirection dirs[] = {
            tev_geometry::SplitFaceDirection::UPlus, tev_geometry::SplitFaceDirection::UMinus,
            tev_geometry::SplitFaceDirection::VPlus, tev_geometry::SplitFaceDirection::VMinus,
            tev_geometry::SplitFaceDirection::WPlus, tev_geometry::SplitFaceDirection::WMinus};
        for (std::size_t i = 0; i < n; ++i) {
            f.cell_indices.push(i * 10);
            f.cell_orientations.push(dirs[i % 6]);
        }
        return f;
    };
    struct Case {
        tev_geometry::BufferedSplitFace face;
        std::string text;
    };
    // A line holds five entries, the fifth ending in a newline instead of a tab. One more newline
    // closes the set, so 5 entries leave a blank line after them while 7 do not. A sided face
    // comes out twice, first without signs and then with them.
    Case cases[] = {
        {face(true, "s", 5), "FACE_SET s 5\n0 \t0 \t10 \t0 \t20 \t1 \t30 \t1 \t40 \t2 \n\n"
                             "SIDED_FACE_SET s 5\n0 \t0+\t10 \t0-\t20 \t1+\t30 \t1-\t40 \t2+\n\n"},
        {face(false, "u", 7), "FACE_SET u 7\n0 \t0+\t10 \t0-\t20 \t1+\t30 \t1-\t40 \t2+\n50 \t2-\t60 \t0+\t\n"},
        {face(false, "e", 0), "FACE_SET e 0\n\n"},
        {face(false, "two words", 1), "FACE_SET two_words 1\n0 \t0+\t\n"},
    };
    for (auto& c : cases) {
        TempDir dir;
        FileWriter files(dir.path());
        // The block writer is called on a bare stream, so no header surrounds the expected text.
        auto out = files.file_for_single_extension("f", "txt");
        ASSERT_TRUE(out);
        ASSERT_TRUE(gocad::s_grid::write_split_face(*out->stream, c.face));
        ASSERT_TRUE(files.close_files());
        EXPECT_EQ(read_file(dir.path() / "f.txt"), c.text);
    }
}

// Builds 3 x 2 x 2 nodes with i running fastest, then j, then k, so that node n = i + 3 * (j + 2 *
// k). The first layer has z 0 and the second -1000.5. The 12 nodes enclose 2 x 1 x 1 = 2 cells.
BufferedGeometry sgrid(bool time, std::vector<tev_geometry::FullSplitNode> splits = {}) {
    std::vector<Point> points;
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 3; ++i) points.push_back({612345.678901 + i, 7345678.123457 + j, k == 0 ? 0.0 : -1000.5});
        }
    }
    tev_geometry::BufferedSplitNodes split_nodes;
    for (auto& s : splits) split_nodes.push(s);
    auto faces = std::vector<tev_geometry::BufferedSplitFace>{};
    auto f = tev_geometry::BufferedSplitFace::with_capacity(false, "fault", 2);
    f.cell_indices.push(0);
    f.cell_orientations.push(tev_geometry::SplitFaceDirection::UMinus);
    f.cell_indices.push(1);
    f.cell_orientations.push(tev_geometry::SplitFaceDirection::WPlus);
    faces.push_back(std::move(f));
    auto g = tev_geometry::BufferedSGrid::create(
        meta("sg", {column<PropertyType::Integer>("zone", {1, 2, std::nullopt, std::int64_t{1} << 40, 5, -9999, 7, 8,
                                                           9, 10, 11, 12}),
                    column<PropertyType::Float64>("perm", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1,
                                                           std::nullopt})},
             time),
        // Region flags belong to the cells: two of them.
        {{0, 0, 0}, {3, 2, 2}}, std::move(points), regions({{"a b", 0}}, std::vector<std::uint8_t>(2, 1)), true,
        std::move(split_nodes), std::move(faces), tev_geometry::GridPropertyAlignment::Point);
    EXPECT_TRUE(g) << g.error().full();
    for (std::uint32_t n = 0; n < 12; ++n) {
        // Each flag word holds its node number with the high byte first. Read as big-endian
        // integers the words give 0 to 11, so a lost or swapped one shows.
        const std::uint8_t word[4] = {0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        EXPECT_TRUE(g->push_node_flag(word));
    }
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
}

TEST(GocadGrids, SGridHeaderSplitNodesAndFilesReadByNumpy) {
    for (const bool time : {false, true}) {
        TempDir dir;
        // Node 11 is i 2, j 1, k 1, since 11 = 2 + 3 * (1 + 2 * 1), and its line starts with these
        // three. It is passed before node 0: the lines keep the given order and are numbered 1 and
        // 2 in it, not sorted by node.
        tev_geometry::FullSplitNode last{11, {1.5, 2.5, 0}, {true, false, false, true, false, false, false, true}};
        tev_geometry::FullSplitNode first{0, {-1, -2, 3.25}, {}};
        auto files = write(dir.path(), sgrid(time, {last, first}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()),
                  (std::set<std::string>{"sg.sg", "sg__points@@", "sg__flags@@", "sg__region_flags@@",
                                         "sg_property_zone@@", "sg_property_perm@@"}));
        // Goes in front of zeros, which become -0 on a time axis.
        const std::string z = time ? "-" : "";
        EXPECT_EQ(read_file(dir.path() / "sg.sg"),
                  header("SGrid", "sg", "color: 0.8 0.8 0.8 1", time) + kGridAxes +
                      "AXIS_N 3 2 2\nPROP_ALIGNMENT POINTS\n\nBINARY_POINTS_IN_DOUBLE_PRECISION 1\nPOINTS_OFFSET 0\n"
                      "POINTS_FILE sg__points@@\nFLAGS_OFFSET 0\nFLAGS_FILE sg__flags@@\n"
                      "REGION_FLAGS_ARRAY_LENGTH 2\nREGION_FLAGS_BIT_LENGTH 1\nREGION_FLAGS_ESIZE 1\n"
                      "REGION_FLAGS_OFFSET 0\nREGION_FLAGS_FILE sg__region_flags@@\n\nREGION \"a b\" 0\n\n"
                      "PROPERTY 1 zone\nINTERPOLATION_METHOD  Block\nPROP_UNIT 1 unitless\n"
                      "PROP_NO_DATA_VALUE 1 -9223372036854775808\nPROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 8\n"
                      "PROP_SIGNED 1 1\nPROP_ETYPE 1 IEEE\nPROP_COLUMN_TYPE 1 Int64\nPROP_FORMAT 1 RAW\nPROP_OFFSET 1 0\n"
                      "PROP_FILE 1 sg_property_zone@@\n\n"
                      "PROPERTY 2 perm\nPROP_UNIT 2 unitless\nPROP_NO_DATA_VALUE 2 -1.7976931348623157e+308\n"
                      "PROP_ESIZE 2 8\nPROP_ETYPE 2 IEEE\nPROP_COLUMN_TYPE 2 Float64\nPROP_FORMAT 2 RAW\nPROP_OFFSET 2 0\nPROP_FILE 2 sg_property_perm@@\n\n"
                      "SPLIT 2  1  1  1.5 2.5 " +
                      z + "0  1 1 0 0 1 0 0 0 1 \nSPLIT 0  0  0  -1 -2 " + (time ? "-3.25" : "3.25") +
                      "  2 0 0 0 0 0 0 0 0 \nFACE_SET fault 2\n0 \t0-\t1 \t2+\t\nEND\n");
        // The points file is read as rows of three doubles. The last point is i 2, j 1, k 1, hence
        // x + 2, y + 1 and the z of the second layer, which turns from -1000.5 to 1000.5 on a time
        // axis.
        const std::string out = python(dir.path(), R"PY(
p = np.fromfile(d + '/sg__points@@', dtype='>f8').reshape(-1, 3)
print(len(p), p[0].tolist(), p[11].tolist())
print(list(np.fromfile(d + '/sg__flags@@', dtype='>u4')))
print(list(np.fromfile(d + '/sg_property_zone@@', dtype='>i8')))
print(np.fromfile(d + '/sg_property_perm@@', dtype='>f8').tolist())
)PY");
        EXPECT_EQ(out, fmt::format("12 [612345.678901, 7345678.123457, {}0.0] [612347.678901, 7345679.123457, {}]\n"
                                   "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n"
                                   "[1, 2, -9223372036854775808, 1099511627776, 5, -9999, 7, 8, 9, 10, 11, 12]\n"
                                   "[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, -1.7976931348623157e+308]\n",
                                   z, time ? "1000.5" : "-1000.5"));
    }
}

TEST(GocadGrids, SGridRefusals) {
    TempDir dir;
    // Node indices run from 0 to 11, so 12 is the first one out of range.
    auto files = write(dir.path(), sgrid(false, {tev_geometry::FullSplitNode{12, {0, 0, 0}, {}}}));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().root(), "Split node points to an out of bounds point on SGrid");

    auto bad = sgrid(false);
    // The short column is added after create has returned, so the writer has to find the wrong
    // length itself.
    bad.get_if<GeometryKind::SGrid>()->metadata.properties.push_back(column<PropertyType::Float32>("short", {1.0F}));
    TempDir dir2;
    auto refused = write(dir2.path(), std::move(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().root(), "Property short holds 1 values, the geometry needs 12");
}

// AXIS_N counts samples and every sample is one cell: one value per
// column, cell column or not, and one region record per sample.
TEST(GocadGrids, VoxetCountsAreSamples) {
    struct Case {
        std::string label;
        PropertyList columns;
        std::optional<tev_geometry::RegionFlags> flags;
        std::string error;  // empty: written
    };
    // Marks a column as belonging to cells. For a voxet that shows in the PROP_ALIGNMENT line but
    // does not change the number of values needed.
    auto cells = [](Property p) {
        p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        return p;
    };
    std::vector<Case> cases;
    // 2 x 2 x 1 samples take four values and four one-byte records.
    cases.push_back({"cell column and records of every sample",
                     {cells(column<PropertyType::Float32>("c", {1.0F, 2.0F, 3.0F, 4.0F}))},
                     regions({{"a", 0}}, {1, 0, 1, 1}), ""});
    // One value is what counting the cells between the nodes of a 2 x 2 layer would give; the
    // writer asks for 4.
    cases.push_back({"cell column of the cells between nodes",
                     {cells(column<PropertyType::Float32>("c", {1.0F}))}, std::nullopt,
                     "Property c holds 1 values, the geometry needs 4"});
    cases.push_back({"one record for four samples", {}, regions({{"a", 0}}, {1}),
                     "The region flags hold 1 bytes, the grid's 4 samples need 1 bytes each"});
    // Two-byte records for 4 samples need 4 * 2 = 8 bytes, and 4 are given.
    cases.push_back({"two-byte records, one byte each", {}, regions({{"a", 0}, {"b", 9}}, {1, 0, 1, 1}, 2),
                     "The region flags hold 4 bytes, the grid's 4 samples need 2 bytes each"});
    for (auto& c : cases) {
        TempDir dir;
        auto files = write(dir.path(), voxet(meta("g", std::move(c.columns)), {{0, 0, 0}, {2, 2, 1}},
                                             axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), std::move(c.flags)));
        if (c.error.empty()) {
            ASSERT_TRUE(files) << c.label << ": " << files.error().full();
            ASSERT_TRUE(files->close_files());
            const std::string text = read_file(dir.path() / "g.vo");
            EXPECT_NE(text.find("FLAGS_ARRAY_LENGTH 4\n"), std::string::npos) << c.label;
            EXPECT_NE(text.find("PROP_ALIGNMENT 1 CELLS\n"), std::string::npos) << c.label;
        } else {
            ASSERT_FALSE(files) << c.label;
            EXPECT_EQ(files.error().root(), c.error) << c.label;
        }
    }
}

TEST(GocadGrids, GridPartsInOneFileAreCompleteObjects) {
    // Every part is an object of its own, with its own header and END; a
    // collection of several kinds puts each kind's objects into the file of
    // its extension, named after the collection, whichever part comes first.
    const auto t1 = [] { return tin(meta("t1"), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}); };
    // Like the surfaces, the grid comes from a function, because each round of the loop moves
    // fresh parts into a new collection.
    const auto g = [] { return voxet(meta("g"), {{0, 0, 0}, {2, 2, 2}}, axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1})); };
    const auto t2 = [] { return tin(meta("t2"), {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}); };
    const std::string solid = "*solid*color: 0.8 0.8 0.8 1";
    // The surfaces keep their relative order, t1 before t2, even with the grid between them.
    const std::string surfaces =
        header("TSurf", "t1", solid) + "TFACE\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nTRGL 0 1 2\nEND\n" +
        header("TSurf", "t2", solid) + "TFACE\nVRTX 0 5 0 0\nVRTX 1 6 0 0\nVRTX 2 5 1 0\nTRGL 0 1 2\nEND\n";
    // A grid without columns or flags ends right after its axis lines. Half a step from an origin
    // of zero gives 0.5 on each axis.
    const std::string grid = header("Voxet", "g", "color: 0.8 0.8 0.8 1") +
                             "AXIS_O 0.5 0.5 0.5\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\n"
                             "AXIS_N 2 2 2\n" + kGridAxes + "\nEND\n";
    for (const bool grid_first : {false, true}) {
        SCOPED_TRACE(grid_first ? "grid first" : "surface first");
        std::vector<BufferedGeometry> parts;
        if (grid_first) parts.push_back(g());
        parts.push_back(t1());
        if (!grid_first) parts.push_back(g());
        parts.push_back(t2());
        TempDir dir;
        auto files = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "mixed", std::move(parts)));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"mixed.ts", "mixed.vo"}));
        EXPECT_EQ(read_file(dir.path() / "mixed.ts"), surfaces);
        EXPECT_EQ(read_file(dir.path() / "mixed.vo"), grid);
    }
}

TEST(GocadGrids, HeaderNamesTheDataFileActuallyWritten) {
    // A file of the data file's name already lies in the directory: the
    // data go to a fresh name, and the header names that one.
    TempDir dir;
    std::ofstream(dir.path() / "v_property_p@@") << "stale";
    auto files = write(dir.path(), voxet(meta("v", {column<PropertyType::Float32>("p", {1.0F, 2.0F})}),
                                         {{0, 0, 0}, {2, 1, 1}}, axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1})));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    // The number goes in front of the @@ ending: v_property_p@@ is taken, so the data go to
    // v_property_p_1@@.
    EXPECT_NE(read_file(dir.path() / "v.vo").find("PROP_FILE 1 v_property_p_1@@\n"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "v_property_p@@"), "stale");
    EXPECT_EQ(read_file(dir.path() / "v_property_p_1@@").size(), 8U);
}

// numpy reads the staged forms on its own: Float32 as 4-byte floats,
// Bool as bytes (1, 0, 255 for missing), Timestamp as 8-byte milliseconds,
// every missing entry as the no-data value its header names.
TEST(GocadGrids, StagedFormsReadByNumpy) {
    TempDir dir;
    auto ms = [](std::int64_t m) { return std::optional(tev_geometry::timestamp_from_millis(m)); };
    // Some ordinary values look like markers, -99999 and -9999, and must stay data. Others lie at
    // the edge of a form: 2^53 + 1, which a double cannot hold, a time one millisecond before the
    // epoch, a negative zero and a subnormal double. Each has to come back unchanged.
    auto g = tev_geometry::BufferedSGrid::create(
        meta("sg", {column<PropertyType::Float32>("f", {0.1F, std::nullopt, -99999.0F, -0.0F}),
                    column<PropertyType::Bool>("b", {true, false, std::nullopt, true}),
                    column<PropertyType::Timestamp>("t", {ms(1'700'000'000'123), ms(-1), std::nullopt, ms(0)}),
                    column<PropertyType::Float64>("d", {-9999.0, std::nullopt, 5612345.678901234, 1e-310}),
                    column<PropertyType::Integer>("i", {(std::int64_t{1} << 53) + 1, -9999, std::nullopt, -1})}),
        {{0, 0, 0}, {2, 2, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, std::nullopt, false, {}, {},
        tev_geometry::GridPropertyAlignment::Point);
    ASSERT_TRUE(g) << g.error().full();
    auto files = write(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g)));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    const std::string text = read_file(dir.path() / "sg.sg");
    // The fragments run over line ends, so they also fix the order of the lines. The one for Bool
    // has no PROP_ETYPE line between PROP_SIGNED and PROP_COLUMN_TYPE.
    for (const std::string_view want :
         {"PROP_NO_DATA_VALUE 1 -3.4028234663852886e+38\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_COLUMN_TYPE 1 Float32\n",
          "PROP_NO_DATA_VALUE 2 255\nPROP_STORAGE_TYPE 2 Octet\nPROP_ESIZE 2 1\nPROP_SIGNED 2 0\n"
          "PROP_COLUMN_TYPE 2 Bool\n",
          "PROP_NO_DATA_VALUE 3 -9223372036854775808\nPROP_STORAGE_TYPE 3 Long\nPROP_ESIZE 3 8\nPROP_SIGNED 3 1\n"
          "PROP_ETYPE 3 IEEE\nPROP_COLUMN_TYPE 3 Timestamp\n",
          "PROP_NO_DATA_VALUE 4 -1.7976931348623157e+308\nPROP_ESIZE 4 8\nPROP_ETYPE 4 IEEE\nPROP_COLUMN_TYPE 4 Float64\n",
          "PROP_COLUMN_TYPE 5 Int64\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
    }
    // Hexadecimal output shows the sign of -0.0 and the exact bits. The two extra comparisons tie
    // the stored no-data values to numpy's lowest float and double.
    const std::string out = python(dir.path(), R"PY(
f = np.fromfile(d + '/sg_property_f@@', dtype='>f4')
print([float(v).hex() for v in f], f[1] == np.finfo(np.float32).min)
print(np.fromfile(d + '/sg_property_b@@', dtype='u1').tolist())
print(np.fromfile(d + '/sg_property_t@@', dtype='>i8').tolist())
v = np.fromfile(d + '/sg_property_d@@', dtype='>f8')
print([float(x).hex() for x in v], v[1] == np.finfo(np.float64).min)
print(np.fromfile(d + '/sg_property_i@@', dtype='>i8').tolist())
)PY");
    // The first number of the last list is 2^53 + 1; a detour through double would have made it
    // 9007199254740992.
    EXPECT_EQ(out, "['0x1.99999a0000000p-4', '-0x1.fffffe0000000p+127', '-0x1.869f000000000p+16', '-0x0.0p+0'] True\n"
                   "[1, 0, 255, 1]\n"
                   "[1700000000123, -1, -9223372036854775808, 0]\n"
                   "['-0x1.3878000000000p+13', '-0x1.fffffffffffffp+1023', '0x1.568ce6b731e29p+22', "
                   "'0x0.012688b70e62bp-1022'] True\n"
                   "[9007199254740993, -9999, -9223372036854775808, -1]\n");
}

// A column no staged form holds, and a present value equal to its
// column's no-data value, fail with the property and its type named; the
// in-memory write refuses the same values.
TEST(GocadGrids, StagingRefusals) {
    namespace staging = gocad::staging;
    struct TypeCase {
        PropertyType type;
        std::optional<std::string> error;
    };
    const TypeCase types[] = {
        {PropertyType::Integer, std::nullopt},
        {PropertyType::Float64, std::nullopt},
        {PropertyType::Float32, std::nullopt},
        {PropertyType::Bool, std::nullopt},
        {PropertyType::Timestamp, std::nullopt},
        {PropertyType::String, "Property 'facies' of type String cannot be staged exactly"},
        {PropertyType::VecInt, "Property 'facies' of type List of Integer cannot be staged exactly"},
        {PropertyType::VecFloat64, "Property 'facies' of type List of Float (64-bit) cannot be staged exactly"},
        {PropertyType::VecFloat32, "Property 'facies' of type List of Float (32-bit) cannot be staged exactly"},
        {PropertyType::VecBool, "Property 'facies' of type List of Boolean cannot be staged exactly"},
    };
    for (const auto& c : types) {
        SCOPED_TRACE(std::string(tev_geometry::display(c.type)));
        auto r = staging::check_column("facies", c.type);
        EXPECT_EQ(r.has_value(), !c.error.has_value());
        if (!r && c.error) {
            EXPECT_EQ(r.error().root(), *c.error);
        }
        // The first column can be staged, so check_columns has to go on to the second to find the
        // refusal.
        PropertyList list{Property::vertex(RawProperty::new_empty(PropertyType::Float64, "ok")),
                          Property::vertex(RawProperty::new_empty(c.type, "facies"))};
        auto all = staging::check_columns(list);
        EXPECT_EQ(all.has_value(), !c.error.has_value());

        // The writer itself refuses such a column with its own text, the
        // column named after it, before it writes anything: no file at all,
        // not even the one a one-file write would go to.
        if (c.type == PropertyType::String || c.type == PropertyType::VecInt || c.type == PropertyType::VecFloat64 ||
            c.type == PropertyType::VecFloat32 || c.type == PropertyType::VecBool) {
            for (const bool separate : {false, true}) {
                TempDir dir;
                // facies is empty although the grid has four points. The expected message still
                // names the type, so the type must be refused before the lengths are compared.
                PropertyList columns{column<PropertyType::Float64>("ok", {1, 2, 3, 4}),
                                     Property::vertex(RawProperty::new_empty(c.type, "facies"))};
                auto g = tev_geometry::BufferedSGrid::create(
                    meta("sg", std::move(columns)), {{0, 0, 0}, {2, 2, 1}},
                    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, std::nullopt, false, {}, {},
                    tev_geometry::GridPropertyAlignment::Point);
                ASSERT_TRUE(g) << g.error().full();
                auto files = write(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g)), false,
                                   separate);
                ASSERT_FALSE(files);
                EXPECT_EQ(files.error().root(),
                          fmt::format("Gocad SGrid does not support Non-numeric found: property 'facies' of type {}",
                                      tev_geometry::display(c.type)));
                const auto left = files_in(dir.path());
                EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
            }
        }
    }

    struct ValueCase {
        std::string label;
        Property column;
        std::string error;
    };
    // Each column has the lowest value of its type as a present entry, the very number that marks
    // missing ones. Rows in the messages count from 0, so they name the third, first and fourth
    // entry. The missing entry in row 1 of the Float32 column is not what is refused.
    const std::vector<ValueCase> values = {
        {"Int64", column<PropertyType::Integer>("zone", {1, 2, std::numeric_limits<std::int64_t>::min(), 4}),
         "Property 'zone' of type Integer cannot be staged exactly: the value -9223372036854775808 at row 2 is its "
         "no-data value"},
        {"Float64", column<PropertyType::Float64>("perm", {std::numeric_limits<double>::lowest(), 2, 3, 4}),
         "Property 'perm' of type Float (64-bit) cannot be staged exactly: the value -1.7976931348623157e+308 at "
         "row 0 is its no-data value"},
        {"Float32", column<PropertyType::Float32>("amp", {1, std::nullopt, 3, std::numeric_limits<float>::lowest()}),
         "Property 'amp' of type Float (32-bit) cannot be staged exactly: the value "
         "-3.4028235e+38 at row 3 is its no-data value"},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The grid has 2 x 2 x 1 nodes, one for each of the four entries, so the lengths agree and
        // the value itself must cause the error.
        auto g = tev_geometry::BufferedSGrid::create(meta("sg", {c.column}), {{0, 0, 0}, {2, 2, 1}},
                                                     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, std::nullopt,
                                                     false, {}, {}, tev_geometry::GridPropertyAlignment::Point);
        ASSERT_TRUE(g) << g.error().full();
        auto files = write(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g)));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), c.error);
    }
}

// A refused grid leaves no new file behind, wherever it stands: alone, or
// after a mesh part that would have been written first, in one file or in
// files of their own. A file that was there before keeps its bytes.
TEST(GocadGrids, RefusedGridLeavesNoNewFile) {
    auto text_grid = [](std::string name) {
        // The String column has no values; its type alone leads to the refusal, as the expected
        // text shows. The column before it is a supported one, so a check that stopped at the
        // first column would miss it.
        PropertyList columns{column<PropertyType::Float64>("ok", {1, 2, 3, 4}),
                             Property::vertex(RawProperty::new_empty(PropertyType::String, "facies"))};
        auto g = tev_geometry::BufferedSGrid::create(meta(std::move(name), std::move(columns)), {{0, 0, 0}, {2, 2, 1}},
                                                     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, std::nullopt,
                                                     false, {}, {}, tev_geometry::GridPropertyAlignment::Point);
        EXPECT_TRUE(g) << g.error().full();
        return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
    };
    // The function that builds the grid is passed, not a finished grid, so the helper can make
    // grids under names it chooses.
    gocad_write_support::expect_grid_refusal_leaves_directory(
        text_grid, "Gocad SGrid does not support Non-numeric found: property 'facies' of type String");
}

} // namespace
} // namespace gocad_test
