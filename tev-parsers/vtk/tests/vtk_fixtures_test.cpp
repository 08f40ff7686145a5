// Files written by VTK's own Python package in every form read into the
// same model as their legacy ASCII twin, and into what VTK reads back.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"
#include <nlohmann/json.hpp>

#include "tev_helper/log.hpp"
#include "tev_parsers/vtk/analysis.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "vtk_support.hpp"

namespace {

// Runs a shell command and returns what it prints to standard output, read until the pipe ends.
// The command's exit status is not passed on, and a pipe that cannot be opened gives an empty
// string. The callers hand the text straight to the JSON parser, which throws on empty text, so a
// command that printed nothing fails the test there.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    // The buffer sets the size of one read, not a limit on the output: the loop appends chunk
    // after chunk until a read brings no more bytes.
    std::array<char, 65536> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// Tells whether the tests that compare with VTK can run. It takes both a configured interpreter
// and an exit status of 0 from importing the package, so an interpreter without VTK counts as
// absent too. The configuration is looked at first, and no shell starts when there is none.
bool peer_available() {
    return std::string(VTK_PYTHON).size() > 0 &&
           std::system((std::string(VTK_PYTHON) + " -c 'import vtk' 2>/dev/null").c_str()) == 0;
}

// The peer's lists against a read part.
void expect_like_peer(const vtk_test::Flat& f, const nlohmann::json& peer, const std::string& kind,
                      const std::string& file) {
    // Puts the file's name on failures raised inside this helper, which would otherwise show just
    // the helper's own line for whichever file was being compared.
    SCOPED_TRACE(file);
    // The peer gives coordinates as one flat list x, y, z, x, y, z and so on; cells come as one
    // list of node numbers per cell.
    const auto points = peer["points"].get<std::vector<double>>();
    const auto cells = peer["cells"].get<std::vector<std::vector<std::uint64_t>>>();
    // An elevation keeps heights instead of a point list, so the third coordinate is picked out of
    // the flat list at indices 2, 5, 8: points (0, 0, 7) and (1, 0, 8) give 7 and 8. Their x and y
    // are not compared here; the fixtures test checks bounds, spacing and origin for that.
    if (kind == "elevation") {
        std::vector<double> z;
        for (std::size_t i = 2; i < points.size(); i += 3) z.push_back(points[i]);
        EXPECT_EQ(f.heights, z);
    } else if (kind != "image_cells" && kind != "image_points") {
        // The two image kinds come past this branch without a point comparison, and go on to the
        // comparison of their arrays below.
        EXPECT_EQ(f.points, points);
    }
    // For these kinds one cell of the file is one element of the model, so the lists match
    // directly. Lines need the split below, and the cells of other kinds are not compared here.
    if (kind == "tin" || kind == "tetra") {
        EXPECT_EQ(f.elements, cells);
    }
    // How many segments came out of each line cell. It stays empty for the other kinds, and the
    // column loop takes that as the sign that cell values are compared as they stand.
    std::vector<std::uint64_t> repeat;
    if (kind == "lines") {
        std::vector<std::vector<std::uint64_t>> segments;
        for (const auto& c : cells) {
            // Neighbouring nodes become one segment: a cell {0, 1, 2} gives {0, 1} and {1, 2}.
            // Starting at 1 keeps c[j - 1] in range and makes an empty or one-node cell give
            // nothing.
            for (std::size_t j = 1; j < c.size(); ++j) segments.push_back({c[j - 1], c[j]});
            // The size is unsigned, so subtracting 1 from an empty cell's size would wrap to a
            // huge count. A cell of fewer than two nodes gets 0, which also drops its value from
            // the expanded column.
            repeat.push_back(c.size() < 2 ? 0 : c.size() - 1);
        }
        EXPECT_EQ(f.elements, segments);
    }
    // The loop starts from the columns that were read, so an array that exists just on the peer's
    // side goes unnoticed here. Point data is looked up first; a name found in both places is
    // compared with the point array.
    for (const auto& [name, values] : f.columns) {
        if (peer["point_data"].contains(name)) {
            EXPECT_EQ(values, peer["point_data"][name].get<std::vector<double>>()) << name;
        } else {
            // The lookup must be known to succeed, as indexing a const JSON object with a missing
            // key is undefined. A failed assertion leaves this helper but not the calling test,
            // which goes on with its next step.
            ASSERT_TRUE(peer["cell_data"].contains(name)) << name;
            auto want = peer["cell_data"][name].get<std::vector<double>>();
            if (!repeat.empty()) {
                std::vector<double> expanded;
                // A line cell's value belongs to all of its segments: values {0.25, 9.75} with
                // repeat {2, 1} become {0.25, 0.25, 9.75}. This relies on the array holding no
                // more values than there are cells.
                for (std::size_t i = 0; i < want.size(); ++i) expanded.insert(expanded.end(), repeat[i], want[i]);
                want = expanded;
            }
            EXPECT_EQ(values, want) << name;
        }
    }
}

// The peer script first writes the files, then reads them back with VTK and once more with meshio,
// in one process per pass. The loop then reads each listed file with this parser and compares it
// with both results and with the twin of its kind. The twin has to come before the other forms in
// the listing.
TEST(VtkFixtures, EveryFormReadsAsItsLegacyTwinAndAsVtkReadsIt) {
    if (!peer_available()) GTEST_SKIP() << "python3-vtk9 is not installed";
    tev_testing::TempDir dir("vtk-fixtures");
    const std::string py = VTK_PYTHON;
    // The listing has one entry per written file, with its name, its kind and the name of its
    // twin. Error output is dropped, so a script that fails shows up as a JSON parse error or as a
    // short list.
    const auto listing = nlohmann::json::parse(
        capture(py + " " + VTK_PEER_SCRIPT + " write " + dir.path().string() + " 2>/dev/null"));
    // Guards the loop below, which would pass without comparing anything if the script had written
    // few files or none.
    ASSERT_GT(listing.size(), 100u);
    std::string files;
    // The paths are joined with blanks and reach the shell unquoted, so this form of call needs a
    // directory and file names free of blanks and shell characters.
    for (const auto& e : listing) files += " " + (dir.path() / e["file"].get<std::string>()).string();
    // The answer is keyed by bare file name, not by path, which is how the loop looks it up.
    const auto peer = nlohmann::json::parse(capture(py + " " + VTK_PEER_SCRIPT + " read" + files + " 2>/dev/null"));
    // meshio, where it reads a file, as a second reader of points and
    // point arrays.
    const auto second = nlohmann::json::parse(capture(py + " " + VTK_PEER_SCRIPT + " meshio" + files + " 2>/dev/null"));
    std::size_t second_read = 0;
    std::map<std::string, vtk_test::Flat> twins;
    for (const auto& e : listing) {
        const auto file = e["file"].get<std::string>();
        const auto kind = e["kind"].get<std::string>();
        auto read = vtk_test::read_vtk(dir.path(), file);
        // Stops the whole test at the first file that cannot be read, since the result is
        // dereferenced on the next line.
        ASSERT_TRUE(read.has_value()) << file << ": " << read.error().full();
        auto flat = vtk_test::flatten(*read);
        expect_like_peer(flat, peer[file], kind, file);
        // A null entry stands for a file without a meshio result and is passed over. The image
        // kinds are left out here as they are in the comparison with VTK.
        if (const auto& m = second[file]; !m.is_null() && kind != "image_cells" && kind != "image_points") {
            ++second_read;
            // An elevation is left out because its model is compared by heights and not by a point
            // list.
            if (kind != "elevation") {
                EXPECT_EQ(flat.points, m["points"].get<std::vector<double>>()) << file;
            }
            for (const auto& [name, values] : flat.columns) {
                // Cell arrays and other arrays missing from the second reader's point data are
                // skipped without a failure; the comparison with VTK above has already looked at
                // them.
                if (m["point_data"].contains(name)) {
                    EXPECT_EQ(values, m["point_data"][name].get<std::vector<double>>()) << file << " " << name;
                }
            }
        }
        const auto twin = e["twin"].get<std::string>();
        // An entry that names itself as twin is the reference of its kind. It is stored and has no
        // further form to be compared with.
        if (file == twin) {
            twins[kind] = flat;
        } else {
            // Checked before the lookup because operator[] would quietly insert a default model
            // for a missing kind, and the failure would then look like a difference between files
            // rather than a wrong order in the listing.
            ASSERT_TRUE(twins.count(kind)) << twin;
            // A copy, so that changing the expected name for an XML file leaves the stored twin as
            // it is for the forms that follow.
            auto want = twins[kind];
            // Only a legacy file has a title; an XML file is named after
            // itself.
            if (file.ends_with(".vtk") == false) want.name = std::filesystem::path(file).stem().string();
            EXPECT_EQ(flat, want) << file << " differs from " << twin;
        }
    }
    // Without a lower bound, a meshio that refused nearly all files would leave the second
    // comparison empty and the test would still pass.
    EXPECT_GT(second_read, 20u);
    // Spot checks of the grid conventions on the twins.
    const auto& cells = twins["image_cells"];
    // The comparisons above show that the forms agree with each other; fixed numbers here also
    // catch a mistake shared by all of them. The reference stays valid while the lines below look
    // up other kinds, since a map does not move its entries on insertion.
    EXPECT_EQ(cells.bounds, (tev_geometry::GridBound{{0, 0, 0}, {2, 3, 4}}));
    EXPECT_EQ(cells.spacing, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(cells.origin, (tev_geometry::Point{1.5, 2, 0}));
    EXPECT_EQ(twins["image_points"].bounds, (tev_geometry::GridBound{{0, 0, 0}, {3, 4, 2}}));
    EXPECT_EQ(twins["sgrid"].bounds, (tev_geometry::GridBound{{0, 0, 0}, {3, 2, 2}}));
    EXPECT_EQ(twins["elevation"].bounds, (tev_geometry::GridBound{{0, 0, 0}, {4, 3, 1}}));
    EXPECT_EQ(twins["elevation"].spacing, (std::vector<double>{2, 3, 1}));
    EXPECT_EQ(twins["elevation"].origin, (tev_geometry::Point{9, 18.5, 0}));
    // This is the title VTK's legacy writer puts into a file when the caller sets none.
    EXPECT_EQ(twins["tin"].name, "vtk output");
}

// Every real file parses into what VTK reads from it (points, cells); the
// files of a kind the model holds read whole, the others are refused by
// the kind decision with its text.
TEST(VtkFixtures, RealFilesOfOtherProgramsReadAsVtkReadsThem) {
    // Declares `dir`, the folder of real files used below, or ends the test when the data is not
    // there.
    FERROX_REAL_DATA_OR_SKIP(dir, "vtk");
    if (!peer_available()) GTEST_SKIP() << "python3-vtk9 is not installed";
    // One real file and the outcome expected of it. A row has either a kind or a refusal text, and
    // the other one is empty.
    struct Case {
        const char* file;
        const char* kind;     // as the fixtures name them, or empty when refused
        const char* refusal;
        // The number of model parts the file turns into. It is 2 for a grid whose cell arrays and
        // point arrays go to separate parts, and it is not looked at for refused files.
        std::size_t parts = 1;
    };
    // Refusal texts are compared whole, so a change of wording in the reader, or of the order and
    // plural forms in its cell counts, has to be made here as well.
    const Case cases[] = {
        {"cube.vti", "image_points", ""},
        {"volume_complex.vtk", "image_points", ""},
        {"structured_grid.vtk", "sgrid", "", 2},
        {"para_test_ascii.vtk", "tetra", ""},
        {"hexbeam.vtk", "", "Unsupported geometry (cell) type: Hexahedron"},
        {"polyEx.vtk", "", "The file holds 6 polygons of 4 corners: VTK poly data of polygons is not read"},
        {"polyEx0.vtp", "", "The file holds 6 polygons of 4 corners: VTK poly data of polygons is not read"},
        {"box_para.vtu", "", "Unsupported geometry (cell) type: Polygon"},
        {"dodecagon_ascii.vtk", "", "Unsupported geometry (cell) type: Polygon"},
        {"uGridEx.vtk", "",
         "Cell types are not equal: 1 Vertex cell, 2 Line cells, 2 Triangle cells, 1 TriangleStrip cell, 1 Polygon cell, "
         "1 Quad cell, 2 Tetra cells, 2 Hexahedron cells"},
        {"pygmsh_ascii.vtu", "", "Cell types are not equal: 4 Vertex cells, 12 Line cells, 22 Triangle cells"},
    };
    std::string files;
    for (const auto& c : cases) files += " " + (dir / c.file).string();
    const auto peer = nlohmann::json::parse(capture(std::string(VTK_PYTHON) + " " + VTK_PEER_SCRIPT + " read" + files +
                                                    " 2>/dev/null"));
    // Counts the data files in the folder, leaving out licences and the readme, and compares with
    // the table. A file added without a row therefore fails the test. Just the numbers are
    // compared, so a renamed file shows up later, when its row cannot be read.
    std::size_t listed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("LICENSE") && name != "README.md") ++listed;
    }
    EXPECT_EQ(listed, std::size(cases)) << "a file of the folder has no case";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto& want = peer[c.file];
        // The first stage stops at the parsed data set, before a model kind is chosen. Files that
        // are refused further down must pass it too, which shows that their refusal comes from the
        // kind decision and not from a parse error.
        auto model = tev_parsers::vtk::read_vtk_file(dir, c.file);
        ASSERT_TRUE(model.has_value()) << model.error().full();
        auto piece = tev_parsers::vtk::load_piece(*model, 0);
        ASSERT_TRUE(piece.has_value()) << piece.error().full();
        // A piece may come without a point list, and the coordinate check is then skipped.
        if ((*piece)->points) {
            const auto& pts = *(*piece)->points;
            std::vector<double> got;
            // The callback is generic because the values arrive as a span of the number type they
            // are held in. Widening to double makes them comparable with the JSON numbers, and
            // appending keeps the result right however many spans are handed over.
            tev_parsers::vtk::visit_values(pts, [&](auto span) {
                for (auto v : span) got.push_back(static_cast<double>(v));
            });
            EXPECT_EQ(got, want["points"].get<std::vector<double>>());
        }
        const auto cells = want["cells"].get<std::vector<std::vector<std::uint64_t>>>();
        // Cell lists are compared at this level for unstructured grids alone; the refused poly
        // data files are covered by the polygon counts in their texts.
        if (model->data_set.kind == tev_parsers::vtk::DataSetKind::UnstructuredGrid) {
            std::vector<std::vector<std::uint64_t>> got;
            for (std::size_t k = 0; k < (*piece)->cells.size(); ++k) {
                const auto cell = (*piece)->cells.cell(k);
                // Copies the cell's node numbers into a vector of their own, so the nested lists
                // have the type the peer's lists are parsed into.
                got.emplace_back(cell.begin(), cell.end());
            }
            EXPECT_EQ(got, cells);
        }
        // The second stage reads the same file all the way into the model, where the kind decision
        // accepts or refuses it.
        auto read = vtk_test::read_vtk(dir, c.file);
        // Tests the first character, so a row with an empty text is one that must be read. After a
        // refusal has matched there are no parts to compare, hence the continue.
        if (*c.refusal != 0) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().full(), c.refusal);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().full();
        // A grid with point and cell arrays is one part per alignment over
        // the same nodes; every array of the file is in one of them.
        ASSERT_EQ(read->parts.size(), c.parts);
        // Collects array names over all parts of the file, to show that none appears twice and,
        // for files of several parts, that none is lost.
        std::set<std::string> arrays;
        for (std::size_t k = 0; k < read->parts.size(); ++k) {
            const auto flat = vtk_test::flatten_part(*read, k);
            EXPECT_FALSE(flat.columns.empty());
            expect_like_peer(flat, want, c.kind, c.file);
            // insert reports false when the name is already in the set, so an array placed in two
            // parts fails here.
            for (const auto& [name, values] : flat.columns) EXPECT_TRUE(arrays.insert(name).second) << name;
            if (c.parts > 1) {
                // Fixes the order of the parts: the cell arrays come in part 0 and the point
                // arrays in part 1.
                const auto side = tev_geometry::GridPropertyAlignment{
                    k == 0 ? tev_geometry::GridPropertyAlignment::Cell : tev_geometry::GridPropertyAlignment::Point};
                const auto* grid = read->parts[k].get_if<tev_geometry::GeometryKind::SGrid>();
                // Ends the test if the part is of another kind, as the pointer is null then and
                // the next line reads through it.
                ASSERT_NE(grid, nullptr);
                EXPECT_EQ(grid->prop_alignment, side);
            }
        }
        // expect_like_peer does not notice arrays that were left out, so the collected names are
        // held against all names the peer lists. A name used for both point and cell data would
        // count once in this set.
        if (c.parts > 1) {
            std::set<std::string> in_file;
            for (const auto& [name, v] : want["point_data"].items()) in_file.insert(name);
            for (const auto& [name, v] : want["cell_data"].items()) in_file.insert(name);
            EXPECT_EQ(arrays, in_file);
        }
    }
}

} // namespace

