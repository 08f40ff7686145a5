#pragma once

// Server records as the geometry model's values: attribute values and
// entries of a download header, and colour maps with their lookup tables.

#include <vector>

#include "colormap.pb.h"
#include "feature.pb.h"
#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"

namespace tev_network::convert_helper {

// A protocol attribute value (null: the field was absent) as the model's
// value: not set, integer, float, text, boolean, colour or time. A value
// message without a member is NotSet with the warning "Received a unknown
// value for `AttributeValue`"; an impossible time fails with "we send
// correct time values".
tev_helper::Result<tev_geometry::ObjectAttributeValue> attribute_value_from_proto(const ::AttributeValue* value);

// The key from the entry's stored name, the value as above (NotSet without
// a warning when the entry has none).
tev_helper::Result<tev_geometry::AttributeEntry> attribute_entry_from_proto(::FeatureAttribute entry);

// A colour map of discrete quanta or of continuous intervals, with its
// lookup table built. A description without matcher: "Expect matcher to be
// provided". Absent colours are black.
tev_helper::Result<tev_geometry::Colormap> colormap_from_proto(const ::ColormapDesc& desc,
                                                               const std::vector<::ColormapQuantum>& quanta);
tev_helper::Result<tev_geometry::Colormap> colormap_from_proto(const ::ColormapDesc& desc,
                                                               const std::vector<::ColormapSegment>& segments);

} // namespace tev_network::convert_helper
