// Replies that a correct server never sends, made by the test storage
// server from its own answers: each must end the operation with its check's
// text (or be mended), never crash and never leave anything held on the
// server.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stable_api_support.hpp"
#include "tev3_api/stable_api/attributes.hpp"
#include "tev3_api/stable_api/colormaps.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/moma.hpp"
#include "tev3_api/stable_api/properties.hpp"
#include "tev3_api/stable_api/query_filters.hpp"
#include "tev3_api/stable_api/sfs.hpp"

namespace stable_api_replies_test {
namespace {

using namespace tev3_api;
using namespace tev3_api::stable_api;
using tev3_api::testing::error_text;
using tev3_api::testing::StableEnv;
using nlohmann::json;
namespace fct = tev3_api::feature_class_api::types;
namespace web = tev3_api::web_api::web_user;

// One row of the table in the first test below. The loop there lays patch over the server's reply
// to method, runs call, and compares the text that comes back with error. A new row has to break
// the reply of a method that its own call really reaches, since the loop also checks that the
// fault was used up.
struct BrokenReply {
    const char* name;
    const char* method;
    // Laid over the answer the server would have given, so parts not named stay as they were. A
    // null takes a field out, which is how the rows for missing fields work; an empty object
    // leaves the field present with nothing in it, which reaches the checks one level further
    // down.
    json patch;
    // Counted from 0: an index of 1 leaves the first message of the stream as it was and changes
    // the second, so the client has already taken in a good message when the bad one arrives.
    std::int64_t index;  // the stream message changed, -1 for every one
    // Gets the environment as an argument and captures nothing, so the table can be built before
    // the server it runs against exists.
    std::function<std::string(StableEnv&)> call;
    // Compared for equality, not searched for, so a row must give the entire text, down to a
    // closing full stop as in "Field `body` is set."
    std::string error;
};

// Settings that are complete enough to be sent, with a single colour entry, for the rows that
// insert or update a colormap. The request has to be good, because those rows expect the failure
// to come from the reply.
ColormapSettings some_map(std::string name) {
    ColormapSettings map;
    map.name = std::move(name);
    map.matcher = "x.*";
    map.content = std::vector<ContinuousColormapEntry>{{"low", 1.0, {}}};
    return map;
}

TEST(StableReplies, MissingPartsAndBadNumbersAreRefusedWithTheirTexts) {
    // Rows that take out two fields also fix the order of the checks: a box without v and w is
    // reported for `v`, and a class without owner and srs for its owner. The chunk rows test both
    // ends of the range: -1 is just below it, and 100001 is one past the last index accepted,
    // 100000.
    const std::vector<BrokenReply> cases{
        {"feature_without_box", "/TevStableFeatureApi/GetFeatureDescription", {{"box", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_feature_description(e.api(), 1000))); }, "bbox field is set"},
        {"box_without_v_and_w", "/TevStableFeatureApi/GetFeatureDescription",
         {{"box", {{"v", nullptr}, {"w", nullptr}}}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_feature_description(e.api(), 1000))); }, "`v` is set"},
        {"listed_feature_without_box", "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass",
         {{"box", nullptr}}, 1,
         [](StableEnv& e) { return error_text(e.run(list_features_of_class2(e.api(), 10))); }, "bbox field is set"},
        {"class_without_owner_and_srs", "/TevStableFeatureClassApi/GetFeatureClassDescription",
         {{"owner", nullptr}, {"srs", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_feature_class_description(e.api(), 10))); },
         "owner field is set"},
        {"class_without_srs", "/TevStableFeatureClassApi/GetFeatureClassDescription", {{"srs", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_feature_class_description(e.api(), 10))); },
         "srs field is set"},
        {"model_entry_without_class", "/TevStableFeatureClassApi/ResetFullModel",
         {{"feature_class_description", nullptr}}, 1,
         [](StableEnv& e) { return error_text(e.run(reset_full_model(e.api()))); },
         "feature_class_description field is set"},
        {"model_alias_level_5", "/TevStableFeatureClassApi/ResetFullModel",
         {{"property_aliases", json::array({{{"feature_property_id", "103"}, {"alias", "P"}, {"web_access_level", 5}}})}},
         0, [](StableEnv& e) { return error_text(e.run(reset_full_model(e.api()))); }, "Bad value"},
        {"attribute_value_without_description",
         "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass",
         {{"feature_attribute_values", json::array({{{"value", {{"string_value", "x"}}}}})}}, 0,
         [](StableEnv& e) { return error_text(e.run(get_feature_attribute_values_of_feature_class(e.api(), 10))); },
         "description field is set"},
        {"sfs_attribute_value_without_description", "/TevStableFeatureApi/DownloadFeatureAsSfs",
         {{"feature_attribute_values", json::array({{{"value", {{"string_value", "x"}}}}})}}, 0,
         [](StableEnv& e) { return error_text(e.run(download_feature_as_sfs(e.api(), 1000))); },
         "description field is set"},
        {"colormap_missing", "/TevStableColorMapApi/GetColormap", {{"colormap", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_colormap(e.api(), 61))); }, "Field `colormap` is Some."},
        {"created_colormap_without_nodata_colour", "/TevStableColorMapApi/CreateColormap",
         {{"nodata_color", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(insert_colormap(e.api(), some_map("Created")))); },
         "nodata_color field is set"},
        {"updated_colormap_without_time", "/TevStableColorMapApi/UpdateColormap", {{"updated_at", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(update_colormap(e.api(), 61, some_map("Updated")))); },
         "Timestamp field is set"},
        {"listed_colour_scale_without_ndv", "/TevStableDynamicColorScalesApi/ListColorscales",
         {{"ndv_color", nullptr}}, 0, [](StableEnv& e) { return error_text(e.run(list_colorscales(e.api()))); },
         "ndv_color field is set"},
        {"attribute_alias_level_3", "/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias",
         {{"web_access_level", 3}}, -1,
         [](StableEnv& e) {
             // Web access levels have no fallback value. The request asks for Public, the reply
             // says 3, and the operation fails; an unknown feature type in the next test only
             // turns into Unknown. Handing a made-up access level to the caller is thus ruled out.
             return error_text(e.run(
                 create_update_feature_attribute_alias(e.api(), "T", 100, false, web::WebAccessLevel::Public)));
         },
         "Bad value"},
        {"property_alias_level_minus_1", "/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias",
         {{"web_access_level", -1}}, -1,
         [](StableEnv& e) {
             // The same check from the other side of the range: -1 is refused just like 3 and 5 in
             // the other alias rows. The level that is sent is a valid one, so the error can only
             // stem from the reply.
             return error_text(
                 e.run(create_update_feature_property_alias(e.api(), "P", 103, web::WebAccessLevel::Partner)));
         },
         "Bad value"},
        {"attribute_constraint_without_table", "/TevStableFeatureAttributeApi/AddFeatureAttribute",
         {{"constrained_data", json::object()}}, -1,
         [](StableEnv& e) {
             // The patch makes constrained_data present but empty. The same request succeeds in
             // the next test, where the reply is not given this empty part, so it is the
             // half-filled constraint that is refused, not an attribute without one.
             return error_text(e.run(add_feature_attribute(
                 e.api(), 10, fct::NewAttribute{.name = "dip", .data_type = fct::AttributeDataType::Float})));
         },
         "table field is set"},
        {"created_element_without_body", "/TevStableMomaApi/CreateElement", {{"body", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(create_element(e.api(), "x", 1))); }, "Field `body` is set."},
        {"listed_element_missing", "/TevStableMomaApi/ListElements", {{"element", nullptr}}, 0,
         [](StableEnv& e) { return error_text(e.run(list_elements(e.api()))); }, "element field is set"},
        {"listed_element_without_body", "/TevStableMomaApi/ListElements", {{"element", {{"body", nullptr}}}}, 1,
         [](StableEnv& e) { return error_text(e.run(list_elements(e.api()))); }, "Field `body` is set."},
        {"child_element_without_link", "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
         {{"element_children", json::array({{{"element", {{"id", "5001"}, {"body", {{"label", "x"}}}}}}})}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_all_child_element_infos_for_node_link(e.api(), 0))); },
         "node_link field is set"},
        {"child_feature_without_class", "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
         {{"feature_children", json::array({json::object()})}}, -1,
         [](StableEnv& e) { return error_text(e.run(get_all_child_element_infos_for_node_link(e.api(), 6001))); },
         "simple_feature_class_description field is set"},
        {"child_feature_without_description", "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
         {{"feature_children",
           json::array({{{"feature_class_description", {{"owner", json::object()}, {"srs", json::object()}}}}})}},
         -1,
         [](StableEnv& e) { return error_text(e.run(get_all_child_element_infos_for_node_link(e.api(), 6001))); },
         "feature_description field is set"},
        {"query_filter_area_without_selection", "/TevStableQueryFilterApi/LoadQueryFilter",
         {{"spatial_filter", json::object()}}, -1,
         [](StableEnv& e) { return error_text(e.run(load_query_filter(e.api(), 81))); },
         "Field `selection` should be set."},
        {"query_filter_box_without_v", "/TevStableQueryFilterApi/LoadQueryFilter",
         {{"spatial_filter", {{"bounding_box", {{"o", json::object()}, {"u", json::object()}, {"w", json::object()}}}}}},
         -1, [](StableEnv& e) { return error_text(e.run(load_query_filter(e.api(), 81))); }, "`v` is set"},
        {"commit_without_time", "/TevStableCommitsApi/CreateCommit", {{"created_at", nullptr}}, -1,
         [](StableEnv& e) { return error_text(e.run(create_commit(e.api(), "m"))); }, "Timestamp field is set"},
        // The chunk index sizes the lists of a download: one from the server
        // that is negative or far too large is refused, whatever the type.
        {"sfs_geometry_chunk_id_negative", "/TevStableFeatureApi/DownloadFeatureAsSfs",
         {{"buffer", {{"chunk_id", "-1"}}}}, 0,
         [](StableEnv& e) { return error_text(e.run(download_feature_as_sfs(e.api(), 1000))); },
         "chunk_id -1 out of range (0 to 100000)"},
        {"sfs_geometry_chunk_id_huge", "/TevStableFeatureApi/DownloadFeatureAsSfs",
         {{"buffer", {{"chunk_id", "1099511627776"}}}}, 0,
         [](StableEnv& e) { return error_text(e.run(download_feature_as_sfs(e.api(), 1000))); },
         "chunk_id 1099511627776 out of range (0 to 100000)"},
        {"sfs_property_chunk_id_huge", "/TevStableFeatureApi/DownloadFeatureAsSfs",
         {{"buffer", {{"chunk_id", "9223372036854775807"}}}}, 1,
         [](StableEnv& e) { return error_text(e.run(download_feature_as_sfs(e.api(), 1000))); },
         "chunk_id 9223372036854775807 out of range (0 to 100000)"},
        {"sfs_image_chunk_id_past_the_bound", "/TevStableFeatureApi/DownloadFeatureAsSfs",
         {{"buffer", {{"chunk_type", 2}, {"chunk_id", "100001"}}}}, 1,
         [](StableEnv& e) { return error_text(e.run(download_feature_as_sfs(e.api(), 1000))); },
         "chunk_id 100001 out of range (0 to 100000)"},
    };
    // All rows share this server, so what one row creates, such as the colormap "Created" or the
    // attribute "dip", is still there for the rows after it. Rows therefore should not depend on
    // counts or on names being free.
    StableEnv env;
    for (const auto& c : cases) {
        // The fault has to be in place before the call, as it changes the reply while the call is
        // being answered.
        env.break_reply(c.method, c.patch, c.index);
        // EXPECT and not ASSERT, so that one wrong row does not hide the results of the rows after
        // it; the name tells which row it was.
        EXPECT_EQ(c.call(env), c.error) << c.name;
        // Each case's call takes its fault; one left over would be a case
        // that never reached its method.
        EXPECT_TRUE(env.server().control("faults").empty()) << c.name;
        // A fault left by a row that failed would otherwise hit the next row using the same
        // method, as the first two rows do, and make that one fail for the wrong reason.
        env.server().clear_faults();
    }
}

