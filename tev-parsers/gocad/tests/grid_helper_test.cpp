// Grid property headers, the property selection, property files written by
// numpy in every layout we read, region flags and region colours.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "tev_helper/floats.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/gocad/grid_helper.hpp"
#include "tev_parsers/gocad/region_colors.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace tev_parsers::gocad::grid_helper;
// header_info.hpp has a PropAlignment of its own.
using GridPropAlignment = tev_parsers::gocad::grid_helper::PropAlignment;
using tev_geometry::PropertyType;
using tev_testing::run;
using tev_testing::geometry::column_values;

// Header lines as a GOCAD file writes them, split at blanks.
GridPropertyHeaders headers_of(std::string_view text) {
    // A refused line throws, which ends the calling test with the reader's message. Tests that
    // expect a refusal go through `apply` instead, which hands the result back.
    GridPropertyHeaders headers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a newline. `end` is then the text's size, and `pos` becomes one
        // more than that, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            // `j` equals `i` just when the line ran out after blanks, so trailing blanks or an
            // empty line add no empty word.
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        // A line without words has no keyword to pass on, and `words[0]` would read past the end
        // of an empty vector.
        if (words.empty()) continue;
        auto r = apply_property_header_line(words[0], std::span(words).subspan(1), headers);
        if (!r) throw std::runtime_error(r.error().message());
    }
    return headers;
}

// Takes a vector so that a case table can list its values in braces, and returns the result
// unopened so that the caller can check the message.
tev_helper::Result<void> apply(std::string_view keyword, std::vector<std::string_view> values,
                               GridPropertyHeaders& headers) {
    return apply_property_header_line(keyword, values, headers);
}

// Keeps a copy of each event it is given, with the target turned into a string of its own, so the
// events can be read after the logging call has returned. The level starts at Info because the
// region test counts Info events. The mutex covers writing; the tests read `events` without it,
// after the logged calls are done.
struct EventLog : tev_helper::log::Sink {
    mutable std::mutex mutex;
    std::vector<tev_helper::log::OwnedEvent> events;
    bool enabled(tev_helper::log::Level, std::string_view) const override { return true; }
    tev_helper::log::Level min_level() const override { return tev_helper::log::Level::Info; }
    void write(const tev_helper::log::Event& e) override {
        std::lock_guard lock(mutex);
        events.push_back(tev_helper::log::OwnedEvent{e.level, std::string(e.target), e.message, e.fields, {}});
    }
};

// Installs an EventLog for the length of a scope and puts the former sink back at its end. The
// order of the members matters: `previous` is initialised by a call that passes `log`, so `log`
// has to be declared, and thus built, first.
struct LogCapture {
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<tev_helper::log::Sink> previous = tev_helper::log::set_sink(log);
    ~LogCapture() { tev_helper::log::set_sink(previous); }
};

// Reads the plans of `header_text` into memory columns.
struct GridRead {
    // Holds the error of grid_columns, with columns and plans left empty, or else the outcome of
    // reading the files. Tests should look at it before they index `columns`.
    tev_helper::Result<void> result;
    tev_geometry::PropertyList columns;
    std::vector<PropertyPlan> plans;
};
// Runs the whole chain: header text to property headers, selection for the grid kind and
// alignment, columns with their read plans, then the files themselves. `points` and `cells` are
// the counts the grid needs; the alignment of a property decides which of the two applies to it.
// `declarations` may ask for other column types than the files have.
GridRead read_grid(const tev_testing::TempDir& dir, std::string_view header_text, std::uint64_t points,
                   std::uint64_t cells = 0, std::vector<tev_parsers::CrossParseProperty> declarations = {},
                   GridKind kind = GridKind::Voxet, GridPropAlignment alignment = GridPropAlignment::Points) {
    auto selected = next_valid_property(headers_of(header_text), kind, alignment);
    auto cols = grid_columns(std::move(selected), declarations);
    if (!cols) return GridRead{std::unexpected(cols.error()), {}, {}};
    GridRead out{{}, std::move(cols->columns), std::move(cols->plans)};
    // The target holds a pointer into `out`, so the columns have to be moved there before this
    // line. `run` finishes the reading before the function returns, so the pointer is not used
    // after that.
    MemoryColumns target{&out.columns};
    out.result = run(read_property_files(out.plans, dir.path(), points, cells, target));
    return out;
}

// ---- Header lines ----

TEST(GocadGridHeaders, KeywordLinesWriteIntoTheLastProperty) {
    auto h = headers_of(
        "PROP_FILE 1 before.bin\n"
        "PROPERTY 1 \"a\"\n"
        "PROPERTY 2 b\n"
        "PROP_ESIZE 1 4\n"
        "PROP_NO_DATA_VALUE 2 -99999abc\n"
        "PROP_UNIT 2 m\n"
        "PROPERTY_CLASS 2 b\n"
        "PROP_ALIGNMENT CELLS\n"
        "PROP_OFFSET 2 128\n"
        "PROP_ETYPE 2 IEEE\n"
        "PROP_ETYPE 2 ieee\n"
        "INTERPOLATION_METHOD Block\n");
    // Two PROPERTY lines give two properties. The PROP_FILE line in front of them had no property
    // to write to and is dropped without an error, which is why `h[0].file` is empty below.
    ASSERT_EQ(h.size(), 2U);
    // The quotes stay part of the name.
    EXPECT_EQ(h[0].name, "\"a\"");
    EXPECT_FALSE(h[0].file);
    EXPECT_FALSE(h[0].esize);
    // The line said "PROP_ESIZE 1 4", yet the value lands in the second property: the index in the
    // line is not used, the last PROPERTY line decides.
    EXPECT_EQ(h[1].esize, 4);
    // The leading number of "-99999abc" counts and the rest is ignored. A value with no leading
    // number, such as "x", is refused in the next test.
    EXPECT_EQ(h[1].no_data, -99999.0);
    EXPECT_FALSE(h[1].alignment);  // the one-value line is the grid's
    EXPECT_EQ(h[1].offset, 128U);
    // A repeated keyword overwrites the earlier value, and the text keeps the case it was written
    // in.
    EXPECT_EQ(h[1].etype, "ieee");
    EXPECT_EQ(h[1].interpolation_method, "Block");
}

