// The header scan: object ranges of a file with several objects, names,
// colours, attributes, regions, property descriptions, z-axis kind.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gocad_fixtures.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace tev_parsers::gocad;
using tev_parsers::ModelHeader;
using tev_parsers::ParserPropertyType;
using tev_parsers::ReaderGeometryKind;
using tev_parsers::ReaderProperty;

// Each group of lines feeds one expectation below. The *regions* colours must not become the
// object's colour, the quoted "ms" makes the z axis temporal, "REGION broken" lacks a number, and
// property 3 has an element size of 3 bytes, for which no column is listed.
constexpr std::string_view kSGrid =
    "GOCAD SGrid 1\n"
    "HEADER {\n"
    "name:grid one\n"
    "*regions*Fault*solid*color:#ff0000\n"
    "*regions*Block*solid*color:0 0 1 1\n"
    "painted:true\n"
    "}\n"
    "GOCAD_ORIGINAL_COORDINATE_SYSTEM\n"
    "NAME Default\n"
    "AXIS_NAME \"X\" \"Y\" \"Z\"\n"
    "AXIS_UNIT \"m\" \"m\" \"ms\"\n"
    "ZPOSITIVE Depth\n"
    "END_ORIGINAL_COORDINATE_SYSTEM\n"
    "AXIS_N 3 3 2\n"
    "PROP_ALIGNMENT CELLS\n"
    "POINTS_FILE g__points@@\n"
    "REGION Fault 2\n"
    "REGION Block 1\n"
    "REGION broken\n"
    "PROPERTY 1 \"Porosity value\"\n"
    "PROP_ESIZE 1 4\n"
    "PROP_ETYPE 1 IEEE\n"
    "PROP_FILE 1 g__p1@@\n"
    "PROPERTY 2 facies\n"
    "PROP_STORAGE_TYPE 2 Short\n"
    "PROP_ESIZE 2 2\n"
    "PROP_FILE 2 g__p2@@\n"
    "PROPERTY 3 odd\n"
    "PROP_ESIZE 3 3\n"
    "PROP_FILE 3 g__p3@@\n"
    "END\n";

// A kind without a reader. Put between other objects, it shows that the scan steps over its bytes
// and still counts them in the offsets that follow.
constexpr std::string_view kWell =
    "GOCAD Well 1\n"
    "HEADER {\n"
    "name:w1\n"
    "}\n"
    "WREF 0 0 0\n"
    "END\n";

// parse_gocad_headers takes a directory and a file name, so the text is first written to a
// temporary directory of its own. The tests pass Undefined to get every kind that can be read.
tev_helper::Result<std::vector<ModelHeader>> scan(std::string_view text, ReaderGeometryKind wanted) {
    tev_testing::TempDir dir("gocad-scan");
    dir.write_file("model.gp", text);
    return parse_gocad_headers(dir.path(), "model.gp", wanted);
}

