/*
 * Tests the codec against hand-written bytes and against libprotobuf. Decode failures are a table
 * of input, root text and field path; single tests cover merging, skipping, groups, nesting depth
 * and -0.0. Random tests then mutate valid samples for the decoder, or fill messages through
 * reflection for the encoders, and compare both libraries on the same data. For encoding, the
 * expected bytes come from a copy whose plain -0.0 values are zeroed before libprotobuf serializes
 * it.
 */
#include "tev_network/codec.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <typeinfo>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "codec_fixtures.pb.h"
#include "codec_groups.pb.h"
#include "colormap.pb.h"
#include "common.pb.h"
#include "feature_class.pb.h"
#include "moma.pb.h"
#include "proto_files.hpp"
#include "tev_network/encoder_table.hpp"

const tev_network::encoders::Table& tev_network_proto_encoders();
const tev_network::encoders::Table& tev_network_test_proto_encoders();

namespace {

// The fixtures' own typed encoders, known before any test encodes (Scalars
// and Nest get one; WithGroup, with its group, keeps the generic path).
const bool kFixtureEncodersAdded = [] {
    // Runs in the initialiser of a namespace-scope variable and so ahead of the test bodies; the
    // returned true merely gives that variable a value.
    tev_network::detail::add_encoder_table(tev_network_test_proto_encoders());
    return true;
}();

using tev_helper::Result;
using tev_network::decode;
using tev_network::decode_error_path;
using tev_network::encode;

// "0a 02 ff" -> the bytes 0x0a 0x02 0xff.
std::string hex(std::string_view text) {
    std::string out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        // Each digit shifts the value by one hex place: for "c3" it is 12 after the first digit
        // and 12 * 16 + 3 = 195 after the second.
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                                  : std::tolower(c) - 'a' + 10);
        // A byte is written only when its pair is complete, so an odd digit at the end of the text
        // is dropped without a word.
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// The tests build keys and lengths with this function instead of the codec's, so an error there
// cannot hide in the expected bytes. 128 gives 80 01.
std::string varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}

// Key with wire type 2, length, body. Number 14 with an empty body gives 72 00.
std::string length_delimited(std::uint32_t number, const std::string& body) {
    return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(body.size()) + body;
}

// Decodes as the named type; the tables below mix types.
using Decoder = std::function<Result<void>(std::string_view)>;
template <typename T>
Decoder as() {
    return [](std::string_view bytes) -> Result<void> {
        // The decoded message is dropped and only the error passed on, so T does not show in the
        // signature and one table can hold decoders of many types.
        auto r = decode<T>(bytes);
        if (!r) {
            return std::unexpected(r.error());
        }
        return {};
    };
}

// The name also becomes the suffix of the generated test, so it must be unique and made of letters
// and digits.
struct FailureCase {
    const char* name;
    Decoder decoder;
    std::string bytes;
    std::string root;              // what went wrong
    std::vector<std::string> path; // innermost first
};

// googletest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, GivesTheTextAndThePath) {
    const FailureCase& c = GetParam();
    auto r = c.decoder(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), c.root);
    EXPECT_EQ(decode_error_path(r.error()), c.path);
    // The full text is the outer message, the path links and the root, joined by ": ". For
    // TruncatedVarint that is "failed to decode Protobuf message: DynamicColorScale.id: invalid
    // varint".
    std::string expected = "failed to decode Protobuf message: ";
    for (const auto& link : c.path) {
        expected += link + ": ";
    }
    EXPECT_EQ(r.error().full(), expected + c.root);
    EXPECT_EQ(r.error().message(), "failed to decode Protobuf message");
}

// Ten bytes that all announce another one, then an eleventh. Ten bytes of seven bits already cover
// 64 bits, so no valid varint is this long.
const std::string k11ByteVarint = hex("ff ff ff ff ff ff ff ff ff ff 01");

