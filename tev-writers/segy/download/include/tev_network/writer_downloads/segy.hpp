#pragma once

// The SEG-Y writer over the streamed download: a cube is written a band of
// levels at a time while it arrives.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/segy.hpp"

namespace tev_writers::segy {

// A whole download: a single Segy3D cube (or a collection of one) is
// written while it arrives, a band of k levels at a time (`band_bytes` of
// values at most); anything else is assembled and written as write_file does.
asio::awaitable<Result<FileWriter>> write_download(SegyWriterSettings settings, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download,
                                                   std::uint64_t band_bytes = std::uint64_t{256} << 20);

} // namespace tev_writers::segy