TEST(GocadHeaderScan, ThreeObjectsOfOneFile) {
    // The leading newline moves the first object to byte 1, so a scan that took the start of the
    // file for the start of the object would be caught. Four objects go in and three headers come
    // out, as the Well is left out.
    const std::string file = "\n" + std::string(test::kTSurf) + std::string(test::kPLine) + std::string(kWell) +
                             std::string(kSGrid);
    auto headers = scan(file, ReaderGeometryKind::Undefined);
    ASSERT_TRUE(headers) << headers.error().message();
    ASSERT_EQ(headers->size(), 3U);
    const auto& tsurf = (*headers)[0];
    const auto& pline = (*headers)[1];
    const auto& sgrid = (*headers)[2];

    // Ranges are half-open: an object ends where the next one starts, its END line included. The
    // SGrid starts at e2 plus the size of the Well, so the skipped object leaves a gap between the
    // second and third range.
    const std::int64_t s1 = 1;
    const std::int64_t e1 = s1 + static_cast<std::int64_t>(test::kTSurf.size());
    const std::int64_t e2 = e1 + static_cast<std::int64_t>(test::kPLine.size());
    const std::int64_t s3 = e2 + static_cast<std::int64_t>(kWell.size());
    EXPECT_EQ(tsurf.byte_range, (std::pair<std::int64_t, std::int64_t>{s1, e1}));
    EXPECT_EQ(pline.byte_range, (std::pair<std::int64_t, std::int64_t>{e1, e2}));
    EXPECT_EQ(sgrid.byte_range, (std::pair<std::int64_t, std::int64_t>{s3, static_cast<std::int64_t>(file.size())}));
    // The sums above rely on the fixtures' sizes; these two checks tie them to the text itself,
    // with the object starting at its GOCAD line and its last four bytes being the END line.
    EXPECT_EQ(file.substr(s1, 5), "GOCAD");
    EXPECT_EQ(file.substr(e1 - 4, 4), "END\n");

    EXPECT_EQ(tsurf.name, "Top  Reservoir");
    EXPECT_EQ(tsurf.geometry_kind, ReaderGeometryKind::Tin);
    ASSERT_TRUE(tsurf.color);
    EXPECT_EQ(*tsurf.color, (tev_geometry::Color{0.5F, 0.5F, 0.25F, 1.0F}));
    ASSERT_EQ(tsurf.attributes.size(), 1U);
    EXPECT_EQ(tsurf.attributes[0].name, "ivolmap");
    EXPECT_EQ(std::get<std::string>(tsurf.attributes[0].value), "false");
    EXPECT_EQ(tsurf.properties, (std::vector<ReaderProperty>{{"porosity", 0, ParserPropertyType::Float64},
                                                             {"facies", 0, ParserPropertyType::Int64}}));
    EXPECT_EQ(tsurf.code, 0);
    EXPECT_TRUE(tsurf.regions.empty());

    EXPECT_EQ(pline.name, "fault trace A");
    EXPECT_EQ(pline.geometry_kind, ReaderGeometryKind::MultiLine);
    ASSERT_TRUE(pline.color);
    EXPECT_EQ(*pline.color, (tev_geometry::Color{1.0F, 1.0F, 128.0F / 255.0F, 0.0F}));

    EXPECT_EQ(sgrid.name, "grid one");
    EXPECT_EQ(sgrid.geometry_kind, ReaderGeometryKind::SGrid);
    EXPECT_FALSE(sgrid.color);  // grids take only "color"
    EXPECT_EQ(sgrid.code, 1);   // a time axis
    // The fixture lists Fault before Block, so the expected order is not that of the file. The
    // region without a number is missing.
    EXPECT_EQ(sgrid.regions, (std::vector<std::string>{"Block", "Fault"}));
    // The middle value tells where the property sits: 1 here because of PROP_ALIGNMENT CELLS, 0
    // for the vertex properties of the surface. A 4-byte IEEE property is listed as Float32, Short
    // storage as Int64.
    EXPECT_EQ(sgrid.properties, (std::vector<ReaderProperty>{{"Porosity value", 1, ParserPropertyType::Float32},
                                                             {"facies", 1, ParserPropertyType::Int64}}));
    ASSERT_EQ(sgrid.attributes.size(), 3U);

    // The wanted kind only filters: the surface keeps the byte range it had in the full listing.
    // Profile selects the PLine, although that header reports its kind as MultiLine, and a kind
    // the file does not contain gives an empty list, not an error.
    auto tins = scan(file, ReaderGeometryKind::Tin);
    ASSERT_TRUE(tins);
    ASSERT_EQ(tins->size(), 1U);
    EXPECT_EQ((*tins)[0].byte_range, tsurf.byte_range);
    auto profiles = scan(file, ReaderGeometryKind::Profile);
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), 1U);
    EXPECT_EQ((*profiles)[0].name, "fault trace A");
    auto points = scan(file, ReaderGeometryKind::PointSet);
    ASSERT_TRUE(points);
    EXPECT_TRUE(points->empty());
}