TEST(GocadGridHeaders, RefusedLinesWithTheirMessages) {
    struct Case {
        std::string_view keyword;
        std::vector<std::string_view> values;
        std::string_view message;
    };
    // "nan" is refused although it reads as a floating-point number. The alignment word is
    // case-sensitive: "cells" fails here, while the selection test uses "CELLS". The bytes ff fe
    // cannot occur in valid UTF-8.
    const std::vector<Case> cases = {
        {"PROP_NO_DATA_VALUE", {"1", "nan"}, "Failed to parse nodata value"},
        {"PROP_NO_DATA_VALUE", {"1", "x"}, "Failed to parse nodata value"},
        {"PROP_ALIGNMENT", {"1", "cells"}, "Unexpected value for PROP_ALIGNMENT: cells"},
        {"PROPERTY", {"1", "\xff\xfe"}, "Could not convert property name to utf8"},
        {"ASCII_DATA_FILE", {"values.txt"}, "ASCII_DATA_FILE voxets are not supported"},
    };
    for (const auto& c : cases) {
        // One property is present beforehand, because a property line with nothing to write to
        // would be passed over, as the test above shows for PROP_FILE.
        GridPropertyHeaders h(1);
        h[0].name = "p";
        auto r = apply(c.keyword, c.values, h);
        ASSERT_FALSE(r) << c.keyword;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(require_property_headers({}).error().message(), "No Property-Headers found");
    // Unreadable numbers leave their field absent.
    auto h = headers_of("PROPERTY 1 p\nPROP_ESIZE 1 four\nPROP_SIGNED 1 +-1\nPROP_OFFSET 1 -4\n");
    // The three lines were accepted, since headers_of would have thrown otherwise. "four" has no
    // digits, "+-1" has two signs and "-4" is negative where an offset is unsigned.
    EXPECT_FALSE(h[0].esize);
    EXPECT_FALSE(h[0].is_signed);
    EXPECT_FALSE(h[0].offset);
}

// ---- The selection ----

TEST(GocadGridSelection, LayoutsByStorageSizeTypeAndSign) {
    // An empty `layout` means that the combination cannot be read; the selection then skips such a
    // property.
    struct Case {
        std::string_view lines;
        std::optional<ValueLayout> layout;
    };
    using K = ValueKind;
    // Short and Long give integers even next to IEEE, as the 4-byte Short shows. Otherwise IEEE,
    // in any case and from PROP_ETYPE or PROP_TYPE, gives a float of 4 or 8 bytes, so 2 bytes with
    // IEEE have no layout. One byte without IEEE is an unsigned Byte whatever PROP_SIGNED says. An
    // integer without PROP_SIGNED is unsigned, and without a type or an element size there is no
    // layout.
    const std::vector<Case> cases = {
        {"PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1", ValueLayout{K::Integer, 2, true}},
        {"PROP_STORAGE_TYPE 1 short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 0", ValueLayout{K::Integer, 2, false}},
        {"PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2", ValueLayout{K::Integer, 2, false}},
        {"PROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 8\nPROP_SIGNED 1 1", ValueLayout{K::Integer, 8, true}},
        {"PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE", ValueLayout{K::Integer, 4, false}},
        {"PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 3", std::nullopt},
        {"PROP_STORAGE_TYPE 1 Float\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE", ValueLayout{K::Float, 4, true}},
        {"PROP_STORAGE_TYPE 1 Octet\nPROP_ESIZE 1 4\nPROP_ETYPE 1 Ieee", ValueLayout{K::Float, 4, true}},
        {"PROP_ESIZE 1 8\nPROP_TYPE 1 IEEE", ValueLayout{K::Float, 8, true}},
        {"PROP_ESIZE 1 2\nPROP_ETYPE 1 IEEE", std::nullopt},
        {"PROP_STORAGE_TYPE 1 Octet\nPROP_ESIZE 1 1", ValueLayout{K::Byte, 1, false}},
        {"PROP_ESIZE 1 1\nPROP_SIGNED 1 1", ValueLayout{K::Byte, 1, false}},
        {"PROP_ESIZE 1 4", std::nullopt},
        {"PROP_ETYPE 1 IEEE", std::nullopt},
    };
    for (const auto& c : cases) {
        auto h = headers_of("PROPERTY 1 p\n" + std::string(c.lines));
        EXPECT_EQ(value_layout(h[0]), c.layout) << c.lines;
    }
}

TEST(GocadGridSelection, SkipsWithAWarningNamingTheProperty) {
    LogCapture capture;
    // Each property tries one rule: Z and W are heights, "z" differs from Z by case alone, "odd"
    // has a size without a layout, "nofile" lacks its file, and "facies" and "aligned" carry
    // alignments of their own.
    const std::string_view text =
        "PROPERTY 1 Z\nPROP_FILE 1 z.bin\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
        "PROPERTY 2 porosity\nPROP_FILE 2 p.bin\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\n"
        "PROPERTY 3 odd\nPROP_FILE 3 o.bin\nPROP_ESIZE 3 3\n"
        "PROPERTY 4 facies\nPROP_FILE 4 f.bin\nPROP_ESIZE 4 1\nPROP_ALIGNMENT 4 CELLS\n"
        "PROPERTY 5 nofile\nPROP_ESIZE 5 1\n"
        "PROPERTY 6 W\nPROP_FILE 6 w.bin\nPROP_ESIZE 6 4\nPROP_ETYPE 6 IEEE\n"
        "PROPERTY 7 z\nPROP_FILE 7 zz.bin\nPROP_ESIZE 7 4\nPROP_ETYPE 7 IEEE\n"
        "PROPERTY 8 aligned\nPROP_FILE 8 a.bin\nPROP_ESIZE 8 8\nPROP_ETYPE 8 IEEE\nPROP_ALIGNMENT 8 POINTS\n";
    auto headers = headers_of(text);

    auto names = [](const std::vector<SelectedProperty>& s) {
        std::vector<std::string> out;
        for (const auto& p : s) out.push_back(p.name);
        return out;
    };
    // A regular grid's samples are its cells: a cell property is kept, on
    // its cells.
    auto gsurf = next_valid_property(headers, GridKind::GSurf, GridPropAlignment::Points);
    // Z and W drop out for a GSurf, but "z" stays, so height names are matched by case.
    EXPECT_EQ(names(gsurf), (std::vector<std::string>{"porosity", "facies", "z", "aligned"}));
    EXPECT_EQ(gsurf[3].native, tev_parsers::ParserPropertyType::Float64);
    // The index counts in the full header list, skipped properties included: porosity is first in
    // the selection but second in the headers, after Z.
    EXPECT_EQ(gsurf[0].header_index, 1U);
    EXPECT_EQ(gsurf[1].alignment, GridPropAlignment::Cells);
    EXPECT_EQ(gsurf[2].alignment, GridPropAlignment::Points);

    // Gathered before the other selections run, because they go through the same headers while the
    // capture is still in place and could add to the log.
    std::vector<std::string> warned;
    for (const auto& e : capture.log->events) {
        if (e.level != tev_helper::log::Level::Warn) continue;
        ASSERT_NE(e.field("desktop"), nullptr);
        EXPECT_EQ(*e.field("desktop"), "true");
        warned.push_back(e.message);
    }
    // The count is asserted first, since the lines below index both entries.
    ASSERT_EQ(warned.size(), 2U);  // odd, nofile; the heights silently
    EXPECT_NE(warned[0].find("odd"), std::string::npos);
    EXPECT_NE(warned[1].find("nofile"), std::string::npos);

    auto voxet = next_valid_property(headers, GridKind::Voxet, GridPropAlignment::Points);
    // Z and W are ordinary properties for a Voxet, unlike for a GSurf. "odd" and "nofile" are
    // still missing, as no grid kind can read them.
    EXPECT_EQ(names(voxet), (std::vector<std::string>{"Z", "porosity", "facies", "W", "z", "aligned"}));
    EXPECT_EQ(voxet[2].alignment, GridPropAlignment::Cells);
    // An SGrid has one alignment: its cell property is skipped on points.
    auto points = next_valid_property(headers, GridKind::SGrid, GridPropAlignment::Points);
    EXPECT_EQ(names(points), (std::vector<std::string>{"Z", "porosity", "W", "z", "aligned"}));
    auto cells = next_valid_property(headers, GridKind::SGrid, GridPropAlignment::Cells);
    // The mirror image of the selection on points: "facies" is now kept and "aligned", which
    // states POINTS, is the one left out.
    EXPECT_EQ(names(cells), (std::vector<std::string>{"Z", "porosity", "facies", "W", "z"}));
    EXPECT_EQ(cells[2].alignment, GridPropAlignment::Cells);
    EXPECT_EQ(cells[0].alignment, GridPropAlignment::Cells);  // no own line: takes the grid's
}

TEST(GocadGridSelection, ColumnsFollowDeclarationsAndNoData) {
    auto headers = headers_of(
        "PROPERTY 1 i\nPROP_FILE 1 i.bin\nPROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_NO_DATA_VALUE 1 1.9\n"
        "PROPERTY 2 f\nPROP_FILE 2 f.bin\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\n"
        "PROPERTY 3 g\nPROP_FILE 3 g.bin\nPROP_ESIZE 3 4\nPROP_ETYPE 3 IEEE\nPROP_NO_DATA_VALUE 3 -1e30\n"
        "PROPERTY 4 j\nPROP_FILE 4 j.bin\nPROP_STORAGE_TYPE 4 Short\nPROP_ESIZE 4 2\n");
    using tev_parsers::ParserPropertyType;
    // "f" is a float in its file and is asked for as an integer; "g" is a 4-byte float asked for
    // as Float64. "i" and "j" are not declared and take their type from the layout.
    std::vector<tev_parsers::CrossParseProperty> decl = {{"f", "", ParserPropertyType::Int64},
                                                         {"g", "", ParserPropertyType::Float64}};
    auto cols = grid_columns(next_valid_property(headers, GridKind::Voxet, GridPropAlignment::Points), decl);
    ASSERT_TRUE(cols) << cols.error().message();
    ASSERT_EQ(cols->columns.size(), 4U);
    EXPECT_EQ(cols->columns[0].type(), PropertyType::Integer);
    // The header's 1.9 is cut to 1, because the no-data value is held in the kind of the column,
    // here an integer.
    EXPECT_EQ(cols->plans[0].no_data, NoData{std::int64_t{1}});
    EXPECT_EQ(cols->columns[1].type(), PropertyType::Integer);
    // Without a no-data line the value is -9999. It is held as an integer although the file has
    // floats, since the declared column type decides and not the layout.
    EXPECT_EQ(cols->plans[1].no_data, NoData{std::int64_t{-9999}});
    EXPECT_EQ(cols->columns[2].type(), PropertyType::Float64);
    // A no-data value from the header is taken as a double here and replaces the -9999.
    EXPECT_EQ(cols->plans[2].no_data, NoData{-1e30});
    EXPECT_EQ(cols->plans[3].no_data, NoData{std::int64_t{-9999}});

    // An integer property cannot be asked for as text.
    decl = {{"i", "", ParserPropertyType::String}};
    auto bad = grid_columns(next_valid_property(headers, GridKind::Voxet, GridPropAlignment::Points), decl);
    ASSERT_FALSE(bad);
    // The file holds 2-byte Shorts, but the message names Int64, the native type the selection
    // gives them.
    EXPECT_EQ(bad.error().message(),
              "Incompatible properties: Trying to parse a native Int64 property as String. This is not permitted.");
}

// ---- Property files, written by numpy ----

constexpr std::string_view kFloat4 = "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n";

struct LayoutCase {
    std::string name;
    std::string header;  // lines after "PROPERTY 1 p" / "PROP_FILE 1 p.bin"
    std::string pieces;  // the file as numpy pieces (JSON list)
    // An empty entry is a missing row, while NAN is a value that is present and not a number. The
    // size also serves as the number of points the grid asks for, so it has to match the number of
    // values in `pieces`.
    std::vector<std::optional<double>> expected;
    PropertyType type;
};

TEST(GocadGridPropertyFiles, NumpyLayoutsReadAsNumpyWroteThem) {
    // The ">" in the dtypes asks numpy for big-endian bytes, the order the reader expects: the raw
    // "ffff7fff" gives -1 and 32767. Cases without a no-data line rely on -9999, so -9999.0 is
    // missing and -9999.5 is a value. Once the header names a no-data value, -9999 is an ordinary
    // number again. Integer columns cut the header's value, so 7.9 makes 7 missing and leaves 8.
    const std::vector<LayoutCase> cases = {
        {"short", "PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\n",
         R"([{"dtype": ">i2", "values": [0, -1, 32767, -32768, -9999]}])",
         {0.0, -1.0, 32767.0, -32768.0, std::nullopt}, PropertyType::Integer},
        {"short 0xFFFF", "PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\n", R"([{"raw": "ffff7fff"}])",
         {-1.0, 32767.0}, PropertyType::Integer},
        {"unsigned short", "PROP_STORAGE_TYPE 1 Short\nPROP_ESIZE 1 2\nPROP_SIGNED 1 0\n",
         R"([{"dtype": ">u2", "values": [65535, 1]}])", {65535.0, 1.0}, PropertyType::Integer},
        {"float", std::string(kFloat4), R"([{"dtype": ">f4", "values": [1.0, -9999.0, "nan", 2.5, -9999.5]}])",
         {1.0, std::nullopt, NAN, 2.5, -9999.5}, PropertyType::Float32},
        {"float bytes", std::string(kFloat4), R"([{"raw": "3f800000"}])", {1.0}, PropertyType::Float32},
        {"float no-data", std::string(kFloat4) + "PROP_NO_DATA_VALUE 1 -99999\n",
         R"([{"dtype": ">f4", "values": [-9999.0, -99999.0]}])", {-9999.0, std::nullopt}, PropertyType::Float32},
        {"double", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n",
         R"([{"dtype": ">f8", "values": [0.1, 1e300, -9999.0]}])", {0.1, 1e300, std::nullopt},
         PropertyType::Float64},
        {"long", "PROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 8\nPROP_SIGNED 1 1\n",
         R"([{"dtype": ">i8", "values": [4611686018427387904, -3, -9999]}])",
         {4611686018427387904.0, -3.0, std::nullopt}, PropertyType::Integer},
        {"int32", "PROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 4\nPROP_SIGNED 1 1\nPROP_NO_DATA_VALUE 1 7.9\n",
         R"([{"dtype": ">i4", "values": [-2147483648, 7, 8]}])", {-2147483648.0, std::nullopt, 8.0},
         PropertyType::Integer},
        {"byte", "PROP_STORAGE_TYPE 1 Octet\nPROP_ESIZE 1 1\n", R"([{"dtype": "u1", "values": [0, 255, 17]}])",
         {0.0, 255.0, 17.0}, PropertyType::Integer},
        // The staged forms' no-data values compare bit for bit: the next
        // value and the old no-data values are values.
        {"float, lowest float as no-data", std::string(kFloat4) + "PROP_NO_DATA_VALUE 1 -3.4028234663852886e+38\n",
         R"([{"dtype": ">f4", "values": [-3.4028234663852886e+38, -3.4028232635611926e+38, -99999.0, -9999.0]}])",
         {std::nullopt, -3.4028232635611926e+38, -99999.0, -9999.0}, PropertyType::Float32},
        {"double, lowest double as no-data", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -1.7976931348623157e+308\n",
         R"([{"dtype": ">f8", "values": [-1.7976931348623157e+308, -1.7976931348623155e+308, -99999.0, -9999.0]}])",
         {std::nullopt, -1.7976931348623155e+308, -99999.0, -9999.0}, PropertyType::Float64},
        {"double, lowest float as no-data", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -3.4028234663852886e+38\n",
         R"([{"dtype": ">f8", "values": [-3.4028234663852886e+38, -3.4028234663852880e+38]}])",
         {std::nullopt, -3.4028234663852880e+38}, PropertyType::Float64},
        // Other writers' no-data values keep their tolerance.
        {"double, old no-data", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -99999\n",
         R"([{"dtype": ">f8", "values": [-99999.0, -99999.00000000003, -9999.0]}])",
         {std::nullopt, -99999.00000000003, -9999.0}, PropertyType::Float64},
        {"double, no-data within the tolerance", "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 1e-13\n",
         R"([{"dtype": ">f8", "values": [0.0, 1e-13, 0.5]}])", {std::nullopt, std::nullopt, 0.5},
         PropertyType::Float64},
        // A header that names its column's type gets it when the layout
        // holds it.
        {"Bool byte", "PROP_STORAGE_TYPE 1 Octet\nPROP_ESIZE 1 1\nPROP_NO_DATA_VALUE 1 255\nPROP_COLUMN_TYPE 1 Bool\n",
         R"([{"dtype": "u1", "values": [1, 0, 255, 1]}])", {1.0, 0.0, std::nullopt, 1.0}, PropertyType::Bool},
        {"Bool named on a float", std::string(kFloat4) + "PROP_COLUMN_TYPE 1 Bool\n",
         R"([{"dtype": ">f4", "values": [1.0, 0.0]}])", {1.0, 0.0}, PropertyType::Float32},
        {"Float64 named on a float", std::string(kFloat4) + "PROP_COLUMN_TYPE 1 Float64\n",
         R"([{"dtype": ">f4", "values": [1.5]}])", {1.5}, PropertyType::Float32},
        {"Timestamp named on a 4-byte integer",
         "PROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 4\nPROP_SIGNED 1 1\nPROP_COLUMN_TYPE 1 Timestamp\n",
         R"([{"dtype": ">i4", "values": [7]}])", {7.0}, PropertyType::Integer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, as they all write a file of the same name.
        tev_testing::TempDir dir;
        tev_testing::write_numpy_files(dir.path(), R"({"p.bin": )" + c.pieces + "}");
        auto r = read_grid(dir, "PROPERTY 1 p\nPROP_FILE 1 p.bin\n" + c.header, c.expected.size());
        ASSERT_TRUE(r.result) << r.result.error().message();
        ASSERT_EQ(r.columns.size(), 1U);
        EXPECT_EQ(r.columns[0].type(), c.type);
        // The values come back as doubles whatever the column type, so the expected integers are
        // ones a double holds exactly, such as 4611686018427387904, which is 2^62.
        auto got = column_values(r.columns[0]);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // NaN is not equal to itself, so EXPECT_EQ would fail on a correct row. The row has to
            // be present first, because a missing one is a different result.
            if (c.expected[i] && std::isnan(*c.expected[i])) {
                ASSERT_TRUE(got[i]) << i;
                EXPECT_TRUE(std::isnan(*got[i])) << i;
            } else {
                EXPECT_EQ(got[i], c.expected[i]) << i;
            }
        }
    }
}

// A Timestamp column of 8-byte milliseconds: every value, the smallest
// 64-bit value as missing.
TEST(GocadGridPropertyFiles, TimestampColumnsInMilliseconds) {
    tev_testing::TempDir dir;
    // -9999 is in the list to show that it stays a plain timestamp when the header names another
    // no-data value, and -1 that times before 1970 are kept.
    tev_testing::write_numpy_files(dir.path(), R"({"t.bin": [{"dtype": ">i8", "values": [1700000000123, -1, -9223372036854775808, -9999]}]})");
    auto r = read_grid(dir,
                       "PROPERTY 1 t\nPROP_FILE 1 t.bin\nPROP_NO_DATA_VALUE 1 -9223372036854775808\n"
                       "PROP_STORAGE_TYPE 1 Long\nPROP_ESIZE 1 8\nPROP_SIGNED 1 1\nPROP_COLUMN_TYPE 1 Timestamp\n",
                       4);
    ASSERT_TRUE(r.result) << r.result.error().message();
    ASSERT_EQ(r.columns[0].type(), PropertyType::Timestamp);
    // Goes to the typed container for whole 64-bit milliseconds, where column_values would give
    // doubles. `std::get` throws if the variant holds another type, hence the ASSERT on the type
    // above.
    const auto& column = std::get<tev_geometry::CachedPropertyContainer<tev_geometry::Timestamp>>(r.columns[0].data()).get();
    std::vector<std::optional<std::int64_t>> got;
    for (std::size_t i = 0; i < column.len(); ++i) {
        const auto t = column.get(i);
        got.push_back(t ? std::optional(tev_geometry::timestamp_to_millis(*t)) : std::nullopt);
    }
    EXPECT_EQ(got, (std::vector<std::optional<std::int64_t>>{1700000000123, -1, std::nullopt, -9999}));
}

TEST(GocadGridPropertyFiles, TwoPropertiesAtTwoOffsetsOfOneFile) {
    tev_testing::TempDir dir;
    // The file is 22 bytes long: 4 bytes of filler, three floats at offsets 4 to 15, and three
    // 2-byte integers from offset 16. The floats of the first property are thus followed by bytes
    // that are not its own, and the read has to stop after the three values the grid needs.
    tev_testing::write_numpy_files(dir.path(), R"({"both.bin": [{"raw": "00000000"}, {"dtype": ">f4", "values": [1.5, 2.5, 3.5]},
                                      {"dtype": ">i2", "values": [7, -8, 9]}]})");
    auto r = read_grid(dir,
                       "PROPERTY 1 f\nPROP_FILE 1 both.bin\nPROP_OFFSET 1 4\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
                       "PROPERTY 2 s\nPROP_FILE 2 both.bin\nPROP_OFFSET 2 16\nPROP_ESIZE 2 2\n"
                       "PROP_STORAGE_TYPE 2 Short\nPROP_SIGNED 2 1\n",
                       3);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(column_values(r.columns[0]), (std::vector<std::optional<double>>{1.5, 2.5, 3.5}));
    EXPECT_EQ(column_values(r.columns[1]), (std::vector<std::optional<double>>{7.0, -8.0, 9.0}));
}

