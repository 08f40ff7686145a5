#pragma once

// IJK grids. `check_voxet_compatible` decides from the XML alone whether a
// grid may be a voxet (no K gaps, no split coordinate lines, no split
// faces); `voxet_lattice` adds the nodes' check, which the listing and the
// voxet read share. The reads themselves are `read_ijk_grid_as_voxet` and
// `read_ijk_grid_as_sgrid` (nodes, split coordinate lines, properties,
// split faces and node flags), templates over the reader's output whose
// bodies are in ijk_grid_body.hpp and which are compiled once per output
// beside `read_representation`.
//
// A grid part holds values of one alignment: a grid with cell and node
// properties reads as two parts over one grid, the cell properties' part
// first, then the node properties' (on the voxet road the node part's
// samples are the nodes, one more per axis, its origin half a step before
// node (0, 0, 0)). A grid whose properties all lie on nodes is one node
// part; any other one cell part.

#include <cstdint>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

class PackageContext;

inline constexpr std::string_view kIjkGridTarget = "tev_parsers::resqml::ijk_grid";

// The refusal of a grid read for a voxet feature class; the reason is its
// context.
inline constexpr const char* kNotAVoxet = "Cannot parse IjkGrid as voxet. Try parsing as SGrid.";

tev_helper::Result<void> check_voxet_compatible(const Record& grid, const ObjectStore& store,
                                                std::span<const Relationship> relationships);

// Where a voxet read of the grid puts its samples: node (0, 0, 0) (the
// corner of cell (0, 0, 0)) and the edges of cell (0, 0, 0) along I, J and
// K after the local CRS, once the nodes were found on that lattice within
// 1e-6 × the cell diagonal. The listing asks the same before it names a
// grid a voxet, so that what it lists as one the read takes. Points of an
// array are asked node by node, the eight corners first (a bent or tilted
// grid mostly shows there), then every node front to back; points on a
// lattice of the file are its origin plus one distance per axis, so the
// nodes along each axis from node (0, 0, 0) are asked (none for constant
// spacings). Refusals: kNotAVoxet with the reason as context ("node ({},
// {}, {}) lies off the lattice of cell (0, 0, 0)", the K gaps, split lines
// or faces, no cells), or the grid's own faults ("Broken voxet: Point
// count is {} but grid size is ({}, {}, {})", the arrays' errors).
struct VoxetLattice {
    std::uint64_t ni = 0;
    std::uint64_t nj = 0;
    std::uint64_t nk = 0;
    tev_geometry::Point origin;
    tev_geometry::GridOrientation orientation;
};
tev_helper::Result<VoxetLattice> voxet_lattice(const StoredObject& representation, const ObjectStore& store,
                                               ArrayFiles& files);

// The grid `representation` of the loaded package into the output: a
// voxet of Ni × Nj × Nk samples and, for node properties, one of
// (Ni + 1) × (Nj + 1) × (Nk + 1), or a refusal of voxet_lattice.
template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_voxet(PackageContext& context,
                                                                 const StoredObject& representation, Output& output);

// The grid as a structured grid of (Ni + 1) × (Nj + 1) × (Nk + G + 1)
// nodes.
template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_sgrid(PackageContext& context,
                                                                 const StoredObject& representation, Output& output);

} // namespace tev_parsers::resqml
