// The Surpac reader into memory and its header probe, on string and DTM
// files written here in the forms real files take, and on the string file
// of another program where it lies.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "tev_helper/log.hpp"
#include "tev_parsers/surpac/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::surpac {
namespace {

using tev_geometry::Point;
using tev_testing::run;

// Runs the coroutine to its end, so the tests can look at the result as from a plain call.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const std::filesystem::path& dir,
                                                                   const std::string& name) {
    SurpacParser parser;
    return run(parser.parse(dir, name, MemorySink{}));
}

// Header, axis line, two point rows, a separator and an end record without a final newline. The
// second point row ends in a comma, which gives an empty fifth field.
const std::string kStrings =
    "a,b,c,d\n"
    "0, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000\n"
    "1, 7350.0, 2000.0, 100.0, crest\n"
    "1, 7360.0, 2010.0, 101.5,\n"
    "0, 0.000, 0.000, 0.000,\n"
    "0, 0.000, 0.000, 0.000, END";

TEST(SurpacReader, StringFileGivesItsPointRows) {
    tev_testing::TempDir dir;
    dir.write_file("x.str", kStrings);
    auto g = read(dir.path(), "x.str");
    ASSERT_TRUE(g) << g.error().full();
    EXPECT_EQ(g->metadata.name, "x.str");
    ASSERT_EQ(g->parts.size(), 1U);
    const auto* p = g->parts[0].get_if<tev_geometry::GeometryKind::PointSet>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->metadata.name, "x.str");
    EXPECT_TRUE(p->metadata.properties.empty());
    // Two points from six lines: the separator and the end record add none. The expected values
    // have x first although the rows have y first.
    EXPECT_EQ(p->points, (std::vector<Point>{{2000, 7350, 100}, {2010, 7360, 101.5}}));
}

// Surpac writes descriptions in the Windows code page: a string file and a
// DTM whose descriptions are Latin-1 read their numbers as they stand.
TEST(SurpacReader, Latin1DescriptionsReadTheirNumbers) {
    tev_testing::TempDir dir;
    // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
    // and the e of the word is one.
    dir.write_file("l.str", "Gr\xFCnde,b,c,d\n0, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000\n"
                            "1, 7350.0, 2000.0, 100.0, B\xF6schung\n1, 7360.0, 2010.0, 101.5, Stra\xDF" "e\n"
                            "1, 7355.0, 2020.0, 99.0,\n0, 0.000, 0.000, 0.000, END\n");
    // The odd byte stands in the reference line's second field, so the name in the first has to
    // come out whole for the string file to be found.
    dir.write_file("l.dtm", "l.str,\xE9tat\n1, 1, 2, 3, 0, 0, 0\n");
    auto s = read(dir.path(), "l.str");
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->parts[0].get_if<tev_geometry::GeometryKind::PointSet>()->points,
              (std::vector<Point>{{2000, 7350, 100}, {2010, 7360, 101.5}, {2020, 7355, 99}}));
    auto d = read(dir.path(), "l.dtm");
    ASSERT_TRUE(d) << d.error().full();
    const auto* tin = d->parts[0].get_if<tev_geometry::GeometryKind::Tin>();
    ASSERT_NE(tin, nullptr);
    EXPECT_EQ(tin->points.size(), 3U);
    EXPECT_EQ(tin->primitives.size(), 1U);
}

