/*
 * Checks the conversions between the protocol's messages and the client's feature class types, in
 * both directions. On the way in, full_class() supplies a filled message that is converted as a
 * whole and then edited spot by spot to reach a missing field or an unfamiliar number. A missing
 * required part fails with a text naming it, while an unfamiliar number mostly becomes Unknown and
 * leaves a warning, which Capture collects; web access levels fail instead. On the way out,
 * Unknown values and negative image coordinates are refused before a message is returned.
 */
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tev_network/codec.hpp"

// The protocol's enumerations of the same names live in the global
// namespace; the tests speak of the client's.
namespace feature_class_api_test {

using namespace tev3_api::feature_class_api::types;
using tev3_api::feature_class_api::types::FeatureClassTag;
using tev3_api::feature_class_api::types::FeatureLockState;
using tev3_api::feature_class_api::types::FeatureType;
using tev3_api::user_api::AccessLevel;
using tev3_api::web_api::web_user::WebAccessLevel;
namespace tlog = tev_helper::log;
namespace parser = tev3_api::parser_api::types;

namespace {

// Keeps the warnings of one test.
struct Capture {
    std::shared_ptr<tlog::CaptureSink> sink = std::make_shared<tlog::CaptureSink>();
    // From here on log events go to this sink, so a test must create its Capture before the
    // conversion whose warnings it wants to see.
    Capture() { tlog::set_sink(sink); }
    // Sets the sink to null and does not bring back an earlier one. Two captures must therefore
    // not overlap: the first to end would cut off the other.
    ~Capture() { tlog::set_sink(nullptr); }
    // Pairs of message and "value" field in the order they were logged. An event without that
    // field gives an empty string, and other levels are skipped.
    std::vector<std::pair<std::string, std::string>> warnings() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : sink->events()) {
            if (e.level == tlog::Level::Warn) out.emplace_back(e.message, e.field("value") ? *e.field("value") : "");
        }
        return out;
    }
};

::FeatureAttributeDescription attribute_message(std::int64_t id, const char* name, int type) {
    ::FeatureAttributeDescription a;
    a.set_id(id);
    a.set_name(name);
    // The type arrives as a plain number, and protobuf's setter wants the enumeration, hence the
    // cast.
    a.set_type(static_cast<::AttributeDataTypeProto>(type));
    return a;
}

::FeatureClassDescription full_class() {
    ::FeatureClassDescription m;
    // Other tests edit this message by position: attribute 1 carries the constraint, sub-feature
    // attribute 0 has none, and property 0 and sub-feature 0 exist. Append new entries behind
    // these, or those edits hit the wrong element.
    m.set_id(41);
    m.set_name("Horizons");
    m.set_type(FeatureType_Tin);
    m.mutable_owner()->set_id(7);
    m.mutable_owner()->set_name("alice");
    // Admin is 4 on the wire but 8 in the client, so this value shows that the right is translated
    // and not cast.
    m.mutable_owner()->set_right(AccessLevelProto_Admin);
    m.mutable_srs()->set_id(25832);
    m.mutable_srs()->set_name("ETRS89 / UTM 32N");
    m.set_coordinatesystem(2);
    *m.add_feature_attribute_descriptions() = attribute_message(1, "depth", AttributeDataTypeProto_Double);
    auto constrained = attribute_message(2, "unit", AttributeDataTypeProto_Constrained);
    // An explicit 0 is not the same as an ordering left out: it must arrive as an optional holding
    // 0, whereas "depth" above never sets it and must arrive empty.
    constrained.set_ordering(0);
    // Asking for the mutable sub-message creates it and marks it as present; several edits below
    // depend on this.
    auto* c = constrained.mutable_constrained_data();
    c->mutable_table()->set_table_name("units");
    c->mutable_table()->set_schema_name("geo");
    c->mutable_table()->set_database_id(3);
    c->mutable_table()->set_key_column_name("code");
    c->mutable_table()->set_key_datatype(AttributeDataTypeProto_Text);
    auto* col = c->add_fields();
    col->set_column_name("hex");
    col->set_id(99);
    col->set_is_nullable(true);
    col->set_datatype(AttributeDataTypeProto_ColorAttribute);
    col->set_info(AdditionalConstrainedInfoProto_ColorHex);
    *m.add_feature_attribute_descriptions() = constrained;
    auto* p = m.add_feature_property_descriptions();
    p->set_id(5);
    p->set_name("porosity");
    p->set_type(PropertyDataTypeProto_VecFloat64);
    p->set_dimension(3);
    p->set_kind(FeaturePropertyKindProto_Primitive);
    // Deliberately not in numeric order (5, then 3), as the converted tags have to keep the order
    // of the message.
    m.add_tags(FeatureClassTag_ShpCollection);
    m.add_tags(FeatureClassTag_TexturedGeometry);
    m.set_is_protected(true);
    auto* sa = m.add_sub_feature_attribute_descriptions();
    sa->set_sub_feature_kind("image");
    *sa->add_feature_attribute_descriptions() = attribute_message(8, "date", AttributeDataTypeProto_TimeStamp);
    auto* sf = m.add_subfeatures();
    sf->set_name("position");
    sf->set_feature_type(FeatureType_MultiLine);
    sf->set_is_position_line(true);
    auto* sp = m.add_sub_feature_property_descriptions();
    sp->set_sub_feature_kind("image");
    auto* spp = sp->add_feature_property_descriptions();
    spp->set_id(6);
    spp->set_name("flag");
    // Kind and dimension stay unset here. The kind then reads as 0, which counts as a known
    // number, since converting this message must leave no warning.
    spp->set_type(PropertyDataTypeProto_VecBool);
    return m;
}

} // namespace

