/*
 * Checks the conversions between protocol messages and the client's values, and the encoders that
 * append upload items to a byte string. Attribute values are read from hand-built messages, then
 * sent out and back through their wire bytes, while split nodes are tested in the reading
 * direction. The encoders' output is compared with the generated serializer's, or with encode
 * where the two differ on negative zero. Most checks run over tables whose case name is printed on
 * failure, and the tests share helpers but no state, so their order does not matter.
 */
#include "tev_network/values.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tev_network/codec.hpp"

using tev_network::AttributeColor;
using tev_network::ClientAttributeValue;
using tev_helper::UtcDateTime;

namespace {

::AttributeValue time_value(std::int64_t seconds, std::int32_t nanos) {
    ::AttributeValue v;
    // Both numbers go in as given, without normalising, so that impossible pairs can be built.
    // Calling mutable_time_value selects the oneof member even for (0, 0), which is therefore the
    // epoch and not an absent value.
    v.mutable_time_value()->set_seconds(seconds);
    v.mutable_time_value()->set_nanos(nanos);
    return v;
}

// The fourth argument counts seconds within the day, so 86399 is the last ordinary one. In a leap
// second the nanos run past 999'999'999 instead of the seconds going up.
UtcDateTime utc(std::int32_t y, unsigned m, unsigned d, std::uint32_t sod, std::uint32_t nanos = 0) {
    return UtcDateTime{y, m, d, sod, nanos};
}

} // namespace

