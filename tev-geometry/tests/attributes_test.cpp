/*
 * Checks how object attributes are named, parsed, printed, looked up and completed. Stored names
 * become keys and go back to text; JSON text becomes attribute values or a refusal; image metadata
 * is read from a string attribute holding JSON. The list tests then use those keys to read, merge
 * and write entries, where an absent key reads as NotSet. Most checks run over tables of cases,
 * and the failure text names the row.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/attribute_slot.hpp"

using namespace tev_geometry;
using Kind = ObjectAttributeKey::Kind;

// Names that fail to parse as a known form are kept whole as custom keys instead of being refused.
// The header number has to fit 16 bits: 65535 is still a header, 70000 makes the entire name
// custom. Matching is case-sensitive, so "color" is custom while "Color" is the built-in key.
TEST(AttributeKeys, StoredNamesTable) {
    struct Case {
        const char* name;
        ObjectAttributeKey key;
        // This can differ from name: "m_extended_header_+7" is read as header 7 and written back
        // without the plus sign.
        const char* back;  // stored name of the key
    };
    const std::vector<Case> cases{
        {"m_extended_header_7", ObjectAttributeKey::segy({SegyAttributeKind::ExtraTextHeader, 7}),
         "m_extended_header_7"},
        {"m_extended_header_+7", ObjectAttributeKey::segy({SegyAttributeKind::ExtraTextHeader, 7}),
         "m_extended_header_7"},
        {"m_extended_header_65535", ObjectAttributeKey::segy({SegyAttributeKind::ExtraTextHeader, 65535}),
         "m_extended_header_65535"},
        {"m_extended_header_70000", ObjectAttributeKey::custom("m_extended_header_70000"), "m_extended_header_70000"},
        {"m_extended_header_x", ObjectAttributeKey::custom("m_extended_header_x"), "m_extended_header_x"},
        {"m_extended_header_", ObjectAttributeKey::custom("m_extended_header_"), "m_extended_header_"},
        {"color", ObjectAttributeKey::custom("color"), "color"},
        {"Color", Kind::Color, "Color"},
        {"m_gid", Kind::Id, "m_gid"},
        {"oname", Kind::Oname, "oname"},
        {"m_sample_interval", ObjectAttributeKey::segy({SegyAttributeKind::SampleInterval, 0}), "m_sample_interval"},
        {"m_segy_settings", ObjectAttributeKey::segy({SegyAttributeKind::SegySettings, 0}), "m_segy_settings"},
        {"m_replace_download", ObjectAttributeKey::additional_download(true, std::nullopt), "m_replace_download"},
        {"m_additional_download_", ObjectAttributeKey::additional_download(false, std::string()),
         "m_additional_download_"},
        {"m_additional_download_obj", ObjectAttributeKey::additional_download(false, std::string("obj")),
         "m_additional_download_obj"},
        {"m_additional_downloads", ObjectAttributeKey::custom("m_additional_downloads"), "m_additional_downloads"},
        {"m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use", Kind::WebPopTilingLimit,
         "m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use"},
    };
    for (const auto& c : cases) {
        const auto k = ObjectAttributeKey::from_stored_name(c.name);
        EXPECT_EQ(k, c.key) << c.name;
        EXPECT_EQ(k.to_string(), c.back) << c.name;
        // Keys that compare equal must hash equal, or a hashed container would miss entries that
        // are there.
        EXPECT_EQ(ObjectAttributeKeyHash{}(k), ObjectAttributeKeyHash{}(c.key)) << c.name;
    }
    // A download key without a suffix and one with an empty suffix stay distinct, so code that
    // handles the suffix must not fold nullopt into an empty string.
    EXPECT_NE(ObjectAttributeKey::additional_download(false, std::nullopt),
              ObjectAttributeKey::additional_download(false, std::string()));
    EXPECT_NE(ObjectAttributeKey::segy({SegyAttributeKind::ExtraTextHeader, 1}),
              ObjectAttributeKey::segy({SegyAttributeKind::ExtraTextHeader, 2}));
}

// The spelling of a number decides its type: "-5" gives an integer, "2.0" and "1e3" give doubles.
// An integer one above the signed 64-bit maximum is refused, not rounded to a double. Arrays and
// objects have no attribute value to map to and are refused as well.
TEST(AttributeValues, JsonConversionAndTextForms) {
    struct Case {
        const char* json;
        std::optional<ObjectAttributeValue> want;  // none: refused
    };
    const std::vector<Case> cases{
        {"null", ObjectAttributeValue{}},
        {"true", ObjectAttributeValue{true}},
        {"9223372036854775807", ObjectAttributeValue{std::int64_t{9223372036854775807}}},
        {"9223372036854775808", std::nullopt},
        {"-5", ObjectAttributeValue{std::int64_t{-5}}},
        {"2.0", ObjectAttributeValue{2.0}},
        {"1e3", ObjectAttributeValue{1000.0}},
        {"\"x\"", ObjectAttributeValue{std::string("x")}},
        {"[1, 2]", std::nullopt},
        {"{\"a\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = attribute_value_from_json(c.json);
        if (c.want) {
            // ASSERT leaves the test on failure, so the dereference below never touches an empty
            // result.
            ASSERT_TRUE(r.has_value()) << c.json;
            EXPECT_EQ(*r, *c.want) << c.json;
        } else {
            ASSERT_FALSE(r.has_value()) << c.json;
            EXPECT_TRUE(r.error().message().starts_with("Unsupported JSON -> ObjectAttributeValue conversion: "));
        }
    }
    // The message carries the parsed value printed again, not the input text, which is why the
    // space after the comma is gone.
    EXPECT_EQ(attribute_value_from_json("[1, 2]").error().message(),
              "Unsupported JSON -> ObjectAttributeValue conversion: [1,2]");
    EXPECT_EQ(attribute_value_text(ObjectAttributeValue{}), "");
    EXPECT_EQ(attribute_value_text(ObjectAttributeValue{2.5}), "2.5");
    // The text begins with the second initializer value, 0.5, not with the first, and whole
    // numbers print without a decimal point.
    EXPECT_EQ(attribute_value_text(ObjectAttributeValue{Color{1.0F, 0.5F, 0.0F, 1.0F}}), "0.5/0/1/1");
    // Second 3723 of the day is 1 h (3600) + 2 min (120) + 3 s, and 500'000'000 ns print as .5
    // with the trailing zeros dropped.
    EXPECT_EQ(attribute_value_text(ObjectAttributeValue{tev_helper::UtcDateTime{2024, 1, 2, 3723, 500'000'000}}),
              "timestamp: 2024-01-02 01:02:03.5 UTCs");
}

// Attribute texts come from the storage: nesting beyond the limit is
// refused while parsing, before printing or walking the value could run out
// of stack (a text of a million levels did before).
TEST(AttributeJson, NestingBeyondTheLimitIsRefusedByEveryReader) {
    // Builds n opening brackets followed by n closing ones, so nested(3) is [[[]]] and the depth
    // equals n.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::string too_deep = "JSON nested deeper than 256 levels";
    // Exactly 256 levels still parse; the refusal here comes from the later conversion, which does
    // not take arrays. One more level changes the error to the parser's own.
    EXPECT_TRUE(attribute_value_from_json(nested(256)).error().message().starts_with(
        "Unsupported JSON -> ObjectAttributeValue conversion: [[["));
    EXPECT_EQ(attribute_value_from_json(nested(257)).error().message(), too_deep);
    EXPECT_EQ(attribute_value_from_json(nested(1'000'000)).error().message(), too_deep);
    // The limit also holds for arrays that sit inside an object, not just for a top-level array.
    EXPECT_EQ(attribute_value_from_json(R"({"a":)" + nested(1'000'000) + "}").error().message(), too_deep);
    // Image metadata has its own reader, yet it has to report the same depth error before it
    // judges the field's shape.
    auto image = ImageMetadata::from_attribute(
        std::string(R"({"depth_extension": 1, "begin_image_coordinates": [)") + nested(1'000'000) + ", 1]}");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), too_deep);
    // Within the limit the readers' own refusals stand.
    image = ImageMetadata::from_attribute(
        std::string(R"({"depth_extension": 1, "begin_image_coordinates": [)") + nested(200) + ", 1]}");
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().message().starts_with("invalid value for `begin_image_coordinates`: [[[")) << image.error().message();
}

// Completion fills from the collection what the part leaves open. The NotSet Id takes 5 in its own
// position, Oname stays as it is, and Color, which the part lacks, is appended at the end. The
// comparison covers the order of entries too.
TEST(AttributeLists, LookupAndCompletion) {
    const Color red{1, 1, 0, 0};
    const AttributeList collection{{Kind::Color, red}, {Kind::Id, std::int64_t{5}}};
    const AttributeList part{{Kind::Id, std::monostate{}}, {Kind::Oname, std::string("t")}};
    const AttributeList got = complete_attributes(part, collection);
    const AttributeList want{{Kind::Id, std::int64_t{5}}, {Kind::Oname, std::string("t")}, {Kind::Color, red}};
    EXPECT_EQ(got, want);
    // A value that is set wins over the collection's: Id stays 7 and does not become 5.
    const AttributeList own{{Kind::Id, std::int64_t{7}}};
    EXPECT_EQ(attribute_lookup(complete_attributes(own, collection), Kind::Id), ObjectAttributeValue{std::int64_t{7}});
    // A key stored as NotSet and a key that is absent give the same lookup result, so a caller
    // cannot tell them apart from the value alone.
    EXPECT_EQ(attribute_lookup(part, Kind::Id), ObjectAttributeValue{});
    EXPECT_EQ(attribute_lookup(part, Kind::ShapeType), ObjectAttributeValue{});
}

TEST(ImageMetadataAttribute, AcceptedAndRefusedForms) {
    struct Case {
        ObjectAttributeValue v;
        std::optional<ImageMetadata> want;
        const char* error;  // exact message when known
    };
    using S = std::string;
    // Metadata may be an object, with fields in any order and unknown ones such as "x" ignored, or
    // an array in the order begin, end, depth. Coordinates may be null or left out, but
    // depth_extension is required. A coordinate pair needs exactly two unsigned 32-bit numbers:
    // 4294967295 passes, while 4294967296, -1 and a third element are refused. A repeated field
    // and text after the closing brace are refused too.
    const std::vector<Case> cases{
        {S(R"({"depth_extension": 3})"), ImageMetadata{std::nullopt, std::nullopt, 3.0}, nullptr},
        {S(R"({"x": 1, "end_image_coordinates": [1, 2], "depth_extension": 0.5, "begin_image_coordinates": null})"),
         ImageMetadata{std::nullopt, std::pair<std::uint32_t, std::uint32_t>{1, 2}, 0.5}, nullptr},
        {S(R"([[0, 4294967295], null, 2])"),
         ImageMetadata{std::pair<std::uint32_t, std::uint32_t>{0, 4294967295U}, std::nullopt, 2.0}, nullptr},
        {S(R"({"begin_image_coordinates": [1, 2, 3], "depth_extension": 1})"), std::nullopt, nullptr},
        {S(R"({"begin_image_coordinates": [-1, 2], "depth_extension": 1})"), std::nullopt, nullptr},
        {S(R"({"begin_image_coordinates": [1, 4294967296], "depth_extension": 1})"), std::nullopt, nullptr},
        {S(R"({"depth_extension": 1, "depth_extension": 2})"), std::nullopt, nullptr},
        {S(R"({"begin_image_coordinates": null})"), std::nullopt, nullptr},
        {S(R"([null, null])"), std::nullopt, nullptr},
        {S(R"({"depth_extension": 1} x)"), std::nullopt, nullptr},
        {ObjectAttributeValue{}, std::nullopt, "No image metadata attribute found"},
        {ObjectAttributeValue{1.5}, std::nullopt, "Expected a string attribute"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto r = ImageMetadata::from_attribute(c.v);
        if (c.want) {
            // The streamed error is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(r.has_value()) << "case " << i << ": " << r.error().message();
            EXPECT_EQ(*r, *c.want) << "case " << i;
        } else {
            EXPECT_FALSE(r.has_value()) << "case " << i;
            // A null error means that only the refusal itself is checked; the wording of that
            // message is left open.
            if (c.error != nullptr && !r.has_value()) {
                EXPECT_EQ(r.error().message(), c.error);
            }
        }
    }
}

TEST(AttributeLists, LookupTakesTheFirstEqualKey) {
    const auto segy = [](SegyAttributeKind kind, std::uint16_t header = 0) {
        return ObjectAttributeKey::segy(SegyAttributeKey{kind, header});
    };
    // Id appears twice on purpose, to show that lookup stops at the first match. The other entries
    // differ from some case below in just one part of the key, such as header number, replace flag
    // or letter case.
    const AttributeList list{
        {Kind::Id, std::int64_t{5}},
        {Kind::Id, std::int64_t{7}},
        {ObjectAttributeKey::custom("Colour"), std::string("custom")},
        {segy(SegyAttributeKind::ExtraTextHeader, 3), std::string("third")},
        {segy(SegyAttributeKind::SampleInterval), std::int64_t{4}},
        {ObjectAttributeKey::additional_download(true, std::string("_a")), std::string("replaced")},
        {ObjectAttributeKey::additional_download(false, std::nullopt), std::string("plain")},
    };
    const struct {
        const char* name;
        ObjectAttributeKey key;
        // std::monostate marks a key that must not be found. The write loop derives found from it,
        // so no entry of list may itself hold NotSet, or that case would expect an append where a
        // match exists.
        ObjectAttributeValue want;
    } cases[] = {
        {"first of two", Kind::Id, std::int64_t{5}},
        {"custom names are case-sensitive", ObjectAttributeKey::custom("colour"), std::monostate{}},
        {"custom name found", ObjectAttributeKey::custom("Colour"), std::string("custom")},
        {"other extra text header", segy(SegyAttributeKind::ExtraTextHeader, 2), std::monostate{}},
        {"same extra text header", segy(SegyAttributeKind::ExtraTextHeader, 3), std::string("third")},
        {"other SEG-Y kind", segy(SegyAttributeKind::MaxTraceLength), std::monostate{}},
        {"sample interval", segy(SegyAttributeKind::SampleInterval), std::int64_t{4}},
        {"other replace flag", ObjectAttributeKey::additional_download(false, std::string("_a")), std::monostate{}},
        {"same flag and suffix", ObjectAttributeKey::additional_download(true, std::string("_a")), std::string("replaced")},
        {"without suffix, same flag", ObjectAttributeKey::additional_download(false, std::nullopt), std::string("plain")},
        {"without suffix, other flag", ObjectAttributeKey::additional_download(true, std::nullopt), std::monostate{}},
        {"no such key", Kind::ShapeType, std::monostate{}},
    };
    for (const auto& c : cases) EXPECT_EQ(attribute_lookup(list, c.key), c.want) << c.name;
    EXPECT_EQ(attribute_lookup(AttributeList{}, Kind::Id), ObjectAttributeValue{});

    // Writing through the same keys: a match is written in place, anything
    // else appends exactly one NotSet slot at the end.
    for (const auto& c : cases) {
        // Each case writes to a fresh copy, so an entry appended by one case cannot satisfy the
        // next.
        AttributeList copy = list;
        // slot refers into copy, so the write below changes the list itself; nothing is inserted
        // between taking the reference and using it.
        ObjectAttributeValue& slot = get_or_insert(copy, c.key);
        EXPECT_EQ(slot, c.want) << c.name;
        const bool found = !std::holds_alternative<std::monostate>(c.want);
        // The list has 7 entries: a match leaves 7, a miss gives 8.
        EXPECT_EQ(copy.size(), list.size() + (found ? 0 : 1)) << c.name;
        slot = std::string("written");
        // With the duplicated Id this also shows that the write went to the first entry, since
        // lookup would otherwise still return 5.
        EXPECT_EQ(attribute_lookup(copy, c.key), ObjectAttributeValue{std::string("written")}) << c.name;
        if (!found) {
            EXPECT_EQ(copy.back().first, c.key) << c.name;
        }
    }
}

// The second call has to find the entry that the first one appended; if it appended again, the
// size would be 2 and lookup would keep returning "first".
TEST(AttributeLists, SettingTheObjectNameTwiceKeepsOneEntry) {
    AttributeList list;
    get_or_insert(list, Kind::Oname) = std::string("first");
    get_or_insert(list, Kind::Oname) = std::string("second");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second, ObjectAttributeValue{std::string("second")});
}
