/*
 * Writes small model files, asks read_feature_headers for their headers by format and requested
 * kind, and checks the list or the error that comes back. The fixture supplies a private
 * directory; the reader gets that directory and a file name relative to it. How the requested kind
 * counts depends on the format: some answer a mismatch with a successful but empty list, others
 * report the file's own kind whatever was asked. The last test skips the files and feeds reader
 * headers straight to parsed_header_from_parser and reader_kind. Results are asserted before they
 * are indexed, since a failed ASSERT leaves the test at once.
 */
#include "tev3_api/client_helper.hpp"
#include "tev_parsers/sax_quake/parser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace client_helper_test {

using namespace tev3_api::client_helper;
namespace fs = std::filesystem;
using PDT = tev3_api::feature_class_api::types::PropertyDataType;

// A fresh directory per test, removed afterwards.
class ClientHelper : public ::testing::Test {
protected:
    // The random number keeps simultaneous runs of the same test apart, and the test name makes a
    // leftover directory easy to place.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ferrox-client-helper-" + std::to_string(std::random_device{}()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // GoogleTest calls this after a failed ASSERT too, so the directory goes away with everything
    // the test put in it.
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps "\n" as one byte on every platform, which the byte ranges checked below
    // rely on. The temporary stream closes at the end of the statement, so the file is complete
    // before a reader opens it. Writing to an existing name replaces the content; the X3DOM test
    // uses this to swap its colour file.
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    fs::path dir_;
};

// Packs floats as little-endian bytes whatever the byte order of the host. 1.0F has the bits
// 0x3F800000 and comes out as 00 00 80 3F.
std::string floats_le(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Shifting the integer value, rather than copying memory, is what makes the lowest byte
        // come first on any host.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

// No file "x" is written, so these texts also show that the format is turned down before the file
// is missed.
TEST_F(ClientHelper, FormatsWithoutHeaders) {
    const std::pair<FileFormat, const char*> cases[] = {
        {FileFormat::CSV, "This header parser does not support this file format yet."},
        {FileFormat::GLTF, "This header parser does not support this file format yet."},
        {FileFormat::COMPOSITE_PROFILE_PARSER, "This header parser does not support this file format yet."},
        {FileFormat::SEGY, "Internal Error: Segy headers are parsed elsewhere."},
        {FileFormat::SEGYPOINT, "Internal Error: Segy headers are parsed elsewhere."},
        {FileFormat::SEGYLINE, "Internal Error: Segy headers are parsed elsewhere."},
    };
    for (const auto& [format, text] : cases) {
        auto got = read_feature_headers(format, ApiFeatureType::Tin, dir_, "x");
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().full(), text);
    }
}

// GOCAD files go to the GOCAD header scan: one header per object of the
// requested kind, with its byte range and the temporal-z code.
TEST_F(ClientHelper, GocadHeaders) {
    // Two objects in one file, so that both the choice by kind and the byte ranges can be checked.
    // Changing any character of the first object shifts the 171 expected below.
    write("model.ts",
          "GOCAD TSurf 1\nHEADER {\nname:top\n*solid*color:#ff0000\n}\nAXIS_UNIT m m ms\nZPOSITIVE Depth\n"
          "PROPERTIES a\nNO_DATA_VALUES -1\nESIZES 1\nPROP_STORAGE_TYPES Long\nVRTX 1 0 0 0 1\nEND\n"
          "GOCAD PLine 1\nHEADER {\nname:line\n}\nVRTX 1 0 0 0\nEND\n");
    auto tins = read_feature_headers(FileFormat::GOCAD, ApiFeatureType::Tin, dir_, "model.ts");
    ASSERT_TRUE(tins) << tins.error().full();
    ASSERT_EQ(tins->size(), 1U);
    EXPECT_EQ((*tins)[0].name, "top");
    EXPECT_EQ((*tins)[0].geometry_type, ApiFeatureType::Tin);
    // The first object is 171 bytes long, counted from "GOCAD TSurf" to the newline after its END.
    EXPECT_EQ((*tins)[0].byte_range, (std::pair<std::int64_t, std::int64_t>{0, 171}));
    EXPECT_EQ((*tins)[0].code, 1);
    ASSERT_TRUE((*tins)[0].color);
    // The red part of #ff0000 is 255, which scales to 1.0.
    EXPECT_EQ((*tins)[0].color->r, 1.0F);
    ASSERT_EQ((*tins)[0].properties.size(), 1U);
    // The storage type Long is reported as Int.
    EXPECT_EQ((*tins)[0].properties[0].data_type, PDT::Int);
    auto lines = read_feature_headers(FileFormat::GOCAD, ApiFeatureType::MultiLine, dir_, "model.ts");
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1U);
    // The TSurf is passed over, but offsets still count from the start of the file, so the PLine
    // begins where the first range ended.
    EXPECT_EQ((*lines)[0].byte_range.first, 171);
    // A missing file is an error, not an empty list.
    auto missing = read_feature_headers(FileFormat::GOCAD, ApiFeatureType::Tin, dir_, "none.ts");
    ASSERT_FALSE(missing);
}

