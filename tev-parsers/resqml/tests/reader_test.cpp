#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "resqml_describe.hpp"
#include "resqml_fixtures.hpp"
#include "tev_parsers/resqml/mod.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace resqml_reader_test {

using namespace tev_parsers::resqml;
using tev_geometry::GeometryKind;
using resqml_describe::describe;

std::string uid(int n) { return fmt::format("d{:07x}-0000-4000-8000-000000000000", n); }

class ResqmlReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("resqml-reader");
        const auto script = std::string(RESQML_READERS_SCRIPT);
        const auto r = tev_testing::run(RESQML_PYTHON, {script, dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string read(const std::string& uuid) {
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid(uuid)});
        auto r = tev_testing::run(parser.parse(dir_->path(), "readers.epc", tev_parsers::MemorySink{}));
        return r ? describe(*r) : "error: " + r.error().full();
    }
    static inline tev_testing::TempDir* dir_ = nullptr;
};

// Every kind with its properties, and every refusal, by its text.
TEST_F(ResqmlReader, ReadsEveryKindAndRefusesWhatDoesNotFit) {
    struct Case {
        int rep;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // XOffset 1000, ArealRotation 90 dega, z increasing downward.
        {1, "points at (0 0 0)\npoints (1002 -1 -3) (1005 -4 -6) (1008 -7 -9) depth:1.5,none,none zone:1,none,3 "
            "facies:sand,shale,sand"},
        {2, "error: Property short holds 2 values, the part needs 3"},
        {3, "error: Failed to get value via lookup table"},
        {4, "lines at (0 0 0)\nlines 5 [0 1] [1 2] [3 4]"},
        {5, "lines at (0 0 0)\nlines 5 [0 1] [1 2] [2 0] [3 4]"},
        {6, "error: NodeCountPerPolyline[1] is negative (-1)"},
        {7, "surface at (0 0 0)\ntin (0 0 0) (1 0 0) (0 1 0) [0 1 2] height:10,11,12 zone@t:7"
            "\ntin (0 0 5) (1 0 5) (0 1 5) [0 1 2] height:20,21,22 zone@t:8"},
        {8, "error: Triangle 0 of patch 1 names node 0 outside 3..5"},
        // Offsets slowest first, z of rank 2; properties (NS, NF) and
        // (1, NS, NF); the cell property is left out.
        {9, "relief at (1000 2000 10)\ngrid 3x2 u(25 0 0) v(0 50 0) w(0 0 1) z10,11,12,20,21,22 porosity:1,2,3,4,5,6 "
            "zone:1,2,3,4,5,6"},
        // Offsets fastest first, z of rank 1.
        {10, "relief at (1000 2000 10)\ngrid 3x2 u(25 0 0) v(0 50 0) w(0 0 1) z10,11,12,20,21,22"},
        {11, "error: Grid2d " + uid(11) + ": ZValues holds 5 values, the grid has 6"},
        {12, "error: Lattice of " + uid(12) + ": spacing counts 2, 2 fit neither axis order of 2 × 3"},
        {13, "error: Grid2d " + uid(13) + " is not a regular lattice"},
        // Turned and flipped; a NaN elevation is missing.
        {14, "relief at (1000 0 -10)\ngrid 3x2 u(0 -25 0) v(50 0 0) w(0 0 -1) z-10,none,-12,-20,-21,-22"},
        {99, "error: Unsupported geometry type"},
        {98, "error: Feature with given subfeature id not found"},
    };
    for (const auto& c : cases) {
        resqml_fixtures::Capture capture;
        EXPECT_EQ(read(uid(c.rep)), c.expected) << "representation " << c.rep;
        if (c.rep == 10) {
            EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, "lattice offsets given fastest first"));
        }
        if (c.rep == 9) {
            EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, "cell thing"));
        }
    }
}

// The arrays of `paths` as h5py reads them, flattened.
std::vector<std::vector<double>> h5py_arrays(const std::filesystem::path& file, const std::vector<std::string>& paths) {
    std::vector<std::string> args{RESQML_READERS_SCRIPT, "dump", file.string()};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = tev_testing::run(RESQML_PYTHON, args);
    std::vector<std::vector<double>> out;
    std::istringstream lines(r.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        auto& row = out.emplace_back();
        for (double v = 0; values >> v;) row.push_back(v);
    }
    return out;
}

