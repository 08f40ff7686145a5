/*
 * Builds small structured grids in memory and checks how they turn into tetrahedral solids, how
 * their points, flags, split nodes and split faces are read and edited, and how they are
 * transformed. The helpers come first: one lays out the nodes, one makes a cell column, and one
 * joins both into a grid whose dead nodes or cells are then marked by overwriting flag words.
 * Expected counts, coordinates and messages follow from the lattice sizes, so a change to the node
 * order or the flag layout in the helpers shifts the expectations of the tests that use them.
 */
#include "tev_geometry/s_grid_ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"

namespace {

using namespace tev_geometry;
namespace sg = tev_geometry::buffered_geometry::s_grid;

// Nodes on an integer lattice scaled per axis, x fastest.
std::vector<Point> lattice(IndexPoint n, Vec3 step = {1, 1, 1}) {
    // Node (x, y, z) lands at index x + n.x * (y + n.y * z). With 2 × 2 × 2 nodes, index 6 is (0,
    // 1, 1) and index 7 is (1, 1, 1); the tests address nodes by these numbers.
    std::vector<Point> out;
    for (std::int64_t z = 0; z < n.z; ++z) {
        for (std::int64_t y = 0; y < n.y; ++y) {
            for (std::int64_t x = 0; x < n.x; ++x) out.push_back(Point{x * step.u, y * step.v, z * step.w});
        }
    }
    return out;
}

Property int_cells(const char* name, std::vector<std::int64_t> values) {
    RawProperty raw = RawProperty::new_empty(PropertyType::Integer, name);
    for (auto v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(v)));
    return Property::primitive(std::move(raw)); // one value per cell
}

// `nodes` counts nodes, not cells: {4, 3, 3} gives 3 × 2 × 2 = 12 cells, and a column in `props`
// needs one value for each of them. Without `flags` the grid has no flag store at all, so set_flag
// must not be used on it.
BufferedSGrid grid(IndexPoint nodes, PropertyList props = {}, bool flags = false, Vec3 step = {1, 1, 1}) {
    CommonData meta{"sgrid", std::move(props), Point{0, 0, 0}, {}, false};
    auto g = BufferedSGrid::create(std::move(meta), GridBound{{0, 0, 0}, nodes}, lattice(nodes, step), std::nullopt,
                                   flags, BufferedSplitNodes{}, {}, GridPropertyAlignment::Cell);
    EXPECT_TRUE(g) << g.error().full();
    if (flags) {
        // The flag store starts out empty, so it is filled with one zero word per node. Reading
        // the grid later requires exactly four flag bytes for each node.
        for (std::int64_t i = 0; i < nodes.x * nodes.y * nodes.z; ++i) {
            const std::uint8_t zero[4] = {0, 0, 0, 0};
            EXPECT_TRUE(g->push_node_flag(zero));
        }
    }
    return std::move(*g);
}

// Replaces the node's whole word instead of adding a bit, so a flag set earlier on the same node
// is lost.
void set_flag(BufferedSGrid& g, std::uint64_t node, std::uint32_t word) {
    auto& bytes = g.flags->flag_data.make_mut();
    // The word is stored with its most significant byte first, whatever the byte order of the
    // machine. Node 7 occupies bytes 28 to 31.
    bytes[node * 4] = static_cast<std::uint8_t>(word >> 24);
    bytes[node * 4 + 1] = static_cast<std::uint8_t>(word >> 16);
    bytes[node * 4 + 2] = static_cast<std::uint8_t>(word >> 8);
    bytes[node * 4 + 3] = static_cast<std::uint8_t>(word);
}

// One sixth of the triple product of the edges leaving `a`. The sign tells the orientation:
// (0,0,0), (1,0,0), (0,1,0), (0,0,1) gives +1/6, and swapping two corners gives -1/6.
double signed_volume(const Point& a, const Point& b, const Point& c, const Point& d) {
    return dot(b - a, cross(c - a, d - a)) / 6.0;
}

// The reference points into `g`, so the geometry has to outlive its use.
const TetraMesh& solid_of(const BufferedGeometry& g) {
    const TetraMesh* m = g.get_if<GeometryKind::Tetrahedral>();
    EXPECT_NE(m, nullptr);
    return *m;
}