// A key is the field number times 8 plus the wire type. In "0b 10 01 14" 0b opens group 1, 10 01
// is a varint in it and 14 closes group 2, so the numbers disagree. In "1a 03 0d 00 00 80 3f" the
// nested message claims 3 bytes, while its first field needs 5 with its key. The key 80 80 80 80
// 10 is 4294967296, one more than 32 bits hold. Paths name the failing field first, then the
// fields around it.
INSTANTIATE_TEST_SUITE_P(
    Codec, DecodeFailure,
    testing::Values(
        // Key checks, also where the field is then skipped.
        FailureCase{"EmptyTagZero", as<Empty>(), hex("00"), "invalid tag value: 0", {}},
        FailureCase{"EmptyWireType7", as<Empty>(), hex("0f"), "invalid wire type value: 7", {}},
        FailureCase{"EmptyWireType6", as<Empty>(), hex("0e 00"), "invalid wire type value: 6", {}},
        FailureCase{"EmptyKeyOver32Bits", as<Empty>(), hex("80 80 80 80 10 00"), "invalid key value: 4294967296", {}},
        FailureCase{"EmptyTagZeroAfterSkipped", as<Empty>(), hex("08 01 12 01 41 00"), "invalid tag value: 0", {}},
        FailureCase{"KeyCheckInsideSkippedGroup", as<Empty>(), hex("0b 0f 0c"), "invalid wire type value: 7", {}},
        FailureCase{"GroupClosedByOtherNumber", as<Empty>(), hex("0b 10 01 14"), "unexpected end group tag", {}},
        FailureCase{"EndGroupWithoutGroup", as<Empty>(), hex("0c"), "unexpected end group tag", {}},
        FailureCase{"GroupNeverClosed", as<Empty>(), hex("0b 10 01"), "invalid varint", {}},
        FailureCase{"SkippedLengthPastEnd", as<Empty>(), hex("12 05 41"), "buffer underflow", {}},
        FailureCase{"SkippedFixed64Short", as<Empty>(), hex("09 00 00 00"), "buffer underflow", {}},
        FailureCase{"SkippedVarintTooLong", as<Empty>(), hex("08") + k11ByteVarint, "invalid varint", {}},
        FailureCase{"TruncatedKey", as<Empty>(), hex("80"), "invalid varint", {}},
        FailureCase{"KeyPaddedPastFiveBytes", as<Empty>(), hex("88 80 80 80 80 00 01"), "invalid varint", {}},
        FailureCase{"LengthPaddedPastFiveBytes", as<DynamicColorScale>(), hex("12 81 80 80 80 80 00 41"),
                    "invalid varint", {"DynamicColorScale.label"}},
        // Wrong wire type for a known field.
        FailureCase{"ColorComponentLengthDelimited", as<Color>(), hex("0a 00"),
                    "invalid wire type: LengthDelimited (expected ThirtyTwoBit)", {"Color.a"}},
        FailureCase{"ColorComponentVarint", as<Color>(), hex("20 01"),
                    "invalid wire type: Varint (expected ThirtyTwoBit)", {"Color.b"}},
        FailureCase{"ColorComponentShort", as<Color>(), hex("15 00 00"), "buffer underflow", {"Color.r"}},
        FailureCase{"NestedColorWrongWireType", as<DynamicColorScale>(), hex("1a 02 0a 00"),
                    "invalid wire type: LengthDelimited (expected ThirtyTwoBit)",
                    {"Color.a", "DynamicColorScale.ndv_color"}},
        FailureCase{"NestedColorBadKey", as<DynamicColorScale>(), hex("1a 01 00"), "invalid tag value: 0",
                    {"DynamicColorScale.ndv_color"}},
        FailureCase{"NestedFieldRunsPastItsMessage", as<DynamicColorScale>(), hex("1a 03 0d 00 00 80 3f"),
                    "delimited length exceeded", {"DynamicColorScale.ndv_color"}},
        FailureCase{"NestedLengthPastEnd", as<DynamicColorScale>(), hex("1a 05 0d 00"), "buffer underflow",
                    {"DynamicColorScale.ndv_color"}},
        FailureCase{"MessageFieldAsVarint", as<DynamicColorScale>(), hex("18 01"),
                    "invalid wire type: Varint (expected LengthDelimited)", {"DynamicColorScale.ndv_color"}},
        FailureCase{"InvalidUtf8", as<DynamicColorScale>(), hex("12 02 c3 28"),
                    "invalid string value: data is not UTF-8 encoded", {"DynamicColorScale.label"}},
        FailureCase{"Utf8Surrogate", as<DynamicColorScale>(), hex("12 03 ed a0 80"),
                    "invalid string value: data is not UTF-8 encoded", {"DynamicColorScale.label"}},
        FailureCase{"Utf8Overlong", as<DynamicColorScale>(), hex("12 02 c0 80"),
                    "invalid string value: data is not UTF-8 encoded", {"DynamicColorScale.label"}},
        FailureCase{"OneofStringUtf8", as<DynamicColorScale>(), hex("2a 01 ff"),
                    "invalid string value: data is not UTF-8 encoded", {"DynamicColorScale.regex"}},
        FailureCase{"TruncatedVarint", as<DynamicColorScale>(), hex("08 80"), "invalid varint",
                    {"DynamicColorScale.id"}},
        FailureCase{"VarintTenthByteTooBig", as<DynamicColorScale>(), hex("08 ff ff ff ff ff ff ff ff ff 02"),
                    "invalid varint", {"DynamicColorScale.id"}},
        FailureCase{"EnumLengthDelimitedInsideList", as<FeatureClassDescription>(), hex("42 02 2a 00"),
                    "invalid wire type: LengthDelimited (expected Varint)",
                    {"FeaturePropertyDescription.kind", "FeatureClassDescription.feature_property_descriptions"}},
        FailureCase{"NodeLinkTargetType", as<NodeLink>(), hex("1a 00"),
                    "invalid wire type: LengthDelimited (expected Varint)", {"NodeLink.target_type"}},
        FailureCase{"NameInvalidUtf8Deep", as<FeatureClassDescription>(), hex("22 03 12 01 80"),
                    "invalid string value: data is not UTF-8 encoded", {"User.name", "FeatureClassDescription.owner"}},
        // Repeated scalars.
        FailureCase{"PackedVarintsOverrunRun", as<Scalars>(), hex("0a 01 80 01"), "delimited length exceeded",
                    {"Scalars.ints"}},
        FailureCase{"PackedFloatsNotMultiple", as<Scalars>(), hex("1a 03 00 00 80 3f"), "delimited length exceeded",
                    {"Scalars.floats"}},
        FailureCase{"PackedFloatsPastEnd", as<Scalars>(), hex("1a 03 00 00 80"), "buffer underflow",
                    {"Scalars.floats"}},
        FailureCase{"RepeatedFloatAsVarint", as<Scalars>(), hex("18 01"),
                    "invalid wire type: Varint (expected ThirtyTwoBit)", {"Scalars.floats"}},
        FailureCase{"RepeatedDoubleAsFixed32", as<Scalars>(), hex("25 00 00 00 00"),
                    "invalid wire type: ThirtyTwoBit (expected SixtyFourBit)", {"Scalars.doubles"}},
        FailureCase{"PlainFloatPacked", as<Scalars>(), hex("4a 04 00 00 00 00"),
                    "invalid wire type: LengthDelimited (expected ThirtyTwoBit)", {"Scalars.plain_float"}},
        FailureCase{"RepeatedStringUtf8", as<Scalars>(), hex("42 01 41 42 01 ff"),
                    "invalid string value: data is not UTF-8 encoded", {"Scalars.texts"}},
        FailureCase{"FarFieldWrongWire", as<Scalars>(), varint((100000ULL << 3) | 5) + hex("00 00 00 00"),
                    "invalid wire type: ThirtyTwoBit (expected Varint)", {"Scalars.far"}},
        FailureCase{"KnownFieldAsStartGroup", as<Scalars>(), hex("13 14"),
                    "invalid wire type: StartGroup (expected Varint)", {"Scalars.ints_unpacked"}},
        FailureCase{"KnownFieldAsEndGroup", as<Scalars>(), hex("14"),
                    "invalid wire type: EndGroup (expected Varint)", {"Scalars.ints_unpacked"}},
        // Group fields.
        FailureCase{"GroupFieldMemberWrongWire", as<WithGroup>(), hex("0b 12 00 0c"),
                    "invalid wire type: LengthDelimited (expected Varint)", {"Item.value", "WithGroup.item"}},
        FailureCase{"GroupFieldNotClosed", as<WithGroup>(), hex("0b 10 05"), "invalid varint", {"WithGroup.item"}},
        FailureCase{"GroupFieldClosedWrongly", as<WithGroup>(), hex("0b 10 05 14"), "unexpected end group tag",
                    {"WithGroup.item"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(Codec, EmptySkipsFieldsOfEveryWireType) {
    // Fields 1 to 5 carry a varint, a fixed64, a length-delimited value, a fixed32 and a group,
    // none of which Empty defines. The last key uses 536870911, the highest field number there is;
    // shifted by three it is 4294967288 and still fits in 32 bits.
    const std::string bytes = hex("08 96 01 11 01 02 03 04 05 06 07 08 1a 03 41 42 43 25 01 02 03 04 2b 08 01 2c") +
                              varint((536870911ULL << 3) | 0) + hex("00");
    EXPECT_TRUE(decode<Empty>(bytes).has_value());
}

TEST(Codec, KeysAndLengthsPaddedToFiveBytesDecode) {
    // 88 80 80 80 00 is the key 08 stretched to five bytes, 92 80 80 80 00 is the key 12, and 81
    // 80 80 80 00 is the length 1. The failure table holds the other side of the limit, where a
    // sixth byte is refused.
    auto r = decode<DynamicColorScale>(hex("88 80 80 80 00 07 92 80 80 80 00 81 80 80 80 00 41"));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->id(), 7);
    EXPECT_EQ(r->label(), "A");
}

TEST(Codec, UnknownFieldsAreSkippedAndNotEncodedAgain) {
    // id 7, then field 99 (varint), field 100 (group), then label "x".
    const std::string bytes = hex("08 07") + varint(99 << 3) + hex("05") + varint((100 << 3) | 3) + hex("08 01") +
                              varint((100 << 3) | 4) + hex("12 01 78");
    auto decoded = decode<DynamicColorScale>(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    EXPECT_EQ(decoded->id(), 7);
    EXPECT_EQ(decoded->label(), "x");
    // decode drops fields 99 and 100. Had it kept them as unknown fields, encode would have
    // written them again after the label.
    EXPECT_EQ(encode(*decoded), hex("08 07 12 01 78"));
}

TEST(Codec, FieldsSeenTwiceReplaceOrMerge) {
    // id 1 then id 2; ndv_color {a: 1} then ndv_color {r: 2}; regex then regex.
    const std::string bytes =
        hex("08 01 08 02 1a 05 0d 00 00 80 3f 1a 05 15 00 00 00 40 2a 01 61 2a 01 62");
    auto decoded = decode<DynamicColorScale>(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id(), 2);
    // The second ndv_color sets only r, so a can be 1 only if the two messages were merged. The
    // scalar id and the oneof string regex instead take the value seen last.
    EXPECT_EQ(decoded->ndv_color().a(), 1.0F);
    EXPECT_EQ(decoded->ndv_color().r(), 2.0F);
    EXPECT_EQ(decoded->regex(), "b");
}

TEST(Codec, DecodeIntoMergesAndLeavesTheMessageAloneOnFailure) {
    Scalars target;
    target.add_ints(1);
    target.set_plain_double(5.0);
    // The two new values follow the 1 already in the list, and the field that is not in the input
    // keeps its value.
    ASSERT_TRUE(tev_network::decode_into(std::as_bytes(std::span(std::string_view(hex("08 02 08 03")))), target));
    EXPECT_EQ(std::vector<int>(target.ints().begin(), target.ints().end()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(target.plain_double(), 5.0);

    const Scalars before = target;
    // 08 04 is valid and would append 4 to ints; the string after it holds the byte ff, which is
    // not UTF-8. The comparison below fails if the good first field is left behind in the target.
    const std::string bad = hex("08 04 42 01 ff");
    auto r = tev_network::decode_into(std::as_bytes(std::span(std::string_view(bad))), target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(decode_error_path(r.error()), std::vector<std::string>{"Scalars.texts"});
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, target));
}

TEST(Codec, RepeatedScalarsPackedAndUnpackedDecodeAlike) {
    struct Case {
        std::string packed;
        std::string unpacked;
    };
    // Each pair carries the same values in both forms. Packed, there is one key, a byte length and
    // the values in a row; unpacked, the key stands before each value. In the sint64 row 03 and 04
    // are zigzag codes for -2 and 2.
    const std::vector<Case> cases = {
        {hex("0a 03 01 02 03"), hex("08 01 08 02 08 03")},                            // int32, packed by default
        {hex("12 03 01 02 03"), hex("10 01 10 02 10 03")},                            // int32 declared unpacked
        {hex("1a 08 00 00 80 3f 00 00 00 c0"), hex("1d 00 00 80 3f 1d 00 00 00 c0")}, // float
        {hex("22 08 00 00 00 00 00 00 f0 3f"), hex("21 00 00 00 00 00 00 f0 3f")},    // double
        {hex("2a 08 01 00 00 00 00 00 00 00"), hex("29 01 00 00 00 00 00 00 00")},    // fixed64
        {hex("32 02 03 04"), hex("30 03 30 04")},                                     // sint64
        {hex("3a 02 01 00"), hex("38 01 38 00")},                                     // bool
    };
    for (const auto& c : cases) {
        auto packed = decode<Scalars>(c.packed);
        auto unpacked = decode<Scalars>(c.unpacked);
        ASSERT_TRUE(packed.has_value()) << packed.error().full();
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error().full();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*packed, *unpacked));
        // The form written depends on how the field is declared, not on how it arrived, so both
        // inputs give the same bytes again.
        EXPECT_EQ(encode(*unpacked), encode(*packed));
    }
    // A mix of both forms appends in wire order.
    auto mixed = decode<Scalars>(hex("08 01 0a 02 02 03 08 04"));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(std::vector<int>(mixed->ints().begin(), mixed->ints().end()), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Codec, FeatureClassTagsPackedOrUnpacked) {
    // 4a is field 9 as a packed run and 48 the same field as a single varint. A lone element is
    // checked as well, since it has no run to be read from.
    auto packed = decode<FeatureClassDescription>(hex("4a 03 00 03 05"));
    auto unpacked = decode<FeatureClassDescription>(hex("48 00 48 03 48 05"));
    ASSERT_TRUE(packed.has_value());
    ASSERT_TRUE(unpacked.has_value());
    ASSERT_EQ(packed->tags_size(), 3);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*packed, *unpacked));
    auto two = decode<FeatureClassDescription>(hex("48 02"));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->tags(0), 2);
}

TEST(Codec, EnumerationNumbersWithoutNameAreKept) {
    auto user = decode<User>(hex("18 03"));
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(static_cast<int>(user->right()), 3);
    // A negative enum number is sign-extended to 64 bits and takes ten bytes on the wire; cut back
    // to 32 bits it is -1 again.
    auto negative = decode<User>(hex("18 ff ff ff ff ff ff ff ff ff 01"));
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(static_cast<int>(negative->right()), -1);
}

TEST(Codec, LargeFieldNumberIsKnown) {
    // The key of field 100000 is 800000, three bytes long: 80 ea 30. The value 2a is 42.
    auto decoded = decode<Scalars>(varint(100000ULL << 3) + hex("2a"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->far(), 42);
}

TEST(Codec, GroupFieldsDecode) {
    // 0b opens group 1 and 0c closes it. Inside are value = 5 and the message inner, whose name
    // has length 0; has_name() must still be true, for an empty string that was sent is present.
    // After the group 22 01 6e is the outer name.
    auto decoded = decode<WithGroup>(hex("0b 10 05 1a 02 22 00 0c 22 01 6e"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    EXPECT_EQ(decoded->item().value(), 5);
    EXPECT_TRUE(decoded->item().inner().has_name());
    EXPECT_EQ(decoded->name(), "n");
}

// Wraps the body in field 1 once per level, from the inside out. nested(2) is 0a 02 0a 00: a child
// that holds an empty child.
std::string nested(int levels, const std::string& innermost = {}) {
    std::string body = innermost;
    for (int i = 0; i < levels; ++i) {
        body = length_delimited(1, body);
    }
    return body;
}

TEST(Codec, NestingLimitIsOneHundredLevels) {
    const std::string deepest_allowed = nested(100);
    const std::string one_more = nested(101);
    EXPECT_TRUE(decode<Nest>(deepest_allowed).has_value());
    auto r = decode<Nest>(one_more);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "recursion limit reached");
    const auto path = decode_error_path(r.error());
    // Each level adds its own link while the error travels outwards, so the refused level 101
    // gives 101 links.
    EXPECT_EQ(path.size(), 101U);
    EXPECT_EQ(path.front(), "Nest.child");

    // libprotobuf draws the line at the same depth.
    Nest plain;
    EXPECT_TRUE(plain.ParseFromString(deepest_allowed));
    EXPECT_FALSE(plain.ParseFromString(one_more));

    // Skipped groups share the budget (field 9 is not defined in Nest).
    auto groups = [](std::size_t n) { return std::string(n, '\x4b') + std::string(n, '\x4c'); };
    EXPECT_TRUE(decode<Empty>(groups(100)).has_value());
    auto g = decode<Empty>(groups(101));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().root(), "recursion limit reached");
    // 99 messages and one skipped group make 100 levels and pass; 100 messages and the same group
    // make 101. A separate count for groups would let the second through.
    EXPECT_TRUE(decode<Nest>(nested(99, groups(1))).has_value());
    auto deep_group = decode<Nest>(nested(100, groups(1)));
    ASSERT_FALSE(deep_group.has_value());
    EXPECT_EQ(deep_group.error().root(), "recursion limit reached");
}

TEST(Codec, NegativeZeroIsLeftOutLikeZero) {
    Color color;
    color.set_a(-0.0F);
    color.set_r(-0.0F);
    // The generated serializer compares bits and writes -0.0.
    EXPECT_FALSE(color.SerializeAsString().empty());
    EXPECT_EQ(encode(color), "");
    EXPECT_EQ(tev_network::encoded_size(color), 0U);
    // The sign is left out of the bytes only. An encoder that cleared it in the message itself
    // would pass the size check above and fail here.
    EXPECT_TRUE(std::signbit(color.a())) << "the caller's message is not changed";

    DynamicColorScale scale;
    scale.mutable_ndv_color()->set_a(-0.0F);
    scale.mutable_ndv_color()->set_g(0.5F);
    // Field a is missing and g follows at once as 1d 00 00 00 3f. The length 05 shows that the
    // size of the nested message was counted without the -0.0, too.
    EXPECT_EQ(encode(scale), hex("1a 05 1d 00 00 00 3f"));

    // A colour of zeros inside a scale still takes key and length 0.
    DynamicColorScale zero;
    zero.mutable_ndv_color()->set_b(-0.0F);
    EXPECT_EQ(encode(zero), hex("1a 00"));
    auto back = decode<DynamicColorScale>(encode(zero));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->has_ndv_color());
    // The sign is lost over the wire: b was not sent and comes back as the default, +0.0.
    EXPECT_FALSE(std::signbit(back->ndv_color().b()));

    // Coordinates are the exception: they keep their sign on the wire.
    BoundingBox box;
    box.mutable_w()->set_z(-0.0);
    box.mutable_o()->set_x(1.0);
    // The corner o is field 1 with x = 1.0 and w is field 4 with z = -0.0, whose eighth byte is
    // the 80 at the end. The unset coordinates are absent.
    EXPECT_EQ(encode(box), hex("0a 09 09 00 00 00 00 00 00 f0 3f 22 09 19 00 00 00 00 00 00 00 80"));
    EXPECT_EQ(encode(box), box.SerializeAsString());
    auto box_back = decode<BoundingBox>(encode(box));
    ASSERT_TRUE(box_back.has_value());
    EXPECT_TRUE(std::signbit(box_back->w().z()));
    // Text already in the string must stay in front of the encoding, since callers may append to a
    // buffer in use.
    std::string framed = "hdr";
    tev_network::encode_append(box, framed);
    EXPECT_EQ(framed, "hdr" + encode(box));

    // Lists, optional fields and oneof members keep -0.0: they are written
    // whenever present.
    Scalars s;
    s.add_floats(-0.0F);
    s.set_optional_float(-0.0F);
    s.set_choice_float(-0.0F);
    s.set_plain_double(-0.0);
    s.add_nested()->set_plain_float(-0.0F);
    // In order: the packed list floats, optional_float (55), choice_float (65), then the nested
    // message as 72 00. Its plain_float was -0.0, so only key and length remain. plain_double of
    // the outer message is missing for the same reason.
    EXPECT_EQ(encode(s), hex("1a 04 00 00 00 80 55 00 00 00 80 65 00 00 00 80 72 00"));
    // The size is computed under the same rule as the bytes; if the two differed, length prefixes
    // made from it would be wrong.
    EXPECT_EQ(tev_network::encoded_size(s), encode(s).size());
}

TEST(Codec, NegativeZeroFoundWhereverItSits) {
    // Deep in a list, behind elements without one.
    Scalars s;
    s.add_nested()->set_plain_float(1.0F);
    // The only -0.0 sits two levels down in the second element, so a search that stops at the
    // first element or the first level would miss it.
    s.add_nested()->add_nested()->set_plain_double(-0.0);
    s.set_far(3);
    Scalars expected = s;
    // A plain +0.0 is not serialized, so this makes libprotobuf leave the field out and gives the
    // expected bytes.
    expected.mutable_nested(1)->mutable_nested(0)->set_plain_double(0.0);
    EXPECT_EQ(encode(s), expected.SerializeAsString());
    // Shows that the input really puts the rule to work: without it the two encodings would
    // differ.
    EXPECT_NE(s.SerializeAsString(), expected.SerializeAsString());

    // Kept unknown fields are written as they came, -0.0 bits or not.
    Scalars with_unknown;
    // 4d is the known plain_float and is left out. Field 50 carries the same four bytes but is
    // unknown to Scalars, so nothing says they are a float and they must be kept.
    ASSERT_TRUE(with_unknown.ParseFromString(hex("4d 00 00 00 80") + varint((50 << 3) | 5) + hex("00 00 00 80")));
    EXPECT_EQ(encode(with_unknown), varint((50 << 3) | 5) + hex("00 00 00 80"));
}

TEST(Codec, MessagesWithoutNegativeZeroEncodeAsLibprotobuf) {
    FeatureClassDescription fc;
    fc.set_id(5);
    fc.set_name("wells");
    fc.mutable_owner()->set_name("ann");
    fc.add_tags(static_cast<FeatureClassTag>(3));
    EXPECT_EQ(encode(fc), fc.SerializeAsString());
    Buffer buffer;
    // 1000 bytes need a length prefix of two bytes, e8 07.
    buffer.set_buffer(std::string(1000, 'x'));
    buffer.set_chunk_id(0);
    EXPECT_EQ(encode(buffer), buffer.SerializeAsString());
}

// A few valid encodings to cut and mutate.
std::vector<std::pair<Decoder, std::string>> samples() {
    DynamicColorScale scale;
    // A negative number takes ten bytes as a varint, which gives the cuts and edits a long run to
    // hit.
    scale.set_id(-3);
    scale.set_label("Grün");
    scale.mutable_ndv_color()->set_a(1.0F);
    scale.mutable_ndv_color()->set_b(0.25F);
    scale.set_regex(".*");
    scale.set_ndv_color_dominates(true);

    FeatureClassDescription fc;
    fc.set_id(1LL << 40);
    fc.set_name("horizons");
    fc.mutable_owner()->set_id(7);
    fc.mutable_owner()->set_name("bob");
    fc.add_tags(static_cast<FeatureClassTag>(0));
    fc.add_tags(static_cast<FeatureClassTag>(5));
    auto* p = fc.add_feature_property_descriptions();
    p->set_name("depth");
    p->set_dimension(3);
    fc.add_feature_attribute_descriptions()->set_ordering(0);

    Scalars s;
    s.add_ints(-1);
    s.add_ints(300);
    s.add_ints_unpacked(2);
    s.add_floats(1.5F);
    s.add_doubles(-2.0);
    s.add_fixeds(9);
    s.add_zigzags(-5);
    s.add_flags(true);
    s.add_texts("ä");
    s.set_choice_text("x");
    s.set_far(1);
    s.add_nested()->set_big(1ULL << 63);

    Nest n;
    n.mutable_child()->mutable_child()->set_value(4);
    n.add_children()->set_value(2);

    WithGroup g;
    g.mutable_item()->set_value(3);
    g.mutable_item()->mutable_inner()->set_name("in");

    // The first pair must stay the DynamicColorScale, since the prefix test takes element 0 as
    // one. The last pair hands the bytes of Scalars to Empty, where all fields go through the
    // skipping code.
    return {
        {as<DynamicColorScale>(), scale.SerializeAsString()},
        {as<FeatureClassDescription>(), fc.SerializeAsString()},
        {as<Scalars>(), s.SerializeAsString()},
        {as<Nest>(), n.SerializeAsString()},
        {as<WithGroup>(), g.SerializeAsString()},
        {as<Empty>(), s.SerializeAsString()},
    };
}

TEST(Codec, EveryPrefixOfAValidMessageIsHandled) {
    for (const auto& [decoder, bytes] : samples()) {
        ASSERT_TRUE(decoder(bytes).has_value());
        // A cut that falls between two top-level fields leaves a valid, shorter message, and 0
        // bytes are an empty one. So success is allowed here, and a failure must carry the outer
        // message and a root text.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto r = decoder(std::string_view(bytes).substr(0, n));
            if (!r) {
                EXPECT_EQ(r.error().message(), "failed to decode Protobuf message");
                EXPECT_FALSE(r.error().root().empty());
            }
        }
    }
    // Cutting inside a nested message is always caught.
    const std::string scale = samples()[0].second;
    EXPECT_FALSE(decode<DynamicColorScale>(std::string_view(scale).substr(0, scale.size() - 1)).has_value());
}

