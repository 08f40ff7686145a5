/*
 * Tests the SFS writer from single numbers up to whole collections. Written files are compared
 * byte for byte, read back with the project's own SFS parsers, and in the plain form also read by
 * OGR; number texts are checked against numpy in a child process. Many tests loop over a table of
 * cases, with a fresh directory for each, and go through `write`, `close_files` and then the look
 * at the files. The geometry is moved into the write, so expectations derived from it have to be
 * taken beforehand.
 */
#include "tev_writers/sfs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <ogr_api.h>

#include "support/grids.hpp"
#include "tev_geometry/error.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_error.hpp"

namespace sfs_test {
namespace {

namespace fs = std::filesystem;
using namespace tev_testing::geometry;
using tev_testing::files_in;
using tev_testing::run;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::Property;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
namespace sfs = tev_writers::sfs;

// Runs the coroutine to its end and returns the writer, which is still open: tests that compare
// finished files call `close_files` first.
tev_helper::Result<FileWriter> write(bool plus, const fs::path& dir, BufferedGeometry g) {
    return run(sfs::write_file(plus, FileWriter(dir), std::move(g)));
}

// The formatter fills the buffer and returns its end, and the string is built from that range, so
// no terminating zero is needed. The arguments are complete before the constructor reads the
// buffer.
std::string coordinate(double v) {
    char buf[sfs::kNumberRoom];
    return std::string(buf, sfs::format_coordinate(buf, v));
}
std::string float64(double v) {
    char buf[sfs::kNumberRoom];
    return std::string(buf, sfs::format_float64(buf, v));
}
std::string float32(float v) {
    char buf[sfs::kNumberRoom];
    return std::string(buf, sfs::format_float32(buf, v));
}

TEST(SfsNumbers, FixedCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v;
        std::string coordinate;
        std::string float64;
    };
    // Holds one row per rule: sign of zero kept, whole numbers without a point, no exponent in the
    // coordinate form, and words for NaN and infinity. The value 5.829376802143702e77 has 78
    // digits before the point, its 16 significant ones followed by 62 zeros.
    const std::vector<Case> cases = {
        {1.0, "1", "1E0"},
        {0.25, "0.25", "2.5E-1"},
        {-0.0, "-0", "-0E0"},
        {0.0, "0", "0E0"},
        {1234.5, "1234.5", "1.2345E3"},
        {0.1, "0.1", "1E-1"},
        {1e21, "1000000000000000000000", "1E21"},
        {-2.5e-7, "-0.00000025", "-2.5E-7"},
        {2902894654606718.5, "2902894654606718.5", "2.9028946546067185E15"},
        {5.829376802143702e77, "5829376802143702" + std::string(62, '0'), "5.829376802143702E77"},
        {nan, "NaN", "NaN"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coordinate);
        EXPECT_EQ(coordinate(c.v), c.coordinate);
        EXPECT_EQ(float64(c.v), c.float64);
    }
    EXPECT_EQ(float32(0.1f), "1E-1");
    // 16777217 is 2^24 + 1, which a 32-bit float cannot hold; the literal rounds to 16777216
    // before it is formatted.
    EXPECT_EQ(float32(16777217.0f), "1.6777216E7");
    // The longest texts still fit the room the writer keeps for a number.
    EXPECT_LE(coordinate(-std::numeric_limits<double>::denorm_min()).size(), sfs::kNumberRoom);
    // The largest double has 309 digits before the point, 310 characters with the sign, against
    // the 400 kept.
    EXPECT_LE(coordinate(-std::numeric_limits<double>::max()).size(), sfs::kNumberRoom);
}

// Our shortest digits against numpy's (unique=True) for random bit
// patterns of both widths.
TEST(SfsNumbers, AgreeWithNumpy) {
    TempDir dir;
    const fs::path list = dir / "numbers.txt";
    {
        std::ofstream out(list);
        // A fixed seed, so a mismatch shows up again on the next run.
        std::mt19937_64 rng(20261217);
        for (int i = 0; i < 3000; ++i) {
            std::uint64_t bits = rng();
            // Raw patterns mostly have huge or tiny exponents, so every third one gets a moderate
            // exponent. The mask keeps the sign and the 52 fraction bits, and the new exponent
            // field runs from 963 to 1082, which means powers from 2^-60 to 2^59.
            if (i % 3 == 0) bits = (bits & 0x800FFFFFFFFFFFFFULL) | (std::uint64_t(1023 + int(rng() % 120) - 60) << 52);
            const double v = std::bit_cast<double>(bits);
            // The bits travel in hex, so Python rebuilds the very same double and no decimal text
            // stands in between.
            out << "d " << std::hex << bits << std::dec << ' ' << coordinate(v) << ' ' << float64(v) << '\n';
            const auto bits32 = static_cast<std::uint32_t>(rng());
            // The "-" fills the place of the coordinate text, because the script splits each line
            // into four fields.
            out << "f " << std::hex << bits32 << std::dec << " - " << float32(std::bit_cast<float>(bits32)) << '\n';
        }
    }
    // The script brings numpy's text to the writer's spelling before it compares: "e+21" becomes
    // "E21", and "nan" with or without a sign becomes "NaN". It counts the mismatches and prints
    // the count at the end.
    const std::string script = R"PY(
import sys, struct, numpy as np
def word(t):
    return {'nan': 'NaN', '-nan': 'NaN'}.get(t, t)
def sci(v):
    t = np.format_float_scientific(v, unique=True, trim='-', exp_digits=1)
    return word(t.replace('e+', 'E').replace('e', 'E'))
bad = 0
for line in open(sys.argv[1]):
    kind, bits, pos, exp = line.split()
    if kind == 'd':
        v = np.frombuffer(struct.pack('<Q', int(bits, 16)), dtype='<f8')[0]
        want_pos = word(np.format_float_positional(v, unique=True, trim='-'))
        if pos != want_pos or exp != sci(v):
            bad += 1
            print('mismatch', bits, pos, want_pos, exp, sci(v))
    else:
        v = np.frombuffer(struct.pack('<I', int(bits, 16)), dtype='<f4')[0]
        if exp != sci(v):
            bad += 1
            print('mismatch32', bits, exp, sci(v))
print('bad', bad)
)PY";
    const fs::path py = dir / "check.py";
    std::ofstream(py) << script;
    // Error output is joined to the normal output, so a Python traceback appears in the failure
    // message below.
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + list.string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // A nonzero status means the script did not run through, for example without numpy. It is
    // tested before the count, which would be missing then.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    // The count is printed without leading zeros, so "bad 0" matches a count of zero and not one
    // such as "bad 10".
    EXPECT_NE(output.find("bad 0"), std::string::npos) << output.substr(0, 4000);
}