TEST(ConvertToSolid, SplitsFillTheCell) {
    const Vec3 step{2, 3, 5}; // cells of volume 30
    // One cell, and two: the second one's five tetrahedra are mirrored.
    for (const std::int64_t cells : {1, 2}) {
        for (bool six : {true, false}) {
            // The last two arguments choose whether property values are carried over and whether a
            // cell is cut into six tetrahedra or five.
            auto solid = sg::convert_to_solid(grid({cells + 1, 2, 2}, {}, false, step), false, six);
            ASSERT_TRUE(solid) << solid.error().full();
            const TetraMesh& m = solid_of(*solid);
            // Cells in a row along x have (cells + 1) * 2 * 2 nodes, and neighbours must not
            // duplicate the shared ones: 8 points for one cell, 12 for two.
            EXPECT_EQ(m.points.size(), static_cast<std::size_t>(4 * (cells + 1)));
            EXPECT_EQ(m.primitives.size(), static_cast<std::size_t>(cells * (six ? 6 : 5)));
            double total = 0;
            for (const auto& t : m.primitives.get()) {
                const auto& p = m.points.get();
                const double v = signed_volume(p[t.vertices[0]], p[t.vertices[1]], p[t.vertices[2]], p[t.vertices[3]]);
                // Since each volume must have the same sign, an inverted tetrahedron cannot cancel
                // against another one in the total below.
                EXPECT_LT(v, 0.0); // right-handed cell: every tetrahedron negative
                total += v;
            }
            EXPECT_NEAR(-total, 30.0 * static_cast<double>(cells), 1e-12) << (six ? "six" : "five");
        }
    }
    // Two cells along x share the four points of their common face.
    auto two = sg::convert_to_solid(grid({3, 2, 2}), false, true);
    ASSERT_TRUE(two);
    EXPECT_EQ(solid_of(*two).points.size(), 12u);
}

// Listed cells become the solid the whole conversion gives when every
// other cell is dead: the same points and tetrahedra, in the same order.
TEST(ConvertToSolid, ListedCellsMatchTheOthersDead) {
    for (bool six : {true, false}) {
        BufferedSGrid whole = grid({4, 3, 3}, {}, true, {2, 3, 5});
        const std::vector<std::uint64_t> listed{1, 2, 4, 7, 9, 10};
        for (std::uint64_t cell = 0; cell < 12; ++cell) {
            // Marking the lowest node kills the cell. Cell 11 is (2, 1, 1), which gives 2 + 4 * (1
            // + 3 * 1) = node 18. The row length is 4 here because nodes, not cells, are being
            // counted.
            if (std::find(listed.begin(), listed.end(), cell) != listed.end()) continue;
            // The lowest node of cell (x, y, z) of 3 × 2 × 2 cells.
            set_flag(whole, cell % 3 + 4 * (cell / 3 % 2 + 3 * (cell / 6)), node_flag::DEAD_CELL);
        }
        // This grid has no flag store: the list alone selects the cells. The result is compared
        // element by element, so point numbering has to agree too, not just the shape.
        auto some = sg::cells_to_solid(grid({4, 3, 3}, {}, false, {2, 3, 5}), listed, six);
        auto all = sg::convert_to_solid(std::move(whole), false, six);
        ASSERT_TRUE(some && all);
        EXPECT_EQ(some->points.get(), solid_of(*all).points.get()) << six;
        EXPECT_EQ(some->primitives.get(), solid_of(*all).primitives.get()) << six;
    }
    // A 2 × 2 × 2 grid has the single cell 0, so index 1 is just past the end and must be reported
    // as a failure.
    auto past = sg::cells_to_solid(grid({2, 2, 2}), std::vector<std::uint64_t>{1}, false);
    ASSERT_FALSE(past.has_value());
}

