// The IFC reader into memory: tokens and strings, the schema check, the
// forms real files take (comments, entities over lines, "$" where IFC 4
// allows it), the TIN, curve-set and alignment extractions with their
// error texts, and every file other programs wrote.

#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/ifc/step.hpp"
#include "nlohmann/json.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::ifc {
namespace {

using tev_geometry::GeometryKind;
using tev_testing::run;

// A plain copy of one parsed geometry, so tests can compare it without the parser's own types. An
// element holds three vertex numbers for a TIN and two for lines, counted from 0 within the part's
// points.
struct Part {
    GeometryKind kind = GeometryKind::Tin;
    std::vector<Point> points;
    std::vector<std::vector<std::uint64_t>> elements;
};
// The name and attributes come from the metadata; the parts keep the order in which the parser
// gave them, and the tests address them by index.
struct Read {
    std::string name;
    tev_geometry::AttributeList attributes;
    std::vector<Part> parts;
};

// Runs the parse_file coroutine to its end and flattens the result. A parse error is handed on
// unchanged so that tests can compare its texts. A part that is neither a TIN nor lines is
// recorded as a test failure, and an empty Part still takes its place, which keeps the indices in
// step.
tev_helper::Result<Read> read_dir(const std::filesystem::path& dir, const std::string& name,
                                  RequestedKind kind = RequestedKind::Undefined, IfcPeuckerParams params = {}) {
    const IfcReadOptions options{kind, params};
    auto got = run(parse_file(dir, name, options));
    if (!got) return std::unexpected(got.error());
    Read out{got->metadata.name, got->metadata.attributes, {}};
    for (const auto& part : got->parts) {
        Part p;
        if (const auto* tin = part.get_if<GeometryKind::Tin>()) {
            p.kind = GeometryKind::Tin;
            p.points = tin->points.get();
            // The fixed-size vertex arrays become vectors, so triangles and segments share one
            // element type and one comparison.
            for (const auto& t : tin->primitives.get()) p.elements.push_back({t.vertices.begin(), t.vertices.end()});
        } else if (const auto* lines = part.get_if<GeometryKind::MultiLine>()) {
            p.kind = GeometryKind::MultiLine;
            p.points = lines->points.get();
            for (const auto& s : lines->primitives.get()) p.elements.push_back({s.vertices.begin(), s.vertices.end()});
        } else {
            ADD_FAILURE() << "a part of another kind";
        }
        out.parts.push_back(std::move(p));
    }
    return out;
}

// The stream is a temporary, closed and thus flushed at the end of its statement, before read_dir
// opens the file. The directory object lives until the return, so the file is still there during
// the read. Binary mode keeps the "\r\n" of the CRLF row as written on platforms that would
// translate it.
tev_helper::Result<Read> read_text(const std::string& text, RequestedKind kind = RequestedKind::Undefined,
                                   IfcPeuckerParams params = {}) {
    tev_testing::TempDir dir;
    std::ofstream(dir.path() / "t.ifc", std::ios::binary) << text;
    return read_dir(dir.path(), "t.ifc", kind, params);
}

// Wraps DATA entities in a complete file frame, so a test writes only what it is about. The schema
// is passed as the whole statement, which lets a row vary its blanks and names as well as the
// version.
std::string file(const std::string& data, const std::string& schema = "FILE_SCHEMA(('IFC4'));") {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n" + schema + "\nENDSEC;\nDATA;\n" + data +
           "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A project and one "Tessellation" representation over one face set.
const std::string kProject = "#1=IFCPROJECT('g',$,'P','d',$,'Long',$,(#9),$);\n";
// Four points and two triangles, the counts that the tables below expect. kProject must stand
// above it, since objects at namespace scope in one file are initialised in order of definition.
// Because the text starts with kProject, substr(kProject.size()) yields the same model without its
// project.
const std::string kFaceSet = kProject +
                             "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,2.)));\n"
                             "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3),(1,3,4)),$);\n"
                             "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n";

// The tokens are given with their quotes, as take_token returns them, and C++ doubles each
// backslash: '\\X\\E9' here is '\X\E9' in a file. The three failing rows are a surrogate without
// its partner, a digit that is not hexadecimal and an escape one digit short.
TEST(IfcStrings, DecodingTable) {
    struct Case {
        std::string token;
        std::string text;  // empty with `fails`
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"''", ""},
        {"'plain'", "plain"},
        {"'it''s'", "it's"},
        {"'a\\\\b'", "a\\b"},
        {"'\\X\\E9t\\X\\E9'", "été"},
        {"'\\X\\0A'", "\n"},
        {"'\\X2\\20AC\\X0\\'", "€"},
        {"'\\X2\\00E400F6\\X0\\'", "äö"},
        {"'\\X2\\D83DDE00\\X0\\'", "😀"},
        {"'\\X4\\0001F600\\X0\\'", "😀"},
        {"'\\S\\d'", "ä"},
        {"'\\X2\\D800\\X0\\'", "", true},
        {"'\\X2\\12G4\\X0\\'", "", true},
        {"'\\X\\E'", "", true},
        {"'\xE4'", "ä"},
        {"'back\\slash'", "back\\slash"},
    };
    for (const auto& c : cases) {
        auto got = decode_string(c.token);
        if (c.fails) {
            EXPECT_FALSE(got.has_value()) << c.token;
        } else {
            // ASSERT rather than EXPECT, because the comparison that follows dereferences the
            // result.
            ASSERT_TRUE(got.has_value()) << c.token << ": " << got.error().full();
            EXPECT_EQ(*got, c.text) << c.token;
        }
    }
}

TEST(IfcTokens, WholeTokensAndNumbers) {
    // Puts separators where they must not split: a comma and a semicolon in a string, a comma in a
    // nested list, and a ")" in a string inside a typed value. The blanks before and after some
    // commas must not show up in the tokens.
    ArgCursor args("'a,b;c' , (#1,(2,3)) ,IFCLABEL('x)y'),$,*,.T.,-1.5E+3, #7");
    std::vector<std::string> tokens;
    for (;;) {
        auto t = args.next();
        ASSERT_TRUE(t.has_value()) << t.error().full();
        // The outer result holds no error here, and the empty inner optional marks the end, so the
        // loop stops without counting an extra token.
        if (!*t) break;
        tokens.emplace_back(**t);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"'a,b;c'", "(#1,(2,3))", "IFCLABEL('x)y')", "$", "*", ".T.", "-1.5E+3",
                                                "#7"}));
    EXPECT_EQ(*to_real("-1.5E+3"), -1500.0);
    EXPECT_EQ(*to_real("5"), 5.0);
    EXPECT_EQ(*to_real(".5"), 0.5);
    // NaN differs from itself, so EXPECT_EQ could not check it. The conversion lets it through on
    // purpose of this test; coordinates refuse it later, as DamagedFilesFailClearly shows.
    EXPECT_TRUE(std::isnan(*to_real("NaN")));
    EXPECT_FALSE(to_real("1e").has_value());
    EXPECT_FALSE(to_real("1.0.0").has_value());
    EXPECT_EQ(*to_ref("#+12"), 12U);
    EXPECT_FALSE(to_ref("# 12").has_value());
    // Both inputs end too early: the first with the depth still at 1, the second inside a string.
    // take_token notices this only after its loop has reached the end of the text.
    EXPECT_FALSE(ArgCursor("(#1").next().has_value());
    EXPECT_FALSE(ArgCursor("'open").next().has_value());
}

// Attribute forms of single entities: whole tokens with blanks around
// them, "$" where IFC 4 makes an attribute optional.
TEST(IfcRecords, AttributeFormsTable) {
    // Each row is one entity given as keyword and parameter text, without a file around it. A null
    // check means that only the success or failure of the conversion is tested.
    struct Case {
        std::string keyword;
        std::string parameters;
        bool reads;
        std::function<void(const IfcRecord&)> check;
    };
    // Makes a check for the value of a property. The inner lambda copies the wanted value, as it
    // is stored in the table and called long after this outer call has returned.
    const auto value = [](tev_geometry::ObjectAttributeValue want) {
        return [want](const IfcRecord& r) { EXPECT_EQ(std::get<PropertySingleValue>(r).nominal_value, want); };
    };
    // Some rows pin behaviour that is easy to lose. The unit name is compared with its case:
    // 'degree' gives pi / 180 and 'DEGREE' gives 1. A property whose measure type has no mapping,
    // or whose value is unset, reads as an empty value, while a property without a name fails. A
    // point with two coordinates gets z = 0, and a triangle with two corners fails.
    const std::vector<Case> cases = {
        {"IFCCARTESIANPOINTLIST3D", "((0.,0.,0.), (1.,2.,3.)),$", true,
         [](const IfcRecord& r) {
             EXPECT_EQ(std::get<CartesianPointList3D>(r).coord_list, (std::vector<Point>{{0, 0, 0}, {1, 2, 3}}));
         }},
        {"IFCCARTESIANPOINTLIST3D", "((0.,0.),(1.,2.))", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<CartesianPointList3D>(r).coord_list[1], (Point{1, 2, 0})); }},
        {"IFCPOLYLINE", "(#1,#2, #3 ,#4)", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Polyline>(r).points, (Refs{1, 2, 3, 4})); }},
        {"IFCPOLYLINE", "(#1,$)", false, nullptr},
        {"IFCPOLYLINE", "(# 1)", false, nullptr},
        {"IFCPOLYLINE", "(#+7)", true, [](const IfcRecord& r) { EXPECT_EQ(std::get<Polyline>(r).points, (Refs{7})); }},
        {"IFCPROPERTYSINGLEVALUE", "'Width',$,IFCREAL(2.5),$", true, value(tev_geometry::ObjectAttributeValue(2.5))},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,IFCBOOLEAN(.T.),$", true, value(tev_geometry::ObjectAttributeValue(true))},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,IFCLOGICAL(.U.),$", true, value(tev_geometry::ObjectAttributeValue())},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,IFCPOSITIVELENGTHMEASURE(1.),$", true, value(tev_geometry::ObjectAttributeValue())},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,$,$", true, value(tev_geometry::ObjectAttributeValue())},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,IFCTEXT('a)b'),$", true,
         value(tev_geometry::ObjectAttributeValue(std::string("a)b")))},
        {"IFCPROPERTYSINGLEVALUE", "'W',$,IFCIDENTIFIER('id'),$", true,
         value(tev_geometry::ObjectAttributeValue(std::string("id")))},
        {"IFCPROPERTYSINGLEVALUE", "'T',$,IFCTIMESTAMP(0),$", true,
         value(tev_geometry::ObjectAttributeValue(tev_helper::UtcDateTime{}))},
        {"IFCPROPERTYSINGLEVALUE", "$,$,IFCREAL(1.),$", false, nullptr},
        {"IFCCONVERSIONBASEDUNIT", "#5,.PLANEANGLEUNIT.,'degree',#7", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Unit>(r).factor, 0.0174532925199433); }},
        {"IFCCONVERSIONBASEDUNIT", "#5,.PLANEANGLEUNIT.,'DEGREE',#7", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Unit>(r).factor, 1.0); }},
        {"IFCSIUNIT", "*,.LENGTHUNIT.,.MILLI.,.METRE.", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Unit>(r).factor, 0.001); }},
        {"IFCSIUNIT", "*,.THERMODYNAMICTEMPERATUREUNIT.,$,.KELVIN.", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Unit>(r).unit_type, UnitType::Other); }},
        {"IFCCOMPOSITECURVESEGMENT", ".CONTINUOUS.,.T.,#12", true,
         [](const IfcRecord& r) { EXPECT_TRUE(std::get<CompositeCurveSegment>(r).transition_continuous); }},
        {"IFCCOMPOSITECURVESEGMENT", ".CONTSAMEGRADIENT.,.T.,#12", true,
         [](const IfcRecord& r) { EXPECT_FALSE(std::get<CompositeCurveSegment>(r).transition_continuous); }},
        {"IFCBUILDINGELEMENTPROXY", "'g',$,$,'a, b',$,$,$,$,$", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Product>(r).name, ""); }},
        {"IFCALIGNMENT2DVERSEGLINE", "$,$,$,0.,100.,10.,0.01", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Alignment2DVerSegLine>(r).start_gradient, 0.01); }},
        {"IFCALIGNMENT2DHORIZONTAL", "$,(#1)", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Alignment2DHorizontal>(r).start_dist_along, 0.0); }},
        {"IFCSURFACESTYLESHADING", "#3,0.5", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<SurfaceStyleShading>(r).surface_colour, 3U); }},
        {"IFCPROJECT", "'g',$,$,$,$,$,$,(#2),#3", true,
         [](const IfcRecord& r) { EXPECT_EQ(std::get<Project>(r).long_name, "Unnamed Project"); }},
        {"IFCCIRCLE", "#1,5.", true, nullptr},
        {"IFCTRIANGULATEDFACESET", "#1,$,$,((1,2))", false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = to_record(c.keyword, c.parameters);
        EXPECT_EQ(got.has_value(), c.reads) << c.keyword << "(" << c.parameters << ")";
        // The check runs only on a record that was read. It uses std::get, which throws if the
        // keyword led to another record type, so a wrong type fails the test as well.
        if (got && c.check) c.check(*got);
    }
}