TEST(SfsWriter, GeometryTexts) {
    // The values are picked to give short texts that can be written by hand: a negative number,
    // fractions, and 1e-3, which must come out as 0.001 and not with an exponent.
    const Point p0{0, 0, 0}, p1{1, 0, 0.5}, p2{0, 1, -2}, p3{1, 1, 0}, p4{2.25, 3, 1e-3};
    const std::string P0 = "0 0 0", P1 = "1 0 0.5", P2 = "0 1 -2", P3 = "1 1 0", P4 = "2.25 3 0.001";
    struct Case {
        std::string label;
        bool plus;
        BufferedGeometry geometry;
        std::string file;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"one point", false, point_set("pts", {{1, 2, 3}}), "pts.SFS", "multipoint z ((1 2 3))"});
    // The extended form changes the extension of a point set but not its text.
    cases.push_back({"points", true, point_set("pts", {p0, p1}), "pts.SFSP", "multipoint z ((" + P0 + "), (" + P1 + "))"});
    cases.push_back({"tin", false, tin("t", {p0, p1, p2}, {{{0, 1, 2}}}), "t.SFS",
                     "tin z (((" + P0 + ", " + P1 + ", " + P2 + ", " + P0 + ")))"});
    // The shared corners P1 and P2 appear in both rings, since the plain form has no point list to
    // refer to. Each ring ends with its own first point.
    cases.push_back({"two triangles", false, tin("t", {p0, p1, p2, p3}, {{{0, 1, 2}}, {{1, 3, 2}}}), "t.SFS",
                     "tin z (((" + P0 + ", " + P1 + ", " + P2 + ", " + P0 + ")), ((" + P1 + ", " + P3 + ", " + P2 +
                         ", " + P1 + ")))"});
    // The same triangle as in the plain case, but the points stand once and the triangle is the
    // index row "0 1 2".
    cases.push_back({"trianglenet", true, tin("t", {p0, p1, p2}, {{{0, 1, 2}}}), "t.SFSP",
                     "trianglenet z ((" + P0 + ", " + P1 + ", " + P2 + "), 0 1 2)"});
    // Segment 2-3 does not start at point 1, so a new line begins there; 3-4 starts where 2-3
    // ended, so P3 is written once and the second line has three points.
    cases.push_back({"chained lines", false, lines("l", {p0, p1, p2, p3, p4}, {{{0, 1}}, {{2, 3}}, {{3, 4}}}), "l.SFS",
                     "multilinestring z ((" + P0 + ", " + P1 + "), (" + P2 + ", " + P3 + ", " + P4 + "))"});
    // The four corners form one ring that is not closed by its first point, unlike the ring of a
    // triangle.
    cases.push_back({"tetrahedra", false, tetra("s", {p0, p1, p2, p3}, {{{0, 1, 2, 3}}}), "s.SFS",
                     "multipolygon z (((" + P0 + ", " + P1 + ", " + P2 + ", " + P3 + ")))"});
    cases.push_back({"tetrahedronnet", true, tetra("s", {p0, p1, p2, p3}, {{{0, 1, 2, 3}}}), "s.SFSP",
                     "tetrahedronnet z ((" + P0 + ", " + P1 + ", " + P2 + ", " + P3 + "), 0 1 2 3)"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto files = write(c.plus, dir.path(), std::move(c.geometry));
        ASSERT_TRUE(files) << files.error().full();
        // Closed before the file is read, so that the comparison sees the finished text.
        ASSERT_TRUE(files->close_files());
        // Comparing the whole listing also shows that the extended cases, which have no columns
        // here, make no property file.
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{c.file});
        EXPECT_EQ(read_file(dir / c.file), c.text);
    }
}

