// Surface sections of structured grids: hand-made box grids cut by single
// triangles and by the grids' own hulls, with the pieces checked by cell
// and by area.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection/property_sections/horizontal.hpp"

namespace {

using tev_geometry::BufferedSGrid;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::TinMesh;
using tev_intersection::SectionTriangle;
using tev_intersection::property_sections::horizontal::surface_section;

// A box grid of nx × ny × nz cells of edge `size`, axes along x, y, z,
// corner (0, 0, 0); the cells in `dead` are excluded. Its node flags mark
// the outer nodes as border nodes, which is how its hull is found. With
// `w_down` the w axis runs down from z = nz · size, as layers are counted
// from the top: the hull's w-minimum face is then the grid's top.
BufferedSGrid box_grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, double size,
                       const std::set<std::uint64_t>& dead = {}, bool w_down = false) {
    namespace nf = tev_geometry::node_flag;
    std::vector<Point> points;
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                points.push_back(Point{x * size, y * size, (w_down ? nz - z : z) * size});
            }
        }
    }
    auto grid = BufferedSGrid::create(tev_geometry::CommonData{"box", {}, {}, {}, false},
                                      tev_geometry::GridBound{{0, 0, 0}, {nx + 1, ny + 1, nz + 1}}, std::move(points),
                                      std::nullopt, true, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(grid.has_value()) << grid.error().full();
    // A dead cell is marked on its lowest node.
    std::set<std::int64_t> marked;
    for (const std::uint64_t cell : dead) {
        const std::int64_t c = static_cast<std::int64_t>(cell);
        marked.insert(c % nx + (nx + 1) * (c / nx % ny + (ny + 1) * (c / (nx * ny))));
    }
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                std::uint32_t word = marked.contains(x + (nx + 1) * (y + (ny + 1) * z)) ? nf::DEAD_CELL : 0;
                if (x == 0 || x == nx) word |= nf::ON_U_BORDER;
                if (y == 0 || y == ny) word |= nf::ON_V_BORDER;
                if (z == 0 || z == nz) word |= nf::ON_W_BORDER;
                const std::array<std::uint8_t, 4> bytes{
                    static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                EXPECT_TRUE(tev_geometry::buffered_geometry::s_grid::push_node_flags(*grid, bytes).has_value());
            }
        }
    }
    return std::move(*grid);
}

TinMesh triangles(const std::vector<std::array<Point, 3>>& list) {
    std::vector<Point> corners;
    for (const auto& t : list) corners.insert(corners.end(), t.begin(), t.end());
    return TinMesh::from_triangle_soup("surface", {}, std::move(corners), {}, {}, false);
}

TinMesh hull_of(const BufferedSGrid& grid) {
    auto hull = tev_algorithms::segmentation::segment_grid(grid, false, 2);
    EXPECT_TRUE(hull.has_value() && hull->kind() == GeometryKind::Tin) << (hull ? "" : hull.error().full());
    if (!hull || hull->kind() != GeometryKind::Tin) return TinMesh{};
    return *hull->get_if<GeometryKind::Tin>();
}

double area(const SectionTriangle& t) {
    const auto n = tev_geometryhelper::types::cross(t.b - t.a, t.c - t.a);
    return 0.5 * tev_geometryhelper::types::length(n);
}

