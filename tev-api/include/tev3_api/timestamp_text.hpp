#pragma once

#include <string>

#include "common.pb.h"
#include "tev_helper/error.hpp"

namespace tev3_api::utils {

// UTC text of a protocol time stamp ("%Y-%m-%dT%H:%M:%S%.f", no zone).
// `timestamp` is the message field as received: nullptr when unset, which
// fails with "Timestamp field is set".
tev_helper::Result<std::string> timestamp_to_string(const ::Timestamp* timestamp);

} // namespace tev3_api::utils
