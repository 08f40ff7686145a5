// The legacy VTK writers: exact lines, every kind in both encodings read
// back by VTK's own reader (python3-vtk9) with its points, cells and
// values, and refusals that leave no file.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_geometry/column_ledger.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/paraview.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::paraview {
namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using nlohmann::json;

// A directory iterator gives entries in no set order, so the names are sorted to make the list
// comparable. The refusal tests use it to show an empty directory, which catches a partly written
// file as well as a finished one.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The peer's reading of each file, in order; skips the test without VTK.
std::vector<json> read_back(const std::vector<fs::path>& files) {
    // All files go to the peer script in one run, which prints one JSON document per line. The
    // callers index the result by position, so entry i must describe files[i].
    std::vector<std::string> args{VTK_PEER};
    for (const auto& f : files) args.push_back(f.string());
    const auto peer = tev_testing::run("/usr/bin/python3", args);
    // Exit code 3 is the script's way to say that VTK is not there. The empty vector passes that
    // on, and the callers either skip or go on without the peer. A different failure is recorded
    // as a test failure together with the script's error text.
    if (peer.status.exited && peer.status.code == 3) return {};
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    std::vector<json> out;
    std::istringstream lines(peer.stdout_text);
    // A line that is not JSON makes json::parse throw, which fails the calling test instead of
    // yielding a shorter list.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
}

// Takes the property by value and hands it back, so that a freshly made column can be wrapped in
// place. Primitive alignment means one value per cell or triangle, so the values come back under
// CELL_DATA and not POINT_DATA.
tev_geometry::Property primitive(tev_geometry::Property p) {
    p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    return p;
}

BufferedGeometry voxet(std::string name, tev_geometry::GridBound bounds, tev_geometry::GridOrientation o,
                       tev_geometry::PropertyList props) {
    // The origin is fixed at (1, 2, 3), and expected values further down build on it, such as
    // ORIGIN 1 2 3 and the node positions of the rotated voxets. Changing it here means changing
    // those numbers too.
    return BufferedGeometry::make<GeometryKind::Voxet>(
        tev_geometry::BufferedVoxet::create(name, {1, 2, 3}, bounds, o, std::move(props), {}, false, std::nullopt, std::nullopt));
}

// Builds the smallest structured grid: one cell with eight corner nodes. The alignment argument
// decides whether a column must hold one value for the cell or eight for the nodes.
BufferedGeometry cube_grid(std::string name, tev_geometry::PropertyList props = {},
                           tev_geometry::GridPropertyAlignment a = tev_geometry::GridPropertyAlignment::Cell) {
    std::vector<Point> nodes;
    // u runs fastest, then v, then w, so node (u, v, w) has index u + 2v + 4w; corner (1, 1, 0) is
    // node 3. The cell lists expected from this grid depend on that order.
    for (int w = 0; w < 2; ++w) {
        for (int v = 0; v < 2; ++v) {
            for (int u = 0; u < 2; ++u) nodes.push_back({double(u), double(v), double(w)});
        }
    }
    // The alignment kept in each property must agree with the one given to the grid, so it is
    // overwritten here whatever the caller had set.
    for (auto& p : props) {
        p.alignment = a == tev_geometry::GridPropertyAlignment::Cell ? tev_geometry::MeshPropertyAlignment::Primitive
                                                                     : tev_geometry::MeshPropertyAlignment::Vertex;
    }
    auto m = tg::meta(std::move(name), std::move(props));
    // The upper bound counts nodes here, two per axis for one cell. The voxet bounds in these
    // tests count cells instead, so {2, 1, 1} there means two cells and 3 x 2 x 2 nodes.
    auto g = tev_geometry::BufferedSGrid::create(std::move(m), {{0, 0, 0}, {2, 2, 2}}, std::move(nodes), std::nullopt, false,
                                                 {}, {}, a);
    EXPECT_TRUE(g.has_value()) << g.error().full();
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
}

TEST(VtkWriter, AsciiTriangleIsExact) {
    tev_testing::TempDir dir;
    // The inputs each probe one formatting rule: a negative zero keeps its sign, 1e21 is written
    // out in digits without an exponent, 0.8F appears as 0.8 and not as its longer double value,
    // and the blank in the column name becomes an underscore.
    auto g = tg::tin("t", {{0, 0, 0}, {1, 0.5, -0.0}, {500000.25, 6000000.1, 1e21}}, {{{0, 1, 2}}},
                     {primitive(tg::column<PropertyType::Float32>("rock type", {0.8F}))});
    // write_vtk takes the FileWriter by value and gives it back inside the result. The message
    // after an assertion is only evaluated when the assertion fails, so error() is not asked for
    // on success.
    auto got = write_vtk(FileWriter(dir.path()), std::move(g), VtkEncoding::Ascii, {});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    // The whole file is compared, so blank lines and the trailing blank in the cell row count. In
    // CELLS 1 4 the 4 is the number of integers that follow: the corner count 3 and three indices.
    // Type 5 is VTK's triangle. The colour index 0 picks the first table row, the grey 0.8 0.8 0.8
    // 1.
    EXPECT_EQ(tev_testing::read_file(dir.path() / "t.vtk"),
              "# vtk DataFile Version 3.0\nvtk output\nASCII\nDATASET UNSTRUCTURED_GRID\n"
              "POINTS 3 double\n0 0 0\n1 0.5 -0\n500000.25 6000000.1 1000000000000000000000\n"
              "\nCELLS 1 4\n3 0 1 2 \nCELL_TYPES 1\n5\n"
              "\nCELL_DATA 1\nSCALARS rock_type float\nLOOKUP_TABLE default\n0.8\n"
              "\nSCALARS colors float 1\nLOOKUP_TABLE color_table\n0\nLOOKUP_TABLE color_table 2\n0.8 0.8 0.8 1\n1 1 1 1\n");
}

TEST(VtkWriter, BinaryColourRow) {
    tev_testing::TempDir dir;
    auto got = write_vtk(FileWriter(dir.path()), tg::point_set("p", {{1, 2, 3}}), VtkEncoding::Binary, {});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto text = tev_testing::read_file(dir.path() / "p.vtk");
    // In a binary file the colour table is stored as unsigned bytes, four per row, not as floats.
    // 0.8 becomes 0.8 * 255 = 204, which is 0xcc, and 1 becomes 0xff, so the two rows take eight
    // bytes before the line break.
    EXPECT_TRUE(text.ends_with(std::string("LOOKUP_TABLE color_table 2\n\xcc\xcc\xcc\xff\xff\xff\xff\xff\n")));
    EXPECT_TRUE(text.starts_with("# vtk DataFile Version 3.0\nvtk output\nBINARY\nDATASET POLYDATA\nPOINTS 1 double\n"));
}