std::map<std::uint64_t, double> area_per_cell(const std::vector<SectionTriangle>& pieces) {
    std::map<std::uint64_t, double> out;
    for (const auto& p : pieces) out[p.cell_index] += area(p);
    return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SurfaceSection, PiecesPerCellByArea) {
    struct Case {
        std::string name;
        std::function<BufferedSGrid()> grid;
        std::function<TinMesh(const BufferedSGrid&)> surface;
        double height;
        std::map<std::uint64_t, double> areas;  // the pieces' area summed per cell
    };
    const auto cube = [] { return box_grid(1, 1, 1, 10.0); };
    const auto box2 = [] { return box_grid(2, 2, 2, 10.0, {}, true); };
    const std::vector<Case> cases = {
        {"triangle wholly inside one cell", cube,
         [](const auto&) { return triangles({{Point{2, 8, 5}, Point{3, 2, 5}, Point{8, 3, 5}}}); }, 0.0, {{0, 15.5}}},
        // A cell of a grid whose w axis runs down is mirrored: its corners
        // still hold the point.
        {"triangle inside a mirrored cell", [] { return box_grid(1, 1, 1, 10.0, {}, true); },
         [](const auto&) { return triangles({{Point{2, 8, 5}, Point{3, 2, 5}, Point{8, 3, 5}}}); }, 0.0, {{0, 15.5}}},
        {"moved down into the cell", cube,
         [](const auto&) { return triangles({{Point{2, 8, 25}, Point{3, 2, 25}, Point{8, 3, 25}}}); }, 20.0,
         {{0, 15.5}}},
        // The strip beyond x = 10 is 0.004 wide: its piece in cell 1, and the
        // sliver of cell 0's fan along the cut, are thinner than 0.1.
        {"thin pieces dropped", [] { return box_grid(2, 1, 1, 10.0); },
         [](const auto&) { return triangles({{Point{1, 1, 5}, Point{10.004, 1, 5}, Point{1, 9, 5}}}); }, 0.0,
         {{0, 36.0}}},
        {"hull moved below every cell", box2, hull_of, 1000.0, {}},
        {"hull moved above every cell", box2, hull_of, -1000.0, {}},
        // The hull is the grid's top (its w-minimum face, w counted down),
        // here at z = 15: inside the upper layer (w = 0, cells 0 to 3) only.
        {"hull a quarter down", box2, hull_of, 5.0, {{0, 100.0}, {1, 100.0}, {2, 100.0}, {3, 100.0}}},
        {"hull three quarters down", box2, hull_of, 15.0, {{4, 100.0}, {5, 100.0}, {6, 100.0}, {7, 100.0}}},
        // At half height the top lies on the faces between the layers: the
        // cells above the faces (the upper layer) hold it, once.
        {"hull at half height", box2, hull_of, 10.0, {{0, 100.0}, {1, 100.0}, {2, 100.0}, {3, 100.0}}},
        {"excluded cells give no pieces", [] { return box_grid(2, 2, 1, 10.0, {3}); },
         [](const auto&) {
             return triangles({{Point{0, 0, 5}, Point{20, 0, 5}, Point{20, 20, 5}},
                               {Point{0, 0, 5}, Point{20, 20, 5}, Point{0, 20, 5}}});
         },
         0.0, {{0, 100.0}, {1, 100.0}, {2, 100.0}}},
        {"every cell excluded", [] { return box_grid(1, 1, 1, 10.0, {0}); },
         [](const auto&) { return triangles({{Point{2, 8, 5}, Point{3, 2, 5}, Point{8, 3, 5}}}); }, 0.0, {}},
        // Decided: a vertical triangle, a degenerate one and one with a
        // coordinate that is not a number give no pieces.
        {"vertical triangle", cube,
         [](const auto&) { return triangles({{Point{2, 5, 2}, Point{8, 5, 2}, Point{5, 5, 8}}}); }, 0.0, {}},
        {"degenerate triangle", cube,
         [](const auto&) { return triangles({{Point{2, 2, 5}, Point{4, 4, 5}, Point{6, 6, 5}}}); }, 0.0, {}},
        {"not a number", cube,
         [](const auto&) { return triangles({{Point{2, 8, 5}, Point{3, kNaN, 5}, Point{8, 3, 5}}}); }, 0.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BufferedSGrid grid = c.grid();
        const TinMesh surface = c.surface(grid);
        auto pieces = surface_section(grid, surface, c.height);
        ASSERT_TRUE(pieces.has_value()) << pieces.error().full();
        const auto got = area_per_cell(*pieces);
        ASSERT_EQ(got.size(), c.areas.size());
        for (const auto& [cell, want] : c.areas) {
            ASSERT_TRUE(got.contains(cell)) << "cell " << cell;
            EXPECT_NEAR(got.at(cell), want, 1e-9) << "cell " << cell;
        }
        for (const auto& p : *pieces) EXPECT_GE(2.0 * area(p), 0.1);
    }
}

// Inside one cell the piece is the triangle itself, its corners from the
// lowest one counter-clockwise, lifted back exactly onto its plane.
TEST(SurfaceSection, TriangleInsideOneCellComesBackReordered) {
    const BufferedSGrid grid = box_grid(2, 1, 1, 10.0);
    for (const auto& [corners, height] :
         std::vector<std::pair<std::array<Point, 3>, double>>{{{Point{12, 8, 5}, Point{13, 2, 5}, Point{18, 3, 5}}, 0.0},
                                                              {{Point{18, 3, 7}, Point{12, 8, 7}, Point{13, 2, 7}}, 2.0}}) {
        auto pieces = surface_section(grid, triangles({corners}), height);
        ASSERT_TRUE(pieces.has_value());
        ASSERT_EQ(pieces->size(), 1U);
        EXPECT_EQ((*pieces)[0], (SectionTriangle{Point{13, 2, 5}, Point{18, 3, 5}, Point{12, 8, 5}, 1}));
    }
    // A sloping triangle: corners lifted onto its own plane.
    auto sloped = surface_section(grid, triangles({{Point{12, 8, 3}, Point{13, 2, 4}, Point{18, 3, 6}}}), 0.0);
    ASSERT_TRUE(sloped.has_value());
    ASSERT_EQ(sloped->size(), 1U);
    const auto& t = (*sloped)[0];
    EXPECT_EQ(t.cell_index, 1U);
    const std::array<Point, 3> want{Point{13, 2, 4}, Point{18, 3, 6}, Point{12, 8, 3}};
    const std::array<Point, 3> got{t.a, t.b, t.c};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_NEAR(got[i].z, want[i].z, 1e-12);
    }
}

