// The IFC writer: its text rules (reals, strings, identifiers, values), the
// exact lines of the context and of a TIN and a multi-line group, the CRS
// lines, the archive steps and their texts, round trips through our IFC
// reader (points, triangles, line strings, colour, attributes), and what
// two independent readers read.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/ifc/step.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/ifc.hpp"

namespace tev_writers::ifc {
namespace {

using tev_geometry::AttributeList;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_testing::run;
using tev_testing::TempDir;

// Builds a TIN from raw coordinates with a zero Point in its common data, so the file's placement
// comes from the points alone. Triangles are zero-based indices into points, and nothing here
// checks their range: later tests pass index 7 over three points and expect the writer to refuse
// it.
BufferedGeometry tin(const std::string& name, std::vector<Point> points, std::vector<tev_geometry::Triangle> triangles,
                     AttributeList attributes = {}) {
    return BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
        tev_geometry::CommonData{name, {}, Point{}, std::move(attributes), false}, std::move(points),
        std::move(triangles)));
}

// The multi-line twin of tin(): each segment is a pair of zero-based point indices. The order of
// the segments matters, because the writer joins neighbours into one line string while each starts
// where the last one ended.
BufferedGeometry lines(const std::string& name, std::vector<Point> points,
                       std::vector<tev_geometry::LineSegment> segments, AttributeList attributes = {}) {
    return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
        tev_geometry::CommonData{name, {}, Point{}, std::move(attributes), false}, std::move(points),
        std::move(segments)));
}

// Binary mode keeps the line ends as they are on disk, which the byte-for-byte comparisons rely
// on. A file that cannot be opened gives an empty string, so a check that some text is absent
// means little unless something present is checked as well.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Identifiers and the time stamp vary: masked.
std::string masked(const std::string& text) {
    // An identifier is 22 characters from a 64-letter alphabet between quotes. Other quoted text
    // of that length and alphabet would be masked too, so names in the exact tests must stay clear
    // of it; 'Attributes-dtm' is shorter and has a dash.
    static const std::regex guid("'[0-9A-Za-z_$]{22}'");
    static const std::regex stamp("'[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'");
    // The two patterns cannot overlap, since a time stamp holds dashes and colons that the
    // identifier pattern does not accept.
    return std::regex_replace(std::regex_replace(text, guid, "'ID'"), stamp, "'TIME'");
}

// Writes one geometry into dir and returns the FileWriter that comes back, whose written_files()
// tells the name that was chosen. On failure the Result holds the error in its place, so callers
// check has_value() before they use it.
tev_helper::Result<FileWriter> write_one(const std::filesystem::path& dir, BufferedGeometry g,
                                         IfcWriterSettings settings = {}) {
    FileWriter files(dir);
    return run(write_single_file(std::move(settings), std::move(files), std::move(g)));
}

// The first 22 entities as expected for a geometry called dtm, after masking. The tests below
// count on the next free number being #23, so a line added or removed here shifts each entity
// number they spell out. The name appears three times: in the description, in the file name and as
// the project's long name. Constant entities have reals such as "0." where computed ones read
// "0.0", and some have a blank after a comma; both are part of the exact text.
const std::string kHeader =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('Description [dtm]'),'2;1');\n"
    "FILE_NAME('dtm.ifc','TIME',(''),(''),'','TEV3','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
    "#1=IFCORGANIZATION($,'Brellworks',$,$,$);\n#2=IFCORGANIZATION($,'',$,$,$);\n"
    "#3=IFCAPPLICATION(#1,'3.18.1','TEV','3');\n#4=IFCPERSON($,'','',$,$,$,$,$);\n"
    "#5=IFCPERSONANDORGANIZATION(#4,#2,$);\n#6=IFCOWNERHISTORY(#5,#3,$,$,$,$,$,0);\n"
    "#7=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n#8=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
    "#9=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);\n#10=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#11=IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0);\n"
    "#12=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.017453292519943295),#10);\n"
    "#13=IFCCONVERSIONBASEDUNIT(#11,.PLANEANGLEUNIT.,'DEGREE',#12);\n#14=IFCUNITASSIGNMENT((#7,#8,#9,#13));\n"
    "#15=IFCCARTESIANPOINT((0.,0.,0.));\n#16=IFCDIRECTION((0.,0.,1.));\n#17=IFCDIRECTION((1.,0.,0.));\n"
    "#18=IFCAXIS2PLACEMENT3D(#15,#16,#17);\n#19=IFCLOCALPLACEMENT($, #18);\n#20=IFCDIRECTION((0., 1.));\n"
    "#21=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,2.22045E-12,#18,#20);\n"
    "#22=IFCPROJECT('ID',#6,'Undefined project exported from TEV',$,$,'dtm',$,(#21),#14);\n";