// Numbers the client does not know become its fallback value with a
// warning; the call succeeds.
TEST(StableReplies, UnknownNumbersBecomeFallbackValues) {
    StableEnv env;
    // Stays in place for the rest of the test, so its counts run over every call below. Each
    // warning names its enum type, which keeps the counts of 1 independent of each other.
    tev3_api::testing::LogCapture log;
    // Two unknown numbers in one reply: the first must not end the conversion, and each gets a
    // warning of its own.
    env.break_reply("/TevStableFeatureApi/GetFeatureDescription", {{"type", 42}, {"lock_state", 7}});
    auto d = env.run(get_feature_description(env.api(), 1000));
    ASSERT_TRUE(d) << d.error().full();
    EXPECT_EQ(d->feature_type, fct::FeatureType::Unknown);
    EXPECT_EQ(d->lock_state, fct::FeatureLockState::Unknown);
    EXPECT_EQ(log.with_message("Unknown enum variant for FeatureType").size(), 1u);
    EXPECT_EQ(log.with_message("Unknown enum variant for FeatureLockState").size(), 1u);

    env.break_reply("/TevStableFeatureAttributeApi/AddFeatureAttribute", {{"type", 9}});
    auto a = env.run(add_feature_attribute(
        env.api(), 10, fct::NewAttribute{.name = "dip", .data_type = fct::AttributeDataType::Float}));
    ASSERT_TRUE(a) << a.error().full();
    // The request asked for Float, so Unknown shows that the result is read from the reply and not
    // copied from what was sent.
    EXPECT_EQ(a->data_type, fct::AttributeDataType::Unknown);
    EXPECT_EQ(log.with_message("Unknown enum variant for AttributeDataType").size(), 1u);

    // Again two numbers at once, here for the data type and the kind of a property; both have to
    // fall back separately.
    env.break_reply("/TevStableFeaturePropertyApi/AddFeatureProperty", {{"type", 10}, {"kind", 2}});
    auto p = env.run(add_feature_property(env.api(), 10, fct::NewProperty{.name = "phi"}));
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->data_type, fct::PropertyDataType::Unknown);
    EXPECT_EQ(p->kind, fct::FeaturePropertyKind::Unknown);

    env.break_reply("/TevStableMomaApi/CreateLinkAdjacency", {{"target_type", 7}});
    auto link = env.run(create_link_adjacency(env.api(), 0, 5003, 0, 1, moma_api::types::TargetType::Element));
    ASSERT_TRUE(link) << link.error().full();
    // Unknown may come in but cannot go out again: create_link_adjacency refuses to send it. A
    // caller that copies this link has to choose a target type first.
    EXPECT_EQ(link->target_type, moma_api::types::TargetType::Unknown);
    EXPECT_EQ(log.with_message("Unknown enum variant for TargetType").size(), 1u);
}