// Whatever the reader could not read back is refused before any file is
// made.
TEST(SfsWriter, RefusedBeforeAnyFile) {
    struct Case {
        std::string label;
        bool plus;
        BufferedGeometry geometry;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"no points", false, point_set("e", {}), "SFS cannot store an empty geometry"});
    // The three points are there, but without a triangle the mesh counts as empty.
    cases.push_back({"tin without triangles", true, tin("e", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}),
                     "SFS cannot store an empty geometry"});
    cases.push_back({"lines without segments", false, lines("e", {{0, 0, 0}}, {}), "SFS cannot store an empty geometry"});
    cases.push_back({"tetra without cells", true, tetra("e", {}, {}), "SFS cannot store an empty geometry"});
    // The first index past the end: three points allow 0, 1 and 2.
    cases.push_back({"index outside", false, tin("e", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 3}}}),
                     "An element refers to point 3 of 3"});
    cases.push_back({"segment outside", true, lines("e", {{0, 0, 0}}, {{{0, 7}}}), "An element refers to point 7 of 1"});
    {
        // One empty grid serves three cases, since the voxet, elevation grid and seismic cube
        // kinds take the same payload type. As a voxet it is refused for its lack of elevation,
        // the other two for their kind.
        tev_geometry::BufferedVoxet grid{};
        grid.metadata.name = "g";
        cases.push_back({"voxet without heights", false, BufferedGeometry::make<GeometryKind::Voxet>(grid),
                         "Voxet does not support SFS-Writer"});
        cases.push_back({"elevation grid", true, BufferedGeometry::make<GeometryKind::ElevationGrid>(grid),
                         "ElevationGrid does not support SFS"});
        cases.push_back({"seismic cube", false, BufferedGeometry::make<GeometryKind::Segy3D>(grid),
                         "Segy3D does not support SFS"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto files = write(c.plus, dir.path(), std::move(c.geometry));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().message(), c.message);
        // The error must still carry a writer cause, not just the right words.
        EXPECT_NE(tev_writers::writer_cause(files.error()), nullptr);
        // This is the point of the test: the refusal comes before the writer has created a file,
        // so the directory is still empty.
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    // Names the reader takes pass.
    TempDir dir;
    PropertyList cols;
    // The counterpart to the refusals: one name with letters, digits, "-", "_", "." and an inner
    // blank, which the write must accept.
    cols.push_back(column<PropertyType::Integer>("Por-1_x.y z", {1}));
    EXPECT_TRUE(write(true, dir.path(), point_set("ok", {{0, 0, 0}}, std::move(cols))));
}

// A column name the property reader would not read back is written in a
// form it reads, each column under a name of its own (two names alike
// once their other characters are replaced are numbered), and the write's
// WARN says what each became. A name written as given keeps it.
TEST(SfsWriter, NamesTheReaderWouldNotReadAreRenamedAndNamed) {
    // Pairs of given and written name. "a;b" would become "a_b", which another column already has,
    // so it gets the number 2. The two-byte letters after "Tiefe_" each count as one character, so
    // both names become "Tiefe__" and the second is numbered. The name of two three-byte
    // characters gives two underscores. The empty name stands in ninth place and becomes
    // "column_9".
    const std::vector<std::pair<std::string, std::string>> names{
        {"a;b", "a_b_2"},         {"x(1)", "x_1_"},           {" lead", "_lead"},  {"Tiefe_\xc3\xbc", "Tiefe__"},
        {"Tiefe_\xc3\xa4", "Tiefe___2"}, {"\xe6\xb8\xa9\xe5\xba\xa6", "__"}, {"new\nline", "new_line"},
        {"tab\tx", "tab_x"},       {"", "column_9"},          {"a b", "a b"},      {"a_b", "a_b"}};
    PropertyList cols;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Column k holds the value k, so two columns that changed places would be noticed when the
        // file is read back.
        cols.push_back(column<PropertyType::Integer>(names[k].first, {static_cast<std::int64_t>(k)}));
    }
    TempDir dir;
    // Shared with the writer, so the test can still ask for the summary after the writer has been
    // moved into the write.
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>();
    // The ledger is given the original names before the write starts.
    ledger->add_part("e", [&] {
        std::vector<std::string> given;
        for (const auto& [name, written] : names) given.push_back(name);
        return given;
    }());
    // The writer is built here and not by `write`, because the ledger has to be attached before
    // the write.
    FileWriter files(dir.path());
    files.set_column_ledger(ledger);
    auto written = run(sfs::write_file(true, std::move(files), point_set("e", {{0, 0, 0}}, std::move(cols))));
    ASSERT_TRUE(written) << written.error().full();
    ASSERT_TRUE(written->close_files());
    std::string header;
    // Joins the written names the way the file does, with ";" between them and none in front of
    // the first.
    for (const auto& [name, as] : names) header += (header.empty() ? "" : ";") + as;
    const std::string text = read_file(dir / "e_property.SFSP");
    EXPECT_EQ(text.substr(0, text.find('\n')), header);
    // Read back by the reader: every column under its written name with its
    // own value.
    auto read = run(tev_parsers::sfs::SfsPlusParser({}).parse(dir.path(), "e.SFSP", {}));
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_EQ(read->parts.size(), 1U);
    const auto& back = read->parts.front().properties();
    ASSERT_EQ(back.size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(back[k].name(), names[k].second);
        // There is one point, so row 0 is the single row of each column.
        const auto v = tev_geometry::value_at_checked(back[k].data(), 0);
        ASSERT_TRUE(v.has_value());
        const auto* i = std::get_if<std::optional<std::int64_t>>(&v->value);
        // A null pointer here would mean that the column came back with another type than integer.
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(*i, static_cast<std::int64_t>(k)) << back[k].name();
    }
    const auto summary = ledger->summary("SFS+");
    // The write reported each column as stored, so none is left for the summary to list.
    EXPECT_TRUE(summary.columns.empty());
    std::set<std::string> renamed(summary.renamed.begin(), summary.renamed.end());
    for (const auto& [name, as] : names) {
        if (name == as) continue;
        // An empty name appears in the report as a pair of quotes, so that the entry still has a
        // left side.
        EXPECT_TRUE(renamed.contains((name.empty() ? std::string("\"\"") : name) + " \u2192 " + as)) << as;
    }
    // "a b" and "a_b" keep their names, which leaves 9 renames out of 11. The exact count also
    // rules out a report for a name that did not change.
    EXPECT_EQ(renamed.size(), names.size() - 2);
}

