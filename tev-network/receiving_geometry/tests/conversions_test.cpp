// Values of the download without a server: property buffers as entries,
// attribute values, colour maps, the receive context.

#include <gtest/gtest.h>

#include <cstring>

#include "tev_network/convert_helper.hpp"
#include "tev_network/receiving_geometry/property.hpp"
#include "tev_network/receiving_geometry/receive_context.hpp"

namespace tev_network::receiving_geometry {
namespace {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

// Packs each value into 8 bytes by copying its memory, the same way the decoder reads it back, so
// the order is the host's.
std::string le_bytes(std::initializer_list<std::int64_t> v) {
    std::string out(v.size() * 8, '\0');
    std::size_t k = 0;
    for (auto x : v) std::memcpy(out.data() + 8 * k++, &x, 8);
    return out;
}

::PropertyBuffer binary(std::string missing, std::uint64_t length, std::string data, std::int64_t data_length, int tpe) {
    ::PropertyBuffer b;
    // Asking for the mutable sub-message also selects it in the oneof, which is what the has_
    // checks in the decoder look at.
    auto* e = b.mutable_binary_encoded_property_buffer();
    e->set_missing(std::move(missing));
    e->set_missing_length(length);
    e->set_data(std::move(data));
    // Set apart from the data itself, so that a case can let the two disagree, for example a
    // length of 1 with no bytes.
    e->set_data_length(data_length);
    e->set_tpe(static_cast<::PropertyDataTypeProto>(tpe));
    return b;
}

// "value", "-" for a missing entry, or "error: text".
std::vector<std::string> entries(PropertyType t, ::PropertyBuffer b) {
    // Entries are rendered even if the call failed, with the error as the last row. Each case
    // thereby also fixes which entries were delivered before the fault.
    std::vector<PropertyValue> out;
    auto r = property::append_entries(t, std::move(b), out);
    std::vector<std::string> texts;
    for (const auto& v : out) {
        texts.push_back(std::visit(
            [](const auto& o) -> std::string {
                if (!o) return "-";
                using V = std::decay_t<decltype(*o)>;
                // The types are told apart at compile time, since *o needs different handling for
                // each. What falls through to the last branch is a list, shown by its size.
                if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>)
                    return fmt::format("{}", *o);
                else if constexpr (std::is_same_v<V, tev_geometry::Timestamp>)
                    return tev_helper::format_iso_utc(*o);
                else if constexpr (std::is_same_v<V, std::string>) return *o;
                else if constexpr (std::is_same_v<V, bool>) return *o ? "true" : "false";
                else return fmt::format("list of {}", o->size());
            },
            v.value));
    }
    if (!r) texts.push_back("error: " + r.error().message());
    return texts;
}

using Rows = std::vector<std::string>;

TEST(PropertyEntries, MissingBitsValuesAndTheirFaults) {
    const std::string align =
        "error: Failed to convert property data to bytes: The conversion failed because the address of the source "
        "is not a multiple of the alignment of the destination type.";
    const std::string size =
        "error: Failed to convert property data to bytes: The conversion failed because the source was incorrectly "
        "sized to complete the conversion into the destination type.";
    const std::string int_text = "error: Expected int property but got something other";
    struct Case {
        std::string name;
        PropertyType type;
        ::PropertyBuffer buffer;
        Rows want;
    };
    // Zero bytes are built with std::string(1, '\0') because a literal "\0" would convert to an
    // empty string and so to no entries. In the 0x05 case bits 0 and 2 are set, so entry 1 takes
    // the value 7 and the 8 is left unused without an error. With bits 0x01 and data_length 0, the
    // missing entry 0 is delivered and entry 1 then fails for lack of a value.
    const std::vector<Case> cases = {
        {"no missing bytes: no entries", PropertyType::Integer, binary("", 5, le_bytes({1, 2}), 2, 0), {}},
        {"missing_length 0: no entries", PropertyType::Integer, binary(std::string(1, '\0'), 0, le_bytes({1}), 1, 0), {}},
        {"length 10, one byte: 8 entries", PropertyType::Integer, binary(std::string(1, '\xff'), 10, "", 0, 0),
         Rows(8, "-")},
        {"length 3, one byte: 3 entries", PropertyType::Integer, binary(std::string(1, '\x00'), 3, le_bytes({1, 2, 3, 4}), 4, 0),
         {"1", "2", "3"}},
        {"0x05: absent, present, absent", PropertyType::Integer, binary("\x05", 3, le_bytes({7, 8}), 2, 0),
         {"-", "7", "-"}},
        {"Float32 column, tpe 2", PropertyType::Float32, binary(std::string(1, '\0'), 1, le_bytes({1}), 1, 2),
         {"error: Expected float (32-bit) property but got something other"}},
        {"Int column, tpe 7", PropertyType::Integer, binary(std::string(1, '\0'), 1, le_bytes({9}), 1, 7), {"9"}},
        {"12 bytes for 64-bit values", PropertyType::Integer, binary(std::string(1, '\0'), 2, std::string(12, '\0'), 2, 0), {size}},
        {"data_length 0 with data", PropertyType::Integer, binary("\x01", 2, le_bytes({1}), 0, 0), {"-", int_text}},
        {"data_length 1 without data", PropertyType::Integer, binary(std::string(1, '\0'), 1, "", 1, 0), {align}},
        {"three present, two values", PropertyType::Integer, binary(std::string(1, '\0'), 3, le_bytes({1, 2}), 2, 0),
         {"1", "2", int_text}},
        {"timestamps 0 and -1", PropertyType::Timestamp, binary(std::string(1, '\0'), 2, le_bytes({0, -1}), 2, 0),
         {"1970-01-01T00:00:00", "1969-12-31T23:59:59.999"}},
        {"last timestamp", PropertyType::Timestamp, binary(std::string(1, '\0'), 1, le_bytes({8210266876799999}), 1, 0),
         {"+262142-12-31T23:59:59.999"}},
        {"timestamp past the range", PropertyType::Timestamp, binary(std::string(1, '\0'), 1, le_bytes({8210266876800000}), 1, 0),
         {"error: Out of bounds timestamp"}},
        {"string buffer for an Int column", PropertyType::Integer, [] {
             ::PropertyBuffer b;
             // Filling the string buffer leaves the binary one unset, so the Integer case fails
             // before it delivers any entry.
             b.mutable_string_buffer()->add_strings("x");
             return b;
         }(), {int_text}},
    };
    // The buffer is copied for each call, because entries takes it by value and the cases are
    // const.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries(c.type, c.buffer), c.want);
    }
}

