// The Isatis header: grammar, fold and checks, on files written by hand
// from the grammar and from the writer's exact text.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "tev_parsers/isatis/header.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::isatis {
namespace {

// The writer's header of a 2 x 3 x 1 voxet with one Decimal and one alpha
// column, then its column-name line and records.
std::string writer_voxet() {
    // The last record has no line end, so reading this text also tests that a final record without
    // one is counted. Tests below edit the text by exact substrings, such as "dx=1 " with its
    // trailing blank or "+Z ", so a change of spacing here breaks their replacements.
    return "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
           "#                  sorting=+X +Y +Z ;\n"
           "#                  x0=0.5 , y0=1.5 , z0=-2.5 ;\n"
           "#                  dx=1 , dy=3 , dz=5 ;\n"
           "#                  nx=2 , ny=3 , nz=1 ;\n"
           "#                  theta=0 , phi=0 , psi=0\n"
           "#\n"
           "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n"
           "# nskip=1\n"
           "# field=1, type=numeric, name=\"porosity\", bitlength=32;\n"
           "#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Decimal, f_length=19, f_digits=0;\n"
           "#           description=\"\"\n"
           "#\n"
           "# field=2, type=alpha, name=\"facies\", bitlength=32;\n"
           "#           ffff=\"NODATA\", unit=\"\";\n"
           "#           description=\"\"\n"
           "#\n"
           "porosity,facies\n0.1,a\n0.2,b\n0.3,c\n0.4,d\n0.5,e\n0.6,f";
}

// An elevation grid: no z unit, the elevation column first.
std::string writer_elevation() {
    // Four records fill the 2 x 2 cells, and the last again has no line end. The keys z0, dz and
    // nz are left out together with z_unit, because a z key without its unit makes the grid
    // inconsistent. The count column is Integer, so the text covers an integer column next to a
    // decimal one.
    return "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"
           "#                  sorting=+X +Y ;\n"
           "#                  x0=0 , y0=0 ;\n"
           "#                  dx=10 , dy=10 ;\n"
           "#                  nx=2 , ny=2 ;\n"
           "#                  theta=0 , phi=0 , psi=0\n"
           "#\n"
           "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n"
           "# nskip=1\n"
           "# field=1, type=numeric, name=\"elevation_data\", bitlength=32;\n"
           "#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Decimal, f_length=19, f_digits=0;\n"
           "#           description=\"\"\n"
           "#\n"
           "# field=2, type=numeric, name=\"count\", bitlength=32;\n"
           "#           ffff=\"NODATA\", unit=\"\";\n"
           "#           f_type=Integer, f_length=19, f_digits=0;\n"
           "#           description=\"\"\n"
           "#\n"
           "elevation_data,count\n1,1\n2,2\n3,3\n4,4";
}

// Works on its own copy of the text and changes the first occurrence only, so a pattern that
// occurs twice must carry enough context to pick the right one.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    // A pattern that is not found fails the test and prints itself. Otherwise a case would run on
    // the unedited header and could pass without testing anything.
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws out_of_range when the position is npos, so after the recorded
    // failure the text goes back unchanged.
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Sends each text through both entry points: feature_headers for the name, kind and properties,
// and check_header for the header from which the cells and records are counted.
TEST(IsatisHeader, WriterTextsReadBackWithTheirColumns) {
    struct Case {
        std::string name;
        std::string file;
        GridKind kind;
        std::vector<std::pair<std::string, PropertyType>> properties;
        // One number serves two checks: the product of the counts in the header, 2 * 3 * 1 = 6 for
        // the voxet, and the number of records found in the data.
        std::uint64_t cells;
    };
    // The CRLF case changes a single line end and leaves the others as plain line feeds, so it
    // also shows that both kinds may be mixed in one header.
    const std::vector<Case> cases = {
        {"voxet", writer_voxet(), GridKind::Voxet,
         {{"porosity", PropertyType::Float64}, {"facies", PropertyType::String}}, 6},
        // The elevation column is no property; an Integer column is Int64.
        {"elevation grid", writer_elevation(), GridKind::ElevationGrid, {{"count", PropertyType::Int64}}, 4},
        {"CRLF line ends", replace(writer_voxet(), "nskip=1\n", "nskip=1\r\n"), GridKind::Voxet,
         {{"porosity", PropertyType::Float64}, {"facies", PropertyType::String}}, 6},
    };
    for (const auto& c : cases) {
        auto headers = feature_headers(c.file, "grid.v1.hd");
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value. ASSERT ends the test here because the lines below
        // dereference the result.
        ASSERT_TRUE(headers) << c.name << ": " << headers.error().message();
        ASSERT_EQ(headers->size(), 1U) << c.name;
        // Only the last extension is dropped: "grid.v1.hd" gives "grid.v1", not "grid".
        EXPECT_EQ(headers->front().name, "grid.v1") << c.name;
        EXPECT_EQ(headers->front().kind, c.kind) << c.name;
        EXPECT_EQ(headers->front().properties, c.properties) << c.name;
        auto h = check_header(c.file);
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(cell_count(*h), c.cells) << c.name;
        // The records are counted in the text itself, independently of nx, ny and nz. The
        // column-name line must not be counted, as nskip=1 takes it out; otherwise the voxet would
        // give 7.
        EXPECT_EQ(count_records(c.file, *h), c.cells) << c.name;
    }
}

// The column-name line is removed along with the change to nskip=0, because it would otherwise be
// counted as a fifth record.
TEST(IsatisHeader, DataStartsWholeAfterTheHeader) {
    // The first data byte belongs to the data: with nskip=0 the first
    // record must be read in full.
    const std::string file = replace(replace(writer_elevation(), "nskip=1", "nskip=0"),
                                     "elevation_data,count\n", "");
    auto h = check_header(file);
    ASSERT_TRUE(h) << h.error().message();
    // data_offset is an index into the whole text. An offset one byte too far would give ",1\n"
    // here, and the first value would be lost.
    EXPECT_EQ(file.substr(h->data_offset, 3), "1,1");
    EXPECT_EQ(count_records(file, *h), 4U);
    // A cut-off download has fewer records than cells.
    const std::string cut = file.substr(0, file.rfind('\n'));
    // The last line end stands before "4,4", so the cut leaves 1,1 and 2,2 and 3,3. The header is
    // untouched by the cut, and the shortage shows only when this count is compared with the four
    // cells.
    EXPECT_EQ(count_records(cut, *check_header(cut)), 3U);
}

// Each case makes one small change to a header that is otherwise good, so the error can come from
// that change alone. The expected texts show the stages: a line the grammar cannot read, a grid
// without usable geometry, then counts, sizes, sorting and fields that do not fit.
TEST(IsatisHeader, GrammarEdgeCases) {
    struct Case {
        std::string name;
        std::string file;
        // Empty: the header checks; otherwise the error text.
        std::string error;
    };
    // One unedited base for most cases. The case with dz but no z unit starts from the elevation
    // grid, since the voxet has a z unit.
    const std::string v = writer_voxet();
    // A grammar error quotes the whole line where reading stopped, with its # and blanks. That
    // need not be the edited line: a description ending in ; announces a continuation, so the
    // following "# field=2" line is reported. Counts fail at two stages: 9223372036854775808 is
    // 2^63, one more than a signed 64-bit integer holds, and is refused by the grammar, while
    // 4294967296 * 4294967296 is 2^64, where each factor reads well but the product would wrap to
    // 0 in 64 bits. A NaN size needs its own case because every ordered comparison with NaN is
    // false.
    const std::vector<Case> cases = {
        {"lowercase sorting without spaces", replace(v, "sorting=+X +Y +Z ", "sorting=+x+y+z"), ""},
        {"uppercase origin key", replace(v, "x0=0.5", "X0=0.5"), ""},
        {"unit as identifier", replace(v, "x_unit=\"m\"", "x_unit=m"), ""},
        {"semicolon in quotes as separator", replace(v, "csv_separator=\",\"", "csv_separator=\";\""), ""},
        {"Integer after type=", replace(v, "f_type=Decimal", "type=Integer"), ""},
        {"numbers with exponent and sign", replace(v, "dx=1 ", "dx=+1e0 "), ""},
        // Keys the grammar lacks must not silently end the header.
        {"unknown key", replace(v, "# nskip=1\n", "# nskip=1\n# colour=red\n"),
         "Isatis header not understood at: # colour=red"},
        {"uppercase cell size key", replace(v, "dx=1 ", "Dx=1 "),
         "Isatis header not understood at: #                  Dx=1 , dy=3 , dz=5 ;"},
        {"space after _unit=", replace(v, "x_unit=\"m\"", "x_unit= \"m\""),
         "Isatis header not understood at: # structure=grid, x_unit= \"m\", y_unit=\"m\", z_unit=\"m\";"},
        {"field block ending in ;", replace(v, "#           description=\"\"\n#\n# field=2",
                                            "#           description=\"\";\n# field=2"),
         "Isatis header not understood at: # field=2, type=alpha, name=\"facies\", bitlength=32;"},
        {"quoted tab separator", replace(v, "csv_separator=\",\"", "csv_separator=\"\t\""),
         "Isatis header not understood at: # csv_file=Y, csv_separator=\"\t\", csv_decimal_symbol=\".\""},
        {"no header at all", "1,2\n3,4\n", "Got no grid geometry, this is not supported by TEV yet"},
        {"no y unit", replace(v, ", y_unit=\"m\"", ""), "Got no grid geometry, this is not supported by TEV yet"},
        {"z unit without nz", replace(v, ", nz=1 ", ""),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"dz without z unit", replace(writer_elevation(), "dy=10 ", "dy=10 , dz=1 "),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"count zero", replace(v, "nx=2", "nx=0"), "Got an inconsistent grid definition. The file is likely corrupted"},
        {"count negative", replace(v, "ny=3", "ny=-3"),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"count product overflows", replace(replace(v, "nx=2", "nx=4294967296"), "ny=3", "ny=4294967296"),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"count beyond 64 bits", replace(v, "nx=2", "nx=9223372036854775808"),
         "Isatis header not understood at: #                  nx=9223372036854775808 , ny=3 , nz=1 ;"},
        {"cell size zero", replace(v, "dx=1 ", "dx=0 "),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"cell size NaN", replace(v, "dy=3 ", "dy=nan "),
         "Got an inconsistent grid definition. The file is likely corrupted"},
        {"no field", v.substr(0, v.find("# field=1")) + "p\n1\n", "missing or unparsable field-infos"},
        {"voxet with two sort entries", replace(v, "+Z ", ""), "missing at least one grid sorting dimension"},
        {"swapped sort entries", replace(v, "+X +Y", "+Y +X"),
         "grid sorting dimensions incorrect (only Sorting = +X +Y +Z is allowed)"},
        {"descending z", replace(v, "+Z ", "-Z "),
         "grid sorting dimensions incorrect (only Sorting = +X +Y +Z is allowed)"},
        {"f_type Free", replace(v, "f_type=Decimal", "f_type=Free"), "f_type=Free - this mode not supported"},
        {"text not UTF-8", replace(v, "name=\"porosity\"", "name=\"por\xff\""),
         "Got no grid geometry, this is not supported by TEV yet"},
    };
    for (const auto& c : cases) {
        auto h = check_header(c.file);
        // The empty string marks success, so a case that expects an error must spell out its full
        // text; a partial text would not match.
        if (c.error.empty()) {
            EXPECT_TRUE(h) << c.name << ": " << h.error().message();
        } else {
            EXPECT_FALSE(h) << c.name;
            // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called
            // on a good header while the remaining cases still run.
            if (!h) {
                EXPECT_EQ(h.error().message(), c.error) << c.name;
            }
        }
    }
}

// Covers how separate header lines are combined: field blocks are ordered by their id, while a
// later grid line takes the place of an earlier one and is not merged with it.
TEST(IsatisHeader, FoldAndFieldOrder) {
    // Fields listed 3, 1, 2 come out 1, 2, 3; a second grid line that gives
    // only a unit replaces the whole first one.
    const std::string file = "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=0, y0=0, z0=0,"
                             " dx=1, dy=1, dz=1, nx=1, ny=1, nz=1\n"
                             "# field=3, name=\"c\"\n# field=1, name=\"a\", type=alpha\n"
                             "# field=2, name=\"b\", type=numeric, f_type=Exponent\n"
                             "# csv_file=Y\n"
                             "x\n";
    auto headers = feature_headers(file, "g.hd");
    ASSERT_TRUE(headers) << headers.error().message();
    // Field 3 declares neither type nor f_type and comes out as Float64. Alpha gives String, and
    // the Exponent format gives Float64.
    const std::vector<std::pair<std::string, PropertyType>> expected = {
        {"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Float64}};
    EXPECT_EQ(headers->front().properties, expected);
    EXPECT_EQ(headers->front().name, "g");

    // The added line sets x_unit and nothing else. Merging would keep y_unit and the counts of the
    // first line, and the check would pass; the error about missing geometry proves that they are
    // gone.
    const std::string replaced = replace(file, "# csv_file=Y\n", "# structure=grid, x_unit=km\n# csv_file=Y\n");
    auto again = check_header(replaced);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Got no grid geometry, this is not supported by TEV yet");

    // parse_header applies the grammar without the later checks: this text has no y unit and no
    // counts, which check_header would refuse. It also shows that theta=90 is read whole although
    // "#.." follows it directly.
    auto parsed = header::parse_header("# structure=grid, x_unit=\"m\", sorting=+x+y+z, X0=2, theta=90#..");
    ASSERT_TRUE(parsed);
    // std::get throws if the first line was read as another alternative of the variant, so this
    // line also tests that the text was taken as a grid line.
    const auto& g = std::get<header::GridInfos>(parsed->lines.front());
    EXPECT_EQ(g.x_unit, "m");
    EXPECT_EQ(g.x0, 2.0);
    EXPECT_EQ(g.theta, 90.0);
    // Each sort entry holds an axis index and a sign, so "+x+y+z" gives axes 0, 1 and 2, each with
    // '+'. Letter case and missing blanks make no difference to the result.
    EXPECT_EQ(g.sorting, (std::vector<header::SortEntry>{{0, '+'}, {1, '+'}, {2, '+'}}));
}

// Reads from real files in a temporary directory, where the position of the open input matters as
// much as the parsed header.
TEST(IsatisHeader, ReadHeaderLeavesTheFileAtTheData) {
    tev_testing::TempDir tmp{"ferrox-isatis"};
    // The body begins with the column-name line although the header says nskip=1: read_header
    // stops at the end of the header and leaves the skipping to whoever reads the data. The text
    // must stay equal to the tail of writer_elevation.
    const std::string body = "elevation_data,count\n1,1\n2,2\n3,3\n4,4";
    const std::string file = writer_elevation();
    // A header longer than the 8 KiB buffer: the data must still start at
    // its own first byte after several refills.
    std::string padding;
    // 400 lines of about 40 characters make some 16 KB, so the end of the header lies well past
    // the first buffer.
    for (int i = 0; i < 400; ++i) padding += "#                                        \n";
    // The padding goes in front of the column-name line, so it still belongs to the header. After
    // that line it would be part of the data and the comparison with body would fail.
    const std::string long_head = replace(file, "elevation_data,count\n", padding + "elevation_data,count\n");
    tmp.write_file("e.hd", file);
    tmp.write_file("long.hd", long_head);
    tmp.write_file("bad.hd", replace(file, "nx=2", "nx=0"));
    struct Case {
        std::string name;
        std::string file;
        std::string error;  // empty: the header reads
    };
    const std::vector<Case> cases = {
        {"writer text", "e.hd", ""},
        {"header beyond one buffer", "long.hd", ""},
        {"checks as the in-memory form", "bad.hd", "Got an inconsistent grid definition. The file is likely corrupted"},
    };
    // The good cases share one expectation, since padding must change neither the grid kind, nor
    // the two fields, nor the bytes left to read.
    for (const auto& c : cases) {
        auto h = read_header(tmp.path(), c.file);
        if (!c.error.empty()) {
            ASSERT_FALSE(h) << c.name;
            EXPECT_EQ(h.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(h) << c.name << ": " << h.error().message();
        EXPECT_EQ(grid_kind(h->header), GridKind::ElevationGrid) << c.name;
        EXPECT_EQ(h->header.fields.size(), 2U) << c.name;
        std::string rest;
        // Reads on from the position the header reader left, until a read of 0 bytes marks the
        // end. The 36 bytes of body do not divide by 5, so the last piece is a partial one.
        for (;;) {
            std::array<char, 5> chunk{};
            auto n = h->input.read(chunk);
            ASSERT_TRUE(n) << c.name;
            if (*n == 0) break;
            // Only the first *n bytes are taken, because a short read leaves the rest of the chunk
            // at zero.
            rest.append(chunk.data(), *n);
        }
        // Comparing the whole remainder, not just its start, also catches a byte lost or repeated
        // where buffered data passes over to direct reading.
        EXPECT_EQ(rest, body) << c.name;
    }
    // Opening goes through the confined open: a name outside the directory
    // and a missing name fail there.
    EXPECT_FALSE(read_header(tmp.path(), "../e.hd"));
    EXPECT_FALSE(read_header(tmp.path(), "missing.hd"));
}

// Tests the step from a checked header to empty columns. The using declaration makes PropertyType
// the geometry's enum, so an integer column is called Integer here, not Int64 as in the tests
// above.
TEST(IsatisHeader, SetupGridEdgeCases) {
    using tev_geometry::PropertyType;
    using Columns = std::vector<std::pair<std::string, PropertyType>>;
    // Sets the name and the requested type and leaves the other members of CrossParseProperty at
    // their defaults.
    const auto request = [](std::string name, ParserPropertyType t) {
        CrossParseProperty r;
        r.name_in_file = std::move(name);
        r.property_type = t;
        return r;
    };
    // Fields 3, 1, 2 of a voxet: an Exponent number, an alpha field and a
    // field of no type.
    const std::string unordered =
        "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=10, y0=20, z0=30,"
        " dx=2, dy=4, dz=6, nx=3, ny=5, nz=7\n"
        "# field=3, name=\"c\"\n# field=1, name=\"a\", type=alpha\n"
        "# field=2, name=\"b\", type=numeric, f_type=Exponent\n# csv_file=Y\n";
    // Renames a voxet column to the name that is special in an elevation grid. The case below
    // expects it to stay an ordinary column, so the name alone does not decide.
    const std::string voxet_elevation = replace(writer_voxet(), "name=\"porosity\"", "name=\"elevation_data\"");
    // The elevation column second in the file.
    const std::string elevation_second =
        replace(replace(writer_elevation(), "field=1, type=numeric, name=\"elevation_data\"",
                        "field=1, type=numeric, name=\"first\""),
                "name=\"count\"", "name=\"elevation_data\"");
    struct Case {
        std::string name;
        std::string file;
        std::string file_name;
        std::vector<CrossParseProperty> requested;
        Columns columns;
        // Zero-based place of the elevation field within a record. Place 0 is a real answer, as
        // for writer_elevation, so a grid without such a field needs an empty optional and not a
        // 0.
        std::optional<std::size_t> elevation;
        std::string error;  // empty: the set-up succeeds
    };
    // A request changes the type of the column it names and no other, and a name not in the file
    // is ignored even with Bool, which an existing Exponent field refuses. The refusal calls the
    // native type Float32, although the same field becomes Float64 when nothing is requested. Both
    // spellings are part of the expected behaviour.
    const std::vector<Case> cases = {
        {"fields in id order, native types", unordered, "g.hd", {},
         {{"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Float64}}, {}, ""},
        {"alpha requested stays String", unordered, "g.hd", {request("a", ParserPropertyType::String)},
         {{"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Float64}}, {}, ""},
        {"Exponent requested as Float32", unordered, "g.hd", {request("b", ParserPropertyType::Float32)},
         {{"a", PropertyType::String}, {"b", PropertyType::Float32}, {"c", PropertyType::Float64}}, {}, ""},
        {"Exponent requested as Float64", unordered, "g.hd", {request("b", ParserPropertyType::Float64)},
         {{"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Float64}}, {}, ""},
        {"Exponent requested as Int64", unordered, "g.hd", {request("b", ParserPropertyType::Int64)},
         {{"a", PropertyType::String}, {"b", PropertyType::Integer}, {"c", PropertyType::Float64}}, {}, ""},
        {"untyped field requested as Int64", unordered, "g.hd", {request("c", ParserPropertyType::Int64)},
         {{"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Integer}}, {}, ""},
        {"alpha requested as a number", unordered, "g.hd", {request("a", ParserPropertyType::Float64)}, {}, {},
         "Incompatible properties: Trying to parse a native String property as Float64. This is not permitted."},
        {"Exponent requested as Bool", unordered, "g.hd", {request("b", ParserPropertyType::Bool)}, {}, {},
         "Incompatible properties: Trying to parse a native Float32 property as Bool. This is not permitted."},
        {"request of a name the file lacks", unordered, "g.hd", {request("zz", ParserPropertyType::Bool)},
         {{"a", PropertyType::String}, {"b", PropertyType::Float64}, {"c", PropertyType::Float64}}, {}, ""},
        {"elevation field is no column", writer_elevation(), "file.hd", {}, {{"count", PropertyType::Integer}}, 0, ""},
        {"elevation field second", elevation_second, "file.hd", {}, {{"first", PropertyType::Float64}}, 1, ""},
        {"elevation_data in a voxet is a column", voxet_elevation, "file.hd", {},
         {{"elevation_data", PropertyType::Float64}, {"facies", PropertyType::String}}, {}, ""},
    };
    for (const auto& c : cases) {
        auto h = check_header(c.file);
        ASSERT_TRUE(h) << c.name << ": " << h.error().message();
        auto g = setup_grid(*h, c.file_name, c.requested);
        if (!c.error.empty()) {
            ASSERT_FALSE(g) << c.name;
            EXPECT_EQ(g.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(g) << c.name << ": " << g.error().message();
        Columns got;
        // Names and types are collected as pairs in column order, so a wrong order fails just as a
        // wrong type does.
        for (const auto& p : g->common.properties) {
            got.emplace_back(p.name(), p.type());
            // The set-up creates the columns without rows; no record has been read at this point.
            EXPECT_EQ(p.len(), 0U) << c.name;
        }
        EXPECT_EQ(got, c.columns) << c.name;
        EXPECT_EQ(g->elevation_column, c.elevation) << c.name;
        EXPECT_TRUE(g->common.attributes.empty()) << c.name;
        EXPECT_FALSE(g->common.temporal_z_axis) << c.name;
    }
    // The records are read in id order: the header's own list is sorted.
    auto h = check_header(unordered);
    ASSERT_TRUE(h);
    // The returned grid is not kept. What counts is the field list in h after both calls.
    ASSERT_TRUE(setup_grid(*h, "g.hd", {}));
    ASSERT_EQ(h->fields.size(), 3U);
    // The file declares field 3, "c", first, so finding "a" at the front shows that the list no
    // longer follows the order of declaration.
    EXPECT_EQ(*h->fields[0].name, "a");
    EXPECT_EQ(*h->fields[2].name, "c");
}

// Checks origin, bounds and axis vectors against values worked out by hand, without angles and
// with quarter turns about each axis.
TEST(IsatisHeader, SetupGridPlacesTheGrid) {
    using tev_geometryhelper::types::Vec3;
    using tev_geometry::Point;
    // Steps 2, 4, 6 and counts 3, 5, 7 all differ, so swapped axes cannot give the right result by
    // chance.
    const std::string voxet =
        "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=10, y0=20, z0=30,"
        " dx=2, dy=4, dz=6, nx=3, ny=5, nz=7\n# field=1, name=\"a\"\n";
    const std::string elevation = "# structure=grid, x_unit=m, y_unit=m, sorting=+X +Y, x0=10, y0=20,"
                                  " dx=2, dy=4, nx=3, ny=5\n# field=1, name=\"a\"\n";
    struct Case {
        std::string name;
        std::string file;
        std::string file_name;
        std::string feature;
        Point origin;
        tev_geometry::IndexPoint upper;
        Vec3 u, v, w;
    };
    // Worked example for theta 90: the steps become u = (0, 2, 0), v = (-4, 0, 0) and w = (0, 0,
    // 6). Half their sum is (-2, 1, 3), and (10, 20, 30) less that is the origin (12, 19, 27).
    // Subtracting half of the unturned steps would give (9, 18, 27) instead.
    const std::vector<Case> cases = {
        // The origin is the first cell's corner, not its centre: x0, y0, z0
        // less half of each turned step.
        {"voxet, no angles", voxet, "file.hd", "file", {9, 18, 27}, {3, 5, 7}, {2, 0, 0}, {0, 4, 0}, {0, 0, 6}},
        // No z: origin z 0, one layer, a unit w axis.
        {"elevation grid", elevation, "grid.v1.hd", "grid.v1", {9, 18, 0}, {3, 5, 1}, {2, 0, 0}, {0, 4, 0},
         {0, 0, 1}},
        // A quarter turn about Z is exact: the cosine is snapped to 0.
        {"theta 90", replace(voxet, "nz=7", "nz=7, theta=90"), "noext", "noext", {12, 19, 27}, {3, 5, 7},
         {0, 2, 0}, {-4, 0, 0}, {0, 0, 6}},
        {"phi 90", replace(voxet, "nz=7", "nz=7, phi=90"), "a.hd", "a", {7, 18, 31}, {3, 5, 7}, {0, 0, -2},
         {0, 4, 0}, {6, 0, 0}},
        {"psi 90", replace(voxet, "nz=7", "nz=7, psi=90"), "a.hd", "a", {9, 23, 28}, {3, 5, 7}, {2, 0, 0},
         {0, 0, 4}, {0, -6, 0}},
        // The turns compose: Z after Y after X.
        {"theta 90 after psi 90", replace(voxet, "nz=7", "nz=7, theta=90, psi=90"), "a.hd", "a", {7, 19, 28},
         {3, 5, 7}, {0, 2, 0}, {0, 0, 4}, {6, 0, 0}},
    };
    for (const auto& c : cases) {
        auto h = check_header(c.file);
        ASSERT_TRUE(h) << c.name << ": " << h.error().message();
        auto g = setup_grid(*h, c.file_name, {});
        ASSERT_TRUE(g) << c.name << ": " << g.error().message();
        // "noext" has no extension to drop and becomes the feature name as it is.
        EXPECT_EQ(g->common.name, c.feature) << c.name;
        EXPECT_EQ(g->common.origin, c.origin) << c.name;
        EXPECT_EQ(g->bounds.lower, (tev_geometry::IndexPoint{0, 0, 0})) << c.name;
        // With the lower bound at 0 the upper bound equals the cell counts, so it lies one past
        // the last cell index on each axis.
        EXPECT_EQ(g->bounds.upper, c.upper) << c.name;
        // Exact: snapped sines and cosines leave no rounding residue.
        EXPECT_EQ(g->orientation.u_direction, c.u) << c.name;
        EXPECT_EQ(g->orientation.v_direction, c.v) << c.name;
        EXPECT_EQ(g->orientation.w_direction, c.w) << c.name;
    }
    // A turn that is no quarter keeps its rounding: 30 degrees about Z.
    auto h = check_header(replace(voxet, "nz=7", "nz=7, theta=30"));
    ASSERT_TRUE(h);
    auto g = setup_grid(*h, "a.hd", {});
    ASSERT_TRUE(g);
    // The u step of length 2 turns to (2 * cos 30, 2 * sin 30), about (1.732, 1), and the v step
    // of length 4 gets -4 * sin 30 = -2 as its first component. EXPECT_DOUBLE_EQ allows a few
    // units in the last place, which the rounded sine and cosine need.
    EXPECT_DOUBLE_EQ(g->orientation.u_direction.u, 2 * std::sqrt(3.0) / 2);
    EXPECT_DOUBLE_EQ(g->orientation.u_direction.v, 1.0);
    EXPECT_DOUBLE_EQ(g->orientation.v_direction.u, -2.0);
}

} // namespace
} // namespace tev_parsers::isatis
