// One feature class of the client library into its record of the feature
// tree: the full conversion once, compared as the text the front end gets,
// and a table of the defects that leave a class out.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dak/records/collect_features.hpp"
#include "dak/records/json_writer.hpp"

namespace records_collect_features_test {
namespace {

using namespace dak;
using namespace dak::list_feature_tree;
using text_forms::ArgbColor;
using text_forms::AttributeTimestamp;

// Base fixture that converts without a defect, so a row of the defect table fails for its own
// change alone. Other tests reach into it by position: attributes[3] is "depth", attributes[4]
// "unit", properties[0] "Color" and properties[1] "z". Add new entries at the end of a list, or
// those rows will spoil something other than what they name.
ClassEntry sample_class() {
    ClassEntry cls;
    cls.id = 40;
    cls.name = "Horizons";
    cls.owner_name = "geo";
    cls.srs_id = 31467;
    // Server number 1 comes out as "Tin". Coordinate system 1 on the next line gives the z axis
    // "Height", and 2 gives "Time". Tags stay empty here, which the record shows as ["Default"].
    cls.feature_type = 1;
    cls.coordinate_system = 1;
    // "oname", "Color" and "model_feature" are kept out of the described attributes, which leaves
    // depth and unit. The colour type passes because of the name "Color"; under the name "c" it
    // leaves the class out. The 2 of "depth" becomes its ordering, and the last flag becomes
    // isConstrained.
    cls.attributes = {
        {"oname", 1, AttributeDataType::String, std::nullopt, false},
        {"Color", 2, AttributeDataType::Color, std::nullopt, false},
        {"model_feature", 3, AttributeDataType::String, std::nullopt, false},
        {"depth", 4, AttributeDataType::Float, 2, false},
        {"unit", 5, AttributeDataType::String, std::nullopt, true},
    };
    // Both aliases point at attribute 4, and the expected text shows the first, "Tiefe" with
    // access level 1.
    cls.attribute_aliases = {{"Tiefe", 4, false, 1}, {"other", 4, false, 2}};
    // The dedicated names are filtered from attributes, not from properties: "Color" here still
    // appears under simplexProperties.
    cls.properties = {
        {"Color", 10, PropertyDataType::VecFloat32, PropertyKind::Primitive},
        {"z", 11, PropertyDataType::Float64, PropertyKind::Vertex},
    };
    cls.property_aliases = {{"height", 11, 0}};
    cls.sub_features = {{"wells", 0, true, true, false}};
    // Two groups carry the name "wells". The expected text lists attribute 21 and not 20, so the
    // later group replaces the earlier one instead of being joined to it.
    cls.sub_feature_attributes = {
        {"wells", {{"first", 20, AttributeDataType::Int, std::nullopt, false}}},
        {"wells", {{"second", 21, AttributeDataType::Bool, std::nullopt, false}}},
    };
    cls.sub_feature_attribute_aliases = {{"wells", {{"Zweite", 21, false, 2}}}};
    cls.sub_feature_properties = {{"wells", {{"p", 22, PropertyDataType::Int, PropertyKind::Vertex}}}};
    return cls;
}

// This order is the order of the record's features. The value groups below come in reverse, so a
// join by position instead of by id would show.
std::vector<FeatureDescription> sample_features() { return {{100, "north"}, {101, "south"}}; }

// groups[0] belongs to feature 101 and groups[1] to feature 100. ArgbColor has alpha first: {0.5,
// 1, 0, 0} gives r 1, g 0, b 0, a 0.5. Feature 101 has no colour and no model feature, so it gets
// opaque 0.8 grey and "". Its "oname" does not replace the name "south", and the monostate becomes
// empty text. "count" and "ok" are listed although sample_class describes no such attributes.
std::vector<AttributeValueGroup> sample_groups() {
    return {
        {101, {{"oname", std::string("ignored")}, {"depth", -3.0}, {"unit", std::monostate{}}}},
        {100,
         {{"Color", ArgbColor{0.5f, 1, 0, 0}},
          {"model_feature", std::string("mf-1")},
          {"depth", 2.0},
          {"unit", std::string("m")},
          {"count", std::int64_t{-3}},
          {"ok", true}}},
    };
}

// Comparing the whole text pins key order and absent keys as well as values: "unit" has no alias,
// so its entry has no alias, accessLevelId or ordering key. Whole doubles lose their fraction as
// text, 2.0 giving "2".
TEST(DakRecordsCollectFeatures, WholeClass) {
    auto record = collect_features(sample_class(), sample_features(), sample_groups());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(records::to_json(*record),
              R"({"id":40,"name":"Horizons","owner":"geo","srsId":31467,"featureType":"Tin","zAxisDomain":"Height",)"
              R"("tags":["Default"],"features":[)"
              R"({"id":100,"featureClassId":40,"name":"north","color":{"r":1.0,"g":0.0,"b":0.0,"a":0.5},)"
              R"("modelFeature":"mf-1","objectPropertyValues":[{"name":"depth","value":"2"},{"name":"unit","value":"m"},)"
              R"({"name":"count","value":"-3"},{"name":"ok","value":"true"}]},)"
              R"({"id":101,"featureClassId":40,"name":"south","color":{"r":0.8,"g":0.8,"b":0.8,"a":1.0},)"
              R"("modelFeature":"","objectPropertyValues":[{"name":"depth","value":"-3"},{"name":"unit","value":""}]}],)"
              R"("objectProperties":[{"id":4,"name":"depth","type":"Double","isConstrained":false,"alias":"Tiefe",)"
              R"("accessLevelId":1,"ordering":2},{"id":5,"name":"unit","type":"Text","isConstrained":true}],)"
              R"("simplexProperties":[{"id":10,"name":"Color","type":"VecFloat","alignment":"Cell"},)"
              R"({"id":11,"name":"z","type":"Double","alias":"height","accessLevelId":0,"alignment":"Vertex"}],)"
              R"("subFeatureKinds":[{"name":"wells","featureType":"Multipoint","isRequired":true,"allowImage":false}],)"
              R"("subFeatureObjectProperties":{"wells":[{"id":21,"name":"second","type":"Bool","isConstrained":false,)"
              R"("alias":"Zweite","accessLevelId":2}]},)"
              R"("subFeatureSimplexProperties":{"wells":[{"id":22,"name":"p","type":"Long","alignment":"Vertex"}]}})");
}

TEST(DakRecordsCollectFeatures, MappingsAndDefaults) {
    struct Row {
        std::int32_t server;
        std::optional<FeatureType> type;
    };
    // 5 has no feature type although 4 and 6 do, so a plain range check would not be enough. 11
    // and -1 lie outside the numbers in use.
    for (const auto& row : std::vector<Row>{{0, FeatureType::Multipoint},     {1, FeatureType::Tin},
                                            {2, FeatureType::Multilinestring}, {3, FeatureType::Multipolygon},
                                            {4, FeatureType::RegularGrid},    {5, std::nullopt},
                                            {6, FeatureType::StructuredGrid}, {7, FeatureType::Profile},
                                            {8, FeatureType::ElevationGrid},  {9, FeatureType::Segy2D},
                                            {10, FeatureType::Segy3D},        {11, std::nullopt},
                                            {-1, std::nullopt}}) {
        EXPECT_EQ(feature_type_from_server(row.server), row.type) << row.server;
    }
    auto cls = sample_class();
    cls.coordinate_system = 2;
    // Given tags replace the default: both come back in this order and "Default" is not added.
    cls.tags = {ClassTag::ShpCollection, ClassTag::TexturedGeometry};
    // A class without features and value groups still converts, to an empty feature list.
    auto record = collect_features(std::move(cls), {}, {});
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->z_axis_domain, ZAxisDomain::Time);
    EXPECT_EQ(record->tags, (std::vector<FeatureClassTag>{FeatureClassTag::SHPCollection, FeatureClassTag::TexturedGeometry}));
    EXPECT_TRUE(record->features.empty());
}

TEST(DakRecordsCollectFeatures, DefectsLeaveTheClassOut) {
    struct Row {
        const char* what;
        std::function<void(ClassEntry&, std::vector<FeatureDescription>&, std::vector<AttributeValueGroup>&)> spoil;
    };
    // One defect leaves out the whole class, not just the bad item: an unknown tag beside a valid
    // one is enough, and so is a third feature that has no value group.
    const std::vector<Row> table{
        {"feature type 5", [](auto& c, auto&, auto&) { c.feature_type = 5; }},
        {"unknown feature type", [](auto& c, auto&, auto&) { c.feature_type = 12; }},
        {"z-axis system 0", [](auto& c, auto&, auto&) { c.coordinate_system = 0; }},
        {"unknown tag", [](auto& c, auto&, auto&) { c.tags = {ClassTag::TexturedGeometry, ClassTag::Unknown}; }},
        {"feature without values", [](auto&, auto& f, auto&) { f.push_back({102, "east"}); }},
        {"timestamp value", [](auto&, auto&, auto& g) { g[0].values.push_back({"when", AttributeTimestamp{1, 0}}); }},
        {"colour value elsewhere", [](auto&, auto&, auto& g) { g[0].values.push_back({"tint", ArgbColor{}}); }},
        {"constrained attribute", [](auto& c, auto&, auto&) { c.attributes[3].data_type = AttributeDataType::Constrained; }},
        {"colour attribute", [](auto& c, auto&, auto&) { c.attributes.push_back({"c", 9, AttributeDataType::Color, {}, false}); }},
        {"unknown attribute type", [](auto& c, auto&, auto&) { c.attributes[4].data_type = AttributeDataType::Unknown; }},
        {"integer vector property", [](auto& c, auto&, auto&) { c.properties[1].data_type = PropertyDataType::VecInt; }},
        {"f64 vector property", [](auto& c, auto&, auto&) { c.properties[1].data_type = PropertyDataType::VecFloat64; }},
        {"bool vector property", [](auto& c, auto&, auto&) { c.properties[1].data_type = PropertyDataType::VecBool; }},
        {"unknown property kind", [](auto& c, auto&, auto&) { c.properties[0].kind = PropertyKind::Unknown; }},
        {"sub-feature of type 5", [](auto& c, auto&, auto&) { c.sub_features[0].feature_type = 5; }},
        {"bad sub-feature attribute", [](auto& c, auto&, auto&) {
             // The later "wells" group replaces this one in the record, yet its definitions must
             // still convert.
             c.sub_feature_attributes[0].definitions[0].data_type = AttributeDataType::Color;
         }},
        {"bad sub-feature property", [](auto& c, auto&, auto&) {
             c.sub_feature_properties[0].definitions[0].data_type = PropertyDataType::Unknown;
         }},
    };
    // Fresh copies for each row keep one defect from carrying over into the next.
    for (const auto& row : table) {
        auto cls = sample_class();
        auto features = sample_features();
        auto groups = sample_groups();
        row.spoil(cls, features, groups);
        EXPECT_FALSE(collect_features(std::move(cls), std::move(features), std::move(groups)).has_value()) << row.what;
    }
    // A timestamp under one of the dedicated names does no harm.
    auto groups = sample_groups();
    // The same timestamp under "when" leaves the class out. The number under "model_feature" on
    // the next line is not turned into text either: the field stays "", not "5".
    groups[0].values.push_back({"oname", AttributeTimestamp{1, 0}});
    groups[0].values.push_back({"model_feature", 5.0});
    auto record = collect_features(sample_class(), sample_features(), std::move(groups));
    ASSERT_TRUE(record.has_value());
    // features[1] is feature 101, whose values are groups[0].
    EXPECT_EQ(record->features[1].model_feature, "");
}

// Only the exact names "Color", "oname" and "model_feature" are kept out of
// the lists: the comparison is byte for byte, so "color" and "Oname" show.
TEST(DakRecordsCollectFeatures, DedicatedNamesMatchExactly) {
    auto cls = sample_class();
    cls.attributes.push_back({"color", 6, AttributeDataType::String, std::nullopt, false});
    cls.attributes.push_back({"Oname", 7, AttributeDataType::Bool, std::nullopt, false});
    auto groups = sample_groups();
    // groups[1] belongs to feature 100, which is features[0] in the record.
    groups[1].values.push_back({"color", std::string("red")});
    groups[1].values.push_back({"Oname", false});
    auto record = collect_features(std::move(cls), sample_features(), std::move(groups));
    ASSERT_TRUE(record.has_value());
    std::vector<std::string> described;
    for (const auto& a : record->object_properties) described.push_back(a.name);
    EXPECT_EQ(described, (std::vector<std::string>{"depth", "unit", "color", "Oname"}));
    const auto& values = record->features[0].object_property_values;
    // Guards the size() - 2 below, which would wrap around on a shorter list because the size is
    // unsigned.
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[values.size() - 2], (AttributeValue{"color", "red"}));
    EXPECT_EQ(values.back(), (AttributeValue{"Oname", "false"}));
}

// Two features share id 100 and one value group. The conversion must leave the group intact for
// the second: moving the values out for "north" would leave "north again" with none.
TEST(DakRecordsCollectFeatures, RepeatedFeatureIdKeepsItsValues) {
    auto features = sample_features();
    features.push_back({100, "north again"});
    auto record = collect_features(sample_class(), std::move(features), sample_groups());
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->features.size(), 3u);
    EXPECT_EQ(record->features[2].name, "north again");
    EXPECT_EQ(record->features[2].model_feature, "mf-1");
    EXPECT_EQ(record->features[2].color, record->features[0].color);
    EXPECT_EQ(record->features[2].object_property_values, record->features[0].object_property_values);
    // Rules out that the two lists are equal by both being empty. Group 100 holds six values, less
    // "Color" and "model_feature" makes 4.
    EXPECT_EQ(record->features[2].object_property_values.size(), 4u);
}

} // namespace
} // namespace records_collect_features_test
