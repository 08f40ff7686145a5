#pragma once

// The GOCAD writer over the streamed download: the parts of a feature are
// written as they arrive, each read into memory on its own, so a feature
// of many parts never has to fit in memory at once. The files are the same
// bytes as the in-memory writer gives for the downloaded feature.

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
