#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_algorithms/segmentation/uvw_slices.hpp"
#include "tev_geometry/error.hpp"

namespace segmentation_uvw_slices_test {
namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace seg = tev_algorithms::segmentation;
namespace us = tev_algorithms::segmentation::uvw_slices;
using us::SliceBound;
using us::SliceSweep;

const auto kMax = std::numeric_limits<std::uint64_t>::max();

// Restores the module's budget after a test changed it.
struct BudgetGuard {
    ~BudgetGuard() { us::set_slice_ram_budget(us::kDefaultSliceRamBudget); }
};

TEST(UvwSlices, CellLimit) {
    BudgetGuard guard;
    us::set_slice_ram_budget(12'000);
    struct Case {
        float ratio;
        std::uint64_t limit;
    };
    const std::vector<Case> cases{
        {0.5F, 5}, {1.0F, 10}, {2.0F, 10}, {std::numeric_limits<float>::infinity(), 10}, {0.0F, 0},
        {-1.0F, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {0.05F, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(us::overall_cell_limit(k.ratio), k.limit) << k.ratio;
    us::set_slice_ram_budget(us::kDefaultSliceRamBudget);
    EXPECT_EQ(us::overall_cell_limit(1.0F), (4ULL << 30) / 1200);
}

TEST(UvwSlices, StepPlanning) {
    struct Case {
        const char* name;
        SliceSweep xy, xz, yz;
        std::uint64_t limit;
        std::uint64_t xy_end, xz_end, yz_end;
    };
    const std::vector<Case> cases{
        // A budget below one xy slice still makes one.
        {"small budget", {0, 4, 100}, {0, 5, 80}, {0, 6, 60}, 10, 1, 0, 0},
        {"xy continues", {2, 4, 100}, {0, 5, 80}, {0, 6, 60}, 150, 3, 0, 0},
        // xy ends with 150 left: one xz slice (80), then 70 ≥ 60: one yz.
        {"leftover flows on", {3, 4, 100}, {0, 5, 80}, {0, 6, 60}, 250, 4, 1, 0},
        {"leftover into yz", {3, 4, 100}, {4, 5, 80}, {0, 6, 60}, 250, 4, 5, 1},
        // xy done before the step: at least one xz slice.
        {"xy done", {4, 4, 100}, {0, 5, 80}, {0, 6, 60}, 0, 4, 1, 0},
        // Limit 0: one slice of the current kind, and one of the next
        // each time a kind finishes.
        {"zero limit finishing xy", {3, 4, 100}, {0, 5, 80}, {0, 6, 60}, 0, 4, 1, 0},
        {"zero limit finishing xz", {4, 4, 100}, {4, 5, 80}, {0, 6, 60}, 0, 4, 5, 1},
        // Slices without cells are all taken in one step.
        {"empty slices", {0, 4, 0}, {0, 5, 0}, {0, 6, 60}, 0, 4, 5, 1},
        // Huge limits saturate instead of wrapping.
        {"saturating", {1, 4, 1}, {0, 5, 1}, {0, 6, 1}, kMax, 4, 5, 6},
    };
    for (const auto& k : cases) {
        const auto p = us::plan_step(k.xy, k.xz, k.yz, k.limit);
        EXPECT_EQ(p.xy_end, k.xy_end) << k.name;
        EXPECT_EQ(p.xz_end, k.xz_end) << k.name;
        EXPECT_EQ(p.yz_end, k.yz_end) << k.name;
    }
}

std::size_t total_triangles(const std::vector<TinMesh>& ms) {
    std::size_t n = 0;
    for (const auto& m : ms) n += m.primitives.size();
    return n;
}

TEST(UvwSlices, GeneratorStepsAndLayout) {
    BudgetGuard guard;
    // 3 × 2 × 4 cells of a regular grid: 4 xy slices of 6 cells, 2 xz of
    // 12, 3 yz of 8.
    PropertyList props;
    props.push_back(cell_values("poro", std::vector<double>(24, 1.0)));
    const auto grid = make_voxet({3, 2, 4}, std::move(props));
    const auto map = continuous_map("D", "poro", {5});
    struct Case {
        std::uint64_t budget_cells;
        std::size_t steps;
    };
    for (const Case& k : {Case{1, 4 + 2 + 3}, Case{12, 2 + 2 + 3}, Case{1000, 1}}) {
        us::set_slice_ram_budget(k.budget_cells * 1200);
        for (int run = 0; run < 2; ++run) {  // the same layout every time
            auto gen = us::convert_to_meshes(grid, map, {1.0F});
            ASSERT_TRUE(gen);
            std::size_t steps = 0, xy = 0, xz = 0, yz = 0;
            while (auto item = gen->next()) {
                ASSERT_TRUE(*item) << (*item).error().full();
                ++steps;
                xy += (*item)->xy_faces.size();
                xz += (*item)->xz_faces.size();
                yz += (*item)->yz_faces.size();
                EXPECT_EQ((*item)->xy_faces.size(), (*item)->xy_lines.size());
                // A regular grid has no border bits: an xy slice is its
                // two w sides, 2 triangles per side per cell.
                for (const auto& m : (*item)->xy_faces) {
                    EXPECT_EQ(m.primitives.size(), 2U * 2 * 6);
                    EXPECT_EQ(m.metadata.properties.size(), 1U);
                    EXPECT_EQ(m.metadata.properties[0].len(), m.primitives.size());
                    EXPECT_EQ(m.metadata.name, "voxet");
                }
                for (const auto& m : (*item)->xz_faces) EXPECT_EQ(m.primitives.size(), 2U * 2 * 12);
                for (const auto& m : (*item)->yz_faces) EXPECT_EQ(m.primitives.size(), 2U * 2 * 8);
            }
            EXPECT_EQ(steps, k.steps) << k.budget_cells;
            EXPECT_EQ(xy, 4U);
            EXPECT_EQ(xz, 2U);
            EXPECT_EQ(yz, 3U);
        }
    }
    // A grid without cells along u: no step at all.
    auto empty = us::convert_to_meshes(make_voxet({0, 2, 2}), map, {1.0F});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->next().has_value());
    // Cells along u only (one layer of nodes in v and w for a structured
    // grid): the empty sweeps are passed in one step, no division by zero.
    SGridSpec line;
    line.nodes = {4, 1, 1};
    const auto sline = make_sgrid(line);
    us::set_slice_ram_budget(0);
    auto lg = us::convert_to_meshes(sline, map, {0.0F});
    ASSERT_TRUE(lg);
    std::size_t steps = 0;
    while (auto item = lg->next()) {
        ASSERT_TRUE(*item);
        ++steps;
        ASSERT_LT(steps, 10U);
    }
    EXPECT_EQ(steps, 1U);
}

TEST(UvwSlices, BorderFacesTransparencyAndRefusals) {
    // One bordered cell of a structured grid inside every range: each of
    // its faces is a w face or on the border, so each slice holds all six.
    const us::UvwSliceOptions all{{SliceBound::unbounded(), SliceBound::unbounded()},
                                  {SliceBound::unbounded(), SliceBound::unbounded()},
                                  {SliceBound::unbounded(), SliceBound::unbounded()}};
    const auto map = continuous_map("D", "poro", {5});
    auto one = us::generate_slices(make_sgrid({}), map, all);
    ASSERT_TRUE(one);
    EXPECT_EQ(total_triangles(one->xy_faces), 12U);
    EXPECT_EQ(total_triangles(one->xz_faces), 12U);
    EXPECT_EQ(total_triangles(one->yz_faces), 12U);
    EXPECT_EQ(one->xy_lines[0].primitives.size(), 24U);

    // 3 × 3 × 1 cells, the centre value missing under a map drawing no
    // data transparent: no faces of the centre; its u neighbours get both
    // u faces, its v neighbours both v faces.
    PropertyList props;
    std::vector<double> values(9, 1.0);
    values[4] = std::nan("");
    props.push_back(cell_values("facies", values));
    const auto grid = make_voxet({3, 3, 1}, std::move(props));
    const us::UvwSliceOptions xy_only{{SliceBound::included(0), SliceBound::excluded(1)},
                                      {SliceBound::included(0), SliceBound::excluded(0)},
                                      {SliceBound::included(0), SliceBound::excluded(0)}};
    struct Case {
        bool transparent;
        std::size_t triangles;
    };
    // 9 cells × 2 w faces; with the hole: 8 cells × 2 + 4 neighbours × 2
    // extra faces.
    for (const Case& k : {Case{false, 36}, Case{true, 2 * (8 * 2 + 4 * 2)}}) {
        auto r = us::generate_slices(grid, discrete_map("F", "fac*", {{"1", "one"}}, k.transparent), xy_only);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->xy_faces.size(), 1U);
        EXPECT_TRUE(r->xz_faces.empty());
        EXPECT_EQ(r->xy_faces[0].primitives.size(), k.triangles) << k.transparent;
    }

    SGridSpec point;
    point.alignment = GridPropertyAlignment::Point;
    RawProperty raw = RawProperty::new_empty(PropertyType::Float64, "poro");
    for (int i = 0; i < 8; ++i) (void)raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
    point.properties.push_back(Property::vertex(std::move(raw)));
    auto refused = seg::segmentable(make_sgrid(point))->convert_to_meshes(map, {1.0F});
    ASSERT_FALSE(refused);
    ASSERT_NE(geometry_cause(refused.error()), nullptr);
    EXPECT_TRUE(
        std::holds_alternative<geometry_error::InvalidSGridPropertyOutputType>(geometry_cause(refused.error())->value()));
}

TEST(UvwSlices, WFacesBesideTransparencyGoToTheXzSliceOnly) {
    // A column of three cells along w, the middle one without a value.
    // Only the xz range admits the cells: their v faces always, their w
    // faces because a w neighbour is transparent; u faces nowhere.
    PropertyList props;
    props.push_back(cell_values("facies", {1, std::nan(""), 1}));
    const auto grid = make_voxet({1, 1, 3}, std::move(props));
    const us::UvwSliceOptions xz_only{{SliceBound::included(5), SliceBound::excluded(6)},
                                      {SliceBound::included(0), SliceBound::excluded(1)},
                                      {SliceBound::included(5), SliceBound::excluded(6)}};
    struct Case {
        bool transparent;
        std::size_t triangles;
    };
    for (const Case& k : {Case{false, 2 * 6}, Case{true, 2 * (4 + 4)}}) {
        auto r = us::generate_slices(grid, discrete_map("F", "facies", {{"1", "one"}}, k.transparent), xz_only);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->xy_faces.empty());
        EXPECT_TRUE(r->yz_faces.empty());
        ASSERT_EQ(r->xz_faces.size(), 1U);
        EXPECT_EQ(r->xz_faces[0].primitives.size(), k.triangles) << k.transparent;
        // Every triangle keeps its cell's value: 1 for the outer cells,
        // missing for the middle one (present only when it is drawn).
        const auto& col = r->xz_faces[0].metadata.properties.at(0);
        ASSERT_EQ(col.len(), k.triangles);
        std::size_t ones = 0, missing = 0;
        for (std::size_t i = 0; i < col.len(); ++i) {
            const auto v = value_at(col, i);
            ones += v == PropertyValue::of<PropertyType::Float64>(1.0) ? 1 : 0;
            missing += v.has_value() ? 0 : 1;
        }
        EXPECT_EQ(missing, k.transparent ? 0U : 4U);
        EXPECT_EQ(ones + missing, k.triangles);
    }
}

// Slice numbers count from a grid's first cell: grids whose bounds do not
// start at 0 give every slice its layer, as the same grid at 0 does.
TEST(UvwSlices, SlicesCountFromTheFirstCell) {
    BudgetGuard guard;
    us::set_slice_ram_budget(6 * 1200);  // one xy slice per step
    const auto map = continuous_map("D", "poro", {5});
    // Triangles per slice, xy slices first, then xz, then yz.
    auto per_slice = [&](auto&& grid) {
        std::vector<std::size_t> out;
        auto gen = us::convert_to_meshes(grid, map, {1.0F});
        EXPECT_TRUE(gen);
        if (!gen) return out;
        std::vector<std::size_t> xy, xz, yz;
        while (auto item = gen->next()) {
            EXPECT_TRUE(*item);
            if (!*item) break;
            for (const auto& m : (*item)->xy_faces) xy.push_back(m.primitives.size());
            for (const auto& m : (*item)->xz_faces) xz.push_back(m.primitives.size());
            for (const auto& m : (*item)->yz_faces) yz.push_back(m.primitives.size());
        }
        out = xy;
        out.insert(out.end(), xz.begin(), xz.end());
        out.insert(out.end(), yz.begin(), yz.end());
        return out;
    };
    auto voxet_at = [](IndexPoint lower) {
        PropertyList props;
        props.push_back(cell_values("poro", std::vector<double>(24, 1.0)));
        return BufferedVoxet::create("voxet", Point{10, 20, 30},
                                     GridBound{lower, {lower.x + 3, lower.y + 2, lower.z + 4}},
                                     GridOrientation{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}, std::move(props), {}, false,
                                     std::nullopt, std::nullopt);
    };
    const auto at_zero = per_slice(voxet_at({0, 0, 0}));
    ASSERT_EQ(at_zero.size(), 4U + 2 + 3);
    for (std::size_t n : at_zero) EXPECT_GT(n, 0U);
    EXPECT_EQ(per_slice(voxet_at({-3, 7, 2})), at_zero);
    EXPECT_EQ(per_slice(voxet_at({40, 41, 42})), at_zero);
    SGridSpec s;
    s.nodes = {4, 3, 5};
    s.properties.push_back(cell_values("poro", std::vector<double>(24, 1.0)));
    const auto sgrid_zero = per_slice(make_sgrid(s));
    ASSERT_EQ(sgrid_zero.size(), 4U + 2 + 3);
    for (std::size_t n : sgrid_zero) EXPECT_GT(n, 0U);
    s.lower = {5, -6, 7};
    EXPECT_EQ(per_slice(make_sgrid(s)), sgrid_zero);
}

TEST(UvwSlices, DebugForms) {
    const us::UvwSliceOptions o{{SliceBound::included(1), SliceBound::excluded(3)},
                                {SliceBound::unbounded(), SliceBound::included(2)},
                                {SliceBound::excluded(0), SliceBound::unbounded()}};
    EXPECT_EQ(o.debug(), "UvwSliceOptions { xy_range: (Included(1), Excluded(3)), xz_range: (Unbounded, Included(2)), "
                         "yz_range: (Excluded(0), Unbounded) }");
    EXPECT_EQ(us::UvwSlicesConfig{0.5F}.debug(), "UvwSlicesConfig { maximal_free_ram_ratio: 0.5 }");
}

} // namespace
} // namespace segmentation_uvw_slices_test
