/*
 * Checks the arithmetic and the input checks of regular and structured grids: flat positions of
 * index points, axis directions, cell outlines, flag words and split nodes. Many cases sit at the
 * ends of the 64-bit range, where the answer has to be none, an error or an exception instead of a
 * wrapped number. Records filled in directly skip the layout checks, while the from_outside
 * functions compare sizes first and answer with a typed error. Two tests with seeded random input
 * compare split node lookup with a plain map and read through the layouts that were accepted.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/log.hpp"

using namespace tev_geometry;

namespace {
// Gives false for an error that holds no GeometryError, so an unexpected plain error fails the
// check without a null access.
bool is_variant_index(const tev_helper::Error& e, std::size_t index) {
    const auto* g = geometry_cause(e);
    return g != nullptr && g->index() == index;
}
// Positions in the GeometryError variant, counted from 0. A variant added before one of these
// shifts its number, and the constants have to follow.
constexpr std::size_t kInvalidRegionFlags = 8, kInvalidGridOrientation = 9, kInvalidSGrid = 10;
} // namespace

TEST(GridBound, IndexingTable) {
    // The upper corner is exclusive, so the count is 2 · 3 · 4 = 24 and the valid positions are 0
    // to 23.
    const GridBound b{{0, 0, 0}, {2, 3, 4}};
    EXPECT_EQ(b.count(), 24U);
    // x runs fastest, then y, then z: 1 + 2 · 2 + 6 · 3 = 23, the last position.
    EXPECT_EQ(b.index_of({1, 2, 3}), 23U);
    // The way back: 5 = 1 + 2 · 2, which is x = 1, y = 2 in the first layer.
    EXPECT_EQ(b.uvw_of_index(5), (IndexPoint{1, 2, 0}));
    EXPECT_EQ(b.uvw_of_index(24), std::nullopt);
    EXPECT_EQ(b.index_of({2, 0, 0}), std::nullopt);
    EXPECT_EQ((GridBound{{5, 5, 5}, {7, 7, 7}}.uvw_of_index(0)), (IndexPoint{5, 5, 5}));
    // An axis whose bounds are equal has no cells, so not even position 0 exists.
    EXPECT_EQ((GridBound{{0, 0, 0}, {3, 0, 3}}.uvw_of_index(0)), std::nullopt);
    // With upper below lower, the distance between them counts, here 2, and positions still step
    // upwards from lower: x = 2, then 3. index_of finds nothing, since no x is at least 2 and also
    // below 0.
    const GridBound reversed{{2, 0, 0}, {0, 1, 1}};
    EXPECT_EQ(reversed.uvw_of_index(0), (IndexPoint{2, 0, 0}));
    EXPECT_EQ(reversed.uvw_of_index(1), (IndexPoint{3, 0, 0}));
    EXPECT_EQ(reversed.index_of({2, 0, 0}), std::nullopt);
    // Huge bounds: the count does not fit, indexing answers nothing.
    const auto big = std::numeric_limits<std::int64_t>::max();
    const GridBound huge{{-big, -big, 0}, {big, big, 1}};
    EXPECT_EQ(huge.count(), std::nullopt);
    EXPECT_EQ(huge.uvw_of_index(0), std::nullopt);
    EXPECT_EQ(huge.index_of({0, 0, 0}), std::nullopt);
    // The lower corner would be position 0 without any large product, but a bound that cannot be
    // counted gives no positions at all.
    EXPECT_EQ(huge.index_of({-big, -big, 0}), std::nullopt);

    // Bounds at the ends of the signed range: the widest single axis still
    // counts, and positions that 64 bits cannot hold are absent.
    const auto least = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    // From the least to the greatest signed value is 2^64 - 1 steps. That just fits the unsigned
    // count, although the same difference would overflow as a signed number.
    const GridBound widest{{least, 0, 0}, {big, 1, 1}};
    EXPECT_EQ(widest.count(), all);
    EXPECT_EQ(widest.index_of({big - 1, 0, 0}), all - 1);
    EXPECT_EQ(widest.index_of({least, 0, 0}), 0U);
    EXPECT_EQ(widest.uvw_of_index(all - 1), (IndexPoint{big - 1, 0, 0}));
    EXPECT_EQ(widest.uvw_of_index(all), std::nullopt);
    // Distances of 3, 1 and 2 make 6 positions. They step upwards from lower, so x would pass
    // through big - 1, big and big + 1, and the last of these does not exist.
    const GridBound reversed_top{{big - 1, 0, big}, {big - 4, 1, big - 2}};
    EXPECT_EQ(reversed_top.count(), 6U);
    EXPECT_EQ(reversed_top.uvw_of_index(0), (IndexPoint{big - 1, 0, big}));
    EXPECT_EQ(reversed_top.uvw_of_index(1), (IndexPoint{big, 0, big}));
    EXPECT_EQ(reversed_top.uvw_of_index(2), std::nullopt);  // x would be big + 1
    EXPECT_EQ(reversed_top.uvw_of_index(3), std::nullopt);  // z would be big + 1
}

// The node bound raises each upper by one; an upper at the top of the
// signed range has no such end and gives none instead of wrapping round to
// the bottom (which would also be undefined behaviour).
TEST(GridBound, NodeBoundAtTheEdgesOfTheIndexRange) {
    const auto big = std::numeric_limits<std::int64_t>::max();
    const auto least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        GridBound cells;
        std::optional<GridBound> nodes;
    };
    // The raise looks at the upper corner alone: cells with both corners at -1 are empty and still
    // get nodes from -1 to 0. One axis at the top of the range is enough for none.
    const Case cases[] = {
        {{{0, 0, 0}, {2, 3, 4}}, GridBound{{0, 0, 0}, {3, 4, 5}}},
        {{{least, least, least}, {least, least, least}}, GridBound{{least, least, least}, {least + 1, least + 1, least + 1}}},
        {{{-1, -1, -1}, {-1, -1, -1}}, GridBound{{-1, -1, -1}, {0, 0, 0}}},
        {{{0, 0, 0}, {big - 1, big - 1, big - 1}}, GridBound{{0, 0, 0}, {big, big, big}}},
        {{{0, 0, 0}, {big, 1, 1}}, std::nullopt},
        {{{0, 0, 0}, {1, big, 1}}, std::nullopt},
        {{{0, 0, 0}, {1, 1, big}}, std::nullopt},
        {{{big, big, big}, {big, big, big}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cells.upper.x << " " << c.cells.upper.y << " " << c.cells.upper.z);
        EXPECT_EQ(c.cells.node_bound(), c.nodes);
    }
    // A node position needs the node bound: nodes of a grid at the top of
    // the range are refused as outside, never placed at a wrapped index.
    const GridOrientation o{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The node bound runs from big - 2 to big, so node 1 is at x = big - 1. The expected value is
    // converted to double as well, since an index of that size is rounded by the conversion.
    EXPECT_EQ(grid_node_position({{big - 2, 0, 0}, {big - 1, 1, 1}}, {}, o, 1),
              (Point{static_cast<double>(big - 1), 0, 0}));
    EXPECT_THROW((void)grid_node_position({{big - 1, 0, 0}, {big, 1, 1}}, {}, o, 0), tev_helper::InvariantError);
}

TEST(GridBound, ContainsIsHalfOpen) {
    // The lower corner is inside and the upper is not: (1, 2, 3) is the last point in, and
    // reaching 2, 3 or 4 on the matching axis is already outside.
    const IndexBox box{{0, 0, 0}, {2, 3, 4}};
    const struct {
        IndexPoint p;
        bool inside;
    } cases[] = {
        {{0, 0, 0}, true}, {{1, 2, 3}, true}, {{2, 0, 0}, false}, {{0, 3, 0}, false},
        {{0, 0, 4}, false}, {{-1, 0, 0}, false}, {{0, -1, 0}, false}, {{0, 0, -1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(box.contains(c.p), c.inside) << c.p.x << "," << c.p.y << "," << c.p.z;
    // Lower equal to upper on any axis: nothing inside.
    for (const IndexBox flat : {IndexBox{{0, 0, 0}, {0, 3, 4}}, IndexBox{{0, 0, 0}, {2, 0, 4}},
                                IndexBox{{0, 0, 0}, {2, 3, 0}}}) {
        EXPECT_FALSE(flat.contains({0, 0, 0}));
    }
    // Negative bounds compare as signed integers.
    EXPECT_TRUE((IndexBox{{-5, -5, -5}, {-1, -1, -1}}).contains({-2, -5, -3}));
}

TEST(GridOrientation, CheckedConstructionTable) {
    struct Case {
        Vec3 u, v, w;
        bool ok;
    };
    // An almost vanishing v and a v almost parallel to u are both refused, not just exact cases. A
    // w in the plane of u and v passes, since it is parallel to neither of them; such axes are
    // caught by inverse() below.
    const std::vector<Case> cases{
        {{1, 0, 0}, {0, 1e-17, 0}, {0, 0, 1}, false},
        {{1, 0, 0}, {-2, 0, 0}, {0, 0, 1}, false},
        {{1, 0, 0}, {1, 1e-9, 0}, {0, 0, 1}, false},
        {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, true},
        {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}, true},
    };
    for (const auto& c : cases) {
        auto r = GridOrientation::new_checked(c.u, c.v, c.w);
        ASSERT_EQ(r.has_value(), c.ok) << c.v.u << "," << c.v.v;
        if (!c.ok) {
            EXPECT_TRUE(is_variant_index(r.error(), kInvalidGridOrientation));
            // The error holds the axes as they were passed in, so axis[1] is the v of the row,
            // down to the 1e-17.
            EXPECT_EQ(geometry_cause(r.error())->get_if<geometry_error::InvalidGridOrientation>()->axis[1], c.v);
        }
    }
    // Filling in the struct directly skips the checks, so inverse() has to find for itself that w
    // = u + v leaves no volume to invert.
    auto coplanar = GridOrientation{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}.inverse();
    ASSERT_FALSE(coplanar.has_value());
    EXPECT_EQ(coplanar.error().message(), "`GridOrientation` should not have parallel axis");
    auto inv = GridOrientation{{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}.inverse();
    EXPECT_EQ(inv->u_direction, (Vec3{0.5, 0, 0}));
    EXPECT_EQ(inv->v_direction, (Vec3{0, 1.0 / 3, 0}));
    EXPECT_EQ(inv->w_direction, (Vec3{0, 0, 0.25}));
    // The inverse of a quarter turn is the turn back, so the signs change sides. Rows taken for
    // columns would show here, but not in the diagonal case above.
    auto rot = GridOrientation{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}.inverse();
    EXPECT_EQ(rot->u_direction, (Vec3{0, -1, 0}));
    EXPECT_EQ(rot->v_direction, (Vec3{1, 0, 0}));
}

TEST(GridOrientation, CellGeometryNodesAndElevation) {
    const GridOrientation o{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The origin moves by the lower corner, 10 + 1 · 2 = 12, and the u edge spans 3 - 1 = 2 steps
    // of length 2, so 4.
    const BoundingBox box = GridOrientation::cell_geometry({{1, 0, 0}, {3, 1, 1}}, {10, 0, 0}, o);
    EXPECT_EQ(box, (BoundingBox{{12, 0, 0}, {4, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // Two cells by one by one have 3 · 2 · 2 = 12 nodes. Node 5 = 2 + 1 · 3 is two steps along u
    // and one along v, so x = 10 + 2 · 2 = 14.
    EXPECT_EQ(grid_node_position({{0, 0, 0}, {2, 1, 1}}, {10, 0, 0}, o, 5), (Point{14, 1, 0}));
    // 12 is the first number past the nodes, and a node outside the grid throws.
    EXPECT_THROW((void)grid_node_position({{0, 0, 0}, {2, 1, 1}}, {}, o, 12), tev_helper::InvariantError);

    std::optional<ElevationValues> none;
    // Without a column the height is dropped and the answer is 0 each time, so the returned number
    // means a position only if a column exists.
    EXPECT_EQ(push_elevation(none, 3.0), 0U);
    EXPECT_EQ(push_elevation(none, 4.0), 0U);
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(elevation_rows(none).has_value());
    // An empty column is not the same as none: pushes now return 0, 1 and 2, and a missing height
    // takes up a position too.
    std::optional<ElevationValues> col = ElevationValues{};
    EXPECT_EQ(push_elevation(col, 1.0), 0U);
    EXPECT_EQ(push_elevation(col, std::nullopt), 1U);
    EXPECT_EQ(push_elevation(col, 3.0), 2U);
    auto rows = elevation_rows(col);
    std::vector<std::optional<double>> seen;
    // The return value says whether there is another row, and a null pointer says that the row has
    // no height. Mixing up the two would end the loop at the first gap.
    for (const double* v = nullptr; rows->next(v);) seen.push_back(v ? std::optional(*v) : std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::optional<double>>{1.0, std::nullopt, 3.0}));

    // Outline between the samples (0,0) … (1,1) of a 2×2 grid: ring of
    // (y, x, z), its corners at the samples, half a step past the origin.
    std::optional<ElevationValues> e = ElevationValues{};
    for (double z : {1.0, 2.0, 3.0, 4.0}) e->push(z);
    const GridBound nodes{{0, 0, 0}, {2, 2, 1}};
    // The ring goes round the cell, so entry 2 is the opposite corner with height 4 and not the
    // third sample with height 3. Entry 4 repeats the first to close the ring.
    auto ring = cell_outline(nodes, {0, 0, 0}, GridOrientation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, e, 0, 1.0);
    ASSERT_TRUE(ring.has_value());
    EXPECT_EQ((*ring)[0], (std::array<double, 3>{0.5, 0.5, 1}));
    EXPECT_EQ((*ring)[1], (std::array<double, 3>{0.5, 1.5, 2}));
    EXPECT_EQ((*ring)[2], (std::array<double, 3>{1.5, 1.5, 4}));
    EXPECT_EQ((*ring)[4], (*ring)[0]);
    EXPECT_FALSE(cell_outline(nodes, {}, o, e, 1, 2.0).has_value());  // neighbour outside
    // The height of the cell itself is passed in separately. Without it there is no outline, even
    // though the column holds all four heights.
    EXPECT_FALSE(cell_outline(nodes, {}, o, e, 0, std::nullopt).has_value());
}

TEST(GridOrientation, QuadDiagonalFollowsTheOperationOrder) {
    // Exactly equal midpoints: no.
    EXPECT_FALSE(quad_split_along_p1_p2({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}));
    // Midpoints that differ only by rounding are decided by it: the answer
    // is the same as the documented sums give.
    const Point p0{0.1, 0.2, 0.3}, p1{1.7, 0.1, 0.9}, p2{0.3, 1.9, 0.4}, p3{1.1, 1.3, 2.7};
    // In exact arithmetic both midpoints are equally far from the mean of the four corners,
    // because the mean lies halfway between them. Only rounding can tip the comparison, so the
    // grouping of these sums is part of the result: another order of additions can turn the
    // diagonal.
    const Point a{(p0.x + p3.x) * 0.5, (p0.y + p3.y) * 0.5, (p0.z + p3.z) * 0.5};
    const Point b{(p1.x + p2.x) * 0.5, (p1.y + p2.y) * 0.5, (p1.z + p2.z) * 0.5};
    const Point c{(p3.x + ((p0.x + p1.x) + p2.x)) * 0.25, (p3.y + ((p0.y + p1.y) + p2.y)) * 0.25,
                  (p3.z + ((p0.z + p1.z) + p2.z)) * 0.25};
    const double da = std::fabs(a.z - c.z) + (std::fabs(a.y - c.y) + std::fabs(a.x - c.x));
    const double db = std::fabs(b.z - c.z) + (std::fabs(b.y - c.y) + std::fabs(b.x - c.x));
    EXPECT_EQ(quad_split_along_p1_p2(p0, p1, p2, p3), da > db);
}

TEST(GridFlags, NodeFlagWordsAndPushes) {
    // Bytes 00 80 00 00 read as 0x00800000, so the first byte of a word is the most significant
    // one.
    BufferedNodeFlags f{4, SharedBytes(std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})};
    EXPECT_EQ(f.as_u32_vec(), (std::vector<std::uint32_t>{0x800000, 0x1000000}));
    EXPECT_EQ(f.as_u32_vec()[0], node_flag::DEAD_CELL);
    // Seven bytes hold one whole word and a rest of three, and the rest is left out.
    f.flag_data.mut().pop_back();
    EXPECT_EQ(f.as_u32_vec().size(), 1U);
    const std::uint8_t three[3] = {1, 2, 3};
    // A push has to match the record size of 4. Had the three bytes been added, there would be 10
    // and len() would be 2; it stays at 1, so a refused push changes nothing.
    auto r = f.push(three);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_variant_index(r.error(), kInvalidRegionFlags));
    EXPECT_EQ(f.len(), 1U);
    // Words need records of exactly 4 bytes. Another size throws, even where the data fills a
    // whole number of records.
    BufferedNodeFlags odd{3, SharedBytes(std::vector<std::uint8_t>{1, 2, 3})};
    EXPECT_THROW((void)odd.as_u32_vec(), tev_helper::InvariantError);
}

TEST(GridFlags, NodeFlagBytesAreMostSignificantFirstAndReadBack) {
    struct Case {
        std::uint32_t word;
        std::array<std::uint8_t, 4> bytes;
    };
    // The first two words show the byte order. The all-zero and all-one words would read the same
    // in either order.
    const Case cases[] = {
        {0x00800001, {0x00, 0x80, 0x00, 0x01}},  // DEAD_CELL | NEXT_U_MASK
        {0x1783800E, {0x17, 0x83, 0x80, 0x0E}},  // a border node beside one live cell
        {0, {0, 0, 0, 0}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    BufferedNodeFlags flags = BufferedNodeFlags::with_capacity(std::size(cases), 4);
    for (const auto& c : cases) {
        EXPECT_EQ(node_flag_bytes(c.word), c.bytes) << std::hex << c.word;
        const auto bytes = node_flag_bytes(c.word);
        ASSERT_TRUE(flags.push(bytes).has_value());
    }
    for (std::size_t n = 0; n < std::size(cases); ++n) EXPECT_EQ(flags.word(n), cases[n].word);
}

// The table changes only the bit length, to show which set bits of a cell count as regions.
TEST(GridFlags, RegionMembershipTable) {
    struct Case {
        std::uint64_t bit_length;
        std::vector<std::uint64_t> want;
        std::size_t info_events;
    };
    // Bits 0 and 2 of the byte are set, for the first and the third region, and their numbers come
    // back with the higher one first. With a bit length of 2, bit 2 lies outside, so region 3
    // drops out and one Info event is logged.
    for (const auto& c : std::vector<Case>{{3, {3, 1}, 0}, {2, {1}, 1}}) {
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
        tev_helper::log::set_sink(capture);
        RegionFlags f{1, 0, c.bit_length, {{"a", 1}, {"b", 2}, {"c", 3}}, SharedBytes(std::vector<std::uint8_t>{0b101})};
        auto got = f.cell_regions(0);
        // The sink is replaced before the ASSERT, whose early return would otherwise leave this
        // capture installed for later tests.
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(capture->events().size(), c.info_events);
    }
    // All bits are set, but no region is declared for them, so the cell is in none.
    RegionFlags no_regions{1, 0, 8, {}, SharedBytes(std::vector<std::uint8_t>{0xFF})};
    EXPECT_EQ(no_regions.cell_regions(0)->size(), 0U);
    // The direct form gives bit numbers and needs no region list. Counting goes on into the second
    // byte, whose lowest bit is number 8. Bit 0 is set as well and is not reported.
    RegionFlags direct{2, 0, 0, {}, SharedBytes(std::vector<std::uint8_t>{0b1100'0001, 0b1})};
    EXPECT_EQ(*direct.cell_regions_direct(0), (std::vector<std::uint64_t>{6, 7, 8}));
}

// Expects a stated layout to be checked against the data that came with it, and the failure to be
// an error value of one fixed variant.
TEST(GridFlags, CorruptLayoutsFromOutsideAreRefused) {
    struct Case {
        const char* name;
        std::uint64_t esize, offset, bytes, cells;
        bool ok;
    };
    // The data must hold record size times cells, here 2 · 4 = 8 bytes, and the offset must lie
    // within a record. In the last row 2^20 · 2^50 = 2^70 would wrap to 0 in 64 bits, and 16 bytes
    // would then look like enough.
    const std::vector<Case> region_cases{
        {"fits", 2, 1, 8, 4, true},
        {"short data", 2, 1, 7, 4, false},
        {"offset beyond record", 2, 3, 8, 4, false},
        {"cell count overflows", 1u << 20, 0, 16, std::uint64_t{1} << 50, false},
    };
    for (const auto& c : region_cases) {
        auto r = RegionFlags::from_outside(c.esize, c.offset, 8, {{"a", 0}}, std::vector<std::uint8_t>(c.bytes, 0xFF),
                                           c.cells);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(is_variant_index(r.error(), kInvalidRegionFlags)) << c.name;
        }
    }
    // Reading past the data of an unchecked record is an error, not a crash.
    RegionFlags loose{4, 0, 32, {{"a", 0}}, SharedBytes(std::vector<std::uint8_t>{1, 2, 3, 4})};
    EXPECT_TRUE(loose.cell_regions(0).has_value());
    EXPECT_TRUE(is_variant_index(loose.cell_regions(1).error(), kInvalidRegionFlags));
    // Cell 2^62 with 4 bytes each would start at byte 2^64, which wraps to 0. Unchecked, the call
    // would answer with the data of cell 0.
    EXPECT_TRUE(is_variant_index(loose.cell_regions(std::uint64_t{1} << 62).error(), kInvalidRegionFlags));

    // Node flags are 4-byte words, so a record size of 3 is refused even though its 6 bytes match
    // two nodes.
    const std::vector<Case> node_cases{
        {"fits", 4, 0, 8, 2, true},
        {"esize 3", 3, 0, 6, 2, false},
        {"short", 4, 0, 7, 2, false},
    };
    for (const auto& c : node_cases) {
        auto r = BufferedNodeFlags::from_outside(c.esize, std::vector<std::uint8_t>(c.bytes), c.cells);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(is_variant_index(r.error(), kInvalidRegionFlags)) << c.name;
        }
    }
}

TEST(StructuredGrid, AlignmentSplitNodesAndFromOutside) {
    CommonData meta;
    meta.properties.push_back(Property::primitive(RawProperty::new_f64("p")));
    // A column bound to cells does not fit a grid declared as aligned to points, and the mismatch
    // is found when the grid is created.
    auto bad = BufferedSGrid::create(meta, {}, {}, std::nullopt, false, {}, {}, GridPropertyAlignment::Point);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Expected SGrid property alignment does not match property alignments.");
    // Asking for flags gives an empty record with the word size already set, ready for
    // push_node_flag.
    auto ok = BufferedSGrid::create(CommonData{}, {}, {}, std::nullopt, true, {}, {}, GridPropertyAlignment::Point);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->flags->flag_esize, 4U);
    EXPECT_EQ(ok->flags->flag_data.size(), 0U);
    const std::uint8_t word[4] = {0, 0, 0, 1};
    // The answer is the position of the pushed word. After the flag record is reset below, the
    // same push still succeeds, but gives no position.
    EXPECT_EQ(*ok->push_node_flag(word), std::optional<std::uint64_t>(0));
    ok->flags.reset();
    EXPECT_EQ(*ok->push_node_flag(word), std::nullopt);

    BufferedSplitNodes s;
    // Both entries belong to node 9 and shift different corners: 0 and 1 go to the first
    // destination, 2 and 3 to the second. A corner that neither shifts, such as 5, has no split.
    s.push(FullSplitNode{9, {1, 1, 1}, {true, true, false, false, false, false, false, false}});
    s.push(FullSplitNode{9, {2, 2, 2}, {false, false, true, true, false, false, false, false}});
    EXPECT_EQ(s.get(9, 1)->destination, (Point{1, 1, 1}));
    EXPECT_EQ(s.get(9, 3)->destination, (Point{2, 2, 2}));
    EXPECT_EQ(s.get(9, 5), std::nullopt);
    EXPECT_EQ(s.get(8, 0), std::nullopt);
    EXPECT_EQ(s.destinations(9)->size(), 2U);

    // The digit picks the axis and the sign is optional, with plus as the default. There is no
    // axis 3, and a space between digit and sign is not skipped.
    EXPECT_EQ(*split_face_direction_from_str("1"), SplitFaceDirection::VPlus);
    EXPECT_EQ(*split_face_direction_from_str("2-"), SplitFaceDirection::WMinus);
    EXPECT_EQ(split_face_direction_from_str("3+").error().message(), "Invalid Face number: \"3+\"");
    EXPECT_EQ(split_face_direction_from_str("0 +").error().message(), "Invalid Face number: \"0 +\"");
    // Control characters of a face token from a file do not reach the
    // message raw.
    EXPECT_EQ(split_face_direction_from_str("0\r+\x1b").error().message(), "Invalid Face number: \"0\\r+\\u{1b}\"");

    // 2×2×2 nodes, one cell.
    const GridBound nodes{{0, 0, 0}, {2, 2, 2}};
    // Builds a cell-aligned grid whose counts can disagree with its bound, so one can be wrong at
    // a time. 2 by 2 by 2 nodes need 8 points, 1 cell value and 8 · 4 = 32 flag bytes; 7 points, 2
    // values and 31 bytes are each off by one.
    auto from = [&](std::size_t points, std::optional<BufferedNodeFlags> flags, std::size_t cell_values,
                    GridBound b) {
        CommonData m;
        Property p = Property::primitive(RawProperty::new_f64("v"));
        for (std::size_t i = 0; i < cell_values; ++i) (void)p.raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
        m.properties.push_back(p);
        return BufferedSGrid::from_outside(m, b, std::vector<Point>(points), std::nullopt, std::move(flags), {}, {},
                                           GridPropertyAlignment::Cell);
    };
    EXPECT_TRUE(from(8, std::nullopt, 1, nodes).has_value());
    EXPECT_TRUE(is_variant_index(from(7, std::nullopt, 1, nodes).error(), kInvalidSGrid));
    EXPECT_TRUE(is_variant_index(from(8, std::nullopt, 2, nodes).error(), kInvalidSGrid));
    EXPECT_TRUE(is_variant_index(
        from(8, BufferedNodeFlags{4, SharedBytes(std::vector<std::uint8_t>(31))}, 1, nodes).error(), kInvalidRegionFlags));
    const auto big = std::numeric_limits<std::int64_t>::max();
    // The node count overflows 64 bits. That has its own message, so the size is judged before it
    // is compared with the 8 points.
    auto huge = from(8, std::nullopt, 1, GridBound{{0, 0, 0}, {big, big, 3}});
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "Invalid SGrid: grid too large");
    // One node per axis: no cells.
    EXPECT_TRUE(from(1, std::nullopt, 0, GridBound{{0, 0, 0}, {1, 1, 1}}).has_value());
}

// The split nodes of a node come back in push order, with the first one
// shifting a corner as its answer, whatever the node numbers (a layer size
// apart, as on pillars, or near the top of the range), however many nodes
// the index has grown through, reserved or not, pushed one by one or
// appended in runs (the table growing inside a run); a copy changes alone.
TEST(StructuredGrid, SplitNodeLookupAnswersAsAListPerNode) {
    // The seed is fixed and the draws use the engine's raw output, so each run pushes the same
    // nodes in the same order.
    std::mt19937_64 rng(7);
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t reserved;
        std::uint64_t pushes;
        std::uint64_t spread;  // distinct nodes drawn from
        std::uint64_t longest_run = 0;  // 0: one push a node, else extend by runs of 1..longest_run
    };
    for (const Case c : {Case{0, 1, 1}, Case{0, 3000, 40}, Case{0, 3000, 2500}, Case{5000, 3000, 2500},
                         Case{0, 1, 1, 1}, Case{0, 3000, 40, 50}, Case{0, 3000, 2500, 700}, Case{5000, 3000, 2500, 3}}) {
        BufferedSplitNodes s;
        s.reserve(c.reserved);
        // The plain model to compare with: one list per node, in push order.
        std::map<std::uint64_t, std::vector<FullSplitNode>> want;
        std::vector<FullSplitNode> run;
        std::uint64_t run_length = 0;
        for (std::uint64_t i = 0; i < c.pushes; ++i) {
            const std::uint64_t pick = rng() % c.spread;
            // Even picks are nodes of one pillar of a 1024-node layer, odd
            // ones sit at the top of the range.
            const std::uint64_t node = pick % 2 == 0 ? 7 + 1024 * pick : big - pick;
            // The push number goes in as x, which makes the entries distinct, so two lists are
            // equal only if their order is equal too.
            FullSplitNode n{node, Point{static_cast<double>(i), 0, 0}, {}};
            // The two draws can hit the same corner, so an entry shifts one or two of its eight.
            n.shifted_cells[rng() % 8] = true;
            n.shifted_cells[rng() % 8] = true;
            want[node].push_back(n);
            if (c.longest_run == 0) {
                s.push(n);
                continue;
            }
            // A new length is drawn only when a run starts. The last push also sends off a run
            // that is not yet full, or its nodes would be in the model but not in the lookup.
            if (run.empty()) run_length = 1 + rng() % c.longest_run;
            run.push_back(n);
            if (run.size() == run_length || i + 1 == c.pushes) {
                s.extend(run);
                run.clear();
            }
        }
        ASSERT_EQ(s.vec.size(), c.pushes);
        // Counts distinct nodes, not pushes: 3000 pushes over 40 nodes give at most 40.
        EXPECT_EQ(s.lookup->node_count(), want.size());
        std::set<std::uint64_t> listed;
        // insert() reports false for a node that was already listed, so a node visited twice fails
        // here. The size check after it finds nodes left out.
        s.lookup->for_each_node([&](std::uint64_t node) { EXPECT_TRUE(listed.insert(node).second) << node; });
        EXPECT_EQ(listed.size(), want.size());
        for (const auto& [node, list] : want) {
            EXPECT_TRUE(listed.contains(node));
            EXPECT_EQ(s.get_all(node), list);
            ASSERT_EQ(s.destinations(node)->size(), list.size());
            for (std::uint8_t k = 0; k < 8; ++k) {
                // The first entry in push order that shifts corner k is the right answer. If none
                // does, get() has to give none even though the node has splits.
                const auto first = std::find_if(list.begin(), list.end(), [&](const auto& n) { return n.shifted_cells[k]; });
                EXPECT_EQ(s.get(node, k), first == list.end() ? std::nullopt : std::optional(*first)) << node << " " << int(k);
            }
        }
        // Numbers that were not pushed: pillar nodes have the form 7 + 1024 · pick, which 0 and 8
        // do not fit, and the ones at the top go down to big - (spread - 1) at the lowest.
        for (const std::uint64_t absent : {std::uint64_t{0}, std::uint64_t{8}, big - c.spread - 1}) {
            EXPECT_EQ(s.get_all(absent), std::nullopt);
            EXPECT_EQ(s.get(absent, 0), std::nullopt);
        }
        // A copy shares until one side pushes.
        BufferedSplitNodes copy = s;
        const std::uint64_t node = want.begin()->first;
        // The push goes to a node that both sides know, so a list or table still shared between
        // them would show up as a change in s.
        copy.push(FullSplitNode{node, Point{-1, -1, -1}, {}});
        EXPECT_EQ(s.get_all(node), want.at(node));
        EXPECT_EQ(copy.get_all(node)->size(), want.at(node).size() + 1);
        EXPECT_EQ(copy.get_all(node)->back().destination, (Point{-1, -1, -1}));
    }
}

TEST(GridFlags, RandomLayoutsFromOutsideNeverReadOutOfRange) {
    // Layouts as a corrupt file might state them: whatever the checks let
    // through must be readable for every cell without leaving the data.
    std::mt19937_64 rng(42);
    // Both ends are included, so pick(3) == 0 is a chance of one in four and pick(1) is a coin
    // toss.
    auto pick = [&](std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(0, hi)(rng); };
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t esize = pick(6);
        const std::uint64_t offset = pick(8);
        // A quarter of the rounds state a power of two of up to 2^63 cells, to overflow the size
        // product. The rest stay at 20 or fewer, which 64 bytes of data can satisfy.
        const std::uint64_t cells = pick(3) == 0 ? (std::uint64_t{1} << pick(63)) : pick(20);
        const std::size_t bytes = static_cast<std::size_t>(pick(64));
        std::vector<Region> regions;
        // Some region numbers lie within 4 of the largest 64-bit value, where adding an offset to
        // them would wrap round to a small bit position.
        for (std::uint64_t r = pick(3); r > 0; --r) regions.push_back(Region{"r", pick(3) == 0 ? ~std::uint64_t{0} - pick(4) : pick(9)});
        std::vector<std::uint8_t> data(bytes);
        for (auto& b : data) b = static_cast<std::uint8_t>(pick(255));
        auto f = RegionFlags::from_outside(esize, offset, pick(70), regions, data, cells);
        if (!f) {
            EXPECT_TRUE(is_variant_index(f.error(), kInvalidRegionFlags));
            continue;
        }
        ++accepted;
        // The number of cells read is capped, because the stated count can be as high as 2^63.
        for (std::uint64_t c = 0; c < std::min<std::uint64_t>(cells, 64); ++c) {
            auto m = f->cell_regions(c);
            auto d = f->cell_regions_direct(c);
            ASSERT_TRUE(m.has_value() && d.has_value()) << "cell " << c << " of " << cells;
        }
        // Past the stated cells: an answer or InvalidRegionFlags, never a wild read.
        auto beyond = f->cell_regions(cells + pick(5));
        if (!beyond) {
            EXPECT_TRUE(is_variant_index(beyond.error(), kInvalidRegionFlags));
        }
    }
    // Without this the loop could pass while proving nothing: if nearly all layouts were refused,
    // the reads above would hardly run.
    EXPECT_GT(accepted, 100);

    for (int round = 0; round < 2000; ++round) {
        const std::int64_t lo = static_cast<std::int64_t>(pick(6)) - 3;
        // About one round in 21 puts the upper z at the top of the index range. With a negative
        // lower corner the difference then no longer fits a signed number.
        const GridBound b{{lo, lo, lo},
                          {lo + static_cast<std::int64_t>(pick(3)), lo + static_cast<std::int64_t>(pick(3)),
                           pick(20) == 0 ? std::numeric_limits<std::int64_t>::max() : lo + static_cast<std::int64_t>(pick(3))}};
        std::optional<BufferedNodeFlags> flags;
        // Filled in directly, so record sizes from 0 to 4 and byte counts unrelated to the grid
        // reach from_outside unchecked.
        if (pick(1) == 1) flags = BufferedNodeFlags{pick(5), SharedBytes(std::vector<std::uint8_t>(pick(120)))};
        CommonData meta;
        if (pick(1) == 1) {
            Property p = Property::vertex(RawProperty::new_f64("v"));
            for (std::uint64_t i = pick(30); i > 0; --i) (void)p.raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
            meta.properties.push_back(p);
        }
        BufferedSplitNodes splits;
        // Numbers up to 30 can lie past the end of the small grids, which have at most 3 · 3 · 3 =
        // 27 nodes, so splits of nodes that do not exist are tried too.
        if (pick(3) == 0) splits.push(FullSplitNode{pick(30), {}, {true}});
        auto g = BufferedSGrid::from_outside(meta, b, std::vector<Point>(pick(30)), std::nullopt, std::move(flags),
                                             std::move(splits), {}, GridPropertyAlignment::Point);
        if (!g) {
            const auto* cause = geometry_cause(g.error());
            ASSERT_NE(cause, nullptr) << g.error().message();
            // Which of the two comes back depends on whether the grid's own sizes or its flags are
            // found wrong first.
            EXPECT_TRUE(cause->index() == kInvalidSGrid || cause->index() == kInvalidRegionFlags);
            continue;
        }
        // An accepted grid can be walked node by node and boxed.
        std::size_t seen = 0;
        g->for_each_node_point([&](const Point&) { ++seen; });
        // A node is visited at its stored point or at its splits, so the visits cannot outnumber
        // both lists together.
        EXPECT_LE(seen, g->points.size() + g->split_nodes.vec.size());
    }
}