TEST(GocadHeaderScan, EveryReadCutScansAsUncut) {
    const std::string file = std::string(test::kTSurf) + std::string(kSGrid);
    auto whole = scan(file, ReaderGeometryKind::Undefined);
    ASSERT_TRUE(whole);
    // Steps of 7 from 1 (1, 8, 15 and so on) make the cuts fall at many different places within
    // keywords, numbers and line ends, without running every size.
    for (std::size_t chunk = 1; chunk <= kSGrid.size(); chunk += 7) {
        tev_parsers::gocad::testing::set_read_chunk(chunk);
        auto cut = scan(file, ReaderGeometryKind::Undefined);
        // The chunk size outlives the scan, so it is set back to 0 before the first ASSERT; a
        // failure that returned early would otherwise leave the small size in force for later
        // tests.
        tev_parsers::gocad::testing::set_read_chunk(0);
        ASSERT_TRUE(cut) << chunk << cut.error().message();
        // The loop indexes both lists by the same i, so equal sizes are needed before it runs.
        ASSERT_EQ(cut->size(), whole->size());
        for (std::size_t i = 0; i < cut->size(); ++i) {
            EXPECT_EQ((*cut)[i].properties, (*whole)[i].properties) << chunk;
            EXPECT_EQ((*cut)[i].regions, (*whole)[i].regions) << chunk;
            EXPECT_EQ((*cut)[i].color, (*whole)[i].color) << chunk;
            EXPECT_EQ((*cut)[i].name, (*whole)[i].name) << chunk;
        }
    }
}

TEST(GocadHeaderScan, Failures) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // One bad object fails the whole scan in these cases; none is skipped. A HEADER without a name
    // belongs here, unlike an object with no HEADER at all, which is left out with a warning. END
    // has to stand as its own word, so END_ORIGINAL_COORDINATE_SYSTEM and ENDSEGTETRA do not close
    // an object. The last message ends in a blank, which is part of the comparison.
    const std::vector<Case> cases{
        {"no END", "GOCAD TSurf 1\nHEADER {\nname:a\n}\nVRTX 1 0 0 0\n", "Gocad file ends with incomplete geometry."},
        {"END_ lines end nothing", "GOCAD TSurf 1\nEND_ORIGINAL_COORDINATE_SYSTEM\nENDSEGTETRA\n",
         "Gocad file ends with incomplete geometry."},
        {"SGrid without alignment", "GOCAD SGrid 1\nHEADER {\nname:a\n}\nAXIS_N 2 2 2\nEND\n",
         "SGrid header file should contain PROP_ALIGNMENT but it was not found."},
        {"two HEADER blocks, the second without name", "GOCAD TSurf 1\nHEADER {\nname:a\n}\nHEADER {\nx:1\n}\nEND\n",
         "no name in header found"},
        {"bad colour", "GOCAD TSurf 1\nHEADER {\nname:a\n*solid*color:red\n}\nEND\n",
         "Cannot read the colour with parse_color: Char (input: red)"},
        {"empty object", "GOCAD\nEND\n", "invalid syntax: 'Parser with message Space' "},
    };
    for (const auto& c : cases) {
        auto r = scan(c.text, ReaderGeometryKind::Undefined);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(GocadHeaderScan, EdgesOfObjects) {
    // "END" followed by blanks ends an object; an object whose HEADER has
    // no colour has none; two properties without storage types are Float64
    // vertex properties.
    const std::string text =
        "GOCAD VSet 1\nHEADER {\nname:p\n}\nPROPERTIES a b\nNO_DATA_VALUES 0 0\nESIZES 1 1\nVRTX 1 0 0 0 1 2\nEND  \n"
        "GOCAD Voxet 1\nHEADER {\nname:v\n*solid*color:1 0 0\n}\nEND";
    auto r = scan(text, ReaderGeometryKind::Undefined);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2U);
    EXPECT_EQ((*r)[0].name, "p");
    EXPECT_FALSE((*r)[0].color);
    EXPECT_TRUE((*r)[0].attributes.empty());
    EXPECT_EQ((*r)[0].properties, (std::vector<ReaderProperty>{{"a", 0, ParserPropertyType::Float64},
                                                               {"b", 0, ParserPropertyType::Float64}}));
    // The blanks and the newline after END still belong to the first object, so its range runs up
    // to the next GOCAD.
    EXPECT_EQ((*r)[0].byte_range.second, static_cast<std::int64_t>(text.find("GOCAD Voxet")));
    EXPECT_FALSE((*r)[1].color);
    // The last END has no newline after it; the end of the file closes the object just as well.
    EXPECT_EQ((*r)[1].byte_range.second, static_cast<std::int64_t>(text.size()));
}