TEST(IfcReader, FileFormsTable) {
    // A row whose counts are both 0 must fail to read; if its error is empty too, any failure will
    // do. The other rows must give exactly one part with these counts.
    struct Case {
        const char* what;
        std::string text;
        std::size_t points;     // of the one part
        std::size_t triangles;  // of the one part
        std::string error;      // root text; empty: reads
    };
    const std::string point_list = "((0.,0.,0.),(1.,0.,0.),(1.,1.,0.))";
    // Indices in the file count from 1 and are lowered by 1 in an unsigned 64-bit number. Index 0
    // therefore wraps to 18446744073709551615, the number in that row's error, and index 4 of
    // three points is reported as 3. Both must be refused before a point is looked up with them.
    const std::vector<Case> cases = {
        {"IFC4 schema", file(kFaceSet), 4, 2, ""},
        {"IFC4X3 schema", file(kFaceSet, "FILE_SCHEMA(('IFC4X3_ADD2'));"), 4, 2, ""},
        {"schema with blanks and two names", file(kFaceSet, "FILE_SCHEMA ( ( 'IFC4' , 'X' ) ) ;"), 4, 2, ""},
        {"IFC2X3 refused", file(kFaceSet, "FILE_SCHEMA(('IFC2X3'));"), 0, 0,
         "Only IFC version 4.x is supported by TEV. This file is IFC version 2.3"},
        {"empty version refused", file(kFaceSet, "FILE_SCHEMA(('IFC'));"), 0, 0,
         "Only IFC version 4.x is supported by TEV. This file is IFC version "},
        {"no schema", "DATA;\n" + kFaceSet + "ENDSEC;\nEND-ISO-10303-21;\n", 4, 2, ""},
        {"comments between tokens",
         file("/* head */" + kProject + "#2=/*c*/IFCCARTESIANPOINTLIST3D(" + point_list +
              "/* ; */);\n#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
              "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));/* tail */"),
         3, 1, ""},
        {"entity over lines, two per line, CRLF",
         file(kProject + "#2=IFCCARTESIANPOINTLIST3D(\r\n" + point_list +
              "\r\n);#3=IFCTRIANGULATEDFACESET(#2,\n$,$,\n((1,2,3)),$);\r\n"
              "#4 = IFCSHAPEREPRESENTATION ( #9 , 'Body' , 'Tessellation' , ( #3 ) ) ;\n"),
         3, 1, ""},
        {"';' and ',' in strings, '' in names",
         file("#1=IFCPROJECT('g',$,'P;1','it''s, ok',$,'L;o,ng',$,(#9),$);\n" + kFaceSet.substr(kProject.size())), 4, 2,
         ""},
        {"normals list and closed flag skipped whole",
         file(kProject + "#2=IFCCARTESIANPOINTLIST3D(" + point_list +
              ");\n#3=IFCTRIANGULATEDFACESET(#2,((0.,0.,1.),(0.,0.,1.),(0.,0.,1.)),.T.,((1,2,3)),$);\n"
              "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"),
         3, 1, ""},
        {"two-coordinate points", file(kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.),(1.,0.),(1.,1.)));\n"
                                                  "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
                                                  "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"),
         3, 1, ""},
        {"four coordinates refused",
         file(kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.,0.)));\n"), 0, 0, "a point has two or three coordinates"},
        {"index 0 refused", file(kProject + "#2=IFCCARTESIANPOINTLIST3D(" + point_list +
                                 ");\n#3=IFCTRIANGULATEDFACESET(#2,$,$,((0,2,3)),$);\n"
                                 "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"),
         0, 0, "Invalid face: Point at index = 18446744073709551615 not found."},
        {"index n+1 refused", file(kProject + "#2=IFCCARTESIANPOINTLIST3D(" + point_list +
                                   ");\n#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,4)),$);\n"
                                   "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"),
         0, 0, "Invalid face: Point at index = 3 not found."},
        {"item not a face set", file(kProject + "#3=IFCPOLYLINE((#5,#6));\n"
                                                "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"
                                                "#7=IFCCLOSEDSHELL((#8));\n"),
         0, 0, "No IfcTriangulatedFaceSet with id 3 found for IfcShapeRepresentation with 4."},
        {"no project", file(kFaceSet.substr(kProject.size())), 0, 0, "Project name not found."},
        {"header only", file(""), 0, 0, "Only TIN and MultiLine geometries supported by the IFC parser."},
        {"missing ')' refused", file(kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.));\n"), 0, 0, ""},
        {"entity without '=' refused", file("#2 IFCWALL($);\n"), 0, 0, "entity #2 has no \"=\""},
        {"unknown keywords kept", file(kFaceSet + "#20=IFCZONE('x',$,'a;b',(#1,#2),$);\n"), 4, 2, ""},
    };
    for (const auto& c : cases) {
        auto got = read_text(c.text);
        if (c.points == 0 && c.triangles == 0) {
            ASSERT_FALSE(got.has_value()) << c.what;
            if (!c.error.empty()) {
                // Compares the innermost text exactly. The file and entity that are added on the
                // way up appear only in full(), so wording there can change without touching this
                // table.
                EXPECT_EQ(got.error().root(), c.error) << c.what << ": " << got.error().full();
            }
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
        // Must stop the test on failure, because parts[0] is read right after it.
        ASSERT_EQ(got->parts.size(), 1U) << c.what;
        EXPECT_EQ(got->parts[0].points.size(), c.points) << c.what;
        EXPECT_EQ(got->parts[0].elements.size(), c.triangles) << c.what;
    }
}

TEST(IfcReader, ErrorsNameFileAndEntity) {
    // The "x" is no number, so the failure arises in the conversion of a single token. The full
    // text must still lead back to the file and to the entity's number and keyword.
    auto got = read_text(file(kProject + "#2=IFCCARTESIANPOINT((1.,x));\n"));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().full().find("t.ifc"), std::string::npos) << got.error().full();
    EXPECT_NE(got.error().full().find("#2 IFCCARTESIANPOINT"), std::string::npos) << got.error().full();
}

TEST(IfcReader, FaceSetsProxiesAndShells) {
    // Two face sets in one representation: the second's triangles name its
    // own points.
    auto two = read_text(file(kProject +
                              "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"
                              "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3),(1,3,4)),$);\n"
                              "#5=IFCCARTESIANPOINTLIST3D(((5.,0.,0.),(6.,0.,0.),(6.,1.,0.)));\n"
                              "#6=IFCTRIANGULATEDFACESET(#5,$,$,((1,2,3)),$);\n"
                              "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3,#6));\n"));
    ASSERT_TRUE(two.has_value()) << two.error().full();
    EXPECT_EQ(two->name, "Long");
    ASSERT_EQ(two->parts.size(), 1U);
    EXPECT_EQ(two->parts[0].points.size(), 7U);
    // The first face set brings four points, numbered 0 to 3. The second set's triangle (1, 2, 3)
    // becomes (0, 1, 2) within its own points and, moved on by those four, (4, 5, 6).
    EXPECT_EQ(two->parts[0].elements, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {0, 2, 3}, {4, 5, 6}}));

    // A proxy at (100, 200, 10): its representation is shifted, an
    // unreferenced one is not read.
    auto proxy = read_text(file(kFaceSet +
                                "#10=IFCBUILDINGELEMENTPROXY('g',$,'n',$,$,#11,#14,$,$);\n"
                                "#11=IFCLOCALPLACEMENT($,#12);\n#12=IFCAXIS2PLACEMENT3D(#13,$,$);\n"
                                "#13=IFCCARTESIANPOINT((100.,200.,10.));\n#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
                                "#15=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().full();
    ASSERT_EQ(proxy->parts.size(), 1U);
    // The fourth point of the face set, (0, 1, 2), moved by the placement's (100, 200, 10).
    EXPECT_EQ(proxy->parts[0].points[3], (Point{100.0, 201.0, 12.0}));

    // A cube of six quadrilaterals: 8 shared vertices, 12 triangles; a
    // quadrilateral A B C D gives (A B C) and (C D A).
    std::string cube = kProject;
    // The corners are written as points #100 to #107. Faces below name them by their index here,
    // so the order of this table and the faces table belong together.
    const std::array<std::array<int, 3>, 8> corners{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
    for (std::size_t i = 0; i < 8; ++i) {
        cube += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,{}.));\n", 100 + i, corners[i][0], corners[i][1],
                            corners[i][2]);
    }
    // The first face uses a second, equal point entity for corner 0.
    cube += "#99=IFCCARTESIANPOINT((-0.,0.,0.));\n";
    const std::array<std::array<int, 4>, 6> faces{{{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                                   {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}}};
    std::string face_refs;
    for (std::size_t f = 0; f < 6; ++f) {
        // Gives the entity number of a corner. Face 0 alone names #99 for corner 0, a point at
        // (-0, 0, 0). The count of 8 vertices below holds only if points are merged by their
        // coordinates and not by entity number, with -0 taken as equal to 0.
        const auto ref = [&](int corner) { return f == 0 && corner == 0 ? 99 : 100 + corner; };
        // Face f uses #200 + f for its loop, #210 + f for its bound and #220 + f for the face, so
        // six faces stay clear of each other and of the shell at #230.
        cube += fmt::format("#{}=IFCPOLYLOOP((#{},#{},#{},#{}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n#{}=IFCFACE((#{}));\n",
                            200 + f, ref(faces[f][0]), ref(faces[f][1]), ref(faces[f][2]), ref(faces[f][3]), 210 + f,
                            200 + f, 220 + f, 210 + f);
        face_refs += fmt::format("{}#{}", f == 0 ? "" : ",", 220 + f);
    }
    cube += "#230=IFCCLOSEDSHELL((" + face_refs + "));\n#231=IFCFACETEDBREP(#230);\n"
            "#232=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#231));\n";
    auto shell = read_text(file(cube));
    ASSERT_TRUE(shell.has_value()) << shell.error().full();
    ASSERT_EQ(shell->parts.size(), 1U);
    EXPECT_EQ(shell->parts[0].points.size(), 8U);
    // Six quadrilaterals at two triangles each.
    ASSERT_EQ(shell->parts[0].elements.size(), 12U);
    // Vertices are numbered in the order of first use, so the first face 0 1 2 3 keeps its numbers
    // and is cut into (0, 1, 2) and (2, 3, 0).
    EXPECT_EQ(shell->parts[0].elements[0], (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(shell->parts[0].elements[1], (std::vector<std::uint64_t>{2, 3, 0}));

    // The loop stands before its points in the file, and #4 is not defined at all. The message
    // must list the loop's references, which is what a user can search for in the file. It also
    // shows that points which follow the loop are not what is reported.
    auto missing = read_text(file(kProject + "#20=IFCPOLYLOOP((#2,#3,#4));\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                             "#3=IFCCARTESIANPOINT((1.,0.,0.));\n#7=IFCFACEOUTERBOUND(#20,.T.);\n"
                                             "#8=IFCFACE((#7));\n#10=IFCCLOSEDSHELL((#8));\n#11=IFCFACETEDBREP(#10);\n"
                                             "#12=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#11));\n"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().root(),
              "Malformed IFC. Points in polyloop missing from file (polyloop refs: [2, 3, 4])");
}

TEST(IfcReader, CurveSetsAndKindChoice) {
    const std::string curves =
        kProject +
        "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\n#4=IFCCARTESIANPOINT((1.,1.,0.));\n"
        "#5=IFCPOLYLINE((#2,#3,#4));\n#6=IFCPOLYLINE((#2,#3,#4,#2));\n"
        "#7=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#5);\n#8=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#6);\n"
        "#10=IFCCOMPOSITECURVE((#7,#8),.F.);\n#11=IFCGEOMETRICCURVESET((#10,#5));\n"
        "#12=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#11));\n";
    auto got = read_text(file(curves));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->parts.size(), 1U);
    EXPECT_EQ(got->parts[0].kind, GeometryKind::MultiLine);
    // The set shows the composite curve, made of #5 with 3 points and #6 with 4, and then #5 once
    // more: 3 + 4 + 3 = 10. Points used by several polylines are repeated, not shared.
    EXPECT_EQ(got->parts[0].points.size(), 10U);
    // Segments join points within one polyline: 2 + 3 + 2 = 7. There is none from 2 to 3 or from 6
    // to 7, where one polyline ends and the next begins, although the composite curve calls its
    // segments continuous.
    EXPECT_EQ(got->parts[0].elements,
              (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}, {7, 8}, {8, 9}}));

    // Both kinds in one file: lines unless a TIN is asked for.
    const std::string face_set = "#102=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));\n"
                                 "#103=IFCTRIANGULATEDFACESET(#102,$,$,((1,2,3)),$);\n"
                                 "#104=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#103));\n";
    auto both = read_text(file(curves + face_set));
    ASSERT_TRUE(both.has_value()) << both.error().full();
    EXPECT_EQ(both->parts[0].kind, GeometryKind::MultiLine);
    // The same text as before, so the requested kind alone makes the difference.
    auto tin = read_text(file(curves + face_set), RequestedKind::Tin);
    ASSERT_TRUE(tin.has_value()) << tin.error().full();
    EXPECT_EQ(tin->parts[0].kind, GeometryKind::Tin);
    // A file with nothing but a face set cannot satisfy a request for lines, and it must not fall
    // back to the surface it has. Other is refused with the same text.
    for (auto kind : {RequestedKind::MultiLine, RequestedKind::Other}) {
        auto refused = read_text(file(kFaceSet), kind);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().root(), "Only TIN and MultiLine geometries supported by the IFC parser.");
    }
    // Point #2 is not defined either, yet the error is about the length: a polyline of one point
    // has no segment, whatever its reference leads to.
    auto single = read_text(file(kProject + "#5=IFCPOLYLINE((#2));\n#11=IFCGEOMETRICCURVESET((#5));\n"
                                            "#12=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#11));\n"));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().root(), "A polyline must contain at least two points.");
}

