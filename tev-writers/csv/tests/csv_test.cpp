// The CSV writer from memory: the table's bytes, its cells, grids and their
// centres, the refusals that leave no file, and every table read back by
// Python's csv module.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_geometry/column_ledger.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/csv.hpp"

namespace tev_writers::csv {
namespace {

namespace tg = tev_testing::geometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

// Python's csv module's rows of a file.
std::vector<std::vector<std::string>> python_rows(const std::filesystem::path& file) {
    // The helper script prints the rows as a JSON array of arrays of strings, so cells are
    // compared as text, with no number parsing that could hide a difference in formatting.
    const std::string command = std::string("/usr/bin/python3 ") + CSV_READ_BACK + " '" + file.string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The exit status is checked before parsing, so a failed script is reported with its output
    // and not just as a JSON error.
    EXPECT_EQ(::pclose(p), 0) << out;
    return nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
}

struct Written {
    tev_helper::Result<FileWriter> files;
    std::filesystem::path dir;
};

// The geometry is taken by value and moved on, so a caller can hand over its own or pass an lvalue
// and keep it. The returned FileWriter can be used for a further write.
tev_helper::Result<FileWriter> write(const tev_testing::TempDir& dir, BufferedGeometry g) {
    return tev_testing::run(write_file(FileWriter(dir.path()), std::move(g)));
}

TEST(CsvWriter, WellsTableByteForByte) {
    tev_testing::TempDir dir;
    // The two columns cover a missing number and text that needs quoting. The missing depth
    // becomes an empty cell, A "1" has its quotes doubled inside an outer pair, and B,2 is quoted
    // because of its comma.
    auto g = tg::point_set("wells", {{1, 2, -3.5}, {0.25, 100000, 7}},
                           {tg::column<PropertyType::Float64>("depth", {12.5, std::nullopt}),
                            tg::column<PropertyType::String>("label", {"A \"1\"", "B,2"})});
    auto files = write(dir, std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    // Names are reported relative to the output folder, and the file takes the name of the
    // feature.
    EXPECT_EQ(files->written_files(), std::vector<std::filesystem::path>{"wells.csv"});
    EXPECT_EQ(tev_testing::read_file(dir / "wells.csv"),
              "x,y,z,depth,label\n1,2,-3.5,12.5,\"A \"\"1\"\"\"\n0.25,100000,7,,\"B,2\"");
    EXPECT_EQ(python_rows(dir / "wells.csv"),
              (std::vector<std::vector<std::string>>{{"x", "y", "z", "depth", "label"},
                                                     {"1", "2", "-3.5", "12.5", "A \"1\""},
                                                     {"0.25", "100000", "7", "", "B,2"}}));
}

// Columns named like the coordinates, like each other or not at all: each
// under a name of its own, the coordinates left alone, and the write's
// ledger says what each became.
TEST(CsvWriter, ColumnNamesMeetNeitherTheCoordinatesNorEachOther) {
    tev_testing::TempDir dir;
    // Upper and lower case count as the same name, so Z collides with the coordinate z. The last
    // column already owns x_2, which the first column must therefore skip even though it comes
    // earlier.
    auto g = tg::point_set("names", {{1, 2, 3}}, {tg::column<PropertyType::Float64>("x", {10}),
                                                  tg::column<PropertyType::Float64>("Z", {11}),
                                                  tg::column<PropertyType::Float64>("depth", {12}),
                                                  tg::column<PropertyType::Float64>("", {13}),
                                                  tg::column<PropertyType::Float64>("x_2", {14})});
    FileWriter files(dir.path());
    // The ledger has to be built from the geometry before that is moved into the write. It is
    // shared, so the test can still read it after the writer has been moved away.
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(g));
    files.set_column_ledger(ledger);
    auto written = tev_testing::run(write_file(std::move(files), std::move(g)));
    ASSERT_TRUE(written) << written.error().full();
    // x becomes x_3 because x and x_2 are both taken, Z becomes Z_2, and the nameless column is
    // called after its position, the fourth. depth and x_2 keep their names.
    EXPECT_EQ(python_rows(dir / "names.csv"),
              (std::vector<std::vector<std::string>>{{"x", "y", "z", "x_3", "Z_2", "depth", "column_4", "x_2"},
                                                     {"1", "2", "3", "10", "11", "12", "13", "14"}}));
    // Renamed columns are listed in column order; those that kept their name do not appear.
    EXPECT_EQ(ledger->summary("CSV writer").renamed,
              (std::vector<std::string>{"x \u2192 x_3", "Z \u2192 Z_2", "\"\" \u2192 column_4"}));
}

// A write that fails on the way (a file size limit standing in for a full
// disk) fails with the I/O error and leaves the folder as it was.
TEST(CsvWriter, AFailedWriteLeavesNoFile) {
    tev_testing::TempDir dir;
    std::vector<Point> points;
    std::vector<std::optional<double>> values;
    // Even at the shortest possible row of eight bytes, 50000 rows need 400000 bytes, well over
    // the limit of 204800, so the write is certain to fail after it has begun.
    for (int i = 0; i < 50000; ++i) {
        points.push_back({i * 0.5, -i * 0.25, 1000.0 + i});
        values.emplace_back(i * 1.125);
    }
    auto g = tg::point_set("bigcsv", points, {tg::column<PropertyType::Float64>("v", values)});
    // The limit applies to a child process, which sends its error text back; the parent can then
    // go on writing files as usual. The geometry is copied into the write, as the lambda holds it
    // by reference.
    const auto got = tev_testing::run_limited({.file_size = 200 * 1024}, [&] {
        auto written = write(dir, g);
        return written ? std::string() : written.error().full();
    });
    // The child must end normally: exceeding a file size limit can also kill a process by signal,
    // and then there would be no error to report or clean up after.
    EXPECT_TRUE(got.status.success()) << got.describe();
    EXPECT_NE(got.text.find("File too large"), std::string::npos) << got.text;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CsvWriter, CellsReadBackThroughPythonCsv) {
    tev_testing::TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    // Each column pairs ordinary values with the edges of its type: the smallest 64-bit integer,
    // infinities and NaN, a single-precision 0.1, and text with quotes, commas and a line feed,
    // also in a column name.
    auto g = tg::point_set(
        "cells", {{-0.0, 1e21, 1e-7}, {1, 2, 3}, {4, 5, 6}},
        {tg::column<PropertyType::Integer>("n", {-42, std::nullopt, std::numeric_limits<std::int64_t>::min()}),
         tg::column<PropertyType::Bool>("ok", {true, false, std::nullopt}),
         tg::column<PropertyType::Float32>("f", {0.1F, std::nullopt, 3.0F}),
         tg::column<PropertyType::Float64>("d", {inf, -inf, std::numeric_limits<double>::quiet_NaN()}),
         tg::column<PropertyType::String>("a,\"b\"\nc", {"<&>;{}", std::nullopt, "line\nfeed, \xC3\xA9 \"q\""}),
         tg::column<PropertyType::String>("plain", {"", " ", "x"})});
    auto files = write(dir, std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    // Numbers are written without an exponent, so 1e21 gets all its digits and 1e-7 its zeros. The
    // Float32 reads 0.1, not the longer digits it would have as a double. Booleans become 1 and 0,
    // and a missing text reads back the same as an empty one.
    EXPECT_EQ(python_rows(dir / "cells.csv"),
              (std::vector<std::vector<std::string>>{
                  {"x", "y", "z", "n", "ok", "f", "d", "a,\"b\"\nc", "plain"},
                  {"-0", "1000000000000000000000", "0.0000001", "-42", "1", "0.1", "inf", "<&>;{}", ""},
                  {"1", "2", "3", "", "0", "", "-inf", "", " "},
                  {"4", "5", "6", "-9223372036854775808", "", "3", "NaN", "line\nfeed, \xC3\xA9 \"q\"", "x"}}));
}

// Descriptors of this process on files in `dir` (removed ones too).
std::size_t descriptors_into(const std::filesystem::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        // The link of a removed file still starts with its old path, with a note appended, so
        // matching the prefix finds it too. The slash keeps a sibling folder whose name merely
        // begins the same from being counted.
        if (!ec && target.starts_with(dir.string() + "/")) ++n;
    }
    return n;
}

TEST(CsvWriter, RefusalsLeaveNoFile) {
    struct Case {
        const char* name;
        BufferedGeometry geometry;
        const char* error;
    };
    // The geometries are moved out of the cases as they run, so this list is not const, unlike the
    // case tables elsewhere.
    std::vector<Case> cases;
    cases.push_back({"no properties", tg::point_set("p", {{1, 2, 3}}), "No Properties found"});
    // A column shorter than the point list is refused with both counts instead of being padded
    // with empty cells.
    cases.push_back({"short column",
                     tg::point_set("p", {{1, 2, 3}, {4, 5, 6}}, {tg::column<PropertyType::Float64>("v", {1.0})}),
                     "Property v has 1 values for 2 points"});
    // The single value is null and could pass as an empty cell; the column is refused for its type
    // all the same.
    cases.push_back({"timestamp", tg::point_set("p", {{1, 2, 3}}, {tg::column<PropertyType::Timestamp>("t", {std::nullopt})}),
                     "CSV writer: column t holds Timestamp values, which it cannot write"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        auto files = write(dir, std::move(c.geometry));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), c.error);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        // An empty folder alone would not prove the cleanup: a file that was removed but is still
        // open has no name there, yet shows up as a descriptor.
        EXPECT_EQ(descriptors_into(dir.path()), 0U);
    }
    // A column the table cannot hold is refused by its type before any
    // file, with rows or without.
    tev_testing::TempDir dir;
    // With no points there is no value to stumble over, so the refusal can come from the column's
    // type alone.
    auto files = write(dir, tg::point_set("p", {}, {tg::column<PropertyType::Timestamp>("Time", {})}));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().root(), "CSV writer: column Time holds Timestamp values, which it cannot write");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CsvWriter, MeshesWriteVerticesWithVertexColumns) {
    tev_testing::TempDir dir;
    tev_geometry::PropertyList props;
    // Columns wrapped as primitive belong to the triangles. The mesh has one triangle and three
    // vertices, so face and area hold one value each and ptcol holds three.
    props.push_back(tev_geometry::Property::primitive(tg::column<PropertyType::Integer>("face", {7}).raw));
    props.push_back(tg::column<PropertyType::Float64>("ptcol", {1.0, 2.0, 3.0}));
    props.push_back(tev_geometry::Property::primitive(tg::column<PropertyType::Float64>("area", {0.5}).raw));
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    // The sink is global to the process. It is set just around the write and reset before the
    // first assertion, since a failing ASSERT leaves the test at once and would keep the capture
    // installed for later tests.
    tev_helper::log::set_sink(capture);
    auto files = write(dir, tg::tin("surface", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}}, {{{0, 1, 2}}}, std::move(props)));
    tev_helper::log::set_sink(nullptr);
    ASSERT_TRUE(files) << files.error().full();
    // The rows follow the vertex order, and ptcol is the sole column of the three that appears.
    EXPECT_EQ(tev_testing::read_file(dir / "surface.csv"), "x,y,z,ptcol\n0,0,0,1\n1,0,0,2\n0,1,0.5,3");
    // The cell columns have no row here: one WARN names them and says why.
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, "Cell columns are left out: this CSV holds one row per vertex");
    EXPECT_EQ(*events[0].field("columns"), "face, area");
    EXPECT_EQ(*events[0].field("file"), "surface.csv");
}

