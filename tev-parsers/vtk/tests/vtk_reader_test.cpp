// The reader's rules on small files written here: file names, the kind and
// property decision, the conversion of each kind, and hostile input.

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "tev_helper/base64.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/vtk/analysis.hpp"
#include "tev_testing/temp_dir.hpp"
#include "vtk_support.hpp"

namespace {

using tev_parsers::ParserPropertyType;
using tev_parsers::vtk::Alignment;
using tev_parsers::vtk::FeatureType;
using tev_parsers::vtk::VtkPropertyDescription;

// Binary mode writes the bytes as given, so newlines are not translated and the byte numbers in
// the expected errors hold on every platform. Parent directories are made first, because names
// such as `data.old/model` and `sub/p.pvtu` carry a folder that the stream would not create. An
// existing file is replaced, which lets a loop reuse one name. The temporary stream closes at the
// end of the statement, so the file is complete before a reader opens it.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Four points, two triangles, one int array on the points and one float array on the cells. The
// point data stands first in the text while the tests expect `temp` before `code`, so the order of
// the properties comes from the reader and not from the file. The length matters too: the text has
// 278 bytes, and the errors for a file taken as XML name byte 277, its last newline counted from
// zero. An edit that changes the length moves that number.
const std::string kTin = R"(# vtk DataFile Version 4.2
triangles
ASCII
DATASET UNSTRUCTURED_GRID
POINTS 4 float
0 0 0 1 0 0 0 1 0 0.1 0.2 0.3
CELLS 2 8
3 0 1 2
3 1 3 2
CELL_TYPES 2
5 5
POINT_DATA 4
SCALARS code int
LOOKUP_TABLE default
1 2 3 4
CELL_DATA 2
SCALARS temp float 1
LOOKUP_TABLE default
1.5 2.5
)";

// Builds a 4.2 ASCII file from its sections. Points, cells and types come without their last
// newline, which the format adds, and `data` may stay empty. The second number on a CELLS line
// counts the whole list with the leading counts included: `CELLS 1 4` goes with `3 0 1 2`, one
// count and three indices. A case that changes a cell has to change both.
std::string legacy_ug(std::string_view points, std::string_view cells, std::string_view types,
                      std::string_view data = "") {
    return fmt::format("# vtk DataFile Version 4.2\nt\nASCII\nDATASET UNSTRUCTURED_GRID\n{}\n{}\n{}\n{}", points, cells,
                       types, data);
}

// The three points are fixed, so a body's point data must hold three values per component and its
// indices run from 0 to 2. The text before `body` takes 85 bytes, which is why an unknown keyword
// at the start of a body is reported at byte 85.
std::string legacy_poly(std::string_view body) {
    return fmt::format("# vtk DataFile Version 4.2\nt\nASCII\nDATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n{}",
                       body);
}

