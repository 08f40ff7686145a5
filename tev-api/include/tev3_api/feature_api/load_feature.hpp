#pragma once

// The streamed download of one feature's geometry through the internal
// feature service: `load_feature2` received part by part
// (tev_network::receiving_geometry).

#include <memory>

#include <asio/awaitable.hpp>

#include "feature.pb.h"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/receiving_geometry.hpp"

namespace tev3_api::feature_api {

namespace intern {

// Calls `load_feature2` with `request` unchanged, reads the first header
// and starts the download's consumer task. A call that fails comes back
// with its status; an empty stream, a first message other than a header or
// a header that cannot be received as the download's errors.
asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::receiving_geometry::FeatureDownload>>>
load_feature_stream(TevApi& api, const ::LoadFeature2Request& request,
                    tev_network::receiving_geometry::ReceiveOptions options = {});

} // namespace intern

using intern::load_feature_stream;

} // namespace tev3_api::feature_api