TEST(ConvertToSolid, DeadCellsSkippedAndValuesFollowTheirCell) {
    BufferedSGrid g = grid({4, 2, 2}, {int_cells("layer", {10, 20, 30})}, true);
    // Three cells lie along x, and node 0 is the lowest node of the first one only, so the mask
    // becomes 1, 0, 0.
    set_flag(g, 0, node_flag::DEAD_CELL); // the first cell's lowest node
    auto mask = sg::dead_cells(g);
    ASSERT_TRUE(mask);
    EXPECT_EQ(*mask, (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_FALSE(sg::cell_corners(g, 0, *mask).has_value());
    // Corner 7 is the far corner on all three axes; cell 1 spans x from 1 to 2, hence (2, 1, 1).
    EXPECT_EQ(sg::cell_corners(g, 1, *mask)->at(7), (Point{2, 1, 1}));
    auto solid = sg::convert_to_solid(std::move(g), true, false);
    ASSERT_TRUE(solid) << solid.error().full();
    const TetraMesh& m = solid_of(*solid);
    // Two live cells at five tetrahedra each.
    ASSERT_EQ(m.primitives.size(), 10u);
    const Property& layer = m.metadata.properties.at(0);
    ASSERT_EQ(layer.len(), 10u);
    // The column grows from one value per cell to one per tetrahedron. The dead cell's 10 is
    // dropped, the first tetrahedron belongs to the cell holding 20 and the last to the one
    // holding 30.
    EXPECT_EQ(value_at(layer, 0), PropertyValue::of<PropertyType::Integer>(20));
    EXPECT_EQ(value_at(layer, 9), PropertyValue::of<PropertyType::Integer>(30));
}

TEST(ConvertToSolid, SplitNodeMovesOnlyItsCorner) {
    // Node 1 (x = 1) is corner 1 of cell 0 and corner 0 of cell 1; the split
    // shifts corner 0 only.
    BufferedSGrid g = grid({3, 2, 2});
    FullSplitNode split{1, Point{1, -0.5, 0}, {}};
    split.shifted_cells[0] = true;
    EXPECT_EQ(sg::add_split_node(g, split), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
    // The second argument is the corner number and the third the node's grid position. The same
    // node therefore answers with the moved point as corner 0, and with its lattice point as
    // corner 1.
    EXPECT_EQ(sg::corner_point(g, 0, {1, 0, 0}), (Point{1, -0.5, 0}));
    EXPECT_EQ(sg::corner_point(g, 1, {1, 0, 0}), (Point{1, 0, 0}));
    auto solid = sg::convert_to_solid(std::move(g), false, true);
    ASSERT_TRUE(solid);
    const TetraMesh& m = solid_of(*solid);
    // Twelve lattice nodes plus one. The original position of node 1 stays in the list because
    // cell 0 still uses it.
    EXPECT_EQ(m.points.size(), 13u); // the moved corner has a point of its own
    int moved = 0;
    // Several tetrahedra of cell 1 may meet at the moved corner, yet they must share a single
    // point.
    for (const Point& p : m.points.get()) moved += p == Point{1, -0.5, 0} ? 1 : 0;
    EXPECT_EQ(moved, 1);
}

// Node values cannot follow a tetrahedron: a point-aligned grid is
// refused only when its values are to be carried.
TEST(ConvertToSolid, PointAlignedGridsOnlyWithoutValues) {
    struct Case {
        const char* what;
        bool with_property;
        bool with_props;
        bool refused;
    };
    const Case cases[] = {
        {"values carried", true, true, true},
        {"values left behind", true, false, false},
        {"no property, carried", false, true, false},
        {"no property", false, false, false},
    };
    for (const auto& c : cases) {
        RawProperty raw = RawProperty::new_empty(PropertyType::Integer, "node");
        // One value for each of the 8 nodes, where a cell column for this grid would hold just
        // one.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(i)));
        PropertyList props;
        if (c.with_property) props.push_back(Property::vertex(std::move(raw)));
        CommonData meta{"sgrid", std::move(props), Point{0, 0, 0}, {}, false};
        auto g = BufferedSGrid::create(std::move(meta), GridBound{{0, 0, 0}, {2, 2, 2}}, lattice({2, 2, 2}),
                                       std::nullopt, false, BufferedSplitNodes{}, {}, GridPropertyAlignment::Point);
        ASSERT_TRUE(g) << c.what;
        auto r = sg::convert_to_solid(std::move(*g), c.with_props, false);
        if (c.refused) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), "It is currently not possible to create this output for point-based properties.");
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().full();
            EXPECT_EQ(solid_of(*r).primitives.size(), 5U) << c.what;
            // Holds for the case that has a property too: values left behind must not show up in
            // the solid's metadata.
            EXPECT_TRUE(solid_of(*r).metadata.properties.empty()) << c.what;
        }
    }
}