TEST(GocadGridPropertyFiles, DeclaredTypesConvertTheValues) {
    tev_testing::TempDir dir;
    // Each value meets one rule of the conversion to an integer: 2.7 and -2.7 are cut towards
    // zero, 1e30 goes to the largest 64-bit integer, and NaN becomes 0. In the other file the
    // default -9999 has to be found as missing although the column is Float64.
    tev_testing::write_numpy_files(dir.path(), R"({"f.bin": [{"dtype": ">f4", "values": [2.7, -2.7, 1e30, "nan"]}],
                         "s.bin": [{"dtype": ">i2", "values": [3, -9999, 5, 6]}]})");
    using tev_parsers::ParserPropertyType;
    auto r = read_grid(dir,
                       "PROPERTY 1 f\nPROP_FILE 1 f.bin\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
                       "PROPERTY 2 s\nPROP_FILE 2 s.bin\nPROP_ESIZE 2 2\nPROP_STORAGE_TYPE 2 Short\n"
                       "PROP_SIGNED 2 1\n",
                       4, 0, {{"f", "", ParserPropertyType::Int64}, {"s", "", ParserPropertyType::Float64}});
    ASSERT_TRUE(r.result) << r.result.error().message();
    // The largest 64-bit integer is compared as a double, where 9223372036854775807 rounds to 2^63
    // on both sides.
    EXPECT_EQ(column_values(r.columns[0]), (std::vector<std::optional<double>>{2.0, -2.0, 9223372036854775807.0, 0.0}));
    EXPECT_EQ(r.columns[1].type(), PropertyType::Float64);
    EXPECT_EQ(column_values(r.columns[1]), (std::vector<std::optional<double>>{3.0, std::nullopt, 5.0, 6.0}));
}