TEST(VtkWriter, GridLines) {
    tev_testing::TempDir dir;
    // One sample per cell: 10 * 20 * 5 = 1000. The header counts nodes in DIMENSIONS, one more per
    // axis, hence 11 21 6, while CELL_DATA keeps the 1000. SPACING takes the lengths of the three
    // orientation vectors.
    std::vector<std::optional<double>> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = double(i);
    auto v = voxet("v", {{0, 0, 0}, {10, 20, 5}}, {{2, 0, 0}, {0, 3, 0}, {0, 0, 0.5}},
                   {tg::column<PropertyType::Float64>("amp", samples)});
    FileWriter files(dir.path());
    auto got = write_vtk(std::move(files), std::move(v), VtkEncoding::Ascii, {});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto text = tev_testing::read_file(dir.path() / "v.vtk");
    EXPECT_NE(text.find("DATASET STRUCTURED_POINTS\nDIMENSIONS 11 21 6\nORIGIN 1 2 3\nSPACING 2 3 0.5\nCELL_DATA 1000\n"),
              std::string::npos);
    // The writer from the first call is moved into the second, so both files belong to one
    // FileWriter. With the first setting true the grid's cell is written as one hexahedron; with
    // default settings the same grid becomes tetrahedra.
    got = write_vtk(std::move(*got), cube_grid("g"), VtkEncoding::Ascii, {true});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto hex = tev_testing::read_file(dir.path() / "g.vtk");
    // 9 integers follow: the count 8 and eight node indices. VTK walks round each face of a
    // hexahedron, so the u-fastest nodes 0 1 2 3 appear as 0 1 3 2 and the upper ones as 4 5 7 6.
    // Type 12 is the hexahedron.
    EXPECT_NE(hex.find("\nCELLS 1 9\n8 0 1 3 2 4 5 7 6 \nCELL_TYPES 1\n12\n"), std::string::npos) << hex;
    EXPECT_NE(hex.find("POINTS 8 double\n"), std::string::npos);
}

// Every kind through both encodings: VTK reads the type, points, cells and
// arrays back; refusals leave nothing.
TEST(VtkWriter, EveryKindReadsBack) {
    // A case either names an error or describes what VTK should read. Each row of cells begins
    // with the VTK cell type, followed by the point indices. An empty cells list means the cells
    // are not compared, as for the grids that have no explicit cell list.
    struct Case {
        const char* what;
        std::function<BufferedGeometry()> make;
        VtkWriterSettings settings{};
        std::string error;  // empty: written
        std::string cls{};
        std::size_t points = 0;
        std::vector<std::vector<int>> cells{};
        std::string ascii_error{};  // refused in text only
    };
    const double nan = std::nan("");
    // The extreme 64-bit integers show that no value passes through a double on its way to the
    // file, as that would round the largest one. The empty name checks the replacement by
    // position, column_1.
    auto values = [] {
        return tg::column<PropertyType::Integer>(
            "", {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), std::nullopt});
    };
    std::vector<Case> cases{
        {"point set", [&] {
             // The name mixes a quote, a backslash, angle brackets and a blank, characters that
             // are awkward in a file name. The test therefore takes the name from written_files()
             // and does not spell it out. The NaN in the second column is what makes the text
             // encoding refuse this case while the binary one writes it.
             return tg::point_set("ps q\"uo\\te <&> @", {{1, 2, 3}, {-1e308, 0, 1e308}, {0.1, 0.2, 0.3}},
                                  {values(), tg::column<PropertyType::Float64>("Ærø", {-1e308, nan, std::nullopt}),
                                   tg::column<PropertyType::Bool>("flag", {true, false, std::nullopt})});
         },
         {}, "", "vtkPolyData", 3, {{1, 0}, {1, 1}, {1, 2}},
         "Value 1 of Ærø is not a finite number, which an ASCII VTK file cannot hold"},
        {"infinite point", [] { return tg::point_set("ip", {{0, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}}); },
         {}, "", "vtkPolyData", 2, {{1, 0}, {1, 1}},
         "Point 1 of ip has a coordinate that is not a finite number, which an ASCII VTK file cannot hold"},
        {"tin", [] { return tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}); }, {}, "", "vtkUnstructuredGrid", 3,
         {{5, 0, 1, 2}}},
        {"lines", [] { return tg::lines("l", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{{0, 1}}, {{1, 2}}}); }, {}, "",
         "vtkUnstructuredGrid", 3, {{3, 0, 1}, {3, 1, 2}}},
        {"solid", [] { return tg::tetra("s", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}); }, {}, "",
         "vtkUnstructuredGrid", 4, {{10, 0, 1, 2, 3}}},
        {"collection", [] {
             // Both parts number their points from 0. In the merged file the second part's indices
             // are shifted by the three points of the first, so its triangle 0 1 2 is expected as
             // 3 4 5.
             return tg::collection("c", {tg::tin("a", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}),
                                         tg::tin("b", {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{{0, 1, 2}}})});
         },
         {}, "", "vtkUnstructuredGrid", 6, {{5, 0, 1, 2}, {5, 3, 4, 5}}},
        {"hexahedron grid", [] { return cube_grid("h", {tg::column<PropertyType::Float32>("c", {1.5F})}); }, {true}, "",
         "vtkUnstructuredGrid", 8, {{12, 0, 1, 3, 2, 4, 5, 7, 6}}},
        {"point-aligned hexahedron grid", [] {
             // Eight values, one per node, with the last one missing. They must come back as point
             // data in node order, even though the cell lists its corners in a different order.
             return cube_grid("hp", {tg::column<PropertyType::Integer>("n", {0, 1, 2, 3, 4, 5, 6, std::nullopt})},
                              tev_geometry::GridPropertyAlignment::Point);
         },
         {true}, "", "vtkUnstructuredGrid", 8, {{12, 0, 1, 3, 2, 4, 5, 7, 6}}},
        {"grid as solid", [] { return cube_grid("gs", {tg::column<PropertyType::Float32>("c", {1.5F})}); }, {}, "",
         "vtkUnstructuredGrid", 8, {}},
        {"axis-aligned voxet", [] {
             // Two cells along u and one along v and w give 3 * 2 * 2 = 12 nodes. The axes are
             // parallel to x, y and z in that order, so an origin and a spacing describe the grid
             // and no points need to be listed.
             return voxet("va", {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                          {tg::column<PropertyType::Float64>("x", {1.0, -2.0})});
         },
         {}, "", "vtkStructuredPoints", 12, {}},
        {"rotated voxet", [] {
             // The u axis points along y, the v axis along -x and the w axis along -z. Structured
             // points hold only an origin and a spacing, which cannot express this, so a
             // structured grid with all 12 nodes listed is expected.
             return voxet("vr", {{0, 0, 0}, {2, 1, 1}}, {{0, 1, 0}, {-1, 0, 0}, {0, 0, -1}},
                          {tg::column<PropertyType::Float64>("x", {1.0, -2.0})});
         },
         {}, "", "vtkStructuredGrid", 12, {}},
        {"text property", [] {
             return tg::tin("ts", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}},
                            {tg::column<PropertyType::String>("s", {"a", "b", "c"})});
         },
         {}, "Legacy VTK writer: column s holds String values, which it cannot write"},
        {"short property", [] {
             // The voxet has two cells and the column one value. The count has to be checked
             // before the file is opened, or the directory would not be empty after the refusal.
             return voxet("vs", {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                          {tg::column<PropertyType::Float64>("x", {1.0})});
         },
         {}, "Property x holds 1 values, the geometry needs 2"},
        {"index over 2^31 - 1", [] { return tg::tin("x", {{0, 0, 0}}, {{{0, 0, 2147483648ULL}}}); }, {},
         "Point index 2147483648 is beyond 2147483647, the most a cell list holds"},
    };
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (encoding == VtkEncoding::Ascii ? " ascii" : " binary"));
            tev_testing::TempDir dir;
            auto got = write_vtk(FileWriter(dir.path()), c.make(), encoding, c.settings);
            // The text-only error wins in the ASCII round; otherwise the common error applies, and
            // an empty string means that the case must be written. The point set with a NaN thus
            // expects a refusal in the first round and a file in the second.
            const std::string error = encoding == VtkEncoding::Ascii && !c.ascii_error.empty() ? c.ascii_error : c.error;
            if (!error.empty()) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().root(), error);
                // The loop goes on with the next case after a refusal, since there is nothing to
                // read back. The new temporary directory per case keeps files of earlier cases
                // from hiding a leftover.
                EXPECT_TRUE(files_in(dir.path()).empty());
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().full();
            ASSERT_EQ(got->written_files().size(), 1U);
            const auto read = read_back({dir.path() / got->written_files()[0]});
            // GTEST_SKIP returns from the whole test body, so without VTK the test ends at the
            // first case that is written. Refusals listed before that case have been checked by
            // then.
            if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
            const auto& r = read[0];
            EXPECT_EQ(r["class"], c.cls);
            // The peer gives the coordinates as one flat list, three numbers per point, so index 3
            // is the x of point 1 and index 5 its z.
            EXPECT_EQ(r["points"].size(), 3 * c.points);
            if (!c.cells.empty()) {
                EXPECT_EQ(r["cells"], json(c.cells));
            }
            const std::string what = c.what;
            if (what == "point set") {
                EXPECT_EQ(r["points"][3], -1e308);
                EXPECT_EQ(r["points"][5], 1e308);
                // Three columns of the geometry plus the writer's own array colors, which comes
                // last.
                ASSERT_EQ(r["point_data"].size(), 4U);
                EXPECT_EQ(r["point_data"][0]["name"], "column_1");
                // The missing integer is written as -99999. Comparing as 64-bit integers catches a
                // loss in the last digit of the two extremes.
                EXPECT_EQ(r["point_data"][0]["values"],
                          json({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -99999}));
                EXPECT_EQ(r["point_data"][1]["name"], "Ærø");
                EXPECT_EQ(r["point_data"][1]["values"][0], -1e308);
                // JSON has no number for NaN, so the peer reports it as a string. A NaN that was
                // given stays a NaN, in contrast to the missing value after it, which becomes the
                // marker -99999.99.
                EXPECT_EQ(r["point_data"][1]["values"][1], "nan");
                EXPECT_EQ(r["point_data"][1]["values"][2], -99999.99);
                // Flags are written as 1 and 0, and a missing flag gets the integer marker -99999,
                // not the one for floating point columns.
                EXPECT_EQ(r["point_data"][2]["values"], json({1, 0, -99999}));
                EXPECT_EQ(r["point_data"][3]["name"], "colors");
            }
            if (what == "hexahedron grid") {
                EXPECT_EQ(r["cell_data"][0]["values"], json({1.5}));
            }
            if (what == "point-aligned hexahedron grid") {
                EXPECT_EQ(r["point_data"][0]["values"], json({0, 1, 2, 3, 4, 5, 6, -99999}));
            }
            if (what == "grid as solid") {
                // Without the hexahedron setting a grid cell is split into five tetrahedra, and
                // each of them repeats the value of the cell it came from, hence 1.5 five times.
                EXPECT_EQ(r["cells"].size(), 5U);
                EXPECT_EQ(r["cell_data"][0]["values"], json({1.5, 1.5, 1.5, 1.5, 1.5}));
            }
            if (what == "axis-aligned voxet") {
                EXPECT_EQ(r["dimensions"], json({3, 2, 2}));
                EXPECT_EQ(r["origin"], json({1, 2, 3}));
                EXPECT_EQ(r["cell_data"][0]["values"], json({1.0, -2.0}));
            }
            if (what == "rotated voxet") {
                // Node (i, j, k) at origin + i·(0, 1, 0) + j·(−1, 0, 0) + k·(0, 0, −1).
                EXPECT_EQ(r["dimensions"], json({3, 2, 2}));
                // Numbers 33 to 35 are the twelfth and last node, (i, j, k) = (2, 1, 1). From the
                // origin (1, 2, 3) that is 2 steps of +y, one of -x and one of -z: (1 - 1, 2 + 2,
                // 3 - 1) = (0, 4, 2).
                const std::vector<double> last{r["points"][33], r["points"][34], r["points"][35]};
                EXPECT_EQ(last, (std::vector<double>{0, 4, 2}));
                EXPECT_EQ(r["cell_data"][0]["values"], json({1.0, -2.0}));
            }
        }
    }
}

