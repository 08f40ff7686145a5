#pragma once

// The profile writer over the streamed download. The profile writer needs
// every part before it writes anything (the position line, usually sent
// last, is written first and places all the others), so the parts are
// assembled by the download, which reads them side by side, and written
// as from memory. A feature that is not a profile is refused from its
// first header, before any of its data is read.

#include <memory>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/profile/profile_writer.hpp"

namespace tev_writers::profile {

// Writes the download's profile with the writer's state; the download's
// own failure (a cut stream, a failed check) is the write's failure.
asio::awaitable<Result<FileWriter>> write_download(std::shared_ptr<ProfileWriter> state, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

} // namespace tev_writers::profile