// A number whose fraction, counted from its whole part towards zero, is tiny loses it:
// 3.000000000001 gives 3.0 and -1e-13 gives -0.0 with its sign kept. It is no rounding to the
// nearest integer: 2.9999999999995 has the whole part 2 and a large fraction, so it keeps its
// digits. No value gets an exponent, as 1e-7 shows.
TEST(IfcText, RealsTable) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3.0"},
        {-2.0, "-2.0"},
        {3.000000000001, "3.0"},
        {-1e-13, "-0.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-13, "0.0"},
        {100000.0, "100000.0"},
        {2.9999999999995, "2.9999999999995"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {0.30000000000000004, "0.30000000000000004"},
        {-256504.473888994, "-256504.473888994"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(real_text(v), text) << v;
    EXPECT_EQ(real_text(1e300).size(), 303U);  // every digit, then ".0"
    // The length alone would accept wrong digits; parsing the text back to the same double shows
    // that the 301 digits stand for the value.
    EXPECT_EQ(std::stod(real_text(1e300)), 1e300);
    // Colour components are floats and need their own text rule: 0.8F widened to double is about
    // 0.800000011920929, and real_text would print that tail.
    EXPECT_EQ(colour_component_text(0.8F), "0.8");
    EXPECT_EQ(colour_component_text(1.0F), "1.0");
    EXPECT_EQ(colour_component_text(0.25F), "0.25");
}

// Trailing blanks go and leading ones stay. Quotes and backslashes are doubled, since either would
// otherwise end the text or start an escape. Control characters and é take the two-digit form,
// while ÿ and U+0085 take the four-digit form although they would fit in two. Characters beyond
// U+FFFF take eight digits, with a run of their own each. A byte that is not valid UTF-8 becomes
// U+FFFD. The literal "a\xFF" "b" is split because b would otherwise count as a further hex digit.
TEST(IfcText, StringsTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n", ""},
        {"  a b  \t", "  a b"},
        {"it's", "it''s"},
        {"a\\b", "a\\\\b"},
        {"a\nb\tc", "a\\X\\0Ab\\X\\09c"},
        {"é", "\\X\\E9"},
        {"ÿ", "\\X2\\00FF\\X0\\"},
        {"€", "\\X2\\20AC\\X0\\"},
        {"\xC2\x85x", "\\X2\\0085\\X0\\x"},
        {"\xC2\x80", "\\X2\\0080\\X0\\"},
        {"😀😀", "\\X4\\0001F600\\X0\\\\X4\\0001F600\\X0\\"},
        {"a\xFF" "b", "a\\X2\\FFFD\\X0\\b"},
        {"x,y;(z)", "x,y;(z)"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(encode_step_string(text), encoded) << text;
        // What is written reads back as the text without its trailing blanks.
        auto back = tev_parsers::ifc::decode_string("'" + encoded + "'");
        ASSERT_TRUE(back.has_value()) << encoded;
        // The case with the invalid byte is left out of the comparison: it was written as U+FFFD,
        // so the original byte cannot come back.
        if (text.find('\xFF') == std::string::npos) {
            std::string trimmed = text;
            while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n')) {
                trimmed.pop_back();
            }
            EXPECT_EQ(*back, trimmed) << text;
        }
    }
}

TEST(IfcText, IdentifiersAndValues) {
    // The 16 bytes are 128 bits, while 22 characters of six bits hold 132. The first character
    // therefore carries just two bits: all ones gives 3 and then 21 times $, the last letter of
    // the alphabet.
    std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(compressed_guid(zero), "0000000000000000000000");
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(compressed_guid(ones), "3$$$$$$$$$$$$$$$$$$$$$");
    const std::string a = new_global_id();
    EXPECT_EQ(a.size(), 22U);
    // A second call must give another identifier, since one file holds many of them and they have
    // to differ.
    EXPECT_NE(a, new_global_id());
    // A value that was never set is written as $, the STEP mark for an omitted value, and gets no
    // type name around it.
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{}), "$");
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{std::int64_t{17}}), "IFCINTEGER(17)");
    // A whole double stays a real: 2.0 must not turn into IFCINTEGER(2), or the attribute would
    // change its type when read back.
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{2.0}), "IFCREAL(2.0)");
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{2.5}), "IFCREAL(2.5)");
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{std::string("Layer 1")}), "IFCTEXT('Layer 1')");
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{true}), "IFCBOOLEAN(.T.)");
    // 86399 seconds into 31 December 1969 is one second before the Unix epoch, so the stamp is -1.
    // This covers times before 1970, where the count is negative.
    EXPECT_EQ(ifc::attribute_value_text(ObjectAttributeValue{tev_helper::UtcDateTime{1969, 12, 31, 86399, 0}}),
              "IFCTIMESTAMP(-1)");
}

// The tree maps a node to its parents, and the path runs from the leaf up to the root.
TEST(IfcText, FullPathTable) {
    const tev_helper::node_tree::NodeTree tree{{"Model", {"Unit 1"}}, {"Unit 1", {"Layer A"}}};
    const auto oname = [](std::string v) {
        return AttributeList{{ObjectAttributeKey(ObjectAttributeKey::Kind::Oname), ObjectAttributeValue(std::move(v))}};
    };
    EXPECT_EQ(full_path("Layer A", {}, tree, std::nullopt), "Layer A/Unit 1/Model");
    // An oname that differs from the name becomes a step of its own right after it; the next case
    // shows that an equal one is not repeated. The parents are still looked up under the name:
    // "Top" is not in the tree, yet Unit 1 and Model follow.
    EXPECT_EQ(full_path("Layer A", oname("Top"), tree, std::nullopt), "Layer A/Top/Unit 1/Model");
    EXPECT_EQ(full_path("Layer A", oname("Layer A"), tree, std::nullopt), "Layer A/Unit 1/Model");
    // The last argument names the node whose parents are followed in place of the name's own. That
    // node does not appear in the path itself: with "Unit 1" the walk goes straight on to Model.
    EXPECT_EQ(full_path("x", {}, tree, std::string("Unit 1")), "x/Model");
    // Two nodes that are each other's parent would make the walk endless; it stops at the first
    // node it has already passed, which gives a/b.
    const tev_helper::node_tree::NodeTree cycle{{"a", {"b"}}, {"b", {"a"}}};
    EXPECT_EQ(full_path("a", {}, cycle, std::nullopt), "a/b");
}