std::string hdf5_path(const Dataset& d) {
    const auto* h = std::get_if<Hdf5Dataset>(&d.content);
    return h ? h->path_in_hdf_file : std::string();
}

// Every point set, polyline set, triangulated set and 2-D grid of the real
// packages reads in place; points, triangles and elevations are those
// h5py reads from the same arrays, placed by the local CRS.
TEST(ResqmlRealPackages, EveryRepresentationReadsAsH5pyReadsItsArrays) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    int read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".epc") continue;
        const auto name = entry.path().filename().string();
        auto store = from_epc(dir, name);
        ASSERT_TRUE(store) << store.error().full();
        const auto h5 = entry.path().parent_path() / (entry.path().stem().string() + ".h5");
        store->for_each([&](const Uuid& id, const StoredObject& stored) {
            const auto kind = stored.object.kind;
            const Record& record = *stored.object.record;
            const Record* patch = nullptr;
            if (kind == ResqmlKind::PointSetRepresentation) patch = record.list("NodePatch").front().get();
            else if (kind == ResqmlKind::PolylineSetRepresentation) patch = record.list("LinePatch").front().get();
            else if (kind == ResqmlKind::TriangulatedSetRepresentation) patch = record.list("TrianglePatch").front().get();
            else if (kind == ResqmlKind::Grid2dRepresentation) patch = record.record("Grid2dPatch");
            else return;
            SCOPED_TRACE(name + " " + tev_helper::to_string(id));
            ++read;
            ResqmlParser parser(ResqmlReadOptions{false, id});
            auto g = tev_testing::run(parser.parse(dir, name, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().full();
            ASSERT_FALSE(g->parts.empty());
            const Record* geometry = patch->record("Geometry");
            const auto crs = local_crs_transform(geometry->get<DataObjectReference>("LocalCrs")->uuid, *store);
            ASSERT_TRUE(crs);
            const auto& points = *geometry->get<PointDataset>("Points");
            if (kind == ResqmlKind::Grid2dRepresentation) {
                const auto& z = std::get<ZValuePoints>(points.form);
                const auto expected = h5py_arrays(h5, {hdf5_path(z.z_values)});
                ASSERT_EQ(expected.size(), 1U);
                const auto* grid = g->parts.front().get_if<GeometryKind::ElevationGrid>();
                ASSERT_TRUE(grid && grid->elevation);
                ASSERT_EQ(grid->elevation->size(), expected[0].size());
                for (std::size_t i = 0; i < expected[0].size(); ++i) {
                    const auto v = grid->elevation->get(i);
                    if (std::isnan(expected[0][i])) {
                        EXPECT_FALSE(v);
                    }
                    else EXPECT_DOUBLE_EQ(v.value_or(-1e300), crs->place(Point3d{0, 0, expected[0][i]}).z);
                }
                return;
            }
            std::vector<std::string> paths{hdf5_path(std::get<Hdf5Points>(points.form).coordinates)};
            if (kind == ResqmlKind::TriangulatedSetRepresentation) paths.push_back(hdf5_path(*patch->get<Dataset>("Triangles")));
            const auto expected = h5py_arrays(h5, paths);
            ASSERT_EQ(expected.size(), paths.size());
            std::vector<tev_geometry::Point> got;
            std::vector<std::uint64_t> corners;
            if (const auto* s = g->parts.front().get_if<GeometryKind::PointSet>()) got = s->points;
            if (const auto* m = g->parts.front().get_if<GeometryKind::Tin>()) {
                got = m->points.get();
                for (const auto& t : m->primitives.get()) corners.insert(corners.end(), t.vertices.begin(), t.vertices.end());
            }
            if (const auto* l = g->parts.front().get_if<GeometryKind::MultiLine>()) got = l->points.get();
            ASSERT_EQ(got.size() * 3, expected[0].size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                const auto p = crs->place(Point3d{expected[0][3 * i], expected[0][3 * i + 1], expected[0][3 * i + 2]});
                EXPECT_DOUBLE_EQ(got[i].x, p.x);
                EXPECT_DOUBLE_EQ(got[i].y, p.y);
                EXPECT_DOUBLE_EQ(got[i].z, p.z);
            }
            if (paths.size() == 2) {
                ASSERT_EQ(corners.size(), expected[1].size());
                for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_EQ(static_cast<double>(corners[i]), expected[1][i]);
            }
        });
    }
    EXPECT_GE(read, 3);
}

} // namespace resqml_reader_test