TEST(FeatureClassTypes, FullClassDescription) {
    // In place before the conversion so that the last check, that a fully known message warns
    // about nothing, means something.
    Capture capture;
    auto got = feature_class_from_proto(full_class());
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const FeatureClass& fc = *got;
    EXPECT_EQ(fc.id, 41);
    EXPECT_EQ(fc.name, "Horizons");
    EXPECT_EQ(fc.feature_type, FeatureType::Tin);
    EXPECT_EQ(fc.owner, (FeatureClassOwner{"alice", 7, AccessLevel::Admin}));
    EXPECT_EQ(fc.srs.id(), 25832);
    EXPECT_EQ(fc.srs.name(), "ETRS89 / UTM 32N");
    EXPECT_EQ(fc.coordinate_system, 2);
    ASSERT_EQ(fc.attributes.size(), 2u);
    // The braces run name, id, ordering, constraint, data type. The protocol's Double is called
    // Float on the client's side.
    EXPECT_EQ(fc.attributes[0], (AttributeDescription{"depth", 1, std::nullopt, std::nullopt, AttributeDataType::Float}));
    // Columns come first, then the table. In the table the schema precedes the table name, the
    // reverse of the order in which the message was filled; both are strings, so a mix-up would
    // compile and show only in this comparison.
    const AttributeConstraint want_constraint{
        {ConstraintColumn{"hex", 99, true, AdditionalConstrainedInfo::ColorHex, AttributeDataType::Color}},
        ConstraintTable{"geo", "units", "code", 3, AttributeDataType::String}};
    EXPECT_EQ(fc.attributes[1], (AttributeDescription{"unit", 2, 0, want_constraint, AttributeDataType::Constrained}));
    ASSERT_EQ(fc.properties.size(), 1u);
    EXPECT_EQ(fc.properties[0],
              (PropertyDescription{"porosity", 5, 3, FeaturePropertyKind::Primitive, PropertyDataType::VecFloat64}));
    EXPECT_EQ(fc.tags, (std::vector{FeatureClassTag::SHPCollection, FeatureClassTag::TexturedGeometry}));
    EXPECT_TRUE(fc.is_protected);
    ASSERT_EQ(fc.sub_feature_attributes.size(), 1u);
    EXPECT_EQ(fc.sub_feature_attributes[0].sub_feature_kind, "image");
    // at() throws if the inner list is empty; its size is not asserted beforehand, unlike that of
    // the outer list.
    EXPECT_EQ(fc.sub_feature_attributes[0].attributes.at(0).data_type, AttributeDataType::TimeStamp);
    EXPECT_EQ(fc.sub_features, (std::vector{SubFeature{"position", false, true, false, FeatureType::MultiLine}}));
    ASSERT_EQ(fc.sub_feature_properties.size(), 1u);
    EXPECT_EQ(fc.sub_feature_properties[0].properties.at(0).data_type, PropertyDataType::VecBool);
    EXPECT_TRUE(capture.warnings().empty());
}

TEST(FeatureClassTypes, ClassDescriptionChecks) {
    using Edit = std::function<void(::FeatureClassDescription&)>;
    struct Case {
        const char* name;
        Edit edit;
        // Compared with the full error text, so a missing part deep inside a constraint must be
        // reported without any context added around it.
        const char* error;
    };
    // With owner and srs both missing, the owner is the one reported, which fixes the order of the
    // checks. The last case creates an empty constraint on an attribute that had none: present but
    // without a table, it must fail as well.
    const Case cases[] = {
        {"no owner", [](auto& m) { m.clear_owner(); }, "owner field is set"},
        {"owner checked before srs", [](auto& m) { m.clear_owner(); m.clear_srs(); }, "owner field is set"},
        {"no srs", [](auto& m) { m.clear_srs(); }, "srs field is set"},
        {"constraint without table", [](auto& m) { m.mutable_feature_attribute_descriptions(1)->mutable_constrained_data()->clear_table(); },
         "table field is set"},
        {"sub-feature constraint without table",
         [](auto& m) { m.mutable_sub_feature_attribute_descriptions(0)->mutable_feature_attribute_descriptions(0)->mutable_constrained_data(); },
         "table field is set"},
    };
    for (const auto& c : cases) {
        // A fresh message for each case, so that one edit does not carry over into the next.
        auto m = full_class();
        c.edit(m);
        auto got = feature_class_from_proto(m);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().full(), c.error) << c.name;
    }
}

