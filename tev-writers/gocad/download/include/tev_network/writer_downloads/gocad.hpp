#pragma once

// The GOCAD writer over the streamed download. The files are the same
// bytes as the in-memory writer gives for the downloaded feature; a cut
// stream or a failed check of the download is the write's failure.
//
// A single SGrid is written while it downloads and never held in memory:
// every stream of the part (points, node and region flags, each property
// column, split nodes, each split face) is read by a task of its own and
// goes to its companion file as it arrives, so no channel of the download
// waits for another. Split faces, which follow the split nodes in the main
// file, wait in temporary files until the streams end. Other features are
// assembled by the download and written from memory.

#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace tev_writers::gocad {

using Download = std::unique_ptr<tev_network::receiving_geometry::FeatureDownload>;

// The check a grid copy makes on a downloaded part's property columns
// before anything reaches its destination: every column must have an exact
// staged form ("Property '{name}' of type {type} cannot be staged
// exactly"). Present values equal to a column's no-data value are refused
// by the write itself, which runs before the destination is opened.
Result<void> check_staging(std::span<const tev_network::receiving_geometry::PropertyColumnInfo> columns);

// Writes the download's feature; the download's own failure (a cut
// stream, a failed check) is the write's failure.
asio::awaitable<Result<FileWriter>> write_download(bool write_feature_attributes,
                                                   bool write_geometries_as_separate_file, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

// The boxed writer over the streamed form.
BoxedWriter<Download> make_download_writer(bool write_feature_attributes, bool write_geometries_as_separate_file);

} // namespace tev_writers::gocad