TEST(GocadGridPropertyFiles, CountsAndFilesAreCheckedBeforeAnyValue) {
    // `cells` above 0 makes the run below use cell alignment, so the grid then needs `cells`
    // values and not `points`.
    struct Case {
        std::string name;
        std::string header;
        std::string files;
        std::uint64_t points;
        std::uint64_t cells;
        std::string message;
    };
    const std::string f = "PROPERTY 1 p\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n";
    // Values are 4 bytes long. A file must hold exactly the number needed, so one value too many
    // fails like one too few. In the "cells" case two values would fit the points, but the single
    // cell counts. Lengths of 5 and 3 bytes are not a whole number of values and fail as a read
    // error, not as a wrong count. An offset past the end leaves 0 values.
    const std::vector<Case> cases = {
        {"short file", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": [{"dtype": ">f4", "values": [1, 2, 3]}]})", 4, 0,
         "Property file p.bin holds 3 values, the grid needs 4"},
        {"long file", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": [{"dtype": ">f4", "values": [1, 2, 3]}]})", 2, 0,
         "Property file p.bin holds 3 values, the grid needs 2"},
        {"empty file", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": []})", 2, 0,
         "Property file p.bin holds 0 values, the grid needs 2"},
        {"cells", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": [{"dtype": ">f4", "values": [1, 2]}]})", 2, 1,
         "Property file p.bin holds 2 values, the grid needs 1"},
        {"5 bytes", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": [{"raw": "0000000000"}]})", 1, 0,
         "Failed to read property p.bin"},
        {"3 bytes", f + "PROP_FILE 1 p.bin\n", R"({"p.bin": [{"raw": "000000"}]})", 1, 0,
         "Failed to read property p.bin"},
        {"offset beyond", f + "PROP_FILE 1 p.bin\nPROP_OFFSET 1 100\n", R"({"p.bin": [{"raw": "00000000"}]})", 1,
         0, "Property file p.bin holds 0 values, the grid needs 1"},
        {"missing", f + "PROP_FILE 1 gone.bin\n", R"({})", 1, 0, "Failed to open file: "},
        {"outside", f + "PROP_FILE 1 ../x\n", R"({})", 1, 0,
         "Failed to open file: Requested a non-local path: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir outer;
        // The object's directory lies inside another one, so that "../x" names a file that exists.
        // The refusal in the "outside" case therefore comes from the path and not from a missing
        // file.
        tev_testing::TempDir dir(outer.path(), "object");
        tev_testing::write_numpy_files(dir.path(), c.files);
        tev_testing::write_file(outer / "x", "0000");  // there, but outside the object's directory
        auto r = read_grid(dir, c.header, c.points, c.cells, {}, GridKind::SGrid,
                           c.cells > 0 ? GridPropAlignment::Cells : GridPropAlignment::Points);
        ASSERT_FALSE(r.result);
        // Compared as a prefix, because the messages about opening a file go on after the colon.
        EXPECT_TRUE(r.result.error().message().starts_with(c.message)) << r.result.error().message();
        // The column exists but has no rows, which shows that the check ran before a single value
        // was added.
        EXPECT_EQ(r.columns[0].len(), 0U);
    }
}

TEST(GocadGridPropertyFiles, ManyPassesOverFilesOfDifferentLengths) {
    // 3 MiB and 1.5 MiB of values: four passes, every value in order.
    tev_testing::TempDir dir;
    // Both files have this many values but differ in bytes per value, so equal stretches of bytes
    // cover different row ranges in the two columns. That is what could mix up the order between
    // passes.
    const std::uint64_t n = 3U << 18U;  // 786432 floats = 3 MiB
    // The third number of "arange" is the modulus: n leaves the floats as plain row numbers, and
    // 30000 keeps the second file's values within a 2-byte signed integer. The doubled braces are
    // literal braces for fmt.
    tev_testing::write_numpy_files(dir.path(), fmt::format(R"({{"a.bin": [{{"dtype": ">f4", "arange": [0, {0}, {0}]}}],
                                       "b.bin": [{{"dtype": ">i2", "arange": [0, {0}, 30000]}}]}})",
                                 n));
    auto r = read_grid(dir,
                       "PROPERTY 1 a\nPROP_FILE 1 a.bin\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
                       "PROPERTY 2 b\nPROP_FILE 2 b.bin\nPROP_ESIZE 2 2\nPROP_STORAGE_TYPE 2 Short\n",
                       n);
    ASSERT_TRUE(r.result) << r.result.error().message();
    auto a = column_values(r.columns[0]);
    auto b = column_values(r.columns[1]);
    ASSERT_EQ(a.size(), n);
    ASSERT_EQ(b.size(), n);
    // Samples 79 rows. 9973 is prime, so the sampled rows do not keep falling on the same place
    // within a block or within the 30000 cycle. The floats are exact, as row numbers up to 786431
    // lie below 2^24.
    for (std::uint64_t i = 0; i < n; i += 9973) {
        EXPECT_EQ(a[i], static_cast<double>(static_cast<float>(i)));
        EXPECT_EQ(b[i], static_cast<double>(i % 30000));
    }
    // The steps end at row 777894, so the last row needs a check of its own.
    EXPECT_EQ(a.back(), static_cast<double>(static_cast<float>(n - 1)));
}