// The reply fails only after the server has granted the lock, and the caller gets an error without
// the token needed to release it. acquire_lock therefore has to send the release itself; the test
// never calls one, so the ReleaseLock found in the journal is its doing, and it is finished by the
// time the operation returns.
TEST(StableReplies, LockWithoutTimeIsGivenBack) {
    StableEnv env;
    env.break_reply("/TevStableLockApi/AcquireLock", {{"created_at", nullptr}});
    auto lock = env.run(acquire_lock(env.api(), 1000));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "Timestamp field is set");
    // The server had granted the lock; nothing of it may stay behind.
    auto released = env.calls("/TevStableLockApi/ReleaseLock");
    // ASSERT because the lines below index the first entry. Exactly one call also rules out a
    // release that is sent twice.
    ASSERT_EQ(released.size(), 1u);
    // Status 0 is OK in gRPC: the server accepted the release, it was not merely sent.
    EXPECT_EQ(released[0]["status"], 0);
    // The default of value() makes a missing token look like an empty one, so both fail this
    // check.
    EXPECT_FALSE(released[0]["requests"][0].value("lock", "").empty());
    // Looks at the server's own state, independently of the journal. The description fetched next
    // confirms the same from the client's side.
    EXPECT_TRUE(env.server().dump()["locks"].empty());
    auto described = env.run(get_feature_description(env.api(), 1000));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->lock_state, fct::FeatureLockState::Unlocked);
}