// Calls the line parser directly, so each case shows the class of a single line without a file
// around it.
TEST(SurpacReader, ClassifiesStringLines) {
    struct Case {
        std::string line;
        bool point;
    };
    // Holds both sides of the upper limit, 32000 and 32001. "0" and "007" are separators, and the
    // END cases differ in the field the word stands in and in the string number.
    const Case cases[] = {
        {"1, 1, 2, 3", true},
        {"5, 1, 2, 3", true},
        {"100, 1, 2, 3, a, , b", true},
        {"32000, 1, 2, 3", true},
        {"+7, 1, 2, 3", true},
        {"\xC2\xA0" "2\xE2\x80\x83, 1, 2, 3", true},  // Unicode blanks around fields
        {"2, 1, 2, 3, BENDING", true},               // "END" inside a description
        {"2, 1, 2, 3, LEGEND, END", true},           // END as a later description
        {"32001, 1, 2, 3", false},
        {"0, 1, 2, 3", false},
        {"007, 1, 2, 3", false},
        {"-3, 1, 2, 3", false},
        {"A1, 1, 2, 3", false},
        {"1, 1, 2", false},
        {"1, 1, x, 3", false},
        {"", false},
        {"0, 0, 0, 0, END", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Index 2 is the first that is classified by content; 0 and 1 would be taken as header and
        // axis line.
        auto r = parse_str_line(c.line, 2);
        // holds_alternative asks for the exact alternative, so a separator is not a StrPoint here
        // although it derives from one.
        EXPECT_EQ(r && std::holds_alternative<StrPoint>(*r), c.point);
    }
    // The first line is the header, the second the axis line: neither is a point.
    EXPECT_TRUE(std::holds_alternative<StrHeader>(*parse_str_line("a,b,c,d", 0)));
    // A good point row in the axis line's place is refused, because that line has to start with 0.
    EXPECT_FALSE(parse_str_line("1, 1, 2, 3", 1).has_value());
    const auto end = parse_str_line("0, 0.000, 0.000, 0.000, END", 2);
    ASSERT_TRUE(end && std::holds_alternative<StrEnd>(*end));
}

TEST(SurpacReader, ReadsOnAfterTheEndRecordAndKeepsCrLf) {
    tev_testing::TempDir dir;
    std::string crlf;
    // The text added starts with a newline because kStrings ends without one; otherwise the new
    // row would run on into the end record.
    for (char c : kStrings + "\n2, 1, 2, 3, LEGEND\n") {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    dir.write_file("y.str", crlf);
    auto g = read(dir.path(), "y.str");
    ASSERT_TRUE(g) << g.error().full();
    // Two rows of kStrings and the one after the end record, whose LEGEND is just a description.
    EXPECT_EQ(g->parts[0].get_if<tev_geometry::GeometryKind::PointSet>()->points.size(), 3U);
}

// Puts the DTM file in a subfolder and its string file in the directory given, with two references
// of which the last one counts. No old.str is written, so taking the first reference would fail
// the read.
TEST(SurpacReader, DtmReadsTrianglesOverItsStringFile) {
    tev_testing::TempDir dir;
    dir.write_file("y.str",
                   "y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n"
                   "1, 10, 0, 1\n1, 10, 1, 2\n1, 11, 0, 3\n1, 11, 1, 4\n0, 0.000, 0.000, 0.000, END\n");
    dir.write_file("sub/z.dtm",
                   "old.str,1-Jan-01,\n"
                   "y.str,22-Jan-02,purpose,memo\n"
                   "0, 0.000, 0.000, 0.000, END\n"
                   "OBJECT, 1,\n"
                   "TRISOLATION, 1, neighbours=yes,validated=true,closed=no\n"
                   "1, 1, 2, 3\n"
                   "2, 1, 2, 3, 0, 0, 0\n"
                   "3, 2, 4, 3, 1, 0, 0, extra\n"
                   "END\n");
    auto g = read(dir.path(), "sub/z.dtm");
    ASSERT_TRUE(g) << g.error().full();
    // The read keeps the path as given, while the header probe cuts it down to z.dtm.
    EXPECT_EQ(g->metadata.name, "sub/z.dtm");
    const auto* tin = g->parts.at(0).get_if<tev_geometry::GeometryKind::Tin>();
    ASSERT_NE(tin, nullptr);
    ASSERT_EQ(tin->points.size(), 4U);
    EXPECT_EQ(tin->points[0], (Point{0, 10, 1}));
    // Of three numbered rows the first has four fields and is left out. The third has eight and is
    // kept without its last.
    ASSERT_EQ(tin->primitives.size(), 2U);
    EXPECT_EQ(tin->primitives[0], (tev_geometry::Triangle{{0, 1, 2}}));
    // Point rows 2, 4, 3 less one each, in the order of the file.
    EXPECT_EQ(tin->primitives[1], (tev_geometry::Triangle{{1, 3, 2}}));
}

// Rows that hold no whole record (cut at the end of the file, a field that
// is no number) are left out and counted in the read's one WARN; the axis
// line, separators, end records and a DTM's object lines are no such rows.
TEST(SurpacReader, RowsLeftOutAreCountedInOneWarn) {
    const std::string head = "y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n";
    const std::string rows = "1, 10, 0, 1\n1, 10, 1, 2\n1, 11, 0, 3\n";
    struct Case {
        const char* name;
        std::string str;
        std::string dtm;  // empty: the string file is read
        std::size_t points;
        std::vector<std::string> warns;
    };
    const std::vector<Case> cases = {
        {"whole", head + rows + "0, 0.000, 0.000, 0.000, END\n", "", 3, {}},
        {"cut at the end", head + rows + "1, 11, 1", "", 3,
         {"tev_parsers::surpac: Surpac file s.str: 1 rows that hold no whole record are left out, the first at line 6"}},
        {"a field that is no number", head + "1, 10, x, 1\n" + rows + "1, 12, 0, 3\n", "", 4,
         {"tev_parsers::surpac: Surpac file s.str: 1 rows that hold no whole record are left out, the first at line 3"}},
        {"a DTM triangle cut at the end", head + rows,
         "s.str,\n0, 0.000, 0.000, 0.000, END\nOBJECT, 1,\nTRISOLATION, 1, neighbours=no\n1, 1, 2, 3, 0, 0, 0\n2, 1, 3",
         3,
         {"tev_parsers::surpac: Surpac file s.dtm: 1 rows that hold no whole record are left out, the first at line 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        dir.write_file("s.str", c.str);
        if (!c.dtm.empty()) dir.write_file("s.dtm", c.dtm);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto g = read(dir.path(), c.dtm.empty() ? "s.str" : "s.dtm");
        // Put back before the first assertion: ASSERT_TRUE returns from the test when it fails and
        // would otherwise leave the capture in place for the tests that follow.
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(g) << g.error().full();
        const auto& part = g->parts.at(0);
        const std::size_t points = c.dtm.empty() ? part.get_if<tev_geometry::GeometryKind::PointSet>()->points.size()
                                                 : part.get_if<tev_geometry::GeometryKind::Tin>()->points.size();
        EXPECT_EQ(points, c.points);
        // Compares the whole list, so a second warning would fail the case as much as a missing
        // one.
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), c.warns);
    }
}

TEST(SurpacReader, RefusesWithItsTexts) {
    struct Case {
        const char* name;
        std::string dtm;
        const char* error;
    };
    // Three point rows, so 3 is the highest point number a triangle may name.
    const std::string points = "s,1,2,3\n0,0,0,0,0,0,0\n1,0,0,0\n1,1,0,0\n1,0,1,0\n";
    // The first three names fail on the extension before a file is opened. Case c has a good
    // triangle 1 and a triangle 7 that names point 4 of 3. Case d has a second line of 1048577
    // characters, one more than kMaxLine.
    const Case cases[] = {
        {"model.STR", "", "Unknown file type model.STR"},
        {"str", "", "Unknown file type str"},
        {".str", "", "Unknown file type .str"},
        {"a.dtm", "1, 1, 2, 3, 0, 0, 0\n", "Defective str file reference in dtm file"},
        {"b.dtm", "p.str,\n1, 1, 2, 0, 0, 0, 0\n", "DTM triangle 1 refers to point 0 of 3"},
        {"c.dtm", "p.str,\n1, 1, 2, 3, 0, 0, 0\n7, 1, 4, 3, 0, 0, 0\n", "DTM triangle 7 refers to point 4 of 3"},
        {"d.dtm", std::string("p.str,\n") + std::string((1U << 20) + 1, '1') + "\n", "Line 2 is longer than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        dir.write_file("p.str", points);
        // The names refused for their extension are written too, with no content, so a missing
        // file can't be the cause of the failure.
        dir.write_file(c.name, c.dtm);
        auto g = read(dir.path(), c.name);
        ASSERT_FALSE(g);
        // root() gives the message without the file and line context that the read puts around a
        // line error.
        EXPECT_EQ(g.error().root(), c.error);
    }
}

TEST(SurpacHeader, ProbesByNameAlone) {
    // The directory is not one the test creates: the answer comes from the name alone, and the
    // header's name drops "dir/".
    auto h = parse_header("/nowhere", "dir/model.dtm");
    ASSERT_TRUE(h) << h.error().full();
    EXPECT_EQ(h->at(0).name, "model.dtm");
    EXPECT_EQ(h->at(0).geometry_kind, ReaderGeometryKind::Tin);
    EXPECT_EQ(parse_header("/nowhere", "x.str")->at(0).geometry_kind, ReaderGeometryKind::PointSet);
    EXPECT_EQ(parse_header("/nowhere", "a/model.STR").error().root(), "Unknown file type model.STR");
    // A path ending in ".." or a slash has no file name to give the header, which is a different
    // error from an unknown extension.
    EXPECT_EQ(parse_header("/nowhere", "a/..").error().root(), "Defective filename in parse_header()");
    EXPECT_EQ(parse_header("/nowhere", "/").error().root(), "Defective filename in parse_header()");
}

TEST(SurpacRealFiles, StringFileOfAnotherProgram) {
    // Declares dir for the lines below; where the real data is not at hand the test is skipped,
    // not failed.
    FERROX_REAL_DATA_OR_SKIP(dir, "surpac");
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    auto g = read(dir, "surpac_strings.str");
    // Restored ahead of the assertions, so an early return can't leave the capture installed.
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(g) << g.error().full();
    // Every row is whole: nothing is left out.
    EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), std::vector<std::string>{});
    const auto* p = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>();
    ASSERT_NE(p, nullptr);
    // 51 point rows in three strings; the separators and the end line add none.
    ASSERT_EQ(p->points.size(), 51U);
    // The first point shows that x and y are swapped on real data as well: y is the larger number
    // here, and comes first in the file's row.
    EXPECT_EQ(p->points.front(), (Point{2443.660, 6749.120, 155.249}));
}

} // namespace
} // namespace tev_parsers::surpac
