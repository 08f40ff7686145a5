#pragma once

// What the memory and download forms of the entry share.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tev_helper/wide_count.hpp"
#include "tev_writers/resqml/resqml.hpp"
#include "writer.hpp"

namespace tev_writers::resqml::detail {

struct WriteSettings {
    std::optional<std::string> originator;
    std::optional<std::string> srs_code;
};

// Chooses the pair "<stem>.epc"/"<stem>.h5" under one counter, runs `body`
// against a temporary array file and the package in memory, then moves both
// into place and closes the entry; a failure leaves neither file.
Result<FileWriter> write_package(FileWriter files, const WriteSettings& settings, const std::string& name,
                                 const std::function<Result<void>(Context&)>& body);

// One object of a write: a geometry that is no collection and, for grid
// parts over one grid, the node columns that go on the nodes of its grid
// (a structured grid's nodes, a voxet's cell corners).
struct Leaf {
    BufferedGeometry g;
    tev_geometry::PropertyList node_columns;
};

// The checks of one object, before any file exists.
Result<void> check_leaf(const Leaf& leaf);
// One object.
Result<void> write_leaf(Context& ctx, const Leaf& leaf);
// The objects of a write: a profile's parts in order; a collection merged,
// or, when its parts are grids over one grid, that grid with its cell and
// node columns, or, when they are different grids, each grid an object of
// its own; each checked.
Result<std::vector<Leaf>> leaves_of(const BufferedGeometry& geometry, tev_geometry::ColumnLedger* ledger = nullptr);
// The nodes the grids among `leaves` list, and an upper bound of the bytes
// of a package of them.
std::pair<tev_helper::WideCount, tev_helper::WideCount> package_bound(const std::vector<Leaf>& leaves);

} // namespace tev_writers::resqml::detail