namespace vtk_kinds_table {

// The kinds of the VTK README, each written by VTK itself (python3-vtk9,
// legacy and XML): what the README lists as read reads (a point cloud of
// one vertex cell per point as its point set, a one-layer structured grid
// of point arrays), what it lists as refused is refused with the text
// that names the kind.
TEST(VtkKinds, EveryKindTheReadmeNamesIsReadOrRefusedByName) {
    if (!peer_available()) GTEST_SKIP() << "python3-vtk9 is not installed";
    tev_testing::TempDir dir("vtk-kinds");
    // The script's write function stores each data set twice, as name.vtk and under the XML
    // extension, and one row of the table below stands for both. The data set names and extensions
    // in the script must therefore match the table.
    const char* script = R"(
import sys, os
import vtk
from vtk.util import numpy_support
import numpy as np
out = sys.argv[1]

def points(n):
    p = vtk.vtkPoints()
    for i in range(n):
        p.InsertNextPoint(i, 2 * i, 0.5 * i)
    return p

def write(data, name, ext):
    legacy = vtk.vtkDataSetWriter()
    legacy.SetInputData(data)
    legacy.SetFileName(os.path.join(out, name + ".vtk"))
    legacy.Write()
    xml = vtk.vtkXMLDataSetWriter()
    xml.SetInputData(data)
    xml.SetFileName(os.path.join(out, name + "." + ext))
    xml.Write()

def array(name, values):
    a = numpy_support.numpy_to_vtk(np.asarray(values, dtype=np.float32), deep=1)
    a.SetName(name)
    return a

# A point cloud: every point a vertex cell of its own, a point array and
# an array of the vertex cells.
cloud = vtk.vtkPolyData()
cloud.SetPoints(points(5))
verts = vtk.vtkCellArray()
for i in range(5):
    verts.InsertNextCell(1)
    verts.InsertCellPoint(i)
cloud.SetVerts(verts)
cloud.GetPointData().AddArray(array("h", [1, 2, 3, 4, 5]))
cloud.GetCellData().AddArray(array("c", [6, 7, 8, 9, 10]))
write(cloud, "cloud", "vtp")

# One poly-vertex cell of three points.
poly_vertex = vtk.vtkPolyData()
poly_vertex.SetPoints(points(3))
pv = vtk.vtkCellArray()
pv.InsertNextCell(3)
for i in range(3):
    pv.InsertCellPoint(i)
poly_vertex.SetVerts(pv)
write(poly_vertex, "poly_vertex", "vtp")

# A square as a polygon.
square = vtk.vtkPolyData()
square.SetPoints(points(4))
polys = vtk.vtkCellArray()
polys.InsertNextCell(4)
for i in range(4):
    polys.InsertCellPoint(i)
square.SetPolys(polys)
write(square, "polygons", "vtp")

# Triangles as polygons, as the Delaunay filter makes them of a square's
# corners and the poly data writers write them.
delaunay = vtk.vtkDelaunay2D()
delaunay.SetInputData(square)
delaunay.Update()
write(delaunay.GetOutput(), "delaunay", "vtp")

# A rectilinear grid of 3 x 2 x 2 nodes.
rect = vtk.vtkRectilinearGrid()
rect.SetDimensions(3, 2, 2)
rect.SetXCoordinates(numpy_support.numpy_to_vtk(np.array([0.0, 1.0, 3.0]), deep=1))
rect.SetYCoordinates(numpy_support.numpy_to_vtk(np.array([0.0, 2.0]), deep=1))
rect.SetZCoordinates(numpy_support.numpy_to_vtk(np.array([0.0, 5.0]), deep=1))
write(rect, "rectilinear", "vtr")

# Structured grids of one layer: 5 x 4 x 1 nodes, with a cell array and
# with a point array only.
for name, cells in (("layer_cells", True), ("layer_points", False)):
    grid = vtk.vtkStructuredGrid()
    grid.SetDimensions(5, 4, 1)
    p = vtk.vtkPoints()
    for j in range(4):
        for i in range(5):
            p.InsertNextPoint(10 * i, 20 * j, 0)
    grid.SetPoints(p)
    if cells:
        grid.GetCellData().AddArray(array("cv", range(12)))
    else:
        grid.GetPointData().AddArray(array("pv", range(20)))
    write(grid, name, "vts")

# An unstructured grid of one hexahedron.
hexa = vtk.vtkUnstructuredGrid()
hp = vtk.vtkPoints()
for z in (0, 1):
    for y, x in ((0, 0), (0, 1), (1, 1), (1, 0)):
        hp.InsertNextPoint(x, y, z)
hexa.SetPoints(hp)
cell = vtk.vtkHexahedron()
for i in range(8):
    cell.GetPointIds().SetId(i, i)
hexa.InsertNextCell(cell.GetCellType(), cell.GetPointIds())
write(hexa, "hexahedron", "vtu")
)";
    const auto script_path = dir.path() / "kinds.py";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before Python is started on it.
    std::ofstream(script_path) << script;
    // The directory is passed as the script's first argument, so the files land beside the script
    // and go away with the temporary directory.
    const auto made = tev_testing::run(VTK_PYTHON, {script_path.string(), dir.path().string()});
    // On failure the message carries the script's error output, so a Python traceback can be read
    // from the test log.
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    using tev_geometry::GeometryKind;
    // One data set of the script with the outcome expected for both of its files. Without a kind,
    // the refusal text is checked and the point count is unused.
    struct Case {
        const char* name;  // both the legacy ".vtk" and the XML file
        const char* xml;   // the XML file's extension
        std::optional<GeometryKind> kind;  // read as; none: refused
        std::string refusal;
        std::size_t points = 0;
    };
    // The numbers follow from the script: the cloud has 5 points, the layer 5 x 4 x 1 = 20 nodes,
    // and the Delaunay filter cuts the square's four corners into 2 triangles, which are refused
    // as polygons of 3 corners.
    const Case cases[] = {
        {"cloud", "vtp", GeometryKind::PointSet, "", 5},
        {"layer_points", "vts", GeometryKind::SGrid, "", 20},
        {"poly_vertex", "vtp", std::nullopt, "VTK poly data of poly-vertex cells is not read: vertex cell 0 holds 3 points"},
        {"polygons", "vtp", std::nullopt, "The file holds 1 polygon of 4 corners: VTK poly data of polygons is not read"},
        {"delaunay", "vtp", std::nullopt,
         "The file holds 2 polygons of 3 corners: VTK poly data of polygons is not read"},
        {"rectilinear", "vtr", std::nullopt,
         "A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to go into"},
        {"layer_cells", "vts", std::nullopt,
         "A VTK structured grid of one layer of nodes (5 x 4 x 1) is not read with cell arrays (cv): a grid of one "
         "layer has no cells"},
        {"hexahedron", "vtu", std::nullopt, "Unsupported geometry (cell) type: Hexahedron"},
    };
    for (const auto& c : cases) {
        // The legacy and the XML form have to end alike, down to the refusal text. The list of
        // temporary strings lives until the inner loop ends, so the reference stays valid.
        for (const std::string& file : {std::string(c.name) + ".vtk", std::string(c.name) + "." + c.xml}) {
            SCOPED_TRACE(file);
            auto read = vtk_test::read_vtk(dir.path(), file);
            // Reads the same file through the listing of headers as well. It must accept and
            // refuse the same files as the full read, with the same text, so that a listed file
            // does not turn out to be unreadable later.
            auto headers = tev_parsers::vtk::read_model_headers(dir.path(), file);
            if (!c.kind) {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().full(), c.refusal);
                ASSERT_FALSE(headers);
                EXPECT_EQ(headers.error().full(), c.refusal);
                continue;
            }
            ASSERT_TRUE(read) << read.error().full();
            ASSERT_TRUE(headers) << headers.error().full();
            ASSERT_EQ(read->parts.size(), 1U);
            const auto f = vtk_test::flatten(*read);
            EXPECT_EQ(f.kind, *c.kind);
            // Coordinates lie flat, three per point: 5 points give 15 values and 20 give 60.
            EXPECT_EQ(f.points.size(), 3 * c.points);
            // The view makes this a comparison of characters; comparing the plain pointers would
            // compare addresses.
            if (std::string_view(c.name) == "cloud") {
                // The point array is read, the vertex cells' array left out.
                EXPECT_EQ(f.columns.at("h"), (std::vector<double>{1, 2, 3, 4, 5}));
                EXPECT_FALSE(f.columns.contains("c"));
                // Index 3 * 4 + 1 is the y of point 4, which the script places at 2 * 4 = 8. It
                // shows that the coordinates are in order and not just of the right number.
                EXPECT_EQ(f.points[3 * 4 + 1], 8.0);
            }
        }
    }
}

} // namespace vtk_kinds_table