// Our own reader reads every kind back with its values, a missing value
// (written as the format's marker) missing again, in both encodings.
TEST(VtkWriter, OurReaderReadsEveryKindBackWithItsMissingValues) {
    using Rows = std::vector<std::optional<double>>;
    constexpr auto kCell = tev_geometry::GridPropertyAlignment::Cell;
    // A structured grid of two cells along u (3 x 2 x 2 nodes).
    const auto long_grid = [](std::string name, tev_geometry::PropertyList props, tev_geometry::GridPropertyAlignment a) {
        std::vector<Point> nodes;
        for (int w = 0; w < 2; ++w) {
            for (int v = 0; v < 2; ++v) {
                for (int u = 0; u < 3; ++u) nodes.push_back({double(u), double(v), double(w)});
            }
        }
        // The bound {3, 2, 2} counts nodes, so the grid has 2 * 1 * 1 = 2 cells and a cell column
        // needs exactly two values.
        auto g = tev_geometry::BufferedSGrid::create(tg::meta(std::move(name), std::move(props)), {{0, 0, 0}, {3, 2, 2}},
                                                     std::move(nodes), std::nullopt, false, {}, {}, a);
        EXPECT_TRUE(g.has_value()) << g.error().full();
        return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
    };
    // want maps each column name to its rows, with an empty optional where the value is missing.
    // It is compared as a whole, so an additional or absent column fails the case too.
    struct Case {
        const char* what;
        std::function<BufferedGeometry()> make;
        VtkWriterSettings settings{};
        std::map<std::string, Rows> want;
    };
    const auto columns = [](std::size_t n) {
        // Every value type the writer writes, each missing at one row.
        std::vector<std::optional<std::int64_t>> ints;
        std::vector<std::optional<double>> doubles;
        std::vector<std::optional<float>> floats;
        std::vector<std::optional<bool>> flags;
        for (std::size_t i = 0; i < n; ++i) {
            // Row 1 is the missing one, so a case needs at least two rows to cover it. The other
            // values, multiples of 0.25 and 1.5 plus a whole number, are exact in float and
            // double, which allows comparison by equality even after a trip through text.
            const bool gone = i == 1;
            ints.push_back(gone ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(i) - 7));
            doubles.push_back(gone ? std::nullopt : std::optional<double>(0.25 * static_cast<double>(i)));
            floats.push_back(gone ? std::nullopt : std::optional<float>(1.5F + static_cast<float>(i)));
            flags.push_back(gone ? std::nullopt : std::optional<bool>(i % 2 == 0));
        }
        return tev_geometry::PropertyList{tg::column<PropertyType::Integer>("n", ints),
                                          tg::column<PropertyType::Float64>("poro", doubles),
                                          tg::column<PropertyType::Float32>("tex_u", floats),
                                          tg::column<PropertyType::Bool>("flag", flags)};
    };
    // The counterpart of columns, with everything as double because that is how the values are
    // compared: row 0 of n is -7, and a flag comes back as 1 or 0. A change to the formulas in one
    // of the two lambdas has to be made in the other.
    const auto rows = [](std::size_t n) {
        std::map<std::string, Rows> out;
        for (std::size_t i = 0; i < n; ++i) {
            const bool gone = i == 1;
            out["n"].push_back(gone ? std::nullopt : Rows::value_type(static_cast<double>(i) - 7));
            out["poro"].push_back(gone ? std::nullopt : Rows::value_type(0.25 * static_cast<double>(i)));
            out["tex_u"].push_back(gone ? std::nullopt : Rows::value_type(1.5F + static_cast<float>(i)));
            out["flag"].push_back(gone ? std::nullopt : Rows::value_type(i % 2 == 0 ? 1 : 0));
        }
        return out;
    };
    // Turns vertex columns into cell columns. The list is taken by value, so the caller's columns
    // are moved in, changed and returned.
    const auto cells = [](tev_geometry::PropertyList list) {
        for (auto& p : list) p = primitive(std::move(p));
        return list;
    };
    const std::vector<Case> cases{
        {"point set", [&] { return tg::point_set("ps", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, columns(3)); }, {}, rows(3)},
        {"tin, vertex columns", [&] { return tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}, columns(3)); },
         {}, rows(3)},
        {"lines, segment columns",
         [&] {
             // Two segments over three points with two values per column. The row count matches
             // the segments and not the points, so a mix-up of the two alignments would show as a
             // wrong number of values.
             return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
                 tg::meta("l", cells(columns(2))), {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{{0, 1}}, {{1, 2}}}));
         },
         {},
         rows(2)},
        {"solid, cell columns",
         [&] {
             return BufferedGeometry::make<GeometryKind::Tetrahedral>(tev_geometry::TetraMesh::from_parts(
                 tg::meta("s", cells(columns(2))), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}},
                 {{{0, 1, 2, 3}}, {{1, 2, 3, 4}}}));
         },
         {}, rows(2)},
        // Grids carry no colour indices: their files are told ours apart
        // all the same.
        {"axis-aligned voxet",
         [&] { return voxet("va", {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, columns(2)); }, {}, rows(2)},
        {"rotated voxet",
         [&] { return voxet("vr", {{0, 0, 0}, {2, 1, 1}}, {{0, 1, 0}, {-1, 0, 0}, {0, 0, -1}}, columns(2)); }, {},
         rows(2)},
        // Five tetrahedra a cell, each with its cell's values.
        {"structured grid as a solid", [&] { return long_grid("gs", cells(columns(2)), kCell); }, {}, [&] {
             auto out = rows(2);
             for (auto& [name, r] : out) {
                 // Each row is repeated five times in place, so the order stays cell by cell. For
                 // n the rows -7 and missing become five times -7 followed by five times missing.
                 Rows each;
                 for (const auto& v : r) each.insert(each.end(), 5, v);
                 r = each;
             }
             return out;
         }()},
    };
    // What another reader sees: the writer's marker where a value is missing.
    const auto marked = [](const std::string& name, const Rows& r) {
        // tex_u is a 32-bit column, so its marker is the float nearest to -99999.99. Read back as
        // a double that differs from the double -99999.99, so it has to be rounded the same way
        // here. The integer and flag columns use the whole number -99999.
        const double marker = name == "tex_u" ? double{static_cast<float>(-99999.99)}
                              : name == "poro" ? -99999.99
                                               : -99999.0;
        std::vector<double> out;
        for (const auto& v : r) out.push_back(v.value_or(marker));
        return out;
    };
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (encoding == VtkEncoding::Ascii ? " ascii" : " binary"));
            tev_testing::TempDir dir;
            auto got = write_vtk(FileWriter(dir.path()), c.make(), encoding, c.settings);
            ASSERT_TRUE(got.has_value()) << got.error().full();
            ASSERT_TRUE(got->close_files().has_value());
            ASSERT_EQ(got->written_files().size(), 1U);
            tev_parsers::vtk::VtkParser parser;
            auto read = tev_testing::run(parser.parse(dir.path(), got->written_files()[0], tev_parsers::MemorySink{}));
            ASSERT_TRUE(read.has_value()) << read.error().full();
            ASSERT_EQ(read->parts.size(), 1U);
            std::map<std::string, Rows> back;
            // The writer's own colour array must not turn up among the properties: it would be an
            // additional key, and the comparison with want would fail.
            for (const auto& p : read->parts[0].metadata().properties) back[p.name()] = tg::column_values(p);
            EXPECT_EQ(back, c.want);
            const auto peer = read_back({dir.path() / got->written_files()[0]});
            // Only the second half needs VTK. Going on to the next case, and not skipping the
            // test, keeps the check with our own reader running for all cases where VTK is not
            // installed.
            if (peer.empty()) continue;
            std::map<std::string, std::vector<double>> seen;
            // The columns sit under points or under cells depending on the case, so both sides are
            // gathered into one map. The colour array is left out because it is not one of the
            // columns given.
            for (const char* side : {"point_data", "cell_data"}) {
                for (const auto& a : peer[0][side]) {
                    if (a["name"] != "colors") seen[a["name"].get<std::string>()] = a["values"].get<std::vector<double>>();
                }
            }
            std::map<std::string, std::vector<double>> want;
            for (const auto& [name, r] : c.want) want[name] = marked(name, r);
            EXPECT_EQ(seen, want) << "as VTK reads the file";
        }
    }
}

