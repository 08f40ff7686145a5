/*
 * Converts attribute values and split nodes between protobuf messages and the client's own types,
 * and appends single oneof members to a byte string in wire format. The converters check what the
 * client types cannot hold, such as a bad time or too few cell flags, and return an error. The
 * encoders write the key of the set member themselves and leave length and body to
 * encode_append_delimited, so the numbers in their switches must equal the field numbers of the
 * protocol.
 */
#include "tev_network/values.hpp"

#include <fmt/format.h>

#include "tev_network/codec.hpp"

namespace tev_network {

namespace {

// A node of a hexahedral grid touches eight cells.
constexpr std::size_t kCellsPerNode = 8;

// Seven bits per byte, lowest group first, with the high bit set on all but the last byte: 300
// becomes ac 02. Zero still takes one byte.
void append_varint(std::uint64_t v, std::string& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The key is the field number shifted by three plus wire type 2, length-delimited: tag 5 gives 2a.
// An empty message is still written, as key and length 0, so the reader sees which member was set.
void append_nested(std::uint32_t tag, const google::protobuf::Message& message, std::string& out) {
    append_varint((static_cast<std::uint64_t>(tag) << 3) | 2U, out);
    encode_append_delimited(message, out);
}

template <typename Item>
void encode_upload_item_impl(const Item& item, std::string& out) {
    using C = typename Item::MsgCase;
    // One list of numbers serves both request types, so a member must have the same field number
    // in each. With no member set nothing is appended.
    switch (item.msg_case()) {
    case C::kHeader: append_nested(1, item.header(), out); break;
    case C::kPointBuffer: append_nested(2, item.point_buffer(), out); break;
    case C::kPrimitiveBuffer: append_nested(3, item.primitive_buffer(), out); break;
    case C::kPropertyBuffer: append_nested(4, item.property_buffer(), out); break;
    case C::kFooter: append_nested(5, item.footer(), out); break;
    case C::kFlagsBuffer: append_nested(6, item.flags_buffer(), out); break;
    case C::kElevationBuffer: append_nested(7, item.elevation_buffer(), out); break;
    case C::kSplitNodeBuffer: append_nested(8, item.split_node_buffer(), out); break;
    case C::kCellFaceBuffer: append_nested(9, item.cell_face_buffer(), out); break;
    case C::MSG_NOT_SET: break;
    }
}

} // namespace

// A null pointer, an unset oneof and an explicit not_set all give the default value, so they
// cannot be told apart afterwards. Only the time member can fail.
tev_helper::Result<ClientAttributeValue> attribute_value_from_proto(const ::AttributeValue* value) {
    if (value == nullptr) return ClientAttributeValue{};
    switch (value->value_case()) {
    // The alternative is named outright in these cases, so no implicit conversion can choose
    // between integer, double and bool.
    case ::AttributeValue::kIntValue: return ClientAttributeValue{std::in_place_type<std::int64_t>, value->int_value()};
    case ::AttributeValue::kFloatValue: return ClientAttributeValue{std::in_place_type<double>, value->float_value()};
    case ::AttributeValue::kBoolValue: return ClientAttributeValue{std::in_place_type<bool>, value->bool_value()};
    case ::AttributeValue::kStringValue:
        return ClientAttributeValue{std::in_place_type<std::string>, value->string_value()};
    case ::AttributeValue::kColorValue: {
        const auto& c = value->color_value();
        return ClientAttributeValue{AttributeColor{c.a(), c.r(), c.g(), c.b()}};
    }
    case ::AttributeValue::kTimeValue: {
        // Seconds and nanos come from the message unchecked; a pair that utc_from_unix refuses is
        // passed on as its error.
        auto t = tev_helper::utc_from_unix(value->time_value().seconds(), value->time_value().nanos());
        if (!t) return std::unexpected(std::move(t).error());
        return ClientAttributeValue{*t};
    }
    case ::AttributeValue::kNotSet:
    case ::AttributeValue::VALUE_NOT_SET: return ClientAttributeValue{};
    }
    return ClientAttributeValue{};
}

::AttributeValue attribute_value_to_proto(const ClientAttributeValue& value) {
    ::AttributeValue out;
    struct Visitor {
        ::AttributeValue& out;
        // Sets the not_set member explicitly instead of leaving the oneof empty.
        // attribute_value_from_proto reads both the same way.
        void operator()(std::monostate) const { out.mutable_not_set(); }
        void operator()(std::int64_t v) const { out.set_int_value(v); }
        void operator()(double v) const { out.set_float_value(v); }
        void operator()(const std::string& v) const { out.set_string_value(v); }
        void operator()(bool v) const { out.set_bool_value(v); }
        void operator()(const AttributeColor& c) const {
            auto* m = out.mutable_color_value();
            m->set_a(c.a);
            m->set_r(c.r);
            m->set_g(c.g);
            m->set_b(c.b);
        }
        void operator()(const tev_helper::UtcDateTime& t) const {
            auto* m = out.mutable_time_value();
            const std::int64_t days = tev_helper::days_from_civil(t.year, t.month, t.day);
            // The date and the time of day are joined again: day number 1 and second 3600 give
            // 90000. The sum is made in 64 bits, so dates far from the epoch do not overflow.
            m->set_seconds(days * 86400 + static_cast<std::int64_t>(t.second_of_day));
            m->set_nanos(static_cast<std::int32_t>(t.nanos));
        }
    };
    std::visit(Visitor{out}, value);
    return out;
}

// Flags beyond the eighth are ignored: 12 flags pass and the last 4 are dropped. A missing
// destination leaves the optional point unset.
tev_helper::Result<FullSplitNode> split_node_from_proto(::FullSplitNode node) {
    const auto count = static_cast<std::size_t>(node.shifted_cells_size());
    // Has to come before the copy loop, which reads eight elements by index without looking at the
    // count.
    if (count < kCellsPerNode) {
        return tev_helper::failf("Split node of vertex {} has {} shifted cell flags, 8 are needed", node.vertex_index(),
                                 count);
    }
    FullSplitNode out;
    out.vertex_index = node.vertex_index();
    if (node.has_destination()) {
        out.destination = SplitPoint{node.destination().x(), node.destination().y(), node.destination().z()};
    }
    for (std::size_t i = 0; i < kCellsPerNode; ++i) out.shifted_cells[i] = node.shifted_cells(static_cast<int>(i));
    return out;
}

void encode_upload_item(const ::CreateFeature2Request& item, std::string& out) { encode_upload_item_impl(item, out); }

void encode_upload_item(const ::UpdateFeature2Request& item, std::string& out) { encode_upload_item_impl(item, out); }

// Appends just the set member of the buffer oneof, not the other fields of the message, so a
// caller writes those itself. Tag 12, for instance, gives the key 62.
void encode_property_buffer_value(const ::PropertyBuffer& buffer, std::string& out) {
    switch (buffer.buffer_case()) {
    case ::PropertyBuffer::kBoolBuffer: append_nested(4, buffer.bool_buffer(), out); break;
    case ::PropertyBuffer::kStringBuffer: append_nested(5, buffer.string_buffer(), out); break;
    case ::PropertyBuffer::kVecIntBuffer: append_nested(8, buffer.vec_int_buffer(), out); break;
    case ::PropertyBuffer::kVecFloat64Buffer: append_nested(9, buffer.vec_float64_buffer(), out); break;
    case ::PropertyBuffer::kVecFloat32Buffer: append_nested(10, buffer.vec_float32_buffer(), out); break;
    case ::PropertyBuffer::kVecBoolBuffer: append_nested(11, buffer.vec_bool_buffer(), out); break;
    case ::PropertyBuffer::kBinaryEncodedPropertyBuffer:
        append_nested(12, buffer.binary_encoded_property_buffer(), out);
        break;
    case ::PropertyBuffer::BUFFER_NOT_SET: break;
    }
}

} // namespace tev_network