// A triangle over four cells splits into their pieces, each on the
// triangle's plane and inside its own cell's columns.
TEST(SurfaceSection, PiecesStayInTheirCells) {
    const BufferedSGrid grid = box_grid(2, 2, 1, 10.0);
    const std::array<Point, 3> tri{Point{1, 1, 2}, Point{19, 3, 5}, Point{4, 18, 8}};
    auto pieces = surface_section(grid, triangles({tri}), 0.0);
    ASSERT_TRUE(pieces.has_value());
    const auto areas = area_per_cell(*pieces);
    EXPECT_EQ(areas.size(), 4U);
    double total = 0.0;
    for (const auto& [cell, a] : areas) total += a;
    // Slivers below the 0.1 limit may go; nothing else.
    const double whole = area(SectionTriangle{tri[0], tri[1], tri[2], 0});
    EXPECT_LE(total, whole + 1e-9);
    EXPECT_GT(total, whole - 0.5);
    const auto plane = tev_geometry::primitive_based::plane_through(tri[0], tri[1], tri[2]);
    for (const auto& p : *pieces) {
        const double x0 = (p.cell_index % 2) * 10.0, y0 = (p.cell_index / 2) * 10.0;
        for (const Point& q : {p.a, p.b, p.c}) {
            EXPECT_GE(q.x, x0 - 1e-9);
            EXPECT_LE(q.x, x0 + 10.0 + 1e-9);
            EXPECT_GE(q.y, y0 - 1e-9);
            EXPECT_LE(q.y, y0 + 10.0 + 1e-9);
            EXPECT_NEAR(plane->n.u * q.x + plane->n.v * q.y + plane->n.w * q.z + plane->d, 0.0, 1e-9);
        }
    }
}

// Many triangles over the pool: the pieces come back in triangle order.
TEST(SurfaceSection, PiecesKeepTriangleOrderAcrossThePool) {
    const BufferedSGrid grid = box_grid(8, 8, 1, 10.0);
    std::vector<std::array<Point, 3>> list;
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        const std::uint64_t cell = (i * 37) % 64;
        const double x = (cell % 8) * 10.0, y = (cell / 8) * 10.0;
        list.push_back({Point{x + 2, y + 2, 5}, Point{x + 8, y + 3, 5}, Point{x + 4, y + 7, 5}});
        want.push_back(cell);
    }
    auto pieces = surface_section(grid, triangles(list), 0.0);
    ASSERT_TRUE(pieces.has_value());
    std::vector<std::uint64_t> got;
    for (const auto& p : *pieces) got.push_back(p.cell_index);
    EXPECT_EQ(got, want);
}

