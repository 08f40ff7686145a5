#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "resqml_describe.hpp"
#include "resqml_fixtures.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace resqml_ijk_grid_test {

using namespace tev_parsers::resqml;
using tev_geometry::GeometryKind;
using tev_helper::log::Level;
namespace nf = tev_geometry::node_flag;

std::string uid(int n) { return fmt::format("d{:07x}-0000-4000-8000-000000000000", n); }

class IjkGrid : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("resqml-ijk");
        const auto r = tev_testing::run(RESQML_PYTHON, {std::string(RESQML_IJK_SCRIPT), dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(int grid, bool as_voxet) {
        ResqmlParser parser(ResqmlReadOptions{as_voxet, *tev_helper::parse_uuid(uid(grid))});
        return tev_testing::run(parser.parse(dir_->path(), "ijk.epc", tev_parsers::MemorySink{}));
    }
    static std::string text(int grid, bool as_voxet) {
        auto r = read(grid, as_voxet);
        return r ? resqml_describe::describe(*r) : "error: " + r.error().full();
    }
    static const tev_geometry::BufferedSGrid* sgrid(const tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>& r) {
        if (!r || r->parts.size() != 1) return nullptr;
        return r->parts.front().get_if<GeometryKind::SGrid>();
    }
    static inline tev_testing::TempDir* dir_ = nullptr;
};

// One cell: the flag words of its corners, and their bytes as stored.
TEST_F(IjkGrid, FlagWordsOfOneCellAreStoredMostSignificantByteFirst) {
    const auto r = read(1, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    ASSERT_TRUE(g->flags);
    constexpr std::uint32_t borders = nf::ON_U_BORDER | nf::ON_V_BORDER | nf::ON_W_BORDER;
    constexpr std::uint32_t dead = nf::DEAD_CELL | nf::DEAD_CELL_U_BORDER | nf::DEAD_CELL_V_BORDER | nf::DEAD_CELL_W_BORDER;
    struct Case {
        std::uint64_t node;
        std::uint32_t word;
    };
    const Case cases[] = {
        {0, borders | nf::NEXT_U_MASK | nf::NEXT_V_MASK | nf::NEXT_W_MASK},
        {1, borders | dead | nf::NEXT_V_MASK | nf::NEXT_W_MASK | nf::PREVIOUS_U_MASK | nf::DEAD_NODE_ON_BORDER},
        {7, borders | dead | nf::PREVIOUS_U_MASK | nf::PREVIOUS_V_MASK | nf::PREVIOUS_W_MASK | nf::DEAD_NODE_ON_BORDER},
    };
    for (const auto& c : cases) EXPECT_EQ(g->flags->word(c.node), c.word) << "node " << c.node;
    const auto bytes = g->flags->flag_data.span();
    ASSERT_EQ(bytes.size(), 32U);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[4], bytes[5], bytes[6], bytes[7]}),
              (std::array<std::uint8_t, 4>{0x17, 0x83, 0x80, 0x0E}));
}