TEST(SfsWriter, PropertyFile) {
    struct Case {
        std::string label;
        PropertyList columns;
        std::string text;
        std::string error; // empty: success
    };
    std::vector<Case> cases;
    {
        PropertyList c;
        c.push_back(column<PropertyType::Integer>("a", {1, 2}));
        c.push_back(column<PropertyType::Bool>("b", {std::nullopt, false}));
        // Row 0 is 1 and a missing value, row 1 is 2 and false. That gives "1;" and "2;0", and
        // joined by ";" the empty place shows as two separators in a row.
        cases.push_back({"int and bool", std::move(c), "a;b\nint;bool\n(1;;2;0)\n", ""});
    }
    {
        PropertyList c;
        c.push_back(column<PropertyType::Float64>("f", {1.0, 0.25}));
        // The 32-bit column must print 0.1f with its own short digits and keep the sign of -0.0f.
        c.push_back(column<PropertyType::Float32>("g", {0.1f, -0.0f}));
        // The last value is an empty text, so the list ends with a separator right before the
        // bracket.
        c.push_back(column<PropertyType::String>("s", {"x y", ""}));
        cases.push_back(
            {"numbers and texts", std::move(c), "f;g;s\nfloat;float 4 bytes;string\n(1E0;1E-1;x y;2.5E-1;-0E0;)\n", ""});
    }
    {
        // Rows as long as the longest column: the shorter ones leave their
        // later places empty.
        PropertyList c;
        c.push_back(column<PropertyType::Integer>("a", {1, 2, 3}));
        c.push_back(column<PropertyType::String>("s", {"x"}));
        c.push_back(column<PropertyType::Float64>("f", {0.5, std::nullopt}));
        // Three rows from columns of 3, 1 and 2 values: "1;x;5E-1", then "2;;", then "3;;". In the
        // second row the text is past the end of its column and the float is a missing value, and
        // both look the same in the file.
        cases.push_back({"shorter columns", std::move(c), "a;s;f\nint;string;float\n(1;x;5E-1;2;;;3;;)\n", ""});
    }
    {
        PropertyList c;
        c.push_back(column<PropertyType::Integer>("a", {1}));
        c.push_back(Property::vertex(RawProperty::new_empty(PropertyType::Timestamp, "t")));
        // An empty time column beside one row: refused by its type.
        cases.push_back({"time column", std::move(c), "a;t\nint;", "SFS writer: column t holds Timestamp values, which it cannot write"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The point count follows the first column, which is the longest in each of these cases.
        // At least one point is kept, because an empty point set would be refused before the
        // columns are looked at.
        const std::size_t rows = c.columns.empty() ? 0 : c.columns.front().len();
        std::vector<Point> points(std::max<std::size_t>(rows, 1), Point{1, 2, 3});
        auto files = write(true, dir.path(), point_set("p", std::move(points), std::move(c.columns)));
        if (!c.error.empty()) {
            ASSERT_FALSE(files);
            EXPECT_EQ(files.error().message(), c.error);
            if (!c.text.empty()) {
                // The type words are written one after the other, so the text stops right after
                // "int;", where the next word would have been.
                EXPECT_EQ(read_file(dir / "p_property.SFSP"), c.text);
            }
            continue;
        }
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(read_file(dir / "p_property.SFSP"), c.text);
    }
    // A time column among columns of equal length: the words before it are
    // written, then the write fails.
    TempDir dir;
    RawProperty time = RawProperty::new_empty(PropertyType::Timestamp, "t");
    // One missing value gives the time column a length of 1, equal to the integer column, so a
    // difference in length cannot be what makes the write fail.
    ASSERT_TRUE(time.push_value(PropertyValue::missing(PropertyType::Timestamp)));
    PropertyList c;
    c.push_back(column<PropertyType::Integer>("a", {1}));
    c.push_back(Property::vertex(std::move(time)));
    auto files = write(true, dir.path(), point_set("p", {{0, 0, 0}}, std::move(c)));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "SFS writer: column t holds Timestamp values, which it cannot write");
    EXPECT_EQ(read_file(dir / "p_property.SFSP"), "a;t\nint;");
}

// The property file carries the name the reader derives from the geometry
// file's final name, and exactly that name.
TEST(SfsWriter, PropertyFileNaming) {
    struct Case {
        std::string name;
        std::vector<std::string> existing;
        std::set<std::string> after;
        std::string property_file;
    };
    // For "file_12" the reader's rule puts "_property" in front of the trailing number. An
    // "x.SFSP" already on disk moves the geometry to "x_1.SFSP", and the property file follows
    // that name. An existing "x_property.SFSP" is reused under its own name, since a numbered one
    // would not be paired.
    const std::vector<Case> cases = {
        {"model", {}, {"model.SFSP", "model_property.SFSP"}, "model_property.SFSP"},
        {"file_12", {}, {"file_12.SFSP", "file_property_12.SFSP"}, "file_property_12.SFSP"},
        {"x", {"x_property.SFSP"}, {"x.SFSP", "x_property.SFSP"}, "x_property.SFSP"},
        {"x", {"x.SFSP"}, {"x.SFSP", "x_1.SFSP", "x_property_1.SFSP"}, "x_property_1.SFSP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The old content makes the comparison at the end meaningful: the property file must hold
        // the new text alone, not the new text after "stale".
        for (const auto& e : c.existing) dir.write_file(e, "stale");
        PropertyList cols;
        cols.push_back(column<PropertyType::Integer>("a", {7}));
        auto files = write(true, dir.path(), point_set(c.name, {{0, 0, 0}}, std::move(cols)));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), c.after);
        EXPECT_EQ(read_file(dir / c.property_file), "a\nint\n(7)\n");
    }
}

// A property file needs both the extended form and a column. The first write has a column but is
// plain, the second is extended but has no column, and each leaves one file.
TEST(SfsWriter, PlainWriteMakesNoPropertyFile) {
    TempDir dir;
    PropertyList cols;
    cols.push_back(column<PropertyType::Integer>("a", {7}));
    auto files = write(false, dir.path(), point_set("p", {{0, 0, 0}}, std::move(cols)));
    ASSERT_TRUE(files);
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"p.SFS"});
    TempDir none;
    ASSERT_TRUE(write(true, none.path(), point_set("p", {{0, 0, 0}})));
    EXPECT_EQ(files_in(none.path()), std::set<std::string>{"p.SFSP"});
}

// A collection is merged and written under its own name, whatever the
// order of its parts; two writes of one name through one set follow each
// other in one file.
TEST(SfsWriter, CollectionsAndRepeatedNames) {
    TempDir dir;
    tev_geometry::ReadableSubdividedGeometry c;
    c.metadata.name = "collection";
    c.parts.push_back(point_set("first", {{1, 1, 1}}));
    c.parts.push_back(point_set("second", {{2, 2, 2}}));
    auto files = write(false, dir.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c)));
    ASSERT_TRUE(files) << files.error().full();
    // The second write gets the writer returned by the first, so the same name leads to the same
    // open file. This differs from a file already on disk, which makes the writer choose a
    // numbered name. It also goes through the boxed writer, so that path is covered too.
    auto again = run(sfs::boxed_sfs_writer().write_boxed(std::move(*files), point_set("collection", {{3, 3, 3}})));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"collection.SFS"});
    // The two texts follow each other directly, with no line break or other separator between
    // them.
    EXPECT_EQ(read_file(dir / "collection.SFS"), "multipoint z ((1 1 1), (2 2 2))multipoint z ((3 3 3))");
    // The parts the other way round: the same file.
    TempDir other;
    tev_geometry::ReadableSubdividedGeometry r;
    r.metadata.name = "collection";
    // The first part has another name now; the file must still be named after the collection.
    r.parts.push_back(point_set("second", {{2, 2, 2}}));
    r.parts.push_back(point_set("first", {{1, 1, 1}}));
    ASSERT_TRUE(write(false, other.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(r))));
    EXPECT_EQ(files_in(other.path()), std::set<std::string>{"collection.SFS"});
}