// Every object the listing offers reads under the name it was listed with:
// a HEADER on one line ("HEADER {name:x}", entries split by ';'), a name in
// Latin-1 (decoded, as the other texts of such files); an object without a
// named HEADER, which its read refuses, is not offered and is named in a
// WARN, the file's other objects listed all the same.
TEST(GocadHeaderScan, ListedObjectsReadUnderTheirNames) {
    const std::string body = "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
    struct Case {
        const char* what;
        std::string header;
        std::string name;  // empty: not listed, the read refused
    };
    // In the one-line form the blanks around a value are dropped, so " two words " is listed as
    // "two words". The Latin-1 byte FC becomes C3 BC in UTF-8. An empty header string leaves the
    // object without a HEADER.
    const std::vector<Case> cases{
        {"header on one line", "HEADER {name:x}\n", "x"},
        {"one line, several entries", "HEADER { name: two words ; *solid*color: 1 0 0 1 }\n", "two words"},
        {"Latin-1 name", "HEADER {\nname:Gr\xFCn\n}\n", "Gr\xC3\xBCn"},
        {"no header", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The object under test comes first, so its byte range is 0 to object.size(). The second
        // object, named "other", shows whether the scan goes on after a skipped one.
        const std::string object = "GOCAD TSurf 1\n" + c.header + body;
        const std::string text = object + "GOCAD TSurf 1\nHEADER {\nname:other\n}\n" + body;
        tev_testing::TempDir dir("gocad-names");
        dir.write_file("model.ts", text);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto listed = parse_gocad_headers(dir.path(), "model.ts", ReaderGeometryKind::Undefined);
        // The previous sink goes back before the first ASSERT, so an early return cannot leave the
        // capture installed. It also keeps messages of the read below out of the captured lines.
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(listed) << listed.error().full();
        std::vector<std::string> names;
        for (const auto& h : *listed) names.push_back(h.name);
        const auto warns = capture->lines(tev_helper::log::Level::Warn);
        // Reading by byte range is how a single object is picked out of a file with several.
        GocadReadOptions first;
        first.read_offset_start = 0;
        first.read_offset_end = object.size();
        auto read = run(GocadParser(first).parse(dir.path(), "model.ts", tev_parsers::MemorySink{}));
        if (c.name.empty()) {
            EXPECT_EQ(names, std::vector<std::string>{"other"});
            ASSERT_EQ(warns.size(), 1U);
            EXPECT_NE(warns[0].find("Skipped the GOCAD TSurf object at byte 0: it has no HEADER with a name"),
                      std::string::npos)
                << warns[0];
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().root(), "No Header found");
            // A refused read has no value, so the checks on names and parts below do not apply.
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{c.name, "other"}));
        // warns.front() is evaluated only if the check fails, and then the list has at least one
        // line.
        EXPECT_TRUE(warns.empty()) << warns.front();
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(read->metadata.name, c.name);
        EXPECT_EQ(read->parts.at(0).metadata().name, c.name);
    }
}