// Every grid of the package, as a structured grid and as a voxet, by what
// it reads into, or its error verbatim.
TEST_F(IjkGrid, ReadsEveryGridOrRefusesItVerbatim) {
    const std::string refused = "error: Cannot parse IjkGrid as voxet. Try parsing as SGrid.: ";
    struct Case {
        int grid;
        bool as_voxet;
        std::string expected;
        std::string warning = {};
    };
    const std::vector<Case> cases = {
        // 2 × 1 × 1 at x = 0, 10, 20, y 0 / 5, z 0 / −3; then z increasing
        // downward.
        {6, true, "flat at (0 0 0)\nvoxet 2x1x1 u(10 0 0) v(0 5 0) w(0 0 -3) fill@t:1.5,2.5"},
        {7, true, "flat down at (0 0 -0)\nvoxet 2x1x1 u(10 0 0) v(0 5 0) w(0 0 3)"},
        // A lattice passes the voxet road; the same grid with one node moved
        // by 1 m does not, and reads as a structured grid.
        {8, true, "lattice at (100 200 300)\nvoxet 2x3x4 u(10 0 0) v(0 20 0) w(0 0 -5)"},
        // KDirection "not monotonic" is legal: the same grid reads.
        {32, true, "lattice at (100 200 300)\nvoxet 2x3x4 u(10 0 0) v(0 20 0) w(0 0 -5)"},
        {9, true, refused + "node (1, 1, 2) lies off the lattice of cell (0, 0, 0)"},
        {2, true, refused + "IJK grid contains K-gaps: This grid cannot be parsed as a voxet."},
        {3, true, refused + "The geometry has split nodes and split faces and cannot be parsed as voxet (try parsing "
                            "as sgrid)."},
        {20, true, "error: Broken voxet: Point count is 8 but grid size is (1, 1, 2)"},
        // Node and cell properties: a part each, the cells' first, over one
        // grid; a voxet's node part samples the nodes, half a step before
        // node (0, 0, 0).
        {4, true, "nodal at (-5.125 -5 2.75)\nvoxet 2x2x2 u(10 0 -0.5) v(0 10 0) w(0.25 0 -5) depth:0,10,20,30,40,50,60,70"},
        {5, true, "mixed at (0 0 0)\nvoxet 1x1x1 u(10 0 -0.5) v(0 10 0) w(0.25 0 -5) facies@t:7\n"
                  "voxet 2x2x2 u(10 0 -0.5) v(0 10 0) w(0.25 0 -5) depth:0,10,20,30,40,50,60,70"},
        {5, false, "mixed at (0 0 -5.5)\nsgrid 2x2x2 cells (0 0 0) (10 0 -0.5) (0 10 0) (10 10 -0.5) (0.25 0 -5) (10.25"
                   " 0 -5.5) (0.25 10 -5) (10.25 10 -5.5) flags 38007 1783800e 17838015 1783801c 17838023 1783802a 17838031 17838038 facies@t:7\nsgrid 2x2x2 nodes (0 0 0) (10 0 -0.5) (0 10 0) (10 10 -0.5) (0.25 0 -5) (10.25"
                   " 0 -5.5) (0.25 10 -5) (10.25 10 -5.5) flags 38007 1783800e 17838015 1783801c 17838023 1783802a 17838031 17838038 depth:0,10,20,30,40,50,60,70"},
        // Errors.
        {11, false, "error: IJK grid " + uid(11) + ": node (0, 0, 0) of a live cell has no coordinates"},
        {12, false, "error: IJK grid must have PillarGeometryIsDefined in order to be parsed as an SGrid."},
        {13, false, "error: IJK grid " + uid(13) + ": KGaps.Count is 1 but GapAfterLayer holds 2 gaps"},
        {14, false, "error: Split coordinate line 0 names pillar 99 outside 0..8"},
        {15, false, "error: Unknown shifted cell configuration", "Unknown shifted cell configuration"},
        {16, false, "error: Unknown split face kind orientation", "Unknown split face kind orientation"},
        {17, false, "error: Unknown shape of the point array", "Unknown shape of the point array"},
        {18, false, "error: IJK grid " + uid(18) + ": PillarGeometryIsDefined holds 3 values, the grid has 4 pillars"},
        {21, false, "error: IJK grid " + uid(21) + ": node (2, 0, 0) of a live cell has no coordinates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("grid {} as {}", c.grid, c.as_voxet ? "voxet" : "sgrid"));
        resqml_fixtures::Capture capture;
        const auto got = text(c.grid, c.as_voxet);
        if (!c.expected.empty()) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.has(Level::Warn, c.warning)) << got;
        }
    }
    // The listing names every property on both roads, and the kind the
    // read takes: the grid with one node off its lattice is a structured
    // grid also where voxets are asked for, and no voxet it lists is
    // refused as no voxet (a grid whose masks do not fit it fails alike on
    // both roads).
    for (const bool voxet : {true, false}) {
        auto headers = read_resqml_headers(dir_->path(), "ijk.epc",
                                           voxet ? tev_parsers::ReaderGeometryKind::Voxet : tev_parsers::ReaderGeometryKind::SGrid);
        ASSERT_TRUE(headers) << headers.error().full();
        int moved = 0;
        for (const auto& h : *headers) {
            SCOPED_TRACE(h.name);
            if (h.name == "mixed") {
                ASSERT_EQ(h.properties.size(), 2U);
                EXPECT_EQ(h.properties[0].name, "depth");
                EXPECT_EQ(h.properties[0].alignment, 0);
                EXPECT_EQ(h.properties[1].name, "facies");
                EXPECT_EQ(h.properties[1].alignment, 1);
            }
            if (h.name == "nodal") {
                EXPECT_EQ(h.properties.size(), 1U);
            }
            if (h.name == "moved") {
                EXPECT_EQ(h.geometry_kind, tev_parsers::ReaderGeometryKind::SGrid);
                ++moved;
            }
            if (h.geometry_kind == tev_parsers::ReaderGeometryKind::Voxet) {
                const auto uuid = *tev_helper::parse_uuid(*h.optional_text);
                ResqmlParser parser(ResqmlReadOptions{true, uuid});
                auto g = tev_testing::run(parser.parse(dir_->path(), "ijk.epc", tev_parsers::MemorySink{}));
                if (!g) {
                    ResqmlParser as_sgrid(ResqmlReadOptions{false, uuid});
                    auto s = tev_testing::run(as_sgrid.parse(dir_->path(), "ijk.epc", tev_parsers::MemorySink{}));
                    EXPECT_EQ(s ? std::string("read") : s.error().full(), g.error().full());
                }
            }
        }
        EXPECT_EQ(moved, 1);
    }
    auto nodal = read(4, false);
    const auto* g = sgrid(nodal);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->prop_alignment, tev_geometry::GridPropertyAlignment::Point);
    EXPECT_EQ(resqml_describe::columns_of(g->metadata), " depth:0,10,20,30,40,50,60,70");
    // The two parts of the mixed grid are one grid to a writer.
    auto mixed = read(5, false);
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(tev_geometry::parts_over_one_grid(*mixed));
    EXPECT_EQ(mixed->parts[0].get_if<GeometryKind::SGrid>()->prop_alignment, tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_EQ(mixed->parts[1].get_if<GeometryKind::SGrid>()->prop_alignment, tev_geometry::GridPropertyAlignment::Point);
    auto mixed_voxet = read(5, true);
    ASSERT_TRUE(mixed_voxet);
    EXPECT_TRUE(tev_geometry::parts_over_one_grid(*mixed_voxet));
}