// The bounds count cells, the upper one excluded: from (0, 0, 0) to (2, 1, 1) there are two cells.
// One step along an axis is 10, 10 and 5.
tev_geometry::BufferedVoxet voxet(tev_geometry::GridBound bounds, std::vector<std::optional<double>> values) {
    tev_geometry::CommonData m = tg::meta("grid", {tg::column<PropertyType::Float64>("v", std::move(values))});
    return tev_geometry::BufferedVoxet{m, bounds, {{10, 0, 0}, {0, 10, 0}, {0, 0, 5}}, std::nullopt, std::nullopt};
}

TEST(CsvWriter, RegularGridsWriteCellCentres) {
    struct Case {
        const char* name;
        tev_geometry::GridBound bounds;
        const char* text;
    };
    // A centre is the index plus a half, times the step. Cell (0, 0, 0) gives 5, 5, 2.5; cell (3,
    // -1, 2) gives 3.5 × 10 = 35, -0.5 × 10 = -5 and 2.5 × 5 = 12.5.
    const Case cases[] = {
        {"from zero", {{0, 0, 0}, {2, 1, 1}}, "x,y,z,v\n5,5,2.5,1\n15,5,2.5,2"},
        // Index positions are absolute: a grid from (3, -1, 2) starts there.
        {"shifted", {{3, -1, 2}, {5, 0, 3}}, "x,y,z,v\n35,-5,12.5,1\n45,-5,12.5,2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        auto files = write(dir, BufferedGeometry::make<GeometryKind::Voxet>(voxet(c.bounds, {1.0, 2.0})));
        ASSERT_TRUE(files) << files.error().full();
        EXPECT_EQ(tev_testing::read_file(dir / "grid.csv"), c.text);
    }
    tev_testing::TempDir dir;
    // The length check counts cells for a grid, and its message says so: one value cannot fill two
    // cells.
    auto files = write(dir, BufferedGeometry::make<GeometryKind::Voxet>(voxet({{0, 0, 0}, {2, 1, 1}}, {1.0})));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().root(), "Property v has 1 values for 2 cells");
}

