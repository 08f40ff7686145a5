// Catalogue operations of the stable client against the test storage
// server: feature classes with their attributes, properties and aliases,
// SRS, colour maps and scales, owners, query filters, locks and commits.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "stable_api_support.hpp"
#include "tev3_api/stable_api/attributes.hpp"
#include "tev3_api/stable_api/colormaps.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/properties.hpp"
#include "tev3_api/stable_api/query_filters.hpp"
#include "tev3_api/stable_api/srs.hpp"
#include "tev3_api/stable_api/users.hpp"

namespace stable_api_catalogue_test {
namespace {

using namespace tev3_api;
using namespace tev3_api::stable_api;
using tev3_api::testing::StableEnv;
namespace fct = tev3_api::feature_class_api::types;
namespace web = tev3_api::web_api::web_user;
using nlohmann::json;

const tev_grpc::Status* status_of(const common::ApiError& e) { return e.status(); }

TEST(StableFeatureClasses, DescriptionModelAndRename) {
    StableEnv env;
    auto fc = env.run(get_feature_class_description(env.api(), 10));
    ASSERT_TRUE(fc) << fc.error().full();
    EXPECT_EQ(fc->name, "Faults");
    EXPECT_EQ(fc->owner.name, "geo");
    EXPECT_EQ(fc->srs.code_name(), "25832");

    auto model = env.run(reset_full_model(env.api()));
    ASSERT_TRUE(model) << model.error().full();
    ASSERT_FALSE(model->empty());
    const auto& faults = model->front();
    EXPECT_EQ(faults.feature_class.id, 10);
    EXPECT_EQ(faults.feature_count, 2);
    ASSERT_EQ(faults.property_aliases.size(), 1u);
    EXPECT_EQ(faults.property_aliases[0].access_level, web::WebAccessLevel::Partner);

    auto renamed = env.run(rename_feature_class(env.api(), 10, "Faults renamed"));
    ASSERT_TRUE(renamed) << renamed.error().full();
    EXPECT_EQ(*renamed, "Faults renamed");

    auto missing = env.run(get_feature_class_description(env.api(), 4242));
    ASSERT_FALSE(missing);
    ASSERT_NE(status_of(missing.error()), nullptr);
    EXPECT_EQ(status_of(missing.error())->code, tev_grpc::Code::NotFound);
}

TEST(StableFeatureClasses, AttributesAddRenameAliasDelete) {
    StableEnv env;
    fct::NewAttribute a{.name = "dip", .ordering = 0, .data_type = fct::AttributeDataType::Float};
    auto added = env.run(add_feature_attribute(env.api(), 10, a));
    ASSERT_TRUE(added) << added.error().full();
    EXPECT_EQ(added->name, "dip");
    EXPECT_EQ(added->data_type, fct::AttributeDataType::Float);
    EXPECT_EQ(added->ordering, 0);
    auto sent = env.calls("/TevStableFeatureAttributeApi/AddFeatureAttribute")[0]["requests"][0];
    EXPECT_EQ(sent["attribute"]["ordering"], 0);

    auto renamed = env.run(rename_feature_attribute(env.api(), added->id, "dip angle"));
    ASSERT_TRUE(renamed) << renamed.error().full();
    EXPECT_EQ(renamed->name, "dip angle");
    EXPECT_EQ(renamed->id, added->id);

    auto alias = env.run(create_update_feature_attribute_alias(env.api(), "Dip", added->id, false,
                                                               web::WebAccessLevel::Private));
    ASSERT_TRUE(alias) << alias.error().full();
    EXPECT_EQ(alias->alias, "Dip");
    EXPECT_EQ(alias->access_level, web::WebAccessLevel::Private);
    EXPECT_TRUE(env.run(drop_feature_attribute_alias(env.api(), added->id, false)));
    EXPECT_TRUE(env.run(delete_feature_attribute(env.api(), added->id)));
    auto fc = env.run(get_feature_class_description(env.api(), 10));
    ASSERT_TRUE(fc);
    for (const auto& d : fc->attributes) EXPECT_NE(d.id, added->id);

    // An Unknown type never leaves the client.
    env.server().clear_journal();
    auto refused = env.run(add_feature_attribute(
        env.api(), 10, fct::NewAttribute{.name = "x", .data_type = fct::AttributeDataType::Unknown}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Sending a Unknown value is not supported");
    EXPECT_TRUE(env.calls("/TevStableFeatureAttributeApi/AddFeatureAttribute").empty());
}

TEST(StableFeatureClasses, PropertiesAddRenameAliasDelete) {
    StableEnv env;
    fct::NewProperty p{.name = "flags", .alignment = fct::FeaturePropertyKind::Primitive,
                       .data_type = fct::PropertyDataType::VecBool};
    auto added = env.run(add_feature_property(env.api(), 10, p));
    ASSERT_TRUE(added) << added.error().full();
    // The client's VecBool travels as the protocol's 7 and comes back as VecBool.
    auto sent = env.calls("/TevStableFeaturePropertyApi/AddFeatureProperty")[0]["requests"][0];
    EXPECT_EQ(sent["property"]["type"], "PropertyDataTypeProto_VecBool");
    EXPECT_EQ(added->data_type, fct::PropertyDataType::VecBool);
    EXPECT_EQ(added->kind, fct::FeaturePropertyKind::Primitive);

    auto renamed = env.run(rename_feature_property(env.api(), added->id, "cell flags"));
    ASSERT_TRUE(renamed) << renamed.error().full();
    EXPECT_EQ(renamed->name, "cell flags");

    auto alias = env.run(create_update_feature_property_alias(env.api(), "Flags", added->id,
                                                              web::WebAccessLevel::Partner));
    ASSERT_TRUE(alias) << alias.error().full();
    EXPECT_EQ(alias->feature_property_id, added->id);
    EXPECT_EQ(alias->access_level, web::WebAccessLevel::Partner);
    EXPECT_TRUE(env.run(drop_feature_property_alias(env.api(), added->id)));
    EXPECT_TRUE(env.run(delete_feature_property(env.api(), added->id)));

    auto gone = env.run(rename_feature_property(env.api(), added->id, "again"));
    ASSERT_FALSE(gone);
    ASSERT_NE(status_of(gone.error()), nullptr);
    EXPECT_EQ(status_of(gone.error())->code, tev_grpc::Code::NotFound);
}

TEST(StableFeatureClasses, CreationWithAliases) {
    StableEnv env;
    FeatureClassCreation c;
    c.name = "Faults 2";
    c.feature_type = 1;
    c.srs_id = 1;
    c.owner = "geo";
    c.attributes = {
        {.name = "throw", .data_type = fct::AttributeDataType::Float, .alias = "Throw", .access_level_id = 1},
        {.name = "Color", .data_type = fct::AttributeDataType::String, .ordering = 4},
        {.name = "oname", .data_type = fct::AttributeDataType::String},
        {.name = "age", .data_type = fct::AttributeDataType::String, .alias = "Age"},  // no level: no alias
    };
    c.properties = {{.name = "porosity", .data_type = fct::PropertyDataType::Float64, .alias = "Phi",
                     .access_level_id = 2}};
    c.tags = {5, 3};
    auto id = env.run(create_feature_class_with_aliases(env.api(), c));
    ASSERT_TRUE(id) << id.error().full();

    auto sent = env.calls("/TevStableFeatureClassApi/CreateFeatureClass")[0]["requests"][0];
    std::vector<std::string> names;
    for (const auto& a : sent["feature_attributes"]) names.push_back(a["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"throw", "age", "Color", "model_feature"}));
    EXPECT_EQ(sent["feature_attributes"][2]["type"], "AttributeDataTypeProto_ColorAttribute");
    EXPECT_FALSE(sent["feature_attributes"][2].contains("ordering"));
    EXPECT_EQ(sent["tags"], json::array({"FeatureClassTag_ShpCollection", "FeatureClassTag_TexturedGeometry"}));
    EXPECT_EQ(env.calls("/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias").size(), 1u);
    EXPECT_EQ(env.calls("/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias").size(), 1u);

    auto fc = env.run(get_feature_class_description(env.api(), *id));
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->name, "Faults 2");

    // Owner names match byte for byte; the access level is checked only for
    // an entry whose name the new class knows.
    c.name = "Faults 3";
    c.owner = "Geo";
    auto unknown_owner = env.run(create_feature_class_with_aliases(env.api(), c));
    ASSERT_FALSE(unknown_owner);
    EXPECT_EQ(unknown_owner.error().message(), "Owner Geo not found.");

    c.owner = "geo";
    c.attributes[0].access_level_id = -1;
    auto bad_level = env.run(create_feature_class_with_aliases(env.api(), c));
    ASSERT_FALSE(bad_level);
    EXPECT_EQ(bad_level.error().message(), "Invalid access level id -1.");

    // A refused alias call does not fail the creation.
    c.name = "Faults 4";
    c.attributes[0].access_level_id = 0;
    env.server().add_fault({{"method", "/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias"},
                            {"code", 13},
                            {"message", "no"}});
    tev3_api::testing::LogCapture log;
    auto still = env.run(create_feature_class_with_aliases(env.api(), c));
    ASSERT_TRUE(still) << still.error().full();
    // ... but the missing alias is reported.
    EXPECT_EQ(log.with_message("Attribute alias not set").size(), 1u);
}

TEST(StableSrs, CreateGetList) {
    StableEnv env({.seed = ""});
    auto empty = env.run(list_srs(env.api()));
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_TRUE(empty->empty());

    auto made = env.run(create_srs(env.api(), NewSrs{"WGS 84", "EPSG", "4326",
                                                     {srs_api::SrsParamType::Epsg, "+4326"}}));
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_EQ(made->name(), "WGS 84");
    auto sent = env.calls("/TevStableSrsApi/CreateSrs")[0]["requests"][0];
    EXPECT_EQ(sent["params"]["epsg"]["code"], 4326);

    auto got = env.run(get_srs_by_id(env.api(), made->id()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code_name(), "4326");
    // A negative id travels as the ten-byte varint of its sign extension.
    auto negative = env.run(get_srs_by_id(env.api(), -1));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().status()->code, tev_grpc::Code::NotFound);
    EXPECT_EQ(env.calls("/TevStableSrsApi/GetSrsById").back()["request_sizes"][0], 11);
    auto all = env.run(list_srs(env.api()));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);

    for (const char* bad : {"", "+", "-4326", " 4326", "43 26", "4294967296"}) {
        env.server().clear_journal();
        auto r = env.run(create_srs(env.api(), NewSrs{"x", "EPSG", "1", {srs_api::SrsParamType::Epsg, bad}}));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Passed EPSG code, but no code number");
        EXPECT_TRUE(env.calls("/TevStableSrsApi/CreateSrs").empty());
    }
}

TEST(StableColormaps, InsertUpdateListGet) {
    StableEnv env;
    ColormapSettings map;
    map.name = "Temperature";
    map.matcher = "";
    map.content = std::vector<DiscreteColormapEntry>{{"cold", "1", 2, {}}, {"hot", "2", 1, {}}};
    map.web_access_level = web::WebAccessLevel::Partner;
    auto made = env.run(insert_colormap(env.api(), map));
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_EQ(made->map_type, ColormapType::Discrete);
    EXPECT_EQ(made->matcher, "");
    EXPECT_EQ(made->web_access_level, web::WebAccessLevel::Partner);

    auto read = env.run(get_colormap(env.api(), made->id));
    ASSERT_TRUE(read) << read.error().full();
    const auto* quanta = std::get_if<colormaps_api::types::ColormapQuanta>(&read->values);
    ASSERT_NE(quanta, nullptr);
    ASSERT_EQ(quanta->size(), 2u);
    EXPECT_EQ((*quanta)[0].label, "cold");

    map.name = "Temperature 2";
    map.content = std::vector<ContinuousColormapEntry>{{"low", 10.0, {}}};
    auto changed = env.run(update_colormap(env.api(), made->id, map));
    ASSERT_TRUE(changed) << changed.error().full();
    EXPECT_EQ(changed->name, "Temperature 2");

    auto all = env.run(list_colormaps(env.api()));
    ASSERT_TRUE(all) << all.error().full();
    EXPECT_EQ(all->size(), 4u);

    // An unknown type of a table-bound map is refused before any call; the
    // update sends such content as it is.
    env.server().clear_journal();
    map.content = ConstraintColormapContent{{}, ColormapType::Unknown};
    auto refused = env.run(insert_colormap(env.api(), map));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unexpected unknown map type as input");
    EXPECT_TRUE(env.calls("/TevStableColorMapApi/CreateColormap").empty());
}

TEST(StableColormaps, ColorScalesReadAndList) {
    StableEnv env;
    auto scale = env.run(get_colorscale(env.api(), 71));
    ASSERT_TRUE(scale) << scale.error().full();
    EXPECT_EQ(scale->label, "Heat");
    EXPECT_EQ(scale->regex, "temp.*");
    ASSERT_TRUE(scale->intervals);
    EXPECT_EQ(scale->intervals->size(), 2u);
    EXPECT_FALSE(scale->quanta);
    auto all = env.run(list_colorscales(env.api()));
    ASSERT_TRUE(all) << all.error().full();
    EXPECT_EQ(all->size(), 3u);
}

// Replies that a seed can make odd: numbers outside what the client knows.
TEST(StableConversions, SeededOddNumbers) {
    StableEnv env({.seed = "source", .seed_json = json::parse(R"({
        "owners": [{"id": 7, "name": "odd", "right": 3}],
        "colormaps": [{"colormap": {"id": 69, "name": "Odd", "nodata_color": {"r": 0}, "regex": "",
                        "web_access_level": 3, "map_type": 7, "updated_at": {"seconds": "1"}}}]
    })")});
    tev3_api::testing::LogCapture log;
    auto owners = env.run(list_owners(env.api()));
    ASSERT_TRUE(owners) << owners.error().full();
    bool odd = false;
    for (const auto& o : *owners) {
        if (o.name == "odd") {
            odd = true;
            EXPECT_EQ(o.right, user_api::AccessLevel::Unknown);
        }
    }
    EXPECT_TRUE(odd);
    // The others as the server sent them, in its order.
    ASSERT_GE(owners->size(), 3u);
    EXPECT_EQ((*owners)[0], (Owner{"geo", 1, user_api::AccessLevel::Write}));
    EXPECT_EQ((*owners)[1], (Owner{"hydro_pool", 2, user_api::AccessLevel::Read}));
    EXPECT_EQ((*owners)[2], (Owner{"seismic", 3, user_api::AccessLevel::Write}));
    EXPECT_EQ(env.calls("/TevStableUserApi/ListOwners")[0]["request_sizes"][0], 0);
    EXPECT_FALSE(log.with_message("Unknown enum variant for AccessLevel").empty());

    // One bad entry fails the whole listing.
    auto maps = env.run(list_colormaps(env.api()));
    ASSERT_FALSE(maps);
    EXPECT_EQ(maps.error().message(), "Bad value");
    auto map = env.run(get_colormap(env.api(), 69));
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message(), "Bad value");
}

TEST(StableQueryFilters, LoadAndList) {
    StableEnv env;
    auto all = env.run(list_query_filter_summaries(env.api()));
    ASSERT_TRUE(all) << all.error().full();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].name(), "Shallow faults");
    EXPECT_TRUE((*all)[0].has_attribute_filter());
    EXPECT_FALSE((*all)[0].has_spatial_filter());

    auto one = env.run(load_query_filter(env.api(), 81));
    ASSERT_TRUE(one) << one.error().full();
    EXPECT_EQ(one->attribute_filter, "throw > 2");
    EXPECT_EQ(one->fc_filter, "Faults");
    EXPECT_FALSE(one->version_filter);
    EXPECT_FALSE(one->spatial_filter);
    EXPECT_EQ(one->created_at, "2024-03-01T10:00:00Z");
}

TEST(StableQueryFilters, AreaLimiterChecks) {
    ::AreaLimiter none;
    EXPECT_EQ(area_limiter_from_proto(none).error().message(), "Field `selection` should be set.");
    ::AreaLimiter box;
    box.mutable_bounding_box()->mutable_o();
    box.mutable_bounding_box()->mutable_u();
    box.mutable_bounding_box()->mutable_w();
    EXPECT_EQ(area_limiter_from_proto(box).error().message(), "`v` is set");
    box.mutable_bounding_box()->mutable_v()->set_x(2);
    box.set_load_mode(1);
    auto ok = area_limiter_from_proto(box);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<stable_api::BoundingBox>(ok->selection).v.u, 2);
    EXPECT_FALSE(ok->load_mode);
    EXPECT_TRUE(ok->load_threshold);
}

TEST(StableLocks, AcquireReleaseCommit) {
    StableEnv env;
    auto lock = env.run(acquire_lock(env.api(), 1000));
    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_FALSE(lock->lock.empty());
    EXPECT_TRUE(std::regex_match(lock->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)")))
        << lock->created_at;
    auto described = env.run(get_feature_description(env.api(), 1000));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->lock_state, fct::FeatureLockState::LockedByUser);

    EXPECT_TRUE(env.run(release_lock(env.api(), lock->lock)));
    auto again = env.run(release_lock(env.api(), lock->lock));
    ASSERT_FALSE(again);
    EXPECT_EQ(status_of(again.error())->code, tev_grpc::Code::FailedPrecondition);

    auto commit = env.run(create_commit(env.api(), "a change"));
    ASSERT_TRUE(commit) << commit.error().full();
    EXPECT_EQ(commit->commit_message, "a change");
    EXPECT_GT(commit->id, 0);

    // A unary reply without a message.
    env.server().add_fault({{"method", "/TevStableLockApi/ReleaseLock"}, {"no_reply", true}});
    auto lock2 = env.run(acquire_lock(env.api(), 1000));
    ASSERT_TRUE(lock2);
    auto empty = env.run(release_lock(env.api(), lock2->lock));
    ASSERT_FALSE(empty);
    EXPECT_EQ(status_of(empty.error())->message, "Missing response message.");
}

TEST(StableFeatures, DescriptionsAndAttributeValues) {
    StableEnv env;
    auto one = env.run(get_feature_description(env.api(), 1000));
    ASSERT_TRUE(one) << one.error().full();
    EXPECT_EQ(one->name, "Fault A");
    EXPECT_EQ(one->bbox.u.x, 1);

    auto list = env.run(list_features_of_class2(env.api(), 10));
    ASSERT_TRUE(list) << list.error().full();
    EXPECT_EQ(list->size(), 2u);
    auto none = env.run(list_features_of_class2(env.api(), 50));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto values = env.run(get_feature_attribute_values_of_feature_class(env.api(), 10));
    ASSERT_TRUE(values) << values.error().full();
    ASSERT_EQ(values->size(), 2u);
    for (const auto& r : *values) {
        EXPECT_TRUE(r.feature_id == 1000 || r.feature_id == 1001);
        EXPECT_FALSE(r.attribute_values.empty());
    }

    env.server().add_fault({{"method", "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass"},
                            {"code", 14},
                            {"message", "broken"},
                            {"after_messages", 1}});
    auto broken = env.run(list_features_of_class2(env.api(), 10));
    ASSERT_FALSE(broken);
    EXPECT_EQ(status_of(broken.error())->message, "broken");
}

} // namespace
} // namespace stable_api_catalogue_test