// A collection of several kinds is written whole: one file per group (the
// TINs merged under the first one's name, the points as POLYDATA, each grid
// alone), every group checked before the first file.
TEST(VtkWriter, CollectionsOfSeveralKindsWriteAFilePerGroup) {
    // The two TINs are kept apart by a point set on purpose, so that merging them has to reach
    // across another kind. The two grids are one level deeper, which checks that nested
    // collections are opened up as well.
    const auto mixed = [] {
        std::vector<BufferedGeometry> parts;
        parts.push_back(tg::tin("Horizon Top", {{0, 0, 70}, {1, 0, 71}, {0, 1, 72}}, {{{0, 1, 2}}}));
        parts.push_back(tg::point_set("Samples", {{0.5, 0.5, 60}, {0.7, 0.2, 61}}));
        parts.push_back(tg::tin("Horizon Base", {{0, 0, 10}, {1, 0, 11}, {0, 1, 12}}, {{{0, 1, 2}}}));
        std::vector<BufferedGeometry> nested;
        nested.push_back(cube_grid("Grid"));
        nested.push_back(voxet("Cube", {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}));
        parts.push_back(tg::collection("inner", std::move(nested)));
        return tg::collection("Section A-A'", std::move(parts));
    };
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        auto got = write_vtk(FileWriter(dir.path()), mixed(), encoding, {true});
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // A group stands at the place of its first member: both TINs first, then the points, then
        // the two grids from the inner collection. Blanks in the names become underscores. Horizon
        // Base has no file of its own because its triangle is in the first one.
        ASSERT_EQ(got->written_files(), (std::vector<fs::path>{"Horizon_Top.vtk", "Samples.vtk", "Grid.vtk", "Cube.vtk"}));
        std::vector<fs::path> files;
        for (const auto& f : got->written_files()) files.push_back(dir.path() / f);
        const auto read = read_back(files);
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        ASSERT_EQ(read.size(), 4U);
        EXPECT_EQ(read[0]["class"], "vtkUnstructuredGrid");
        // The second TIN's points follow the three of the first, so its triangle 0 1 2 is expected
        // as 3 4 5.
        EXPECT_EQ(read[0]["cells"], json({{5, 0, 1, 2}, {5, 3, 4, 5}})) << "both TINs in one file";
        EXPECT_EQ(read[1]["class"], "vtkPolyData");
        EXPECT_EQ(read[1]["points"].size(), 6U);
        EXPECT_EQ(read[2]["class"], "vtkUnstructuredGrid");
        EXPECT_EQ(read[2]["cells"].size(), 1U);
        EXPECT_EQ(read[3]["class"], "vtkStructuredPoints");
    }
    // A group the writer refuses fails the write before any file.
    tev_testing::TempDir dir;
    std::vector<BufferedGeometry> parts;
    // The valid part comes first. If each group were checked only when its turn came, fine.vtk
    // would already be in the directory when the second group is refused, and the test would see
    // it.
    parts.push_back(tg::tin("fine", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
    parts.push_back(voxet("short", {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                          {tg::column<PropertyType::Float64>("x", {1.0})}));
    auto refused = write_vtk(FileWriter(dir.path()), tg::collection("c", std::move(parts)), VtkEncoding::Ascii, {});
    ASSERT_FALSE(refused.has_value());
    // The message is the same as for a lone voxet: 2 * 1 * 1 cells need two values and one is
    // given.
    EXPECT_EQ(refused.error().root(), "Property x holds 1 values, the geometry needs 2");
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// The cell volumes VTK's cell-size filter measures in a file; empty
// without python3-vtk9.
std::vector<double> measured_volumes(const fs::path& file) {
    // Uses the same convention as read_back: exit code 3 stands for a missing VTK and gives an
    // empty list.
    const auto peer = tev_testing::run("/usr/bin/python3", {CELL_VOLUMES_PEER, file.string()});
    if (peer.status.exited && peer.status.code == 3) return {};
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    // EXPECT_TRUE records the failure but does not stop the function. Returning here keeps
    // incomplete output away from the JSON parser.
    if (!peer.status.success()) return {};
    return json::parse(peer.stdout_text)["volumes"].get<std::vector<double>>();
}

// Nodes (10i + 2j, 10j + i, ±(5k + 0.5i)) of a 20³-cell grid; the minus
// sign mirrors it, so that its w axis turns the frame.
BufferedGeometry sheared_grid(std::string name, bool mirrored) {
    // kCells counts cells per axis, so the loops run up to and including it and make 21 * 21 * 21
    // = 9261 nodes, with i running fastest.
    constexpr int kCells = 20;
    std::vector<Point> nodes;
    for (int k = 0; k <= kCells; ++k) {
        for (int j = 0; j <= kCells; ++j) {
            for (int i = 0; i <= kCells; ++i) {
                // The steps are (10, 1, 0.5) along i, (2, 10, 0) along j and (0, 0, 5) along k.
                // Their determinant is 10 * 50 - 1 * 10 = 490, the volume of each cell, and 8000
                // cells give the 3,920,000 expected below. Negating z changes the determinant's
                // sign but not its size.
                const double z = 5.0 * k + 0.5 * i;
                nodes.push_back({10.0 * i + 2.0 * j, 10.0 * j + i, mirrored ? -z : z});
            }
        }
    }
    auto g = tev_geometry::BufferedSGrid::create(tg::meta(std::move(name)), {{0, 0, 0}, {kCells + 1, kCells + 1, kCells + 1}},
                                                 std::move(nodes), std::nullopt, false, {}, {},
                                                 tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(g.has_value()) << g.error().full();
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
}

// Tetrahedra and hexahedra are written in the corner order VTK measures
// positive, whatever the orientation they are stored in: the sheared grid
// and its mirror as solids (490 a cell, 3,920,000 in all) and as
// hexahedra, and a hand-made mesh of both orientations with a flat one.
// Point sets of one collection with other columns share one file: a
// column a part lacks holds the missing value for that part's points, and
// a WARN names it; VTK's reader finds every point and every value. The
// file is named after the collection.
TEST(VtkWriter, PartsWithOtherColumnsShareTheFileWithMissingValues) {
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        std::vector<BufferedGeometry> parts;
        parts.push_back(tg::point_set("wells", {{1, 2, 3}, {4, 5, 6}}, {tg::column<PropertyType::Float64>("depth", {10.5, 20.5})}));
        parts.push_back(tg::point_set("more", {{7, 8, 9}}));
        // Only events from WARN upwards matter here. The sink replaces the global one, so it is
        // set immediately before the write and catches nothing from building the parts.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto got = write_vtk(FileWriter(dir.path()), tg::collection("c", std::move(parts)), encoding, {});
        // The global sink is reset before the first assertion. ASSERT returns from the test on
        // failure, and the capture would then stay in place for the tests that run afterwards.
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto events = capture->events();
        // One warning for the write, with the name of the column that a part lacks. The second
        // part has no column at all, so depth is the one to be named.
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(*events[0].field("columns"), "depth");
        // All parts form a single group here, and the file takes the collection's name. In the
        // collection of several kinds above, the merged TINs went under the first one's name
        // instead.
        EXPECT_EQ(got->written_files(), std::vector<fs::path>{"c.vtk"});
        const auto read = read_back({dir.path() / "c.vtk"});
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        EXPECT_EQ(read[0]["points"].size(), 9U);
        json depth;
        // The array is looked up by name because the colour array is listed as well. If it is not
        // found, depth stays a JSON null, which the assertion below reports along with the peer's
        // whole answer.
        for (const auto& a : read[0]["point_data"]) {
            if (a["name"] == "depth") depth = a;
        }
        ASSERT_FALSE(depth.is_null()) << read[0].dump();
        // The first two values belong to the points of wells. The third point comes from more,
        // which has no depth, so it holds the marker for a missing floating point value.
        EXPECT_EQ(depth["values"], json({10.5, 20.5, -99999.99}));
    }
}

TEST(VtkWriter, CellsMeasurePositiveInVtk) {
    // total is the sum of the absolute cell volumes. It is the same for the sheared grid and its
    // mirror, and for tetrahedra and hexahedra, because neither the orientation nor the split
    // changes the space that is filled.
    struct Case {
        std::string what;
        std::function<BufferedGeometry()> make;
        VtkWriterSettings settings;
        double total;
    };
    const std::vector<Case> cases{
        {"grid as solid", [] { return sheared_grid("g", false); }, {}, 3920000},
        {"mirror as solid", [] { return sheared_grid("m", true); }, {}, 3920000},
        {"grid as hexahedra", [] { return sheared_grid("gh", false); }, {true}, 3920000},
        {"mirror as hexahedra", [] { return sheared_grid("mh", true); }, {true}, 3920000},
        {"mixed tetrahedra", [] {
             // The first two tetrahedra have the same corners in opposite order, 1/6 each. The
             // third reaches down to z = -2 and is also stored the negative way round, with volume
             // 2/6. All corners of the fourth lie in the plane z = 0, so it adds nothing to the
             // total.
             return tg::tetra("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -2}, {1, 1, 0}},
                              {{{0, 1, 2, 3}}, {{0, 2, 1, 3}}, {{0, 1, 2, 4}}, {{0, 1, 5, 2}}});
         },
         {}, 1.0 / 6 + 1.0 / 6 + 2.0 / 6},
    };
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (encoding == VtkEncoding::Ascii ? " ascii" : " binary"));
            tev_testing::TempDir dir;
            auto got = write_vtk(FileWriter(dir.path()), c.make(), encoding, c.settings);
            ASSERT_TRUE(got.has_value()) << got.error().full();
            const auto file = dir.path() / got->written_files().at(0);
            const auto volumes = measured_volumes(file);
            if (volumes.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
            double total = 0;
            std::size_t flat = 0;
            for (const double v : volumes) {
                // VTK measures a cell with reversed corners as negative, so this check finds each
                // wrongly ordered cell by itself. The sum then shows that no volume was lost or
                // added.
                EXPECT_GE(v, 0.0);
                flat += v == 0.0 ? 1 : 0;
                total += v;
            }
            // The tolerance is relative: for the grids it is 3.92, far below the 490 of a single
            // cell, so one absent cell would still be noticed.
            EXPECT_NEAR(total, c.total, 1e-6 * c.total);
            if (c.what == "mixed tetrahedra") {
                EXPECT_EQ(flat, 1U) << "the flat one measures 0";
                // The same cells as corner sets, cell order unchanged.
                const auto read = read_back({file});
                ASSERT_EQ(read.size(), 1U);
                std::vector<std::set<int>> corners;
                // Entry 0 is the cell type and the next four are the corners. Sets are used
                // because the writer may swap corners to turn a cell round; what has to stay is
                // which points belong to it and the position of the cell in the list. The first
                // two cells therefore compare as equal sets.
                for (const auto& cell : read[0]["cells"]) corners.push_back({cell[1], cell[2], cell[3], cell[4]});
                EXPECT_EQ(corners, (std::vector<std::set<int>>{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 5}}));
            }
        }
    }
}