// SFS and SFSPLUS go to the SFS header reader: SFS files never get
// properties, SFSP files those of their property file; a keyword of
// another kind gives no header.
TEST_F(ClientHelper, SfsHeaders) {
    write("model.SFSP", "multipoint z ((1 2 3))");
    // The property file is found through its name: the model's stem, then "_property", then the
    // same extension. Its lines hold the column names, the column types and one row of values.
    write("model_property.SFSP", "depth;name\nfloat 4 bytes;string\n(1;a)");
    auto plus = read_feature_headers(FileFormat::SFSPLUS, ApiFeatureType::PointSet, dir_, "model.SFSP");
    ASSERT_TRUE(plus) << plus.error().full();
    ASSERT_EQ(plus->size(), 1U);
    EXPECT_EQ((*plus)[0].name, "model");
    EXPECT_EQ((*plus)[0].geometry_type, ApiFeatureType::PointSet);
    ASSERT_EQ((*plus)[0].properties.size(), 2U);
    EXPECT_EQ((*plus)[0].properties[0].name, "depth");
    EXPECT_EQ((*plus)[0].properties[0].data_type, PDT::Float32);
    EXPECT_EQ((*plus)[0].properties[1].data_type, PDT::String);
    EXPECT_EQ((*plus)[0].code, 2);

    // Same file, read as plain SFS: the format argument decides, not the extension, and the
    // property file next to it is ignored.
    auto plain = read_feature_headers(FileFormat::SFS, ApiFeatureType::PointSet, dir_, "model.SFSP");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 1U);
    EXPECT_TRUE((*plain)[0].properties.empty());

    // A multipoint does not fit a Tin request; that counts as success with nothing listed.
    auto other = read_feature_headers(FileFormat::SFSPLUS, ApiFeatureType::Tin, dir_, "model.SFSP");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());

    auto outside = read_feature_headers(FileFormat::SFSPLUS, ApiFeatureType::Tin, dir_, "../model.SFSP");
    EXPECT_FALSE(outside);

    // A collection keyword fits every request but has no client kind.
    write("c.SFS", "geometrycollection (point (1 2))");
    // Since the keyword passes the kind check, the failure comes later, when its kind has to be
    // expressed as a client kind. The result is therefore an error and not the empty list of the
    // mismatch above.
    auto coll = read_feature_headers(FileFormat::SFS, ApiFeatureType::Tin, dir_, "c.SFS");
    ASSERT_FALSE(coll);
    EXPECT_EQ(coll.error().full(), "internal error: entered unreachable code");
}

TEST_F(ClientHelper, IsatisHeader) {
    // A hand-written elevation grid: the elevation column is no property,
    // the fields come in id order, the data is not read.
    write("relief.v2.hd", "# structure=grid, x_unit=m, y_unit=m, sorting=+X +Y, x0=0, y0=0, dx=1, dy=1, nx=2, ny=1\n"
                          "# field=3, type=alpha, name=\"zone\"\n"
                          "# field=1, type=numeric, name=\"elevation_data\"\n"
                          "# field=2, type=numeric, f_type=Integer, name=\"rank\"\n"
                          "# csv_file=Y, nskip=0\n"
                          "1,2,a\n3,4,b\n");
    auto headers = read_feature_headers(FileFormat::ISATIS, ApiFeatureType::ElevationGrid, dir_, "relief.v2.hd");
    ASSERT_TRUE(headers) << headers.error().full();
    ASSERT_EQ(headers->size(), 1U);
    // Only the last extension is cut off, so a dot inside the name survives.
    EXPECT_EQ((*headers)[0].name, "relief.v2");
    EXPECT_EQ((*headers)[0].geometry_type, ApiFeatureType::ElevationGrid);
    // The fields are written with the ids 3, 1, 2. Sorted, and without the elevation field 1, they
    // leave rank (2) before zone (3).
    ASSERT_EQ((*headers)[0].properties.size(), 2U);
    EXPECT_EQ((*headers)[0].properties[0].name, "rank");
    // The f_type=Integer entry makes the numeric field an Int; the alpha field below becomes a
    // String.
    EXPECT_EQ((*headers)[0].properties[0].data_type, PDT::Int);
    EXPECT_EQ((*headers)[0].properties[1].name, "zone");
    EXPECT_EQ((*headers)[0].properties[1].data_type, PDT::String);

    // The counts agree, 2 * 1 * 1 cells for two data rows, but the step dz is 0.
    write("broken.hd", "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=0, y0=0, z0=0,"
                       " dx=1, dy=1, dz=0, nx=2, ny=1, nz=1\n# field=1, name=\"a\"\n1\n2\n");
    auto broken = read_feature_headers(FileFormat::ISATIS, ApiFeatureType::Voxet, dir_, "broken.hd");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Got an inconsistent grid definition. The file is likely corrupted");
    EXPECT_FALSE(read_feature_headers(FileFormat::ISATIS, ApiFeatureType::Voxet, dir_, "../relief.v2.hd"));
}