TEST(FeatureClassTypes, UnknownNumbersBecomeUnknownWithOneWarningEach) {
    Capture capture;
    auto m = full_class();
    // One past the last known feature type, which is 10.
    m.set_type(static_cast<::FeatureType>(11));
    m.clear_tags();
    m.add_tags(FeatureClassTag_TexturedGeometry);
    m.add_tags(FeatureClassTag_ShpCollection);
    // 4 lies between the known tags 3 and 5, so testing for a range instead of for the single
    // numbers would let it through.
    m.add_tags(static_cast<::FeatureClassTag>(4));
    // The rights on the wire are 0, 1, 2 and 4; 3 falls into the gap.
    m.mutable_owner()->set_right(static_cast<::AccessLevelProto>(3));
    m.mutable_feature_property_descriptions(0)->set_kind(static_cast<::FeaturePropertyKindProto>(-2));
    m.mutable_feature_attribute_descriptions(1)->mutable_constrained_data()->mutable_fields(0)->set_info(
        static_cast<::AdditionalConstrainedInfoProto>(6));
    m.mutable_subfeatures(0)->set_feature_type(static_cast<::FeatureType>(-1));
    auto got = feature_class_from_proto(m);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(got->feature_type, FeatureType::Unknown);
    // An unknown tag keeps its place in the list and is not dropped, so positions still match
    // those of the message.
    EXPECT_EQ(got->tags, (std::vector{FeatureClassTag::TexturedGeometry, FeatureClassTag::SHPCollection, FeatureClassTag::Unknown}));
    EXPECT_EQ(got->owner.access_level, AccessLevel::Unknown);
    EXPECT_EQ(got->properties[0].kind, FeaturePropertyKind::Unknown);
    // The constraint is read without a check because attribute 1 of full_class() has one.
    EXPECT_EQ(got->attributes[1].constraint->columns[0].info, AdditionalConstrainedInfo::Unknown);
    EXPECT_EQ(got->sub_features[0].feature_type, FeatureType::Unknown);
    // The order is that in which the conversion reads the message, not that of the edits above:
    // type, owner, attributes, properties, tags, sub-features. The kind is edited before the
    // column info, yet its warning comes later. Changing the reading order in the conversion means
    // changing this list.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Unknown enum variant for FeatureType", "11"},
        {"Unknown enum variant for AccessLevel", "3"},
        {"Unknown enum variant for AdditionalConstrainedInfo", "6"},
        {"Unknown enum variant for FeaturePropertyKind", "-2"},
        {"Received unknown feature class tag", "4"},
        {"Unknown enum variant for FeatureType", "-1"},
    };
    EXPECT_EQ(capture.warnings(), want);
    for (const auto& e : capture.sink->events()) {
        // The right is converted by user_api's own function, so its warning carries that target,
        // while the others carry the target of the feature class types.
        if (e.message == "Unknown enum variant for AccessLevel") {
            EXPECT_EQ(e.target, "tev3_api::user_api");
        } else {
            EXPECT_EQ(e.target, "tev3_api::feature_class_api::types");
        }
    }
}