// Both decoders on the same input: whatever libprotobuf refuses is refused
// here too, and whatever is accepted here parses to the same message. The
// only inputs refused here but parsed by libprotobuf are those the
// protocol's stricter rules refuse.
std::string as_hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        out += fmt::format("{:02x} ", static_cast<unsigned char>(c));
    }
    return out;
}

template <typename T>
void compare_with_libprotobuf(std::string_view bytes, int& stricter) {
    auto ours = decode<T>(bytes);
    T plain;
    const bool accepted = plain.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    // libprotobuf refused the input, so the codec must have refused it as well. Nothing is left to
    // compare then.
    if (!accepted) {
        ASSERT_FALSE(ours.has_value());
        // The checks themselves must have caught it, with a precise text.
        ASSERT_NE(ours.error().root(), "malformed message") << "checks passed what libprotobuf refuses: " << as_hex(bytes);
        return;
    }
    if (ours) {
        // The codec drops unknown fields while ParseFromArray keeps them; without this step an
        // input with an undefined field would count as a difference.
        plain.DiscardUnknownFields();
        // Bytes, not values: NaN payloads are to compare equal too.
        ASSERT_EQ(ours->SerializeAsString(), plain.SerializeAsString())
            << ours->ShortDebugString() << " | " << plain.ShortDebugString() << " | " << as_hex(bytes);
        return;
    }
    // Only the codec refused the input. That is allowed for the three kinds of root text below;
    // any other text fails the test.
    const std::string& why = ours.error().root();
    // libprotobuf treats a known field with another wire type as unknown,
    // drops key bits beyond 32 and takes a tenth varint byte up to 0x7f.
    const bool known =
        why.starts_with("invalid wire type: ") || why.starts_with("invalid key value: ") || why == "invalid varint";
    ASSERT_TRUE(known) << "refused for " << ours.error().full();
    // Counted through a reference because a function that uses ASSERT macros has to return void.
    ++stricter;
}