// The token alone selects the feature here. The id 1000 is given only when the lock is acquired,
// so finding it in the answer shows that the server looked it up through the token.
TEST(StableReplies, FeatureOfALock) {
    StableEnv env;
    auto lock = env.run(acquire_lock(env.api(), 1000));
    ASSERT_TRUE(lock) << lock.error().message();
    auto held = env.run(get_feature_description_for_lock(env.api(), lock->lock));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->id, 1000);
    EXPECT_EQ(env.calls("/TevStableLockApi/GetFeatureDescriptionForLock")[0]["requests"][0]["lock"], lock->lock);
    // The call ends without any message. That must become an error and not a description filled
    // with default values.
    env.server().add_fault({{"method", "/TevStableLockApi/GetFeatureDescriptionForLock"}, {"no_reply", true}});
    EXPECT_EQ(error_text(env.run(get_feature_description_for_lock(env.api(), lock->lock))),
              "code: 'Internal error', message: \"Missing response message.\"");
    // By now the fault has been used up by the call above, so this error is the server's own
    // answer. Only a part of its text is looked for, the rest is left open.
    EXPECT_NE(error_text(env.run(get_feature_description_for_lock(env.api(), "no such lock"))).find("Invalid lock"),
              std::string::npos);
}

TEST(StableReplies, LockAndCommitTimesAndStates) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        std::string text;
    };
    StableEnv env;
    tev3_api::testing::LogCapture log;
    // The fraction is written with none, 3, 6 or 9 digits, the fewest that lose nothing: 500000000
    // ns gives .500, 1000 ns gives .000001, and 1500 ns needs all nine, .000001500. The last row
    // is the final second of a leap day, one second before 1 March 2024. No time zone is appended.
    for (const auto& c : std::vector<Case>{{0, 0, "1970-01-01T00:00:00"},
                                          {0, 500000000, "1970-01-01T00:00:00.500"},
                                          {0, 1000, "1970-01-01T00:00:00.000001"},
                                          {0, 1500, "1970-01-01T00:00:00.000001500"},
                                          {1709251199, 250000000, "2024-02-29T23:59:59.250"}}) {
        // The seconds are a 64-bit number, which the JSON form of protobuf writes as a string,
        // while the 32-bit nanos stay a plain number. The unknown lock state rides along in each
        // round and must not disturb the time.
        env.break_reply("/TevStableLockApi/AcquireLock",
                        {{"created_at", {{"seconds", std::to_string(c.seconds)}, {"nanos", c.nanos}}}, {"lock_state", 7}});
        auto lock = env.run(acquire_lock(env.api(), 1000));
        ASSERT_TRUE(lock) << lock.error().full();
        EXPECT_EQ(lock->created_at, c.text);
        EXPECT_EQ(lock->lock_state, fct::FeatureLockState::Unknown);
    }
    // Five rounds, five warnings: the same unknown number is reported for each reply and not just
    // the first time.
    EXPECT_EQ(log.with_message("Unknown enum variant for FeatureLockState").size(), 5u);

    // Absent and 0 are different users; an empty message sends an empty body.
    env.break_reply("/TevStableCommitsApi/CreateCommit", {{"user_id", nullptr}});
    auto without = env.run(create_commit(env.api(), ""));
    ASSERT_TRUE(without) << without.error().full();
    EXPECT_FALSE(without->user_id);
    // back() is the call just made, so this has to be read before the next commit is sent. An
    // empty string is a default value that protobuf leaves out, hence a body of 0 bytes.
    EXPECT_EQ(env.calls("/TevStableCommitsApi/CreateCommit").back()["request_sizes"][0], 0);
    env.break_reply("/TevStableCommitsApi/CreateCommit", {{"user_id", 0}});
    auto with = env.run(create_commit(env.api(), "m"));
    ASSERT_TRUE(with);
    // Checks presence and value in one go, since an empty optional does not compare equal to 0.
    EXPECT_EQ(with->user_id, 0);
}