TEST(FeatureClassTypes, EnumerationNumbers) {
    Capture capture;
    // For 0 to 10 the client's values equal the protocol's numbers.
    for (int n = 0; n <= 10; ++n) EXPECT_EQ(static_cast<int>(from_i32<FeatureType>(n)), n);
    EXPECT_EQ(from_i32<FeatureType>(11), FeatureType::Unknown);
    // 5 is known and adds no warning to the count at the end; the test above uses 6 as the first
    // number beyond it.
    EXPECT_EQ(from_i32<AdditionalConstrainedInfo>(5), AdditionalConstrainedInfo::ColorHex);
    // Just 3 and 5 name a tag the client knows. The neighbours 1, 2 and 4, a negative number and
    // the 0 must give Unknown inside a successful result, not an error.
    const std::pair<int, FeatureClassTag> tags[] = {
        {3, FeatureClassTag::TexturedGeometry}, {5, FeatureClassTag::SHPCollection}, {1, FeatureClassTag::Unknown},
        {2, FeatureClassTag::Unknown},          {4, FeatureClassTag::Unknown},       {-3, FeatureClassTag::Unknown},
        {0, FeatureClassTag::Unknown}};
    for (auto [n, want] : tags) {
        auto got = feature_class_tag_from_i32(n);
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(*got, want) << n;
    }
    const std::pair<int, AccessLevel> rights[] = {{0, AccessLevel::Blacklist}, {1, AccessLevel::Read},
                                                  {2, AccessLevel::Write},     {4, AccessLevel::Admin},
                                                  {3, AccessLevel::Unknown},   {5, AccessLevel::Unknown}};
    for (auto [n, want] : rights) EXPECT_EQ(tev3_api::user_api::access_level_from_i32(n), want) << n;
    // The client's Admin differs from its wire number 4, so a right read from a message must go
    // through access_level_from_i32 and not through a cast.
    EXPECT_EQ(static_cast<int>(AccessLevel::Admin), 8);
    EXPECT_EQ(capture.warnings().size(), 8u);  // FeatureType 11, five tags, two rights
}

TEST(FeatureClassTypes, UnknownNumbersSurviveTheWire) {
    // A newer server's numbers reach the conversion through the decoder
    // instead of vanishing as unknown fields.
    auto m = full_class();
    m.set_type(static_cast<::FeatureType>(42));
    m.clear_tags();
    m.add_tags(static_cast<::FeatureClassTag>(4));
    m.add_tags(FeatureClassTag_ShpCollection);
    auto decoded = tev_network::decode<::FeatureClassDescription>(tev_network::encode(m));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    // Created after the decoding, so the exact comparison below covers what the conversion itself
    // reports.
    Capture capture;
    auto got = feature_class_from_proto(*decoded);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->feature_type, FeatureType::Unknown);
    EXPECT_EQ(got->tags, (std::vector{FeatureClassTag::Unknown, FeatureClassTag::SHPCollection}));
    EXPECT_EQ(capture.warnings(), (std::vector<std::pair<std::string, std::string>>{
                                      {"Unknown enum variant for FeatureType", "42"}, {"Received unknown feature class tag", "4"}}));

    // The deprecated default tag on the wire is one more unknown tag: the
    // class converts, and the listings leave it out by its tag.
    m.add_tags(FeatureClassTag_Default);
    decoded = tev_network::decode<::FeatureClassDescription>(tev_network::encode(m));
    ASSERT_TRUE(decoded.has_value());
    auto with_default = feature_class_from_proto(*decoded);
    ASSERT_TRUE(with_default.has_value()) << with_default.error().full();
    // Two unknown tags stay two entries; they are not merged into one.
    EXPECT_EQ(with_default->tags,
              (std::vector{FeatureClassTag::Unknown, FeatureClassTag::SHPCollection, FeatureClassTag::Unknown}));
    // The same Capture has now seen two conversions: 42 and 4 from the first, then 42, 4 and 0
    // from the second. The tags are read in order, so the 0, added last, is the last of the five
    // warnings.
    EXPECT_EQ(capture.warnings().back(), (std::pair<std::string, std::string>{"Received unknown feature class tag", "0"}));
}

TEST(FeatureClassTypes, SimpleClassAndEmptyLists) {
    ::SimpleFeatureClassDescription m;
    m.set_id(3);
    m.set_name("Wells");
    m.set_type(FeatureType_Segy3d);
    m.mutable_owner()->set_name("bob");
    // Creates an empty srs. Being present is enough for the conversion; its fields may all be at
    // their defaults.
    m.mutable_srs();
    m.add_tags(FeatureClassTag_TexturedGeometry);
    auto got = simple_feature_class_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->feature_type, FeatureType::Segy3D);
    // The message never sets the owner's right. It reads as 0, which is Blacklist, so a right left
    // out gives the lowest value and not Unknown.
    EXPECT_EQ(got->owner.access_level, AccessLevel::Blacklist);
    EXPECT_EQ(got->tags, std::vector{FeatureClassTag::TexturedGeometry});
    EXPECT_TRUE(got->sub_features.empty());

    // The short description asks for the same two parts as the full one, with the same texts.
    const std::pair<std::function<void(::SimpleFeatureClassDescription&)>, const char*> bad[] = {
        {[](auto& x) { x.clear_owner(); }, "owner field is set"},
        {[](auto& x) { x.clear_srs(); }, "srs field is set"},
    };
    for (const auto& [edit, text] : bad) {
        auto copy = m;
        edit(copy);
        auto r = simple_feature_class_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), text);
    }

    ::FeatureClassDescription bare;
    // Owner and srs, both empty, are the least a class description needs; everything else may be
    // missing and gives empty lists or the value behind 0.
    bare.mutable_owner();
    bare.mutable_srs();
    auto empty = feature_class_from_proto(bare);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->attributes.empty());
    EXPECT_TRUE(empty->tags.empty());
    EXPECT_EQ(empty->feature_type, FeatureType::PointSet);  // 0 is a point set, not "undefined"
}