// The decoder works on runs of values; every layout and column type must
// give what decoding one value at a time gives: the same value bits, the
// same missing rows, across calls that leave the chunk mid-word.
TEST(GocadGridPropertyFiles, RunDecodingEqualsValueByValue) {
    // One entry per value. A missing row holds 0 in `bits`, and the decoder has to store the same
    // there.
    struct Reference {
        std::vector<std::uint64_t> bits;  // the value's bits as the column holds it
        std::vector<bool> missing;
    };
    // One value at a time, straight from the layout's definition.
    auto reference = [](std::span<const std::uint8_t> bytes, const ValueLayout& l, const NoData& nd,
                        PropertyType type) {
        Reference out;
        for (std::size_t at = 0; at + l.esize <= bytes.size(); at += l.esize) {
            std::uint64_t u = 0;
            // Puts the bytes together with the most significant first: ff 9d becomes 0xff9d. The
            // same bits then serve as float or integer.
            for (std::size_t b = 0; b < l.esize; ++b) u = (u << 8U) | bytes[at + b];
            bool is_float = l.kind == ValueKind::Float;
            double d = 0;
            std::int64_t i = 0;
            if (is_float) {
                d = l.esize == 8 ? std::bit_cast<double>(u)
                                 : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
            } else if (l.kind == ValueKind::Byte || !l.is_signed) {
                // An unsigned 8-byte value above the signed maximum does not fit the 64-bit
                // integers of the column and is held at that maximum.
                i = l.esize == 8 && u > 0x7fffffffffffffffULL ? std::numeric_limits<std::int64_t>::max()
                                                               : static_cast<std::int64_t>(u);
            } else {
                // Extends the sign by moving the value's top bit to bit 63 and back: for 2 bytes
                // the shift is 48, and 0xff9d comes out as -99. For 8 bytes the shift is 0.
                const unsigned shift = 64U - 8U * l.esize;
                i = static_cast<std::int64_t>(u << shift) >> shift;
            }
            // Converting a double outside the integer's range, or NaN, is undefined in C++, so
            // those cases are settled before the cast. The upper test uses >= because 2^63 itself
            // no longer fits, the lower one < because -2^63 does.
            auto truncated = [](double v) -> std::int64_t {
                if (std::isnan(v)) return 0;
                if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
                if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
                return static_cast<std::int64_t>(v);
            };
            // NoData holds either an integer or a double. Float columns look at the double and the
            // others at the integer, so with the wrong kind no row is missing: NoData{-99.0}
            // leaves an Integer column complete.
            const auto* ind = std::get_if<std::int64_t>(&nd.value);
            const auto* fnd = std::get_if<double>(&nd.value);
            // Two ways to compare: the no-data values that count as exact need equal bits, so
            // their nearest neighbour stays a value, and the others match within a tolerance, so
            // 0.0 is missing when the no-data value is 1e-13.
            auto float_gone = [&](double x) {
                if (fnd == nullptr) return false;
                if (is_exact_no_data(*fnd)) return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(*fnd);
                return tev_helper::floats::approx_eq(x, *fnd);
            };
            bool gone = false;
            std::uint64_t held = 0;
            if (type == PropertyType::Float64) {
                const double x = is_float ? d : static_cast<double>(i);
                gone = float_gone(x);
                held = std::bit_cast<std::uint64_t>(gone ? 0.0 : x);
            } else if (type == PropertyType::Float32) {
                const float x = is_float ? static_cast<float>(d) : static_cast<float>(i);
                // The value is compared after it was narrowed to float and widened again, that is,
                // as the column holds it and not as the file had it.
                gone = float_gone(static_cast<double>(x));
                held = std::bit_cast<std::uint32_t>(gone ? 0.0F : x);
            } else {
                const std::int64_t x = is_float ? truncated(d) : i;
                gone = ind != nullptr && x == *ind;
                // The no-data test comes before a Bool is reduced to 0 or 1. With 255 as no-data,
                // a byte of 255 is missing and 254 becomes 1; the other way round 255 could not be
                // told from true.
                held = static_cast<std::uint64_t>(gone ? 0 : (type == PropertyType::Bool ? (x != 0 ? 1 : 0) : x));
            }
            out.bits.push_back(held);
            out.missing.push_back(gone);
        }
        return out;
    };
    // Reads a row from the array that belongs to the chunk's type; Integer, Bool and Timestamp
    // share `ints`. Comparing bits and not numbers lets NaN rows match and tells 0.0 from -0.0.
    auto held_bits = [](const ValueChunk& c, std::size_t i) -> std::uint64_t {
        if (c.type == PropertyType::Float64) return std::bit_cast<std::uint64_t>(c.doubles[i]);
        if (c.type == PropertyType::Float32) return std::bit_cast<std::uint32_t>(c.floats[i]);
        return static_cast<std::uint64_t>(c.ints[i]);
    };

    using K = ValueKind;
    const std::vector<ValueLayout> layouts = {
        {K::Float, 4, true},     {K::Float, 8, true},     {K::Byte, 1, false},    {K::Integer, 1, true},
        {K::Integer, 1, false},  {K::Integer, 2, true},   {K::Integer, 2, false}, {K::Integer, 4, true},
        {K::Integer, 4, false},  {K::Integer, 8, true},   {K::Integer, 8, false},
    };
    // -99 appears as a double and as an integer so that both kinds of column have rows to miss.
    // 255 is there for bytes, 1e-13 for the tolerance near zero, and the last two for the
    // comparison by bits.
    const std::vector<NoData> no_datas = {
        NoData{-99.0}, NoData{std::int64_t{-99}}, NoData{std::int64_t{255}}, NoData{1e-13},
        NoData{static_cast<double>(std::numeric_limits<float>::lowest())},
        NoData{std::numeric_limits<double>::lowest()},
    };
    const PropertyType types[] = {PropertyType::Integer, PropertyType::Bool, PropertyType::Timestamp,
                                  PropertyType::Float64, PropertyType::Float32};
    // The fixed seed makes a failure repeatable. The values are taken straight from the generator,
    // whose sequence the standard fixes, while the results of the standard distributions may
    // differ between libraries.
    std::mt19937_64 rng(35);
    for (const auto& layout : layouts) {
        // Random values, with the no-data values, their neighbours, NaN,
        // zero and the extremes of the layout among them.
        const std::size_t n = 1000;
        std::vector<std::uint8_t> bytes(n * layout.esize);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        // Writes the low `esize` bytes of `u`, most significant first, at value k. The 64-bit
        // pattern of -99 therefore gives -99 in each width: 9d, ff 9d and so on.
        auto put = [&](std::size_t k, std::uint64_t u) {
            for (std::size_t b = 0; b < layout.esize; ++b)
                bytes[k * layout.esize + b] = static_cast<std::uint8_t>(u >> (8U * (layout.esize - 1 - b)));
        };
        std::vector<std::uint64_t> specials = {0, 1, 255, ~std::uint64_t{0}, std::uint64_t{1} << 63U,
                                               static_cast<std::uint64_t>(-99), static_cast<std::uint64_t>(-98)};
        if (layout.kind == K::Float) {
            // The neighbours of -99 lie just inside and outside the tolerance. They stay apart in
            // 8 bytes, but in 4 bytes they all round to -99.0.
            for (double v : {-99.0, -99.0 + 1e-12, -98.99999999, 1e-13, 0.0, 1.0, 0.5, std::nan(""),
                             static_cast<double>(std::numeric_limits<float>::lowest()),
                             std::numeric_limits<double>::lowest(), 1e300, -1e300}) {
                specials.push_back(layout.esize == 8 ? std::bit_cast<std::uint64_t>(v)
                                                     : std::bit_cast<std::uint32_t>(static_cast<float>(v)));
            }
            // The float next to the lowest one must not be taken for no-data. In the 8-byte layout
            // the same 32 bits are merely a very small double.
            specials.push_back(std::bit_cast<std::uint32_t>(std::nextafter(std::numeric_limits<float>::lowest(), 0.0F)));
        }
        // Every third value becomes a special one. The random ones between them make missing and
        // present rows alternate, so runs start and end at many positions.
        for (std::size_t k = 0; k < n; k += 3) put(k, specials[rng() % specials.size()]);

        for (const auto type : types) {
            for (const auto& nd : no_datas) {
                const auto want = reference(bytes, layout, nd, type);
                ValueChunk chunk;
                chunk.type = type;
                // Two calls, the first ending mid-word.
                const std::size_t split = 333 * layout.esize;
                decode_values(std::span(bytes).first(split), layout, nd, chunk);
                decode_values(std::span(bytes).subspan(split), layout, nd, chunk);
                // `nd` refers to an element of `no_datas`, so the difference of the addresses
                // gives its index for the message.
                SCOPED_TRACE(::testing::Message() << "esize " << int{layout.esize} << " kind " << int(layout.kind)
                                                  << " signed " << layout.is_signed << " type " << int(type)
                                                  << " no-data index " << (&nd - no_datas.data()));
                // Both calls add to the same chunk, so the size shows that the second one appended
                // and did not start again.
                ASSERT_EQ(chunk.size(), n);
                bool any = false;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(chunk.missing.get(i), want.missing[i]) << i;
                    ASSERT_EQ(held_bits(chunk, i), want.bits[i]) << i;
                    any = any || want.missing[i];
                }
                // The summary flag has to agree with the rows in both directions, also when no row
                // is missing.
                EXPECT_EQ(chunk.any_missing, any);
            }
        }
    }
}