// A lattice's offsets are matched to K, J, I by their spacing counts: the
// reverse order reads with a warning on both roads, counts that fit
// neither order are refused.
TEST_F(IjkGrid, LatticeOffsetsAreMatchedToTheirAxes) {
    struct Case {
        int grid;
        std::uint64_t ni, nj, nk;
    };
    for (const auto& c : {Case{22, 4, 3, 1}, Case{23, 2, 3, 4}}) {
        SCOPED_TRACE(c.grid);
        resqml_fixtures::Capture capture;
        const auto voxet = text(c.grid, true);
        EXPECT_NE(voxet.find(fmt::format("voxet {}x{}x{} u(10 0 0) v(0 20 0) w(0 0 5)", c.ni, c.nj, c.nk)),
                  std::string::npos)
            << voxet;
        EXPECT_TRUE(capture.has(Level::Warn, "lattice offsets given fastest first"));
        auto r = read(c.grid, false);
        const auto* g = sgrid(r);
        ASSERT_TRUE(g) << (r ? "" : r.error().full());
        const auto& points = g->points.get();
        ASSERT_EQ(points.size(), (c.ni + 1) * (c.nj + 1) * (c.nk + 1));
        for (std::uint64_t n = 0; n < points.size(); ++n) {
            const auto i = n % (c.ni + 1);
            const auto j = n / (c.ni + 1) % (c.nj + 1);
            const auto k = n / ((c.ni + 1) * (c.nj + 1));
            EXPECT_EQ(points[n].x, 10.0 * static_cast<double>(i)) << n;
            EXPECT_EQ(points[n].y, 20.0 * static_cast<double>(j)) << n;
            EXPECT_EQ(points[n].z, 5.0 * static_cast<double>(k)) << n;
        }
    }
    // Written K, J, I: no warning.
    resqml_fixtures::Capture capture;
    EXPECT_EQ(text(8, true).rfind("error", 0), std::string::npos);
    EXPECT_FALSE(capture.has(Level::Warn, "lattice offsets given fastest first"));
    for (const bool voxet : {true, false}) {
        const auto got = text(24, voxet);
        EXPECT_NE(got.find("Lattice of " + uid(24) + ": spacing counts 3, 3, 3 fit neither axis order of 1 × 3 × 4 cells"),
                  std::string::npos)
            << got;
    }
}