TEST(FeatureClassTypes, FeatureClassDataWithAliases) {
    ::FeatureClassData m;
    *m.mutable_feature_class_description() = full_class();
    auto* a = m.add_attribute_aliases();
    // Refers to "unit" in full_class() by its id, as 5 below refers to "porosity". The aliases
    // stand beside the class and are not merged into its attributes.
    a->set_feature_attribute_id(2);
    a->set_alias("Einheit");
    a->set_web_access_level(WebAccessLevelProto_Partner);
    a->set_is_constraint(true);
    auto* p = m.add_property_aliases();
    p->set_feature_property_id(5);
    p->set_alias("Porosität");
    p->set_web_access_level(WebAccessLevelProto_Private);
    auto* l = m.add_subfeature_attribute_aliases();
    l->set_subfeature_kind("image");
    // This alias gets no access level on purpose; the check below shows what a missing one turns
    // into.
    l->add_aliases()->set_alias("Datum");
    // Larger than 32 bits can hold (4294967295 at most), so a narrowing on the way would change
    // the number.
    m.set_feature_count(12345678901);

    auto got = feature_class_data_from_proto(m);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(got->feature_class.name, "Horizons");
    EXPECT_EQ(got->attribute_aliases, (std::vector{AttributeAlias{"Einheit", 2, true, WebAccessLevel::Partner}}));
    EXPECT_EQ(got->property_aliases, (std::vector{PropertyAlias{"Porosität", 5, WebAccessLevel::Private}}));
    ASSERT_EQ(got->sub_feature_attribute_aliases.size(), 1u);
    // An unset level reads as 0, and 0 is Public. A sender that leaves the level out therefore
    // makes the alias public.
    EXPECT_EQ(got->sub_feature_attribute_aliases[0].aliases.at(0).access_level, WebAccessLevel::Public);
    EXPECT_EQ(got->feature_count, 12345678901);

    using Edit = std::function<void(::FeatureClassData&)>;
    // Unlike the owner's right, an unfamiliar web access level has no Unknown to fall back on: one
    // bad number in any of the three alias lists fails the whole conversion. An error from the
    // class description inside passes through unchanged.
    const std::pair<Edit, const char*> bad[] = {
        {[](auto& x) { x.clear_feature_class_description(); }, "feature_class_description field is set"},
        {[](auto& x) { x.mutable_feature_class_description()->clear_owner(); }, "owner field is set"},
        {[](auto& x) { x.mutable_attribute_aliases(0)->set_web_access_level(static_cast<::WebAccessLevelProto>(3)); }, "Bad value"},
        {[](auto& x) { x.mutable_property_aliases(0)->set_web_access_level(static_cast<::WebAccessLevelProto>(-1)); }, "Bad value"},
        {[](auto& x) { x.mutable_subfeature_attribute_aliases(0)->mutable_aliases(0)->set_web_access_level(static_cast<::WebAccessLevelProto>(7)); },
         "Bad value"},
    };
    for (const auto& [edit, text] : bad) {
        auto copy = m;
        edit(copy);
        auto r = feature_class_data_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().full(), text);
    }
}

