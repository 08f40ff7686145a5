#pragma once

// The Isatis writer fed by the download: a voxet or elevation-grid part of
// a running download is written while its values arrive. The part's
// elevation and property streams are read side by side, row by row, so the
// grid is never held in memory.

#include <memory>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/isatis.hpp"

namespace tev_writers::isatis {

// The header data of a downloaded grid part. Anything but a voxet or an
// elevation grid: UnsupportedGeometryType ("non-voxet type", "ISATIS").
Result<GridDescription> describe(const tev_network::receiving_geometry::ReceivingGeometry& part);

// Takes the part's elevation stream (when the grid announces elevation) and
// every property stream. A stream somebody took before is an error naming
// it; a column that ends before the last cell, or holds more values than
// cells: "Property {} holds {} values, the geometry needs {}".
Result<std::unique_ptr<RowSource>> download_rows(tev_network::receiving_geometry::ReceivingGeometry& part);

// A whole write of a downloaded part: the file "<part name>.hd" of the set.
asio::awaitable<Result<FileWriter>> write_file(FileWriter files,
                                               tev_network::receiving_geometry::ReceivingGeometry part);

// A whole download: a single grid, or a collection of one grid part, is
// written while it arrives; anything else is assembled and goes through the
// writer's entry (`write_entry`), which refuses what is not a grid.
asio::awaitable<Result<FileWriter>> write_download(FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

} // namespace tev_writers::isatis