// A collection of several kinds: a file a kind, each named after the
// first part of its kind and holding the parts of that kind with their
// columns, whichever kind comes first.
TEST(SfsWriter, EveryKindOfAMixedCollectionIsAFileOfItsOwn) {
    // Both orders are tested, so the result cannot depend on the kind that happens to stand first.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        TempDir dir;
        tev_geometry::ReadableSubdividedGeometry c;
        c.metadata.name = "mixed";
        c.parts.push_back(point_set("wells", {{1, 1, 1}}, {column<PropertyType::Float64>("depth", {5.5})}));
        c.parts.push_back(tin("top", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                              {column<PropertyType::Float64>("thickness", {1, 2, 3})}));
        // The lines have no columns, so they are the one group without a property file in the
        // listing below.
        c.parts.push_back(lines("fault", {{0, 0, 0}, {1, 1, 1}}, {{{0, 1}}}));
        if (reversed) std::reverse(c.parts.begin(), c.parts.end());
        auto files = write(true, dir.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c)));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        // The collection's own name, "mixed", appears in none of the files; each group goes by the
        // name of its part.
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"fault.SFSP", "top.SFSP", "top_property.SFSP",
                                                               "wells.SFSP", "wells_property.SFSP"}));
        EXPECT_EQ(read_file(dir / "wells.SFSP"), "multipoint z ((1 1 1))");
        EXPECT_TRUE(read_file(dir / "top.SFSP").starts_with("trianglenet z")) << read_file(dir / "top.SFSP");
        EXPECT_TRUE(read_file(dir / "fault.SFSP").starts_with("multilinestring z")) << read_file(dir / "fault.SFSP");
        // The header starts with the column of its own group, so the columns of points and surface
        // were not mixed.
        EXPECT_TRUE(read_file(dir / "top_property.SFSP").starts_with("thickness")) << read_file(dir / "top_property.SFSP");
        EXPECT_TRUE(read_file(dir / "wells_property.SFSP").starts_with("depth")) << read_file(dir / "wells_property.SFSP");
    }
}

// A structured grid becomes its boundary surface; in the net form the
// property file carries the surface's columns (cell values become one row
// per triangle of the cell's faces), not the grid's rows.
TEST(SfsWriter, StructuredGridWritesItsSurface) {
    seg_test::SGridSpec spec;
    // Three by two by two nodes make a row of two cells, which is why the column has two values.
    spec.nodes = {3, 2, 2};
    Property poro = column<PropertyType::Float64>("poro", {0.5, 0.25});
    // The alignment marks the values as belonging to cells, and the segmentation has to carry them
    // over to the triangles.
    poro.alignment = tev_geometry::MeshPropertyAlignment::Primitive; // one row per cell
    spec.properties.push_back(std::move(poro));
    auto grid = BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(spec, "grid"));
    TempDir dir;
    auto files = write(true, dir.path(), grid);
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"grid.SFSP", "grid_property.SFSP"}));
    const std::string text = read_file(dir / "grid.SFSP");
    ASSERT_EQ(text.rfind("trianglenet z ((", 0), 0u);
    // Count the triangles of the net and the rows of the property file.
    const std::size_t close = text.find(')');
    // After the bracket that closes the point list, each triangle is preceded by one comma, so the
    // commas from there on count the triangles.
    const std::size_t triangles = static_cast<std::size_t>(std::count(text.begin() + close, text.end(), ','));
    // The block of 2 by 1 by 1 cells shows 4 + 4 + 2 = 10 outer quads, and each is split into two
    // triangles. The face between the two cells is not part of the boundary.
    EXPECT_EQ(triangles, 20u); // 10 boundary quads of two cells
    const std::string props = read_file(dir / "grid_property.SFSP");
    ASSERT_EQ(props.rfind("poro\nfloat\n(", 0), 0u);
    // With a single column the header lines hold no ";", so the separators are those between rows,
    // one fewer than there are rows.
    const std::size_t rows = 1 + static_cast<std::size_t>(std::count(props.begin(), props.end(), ';'));
    EXPECT_EQ(rows, triangles);
    // Both cell values must turn up, so neither cell lost its value on the way to the surface.
    EXPECT_NE(props.find("5E-1"), std::string::npos);
    EXPECT_NE(props.find("2.5E-1"), std::string::npos);
    // Our reader pairs the two: the rows fit the triangles.
    auto read = run(tev_parsers::sfs::SfsPlusParser({}).parse(dir.path(), "grid.SFSP", {}));
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_EQ(read->parts.size(), 1u);
    const auto* surface = read->parts.front().get_if<GeometryKind::Tin>();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->primitives.size(), 20u);
    ASSERT_EQ(surface->metadata.properties.size(), 1u);
    // One value per triangle comes back, neither one per cell (2) nor one per node (12).
    EXPECT_EQ(surface->metadata.properties.front().len(), 20u);

    // A grid without node flags has every node valid: the same surface as
    // the one its border flags give.
    spec.with_flags = false;
    // A second directory keeps the names free; in the first one the files would get numbers.
    TempDir bare;
    auto unflagged = write(true, bare.path(),
                           BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(spec, "grid")));
    ASSERT_TRUE(unflagged) << unflagged.error().full();
    ASSERT_TRUE(unflagged->close_files());
    // Compared byte for byte, so the order of points and triangles has to agree as well as their
    // count.
    EXPECT_EQ(read_file(bare / "grid.SFSP"), text);
    EXPECT_EQ(read_file(bare / "grid_property.SFSP"), props);
}

// What a read gives back, flattened: points, elements and the columns'
// values as text.
struct ReadPart {
    std::vector<Point> points;
    std::vector<std::vector<std::uint64_t>> elements;
    std::vector<std::pair<std::string, std::vector<std::string>>> columns;
};

// Turns a column into texts that can be compared across types: "-" for a missing value and "?" for
// a type it does not print. A text value of just "-" would look like a missing one, so the tests
// must not use it.
std::vector<std::string> values_of(const Property& p) {
    std::vector<std::string> out;
    std::visit(
        [&](const auto& column) {
            const auto& c = column.get();
            for (std::size_t i = 0; i < c.len(); ++i) {
                const auto v = c.get_owned(i);
                using V = std::decay_t<decltype(*v)>;
                if (!v) {
                    out.emplace_back("-");
                } else if constexpr (std::is_same_v<V, std::string>) {
                    out.push_back(*v);
                } else if constexpr (std::is_arithmetic_v<V>) {
                    // fmt prints the shortest digits that give the same number back, so equal
                    // texts mean equal values, and -0 stays distinct from 0.
                    out.push_back(fmt::format("{}", *v));
                } else {
                    out.emplace_back("?");
                }
            }
        },
        p.data());
    return out;
}