TEST(IfcWriter, TinLinesExactly) {
    TempDir dir;
    // The colour's first component is alpha: {1.0, 1.0, 0.5, 0.0} appears below as the RGB triple
    // 1.0, 0.5, 0.0. The colour goes into the surface style and not into the property set, so just
    // oname and m_gid become properties.
    const AttributeList attributes{
        {ObjectAttributeKey(ObjectAttributeKey::Kind::Oname), ObjectAttributeValue(std::string("Layer 1"))},
        {ObjectAttributeKey(ObjectAttributeKey::Kind::Color), ObjectAttributeValue(tev_geometry::Color{1.0F, 1.0F, 0.5F, 0.0F})},
        {ObjectAttributeKey::custom("m_gid"), ObjectAttributeValue(std::int64_t{17})},
    };
    // The lowest corner (100, 200, 10) becomes the placement #34, and the points are written
    // relative to it: (100, 201, 12) turns into (0.0, 1.0, 2.0). Triangle indices are one-based in
    // the file, so 0, 1, 2 reads 1, 2, 3.
    auto files = write_one(dir.path(),
                           tin("dtm", {{100, 200, 10}, {101, 200, 10}, {100, 201, 12}}, {{{0, 1, 2}}}, attributes));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    // Paths in written_files() are relative to the directory the FileWriter was given, so the
    // tests join them with dir.path() before they open a file.
    EXPECT_EQ(files->written_files(), (std::vector<std::filesystem::path>{"dtm.ifc"}));
    // The building #39 and the proxy #41 share the placement #38, which hangs on the site's
    // placement #19. The styled item #33 must point at the face set #26, since that is how the
    // colour reaches the mesh.
    const std::string expected =
        kHeader +
        "#23=IFCSITE('ID',#6,'Undefined site exported from TEV',$,$,#19,$,$,.ELEMENT.,$,$,$,$,$);\n"
        "#24=IFCRELAGGREGATES('ID',#6,$,$,#22,(#23));\n"
        "#25=IFCCARTESIANPOINTLIST3D(((0.0,0.0,0.0),(1.0,0.0,0.0),(0.0,1.0,2.0)));\n"
        "#26=IFCTRIANGULATEDFACESET(#25,$,$,((1,2,3)),$);\n"
        "#27=IFCSHAPEREPRESENTATION(#21,'Body','Tessellation',(#26));\n#28=IFCPRODUCTDEFINITIONSHAPE($,$,(#27));\n"
        "#29=IFCCOLOURRGB($,1.0,0.5,0.0);\n#30=IFCSURFACESTYLESHADING(#29,$);\n"
        "#31=IFCSURFACESTYLE('RGBColor',.BOTH.,(#30));\n#32=IFCPRESENTATIONSTYLEASSIGNMENT((#31));\n"
        "#33=IFCSTYLEDITEM(#26,(#32),$);\n#34=IFCCARTESIANPOINT((100.0,200.0,10.0));\n"
        "#35=IFCDIRECTION((0.,0.,1.));\n#36=IFCDIRECTION((1.,0.,0.));\n#37=IFCAXIS2PLACEMENT3D(#34,#35,#36);\n"
        "#38=IFCLOCALPLACEMENT(#19,#37);\n#39=IFCBUILDING('ID',#6,'dtm',$,$,#38,$,$,.ELEMENT.,$,$,$);\n"
        "#40=IFCRELAGGREGATES('ID',#6,$,$,#23,(#39));\n#41=IFCBUILDINGELEMENTPROXY('ID',#6,'dtm',$,$,#38,#28,$,$);\n"
        "#42=IFCRELCONTAINEDINSPATIALSTRUCTURE('ID',#6,$,$,(#41),#39);\n"
        "#43=IFCPROPERTYSINGLEVALUE('oname','oname',IFCTEXT('Layer 1'),$);\n"
        "#44=IFCPROPERTYSINGLEVALUE('m_gid','m_gid',IFCINTEGER(17),$);\n"
        "#45=IFCPROPERTYSET('ID',#6,'Attributes-dtm',$,(#43,#44));\n"
        "#46=IFCRELDEFINESBYPROPERTIES('ID',#6,$,$,(#41),#45);\nENDSEC;\nEND-ISO-10303-21;\n";
    EXPECT_EQ(masked(slurp(dir.path() / "dtm.ifc")), expected);
}

// Points first beside a TIN and lines: the file holds the TIN (the kind
// it takes), not a refusal after the points were chosen.
TEST(IfcWriter, PointsBesideATinAndLinesDoNotDecideTheKind) {
    TempDir dir;
    std::vector<BufferedGeometry> parts;
    parts.push_back(tev_testing::geometry::point_set("wells", {{5, 5, 5}}));
    parts.push_back(tin("top", {{100, 200, 10}, {101, 200, 10}, {100, 201, 12}}, {{{0, 1, 2}}}));
    parts.push_back(lines("fault", {{0, 0, 0}, {1, 1, 1}}, {{{0, 1}}}));
    auto files = write_one(dir.path(), tev_testing::geometry::collection("mixed", std::move(parts)));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    // This looks for the face set alone and says nothing about what becomes of the points and the
    // lines.
    EXPECT_NE(slurp(dir.path() / files->written_files().at(0)).find("IFCTRIANGULATEDFACESET"), std::string::npos);
}

