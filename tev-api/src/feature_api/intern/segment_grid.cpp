/*
 * Cuts a grid feature into one set of TIN meshes by a colour map that is fetched from the server
 * by its id. Three overloads accept the feature as a pending awaitable, as a geometry in memory or
 * as a download; the download form turns itself into the awaitable form. They all end in the same
 * cut step, which validates the grid, requests the colour map, converts the reply and runs the
 * segmentation. Failures come back as error results, and the first one ends the chain.
 */
#include "tev3_api/feature_api/segment_grid.hpp"

#include <string>
#include <vector>

#include "stable_api/frame.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_algorithms/segmentation/grid_brep.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_network/convert_helper.hpp"

namespace tev3_api::feature_api::intern {

namespace {
constexpr std::string_view kLogTarget = "tev3_api::feature_api::intern";
namespace brep = tev_algorithms::segmentation::brep;
} // namespace

// Picks the conversion by what the reply holds: quanta win whenever there is at least one, even if
// segments are present too. With neither, the segment conversion is called with an empty list. The
// reply itself is only read.
tev_helper::Result<tev_geometry::Colormap> colormap_of_reply(const ::GetColormapResponse& reply) {
    if (!reply.has_colormap()) return tev_helper::fail("The colour map reply carries no colour map description");
    if (!reply.quanta().empty()) {
        return tev_network::convert_helper::colormap_from_proto(
            reply.colormap(), std::vector<::ColormapQuantum>(reply.quanta().begin(), reply.quanta().end()));
    }
    return tev_network::convert_helper::colormap_from_proto(
        reply.colormap(), std::vector<::ColormapSegment>(reply.segments().begin(), reply.segments().end()));
}

namespace {

void announce(std::int64_t colormap_id) {
    TEV_DEBUG(kLogTarget, "Download a SGRID as BREP based on a colormap",
              tev_helper::log::Field{"colormap_id", std::to_string(colormap_id)});
}

asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> cut(const tev_geometry::BufferedGeometry& feature,
                                                                             TevApi& client, std::int64_t colormap_id,
                                                                             bool segmentation_flag) {
    // The grid is checked before the colour map is asked for, so a wrong
    // geometry never costs a server call.
    auto grid = brep::feature_grid(feature);
    if (!grid) co_return std::unexpected(std::move(grid.error()));

    ::GetColormapRequest request;
    request.set_id(colormap_id);
    auto reply = co_await client.stable().unary<::GetColormapResponse>(
        stable_api::detail::method("/TevStableColorMapApi/GetColormap"), request);
    // A failed call carries its own error type, so it is converted to the common one here, unlike
    // the errors around it, which are moved on as they are.
    if (!reply) co_return std::unexpected(reply.error().to_error());
    auto colormap = colormap_of_reply(*reply);
    if (!colormap) co_return std::unexpected(std::move(colormap.error()));
    // The reply is not needed any more; the meshes may be large.
    *reply = ::GetColormapResponse{};
    co_return brep::segment_by_colormap(**grid, std::move(*colormap), segmentation_flag);
}

// An asio awaitable does not start until it is awaited, so the debug line is logged before the
// work behind geometry begins. The feature then lives in this coroutine's frame, which keeps the
// reference given to cut valid across the server call.
asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> run(
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> geometry, TevApi& client,
    std::int64_t colormap_id, bool segmentation_flag) {
    announce(colormap_id);
    auto feature = co_await std::move(geometry);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    co_return co_await cut(*feature, client, colormap_id, segmentation_flag);
}

// Holds the feature by reference across suspension points, so the caller must keep both it and the
// client alive until the result arrives.
asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> run_in_memory(
    const tev_geometry::BufferedGeometry& feature, TevApi& client, std::int64_t colormap_id, bool segmentation_flag) {
    announce(colormap_id);
    co_return co_await cut(feature, client, colormap_id, segmentation_flag);
}

} // namespace

asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> segment_grid(
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> geometry, TevApi& client,
    std::int64_t colormap_id, bool segmentation_flag) {
    auto span = TEV_INFO_SPAN(kLogTarget, "segment_grid");
    // The awaitable can be moved but not copied, hence the move into run.
    co_return co_await tev_helper::log::in_span(std::move(span),
                                                run(std::move(geometry), client, colormap_id, segmentation_flag));
}

asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> segment_grid(
    const tev_geometry::BufferedGeometry& feature, TevApi& client, std::int64_t colormap_id, bool segmentation_flag) {
    auto span = TEV_INFO_SPAN(kLogTarget, "segment_grid");
    co_return co_await tev_helper::log::in_span(std::move(span),
                                                run_in_memory(feature, client, colormap_id, segmentation_flag));
}

asio::awaitable<tev_helper::Result<std::vector<tev_geometry::TinMesh>>> segment_grid(
    std::unique_ptr<tev_network::receiving_geometry::FeatureDownload> downloaded_geometry, TevApi& client,
    std::int64_t colormap_id, bool segmentation_flag) {
    // A null download ends here, before any span is opened or request sent.
    if (!downloaded_geometry) co_return tev_helper::fail("Expected a subdivided geometry");
    // The download object must outlive its conversion into memory.
    auto whole = downloaded_geometry->into_buffered_geometry();
    // This overload opens no span because the awaitable one it delegates to does.
    co_return co_await segment_grid(std::move(whole), client, colormap_id, segmentation_flag);
}

} // namespace tev3_api::feature_api::intern
