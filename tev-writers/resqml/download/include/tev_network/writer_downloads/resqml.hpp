#pragma once

// The RESQML writer over the streamed download: a single geometry, or the
// one part of a collection, is spooled stream by stream as it arrives and
// written from the spool (tev_writers/resqml/spooled.hpp).

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/resqml/resqml.hpp"

namespace tev_writers::resqml {

// Writes the download's feature as `writer` would from memory: multi-lines
// and collections of several parts are assembled first; anything else is
// spooled while it arrives. The download's own failure (a cut stream, a
// failed check) is the write's failure; a failed write leaves nothing.
asio::awaitable<Result<FileWriter>> write_download(const ResqmlWriter& writer, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

} // namespace tev_writers::resqml