TEST(IfcWriter, MultiLineAndEmptyGroupsExactly) {
    TempDir dir;
    // Unlike a TIN, a multi-line keeps its coordinates as given under a placement at zero, and
    // that placement is not tied to the site. Without a colour attribute the line gets the grey
    // 0.8, 0.8, 0.8, and without attributes no property set is written.
    auto files = write_one(dir.path(), lines("dtm", {{0, 0, 0}, {1.5, -2, 3}}, {{{0, 1}}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    const std::string site = "#23=IFCSITE('ID',#6,'Undefined site exported from TEV',$,$,#19,$,$,.ELEMENT.,$,$,$,$,$);\n"
                             "#24=IFCRELAGGREGATES('ID',#6,$,$,#22,(#23));\n";
    EXPECT_EQ(masked(slurp(dir.path() / "dtm.ifc")),
              kHeader + site +
                  "#25=IFCCARTESIANPOINT((0.0,0.0,0.0));\n#26=IFCCARTESIANPOINT((1.5,-2.0,3.0));\n"
                  "#27=IFCPOLYLINE((#25,#26));\n#28=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#27);\n"
                  "#29=IFCCOMPOSITECURVE((#28),.F.);\n#30=IFCGEOMETRICCURVESET((#29));\n"
                  "#31=IFCSHAPEREPRESENTATION(#21,'Body','GeometricCurveSet',(#30));\n"
                  "#32=IFCPRODUCTDEFINITIONSHAPE($,$,(#31));\n#33=IFCCOLOURRGB($,0.8,0.8,0.8);\n"
                  "#34=IFCCURVESTYLEFONTPATTERN(650.,1.);\n#35=IFCCURVESTYLEFONT('',(#34));\n"
                  "#36=IFCCURVESTYLE('RGBColor',#35,$,#33,.T.);\n#37=IFCSTYLEDITEM(#30,(#36),$);\n"
                  "#38=IFCCARTESIANPOINT((0.,0.,0.));\n#39=IFCAXIS2PLACEMENT3D(#38,$,$);\n"
                  "#40=IFCLOCALPLACEMENT($,#39);\n#41=IFCBUILDINGELEMENTPROXY('ID',#6,'dtm',$,$,#40,#32,$,$);\n"
                  "ENDSEC;\nEND-ISO-10303-21;\n");

    // Without triangles or segments: the proxy without a representation,
    // its attributes kept.
    const AttributeList flag{{ObjectAttributeKey::custom("ok"), ObjectAttributeValue(true)}};
    // The face set, shape and style lines are all left out here, so the placement takes #25 to
    // #29: a point, two directions, an axis placement and the local placement. The proxy then
    // refers to #29, with $ where its shape would be.
    auto empty_tin = write_one(dir.path(), tin("e", {{1, 2, 3}}, {}, flag));
    ASSERT_TRUE(empty_tin.has_value()) << empty_tin.error().full();
    const std::string tin_text = slurp(dir.path() / "e.ifc");
    EXPECT_EQ(tin_text.find("IFCTRIANGULATEDFACESET"), std::string::npos);
    EXPECT_NE(tin_text.find("IFCBUILDINGELEMENTPROXY('"), std::string::npos) << tin_text;
    EXPECT_NE(tin_text.find(",#29,$,$,$);\n"), std::string::npos) << tin_text;
    EXPECT_NE(tin_text.find("IFCPROPERTYSINGLEVALUE('ok','ok',IFCBOOLEAN(.T.),$)"), std::string::npos);
    auto empty_lines = write_one(dir.path(), lines("f", {}, {}, flag));
    ASSERT_TRUE(empty_lines.has_value()) << empty_lines.error().full();
    const std::string line_text = slurp(dir.path() / "f.ifc");
    // The placement of a multi-line has no directions and takes three entities, #25 to #27, which
    // puts the proxy at #28.
    EXPECT_NE(line_text.find("#28=IFCBUILDINGELEMENTPROXY('"), std::string::npos) << line_text;
    EXPECT_NE(line_text.find(",#27,$,$,$);\n"), std::string::npos) << line_text;
}

TEST(IfcWriter, ProjectedCrsLines) {
    TempDir dir;
    struct Case {
        const char* what;
        std::optional<tev_geometry::transformator::srs::SrsDescription> srs;
        std::string lines;  // empty: none
    };
    using Srs = tev_geometry::transformator::srs::SrsDescription;
    // Only an authority spelled EPSG with the code of a projected system gives the two extra
    // lines; they take #23 and #24 and push the site to #25. The other cases must leave the
    // numbering untouched, so an unusable reference system is not an error here.
    const std::vector<Case> cases = {
        {"EPSG 25832", Srs{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt},
         "#23=IFCPROJECTEDCRS('EPSG:25832','ETRS89 / UTM zone 32N','ETRS89','GRS 1980','ETRS89 / UTM','32N',#7);\n"
         "#24=IFCMAPCONVERSION(#21,#23,500000.0,0.5,-3.0,$,$,$);\n"},
        {"lower-case authority", Srs{"x", "epsg", "25832", std::nullopt, std::nullopt}, ""},
        {"geographic", Srs{"WGS 84", "EPSG", "4326", std::nullopt, std::nullopt}, ""},
        {"none", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        IfcWriterSettings settings;
        settings.srs = c.srs;
        // The same translation is set in all four cases. It shows up in IFCMAPCONVERSION as
        // 500000.0, 0.5, -3.0, and without a projected system the site follows directly at #23.
        settings.translation = {500000.0, 0.5, -3.0};
        auto files = write_one(dir.path(), tin("dtm", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}), settings);
        ASSERT_TRUE(files.has_value()) << c.what << ": " << files.error().full();
        // The cases share one directory and the geometry is called dtm each time, so later files
        // cannot keep the name dtm.ifc; the name is taken from the writer.
        const std::string text = slurp(dir.path() / files->written_files().back());
        const auto at = text.find("#23=");
        ASSERT_NE(at, std::string::npos) << c.what;
        if (c.lines.empty()) {
            EXPECT_TRUE(text.substr(at).starts_with("#23=IFCSITE(")) << c.what;
        } else {
            EXPECT_EQ(text.substr(at, c.lines.size()), c.lines) << c.what;
            EXPECT_NE(text.find("#25=IFCSITE("), std::string::npos) << c.what;
        }
    }
}

// The archive writer expects its calls in order: set the kind, begin the archive, write the
// geometries, finish. The first block breaks that order step by step and checks the message each
// time.
TEST(IfcWriter, ArchiveStepsAndRefusals) {
    TempDir dir;
    // Kind checks before anything exists.
    {
        auto writer = ifc_archive_writer({});
        EXPECT_EQ(writer->begin_archive(FileWriter(dir.path()), "x").error().full(),
                  "Geometry kind must be set in multigeometry writer");
        // Setting an unsupported kind succeeds by itself; the refusal comes when the archive is
        // begun.
        ASSERT_TRUE(writer->set_geometry_kind(GeometryKind::PointSet).has_value());
        EXPECT_EQ(writer->begin_archive(FileWriter(dir.path()), "x").error().full(),
                  "Only Tins and MultiLines can be written by IFC writer (a PointSet given)");
        // No archive has been begun, so both a write and a finish stop at the missing name.
        auto grow = run(writer->write_boxed(FileWriter(dir.path()), tin("t", {}, {})));
        EXPECT_EQ(grow.error().full(), "Archive name not present when writing muligeometry IFC file.");
        FileWriter files(dir.path());
        EXPECT_EQ(run(writer->finish(files)).error().full(),
                  "Archive name not present when writing multigeometry IFC file.");
    }
    // Two TINs and a multi-line in one archive; a second begin keeps it; a
    // point set is refused; a second archive of the same name is its own file.
    for (int round = 0; round < 2; ++round) {
        auto writer = ifc_archive_writer({});
        ASSERT_TRUE(writer->set_geometry_kind(GeometryKind::Tin).has_value());
        auto files = writer->begin_archive(FileWriter(dir.path()), "survey");
        ASSERT_TRUE(files.has_value()) << files.error().full();
        // The second begin asks for the name "other", but the archive in progress goes on: the
        // directory listing below has no other.ifc.
        files = writer->begin_archive(std::move(*files), "other");
        ASSERT_TRUE(files.has_value());
        for (auto g : {tin("a", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}),
                       tin("b", {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}, {{{0, 2, 1}}}),
                       lines("c", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{{0, 1}}, {{1, 2}}})}) {
            files = run(writer->write_boxed(std::move(*files), std::move(g)));
            ASSERT_TRUE(files.has_value()) << files.error().full();
        }
        // A triangle beyond its points is refused before any line of it.
        auto bad = run(writer->write_boxed(FileWriter(dir.path()), tin("bad", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 7}}})));
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().root(), "An element refers to point 7 of 3");
        auto points =
            run(writer->write_boxed(FileWriter(dir.path()), BufferedGeometry::make<GeometryKind::PointSet>({})));
        ASSERT_FALSE(points.has_value());
        // root() is compared as the bare message, while full() carries the context around it,
        // where the kind that was given is named.
        EXPECT_EQ(points.error().root(), "The IFC writer supports only Tins, Multilines.");
        // The refusal names the kind it was given.
        EXPECT_NE(points.error().full().find("is a PointSet"), std::string::npos) << points.error().full();
        // Finishing consumes the writer and completes the file; the closing ENDSEC and
        // END-ISO-10303-21 lines are checked below.
        ASSERT_TRUE(run(finish_writer(std::move(writer), *files)).has_value());
    }
    // The archives hold what was written: read them back.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // The second round finds survey.ifc in place and writes survey_1.ifc beside it. The exact list
    // also shows that the refused writes left no files.
    EXPECT_EQ(names, (std::vector<std::string>{"survey.ifc", "survey_1.ifc"}));
    const std::string text = slurp(dir.path() / "survey.ifc");
    EXPECT_NE(text.find("FILE_DESCRIPTION(('Description [survey]'),'2;1');"), std::string::npos);
    EXPECT_NE(text.find("FILE_NAME('survey.ifc',"), std::string::npos);
    EXPECT_TRUE(text.ends_with("ENDSEC;\nEND-ISO-10303-21;\n"));
    const tev_parsers::ifc::IfcReadOptions tin_only{tev_parsers::ifc::RequestedKind::Tin, {}};
    auto tins = run(tev_parsers::ifc::parse_file(dir.path(), "survey.ifc", tin_only));
    ASSERT_TRUE(tins.has_value()) << tins.error().full();
    EXPECT_EQ(tins->parts.size(), 2U);
    EXPECT_EQ(tins->metadata.name, "survey");
    // The refused surface must leave no trace in an archive that goes on after it, not even its
    // name.
    EXPECT_EQ(text.find("'bad'"), std::string::npos);
    // With default options this mixed file yields its multi-line and not the two TINs, which is
    // why the TINs were read with a request of their own above.
    const tev_parsers::ifc::IfcReadOptions any;
    auto multi = run(tev_parsers::ifc::parse_file(dir.path(), "survey.ifc", any));
    ASSERT_TRUE(multi.has_value()) << multi.error().full();
    ASSERT_EQ(multi->parts.size(), 1U);
    // The segments 0-1 and 1-2 meet at point 1 and form one line string, so three points come back
    // and not four.
    EXPECT_EQ(multi->parts[0].get_if<GeometryKind::MultiLine>()->points.get().size(), 3U);

    // A collection first, or second: the same archive either way, each
    // feature's surfaces in it.
    for (const bool collection_first : {true, false}) {
        SCOPED_TRACE(collection_first ? "collection first" : "collection second");
        TempDir both;
        std::vector<BufferedGeometry> parts;
        parts.push_back(tin("p1", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
        parts.push_back(tin("p2", {{0, 0, 3}, {1, 0, 3}, {0, 1, 3}}, {{{0, 1, 2}}}));
        std::vector<BufferedGeometry> features;
        features.push_back(tev_testing::geometry::collection("rocks", std::move(parts)));
        features.push_back(tin("lone", {{0, 0, 9}, {1, 0, 9}, {0, 1, 9}}, {{{0, 1, 2}}}));
        if (!collection_first) std::swap(features[0], features[1]);
        auto writer = ifc_archive_writer({});
        // The kind is taken from whichever feature comes first, so one pass begins the archive as
        // a collection and the other as a TIN.
        ASSERT_TRUE(writer->set_geometry_kind(features[0].kind()).has_value());
        auto files = writer->begin_archive(FileWriter(both.path()), "archive");
        ASSERT_TRUE(files.has_value()) << files.error().full();
        for (auto& g : features) {
            files = run(writer->write_boxed(std::move(*files), std::move(g)));
            ASSERT_TRUE(files.has_value()) << files.error().full();
        }
        ASSERT_TRUE(run(finish_writer(std::move(writer), *files)).has_value());
        auto back = run(tev_parsers::ifc::parse_file(both.path(), "archive.ifc", tin_only));
        ASSERT_TRUE(back.has_value()) << back.error().full();
        // Three surfaces went in as two features, and two parts come back: the pair inside "rocks"
        // counts as one.
        EXPECT_EQ(back->parts.size(), 2U);
    }

    // Refused single writes leave no file.
    TempDir clean;
    // Point numbers in the messages are zero-based: "point 1" is the second point, and "point 7 of
    // 3" is an index beyond the last valid one, 2.
    const std::vector<std::pair<BufferedGeometry, std::string>> refused = {
        {tin("nan", {{0, 0, 0}, {std::nan(""), 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}),
         "Geometry nan has a non-finite coordinate at point 1"},
        {lines("inf", {{0, 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0}}, {{{0, 1}}}),
         "Geometry inf has a non-finite coordinate at point 1"},
        {BufferedGeometry::make<GeometryKind::PointSet>({}),
         "Only Tins and MultiLines can be written by IFC writer (a PointSet given)"},
        {tin("field", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 7}}}), "An element refers to point 7 of 3"},
    };
    for (const auto& [g, message] : refused) {
        auto r = write_one(clean.path(), g);
        ASSERT_FALSE(r.has_value()) << message;
        EXPECT_EQ(r.error().root(), message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(clean.path()));
}

