#pragma once

// The I3S writer's own SRS rule (its descriptor's `SrsPolicy::Own`): a WKT
// of whatever the header names, and the feature id the package is keyed by.

#include <cstdint>
#include <optional>
#include <string>

#include "tev3_api/feature_api/boxed_writer_helper.hpp"

namespace tev3_api::feature_api::boxed_writer_helper {

struct I3sSrsSettings {
    std::string wkt;
    std::optional<std::uint32_t> feature_id;  // always present on success
};
// The WKT of the header's SRS (the empty definition when it has none or it
// fails) and the low 32 bits of the first feature id.
tev_helper::Result<I3sSrsSettings> i3s_writer_settings(std::optional<std::uint64_t> first_feature_id,
                                                       const StreamHeader& header);

}  // namespace tev3_api::feature_api::boxed_writer_helper