// The same legacy text is written under every name, so the name alone decides the outcome. An
// extension of exactly `vtk` in lower case reads as legacy; another extension, even the empty one
// of `model.`, sends the text to the XML parser, which finds no element in it. The last dot is
// looked for in the whole relative name: in `data.old/model` it stands in the folder, and the file
// still counts as having an extension. With no dot at all the name is refused.
TEST(VtkReader, FileNamesChooseLegacyOrXmlByTheLastExtension) {
    tev_testing::TempDir dir("vtk-names");
    struct Case {
        const char* name;
        const char* error;  // empty: reads
    };
    const Case cases[] = {
        {"model.vtk", ""},
        {"model.part.vtk", ""},
        {"model.VTK", "while reading VTK file model.VTK: Malformed XML at byte 277: No document element found"},
        {"model.", "while reading VTK file model.: Malformed XML at byte 277: No document element found"},
        {"model", "No file extension could be extracted"},
        {"data.old/model", "while reading VTK file data.old/model: Malformed XML at byte 277: No document element found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file exists even for the name without an extension, so that failure comes from the
        // name and not from a file that cannot be opened.
        write_file(dir.path() / c.name, kTin);
        auto model = tev_parsers::vtk::read_vtk_file(dir.path(), c.name);
        // A first character of zero means the empty string, the mark for a case that must succeed.
        // An ASSERT that fails returns from the whole test, so later cases do not run; an EXPECT
        // lets the loop go on.
        if (*c.error == 0) {
            ASSERT_TRUE(model.has_value()) << model.error().full();
            EXPECT_EQ(model->title, "triangles");
        } else {
            ASSERT_FALSE(model.has_value());
            EXPECT_EQ(model.error().full(), c.error);
        }
    }
}

// Two steps are kept apart here: `read_vtk_file` must accept every text, and
// `convert_unstructured_grid` then decides the kind and the properties or refuses. A refusal in
// this table is therefore about what the data set holds and not about its syntax.
TEST(VtkReader, KindAndPropertiesFollowTheDataSet) {
    tev_testing::TempDir dir("vtk-kinds");
    using D = VtkPropertyDescription;
    // `kind` and `properties` are compared for the cases that succeed. A row with an error fills
    // them with Undefined and an empty list as placeholders, since the loop goes on before it
    // reaches them.
    struct Case {
        const char* what;
        std::string text;
        FeatureType kind;
        std::vector<D> properties;
        const char* error;
    };
    const std::string tri_cells = "CELLS 1 4\n3 0 1 2";
    const std::string points3 = "POINTS 3 float\n0 0 0 1 0 0 0 1 0";
    // The row of arrays that yield nothing holds a VECTORS array, a three-component SCALARS, an
    // unsigned 64-bit array, a bit array and a field with two arrays. The one-component double
    // `one` is the sole survivor; `three` is dropped for its three components. In the first row
    // `code`, declared int, is expected as Int64. In the layered grid 3 x 2 x 1 nodes leave 2 x 1
    // quads, hence the two cell values, yet one layer of nodes has no cells to carry them.
    const Case cases[] = {
        {"cell arrays before point arrays", kTin, FeatureType::Tin,
         {D{"temp", Alignment::Cell, ParserPropertyType::Float32}, D{"code", Alignment::Vertex, ParserPropertyType::Int64}},
         ""},
        {"mixed cells", legacy_ug("POINTS 4 float\n0 0 0 1 0 0 0 1 0 1 1 0", "CELLS 2 9\n3 0 1 2\n4 0 1 3 2", "CELL_TYPES 2\n5 9"),
         FeatureType::Undefined, {}, "Cell types are not equal: 1 Triangle cell, 1 Quad cell"},
        {"polygons", legacy_ug(points3, tri_cells, "CELL_TYPES 1\n7"), FeatureType::Undefined, {},
         "Unsupported geometry (cell) type: Polygon"},
        {"no cells", legacy_ug(points3, "CELLS 0 0", "CELL_TYPES 0"), FeatureType::Undefined, {}, "Empty geometry"},
        {"points only", legacy_poly(""), FeatureType::PointSet, {}, ""},
        {"empty topologies", legacy_poly("LINES 0 0\nPOLYGONS 0 0\n"), FeatureType::PointSet, {}, ""},
        {"lines and vertices", legacy_poly("VERTICES 1 2\n1 0\nLINES 1 3\n2 0 1\n"), FeatureType::Undefined, {},
         "Contains multiple data types: 1 vertex cell, 1 line"},
        {"polygons only", legacy_poly("POLYGONS 2 9\n3 0 1 2\n4 0 1 2 0\n"), FeatureType::Undefined, {},
         "The file holds 1 polygon of 3 corners, 1 polygon of 4 corners: VTK poly data of polygons is not read"},
        // The usual point cloud: one vertex cell per point reads as the
        // point set; its vertex cells' arrays are left out.
        {"vertices, one point each",
         legacy_poly("VERTICES 3 6\n1 0\n1 1\n1 2\nPOINT_DATA 3\nSCALARS h float\nLOOKUP_TABLE default\n1 2 3\n"
                     "CELL_DATA 3\nSCALARS c float\nLOOKUP_TABLE default\n4 5 6\n"),
         FeatureType::PointSet, {D{"h", Alignment::Vertex, ParserPropertyType::Float32}}, ""},
        {"a poly-vertex", legacy_poly("VERTICES 1 4\n3 0 1 2\n"), FeatureType::Undefined, {},
         "VTK poly data of poly-vertex cells is not read: vertex cell 0 holds 3 points"},
        {"arrays that yield nothing",
         legacy_poly("POINT_DATA 3\nVECTORS v float\n1 2 3 4 5 6 7 8 9\nSCALARS s3 float 3\nLOOKUP_TABLE default\n"
                     "1 2 3 4 5 6 7 8 9\nSCALARS big vtktypeuint64\nLOOKUP_TABLE default\n1 2 3\n"
                     "SCALARS flags bit\nLOOKUP_TABLE default\n1 0 1\nFIELD f 2\none 1 3 double\n0.5 1.5 2.5\n"
                     "three 3 1 float\n1 2 3\n"),
         FeatureType::PointSet, {D{"one", Alignment::Vertex, ParserPropertyType::Float64}}, ""},
        {"rectilinear grid",
         "# vtk DataFile Version 3.0\nr\nASCII\nDATASET RECTILINEAR_GRID\nDIMENSIONS 2 1 1\nX_COORDINATES 2 float\n0 1\n"
         "Y_COORDINATES 1 float\n0\nZ_COORDINATES 1 float\n0\n",
         FeatureType::Undefined, {}, "A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to go into"},
        {"a structured grid of one layer with a cell array",
         "# vtk DataFile Version 3.0\ns\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 3 2 1\nPOINTS 6 float\n"
         "0 0 0 1 0 0 2 0 0 0 1 0 1 1 0 2 1 0\nCELL_DATA 2\nSCALARS cv float\nLOOKUP_TABLE default\n1 2\n",
         FeatureType::Undefined, {},
         "A VTK structured grid of one layer of nodes (3 x 2 x 1) is not read with cell arrays (cv): a grid of one "
         "layer has no cells"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One name serves all rows, because each write replaces the text of the row before.
        write_file(dir.path() / "k.vtk", c.text);
        auto model = tev_parsers::vtk::read_vtk_file(dir.path(), "k.vtk");
        // A parse failure stops the test even in a row that expects an error, so a syntax error
        // cannot pass for the refusal under test.
        ASSERT_TRUE(model.has_value()) << model.error().full();
        auto decided = tev_parsers::vtk::convert_unstructured_grid(*model);
        if (*c.error != 0) {
            ASSERT_FALSE(decided.has_value());
            EXPECT_EQ(decided.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(decided.has_value()) << decided.error().full();
        EXPECT_EQ(decided->kind, c.kind);
        // The vectors compare in order, so this also checks that cell arrays come before point
        // arrays.
        EXPECT_EQ(decided->properties, c.properties);
    }
}

// Reads `text` as `name` and checks the flattened part or the error.
struct ReadCase {
    // `what`, `name` and `error` are plain pointers. A row may use a literal, or the `c_str()` of
    // a string that stays alive and unmoved until `run_cases` returns; a temporary string would
    // leave the pointer dangling.
    const char* what;
    const char* name;
    std::string text;
    // The text is compared whole, with any `while reading VTK file` prefix. That prefix repeats
    // the file name, so renaming a case's file means changing its error too.
    const char* error;  // empty: reads
    // Rows that expect an error leave this empty with `{}`. A row that reads must set it, because
    // calling an empty `std::function` throws.
    std::function<void(const vtk_test::Flat&)> check;
};

// Every row gets a temporary directory of its own, so files of one row cannot be picked up by
// another. A row either fails with exactly its error, or reads and is handed to its check in
// flattened form. A failed ASSERT returns from this function, which skips the rows that follow.
void run_cases(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("vtk-read");
        write_file(dir.path() / c.name, c.text);
        auto read = vtk_test::read_vtk(dir.path(), c.name);
        if (*c.error != 0) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().full();
        c.check(vtk_test::flatten(*read));
    }
}

// The extent is used for both the whole image and its single piece. It gives first and last node
// numbers per axis, so `0 2 0 3 0 4` means 2 x 3 x 4 = 24 cells and 3 x 4 x 5 = 60 nodes; an array
// in `piece_data` must hold as many values as its section calls for.
std::string vti(std::string_view extent, std::string_view spacing, std::string_view piece_data) {
    return fmt::format(R"(<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="{0}" Origin="0 0 0" Spacing="{1}"><Piece Extent="{0}">{2}</Piece></ImageData></VTKFile>)",
                       extent, spacing, piece_data);
}

// Each row is a small file of one kind, and its check compares elements, columns, bounds or origin
// with values worked out by hand. The rows that carry an error sit next to a similar row that
// reads, so the border between the two can be seen.
TEST(VtkReader, EachKindConvertsAsTheFileHoldsIt) {
    using G = tev_geometry::GridBound;
    const std::vector<ReadCase> cases = {
        {"lines: one segment per pair, cell values once per segment", "l.vtk",
         "# vtk DataFile Version 5.1\nl\nASCII\nDATASET POLYDATA\nPOINTS 10 double\n" + [] {
             // Thirty numbers are the coordinates of ten points. They are all equal because this
             // case looks at the segments and not at the places.
             std::string s;
             for (int i = 0; i < 30; ++i) s += "1 ";
             return s;
         }() +
             "\nLINES 5 10\nOFFSETS vtktypeint64\n0 3 5 6 10\nCONNECTIVITY vtktypeint64\n0 1 2 3 4 5 6 7 8 9\n"
             "CELL_DATA 4\nSCALARS w float\nLOOKUP_TABLE default\n0.5 1.5 2.5 3.5\n"
             "POINT_DATA 10\nSCALARS p int\nLOOKUP_TABLE default\n0 1 2 3 4 5 6 7 8 9\n",
         "", [](const vtk_test::Flat& f) {
             // The offsets 0 3 5 6 10 cut the ten indices into lines of 3, 2, 1 and 4 points. A
             // line of n points gives n - 1 segments, so these give 2, 1, 0 and 3. Point 5 stands
             // alone and gives none.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {3, 4}, {6, 7}, {7, 8}, {8, 9}}));
             // Each line's value is repeated once per segment: 0.5 twice, 1.5 once, 3.5 three
             // times. The value 2.5 belongs to the line of one point and so appears nowhere.
             EXPECT_EQ(f.columns.at("w"), (std::vector<double>{0.5, 0.5, 1.5, 3.5, 3.5, 3.5}));
             EXPECT_EQ(f.columns.at("p").size(), 10u);
         }},
        {"the sized type names VTK 9 and meshio write (vtktypeint32 …)", "sized.vtk",
         "# vtk DataFile Version 5.1\nl\nASCII\nDATASET POLYDATA\nPOINTS 4 vtktypefloat64\n0 0 0 1 0 0 1 1 0 0 1 0\n"
         "LINES 2 4\nOFFSETS vtktypeint32\n0 4\nCONNECTIVITY vtktypeint32\n0 1 2 3\n"
         "CELL_DATA 1\nSCALARS c vtktypeuint8\nLOOKUP_TABLE default\n7\n"
         "POINT_DATA 4\nSCALARS p vtktypeint32\nLOOKUP_TABLE default\n-1 2 3 4\n"
         "SCALARS q vtktypefloat32\nLOOKUP_TABLE default\n0.5 1.5 2.5 3.5\n",
         "", [](const vtk_test::Flat& f) {
             // One line of four points gives three segments, and its single cell value 7 is
             // repeated for each of them below.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {2, 3}}));
             EXPECT_EQ(f.columns.at("c"), (std::vector<double>{7, 7, 7}));
             EXPECT_EQ(f.columns.at("p"), (std::vector<double>{-1, 2, 3, 4}));
             EXPECT_EQ(f.columns.at("q"), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
         }},
        {"a line of more segments than a batch holds goes on where the batch ended", "long.vtk",
         [] {
             // Points 0 .. 4152: a line through 0 .. 4149, then one through 4150 .. 4152.
             std::string s = "# vtk DataFile Version 5.1\nl\nASCII\nDATASET POLYDATA\nPOINTS 4153 double\n";
             // The points lie one unit apart on the x axis; what matters is that there are 4153 of
             // them, one for each index in the connectivity.
             for (int i = 0; i < 4153; ++i) s += fmt::format("{} 0 0\n", i);
             s += "LINES 3 4153\nOFFSETS vtktypeint64\n0 4150 4153\nCONNECTIVITY vtktypeint64\n";
             for (int i = 0; i < 4153; ++i) s += fmt::format("{} ", i);
             return s + "\nCELL_DATA 2\nSCALARS w float\nLOOKUP_TABLE default\n0.5 1.5\n";
         }(),
         "", [](const vtk_test::Flat& f) {
             // The first line has 4150 points and gives 4149 segments, from (0, 1) to (4148,
             // 4149). The second starts at point 4150, so a segment (4149, 4150) would join the
             // two lines and must not appear.
             std::vector<std::vector<std::uint64_t>> segments;
             for (std::uint64_t i = 0; i + 1 < 4150; ++i) segments.push_back({i, i + 1});
             segments.push_back({4150, 4151});
             segments.push_back({4151, 4152});
             EXPECT_EQ(f.elements, segments);
             // There is one value per segment: 4149 times the first line's 0.5 and twice the
             // second line's 1.5. A cell value that lost its line at a batch border would break
             // this run.
             std::vector<double> w(4149, 0.5);
             w.insert(w.end(), {1.5, 1.5});
             EXPECT_EQ(f.columns.at("w"), w);
         }},
        {"a strip of one point is refused", "s.vtk",
         legacy_ug("POINTS 5 float\n0 0 0 1 0 0 0 1 0 1 1 0 2 2 0.1", "CELLS 3 9\n5 0 1 2 3 4\n0\n1 0",
                   "CELL_TYPES 3\n6 6 6",
                   "POINT_DATA 5\nSCALARS u unsigned_char\nLOOKUP_TABLE default\n200 1 2 3 4\n"
                   "SCALARS i char\nLOOKUP_TABLE default\n-56 0 0 0 0\n"),
         "Triangle strip 2 has 1 points, a strip needs 3", {}},
        {"a strip of five points is three triangles, each keeping the strip's side; an empty cell none; 200 and -56 "
         "stay",
         "s2.vtk",
         legacy_ug("POINTS 5 float\n0 0 0 1 0 0 0 1 0 1 1 0 2 2 0.1", "CELLS 2 7\n5 0 1 2 3 4\n0", "CELL_TYPES 2\n6 6",
                   "POINT_DATA 5\nSCALARS u unsigned_char\nLOOKUP_TABLE default\n200 1 2 3 4\n"
                   "SCALARS i char\nLOOKUP_TABLE default\n-56 0 0 0 0\n"),
         "", [](const vtk_test::Flat& f) {
             // A strip of n points gives n - 2 triangles. The second triangle would run 1, 2, 3
             // and face the other way, so its first two indices are swapped to 2, 1, 3; the third
             // is in plain order again. The second cell has no points and gives no triangle.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}));
             // 200 and -56 share the bit pattern 0xC8 in one byte. The unsigned array must give
             // 200 and the signed one -56, so a mix-up of the two types shows here.
             EXPECT_EQ(f.columns.at("u")[0], 200);
             EXPECT_EQ(f.columns.at("i")[0], -56);
             EXPECT_EQ(f.types.at("u"), tev_geometry::PropertyType::Integer);
             // Float32 coordinates widen exactly.
             EXPECT_EQ(f.points[14], static_cast<double>(0.1f));
         }},
        {"tetrahedra take the first four indices", "t.vtk",
         legacy_ug("POINTS 5 float\n0 0 0 1 0 0 0 1 0 0 0 1 1 1 1", "CELLS 1 6\n5 4 3 2 1 0", "CELL_TYPES 1\n10"), "",
         [](const vtk_test::Flat& f) {
             EXPECT_EQ(f.kind, tev_geometry::GeometryKind::Tetrahedral);
             // The cell lists five indices, 4 3 2 1 0, for a type that needs four. The first four
             // are taken in the file's order and the fifth is ignored.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{4, 3, 2, 1}}));
         }},
        {"integer points", "i.vtk", legacy_ug("POINTS 3 int\n0 0 0 1 0 0 0 1 0", "CELLS 1 4\n3 0 1 2", "CELL_TYPES 1\n5"),
         "Unsupported point coordinate type", {}},
        {"poly data strips are a TIN, their cell values once per triangle", "p.vtk",
         "# vtk DataFile Version 4.2\nt\nASCII\nDATASET POLYDATA\nPOINTS 6 float\n0 0 0 1 0 0 0 1 0 1 1 0 5 5 0 6 5 0\n"
         "TRIANGLE_STRIPS 2 9\n4 0 1 2 3\n3 3 4 5\nCELL_DATA 2\nSCALARS w float\nLOOKUP_TABLE default\n0.5 1.5\n",
         "", [](const vtk_test::Flat& f) {
             EXPECT_EQ(f.kind, tev_geometry::GeometryKind::Tin);
             // The strip of four points gives two triangles, the second with its first two indices
             // swapped, and the strip of three gives one. The cell values follow in the same way
             // as 0.5, 0.5, 1.5.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {2, 1, 3}, {3, 4, 5}}));
             EXPECT_EQ(f.columns.at("w"), (std::vector<double>{0.5, 0.5, 1.5}));
         }},
        {"our legacy writer's colour table indices are no column", "ours.vtk",
         "# vtk DataFile Version 3.0\nvtk output\nASCII\nDATASET UNSTRUCTURED_GRID\n"
         "POINTS 3 double\n0 0 0\n1 0.5 -0\n500000.25 6000000.1 1000000000000000000000\n"
         "\nCELLS 1 4\n3 0 1 2 \nCELL_TYPES 1\n5\n"
         "\nCELL_DATA 1\nSCALARS rock_type float\nLOOKUP_TABLE default\n0.8\n"
         "\nSCALARS colors float 1\nLOOKUP_TABLE color_table\n0\nLOOKUP_TABLE color_table 2\n0.8 0.8 0.8 1\n1 1 1 1\n",
         "", [](const vtk_test::Flat& f) {
             // Comparing the whole map also proves that `colors` is absent. It indexes the table
             // `color_table`, whose entries follow in the file, and so carries no data of its own.
             // A later row has a column of the same name over the default table, and that one is
             // kept.
             EXPECT_EQ(f.columns, (std::map<std::string, std::vector<double>>{{"rock_type", {static_cast<double>(0.8F)}}}));
         }},
        {"our legacy writer's missing-value marker reads as missing", "ours_missing.vtk",
         "# vtk DataFile Version 3.0\nvtk output\nASCII\nDATASET POLYDATA\nPOINTS 2 double\n0 0 0\n1 1 1\n"
         "\nVERTICES 2 4\n1 0\n1 1\n\nPOINT_DATA 2\nSCALARS poro double\nLOOKUP_TABLE default\n0.5\n-99999.99\n"
         "SCALARS n vtktypeint64\nLOOKUP_TABLE default\n-99999\n3\n"
         "\nSCALARS colors float 1\nLOOKUP_TABLE color_table\n0\n0\nLOOKUP_TABLE color_table 2\n0.8 0.8 0.8 1\n1 1 1 1\n",
         "", [](const vtk_test::Flat& f) {
             // Both markers, -99999.99 in the double array and -99999 in the integer array, come
             // out as -9999, and the other values stay. The next row has the same two numbers in a
             // file titled `t` with no `colors` array, where they pass through unchanged.
             EXPECT_EQ(f.columns, (std::map<std::string, std::vector<double>>{{"poro", {0.5, -9999}}, {"n", {-9999, 3}}}));
         }},
        {"the same numbers in another program's file are values", "theirs_missing.vtk",
         legacy_poly("POINT_DATA 3\nSCALARS poro double\nLOOKUP_TABLE default\n0.5 -99999.99 -99999\n"), "",
         [](const vtk_test::Flat& f) { EXPECT_EQ(f.columns.at("poro"), (std::vector<double>{0.5, -99999.99, -99999})); }},
        {"a column named colors over the default table is a column", "theirs.vtk",
         legacy_poly("POINT_DATA 3\nSCALARS colors float 1\nLOOKUP_TABLE default\n1 2 3\n"),
         "", [](const vtk_test::Flat& f) { EXPECT_EQ(f.columns.at("colors"), (std::vector<double>{1, 2, 3})); }},
        {"a poly data strip of two points", "p2.vtk", legacy_poly("TRIANGLE_STRIPS 1 3\n2 0 1\n"),
         "Triangle strip 0 has 2 points, a strip needs 3", {}},
        {"vertex cells of an unstructured grid: its points", "v.vtk",
         legacy_ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 3 6\n1 0\n1 1\n1 2", "CELL_TYPES 3\n1 1 1",
                   "POINT_DATA 3\nSCALARS p int\nLOOKUP_TABLE default\n4 5 6\n"),
         "", [](const vtk_test::Flat& f) {
             // One vertex cell per point adds nothing to the points, so the grid reads as a point
             // set and the point data keeps its order.
             EXPECT_EQ(f.kind, tev_geometry::GeometryKind::PointSet);
             EXPECT_EQ(f.points, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
             EXPECT_EQ(f.columns.at("p"), (std::vector<double>{4, 5, 6}));
         }},
        {"line and poly-line cells of an unstructured grid: their segments", "ul.vtk",
         legacy_ug("POINTS 4 float\n0 0 0 1 0 0 2 0 0 3 0 0", "CELLS 2 7\n2 0 1\n3 1 2 3", "CELL_TYPES 2\n4 4",
                   "CELL_DATA 2\nSCALARS w int\nLOOKUP_TABLE default\n7 8\n"),
         "", [](const vtk_test::Flat& f) {
             EXPECT_EQ(f.kind, tev_geometry::GeometryKind::MultiLine);
             // Both cells have the poly-line type 4. The first has two points and gives one
             // segment, the second has three and gives two, so the cell values 7 and 8 become 7,
             // 8, 8.
             EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {2, 3}}));
             EXPECT_EQ(f.columns.at("w"), (std::vector<double>{7, 8, 8}));
         }},
        {"poly-vertex cells of an unstructured grid", "pv.vtk",
         legacy_ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 1 4\n3 0 1 2", "CELL_TYPES 1\n2"),
         "A VTK unstructured grid of poly-vertex cells is not read: a cell of several points has no point set kind to "
         "go into",
         {}},
        {"image of cells", "c.vti",
         vti("0 2 0 3 0 4", "1 2 3", "<CellData><DataArray type=\"Float64\" Name=\"d\" format=\"ascii\">" +
                                         std::string(24 * 2, ' ').replace(0, 0, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24") +
                                         "</DataArray></CellData>"),
         "", [](const vtk_test::Flat& f) {
             // With an array on the cells the bounds are the extent itself, which counts cells: 2,
             // 3 and 4 along the axes, 24 in total. The array's text ends in 48 blanks, because
             // `replace(0, 0, …)` inserts the numbers before the blanks; these must not count as
             // values.
             EXPECT_EQ(f.bounds, (G{{0, 0, 0}, {2, 3, 4}}));
             EXPECT_EQ(f.spacing, (std::vector<double>{1, 2, 3}));
             EXPECT_EQ(f.columns.at("d").size(), 24u);
         }},
        {"image ranges without arrays", "r.vti", vti("2 7 0 3 -1 4", "1 1 1", ""), "",
         [](const vtk_test::Flat& f) { EXPECT_EQ(f.bounds, (G{{2, 0, -1}, {7, 3, 4}})); }},
        {"image of zero spacing", "z.vti", vti("0 1 0 1 0 1", "1 0 1", ""),
         "Parallel vectors are not valid to describe a Grid.", {}},
        {"structured grid ranges count nodes", "g.vts",
         R"(<VTKFile type="StructuredGrid"><StructuredGrid WholeExtent="0 9 0 4 0 2"><Piece Extent="0 9 0 4 0 2">
<Points><DataArray type="Float32" NumberOfComponents="3" format="ascii">)" + [] {
             // Extents 0 to 9, 0 to 4 and 0 to 2 hold 10 x 5 x 3 = 150 nodes with three
             // coordinates each.
             std::string s;
             for (int i = 0; i < 150 * 3; ++i) s += "1 ";
             return s;
         }() + "</DataArray></Points></Piece></StructuredGrid></VTKFile>",
         "", [](const vtk_test::Flat& f) { EXPECT_EQ(f.bounds, (G{{0, 0, 0}, {10, 5, 3}})); }},
        {"elevation heights are the points' z", "e.vtk",
         legacy_ug("POINTS 6 double\n0 0 5 1 0 6 2 0 7 0 1 8 1 1 9 2 1 10", "CELLS 2 10\n4 0 1 4 3\n4 1 2 5 4",
                   "CELL_TYPES 2\n9 9"),
         "", [](const vtk_test::Flat& f) {
             // Two quads side by side share an edge and span a grid of 3 x 2 points with step 1,
             // so the cells read as an elevation. The points come row by row, and their z values
             // are the heights in the same order.
             EXPECT_EQ(f.heights, (std::vector<double>{5, 6, 7, 8, 9, 10}));
             EXPECT_EQ(f.bounds, (G{{0, 0, 0}, {3, 2, 1}}));
             EXPECT_EQ(f.spacing, (std::vector<double>{1, 1, 1}));
             // The first point is the first sample, half a step past the origin.
             EXPECT_EQ(f.origin, (tev_geometry::Point{-0.5, -0.5, 4.5}));
         }},
        {"two pieces", "two.vtp",
         R"(<VTKFile type="PolyData"><PolyData><Piece NumberOfPoints="0"/><Piece NumberOfPoints="0"/></PolyData></VTKFile>)",
         "File contains multiple pieces", {}},
        {"no piece", "none.vtp", R"(<VTKFile type="PolyData"><PolyData></PolyData></VTKFile>)",
         "File does not contain data", {}},
        {"rectilinear grid", "r.vtr",
         R"(<VTKFile type="RectilinearGrid"><RectilinearGrid WholeExtent="0 0 0 0 0 0"><Piece Extent="0 0 0 0 0 0"/></RectilinearGrid></VTKFile>)",
         "A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to go into", {}},
    };
    run_cases(cases);
}

