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
#include <string>
#include <vector>

#include "tev_parsers/ifc/mod.hpp"
#include "tev_parsers/ifc/step.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::ifc {
namespace {

using tev_geometry::GeometryKind;
using tev_testing::run;

struct Part {
    GeometryKind kind = GeometryKind::Tin;
    std::vector<Point> points;
    std::vector<std::vector<std::uint64_t>> elements;
};
struct Read {
    std::string name;
    tev_geometry::AttributeList attributes;
    std::vector<Part> parts;
};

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

tev_helper::Result<Read> read_text(const std::string& text, RequestedKind kind = RequestedKind::Undefined,
                                   IfcPeuckerParams params = {}) {
    tev_testing::TempDir dir;
    std::ofstream(dir.path() / "t.ifc", std::ios::binary) << text;
    return read_dir(dir.path(), "t.ifc", kind, params);
}

std::string file(const std::string& data, const std::string& schema = "FILE_SCHEMA(('IFC4'));") {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n" + schema + "\nENDSEC;\nDATA;\n" + data +
           "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A project and one "Tessellation" representation over one face set.
const std::string kProject = "#1=IFCPROJECT('g',$,'P','d',$,'Long',$,(#9),$);\n";
const std::string kFaceSet = kProject +
                             "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,2.)));\n"
                             "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3),(1,3,4)),$);\n"
                             "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n";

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
            ASSERT_TRUE(got.has_value()) << c.token << ": " << got.error().full();
            EXPECT_EQ(*got, c.text) << c.token;
        }
    }
}

TEST(IfcTokens, WholeTokensAndNumbers) {
    ArgCursor args("'a,b;c' , (#1,(2,3)) ,IFCLABEL('x)y'),$,*,.T.,-1.5E+3, #7");
    std::vector<std::string> tokens;
    for (;;) {
        auto t = args.next();
        ASSERT_TRUE(t.has_value()) << t.error().full();
        if (!*t) break;
        tokens.emplace_back(**t);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"'a,b;c'", "(#1,(2,3))", "IFCLABEL('x)y')", "$", "*", ".T.", "-1.5E+3",
                                                "#7"}));
    EXPECT_EQ(*to_real("-1.5E+3"), -1500.0);
    EXPECT_EQ(*to_real("5"), 5.0);
    EXPECT_EQ(*to_real(".5"), 0.5);
    EXPECT_TRUE(std::isnan(*to_real("NaN")));
    EXPECT_FALSE(to_real("1e").has_value());
    EXPECT_FALSE(to_real("1.0.0").has_value());
    EXPECT_EQ(*to_ref("#+12"), 12U);
    EXPECT_FALSE(to_ref("# 12").has_value());
    EXPECT_FALSE(ArgCursor("(#1").next().has_value());
    EXPECT_FALSE(ArgCursor("'open").next().has_value());
}

// Attribute forms of single entities: whole tokens with blanks around
// them, "$" where IFC 4 makes an attribute optional.
TEST(IfcRecords, AttributeFormsTable) {
    struct Case {
        std::string keyword;
        std::string parameters;
        bool reads;
        std::function<void(const IfcRecord&)> check;
    };
    const auto value = [](tev_geometry::ObjectAttributeValue want) {
        return [want](const IfcRecord& r) { EXPECT_EQ(std::get<PropertySingleValue>(r).nominal_value, want); };
    };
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
        if (got && c.check) c.check(*got);
    }
}