TEST(SurfaceSection, GridWhoseListsDisagreeFails) {
    BufferedSGrid grid = box_grid(1, 1, 1, 10.0);
    grid.points.push(Point{});
    auto pieces = surface_section(grid, triangles({{Point{2, 8, 5}, Point{3, 2, 5}, Point{8, 3, 5}}}), 0.0);
    ASSERT_FALSE(pieces.has_value());
    EXPECT_NE(pieces.error().full().find("9 points for 8 nodes"), std::string::npos) << pieces.error().full();
}

// The horizontal section of a grid: its hull moved down by the height and
// cut by its cells. Prepared once or called per height, the same pieces; a height
// that moves the hull past every cell gives none.
TEST(HorizontalSection, PreparedOnceEqualsOneCallEach) {
    using tev_intersection::property_sections::horizontal::horizontal_section;
    using tev_intersection::property_sections::horizontal::HorizontalSection;
    // w down: its lower-w faces are its top, the surface sections start from.
    const BufferedSGrid grid = box_grid(3, 3, 2, 10.0, {1, 4, 9}, true);
    auto prepared = HorizontalSection::prepare(grid);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().full();
    const TinMesh hull = hull_of(grid);
    for (const double h : {0.0, -5.0, -10.0, -12.5, -19.9, 3.0, 1000.0}) {
        auto once = prepared->at(h);
        auto each = horizontal_section(grid, h);
        auto direct = surface_section(grid, hull, h);
        ASSERT_TRUE(once && each && direct) << h;
        EXPECT_EQ(*once, *each) << h;
        if (direct->empty()) {
            EXPECT_FALSE(once->has_value()) << h;
        } else {
            ASSERT_TRUE(once->has_value()) << h;
            EXPECT_EQ(**once, *direct) << h;
        }
    }
    // The surface is the grid's top: a positive height lowers it into the
    // grid, a negative one lifts it out.
    EXPECT_TRUE(prepared->at(5.0)->has_value());
    EXPECT_FALSE(prepared->at(-3.0)->has_value());
    EXPECT_FALSE(prepared->at(1000.0)->has_value());
}

