#pragma once

// Hand-written conversions between protocol messages and the client's own
// values: attribute values, split nodes of structured grids, and the
// encoding of the oneof fields the upload streams write.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "feature.pb.h"
#include "geometry_buffers.pb.h"
#include "geometry_stream.pb.h"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"

namespace tev_network {

// The four components of a protocol `Color`, in the message's order.
struct AttributeColor {
    float a = 0.0F;
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;

    friend bool operator==(const AttributeColor&, const AttributeColor&) = default;
};

// The client's attribute value. Alternative order: not set, integer, float,
// text, boolean, colour, time.
using ClientAttributeValue =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, AttributeColor, tev_helper::UtcDateTime>;

// A protocol attribute value as the client's value. `value` may be null (the
// field was absent), which reads as not set. Fails with "we send correct
// time values" for a time the calendar cannot hold.
tev_helper::Result<ClientAttributeValue> attribute_value_from_proto(const ::AttributeValue* value);
inline tev_helper::Result<ClientAttributeValue> attribute_value_from_proto(const ::AttributeValue& value) {
    return attribute_value_from_proto(&value);
}

// The client's value as a protocol attribute value: the member of the same
// kind, a time as whole seconds since the epoch and its nanoseconds, and
// `not_set` for no value. Cannot fail.
::AttributeValue attribute_value_to_proto(const ClientAttributeValue& value);

struct SplitPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend bool operator==(const SplitPoint&, const SplitPoint&) = default;
};

// A received split node of a structured grid.
struct FullSplitNode {
    std::uint64_t vertex_index = 0;
    SplitPoint destination;
    std::array<bool, 8> shifted_cells{};

    friend bool operator==(const FullSplitNode&, const FullSplitNode&) = default;
};

// Takes the first eight `shifted_cells`; fewer than eight fail. A node
// without `destination` moves to the origin.
tev_helper::Result<FullSplitNode> split_node_from_proto(::FullSplitNode node);

// Append the set variant of the upload stream item's oneof `msg` as one
// length-delimited field (key, length, message); nothing when unset. The
// nested message goes through the program's encoder.
void encode_upload_item(const ::CreateFeature2Request& item, std::string& out);
void encode_upload_item(const ::UpdateFeature2Request& item, std::string& out);

// Likewise for the oneof `buffer` of a property buffer.
void encode_property_buffer_value(const ::PropertyBuffer& buffer, std::string& out);

} // namespace tev_network