// A rotated voxet lists every node: its size follows from the header, so
// it is refused before any file when the output's file system (or the
// setting below it) has no room, in a child held to a small file size. One
// that fits keeps its structured grid, node by node.
TEST(VtkWriter, RotatedVoxetIsSizedBeforeItsFile) {
    // u points along (1, 1, 0) and v along (-1, 1, 0), a turn by 45 degrees with a stretch. No
    // axis-aligned header can describe it, so each node has to be listed.
    const tev_geometry::GridOrientation turned{{1, 1, 0}, {-1, 1, 0}, {0, 0, 1}};
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        // The child may write files of 1 MiB at most. If the size were not checked first, the node
        // list would run into that limit early and not fill the disk, and the text returned would
        // not be the expected refusal.
        const auto out = tev_testing::run_limited({.file_size = 1 << 20}, [&] {
            auto got = write_vtk(FileWriter(dir.path()), voxet("v", {{0, 0, 0}, {100000, 100000, 100000}}, turned, {}),
                                 encoding, {});
            return got ? std::string("written") : got.error().root();
        });
        EXPECT_TRUE(out.status.exited && out.status.code == 0) << out.describe();
        // A list of 10^15 nodes could not be held in memory either. A peak below 256 MiB shows
        // that the refusal comes from arithmetic on the header and not from building the nodes.
        EXPECT_LT(out.peak_rss_bytes, 256U << 20);
        EXPECT_TRUE(out.text.starts_with("v: 1000030000300001 nodes would be written (")) << out.text;
        if (encoding == VtkEncoding::Binary) {
            // 100001 nodes per axis make 1000030000300001 in all, and three doubles of 8 bytes
            // each give 24 bytes per node, hence 24000720007200024. In text the length depends on
            // the digits, so the number of bytes is compared for the binary encoding only.
            EXPECT_TRUE(out.text.starts_with("v: 1000030000300001 nodes would be written (24000720007200024 bytes); "))
                << out.text;
        }
        // The amount of free space differs from machine to machine, so only the words around the
        // number are compared.
        EXPECT_TRUE(out.text.ends_with(" bytes are free")) << out.text;
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    // 20 × 10 × 5 cells, 21 × 11 × 6 nodes.
    std::vector<std::optional<double>> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * double(i);
    const auto rotated = [&] {
        return voxet("r", {{0, 0, 0}, {20, 10, 5}}, turned, {tg::column<PropertyType::Float64>("a", samples)});
    };
    {
        // The limit is process-wide state. It is taken back straight after the write and before
        // the assertions, since a failing ASSERT would leave the test and keep the 1000 bytes in
        // force for later writes.
        tev_writers::writer_helper::set_output_limit(1000);
        tev_testing::TempDir dir;
        auto got = write_vtk(FileWriter(dir.path()), rotated(), VtkEncoding::Binary, {});
        tev_writers::writer_helper::set_output_limit(std::nullopt);
        ASSERT_FALSE(got.has_value());
        // 21 * 11 * 6 = 1386 nodes at 24 bytes each are 33264 bytes. With the limit set, its 1000
        // bytes are what the message reports as free.
        EXPECT_EQ(got.error().root(), "r: 1386 nodes would be written (33264 bytes); 1000 bytes are free");
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        auto got = write_vtk(FileWriter(dir.path()), rotated(), encoding, {});
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto read = read_back({dir.path() / "r.vtk"});
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        const auto& r = read[0];
        EXPECT_EQ(r["class"], "vtkStructuredGrid");
        EXPECT_EQ(r["dimensions"], json({21, 11, 6}));
        ASSERT_EQ(r["points"].size(), 3U * 1386U);
        // Node (i, j, k) at the origin (1, 2, 3) + i·(1, 1, 0) + j·(−1, 1, 0) + k·(0, 0, 1).
        for (const std::array<int, 3> n : {std::array<int, 3>{0, 0, 0}, {20, 0, 0}, {0, 10, 0}, {7, 3, 2}, {20, 10, 5}}) {
            // i runs fastest over 21 nodes, then j over 11. For (7, 3, 2) that is 3 * (7 + 21 * (3
            // + 11 * 2)) = 3 * 532 = 1596, and the node there is (1 + 7 - 3, 2 + 7 + 3, 3 + 2) =
            // (5, 12, 5).
            const std::size_t at = 3 * (std::size_t(n[0]) + 21 * (std::size_t(n[1]) + 11 * std::size_t(n[2])));
            const std::vector<double> got_point{r["points"][at], r["points"][at + 1], r["points"][at + 2]};
            EXPECT_EQ(got_point, (std::vector<double>{1.0 + n[0] - n[1], 2.0 + n[0] + n[1], 3.0 + n[2]}));
        }
        ASSERT_GE(r["cell_data"].size(), 1U);
        EXPECT_EQ(r["cell_data"][0]["name"], "a");
        ASSERT_EQ(r["cell_data"][0]["values"].size(), 1000U);
        // The last sample is 0.5 * 999. Finding it at index 999 shows that the cell values keep
        // their order although the nodes are written out one by one.
        EXPECT_EQ(r["cell_data"][0]["values"][999], 499.5);
    }
}

