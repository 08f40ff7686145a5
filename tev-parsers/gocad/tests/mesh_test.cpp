// Mesh objects: property lists and columns, reading VSet, PLine, TSurf and
// TSolid bodies into memory, reads cut at every byte, and the failure texts.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gocad_fixtures.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace tev_parsers::gocad;
using tev_parsers::CrossParseProperty;
using tev_parsers::ParserPropertyType;
using test::run;

// Feeds each parse's unread rest into the next one until the text is used up, so an empty text
// gives an empty list. The later list tests use it to reach read_mesh_property_lists without
// opening a file.
std::vector<GocadRecord> mesh_records_of(std::string_view text) {
    std::vector<GocadRecord> out;
    while (!text.empty()) {
        auto p = parse_record(text);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // function returns a vector. The break below is therefore needed: after a failed parse the
        // loop has no rest it can rely on and might never end.
        EXPECT_TRUE(p.matched()) << text;
        if (!p.matched()) break;
        out.push_back(p.value);
        text = p.rest;
    }
    return out;
}

TEST(GocadMeshLists, Table) {
    struct Case {
        const char* lines;
        // One flag per name in PROPERTIES, true for float storage. It is not widened by ESIZES:
        // the last row has sizes 3 and 1 and still expects two flags.
        std::vector<bool> storage;  // when it passes
        const char* error;          // else
    };
    // Without a PROP_STORAGE_TYPES line the columns count as float. Words are matched by case:
    // "Short" gives false but "short" gives true. In the last row the two PROPERTIES lines add up
    // to a and b, matching two markers and two sizes, while "Properties c" adds no third name,
    // which would break the count. A size of 256 is refused just like -1, though "+3" passes.
    const std::vector<Case> cases{
        {"", {}, nullptr},
        {"PROPERTIES a b\nESIZES 1 1\n", {}, "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
        // The storage line after the other three still counts.
        {"PROPERTIES a b\nNO_DATA_VALUES 0 0\nESIZES 1 1\nPROP_STORAGE_TYPES Short Float\n", {false, true}, nullptr},
        {"PROP_STORAGE_TYPES Short Float\nPROPERTIES a b\nNO_DATA_VALUES 0 0\nESIZES 1 1\n", {false, true}, nullptr},
        {"PROPERTIES a b\nNO_DATA_VALUES 0 0\nESIZES 1 1\nPROP_STORAGE_TYPES Short\n", {},
         "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
        {"PROPERTIES a\nNO_DATA_VALUES 0\nESIZES 1\nPROP_STORAGE_TYPES short\n", {true}, nullptr},
        {"PROPERTIES a\nNO_DATA_VALUES 0\nESIZES 256\n", {}, "value after ESIZE is no unsigned integer"},
        {"PROPERTIES a\nNO_DATA_VALUES 0\nESIZES -1\n", {}, "value after ESIZE is no unsigned integer"},
        {"PROPERTIES a\nNO_DATA_VALUES 0\nESIZES x\n", {}, "value after ESIZE is no unsigned integer"},
        {"PROPERTIES a\nNO_DATA_VALUES 1.5e\nESIZES 1\n", {}, "Failed to parse nodata value"},
        {"PROPERTIES a\nNO_DATA_VALUES -inf\nESIZES 1\n", {}, "Failed to parse nodata value"},
        {"PROPERTIES a\nPROPERTIES b\nNO_DATA_VALUES 0 1e30\nESIZES +3 1\nProperties c\n", {true, true}, nullptr},
    };
    for (const auto& c : cases) {
        const auto records = mesh_records_of(c.lines);
        auto lists = read_mesh_property_lists(records);
        if (c.error != nullptr) {
            ASSERT_FALSE(lists) << c.lines;
            EXPECT_EQ(lists.error().message(), c.error) << c.lines;
        } else {
            // gtest evaluates the streamed text only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(lists) << c.lines << lists.error().message();
            EXPECT_EQ(lists->storage_is_float, c.storage) << c.lines;
        }
    }
    // A number followed by other text is read up to where it stops, so "-99999x" gives -99999,
    // whereas the dangling exponent of "1.5e" in the table is refused. NaN is accepted as a marker
    // although -inf is not.
    auto lists = read_mesh_property_lists(mesh_records_of("PROPERTIES a b\nNO_DATA_VALUES -99999x NaN\nESIZES +3 1\n"));
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->no_data_values[0], -99999.0);
    EXPECT_EQ(lists->esizes[0], 3);
}

TEST(GocadMeshLists, Columns) {
    auto lists = read_mesh_property_lists(mesh_records_of(
        "PROPERTIES A B C\nNO_DATA_VALUES 1 2 3\nESIZES 1 3 1\nPROP_STORAGE_TYPES Short Float Float\n"));
    ASSERT_TRUE(lists);
    // Declarations name the widened columns, not the PROPERTIES entries, and need not follow file
    // order: "B_1" changes just the second value of B and stands before "A".
    const std::vector<CrossParseProperty> declarations{{"B_1", "%d.%m.%Y %H:%M:%S", ParserPropertyType::Float32},
                                                       {"A", "%d.%m.%Y %H:%M:%S", ParserPropertyType::Float64}};
    auto columns = build_vertex_properties(*lists, declarations);
    ASSERT_TRUE(columns) << columns.error().message();
    std::vector<std::string> names;
    std::vector<tev_geometry::PropertyType> types;
    for (const auto& c : *columns) {
        names.push_back(c.name());
        types.push_back(c.type());
    }
    using T = tev_geometry::PropertyType;
    // Sizes 1, 3 and 1 widen three names to five columns; the first value of B keeps the plain
    // name and the next two get _1 and _2. Columns without a declaration come out as Float64 here,
    // and the declared Float64 for A wins over its Short storage.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "B_1", "B_2", "C"}));
    EXPECT_EQ(types, (std::vector<T>{T::Float64, T::Float64, T::Float32, T::Float64, T::Float64}));
    ASSERT_EQ(lists->column_specs.size(), 5U);
    // Index 3 is B_2. Its marker is 2, the one given for B, so the values of a widened property
    // share one no-data marker.
    EXPECT_EQ(lists->column_specs[3].no_data, 2.0);
    EXPECT_FALSE(lists->column_specs[0].is_float);

    // C is stored as Float, and a declared type that cannot hold it is an error and not a silent
    // fallback. The message calls the native type Float32 although an undeclared float column is
    // built as Float64.
    const std::vector<CrossParseProperty> bad{{"C", "%d.%m.%Y %H:%M:%S", ParserPropertyType::Bool}};
    auto refused = build_vertex_properties(*lists, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Incompatible properties: Trying to parse a native Float32 property as Bool. This is not permitted.");
}

TEST(GocadMeshLists, VertexIds) {
    // Dense ids, sparse ones (negative, huge), ids seen sparse that the dense
    // range reaches later, and replaced entries all answer their last entry.
    VertexIdMap ids;
    std::vector<std::int64_t> order;
    for (std::int64_t i = 1; i <= 20000; ++i) order.push_back(i);
    // These five take positions 20000 to 20004, after ids 1 to 20000 took 0 to 19999. 50000 is the
    // one that the next loop inserts again. The braced list needs one common element type, hence
    // the L suffixes beside INT64_MIN and INT64_MAX.
    for (std::int64_t i : {-5L, 9000000000000L, 50000L, INT64_MIN, INT64_MAX}) order.push_back(i);
    for (std::int64_t i = 20001; i <= 60000; ++i) order.push_back(i);
    std::uint64_t n = 0;
    for (auto id : order) ids.insert(id, VertexEntry{n++, 0, {}});
    // Overwrites one id from the dense run and, on the next line, one from the sparse group, so
    // replacement is checked for both.
    ids.insert(7, VertexEntry{99, 1, {}});
    ids.insert(-5, VertexEntry{98, 1, {}});
    EXPECT_EQ(ids.find(7)->index, 99U);
    EXPECT_EQ(ids.find(-5)->index, 98U);
    // The last loop gives id i the position i + 4, since 20001 follows the five sparse ids at
    // 20005. So 50000 must answer 50004, its second entry, and not 20002 from its first insert.
    EXPECT_EQ(ids.find(50000)->index, 20000U + 40000U - 1U + 5U - (60000U - 50000U));
    EXPECT_EQ(ids.find(INT64_MIN)->index, 20003U);
    EXPECT_EQ(ids.find(9000000000000L)->index, 20001U);
    // Just outside the stored ids: 0 below the dense run, 60001 above it and -6 beside the sparse
    // -5. Unknown ids answer a null pointer, so callers must test before reading index.
    EXPECT_EQ(ids.find(0), nullptr);
    EXPECT_EQ(ids.find(60001), nullptr);
    EXPECT_EQ(ids.find(-6), nullptr);
}

// Reads `text` as file "o.ts" in memory.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_text(std::string_view text,
                                                                       GocadReadOptions options = {}) {
    // The directory object stays alive through the parse below, which needs the file. Callers look
    // at the result after it has gone out of scope, so the collection has to hold its values
    // itself.
    tev_testing::TempDir dir("gocad-mesh");
    dir.write_file("o.ts", text);
    GocadParser parser(std::move(options));
    return run(parser.parse(dir.path(), "o.ts", tev_parsers::MemorySink{}));
}

TEST(GocadMeshRead, TSurfWithTwoFacesAndAtoms) {
    auto g = read_text(test::kTSurf);
    ASSERT_TRUE(g) << g.error().message();
    // The second part repeats two positions of the first, because element indices count within
    // their own part. The repeated points carry their own values: 512355.125 has None and 4 in the
    // first part but 0.2 and 6 in the second. The collection's columns stay empty, as values
    // belong to the parts, and the double blank in the name is kept.
    EXPECT_EQ(test::dump(*g),
              "collection Top  Reservoir temporal=false attributes=2\n"
              "  column porosity Float64([])\n"
              "  column facies Integer([])\n"
              "part Tin Top  Reservoir\n"
              "  p 512345.125 5765432.5 -1200.25\n"
              "  p 512355.125 5765432.5 -1201.5\n"
              "  p 512345.125 5765442.5 -1199.75\n"
              "  column porosity Float64([Some(0.25), None, Some(0.3)])\n"
              "  column facies Integer([Some(3), Some(4), None])\n"
              "  e 0 1 2\n"
              "part Tin Top  Reservoir\n"
              "  p 512365.125 5765442.5 -1198\n"
              "  p 512355.125 5765432.5 -1201.5\n"
              "  p 512345.125 5765442.5 -1199.75\n"
              "  column porosity Float64([Some(0.1), Some(0.2), None])\n"
              "  column facies Integer([Some(5), Some(6), None])\n"
              "  e 1 0 2\n");
}

TEST(GocadMeshRead, OtherKinds) {
    auto pline = read_text(test::kPLine);
    ASSERT_TRUE(pline) << pline.error().message();
    // The second line shares the point 2 0 -7 with the first. It is written again there and the
    // segment is renumbered to 0 1.
    EXPECT_EQ(test::dump(*pline),
              "collection fault trace A temporal=false attributes=1\n"
              "part MultiLine fault trace A\n"
              "  p 0 0 -5\n  p 1 0 -6\n  p 2 0 -7\n"
              "  e 0 1\n  e 1 2\n"
              "part MultiLine fault trace A\n"
              "  p 0 5 -5\n  p 2 0 -7\n"
              "  e 0 1\n");
    auto vset = read_text(test::kVSet);
    ASSERT_TRUE(vset) << vset.error().message();
    // One property of three values becomes depth, depth_1 and depth_2. A missing value blanks one
    // column and not the row: the second point has None, 7 and 8. The third point repeats the
    // first one's position with values of its own.
    EXPECT_EQ(test::dump(*vset),
              "collection wells temporal=false attributes=0\n"
              "  column depth Float64([])\n  column depth_1 Float64([])\n  column depth_2 Float64([])\n"
              "part PointSet wells\n"
              "  p 1 2 -3\n  p 4 5 -6\n  p 1 2 -3\n"
              "  column depth Float64([Some(4), None, Some(9)])\n"
              "  column depth_1 Float64([Some(5), Some(7), Some(9)])\n"
              "  column depth_2 Float64([Some(6), Some(8), Some(9)])\n");
    auto tsolid = read_text(test::kTSolid);
    ASSERT_TRUE(tsolid) << tsolid.error().message();
    EXPECT_EQ(test::dump(*tsolid),
              "collection block temporal=false attributes=0\n"
              "part Tetrahedral block\n"
              "  p 0 0 0\n  p 1 0 0\n  p 0 1 0\n  p 0 0 -1\n"
              "  e 0 1 2 3\n");
}

TEST(GocadMeshRead, EveryReadCutReadsAsUncut) {
    for (std::string_view fixture : {test::kTSurf, test::kPLine, test::kVSet, test::kTSolid}) {
        auto whole = read_text(fixture);
        ASSERT_TRUE(whole) << whole.error().message();
        const std::string expected = test::dump(*whole);
        // A chunk of 1 puts a read boundary after every byte, and a chunk of the full size takes
        // the fixture in one piece. The sizes between move the boundary through keywords, numbers
        // and line ends.
        for (std::size_t chunk = 1; chunk <= fixture.size(); ++chunk) {
            tev_parsers::gocad::testing::set_read_chunk(chunk);
            auto cut = read_text(fixture);
            // The chunk size is set outside read_text and outlasts the call. It is put back before
            // the assertions because a failed ASSERT leaves the test at once, and later reads
            // would then run with this chunk size.
            tev_parsers::gocad::testing::set_read_chunk(0);
            ASSERT_TRUE(cut) << chunk << ": " << cut.error().message();
            EXPECT_EQ(test::dump(*cut), expected) << "chunk " << chunk;
        }
    }
}

TEST(GocadMeshRead, ObjectsOfOneFileByRange) {
    const std::string file = std::string(test::kTSurf) + "\n" + std::string(test::kPLine);
    // Skips the line feed joined between the two objects, so the range starts on the first byte of
    // the PLine. The end offsets used below are exclusive: each is the size up to and including
    // the object's last byte.
    const std::uint64_t second = test::kTSurf.size() + 1;
    GocadReadOptions options;
    options.read_offset_start = second;
    options.read_offset_end = file.size();
    auto pline = read_text(file, options);
    ASSERT_TRUE(pline) << pline.error().message();
    EXPECT_EQ(pline->parts.size(), 2U);
    EXPECT_EQ(pline->metadata.name, "fault trace A");
    options.read_offset_start = 0;
    options.read_offset_end = test::kTSurf.size();
    auto tsurf = read_text(file, options);
    ASSERT_TRUE(tsurf) << tsurf.error().message();
    EXPECT_EQ(test::dump(*tsurf), test::dump(*read_text(test::kTSurf)));
    // Without a range the object ends at its END line.
    auto first = read_text(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->metadata.name, "Top  Reservoir");
}

TEST(GocadMeshRead, ValuesByColumnType) {
    // The first id is 2^53 + 1, which a double would round to 9007199254740992, so plain integers
    // must not pass through floating point. "1e3" in the same column still reads as 1000.
    const std::string text =
        "GOCAD VSet 1\nHEADER {\nname:v\n}\nZPOSITIVE Elevation\n"
        "PROPERTIES id f code\nNO_DATA_VALUES 0 0 -1\nESIZES 1 1 1\nPROP_STORAGE_TYPES Long Float Short\n"
        "VRTX 1 0 0 7 9007199254740993 1e-12 3.7\n"
        "VRTX 2 0 0 7 -12 1e-11 lost\n"
        "VRTX 3 0 0 7 1e3 0.5 -1\n"
        "END\n";
    auto g = read_text(text);
    ASSERT_TRUE(g) << g.error().message();
    // The no-data test on floats allows a small tolerance: with marker 0, 1e-12 counts as missing
    // and 1e-11 as a value. In the integer column 3.7 is cut to 3, while the word "lost" and the
    // marker -1 both give None.
    EXPECT_EQ(test::dump(*g),
              "collection v temporal=false attributes=0\n"
              "  column id Integer([])\n  column f Float64([])\n  column code Integer([])\n"
              "part PointSet v\n"
              "  p 0 0 7\n  p 0 0 7\n  p 0 0 7\n"
              "  column id Integer([Some(9007199254740993), Some(-12), Some(1000)])\n"
              "  column f Float64([None, Some(1e-11), Some(0.5)])\n"
              "  column code Integer([Some(3), None, None])\n");
    // A float storage asked for as integers reads as integers.
    GocadReadOptions options;
    // The marker is compared before the conversion to integer. 1e-11 and 0.5 both become 0, equal
    // to the marker, yet stay values, while 1e-12 was already missing. Converting first would turn
    // all three into None.
    options.declarations = {{"f", "%d.%m.%Y %H:%M:%S", ParserPropertyType::Int64}};
    g = read_text(text, options);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_NE(test::dump(*g).find("column f Integer([None, Some(0), Some(0)])"), std::string::npos) << test::dump(*g);
}

TEST(GocadMeshRead, FailureTexts) {
    const std::string head = "GOCAD TSurf 1\nHEADER {\nname:t\n}\n";
    const std::string props = "PROPERTIES a b\nNO_DATA_VALUES 0 0\nESIZES 1 1\n";
    struct Case {
        const char* name;
        std::string text;
        // Compared as a whole, so the blank that ends some of the syntax messages is part of the
        // expected text.
        std::string message;
    };
    // Most rows add one wrong line to an otherwise valid start, so the message can come from that
    // line alone. 1e20 fails because a signed 64-bit integer ends near 9.2e18. The unterminated
    // quote fails although a complete triangle precedes it, as an open quote at the end means the
    // text is incomplete.
    const std::vector<Case> cases{
        {"empty file", "", "The file is incomplete"},
        {"unknown kind", "GOCAD Mesh 1\nEND\n", "GOCAD Mesh objects are not read"},
        {"a well", "GOCAD Well 1\nHEADER {\nname:w\n}\nWREF 0 0 0\nEND\n", "GOCAD Well objects are not read"},
        {"no header", "GOCAD TSurf 1\nVRTX 1 0 0 0\nEND\n", "No Header found"},
        {"unknown vertex", head + "VRTX 1 0 0 0\nVRTX 2 0 0 0\nTRGL 1 2 9\nEND\n", "Vertexindex 9 not found"},
        {"unknown atom", head + "VRTX 1 0 0 0\nATOM 2 -9\nEND\n", "Vertexindex -9 not found"},
        {"segment in a tsurf", head + "VRTX 1 0 0 0\nSEG 1 1\nEND\n", "Invalid record found in TSurf file"},
        {"triangle in a pline", "GOCAD PLine 1\nHEADER {\nname:p\n}\nVRTX 1 0 0 0\nTRGL 1 1 1\nEND\n",
         "Invalid record found in PLine file"},
        {"segment in a vset", "GOCAD VSet 1\nHEADER {\nname:p\n}\nVRTX 1 0 0 0\nSEG 1 1\nEND\n",
         "Invalid record found in VSet file"},
        {"tetra in a tsurf", head + "VRTX 1 0 0 0\nTETRA 1 1 1 1\nEND\n", "Invalid record found in TSurf file"},
        {"too few values", head + props + "PVRTX 1 0 0 0 5\nEND\n",
         "found VRTX with less properties than PROPERTIES suggests"},
        {"rec line", head + props + "VRTX 1 0 0 0 1 2\nREC 1 1 5 6\nEND\n", "REC records are not supported"},
        {"no triangle", head + "VRTX 1 0 0 0\nEND\n", "The collection is empty."},
        {"integer overflow",
         head + "PROPERTIES a\nNO_DATA_VALUES 0\nESIZES 1\nPROP_STORAGE_TYPES Short\nVRTX 1 0 0 0 1e20\nEND\n",
         "invalid syntax: 'Could not parse float value as integer.' "},
        {"count mismatch", head + "PROPERTIES a b\nESIZES 1 1\nVRTX 1 0 0 0\nEND\n",
         "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
        {"bad exponent", head + "VRTX 1 0 0 1e x\nEND\n", "invalid syntax: 'Parser with message Float' "},
        {"stray CR in the header", "GOCAD TSurf 1\nHEADER {\nname:t\n}\nNAME a\rb\nNEXT\nVRTX 1 0 0 0\n",
         "invalid syntax: 'Parser with message Tag' "},
        {"unterminated quote at the end", head + "VRTX 1 0 0 0\nVRTX 2 0 0 0\nVRTX 3 0 0 0\nTRGL 1 2 3\nNAME \"x",
         "The file is incomplete"},
        {"time unit for a height class", head + "AXIS_UNIT m m ms\nVRTX 1 0 0 0\nEND\n",
         "Feature z-axis unit (ms) is incompatible with feature class."},
    };
    for (const auto& c : cases) {
        GocadReadOptions options;
        // Set for the whole table, but it matters only to the last row, whose AXIS_UNIT gives z in
        // ms, a time unit that a height class refuses. The other rows have no AXIS_UNIT line.
        options.z_axis_domain = ZAxisDomain::Height;
        auto g = read_text(c.text, options);
        ASSERT_FALSE(g) << c.name;
        EXPECT_EQ(g.error().message(), c.message) << c.name;
    }
}

TEST(GocadMeshRead, MendedEndsOfInput) {
    // The last line without its line end is read.
    const std::string text = "GOCAD TSurf 1\nHEADER {\nname:t\n}\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3";
    auto g = read_text(text);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(std::get<tev_geometry::TinMesh>(g->parts[0].variant()).primitives.size(), 1U);

    // A UTF-8 byte-order mark before the first object (as Windows editors
    // save a file) is skipped, for one object and for several.
    const std::string object = "GOCAD TSurf 1\nHEADER {\nname:t\n}\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
    for (const std::string& marked : {"\xEF\xBB\xBF" + object, "\xEF\xBB\xBF" + object + object}) {
        auto m = read_text(marked);
        ASSERT_TRUE(m) << m.error().full();
        // The 3 is the length of the byte-order mark in bytes. The doubled text must give two
        // parts, each with one triangle, so two objects of the same kind are both read when no
        // range is given.
        ASSERT_EQ(m->parts.size(), marked.size() > object.size() + 3 ? 2U : 1U);
        for (const auto& part : m->parts) {
            EXPECT_EQ(std::get<tev_geometry::TinMesh>(part.variant()).primitives.size(), 1U);
            EXPECT_EQ(part.metadata().name, "t");
        }
    }

    // A record may grow the buffer to 16 MiB, not beyond.
    std::string long_record = "GOCAD TSurf 1\nHEADER {\nname:t\n}\nNAME ";
    // Steps back over the five characters of "NAME ", because the message names the byte where the
    // record starts and not the one where the limit was reached.
    const std::size_t at = long_record.size() - 5;
    // 17 MiB without a line end, one more than the limit, so the record can never be completed
    // within the buffer.
    long_record.append((std::size_t{17} << 20), 'x');
    auto refused = read_text(long_record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("Record at byte {} is longer than 16 MiB", at));

    std::string fits = "GOCAD TSurf 1\nHEADER {\nname:t\n}\nNAME ";
    // A 3 MiB record is within the limit, and the vertices and the triangle after it must still be
    // read once the buffer has grown.
    fits.append((std::size_t{3} << 20), 'x');
    fits += "\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
    auto read = read_text(fits);
    ASSERT_TRUE(read) << read.error().message();

    GocadReadOptions options;
    options.read_offset_start = 10;
    options.read_offset_end = 5;
    auto backwards = read_text(test::kTSolid, options);
    ASSERT_FALSE(backwards);
    EXPECT_EQ(backwards.error().message(), "read_offset_end lies before read_offset_start");
}

TEST(GocadDispatch, GridObjectsGoToTheGridReaders) {
    tev_testing::TempDir dir("gocad-dispatch");
    // Eight big-endian floats 0.5, 1.5, ... 7.5.
    std::string values;
    for (int i = 0; i < 8; ++i) {
        const float v = static_cast<float>(i) + 0.5F;
        std::uint32_t bits = 0;
        // Copies the float's bits into an integer so they can be shifted. Taking the top byte
        // first gives big-endian order on any host: 0.5 has the bits 0x3F000000 and is written as
        // 3F 00 00 00.
        std::memcpy(&bits, &v, 4);
        for (int k = 3; k >= 0; --k) values.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    }
    dir.write_file("vox_density@@", values);
    const std::string voxet =
        "GOCAD Voxet 1\nHEADER {\nname:vox\n}\nAXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\n"
        "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 2 2 2\nPROPERTY 1 density\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
        "PROP_FILE 1 vox_density@@\nEND\n";
    // The objects are joined without a separator, so the size of the first is exactly the offset
    // of the second. The range then hides the TSolid, and the single part must be the voxet.
    const std::string file = std::string(test::kTSolid) + voxet;
    dir.write_file("two.gp", file);
    GocadReadOptions options;
    options.read_offset_start = test::kTSolid.size();
    options.read_offset_end = file.size();
    GocadParser parser(options);
    auto g = run(parser.parse(dir.path(), "two.gp", tev_parsers::MemorySink{}));
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->parts.size(), 1U);
    // The eight values fill a grid of 2 by 2 by 2. They are halves that a float holds exactly, so
    // the column text can be compared without rounding.
    EXPECT_EQ(g->parts[0].kind(), tev_geometry::GeometryKind::Voxet);
    const auto& part = *g->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    ASSERT_EQ(part.metadata.properties.size(), 1U);
    EXPECT_EQ(test::column_text(part.metadata.properties[0]),
              "Float32([Some(0.5), Some(1.5), Some(2.5), Some(3.5), Some(4.5), Some(5.5), Some(6.5), Some(7.5)])");
}

// The in-memory collection seen only through the single pushes, so the
// reader takes its record-by-record path.
struct SinglePushSink {
    // Holds all the state; the methods just pass their calls on. What matters is what this type
    // leaves out, the batch interface that MemoryMeshSink offers.
    MemoryMeshSink inner;
    asio::awaitable<tev_helper::Result<void>> open(const GocadGeomInfo& info, tev_geometry::PropertyList columns) {
        return inner.open(info, std::move(columns));
    }
    asio::awaitable<tev_helper::Result<void>> start_part(GocadKind kind) { return inner.start_part(kind); }
    tev_geometry::PushOutcome<> push_point(tev_geometry::Point p) { return inner.push_point(p); }
    tev_geometry::PushOutcome<> push_element(GocadKind kind, std::array<std::uint64_t, 4> e) {
        return inner.push_element(kind, e);
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t i, tev_geometry::PropertyValue v) {
        return inner.push_value(i, std::move(v));
    }
    [[nodiscard]] std::size_t part_count() const { return inner.part_count(); }
};
// The second half guards the comparison further down. If this type ever met the batch concept,
// both reads there could take the same path and the test would prove nothing.
static_assert(GocadMeshSink<SinglePushSink> && !GocadBatchMeshSink<SinglePushSink>);

// A random mesh object of three parts: the first large enough that its
// lists grow toward the bound of the unread text; value columns with
// no-data rows and words, ATOM lines, sparse ids and elements naming
// vertices of earlier parts.
std::string random_mesh(std::string_view kind, std::string_view part, std::string_view element, std::size_t corners) {
    // The fixed seed repeats the same text from run to run. The standard leaves the distribution's
    // algorithm to the library, so the text may differ between platforms; tests should compare two
    // reads of it and not a stored result.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> coin(0, 9);
    std::string s = fmt::format("GOCAD {} 1\nHEADER {{\nname:random\n}}\nPROPERTIES a b\nNO_DATA_VALUES -99 -1\n"
                                "ESIZES 1 1\nPROP_STORAGE_TYPES Float Long\n",
                                kind);
    std::int64_t next_id = 1;
    std::vector<std::int64_t> earlier;
    for (const std::size_t vertices : {60000U, 700U, 300U}) {
        s += fmt::format("{}\n", part);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < vertices; ++i) {
            // Now and then an id far away: the map's hashed side.
            const std::int64_t id = coin(rng) == 0 && i % 97 == 0 ? next_id + 1000000 : next_id;
            next_id = id + 1;
            // One draw decides what is special about the row, so at most one thing is: 1 makes an
            // ATOM, 2 puts the marker in a, 3 a word in a, and 4 the marker in b. Other values of
            // a are eighths, which binary floating point holds exactly.
            const int c = coin(rng);
            const std::string a = c == 2 ? "-99" : c == 3 ? "word" : fmt::format("{}", (rng() % 1000) / 8.0);
            const std::string b = c == 4 ? "-1" : fmt::format("{}", static_cast<int>(rng() % 50));
            // The first vertex of a part is never an ATOM, as there is no id to point to and the
            // modulo would divide by zero. An ATOM refers to an id of its own part, which may
            // itself be an ATOM.
            if (c == 1 && !ids.empty()) {
                s += fmt::format("ATOM {} {} {} {}\n", id, ids[rng() % ids.size()], a, b);
            } else {
                s += fmt::format("PVRTX {} {} {} {} {} {}\n", id, (rng() % 100000) / 4.0, (rng() % 100000) / 4.0,
                                 -static_cast<double>(rng() % 3000), a, b);
            }
            ids.push_back(id);
        }
        for (std::size_t e = 0; e < 2 * vertices; ++e) {
            s += element;
            for (std::size_t k = 0; k < corners; ++k) {
                // In the first part this is false without a draw, since earlier is empty. Later
                // about one corner in 130 names a vertex of a former part, so the reader has to
                // bring that vertex into the current one.
                const bool old = !earlier.empty() && coin(rng) == 0 && e % 13 == 0;
                s += fmt::format(" {}", old ? earlier[rng() % earlier.size()] : ids[rng() % ids.size()]);
            }
            s += '\n';
        }
        // Done after the elements are written, so that earlier holds ids of finished parts only
        // and an "old" corner really crosses a part boundary.
        earlier.insert(earlier.end(), ids.begin(), ids.end());
    }
    return s + "END\n";
}

