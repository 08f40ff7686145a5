#pragma once

// The GOCAD writer over the streamed download. The files are the same
// bytes as the in-memory writer gives for the downloaded feature; a cut
// stream or a failed check of the download is the write's failure.

#include <memory>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace tev_writers::gocad {

using Download = std::unique_ptr<tev_network::receiving_geometry::FeatureDownload>;

// Writes the download's feature; the download's own failure (a cut
// stream, a failed check) is the write's failure.
asio::awaitable<Result<FileWriter>> write_download(bool write_feature_attributes,
                                                   bool write_geometries_as_separate_file, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

// The boxed writer over the streamed form.
BoxedWriter<Download> make_download_writer(bool write_feature_attributes, bool write_geometries_as_separate_file);

} // namespace tev_writers::gocad