// Brings a geometry into a form that can be compared with `==`. Kinds with neither primitives nor
// points give an empty part, so this is meant for meshes and point sets.
ReadPart flatten(const BufferedGeometry& g) {
    ReadPart r;
    std::visit(
        [&](const auto& payload) {
            // Meshes are tested for first because they have points too; the second branch would
            // take them and lose their elements.
            if constexpr (requires { payload.primitives; }) {
                for (std::size_t i = 0; i < payload.points.size(); ++i) r.points.push_back(payload.points[i]);
                for (const auto& prim : payload.primitives)
                    r.elements.emplace_back(prim.vertices.begin(), prim.vertices.end());
            } else if constexpr (requires { payload.points; }) {
                r.points.assign(payload.points.begin(), payload.points.end());
            }
            if constexpr (requires { payload.metadata.properties; }) {
                for (const auto& c : payload.metadata.properties) r.columns.emplace_back(c.name(), values_of(c));
            }
        },
        g.variant());
    return r;
}

// What we write, our reader reads back: same points (to the bit), same
// elements, same property values.
TEST(SfsWriter, RoundTripThroughOurReader) {
    const double tiny = 1e-300, huge = -1.7976931348623157e308;
    // Values that a careless format would change: a negative zero, a subnormal number, the largest
    // negative double, and 1e15 + 0.5, which needs 17 significant digits.
    std::vector<Point> pts = {{0.1, -0.0, tiny}, {huge, 2, 3}, {4e-320, 5.5, 6}, {7, 8, 9.125}, {1e21, 1e15 + 0.5, -7}};
    auto with_columns = [&](std::size_t rows) {
        PropertyList cols;
        std::vector<std::optional<std::int64_t>> ints;
        std::vector<std::optional<double>> doubles;
        std::vector<std::optional<bool>> bools;
        std::vector<std::optional<std::string>> texts;
        for (std::size_t i = 0; i < rows; ++i) {
            // Row 1 is missing. Row 0 is one above the smallest 64-bit integer, which tests sign
            // and full length at once.
            ints.push_back(i == 1 ? std::nullopt : std::optional<std::int64_t>(-9223372036854775807LL + i));
            // Row 2 is missing. From row 1 on `tiny` is lost in the rounding, so row 0 is the one
            // that carries 1e-300.
            doubles.push_back(i == 2 ? std::nullopt : std::optional<double>(0.1 * static_cast<double>(i) + tiny));
            bools.push_back(i % 2 == 0);
            // Row 0 has a letter beyond ASCII and an inner blank, both of which must come back
            // unchanged.
            texts.push_back(i == 0 ? std::string("gr\xc3\xbcn blau") : std::string("t") + std::to_string(i));
        }
        cols.push_back(column<PropertyType::Integer>("id", ints));
        cols.push_back(column<PropertyType::Float64>("poro.x", doubles));
        cols.push_back(column<PropertyType::Bool>("wet flag", bools));
        cols.push_back(column<PropertyType::String>("zone-name", texts));
        return cols;
    };
    struct Case {
        std::string label;
        bool plus;
        BufferedGeometry geometry;
        // The points the reader makes of rings that repeat points: each
        // triangle's three corners of its own.
        std::vector<Point> ring_points = {};
    };
    std::vector<Case> cases;
    cases.push_back({"points", false, point_set("p", pts)});
    cases.push_back({"points with columns", true, point_set("p", pts, with_columns(pts.size()))});
    // Two triangles share point 2, and the plain form writes it in both rings. The reader
    // therefore gives six points, with pts[2] in third and fourth place.
    cases.push_back({"tin", false, tin("t", pts, {{{0, 1, 2}}, {{2, 3, 4}}}), {pts[0], pts[1], pts[2], pts[2], pts[3], pts[4]}});
    cases.push_back({"trianglenet with columns", true, tin("t", pts, {{{0, 1, 2}}, {{2, 3, 4}}}, with_columns(pts.size()))});
    // The chains 0-1-2 and 3-4 pass through the five points once and in order, so points and
    // indices come back as they were.
    cases.push_back({"lines", false, lines("l", pts, {{{0, 1}}, {{1, 2}}, {{3, 4}}})});
    cases.push_back({"tetrahedronnet", true, tetra("s", pts, {{{0, 1, 2, 3}}, {{1, 2, 3, 4}}})});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before the geometry is moved into the write.
        ReadPart expected = flatten(c.geometry);
        if (!c.ring_points.empty()) {
            expected.points = c.ring_points;
            // Each triangle has three points of its own, so the indices simply run on from 0 to 5.
            expected.elements = {{0, 1, 2}, {3, 4, 5}};
        }
        TempDir dir;
        auto files = write(c.plus, dir.path(), std::move(c.geometry));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        // The geometry file is created before the property file, so it is the first in the list.
        const std::string main = files->written_files().front().string();
        tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read =
            c.plus ? run(tev_parsers::sfs::SfsPlusParser({}).parse(dir.path(), main, {}))
                   : run(tev_parsers::sfs::SfsParser({}).parse(dir.path(), main, {}));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1u);
        const ReadPart got = flatten(read->parts.front());
        ASSERT_EQ(got.points.size(), expected.points.size());
        for (std::size_t i = 0; i < got.points.size(); ++i) {
            // The bits are compared because `==` would accept 0.0 for -0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.points[i].x), std::bit_cast<std::uint64_t>(expected.points[i].x));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.points[i].y), std::bit_cast<std::uint64_t>(expected.points[i].y));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.points[i].z), std::bit_cast<std::uint64_t>(expected.points[i].z));
        }
        EXPECT_EQ(got.elements, expected.elements);
        // The plain form holds no columns, so there is nothing to compare for it.
        if (c.plus) {
            EXPECT_EQ(got.columns, expected.columns);
        }
    }
}

