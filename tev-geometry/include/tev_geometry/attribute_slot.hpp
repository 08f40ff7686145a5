#pragma once

// Writing one attribute of a list in place.

#include "tev_geometry/attributes.hpp"

namespace tev_geometry {

// The value slot of the first entry whose key equals `key` (the key rules
// of attribute_lookup), for writing; without one the key is appended with
// a NotSet value and that slot answered.
ObjectAttributeValue& get_or_insert(AttributeList& list, ObjectAttributeKey key);

} // namespace tev_geometry
