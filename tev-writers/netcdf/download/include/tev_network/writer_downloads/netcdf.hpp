#pragma once

// The netCDF writer over the streamed download: a voxet part is written
// while its values arrive, a plane of every property at a time.

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/netcdf.hpp"

namespace tev_writers::netcdf {

// A download: a single voxet, or a collection of one voxet part, is written
// while it arrives, the property streams read side by side; anything else
// is assembled and goes through `write_boxed`.
asio::awaitable<Result<FileWriter>> write_download(FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download,
                                                   Srs srs);

} // namespace tev_writers::netcdf