// A mesh's listing is the columns its read fills, by name and type: one
// per component (ESIZES above 1: name, name_1, ..., numbered past every
// name the file's properties carry), floats as Float64, Short and Long
// storage as Int64.
TEST(GocadHeaderScan, MeshListingIsTheColumnsTheReadFills) {
    using T = ParserPropertyType;
    struct Case {
        const char* name;
        const char* lines;
        const char* vertex;
        std::vector<ReaderProperty> listed;
    };
    // A VRTX line carries an index, three coordinates and then as many values as ESIZES add up to:
    // 3 + 2 = 5 in the components row. In the last row the second component of the first v would
    // be v_1, but a property has that name, so it becomes v_2; the second property called v then
    // gets v_3. The columns stay in the order of the PROPERTIES line.
    const std::vector<Case> cases{
        {"no storage types", "PROPERTIES a b\nNO_DATA_VALUES -99 -99\nESIZES 1 1\n", "VRTX 1 0 0 0 0.1 2\n",
         {{"a", 0, T::Float64}, {"b", 0, T::Float64}}},
        {"Float, Short and Long", "PROPERTIES a b c\nNO_DATA_VALUES -99 -99 -99\nESIZES 1 1 1\n"
                                  "PROP_STORAGE_TYPES Float Short Long\n",
         "VRTX 1 0 0 0 0.1 2 3\n", {{"a", 0, T::Float64}, {"b", 0, T::Int64}, {"c", 0, T::Int64}}},
        {"components", "PROPERTIES v i\nNO_DATA_VALUES -99 -99\nESIZES 3 2\nPROP_STORAGE_TYPES Float Long\n",
         "VRTX 1 0 0 0 0.1 0.2 0.3 4 5\n",
         {{"v", 0, T::Float64}, {"v_1", 0, T::Float64}, {"v_2", 0, T::Float64}, {"i", 0, T::Int64},
          {"i_1", 0, T::Int64}}},
        // A component's name another property carries: the component is
        // numbered past it, each column its own name.
        {"a component beside a property of its name", "PROPERTIES v v_1 v\nNO_DATA_VALUES -99 -99 -99\nESIZES 2 1 1\n",
         "VRTX 1 0 0 0 0.1 0.2 7 8\n", {{"v", 0, T::Float64}, {"v_2", 0, T::Float64}, {"v_1", 0, T::Float64},
                                       {"v_3", 0, T::Float64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("gocad-mesh-listing");
        // Doubled braces are how fmt writes a literal brace. The property lines have to stand
        // before SUBVSET and the vertex, since they say how its values are divided into columns.
        dir.write_file("m.vs", fmt::format("GOCAD VSet 1\nHEADER {{\nname:m\n}}\n{}SUBVSET\n{}END\n", c.lines, c.vertex));
        auto headers = parse_gocad_headers(dir.path(), "m.vs", ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers) << headers.error().message();
        ASSERT_EQ(headers->size(), 1U);
        EXPECT_EQ((*headers)[0].properties, c.listed);
        auto g = tev_testing::run(GocadParser(GocadReadOptions{}).parse(dir.path(), "m.vs", tev_parsers::MemorySink{}));
        ASSERT_TRUE(g) << g.error().message();
        ASSERT_EQ(g->parts.size(), 1U);
        const auto& columns = g->parts[0].metadata().properties;
        // Listing and columns are compared position by position, so a differing count has to stop
        // the test first.
        ASSERT_EQ(columns.size(), c.listed.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(columns[i].name(), c.listed[i].name);
            EXPECT_EQ(columns[i].type(), tev_parsers::to_property_type(c.listed[i].type));
        }
    }
}

// Axes and counts are given in full, which leaves ASCII_DATA_FILE as the reason for the refusal.
// No test writes values.txt, so the refusal must not depend on that file being there.
constexpr std::string_view kAsciiVoxet =
    "GOCAD Voxet 1\n"
    "HEADER {\n"
    "name:text values\n"
    "}\n"
    "AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 2 2 2\n"
    "ASCII_DATA_FILE values.txt\n"
    "PROPERTY 1 random\n"
    "PROP_ESIZE 1 4\n"
    "END\n";

// A Well (not read) and a voxet whose values are text (refused by its
// reader) cost the file none of its other objects: the Well is named at
// INFO, the voxet at WARN, meant for the person who chose the file.
TEST(GocadHeaderScan, KindsWeDoNotReadAreSkipped) {
    auto events = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
    auto old = tev_helper::log::set_sink(events);
    // The solid stands last, after both skipped objects, so finding "block" proves that the scan
    // went on past each of them.
    const std::string file = std::string(kWell) + std::string(kAsciiVoxet) + std::string(test::kTSolid);
    auto r = scan(file, ReaderGeometryKind::Undefined);
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1U);
    EXPECT_EQ((*r)[0].name, "block");
    const auto lines = events->lines(tev_helper::log::Level::Info);
    // Other INFO lines may be logged during the scan, so the message is searched for among them
    // and not expected to be the only one.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Skipped the GOCAD Well object at byte 0") != std::string::npos;
    })) << lines.size();
    const auto warned = events->lines(tev_helper::log::Level::Warn);
    // The voxet follows the Well directly, so its byte offset is the Well's size. The message
    // names the object as well, which helps when a file holds several voxets.
    const std::string voxet = fmt::format(
        "Skipped the GOCAD Voxet object text values at byte {}: its values are in an ASCII_DATA_FILE, which is not "
        "read",
        kWell.size());
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(),
                            [&](const std::string& l) { return l.find(voxet) != std::string::npos; }))
        << fmt::format("{}", fmt::join(warned, "\n"));

    // Each read alone keeps its clear refusal.
    tev_testing::TempDir dir("gocad-scan");
    dir.write_file("model.gp", file);
    struct Case {
        std::uint64_t start, end;
        std::string message;
    };
    // The two ranges touch: the end of the Well is exclusive and serves as the start of the voxet.
    // What the scan merely skips is an error when asked for directly.
    const Case cases[] = {
        {0, kWell.size(), "GOCAD Well objects are not read"},
        {kWell.size(), kWell.size() + kAsciiVoxet.size(), "ASCII_DATA_FILE voxets are not supported"},
    };
    for (const auto& c : cases) {
        GocadParser parser(GocadReadOptions{c.start, c.end, {}, std::nullopt});
        auto read = test::run(parser.parse(dir.path(), "model.gp", tev_parsers::MemorySink{}));
        ASSERT_FALSE(read) << c.message;
        EXPECT_EQ(read.error().root(), c.message);
    }
}

