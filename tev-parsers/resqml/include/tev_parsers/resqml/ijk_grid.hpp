#pragma once

// IJK grids. `check_voxet_compatible` decides from the XML alone whether a
// grid may be a voxet (no K gaps, no split coordinate lines, no split
// faces); the listing uses it. The reads themselves are
// `read_ijk_grid_as_voxet` (every node checked against the lattice of
// cell (0, 0, 0)) and `read_ijk_grid_as_sgrid` (nodes, split coordinate
// lines, properties, split faces and node flags), templates over the
// reader's output whose bodies are in ijk_grid_body.hpp and which are
// compiled once per output beside `read_representation`.

#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

class PackageContext;

inline constexpr std::string_view kIjkGridTarget = "tev_parsers::resqml::ijk_grid";

// The refusal of a grid read for a voxet feature class; the reason is its
// context.
inline constexpr const char* kNotAVoxet = "Cannot parse IjkGrid as voxet. Try parsing as SGrid.";

tev_helper::Result<void> check_voxet_compatible(const Record& grid, const ObjectStore& store,
                                                std::span<const Relationship> relationships);

// Which properties an IJK grid is read and listed with, from those of the
// representation (in order), and whether they lie on its nodes. A voxet
// holds one value per cell: node properties are left out. A structured
// grid takes its properties on nodes when every one is on nodes, else on
// cells, leaving the node properties out. Each property left out is named
// in a WARN.
template <class T, class OnNodes, class Title>
bool keep_ijk_grid_properties(std::vector<T>& properties, bool as_voxet, std::string_view grid, OnNodes on_nodes,
                              Title title) {
    bool all_on_nodes = !as_voxet && !properties.empty();
    for (const auto& p : properties) all_on_nodes = all_on_nodes && on_nodes(p);
    if (all_on_nodes) return true;
    std::vector<T> kept;
    kept.reserve(properties.size());
    for (auto& p : properties) {
        if (on_nodes(p)) {
            TEV_WARN(kIjkGridTarget,
                     fmt::format("Property {} of IJK grid {} is left out: it lies on nodes and the grid {}", title(p),
                                 grid, as_voxet ? "is read as a voxet" : "takes its properties on cells"));
            continue;
        }
        kept.push_back(std::move(p));
    }
    properties = std::move(kept);
    return false;
}

// The grid `representation` of the loaded package into the output: a
// voxet of Ni × Nj × Nk samples, or kNotAVoxet with the reason as context.
template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_voxet(PackageContext& context,
                                                                 const StoredObject& representation, Output& output);

// The grid as a structured grid of (Ni + 1) × (Nj + 1) × (Nk + G + 1)
// nodes.
template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_sgrid(PackageContext& context,
                                                                 const StoredObject& representation, Output& output);

} // namespace tev_parsers::resqml