// Flag bits of a hexahedron grid: the four cell bits per live cell under
// CELL_DATA, the node bits per point (missing on the split node's extra
// point); a grid without flag words gets neither, and no colour table.
TEST(VtkWriter, StructuredGridFlagsReadBack) {
    namespace nf = tev_geometry::node_flag;
    auto flagged = [] {
        // 3 × 2 × 2 nodes: cell 0 (base node 0) alive, cell 1 (base node 1)
        // dead; node 4 split for cell 0's corner (1, 1, 0).
        std::vector<Point> nodes;
        for (int w = 0; w < 2; ++w) {
            for (int v = 0; v < 2; ++v) {
                for (int u = 0; u < 3; ++u) nodes.push_back({double(u), double(v), double(w)});
            }
        }
        auto c = tg::column<PropertyType::Float32>("c", {1.5F, 2.5F});
        // One value per cell. The 2.5 belongs to the dead cell and must not reach the file, so the
        // array read back holds 1.5 alone.
        c.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        tev_geometry::BufferedSplitNodes splits;
        // The corners of a cell are numbered u + 2v + 4w, so index 3 is corner (1, 1, 0). For cell
        // 0 that corner is node 1 + 3 * 1 = 4, the node named in the split below, which gives this
        // cell its own point at (9, 9, 9).
        std::array<bool, 8> shifted{};
        shifted[3] = true;
        splits.push(tev_geometry::FullSplitNode{4, {9, 9, 9}, shifted});
        auto g = tev_geometry::BufferedSGrid::create(tg::meta("f", {c}), {{0, 0, 0}, {3, 2, 2}}, std::move(nodes),
                                                     std::nullopt, true, std::move(splits), {},
                                                     tev_geometry::GridPropertyAlignment::Cell);
        EXPECT_TRUE(g.has_value()) << g.error().full();
        // One word per node, pushed in node order, and all 12 are needed. A cell's bits sit in the
        // word of its base node, so words 0 and 1 carry both cell and node bits. Word 5 is no base
        // node of a cell and has node bits only.
        for (std::uint64_t i = 0; i < 12; ++i) {
            std::uint32_t word = 0;
            if (i == 0) word = nf::DEAD_CELL_U_BORDER | nf::SPLIT_MASK;
            if (i == 1) word = nf::DEAD_CELL;
            if (i == 5) word = nf::SPLIT_MASK | nf::ON_W_BORDER;
            const auto bytes = tev_geometry::node_flag_bytes(word);
            EXPECT_TRUE(g->push_node_flag(bytes).has_value());
        }
        return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
    };
    // Each name is one point array, and the order counts, because the list is compared as a whole
    // with the arrays VTK finds. The four cell bits are not in it, as they are expected under
    // CELL_DATA.
    const std::vector<std::string> node_names{
        "NEXT_U_MASK", "NEXT_V_MASK", "NEXT_W_MASK", "PREVIOUS_U_MASK", "PREVIOUS_V_MASK", "PREVIOUS_W_MASK",
        "UNINITIALIZED_MASK", "CONSTRAINT_MASK", "SPLIT_MASK", "FACE_U_CUT", "FACE_V_CUT", "FACE_W_CUT",
        "ON_U_BORDER", "ON_V_BORDER", "ON_W_BORDER", "U_CUT", "V_CUT", "W_CUT", "FULL_NEIGHBOR_MASK",
        "FAULT_END_MASK", "DEAD_NODE", "DEAD_NODE_ON_BORDER"};
    const VtkWriterSettings settings{true, true};
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        auto got = write_vtk(FileWriter(dir.path()), flagged(), encoding, settings);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        // The second grid goes through the same writer with the same settings but has no flag
        // words, so the absence of flag arrays in its file comes from the grid and not from a
        // different setting.
        got = write_vtk(std::move(*got), cube_grid("plain", {tg::column<PropertyType::Float32>("c", {1.5F})}), encoding,
                        settings);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        if (encoding == VtkEncoding::Ascii) {
            const auto text = tev_testing::read_file(dir.path() / "f.vtk");
            EXPECT_NE(text.find("SCALARS DEAD_CELL_U_BORDER int\nLOOKUP_TABLE default\n1\n"), std::string::npos);
            // 13 points: the 12 nodes and the extra one of the split node, which is added at the
            // end as index 12.
            EXPECT_NE(text.find("POINT_DATA 13\nSCALARS NEXT_U_MASK int\n"), std::string::npos);
            // The file has to end with the column's single value, so neither flag arrays nor a
            // colour table may follow it.
            EXPECT_TRUE(tev_testing::read_file(dir.path() / "plain.vtk").ends_with("SCALARS c float\nLOOKUP_TABLE default\n1.5\n"));
        }
        const auto read = read_back({dir.path() / "f.vtk", dir.path() / "plain.vtk"});
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        ASSERT_EQ(read.size(), 2U);
        const auto& r = read[0];
        EXPECT_EQ(r["points"].size(), 3U * 13U);
        // Only the live cell is written. Its lower corners are nodes 0, 1, 4 and 3 in VTK's order,
        // with node 4 replaced by the split point 12. The upper ones are the same nodes plus 6: 6,
        // 7, 10 and 9.
        EXPECT_EQ(r["cells"], json({{12, 0, 1, 12, 3, 6, 7, 10, 9}}));
        std::vector<std::string> cell_names;
        for (const auto& a : r["cell_data"]) cell_names.push_back(a["name"]);
        EXPECT_EQ(cell_names, (std::vector<std::string>{"c", "DEAD_CELL", "DEAD_CELL_U_BORDER", "DEAD_CELL_V_BORDER",
                                                        "DEAD_CELL_W_BORDER", "colors"}));
        EXPECT_EQ(r["cell_data"][0]["values"], json({1.5}));
        EXPECT_EQ(r["cell_data"][1]["values"], json({0}));
        EXPECT_EQ(r["cell_data"][2]["values"], json({1}));
        EXPECT_EQ(r["cell_data"][3]["values"], json({0}));
        std::vector<std::string> point_names;
        for (const auto& a : r["point_data"]) point_names.push_back(a["name"]);
        EXPECT_EQ(point_names, node_names);
        // Finds a point array by name. If there is none it returns a JSON null, which equals none
        // of the expected lists, so an absent array fails the comparison.
        const auto value_of = [&](const std::string& name) {
            for (const auto& a : r["point_data"]) {
                if (a["name"] == name) return a["values"];
            }
            return json();
        };
        // Nodes 0 and 5 were given this bit. The thirteenth point has no flag word of its own, so
        // it holds the marker for a missing integer and not a 0, which would claim that the bit is
        // clear.
        EXPECT_EQ(value_of("SPLIT_MASK"), json({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, -99999}));
        EXPECT_EQ(value_of("ON_W_BORDER"), json({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, -99999}));
        EXPECT_EQ(value_of("NEXT_U_MASK"), json({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -99999}));
        const auto& plain = read[1];
        EXPECT_EQ(plain["cells"], json({{12, 0, 1, 3, 2, 4, 5, 7, 6}}));
        ASSERT_EQ(plain["cell_data"].size(), 1U);
        EXPECT_EQ(plain["cell_data"][0]["name"], "c");
        EXPECT_TRUE(plain["point_data"].empty());
    }
}

