#pragma once

// Structured grids for the section tests: a block of nx × ny × nz cells
// with its nodes optionally jittered, cells excluded, a vertical fault that
// lifts the cells beyond one node plane, and a column on the nodes or the
// cells.

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/s_grid_ops.hpp"

namespace tev_intersection_testing {

struct BlockSpec {
    std::int64_t nx = 2;
    std::int64_t ny = 2;
    std::int64_t nz = 2;
    double size = 1.0;
    std::set<std::uint64_t> dead;
    // Cells with x ≥ fault_x see the nodes on that node plane lifted by
    // fault_throw (their own copies of the nodes).
    std::optional<std::int64_t> fault_x;
    double fault_throw = 0.0;
    // Nodes moved by up to this much in each coordinate (fixed seed).
    double jitter = 0.0;
    tev_geometry::GridPropertyAlignment alignment = tev_geometry::GridPropertyAlignment::Cell;
    bool with_column = false;
};

inline tev_geometry::BufferedSGrid block_grid(const BlockSpec& spec) {
    namespace nf = tev_geometry::node_flag;
    using tev_geometry::Point;
    const std::int64_t nx = spec.nx;
    const std::int64_t ny = spec.ny;
    const std::int64_t nz = spec.nz;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wiggle(-spec.jitter, spec.jitter);
    std::vector<Point> points;
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                points.push_back(Point{x * spec.size + wiggle(rng), y * spec.size + wiggle(rng),
                                       z * spec.size + wiggle(rng)});
            }
        }
    }
    tev_geometry::PropertyList columns;
    if (spec.with_column) {
        const std::size_t rows = spec.alignment == tev_geometry::GridPropertyAlignment::Cell
                                     ? static_cast<std::size_t>(nx * ny * nz)
                                     : points.size();
        tev_geometry::RawProperty raw = tev_geometry::RawProperty::new_f64("porosity");
        for (std::size_t i = 0; i < rows; ++i) {
            EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
                static_cast<double>(i))));
        }
        columns.push_back(tev_geometry::Property::vertex(std::move(raw)));
    }
    const std::vector<Point> node_points = points;
    auto grid = tev_geometry::BufferedSGrid::create(tev_geometry::CommonData{"block", std::move(columns), {}, {}, false},
                                                    tev_geometry::GridBound{{0, 0, 0}, {nx + 1, ny + 1, nz + 1}},
                                                    std::move(points), std::nullopt, true, {}, {}, spec.alignment);
    EXPECT_TRUE(grid.has_value()) << grid.error().full();
    std::set<std::int64_t> marked;
    for (const std::uint64_t cell : spec.dead) {
        const auto c = static_cast<std::int64_t>(cell);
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
    if (spec.fault_x) {
        const std::int64_t x = *spec.fault_x;
        for (std::int64_t z = 0; z <= nz; ++z) {
            for (std::int64_t y = 0; y <= ny; ++y) {
                const auto n = static_cast<std::uint64_t>(x + (nx + 1) * (y + (ny + 1) * z));
                tev_geometry::FullSplitNode split;
                split.vertex_index = n;
                split.destination = node_points[n];
                split.destination.z += spec.fault_throw;
                // A node is corner k of a cell beyond it when k has no u step.
                for (std::size_t k = 0; k < 8; ++k) split.shifted_cells[k] = (k & 1U) == 0;
                tev_geometry::buffered_geometry::s_grid::add_split_node(*grid, split);
            }
        }
    }
    return std::move(*grid);
}

} // namespace tev_intersection_testing