TEST(CsvWriter, StructuredGridRowsAreLiveCellsAtTheirCornersMean) {
    namespace sg = tev_geometry::buffered_geometry::s_grid;
    // Nodes are listed with x running fastest, then y, then z: 3 × 2 × 2 nodes enclose two cells
    // side by side along x.
    std::vector<Point> nodes;
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) nodes.push_back(Point{double(x), double(y), double(z)});
        }
    }
    tev_geometry::RawProperty raw = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "layer");
    ASSERT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<PropertyType::Integer>(20)));
    ASSERT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<PropertyType::Integer>(30)));
    tev_geometry::PropertyList props;
    props.push_back(tev_geometry::Property::primitive(std::move(raw)));
    // Here the bounds count nodes, unlike those of the regular grid above. Cell alignment
    // therefore asks for two layer values, not twelve.
    auto g = tev_geometry::BufferedSGrid::create(tg::meta("sgrid", std::move(props)), {{0, 0, 0}, {3, 2, 2}}, nodes,
                                                 std::nullopt, false, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    ASSERT_TRUE(g) << g.error().full();
    // Node 1 is corner 0 of cell 1: its split moves that corner only.
    tev_geometry::FullSplitNode split{1, Point{1, -0.5, 0}, {}};
    split.shifted_cells[0] = true;
    // The split is added after the grid exists and before it is moved into the write, so the
    // writer sees the shifted corner when it averages.
    sg::add_split_node(*g, split);
    tev_testing::TempDir dir;
    auto files = write(dir, BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g)));
    ASSERT_TRUE(files) << files.error().full();
    // Each row is the mean of eight corners. In cell 1 one corner's y drops from 0 to -0.5, so the
    // mean is (4 × 1 - 0.5) / 8 = 0.4375; cell 0 shares the node but keeps 0.5.
    EXPECT_EQ(tev_testing::read_file(dir / "sgrid.csv"), "x,y,z,layer\n0.5,0.5,0.5,20\n1.5,0.4375,0.5,30");
}