// EPC packages go to the RESQML listing: one header per representation,
// named by its Citation, with its UUID, CRS facts and attributes.
TEST_F(ClientHelper, ResqmlHeaders) {
    // The interpreter and the script come in as macros that must expand to strings. The first is
    // wrapped in std::string because two character pointers cannot be joined with +.
    const std::string command =
        std::string(RESQML_PYTHON) + " " + RESQML_PACKAGE_SCRIPT + " fixtures " + dir_.string();
    // Without the generated package nothing below can hold, so a non-zero exit status ends the
    // test and prints the command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto got = read_feature_headers(FileFormat::RESQML, ApiFeatureType::Voxet, dir_, "real_style.epc");
    ASSERT_TRUE(got) << got.error().full();
    // Voxet was asked for, yet all seven representations are listed, the point set at index 0
    // among them: the requested kind does not filter here.
    ASSERT_EQ(got->size(), 7U);
    const auto& tops = (*got)[0];
    EXPECT_EQ(tops.name, "tops");
    EXPECT_EQ(tops.geometry_type, ApiFeatureType::PointSet);
    EXPECT_EQ(tops.optional_text, "33333333-3333-4333-8333-333333333333");
    EXPECT_EQ(tops.code, 1);
    ASSERT_TRUE(tops.srs);
    EXPECT_EQ(tops.srs->epsg, 70000U);
    const std::vector<std::pair<std::string, std::string>> units{{"ProjectedUom", "ft[US]"}, {"VerticalUom", "m"}};
    // Compared as an ordered list, so the projected unit has to come before the vertical one.
    EXPECT_EQ(tops.text_pairs, units);
    ASSERT_EQ(tops.attributes.size(), 2U);
    EXPECT_EQ(tops.attributes[0].name, "Author");
    EXPECT_EQ(tops.attributes[0].kind, AttributeKind::Text);
    EXPECT_EQ(tops.attributes[1].name, "Creation date");
    EXPECT_EQ(tops.attributes[1].kind, AttributeKind::TimeStamp);
    const auto& cube = (*got)[4];
    EXPECT_EQ(cube.geometry_type, ApiFeatureType::Voxet);
    // The code differs between representations of one package: 0 for this grid, 1 for the points
    // above.
    EXPECT_EQ(cube.code, 0);
    ASSERT_EQ(cube.properties.size(), 2U);
    EXPECT_EQ(cube.properties[0].name, "facies");
    // facies is reported with the type String and the alignment 1, the number that cell data gets
    // in the VTK test.
    EXPECT_EQ(cube.properties[0].data_type, PDT::String);
    EXPECT_EQ(cube.properties[0].alignment, 1);
    EXPECT_EQ((*got)[2].properties[0].data_type, PDT::Float64);

    auto missing = read_feature_headers(FileFormat::RESQML, ApiFeatureType::Voxet, dir_, "none.epc");
    ASSERT_FALSE(missing);
}

// The OBJ arm hands the requested kind on: a TIN request takes the diffuse
// colour, a point-set request gets no models.
TEST_F(ClientHelper, ObjHeader) {
    // The material file names a texture, and the texture exists with dummy content. The path
    // expected below is that of red.png inside the test directory.
    write("m.mtl", "newmtl red\nKd 0.5 0.25 1\nmap_Kd red.png\n");
    write("red.png", "x");
    write("scene.obj", "mtllib m.mtl\nv 0 0 0\nvt 0 0\nusemtl red\nf 1/1\n");
    auto got = read_feature_headers(FileFormat::OBJ, ApiFeatureType::Tin, dir_, "scene.obj");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 1u);
    const auto& h = (*got)[0];
    // The name is the file's stem and the number of the model, counted from 0.
    EXPECT_EQ(h.name, "scene_0");
    EXPECT_EQ(h.geometry_type, ApiFeatureType::Tin);
    // HeaderColor puts the opacity first, so Kd 0.5 0.25 1 is expected as 1, 0.5, 0.25, 1.
    EXPECT_EQ(h.color, (HeaderColor{1.0F, 0.5F, 0.25F, 1.0F}));
    // The texture coordinates of the face arrive as two properties, tex_u first.
    ASSERT_EQ(h.properties.size(), 2u);
    EXPECT_EQ(h.properties[0].name, "tex_u");
    EXPECT_EQ(h.text_pairs, (std::vector<std::pair<std::string, std::string>>{{"diffuse", (dir_ / "red.png").string()}}));
    auto points = read_feature_headers(FileFormat::OBJ, ApiFeatureType::PointSet, dir_, "scene.obj");
    ASSERT_TRUE(points.has_value());
    EXPECT_TRUE(points->empty());
    // The face refers to vertex 1 in a file that has no vertices, so the failure comes from the
    // content and not from opening the file.
    write("bad.obj", "f 1\n");
    auto bad = read_feature_headers(FileFormat::OBJ, ApiFeatureType::Tin, dir_, "bad.obj");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().root(), "face vertex index out of bounds");
}