// Shows which check speaks first when a reply has several faults, and which odd values are
// accepted. Changing the order of the checks in the conversion changes these texts.
TEST(StableReplies, ColorScaleChecksInOrder) {
    struct Case {
        const char* name;
        json patch;
        std::string error;  // empty: success
    };
    // Alone, this removal gives "Ndv color is set". In the row entry_checked_before_ndv the same
    // removal stands beside an interval without a colour, and the error names the interval's
    // colour. The two rows together prove that the entries are converted before the ndv colour is
    // looked at.
    const json ndv_gone = {{"dynamic_colorscale", {{"ndv_color", nullptr}}}};
    std::vector<Case> cases{
        {"no_scale", {{"dynamic_colorscale", nullptr}, {"constraint_infos", {{"hex", "c"}}}}, "Color scale is set"},
        {"no_color_column", {{"constraint_infos", {{"constraint_table_name", "t"}}}}, "`color_column` is set"},
        {"entry_checked_before_ndv",
         {{"dynamic_colorscale", {{"ndv_color", nullptr}}}, {"interval_dcv", json::array({{{"id", "1"}, {"to_value", 1}}})}},
         "color field is set"},
        {"no_ndv", ndv_gone, "Ndv color is set"},
        {"level_3", {{"dynamic_colorscale", {{"access_level", 3}}}}, "Bad value"},
        {"level_minus_1", {{"dynamic_colorscale", {{"access_level", -1}}}}, "Bad value"},
    };
    StableEnv env;
    for (const auto& c : cases) {
        // The fault is used up by the call in the next line, so every round starts from the
        // server's full answer again and the patches do not add up.
        env.break_reply("/TevStableDynamicColorScalesApi/GetColorscale", c.patch);
        EXPECT_EQ(error_text(env.run(get_colorscale(env.api(), 71))), c.error) << c.name;
    }

    // No entries and no matcher are no failure; an empty schema name reads
    // as none.
    env.break_reply("/TevStableDynamicColorScalesApi/GetColorscale",
                    {{"interval_dcv", nullptr},
                     {"dynamic_colorscale", {{"regex", nullptr}, {"scale_type", 3}}},
                     {"constraint_infos", {{"constraint_table_name", "t"}, {"hex", "c"}}}});
    auto bare = env.run(get_colorscale(env.api(), 71));
    ASSERT_TRUE(bare) << bare.error().full();
    // A scale without entries has no list at all, rather than an empty one, so callers have to
    // test for it before reading.
    EXPECT_FALSE(bare->intervals);
    EXPECT_FALSE(bare->quanta);
    EXPECT_FALSE(bare->regex);
    EXPECT_EQ(bare->scale_type, dynamic_color_scales::ColorScaleKind::Discrete);
    // ASSERT because the two checks below reach into the constraint.
    ASSERT_TRUE(bare->constraint);
    EXPECT_FALSE(bare->constraint->constraint_schema_name);
    // With only hex given, the constraint reads its colours from one column. The expected value is
    // wrapped in ColorColumn so that both sides have the same type.
    EXPECT_EQ(bare->constraint->color_column, ColorColumn(ColorScaleSingleColumn{"c"}));

    // Scale types do have a fallback: 4 and -1, on either side of the known numbers, become
    // Unknown and the call succeeds. The access levels 3 and -1 in the table above end it instead.
    for (auto [number, kind] : std::vector<std::pair<int, dynamic_color_scales::ColorScaleKind>>{
             {2, dynamic_color_scales::ColorScaleKind::Continuous},
             {4, dynamic_color_scales::ColorScaleKind::Unknown},
             {-1, dynamic_color_scales::ColorScaleKind::Unknown}}) {
        env.break_reply("/TevStableDynamicColorScalesApi/GetColorscale",
                        {{"dynamic_colorscale", {{"scale_type", number}}}});
        auto s = env.run(get_colorscale(env.api(), 71));
        ASSERT_TRUE(s) << number;
        EXPECT_EQ(s->scale_type, kind) << number;
    }
}

