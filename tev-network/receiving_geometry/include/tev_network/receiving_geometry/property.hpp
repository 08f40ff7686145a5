#pragma once

// Property values of the streamed download: the column type of a header's
// `tpe`, and one `PropertyBuffer` turned into the entries of its column.
//
// Missing bits: bit i is bit (i mod 8) of byte i / 8, least significant
// first, a set bit an absent entry; a message has
// min(missing_length, 8 × bytes) entries, and its values fill the present
// ones in order (values left over are ignored). Binary-encoded buffers hold
// little-endian values (8 bytes, or 4 for Float32); `data_length` ≤ 0 means
// no values at all. Timestamps travel as milliseconds since 1970.

#include <cstdint>
#include <vector>

#include "geometry_buffers.pb.h"
#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"

namespace tev_network::receiving_geometry::property {

// `tpe` 0 Int, 1 Float64, 2 Bool, 3 String, 4 Float32, 5 VecInt,
// 6 VecFloat64, 7 VecBool, 8 VecFloat32, 9 Timestamp; anything else Int.
tev_geometry::PropertyType property_type_of_tpe(int tpe);

// "Expected int property but got something other" and its siblings.
const char* mismatch_text(tev_geometry::PropertyType t);

// Number of entries a buffer carries: min(missing_length, 8 × missing
// bytes) of its variant; 0 without one.
std::uint64_t entry_count(const ::PropertyBuffer& buffer);

// The entries of one message, appended to `out`, in order. The first entry
// that cannot be read ends the conversion with its error: a buffer of
// another variant (the column's mismatch text), malformed binary data, a
// present entry without a value (the mismatch text, and the warning "Got
// not enough data entries" for binary columns), or "Out of bounds
// timestamp".
tev_helper::Result<void> append_entries(tev_geometry::PropertyType type, ::PropertyBuffer buffer,
                                        std::vector<tev_geometry::PropertyValue>& out);

// The same, straight into a column of the type (no per-entry value).
tev_helper::Result<void> append_to_column(tev_geometry::PropertyType type, ::PropertyBuffer buffer,
                                          tev_geometry::PropertyData& column);

// Milliseconds since 1970 as a date-time; outside the years −262143 to
// 262142: "Out of bounds timestamp".
tev_helper::Result<tev_geometry::Timestamp> timestamp_from_millis(std::int64_t ms);
std::int64_t timestamp_to_millis(const tev_geometry::Timestamp& t);

} // namespace tev_network::receiving_geometry::property