// The IFC arm: the project's long name, the EPSG code of the projected CRS,
// the first representation's kind with its colour and its owner's property
// values (those not set left out); alignments answer MultiLine.
TEST_F(ClientHelper, IfcHeader) {
    // Three chains meet in this file. The shape runs from the points #3 through the faces #4, the
    // representation #5 and #6 to the element #7. The colour #10 reaches the faces through #11,
    // #12, #13 and the styled item #14. The property values #20 to #22 sit in the set #23, which
    // #24 ties to the element #7. Breaking one link loses the shape, the colour or the attributes.
    write("s.ifc",
          "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
          "#1=IFCPROJECT('g',$,'P',$,$,'Site model',$,(#9),$);\n#2=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
          "#3=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));\n"
          "#4=IFCTRIANGULATEDFACESET(#3,$,$,((1,2,3)),$);\n#5=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#4));\n"
          "#6=IFCPRODUCTDEFINITIONSHAPE($,$,(#5));\n#7=IFCBUILDINGELEMENTPROXY('g',$,'t',$,$,$,#6,$,$);\n"
          "#10=IFCCOLOURRGB($,1.,0.5,0.);\n#11=IFCSURFACESTYLESHADING(#10,$);\n"
          "#12=IFCSURFACESTYLE('RGBColor',.BOTH.,(#11));\n#13=IFCPRESENTATIONSTYLEASSIGNMENT((#12));\n"
          "#14=IFCSTYLEDITEM(#4,(#13),$);\n#20=IFCPROPERTYSINGLEVALUE('oname','oname',IFCTEXT('Top'),$);\n"
          "#21=IFCPROPERTYSINGLEVALUE('m_gid','m_gid',IFCINTEGER(17),$);\n"
          "#22=IFCPROPERTYSINGLEVALUE('note',$,IFCLENGTHMEASURE(2.5),$);\n"
          "#23=IFCPROPERTYSET('g',$,'Attributes',$,(#20,#21,#22));\n"
          "#24=IFCRELDEFINESBYPROPERTIES('g',$,$,$,(#7),#23);\nENDSEC;\nEND-ISO-10303-21;\n");
    auto got = read_feature_headers(FileFormat::IFC, ApiFeatureType::Unknown, dir_, "s.ifc");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 1u);
    const auto& h = (*got)[0];
    // The project also carries the short name 'P', which must not be picked.
    EXPECT_EQ(h.name, "Site model");
    EXPECT_EQ(h.geometry_type, ApiFeatureType::Tin);
    // Opacity first again: the RGB values 1, 0.5, 0 follow a leading 1.
    EXPECT_EQ(h.color, (HeaderColor{1.0F, 1.0F, 0.5F, 0.0F}));
    ASSERT_EQ(h.attributes.size(), 2u);
    ASSERT_TRUE(h.srs.has_value());
    // The number is taken from the text 'EPSG:25832' in the CRS entity.
    EXPECT_EQ(h.srs->epsg, std::optional<std::uint32_t>(25832));
    // The file has no alignment, so a MultiLine request succeeds with nothing to list.
    auto lines = read_feature_headers(FileFormat::IFC, ApiFeatureType::MultiLine, dir_, "s.ifc");
    ASSERT_TRUE(lines.has_value()) << lines.error().full();
    EXPECT_TRUE(lines->empty());
    // A schema line is enough to be refused by version; the message turns IFC2X3 into "2.3".
    write("old.ifc", "FILE_SCHEMA(('IFC2X3'));\n");
    auto old = read_feature_headers(FileFormat::IFC, ApiFeatureType::Tin, dir_, "old.ifc");
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().root(), "Only IFC version 4.x is supported by TEV. This file is IFC version 2.3");
}