// A link that the walk reaches again (here the deepest link names the
// first as its child) fails the walk instead of sending it round for ever.
TEST(StableReplies, MomaCycleEndsTheWalk) {
    // Only the three elements given here, in one chain: link 11 at the root, 12 below 11, 13 below
    // 12. With one link on each level the order of the walk's calls is fixed, which the count of
    // calls to skip further down relies on.
    StableEnv env({.seed = "", .seed_json = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "momaElements": [{"id": 1, "body": {"label": "a", "owner_id": 1}},
                         {"id": 2, "body": {"label": "b", "owner_id": 1}},
                         {"id": 3, "body": {"label": "c", "owner_id": 1}}],
        "momaLinks": [{"id": 11, "ref_id": 1, "target_type": "TargetType_Element", "parent_id": 0, "owner_id": 1},
                      {"id": 12, "ref_id": 2, "target_type": "TargetType_Element", "parent_id": 11, "owner_id": 1},
                      {"id": 13, "ref_id": 3, "target_type": "TargetType_Element", "parent_id": 12, "owner_id": 1}]
    })")});
    // A reply that is well formed in itself: link 11 as a child of 13. No check of a single reply
    // can find the fault, only the walk, which remembers the links it has already reached.
    const json back_to_the_top = {
        {"element_children",
         json::array({{{"element", {{"id", "1"}, {"body", {{"label", "a"}, {"owner_id", 1}}}}},
                       {"node_link",
                        {{"id", "11"}, {"ref_id", "1"}, {"target_type", "TargetType_Element"}, {"parent_id", "13"}}}}})}};
    // The calls for 0, 11 and 12 pass; the one for 13 answers link 11.
    env.break_reply("/TevStableMomaApi/GetAllChildElementInfosForNodeLink", back_to_the_top, -1, 3);
    auto tree = env.run(walk_moma_tree(env.api()));
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "Moma link 11 reached twice");
    // The calls for 0, 11, 12 and 13 and no fifth: the repeated link is refused before its
    // children are asked for again. If it were asked, the walk would go round.
    EXPECT_EQ(env.calls("/TevStableMomaApi/GetAllChildElementInfosForNodeLink").size(), 4u);

    // A child that names the root itself is a cycle as well.
    env.break_reply("/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
                    {{"element_children",
                      json::array({{{"element", {{"id", "1"}, {"body", {{"label", "a"}}}}},
                                    {"node_link", {{"id", "0"}, {"ref_id", "1"}}}}})}});
    // The root has no link of its own, yet 0 has to count as reached from the start for this to be
    // found. The child's target type is left out, which reads as Element, so it is not skipped as
    // an unknown target would be.
    auto root = env.run(walk_moma_tree(env.api()));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "Moma link 0 reached twice");
}