TEST(GocadMeshRead, BatchedReadEqualsSinglePushes) {
    struct Case {
        std::string_view kind, part, element;
        std::size_t corners;
    };
    // The corner count must fit the element keyword: TRGL takes three ids, SEG two and TETRA four.
    for (const Case& c : {Case{"TSurf", "TFACE", "TRGL", 3}, Case{"PLine", "ILINE", "SEG", 2},
                          Case{"TSolid", "TVOLUME", "TETRA", 4}}) {
        tev_testing::TempDir dir("gocad-mesh");
        dir.write_file("r.gp", random_mesh(c.kind, c.part, c.element, c.corners));
        GocadParser parser(GocadReadOptions{});
        auto batched = run(parser.parse(dir.path(), "r.gp", tev_parsers::MemorySink{}));
        ASSERT_TRUE(batched) << c.kind << ": " << batched.error().message();
        ASSERT_EQ(batched->parts.size(), 3U);

        auto text = ObjectText::open(dir.path(), "r.gp", std::nullopt, std::nullopt);
        ASSERT_TRUE(text);
        // Must come before read_mesh_object, which is given the kind found on this line and goes
        // on from the line after it.
        auto first = text->read_first_line();
        ASSERT_TRUE(first);
        SinglePushSink single;
        auto read = run(read_mesh_object(*text, first->kind, GocadReadOptions{}, single));
        ASSERT_TRUE(read) << c.kind << ": " << read.error().message();
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch prints the kind and not
        // two dumps of more than 60000 points each.
        EXPECT_TRUE(test::dump(*batched) == test::dump(single.inner.take())) << c.kind;
    }
}