// Geoh5 files list their objects of the requested kind, each with the path
// that selects it for the reader.
TEST_F(ClientHelper, Geoh5Headers) {
    // The file comes from a script, as in the RESQML test, and its object names and paths must
    // match those checked here.
    const std::string command = std::string(GEOH5_PYTHON) + " " + GEOH5_FIXTURE_SCRIPT + " " + dir_.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto lines = read_feature_headers(FileFormat::GEOH5, ApiFeatureType::MultiLine, dir_, "main.geoh5");
    ASSERT_TRUE(lines) << lines.error().full();
    ASSERT_EQ(lines->size(), 1U);
    const auto& line = (*lines)[0];
    EXPECT_EQ(line.name, "lines");
    EXPECT_EQ(line.geometry_type, ApiFeatureType::MultiLine);
    // This path lets a caller ask the reader for this one object later, so it is compared in full,
    // braces included.
    EXPECT_EQ(line.optional_text, "/GEOSCIENCE/Groups/{g1}/Objects/{lines}");
    ASSERT_EQ(line.properties.size(), 2U);
    EXPECT_EQ(line.properties[0].name, "length");
    EXPECT_EQ(line.properties[0].alignment, 1);
    EXPECT_EQ(line.properties[0].data_type, PDT::Float32);
    EXPECT_EQ(line.properties[1].data_type, PDT::String);
    ASSERT_EQ(line.attributes.size(), 2U);
    EXPECT_EQ(line.attributes[1].name, "Name");
    EXPECT_EQ(line.attributes[1].kind, AttributeKind::Text);
    auto any = read_feature_headers(FileFormat::GEOH5, ApiFeatureType::SubdividedGeometry, dir_, "main.geoh5");
    ASSERT_TRUE(any);
    // SubdividedGeometry stands for any kind in a request: four objects instead of the single
    // MultiLine.
    EXPECT_EQ(any->size(), 4U);
    EXPECT_FALSE(read_feature_headers(FileFormat::GEOH5, ApiFeatureType::Tin, dir_, "none.geoh5"));
}

// A VTK file gives one header: its title, kind and properties (cell
// arrays first), the byte range 0 and 0; a kind the model cannot hold is
// refused by name.
TEST_F(ClientHelper, VtkHeader) {
    // A single triangle: "CELLS 1 4" announces one cell stored in four integers, the count 3 and
    // the point ids 0, 1 and 2; cell type 5 is VTK's triangle. The point data is written before
    // the cell data on purpose, as the header must list them the other way round.
    write("tin.vtk",
          "# vtk DataFile Version 4.2\nsurface\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
          "CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\nPOINT_DATA 3\nSCALARS depth double\nLOOKUP_TABLE default\n1 2 3\n"
          "CELL_DATA 1\nSCALARS zone int\nLOOKUP_TABLE default\n4\n");
    auto got = read_feature_headers(FileFormat::VTK, ApiFeatureType::PointSet, dir_, "tin.vtk");
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->size(), 1U);
    const auto& h = got->front();
    EXPECT_EQ(h.name, "surface");
    // PointSet was requested, but the kind is taken from the cells of the file.
    EXPECT_EQ(h.geometry_type, ApiFeatureType::Tin);
    EXPECT_EQ(h.byte_range, (std::pair<std::int64_t, std::int64_t>{0, 0}));
    ASSERT_EQ(h.properties.size(), 2U);
    EXPECT_EQ(h.properties[0].name, "zone");
    // Alignment 1 marks values per cell and 0 values per point, as the depth property below shows.
    EXPECT_EQ(h.properties[0].alignment, 1);
    EXPECT_EQ(h.properties[0].data_type, PDT::Int);
    EXPECT_EQ(h.properties[1].name, "depth");
    EXPECT_EQ(h.properties[1].alignment, 0);
    EXPECT_EQ(h.properties[1].data_type, PDT::Float64);

    // The smallest rectilinear grid, with a single point in its extent. The raw string literals
    // keep the XML quotes free of escapes.
    write("grid.vtr", R"(<VTKFile type="RectilinearGrid"><RectilinearGrid WholeExtent="0 0 0 0 0 0">)"
                      R"(<Piece Extent="0 0 0 0 0 0"/></RectilinearGrid></VTKFile>)");
    auto rect = read_feature_headers(FileFormat::VTK, ApiFeatureType::Tin, dir_, "grid.vtr");
    ASSERT_FALSE(rect);
    EXPECT_EQ(rect.error().full(), "A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to go into");
}