TEST(NetworkValues, AttributeValuesFromProtocol) {
    struct Case {
        const char* name;
        ::AttributeValue message;
        ClientAttributeValue want;
    };
    std::vector<Case> cases;
    {
        ::AttributeValue v;
        // Too large for 32 bits, so a narrowing on the way would change it.
        v.set_int_value(-9'000'000'000);
        cases.push_back({"int", v, std::int64_t{-9'000'000'000}});
    }
    {
        ::AttributeValue v;
        v.set_float_value(2.5);
        cases.push_back({"float", v, 2.5});
    }
    {
        ::AttributeValue v;
        // False is also the field's default. The oneof still records that it was set, so it must
        // not come back as an empty value.
        v.set_bool_value(false);
        cases.push_back({"bool false", v, false});
    }
    {
        ::AttributeValue v;
        v.set_string_value("Grüße");
        cases.push_back({"string", v, std::string("Grüße")});
    }
    {
        ::AttributeValue v;
        // Four different components, so any two that are swapped make the comparison fail.
        auto* c = v.mutable_color_value();
        c->set_a(0.25F);
        c->set_r(1.0F);
        c->set_g(0.5F);
        c->set_b(0.0F);
        cases.push_back({"colour keeps message order", v, AttributeColor{0.25F, 1.0F, 0.5F, 0.0F}});
    }
    {
        ::AttributeValue v;
        // An explicit member of the oneof, unlike the next case, where no member is chosen. Both
        // must read as the empty value.
        v.mutable_not_set();
        cases.push_back({"not set", v, std::monostate{}});
    }
    cases.push_back({"absent value", ::AttributeValue{}, std::monostate{}});
    cases.push_back({"epoch", time_value(0, 0), utc(1970, 1, 1, 0)});
    // Days are rounded down, not towards zero: second -1 is day -1 with 86399 seconds left over.
    cases.push_back({"one second before the epoch", time_value(-1, 0), utc(1969, 12, 31, 86399)});
    cases.push_back({"leap second", time_value(59, 1'500'000'000), utc(1970, 1, 1, 59, 1'500'000'000)});
    // 1970 has 365 days, so 365 * 86400 seconds lead exactly to the start of 1971.
    cases.push_back({"nanos kept", time_value(86400 * 365, 999'999'999), utc(1971, 1, 1, 0, 999'999'999)});

    for (const auto& c : cases) {
        auto got = tev_network::attribute_value_from_proto(c.message);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // A missing field reads like an explicit `not_set`.
    auto absent = tev_network::attribute_value_from_proto(nullptr);
    ASSERT_TRUE(absent.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*absent));
}

TEST(NetworkValues, ImpossibleTimesAreRefused) {
    // The two INT64 extremes must be refused without overflowing during the split into days. The
    // last entry, about 12.6 trillion seconds, fits easily into 64 bits, so there the calendar's
    // range is what refuses it. Its LL suffix makes the whole product 64-bit, as an int product
    // would overflow.
    const std::pair<std::int64_t, std::int32_t> bad[] = {
        {58, 1'500'000'000},           // extra second away from second 59
        {59, 2'000'000'000},           // beyond a leap second
        {0, -1},                       // negative nanos
        {INT64_MAX, 0},                // far beyond the calendar
        {INT64_MIN, 0},
        {400'000LL * 366 * 86400, 0},  // year above the calendar's range
    };
    for (auto [s, n] : bad) {
        auto got = tev_network::attribute_value_from_proto(time_value(s, n));
        ASSERT_FALSE(got.has_value()) << s << " " << n;
        EXPECT_EQ(got.error().message(), "we send correct time values") << s << " " << n;
    }
}

TEST(NetworkValues, AttributeValueRoundTrip) {
    // Values at the edges of what is accepted. An empty string is a value and must not turn into
    // the empty variant. 1'999'999'999 is the largest nanos count that second 59 takes, since
    // 2'000'000'000 is refused above. Year -4000 is divisible by 400, so it has a 29 February.
    const ClientAttributeValue values[] = {
        std::monostate{},
        std::int64_t{INT64_MIN},
        -0.125,
        std::string(),
        true,
        AttributeColor{1.0F, 0.1F, 0.2F, 0.3F},
        utc(1969, 12, 31, 86399, 5),
        utc(1970, 1, 1, 59, 1'999'999'999),
        utc(-4000, 2, 29, 3600),
        utc(9999, 12, 31, 86399, 999'999'999),
    };
    for (const auto& v : values) {
        const ::AttributeValue message = tev_network::attribute_value_to_proto(v);
        // Even the empty value must choose a oneof member, otherwise a receiver could not tell it
        // from a message without a value.
        EXPECT_NE(message.value_case(), ::AttributeValue::VALUE_NOT_SET) << v.index();
        // Through the wire form as well, so that a not-set value survives as
        // its own variant.
        auto decoded = tev_network::decode<::AttributeValue>(tev_network::encode(message));
        ASSERT_TRUE(decoded.has_value());
        auto back = tev_network::attribute_value_from_proto(*decoded);
        ASSERT_TRUE(back.has_value()) << back.error().full();
        // Variants are equal only if they hold the same alternative, so a changed type fails as
        // well as a changed value.
        EXPECT_EQ(*back, v) << v.index();
    }
    // Nanos count forward from the second below, also before the epoch: 23:59:59 and 7 nanos is -1
    // and +7, not 0 and a negative remainder.
    const auto t = tev_network::attribute_value_to_proto(utc(1969, 12, 31, 86399, 7));
    EXPECT_EQ(t.time_value().seconds(), -1);
    EXPECT_EQ(t.time_value().nanos(), 7);
    EXPECT_TRUE(tev_network::attribute_value_to_proto(std::monostate{}).has_not_set());
}

TEST(NetworkValues, SplitNodes) {
    auto node = [](std::vector<bool> cells, std::optional<std::array<double, 3>> dest) {
        ::FullSplitNode n;
        // Above the signed 64-bit maximum, so a detour through a signed or floating type would
        // show.
        n.set_vertex_index(0xFFFF'FFFF'FFFF'FFF0ULL);
        for (bool c : cells) n.add_shifted_cells(c);
        // Without a destination the field stays absent instead of being set to zeros, which the
        // origin case depends on.
        if (dest) {
            n.mutable_destination()->set_x((*dest)[0]);
            n.mutable_destination()->set_y((*dest)[1]);
            n.mutable_destination()->set_z((*dest)[2]);
        }
        return n;
    };
    struct Case {
        const char* name;
        ::FullSplitNode message;
        std::optional<tev_network::FullSplitNode> want;  // nullopt: refused
    };
    // The pattern differs from its own reverse, so cells read in the wrong order are noticed.
    const std::array<bool, 8> pattern{true, false, false, true, true, true, false, true};
    const Case cases[] = {
        {"eight cells", node({true, false, false, true, true, true, false, true}, std::array{1.0, -2.0, 3.5}),
         tev_network::FullSplitNode{0xFFFF'FFFF'FFFF'FFF0ULL, {1.0, -2.0, 3.5}, pattern}},
        {"ninth cell ignored", node({true, false, false, true, true, true, false, true, true}, std::array{0.0, 0.0, 1.0}),
         tev_network::FullSplitNode{0xFFFF'FFFF'FFFF'FFF0ULL, {0.0, 0.0, 1.0}, pattern}},
        {"no destination is the origin", node({true, false, false, true, true, true, false, true}, std::nullopt),
         tev_network::FullSplitNode{0xFFFF'FFFF'FFFF'FFF0ULL, {0.0, 0.0, 0.0}, pattern}},
        {"seven cells", node({true, true, true, true, true, true, true}, std::array{1.0, 1.0, 1.0}), std::nullopt},
        {"no cells", node({}, std::nullopt), std::nullopt},
    };
    // Eight cells are required: a ninth is dropped, while seven are refused even though that node
    // has a destination.
    for (const auto& c : cases) {
        auto got = tev_network::split_node_from_proto(c.message);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, *c.want) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_FALSE(got.error().message().empty());
        }
    }
}

namespace {

// The oneof appended alone must give the bytes of the whole item, since
// the oneof is the item's only field.
template <typename Item>
void expect_item_bytes(const Item& item, int tag, const char* name) {
    // Starting from a non-empty string shows that the encoder appends and leaves earlier bytes
    // alone. Byte 6 is then the first one it wrote.
    std::string out = "prefix";
    tev_network::encode_upload_item(item, out);
    EXPECT_EQ(out, "prefix" + item.SerializeAsString()) << name;
    // An empty item adds no bytes, so there is no key to look at.
    if (item.ByteSizeLong() > 0) {
        // A field key is the field number times 8 plus the wire type, which is 2 for nested
        // messages. The footer, field 5, starts with 42. Numbers up to 15 fit into this single
        // byte.
        EXPECT_EQ(static_cast<unsigned char>(out[6]), tag * 8 + 2) << name;
    }
}

} // namespace

TEST(NetworkValues, UploadItemOneofEncoding) {
    std::vector<std::tuple<const char*, int, ::CreateFeature2Request>> items;
    {
        ::CreateFeature2Request r;
        r.mutable_header()->set_name("grid");
        r.mutable_header()->set_feature_class_id(7);
        items.emplace_back("header", 1, r);
    }
    {
        ::CreateFeature2Request r;
        auto* p = r.mutable_point_buffer()->add_points();
        p->set_x(1.5);
        p->set_z(-3.0);
        items.emplace_back("points", 2, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_primitive_buffer()->add_primitives()->add_indices(3);
        items.emplace_back("primitives", 3, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_property_buffer()->set_property_number(2);
        r.mutable_property_buffer()->mutable_bool_buffer()->add_bools(true);
        items.emplace_back("property", 4, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_footer()->set_id(std::string(16, '\x01'));
        items.emplace_back("footer", 5, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_flags_buffer()->set_flag_kind(2);
        items.emplace_back("flags", 6, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_elevation_buffer()->mutable_data()->set_data_length(8);
        items.emplace_back("elevation", 7, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_split_node_buffer()->add_split_nodes()->add_shifted_cells(true);
        items.emplace_back("split nodes", 8, r);
    }
    {
        ::CreateFeature2Request r;
        r.mutable_cell_face_buffer()->set_face_number(4);
        items.emplace_back("cell faces", 9, r);
    }
    {
        ::CreateFeature2Request r;
        // Serialized as 2a 00. Its size is 2 and not 0, so the key check runs for it too.
        r.mutable_footer();  // empty nested message: key and a zero length
        items.emplace_back("empty footer", 5, r);
    }
    for (const auto& [name, tag, item] : items) {
        expect_item_bytes(item, tag, name);
        ::UpdateFeature2Request update;
        // The update request is built by parsing the create request's bytes, which works where
        // both use the same field numbers and layouts. The header is left out here and gets its
        // own update message after the loop.
        if (tag != 1) {
            ASSERT_TRUE(update.ParseFromString(item.SerializeAsString())) << name;
            expect_item_bytes(update, tag, name);
        }
    }
    ::UpdateFeature2Request update;
    update.mutable_header()->set_lock("renamed");
    expect_item_bytes(update, 1, "update header");

    std::string none;
    // With no oneof member chosen there is nothing to append, not even a key.
    tev_network::encode_upload_item(::CreateFeature2Request{}, none);
    EXPECT_TRUE(none.empty());
}

TEST(NetworkValues, UploadItemUsesTheProgramsEncoder) {
    // A colour component of -0.0 (here an attribute's colour in a header) is
    // left out like 0.0, which the generated serializer would not do.
    ::CreateFeature2Request h;
    h.mutable_header()->add_feature_attribute_values()->mutable_value()->mutable_color_value()->set_r(-0.0F);
    std::string header_out;
    tev_network::encode_upload_item(h, header_out);
    // Here encode is the reference, since it also leaves out the negative zero.
    EXPECT_EQ(header_out, tev_network::encode(h));
    // Proves that the input really tells the two encoders apart; without it the equality above
    // could hold for either.
    EXPECT_NE(header_out, h.SerializeAsString());

    // A point keeps its -0.0: coordinates travel bit for bit.
    ::CreateFeature2Request r;
    r.mutable_point_buffer()->add_points()->set_x(-0.0);
    std::string out;
    tev_network::encode_upload_item(r, out);
    EXPECT_EQ(out, tev_network::encode(r));
    // Read from the outside in: 12 0b is field 2 with 11 bytes, 0a 09 is one point of 9 bytes, and
    // 09 is the key of a 64-bit x. Eight little-endian bytes follow, with the sign bit in the
    // last, 80. The length of 13 is given because the literal contains zero bytes.
    EXPECT_EQ(out, std::string("\x12\x0b\x0a\x09\x09\0\0\0\0\0\0\0\x80", 13));
}

TEST(NetworkValues, PropertyBufferOneofEncoding) {
    std::vector<std::tuple<const char*, int, ::PropertyBuffer>> items;
    // Each buffer gets nothing but its oneof member, so its full serialization is the expected
    // output of the value encoder.
    auto add = [&](const char* name, int tag, auto fill) {
        ::PropertyBuffer b;
        fill(b);
        items.emplace_back(name, tag, b);
    };
    add("bool", 4, [](auto& b) { b.mutable_bool_buffer()->add_bools(true); });
    add("string", 5, [](auto& b) { b.mutable_string_buffer()->add_strings("x"); });
    add("vec int", 8, [](auto& b) { b.mutable_vec_int_buffer()->add_ints()->add_vec(-1); });
    add("vec f64", 9, [](auto& b) { b.mutable_vec_float64_buffer()->add_floats()->add_vec(0.5); });
    add("vec f32", 10, [](auto& b) { b.mutable_vec_float32_buffer()->add_floats()->add_vec(0.5F); });
    // Elements of a repeated field are written even when they equal the default, so this false
    // must appear in the bytes.
    add("vec bool", 11, [](auto& b) { b.mutable_vec_bool_buffer()->add_bools()->add_vec(false); });
    add("binary", 12, [](auto& b) {
        // Lengths above 127 need a second varint byte: 200 becomes c8 01. The enclosing message is
        // longer than 127 bytes as well.
        b.mutable_binary_encoded_property_buffer()->set_data(std::string(200, 'a'));  // two-byte length
        b.mutable_binary_encoded_property_buffer()->set_tpe(PropertyDataTypeProto_Float64);
    });
    for (const auto& [name, tag, buffer] : items) {
        ::PropertyBuffer only_oneof;
        only_oneof.CopyFrom(buffer);
        std::string out;
        tev_network::encode_property_buffer_value(buffer, out);
        EXPECT_EQ(out, only_oneof.SerializeAsString()) << name;
        EXPECT_EQ(static_cast<unsigned char>(out[0]), tag * 8 + 2) << name;
    }
    // Other fields of the buffer are not the oneof's business.
    ::PropertyBuffer with_number;
    // A number that must not appear in the output. The empty string buffer, field 5, gives key 5 *
    // 8 + 2 = 2a and length 00.
    with_number.set_property_number(3);
    with_number.mutable_string_buffer();
    std::string out;
    tev_network::encode_property_buffer_value(with_number, out);
    EXPECT_EQ(out, std::string("\x2a\x00", 2));
}