namespace vtk_forms_table {

// Forms VTK itself writes that the reader once turned, dropped or refused
// by the wrong cause, each compared value by value with what VTK holds: a
// text array beside a number array (left out with one WARN naming the
// first), triangle strips (cut as VTK's triangle filter cuts them, the
// strips' cell values once per triangle), unstructured grids of vertex,
// poly-line and strip cells; legacy ASCII, legacy binary and XML.
TEST(VtkKinds, FormsVtkWritesReadValueByValue) {
    if (!peer_available()) GTEST_SKIP() << "python3-vtk9 is not installed";
    tev_testing::TempDir dir("vtk-forms");
    // The script writes each data set as legacy ASCII, legacy binary and ASCII XML, and prints one
    // JSON object that maps a file name to what the read must give. The triangles of the strips
    // are taken from VTK's own filter, so the expected cut and corner order are VTK's and not
    // typed in by hand.
    const char* script = R"(
import sys, os, json
import vtk
out = sys.argv[1]
expected = {}

def points(coords):
    p = vtk.vtkPoints()
    for c in coords:
        p.InsertNextPoint(*c)
    return p

def floats(name, values):
    a = vtk.vtkFloatArray()
    a.SetName(name)
    for v in values:
        a.InsertNextValue(v)
    return a

def write(data, name, ext):
    files = []
    for binary in (False, True):
        w = vtk.vtkDataSetWriter()
        w.SetInputData(data)
        f = name + ("_binary" if binary else "_ascii") + ".vtk"
        w.SetFileName(os.path.join(out, f))
        if binary:
            w.SetFileTypeToBinary()
        w.Write()
        files.append(f)
    x = vtk.vtkXMLDataSetWriter()
    x.SetInputData(data)
    x.SetFileName(os.path.join(out, name + "." + ext))
    x.SetDataModeToAscii()
    x.Write()
    files.append(name + "." + ext)
    return files

def triangles(data):
    # VTK's own cut of the cells into triangles.
    t = vtk.vtkTriangleFilter()
    t.SetInputData(data)
    t.PassVertsOff()
    t.PassLinesOff()
    t.Update()
    o = t.GetOutput()
    ids = vtk.vtkIdList()
    tris = []
    o.GetPolys().InitTraversal()
    while o.GetPolys().GetNextCell(ids):
        tris.append([ids.GetId(k) for k in range(ids.GetNumberOfIds())])
    w = o.GetCellData().GetArray("w")
    return tris, [w.GetValue(i) for i in range(w.GetNumberOfTuples())] if w else []

coords = [(0, 0, 0), (1, 0, 0), (0, 1, 0.5), (1, 1, 0.25), (2, 0, 1), (2, 1, 1.5), (5, 5, 0), (6, 5, 0), (5, 6, 0)]

# A TIN with a text array and a number array on its points.
tin = vtk.vtkPolyData()
tin.SetPoints(points(coords[:4]))
polys = vtk.vtkCellArray()
for t in ((0, 1, 2), (1, 3, 2)):
    polys.InsertNextCell(3)
    for i in t:
        polys.InsertCellPoint(i)
tin.SetPolys(polys)
labels = vtk.vtkStringArray()
labels.SetName("labels")
for s in ("a", "b c", "", "d%e"):
    labels.InsertNextValue(s)
tin.GetPointData().AddArray(labels)
tin.GetPointData().AddArray(floats("h", [1.5, 2.5, 3.5, 4.5]))
ug = vtk.vtkUnstructuredGrid()
ug.SetPoints(tin.GetPoints())
for t in ((0, 1, 2), (1, 3, 2)):
    ids = vtk.vtkIdList()
    for i in t:
        ids.InsertNextId(i)
    ug.InsertNextCell(vtk.VTK_TRIANGLE, ids)
ug.GetPointData().AddArray(labels)
ug.GetPointData().AddArray(floats("h", [1.5, 2.5, 3.5, 4.5]))
for f in write(ug, "texts", "vtu"):
    expected[f] = {"kind": "tin", "triangles": [[0, 1, 2], [1, 3, 2]], "h": [1.5, 2.5, 3.5, 4.5], "warn": "labels"}

# Two strips, of six and of three points, with a value per strip.
strips = vtk.vtkPolyData()
strips.SetPoints(points(coords))
cells = vtk.vtkCellArray()
for s in ((0, 1, 2, 3, 4, 5), (6, 7, 8)):
    cells.InsertNextCell(len(s))
    for i in s:
        cells.InsertCellPoint(i)
strips.SetStrips(cells)
strips.GetCellData().AddArray(floats("w", [0.5, 7.5]))
tris, w = triangles(strips)
for f in write(strips, "strips", "vtp"):
    expected[f] = {"kind": "tin", "triangles": tris, "w": w}
grid_strips = vtk.vtkUnstructuredGrid()
grid_strips.SetPoints(strips.GetPoints())
for s in ((0, 1, 2, 3, 4, 5), (6, 7, 8)):
    ids = vtk.vtkIdList()
    for i in s:
        ids.InsertNextId(i)
    grid_strips.InsertNextCell(vtk.VTK_TRIANGLE_STRIP, ids)
grid_strips.GetCellData().AddArray(floats("w", [0.5, 7.5]))
for f in write(grid_strips, "grid_strips", "vtu"):
    expected[f] = {"kind": "tin", "triangles": tris, "w": w}

# Unstructured grids of vertex cells and of poly-line cells.
verts = vtk.vtkUnstructuredGrid()
verts.SetPoints(points(coords[:5]))
for i in range(5):
    ids = vtk.vtkIdList()
    ids.InsertNextId(i)
    verts.InsertNextCell(vtk.VTK_VERTEX, ids)
verts.GetPointData().AddArray(floats("h", [1, 2, 3, 4, 5]))
for f in write(verts, "grid_vertices", "vtu"):
    expected[f] = {"kind": "points", "points": [list(map(float, c)) for c in coords[:5]], "h": [1, 2, 3, 4, 5]}
lines = vtk.vtkUnstructuredGrid()
lines.SetPoints(points(coords[:5]))
for s in ((0, 1, 2), (3, 4)):
    ids = vtk.vtkIdList()
    for i in s:
        ids.InsertNextId(i)
    lines.InsertNextCell(vtk.VTK_POLY_LINE, ids)
lines.GetCellData().AddArray(floats("w", [0.25, 9.75]))
for f in write(lines, "grid_lines", "vtu"):
    expected[f] = {"kind": "lines", "segments": [[0, 1], [1, 2], [3, 4]], "w": [0.25, 0.25, 9.75]}
print(json.dumps(expected))
)";
    const auto script_path = dir.path() / "forms.py";
    std::ofstream(script_path) << script;
    const auto made = tev_testing::run(VTK_PYTHON, {script_path.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    // The expected values come through standard output, so the script may print nothing there but
    // its JSON.
    const auto expected = nlohmann::json::parse(made.stdout_text);
    // Five data sets in three forms each make 15 files; a different count means that a form was
    // not written or that a name was used twice.
    ASSERT_EQ(expected.size(), 15U);
    for (const auto& [file, want] : expected.items()) {
        SCOPED_TRACE(file);
        // The sink collects warnings while the file is read. In this scope the variable hides the
        // function of the same name at the top.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto read = vtk_test::read_vtk(dir.path(), file);
        // The old sink goes back before any assertion, because a failed one returns from the test
        // at once and would leave the capturing sink in place for the tests after it.
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(read) << read.error().full();
        const auto f = vtk_test::flatten(*read);
        const std::string kind = want["kind"];
        using tev_geometry::GeometryKind;
        // A kind other than "tin" and "lines" is taken as a point set, so a new kind in the script
        // needs a case of its own here.
        EXPECT_EQ(f.kind, kind == "tin" ? GeometryKind::Tin : kind == "lines" ? GeometryKind::MultiLine : GeometryKind::PointSet);
        // A strip of n points gives n - 2 triangles: the strips of six and three points give 4 + 1
        // = 5. The column "w" then holds 0.5 four times and 7.5 once.
        if (want.contains("triangles")) {
            EXPECT_EQ(f.elements, want["triangles"].get<std::vector<std::vector<std::uint64_t>>>());
        }
        // The poly-lines (0, 1, 2) and (3, 4) give three segments, and the first line's value 0.25
        // is expected twice.
        if (want.contains("segments")) {
            EXPECT_EQ(f.elements, want["segments"].get<std::vector<std::vector<std::uint64_t>>>());
        }
        // The script lists points as triples, while the model's coordinates are flat, so the
        // triples are unrolled before the comparison.
        if (want.contains("points")) {
            std::vector<double> flat;
            for (const auto& p : want["points"]) {
                for (const auto& v : p) flat.push_back(v.get<double>());
            }
            EXPECT_EQ(f.points, flat);
        }
        // The script names its number arrays "h" and "w". If an expected column was not read, `at`
        // throws and the test fails.
        for (const char* column : {"h", "w"}) {
            if (want.contains(column)) {
                EXPECT_EQ(f.columns.at(column), want[column].get<std::vector<double>>());
            }
        }
        std::set<std::string> names;
        for (const auto& [name, values] : f.columns) names.insert(name);
        // contains yields 0 or 1, so the sum is the number of columns expected. This catches a
        // column too many, such as the text array "labels" turned into one.
        EXPECT_EQ(names.size(), want.contains("h") + want.contains("w"));
        const auto warns = capture->lines(tev_helper::log::Level::Warn);
        if (want.contains("warn")) {
            // A file with a text array must give exactly one warning, so a repeated message fails
            // as well; the assertion also protects the access to warns[0].
            ASSERT_EQ(warns.size(), 1U);
            EXPECT_NE(warns[0].find("1 arrays of a type no column takes are left out, the first \"labels\""),
                      std::string::npos)
                << warns[0];
        } else {
            // The streamed part is evaluated only when the expectation fails, and the list then
            // has an entry, so front is not called on an empty list.
            EXPECT_TRUE(warns.empty()) << warns.front();
        }
    }
}

} // namespace vtk_forms_table

// Arrays of several components (vectors, normals, texture coordinates,
// tensors, a field array of two components; meshio's point array of three)
// become no column: every road of the format counts them in the read's one
// WARN, legacy ASCII and binary, 4.2 and 5.1, and XML alike, and the
// one-component arrays beside them read as the producer reads them.
TEST(VtkKinds, ArraysOfSeveralComponentsAreCountedOnEveryRoad) {
    if (!peer_available()) GTEST_SKIP() << "python3-vtk9 is not installed";
    tev_testing::TempDir dir("vtk-components");
    // The script reads each file back with the library that wrote it and takes the expected values
    // and the count of arrays with several components from that. meshio's own prints are
    // redirected to standard error, as they would otherwise mix with the JSON on standard output.
    const char* script = R"(
import sys, os, json
import numpy as np
import vtk
from vtk.util import numpy_support as ns
out = sys.argv[1]
expected = {}

def array(name, values, comps=1):
    a = ns.numpy_to_vtk(np.asarray(values, dtype=float).reshape(-1, comps), deep=1)
    a.SetName(name)
    return a

g = vtk.vtkUnstructuredGrid()
p = vtk.vtkPoints()
for c in ((0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0.5)):
    p.InsertNextPoint(*c)
g.SetPoints(p)
for t in ((0, 1, 2), (1, 3, 2)):
    ids = vtk.vtkIdList()
    for i in t:
        ids.InsertNextId(i)
    g.InsertNextCell(vtk.VTK_TRIANGLE, ids)
pd = g.GetPointData()
pd.SetScalars(array("temp", [1.5, 2.5, 3.5, 4.5]))
pd.SetVectors(array("velocity", np.arange(12), 3))
pd.SetNormals(array("normals", [0, 0, 1] * 4, 3))
pd.SetTCoords(array("uv", np.arange(8) / 8.0, 2))
pd.AddArray(array("pair", np.arange(8), 2))
g.GetCellData().SetTensors(array("stress", np.arange(18), 9))
files = []
for version in (42, 51):
    for binary in (False, True):
        w = vtk.vtkUnstructuredGridWriter()
        w.SetInputData(g)
        w.SetFileVersion(version)
        if binary:
            w.SetFileTypeToBinary()
        f = "vtk9_%s%d.vtk" % ("binary" if binary else "ascii", version)
        w.SetFileName(os.path.join(out, f))
        w.Write()
        files.append(f)
x = vtk.vtkXMLUnstructuredGridWriter()
x.SetInputData(g)
x.SetFileName(os.path.join(out, "vtk9.vtu"))
x.Write()
files.append("vtk9.vtu")
for f in files:
    r = vtk.vtkUnstructuredGridReader() if f.endswith(".vtk") else vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(os.path.join(out, f))
    if f.endswith(".vtk"):
        r.ReadAllScalarsOn()
        r.ReadAllVectorsOn()
        r.ReadAllNormalsOn()
        r.ReadAllTCoordsOn()
        r.ReadAllTensorsOn()
        r.ReadAllFieldsOn()
    r.Update()
    d = r.GetOutput()
    several = [d.GetPointData().GetArray(i).GetName() for i in range(d.GetPointData().GetNumberOfArrays())
               if d.GetPointData().GetArray(i).GetNumberOfComponents() > 1]
    several += [d.GetCellData().GetArray(i).GetName() for i in range(d.GetCellData().GetNumberOfArrays())
                if d.GetCellData().GetArray(i).GetNumberOfComponents() > 1]
    expected[f] = {"temp": ns.vtk_to_numpy(d.GetPointData().GetArray("temp")).astype(float).tolist(),
                   "left_out": len(several)}
import contextlib
import meshio
from meshio.vtk import _vtk_42, _vtk_51
m = meshio.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0.5]], [("triangle", [[0, 1, 2], [1, 3, 2]])],
                point_data={"temp": np.array([1.5, 2.5, 3.5, 4.5]), "velocity": np.arange(12.0).reshape(4, 3)})