TEST(IfcWriter, RoundTripsThroughOurReader) {
    // These names hold what STEP treats specially (quotes, backslashes, commas, semicolons,
    // brackets), characters from each escape form, and the empty text. None ends in a blank, since
    // the writer drops trailing blanks and the name would not compare equal.
    const std::vector<std::string> names = {"plain", "it's", "back\\slash", "a,b;c(d)", "inner  blanks", "Grüße €😀", ""};
    const std::vector<Point> utm = {{256504.473888994, 7011526.23615213, 33.25},
                                    {256561.6328125, 7011561.1221875, 34.25},
                                    {256560.89, 7011567.65714286, 34.125}};
    for (const auto& name : names) {
        TempDir dir;
        const AttributeList attributes{
            {ObjectAttributeKey::custom("label"), ObjectAttributeValue(name)},
            {ObjectAttributeKey::custom("depth"), ObjectAttributeValue(-1e300)},
            {ObjectAttributeKey(ObjectAttributeKey::Kind::Color), ObjectAttributeValue(tev_geometry::Color{1.0F, 0.25F, 0.5F, 1.0F})},
        };
        const std::string file_name = name.empty() ? "" : name;
        auto files = write_one(dir.path(), tin(name, utm, {{{0, 1, 2}}}, attributes));
        ASSERT_TRUE(files.has_value()) << name << ": " << files.error().full();
        ASSERT_EQ(files->written_files().size(), 1U);
        // The file name is asked for and not built from the geometry's name, which may be empty or
        // hold characters that do not suit a file name.
        const std::string written = files->written_files()[0].string();
        const tev_parsers::ifc::IfcReadOptions any;
        auto back = run(tev_parsers::ifc::parse_file(dir.path(), written, any));
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().full();
        // The collection is named after the project's LongName: the name.
        EXPECT_EQ(back->metadata.name, name);
        ASSERT_EQ(back->parts.size(), 1U);
        const auto* mesh = back->parts[0].get_if<GeometryKind::Tin>();
        ASSERT_NE(mesh, nullptr);
        // Compared without a tolerance. The writer subtracts the placement and the reader adds it
        // again; each coordinate here lies within a factor of two of the lowest one, so the
        // difference is exact in double and the sum restores the same value. Points spread more
        // widely could differ in the last digit.
        EXPECT_EQ(mesh->points.get(), utm) << name;
        EXPECT_EQ(mesh->primitives.get(), (std::vector<tev_geometry::Triangle>{{{0, 1, 2}}}));
        auto headers = tev_parsers::ifc::read_model_info(dir.path(), written, tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers.has_value()) << headers.error().full();
        ASSERT_EQ(headers->size(), 1U);
        EXPECT_EQ((*headers)[0].color, (tev_geometry::Color{1.0F, 0.25F, 0.5F, 1.0F}));
        // Three attributes went in and two come back, because the colour is returned in its own
        // field.
        ASSERT_EQ((*headers)[0].attributes.size(), 2U);
        EXPECT_EQ((*headers)[0].attributes[0].name, "label");
        EXPECT_EQ(std::get<std::string>((*headers)[0].attributes[0].value), name);
        // std::get throws if the value came back as another type, so this checks that -1e300 is
        // still a real as well as its size.
        EXPECT_EQ(std::get<double>((*headers)[0].attributes[1].value), -1e300);
    }
    // Multi-lines: line strings where the segments break.
    TempDir dir;
    const std::vector<Point> pts = {{-1, -2, -3}, {1e300, 0, 0}, {0.1, 0.2, 0.3}, {5, 5, 5}};
    // The first three segments chain from point 0 to point 3. The fourth starts at 0 and not at 3,
    // so it begins a new line string with its own copies of its end points: six points come back,
    // and the last segment reads 4-5.
    auto files = write_one(dir.path(), lines("l", pts, {{{0, 1}}, {{1, 2}}, {{2, 3}}, {{0, 3}}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    const tev_parsers::ifc::IfcReadOptions any;
    auto back = run(tev_parsers::ifc::parse_file(dir.path(), "l.ifc", any));
    ASSERT_TRUE(back.has_value()) << back.error().full();
    EXPECT_EQ(back->metadata.name, "l");
    const auto* mesh = back->parts.at(0).get_if<GeometryKind::MultiLine>();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->points.get(), (std::vector<Point>{pts[0], pts[1], pts[2], pts[3], pts[0], pts[3]}));
    EXPECT_EQ(mesh->primitives.get(),
              (std::vector<tev_geometry::LineSegment>{{{0, 1}}, {{1, 2}}, {{2, 3}}, {{4, 5}}}));
}

// web-ifc (tools/format-peers), a second independent reader, places the
// mesh where it lies (far from the origin too), keeps the triangles, the
// line strings as written, the names and the property values.
TEST(IfcWriter, WebIfcReadsTheSame) {
    using nlohmann::json;
    TempDir dir;
    // Floats near 5432000 are 0.5 apart, so a reader that works in single precision could not hold
    // 5432000.25. The mesh survives because its points are written relative to a placement close
    // to them.
    const std::vector<Point> corners = {{456000.5, 5432000.25, 310}, {456010.5, 5432000.25, 312.5},
                                        {456000.5, 5432010.75, 309}, {456010.5, 5432010.75, 311}};
    const std::string name = "it's a,b Grüße €";
    const AttributeList attributes{{ObjectAttributeKey::custom("depth"), ObjectAttributeValue(-2.5)},
                                   {ObjectAttributeKey::custom("label"), ObjectAttributeValue(name)},
                                   {ObjectAttributeKey::custom("n"), ObjectAttributeValue(std::int64_t{-7})}};
    auto mesh = write_one(dir.path(), tin(name, corners, {{{0, 1, 2}}, {{2, 1, 3}}}, attributes));
    ASSERT_TRUE(mesh.has_value()) << mesh.error().full();
    auto line = write_one(dir.path(), lines("l", {{-1, -2, -3}, {0.1, 0.2, 0.3}, {5, 5, 5}}, {{{0, 1}}, {{1, 2}}}));
    ASSERT_TRUE(line.has_value()) << line.error().full();

    const auto read = [&](const std::filesystem::path& file) {
        const auto node = tev_testing::run(
            "node", {tev_testing::source_file("tools/format-peers/read_ifc.js").string(), file.string()});
        // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns
        // json. If the script prints nothing, the parse on the next line throws and the test fails
        // there.
        EXPECT_TRUE(node.status.success()) << node.stderr_text;
        return json::parse(node.stdout_text);
    };
    const json got = read(dir.path() / mesh->written_files().at(0));
    EXPECT_EQ(got["schema"], "IFC4");
    EXPECT_EQ(got["proxies"], json::array({name}));
    EXPECT_EQ(got["projects"], json::array({name}));
    // The name is pasted into the JSON text unescaped. That works while it holds no double quote
    // or backslash; a name with either would need escaping first.
    EXPECT_EQ(got["properties"], json::parse(R"([["Attributes-)" + name + R"(", "depth", -2.5], ["Attributes-)" +
                                             name + R"(", "label", ")" + name + R"("], ["Attributes-)" + name +
                                             R"(", "n", -7]])"));
    ASSERT_EQ(got["meshes"].size(), 1U);
    const json& m = got["meshes"][0];
    // The library gives every triangle corners of its own: compared corner
    // by corner. It keeps vertices in single precision about the mesh's
    // centre, so a millimetre holds.
    const std::vector<std::array<std::size_t, 3>> triangles = {{0, 1, 2}, {2, 1, 3}};
    ASSERT_EQ(m["triangles"].size(), triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (std::size_t k = 0; k < 3; ++k) {
            const json& p = m["points"].at(m["triangles"][t][k].get<std::size_t>());
            const Point& want = corners[triangles[t][k]];
            EXPECT_NEAR(p[0].get<double>(), want.x, 1e-3) << t << " " << k;
            EXPECT_NEAR(p[1].get<double>(), want.y, 1e-3) << t << " " << k;
            EXPECT_NEAR(p[2].get<double>(), want.z, 1e-3) << t << " " << k;
        }
    }
    const json lines_read = read(dir.path() / "l.ifc");
    EXPECT_EQ(lines_read["proxies"], json::array({"l"}));
    EXPECT_EQ(lines_read["projects"], json::array({"l"}));
    // Two segments that share a point arrive as a single polyline of three points. Whole numbers
    // in the expected text still match, as the JSON library compares integers and reals by value.
    EXPECT_EQ(lines_read["polylines"], json::parse("[[[-1, -2, -3], [0.1, 0.2, 0.3], [5, 5, 5]]]"));
}