// An elevation grid is written as its triangulation: a vertex a present
// height, where the grid puts it, and its values as point arrays.
TEST(VtkWriter, ElevationGridReadsBackAsTriangles) {
    auto grid = [] {
        // Six heights for 3 x 2 nodes, u running fastest, all present. The depth column holds 1 to
        // 6 in the same order, so a value also tells which node it belongs to.
        tev_geometry::ElevationValues heights;
        for (const std::optional<double> h : {std::optional(10.0), std::optional(11.0), std::optional(12.5),
                                              std::optional(-3.0), std::optional(0.25), std::optional(7.0)}) {
            heights.push(h);
        }
        auto depth = tg::column<PropertyType::Float64>("depth", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
        // The origin is (100, 200, 0) with steps of 10 in x and 20 in y. For this kind the bound
        // {3, 2, 1} goes with six heights, one per node, which makes 2 x 1 squares.
        auto v = tev_geometry::BufferedVoxet::create("eg", {100, 200, 0}, {{0, 0, 0}, {3, 2, 1}},
                                                     {{10, 0, 0}, {0, 20, 0}, {0, 0, 1}}, {std::move(depth)}, {}, false,
                                                     std::nullopt, std::move(heights));
        return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(v));
    };
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        SCOPED_TRACE(encoding == VtkEncoding::Ascii ? "ascii" : "binary");
        tev_testing::TempDir dir;
        auto got = write_vtk(FileWriter(dir.path()), grid(), encoding, {});
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(got->written_files(), (std::vector<fs::path>{"eg.vtk"}));
        const auto read = read_back({dir.path() / "eg.vtk"});
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        const auto& r = read[0];
        EXPECT_EQ(r["class"], "vtkUnstructuredGrid");
        // 18 numbers are six vertices of three coordinates. Two squares split into two triangles
        // each give the four cells, all of VTK type 5.
        ASSERT_EQ(r["points"].size(), 18U);
        ASSERT_EQ(r["cells"].size(), 4U);
        for (const auto& c : r["cells"]) EXPECT_EQ(c[0], 5);
        // Every vertex sits on its node with that node's height and value.
        ASSERT_EQ(r["point_data"].size(), 1U);
        EXPECT_EQ(r["point_data"][0]["name"], "depth");
        const std::vector<double> heights{10, 11, 12.5, -3, 0.25, 7};
        for (std::size_t k = 0; k < 6; ++k) {
            const double x = r["points"][3 * k];
            const double y = r["points"][3 * k + 1];
            const double z = r["points"][3 * k + 2];
            // The node is worked out from the vertex position, so the test does not depend on the
            // order of the vertices. A vertex at (120, 220) gives i = 2 and j = 1, node 2 + 3 * 1
            // = 5, with height 7 and value 6.
            const auto i = static_cast<std::size_t>((x - 100) / 10);
            const auto j = static_cast<std::size_t>((y - 200) / 20);
            // Guards the lookup in heights on the next line, which would read past the end if a
            // vertex lay off the grid.
            ASSERT_LT(i + 3 * j, 6U) << x << " " << y;
            EXPECT_EQ(z, heights[i + 3 * j]);
            EXPECT_EQ(r["point_data"][0]["values"][k].get<double>(), double(i + 3 * j + 1));
        }
    }
}