// Read into memory, an object carries what its HEADER block says, as the
// header scan lists it: the colour as the Color attribute, every other
// entry but the name as a text attribute under its stored name.
TEST(GocadHeaderScan, InMemoryReadCarriesTheHeaderAttributes) {
    // The quoted key holds a ';', which must not split the entry, and it is stored without its
    // quotes. The blank before a value is dropped, but the one at the end of "x y " is kept.
    const std::string text =
        "GOCAD TSurf 1\nHEADER {\nname:t\n*solid*color:1 0.5 0 0.25\nivolmap: false\nm_subfeature_kind:Horizon\n"
        "\"a;b\": x y \n}\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
    tev_testing::TempDir dir("gocad-attrs");
    dir.write_file("t.ts", text);
    auto listed = parse_gocad_headers(dir.path(), "t.ts", ReaderGeometryKind::Undefined);
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), 1U);
    GocadParser parser(GocadReadOptions{});
    auto read = test::run(parser.parse(dir.path(), "t.ts", tev_parsers::MemorySink{}));
    ASSERT_TRUE(read) << read.error().full();
    using tev_geometry::ObjectAttributeKey;
    // The colour 1 0.5 0 0.25 turns into {0.25, 1, 0.5, 0} with alpha in front. m_subfeature_kind
    // maps to a built-in key, while names without one become custom keys. The order is that of the
    // file.
    const tev_geometry::AttributeList want = {
        {ObjectAttributeKey::Kind::Color, tev_geometry::Color{0.25F, 1.0F, 0.5F, 0.0F}},
        {ObjectAttributeKey::custom("ivolmap"), std::string("false")},
        {ObjectAttributeKey::Kind::SubfeatureKind, std::string("Horizon")},
        {ObjectAttributeKey::custom("a;b"), std::string("x y ")},
    };
    EXPECT_EQ(read->metadata.attributes, want);
    ASSERT_EQ(read->parts.size(), 1U);
    EXPECT_EQ(read->parts[0].metadata().attributes, want);
    // The listing keeps the colour in a field of its own, while the read puts it first in the
    // attribute list. Entry i of the listing thus matches want[i + 1], three listed attributes
    // against four wanted.
    ASSERT_TRUE((*listed)[0].color);
    EXPECT_EQ(*(*listed)[0].color, std::get<tev_geometry::Color>(want[0].second));
    ASSERT_EQ((*listed)[0].attributes.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        // Keys are compared through to_string(), so the built-in subfeature key has to print
        // exactly the name the listing shows.
        EXPECT_EQ((*listed)[0].attributes[i].name, want[i + 1].first.to_string());
        EXPECT_EQ((*listed)[0].attributes[i].value, want[i + 1].second);
    }
}

} // namespace