// A raw appended zlib block whose header claims `claim` bytes, for the
// connectivity of one triangle (whose size no attribute declares).
std::string zlib_claim(std::uint64_t claim) {
    // Three Int64 indices take 24 bytes, which is the true size that the error reports next to the
    // claimed one.
    std::vector<unsigned char> plain(24, 0);
    // `compressBound` gives the largest size the packed data can take. `compress` then sets `n` to
    // the size it used, and the resize below cuts the buffer to that; without it the packed size
    // in the header would count unused bytes.
    uLongf n = compressBound(plain.size());
    std::vector<unsigned char> packed(n);
    compress(packed.data(), &n, plain.data(), plain.size());
    packed.resize(n);
    std::string appended;
    auto put = [&](std::uint64_t v) { appended.append(reinterpret_cast<const char*>(&v), 8); };
    // The header is four 64-bit numbers: the count of blocks, the block size, the size of the last
    // block and the packed size of the one block. The width matches `header_type="UInt64"`, and
    // the packed bytes must follow directly.
    put(1);
    put(claim);
    put(claim);
    put(packed.size());
    appended.append(packed.begin(), packed.end());
    // The appended data starts right after the underscore, so offset 0 is the first byte of the
    // header put together above.
    return R"(<VTKFile type="UnstructuredGrid" header_type="UInt64" compressor="vtkZLibDataCompressor">
<UnstructuredGrid><Piece NumberOfPoints="3" NumberOfCells="1">
<Points><DataArray type="Float32" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0</DataArray></Points>
<Cells><DataArray type="Int64" Name="connectivity" format="appended" offset="0"/>
<DataArray type="Int64" Name="offsets" format="ascii">3</DataArray>
<DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells>
</Piece></UnstructuredGrid><AppendedData encoding="raw">_)" +
           appended + "\n</AppendedData></VTKFile>";
}