TEST(Codec, RandomInputNeverCrashesAndAgreesWithLibprotobuf) {
    google::protobuf::LogSilencer quiet; // libprotobuf logs each bad UTF-8 string it refuses
    // The fixed seed makes the run repeatable, so the input number in a failure leads back to the
    // same bytes.
    std::mt19937 rng(20261216);
    const auto valid = samples();
    std::vector<void (*)(std::string_view, int&)> checks = {
        compare_with_libprotobuf<DynamicColorScale>, compare_with_libprotobuf<FeatureClassDescription>,
        compare_with_libprotobuf<Scalars>,           compare_with_libprotobuf<Nest>,
        compare_with_libprotobuf<WithGroup>,         compare_with_libprotobuf<Empty>,
        compare_with_libprotobuf<BoundingBox>,       compare_with_libprotobuf<User>,
    };
    int stricter = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string bytes;
        // One input in four is pure noise of 0 to 47 bytes, which mostly tries the key checks. The
        // others are valid samples with one to three edits and so get further into nested fields.
        if (i % 4 == 0) {
            bytes.resize(rng() % 48);
            for (char& c : bytes) {
                c = static_cast<char>(rng());
            }
        } else {
            bytes = valid[rng() % valid.size()].second;
            const int edits = 1 + static_cast<int>(rng() % 3);
            // An erase can empty the string, and the loop must end then: the next line would take
            // a remainder by zero.
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                const std::size_t at = rng() % bytes.size();
                switch (rng() % 4) {
                case 0: bytes[at] = static_cast<char>(rng()); break;
                // Flips a single bit, which often changes just the wire type or the continuation
                // flag of a byte.
                case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
                case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
                default: bytes.erase(at, 1 + rng() % 4); break;
                }
            }
        }
        // Each input goes through all eight types, not only the one it was made from, so valid
        // bytes of one message are also read as another.
        for (auto check : checks) {
            check(bytes, stricter);
            // A failed ASSERT in the check returns only from that function. Without this test the
            // loop would run on and report many more inputs.
            if (testing::Test::HasFatalFailure()) {
                FAIL() << "input #" << i;
            }
        }
    }
    // Goes into the test report as information; no expectation depends on the number.
    RecordProperty("stricter_than_libprotobuf", stricter);
}