TEST(FeatureClassTypes, FeatureDescriptions) {
    Capture capture;
    ::FeatureDescription m;
    m.set_id(77);
    m.set_name("top");
    m.set_type(FeatureType_Voxet);
    m.set_feature_class_id(41);
    // Each of the four vectors gets a single coordinate, and each its own value. The coordinates
    // left out read as 0, so the last one becomes (-4, 0, 0), and two exchanged vectors would show
    // in the comparison.
    auto* box = m.mutable_box();
    box->mutable_o()->set_x(1);
    box->mutable_u()->set_y(2);
    box->mutable_v()->set_z(3);
    box->mutable_w()->set_x(-4);
    m.set_lock_state(FeatureLockState_LockedByOther);
    m.set_feature_is_linked(true);
    m.mutable_texture_metadata()->set_original_file_name("a.png");
    m.mutable_texture_metadata()->set_stored_file_size(10);

    auto got = feature_description_from_proto(m);
    ASSERT_TRUE(got.has_value());
    // The comparison covers the whole structure. The empty optional before the texture is the
    // additional metadata, which the message does not set; an absent part must stay absent and not
    // turn into zeros.
    const FeatureDesc want{77, "top", FeatureType::Voxet, 41,
                           FeatureBox{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {-4, 0, 0}},
                           FeatureLockState::LockedByOther, true, std::nullopt, FeatureTextureMetadata{10, "a.png"}};
    EXPECT_EQ(*got, want);

    using Edit = std::function<void(::FeatureDescription&)>;
    // The second edit removes the first and the last vector together and expects the first to be
    // named, so the check runs from the front. The missing box is reported as "bbox", although the
    // message's field is called box.
    const std::pair<Edit, const char*> bad[] = {
        {[](auto& x) { x.clear_box(); }, "bbox field is set"},
        {[](auto& x) { x.mutable_box()->clear_o(); x.mutable_box()->clear_w(); }, "`o` is set"},
        {[](auto& x) { x.mutable_box()->clear_u(); }, "`u` is set"},
        {[](auto& x) { x.mutable_box()->clear_v(); }, "`v` is set"},
        {[](auto& x) { x.mutable_box()->clear_w(); }, "`w` is set"},
    };
    for (const auto& [edit, text] : bad) {
        auto copy = m;
        edit(copy);
        auto r = feature_description_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().full(), text);
    }
    // The loop edited copies, so m is still complete and can go on to the unknown lock state.
    m.set_lock_state(static_cast<::FeatureLockState>(5));
    m.mutable_additional_metadata()->set_vertex_count(9);
    auto odd = feature_description_from_proto(m);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->lock_state, FeatureLockState::Unknown);
    // Once the metadata is present, its unset members take their defaults, here 0 and false beside
    // the vertex count 9.
    EXPECT_EQ(odd->additional_metadata, (FeatureAdditionalMetadata{0, false, 9}));
    // This Capture has been active since the start of the test, so the single entry also shows
    // that the earlier conversions, failed ones included, logged no warning.
    EXPECT_EQ(capture.warnings(), (std::vector<std::pair<std::string, std::string>>{{"Unknown enum variant for FeatureLockState", "5"}}));
}

TEST(FeatureClassTypes, NewPropertiesToProtocol) {
    struct Case {
        PropertyDataType type;
        FeaturePropertyKind alignment;
        int want_type;  // -1: refused
        const char* error;
    };
    // The expected numbers are written out and not taken from the client's enumeration, so a
    // renumbering there is noticed. VecBool is 7 and VecFloat64 is 6. The last row has a valid
    // type but an unknown alignment: either one alone is enough for a refusal.
    const Case cases[] = {
        {PropertyDataType::Int, FeaturePropertyKind::Vertex, 0, nullptr},
        {PropertyDataType::Float64, FeaturePropertyKind::Primitive, 1, nullptr},
        {PropertyDataType::Bool, FeaturePropertyKind::Vertex, 2, nullptr},
        {PropertyDataType::String, FeaturePropertyKind::Vertex, 3, nullptr},
        {PropertyDataType::Float32, FeaturePropertyKind::Vertex, 4, nullptr},
        {PropertyDataType::VecInt, FeaturePropertyKind::Vertex, 5, nullptr},
        {PropertyDataType::VecBool, FeaturePropertyKind::Vertex, 7, nullptr},
        {PropertyDataType::VecFloat64, FeaturePropertyKind::Vertex, 6, nullptr},
        {PropertyDataType::VecFloat32, FeaturePropertyKind::Vertex, 8, nullptr},
        {PropertyDataType::Timestamp, FeaturePropertyKind::Vertex, 9, nullptr},
        {PropertyDataType::Unknown, FeaturePropertyKind::Unknown, -1, "Sending a Unknown value is not supported"},
        {PropertyDataType::Int, FeaturePropertyKind::Unknown, -1, "Sending a Unknown value is not supported"},
    };
    for (const auto& c : cases) {
        auto got = new_property_to_proto(NewProperty{"p", std::nullopt, c.alignment, c.type});
        // Refused cases end here; the message is read in this branch alone, so accepted rows can
        // leave it null.
        if (c.want_type < 0) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(static_cast<int>(got->type()), c.want_type) << name(c.type);
        // Both enumerations use the same numbers for the alignment, which is why the plain
        // integers can be compared.
        EXPECT_EQ(static_cast<int>(got->alignment()), static_cast<int>(c.alignment));
        EXPECT_FALSE(got->has_sub_feature_kind());
        // Read back, the protocol number names the same client value.
        EXPECT_EQ(from_i32<PropertyDataType>(got->type()), c.type);
    }
    auto with_kind = new_property_to_proto(NewProperty{"p", std::string(), FeaturePropertyKind::Vertex, PropertyDataType::Int});
    ASSERT_TRUE(with_kind.has_value());
    EXPECT_TRUE(with_kind->has_sub_feature_kind());  // an empty kind is still sent
}