// ---- Region flags ----

TEST(GocadRegionFlags, LayoutChecksAndSortedRegions) {
    tev_testing::TempDir dir;
    // Two filler bytes, then four 4-byte numbers, 18 bytes in all. The layouts that succeed start
    // at offset 2.
    tev_testing::write_numpy_files(dir.path(), R"({"r.bin": [{"raw": "ffff"}, {"dtype": ">u4", "values": [1, 2, 3, 4]}]})");
    // The numbers are out of order, 1 occurs twice and one is negative. The result is sorted by
    // number, keeps "a" before "a2" as they were given, and leaves "neg" out.
    const std::vector<RegionEntry> regions = {{"c", 3}, {"a", 1}, {"b", 2}, {"neg", -1}, {"a2", 1}};
    struct Case {
        RegionFlagLayout layout;
        std::optional<std::string> error;
        std::size_t bytes;
    };
    // The first number is the element size, the second the offset and the last the count. 1048577
    // is one byte above the largest size allowed. In the last case 2^62 elements of 8 bytes make
    // 2^65 bytes, which wraps to 0 in 64 bits, so a check on the product would let it through.
    const std::vector<Case> cases = {
        {{4, 2, 32, 4}, std::nullopt, 16},
        {{4, 2, 32, 3}, std::nullopt, 12},  // more in the file: left unread
        {{4, 2, 32, 5}, "Region flags file r.bin holds 4 values, the grid needs 5", 0},
        {{0, 0, 32, 4}, "Region flags element size 0 is outside 1 to 1048576 bytes", 0},
        {{(1U << 20U) + 1, 0, 32, 1}, "Region flags element size 1048577 is outside 1 to 1048576 bytes", 0},
        {{8, 0, 64, 0x4000000000000000ULL}, "Region flags file r.bin holds 0 values, the grid needs 4611686018427387904", 0},
    };
    for (const auto& c : cases) {
        // Opened anew for each case, because the read takes the file over.
        auto file = tev_parsers::open_local_file(dir.path(), "r.bin");
        ASSERT_TRUE(file);
        auto flags = read_region_flags(std::move(*file), "r.bin", c.layout, regions);
        if (c.error) {
            ASSERT_FALSE(flags);
            EXPECT_EQ(flags.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(flags) << flags.error().message();
        EXPECT_EQ(flags->flag_data.size(), c.bytes);
        // The first number is 1, stored as 00 00 00 01. Finding the 1 at index 3 shows that the
        // filler was skipped and that the bytes keep the order of the file.
        EXPECT_EQ(flags->flag_data[3], 1U);
        std::vector<std::string> names;
        for (const auto& r : flags->regions) names.push_back(r.name);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "a2", "b", "c"}));
    }
}