// ------------------------------------------------ typed encoders vs libprotobuf

// Random messages of any type, every field kind, with the values where
// encodings change shape: zero and -0.0, NaN, negative numbers (ten-byte
// varints), lengths around 128 (two-byte prefixes), unknown fields.
class RandomFill {
public:
    explicit RandomFill(std::uint32_t seed) : rng_(seed) {}

    // Walks the descriptor instead of naming fields, so a field added to a message is covered
    // without a change here. Plain fields are set seven times in ten, which leaves absent ones in
    // the mix.
    void fill(google::protobuf::Message& m, int depth) {
        namespace pb = google::protobuf;
        const pb::Descriptor* d = m.GetDescriptor();
        const pb::Reflection* r = m.GetReflection();
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* fd = d->field(i);
            if (fd->is_repeated()) {
                // Long lists of scalars only: nested lists of lists would multiply.
                const bool scalar = fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE;
                // One scalar list in four gets 130 elements. Even at one byte each, a packed run
                // is then longer than 127 bytes and needs a length of two bytes. The other lists
                // have 0 to 3 elements, and strings count as scalars here.
                const int n = scalar && pick(4) == 0 ? 130 : static_cast<int>(pick(4));
                for (int k = 0; k < n; ++k) {
                    add(m, *r, *fd, depth);
                }
            } else if (pick(10) < 7) {
                set(m, *r, *fd, depth); // a later member of a oneof replaces an earlier one
            }
        }
        if (pick(8) == 0) {
            // A number no protocol type uses, with the bits of -0.0.
            r->MutableUnknownFields(&m)->AddFixed32(1999, 0x80000000U);
        }
    }