TEST(VtkWriter, SameNameTwiceMakesTwoFiles) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    for (int i = 0; i < 2; ++i) {
        // The same FileWriter goes round the loop: it is moved into the call and taken back from
        // the result. As it carries the names already used, the second point set gets p_1.vtk and
        // does not overwrite the first file.
        auto got = write_vtk(std::move(files), tg::point_set("p", {{0, 0, double(i)}}), VtkEncoding::Ascii, {});
        ASSERT_TRUE(got.has_value()) << got.error().full();
        files = std::move(*got);
    }
    EXPECT_EQ(files.written_files(), (std::vector<fs::path>{"p.vtk", "p_1.vtk"}));
}

// Array names as given but for their blanks; what then meets another
// array's name (the writer's own colour array too) is numbered, and the
// write's ledger says what each changed name became; a name longer than a
// token the reader takes is cut before a whole character. VTK's reader
// finds every array under the name the ledger gives.
TEST(VtkWriter, ArrayNamesAreKeptOrNamedInTheWarn) {
    // The first character takes two bytes in UTF-8 and each of the hundred others three, 302 bytes
    // together. The odd start makes sure that the byte limit does not fall between two characters.
    std::string wide = "\u00fc";
    for (int i = 0; i < 100; ++i) wide += "\u6e29";
    // 2 + 79 * 3 = 239 bytes. One more character would make 242 and pass the 240 bytes to which
    // the plain long name is cut, so the cut falls one byte short of that length and not inside a
    // character.
    std::string wide_cut = "\u00fc";
    for (int i = 0; i < 79; ++i) wide_cut += "\u6e29";
    const std::string long_name(301, 'L');
    const std::string medium(71, 'M');
    // The first two names meet once the blank is replaced, and colors meets the writer's own
    // array. The two names that differ only in their umlaut must stay distinct, and the empty one
    // is numbered by its place, the seventh. The last three test the length: too long, short
    // enough, and too long in multi-byte characters.
    const std::vector<std::string> given{"a b", "a_b", "colors", "Tiefe_ü", "Tiefe_ä", "温度", "", long_name, medium, wide};
    tev_geometry::PropertyList cols;
    for (std::size_t k = 0; k < given.size(); ++k) {
        // The first value of each column is its index, so a name attached to the wrong data shows
        // up when the values are compared at the end of the loop.
        cols.push_back(tg::column<PropertyType::Float64>(given[k], {static_cast<double>(k), 0.5}));
    }
    auto geometry = tg::point_set("names", {{0, 0, 0}, {1, 1, 1}}, std::move(cols));
    for (const auto encoding : {VtkEncoding::Ascii, VtkEncoding::Binary}) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        // The ledger is made from the geometry before the write and shared with the FileWriter.
        // The test keeps its own pointer to ask for the summary afterwards, when the writer has
        // been moved away.
        auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(geometry));
        files.set_column_ledger(ledger);
        auto got = write_vtk(std::move(files), geometry, encoding, {});
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto summary = ledger->summary("Legacy VTK writer");
        // No column is listed here: a changed name is reported as renamed only.
        EXPECT_TRUE(summary.columns.empty());
        // Only changed names appear, in column order. A name already given as a_b keeps it even
        // though it comes after "a b", which is therefore the one that gets a number.
        EXPECT_EQ(summary.renamed, (std::vector<std::string>{"a b \u2192 a_b_2", "colors \u2192 colors_2", "\"\" \u2192 column_7",
                                                             long_name + " \u2192 " + std::string(240, 'L'),
                                                             wide + " \u2192 " + wide_cut}));
        const auto read = read_back({dir.path() / got->written_files()[0]});
        if (read.empty()) GTEST_SKIP() << "python3-vtk9 is not installed";
        std::vector<std::string> names;
        for (const auto& a : read[0]["point_data"]) names.push_back(a["name"].get<std::string>());
        // The names found by VTK agree with the ledger's new names, and the writer's colour array
        // keeps its plain name at the end.
        EXPECT_EQ(names, (std::vector<std::string>{"a_b_2", "a_b", "colors_2", "Tiefe_ü", "Tiefe_ä", "温度", "column_7",
                                                   std::string(240, 'L'), medium, wide_cut, "colors"}));
        // Each array holds its own column's values.
        for (std::size_t k = 0; k < given.size(); ++k) EXPECT_EQ(read[0]["point_data"][k]["values"][0], static_cast<double>(k));
    }
    // A voxet of a name no file name holds, with a long column: its file's
    // name is cut, its array is read.
    tev_testing::TempDir dir;
    // The long column name is used again in a binary file, where a name read wrongly would also
    // shift the start of the data; the two values below show that the reader found it.
    auto grid = voxet(std::string(300, 'V'), {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                      {tg::column<PropertyType::Float64>(long_name, {3.5, 4.5})});
    auto got = write_vtk(FileWriter(dir.path()), grid, VtkEncoding::Binary, {});
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ASSERT_EQ(got->written_files().size(), 1U);
    // 251 characters and the four of .vtk make 255, the longest file name that common file systems
    // take.
    EXPECT_EQ(got->written_files()[0].string(), std::string(251, 'V') + ".vtk");
    const auto read = read_back({dir.path() / got->written_files()[0]});
    // There is no check for an absent VTK here, because the loop above has already left the test
    // in that case.
    ASSERT_EQ(read.size(), 1U);
    ASSERT_EQ(read[0]["cell_data"].size(), 1U) << read[0].dump();
    EXPECT_EQ(read[0]["cell_data"][0]["name"], std::string(240, 'L'));
    EXPECT_EQ(read[0]["cell_data"][0]["values"], json::array({3.5, 4.5}));
}

} // namespace
} // namespace tev_writers::paraview