// ---- Region colours ----

namespace rc = tev_parsers::gocad::region_colors;

TEST(GocadRegionColors, QuantaInRegionOrderWithExactNames) {
    using tev_geometry::ColorNoAlpha;
    const std::vector<std::pair<std::string, ColorNoAlpha>> colors = {{"B", {1, 0, 0}}, {"sand", {0, 1, 0}}};
    // Names have to match exactly: "Sand" does not find "sand", nor "B " with its blank "B". A
    // region without a colour keeps its place and gets the grey, and the two regions named "B"
    // each get an entry, with their own number as the ordering.
    auto q = rc::quanta_for_regions({{"A", 3}, {"B", 1}, {"Sand", -2}, {"B", 4}, {"B ", 5}}, colors);
    ASSERT_EQ(q.size(), 5U);
    EXPECT_EQ(q[0], (tev_geometry::ColormapQuantum{"A", rc::kRegionGrey, 3, "A"}));
    EXPECT_EQ(q[1], (tev_geometry::ColormapQuantum{"B", {1, 0, 0}, 1, "B"}));
    EXPECT_EQ(q[2].color, rc::kRegionGrey);
    EXPECT_EQ(q[2].ordering, -2);
    EXPECT_EQ(q[3].color, (ColorNoAlpha{1, 0, 0}));
    EXPECT_EQ(q[4].color, rc::kRegionGrey);
    EXPECT_TRUE(rc::quanta_for_regions({}, colors).empty());
    EXPECT_EQ(rc::quanta_for_regions({{"B", 0}}, {})[0].color, rc::kRegionGrey);
    EXPECT_EQ(rc::kRegionGrey.r, 0.8F);
}

