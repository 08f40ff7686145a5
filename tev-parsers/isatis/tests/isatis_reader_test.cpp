// The Isatis data reader into memory: records, values, quoting and the
// fixed error texts, on small files written by hand and by Python's csv
// module.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev_parsers/isatis/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::isatis {
namespace {

using tev_testing::run;

// Builds one complete field block. Every line but the description ends in ; to announce a
// continuation, and the bare # closes the block, so blocks can be joined in any order of ids.
std::string field(int id, const std::string& type, const std::string& name, const std::string& f_type,
                  const std::string& ffff = "NODATA") {
    std::string s = "# field=" + std::to_string(id) + ", type=" + type + ", name=\"" + name + "\", bitlength=32;\n";
    s += "#           ffff=\"" + ffff + "\", unit=\"\";\n";
    // Alpha fields pass an empty f_type and get no format line at all, as in the writer's own
    // text.
    if (!f_type.empty()) s += "#           f_type=" + f_type + ", f_length=19, f_digits=0;\n";
    s += "#           description=\"\"\n#\n";
    return s;
}

// The counts and file_infos go in word for word, so a case can pass a bad count such as nx=0 or
// its own separator and nskip.
std::string grid_head(bool voxet, const std::string& counts, const std::string& file_infos) {
    std::string s = voxet ? "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                            "#                  sorting=+X +Y +Z ;\n"
                            "#                  x0=0.5 , y0=0.5 , z0=0.5 ;\n"
                            "#                  dx=1 , dy=1 , dz=1 ;\n"
                          : "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"
                            "#                  sorting=+X +Y ;\n"
                            "#                  x0=0.5 , y0=0.5 ;\n"
                            "#                  dx=1 , dy=1 ;\n";
    // The line with the angles has no closing ; and so ends the grid block. The csv line in
    // file_infos then starts a block of its own.
    s += "#                  " + counts + " ;\n#                  theta=0 , phi=0 , psi=0\n#\n";
    s += file_infos;
    return s;
}

// With nskip=1 the first line after the header is dropped unread, which is why some cases put a
// mere "x" there.
const std::string kCsv = "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n";

// One column of the part as printable text per row ("-" for missing).
std::vector<std::string> texts(const tev_geometry::Property& p) {
    // Text lets columns of different types be compared in one table. Strings are put in single
    // quotes, so an empty string shows as '' and stays distinct from a missing value, shown as -.
    std::vector<std::string> out;
    std::visit(
        [&](const auto& c) {
            for (std::size_t i = 0; i < c.get().len(); ++i) {
                const auto row = c.get().get(i);
                using R = std::decay_t<decltype(row)>;
                // Pointer rows are caught first, since a pointer to a number would otherwise pass
                // the arithmetic test below. A "?" matches no expected value, so an unexpected
                // column type fails the comparison.
                if constexpr (std::is_pointer_v<R>) {
                    out.push_back("?");
                } else if constexpr (std::is_same_v<R, std::optional<std::string_view>>) {
                    out.push_back(row ? "'" + std::string(*row) + "'" : "-");
                } else if constexpr (std::is_arithmetic_v<std::decay_t<decltype(*row)>>) {
                    out.push_back(row ? fmt::format("{}", *row) : "-");
                } else {
                    out.push_back("?");
                }
            }
        },
        p.raw.data);
    return out;
}

// Serves both as the result of read() and as the expectation in the tables. An empty error means
// success, and after an error the lists stay empty.
struct Read {
    std::string error;
    std::vector<std::string> names;
    std::vector<tev_geometry::PropertyType> types;
    std::vector<std::vector<std::string>> columns;
    std::vector<std::string> elevation;
};

// Writes the text to the same file name each time, parses it and flattens the result, so one
// temporary directory serves a whole table of cases.
Read read(tev_testing::TempDir& tmp, const std::string& text, std::vector<CrossParseProperty> requested = {}) {
    tmp.write_file("in.hd", text);
    auto r = run(parse_file(tmp.path(), std::move(requested), "in.hd"));
    Read out;
    if (!r) {
        out.error = r.error().message();
        return out;
    }
    EXPECT_EQ(r->parts.size(), 1U);
    const auto& part = r->parts.front();
    // Both kinds are held in the same grid type, which lets one pointer cover them. The elevation
    // is read separately below because it is not among the properties.
    const auto* grid = part.kind() == tev_geometry::GeometryKind::Voxet
                           ? part.get_if<tev_geometry::GeometryKind::Voxet>()
                           : part.get_if<tev_geometry::GeometryKind::ElevationGrid>();
    for (const auto& p : grid->metadata.properties) {
        out.names.push_back(p.raw.name);
        out.types.push_back(p.raw.type());
        out.columns.push_back(texts(p));
    }
    if (grid->elevation) {
        // Missing elevations become - as in texts(), so both lists are read the same way.
        for (std::size_t i = 0; i < grid->elevation->size(); ++i) {
            const auto e = grid->elevation->get(i);
            out.elevation.push_back(e ? fmt::format("{}", *e) : "-");
        }
    }
    return out;
}

using PT = tev_geometry::PropertyType;

TEST(IsatisReader, RecordsValuesAndErrors) {
    tev_testing::TempDir tmp{"ferrox-isatis-reader"};
    // Two columns, a Decimal number and an alpha text, with two cells, shared by the cases that
    // concern layout and record counts.
    const std::string ab = field(1, "numeric", "a", "Decimal") + field(2, "alpha", "b", "");
    const std::string two = grid_head(true, "nx=2 , ny=1 , nz=1", kCsv) + ab;
    struct Case {
        std::string name;
        std::string text;
        Read expected;
    };
    // In the integer case 9007199254740993 is 2^53 + 1, which a double would turn into ...992, so
    // the text must be read as an integer directly. 12.9 and -7.9 are cut towards zero, 1e300
    // stops at the largest 64-bit value, nan gives 0, and abc is missing. The elevation is
    // compared with ffff as text: "-9999" is missing but "-9999.0" is a value. In the error texts
    // the field index counts from 0, so field 5 is reported as 4, while records count from 1 after
    // the skipped line.
    const std::vector<Case> cases = {
        {"writer layout", two + "a,b\n1.5,x\n-2,NODATA",
         {"", {"a", "b"}, {PT::Float64, PT::String}, {{"1.5", "-2"}, {"'x'", "-"}}, {}}},
        {"nskip 0 keeps the first data byte",
         grid_head(true, "nx=2 , ny=1 , nz=1", "# csv_file=Y, csv_separator=\",\"\n# nskip=0\n") + ab +
             "12.5,x\n3,y",
         {"", {"a", "b"}, {PT::Float64, PT::String}, {{"12.5", "3"}, {"'x'", "'y'"}}, {}}},
        {"quoted values, doubled quotes, separators and line ends inside, CRLF",
         two + "a,b\r\n\"12.5\",\"p,q\"\r\n\"7\",\"say \"\"hi\"\"\r\nnext\"",
         {"", {"a", "b"}, {PT::Float64, PT::String}, {{"12.5", "7"}, {"'p,q'", "'say \"hi\"\r\nnext'"}}, {}}},
        {"comment and empty lines between records are no records", two + "a,b\n1,x\n\n# note\n\r\n2,y\n",
         {"", {"a", "b"}, {PT::Float64, PT::String}, {{"1", "2"}, {"'x'", "'y'"}}, {}}},
        {"fields declared 3, 1, 2 read their own places, columns in id order",
         grid_head(true, "nx=1 , ny=1 , nz=1", kCsv) + field(3, "alpha", "third", "") +
             field(1, "alpha", "first", "") + field(2, "alpha", "second", "") + "x\nv1,v2,v3",
         {"", {"first", "second", "third"}, {PT::String, PT::String, PT::String}, {{"'v1'"}, {"'v2'"}, {"'v3'"}}, {}}},
        {"integer text exact beyond 2^53, other numbers cut or saturated",
         grid_head(true, "nx=7 , ny=1 , nz=1", kCsv) + field(1, "numeric", "n", "Integer") +
             "n\n9007199254740993\n12.9\n-7.9\n1e300\nnan\nabc\n+5",
         {"",
          {"n"},
          {PT::Integer},
          {{"9007199254740993", "12", "-7", "9223372036854775807", "0", "-", "5"}},
          {}}},
        {"numbers: a blank or a comma is no number",
         grid_head(true, "nx=3 , ny=1 , nz=1", "# csv_file=Y, csv_separator=\";\"\n# nskip=1\n") +
             field(1, "numeric", "v", "Exponent") + "v\n 1.5\n1,5\n1e-7",
         {"", {"v"}, {PT::Float64}, {{"-", "-", "1e-07"}}, {}}},
        {"elevation equal to ffff is missing, other text that is no number too",
         grid_head(false, "nx=2 , ny=2", kCsv) + field(1, "numeric", "elevation_data", "Exponent", "-9999") +
             field(2, "numeric", "c", "Integer") + "e,c\n-9999,1\n-9999.0,2\nN/A,3\n4.25,-9999",
         {"", {"c"}, {PT::Integer}, {{"1", "2", "3", "-9999"}}, {"-", "-9999", "-", "4.25"}}},
        {"decimal comma refused before reading",
         grid_head(true, "nx=2 , ny=1 , nz=1", "# csv_file=Y, csv_separator=\";\", csv_decimal_symbol=\",\"\n") +
             ab + "1,5;x\n2;y",
         {"Only the decimal point is supported as csv_decimal_symbol", {}, {}, {}, {}}},
        {"nx = 0", grid_head(true, "nx=0 , ny=1 , nz=1", kCsv) + ab + "a,b\n1,x",
         {"Got an inconsistent grid definition. The file is likely corrupted", {}, {}, {}, {}}},
        {"one record too few", two + "a,b\n1,x",
         {"Found incorrect amount of data. 1 elements found but 2 elements expected.", {}, {}, {}, {}}},
        {"one record too many", two + "a,b\n1,x\n2,y\n3,z",
         {"Found incorrect amount of data. 3 elements found but 2 elements expected.", {}, {}, {}, {}}},
        {"a field beyond the record",
         grid_head(true, "nx=1 , ny=1 , nz=1", kCsv) + field(5, "alpha", "far", "") + "x\n1,2,3,4",
         {"Invalid field accessed. Tried to get 4 but only 4 fields exist", {}, {}, {}, {}}},
        {"a record with another field count", two + "a,b\n1,x\n2,y,z",
         {"CSV error: record 2 has 3 fields, but the first record has 2", {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this round, so the comparisons below need no
        // message of their own.
        SCOPED_TRACE(c.name);
        const auto got = read(tmp, c.text);
        // EXPECT lets the other comparisons and cases run on after a mismatch.
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(got.names, c.expected.names);
        EXPECT_EQ(got.types, c.expected.types);
        EXPECT_EQ(got.columns, c.expected.columns);
        EXPECT_EQ(got.elevation, c.expected.elevation);
    }
}

TEST(IsatisReader, RequestedColumnTypes) {
    tev_testing::TempDir tmp{"ferrox-isatis-reader"};
    const std::string text = grid_head(true, "nx=1 , ny=1 , nz=1", kCsv) + field(1, "numeric", "a", "Decimal") +
                             field(2, "alpha", "s", "") + "a,s\n0.1,x";
    // Builds a request from the column's name in the file and the wanted type.
    auto as = [](const std::string& name, ParserPropertyType t) {
        CrossParseProperty p;
        p.name_in_file = name;
        p.property_type = t;
        return p;
    };
    // A requested Float32 reads the number once, as a 32-bit float.
    auto f32 = read(tmp, text, {as("a", ParserPropertyType::Float32)});
    // An error would leave columns empty, so the test must stop here before columns[0] is used.
    ASSERT_EQ(f32.error, "");
    EXPECT_EQ(f32.types, (std::vector<PT>{PT::Float32, PT::String}));
    // fmt prints the shortest text that gives the same float back, here 0.1. The same float
    // widened to a double would print as 0.10000000149011612.
    EXPECT_EQ(f32.columns[0], (std::vector<std::string>{fmt::format("{}", 0.1F)}));
    EXPECT_EQ(read(tmp, text, {as("a", ParserPropertyType::Bool)}).error,
              "Incompatible properties: Trying to parse a native Float32 property as Bool. This is not permitted.");
    // Compares just the first 44 characters of the message. If the parse succeeded, the error
    // would be empty and the comparison would still fail.
    EXPECT_EQ(read(tmp, text, {as("s", ParserPropertyType::Timestamp)}).error.substr(0, 44),
              "Timestamp data is not supported by the ISATI");
}

TEST(IsatisReader, ReadsWhatPythonsCsvWriterWrites) {
    // Python's csv module writes the data section (its default dialect:
    // minimal quoting, doubled quotes, CRLF); every value comes back whole.
    tev_testing::TempDir tmp{"ferrox-isatis-reader"};
    // The script below repeats this list in Python syntax, and nx=8 further down matches its
    // length, so all three must change together. The # value stands in the second column, so its
    // line starts with the id and is no comment line.
    const std::vector<std::string> values = {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\rlf", "", " blank ",
                                             "#not a comment"};
    const auto script = tmp.path() / "w.py";
    tmp.write_file("w.py",
                   "import csv, sys\n"
                   "vals = ['plain', 'a,b', 'say \"hi\"', 'two\\nlines', 'cr\\rlf', '', ' blank ', '#not a comment']\n"
                   "w = csv.writer(sys.stdout)\n"
                   "w.writerow(['id', 'text'])\n"
                   "for i, v in enumerate(vals):\n"
                   "    w.writerow([i, v])\n");
    const std::string cmd = "/usr/bin/python3 " + script.string();
    // popen runs the command through the shell and gives its standard output as a stream, so the
    // data never passes through a file.
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string data;
    char buf[4096];
    // Appends by the byte count that fread returns, and stops at 0, which means end of output or a
    // read error.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) data.append(buf, n);
    // pclose waits for the script and returns its exit status, so a Python that is missing or
    // raises an exception fails here and not later as odd data.
    ASSERT_EQ(::pclose(pipe), 0);
    // Confirms that the rows really end in CRLF. None of the values contains that pair, so it can
    // come only from the row ends.
    ASSERT_NE(data.find("\r\n"), std::string::npos);
    // The script's first row, id,text, takes the place of the column-name line and is dropped by
    // nskip=1. Eight cells then match the eight value rows, although quoted line breaks spread
    // some of them over several lines.
    const std::string text = grid_head(true, "nx=8 , ny=1 , nz=1", kCsv) + field(1, "numeric", "id", "Integer") +
                             field(2, "alpha", "text", "") + data;
    const auto got = read(tmp, text);
    ASSERT_EQ(got.error, "");
    std::vector<std::string> expected;
    // Adds the same quotes as texts(). The empty value is therefore expected as '' and must not
    // come back as missing.
    for (const auto& v : values) expected.push_back("'" + v + "'");
    EXPECT_EQ(got.columns[1], expected);
    // The ids in order show that no row was split, joined or lost at the line breaks inside
    // quotes.
    EXPECT_EQ(got.columns[0], (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

} // namespace
} // namespace tev_parsers::isatis