// Every text or float column is either refused before any file exists,
// with the property and the row named, or read back by our reader exactly:
// same type, same values. The format has no escape, and the reader skips
// white space before a value and refuses a file that is not UTF-8.
TEST(SfsWriter, ValuesAreRefusedOrReadBackExactly) {
    using S = std::vector<std::optional<std::string>>;
    const std::string escape =
        "SFS escape character (\";\", \"(\" or \")\") found in string SFS Writer when writing geometry";
    // The messages are spelled out in full, so a wrong row or property name fails the test as
    // well.
    auto blank = [](int row) {
        return fmt::format("SFS property \"s\" row {}: the text starts with white space, which an SFS property file "
                           "cannot carry",
                           row);
    };
    auto not_utf8 = [](int row) { return fmt::format("SFS property \"s\" row {}: the text is not UTF-8", row); };
    struct Case {
        std::string label;
        Property column;
        std::string refusal;  // empty: read back exactly
    };
    std::vector<Case> cases;
    // White space is a problem only at the start of a value; inside and at the end it has to come
    // back.
    cases.push_back({"blanks inside and at the end", column<PropertyType::String>("s", S{"x y", "trailing  "}), ""});
    // A line feed inside a text does not end anything, since values are divided by ";" alone.
    cases.push_back({"empty and a line feed inside", column<PropertyType::String>("s", S{"", "a\nb"}), ""});
    cases.push_back({"tab and carriage return inside", column<PropertyType::String>("s", S{"t\tx", "end\r"}), ""});
    cases.push_back({"non-ASCII", column<PropertyType::String>("s", S{"gr\xc3\xbcn", "\xf0\x9f\x98\x80"}), ""});
    cases.push_back({"leading blank", column<PropertyType::String>("s", S{" lead", "ok"}), blank(0)});
    // A text of nothing but blanks counts as starting with white space; skipping the blanks would
    // turn it into an empty text.
    cases.push_back({"only blanks", column<PropertyType::String>("s", S{"ok", "   "}), blank(1)});
    cases.push_back({"leading tab", column<PropertyType::String>("s", S{"\tx", "ok"}), blank(0)});
    cases.push_back({"leading line feed", column<PropertyType::String>("s", S{"ok", "\nx"}), blank(1)});
    // The byte E9 announces a UTF-8 sequence of three bytes, but the text ends after it.
    cases.push_back({"latin-1 byte", column<PropertyType::String>("s", S{"ok", "caf\xe9"}), not_utf8(1)});
    // C3 announces one more byte, which is missing.
    cases.push_back({"cut sequence", column<PropertyType::String>("s", S{"caf\xc3", "ok"}), not_utf8(0)});
    // These three bytes have the shape of a UTF-8 sequence but stand for a surrogate, which UTF-8
    // does not allow.
    cases.push_back({"surrogate", column<PropertyType::String>("s", S{"ok", "\xed\xa0\x80"}), not_utf8(1)});
    cases.push_back({"semicolon", column<PropertyType::String>("s", S{"a;b", "ok"}),
                     "SFS property \"s\" row 0: " + escape});
    cases.push_back({"parenthesis", column<PropertyType::String>("s", S{"ok", "not (ok)"}),
                     "SFS property \"s\" row 1: " + escape});
    cases.push_back({"32-bit floats", column<PropertyType::Float32>("s", {0.1f, -0.0f}), ""});
    // The first value rounds to 16777216, and 1e-45f becomes the smallest positive 32-bit float.
    cases.push_back({"32-bit extremes", column<PropertyType::Float32>("s", {16777217.0f, 1e-45f}), ""});
    cases.push_back({"64-bit floats", column<PropertyType::Float64>("s", {0.1, 5e-324}), ""});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Values and type are read out first, because the column is moved into the list just
        // below.
        const auto written = values_of(c.column);
        const PropertyType type = c.column.type();
        PropertyList cols;
        cols.push_back(std::move(c.column));
        TempDir dir;
        // Two points, as each of the columns holds two values.
        auto files = write(true, dir.path(), point_set("p", {{0, 0, 0}, {1, 1, 1}}, std::move(cols)));
        if (!c.refusal.empty()) {
            ASSERT_FALSE(files);
            // The whole error text is compared, since for separators the property and row are
            // context added around the inner message.
            EXPECT_EQ(files.error().full(), c.refusal);
            EXPECT_NE(tev_writers::writer_cause(files.error()), nullptr);
            EXPECT_TRUE(files_in(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        auto read = run(tev_parsers::sfs::SfsPlusParser({}).parse(dir.path(), "p.SFSP", {}));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1u);
        const auto& back = read->parts.front().properties();
        ASSERT_EQ(back.size(), 1u);
        // The values alone would not do: a 32-bit column read back as 64-bit has to fail by its
        // type.
        EXPECT_EQ(back.front().type(), type);
        EXPECT_EQ(values_of(back.front()), written);
    }
}

// A feature with a column per vertex and a column per triangle (as the
// storage hands them out) is written whole in the net form: the rows run to
// the longer column, the shorter one's later places are empty, and our
// reader reads it back with the values where they were.
TEST(SfsWriter, ColumnsPerVertexAndPerTriangleReadBack) {
    struct Case {
        std::string label;
        std::size_t points;
        std::vector<tev_geometry::Triangle> triangles;
    };
    // The two cases swap which column is longer. With 9 points and 5 triangles the triangle column
    // is padded, with 4 points and 5 triangles the vertex column.
    const std::vector<Case> cases{
        {"more points than triangles", 9, {{{0, 1, 2}}, {{2, 3, 4}}, {{4, 5, 8}}, {{6, 7, 8}}, {{1, 3, 5}}}},
        {"more triangles than points", 4, {{{0, 1, 2}}, {{0, 1, 3}}, {{0, 2, 3}}, {{1, 2, 3}}, {{0, 2, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Point> pts;
        // Dividing by 3 gives coordinates with long digit strings, so the comparison of points
        // also tests the formatting.
        for (std::size_t i = 0; i < c.points; ++i) pts.push_back({double(i), double(i * i) / 3.0, -double(i)});
        std::vector<std::optional<double>> v;
        // Values missing in the middle have to stay apart from the padding after the end, so both
        // columns get some.
        for (std::size_t i = 0; i < c.points; ++i) v.push_back(i % 3 == 1 ? std::nullopt : std::optional(0.5 * double(i)));
        std::vector<std::optional<std::int64_t>> cell;
        for (std::size_t k = 0; k < c.triangles.size(); ++k)
            cell.push_back(k % 3 == 1 ? std::nullopt : std::optional<std::int64_t>(1000 + std::int64_t(k)));
        PropertyList cols;
        cols.push_back(column<PropertyType::Float64>("v", v));
        Property per_triangle = column<PropertyType::Integer>("c", cell);
        // Without this the column would count as one value per vertex.
        per_triangle.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        cols.push_back(std::move(per_triangle));
        auto geometry = tin("mixed", pts, c.triangles, std::move(cols));
        const ReadPart written = flatten(geometry);

        TempDir dir;
        auto files = write(true, dir.path(), std::move(geometry));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"mixed.SFSP", "mixed_property.SFSP"}));
        auto read = run(tev_parsers::sfs::SfsPlusParser({}).parse(dir.path(), "mixed.SFSP", {}));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1u);
        const ReadPart got = flatten(read->parts.front());
        EXPECT_EQ(got.points, written.points);
        EXPECT_EQ(got.elements, written.elements);
        // Every column comes back as long as the longest, padded with
        // missing values after its own.
        const std::size_t rows = std::max(c.points, c.triangles.size());
        ASSERT_EQ(got.columns.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            auto expected = written.columns[k];
            // "-" is the text `values_of` gives for a missing value. In the first case the
            // triangle column grows from 5 to 9 entries, in the second the vertex column from 4 to
            // 5.
            expected.second.resize(rows, "-");
            EXPECT_EQ(got.columns[k], expected);
        }
    }
}

// A voxet with heights is written as the TIN of its elevation surface.
TEST(SfsWriter, ElevatedVoxetBecomesTin) {
    tev_geometry::ElevationValues heights;
    // Four different heights for the two by two nodes, so that each can be found in the text by
    // itself.
    for (double h : {10.0, 11.0, 12.0, 13.0}) heights.push(h);
    auto grid = tev_geometry::BufferedVoxet::create(
        "dem", Point{100, 200, 0}, tev_geometry::GridBound{{0, 0, 0}, {2, 2, 1}},
        tev_geometry::GridOrientation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt, heights);
    TempDir dir;
    auto files = write(false, dir.path(), BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid)));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    const std::string text = read_file(dir / "dem.SFS");
    EXPECT_EQ(text.rfind("tin z (((", 0), 0u) << text;
    // A height is the last number of its point, so a blank stands before it and normally a comma
    // after it. The search for 13 leaves the comma out and so also matches at the end of a ring.
    for (const char* h : {" 10,", " 11,", " 12,", " 13"}) EXPECT_NE(text.find(h), std::string::npos) << text;
}

