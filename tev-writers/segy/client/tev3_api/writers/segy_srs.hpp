#pragma once

// The SEG-Y writer's own SRS rule (its descriptor's `SrsPolicy::Own`): the
// text it writes into the file is the header's own wording, not a resolved
// definition.

#include <optional>
#include <string>

#include "tev3_api/feature_api/boxed_writer_helper.hpp"

namespace tev3_api::feature_api::boxed_writer_helper {

// The SRS text of the SEG-Y writer: the header's own wording, else the
// request's definition, else an error.
tev_helper::Result<std::string> segy_srs_text(const std::optional<TargetSrs>& target_srs,
                                              const StreamHeader& header);

}  // namespace tev3_api::feature_api::boxed_writer_helper