#ifdef IFCPP_DUMP
// IFC++ reads what we write alike: the points (relative to the placement),
// the triangles, the line strings, the names and the properties. It keeps
// "''" doubled in the texts it reads.
std::string ifcpp_dump(const std::filesystem::path& file) {
    const std::string command = std::string("LOCPATH=") + IFCPP_LOCPATH + " " + IFCPP_DUMP + " '" + file.string() + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // If the program cannot be started, the empty text fails the comparison in the caller.
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // The exit status is checked with EXPECT because this function returns a string; the dump goes
    // back to the caller even after a failure.
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

std::string undoubled(std::string s) {
    // The search goes on one place after the quote that was kept, so that quote is not paired a
    // second time: four quotes become two and not one.
    for (std::size_t at = s.find("''"); at != std::string::npos; at = s.find("''", at + 1)) s.erase(at, 1);
    return s;
}

TEST(IfcWriter, IfcPlusPlusReadsTheSame) {
    const std::vector<std::string> names = {"plain", "it's", "a,b;c(d)", "inner  blanks", "Grüße €", ""};
    for (const auto& name : names) {
        TempDir dir;
        const AttributeList attributes{{ObjectAttributeKey::custom("depth"), ObjectAttributeValue(-1e300)},
                                       {ObjectAttributeKey::custom("label"), ObjectAttributeValue(name)},
                                       {ObjectAttributeKey::custom("n"), ObjectAttributeValue(std::int64_t{-7})}};
        // The lowest corner is taken per axis and need not be one of the points: x comes from the
        // third, y from the first, which gives (100, 200, 10) and the offsets 0.5 0 0, 1 0.25 0
        // and 0 1 2. The second triangle is the first one reversed, and both must be kept.
        auto files = write_one(dir.path(), tin(name, {{100.5, 200, 10}, {101, 200.25, 10}, {100, 201, 12}},
                                               {{{0, 1, 2}}, {{2, 1, 0}}}, attributes));
        ASSERT_TRUE(files.has_value()) << files.error().full();
        const std::string dump = ifcpp_dump(dir.path() / files->written_files().at(0));
        // The placement point has the number 34, as in the exact TIN test, although no colour is
        // given here: the five style entities before it are written either way. The real prints
        // with 17 digits, hence -1.0000000000000001e+300.
        EXPECT_EQ(undoubled(dump),
                  "point 15 0 0 0\nproject " + name + "\nlist 3\np 0.5 0 0\np 1 0.25 0\np 0 1 2\nfaces 2\nt 1 2 3\nt 3 2 1\n"
                  "point 34 100 200 10\nproxy " + name + "\n"
                  "property depth|real -1.0000000000000001e+300\nproperty label|text " + name + "\n"
                  "property n|integer -7\n")
            << name;
    }
    TempDir dir;
    // The second segment starts again at point 0, so it forms a second polyline and point 0 is
    // written twice, as #25 and #30. Each line string takes five entities: two points, the
    // polyline, the curve segment and the composite curve.
    auto files = write_one(dir.path(), lines("l", {{-1, -2, -3}, {0.1, 0.2, 0.3}, {5, 5, 5}}, {{{0, 1}}, {{0, 2}}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    const std::string dump = ifcpp_dump(dir.path() / "l.ifc");
    EXPECT_EQ(dump,
              "point 15 0 0 0\nproject l\npoint 25 -1 -2 -3\npoint 26 0.10000000000000001 0.20000000000000001 0.29999999999999999\n"
              "polyline 25 26\npoint 30 -1 -2 -3\npoint 31 5 5 5\npolyline 30 31\npoint 43 0 0 0\nproxy l\n");
}
#endif

} // namespace
} // namespace tev_writers::ifc
