#pragma once

// What every streamed download form asks first: is the feature one part it
// writes while it arrives (a single geometry of its kind, or a collection
// of one part), and if so, that part.

#include <optional>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_network/receiving_geometry.hpp"

namespace tev_network::writer_downloads {

// The download's one part when the feature is a single geometry whose kind
// `streamed` takes (any kind without it), or a collection announcing one
// part (of any kind: the caller judges it); nothing otherwise, and the
// caller assembles the feature. A collection whose part never comes fails with the download's
// own failure, or "Stream ended before we received all subparts".
asio::awaitable<tev_helper::Result<std::optional<receiving_geometry::ReceivingGeometry>>> streamed_part(
    receiving_geometry::FeatureDownload& download, bool (*streamed)(tev_geometry::GeometryKind) = nullptr);

} // namespace tev_network::writer_downloads