TEST(ConvertToSolid, RefusedGrids) {
    // The first two grids are built complete and then cut, so the mismatch arises after creation.
    // 2 × 2 × 4 nodes need 16 points, and 8 nodes need 32 flag bytes. The third has two cells but
    // a column with one value, which creation itself accepts.
    BufferedSGrid short_points = grid({2, 2, 4});
    short_points.points.make_mut().resize(12);
    BufferedSGrid short_flags = grid({2, 2, 2}, {}, true);
    short_flags.flags->flag_data.make_mut().resize(30);
    BufferedSGrid short_column = grid({2, 2, 3}, {int_cells("c", {1})});
    struct Case {
        const char* what;
        BufferedSGrid g;
        const char* message;
    };
    Case cases[] = {
        {"short points", std::move(short_points), "Invalid SGrid: 12 points for 16 nodes"},
        {"short flags", std::move(short_flags), "Invalid SGrid: 30 node flag bytes for 8 nodes"},
        {"short cell column", std::move(short_column), "Invalid SGrid: Property c has 1 values for 2 cells"},
    };
    for (auto& c : cases) {
        // The mask is asked for first because the conversion below takes the grid away.
        auto mask = sg::dead_cells(c.g);
        ASSERT_FALSE(mask) << c.what;
        EXPECT_EQ(mask.error().message(), c.message) << c.what;
        // Values are not carried here, yet the short column is still refused: lengths are checked
        // regardless of that choice.
        auto r = sg::convert_to_solid(std::move(c.g), false, true);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
}

TEST(SGridAccess, LivePointsBoxAndTakes) {
    BufferedSGrid g = grid({2, 2, 2}, {}, true, {1, 2, 3});
    auto box = sg::bounding_box(g);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->o, (Point{0, 0, 0}));
    // The box edge along y is the full extent, 1 cell of size 2, not a unit direction.
    EXPECT_EQ(box->v, (Vec3{0, 2, 0}));
    set_flag(g, 7, node_flag::DEAD_NODE);
    EXPECT_EQ(sg::live_points(g)->size(), 7u);
    EXPECT_EQ(sg::bounding_box(g)->w, (Vec3{0, 0, 3})); // node 6 still reaches z = 3
    // With no live node left, the box is a default one and the call still succeeds, so callers
    // cannot read an empty grid from a failure.
    for (std::uint64_t n = 0; n < 8; ++n) set_flag(g, n, node_flag::DEAD_NODE);
    auto dead = sg::bounding_box(g);
    ASSERT_TRUE(dead);
    EXPECT_EQ(*dead, BoundingBox{});

    // Unequal points and flag words are refused, not cut short.
    g.flags->flag_data.make_mut().resize(28);
    EXPECT_FALSE(sg::live_points(g));

    // Taking from an empty list yields no value instead of an empty list. The take further down
    // empties the grid, so repeating it gives no value again.
    EXPECT_FALSE(sg::take_split_nodes(g).has_value());
    sg::add_split_node(g, FullSplitNode{3, Point{9, 9, 9}, {}});
    sg::add_split_node(g, FullSplitNode{5, Point{8, 8, 8}, {}});
    auto nodes = sg::take_split_nodes(g);
    ASSERT_TRUE(nodes.has_value());
    EXPECT_EQ(nodes->size(), 2u);
    EXPECT_EQ(nodes->at(1).vertex_index, 5u);
    EXPECT_FALSE(sg::take_split_nodes(g).has_value());

    // Copying a grid shares its point list, so emptying one holder must not reach the other.
    const BufferedSGrid sharer = g;
    auto points = sg::take_points(g);
    EXPECT_EQ(points.size(), 8u);
    EXPECT_EQ(g.points.size(), 0u);
    EXPECT_EQ(sharer.points.size(), 8u); // the other holder keeps its list
}

TEST(SGridBuilding, FacesFlagsAndPoints) {
    BufferedSGrid g = grid({2, 2, 2}, {}, true);
    // The index of the new point is returned: eight exist already, so it gets 8.
    EXPECT_EQ(sg::push_point(g, Point{1, 1, 1}), 8u);
    const auto a = sg::split_face_index(g, "fault", true, 4);
    // Name, side and the last number are looked up together. A different side makes a new entry,
    // while repeating the first combination returns its old index.
    EXPECT_EQ(sg::split_face_index(g, "fault", false, 4), a + 1);
    EXPECT_EQ(sg::split_face_index(g, "fault", true, 4), a);
    // The result is the number of cells the face now holds, not an index. Only two faces exist, so
    // index 9 yields no value.
    EXPECT_EQ(sg::push_split_face_cell(g, a, 7, SplitFaceDirection::UPlus), 1u);
    EXPECT_EQ(sg::push_split_face_cell(g, a, 8, SplitFaceDirection::WMinus), 2u);
    EXPECT_EQ(sg::push_split_face_cell(g, 9, 8, SplitFaceDirection::WMinus), std::nullopt);

    const std::uint8_t three[3] = {0, 0, 0};
    auto bad = sg::push_node_flags(g, three);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Voxet Region Flags data is corrupt.");
    const std::uint8_t four[4] = {0, 0, 0, 1};
    // The outer result tells whether the bytes were well formed, the inner optional where the word
    // went. Eight words are present, so this one is number 8; a grid without a flag store succeeds
    // with an empty optional.
    EXPECT_EQ(*sg::push_node_flags(g, four), 8u);
    BufferedSGrid no_store = grid({2, 2, 2});
    EXPECT_EQ(*sg::push_node_flags(no_store, four), std::nullopt);

    BufferedPointSet set;
    set.points.reserve(2);
    sg::reserve_points(set, 10);
    EXPECT_EQ(set.points.capacity(), 10u);
}