// An unstructured grid of triangles with a Float64 point array and an
// Int64 cell array (each left out when empty), every array appended raw
// in blocks of `block` bytes (0: uncompressed), in the given byte order.
struct AppendedTin {
    // Three numbers per point, x, y and z in turn, so the number of points is a third of the size.
    std::vector<double> points;
    // `offsets` holds the end of each cell in `connectivity` with no zero in front: one triangle
    // is {3}, two are {3, 6}. Its size is taken as the number of cells.
    std::vector<std::int64_t> connectivity, offsets;
    std::vector<double> p;
    std::vector<std::int64_t> c;
};
// The offsets written into the XML are positions in the appended bytes, so the arrays are put
// together first and the text around them last. The points, connectivity and offsets are added in
// that order and become `offsets[0]` to `offsets[2]`, which the final format relies on.
std::string appended_tin(const AppendedTin& g, std::size_t block, bool big_endian) {
    std::string appended;
    std::vector<std::string> offsets;
    auto put = [&](std::uint64_t v) {
        // Swapping before the bytes are copied out gives big-endian data on a little-endian host.
        // The size headers go through here too, so header and values share the byte order that the
        // file declares.
        if (big_endian) v = std::byteswap(v);
        appended.append(reinterpret_cast<const char*>(&v), 8);
    };
    // Adds one array with its header and notes where it starts. `bit_cast` to a 64-bit integer
    // keeps the bits of a double and lets one code swap both types; an element that is not 8 bytes
    // wide would not compile.
    auto array = [&]<typename T>(const std::vector<T>& values) {
        // This must come before the first `put`, because the offset has to point at the array's
        // header and not behind it.
        offsets.push_back(std::to_string(appended.size()));
        std::string plain;
        for (T v : values) {
            auto u = std::bit_cast<std::uint64_t>(v);
            if (big_endian) u = std::byteswap(u);
            plain.append(reinterpret_cast<const char*>(&u), 8);
        }
        // Without compression the header is the byte count alone, followed by the values.
        if (block == 0) {
            put(plain.size());
            appended += plain;
            return;
        }
        std::vector<std::string> packed;
        // The cut is by bytes and takes no account of where a value ends. The three points are 72
        // bytes: blocks of 5 give 14 full ones and a last one of 2, so a value is spread over two
        // or three blocks.
        for (std::size_t at = 0; at < plain.size(); at += block) {
            const std::string part = plain.substr(at, block);
            uLongf n = compressBound(part.size());
            std::string out(n, '\0');
            compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(part.data()), part.size());
            out.resize(n);
            packed.push_back(out);
        }
        // The header holds the number of blocks, the size of a full block, the size of a partial
        // last block and then the packed size of each block. The third number is 0 when the last
        // block is full, as with 400000 bytes in blocks of 1000. All sizes must come before the
        // first packed block, hence the two loops.
        put(packed.size());
        put(block);
        put(plain.size() % block);
        for (const auto& b : packed) put(b.size());
        for (const auto& b : packed) appended += b;
    };
    array(g.points);
    array(g.connectivity);
    array(g.offsets);
    std::string types;
    // One type 5, a triangle, per cell, as many as there are offsets. A cell added to `offsets`
    // thus gets its type as well.
    for (std::size_t k = 0; k < g.offsets.size(); ++k) types += k == 0 ? "5" : " 5";
    std::string data;
    // An empty array is left out together with its section. When it is present, `offsets.back()`
    // is its own start, since it was added just before.
    if (!g.p.empty()) {
        array(g.p);
        data += fmt::format(R"(<PointData><DataArray type="Float64" Name="p" format="appended" offset="{}"/></PointData>)",
                            offsets.back());
    }
    if (!g.c.empty()) {
        array(g.c);
        data += fmt::format(R"(<CellData><DataArray type="Int64" Name="c" format="appended" offset="{}"/></CellData>)",
                            offsets.back());
    }
    return fmt::format(R"(<VTKFile type="UnstructuredGrid" byte_order="{}" header_type="UInt64"{}>
<UnstructuredGrid><Piece NumberOfPoints="{}" NumberOfCells="{}">
<Points><DataArray type="Float64" NumberOfComponents="3" format="appended" offset="{}"/></Points>
<Cells><DataArray type="Int64" Name="connectivity" format="appended" offset="{}"/>
<DataArray type="Int64" Name="offsets" format="appended" offset="{}"/>
<DataArray type="UInt8" Name="types" format="ascii">{}</DataArray></Cells>
{}
</Piece></UnstructuredGrid><AppendedData encoding="raw">_)",
                       big_endian ? "BigEndian" : "LittleEndian",
                       block == 0 ? "" : R"( compressor="vtkZLibDataCompressor")", g.points.size() / 3,
                       g.offsets.size(), offsets[0], offsets[1], offsets[2], types, data) +
           appended + "\n</AppendedData></VTKFile>";
}

// One triangle, every array appended.
std::string blocked_tin(std::size_t block, bool big_endian) {
    // The values are picked so that damage shows: 1e300 lies beyond the range of a 32-bit float,
    // and -1.25 and -42 need their signs. The same triangle is written for each block size and
    // byte order, so one check serves all cases.
    return appended_tin({{0, 0, 0, 1.5, 0, 0, 0, 2.5, 0}, {0, 1, 2}, {3}, {-1.25, 7, 1e300}, {-42}}, block, big_endian);
}

// Blocks of 5 and 13 bytes end inside 8-byte values, so a value must be put together from several
// blocks. Blocks of 64 bytes end between values but inside a point: the first block holds 8 of the
// 9 coordinates. The last two numbers of the list compare exactly, as nothing is rounded on the
// way.
TEST(VtkReader, AppendedBlocksMaySplitValues) {
    const auto check = [](const vtk_test::Flat& f) {
        EXPECT_EQ(f.points, (std::vector<double>{0, 0, 0, 1.5, 0, 0, 0, 2.5, 0}));
        EXPECT_EQ(f.elements, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}}));
        EXPECT_EQ(f.columns.at("p"), (std::vector<double>{-1.25, 7, 1e300}));
        EXPECT_EQ(f.columns.at("c"), (std::vector<double>{-42}));
    };
    const std::vector<ReadCase> cases = {
        {"uncompressed", "u.vtu", blocked_tin(0, false), "", check},
        {"uncompressed, big-endian", "ub.vtu", blocked_tin(0, true), "", check},
        {"zlib blocks of 5 bytes", "z5.vtu", blocked_tin(5, false), "", check},
        {"zlib blocks of 13 bytes, big-endian", "z13.vtu", blocked_tin(13, true), "", check},
        {"zlib blocks of 64 bytes", "z64.vtu", blocked_tin(64, false), "", check},
    };
    run_cases(cases);
}

// Appended 64-bit connectivity of plain triangles (offsets 3, 6, 9, ...)
// and Float64 points become the mesh's triangles and points as they are
// read: arrays larger than one read of the file (so values straddle the
// reads), either byte order, zlib blocks that split values; and where the
// lists are not that (an empty cell, an index past the points, a negative
// index) the cells are read one by one with the same outcome as before.
TEST(VtkReader, AppendedTrianglesBecomeTheMeshAsRead) {
    constexpr std::size_t kTriangles = 50000;  // 1.2 MB of connectivity
    AppendedTin strip;
    vtk_test::Flat want;
    // The points zigzag between two rows, so triangle k can use points k, k + 1 and k + 2, and
    // there are two more points than triangles. The factors 0.125 and -0.5 are powers of two,
    // which keeps the values exact and lets the check compare without a tolerance.
    for (std::size_t i = 0; i < kTriangles + 2; ++i) {
        strip.points.insert(strip.points.end(), {static_cast<double>(i / 2), static_cast<double>(i % 2), 0.125 * static_cast<double>(i)});
        strip.p.push_back(-0.5 * static_cast<double>(i));
    }
    for (std::size_t k = 0; k < kTriangles; ++k) {
        for (std::size_t j = 0; j < 3; ++j) strip.connectivity.push_back(static_cast<std::int64_t>(k + j));
        // Cell k ends at 3 * (k + 1), which gives 3, 6, 9 and so on, the pattern that marks a list
        // of plain triangles.
        strip.offsets.push_back(static_cast<std::int64_t>(3 * (k + 1)));
        // The first three values are -3, -2 and -1, so the signed reading of the cell array is
        // covered as well.
        strip.c.push_back(static_cast<std::int64_t>(k) - 3);
        want.elements.push_back({k, k + 1, k + 2});
    }
    // The check refers to `strip` and `want` by reference. Both must stay unchanged until
    // `run_cases` has finished, which is why the altered inputs below are copies.
    const auto check = [&](const vtk_test::Flat& f) {
        EXPECT_EQ(f.kind, tev_geometry::GeometryKind::Tin);
        EXPECT_EQ(f.points, strip.points);
        // Comparing inside EXPECT_TRUE reports a difference without listing the elements of two
        // lists of 50000 triangles.
        EXPECT_TRUE(f.elements == want.elements);
        EXPECT_EQ(f.columns.at("p"), strip.p);
        EXPECT_EQ(f.columns.at("c"), std::vector<double>(strip.c.begin(), strip.c.end()));
    };
    // A first cell of no indices: skipped, the others as before.
    AppendedTin empty_first = strip;
    // An end of 0 in front gives a first cell without indices, and the ends become 0, 3, 6 and so
    // on. There are now 50001 cells but still 50000 triangles, so the expected elements stay the
    // same.
    empty_first.offsets.insert(empty_first.offsets.begin(), 0);
    // `c` has 50000 values, one too few for the 50001 cells. Empty, it is left out of the file,
    // and the missing cell value cannot become the error.
    empty_first.c.clear();
    const auto check_empty_first = [&](const vtk_test::Flat& f) {
        EXPECT_EQ(f.points, strip.points);
        EXPECT_TRUE(f.elements == want.elements);
    };
    AppendedTin past = strip;
    // There are 50002 points, so 50001 is the last valid index. The value 50002 is the smallest
    // that lies past the end, and it stands in the last cell, 49999, behind everything else.
    past.connectivity.back() = static_cast<std::int64_t>(kTriangles + 2);
    AppendedTin negative = strip;
    // Index 7 belongs to the third triangle. A negative number is refused while the list is read,
    // so this error names the array and the file, unlike the one above, which names cell and
    // point.
    negative.connectivity[7] = -1;
    // The string is named because the case keeps a pointer to its text.
    const std::string past_error =
        fmt::format("Cell {} refers to point {} of {}", kTriangles - 1, kTriangles + 2,
                    kTriangles + 2);
    const std::vector<ReadCase> cases = {
        {"uncompressed", "u.vtu", appended_tin(strip, 0, false), "", check},
        {"uncompressed, big-endian", "ub.vtu", appended_tin(strip, 0, true), "", check},
        {"zlib blocks of 1000 bytes, big-endian", "z.vtu", appended_tin(strip, 1000, true), "", check},
        {"an empty first cell", "e.vtu", appended_tin(empty_first, 0, false), "", check_empty_first},
        {"an index past the points", "past.vtu", appended_tin(past, 0, false), past_error.c_str(), {}},
        {"a negative index", "neg.vtu", appended_tin(negative, 0, false),
         "while reading VTK file neg.vtu: connectivity holds a value that is no index", {}},
    };
    run_cases(cases);
}