private:
    std::mt19937 rng_;

    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    // 127 and 128 lie where a varint grows from one byte to two, 16383 and 16384 where it grows to
    // three.
    std::int64_t integer() {
        static constexpr std::int64_t kEdges[] = {0, 1, -1, 127, 128, 16383, 16384, INT32_MIN, INT32_MAX,
                                                  INT64_MIN, INT64_MAX};
        // One draw in three takes 32 random bits and shifts them by 0 to 32 places, which spreads
        // the values over all sizes up to 64 bits. The others are edge values. Callers for 32-bit
        // fields cast the result and keep its low half.
        return pick(3) == 0 ? static_cast<std::int64_t>(rng_()) << pick(33) : kEdges[pick(std::size(kEdges))];
    }
    // A quarter of the draws are NaN, a quarter a third of some integer, and half come from the
    // edge list, where 0.0 and -0.0 stand side by side. As a float 1e-310 is too small to hold and
    // becomes zero.
    double real() {
        static constexpr double kEdges[] = {0.0, -0.0, 1.5, -2.25, 1e-310, -1e300};
        switch (pick(4)) {
        case 0: return std::nan("");
        case 1: return static_cast<double>(integer()) / 3.0;
        default: return kEdges[pick(std::size(kEdges))];
        }
    }
    // Lengths 127 and 128 lie on either side of the step from a one-byte length prefix to a
    // two-byte one; 0 gives an empty string that fields with presence still have to write.
    std::string text() {
        static constexpr std::size_t kLengths[] = {0, 1, 127, 128, 300};
        std::string t(kLengths[pick(std::size(kLengths))], 'a');
        for (char& c : t) {
            c = static_cast<char>('a' + pick(26));
        }
        return t;
    }
    int enum_number(const google::protobuf::FieldDescriptor& fd) {
        const auto* e = fd.enum_type();
        // One draw in four stores -3, which goes out as ten bytes if the encoder extends the sign
        // properly. Declared numbers are looked up by position, since they need not be
        // consecutive.
        return pick(4) == 0 ? -3 : e->value(static_cast<int>(pick(static_cast<std::uint32_t>(e->value_count()))))->number();
    }

    void set(google::protobuf::Message& m, const google::protobuf::Reflection& r,
             const google::protobuf::FieldDescriptor& fd, int depth) {
        using F = google::protobuf::FieldDescriptor;
        switch (fd.cpp_type()) {
        case F::CPPTYPE_INT32: r.SetInt32(&m, &fd, static_cast<std::int32_t>(integer())); break;
        case F::CPPTYPE_INT64: r.SetInt64(&m, &fd, integer()); break;
        case F::CPPTYPE_UINT32: r.SetUInt32(&m, &fd, static_cast<std::uint32_t>(integer())); break;
        case F::CPPTYPE_UINT64: r.SetUInt64(&m, &fd, static_cast<std::uint64_t>(integer())); break;
        case F::CPPTYPE_DOUBLE: r.SetDouble(&m, &fd, real()); break;
        case F::CPPTYPE_FLOAT: r.SetFloat(&m, &fd, static_cast<float>(real())); break;
        case F::CPPTYPE_BOOL: r.SetBool(&m, &fd, pick(2) == 0); break;
        case F::CPPTYPE_ENUM: r.SetEnumValue(&m, &fd, enum_number(fd)); break;
        case F::CPPTYPE_STRING: r.SetString(&m, &fd, text()); break;
        case F::CPPTYPE_MESSAGE: {
            // MutableMessage makes the field present even where the depth limit then leaves it
            // empty, so messages of length 0 occur too.
            auto* sub = r.MutableMessage(&m, &fd);
            // Ends the recursion for types that contain themselves, such as Nest. The top message
            // has depth 0, so messages down to depth 3 are filled and those below stay empty.
            if (depth < 3) {
                fill(*sub, depth + 1);
            }
            break;
        }
        }
    }

    void add(google::protobuf::Message& m, const google::protobuf::Reflection& r,
             const google::protobuf::FieldDescriptor& fd, int depth) {
        using F = google::protobuf::FieldDescriptor;
        // Reflection has separate calls for repeated fields, so this switch mirrors the one in
        // set(); a kind added to one belongs in the other as well.
        switch (fd.cpp_type()) {
        case F::CPPTYPE_INT32: r.AddInt32(&m, &fd, static_cast<std::int32_t>(integer())); break;
        case F::CPPTYPE_INT64: r.AddInt64(&m, &fd, integer()); break;
        case F::CPPTYPE_UINT32: r.AddUInt32(&m, &fd, static_cast<std::uint32_t>(integer())); break;
        case F::CPPTYPE_UINT64: r.AddUInt64(&m, &fd, static_cast<std::uint64_t>(integer())); break;
        case F::CPPTYPE_DOUBLE: r.AddDouble(&m, &fd, real()); break;
        case F::CPPTYPE_FLOAT: r.AddFloat(&m, &fd, static_cast<float>(real())); break;
        case F::CPPTYPE_BOOL: r.AddBool(&m, &fd, pick(2) == 0); break;
        case F::CPPTYPE_ENUM: r.AddEnumValue(&m, &fd, enum_number(fd)); break;
        case F::CPPTYPE_STRING: r.AddString(&m, &fd, text()); break;
        case F::CPPTYPE_MESSAGE: {
            auto* sub = r.AddMessage(&m, &fd);
            if (depth < 3) {
                fill(*sub, depth + 1);
            }
            break;
        }
        }
    }
};