TEST(CsvWriter, EveryPartOfACollectionAndEveryWriteHasItsOwnFile) {
    tev_testing::TempDir dir;
    // The number serves as both the x coordinate and the column's value, so a row that landed in
    // the wrong file is recognisable at once.
    auto part = [](std::string name, double x, std::string column) {
        return tg::point_set(std::move(name), {{x, 0, 0}}, {tg::column<PropertyType::Float64>(std::move(column), {x})});
    };
    // Three parts of one kind: a file each, under the part's name with the
    // part's own columns, none filled for another part.
    std::vector<BufferedGeometry> parts;
    parts.push_back(part("a", 1.0, "v"));
    parts.push_back(part("b", 2.0, "w"));
    parts.push_back(part("c", 3.0, "v"));
    auto files = write(dir, tg::collection("three", std::move(parts)));
    ASSERT_TRUE(files) << files.error().full();
    // The files are listed in the order of the parts, which the index used at the end of this test
    // relies on.
    EXPECT_EQ(files->written_files(), (std::vector<std::filesystem::path>{"a.csv", "b.csv", "c.csv"}));
    EXPECT_EQ(tev_testing::read_file(dir / "a.csv"), "x,y,z,v\n1,0,0,1");
    EXPECT_EQ(tev_testing::read_file(dir / "b.csv"), "x,y,z,w\n2,0,0,2");
    EXPECT_EQ(tev_testing::read_file(dir / "c.csv"), "x,y,z,v\n3,0,0,3");
    // A part without columns beside one with them: its coordinates alone;
    // a collection of such parts only has nothing to tabulate.
    {
        tev_testing::TempDir bare_dir;
        std::vector<BufferedGeometry> mixed;
        mixed.push_back(part("held", 5.0, "v"));
        mixed.push_back(tg::point_set("bare", {{6, 0, 0}}, {}));
        auto written = write(bare_dir, tg::collection("mixed", std::move(mixed)));
        ASSERT_TRUE(written) << written.error().full();
        // One part with a column is enough for the collection to be written, and the bare part
        // then still gets its file.
        EXPECT_EQ(tev_testing::read_file(bare_dir / "bare.csv"), "x,y,z\n6,0,0");
        std::vector<BufferedGeometry> none;
        none.push_back(tg::point_set("bare", {{6, 0, 0}}, {}));
        none.push_back(tg::point_set("bare2", {{7, 0, 0}}, {}));
        tev_testing::TempDir none_dir;
        // Whether there is anything to tabulate is decided for the collection as a whole, before a
        // file for the first part can appear.
        auto refused = write(none_dir, tg::collection("none", std::move(none)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "No Properties found");
        EXPECT_TRUE(std::filesystem::is_empty(none_dir.path()));
    }
    // The same name again: a file of its own.
    auto again = tev_testing::run(write_file(std::move(*files), part("a", 4.0, "v")));
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_EQ(again->written_files().size(), 4U);
    EXPECT_EQ(tev_testing::read_file(dir / again->written_files()[3]), "x,y,z,v\n4,0,0,4");
    // The test does not fix how the second file is named, just that it differs from the first
    // a.csv.
    EXPECT_NE(again->written_files()[0], again->written_files()[3]);
}

} // namespace
} // namespace tev_writers::csv