// A strip of triangles in the XML form with every array's values in its
// text: base64 (header and values as one text or each its own, as VTK
// writes compressed arrays; on one line or broken every 76 characters),
// zlib blocks in base64, plain numbers, or base64 appended data. Each
// array's text is long enough to be read from the file, not from the
// parsed text.
enum class InlineForm : std::uint8_t { Base64, Base64Apart, Base64Lines, ZlibBase64, Ascii, AppendedBase64 };
// Builds the file with the same values for every form, so that one check can serve them all.
// `before_points` is placed ahead of the first array and can carry markup. Both `p` and `c` are
// written even when empty, unlike in `appended_tin`. The declared byte order is little-endian, and
// the bytes are copied as the host holds them.
std::string inline_tin(const AppendedTin& g, InlineForm form, std::string_view before_points = "") {
    auto b64 = [](std::string_view bytes) { return tev_helper::base64_encode(bytes); };
    auto header = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    std::string appended;
    // Gives the text between an array's tags. The appended form is the exception: it adds to
    // `appended` and returns an empty text, so a call has a side effect that the offsets depend
    // on.
    auto text_of = [&]<typename T>(const std::vector<T>& values) -> std::string {
        std::string plain;
        for (T v : values) plain.append(reinterpret_cast<const char*>(&v), sizeof v);
        switch (form) {
        // Encoded as one text, the 8 header bytes do not end on a group of three. The first value
        // therefore begins inside a base64 group and shares characters with the header.
        case InlineForm::Base64: return b64(header(plain.size()) + plain);
        // The 8 header bytes become 12 characters that end in `=`. Padding then stands in the
        // middle of the text, and the values begin anew at character 12.
        case InlineForm::Base64Apart: return b64(header(plain.size())) + b64(plain);
        case InlineForm::Base64Lines: {
            const std::string one = b64(header(plain.size()) + plain);
            std::string out;
            // Each line starts with a newline and two blanks, so whitespace falls inside the
            // base64 and between its groups, and has to be skipped while decoding.
            for (std::size_t at = 0; at < one.size(); at += 76) out += "\n  " + one.substr(at, 76);
            return out + "\n";
        }
        case InlineForm::ZlibBase64: {
            constexpr std::size_t kBlock = 32768;
            std::string sizes, packed;
            std::size_t blocks = 0;
            // 720000 bytes of connectivity give 21 full blocks of 32768 and one of 31872, 22 in
            // all. The block count rises in the loop header together with the position.
            for (std::size_t at = 0; at < plain.size(); at += kBlock, ++blocks) {
                const std::string part = plain.substr(at, kBlock);
                uLongf n = compressBound(part.size());
                std::string out(n, '\0');
                compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(part.data()),
                         part.size());
                out.resize(n);
                sizes += header(out.size());
                packed += out;
            }
            // The three leading numbers and the packed sizes form one base64 text, and the packed
            // blocks joined together form a second. The blocks are not padded one by one, so a
            // block may start inside a base64 group.
            return b64(header(blocks) + header(kBlock) + header(plain.size() % kBlock) + sizes) + b64(packed);
        }
        case InlineForm::Ascii: return fmt::format("{}", fmt::join(values, " "));
        case InlineForm::AppendedBase64: appended += b64(header(plain.size())) + b64(plain); return {};
        }
        return {};
    };
    const bool ascii = form == InlineForm::Ascii;
    const bool apart = form == InlineForm::AppendedBase64;
    auto array = [&](std::string_view type, std::string_view name, std::string_view extra, const auto& values) {
        // The position is taken before `text_of` runs, because that call appends the array. Taken
        // afterwards it would point past the array's end. It counts base64 characters and not
        // decoded bytes.
        const std::size_t offset = appended.size();
        const std::string text = text_of(values);
        if (apart) {
            return fmt::format(R"(<DataArray type="{}" {}{} format="appended" offset="{}"/>)", type, name, extra,
                               offset);
        }
        return fmt::format(R"(<DataArray type="{}" {}{} format="{}">{}</DataArray>)", type, name, extra,
                           ascii ? "ascii" : "binary", text);
    };
    std::string types;
    for (std::size_t k = 0; k < g.offsets.size(); ++k) types += k == 0 ? "5" : " 5";
    // The points' array is followed by an InformationKey element, so `Points` holds a child that
    // is no array. `body` is finished in this statement because the last one reads `appended`,
    // which is filled while the arrays are formatted.
    std::string body = fmt::format(
        "<Points>{}{}</Points>\n<Cells>{}\n{}\n<DataArray type=\"UInt8\" Name=\"types\" format=\"ascii\">{}</DataArray>"
        "</Cells>\n<PointData>{}</PointData><CellData>{}</CellData>",
        before_points,
        array("Float64", "", R"( NumberOfComponents="3")", g.points) +
            R"(<InformationKey name="L2_NORM_RANGE" location="vtkDataArray" length="2"><Value index="0">0</Value></InformationKey>)",
        array("Int64", R"(Name="connectivity")", "", g.connectivity), array("Int64", R"(Name="offsets")", "", g.offsets),
        types, array("Float64", R"(Name="p")", "", g.p), array("Int64", R"(Name="c")", "", g.c));
    // The appended text starts after blanks and an underscore, and the offsets count from the
    // character after the underscore. The compressor is named for the zlib form alone, as its
    // presence changes how an array's header is read.
    return fmt::format(R"(<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" byte_order="LittleEndian" header_type="UInt64"{}>
<UnstructuredGrid><Piece NumberOfPoints="{}" NumberOfCells="{}">
{}
</Piece></UnstructuredGrid>{}</VTKFile>
)",
                       form == InlineForm::ZlibBase64 ? R"( compressor="vtkZLibDataCompressor")" : "",
                       g.points.size() / 3, g.offsets.size(), body,
                       apart ? "<AppendedData encoding=\"base64\">\n _" + appended + "\n</AppendedData>" : "");
}

// Long inline texts and base64 appended data are read where they lie in
// the file, decoded as their values are read: every form gives the values
// the file holds, as its text read whole does; a text that markup or an
// entity interrupts is read whole; a fault deep inside a long text fails
// the read with its cause.
TEST(VtkReader, LongArrayTextsReadFromTheFile) {
    constexpr std::size_t kTriangles = 30000;  // 720 kB of connectivity
    AppendedTin strip;
    std::vector<std::vector<std::uint64_t>> elements;
    // The strip has 30002 points, and its values are exact in binary, so the comparison needs no
    // tolerance. The points take 30002 * 24 = 720048 bytes, about 960000 characters in base64,
    // which leaves room for the edits far inside the text.
    for (std::size_t i = 0; i < kTriangles + 2; ++i) {
        strip.points.insert(strip.points.end(), {static_cast<double>(i / 2), static_cast<double>(i % 2), 0.125 * static_cast<double>(i)});
        strip.p.push_back(-0.5 * static_cast<double>(i));
    }
    for (std::size_t k = 0; k < kTriangles; ++k) {
        for (std::size_t j = 0; j < 3; ++j) strip.connectivity.push_back(static_cast<std::int64_t>(k + j));
        strip.offsets.push_back(static_cast<std::int64_t>(3 * (k + 1)));
        strip.c.push_back(static_cast<std::int64_t>(k) - 3);
        elements.push_back({k, k + 1, k + 2});
    }
    const auto check = [&](const vtk_test::Flat& f) {
        EXPECT_EQ(f.kind, tev_geometry::GeometryKind::Tin);
        EXPECT_EQ(f.points, strip.points);
        EXPECT_TRUE(f.elements == elements);
        EXPECT_EQ(f.columns.at("p"), strip.p);
        EXPECT_EQ(f.columns.at("c"), std::vector<double>(strip.c.begin(), strip.c.end()));
    };
    // An entity and a comment inside the first long text.
    std::string entity = inline_tin(strip, InlineForm::Base64);
    // `format="binary">` has 16 characters, so `first` is where the text of the first binary
    // array, the points, begins. The position also fits the other texts made with the same form
    // and no `before_points`.
    const std::size_t first = entity.find("format=\"binary\">") + 16;
    // One character is replaced by the numeric reference to itself, such as `&#65;` for `A`. The
    // values do not change, but the text can no longer be taken from the file as it lies there.
    entity.replace(first + 100, 1, fmt::format("&#{};", static_cast<int>(entity[first + 100])));
    // The comment holds something that looks like the start of an array. Counting it as one would
    // shift the search for the real arrays that follow.
    std::string comment = inline_tin(strip, InlineForm::Base64, "<!-- <DataArray> -->");
    // A character that is no base64 deep inside the points' text; texts
    // cut short of what their headers declare.
    std::string malformed = inline_tin(strip, InlineForm::Base64);
    // An asterisk is not part of the base64 alphabet. At 500000 characters in, a good part of the
    // values has been decoded before the fault is met.
    malformed[first + 500000] = '*';
    std::string cut = inline_tin(strip, InlineForm::Base64);
    // Both numbers are multiples of 4, so the cut keeps the base64 groups whole and the rest still
    // decodes. What shows is the length: 100000 characters are 75000 bytes fewer than the header
    // declares.
    cut.erase(first + 400000, 100000);
    std::string cut_appended = inline_tin(strip, InlineForm::AppendedBase64);
    // The last 28 characters are the newline, the closing tags and the final newline. The cut
    // stops 50 characters before the end, so it takes base64 and leaves the markup intact.
    cut_appended.erase(cut_appended.size() - 200, 150);
    // Plain-number connectivity taken as triangles still names a faulty
    // index: one below zero, one past the points.
    AppendedTin negative = strip;
    negative.connectivity[7] = -1;
    AppendedTin past = strip;
    past.connectivity.back() = static_cast<std::int64_t>(kTriangles + 2);
    const std::string past_error =
        fmt::format("Cell {} refers to point {} of {}", kTriangles - 1, kTriangles + 2, kTriangles + 2);
    // `cut` and `malformed` agree up to the first array, so the position found in one holds for
    // the other. It is one past the `<`. The name in the error is empty because the points' array
    // has no Name attribute.
    const std::string points_at = fmt::format("at byte {} of the XML text", cut.find("<DataArray") + 1);
    const std::string malformed_error =
        "while reading VTK file m.vtu: DataArray `` (" + points_at + "): The base64 text is malformed";
    const std::vector<ReadCase> cases = {
        {"base64, header and values as one text", "b.vtu", inline_tin(strip, InlineForm::Base64), "", check},
        {"base64, header apart", "h.vtu", inline_tin(strip, InlineForm::Base64Apart), "", check},
        {"base64 in lines of 76 characters", "l.vtu", inline_tin(strip, InlineForm::Base64Lines), "", check},
        {"zlib blocks in base64", "z.vtu", inline_tin(strip, InlineForm::ZlibBase64), "", check},
        {"plain numbers", "a.vtu", inline_tin(strip, InlineForm::Ascii), "", check},
        {"plain numbers, a negative index", "an.vtu", inline_tin(negative, InlineForm::Ascii),
         "while reading VTK file an.vtu: connectivity holds a value that is no index", {}},
        {"plain numbers, an index past the points", "pp.vtu", inline_tin(past, InlineForm::Ascii), past_error.c_str(),
         {}},
        {"base64 appended data", "ap.vtu", inline_tin(strip, InlineForm::AppendedBase64), "", check},
        {"an entity inside a long text", "e.vtu", entity, "", check},
        {"a comment before the long texts", "c.vtu", comment, "", check},
        {"a character that is no base64 deep inside a text", "m.vtu", malformed, malformed_error.c_str(), {}},
    };
    run_cases(cases);
    // Texts cut short of what their headers declare, inline and appended.
    for (const auto& [name, text] : {std::pair{"t.vtu", cut}, std::pair{"ca.vtu", cut_appended}}) {
        SCOPED_TRACE(name);
        tev_testing::TempDir dir("vtk-cut");
        write_file(dir.path() / name, text);
        auto read = vtk_test::read_vtk(dir.path(), name);
        ASSERT_FALSE(read.has_value());
        // 720048 is the points array: 30002 points of three 8-byte numbers.
        EXPECT_NE(read.error().full().find("): The array's header declares 720048 bytes; the file holds "),
                  std::string::npos)
            << read.error().full();
    }
}

