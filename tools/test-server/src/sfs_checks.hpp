#pragma once

// Checks of the SFS texts of an upload or update (see README.md).

#include <cstdint>
#include <string>
#include <vector>

#include "feature_class.pb.h"
#include "store.hpp"

namespace test_server {

// Empty when the parts may be stored; else the refusal, naming the part
// and the rule it breaks.
std::string check_sfs_parts(const FeatureClassDescription& d, const std::vector<SfsPart>& parts,
                            const std::vector<std::int64_t>& property_ids);

}  // namespace test_server