TEST_F(ClientHelper, StlHeader) {
    // A solid without a single facet still gets a header, so nothing checked here depends on
    // triangles.
    write("fault.stl", "solid x\nendsolid x\n");
    auto got = read_feature_headers(FileFormat::STL, ApiFeatureType::Tin, dir_, "fault.stl");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 1u);
    const auto& h = (*got)[0];
    EXPECT_EQ(h.name, "fault");
    EXPECT_EQ(h.geometry_type, ApiFeatureType::Tin);
    // A fixed opaque green, with opacity first; the file itself states no colour.
    EXPECT_EQ(h.color, (HeaderColor{1.0F, 0.0F, 1.0F, 0.0F}));
    // Both ends are -1 here, where the VTK header has 0 and 0.
    EXPECT_EQ(h.byte_range, (std::pair<std::int64_t, std::int64_t>{-1, -1}));
    EXPECT_EQ(h.code, 2);
    EXPECT_TRUE(h.properties.empty());

    auto any = read_feature_headers(FileFormat::STL, ApiFeatureType::SubdividedGeometry, dir_, "fault.stl");
    EXPECT_EQ(any->size(), 1u);  // any kind
    auto points = read_feature_headers(FileFormat::STL, ApiFeatureType::PointSet, dir_, "fault.stl");
    ASSERT_TRUE(points.has_value());
    EXPECT_TRUE(points->empty());
    auto missing = read_feature_headers(FileFormat::STL, ApiFeatureType::PointSet, dir_, "gone.stl");
    ASSERT_FALSE(missing.has_value());  // the file is opened before the kind is looked at
    // The path appears as it was joined, since a file that does not exist cannot be resolved any
    // further.
    EXPECT_NE(missing.error().full().find("Failed to canonicalize `" + (dir_ / "gone.stl").string() + "`"),
              std::string::npos)
        << missing.error().full();
    // A directory with a fitting name can be resolved, so it passes the step where the missing
    // file failed and is refused as not being a file.
    fs::create_directory(dir_ / "sub.stl");
    auto directory = read_feature_headers(FileFormat::STL, ApiFeatureType::Tin, dir_, "sub.stl");
    ASSERT_FALSE(directory.has_value());
    // This message holds the resolved path. fs::canonical is needed because the temporary
    // directory may itself lie behind a symbolic link.
    EXPECT_EQ(directory.error().full(), "invalid file : '" + fs::canonical(dir_ / "sub.stl").string() + "'");
    // The bytes FF and FE never occur in UTF-8, so this file name cannot be turned into text.
    write("\xff\xfe.stl", "x");
    auto bad_name = read_feature_headers(FileFormat::STL, ApiFeatureType::Tin, dir_, "\xff\xfe.stl");
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().full(), "TIN-metadata");
}

TEST_F(ClientHelper, FilesOutsideTheDirectoryAreRefused) {
    fs::create_directory(dir_ / "inner");
    // The file does exist, one level above the directory handed to the reader. The error can
    // therefore only come from where it lies, not from its absence.
    write("outside.stl", "x");
    auto got = read_feature_headers(FileFormat::STL, ApiFeatureType::Tin, dir_ / "inner", "../outside.stl");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().full().find("Requested a non-local path"), std::string::npos) << got.error().full();
}

// A model is spread over files with a common stem. The caller names the coordinate file, and the
// index and colour files are found beside it; the index file is required, the colour file is
// optional.
TEST_F(ClientHelper, X3domHeader) {
    write("part.coord.bin", "geometry");
    write("part.indexes.bin", "indexes");
    auto got = read_feature_headers(FileFormat::X3DOMBIN, ApiFeatureType::Tin, dir_, "part.coord.bin");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->size(), 1u);
    // The middle part is dropped: part.coord.bin becomes part.bin.
    EXPECT_EQ((*got)[0].name, "part.bin");
    EXPECT_FALSE((*got)[0].color.has_value());

    // Four floats make 16 bytes and are stored as red, green, blue and opacity, while HeaderColor
    // starts with the opacity. The extra "rest" shows that whatever follows is ignored.
    write("part.color_intern.bin", floats_le({0.25F, 0.5F, 0.75F, 1.0F}) + "rest");
    got = read_feature_headers(FileFormat::X3DOMBIN, ApiFeatureType::Tin, dir_, "part.coord.bin");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0].color, (HeaderColor{1.0F, 0.25F, 0.5F, 0.75F}));

    // Only 8 of the 16 bytes. A colour file that is present but short is an error, whereas an
    // absent one simply means no colour.
    write("part.color_intern.bin", floats_le({0.25F, 0.5F}));
    got = read_feature_headers(FileFormat::X3DOMBIN, ApiFeatureType::Tin, dir_, "part.coord.bin");
    ASSERT_FALSE(got.has_value());  // a short colour file
    EXPECT_EQ(got.error().root(), "failed to fill whole buffer");
    EXPECT_NE(got.error().full().find("part.color_intern.bin"), std::string::npos) << got.error().full();

    // The short colour file is still in place, so the empty list shows that a kind mismatch is
    // answered before the colour is read.
    auto lines = read_feature_headers(FileFormat::X3DOMBIN, ApiFeatureType::MultiLine, dir_, "part.coord.bin");
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty());

    write("lone.coord.bin", "geometry");
    auto no_index = read_feature_headers(FileFormat::X3DOMBIN, ApiFeatureType::Tin, dir_, "lone.coord.bin");
    ASSERT_FALSE(no_index.has_value());
    // The path in the message is that of the index file, not of the file the caller named.
    EXPECT_NE(no_index.error().full().find("Failed to canonicalize `" + (dir_ / "lone.indexes.bin").string() + "`"),
              std::string::npos)
        << no_index.error().full();
}