// What the wire rule says, written independently of the codec: the
// message with every plain float or double -0.0 set to 0.0, serialized by
// libprotobuf.
void zero_negative_zeros(google::protobuf::Message& m) {
    namespace pb = google::protobuf;
    const pb::Reflection* r = m.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    // The set fields are listed before the loop changes any of them.
    r->ListFields(m, &fields);
    for (const pb::FieldDescriptor* fd : fields) {
        // Coordinates keep -0.0.
        const bool plain = !fd->is_repeated() && !fd->has_presence() && m.GetDescriptor()->full_name() != "Point";
        // -0.0 == 0.0 is true, so the test finds either sign, and storing 0.0 makes the serializer
        // treat the field as unset. NaN compares unequal and is left alone.
        if (plain && fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE && r->GetDouble(m, fd) == 0.0) {
            r->SetDouble(&m, fd, 0.0);
        } else if (plain && fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT && r->GetFloat(m, fd) == 0.0F) {
            r->SetFloat(&m, fd, 0.0F);
        } else if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !fd->is_map()) {
            // The children are visited whether or not the field itself is plain: a list or an
            // optional message keeps its place, but the rule holds again for the fields inside it.
            if (fd->is_repeated()) {
                for (int i = 0; i < r->FieldSize(m, fd); ++i) {
                    zero_negative_zeros(*r->MutableRepeatedMessage(&m, fd, i));
                }
            } else {
                zero_negative_zeros(*r->MutableMessage(&m, fd));
            }
        }
    }
}

std::string expected_encoding(const google::protobuf::Message& m) {
    // New() gives an object of the same concrete type, so this works for dynamic messages as well,
    // and the zeroing does not reach the caller's message.
    std::unique_ptr<google::protobuf::Message> copy(m.New());
    copy->CopyFrom(m);
    zero_negative_zeros(*copy);
    return copy->SerializeAsString();
}

// A file descriptor lists top-level messages only; the types declared inside them are reached
// through this recursion.
void collect_types(const google::protobuf::Descriptor* d, std::vector<const google::protobuf::Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) {
        collect_types(d->nested_type(i), out);
    }
}

std::vector<const google::protobuf::Descriptor*> protocol_types() {
    std::vector<const google::protobuf::Descriptor*> out;
    for (const auto& file : tev_network_test::proto_files()) {
        // A name that the generated pool does not know gives a null pointer, and the loop
        // condition then passes over that file without an error.
        const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(file.name));
        for (int i = 0; f != nullptr && i < f->message_type_count(); ++i) {
            collect_types(f->message_type(i), out);
        }
    }
    return out;
}

