#pragma once

// The object writers of each kind, over inputs that both the in-memory and
// the download form build: each writes its arrays into the HDF5 file and
// its parts into the package.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "package.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/s_grids.hpp"

namespace tev_writers::resqml::detail {

using tev_helper::Result;

struct Context {
    tev_hdf5::File* h5 = nullptr;
    package::Package* package = nullptr;
    const package::CrsInfo* crs = nullptr;
    std::optional<std::string> originator;
    // The final name of the HDF5 file, named by every HDF proxy.
    std::string hdf5_name;
    // The write's ledger, told the titles columns are written under.
    tev_geometry::ColumnLedger* ledger = nullptr;
};

struct Common {
    std::string name;
    bool time = false;
    tev_geometry::Point origin;
};

Result<void> write_point_set(Context& ctx, const Common& common, arrays::Source<tev_geometry::Point>& points,
                             std::uint64_t n, std::vector<arrays::ColumnInput>& columns);

Result<void> write_tin(Context& ctx, const Common& common, arrays::Source<tev_geometry::Point>& points, std::uint64_t n,
                       arrays::Source<tev_geometry::Triangle>& triangles, std::uint64_t m,
                       std::vector<arrays::ColumnInput>& columns);

// Vertex-aligned columns only (checked by the caller).
Result<void> write_multiline(Context& ctx, const Common& common, tev_geometry::LineMesh lines);

struct GridInput {
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    // The elevations of a horizon, NaN where absent; none for a voxet.
    arrays::Source<double>* elevation = nullptr;
};
// A voxet (IJK grid of one cell per sample) or, with elevations, a horizon
// on a 2-D lattice.
Result<void> write_grid(Context& ctx, const Common& common, const GridInput& grid,
                        std::vector<arrays::ColumnInput>& columns);
// The number of values every column of the grid holds.
Result<std::uint64_t> grid_values(const Common& common, const GridInput& grid);
// A voxet's IJK grid lists every node, (Ni + 1)(Nj + 1)(Nk + 1) points of
// 24 bytes, and builds them a k layer at a time: both grow with the header,
// not with the values stored, so both are checked against the output's room
// and the memory budget before the first file. A horizon stores its own
// elevations and passes.
Result<void> check_grid_room(const std::filesystem::path& directory, const Common& common, const GridInput& grid);

struct SplitFaceInput {
    std::string name;
    std::vector<std::pair<std::uint64_t, tev_geometry::SplitFaceDirection>> faces;
};
struct SGridInput {
    tev_geometry::GridBound bounds;
    arrays::Source<tev_geometry::Point>* points = nullptr;
    // One word per node (BufferedNodeFlags::word); none: every node alive.
    arrays::Source<std::uint32_t>* flags = nullptr;
    std::vector<tev_geometry::FullSplitNode> split_nodes;
    std::vector<SplitFaceInput> split_faces;
    bool cell_aligned = true;
    // Fresh passes over the flag words and over the columns, read before
    // anything is written to find the cell layers that are K gaps; unset:
    // the grid has no gaps.
    std::function<Result<std::unique_ptr<arrays::Source<std::uint32_t>>>()> reread_flags;
    std::function<Result<std::vector<arrays::ColumnInput>>()> reread_columns;
};
Result<void> write_sgrid(Context& ctx, const Common& common, SGridInput& grid, std::vector<arrays::ColumnInput>& columns);

struct SGridCounts {
    std::uint64_t nodes = 0;
    std::uint64_t cells = 0;
};
Result<SGridCounts> sgrid_counts(const Common& common, const tev_geometry::GridBound& bounds);

} // namespace tev_writers::resqml::detail