TEST_F(ClientHelper, EarthquakeCatalogueHeader) {
    // The catalogue is empty, so the name, the kind, the CRS and the columns expected below do not
    // come from its content. Tin is requested, but the answer is a point set.
    write("quakes.txt", "");
    auto got = read_feature_headers(FileFormat::SAXQUAKE, ApiFeatureType::Tin, dir_, "quakes.txt");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    const auto& h = (*got)[0];
    EXPECT_EQ(h.name, "quakes.txt");
    EXPECT_EQ(h.geometry_type, ApiFeatureType::PointSet);
    EXPECT_EQ(h.srs, (HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326u}));
    // The order counts, because the list is compared as a whole and then index by index with the
    // reader's own columns.
    const std::vector<ParsedProperty> want = {
        {"ERG_ID", std::nullopt, 0, PDT::Int},
        {"ERGTIME_UTC", std::nullopt, 0, PDT::Timestamp},
        {"ERGTIME_MEZ", std::nullopt, 0, PDT::Timestamp},
        {"MAG_ML", std::nullopt, 0, PDT::Float64},
        {"FEHLER_MAG", std::nullopt, 0, PDT::Float64},
        {"FEHLER_HW", std::nullopt, 0, PDT::Float64},
        {"FEHLER_RW", std::nullopt, 0, PDT::Float64},
        {"FEHLER_TIEFE_IN_M", std::nullopt, 0, PDT::Float64},
        {"NAME", std::nullopt, 0, PDT::String},
        {"URSACHE", std::nullopt, 0, PDT::String},
        {"MELDETYP", std::nullopt, 0, PDT::String},
    };
    EXPECT_EQ(h.properties, want);
    // The reader declares exactly these columns.
    const auto columns = tev_parsers::sax_quake::event_properties();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(columns.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(columns[i].name(), want[i].name);
        // The reader's Vertex alignment is the counterpart of the 0 in the table above.
        EXPECT_EQ(columns[i].alignment, tev_geometry::MeshPropertyAlignment::Vertex);
        using T = tev_geometry::PropertyType;
        const auto t = columns[i].type();
        // Covers just the four types in the table. Any other type becomes Unknown, which matches
        // no row, so a column with a new type fails here until both places know it.
        const PDT as_header = t == T::Integer ? PDT::Int
                              : t == T::Float64 ? PDT::Float64
                              : t == T::String ? PDT::String
                              : t == T::Timestamp ? PDT::Timestamp
                                                  : PDT::Unknown;
        EXPECT_EQ(as_header, want[i].data_type) << want[i].name;
    }
    // The content does not matter, but the file has to exist.
    EXPECT_FALSE(read_feature_headers(FileFormat::SAXQUAKE, ApiFeatureType::Tin, dir_, "none.txt").has_value());
}

// FDSN and Surpac files list one header whatever kind was asked for: the
// event catalogue a point set in WGS 84, a Surpac file by its extension.
TEST_F(ClientHelper, FdsnAndSurpacHeaders) {
    // One event with 13 fields. Ten properties are expected, which leaves out the latitude,
    // longitude and depth that place the point.
    write("events.txt", "#EventID|Time\na|2021-05-01T00:00:00Z|1|2|3|a|b|c|d|e|1|f|g\n");
    auto fdsn = read_feature_headers(FileFormat::FDSN, ApiFeatureType::Tin, dir_, "events.txt");
    ASSERT_TRUE(fdsn) << fdsn.error().full();
    ASSERT_EQ(fdsn->size(), 1U);
    EXPECT_EQ((*fdsn)[0].geometry_type, ApiFeatureType::PointSet);
    EXPECT_EQ((*fdsn)[0].srs, (HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326u}));
    EXPECT_EQ((*fdsn)[0].properties.size(), 10U);
    // Neither the folder nor the file exists: Surpac headers are built from the name alone. The
    // folder is dropped, the extension is kept, and .dtm means Tin although PointSet was asked
    // for.
    auto surpac = read_feature_headers(FileFormat::SURPAC, ApiFeatureType::PointSet, dir_, "sub/model.dtm");
    ASSERT_TRUE(surpac) << surpac.error().full();
    EXPECT_EQ((*surpac)[0].name, "model.dtm");
    EXPECT_EQ((*surpac)[0].geometry_type, ApiFeatureType::Tin);
    // An extension that is not recognised gives an error that repeats the file name.
    EXPECT_EQ(read_feature_headers(FileFormat::SURPAC, ApiFeatureType::Tin, dir_, "m.STR").error().full(),
              "Unknown file type m.STR");
}