TEST(GocadMeshRead, FilesOutsideTheDirectory) {
    tev_testing::TempDir outer("gocad-mesh");
    outer.write_file("x.ts", test::kTSolid);
    // Puts a file under "in" so that the directory handed to the parser exists. The target x.ts
    // exists too, so the failure must come from the path leaving the directory and not from a
    // missing file.
    outer.write_file("in/keep", "");
    GocadParser parser(GocadReadOptions{});
    auto g = run(parser.parse(outer / "in", "../x.ts", tev_parsers::MemorySink{}));
    ASSERT_FALSE(g);
    ASSERT_NE(tev_parsers::parser_cause(g.error()), nullptr);
    EXPECT_NE(g.error().message().find("Requested a non-local path"), std::string::npos) << g.error().message();
}

} // namespace
// A file cut inside an object names the object and where it ends: inside a
// vertex or element line (the line quoted), or before any element when the
// text runs out without an END line. A whole object without END still
// reads; one with END and no element is the empty collection.
TEST(GocadMeshRead, CutObjectsNameTheLineAndTheObject) {
    const std::string head = "GOCAD TSurf 1\nHEADER {\nname:Top A\n}\n";
    const std::string vertices = "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\n";
    const std::string pline = "GOCAD PLine 1\nHEADER {\nname:p\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\n";
    const std::string object2 = "GOCAD TSurf 1\nHEADER {\nname:second\n}\n" + vertices + "TRGL 1 2 3\nEND\n";
    struct Case {
        const char* what;
        std::string text;
        std::string line;  // the cut line quoted; empty: no element, or reads
        // Used when line is empty. If both are empty the object must read without an error.
        std::string message;
    };
    // The head is 36 bytes and the three vertices 39, so a first triangle line starts at byte 75
    // and what follows it, 11 bytes on, at 86. The cut header ends 24 bytes after the head: 13 for
    // the PROPERTIES line and 11 for "NO_DATA_VAL". "TRGL 1 2" counts as a cut when it is the last
    // line, even with its line end, but as an unreadable line when more follows.
    const std::vector<Case> cases{
        {"cut inside a triangle line", head + vertices + "TRGL 1 2 3\nTRGL 3 2", "TRGL 3 2", ""},
        {"cut after a triangle's keyword", head + vertices + "TRGL", "TRGL", ""},
        {"cut inside the keyword", head + vertices + "TRGL 1 2 3\nTR", "TR", ""},
        {"a short triangle, then the end", head + vertices + "TRGL 1 2\n", "TRGL 1 2", ""},
        {"cut inside a vertex line", head + vertices + "TRGL 1 2 3\nPVRTX 4 0.5", "PVRTX 4 0.5", ""},
        {"cut inside a segment line", pline + "SEG 1", "SEG 1", ""},
        {"the first of two objects without END", head + vertices + "TRGL 1 2 3\n" + object2, "",
         "The GOCAD TSurf object `Top A` ends early, at byte " + std::to_string(head.size() + vertices.size() + 11) +
             ", where the next object begins before its END line: `GOCAD TSurf 1`"},
        {"no triangle and no END", head + vertices, "",
         "The GOCAD TSurf object `Top A` ends early, at byte " + std::to_string(head.size() + vertices.size()) +
             " without an END line, before its first triangle"},
        {"cut in the header", head + "PROPERTIES a\nNO_DATA_VAL", "",
         "The GOCAD TSurf object `Top A` ends early, at byte " + std::to_string(head.size() + 24) +
             " without an END line, inside its header"},
        {"no segment and no END", pline, "",
         "The GOCAD PLine object `p` ends early, at byte " + std::to_string(pline.size()) +
             " without an END line, before its first segment"},
        {"whole without END", head + vertices + "TRGL 1 2 3\n", "", ""},
        {"empty with END", head + vertices + "END\n", "", "The collection is empty."},
        {"END right after the header", head + "END\n", "", "The collection is empty."},
        {"a short triangle inside the body", head + vertices + "TRGL 1 2\nTRGL 1 2 3\nEND\n", "",
         "The GOCAD TSurf object `Top A` holds a line no element or vertex reads from, at byte " +
             std::to_string(head.size() + vertices.size()) + ": `TRGL 1 2`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = read_text(c.text);
        std::string want = c.message;
        if (!c.line.empty()) {
            const std::string_view name = c.text.starts_with("GOCAD PLine") ? "PLine object `p`" : "TSurf object `Top A`";
            // rfind takes the last match, as the cut line ends the text. For "TR" the first match
            // would be the complete triangle at byte 75, while the cut keyword is at 86.
            want = fmt::format("The GOCAD {} ends early, inside its line at byte {}: `{}`", name, c.text.rfind(c.line),
                               c.line);
        }
        if (want.empty()) {
            EXPECT_TRUE(g) << g.error().full();
            continue;
        }
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message(), want);
    }
}