// Big-endian bytes of each value, as legacy binary files hold them.
template <typename T>
std::string big_endian_bytes(const std::vector<T>& values) {
    // The unsigned type is picked by size, 64 bits for 8-byte elements and 32 bits otherwise, so
    // int32, float, int64 and double all work. A smaller element would not compile, as `bit_cast`
    // needs equal sizes. The swap assumes a little-endian host.
    std::string out;
    for (const T v : values) {
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        const U u = std::byteswap(std::bit_cast<U>(v));
        out.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return out;
}

// A strip of `triangles` triangles (k, k + 1, k + 2) over two rows of
// points, in a legacy binary file titled `title`: version 5.1 with Float64
// points, Int64 offsets and connectivity and an Int64 cell array, or 4.2
// with Float32 points, an Int32 CELLS list and an int cell array; both with
// a Float32 point array. `bad` replaces the last connectivity index.
struct StripTin {
    // `text` is the file, and the other members are what a read of it must give. The expected
    // values are kept as double, whatever type the file stores.
    std::string text;
    std::vector<double> points;
    std::vector<std::vector<std::uint64_t>> elements;
    std::vector<double> p, c;
};
// `bad` goes into `connectivity`, which the 5.1 form alone writes, so it has an effect with
// `version5` set. The expected `elements` are left as they were, since a file with a bad index is
// not meant to read.
StripTin strip_tin(std::string_view title, std::size_t triangles, bool version5, std::optional<std::int64_t> bad = {}) {
    StripTin t;
    const std::size_t n = triangles + 2;
    std::vector<float> p;
    for (std::size_t i = 0; i < n; ++i) {
        // Multiples of 0.25 and 0.5 at these sizes fit a 32-bit float exactly. The 4.2 file, which
        // stores floats, therefore gives the same doubles as the 5.1 file.
        t.points.insert(t.points.end(), {static_cast<double>(i / 2), static_cast<double>(i % 2), 0.25 * static_cast<double>(i)});
        p.push_back(0.5F * static_cast<float>(i));
        t.p.push_back(0.5 * static_cast<double>(i));
    }
    // The 5.1 form starts its offsets with 0 and so has one more than there are cells. This is why
    // its CELLS line says `triangles + 1`, while the 4.2 line gives the number of cells itself.
    std::vector<std::int64_t> offsets{0}, connectivity, c;
    std::vector<std::int32_t> list, types;
    for (std::size_t k = 0; k < triangles; ++k) {
        t.elements.push_back({k, k + 1, k + 2});
        for (std::size_t j = 0; j < 3; ++j) connectivity.push_back(static_cast<std::int64_t>(k + j));
        offsets.push_back(static_cast<std::int64_t>(3 * (k + 1)));
        // In the 4.2 form each triangle takes four numbers, the count 3 and then its indices,
        // which gives the `4 * triangles` on the CELLS line.
        list.insert(list.end(), {3, static_cast<std::int32_t>(k), static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(k + 2)});
        types.push_back(5);
        c.push_back(static_cast<std::int64_t>(k) - 7);
        t.c.push_back(static_cast<double>(k) - 7);
    }
    if (bad) connectivity.back() = *bad;
    const std::string header = fmt::format("# vtk DataFile Version {}\n{}\nBINARY\nDATASET UNSTRUCTURED_GRID\n",
                                           version5 ? "5.1" : "4.2", title);
    std::string cells;
    if (version5) {
        cells = fmt::format("CELLS {} {}\nOFFSETS vtktypeint64\n", triangles + 1, 3 * triangles) +
                big_endian_bytes(offsets) + "\nCONNECTIVITY vtktypeint64\n" + big_endian_bytes(connectivity) + "\n";
    } else {
        cells = fmt::format("CELLS {} {}\n", triangles, 4 * triangles) + big_endian_bytes(list) + "\n";
    }
    std::string cell_values;
    if (version5) {
        cell_values = big_endian_bytes(c);
    } else {
        // The 4.2 file declares the array as `int`, so its values must take 4 bytes each. Written
        // as Int64 they would shift everything that follows.
        std::vector<std::int32_t> narrow(c.begin(), c.end());
        cell_values = big_endian_bytes(narrow);
    }
    // Each binary block follows the newline of its header line directly and has a newline after
    // it. The title stands before all of them, so one more character in it moves every block by
    // one byte.
    t.text = header +
             (version5 ? fmt::format("POINTS {} double\n", n) + big_endian_bytes(t.points)
                       : fmt::format("POINTS {} float\n", n) +
                             big_endian_bytes(std::vector<float>(t.points.begin(), t.points.end()))) +
             "\n" + cells + fmt::format("CELL_TYPES {}\n", triangles) + big_endian_bytes(types) +
             fmt::format("\nPOINT_DATA {}\nSCALARS p float 1\nLOOKUP_TABLE default\n", n) + big_endian_bytes(p) +
             fmt::format("\nCELL_DATA {}\nSCALARS c {} 1\nLOOKUP_TABLE default\n", triangles,
                         version5 ? "vtktypeint64" : "int") +
             cell_values + "\n";
    return t;
}

// Binary arrays are read from the file into their own storage at every
// alignment (titles of 0 to 7 characters), blocks of the decode and of the
// conversion (4500 triangles), files larger than one read of the file, a
// file whose arrays mostly need lists of their own (4.2: its Int32 cells),
// and the same values as text.
TEST(VtkReader, LegacyBinaryArraysReadInPlaceAtEveryAlignment) {
    std::vector<ReadCase> cases;
    // The cases made further down point into `expected`, `whats` and `names`. All three are filled
    // completely first, because a vector that grows moves its elements, and the pointers would
    // then refer to old places.
    std::vector<StripTin> expected;
    std::vector<std::string> whats;
    // Eight lengths from 0 to 7 give each array eight start positions in a row, which covers every
    // remainder modulo 8, the largest alignment needed for these types.
    const std::vector<std::string> titles = {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg"};
    for (const auto& title : titles) {
        for (const bool version5 : {true, false}) {
            expected.push_back(strip_tin(title, 4500, version5));
            whats.push_back(fmt::format("title of {} characters, version {}", title.size(), version5 ? "5.1" : "4.2"));
        }
    }
    // Files larger than one read of the file: arrays that start inside
    // what was read ahead and run past it, and words split between two
    // reads (the same strip with its values as text).
    for (const bool version5 : {true, false}) {
        expected.push_back(strip_tin("large", 30000, version5));
        whats.push_back(fmt::format("a large file, version {}", version5 ? "5.1" : "4.2"));
    }
    {
        // This is a copy of the last entry, the large 4.2 strip, so the expected values stay and
        // only the text is replaced.
        StripTin t = expected.back();
        std::string ascii = "# vtk DataFile Version 4.2\nlarge\nASCII\nDATASET UNSTRUCTURED_GRID\n";
        ascii += fmt::format("POINTS {} float\n{}\nCELLS {} {}\n", t.points.size() / 3, fmt::join(t.points, " "),
                             t.elements.size(), 4 * t.elements.size());
        for (const auto& e : t.elements) ascii += fmt::format("3 {} {} {}\n", e[0], e[1], e[2]);
        ascii += fmt::format("CELL_TYPES {}\n", t.elements.size());
        for (std::size_t k = 0; k < t.elements.size(); ++k) ascii += "5\n";
        ascii += fmt::format("POINT_DATA {}\nSCALARS p float 1\nLOOKUP_TABLE default\n{}\n", t.p.size(), fmt::join(t.p, " "));
        ascii += fmt::format("CELL_DATA {}\nSCALARS c int 1\nLOOKUP_TABLE default\n{}\n", t.c.size(), fmt::join(t.c, " "));
        t.text = std::move(ascii);
        expected.push_back(std::move(t));
        whats.emplace_back("a large ASCII file");
    }
    std::vector<std::string> names;
    // The names are made in a loop of their own. Short strings hold their characters inside the
    // object, so a later `push_back` that moves them would spoil a `c_str()` taken before.
    for (std::size_t i = 0; i < expected.size(); ++i) names.push_back(fmt::format("t{}.vtk", i));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The check captures this pointer by value. A reference to the loop's own variable would
        // be dead by the time `run_cases` calls the check.
        const StripTin* e = &expected[i];
        cases.push_back({whats[i].c_str(), names[i].c_str(), e->text, "", [e](const vtk_test::Flat& f) {
                             EXPECT_EQ(f.points, e->points);
                             EXPECT_EQ(f.elements, e->elements);
                             EXPECT_EQ(f.columns.at("p"), e->p);
                             EXPECT_EQ(f.columns.at("c"), e->c);
                         }});
    }
    // A negative index is found by the decode in place as by the copying one.
    const auto negative = strip_tin("n", 4500, true, -1);
    // The byte in the message is the newline in front of `CONNECTIVITY`, right after the offsets,
    // and not the place of the bad index. It is looked up in the text, so it follows a change of
    // title or size.
    const std::string error = fmt::format(
        "while reading VTK file negative.vtk: CONNECTIVITY holds a value that is no index at byte {}",
        negative.text.find("\nCONNECTIVITY"));
    cases.push_back({"a negative connectivity index", "negative.vtk", negative.text, error.c_str(), {}});
    run_cases(cases);
}

// Each file claims or refers to something that it does not hold: points, cells, bytes or values.
// The expected error gives both numbers, the claimed and the real one, where there are two.
TEST(VtkReader, HostileFilesFailClearlyWithoutLargeAllocations) {
    // The 4 leading bytes and 36 bytes of 0xFE make the 40 that are shown out of 60; the ellipsis
    // stands for the rest. Byte 86, counted from zero, is the newline that ends the CELLS line.
    std::string raw_offsets_error = "while reading VTK file h9.vtk: Expected OFFSETS, found \"\\0\\0\\0\\u{3}";
    for (int i = 0; i < 36; ++i) raw_offsets_error += "\\xFE";
    raw_offsets_error += "\"… at byte 86";
    // In the row of decreasing offsets, 0 3 2 gives cell 0 three indices, while cell 1 would end
    // before it starts. In the row of too many points, 10^12 points need three values each, and
    // the 2 bytes after the POINTS line are what is left of the file.
    const std::vector<ReadCase> cases = {
        {"a cell naming point 10^9", "h1.vtk",
         legacy_ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 1 4\n3 0 1 1000000000", "CELL_TYPES 1\n5"),
         "Cell 0 refers to point 1000000000 of 3", {}},
        {"decreasing offsets", "h2.vtk",
         "# vtk DataFile Version 5.1\nt\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
         "CELLS 3 3\nOFFSETS vtktypeint64\n0 3 2\nCONNECTIVITY vtktypeint64\n0 1 2\nCELL_TYPES 2\n5 5\n",
         "while reading VTK file h2.vtk: Invalid cell offsets at cell 1 at byte 99", {}},
        {"offsets past the connectivity", "h3.vtu",
         R"(<VTKFile type="UnstructuredGrid"><UnstructuredGrid><Piece NumberOfPoints="0" NumberOfCells="1">
<Cells><DataArray type="Int64" Name="connectivity" format="ascii">0</DataArray>
<DataArray type="Int64" Name="offsets" format="ascii">7</DataArray>
<DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells></Piece></UnstructuredGrid></VTKFile>)",
         "while reading VTK file h3.vtu: Invalid cell offsets at cell 0", {}},
        {"a zlib block claiming 4 GiB", "h4.vtu", zlib_claim(std::uint64_t{4} << 30),
         "while reading VTK file h4.vtu: DataArray `connectivity` (at byte 272 of the XML text): Compressed block 0 "
         "holds 24 bytes, its header says 4294967296",
         {}},
        {"more points than the file holds", "h5.vtk",
         "# vtk DataFile Version 4.2\nt\nBINARY\nDATASET POLYDATA\nPOINTS 1000000000000 float\n\x01\x02",
         "while reading VTK file h5.vtk: POINTS needs 3000000000000 values of 4 bytes, the file holds 2 bytes at byte 79",
         {}},
        {"a short triangle", "h6.vtk",
         legacy_ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 1 3\n2 0 1", "CELL_TYPES 1\n5"),
         "Cell 0 has 2 points, a triangle needs 3", {}},
        {"fewer values than points", "h7.vtk",
         legacy_ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 1 4\n3 0 1 2", "CELL_TYPES 1\n5",
                   "POINT_DATA 2\nSCALARS s float\nLOOKUP_TABLE default\n1 2\n"),
         "Property s has 2 values, the point list has 3", {}},
        {"more line values than lines", "h8.vtk",
         legacy_poly("LINES 1 3\n2 0 1\nCELL_DATA 2\nSCALARS w float\nLOOKUP_TABLE default\n1 2\n"),
         "Property w has 2 values for 1 lines", {}},
        // Raw bytes where a word stands are shown escaped, 40 at most.
        {"raw bytes where OFFSETS stands", "h9.vtk",
         "# vtk DataFile Version 5.1\nt\nBINARY\nDATASET UNSTRUCTURED_GRID\nPOINTS 0 float\nCELLS 2 3\n" +
             std::string("\0\0\0\x03", 4) + std::string(56, '\xfe') + "\n",
         raw_offsets_error.c_str(), {}},
        {"a keyword that is no text", "h10.vtk", legacy_poly("\x80\x81keyword\n"),
         "while reading VTK file h10.vtk: Unknown keyword \"\\x80\\x81keyword\" at byte 85", {}},
        // The appended header claims 2^40 bytes before the 216 of the array (and
        // the 25 of the closing tags).
        {"an appended header claiming 2^40 bytes", "h11.vti", [] {
             // The header is a little-endian 64-bit number, so a 1 in byte 5 stands for 256^5 =
             // 2^40. The extents give 3 x 3 x 3 = 27 nodes, and 27 doubles are the 216 bytes that
             // follow.
             std::string header(8, '\0');
             header[5] = 1;  // 2^40, little-endian
             return std::string(R"(<VTKFile type="ImageData" version="1.0" header_type="UInt64">
<ImageData WholeExtent="0 2 0 2 0 2" Origin="0 0 0" Spacing="1 1 1"><Piece Extent="0 2 0 2 0 2"><PointData>
<DataArray type="Float64" Name="v" format="appended" offset="0"/></PointData></Piece></ImageData>
<AppendedData encoding="raw">_)") + header + std::string(216, '\0') + "</AppendedData></VTKFile>";
         }(),
         "while reading VTK file h11.vti: DataArray `v` (at byte 171 of the XML text): The array's header declares "
         "1099511627776 bytes; the file holds 241 after it",
         {}},
    };
    run_cases(cases);
}

