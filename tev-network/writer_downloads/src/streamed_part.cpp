/*
 * Tells from what the download announces whether its feature is one part to be written while it
 * arrives, and awaits that part, or returns nothing before taking any.
 */
#include "tev_network/writer_downloads/streamed_part.hpp"

#include <utility>

namespace tev_network::writer_downloads {

asio::awaitable<tev_helper::Result<std::optional<receiving_geometry::ReceivingGeometry>>> streamed_part(
    receiving_geometry::FeatureDownload& download, bool (*streamed)(tev_geometry::GeometryKind)) {
    auto& parts = download.parts();
    // Short-circuiting keeps meta() to single geometries, and header() below to collections.
    const bool single = !parts.is_collection() && (streamed == nullptr || streamed(parts.meta().kind));
    const bool one_part = parts.is_collection() && parts.header().has_subgeometry_count() &&
                          parts.header().subgeometry_count() == 1;
    if (!single && !one_part) co_return std::nullopt;
    auto part = co_await parts.next_part();
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) {
        auto end = co_await download.outcome();
        if (!end) co_return std::unexpected(std::move(end.error()));
        co_return tev_helper::fail("Stream ended before we received all subparts");
    }
    co_return std::move(*part);
}

} // namespace tev_network::writer_downloads
