#pragma once

// The headers of downloaded texts, read on views of the texts in memory:
// the property names of an SFS feature or an Isatis grid, and whether a
// text came whole.

#include <string>
#include <string_view>
#include <vector>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev_helper/error.hpp"

namespace dak::add_feature {

// One list of property names per feature header read (a header of another
// kind than `expected` counts as none).
tev_helper::Result<std::vector<std::vector<std::string>>>
sfs_property_names(std::string_view geometry, std::string_view property,
                   tev3_api::feature_class_api::types::FeatureType expected);

tev_helper::Result<std::vector<std::vector<std::string>>>
isatis_property_names(std::string_view text, tev3_api::feature_class_api::types::FeatureType expected);

// A geometry text (SFS, or an Isatis grid when it starts with "#") that
// ends where its grammar says it ends.
bool text_is_complete(std::string_view text);
// A property text whose values are closed by ")".
bool property_text_is_complete(std::string_view text);

} // namespace dak::add_feature