// Points on parametric lines (two knots, linear between the control
// points) on both roads; the other knot counts and line kinds are refused.
TEST_F(IjkGrid, PointsOnParametricLinesReadOnBothRoads) {
    auto r = read(33, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    const auto& points = g->points.get();
    ASSERT_EQ(points.size(), 18U);
    for (std::uint64_t n = 0; n < points.size(); ++n) {
        const double i = static_cast<double>(n % 3), j = static_cast<double>(n / 3 % 2), k = static_cast<double>(n / 6);
        EXPECT_EQ(points[n], (tev_geometry::Point{10 * i + 2.5 * k, 10 * j, -50 * k})) << n;
    }
    EXPECT_EQ(text(33, true), "parametric at (0 0 -0)\nvoxet 2x1x2 u(10 0 0) v(0 10 0) w(2.5 0 -50)");
    for (const bool voxet : {true, false}) {
        EXPECT_NE(text(34, voxet).find("Unsupported knot_count (not 2)"), std::string::npos) << text(34, voxet);
        EXPECT_NE(text(35, voxet).find("Unsupported line kind index: Vertical"), std::string::npos) << text(35, voxet);
        EXPECT_NE(text(36, voxet).find("Invalid Line Kind Index: 7"), std::string::npos) << text(36, voxet);
    }
}

// On the voxet road a cell CellGeometryIsDefined marks undefined, or one
// touching an undefined pillar, holds no sample; masks of the wrong length
// are refused as on the structured-grid road.
TEST_F(IjkGrid, DeadCellsOfAVoxetHoldNoSample) {
    const auto values = [](std::vector<int> missing) {
        std::string out;
        for (int c = 0; c < 24; ++c) {
            out += (c ? "," : "") + (std::find(missing.begin(), missing.end(), c) != missing.end() ? std::string("none")
                                                                                                  : std::to_string(c));
        }
        return out;
    };
    const std::string head = "\nvoxet 4x3x2 u(1 0 0) v(0 1 0) w(0 0 1) value@t:";
    EXPECT_EQ(text(29, true), "dead cells at (0 0 0)" + head + values({5, 17}));
    EXPECT_EQ(text(30, true), "dead pillar at (0 0 0)" + head + values({0, 12}));
    EXPECT_EQ(text(31, true), "error: IJK grid " + uid(31) + ": CellGeometryIsDefined holds 5 values, the grid has 24 cells");
    EXPECT_EQ(text(31, false), "error: IJK grid " + uid(31) + ": CellGeometryIsDefined holds 5 values, the grid has 24 cells");
}

// K gaps after layers 0 and 2 of Nk = 4: seven node layers, cell positions
// 1 and 4 dead with missing values; the cell mask is a boolean enumeration
// and the porosity chunked and deflated.
TEST_F(IjkGrid, KGapsAreDeadCellLayersWithMissingValues) {
    const auto r = read(2, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    EXPECT_EQ(g->bounds.upper, (tev_geometry::IndexPoint{3, 2, 7}));
    ASSERT_EQ(g->points.size(), 42U);
    for (std::uint64_t pos = 0; pos < 6; ++pos) {
        const bool gap = pos == 1 || pos == 4;
        for (std::uint64_t i = 0; i < 2; ++i) {
            EXPECT_EQ((*g->flags->word(pos * 6 + i) & nf::DEAD_CELL) != 0, gap) << "cell " << i << " at " << pos;
        }
    }
    EXPECT_EQ(resqml_describe::columns_of(g->metadata),
              " poro@t:0.5,1.5,none,none,2.5,3.5,4.5,5.5,none,none,6.5,7.5 zone@t:1,2,none,none,3,none,5,6,none,none,7,8");
}

// A split line on pillar 4 of a 2 × 2 grid for columns 1 and 3, and an
// L-shaped fault trace over pillars 0, 1, 4 (a cells sub-representation
// adds no face).
TEST_F(IjkGrid, SplitLinesAndFaultTracesMarkTheirNodes) {
    const auto r = read(3, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    ASSERT_EQ(g->split_nodes.vec.size(), 2U);
    const std::array<bool, 8> shifted{true, false, true, false, true, false, true, false};
    for (std::size_t n = 0; n < 2; ++n) {
        const auto& split = g->split_nodes.vec[n];
        EXPECT_EQ(split.vertex_index, 4U + 9U * n);
        EXPECT_EQ(split.shifted_cells, shifted);
        const auto& base = g->points[split.vertex_index];
        EXPECT_EQ(split.destination, (tev_geometry::Point{base.x + 0.5, base.y, base.z}));
    }
    ASSERT_EQ(g->split_faces.size(), 1U);
    const auto& face = g->split_faces[0];
    EXPECT_EQ(face.name, "fault A");
    // Cells numbered as the grid's: one cell layer. The +I step 0 → 1 runs
    // along the grid's low J border (its cell would be (0, -1)); the +J
    // step 1 → 4 is the +u face of cell (0, 0).
    EXPECT_EQ(face.cell_indices.get(), (std::vector<std::uint64_t>{0}));
    using D = tev_geometry::SplitFaceDirection;
    EXPECT_EQ(face.cell_orientations.get(), (std::vector<D>{D::UPlus}));
    constexpr std::uint32_t marks = nf::SPLIT_MASK | nf::FACE_U_CUT | nf::FACE_V_CUT | nf::U_CUT | nf::V_CUT |
                                    nf::FAULT_END_MASK;
    struct Case {
        std::uint64_t node;
        std::uint32_t bits;
    };
    const std::vector<Case> cases = {
        {0, nf::V_CUT | nf::FACE_V_CUT | nf::FAULT_END_MASK},
        {1, nf::V_CUT | nf::U_CUT | nf::FACE_U_CUT | nf::FACE_V_CUT},
        {4, nf::U_CUT | nf::FAULT_END_MASK | nf::SPLIT_MASK},
        {2, 0},
    };
    for (const auto& c : cases) {
        for (std::uint64_t layer = 0; layer < 2; ++layer) {
            EXPECT_EQ(*g->flags->word(c.node + 9 * layer) & marks, c.bits) << "node " << c.node << " layer " << layer;
        }
    }
}

// A node column of a grid with split lines holds its nodes' values layer
// by layer, each layer's split line values left out (they are read and
// dropped between two layers' nodes).
TEST_F(IjkGrid, NodeValuesSkipTheSplitLinesValues) {
    const auto r = read(37, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    EXPECT_EQ(g->prop_alignment, tev_geometry::GridPropertyAlignment::Point);
    EXPECT_EQ(resqml_describe::columns_of(g->metadata), " depth:0,1,2,3,4,5,6,7,8,100,101,102,103,104,105,106,107,108");
}

// Each split face lies on its trace: the four corner nodes of the face of
// cell (i, j, k) in its orientation stand on the trace's pillars and carry
// its cut bits. A trace along the grid's border keeps its cut bits and
// gives no face.
TEST_F(IjkGrid, SplitFacesLieOnTheirTraces) {
    using D = tev_geometry::SplitFaceDirection;
    struct Case {
        int grid;
        std::vector<std::uint64_t> pillars;
        std::vector<std::uint64_t> cells;
        std::vector<D> orientations;
    };
    const std::vector<Case> cases = {
        {25, {2, 7, 12, 17}, {1, 13, 25, 5, 17, 29, 9, 21, 33}, std::vector<D>(9, D::UPlus)},
        {26, {17, 12, 7, 2}, {10, 22, 34, 6, 18, 30, 2, 14, 26}, std::vector<D>(9, D::UMinus)},
        {27, {2, 7, 8}, {1, 13, 25, 2, 14, 26}, {D::UPlus, D::UPlus, D::UPlus, D::VPlus, D::VPlus, D::VPlus}},
        {28, {0, 5, 10}, {}, {}},
    };
    constexpr std::uint64_t ni = 4, nj = 3, nu = 5, pillars = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid);
        const auto r = read(c.grid, false);
        const auto* g = sgrid(r);
        ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
        ASSERT_EQ(g->split_faces.size(), 1U);
        const auto& face = g->split_faces[0];
        EXPECT_EQ(face.cell_indices.get(), c.cells);
        EXPECT_EQ(face.cell_orientations.get(), c.orientations);
        for (std::size_t f = 0; f < face.cell_indices.size(); ++f) {
            const std::uint64_t cell = face.cell_indices[f];
            const std::uint64_t i = cell % ni, j = cell / ni % nj, k = cell / (ni * nj);
            const D d = face.cell_orientations[f];
            const bool u_face = d == D::UPlus || d == D::UMinus;
            // The face's edge in the layer: two pillars, then the same two
            // one node layer up.
            const std::uint64_t fi = d == D::UPlus ? i + 1 : i;
            const std::uint64_t fj = d == D::VPlus ? j + 1 : j;
            const std::array<std::uint64_t, 2> edge{fi + nu * fj, u_face ? fi + nu * (fj + 1) : fi + 1 + nu * fj};
            for (const auto p : edge) {
                EXPECT_NE(std::find(c.pillars.begin(), c.pillars.end(), p), c.pillars.end()) << "face " << f << " pillar " << p;
                for (const std::uint64_t layer : {k, k + 1}) {
                    const auto word = *g->flags->word(p + pillars * layer);
                    EXPECT_NE(word & (u_face ? nf::U_CUT : nf::V_CUT), 0U) << "face " << f << " node " << p + pillars * layer;
                }
            }
        }
        // Every pillar of the trace carries a cut bit in every node layer.
        for (const auto p : c.pillars) {
            for (std::uint64_t layer = 0; layer < 4; ++layer) {
                EXPECT_NE(*g->flags->word(p + pillars * layer) & (nf::U_CUT | nf::V_CUT), 0U) << p << " " << layer;
            }
        }
    }
}

// Non-finite coordinates: allowed where every cell around the node is
// dead (then the last finite coordinates), refused on a live cell (the
// errors table); an undefined pillar kills the cells around it.
TEST_F(IjkGrid, DeadNodesMayLackCoordinates) {
    const auto r = read(10, false);
    const auto* g = sgrid(r);
    ASSERT_TRUE(g) << (r ? "no sgrid" : r.error().full());
    EXPECT_NE(*g->flags->word(1) & nf::DEAD_CELL, 0U);
    EXPECT_NE(*g->flags->word(2) & nf::DEAD_NODE, 0U);
    EXPECT_EQ(g->points[2], g->points[1]);
    EXPECT_EQ(g->points[11].z, g->points[10].z);
    EXPECT_TRUE(std::isfinite(g->points[11].x));

    const auto dead_pillar = read(19, false);
    const auto* d = sgrid(dead_pillar);
    ASSERT_TRUE(d) << (dead_pillar ? "no sgrid" : dead_pillar.error().full());
    EXPECT_NE(*d->flags->word(0) & nf::DEAD_CELL, 0U);
    EXPECT_EQ(*d->flags->word(1) & nf::DEAD_CELL, 0U);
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
        for (std::string v; values >> v;) row.push_back(std::stod(v));
    }
    return out;
}

// Every IJK grid of the real packages reads as a structured grid; its
// nodes and split nodes are the points h5py reads, placed by the local CRS.
TEST(ResqmlRealIjkGrids, EveryGridReadsAsH5pyReadsItsPoints) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    int read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".epc") continue;
        const auto name = entry.path().filename().string();
        auto store = from_epc(dir, name);
        ASSERT_TRUE(store) << store.error().full();
        const auto h5 = entry.path().parent_path() / (entry.path().stem().string() + ".h5");
        store->for_each([&](const Uuid& id, const StoredObject& stored) {
            if (stored.object.kind != ResqmlKind::IjkGridRepresentation) return;
            SCOPED_TRACE(name + " " + tev_helper::to_string(id));
            ++read;
            ResqmlParser parser(ResqmlReadOptions{false, id});
            auto g = tev_testing::run(parser.parse(dir, name, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().full();
            ASSERT_EQ(g->parts.size(), 1U);
            const auto* grid = g->parts.front().get_if<GeometryKind::SGrid>();
            ASSERT_TRUE(grid);
            const Record* geometry = stored.object.record->record("Geometry");
            const auto crs = local_crs_transform(geometry->get<DataObjectReference>("LocalCrs")->uuid, *store);
            ASSERT_TRUE(crs);
            const auto& coordinates = std::get<Hdf5Points>(geometry->get<PointDataset>("Points")->form).coordinates;
            const auto path = std::get<Hdf5Dataset>(coordinates.content).path_in_hdf_file;
            const auto expected = h5py_arrays(h5, {path});
            ASSERT_EQ(expected.size(), 1U);
            const auto layers = static_cast<std::size_t>(grid->bounds.upper.z);
            const auto pillars = static_cast<std::size_t>(grid->bounds.upper.x * grid->bounds.upper.y);
            const std::size_t stride = expected[0].size() / 3 / layers;
            ASSERT_EQ(grid->points.size(), layers * pillars);
            const auto placed = [&](std::size_t at) {
                const auto p = crs->place(Point3d{expected[0][3 * at], expected[0][3 * at + 1], expected[0][3 * at + 2]});
                return tev_geometry::Point{p.x, p.y, p.z};
            };
            for (std::size_t k = 0; k < layers; ++k) {
                for (std::size_t p = 0; p < pillars; ++p) {
                    ASSERT_EQ(grid->points[k * pillars + p], placed(k * stride + p)) << "node " << k * pillars + p;
                }
            }
            const std::size_t lines = stride - pillars;
            ASSERT_EQ(grid->split_nodes.vec.size(), lines * layers);
            for (std::size_t n = 0; n < grid->split_nodes.vec.size(); ++n) {
                EXPECT_EQ(grid->split_nodes.vec[n].destination, placed((n / lines) * stride + pillars + n % lines));
            }
            // Every cell of these grids is defined.
            for (std::uint64_t n = 0; n < grid->points.size(); ++n) {
                const auto i = n % static_cast<std::uint64_t>(grid->bounds.upper.x);
                const auto j = n / static_cast<std::uint64_t>(grid->bounds.upper.x) % static_cast<std::uint64_t>(grid->bounds.upper.y);
                const auto k = n / pillars;
                const bool cell = i + 1 < static_cast<std::uint64_t>(grid->bounds.upper.x) &&
                                  j + 1 < static_cast<std::uint64_t>(grid->bounds.upper.y) && k + 1 < layers;
                if (cell && stored.object.record->record("KGaps") == nullptr) {
                    ASSERT_EQ(*grid->flags->word(n) & nf::DEAD_CELL, 0U) << "node " << n;
                }
            }
        });
    }
    EXPECT_GE(read, 5);
}

} // namespace resqml_ijk_grid_test