for name, module in (("42", _vtk_42), ("51", _vtk_51)):
    for binary in (False, True):
        f = "meshio_%s%s.vtk" % ("binary" if binary else "ascii", name)
        with contextlib.redirect_stdout(sys.stderr):
            module.write(os.path.join(out, f), m, binary=binary)
            back = meshio.read(os.path.join(out, f))
        expected[f] = {"temp": np.asarray(back.point_data["temp"], dtype=float).ravel().tolist(),
                       "left_out": sum(1 for v in back.point_data.values() if np.asarray(v).ndim == 2)}
print(json.dumps(expected))
)";
    const auto script_path = dir.path() / "components.py";
    std::ofstream(script_path) << script;
    const auto made = tev_testing::run(VTK_PYTHON, {script_path.string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto expected = nlohmann::json::parse(made.stdout_text);
    // VTK writes two versions in ASCII and binary plus one XML file, which makes 5; meshio writes
    // two versions in both forms, which makes 4 more.
    ASSERT_EQ(expected.size(), 9U);
    for (const auto& [file, want] : expected.items()) {
        SCOPED_TRACE(file);
        // With a count of zero there would be nothing to warn about and the checks below would
        // lose their meaning. The VTK data set is built with five such arrays: velocity, normals,
        // uv, pair and stress.
        ASSERT_GT(want["left_out"].get<int>(), 0);
        // Both calls below run under the same capturing sink, and the old one is restored before
        // the first assertion so that an early return does not leave it replaced.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto read = vtk_test::read_vtk(dir.path(), file);
        auto listed = tev_parsers::vtk::read_model_headers(dir.path(), file);
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_TRUE(listed) << listed.error().full();
        const auto f = vtk_test::flatten(*read);
        // The whole map is compared, so a component of a vector or tensor that slipped in as a
        // column fails the test just as a wrong "temp" does.
        EXPECT_EQ(f.columns, (std::map<std::string, std::vector<double>>{{"temp", want["temp"].get<std::vector<double>>()}}));
        // One WARN for the read and one for the listing, each counting
        // every array the producer holds with several components.
        const auto warns = capture->lines(tev_helper::log::Level::Warn);
        // The message joins all captured warnings, so a wrong count shows which ones were given.
        ASSERT_EQ(warns.size(), 2U) << fmt::format("{}", fmt::join(warns, "\n"));
        for (const auto& w : warns) {
            // The number in the text must equal the producer's own count, which would reveal an
            // array that was dropped without being counted.
            EXPECT_NE(w.find(fmt::format("{} arrays of a type no column takes are left out, the first ",
                                         want["left_out"].get<int>())),
                      std::string::npos)
                << w;
            // The warning for text arrays begins with the same sentence, so this piece of the text
            // shows that the first array was left out for its components.
            EXPECT_NE(w.find("components)"), std::string::npos) << w;
        }
    }
}