TEST(SfsWriter, WriterIdentities) {
    // The identity comes from the wrapped writer type, so two boxes of the same interface can
    // still be told apart.
    EXPECT_NE(sfs::boxed_sfs_writer().type_id(), sfs::boxed_sfs_plus_writer().type_id());
}

// OGR reads our plain output with the same coordinates.
TEST(SfsWriter, OgrReadsPlainOutput) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-1e6, 1e6);
    std::vector<Point> pts;
    // The z values are scaled down to at most 0.001, so OGR also has to read small numbers written
    // out without an exponent.
    for (int i = 0; i < 40; ++i) pts.push_back({coord(rng), coord(rng), coord(rng) * 1e-9});
    std::vector<tev_geometry::Triangle> tris;
    std::vector<tev_geometry::LineSegment> segs;
    std::vector<tev_geometry::Tetrahedron> cells;
    // Runs over i = 0, 2, up to 36, which makes 19 triangles, 19 cells and 38 segments. The
    // segments of one step join, 0-1 and 1-3, but the next step starts at 2, so the result is 19
    // lines of three points.
    for (std::uint64_t i = 0; i + 3 < pts.size(); i += 2) {
        tris.push_back({{i, i + 1, i + 2}});
        segs.push_back({{i, i + 1}});
        segs.push_back({{i + 1, i + 3}});
        cells.push_back({{i, i + 1, i + 2, i + 3}});
    }
    struct Case {
        BufferedGeometry g;
        // The points OGR must find, in order.
        std::vector<Point> expected;
    };
    std::vector<Case> cases;
    cases.push_back({point_set("p", pts), pts});
    {
        std::vector<Point> ring;
        for (const auto& t : tris) {
            // The fourth entry repeats the first corner, as the writer closes the ring of a
            // triangle.
            for (int k : {0, 1, 2, 0}) ring.push_back(pts[t.vertices[k]]);
        }
        cases.push_back({tin("t", pts, tris), ring});
    }
    {
        std::vector<Point> chain;
        for (const auto& s : segs) {
            // Repeats the joining rule of the writer, but by coordinates where the writer goes by
            // index. The random points differ from each other, so both rules break the chain at
            // the same places.
            if (chain.empty() || !(chain.back() == pts[s.vertices[0]])) chain.push_back(pts[s.vertices[0]]);
            chain.push_back(pts[s.vertices[1]]);
        }
        cases.push_back({lines("l", pts, segs), chain});
    }
    {
        std::vector<Point> rings;
        for (const auto& c : cells) {
            // Four corners and no repeat, as the plain form does not close the ring of a
            // tetrahedron.
            for (int k : {0, 1, 2, 3}) rings.push_back(pts[c.vertices[k]]);
        }
        cases.push_back({tetra("s", pts, cells), rings});
    }
    for (auto& c : cases) {
        TempDir dir;
        // Copied, because the geometry that owns the name is moved into the write on the next
        // line.
        const std::string name = c.g.metadata().name;
        auto files = write(false, dir.path(), std::move(c.g));
        ASSERT_TRUE(files);
        ASSERT_TRUE(files->close_files());
        const std::string text = read_file(dir / (name + ".SFS"));
        SCOPED_TRACE(text.substr(0, 40));
        // OGR moves the pointer it is given along the text, so it gets a variable of its own and
        // `text` keeps its start. The cast is there for the parameter type.
        char* wkt = const_cast<char*>(text.c_str());
        OGRGeometryH geom = nullptr;
        ASSERT_EQ(OGR_G_CreateFromWkt(&wkt, nullptr, &geom), OGRERR_NONE);
        std::vector<Point> found;
        // Depth-first over the sub-geometries down to the point lists.
        std::function<void(OGRGeometryH)> walk = [&](OGRGeometryH h) {
            const int subs = OGR_G_GetGeometryCount(h);
            // A geometry without parts is a point or a point list, and there the coordinates can
            // be read.
            if (subs == 0) {
                for (int i = 0; i < OGR_G_GetPointCount(h); ++i)
                    found.push_back({OGR_G_GetX(h, i), OGR_G_GetY(h, i), OGR_G_GetZ(h, i)});
                return;
            }
            // The parts belong to their parent, so they are not destroyed one by one; destroying
            // the root below releases the whole tree.
            for (int i = 0; i < subs; ++i) walk(OGR_G_GetGeometryRef(h, i));
        };
        walk(geom);
        OGR_G_DestroyGeometry(geom);
        // Compared with exact equality: the shortest digits must give OGR the same doubles, and
        // the parts must come in the order they were written.
        EXPECT_EQ(found, c.expected);
    }
}

} // namespace
} // namespace sfs_test