TEST(PropertyEntries, ListsAndTypeCodes) {
    ::PropertyBuffer b;
    auto* v = b.mutable_vec_int_buffer();
    // An empty list is a present entry and must come out as "list of 0", not as missing.
    v->add_ints();                         // present, empty
    v->add_ints()->add_vec(4);             // present, one value
    // 0x02 sets bit 1, so entries 0 and 2 are present and take the two lists in turn. The message
    // holds two lists for three entries.
    v->set_missing(std::string(1, '\x02'));  // entry 1 missing
    v->set_missing_length(3);
    EXPECT_EQ(entries(PropertyType::VecInt, b), (Rows{"list of 0", "-", "list of 1"}));
    // 12 is not a known code and falls back to Integer.
    EXPECT_EQ(property::property_type_of_tpe(12), PropertyType::Integer);
    EXPECT_EQ(property::property_type_of_tpe(7), PropertyType::VecBool);
    EXPECT_EQ(property::property_type_of_tpe(8), PropertyType::VecFloat32);
}

TEST(AttributeConversion, ValuesTimesAndAbsentParts) {
    ::FeatureAttribute no_value;
    // The attribute has a name but no value part. It has to convert to an entry with an empty
    // value, not to an error.
    no_value.set_name("oname");
    auto e = convert_helper::attribute_entry_from_proto(no_value);
    ASSERT_TRUE(e);
    // The name "oname" is recognised and gets a key kind of its own.
    EXPECT_EQ(e->first.kind(), tev_geometry::ObjectAttributeKey::Kind::Oname);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(e->second));
    ::AttributeValue empty;
    // Here the value message exists but none of its alternatives is set, which gives the same
    // empty value as an absent one.
    auto v = convert_helper::attribute_value_from_proto(&empty);
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*v));
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        std::string want;
    };
    // Nanoseconds of a full second or more are accepted on second 59, where they express a leap
    // second: 59 s plus 1.5 s prints as 60.500. The same nanoseconds on second 58 are refused with
    // an error. A negative count lies before 1970.
    for (const auto& c : std::vector<Case>{{-1, 0, "1969-12-31T23:59:59"},
                                           {59, 1'500'000'000, "1970-01-01T00:00:60.500"},
                                           {58, 1'500'000'000, "we send correct time values"}}) {
        ::AttributeValue t;
        t.mutable_time_value()->set_seconds(c.seconds);
        t.mutable_time_value()->set_nanos(c.nanos);
        auto r = convert_helper::attribute_value_from_proto(&t);
        // Success and failure are both turned into text, so one table can hold expected times and
        // expected error messages.
        EXPECT_EQ(r ? tev_helper::format_iso_utc(std::get<tev_helper::UtcDateTime>(*r)) : r.error().message(), c.want);
    }
}

::ColorNoAlpha rgb(float r, float g, float b) {
    ::ColorNoAlpha c;
    c.set_r(r);
    c.set_g(g);
    c.set_b(b);
    return c;
}

TEST(ColormapConversion, LookupTables) {
    ::ColormapDesc d;
    d.set_name("m");
    d.set_regex("poro*");
    std::vector<::ColormapSegment> segs(3);
    for (int k = 0; k < 3; ++k) {
        // The end values are deliberately unsorted, and the red channel carries k, so the result
        // shows which segment went where: 10 is k = 1, 20 is k = 2 and 30 is k = 0.
        segs[k].set_to_value(std::array{30.0, 10.0, 20.0}[k]);
        // Segment 1 gets no colour, to test the default.
        if (k != 1) *segs[k].mutable_to_color() = rgb(float(k), 0, 0);
    }
    auto m = convert_helper::colormap_from_proto(d, segs);
    ASSERT_TRUE(m) << m.error().message();
    const auto opt = m->segments_optimised();
    const auto& cont = std::get<tev_geometry::Continuum>(opt.value);
    // The table is sorted by value, and each colour has to move along with its value.
    EXPECT_EQ(cont.segment_values, (std::vector<double>{10, 20, 30}));
    EXPECT_EQ(cont.segment_colors[0], (tev_geometry::ColorNoAlpha{0, 0, 0}));  // no colour: black
    // This black is the colour set for k = 0, rgb(0, 0, 0), and not the default checked above.
    EXPECT_EQ(cont.segment_colors[2], (tev_geometry::ColorNoAlpha{0, 0, 0}));
    // Value 20 came from k = 2, hence red 2.
    EXPECT_EQ(cont.segment_colors[1], (tev_geometry::ColorNoAlpha{2, 0, 0}));

    *d.mutable_nodata_color() = rgb(0.5F, 0.5F, 0.5F);
    // Without segments the map still has one entry, at value 0, which takes the no-data colour of
    // the description.
    auto none = convert_helper::colormap_from_proto(d, std::vector<::ColormapSegment>{});
    ASSERT_TRUE(none);
    const auto none_opt = none->segments_optimised();
    const auto& single = std::get<tev_geometry::Continuum>(none_opt.value);
    EXPECT_EQ(single.segment_values, std::vector<double>{0.0});
    EXPECT_EQ(single.segment_colors, (std::vector<tev_geometry::ColorNoAlpha>{{0.5F, 0.5F, 0.5F}}));

    std::vector<::ColormapQuantum> quanta(3);
    for (int k = 0; k < 3; ++k) {
        // The values are "a", "b", "a", so "a" occurs twice, with different labels and colours.
        quanta[k].set_value(k == 1 ? "b" : "a");
        quanta[k].set_label("l" + std::to_string(k));
        *quanta[k].mutable_color() = rgb(0, float(k), 0);
    }
    auto q = convert_helper::colormap_from_proto(d, quanta);
    ASSERT_TRUE(q);
    const auto q_opt = q->segments_optimised();
    // Taken by index: alternative 1 is the table keyed by quantum value, as opposed to the
    // continuum used above.
    const auto& table = std::get<1>(q_opt.value);
    ASSERT_EQ(table.size(), 2u);
    // The later duplicate wins as a whole: index, label and colour all come from k = 2, and the
    // table has two keys, not three.
    EXPECT_EQ(table.at("a").index, 2u);
    EXPECT_EQ(table.at("a").label, "l2");
    EXPECT_EQ(table.at("a").color, (tev_geometry::ColorNoAlpha{0, 2, 0}));

    // A description without a regex is refused even though the quanta themselves converted before.
    d.clear_regex();
    EXPECT_EQ(convert_helper::colormap_from_proto(d, quanta).error().message(), "Expect matcher to be provided");
}

TEST(ReceiveContextNew, CopiesAndDefaults) {
    ::LoadFeatureStream::Header h;
    h.set_name("well");
    // The property is listed in the header alone. It must stay there, while the common part starts
    // with an empty property list.
    h.add_properties()->set_name("porosity");
    auto* a = h.add_feature_attribute_values();
    a->set_name("oname");  // no value part
    auto ctx = ReceiveContext<int>::create(h, 7);
    // The header has no origin, so both parts fall back to zero.
    EXPECT_EQ(ctx.summary.origin, (tev_geometry::Point{0, 0, 0}));
    EXPECT_EQ(ctx.common.origin, (tev_geometry::Point{0, 0, 0}));
    EXPECT_TRUE(ctx.common.properties.empty());
    EXPECT_EQ(ctx.header.properties_size(), 1);
    ASSERT_EQ(ctx.summary.attributes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ctx.common.attributes[0].second));
    // Header, summary and common part have to be independent copies: changing the common part must
    // not show in the other two, which the next checks confirm.
    ctx.common.name = "changed";
    ctx.common.attributes.clear();
    EXPECT_EQ(ctx.header.name(), "well");
    EXPECT_EQ(ctx.summary.name, "well");
    EXPECT_EQ(ctx.summary.attributes.size(), 1u);
    // The context is the sole owner of the receiver right after creation, so nothing else holds a
    // share of it.
    EXPECT_EQ(ctx.receiver.use_count(), 1);
    EXPECT_EQ(ctx.receiver->receiver, 7);

    ::LoadFeatureStream::Header bare;
    // An entirely empty header is valid too and gives empty attribute lists.
    auto empty = ReceiveContext<int>::create(bare, 0);
    EXPECT_TRUE(empty.summary.attributes.empty());
    EXPECT_TRUE(empty.common.attributes.empty());
}

} // namespace
} // namespace tev_network::receiving_geometry