TEST(FeatureClassTypes, NewAttributesToProtocol) {
    // The three empty optionals are constraint, sub-feature kind and ordering. None of them may
    // appear in the message, not even as a default value.
    NewAttribute plain{"depth", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::TimeStamp};
    auto got = new_attribute_to_proto(plain);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type(), AttributeDataTypeProto_TimeStamp);
    EXPECT_FALSE(got->has_constraint());
    EXPECT_FALSE(got->has_ordering());
    EXPECT_FALSE(got->has_sub_feature_kind());

    // Schema, table, key column, database id, key type, then the columns. The first three are
    // strings in a row, so the checks below read each of them back by name.
    NewConstraint constraint{"geo", "units", "code", 4, AttributeDataType::String,
                             {{"r", AdditionalConstrainedInfo::ColorR}, {"a", AdditionalConstrainedInfo::ColorA}}};
    NewAttribute full{"unit", constraint, std::string("image"), 0, AttributeDataType::Constrained};
    got = new_attribute_to_proto(full);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type(), AttributeDataTypeProto_Constrained);
    EXPECT_EQ(got->sub_feature_kind(), "image");
    // The ordering is 0, the same as the field's default, so its value alone would prove nothing:
    // presence has to be checked as well.
    ASSERT_TRUE(got->has_ordering());
    EXPECT_EQ(got->ordering(), 0);
    EXPECT_EQ(got->constraint().table().schema_name(), "geo");
    EXPECT_EQ(got->constraint().table().table_name(), "units");
    EXPECT_EQ(got->constraint().table().key_column_name(), "code");
    EXPECT_EQ(got->constraint().table().database_id(), 4);
    EXPECT_EQ(got->constraint().table().key_datatype(), AttributeDataTypeProto_Text);
    ASSERT_EQ(got->constraint().columns_size(), 2);
    EXPECT_EQ(got->constraint().columns(1).column_name(), "a");
    EXPECT_EQ(got->constraint().columns(1).info(), AdditionalConstrainedInfoProto_ColorA);

    using Edit = std::function<void(NewAttribute&)>;
    // Unknown can hide in three places: the attribute's own type, the key's type and the info of a
    // column, here the second one, so looking at the first column would not do. All three give the
    // same text, which does not tell the place.
    const Edit refusals[] = {
        [](auto& a) { a.data_type = AttributeDataType::Unknown; },
        [](auto& a) { a.constraint->key_datatype = AttributeDataType::Unknown; },
        [](auto& a) { a.constraint->columns[1].info = AdditionalConstrainedInfo::Unknown; },
    };
    for (const auto& edit : refusals) {
        auto copy = full;
        edit(copy);
        auto r = new_attribute_to_proto(copy);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), "Sending a Unknown value is not supported");
    }
}

TEST(FeatureClassTypes, SubFeatureUploads) {
    SubFeatureUpload upload;
    upload.subfeature_kind = "image";
    // The monostate stands for "no value". It must still be sent with its id and an explicit
    // not-set marker, so the entry for 12 does not vanish from the list.
    upload.attribute_values = {{std::int64_t{5}, 11}, {std::monostate{}, 12}};
    // Unsorted on purpose: the ids have to go out in the order given.
    upload.property_ids = {3, 1, 2};
    upload.image_metadata = UploadImageMetadata{std::nullopt, ImageCoords{640, 480}, 12.5, "scan.png"};
    const auto converted = sub_feature_upload_to_proto(upload);
    ASSERT_TRUE(converted) << converted.error().full();
    const ::SubFeatureInfo& info = *converted;
    EXPECT_EQ(info.subfeature_kind(), "image");
    ASSERT_EQ(info.feature_attribute_values_size(), 2);
    EXPECT_EQ(info.feature_attribute_values(0).id(), 11);
    // The upload carries just id and value for an attribute, so name and ordering of the message
    // stay unset.
    EXPECT_EQ(info.feature_attribute_values(0).name(), "");
    EXPECT_FALSE(info.feature_attribute_values(0).has_ordering());
    EXPECT_EQ(info.feature_attribute_values(0).value().int_value(), 5);
    EXPECT_EQ(info.feature_attribute_values(1).id(), 12);
    EXPECT_TRUE(info.feature_attribute_values(1).value().has_not_set());
    EXPECT_EQ(std::vector<std::int64_t>(info.property_ids().begin(), info.property_ids().end()), (std::vector<std::int64_t>{3, 1, 2}));
    ASSERT_TRUE(info.has_image_metadata());
    // An absent begin must not turn into the point (0, 0), which would be a valid position.
    EXPECT_FALSE(info.image_metadata().has_begin_image_coords());
    EXPECT_EQ(info.image_metadata().end_image_coords().x(), 640u);
    EXPECT_EQ(info.image_metadata().end_image_coords().y(), 480u);
    EXPECT_EQ(info.image_metadata().depth_extension(), 12.5);
    EXPECT_EQ(info.image_metadata().original_filename(), "scan.png");

    upload.image_metadata.reset();
    auto without = sub_feature_upload_to_proto(upload);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->has_image_metadata());
}

