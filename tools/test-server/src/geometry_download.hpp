#pragma once

// load_feature2: a feature's stored download items written one at a time
// as they are produced, so the faults that act on stream messages (delays,
// stalls, failures, early ends) act in the middle of a download.

#include "runtime.hpp"
#include "store.hpp"

namespace test_server {

// Options of the download (settings `singleGeometryDownload`,
// `singleGeometryCount`; flags --single-geometry-download and
// --single-geometry-count).
struct DownloadOptions {
    // A stored collection of exactly one part goes out as that part alone:
    // no collection header or footer, the part header without `belongs_to`.
    bool single_geometry = false;
    // ... and with `subgeometry_count` 1 on that header.
    bool single_geometry_count = false;
};

void register_load_feature2(Registry& registry, Store& store, const DownloadOptions& options);

// The items a download of `stored` hands out under `options`.
std::vector<LoadFeatureStream> download_items(const std::vector<LoadFeatureStream>& stored,
                                              const DownloadOptions& options);

}  // namespace test_server
