#pragma once

// A downloaded grid feature written as a boundary representation: the grid
// is cut by a colour map stored on the server into closed triangulated
// surfaces, one per region or per class, which replace the grid in the
// output written afterwards.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "colormap.pb.h"
#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/receiving_geometry.hpp"

namespace tev3_api {
class TevApi;
}

namespace tev3_api::feature_api::intern {

// The colour map of a `GetColormap` reply: discrete when it has quanta,
// else continuous over its segments (also when there are none). A reply
// without its description, or a description without matcher, cannot be
// turned into a colour map.
tev_helper::Result<tev_geometry::Colormap> colormap_of_reply(const ::GetColormapResponse& reply);

// Awaits the whole feature, takes its grid (the last part of a
// SubdividedGeometry: an SGrid, a voxet or a SEG-Y cube), fetches colour map
// `colormap_id` from the server and cuts the grid: by its regions when
// `segmentation_flag`, else by the map's classes of a property. Meshes
// without points or triangles are left out. A feature without a usable
// grid costs no server call.
asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> segment_grid(
    std::unique_ptr<tev_network::receiving_geometry::FeatureDownload> downloaded_geometry, TevApi& client,
    std::int64_t colormap_id, bool segmentation_flag);

// The same for a feature whose geometry is awaited by `geometry` (the
// download's conversion into memory, or a geometry at hand).
asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> segment_grid(
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> geometry, TevApi& client,
    std::int64_t colormap_id, bool segmentation_flag);

} // namespace tev3_api::feature_api::intern