// Image coordinates go out unsigned: every value the client can hold from 0
// up passes unchanged, a negative one is refused by name instead of
// arriving as a position above 2^31.
TEST(FeatureClassTypes, ImageCoordinatesAreNeverNegativeOnTheWire) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Has a 0 in it, the smallest value that is still accepted.
    const ImageCoords fine{0, 7};
    // Each refused case has one negative coordinate, in a different place each time, so the
    // message must name both the point and the axis. Absent points are skipped by the check and
    // are no reason to refuse.
    struct Case {
        std::optional<ImageCoords> begin;
        std::optional<ImageCoords> end;
        const char* refusal; // null: accepted
    } cases[] = {
        {fine, ImageCoords{kMax, kMax}, nullptr},
        {std::nullopt, ImageCoords{0, 0}, nullptr},
        {ImageCoords{-1, 5}, fine, "Image coordinates cannot be negative: begin_image_coords.x is -1"},
        {ImageCoords{5, -2}, std::nullopt, "Image coordinates cannot be negative: begin_image_coords.y is -2"},
        {fine, ImageCoords{std::numeric_limits<std::int32_t>::min(), 0},
         "Image coordinates cannot be negative: end_image_coords.x is -2147483648"},
        {std::nullopt, ImageCoords{3, -640}, "Image coordinates cannot be negative: end_image_coords.y is -640"},
    };
    for (const auto& c : cases) {
        SubFeatureUpload upload;
        upload.image_metadata = UploadImageMetadata{c.begin, c.end, 1.0, "scan.png"};
        auto r = sub_feature_upload_to_proto(upload);
        // A plain conversion to unsigned would send -1 as 4294967295 and -640 as 4294966656, so
        // the refusal has to come first and quote the signed number.
        if (c.refusal != nullptr) {
            ASSERT_FALSE(r) << c.refusal;
            EXPECT_EQ(r.error().full(), c.refusal);
            continue;
        }
        ASSERT_TRUE(r) << r.error().full();
        const auto& m = r->image_metadata();
        EXPECT_EQ(m.has_begin_image_coords(), c.begin.has_value());
        if (c.begin) {
            // The cast loses nothing here, since accepted values run from 0 to 2147483647 and fit
            // into both types.
            EXPECT_EQ(m.begin_image_coords().x(), static_cast<std::uint32_t>(c.begin->x));
            EXPECT_EQ(m.begin_image_coords().y(), static_cast<std::uint32_t>(c.begin->y));
        }
        // Asserted without asking c.end because each accepted case above has one. An accepted case
        // without an end point needs a condition here, as the lines below dereference it.
        ASSERT_TRUE(m.has_end_image_coords());
        EXPECT_EQ(m.end_image_coords().x(), static_cast<std::uint32_t>(c.end->x));
        EXPECT_EQ(m.end_image_coords().y(), static_cast<std::uint32_t>(c.end->y));
    }
}

TEST(FeatureClassTypes, ParserDeclarations) {
    using P = parser::ParserPropertyType;
    const std::pair<PropertyDataType, P> cases[] = {
        {PropertyDataType::Int, P::Int64},           {PropertyDataType::Float32, P::Float32},
        {PropertyDataType::Float64, P::Float64},     {PropertyDataType::Bool, P::Bool},
        {PropertyDataType::String, P::String},       {PropertyDataType::VecInt, P::VecInt64},
        {PropertyDataType::VecFloat32, P::VecFloat32}, {PropertyDataType::VecFloat64, P::VecFloat64},
        {PropertyDataType::VecBool, P::VecBool},     {PropertyDataType::Timestamp, P::Timestamp},
    };
    for (auto [type, want] : cases) {
        auto got = property_type_to_parser_type(parser::PropertyCrossParseRequest{type, "COL A"});
        ASSERT_TRUE(got.has_value());
        // The date format is filled in for every property type listed, not just for Timestamp, so
        // the whole declaration can be compared with one fixed text.
        EXPECT_EQ(*got, (parser::ParserPropertyDeclaration{"COL A", "%d.%m.%Y %H:%M:%S", want})) << name(type);
    }
    // Unknown has no counterpart among the parser's types and gives an error instead of a default
    // declaration.
    auto bad = property_type_to_parser_type(parser::PropertyCrossParseRequest{PropertyDataType::Unknown, "x"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().full(), "Cannot convert a unknown property data type to a parser property type");
}

} // namespace feature_class_api_test