TEST(DegenerateTetrahedron, Cases) {
    const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 0, 0}};
    const sg::DuplicateMap none;
    // Maps a point index to the one that stands for it. Points 5 and 0 share the origin, so
    // corners {5, 1, 2, 0} read as {0, 1, 2, 0}.
    const sg::DuplicateMap dup{{5, 0}};
    const double eps = 2.220446049250313e-16;
    struct Case {
        const char* what;
        std::array<std::uint64_t, 4> corners;
        const sg::DuplicateMap* map;
        bool degenerate;
    };
    // Both ways to be degenerate are covered: the same index twice, directly or through the map,
    // and distinct indices that enclose no volume. The last case has no map entry and is caught by
    // the second way.
    const Case cases[] = {
        {"repeated corner", {0, 1, 2, 2}, &none, true},
        {"coplanar", {0, 1, 2, 4}, &none, true},
        {"unit right tetrahedron", {0, 1, 2, 3}, &none, false},
        {"corner repeated through the duplicate map", {5, 1, 2, 0}, &dup, true},
        {"distinct index, no map: a point on a point", {5, 1, 2, 0}, &none, true},
    };
    for (const auto& c : cases) {
        // The 42 is a label that must come back unchanged beside the verdict.
        EXPECT_EQ(sg::is_degenerate_tetrahedron(pts, *c.map, eps, 42, c.corners),
                  (std::pair<bool, std::uint64_t>{c.degenerate, 42}))
            << c.what;
    }
}

} // namespace

namespace {

// A transformation that refuses every list with more than `limit` points:
// lets the test fail the second list after the first went through.
class RefusesLongLists final : public PointTransformation {
public:
    explicit RefusesLongLists(std::size_t limit) : limit_(limit) {}
    std::string debug() const override { return "refuses long lists"; }
    bool is_identity() const override { return false; }
    tev_helper::Result<void> transform_points(std::span<double> x, std::span<double>, std::span<double>) const override {
        // The length is tested before anything is written, so a refused list keeps its
        // coordinates. A list of exactly `limit_` points passes.
        if (x.size() > limit_) return tev_helper::fail("too many points");
        // Only x is shifted, in place, which makes an applied transformation easy to spot.
        for (double& v : x) v += 100;
        return {};
    }
    tev_helper::Result<std::shared_ptr<PointTransformation>> inverse() const override {
        return tev_helper::fail("no inverse");
    }

private:
    std::size_t limit_;
};

TEST(SGridTransform, SplitNodesThenPoints) {
    BufferedSGrid g = grid({2, 2, 2});
    sg::add_split_node(g, FullSplitNode{3, Point{1, 1, 0.5}, {}});
    const CustomTransform shift(Point{0, 0, 0}, Vec3{10, 20, 30}, Vec3{1, 1, 1}, Axis::X, Axis::Y, Axis::Z);
    const BufferedSGrid before = g;
    ASSERT_TRUE(sg::transform(g, shift));
    // The destination moves by (10, 20, 30) like the points do: (1, 1, 0.5) becomes (11, 21,
    // 30.5).
    EXPECT_EQ(g.split_nodes.vec[0].destination, (Point{11, 21, 30.5}));
    EXPECT_EQ(g.points[7], (Point{11, 21, 31}));
    EXPECT_EQ(before.points[7], (Point{1, 1, 1})); // a sharing copy keeps its points

    // Split nodes pass, points fail: the points keep their coordinates.
    BufferedSGrid h = grid({2, 2, 2});
    sg::add_split_node(h, FullSplitNode{3, Point{1, 1, 0.5}, {}});
    // A limit of 4 lets the single split node through and stops the eight points, which pins the
    // order of the two steps.
    auto failed = sg::transform(h, RefusesLongLists(4));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "too many points");
    // The first step is not rolled back when the second fails: the destination stays at 1 + 100 =
    // 101.
    EXPECT_EQ(h.split_nodes.vec[0].destination.x, 101);
    EXPECT_EQ(h.points[7], (Point{1, 1, 1}));
}

} // namespace