// Every protocol type, and the fixtures with every field kind: the typed
// encoders (and the generic path they replace) write libprotobuf's bytes of
// the message with -0.0 read as 0.0, and leave the message as it was.
TEST(CodecEncoding, EveryTypeWritesLibprotobufBytesWithNegativeZeroLeftOut) {
    auto types = protocol_types();
    // Files that are not found are skipped quietly, so without this check a nearly empty list of
    // types would let the test pass.
    ASSERT_GT(types.size(), 50U);
    for (const auto* fixture : {Scalars::descriptor(), Nest::descriptor(), WithGroup::descriptor()}) {
        types.push_back(fixture);
    }
    // One generator runs through all types, so adding or removing a type changes the data for the
    // types after it.
    RandomFill random(20270115);
    for (const auto* type : types) {
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        for (int round = 0; round < 25; ++round) {
            std::unique_ptr<google::protobuf::Message> m(prototype->New());
            random.fill(*m, 0);
            // Serialized bytes are kept for the comparison at the end because they show the sign
            // of a zero, whereas comparing values would take -0.0 and 0.0 as equal.
            const std::string before = m->SerializeAsString();
            const std::string expected = expected_encoding(*m);
            ASSERT_EQ(encode(*m), expected) << type->full_name() << " round " << round;
            EXPECT_EQ(tev_network::encoded_size(*m), expected.size()) << type->full_name();
            // The delimited form must add to the string and put the length of the shortened
            // encoding in front, not the length libprotobuf would compute for the unchanged
            // message.
            std::string framed = "hdr";
            tev_network::encode_append_delimited(*m, framed);
            EXPECT_EQ(framed, "hdr" + varint(expected.size()) + expected) << type->full_name();
            std::string scanned;
            // Calls the generic path directly. A type with a typed encoder would otherwise not
            // test it, and both have to give the same bytes.
            tev_network::detail::encode_append_by_scan(*m, scanned);
            EXPECT_EQ(scanned, expected) << type->full_name();
            EXPECT_EQ(m->SerializeAsString(), before) << type->full_name() << ": the message was changed";
        }
    }
}

bool can_hold_negative_zero(const google::protobuf::Descriptor* d, std::set<const google::protobuf::Descriptor*>& seen) {
    // Breaks cycles between types. Answering false for a type seen before loses nothing: if its
    // earlier visit had found a field, the search would have ended with true, and if that visit is
    // still under way, it goes on to check the remaining fields itself.
    if (!seen.insert(d).second) {
        return false;
    }
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* fd = d->field(i);
        const bool floating = fd->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE ||
                              fd->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT;
        // Takes the same fields as zero_negative_zeros: single floats and doubles without
        // presence, outside Point, at any depth but not through maps. A change to the rule has to
        // be made in both places.
        if ((floating && !fd->is_repeated() && !fd->has_presence() && d->full_name() != "Point") ||
            (fd->message_type() != nullptr && !fd->is_map() && can_hold_negative_zero(fd->message_type(), seen))) {
            return true;
        }
    }
    return false;
}

// The fast path covers exactly the protocol types that need it: a type left
// out would still encode right, through the slower scan.
TEST(CodecEncoding, EveryProtocolTypeThatCanHoldNegativeZeroHasATypedEncoder) {
    std::set<std::string> typed;
    const auto& table = tev_network_proto_encoders();
    for (std::size_t i = 0; i < table.count; ++i) {
        typed.insert(table.entries[i].prototype().GetDescriptor()->full_name());
        // The stored type must be that of the entry's own prototype; an entry under another type
        // would pair an encoder with a class it does not read.
        EXPECT_EQ(*table.entries[i].type, typeid(table.entries[i].prototype()));
    }
    std::set<std::string> holders;
    for (const auto* type : protocol_types()) {
        // Needs a new set for each type. With a shared one, a type already met inside another
        // would return false at once and be missing from the holders.
        std::set<const google::protobuf::Descriptor*> seen;
        if (can_hold_negative_zero(type, seen)) {
            holders.insert(type->full_name());
        }
    }
    // Equal sets fail in both directions: for a holder without a typed encoder and for an encoder
    // whose type does not need one.
    EXPECT_EQ(typed, holders);
    // Coordinates keep -0.0, so point buffers are libprotobuf's; an upload
    // item can still carry a colour (in an attribute of its header).
    EXPECT_FALSE(holders.contains("PointBuffer"));
    EXPECT_TRUE(holders.contains("CreateFeature2Request"));
}

TEST(CodecEncoding, UnknownFieldsAnywhereAreWrittenAsTheyCame) {
    // Unknown fields in a nested message, where the typed encoder of the
    // enclosing one has to size and write them.
    Scalars s;
    ASSERT_TRUE(s.ParseFromString(length_delimited(14, hex("4d 00 00 00 80") + varint((60 << 3) | 1) +
                                                           hex("00 00 00 00 00 00 00 80")) +
                                  hex("4d 00 00 00 80")));
    // plain_float is -0.0 in both messages and disappears from both. Field 60 has the same sign
    // bit but is unknown, so its key e1 03 and eight bytes remain, and the nested length has to be
    // ten.
    EXPECT_EQ(encode(s), length_delimited(14, varint((60 << 3) | 1) + hex("00 00 00 00 00 00 00 80")));
    EXPECT_EQ(tev_network::encoded_size(s), encode(s).size());
}

// A dynamic message of a generated type is not the generated class the
// typed encoder reads; it takes the generic path and still follows the rule.
TEST(CodecEncoding, DynamicMessagesOfGeneratedTypesFollowTheRule) {
    // Must outlive the messages made from it; declared first, it is destroyed last.
    google::protobuf::DynamicMessageFactory factory;
    for (const auto* type : {Point::descriptor(), BoundingBox::descriptor(), Color::descriptor()}) {
        std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(type)->New());
        RandomFill random(7);
        random.fill(*m, 0);
        const std::string expected = expected_encoding(*m);
        EXPECT_EQ(encode(*m), expected) << type->full_name();
        EXPECT_EQ(tev_network::encoded_size(*m), expected.size());
    }
    std::unique_ptr<google::protobuf::Message> point(factory.GetPrototype(Point::descriptor())->New());
    // A dynamic message has no generated setters, so the fields are found by name and set through
    // reflection.
    point->GetReflection()->SetDouble(point.get(), Point::descriptor()->FindFieldByName("x"), -0.0);
    point->GetReflection()->SetDouble(point.get(), Point::descriptor()->FindFieldByName("z"), 2.0);
    // x keeps its sign as 09 with the final byte 80, y is unset and absent, and z is 2.0 under the
    // key 19.
    EXPECT_EQ(encode(*point), hex("09 00 00 00 00 00 00 00 80 19 00 00 00 00 00 00 00 40"));
    std::unique_ptr<google::protobuf::Message> color(factory.GetPrototype(Color::descriptor())->New());
    color->GetReflection()->SetFloat(color.get(), Color::descriptor()->FindFieldByName("a"), -0.0F);
    color->GetReflection()->SetFloat(color.get(), Color::descriptor()->FindFieldByName("r"), 2.0F);
    // Here a is -0.0 and left out, so only r = 2.0 remains. Together with the point above this
    // shows that the exception goes by the message type and holds without the generated class.
    EXPECT_EQ(encode(*color), hex("15 00 00 00 40"));
}

} // namespace