TEST(GocadRegionColors, ColourMapFromHeaderAndRegionLines) {
    std::vector<RegionEntry> regions;
    LogCapture capture;
    const std::vector<std::vector<std::string_view>> lines = {
        {"Fault", "2"}, {"Sand", "1"}, {"Bad"}, {}, {"Worse", "x"}, {"Clay", "3", "extra"}, {"Numeric", "4"}};
    // Needs a name and a whole number; further words are ignored, so "Clay 3 extra" counts. Lines
    // that lack either are logged and skipped, and the regions read before them stay.
    for (const auto& l : lines) rc::read_region_entry(l, regions);
    ASSERT_EQ(regions.size(), 4U);
    EXPECT_EQ(capture.log->events.size(), 3U);  // the three bad lines, at INFO

    const std::vector<std::pair<std::string, std::string>> header = {
        {"name", "grid one"},
        {"*regions*Fault*solid*color", "#ff0000"},
        {"*regions*Sand*solid*color", "#00ff00 "},       // trailing blank: no colour
        {"*regions*Numeric*solid*color", "0 0 1 1"},     // numbers, alpha dropped
        {"*regions*Clay*solid*color", "0 0.5 1"},
        {"*regions*Ghost*solid*color", "#0000ff"},       // no REGION line: nothing
        {"*regions*solid*color", "#0000ff"},             // overlapping markers
    };
    // The entries are ordered by region number, not by the order of the lines: Sand 1, Fault 2,
    // Clay 3, Numeric 4. A colour is looked up by the name between "*regions*" and "*solid*color".
    auto map = rc::region_colormap(header, regions);
    ASSERT_TRUE(map) << map.error().message();
    EXPECT_EQ(map->name, "m_regions_grid one");
    ASSERT_EQ(map->quanta.size(), 4U);
    EXPECT_EQ(map->quanta[0].value, "Sand");
    // A colour that cannot be read leaves the region grey and does not make the whole map fail.
    EXPECT_EQ(map->quanta[0].color, rc::kRegionGrey);
    EXPECT_EQ(map->quanta[1].value, "Fault");
    EXPECT_EQ(map->quanta[1].color, (tev_geometry::ColorNoAlpha{1, 0, 0}));
    EXPECT_EQ(map->quanta[2].color, (tev_geometry::ColorNoAlpha{0, 0.5F, 1}));
    EXPECT_EQ(map->quanta[3].color, (tev_geometry::ColorNoAlpha{0, 0, 1}));
    EXPECT_TRUE(map->nodata_is_transparent);
    EXPECT_EQ(map->to_colormap().quanta()->size(), 4U);

    // The map takes its name from the header's "name" entry, "grid one" above, so an empty header
    // is an error even when there are no regions.
    EXPECT_EQ(rc::region_colormap({}, {}).error().message(), "Geometry name not found.");
    // Three numbers, or four with an alpha, are accepted, each from 0 to 1. These have five
    // numbers, one above 1, and two.
    EXPECT_FALSE(rc::parse_region_color("1 0 0 1 1"));
    EXPECT_FALSE(rc::parse_region_color("2 0 0"));
    EXPECT_FALSE(rc::parse_region_color("1 0"));
}

} // namespace