// A part that comes without its sub-feature kind in a feature whose parts
// have kinds would be cut from the result: the download warns, and the copy
// path, which asks for strict parts, fails.
TEST(StableReplies, SfsPartWithoutItsKindIsReported) {
    StableEnv env;
    // An unchanged download first, as the measure for the broken ones: two parts, each with its
    // geometry text. The ASSERTs on the sizes also guard the indexing further down.
    auto whole = env.run(download_feature_as_sfs(env.api(), 3001));
    ASSERT_TRUE(whole) << whole.error().full();
    ASSERT_EQ(whole->parts.size(), 2u);
    ASSERT_EQ(whole->geometry_texts.size(), 2u);

    // Started after the clean download, so the warnings found below belong to the broken one.
    tev3_api::testing::LogCapture log;
    env.break_reply("/TevStableFeatureApi/DownloadFeatureAsSfs", {{"subfeature_kind", nullptr}}, 1);
    auto lenient = env.run(download_feature_as_sfs(env.api(), 3001));
    ASSERT_TRUE(lenient) << lenient.error().full();
    EXPECT_EQ(lenient->parts.size(), 1u);
    // What remains is the first part with its text unchanged; the second, whose kind was taken
    // out, is gone from the texts as well as from the parts, so the two lists still match.
    EXPECT_EQ(lenient->geometry_texts, std::vector<std::string>{whole->geometry_texts[0]});
    EXPECT_FALSE(log.with_message("SFS part without sub-feature kind in a feature with sub-feature kinds").empty());
    EXPECT_FALSE(log.with_message("SFS parts without sub-feature kind dropped").empty());

    // The earlier fault was used up by the lenient download, so it is set again to give the strict
    // one the same reply.
    env.break_reply("/TevStableFeatureApi/DownloadFeatureAsSfs", {{"subfeature_kind", nullptr}}, 1);
    // Only the option differs from the lenient call. With strict_parts the loss is an error and no
    // result is returned, so a copy cannot be written with a part missing.
    auto strict = env.run(download_feature_as_sfs(env.api(), 3001, SfsDownloadOptions{.strict_parts = true}));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "SFS part 1 arrived without its sub-feature kind");
}

} // namespace
} // namespace stable_api_replies_test