TEST(IfcReader, FileFormsTable) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t points;     // of the one part
        std::size_t triangles;  // of the one part
        std::string error;      // root text; empty: reads
    };
    const std::string point_list = "((0.,0.,0.),(1.,0.,0.),(1.,1.,0.))";
    const std::vector<Case> cases = {
        {"IFC4 schema", file(kFaceSet), 4, 2, ""},
        {"IFC4X3 schema", file(kFaceSet, "FILE_SCHEMA(('IFC4X3_ADD2'));"), 4, 2, ""},
        {"schema with blanks and two names", file(kFaceSet, "FILE_SCHEMA ( ( 'IFC4' , 'X' ) ) ;"), 4, 2, ""},
        {"IFC2X3 refused", file(kFaceSet, "FILE_SCHEMA(('IFC2X3'));"), 0, 0,
         "Only IFC version 4.x is supported by TEV. This file is IFC version 2.3"},
        {"empty version refused", file(kFaceSet, "FILE_SCHEMA(('IFC'));"), 0, 0,
         "Only IFC version 4.x is supported by TEV. This file is IFC version "},
        {"no schema", "DATA;\n" + kFaceSet, 4, 2, ""},
        {"comments between tokens",
         file("/* head */" + kProject + "#2=/*c*/IFCCARTESIANPOINTLIST3D(" + point_list +
              "/* ; */);\n#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
              "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));/* tail"),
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
        {"unknown keywords kept", file(kFaceSet + "#20=IFCDOOR('x',$,'a;b',(#1,#2),$);\n"), 4, 2, ""},
    };
    for (const auto& c : cases) {
        auto got = read_text(c.text);
        if (c.points == 0 && c.triangles == 0) {
            ASSERT_FALSE(got.has_value()) << c.what;
            if (!c.error.empty()) {
                EXPECT_EQ(got.error().root(), c.error) << c.what << ": " << got.error().full();
            }
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().full();
        ASSERT_EQ(got->parts.size(), 1U) << c.what;
        EXPECT_EQ(got->parts[0].points.size(), c.points) << c.what;
        EXPECT_EQ(got->parts[0].elements.size(), c.triangles) << c.what;
    }
}

TEST(IfcReader, ErrorsNameFileAndEntity) {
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
    EXPECT_EQ(proxy->parts[0].points[3], (Point{100.0, 201.0, 12.0}));

    // A cube of six quadrilaterals: 8 shared vertices, 12 triangles; a
    // quadrilateral A B C D gives (A B C) and (C D A).
    std::string cube = kProject;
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
        const auto ref = [&](int corner) { return f == 0 && corner == 0 ? 99 : 100 + corner; };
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
    ASSERT_EQ(shell->parts[0].elements.size(), 12U);
    EXPECT_EQ(shell->parts[0].elements[0], (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(shell->parts[0].elements[1], (std::vector<std::uint64_t>{2, 3, 0}));

    auto five = read_text(file(kProject + "#1=IFCPOLYLOOP((#2,#3,#4,#5,#6));\n#7=IFCFACEOUTERBOUND(#1,.T.);\n"
                                          "#8=IFCFACE((#7));\n#10=IFCCLOSEDSHELL((#8));\n#11=IFCFACETEDBREP(#10);\n"
                                          "#12=IFCSHAPEREPRESENTATION(#9,'Body','Brep',(#11));\n"));
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error().root(), "Unsupported Polyloop (point count is 5)");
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
    EXPECT_EQ(got->parts[0].points.size(), 10U);
    EXPECT_EQ(got->parts[0].elements,
              (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}, {7, 8}, {8, 9}}));

    // Both kinds in one file: lines unless a TIN is asked for.
    const std::string face_set = "#102=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));\n"
                                 "#103=IFCTRIANGULATEDFACESET(#102,$,$,((1,2,3)),$);\n"
                                 "#104=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#103));\n";
    auto both = read_text(file(curves + face_set));
    ASSERT_TRUE(both.has_value()) << both.error().full();
    EXPECT_EQ(both->parts[0].kind, GeometryKind::MultiLine);
    auto tin = read_text(file(curves + face_set), RequestedKind::Tin);
    ASSERT_TRUE(tin.has_value()) << tin.error().full();
    EXPECT_EQ(tin->parts[0].kind, GeometryKind::Tin);
    for (auto kind : {RequestedKind::MultiLine, RequestedKind::Other}) {
        auto refused = read_text(file(kFaceSet), kind);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().root(), "Only TIN and MultiLine geometries supported by the IFC parser.");
    }
    auto single = read_text(file(kProject + "#5=IFCPOLYLINE((#2));\n#11=IFCGEOMETRICCURVESET((#5));\n"
                                            "#12=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#11));\n"));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().root(), "A polyline must contain at least two points.");
}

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
    const std::string degrees = "#32=IFCCONVERSIONBASEDUNIT(#33,.PLANEANGLEUNIT.,'degree',#34);\n";
    const std::string line0 = "#51=IFCLINESEGMENT2D(#52,0.,100.);\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<Point> points;
        std::string error;
    };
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
        EXPECT_EQ(got->parts[0].elements.size(), c.points.size() - 1) << c.what;
    }

    // A huge arc against a tiny radius is capped, not grown without end.
    IfcPeuckerParams params;
    params.ifc_step_constant = 1e9;
    auto capped = read_text(alignment_file("#51=IFCCIRCULARARCSEGMENT2D(#52,0.,10.,1.,.T.);\n",
                                           "#60=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,10.,0.,0.);\n", radians),
                            RequestedKind::MultiLine, params);
    ASSERT_TRUE(capped.has_value()) << capped.error().full();
    EXPECT_LE(capped->parts[0].points.size(), kMaxArcSamples + 3);
}

TEST(IfcReader, RealFiles) {
    FERROX_REAL_DATA_OR_SKIP(dir, "ifc");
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
        {"UT_One_String_One_Point_in_MGA_56.ifc", GeometryKind::MultiLine, 2, 15, 14},
        {"UT_SimpleAlignment_1.ifc", GeometryKind::MultiLine, 1, 0, 0},
    };
    for (const auto& c : cases) {
        auto got = read_dir(dir, c.file);
        ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().full();
        ASSERT_EQ(got->parts.size(), c.parts) << c.file;
        EXPECT_EQ(got->parts[0].kind, c.kind) << c.file;
        if (c.points == 0) {
            EXPECT_GT(got->parts[0].points.size(), 2U) << c.file;
            continue;
        }
        EXPECT_EQ(got->parts[0].points.size(), c.points) << c.file;
        EXPECT_EQ(got->parts[0].elements.size(), c.elements) << c.file;
    }
}

} // namespace
} // namespace tev_parsers::ifc