// A 6 × 6 × 4-cell grid of nodes (10i + shear·j, 10j, 5k + shear·i), or
// mirrored, z = 5(4 − k) + shear·i (w down).
BufferedSGrid layered_grid(bool mirrored, bool flags, double shear) {
    std::vector<Point> nodes;
    for (int k = 0; k <= 4; ++k) {
        for (int j = 0; j <= 6; ++j) {
            for (int i = 0; i <= 6; ++i) {
                const double z = 5.0 * (mirrored ? 4 - k : k) + shear * i;
                nodes.push_back({10.0 * i + shear * j, 10.0 * j, z});
            }
        }
    }
    auto g = BufferedSGrid::create(tev_geometry::CommonData{"g", {}, {}, {}, false},
                                   tev_geometry::GridBound{{0, 0, 0}, {7, 7, 5}}, std::move(nodes), std::nullopt,
                                   flags, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(g.has_value()) << g.error().full();
    if (flags) {
        for (int n = 0; n < 7 * 7 * 5; ++n) {
            const int i = n % 7, j = n / 7 % 7, k = n / 49;
            std::uint32_t word = 0;
            if (i == 0 || i == 6) word |= tev_geometry::node_flag::ON_U_BORDER;
            if (j == 0 || j == 6) word |= tev_geometry::node_flag::ON_V_BORDER;
            if (k == 0 || k == 4) word |= tev_geometry::node_flag::ON_W_BORDER;
            const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(word >> 24),
                                                    static_cast<std::uint8_t>(word >> 16),
                                                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
            EXPECT_TRUE(tev_geometry::buffered_geometry::s_grid::push_node_flags(*g, bytes).has_value());
        }
    }
    return std::move(*g);
}

// Sections start from the grid's top in world z whichever way its w axis
// points: a 6 × 6 × 4-cell grid of nodes (10i, 10j, 5k) (w up) gives at
// every height what its mirror, z = 5(4 − k) (w down), gives; at 2.5 and
// 7.5 the whole 3600 m² plan at z 17.5 and 12.5, in the cells of layer 3
// and 2. On a face between layers (heights 0, 5 … 20) the plan is covered
// once, by the cells of the layer above the face (at the top, the top
// layer). Without node flags, with them, sheared, and with a dead cell.
TEST(HorizontalSection, GridsWhoseWAxisPointsUpStartFromTheirTop) {
    using tev_intersection::property_sections::horizontal::horizontal_section;
    const auto grid = layered_grid;
    struct Summary {
        std::size_t pieces = 0;
        double area = 0.0;
        std::set<double> heights;
        std::set<std::uint64_t> cells;
    };
    const auto summary = [](const BufferedSGrid& g, double height) {
        Summary s;
        auto got = horizontal_section(g, height);
        EXPECT_TRUE(got.has_value()) << got.error().full();
        if (!got || !got->has_value()) return s;
        for (const auto& t : **got) {
            ++s.pieces;
            s.area += 0.5 * std::abs((t.b.x - t.a.x) * (t.c.y - t.a.y) - (t.c.x - t.a.x) * (t.b.y - t.a.y));
            for (const Point& p : {t.a, t.b, t.c}) s.heights.insert(std::round(p.z * 1e9) / 1e9);
            // Layers count from w = 0 in both grids: compare them from the top.
            s.cells.insert(t.cell_index);
        }
        return s;
    };
    for (const bool flags : {false, true}) {
        SCOPED_TRACE(flags ? "with node flags" : "without node flags");
        const BufferedSGrid up = grid(false, flags, 0.0);
        const BufferedSGrid down = grid(true, flags, 0.0);
        for (const double h : {0.0, 0.5, 2.3, 2.5, 5.0, 5.1, 7.5, 10.0, 15.0, 19.0, 19.9, 20.0, 25.0}) {
            SCOPED_TRACE(h);
            const Summary a = summary(up, h), b = summary(down, h);
            EXPECT_EQ(a.pieces, b.pieces);
            EXPECT_NEAR(a.area, b.area, 1e-9);
            EXPECT_EQ(a.heights, b.heights);
            // The mirror's layer w is the upright grid's layer 3 − w.
            std::set<std::uint64_t> mirrored;
            for (const auto c : b.cells) mirrored.insert(c % 36 + 36 * (3 - c / 36));
            EXPECT_EQ(a.cells, mirrored);
        }
        const Summary at_2_5 = summary(up, 2.5), at_7_5 = summary(up, 7.5);
        EXPECT_EQ(at_2_5.pieces, 72U);
        EXPECT_NEAR(at_2_5.area, 3600.0, 1e-9);
        EXPECT_EQ(at_2_5.heights, std::set<double>{17.5});
        EXPECT_EQ(*at_2_5.cells.begin(), 108U);
        EXPECT_EQ(*at_2_5.cells.rbegin(), 143U);
        EXPECT_EQ(at_7_5.heights, std::set<double>{12.5});
        EXPECT_EQ(*at_7_5.cells.begin(), 72U);
        EXPECT_EQ(*at_7_5.cells.rbegin(), 107U);
        EXPECT_EQ(summary(up, 25.0).pieces, 0U);
        // On the faces: the layer above each face, 36 cells, the plan once.
        for (const auto& [h, layer] : {std::pair{0.0, 3U}, {5.0, 3U}, {10.0, 2U}, {15.0, 1U}, {20.0, 0U}}) {
            SCOPED_TRACE(h);
            const Summary face = summary(up, h);
            EXPECT_NEAR(face.area, 3600.0, 1e-9);
            EXPECT_EQ(face.heights, std::set<double>{20.0 - h});
            EXPECT_EQ(face.cells.size(), 36U);
            EXPECT_EQ(*face.cells.begin(), 36U * layer);
            EXPECT_EQ(*face.cells.rbegin(), 36U * layer + 35U);
        }
    }
    // Sheared, the w-up grid still has sections all the way down.
    const BufferedSGrid sheared = grid(false, false, 0.5);
    for (const double h : {2.5, 7.5, 12.5, 17.5}) EXPECT_GT(summary(sheared, h).pieces, 0U) << h;
    // Sheared faces between layers are covered once too, either way up.
    const BufferedSGrid sheared_down = grid(true, false, 0.5);
    for (const double h : {0.0, 5.0, 10.0, 15.0, 20.0}) {
        EXPECT_NEAR(summary(sheared, h).area, 3600.0, 1e-9) << h;
        EXPECT_NEAR(summary(sheared_down, h).area, 3600.0, 1e-9) << h;
    }
    // A dead cell of the top layer: its column starts one layer lower.
    const BufferedSGrid holed = box_grid(3, 3, 2, 10.0, {13});
    EXPECT_GT(summary(holed, 5.0).pieces, 0U);
    EXPECT_EQ(summary(holed, 5.0).heights, (std::set<double>{5.0, 15.0}));
    // Under the dead cell the column's top face has no live cell above: it
    // keeps its piece, and the plan is covered once on the faces too.
    EXPECT_NEAR(summary(holed, 0.0).area, 900.0, 1e-9);
    EXPECT_NEAR(summary(holed, 10.0).area, 900.0, 1e-9);
}

// A grid of layers as geologists build them: nx × ny columns of nodes
// (x0 + dx·i + shear·j, y0 + dy·j), four layers whose faces lie at z0 plus
// the summed thicknesses plus tilt_i·i + tilt_j·j; with `w_down` the w
// axis counts the faces from the top.
struct LayeredGrid {
    std::string name;
    int nx, ny;
    double dx, dy;
    std::array<double, 4> thickness;  // from the bottom up
    double tilt_i, tilt_j, shear;
    Point origin{};
};

BufferedSGrid build(const LayeredGrid& g, bool w_down) {
    std::array<double, 5> face{};
    for (int k = 0; k < 4; ++k) face[k + 1] = face[k] + g.thickness[k];
    std::vector<Point> nodes;
    for (int k = 0; k <= 4; ++k) {
        for (int j = 0; j <= g.ny; ++j) {
            for (int i = 0; i <= g.nx; ++i) {
                nodes.push_back({g.origin.x + g.dx * i + g.shear * j, g.origin.y + g.dy * j,
                                 g.origin.z + face[w_down ? 4 - k : k] + g.tilt_i * i + g.tilt_j * j});
            }
        }
    }
    auto grid = BufferedSGrid::create(tev_geometry::CommonData{g.name, {}, {}, {}, false},
                                      tev_geometry::GridBound{{0, 0, 0}, {g.nx + 1, g.ny + 1, 5}}, std::move(nodes),
                                      std::nullopt, false, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(grid.has_value()) << grid.error().full();
    return std::move(*grid);
}

// Tilted and sheared layers by amounts that binary fractions do not hold
// exactly, cut on every face and between them, w up and w down: each
// column is covered once, by one cell, with its whole plan, and that cell
// is in the layer the depth falls in (on a face, the layer above it; at the
// bottom, the lowest). A piece counted twice would give its cell more than
// its plan, a lost one less.
TEST(HorizontalSection, TiltedAndShearedLayersCoverThePlanOnce) {
    using tev_intersection::property_sections::horizontal::horizontal_section;
    const std::vector<LayeredGrid> grids{
        {"sheared as the layered test grid", 6, 6, 10.0, 10.0, {5, 5, 5, 5}, 0.5, 0.0, 0.5},
        {"tilted 0.1 a column", 6, 6, 10.0, 10.0, {5, 5, 5, 5}, 0.1, 0.0, 0.0},
        {"uneven layers, tilted", 5, 3, 7.5, 12.0, {3, 4, 6, 7}, 0.1, 0.0, 0.0},
        {"uneven layers, tilted and sheared", 5, 3, 7.5, 12.0, {3, 4, 6, 7}, 0.1, 0.0, 0.3},
        {"tilted both ways, sheared back", 4, 5, 9.3, 11.1, {2.2, 0.9, 3.3, 1.7}, -0.07, 0.13, -0.45},
        {"thin layers, steep tilt", 3, 3, 10.0, 10.0, {0.3, 0.1, 0.7, 0.2}, 1.3, -0.9, 0.7},
        {"far from the origin", 4, 4, 25.0, 25.0, {5.5, 4.1, 6.3, 3.9}, 0.3, -0.2, 0.6,
         Point{512345.67, 6712345.89, -1834.56}},
    };
    for (const auto& g : grids) {
        SCOPED_TRACE(g.name);
        const double cell_plan = g.dx * g.dy;
        const double plan = cell_plan * g.nx * g.ny;
        // The depth of the faces below the top, from the top down.
        std::array<double, 5> face_depth{};
        for (int l = 0; l < 4; ++l) face_depth[l + 1] = face_depth[l] + g.thickness[3 - l];
        struct Depth {
            double depth;
            int layer;   // from the top
            bool exact;  // else within a rounding of the face above the layer: this layer or the one above
        };
        std::vector<Depth> depths;
        for (int l = 0; l < 4; ++l) {
            // On the face above the layer: the layer above keeps it (the top
            // face, the top layer).
            depths.push_back({face_depth[l], std::max(l - 1, 0), true});
            for (const double f : {1e-5, 0.37, 0.5, 1.0 - 1e-5}) {
                depths.push_back({face_depth[l] + f * g.thickness[3 - l], l, true});
            }
            if (l > 0) depths.push_back({face_depth[l] + 1e-12 * g.thickness[3 - l], l, false});
        }
        depths.push_back({face_depth[4], 3, true});  // the grid's bottom
        for (const bool w_down : {false, true}) {
            SCOPED_TRACE(w_down ? "w down" : "w up");
            const BufferedSGrid grid = build(g, w_down);
            for (const auto& [depth, layer, exact] : depths) {
                SCOPED_TRACE(depth);
                auto got = horizontal_section(grid, depth);
                ASSERT_TRUE(got.has_value()) << got.error().full();
                ASSERT_TRUE(got->has_value());
                double total = 0.0;
                std::map<std::uint64_t, double> plan_per_cell;
                for (const auto& t : **got) {
                    const double a = 0.5 * std::abs((t.b.x - t.a.x) * (t.c.y - t.a.y) - (t.c.x - t.a.x) * (t.b.y - t.a.y));
                    total += a;
                    plan_per_cell[t.cell_index] += a;
                }
                EXPECT_NEAR(total, plan, 1e-9 * plan);
                const std::uint64_t columns = static_cast<std::uint64_t>(g.nx) * static_cast<std::uint64_t>(g.ny);
                const auto w_of = [&](int l) {
                    return w_down ? static_cast<std::uint64_t>(l) : 3U - static_cast<std::uint64_t>(l);
                };
                std::set<std::uint64_t> columns_met;
                for (const auto& [cell, a] : plan_per_cell) {
                    const std::uint64_t w = cell / columns;
                    if (exact || w != w_of(layer - 1)) {
                        EXPECT_EQ(w, w_of(layer)) << "cell " << cell;
                    }
                    EXPECT_TRUE(columns_met.insert(cell % columns).second) << "column of cell " << cell << " twice";
                    EXPECT_NEAR(a, cell_plan, 1e-9 * cell_plan) << "cell " << cell;
                }
                EXPECT_EQ(columns_met.size(), columns);
            }
        }
    }
}

TEST(HorizontalSection, HullOtherThanATriangleMeshIsABrokenInvariant) {
    auto not_a_tin = tev_geometry::BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{});
    try {
        (void)tev_intersection::property_sections::horizontal::detail::take_hull_tin(std::move(not_a_tin));
        ADD_FAILURE() << "no invariant error";
    } catch (const tev_helper::InvariantError& e) {
        EXPECT_STREQ(e.what(), "internal error: entered unreachable code: `convert_to_hull_mesh` creates a TIN");
    }
}

// Node coordinates that are not numbers, infinite or huge, and repeated
// nodes: the section finishes, and no piece carries such a coordinate.
TEST(HorizontalSection, HostileNodesFinish) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const double v : {std::nan(""), inf, -inf, 1e308, -1e308}) {
        BufferedSGrid grid = box_grid(3, 3, 2, 10.0);
        auto& points = grid.points.make_mut();
        points[5].z = v;
        points[17].x = v;
        points[30] = points[31];
        auto got = tev_intersection::property_sections::horizontal::horizontal_section(grid, -5.0);
        ASSERT_TRUE(got.has_value()) << v;
        if (!*got) continue;
        for (const auto& piece : **got) {
            for (const Point& q : {piece.a, piece.b, piece.c}) {
                EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z)) << v;
            }
        }
    }
}

} // namespace
