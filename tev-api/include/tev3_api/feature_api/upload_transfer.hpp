#pragma once

// The upload engine's transfers whose call goes to the storage through the
// internal client: the engine itself knows only a message queue and a call
// to start, so it needs nothing of this client.

#include <memory>
#include <optional>

#include "tev3_api/common/api_error.hpp"
#include "tev_network/sending_geometry.hpp"

namespace tev3_api {
class TevApi;
}

namespace tev3_api::feature_api {

// A transfer whose call goes to the storage through the internal client.
// The transfer takes a copy of the API's feature client (with the call
// settings it has now), so its call task never refers to `api` itself: a
// sender dropped unfinished resets the stream and its call ends on its own,
// even after `api` is gone. The engine knows a failed call only by its
// text; where `call_error` is given, the call's error as it came (its
// status, transport cause included) is kept there for the caller.
using CallErrorSlot = std::shared_ptr<std::optional<common::ApiError>>;
tev_network::sending_geometry::FeatureTransfer<tev_network::sending_geometry::CreateFamily>
create_transfer(TevApi& api, tev_network::sending_geometry::CreateTemplate header, CallErrorSlot call_error = {});
tev_network::sending_geometry::FeatureTransfer<tev_network::sending_geometry::UpdateFamily>
update_transfer(TevApi& api, tev_network::sending_geometry::UpdateTemplate header, CallErrorSlot call_error = {});

} // namespace tev3_api::feature_api