// Collects the log for as long as the object lives. The member order matters: sink is created
// first, then set_sink installs it and returns the earlier one, which the destructor puts back. It
// must exist before the read whose warnings are wanted, and captures that overlap must end in
// reverse order.
struct LogCapture {
    std::shared_ptr<tev_helper::log::CaptureSink> sink = std::make_shared<tev_helper::log::CaptureSink>();
    std::shared_ptr<tev_helper::log::Sink> old = tev_helper::log::set_sink(sink);
    ~LogCapture() { tev_helper::log::set_sink(old); }
    [[nodiscard]] std::vector<std::string> warnings() const { return sink->lines(tev_helper::log::Level::Warn); }
};

// What web-ifc reads of a file (tools/format-peers/read_ifc.js): its
// triangles, each as its three corners in the file's frame, and where it
// places each alignment (a column-major 4 × 4 matrix).
struct WebIfcRead {
    // Corners are stored by value, not as indices, so the comparison does not depend on how the
    // peer numbers its vertices.
    std::vector<std::array<Point, 3>> triangles;
    std::vector<std::array<double, 16>> alignments;
};
// Runs a script under node, which must be found by name. A failed run is recorded as a test
// failure and gives an empty result, so the JSON parser is not handed output that was never
// finished.
WebIfcRead web_ifc_read(const std::filesystem::path& path) {
    const auto node = tev_testing::run("node", {tev_testing::source_file("tools/format-peers/read_ifc.js").string(), path.string()});
    EXPECT_TRUE(node.status.success()) << node.stderr_text;
    WebIfcRead out;
    if (!node.status.success()) return out;
    // The library may print its own notes first: the JSON is the last line.
    std::string text = node.stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With a single line there is no newline to find, and the whole text is the JSON.
    const auto at = text.rfind('\n');
    const auto got = nlohmann::json::parse(at == std::string::npos ? text : text.substr(at + 1));
    for (const auto& m : got["meshes"]) {
        for (const auto& t : m["triangles"]) {
            std::array<Point, 3> tri;
            for (std::size_t k = 0; k < 3; ++k) {
                // A triangle holds indices into the points of its own mesh. at() throws on an
                // index beyond them.
                const auto& p = m["points"].at(t[k].get<std::size_t>());
                tri[k] = Point{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
            }
            out.triangles.push_back(tri);
        }
    }
    for (const auto& a : got["alignments"]) out.alignments.push_back(a.get<std::array<double, 16>>());
    return out;
}

// Authoring tools' forms, placements and damaged files: what each reads,
// what is named in the WARN, or the text it fails with. Rows marked for
// web-ifc are read by it too and must give the same triangles (unless
// lines are asked for), their alignments' axes where it places them.
TEST(IfcReader, PlacementsFormsAndDamageTable) {
    // #4 is the representation and #5 the product shape that shows it. Rows about mapped items cut
    // this text at "#5=", so the triangle is kept but can be reached only through the map.
    const std::string shape = "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n";
    const std::string triangle = "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
                                 "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n";
    const std::string dirs = "#90=IFCDIRECTION((0.,0.,1.));\n#91=IFCDIRECTION((0.,1.,0.));\n#92=IFCDIRECTION((1.,1.,0.));\n";
    // Writes a placement, its axis system and its origin as #id, #id + 1 and #id + 2, so two
    // placements need ids at least 3 apart. rel is the parent's reference or "$" for none; axes
    // holds the z direction and the x direction, both unset by default.
    auto place = [](int id, const std::string& rel, const std::string& at, const std::string& axes = "$,$") {
        return fmt::format("#{}=IFCLOCALPLACEMENT({},#{});\n#{}=IFCAXIS2PLACEMENT3D(#{},{});\n#{}=IFCCARTESIANPOINT(({}));\n",
                           id, rel, id + 1, id + 1, id + 2, axes, id + 2, at);
    };
    // placement and rep are references as text, or "$" to leave the attribute unset.
    auto proxy = [](int id, const std::string& placement, const std::string& rep) {
        return fmt::format("#{}=IFCBUILDINGELEMENTPROXY('g{}',$,'p',$,$,{},{},$,$);\n", id, id, placement, rep);
    };
    // parts and elements run side by side, with one entry for each part in the parser's order. A
    // row with an error needs neither, since nothing after the error text is compared.
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::vector<Point>> parts;  // points of every part
        std::vector<std::size_t> elements;      // elements of every part
        std::vector<std::string> warnings;
        std::string error;                      // root text; empty: reads
        bool web_ifc = false;
        RequestedKind kind = RequestedKind::Undefined;
        std::string schema = "IFC4";
        // The axis of each line part as written: where web-ifc places the
        // alignment, it must lie where we read it.
        std::vector<std::vector<Point>> axes;
    };
    // The prefix shared by the warnings in this table. They are compared as whole lines, so it has
    // to be part of the expected text.
    const std::string w = "tev_parsers::ifc: ";
    const std::string axis_wall =
        "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n#20=IFCCARTESIANPOINTLIST2D(((0.,0.),(5.,0.)));\n"
        "#21=IFCINDEXEDPOLYCURVE(#20,$,.F.);\n#22=IFCSHAPEREPRESENTATION(#9,'Axis','Curve2D',(#21));\n"
        "#23=IFCPRODUCTDEFINITIONSHAPE($,$,(#22,#4));\n#24=IFCWALL('w',$,'w',$,$,$,#23,$,$);\n";
    const std::string axis_alignment =
        "#20=IFCCARTESIANPOINTLIST2D(((0.,0.),(5.,0.)));\n#21=IFCINDEXEDPOLYCURVE(#20,$,.F.);\n"
        "#40=IFCALIGNMENT('a',$,'a',$,$,$,$,#21,$);\n";
    // The loops share #21 and #22, so the two triangles need four vertices and not six. The second
    // face has an IfcFaceBound as its sole bound, which must then serve as the outer one.
    std::string brep_two = kProject +
        "#20=IFCCARTESIANPOINT((0.,0.,0.));\n#21=IFCCARTESIANPOINT((1.,0.,0.));\n#22=IFCCARTESIANPOINT((0.,1.,0.));\n"
        "#23=IFCCARTESIANPOINT((1.,1.,0.));\n#30=IFCPOLYLOOP((#20,#21,#22));\n#31=IFCPOLYLOOP((#21,#23,#22));\n"
        "#32=IFCFACEOUTERBOUND(#30,.T.);\n#33=IFCFACEBOUND(#31,.T.);\n#34=IFCFACE((#32));\n#35=IFCFACE((#33));\n"
        "#36=IFCCLOSEDSHELL((#34,#35));\n#37=IFCFACETEDBREP(#36);\n#38=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#37));\n"
        "#39=IFCPRODUCTDEFINITIONSHAPE($,$,(#38));\n" + proxy(40, "$", "#39");
    // A convex pentagon. Cutting a polygon of n points without holes gives n - 2 triangles, here
    // 3.
    std::string five = kProject +
        "#20=IFCCARTESIANPOINT((0.,0.,0.));\n#21=IFCCARTESIANPOINT((1.,0.,0.));\n#22=IFCCARTESIANPOINT((1.5,1.,0.));\n"
        "#23=IFCCARTESIANPOINT((0.5,2.,0.));\n#24=IFCCARTESIANPOINT((-0.5,1.,0.));\n#30=IFCPOLYLOOP((#20,#21,#22,#23,#24));\n"
        "#32=IFCFACEOUTERBOUND(#30,.T.);\n#34=IFCFACE((#32));\n#36=IFCCLOSEDSHELL((#34));\n#37=IFCFACETEDBREP(#36);\n"
        "#38=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#37));\n#39=IFCPRODUCTDEFINITIONSHAPE($,$,(#38));\n" +
        proxy(40, "$", "#39");
    // A bow tie among good faces: the triangulation refuses it alone.
    std::string bow = kProject +
        "#20=IFCCARTESIANPOINT((0.,0.,0.));\n#21=IFCCARTESIANPOINT((2.,2.,0.));\n#22=IFCCARTESIANPOINT((2.,0.,0.));\n"
        "#23=IFCCARTESIANPOINT((0.,2.,0.));\n#24=IFCCARTESIANPOINT((1.,3.,0.));\n#30=IFCPOLYLOOP((#20,#21,#22,#23,#24));\n"
        "#31=IFCPOLYLOOP((#20,#22,#21));\n#32=IFCFACEOUTERBOUND(#30,.T.);\n#33=IFCFACEOUTERBOUND(#31,.T.);\n"
        "#34=IFCFACE((#32));\n#35=IFCFACE((#33));\n#36=IFCCLOSEDSHELL((#35,#34));\n#37=IFCFACETEDBREP(#36);\n"
        "#38=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#37));\n#39=IFCPRODUCTDEFINITIONSHAPE($,$,(#38));\n" +
        proxy(40, "$", "#39");
    // A 4 × 4 square with a 2 × 2 hole, neither bound marked outer.
    std::string holed = kProject;
    // The first four corners are the square, counter-clockwise, and the last four the hole,
    // clockwise. They become #20 to #27.
    const std::array<std::array<int, 2>, 8> corners{{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {1, 1}, {1, 3}, {3, 3}, {3, 1}}};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        holed += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n", 20 + i, corners[i][0], corners[i][1]);
    }
    // The hole's bound #32 is listed before the square's #33 and both are plain IfcFaceBounds, so
    // neither order nor type tells which one is outside. The cut gives 8 + 2 - 2 = 8 triangles:
    // the points, plus two for the hole, less two.
    holed += "#30=IFCPOLYLOOP((#24,#25,#26,#27));\n#31=IFCPOLYLOOP((#20,#21,#22,#23));\n#32=IFCFACEBOUND(#30,.T.);\n"
             "#33=IFCFACEBOUND(#31,.T.);\n#34=IFCFACE((#32,#33));\n#36=IFCCLOSEDSHELL((#34));\n#37=IFCFACETEDBREP(#36);\n"
             "#38=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#37));\n#39=IFCPRODUCTDEFINITIONSHAPE($,$,(#38));\n" +
             proxy(40, "$", "#39");
    // The row that uses this map expects the origin (0, 0, 1) to be added first, then the scale of
    // 2, then the move by (100, 0, 0). The corner (1, 0, 0) goes to (1, 0, 1), (2, 0, 2) and at
    // last (102, 0, 2).
    const std::string mapped_map =
        "#60=IFCREPRESENTATIONMAP(#61,#4);\n#61=IFCAXIS2PLACEMENT3D(#62,$,$);\n#62=IFCCARTESIANPOINT((0.,0.,1.));\n"
        "#63=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#64,2.,$);\n#64=IFCCARTESIANPOINT((100.,0.,0.));\n"
        "#65=IFCMAPPEDITEM(#60,#63);\n#66=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#65));\n"
        "#67=IFCPRODUCTDEFINITIONSHAPE($,$,(#66));\n";
    // Here #62 at zero serves both as the map's origin and as the target, and the scale is unset,
    // so the mapped triangle must come out where it was written.
    const std::string identity_map =
        "#60=IFCREPRESENTATIONMAP(#61,#4);\n#61=IFCAXIS2PLACEMENT3D(#62,$,$);\n#62=IFCCARTESIANPOINT((0.,0.,0.));\n"
        "#63=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#62,$,$);\n#65=IFCMAPPEDITEM(#60,#63);\n"
        "#66=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#65));\n#67=IFCPRODUCTDEFINITIONSHAPE($,$,(#66));\n";
    // An IFC 4.1 alignment: its Axis (attribute 8) a 100 m line rising
    // from 10 m in the alignment's own frame, placed (0, 200, 0) into a
    // frame at (100, 0, 0) turned a quarter (the triangle's body lands on
    // (-100, 0, 0)).
    const std::string axis_curve =
        "#30=IFCUNITASSIGNMENT((#31,#32));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
        "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n#41=IFCALIGNMENTCURVE(#42,#43,$);\n"
        "#42=IFCALIGNMENT2DHORIZONTAL($,(#50));\n#43=IFCALIGNMENT2DVERTICAL((#60));\n"
        "#50=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#51);\n#51=IFCLINESEGMENT2D(#52,0.,100.);\n"
        "#52=IFCCARTESIANPOINT((0.,0.));\n#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,10.,0.01);\n";
    // rep is the representation attribute, "$" for an alignment that has only its axis. The end of
    // the axis shows the order of the placements: (100, 0, 11) moves by (0, 200, 0) to (100, 200,
    // 11), turns to (-200, 100, 11) and moves by (100, 0, 0) to (-100, 100, 11).
    auto alignment = [&](const std::string& rep) {
        return axis_curve + dirs + "#40=IFCALIGNMENT('a',$,'a',$,$,#11," + rep + ",#41,$);\n" +
               place(11, "#20", "0.,200.,0.") + place(20, "$", "100.,0.,0.", "#90,#91");
    };
    // The same curve shown again as the alignment's Axis representation.
    const std::string axis_shown = "#6=IFCPRODUCTDEFINITIONSHAPE($,$,(#7,#4));\n"
                                   "#7=IFCSHAPEREPRESENTATION(#9,'Axis','Curve3D',(#41));\n";
    // The profile starts at height 10 and rises by 0.01 for each metre, so after 100 m it stands
    // at 11.
    const std::vector<Point> axis_written{{0, 0, 10}, {100, 0, 11}};
    const std::vector<Point> axis_placed{{-100, 0, 10}, {-100, 100, 11}};
    const std::vector<Point> body_placed{{-100, 0, 0}, {-100, 1, 0}, {-101, 0, 0}};
    // Each component of the direction (1, 1, 0) once it has length 1. In the storey row the corner
    // (1, 0, 0) turns to (h, h, 0) and then moves by 1 + 100 in x and 3 in z.
    const double h = std::sqrt(0.5);
    // Expected points can be worked out by hand. In the first row the corner (1, 0, 0) turns to
    // (0, 1, 0), moves by (10, 0, 0) and then by (1000, 2000, 0), giving (1010, 2001, 0). In the
    // row with scales 2, 3 and 4 the corner (0, 1, 1) becomes (0, 3, 4). Rows with empty parts and
    // no error are files that read but yield no geometry, such as a map that reaches itself.
    const std::vector<Case> cases = {
        {"proxy placed by its chain, RefDirection (0, 1, 0)",
         kProject + triangle + shape + dirs + proxy(10, "#11", "#5") + place(11, "#20", "10.,0.,0.", "#90,#91") +
             place(20, "$", "1000.,2000.,0."),
         {{{1010, 2000, 0}, {1010, 2001, 0}, {1009, 2000, 0}}}, {1}, {}, "", true},
        {"site, storey, element; RefDirection (1, 1, 0)",
         kProject + triangle + shape + dirs + "#100=IFCSITE('s',$,'s',$,$,#20,$,$,.ELEMENT.,$,$,$,$,$);\n" +
             "#101=IFCBUILDINGSTOREY('t',$,'t',$,$,#30,$,$,.ELEMENT.,$);\n" + proxy(10, "#11", "#5") +
             place(20, "$", "100.,0.,0.") + place(30, "#20", "0.,0.,3.") + place(11, "#30", "1.,0.,0.", "#90,#92"),
         {{{101, 0, 3}, {101 + h, h, 3}, {101 - h, h, 3}}}, {1}, {}, "", true},
        {"a beam and a slab, each placed",
         kProject + triangle + shape + "#10=IFCBEAM('b',$,'b',$,$,#11,#5,$,$);\n#20=IFCSLAB('s',$,'s',$,$,#21,#5,$,$);\n" +
             place(11, "$", "5.,0.,0.") + place(21, "$", "0.,7.,0."),
         {{{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 7, 0}, {1, 7, 0}, {0, 8, 0}}}, {1, 1}, {}, "", true},
        {"a placed curve set",
         kProject + "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\n#6=IFCPOLYLINE((#2,#3));\n"
             "#7=IFCGEOMETRICCURVESET((#6));\n#4=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#7));\n"
             "#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n" + proxy(10, "#11", "#5") + place(11, "$", "5.,6.,7."),
         {{{5, 6, 7}, {6, 6, 7}}}, {1}, {}, ""},
        {"a proxy at (100, 200, 0) and a valve at (500, 0, 0)",
         kProject + triangle + shape + proxy(10, "#11", "#5") + "#20=IFCVALVE('v',$,'v',$,$,#21,#5,$,$);\n" +
             place(11, "$", "100.,200.,0.") + place(21, "$", "500.,0.,0."),
         {{{100, 200, 0}, {101, 200, 0}, {100, 201, 0}}, {{500, 0, 0}, {501, 0, 0}, {500, 1, 0}}}, {1, 1}, {}, "", true},
        {"a space and an opening are left out and named",
         kProject + triangle + shape + proxy(10, "$", "#5") + "#20=IFCSPACE('s',$,'s',$,$,$,#5,$,.ELEMENT.,.SPACE.,$);\n" +
             "#21=IFCOPENINGELEMENT('o',$,'o',$,$,$,#5,$,.OPENING.);\n#22=IFCSPACE('t',$,'t',$,$,$,#5,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {w + "2 IfcSpace not read (first 20)", w + "1 IfcOpeningElement not read (first 21)"},
         ""},
        {"a product whose shape is missing is named",
         kProject + triangle + shape + proxy(10, "$", "#5") + "#20=IFCPUMP('p',$,'p',$,$,$,#99,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {w + "1 IfcPump not read (first 20)"}, ""},
        {"a type outside the schemas, of a product's form, is placed",
         kProject + triangle + shape + "#10=IFCSOMEFUTUREELEMENT('f',$,'f',$,$,#11,#5,$);\n" + place(11, "$", "7.,0.,0."),
         {{{7, 0, 0}, {8, 0, 0}, {7, 1, 0}}}, {1}, {}, ""},
        {"an IFC 4.3 alignment with a body is a product",
         kProject + triangle + shape + "#10=IFCALIGNMENT('a',$,'a',$,$,#11,#5,.USERDEFINED.);\n" + place(11, "$", "0.,9.,0."),
         {{{0, 9, 0}, {1, 9, 0}, {0, 10, 0}}}, {1}, {}, ""},
        {"non-uniform map: Scale 2, Scale2 3, Scale3 4",
         kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,1.),(1.,0.,1.),(0.,1.,1.)));\n"
             "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n" + shape.substr(0, shape.find("#5=")) +
             "#60=IFCREPRESENTATIONMAP(#61,#4);\n#61=IFCAXIS2PLACEMENT3D(#62,$,$);\n#62=IFCCARTESIANPOINT((0.,0.,0.));\n"
             "#63=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#62,2.,$,3.,4.);\n#65=IFCMAPPEDITEM(#60,#63);\n"
             "#66=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#65));\n#67=IFCPRODUCTDEFINITIONSHAPE($,$,(#66));\n" +
             proxy(10, "$", "#67"),
         {{{0, 0, 4}, {2, 0, 4}, {0, 3, 4}}}, {1}, {}, "", true},
        {"non-uniform map: Scale2 and Scale3 unset take Scale; Axis2 against z × x mirrors",
         kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,1.),(1.,0.,1.),(0.,1.,1.)));\n"
             "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n" + shape.substr(0, shape.find("#5=")) + dirs +
             "#93=IFCDIRECTION((0.,-1.,0.));\n"
             "#60=IFCREPRESENTATIONMAP(#61,#4);\n#61=IFCAXIS2PLACEMENT3D(#62,$,$);\n#62=IFCCARTESIANPOINT((0.,0.,0.));\n"
             "#63=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,#93,#62,2.,$,$,$);\n#65=IFCMAPPEDITEM(#60,#63);\n"
             "#66=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#65));\n#67=IFCPRODUCTDEFINITIONSHAPE($,$,(#66));\n" +
             proxy(10, "$", "#67"),
         {{{0, 0, 2}, {2, 0, 2}, {0, -2, 2}}}, {1}, {}, ""},
        {"a placement cycle", kProject + triangle + shape + proxy(10, "#11", "#5") + place(11, "#20", "1.,0.,0.") +
                                  place(20, "#11", "2.,0.,0."),
         {}, {}, {}, "IfcLocalPlacement 11 is placed relative to itself"},
        {"a grid placement places as identity",
         kProject + triangle + shape + proxy(10, "#11", "#5") + "#11=IFCGRIDPLACEMENT(#12,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {w + "1 IfcGridPlacement not read (first 11)"}, ""},
        {"closed shell, one face bounded by IfcFaceBound only", brep_two, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
         {2}, {}, "", true},
        {"mapped item, identity origin and target", kProject + triangle + shape.substr(0, shape.find("#5=")) +
                                                        identity_map + proxy(10, "$", "#67"),
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {}, "", true},
        {"map at (0, 0, 1), target (100, 0, 0) scale 2, two products",
         kProject + triangle + shape.substr(0, shape.find("#5=")) + mapped_map + proxy(10, "$", "#67") +
             proxy(20, "#21", "#67") + place(21, "$", "0.,10.,0."),
         {{{100, 0, 2}, {102, 0, 2}, {100, 2, 2}}, {{100, 10, 2}, {102, 10, 2}, {100, 12, 2}}}, {1, 1}, {}, ""},
        {"a map that reaches itself",
         kProject + triangle + "#60=IFCREPRESENTATIONMAP(#61,#66);\n#61=IFCAXIS2PLACEMENT3D(#62,$,$);\n"
             "#62=IFCCARTESIANPOINT((0.,0.,0.));\n#63=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#62,$,$);\n"
             "#65=IFCMAPPEDITEM(#60,#63);\n#66=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#65));\n"
             "#67=IFCPRODUCTDEFINITIONSHAPE($,$,(#66));\n" + proxy(10, "$", "#67"),
         {}, {}, {w + "1 IfcMappedItem not read (first 65)"}, ""},
        {"polygonal face set over the unit square",
         kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"
             "#6=IFCINDEXEDPOLYGONALFACE((1,2,3,4));\n#3=IFCPOLYGONALFACESET(#2,$,(#6),$);\n" + shape + proxy(10, "$", "#5"),
         {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}, {2}, {}, "", true},
        {"a holed face", holed, {{{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {1, 1, 0}, {1, 3, 0}, {3, 3, 0}, {3, 1, 0}}},
         {8}, {}, "", true},
        {"five-point loop", five, {{{0, 0, 0}, {1, 0, 0}, {1.5, 1, 0}, {0.5, 2, 0}, {-0.5, 1, 0}}}, {3}, {}, "", true},
        {"a bow tie among good faces", bow, {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}}, {1}, {w + "1 IfcFace not read (first 34)"}, ""},
        {"indexed poly curve in a curve set",
         kProject + "#30=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));\n#31=IFCINDEXEDPOLYCURVE(#30,$,.F.);\n"
             "#36=IFCGEOMETRICCURVESET((#31));\n#4=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#36));\n",
         {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}, {2}, {}, ""},
        // The arc bulges 1 mm over its 2 m: its two chords keep within 1 cm.
        {"2-D poly curve with an arc index",
         kProject + "#30=IFCCARTESIANPOINTLIST2D(((0.,0.),(1.,0.),(2.,0.001),(3.,0.)));\n"
             "#31=IFCINDEXEDPOLYCURVE(#30,(IFCLINEINDEX((1,2)),IFCARCINDEX((2,3,4))),.F.);\n"
             "#36=IFCGEOMETRICCURVESET((#31,#37));\n#37=IFCCARTESIANPOINT((9.,9.,9.));\n"
             "#4=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#36));\n",
         {{{0, 0, 0}, {1, 0, 0}, {2, 0.001, 0}, {3, 0, 0}}}, {3}, {w + "1 IfcCartesianPoint not read (first 37)"}, ""},
        {"PnIndex names the points",
         kProject + "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.),(5.,5.,5.)));\n"
             "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),(4,2,3));\n" + shape + proxy(10, "$", "#5"),
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}}, {1}, {}, ""},
        // A wall's Axis representation of a bare poly curve (the form
        // authoring tools export walls in): passed over and named, whatever
        // kind is asked, and the body read.
        {"a bare indexed poly curve as a wall's Axis is named",
         kProject + triangle + axis_wall, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "1 IfcIndexedPolyCurve not read (first 21)"}, ""},
        {"a bare indexed poly curve as a wall's Axis is named, surfaces asked",
         kProject + triangle + axis_wall, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "1 IfcIndexedPolyCurve not read (first 21)"}, "", false, RequestedKind::Tin},
        {"a bare indexed poly curve as a wall's Axis is named, lines asked",
         kProject + triangle + axis_wall, {}, {}, {},
         "Only TIN and MultiLine geometries supported by the IFC parser; IfcIndexedPolyCurve 21 is a bare curve, which is not "
         "read",
         false, RequestedKind::MultiLine},
        // An IFC 4.1 alignment whose Axis is a bare poly curve, no
        // alignment curve: passed over and named, the rest read.
        {"an alignment whose Axis is a bare indexed poly curve is named",
         kProject + triangle + shape + proxy(10, "$", "#5") + axis_alignment, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "1 IfcIndexedPolyCurve not read (first 21)"}, "", false, RequestedKind::Undefined, "IFC4X1"},
        {"an alignment whose Axis is a bare indexed poly curve is named, surfaces asked",
         kProject + triangle + shape + proxy(10, "$", "#5") + axis_alignment, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "1 IfcIndexedPolyCurve not read (first 21)"}, "", false, RequestedKind::Tin, "IFC4X1"},
        {"an alignment whose Axis is a bare indexed poly curve is named, lines asked",
         kProject + triangle + shape + proxy(10, "$", "#5") + axis_alignment, {}, {}, {},
         "Only TIN and MultiLine geometries supported by the IFC parser; IfcIndexedPolyCurve 21 is a bare curve, which is "
         "not read",
         false, RequestedKind::MultiLine, "IFC4X1"},
        // The file's map conversion is not applied: the read stays in the
        // project's local frame and says so.
        {"an IfcMapConversion is named",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSION(#9,#31,500000.,5700000.,0.,1.,0.,$);\n#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "IfcMapConversion 30 is not applied: the geometry stays in the project's local coordinates"}, ""},
        // A conversion that moves nothing leaves the coordinates in the
        // projected system: no WARN, and the listing names that system.
        {"an identity map conversion is silent",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSION(#9,#31,0.,0.,0.,1.,0.,1.);\n#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {}, ""},
        {"an identity map conversion of unset axis and scale is silent",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSION(#9,#31,0.,0.,$,$,$,$);\n#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {}, ""},
        {"an identity map conversion, scaled, is silent",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSIONSCALED(#9,#31,0.,0.,0.,2.,0.,1.,1.,1.,1.);\n"
             "#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {}, ""},
        {"a map conversion that only turns is named",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSION(#9,#31,0.,0.,0.,0.,1.,$);\n#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "IfcMapConversion 30 is not applied: the geometry stays in the project's local coordinates"}, ""},
        {"a map conversion that only scales is named",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#30=IFCMAPCONVERSION(#9,#31,0.,0.,0.,1.,0.,0.001);\n#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n",
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "IfcMapConversion 30 is not applied: the geometry stays in the project's local coordinates"}, ""},
        {"an extruded solid is named",
         kProject + triangle + shape + proxy(10, "$", "#5") +
             "#20=IFCEXTRUDEDAREASOLID(#21,$,#90,1.);\n#22=IFCSHAPEREPRESENTATION(#9,'Body','SweptSolid',(#20));\n"
             "#23=IFCPRODUCTDEFINITIONSHAPE($,$,(#22));\n" + proxy(24, "$", "#23"),
         {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {w + "1 IfcExtrudedAreaSolid not read (first 20)"}, ""},
        {"an IFC 4.1 alignment with an axis and a body is read as its body, placed",
         kProject + triangle + shape + alignment("#5"), {body_placed}, {1}, {}, "", true, RequestedKind::Undefined,
         "IFC4X1"},
        {"an IFC 4.1 alignment showing its axis beside its body is read as its body, placed",
         kProject + triangle + shape + axis_shown + alignment("#6"), {body_placed}, {1}, {}, "", true,
         RequestedKind::Undefined, "IFC4X1"},
        {"the same alignment with lines asked for: its axis placed, the body named",
         kProject + triangle + shape + axis_shown + alignment("#6"), {axis_placed}, {1},
         {w + "1 IfcTriangulatedFaceSet not read (first 3)"}, "", true, RequestedKind::MultiLine, "IFC4X1", {axis_written}},
        {"an IFC 4.1 alignment with only an axis is read as its line, placed", kProject + alignment("$"), {axis_placed},
         {1}, {}, "", true, RequestedKind::Undefined, "IFC4X1", {axis_written}},
        {"an IFC 4.1 alignment with only an axis is named where surfaces are read",
         kProject + triangle + shape + proxy(70, "$", "#5") + alignment("$"), {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1},
         {w + "1 IfcAlignment not read (first 40)"}, "", true, RequestedKind::Tin, "IFC4X1"},
        {"curve sets go before an IFC 4.1 alignment, which is named",
         kProject + "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\n#6=IFCPOLYLINE((#2,#3));\n"
             "#7=IFCGEOMETRICCURVESET((#6));\n#4=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#7));\n" +
             alignment("$"),
         {{{0, 0, 0}, {1, 0, 0}}}, {1}, {w + "1 IfcAlignment not read (first 40)"}, "", false, RequestedKind::Undefined,
         "IFC4X1"},
        {"1e+300 stays", kProject + "#2=IFCCARTESIANPOINTLIST3D(((1.E+300,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
                                    "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n" + shape + proxy(10, "$", "#5"),
         {{{1e300, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {1}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        const auto path = dir.path() / "t.ifc";
        // The temporary stream is closed at the end of this statement, so the file is complete for
        // our read and, later in the loop, for the peer's.
        std::ofstream(path, std::ios::binary) << file(c.data, "FILE_SCHEMA(('" + c.schema + "'));");
        // Installed before the read and removed at the end of the pass, so the warnings belong to
        // this row alone.
        LogCapture log;
        auto got = read_dir(dir.path(), "t.ifc", c.kind);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // Compares the whole list in order. A row without expected warnings thus demands silence,
        // not merely the absence of certain texts.
        EXPECT_EQ(log.warnings(), c.warnings);
        ASSERT_EQ(got->parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // Sizes are asserted first, because the loop below indexes both lists by the size of
            // the wanted one.
            ASSERT_EQ(got->parts[i].points.size(), c.parts[i].size()) << i;
            // Shells number their vertices by first use: compared as sets.
            auto less = [](const Point& a, const Point& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); };
            auto have = got->parts[i].points;
            auto want = c.parts[i];
            std::sort(have.begin(), have.end(), less);
            std::sort(want.begin(), want.end(), less);
            for (std::size_t k = 0; k < want.size(); ++k) {
                // Turned directions involve square roots, so the last digits may differ. The row
                // with 1e300 still passes, as equal values have a difference of 0.
                EXPECT_NEAR(have[k].x, want[k].x, 1e-12) << i << " " << k;
                EXPECT_NEAR(have[k].y, want[k].y, 1e-12) << i << " " << k;
                EXPECT_NEAR(have[k].z, want[k].z, 1e-12) << i << " " << k;
            }
            // Only the number of elements is compared: their vertex numbers depend on the order of
            // first use and on how a polygon is cut. Rows where the numbers matter check them
            // further down.
            EXPECT_EQ(got->parts[i].elements.size(), c.elements[i]) << i;
        }
        // The header of an alignment's file names the kind the read gives.
        if (c.schema == "IFC4X1" && !got->parts.empty()) {
            // Asks for the listing with the same kind as the read, translated to the reader's own
            // enumeration. Undefined stays undefined, so the listing has to make the same choice
            // between surface and lines as the read did.
            const auto headers = read_model_info(dir.path(), "t.ifc",
                                                 c.kind == RequestedKind::Tin ? ReaderGeometryKind::Tin
                                                 : c.kind == RequestedKind::MultiLine ? ReaderGeometryKind::MultiLine
                                                                                      : ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers.has_value()) << headers.error().full();
            ASSERT_EQ(headers->size(), 1U);
            EXPECT_EQ((*headers)[0].geometry_kind, got->parts[0].kind == GeometryKind::Tin ? ReaderGeometryKind::Tin
                                                                                           : ReaderGeometryKind::MultiLine);
        }
        // The listing names the projected system only where the
        // coordinates are in it; else the local frame.
        if (std::string_view(c.what).find("identity map conversion") != std::string_view::npos) {
            const auto headers = read_model_info(dir.path(), "t.ifc", ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers.has_value()) << headers.error().full();
            // The number comes from the name 'EPSG:25832' of the projected system, with no text
            // beside it. Since the conversion moves nothing, no note on coordinates may be listed
            // either, which the next check covers.
            EXPECT_EQ((*headers)[0].srs, (tev_parsers::HeaderSrs{std::nullopt, 25832}));
            EXPECT_TRUE((*headers)[0].text_pairs.empty());
        }
        // This check and its neighbours are chosen by words in the row's name. Rewording a row can
        // switch them off without any failure, so change both together.
        if (std::string_view(c.what).find("map conversion that only") != std::string_view::npos) {
            const auto headers = read_model_info(dir.path(), "t.ifc", ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers.has_value()) << headers.error().full();
            // A turn or a scale alone is enough to keep the coordinates out of the projected
            // system, even though the offsets are zero. Naming that system here would put the
            // geometry in the wrong place.
            EXPECT_FALSE((*headers)[0].srs);
        }
        if (std::string_view(c.what).find("IfcMapConversion") != std::string_view::npos) {
            const auto headers = read_model_info(dir.path(), "t.ifc", ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers.has_value()) << headers.error().full();
            const auto& h = (*headers)[0];
            EXPECT_FALSE(h.srs);
            // The pairs are compared in order. The conversion has the axis (1, 0) and an unset
            // scale, which counts as 1, so the affine matrix is the identity and only the offsets
            // 500000 and 5700000 remain.
            EXPECT_EQ(h.text_pairs,
                      (std::vector<std::pair<std::string, std::string>>{
                          {"coordinates", "the project's local frame: IfcMapConversion 30 to "
                                          "EPSG:25832 is not applied"},
                          {"map conversion",
                           "+proj=affine +xoff=500000 +yoff=5700000 +zoff=0 +s11=1 +s12=0 +s21=0 +s22=1 +s33=1"},
                          {"map conversion system", "EPSG:25832"}}));
        }
        if (c.what == std::string("a holed face")) {
            // Triangles of total area 12, none in the hole.
            double area = 0.0;
            // The area is summed with its sign, so a triangle wound clockwise would lower the
            // total. 12 is the square's 16 less the hole's 4, and it comes out only if the pieces
            // cover the face once and all face the same way.
            for (const auto& e : got->parts[0].elements) {
                const auto& pts = got->parts[0].points;
                const Point &a = pts[e[0]], &b = pts[e[1]], &q = pts[e[2]];
                area += 0.5 * ((b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x));
                // The centroid lies strictly inside its triangle, so one within the open square
                // from 1 to 3 would show a triangle in the hole.
                const double cx = (a.x + b.x + q.x) / 3, cy = (a.y + b.y + q.y) / 3;
                EXPECT_FALSE(cx > 1 && cx < 3 && cy > 1 && cy < 3) << cx << " " << cy;
            }
            EXPECT_DOUBLE_EQ(area, 12.0);
        }
        if (c.what == std::string("PnIndex names the points")) {
            // The triangle's corners 1, 2, 3 are places in the list (4, 2, 3), which in turn names
            // the points 4, 2, 3. Counted from 0, these are 3, 1, 2.
            EXPECT_EQ(got->parts[0].elements[0], (std::vector<std::uint64_t>{3, 1, 2}));
        }
        // The peer needs its own process for each file, and not every row is a form both read
        // alike, so only marked rows go on.
        if (!c.web_ifc) continue;
        const auto peer_read = web_ifc_read(path);
        // Each line part is an axis as written, placed where web-ifc places
        // its alignment.
        std::size_t lines = 0;
        for (const auto& part : got->parts) lines += part.kind == GeometryKind::MultiLine ? 1 : 0;
        // Keeps the table honest: a marked row that yields lines has to give their axes as
        // written, and a row without lines has to give none.
        ASSERT_EQ(c.axes.size(), lines);
        if (lines > 0) {
            ASSERT_EQ(peer_read.alignments.size(), lines);
        }
        // i runs over all parts and a over line parts only. Line parts and the peer's alignments
        // are matched by their order.
        for (std::size_t i = 0, a = 0; i < got->parts.size(); ++i) {
            if (got->parts[i].kind != GeometryKind::MultiLine) continue;
            const auto& m = peer_read.alignments[a];
            const auto& written = c.axes[a++];
            ASSERT_EQ(got->parts[i].points.size(), written.size());
            for (std::size_t k = 0; k < written.size(); ++k) {
                const Point& p = written[k];
                const Point& q = got->parts[i].points[k];
                // In a column-major matrix column c starts at m[4c], so x takes m[0], m[4] and
                // m[8], with the move in m[12]. Applying the peer's matrix to the axis as written
                // must land on the points we read, which checks the placement independently of our
                // own arithmetic.
                EXPECT_NEAR(q.x, m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], 1e-9) << k;
                EXPECT_NEAR(q.y, m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13], 1e-9) << k;
                EXPECT_NEAR(q.z, m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14], 1e-9) << k;
            }
        }
        // web-ifc reads as many triangles over the same area and box, to its
        // single precision (a polygon may be cut along other diagonals).
        if (c.kind == RequestedKind::MultiLine) continue;
        const auto& theirs = peer_read.triangles;
        std::vector<std::array<Point, 3>> ours;
        for (const auto& part : got->parts) {
            if (part.kind != GeometryKind::Tin) continue;
            // Indices are resolved within their own part, as each part numbers its points from 0.
            for (const auto& e : part.elements) ours.push_back({part.points[e[0]], part.points[e[1]], part.points[e[2]]});
        }
        // Any triangulation of the same polygon has the same number of triangles, so this holds
        // even where the diagonals differ.
        ASSERT_EQ(theirs.size(), ours.size());
        // Reduces a mesh to seven numbers that do not depend on the order of triangles or on the
        // diagonals chosen: the total area, then the least and the greatest x, y and z. A
        // triangle's area is half the length of the cross product of two of its edges. The
        // extremes start beyond any coordinate of the marked rows, so the first corner replaces
        // them.
        auto summary = [](const std::vector<std::array<Point, 3>>& ts) {
            std::array<double, 7> out{0, 1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
            for (const auto& t : ts) {
                const double ux = t[1].x - t[0].x, uy = t[1].y - t[0].y, uz = t[1].z - t[0].z;
                const double vx = t[2].x - t[0].x, vy = t[2].y - t[0].y, vz = t[2].z - t[0].z;
                const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
                out[0] += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
                for (const auto& p : t) {
                    out[1] = std::min(out[1], p.x), out[2] = std::min(out[2], p.y), out[3] = std::min(out[3], p.z);
                    out[4] = std::max(out[4], p.x), out[5] = std::max(out[5], p.y), out[6] = std::max(out[6], p.z);
                }
            }
            return out;
        };
        const auto mine = summary(ours);
        const auto peer = summary(theirs);
        for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_NEAR(mine[k], peer[k], 1e-4) << k;
    }
}

// Cut, unterminated and non-finite files fail with what is wrong.
// The listing's map conversion is a PROJ affine text that PROJ itself
// runs: where it puts local points is where the conversion's definition
// does (scale and factors, then the turn onto the x axis, then the move),
// and it names the conversion's own target system.
TEST(IfcReader, MapConversionListedAsPlacingOperation) {
    // system is empty for a target whose name holds no EPSG code. The conversion text is handed to
    // the script below as well, so it must be the first entity in its string.
    struct Case {
        const char* what;
        std::string conversion;  // the entity #30, its target #31 or #32
        std::string system;      // the listed target, "" for none
    };
    // Two targets are defined in each file, while a conversion refers to at most one of them.
    // Listing the wrong one would show that the system was taken from the file at large and not
    // from the conversion.
    const std::string crs = "#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
                            "#32=IFCPROJECTEDCRS('EPSG:27700',$,$,$,$,$,$);\n";
    const std::vector<Case> cases = {
        {"moved, turned 30 degrees and halved", "#30=IFCMAPCONVERSION(#9,#31,300000.,6200000.,5.,0.8660254037844387,0.5,0.5);", "EPSG:25832"},
        {"turned a quarter by an unnormalised axis", "#30=IFCMAPCONVERSION(#9,#31,10.,20.,0.,0.,3.,$);", "EPSG:25832"},
        {"an axis given by its ordinate alone", "#30=IFCMAPCONVERSION(#9,#31,10.,20.,0.,$,-1.,$);", "EPSG:25832"},
        {"scaled form with its factors", "#30=IFCMAPCONVERSIONSCALED(#9,#32,400000.,300000.,0.,-1.,1.,2.,0.5,3.,1.);",
         "EPSG:27700"},
        {"a target that names no EPSG code", "#30=IFCMAPCONVERSION(#9,#33,10.,20.,0.,1.,0.,$);\n"
                                              "#33=IFCPROJECTEDCRS('Site grid',$,$,$,$,$,$);", ""},
    };
    const std::string triangle = "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
                                 "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
                                 "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"
                                 "#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
                                 "#10=IFCBUILDINGELEMENTPROXY('g10',$,'p',$,$,$,#5,$,$);\n";
    // One directory serves all rows, and each row overwrites the same file. No row may therefore
    // depend on what the one before it left.
    tev_testing::TempDir dir("ifc-map-conversion");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("t.ifc", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('IFC4'));\n"
                                "ENDSEC;\nDATA;\n#1=IFCPROJECT('g',$,'P','d',$,'Long',$,(#9),$);\n" +
                                    triangle + crs + c.conversion + "\nENDSEC;\nEND-ISO-10303-21;\n");
        const auto headers = read_model_info(dir.path(), "t.ifc", ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers.has_value()) << headers.error().full();
        ASSERT_EQ(headers->size(), 1U);
        // Copied into a map because the checks look pairs up by name; their order is pinned in the
        // placements table.
        std::map<std::string, std::string> pairs((*headers)[0].text_pairs.begin(), (*headers)[0].text_pairs.end());
        // A pair that is not there counts as empty, which is what the row with the site grid
        // expects. Asking contains first avoids adding an entry to the map.
        EXPECT_EQ(pairs.contains("map conversion system") ? pairs["map conversion system"] : "", c.system);
        // Required of every row: the affine text does not need an EPSG code, so a target without
        // one still gets it.
        ASSERT_TRUE(pairs.contains("map conversion"));
        if (!c.system.empty()) {
            EXPECT_NE(pairs["coordinates"].find("to " + c.system + " is not applied"), std::string::npos)
                << pairs["coordinates"];
        }
        // PROJ runs the text; the conversion's definition is worked out
        // from the entity's own numbers.
        const auto peer = tev_testing::run("/usr/bin/python3", {"-c", R"py(
import math, re, sys
from pyproj import Transformer
args = [a.strip() for a in re.search(r"\((.*)\)", sys.argv[2]).group(1).split(",")]
num = lambda i, d: d if i >= len(args) or args[i] == "$" else float(args[i])
e, n, h = num(2, 0.0), num(3, 0.0), num(4, 0.0)
a, o = (1.0, 0.0) if args[5] == "$" and args[6] == "$" else (num(5, 0.0), num(6, 0.0))
s, fx, fy = num(7, 1.0), num(8, 1.0), num(9, 1.0)
t = math.atan2(o, a)
run = Transformer.from_pipeline(sys.argv[1])
worst = 0.0
for x, y in ((0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (123.5, -48.25)):
    want = (e + s * (fx * x * math.cos(t) - fy * y * math.sin(t)), n + s * (fx * x * math.sin(t) + fy * y * math.cos(t)))
    got = run.transform(x, y, 0.0)
    worst = max(worst, math.dist(want, got[:2]))
print(worst)
)py", pairs["map conversion"], c.conversion});
        // Fails if python3 or its pyproj module cannot be used, and then shows what the script
        // wrote to its error stream.
        ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
        // The script prints the greatest distance over its four sample points. They include the
        // origin and one point on each axis, so a wrong offset, turn or factor shows up by itself.
        EXPECT_LT(std::stod(peer.stdout_text), 1e-6) << pairs["map conversion"];
    }
}

TEST(IfcReader, DamagedFilesFailClearly) {
    // A model that reads without error when framed properly. The failures of the cut rows are
    // therefore due to the cut alone.
    const std::string two = kFaceSet + "#10=IFCBUILDINGELEMENTPROXY('g',$,'n',$,$,$,#14,$,$);\n"
                                       "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n";
    // Ends right after "DATA;" and closes nothing, unlike file(), so a row can stop the text
    // wherever it needs to.
    const std::string head = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
    // In the row with the unterminated string one apostrophe is left out, which makes their number
    // odd. From there on the strings begin where they should end, and the last one runs over
    // ENDSEC to the end of the file, so the reader reports the section as cut. 1e999 is too large
    // for a double and must be refused like NaN, while 1.E+300 is a finite number.
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"cut inside a point list", head + two + "#40=IFCCARTESIANPOINTLIST3D(((", "IFC file ends before ENDSEC; of its DATA section"},
        {"cut after a whole entity", head + two, "IFC file ends before ENDSEC; of its DATA section"},
        {"cut after ENDSEC", head + two + "ENDSEC;\n", "IFC file ends before END-ISO-10303-21;"},
        {"an unterminated string swallows the rest", head + "#1=IFCPROJECT('g,$,'P','d',$,'Long',$,(#9),$);\n" +
                                                          two.substr(kProject.size()) + "ENDSEC;\nEND-ISO-10303-21;\n",
         "IFC file ends before ENDSEC; of its DATA section"},
        {"NaN and INF in a point list", file(kProject + "#30=IFCCARTESIANPOINTLIST3D(((NaN,0.,0.),(1.E+300,0.,0.),(0.,-1.E-300,INF)));\n"),
         "IfcCartesianPointList3D 30 has a coordinate that is not a finite number"},
        {"1e999 in a point", file(kProject + "#31=IFCCARTESIANPOINT((1e999,0.,0.));\n"),
         "IfcCartesianPoint 31 has a coordinate that is not a finite number"},
        {"NaN in a direction", file(kProject + "#32=IFCDIRECTION((NaN,0.,1.));\n"),
         "IfcDirection 32 has a coordinate that is not a finite number"},
    };
    for (const auto& c : cases) {
        auto got = read_text(c.text);
        ASSERT_FALSE(got.has_value()) << c.what;
        // Exact text again: for coordinates it has to name the entity type and number, for a cut
        // file the mark that was not reached.
        EXPECT_EQ(got.error().root(), c.error) << c.what << ": " << got.error().full();
    }
}

// Hostile forms in a limited child: a long placement chain, maps that nest
// and branch, alignment arcs that ask for the most samples, a face of very
// many points with a hole, a cut file. Each
// ends with its text (empty: read) in bounded time and memory.
TEST(IfcReader, HostileFormsStayBounded) {
    const std::string triangle = "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
                                 "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
                                 "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n";
    std::string chain = kProject + triangle + "#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
                        "#6=IFCBUILDINGELEMENTPROXY('g',$,'p',$,$,#1000000,#5,$,$);\n"
                        "#7=IFCCARTESIANPOINT((1.,0.,0.));\n#8=IFCAXIS2PLACEMENT3D(#7,$,$);\n";
    for (int i = 0; i < 100000; ++i) {
        // Placement i is relative to placement i + 1, and the last one to nothing. The product
        // refers to #1000000, the far end, so all 100000 links have to be followed to place it;
        // one nested call per link would go as deep.
        chain += fmt::format("#{}=IFCLOCALPLACEMENT({},#8);\n", 1000000 + i, i + 1 < 100000 ? fmt::format("#{}", 1000001 + i) : "$");
    }
    // Map k's representation maps map k + 1 twice: 2^40 copies if followed.
    std::string maps = kProject + triangle + "#7=IFCCARTESIANPOINT((0.,0.,0.));\n#8=IFCAXIS2PLACEMENT3D(#7,$,$);\n"
                       "#10=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#7,$,$);\n";
    // Map k takes the ids from 100 + 10k: the map, two items that show it, and at + 3 the
    // representation holding both. map + 13 is the representation of the next map, and the last
    // one shows the triangle #4. The product shows #103, the top of the pile.
    for (int k = 0; k < 40; ++k) {
        const int map = 100 + 10 * k;
        const std::string inner = k + 1 < 40 ? fmt::format("#{}", map + 13) : "#4";
        maps += fmt::format("#{}=IFCREPRESENTATIONMAP(#8,{});\n#{}=IFCMAPPEDITEM(#{},#10);\n#{}=IFCMAPPEDITEM(#{},#10);\n"
                            "#{}=IFCSHAPEREPRESENTATION(#9,'Body','MappedRepresentation',(#{},#{}));\n",
                            map, inner, map + 1, map, map + 2, map, map + 3, map + 1, map + 2);
    }
    maps += "#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#103));\n#12=IFCBUILDINGELEMENTPROXY('g',$,'p',$,$,$,#11,$,$);\n";
    std::string big = kProject;
    std::string outer_refs;
    // A ring of radius 10 around a small triangular hole. fmt writes the shortest text that reads
    // back as the same double, so the first point has "10" without a decimal point, a form that
    // to_real takes.
    for (int i = 0; i < 50000; ++i) {
        const double a = 2.0 * M_PI * i / 50000.0;
        big += fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));\n", 100000 + i, 10 * std::cos(a), 10 * std::sin(a));
        outer_refs += fmt::format("{}#{}", i == 0 ? "" : ",", 100000 + i);
    }
    // The hole's loop runs against the ring's direction: (1, 1), (1, 2), (2, 1) is clockwise,
    // while the ring's angle grows.
    big += "#20=IFCCARTESIANPOINT((1.,1.,0.));\n#21=IFCCARTESIANPOINT((2.,1.,0.));\n#22=IFCCARTESIANPOINT((1.,2.,0.));\n"
           "#30=IFCPOLYLOOP((" + outer_refs + "));\n#31=IFCPOLYLOOP((#20,#22,#21));\n#32=IFCFACEOUTERBOUND(#30,.T.);\n"
           "#33=IFCFACEBOUND(#31,.T.);\n#34=IFCFACE((#32,#33));\n#36=IFCCLOSEDSHELL((#34));\n#37=IFCFACETEDBREP(#36);\n"
           "#38=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#37));\n";
    // One alignment of 64 arcs of radius 1 mm over 1000 km, each asking for
    // 10^11 samples: at the most one arc may take, 64 of them would hold
    // 1.5 GB.
    std::string arcs = kProject + "#30=IFCUNITASSIGNMENT((#31,#32));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
                       "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n#40=IFCALIGNMENT('g',$,$,$,$,$,$,#41,$);\n"
                       "#41=IFCALIGNMENTCURVE(#42,#43,$);\n#43=IFCALIGNMENT2DVERTICAL((#60));\n"
                       "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,64000000.,0.,0.);\n#52=IFCCARTESIANPOINT((0.,0.));\n";
    std::string plan_refs;
    for (int i = 0; i < 64; ++i) {
        // Arc i and its segment take the ids 1001 + 2i and 1000 + 2i. All arcs start at #52, since
        // the row is about the number of samples and not about a sensible route.
        arcs += fmt::format("#{}=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#{});\n"
                            "#{}=IFCCIRCULARARCSEGMENT2D(#52,0.,1000000.,0.001,.T.);\n",
                            1000 + 2 * i, 1001 + 2 * i, 1001 + 2 * i);
        plan_refs += fmt::format("{}#{}", i == 0 ? "" : ",", 1000 + 2 * i);
    }
    arcs += "#42=IFCALIGNMENT2DHORIZONTAL($,(" + plan_refs + "));\n";
    // result is the text that the child sends back, empty for a successful read. The first four
    // rows must succeed, though not necessarily with geometry; the last one is cut at half its
    // length, within its DATA section.
    const struct {
        const char* what;
        std::string text;
        std::string result;
    } rows[] = {
        {"a chain of 100000 placements", file(chain), ""},
        {"64 alignment arcs each asking for 10^11 samples", file(arcs), ""},
        {"maps nesting 40 deep, two each", file(maps), ""},
        {"a holed face of 50000 points", file(big), ""},
        {"a cut file", file(kFaceSet).substr(0, file(kFaceSet).size() / 2), "IFC file ends before ENDSEC; of its DATA section"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        tev_testing::TempDir dir;
        std::ofstream(dir.path() / "t.ifc", std::ios::binary) << row.text;
        const auto path = dir.path();
        // The read happens in the child, so its memory can be measured by itself and a crash does
        // not end the other tests. The lambda returns the error's root text or an empty string,
        // which keeps the child's answer to one string.
        const auto r = tev_testing::run_limited({}, [&] {
            auto got = read_dir(path, "t.ifc");
            return got ? std::string() : got.error().root();
        });
        // Checked apart from the text: a child that crashed or ran into its limits could also
        // leave an empty text, which would look like a successful read.
        EXPECT_TRUE(r.status.success()) << r.describe();
        EXPECT_EQ(r.text, row.result);
        // 256 shifted by 20 bits is 268435456 bytes, or 256 MiB. The bound is the same for each
        // row, whatever the size of its file.
        EXPECT_LT(r.peak_rss_bytes, std::uint64_t{256} << 20);
    }
}

// Builds a file with one alignment of one plan segment and one profile segment. plan has to define
// #51, profile #60 and angle_unit #32; an empty angle_unit leaves the reference in #30 without a
// target. The project's name 'A' and long name 'B' give "A-B", and the projected system in #2
// gives the single attribute that the table checks.
std::string alignment_file(const std::string& plan, const std::string& profile, const std::string& angle_unit) {
    return file("#1=IFCPROJECT('g',$,'A',$,$,'B',$,(#9),#30);\n#2=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
                "#30=IFCUNITASSIGNMENT((#31,#32));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n" +
                angle_unit +
                "#40=IFCALIGNMENT('g',$,$,$,$,$,$,#41,$);\n#41=IFCALIGNMENTCURVE(#42,#43,$);\n"
                "#42=IFCALIGNMENT2DHORIZONTAL($,(#50));\n#43=IFCALIGNMENT2DVERTICAL((#60));\n"
                "#50=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#51);\n#52=IFCCARTESIANPOINT((0.,0.));\n" +
                plan + profile);
}

TEST(IfcReader, AlignmentsTable) {
    const std::string radians = "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n";
    // #33 and #34 are not defined in the file, so the factor can come only from the name 'degree'.
    const std::string degrees = "#32=IFCCONVERSIONBASEDUNIT(#33,.PLANEANGLEUNIT.,'degree',#34);\n";
    const std::string line0 = "#51=IFCLINESEGMENT2D(#52,0.,100.);\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<Point> points;
        std::string error;
    };
    // Where the profile ends early, at 50, the line gets a vertex there and keeps the height of 10
    // up to 100. In the row with degrees the cosine of 90 times the rounded factor is not quite 0,
    // so the expected x is computed the same way. Errors number the segments with the plan first:
    // the only profile segment is 2. Its arc of radius 10 cannot span a length of 100.
    const std::vector<Case> cases = {
        {"rising line", alignment_file(line0, "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,10.,0.01);\n", radians),
         {{0, 0, 10}, {100, 0, 11}}, ""},
        {"short profile", alignment_file(line0, "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,50.,10.,0.);\n", radians),
         {{0, 0, 10}, {50, 0, 10}, {100, 0, 10}}, ""},
        {"direction in degrees",
         alignment_file("#51=IFCLINESEGMENT2D(#52,90.,100.);\n", "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,0.,0.);\n",
                        degrees),
         {{0, 0, 0}, {100 * std::cos(90 * 0.0174532925199433), 100, 0}}, ""},
        {"zero radius refused",
         alignment_file("#51=IFCCIRCULARARCSEGMENT2D(#52,0.,100.,0.,.T.);\n",
                        "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,0.,0.);\n", radians),
         {}, "Alignment segment 1 cannot be sampled"},
        {"unreachable profile arc refused",
         alignment_file(line0, "#60=IFCALIGNMENT2DVERSEGCIRCULARARC($,$,$,0.,100.,0.,0.,10.,.T.);\n", radians), {},
         "Alignment segment 2 cannot be sampled"},
        {"transition curve refused",
         alignment_file("#51=IFCTRANSITIONCURVESEGMENT2D(#52,0.,100.,$,$,.T.,.T.,.CLOTHOIDCURVE.);\n",
                        "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,0.,0.);\n", radians),
         {}, "Not all `Alignment2DHorizontalSegment` references defined. This geometry is corrupt."},
        {"no angle unit", alignment_file(line0, "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,100.,0.,0.);\n", ""), {},
         "Could not find angular unit. Aborting."},
    };
    for (const auto& c : cases) {
        // Asks for lines outright, so each failure is about the alignment and not about the choice
        // of kind.
        auto got = read_text(c.text, RequestedKind::MultiLine);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().root(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
        EXPECT_EQ(got->name, "A-B");
        ASSERT_EQ(got->attributes.size(), 1U);
        EXPECT_EQ(std::get<std::string>(got->attributes[0].second), "EPSG:25832");
        ASSERT_EQ(got->parts.size(), 1U) << c.what;
        ASSERT_EQ(got->parts[0].points.size(), c.points.size()) << c.what;
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_NEAR(got->parts[0].points[i].x, c.points[i].x, 1e-9) << c.what << " point " << i;
            EXPECT_NEAR(got->parts[0].points[i].y, c.points[i].y, 1e-9) << c.what << " point " << i;
            EXPECT_NEAR(got->parts[0].points[i].z, c.points[i].z, 1e-9) << c.what << " point " << i;
        }
        // One unbroken line: n points are joined by n - 1 segments.
        EXPECT_EQ(got->parts[0].elements.size(), c.points.size() - 1) << c.what;
    }

    // A huge arc against a tiny radius is capped, not grown without end.
    IfcPeuckerParams params;
    // The arc has radius 1 and length 10, and this constant pushes the number of samples it asks
    // for far beyond the cap.
    params.ifc_step_constant = 1e9;
    auto capped = read_text(alignment_file("#51=IFCCIRCULARARCSEGMENT2D(#52,0.,10.,1.,.T.);\n",
                                           "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,10.,0.,0.);\n", radians),
                            RequestedKind::MultiLine, params);
    // The cap shortens the sampling and is no error, so the read must succeed.
    ASSERT_TRUE(capped.has_value()) << capped.error().full();
    // Only an upper bound is checked, since the exact number of points is up to the sampling.
    EXPECT_LE(capped->parts[0].points.size(), kMaxArcSamples + 3);
}

// The IfcProduct subtypes of every schema web-ifc knows, by schema, as its
// schema tables name them (tools/format-peers/ifc_products.js).
std::map<std::string, std::vector<std::string>> web_ifc_products() {
    // The names come from the peer's own tables, not from a list kept here, so a newer peer widens
    // the test by itself. After a failed run the map is empty, and the caller stops at its check
    // for three schemas.
    const auto node = tev_testing::run("node", {tev_testing::source_file("tools/format-peers/ifc_products.js").string()});
    EXPECT_TRUE(node.status.success()) << node.stderr_text;
    std::map<std::string, std::vector<std::string>> out;
    if (!node.status.success()) return out;
    const auto got = nlohmann::json::parse(node.stdout_text);
    for (const auto& [schema, names] : got.items()) {
        out[schema] = names.get<std::vector<std::string>>();
    }
    return out;
}

#ifdef IFCPP_HEADERS
// IFC++'s IFC 4 entity classes from its headers: each one's bases and
// attribute count.
struct IfcppEntity {
    // bases holds the direct base classes by name; ifcpp_products follows them upwards.
    std::vector<std::string> bases;
    std::size_t attributes = 0;
};
// Scans the headers as text, line by line, and does not compile them. A class declaration sets the
// current name, and a later getNumAttributes is credited to it. This relies on the declaration
// with its bases, and the body of that function, each standing on one line. Subdirectories are not
// visited.
std::map<std::string, IfcppEntity> ifcpp_entities() {
    std::map<std::string, IfcppEntity> out;
    // The first group is the class name and the second everything after the colon up to a brace,
    // that is, the list of bases with their access words.
    const std::regex declared(R"(^class IFCQUERY_EXPORT (\w+)\s*:\s*([^{]*))");
    const std::regex count(R"(getNumAttributes\(\)\s*\{\s*return (\d+);)");
    for (const auto& entry : std::filesystem::directory_iterator(IFCPP_HEADERS)) {
        std::ifstream in(entry.path());
        std::string line;
        std::string current;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, declared)) {
                current = m[1];
                std::stringstream bases(m[2].str());
                // Splits the bases at commas and keeps the last word of each piece, which drops
                // "public" or "virtual" in front of the name.
                for (std::string base; std::getline(bases, base, ',');) {
                    std::stringstream words(base);
                    std::string word, last;
                    while (words >> word) last = word;
                    if (!last.empty()) out[current].bases.push_back(last);
                }
            } else if (!current.empty() && std::regex_search(line, m, count)) {
                // Only once a class has been seen, so a match above the first declaration is not
                // stored under an empty name.
                out[current].attributes = std::stoul(m[1]);
            }
        }
    }
    return out;
}
// Climbs from each class through its bases until IfcProduct turns up, directly or at any height.
// IfcProduct itself is not added, as its own bases do not lead back to it. A base that was not
// found in the headers is simply not followed further.
std::set<std::string> ifcpp_products(const std::map<std::string, IfcppEntity>& entities) {
    std::set<std::string> out;
    for (const auto& [name, entity] : entities) {
        std::vector<std::string> up = entity.bases;
        std::set<std::string> seen;
        while (!up.empty()) {
            const std::string base = up.back();
            up.pop_back();
            if (base == "IfcProduct") {
                out.insert(name);
                break;
            }
            // With several bases the same ancestor can be reached along more than one path; it is
            // expanded once.
            if (!seen.insert(base).second) continue;
            if (auto it = entities.find(base); it != entities.end()) up.insert(up.end(), it->second.bases.begin(), it->second.bases.end());
        }
    }
    return out;
}

// IFC++'s vertices of the products of each file (tests/peers/ifcpp_place.cpp),
// by file and product number.
std::map<std::string, std::map<std::uint64_t, std::vector<Point>>> ifcpp_vertices(const std::vector<std::string>& files) {
    tev_testing::ChildOptions options;
    // LOCPATH tells the C library where to look for locale data, and is set for the child alone.
    options.env["LOCPATH"] = IFCPP_LOCPATH;
    const auto r = tev_testing::run(IFCPP_PLACE, files, options, std::chrono::seconds(300));
    EXPECT_TRUE(r.status.success()) << r.stderr_text;
    std::map<std::string, std::map<std::uint64_t, std::vector<Point>>> out;
    std::stringstream lines(r.stdout_text);
    std::string file;
    std::uint64_t product = 0;
    for (std::string line; std::getline(lines, line);) {
        std::stringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "file") {
            words >> file;
            // Creates the entry even if no product follows, so a file that the peer opened is told
            // from one it did not mention.
            out[file];
        } else if (tag == "product") {
            words >> product;
        } else if (tag == "v") {
            Point p;
            words >> p.x >> p.y >> p.z;
            out[file][product].push_back(p);
        }
    }
    return out;
}
#endif

// web-ifc's vertices of the products of each file
// (tools/format-peers/place_ifc.js), by file and product number.
std::map<std::string, std::map<std::uint64_t, std::vector<Point>>> web_ifc_vertices(const std::vector<std::string>& files) {
    std::vector<std::string> args{tev_testing::source_file("tools/format-peers/place_ifc.js").string()};
    args.insert(args.end(), files.begin(), files.end());
    const auto node = tev_testing::run("node", args, {}, std::chrono::seconds(300));
    EXPECT_TRUE(node.status.success()) << node.stderr_text;
    std::map<std::string, std::map<std::uint64_t, std::vector<Point>>> out;
    std::stringstream lines(node.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        // The library may print notes of its own: only the JSON lines count.
        if (!line.starts_with("{\"file\"")) continue;
        const auto got = nlohmann::json::parse(line);
        auto& products = out[got["file"].get<std::string>()];
        for (const auto& [id, points] : got["products"].items()) {
            for (const auto& p : points) {
                // Keys of a JSON object are strings, so the product number has to be converted
                // back.
                products[std::stoull(id)].push_back(Point{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
            }
        }
    }
    return out;
}

// Takes its argument by value and returns the sorted copy. Points are ordered by x, then y, then
// z, so two equal sets compare equal whatever order their vertices were written in.
std::vector<Point> sorted_points(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
    return points;
}

// Every IfcProduct subtype of IFC 2x3, 4 and 4.3 carrying a one-triangle
// face set, placed by a chain of two local placements (a quarter turn) at
// (100, 200, 0): read there without a WARN, spaces and subtraction
// features left out and named. IFC++ places the IFC 4 ones alike, web-ifc
// those of every schema. Types only of IFC 2x3 are written in IFC 4 files
// (the reader refuses IFC 2x3 files).
TEST(IfcReader, EveryProductTypePlaced) {
    const auto schemas = web_ifc_products();
    ASSERT_EQ(schemas.size(), 3U);
    std::map<std::string, std::string> schema_of;  // type -> FILE_SCHEMA
    // The order of the schemas counts, because emplace keeps the entry that is already there. A
    // type known to IFC 4 is written as IFC4, one new in 4.3 as IFC4X3_ADD2, and what is left for
    // the last pair exists in IFC 2x3 alone.
    for (const auto& [schema, file_schema] : std::vector<std::pair<std::string, std::string>>{
             {"IFC4", "IFC4"}, {"IFC4X3", "IFC4X3_ADD2"}, {"IFC2X3", "IFC4"}}) {
        ASSERT_TRUE(schemas.contains(schema)) << schema;
        for (const auto& name : schemas.at(schema)) schema_of.emplace(name, file_schema);
    }
    std::set<std::string> ifcpp_types;
    std::map<std::string, std::size_t> attribute_count;
#ifdef IFCPP_HEADERS
    const auto entities = ifcpp_entities();
    ifcpp_types = ifcpp_products(entities);
    // The two schema sources agree on IFC 4.
    EXPECT_EQ(ifcpp_types, std::set<std::string>(schemas.at("IFC4").begin(), schemas.at("IFC4").end()));
    // emplace adds nothing for types already listed; the loop is needed for the attribute counts.
    for (const auto& name : ifcpp_types) {
        schema_of.emplace(name, "IFC4");
        attribute_count[name] = entities.at(name).attributes;
    }
#endif
    // A floor on the number of types, so that a schema table which came back nearly empty cannot
    // let the test pass on a handful of them.
    EXPECT_GE(schema_of.size(), 230U);
    // Rooms, and the voids subtraction features cut (IFC++ leaves those out too).
    const std::set<std::string> left_out{"IfcSpace",          "IfcOpeningElement",      "IfcOpeningStandardCase",
                                         "IfcVoidingFeature", "IfcFeatureElementSubtraction", "IfcEdgeFeature",
                                         "IfcChamferEdgeFeature", "IfcRoundedEdgeFeature"};
    // #11 is the product's own placement, a move by (0, 200, 0), relative to #14 with the quarter
    // turn at (100, 0, 0). Each product refers to #11 and #5, so its keyword is the only thing
    // that varies.
    const std::string geometry =
        kProject + "#9=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#16,$);\n"
        "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
        "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
        "#11=IFCLOCALPLACEMENT(#14,#12);\n#12=IFCAXIS2PLACEMENT3D(#13,$,$);\n#13=IFCCARTESIANPOINT((0.,200.,0.));\n"
        "#14=IFCLOCALPLACEMENT($,#15);\n#15=IFCAXIS2PLACEMENT3D(#16,#17,#18);\n#16=IFCCARTESIANPOINT((100.,0.,0.));\n"
        "#17=IFCDIRECTION((0.,0.,1.));\n#18=IFCDIRECTION((0.,1.,0.));\n";
    // The product's own (0, 200, 0) turned a quarter: (-200, 0, 0) from (100, 0, 0).
    const std::vector<Point> want = sorted_points({{-100, 0, 0}, {-100, 1, 0}, {-101, 0, 0}});
    tev_testing::TempDir dir;
    std::vector<std::string> for_ifcpp;
    std::vector<std::string> for_web_ifc;
    std::size_t placed = 0;
    for (const auto& [name, file_schema] : schema_of) {
        SCOPED_TRACE(name + " in " + file_schema);
        std::string keyword = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The first seven attributes are common to products, with the placement sixth and the
        // representation seventh.
        std::string attributes = "'g',$,'p',$,$,#11,#5";
        // Fills up with unset attributes to the count found in the IFC++ headers, and to nine at
        // least. A type without a known count reads as 0 from the map, so it gets nine.
        for (std::size_t k = 7; k < std::max<std::size_t>(attribute_count[name], 9); ++k) attributes += ",$";
        const auto path = dir.path() / (name + ".ifc");
        std::ofstream(path, std::ios::binary)
            << file(geometry + "#10=" + keyword + "(" + attributes + ");\n", "FILE_SCHEMA(('" + file_schema + "'));");
        LogCapture log;
        auto got = read_dir(dir.path(), name + ".ifc");
        ASSERT_TRUE(got.has_value()) << got.error().full();
        if (left_out.contains(name)) {
            // Leaving a type out is no error: the file reads, yields no part, and the warning
            // names the type with its number.
            EXPECT_TRUE(got->parts.empty());
            EXPECT_EQ(log.warnings(), std::vector<std::string>{"tev_parsers::ifc: 1 " + name + " not read (first 10)"});
            continue;
        }
        // The message is built only if the check fails, so front() is not called on an empty list.
        EXPECT_TRUE(log.warnings().empty()) << log.warnings().front();
        ASSERT_EQ(got->parts.size(), 1U);
        // Compared without a tolerance. The directions are unit axes and the moves whole numbers,
        // so the quarter turn brings no rounding.
        EXPECT_EQ(sorted_points(got->parts[0].points), want);
        ++placed;
        if (ifcpp_types.contains(name)) for_ifcpp.push_back(path.string());
        for_web_ifc.push_back(path.string());
    }
    // Each type was either placed or left out. This also catches a name in left_out that no schema
    // knows, which would make the sum too large.
    EXPECT_EQ(placed + left_out.size(), schema_of.size());
    // Each peer places the products it meshes where we do; it gives no
    // mesh to a few types (abstract supertypes, annotations, ports,
    // structural items, virtual elements, or types of a schema it does not
    // read the file in).
    auto compare = [&](const char* peer, const std::vector<std::string>& files,
                       const std::map<std::string, std::map<std::uint64_t, std::vector<Point>>>& theirs) {
        std::size_t compared = 0;
        std::vector<std::string> unmeshed;
        for (const auto& path : files) {
            SCOPED_TRACE(std::string(peer) + " " + path);
            const auto it = theirs.find(path);
            // 10 is the number of the product entity, the same in each file. The test uses find
            // and contains, because the results are constant and a lookup must not add to them.
            if (it == theirs.end() || !it->second.contains(10)) {
                // Noted and printed rather than failed, so that the caller decides how many gaps a
                // peer may have.
                unmeshed.push_back(std::filesystem::path(path).stem().string());
                continue;
            }
            const auto got = sorted_points(it->second.at(10));
            EXPECT_EQ(got.size(), want.size());
            // EXPECT_EQ lets the test go on after a wrong size, so the loop is held to the shorter
            // of the two lists.
            for (std::size_t k = 0; k < std::min(want.size(), got.size()); ++k) {
                EXPECT_NEAR(got[k].x, want[k].x, 1e-6);
                EXPECT_NEAR(got[k].y, want[k].y, 1e-6);
                EXPECT_NEAR(got[k].z, want[k].z, 1e-6);
            }
            ++compared;
        }
        std::cout << compared << " of " << files.size() << " product types compared with " << peer << "; no mesh from it:";
        for (const auto& name : unmeshed) std::cout << " " << name;
        std::cout << "\n";
        return compared;
    };
    // web-ifc has to mesh every type that we place: the number compared must equal the number of
    // files.
    EXPECT_EQ(compare("web-ifc", for_web_ifc, web_ifc_vertices(for_web_ifc)), for_web_ifc.size());
#ifdef IFCPP_HEADERS
    // IFC++ may pass over some types, so a floor is set here instead of the full number. Without
    // one, a peer that meshed nothing would count as agreement.
    EXPECT_GE(compare("IFC++", for_ifcpp, ifcpp_vertices(for_ifcpp)), 140U);
#endif
}

// Arcs of indexed poly curves are sampled so that no chord strays more than
// 1 cm from the circle through the arc's three points, in the file's
// length unit: a quarter circle of 500 m, the same in millimetres, and a
// small arc turned the other way.
TEST(IfcReader, ArcsWithinACentimetre) {
    // scale turns the tolerance of 1 cm into file units, and angle is the sweep from which the
    // fewest possible chords are worked out below.
    struct Case {
        const char* what;
        std::string unit;  // "" for none (metres)
        double scale;      // file units per metre
        std::array<std::array<double, 2>, 3> arc;
        double angle;  // the arc's sweep
    };
    const std::vector<Case> cases = {
        {"500 m quarter circle", "", 1.0, {{{500, 0}, {353.55, 353.55}, {0, 500}}}, M_PI / 2},
        {"the same in millimetres", "#31=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n", 1000.0,
         {{{500000, 0}, {353550, 353550}, {0, 500000}}}, M_PI / 2},
        {"a clockwise half circle of 2 m", "", 1.0, {{{0, 0}, {2, -2}, {4, 0}}}, M_PI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& a = c.arc;
        // A case without a length unit still has a unit assignment, which then holds an angle
        // only. Lengths are read as metres there.
        const std::string text = file(
            "#1=IFCPROJECT('g',$,'P',$,$,'L',$,(#9),#30);\n#30=IFCUNITASSIGNMENT((#31));\n" +
            (c.unit.empty() ? std::string("#31=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n") : c.unit) +
            fmt::format("#20=IFCCARTESIANPOINTLIST2D((({},{}),({},{}),({},{})));\n", a[0][0], a[0][1], a[1][0], a[1][1],
                        a[2][0], a[2][1]) +
            "#21=IFCINDEXEDPOLYCURVE(#20,(IFCARCINDEX((1,2,3))),.F.);\n#22=IFCGEOMETRICCURVESET((#21));\n"
            "#23=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#22));\n");
        LogCapture log;
        auto got = read_text(text);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_TRUE(log.warnings().empty());
        ASSERT_EQ(got->parts.size(), 1U);
        const auto& part = got->parts[0];
        // The circle through the three points.
        const double ax = a[0][0], ay = a[0][1], bx = a[1][0], by = a[1][1], cx = a[2][0], cy = a[2][1];
        // d is four times the signed area of the triangle through the three points. It is 0 for
        // points on one line, so the cases have to be real arcs. For (0, 0), (2, -2), (4, 0) d is
        // 16, the centre comes out at (2, 0) and the radius is 2.
        const double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
        const double ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d;
        const double uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d;
        const double r = std::hypot(ax - ux, ay - uy);
        // 0.01 for metres and 10 for millimetres: the same centimetre in both files.
        const double tolerance = 0.01 * c.scale;
        // The three points stay vertices; the line runs from the first to
        // the last through the second, every vertex on the circle.
        ASSERT_GE(part.points.size(), 3U);
        // The given points keep the numbers 0, 1 and 2, and the samples between them come after.
        // They must be equal to the last bit, since they are copied and not computed.
        EXPECT_EQ(part.points[0], (Point{ax, ay, 0}));
        EXPECT_EQ(part.points[1], (Point{bx, by, 0}));
        EXPECT_EQ(part.points[2], (Point{cx, cy, 0}));
        ASSERT_EQ(part.elements.size(), part.points.size() - 1);
        // Rebuilds the order in which the line passes its vertices. Each segment has to start
        // where the one before ended, so a gap or a reversed piece fails at once.
        std::vector<std::uint64_t> walk{part.elements[0][0]};
        double worst = 0.0;
        for (const auto& e : part.elements) {
            EXPECT_EQ(e[0], walk.back());
            walk.push_back(e[1]);
            const Point& p = part.points[e[0]];
            const Point& q = part.points[e[1]];
            // The tolerance grows with the radius because rounding does: the same arc in
            // millimetres has coordinates a thousand times larger.
            EXPECT_NEAR(std::hypot(q.x - ux, q.y - uy), r, 1e-9 * r);
            // The chord's farthest from the arc: its middle.
            worst = std::max(worst, r - std::hypot((p.x + q.x) / 2 - ux, (p.y + q.y) / 2 - uy));
        }
        // From the first point to the last, with the middle one somewhere on the way, so the arc
        // cannot have taken the other side of the circle.
        EXPECT_EQ(walk.front(), 0U);
        EXPECT_EQ(walk.back(), 2U);
        EXPECT_NE(std::find(walk.begin(), walk.end(), 1U), walk.end());
        EXPECT_LE(worst, tolerance);
        // Not finer than needed: twice the fewest chords at most.
        const double fewest = c.angle / (2 * std::acos(1 - tolerance / r));
        // A chord over the angle t strays from the circle by r * (1 - cos(t / 2)), so the widest
        // chord allowed spans 2 * acos(1 - tolerance / r). For r = 500 and 0.01 that is about
        // 0.01265, and a quarter circle needs some 124 chords; about 250 are allowed here.
        EXPECT_LE(static_cast<double>(part.elements.size()), 2 * fewest + 2) << part.elements.size() << " " << fewest;
    }
}

TEST(IfcReader, RealFiles) {
    FERROX_REAL_DATA_OR_SKIP(dir, "ifc");
    // Zero points mark a file whose sampled size is not pinned down, so that a change in the
    // sampling does not break the row.
    struct Case {
        const char* file;
        GeometryKind kind;
        std::size_t parts;
        std::size_t points;    // of the first part
        std::size_t elements;  // of the first part
    };
    const std::vector<Case> cases = {
        {"UT_tiny_tin_in_MGA_56.ifc", GeometryKind::Tin, 1, 768, 1444},
        {"UT_Tin_with_one_hole_in_MGA_56.ifc", GeometryKind::Tin, 1, 768, 1444},
        {"beam-straight-i-shape-tessellated.ifc", GeometryKind::Tin, 1, 1951, 3898},
        {"slab-tessellated-unique-vertices.ifc", GeometryKind::Tin, 1, 12, 20},
        // Its lone point is no line: named, not a part of its own.
        {"UT_One_String_One_Point_in_MGA_56.ifc", GeometryKind::MultiLine, 1, 15, 14},
        {"UT_SimpleAlignment_1.ifc", GeometryKind::MultiLine, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // Captures the warnings of each file, though the exact list is compared for one file only.
        LogCapture log;
        auto got = read_dir(dir, c.file);
        ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().full();
        if (std::string(c.file) == "UT_One_String_One_Point_in_MGA_56.ifc") {
            // Its map conversion moves nothing (0, 0, 0, axis east, scale
            // 1): the coordinates are in the projected system, no WARN.
            EXPECT_EQ(log.warnings(),
                      (std::vector<std::string>{"tev_parsers::ifc: 1 IfcCartesianPoint not read (first 57)"}));
        }
        ASSERT_EQ(got->parts.size(), c.parts) << c.file;
        EXPECT_EQ(got->parts[0].kind, c.kind) << c.file;
        if (c.points == 0) {
            // An alignment has to give more than a single straight segment, which would have two
            // points.
            EXPECT_GT(got->parts[0].points.size(), 2U) << c.file;
            continue;
        }
        EXPECT_EQ(got->parts[0].points.size(), c.points) << c.file;
        EXPECT_EQ(got->parts[0].elements.size(), c.elements) << c.file;
    }
}

} // namespace
} // namespace tev_parsers::ifc