// A grid part holds values of one alignment: an image or structured grid
// with point and cell arrays reads as two parts over the same grid, the
// cell arrays' part first, each with only its own columns; no array is
// left out. The point part of an image counts nodes, the cell part cells.
TEST(VtkReader, GridsWithPointAndCellArraysKeepEveryArrayInAPartOfItsAlignment) {
    using G = tev_geometry::GridBound;
    // Twelve points in the order x fastest, then y, then z, which is 2 x 2 x 3 nodes. Both
    // structured grids use them, and the 1 x 1 x 2 cells between them take two cell values.
    const std::string sgrid_points = "0 0 0 1 0 0 0 1 0 1 1 0 0 0 1 1 0 1 0 1 1 1 1 1 0 0 2 1 0 2 0 1 2 1 1 2";
    struct Case {
        const char* what;
        const char* name;
        std::string text;
        // For an image the two bounds differ, as the cell part counts cells and the point part
        // nodes. For a structured grid both parts count nodes, so the two are equal.
        G cell_bounds;
        G point_bounds;
        std::map<std::string, std::vector<double>> cell_columns;
        std::map<std::string, std::vector<double>> point_columns;
        tev_geometry::Point point_origin;  // the point part's; the cell part's is (0, 0, 0)
    };
    // The image has one cell and eight nodes. Its point part becomes a grid of 2 x 2 x 2 with the
    // origin moved back by half a spacing, so that the samples lie on the nodes. The structured
    // grids carry their points themselves, and their origins stay at zero. The two legacy and XML
    // files give the point data first, yet the cell part still comes first.
    const std::vector<Case> cases{
        {"image data", "both.vti",
         vti("0 1 0 1 0 1", "1 1 1",
             R"(<PointData><DataArray type="Float32" Name="p" format="ascii">1 2 3 4 5 6 7 8</DataArray></PointData>
<CellData><DataArray type="Float32" Name="c" format="ascii">9</DataArray></CellData>)"),
         G{{0, 0, 0}, {1, 1, 1}}, G{{0, 0, 0}, {2, 2, 2}}, {{"c", {9}}}, {{"p", {1, 2, 3, 4, 5, 6, 7, 8}}},
         {-0.5, -0.5, -0.5}},
        {"legacy structured grid, point data first", "both.vtk",
         "# vtk DataFile Version 3.0\ng\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 2 2 3\nPOINTS 12 float\n" +
             sgrid_points +
             "\nPOINT_DATA 12\nSCALARS n int 1\nLOOKUP_TABLE default\n0 1 2 3 4 5 6 7 8 9 10 11\n"
             "SCALARS m double 1\nLOOKUP_TABLE default\n0.5 1 1 1 1 1 1 1 1 1 1 2.5\n"
             "CELL_DATA 2\nSCALARS k float 1\nLOOKUP_TABLE default\n7 8\n",
         G{{0, 0, 0}, {2, 2, 3}}, G{{0, 0, 0}, {2, 2, 3}}, {{"k", {7, 8}}},
         {{"n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {"m", {0.5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2.5}}}},
        {"XML structured grid", "both.vts",
         R"(<VTKFile type="StructuredGrid" version="1.0"><StructuredGrid WholeExtent="0 1 0 1 0 2"><Piece Extent="0 1 0 1 0 2">
<PointData><DataArray type="Float64" Name="n" format="ascii">0 1 2 3 4 5 6 7 8 9 10 11</DataArray></PointData>
<CellData><DataArray type="Int32" Name="k" format="ascii">7 8</DataArray></CellData>
<Points><DataArray type="Float32" NumberOfComponents="3" format="ascii">)" +
             sgrid_points + "</DataArray></Points></Piece></StructuredGrid></VTKFile>",
         G{{0, 0, 0}, {2, 2, 3}}, G{{0, 0, 0}, {2, 2, 3}}, {{"k", {7, 8}}},
         {{"n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("vtk-read");
        write_file(dir.path() / c.name, c.text);
        auto read = vtk_test::read_vtk(dir.path(), c.name);
        ASSERT_TRUE(read.has_value()) << read.error().full();
        // This must hold before the parts are taken by index below; one part would mean that one
        // alignment was lost.
        ASSERT_EQ(read->parts.size(), 2u);
        const auto cells = vtk_test::flatten_part(*read, 0);
        const auto points = vtk_test::flatten_part(*read, 1);
        EXPECT_EQ(cells.kind, points.kind);
        EXPECT_EQ(cells.bounds, c.cell_bounds);
        EXPECT_EQ(points.bounds, c.point_bounds);
        // The whole maps are compared, so a column that landed in the wrong part fails here even
        // when its values are right.
        EXPECT_EQ(cells.columns, c.cell_columns);
        EXPECT_EQ(points.columns, c.point_columns);
        EXPECT_EQ(cells.points, points.points);
        // The shift of an image's point part belongs to that part alone; the collection and the
        // cell part stay at the origin of the file.
        EXPECT_EQ(read->metadata.origin, (tev_geometry::Point{0, 0, 0}));
        EXPECT_EQ(read->parts[0].metadata().origin, (tev_geometry::Point{0, 0, 0}));
        EXPECT_EQ(read->parts[1].metadata().origin, c.point_origin);
        for (std::size_t k = 0; k < 2; ++k) {
            const auto want = k == 0 ? tev_geometry::MeshPropertyAlignment::Primitive
                                     : tev_geometry::MeshPropertyAlignment::Vertex;
            for (const auto& column : read->parts[k].metadata().properties) EXPECT_EQ(column.alignment, want);
            // The pointer is null for the image, so the grid's own alignment is checked for the
            // structured grids and has to agree with the alignment of the columns.
            if (const auto* g = read->parts[k].get_if<tev_geometry::GeometryKind::SGrid>()) {
                EXPECT_EQ(g->prop_alignment, k == 0 ? tev_geometry::GridPropertyAlignment::Cell
                                                    : tev_geometry::GridPropertyAlignment::Point);
            }
        }
        // The collection lists every column, cell columns first.
        EXPECT_EQ(read->metadata.properties.size(), c.cell_columns.size() + c.point_columns.size());
    }
}

// Values pair with the part's columns by position and must fit their type.
TEST(VtkReader, PropertyValuesPairWithColumnsByPosition) {
    using tev_geometry::PropertyType;
    // `count` is the number of values and `bytes` their raw storage, so the size in bytes must be
    // four times the count for Float32.
    auto buffer = [](std::vector<float> v) {
        tev_parsers::vtk::TypedBuffer b;
        b.type = tev_parsers::vtk::ScalarType::Float32;
        b.count = v.size();
        b.bytes.resize(v.size() * 4);
        std::memcpy(b.bytes.data(), v.data(), b.bytes.size());
        return b;
    };
    tev_parsers::vtk::Piece piece;
    // The arrays are called `a` and `b` while every column is called `x`, so a match by name would
    // find nothing. One array is of kind Scalars and one Generic, and both must pair alike.
    piece.data.point.emplace_back(tev_parsers::vtk::DataArray{"a", tev_parsers::vtk::ElementKind::Scalars, 1, buffer({1, 2})});
    piece.data.point.emplace_back(tev_parsers::vtk::DataArray{"b", tev_parsers::vtk::ElementKind::Generic, 1, buffer({3, 4})});
    struct Case {
        const char* what;
        std::vector<PropertyType> columns;
        const char* error;
        std::vector<std::size_t> lengths;
    };
    // With one column the first array fills it and the second is dropped without an error. With an
    // Integer column in first place the call fails, and both lengths stay 0, so the second column,
    // which would have fitted, is not filled either.
    const Case cases[] = {
        {"both arrays fill their columns", {PropertyType::Float32, PropertyType::Float32}, "", {2, 2}},
        {"no columns: nothing appended", {}, "", {}},
        {"more arrays than columns", {PropertyType::Float32}, "", {2}},
        {"a float array and an integer column", {PropertyType::Integer, PropertyType::Float32},
         "Mismatch between input and target property containers encountered.", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_geometry::PropertyList columns;
        for (auto t : c.columns) columns.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(t, "x")));
        auto part = tev_geometry::BufferedPointSet::create("p", {}, std::move(columns), {}, false);
        auto r = tev_testing::run(tev_parsers::vtk::convert_property_values(
            piece, FeatureType::PointSet, part, nullptr, tev_parsers::vtk::ExpectedCounts{2, 0}));
        if (*c.error != 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().full(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().full();
        }
        // The lengths are compared after a failure as well, which shows that a refused call leaves
        // the columns empty.
        std::vector<std::size_t> lengths;
        for (const auto& p : part.metadata.properties) lengths.push_back(p.len());
        EXPECT_EQ(lengths, c.lengths);
    }
}

// The source is resolved from the folder of the file that names it: from `sub`, `../../x` goes to
// the base directory and then one level above it. The message must show that joined path, and the
// error must still carry a parser cause.
TEST(VtkReader, PieceFilesStayInsideTheBaseDirectory) {
    tev_testing::TempDir dir("vtk-pieces");
    write_file(dir.path() / "sub" / "p.pvtu",
               R"(<VTKFile type="PUnstructuredGrid"><PUnstructuredGrid><Piece Source="../../x"/></PUnstructuredGrid></VTKFile>)");
    auto read = vtk_test::read_vtk(dir.path(), "sub/p.pvtu");
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().full().find("while opening piece file sub/../../x"), std::string::npos) << read.error().full();
    EXPECT_NE(tev_parsers::parser_cause(read.error()), nullptr);
}

// The headers come from the same file as the full read and must agree with it: one entry, named by
// the title line, with the cell array first. The byte range is (0, 0) here.
TEST(VtkReader, HeadersListTheKindAndPropertiesUnderTheTitle) {
    tev_testing::TempDir dir("vtk-headers");
    write_file(dir.path() / "t.vtk", kTin);
    auto headers = tev_parsers::vtk::read_model_headers(dir.path(), "t.vtk");
    ASSERT_TRUE(headers.has_value()) << headers.error().full();
    ASSERT_EQ(headers->size(), 1u);
    const auto& h = headers->front();
    EXPECT_EQ(h.name, "triangles");
    EXPECT_EQ(h.geometry_kind, FeatureType::Tin);
    EXPECT_EQ(h.byte_range, (std::pair<std::int64_t, std::int64_t>{0, 0}));
    // The number in the middle is the alignment, 1 for the cell array `temp` and 0 for the point
    // array `code`.
    EXPECT_EQ(h.properties, (std::vector<tev_parsers::ReaderProperty>{{"temp", 1, ParserPropertyType::Float32},
                                                                      {"code", 0, ParserPropertyType::Int64}}));
    // A data set that cannot be read is refused when its headers are listed, with the same words
    // as a full read gives.
    write_file(dir.path() / "r.vtr",
               R"(<VTKFile type="RectilinearGrid"><RectilinearGrid WholeExtent="0 0 0 0 0 0"><Piece Extent="0 0 0 0 0 0"/></RectilinearGrid></VTKFile>)");
    auto rect = tev_parsers::vtk::read_model_headers(dir.path(), "r.vtr");
    ASSERT_FALSE(rect.has_value());
    EXPECT_EQ(rect.error().full(), "A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to go into");
}

// Names that are not UTF-8 (a Latin-1 title or array name) are read with
// U+FFFD in place of the bad bytes, with one warning naming the file.
TEST(VtkReader, NamesThatAreNotUtf8AreReadLossily) {
    tev_testing::TempDir dir("vtk-names");
    // A hex escape in C++ takes all hex digits that follow it, so the blank after `\xfe` and after
    // `\xe9` is what ends the escape. A letter from a to f in that place would change the byte.
    write_file(dir.path() / "l.vtk", "# vtk DataFile Version 4.2\nt\xff\xfe title\nASCII\nDATASET UNSTRUCTURED_GRID\n"
                                     "POINTS 3 float\n0 0 0 1 0 0 0 1 0\nCELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\n"
                                     "POINT_DATA 3\nSCALARS caf\xe9 double 1\nLOOKUP_TABLE default\n1 2 3\n");
    write_file(dir.path() / "x.vtu",
               "<VTKFile type=\"UnstructuredGrid\"><UnstructuredGrid><Piece NumberOfPoints=\"3\" NumberOfCells=\"1\">"
               "<PointData><DataArray type=\"Float64\" Name=\"caf\xe9\" format=\"ascii\">1 2 3</DataArray></PointData>"
               "<Points><DataArray type=\"Float32\" NumberOfComponents=\"3\" format=\"ascii\">0 0 0 1 0 0 0 1 0"
               "</DataArray></Points><Cells><DataArray type=\"Int64\" Name=\"connectivity\" format=\"ascii\">0 1 2"
               "</DataArray><DataArray type=\"Int64\" Name=\"offsets\" format=\"ascii\">3</DataArray>"
               "<DataArray type=\"UInt8\" Name=\"types\" format=\"ascii\">5</DataArray></Cells></Piece>"
               "</UnstructuredGrid></VTKFile>");
    auto sink = std::make_shared<tev_helper::log::CaptureSink>();
    // The sink is global, so the former one is put back right after the two reads and before the
    // first ASSERT. A failed ASSERT returns at once and would otherwise leave the capture in place
    // for later tests.
    auto previous = tev_helper::log::set_sink(sink);
    auto legacy = tev_parsers::vtk::read_model_headers(dir.path(), "l.vtk");
    auto xml = tev_parsers::vtk::read_model_headers(dir.path(), "x.vtu");
    tev_helper::log::set_sink(previous);
    ASSERT_TRUE(legacy) << legacy.error().full();
    ASSERT_TRUE(xml) << xml.error().full();
    // Each bad byte turns into one U+FFFD, so the two bytes in the title give two of them.
    EXPECT_EQ(legacy->front().name, "t\uFFFD\uFFFD title");
    ASSERT_EQ(legacy->front().properties.size(), 1U);
    EXPECT_EQ(legacy->front().properties[0].name, "caf\uFFFD");
    ASSERT_EQ(xml->front().properties.size(), 1U);
    EXPECT_EQ(xml->front().properties[0].name, "caf\uFFFD");
    std::vector<std::string> warnings;
    // Other warnings are let through, and the count covers those about names alone. The legacy
    // file has both a bad title and a bad array name, yet two files give two warnings.
    for (const auto& line : sink->lines(tev_helper::log::Level::Warn)) {
        if (line.find("not UTF-8") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), 2U);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("VTK file l.vtk"), std::string::npos) << warnings[0];
}

// Texts among the point data are counted in one WARN naming the first;
// the data set's own field block (read by no geometry) is not counted.
TEST(VtkReader, TextArraysAreCountedOnlyWhereTheyWouldBeColumns) {
    const std::string head = "# vtk DataFile Version 4.2\nt\nASCII\nDATASET POLYDATA\n";
    const std::string points = "POINTS 3 float\n0 0 0 1 0 0 0 1 0\n";
    const std::string own_field = "FIELD FieldData 1\nnote 1 1 string\nhello world\n";
    // A text array has one string per line, so the empty line is the second of the three values of
    // `name` and must not be skipped. Otherwise the reader would take `p 1 3 float` for a text and
    // lose the column between the two text arrays.
    const std::string point_texts = "POINT_DATA 3\nFIELD FieldData 3\nname 1 3 string\na\n\nc%20d\n"
                                    "p 1 3 float\n1 2 3\nlabel 1 3 string\nx\ny\nz\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> warns;
    };
    // The byte in the message is where the line of the first text array begins. It is worked out
    // from the length of everything before it, so the data set's own field may change without
    // touching the number. The count is 2, for `name` and `label`, as `note` stands outside the
    // point data.
    const std::vector<Case> cases = {
        {"the data set's own texts", head + own_field + points + "POINT_DATA 3\nSCALARS p float\nLOOKUP_TABLE default\n1 2 3\n",
         {}},
        {"texts among the point data", head + own_field + points + point_texts,
         {"tev_parsers::vtk: VTK file t.vtk: 2 arrays of a type no column takes are left out, the first \"name\" "
          "(string) at byte " +
          std::to_string((head + own_field + points + "POINT_DATA 3\nFIELD FieldData 3\n").size())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("vtk-texts");
        write_file(dir.path() / "t.vtk", c.text);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto read = vtk_test::read_vtk(dir.path(), "t.vtk");
        // The former sink returns before the ASSERT, which may leave the function early.
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(read.has_value()) << read.error().full();
        EXPECT_EQ(vtk_test::flatten(*read).columns.at("p"), (std::vector<double>{1, 2, 3}));
        // The whole list is compared, so a second warning, or one about the data set's own texts,
        // fails the test.
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), c.warns);
    }
}

// An XML array of several components, or of unsigned 64-bit values, becomes
// no column: each is counted in the read's one WARN beside the
// one-component column that is read.
TEST(VtkReader, XmlArraysOfSeveralComponentsAreCountedInTheWarn) {
    // Three vertex cells of one point each make this a point set, so the point arrays are
    // candidates for columns. `p` qualifies; `v` has three components and `u` is unsigned 64-bit.
    const std::string text =
        "<?xml version=\"1.0\"?>\n<VTKFile type=\"PolyData\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
        "<PolyData><Piece NumberOfPoints=\"3\" NumberOfVerts=\"3\" NumberOfLines=\"0\" NumberOfStrips=\"0\" "
        "NumberOfPolys=\"0\">\n"
        "<PointData><DataArray type=\"Float32\" Name=\"p\" format=\"ascii\">1 2 3</DataArray>\n"
        "<DataArray type=\"Float32\" Name=\"v\" NumberOfComponents=\"3\" format=\"ascii\">0 0 1 0 0 1 0 0 1"
        "</DataArray>\n<DataArray type=\"UInt64\" Name=\"u\" format=\"ascii\">1 2 3</DataArray></PointData>\n"
        "<Points><DataArray type=\"Float32\" NumberOfComponents=\"3\" format=\"ascii\">0 0 0 1 0 0 0 1 0"
        "</DataArray></Points>\n"
        "<Verts><DataArray type=\"Int64\" Name=\"connectivity\" format=\"ascii\">0 1 2</DataArray>\n"
        "<DataArray type=\"Int64\" Name=\"offsets\" format=\"ascii\">1 2 3</DataArray></Verts>\n"
        "</Piece></PolyData></VTKFile>\n";
    tev_testing::TempDir dir("vtk-components");
    write_file(dir.path() / "t.vtp", text);
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    auto read = vtk_test::read_vtk(dir.path(), "t.vtp");
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(read.has_value()) << read.error().full();
    const auto flat = vtk_test::flatten(*read);
    EXPECT_EQ(flat.columns.at("p"), (std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(flat.columns.contains("v"));
    const auto warns = capture->lines(tev_helper::log::Level::Warn);
    // One warning must cover both arrays. The ASSERT also guards the access to `warns[0]` below,
    // and on failure it prints what was logged.
    ASSERT_EQ(warns.size(), 1U) << fmt::format("{}", fmt::join(warns, "\n"));
    EXPECT_FALSE(flat.columns.contains("u"));
    // The first array left out is named with its type and its component count, in the order of the
    // file, so `v` appears and `u` is merely counted.
    EXPECT_NE(warns[0].find("2 arrays of a type no column takes are left out, the first \"v\" (Float32, 3 components)"),
              std::string::npos)
        << warns[0];
}

} // namespace