// Fills one header with every attribute and property type, checks the conversion field by field,
// then uses it as a valid base for the two failing variants at the end.
TEST(ClientHelperHeaders, ConversionOfReaderHeaders) {
    ModelHeader h;
    h.name = "top";
    h.regions = {"north"};
    // One attribute for each value type. The integer and the string are spelled out so that the
    // variant picks exactly these alternatives.
    h.attributes = {{"a", std::int64_t{1}, 1}, {"b", 2.5, 2}, {"c", std::string("x"), 3}, {"d", true, 4},
                    {"e", tev_helper::UtcDateTime{}, 5}};
    using T = ReaderPropertyType;
    // The second value is the alignment. Only p1 has 1, so a lost or fixed alignment shows up in
    // the check below.
    h.properties = {{"p0", 0, T::Int64},     {"p1", 1, T::Float32},    {"p2", 0, T::Float64},   {"p3", 0, T::Bool},
                    {"p4", 0, T::String},    {"p5", 0, T::VecInt64},   {"p6", 0, T::VecFloat32}, {"p7", 0, T::VecFloat64},
                    {"p8", 0, T::VecBool},   {"p9", 0, T::Timestamp}};
    h.text_pairs = {{"k", "v"}};
    h.optional_text = "note";
    h.byte_range = {10, 20};
    h.code = 1;
    h.geometry_kind = ReaderGeometryKind::SGrid;
    auto got = parsed_header_from_parser(h);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->geometry_type, ApiFeatureType::SGrid);
    const AttributeKind kinds[] = {AttributeKind::Integer, AttributeKind::Float, AttributeKind::Text, AttributeKind::Boolean,
                                   AttributeKind::TimeStamp};
    ASSERT_EQ(got->attributes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got->attributes[i].kind, kinds[i]) << i;
    // Boolean has the number 2 although it comes fourth in the list above, so the list's order
    // must not be taken for the enum's.
    EXPECT_EQ(static_cast<int>(AttributeKind::Boolean), 2);
    const PDT types[] = {PDT::Int, PDT::Float32, PDT::Float64, PDT::Bool, PDT::String,
                         PDT::VecInt, PDT::VecFloat32, PDT::VecFloat64, PDT::VecBool, PDT::Timestamp};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(got->properties[i].data_type, types[i]) << i;
    EXPECT_EQ(got->properties[1].alignment, 1);
    EXPECT_EQ(got->text_pairs, h.text_pairs);
    EXPECT_EQ(got->optional_text, "note");
    EXPECT_EQ(got->byte_range, (std::pair<std::int64_t, std::int64_t>{10, 20}));
    EXPECT_EQ(got->code, 1);

    // SGrid is missing because the header above already covers its conversion. Every pair is
    // checked in both directions, which keeps the two mappings inverse to each other.
    const std::pair<ReaderGeometryKind, ApiFeatureType> kinds_map[] = {
        {ReaderGeometryKind::PointSet, ApiFeatureType::PointSet}, {ReaderGeometryKind::MultiLine, ApiFeatureType::MultiLine},
        {ReaderGeometryKind::Tin, ApiFeatureType::Tin},           {ReaderGeometryKind::Tetrahedral, ApiFeatureType::Tetrahedral},
        {ReaderGeometryKind::Voxet, ApiFeatureType::Voxet},       {ReaderGeometryKind::Profile, ApiFeatureType::Profile},
        {ReaderGeometryKind::ElevationGrid, ApiFeatureType::ElevationGrid},
        {ReaderGeometryKind::Segy2D, ApiFeatureType::Segy2D},     {ReaderGeometryKind::Segy3D, ApiFeatureType::Segy3D}};
    for (auto [reader, api] : kinds_map) {
        ModelHeader k;
        k.geometry_kind = reader;
        EXPECT_EQ(parsed_header_from_parser(k)->geometry_type, api);
        // And the request direction lands on the same reader kind.
        EXPECT_EQ(reader_kind(api), reader);
    }
    // This mapping goes one way only: a request may ask for any kind, but a header whose kind is
    // Undefined is refused below.
    EXPECT_EQ(reader_kind(ApiFeatureType::SubdividedGeometry), ReaderGeometryKind::Undefined);

    auto bad_kind = h;
    // The rest of the copy is known to convert, so the attribute without a value is the only
    // possible cause of the error.
    bad_kind.attributes.push_back({"z", std::monostate{}, 0});
    auto r = parsed_header_from_parser(bad_kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "Unknown parser attribute kind.");
    auto undefined = h;
    undefined.geometry_kind = ReaderGeometryKind::Undefined;
    r = parsed_header_from_parser(undefined);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "internal error: entered unreachable code");
}

} // namespace client_helper_test
