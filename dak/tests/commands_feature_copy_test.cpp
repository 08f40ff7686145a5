// add_feature and edit_feature through the program's dispatch, between two
// real test storage servers over TLS, read back from the destination's
// dump: texts byte-equal to the source's, property ids by name, attribute
// values, one commit holding the one change, no lock left. A copy that
// fails at any step leaves nothing half-done.

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_commands_support.hpp"
#include "cutting_proxy.hpp"
#include "test_server/client.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/stable_api/attributes.hpp"
#include "tev3_api/stable_api/sfs.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace dak::catalogue_tests {
namespace {

using nlohmann::json;

test_server::ServerOptions copy_server(std::optional<json> extra = std::nullopt) {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.seed_json = std::move(extra);
    return o;
}

json feature_info(std::int64_t id, const std::string& name, json values = json::array()) {
    return json{{"id", id},
                {"name", name},
                {"color", {{"r", 0.25}, {"g", 0.5}, {"b", 0.75}, {"a", 0.125}}},
                {"modelFeature", "model of " + name},
                {"objectPropertyValues", std::move(values)}};
}

// Values of every attribute type, and the three the front end may send
// but that are always written from the dedicated fields.
json usual_values() {
    return json::array({{{"name", "throw"}, {"value", "2.5"}},
                        {{"name", "count"}, {"value", "+5"}},
                        {{"name", "active"}, {"value", "true"}},
                        {{"name", "age"}, {"value", ""}},
                        {{"name", "Color"}, {"value", "not a colour"}},
                        {{"name", "oname"}, {"value", "not the name"}},
                        {{"name", "model_feature"}, {"value", "not the model"}},
                        {{"name", "m_sample_interval"}, {"value", "4"}}});
}

json add_args(const json& source, const json& target, json info, std::int64_t class_id) {
    return json{{"sourceLogin", source},
                {"targetLogin", target},
                {"payload", {{"featureInfo", std::move(info)}, {"featureClassId", class_id}}}};
}

json edit_args(const json& source, const json& target, json info, std::int64_t feature_id) {
    return json{{"sourceLogin", source},
                {"targetLogin", target},
                {"payload", {{"featureInfo", std::move(info)}, {"id", feature_id}}}};
}

std::string class_name(const json& dump, std::int64_t class_id) {
    for (const auto& c : dump.at("featureClasses"))
        if (test_server::seed::number(c.at("id")) == class_id) return c.at("name");
    return "?";
}

std::size_t feature_count(const json& dump) {
    std::size_t n = 0;
    for (const auto& c : dump.at("featureClasses")) n += c.at("features").size();
    return n;
}

std::string commit_message(const json& dump, std::int64_t id) {
    for (const auto& c : dump.at("commits"))
        if (test_server::seed::number(c.at("id")) == id) return c.value("commit_message", "");
    return "<no commit>";
}

// Parts as text and kind only, for byte comparison with the source.
json part_texts(const json& feature) {
    json out = json::array();
    for (const auto& p : feature.at("parts"))
        out.push_back({p.at("geometry"), p.at("property"), p.value("subfeatureKind", "")});
    return out;
}

struct Servers {
    test_server::TestServer source;
    test_server::TestServer destination;
    json source_login;
    json target_login;

    explicit Servers(std::optional<json> source_extra = std::nullopt)
        : source(copy_server(std::move(source_extra))), destination(copy_server()),
          source_login(login_of(source)), target_login(login_of(destination)) {}
};

struct KindCase {
    std::string kind;
    std::int64_t class_id;
    // Ids the class-level property columns map to, in column order.
    std::vector<std::int64_t> property_ids;
};

const std::vector<KindCase>& kind_cases() {
    static const std::vector<KindCase> cases = {
        {"PointSet", 10, {10001, 10002}},
        {"MultiLine", 11, {11001}},
        // Columns "b;a": mapped by name, not by position.
        {"Tin", 12, {12002, 12001}},
        {"Tetrahedral", 13, {13001}},
        {"Voxet", 14, {14001, 14002}},
        // The elevation column is no property.
        {"ElevationGrid", 15, {15001}},
        {"Segy2D", 16, {16001}},
        {"Segy3D", 17, {17001}},
        // Sub-feature parts: ids per part, none for the class itself.
        {"sub-feature parts", 18, {}},
        // Time domain: the destination class's coordinate system goes along.
        {"time-domain Tin", 19, {19001}},
    };
    return cases;
}

void expect_attributes(const json& f, const std::string& name, const std::string& what) {
    const auto& a = f.at("attributes");
    // The page sends red, green, blue, alpha; the colour arrives whole.
    EXPECT_EQ(a.at("Color").at("color_value"), (json{{"r", 0.25}, {"g", 0.5}, {"b", 0.75}, {"a", 0.125}})) << what;
    EXPECT_EQ(a.at("oname"), (json{{"string_value", name}})) << what;
    EXPECT_EQ(a.at("model_feature"), (json{{"string_value", "model of " + name}})) << what;
    EXPECT_EQ(a.at("throw"), (json{{"float_value", 2.5}})) << what;
    EXPECT_EQ(a.at("count"), (json{{"int_value", "5"}})) << what;
    EXPECT_EQ(a.at("active"), (json{{"bool_value", true}})) << what;
    EXPECT_TRUE(a.at("age").contains("not_set")) << what << ": " << a.at("age");
}

TEST(FeatureCopyCommands, EveryKindIsAddedAndUpdatedAsItLeft) {
    Servers s;
    Commands commands;
    const json source_dump = s.source.dump();
    for (const auto& c : kind_cases()) {
        const std::int64_t source_id = c.class_id * 100;
        const json& source_feature = *test_server::seed::dump_feature(source_dump, source_id);
        const std::string cname = class_name(source_dump, c.class_id);

        // A new feature in the class of the same name.
        s.destination.clear_journal();
        auto added = commands.call("add_feature", add_args(s.source_login, s.target_login,
                                                           feature_info(source_id, "copy of " + cname, usual_values()),
                                                           c.class_id));
        ASSERT_TRUE(added.ok) << c.kind << ": " << added.text;
        const std::int64_t new_id = json::parse(added.text).get<std::int64_t>();
        json dump = s.destination.dump();
        const json* f = test_server::seed::dump_feature(dump, new_id);
        ASSERT_NE(f, nullptr) << c.kind;
        EXPECT_EQ(test_server::seed::number(f->at("feature_class_id")), c.class_id) << c.kind;
        EXPECT_EQ(part_texts(*f), part_texts(source_feature)) << c.kind;
        EXPECT_EQ(f->value("propertyIds", std::vector<std::int64_t>{}), c.property_ids) << c.kind;
        expect_attributes(*f, "copy of " + cname, c.kind + " added");
        const std::int64_t commit = f->at("commitId");
        EXPECT_EQ(commit_message(dump, commit), "DAK: Uploading Feature copy of " + cname + " into Class geo." + cname);
        EXPECT_EQ(dump.at("commitChanges").at(std::to_string(commit)),
                  (json::array({{{"change", "created"}, {"featureId", new_id}}})))
            << c.kind;
        EXPECT_TRUE(dump.at("locks").empty()) << c.kind;

        // The same source replaces the content of the class's second feature.
        const std::int64_t target_id = c.class_id * 100 + 1;
        s.destination.clear_journal();
        auto edited = commands.call("edit_feature", edit_args(s.source_login, s.target_login,
                                                              feature_info(source_id, "edited " + cname, usual_values()),
                                                              target_id));
        ASSERT_TRUE(edited.ok) << c.kind << ": " << edited.text;
        EXPECT_EQ(edited.text, "null");
        dump = s.destination.dump();
        f = test_server::seed::dump_feature(dump, target_id);
        EXPECT_EQ(part_texts(*f), part_texts(source_feature)) << c.kind;
        EXPECT_EQ(f->value("propertyIds", std::vector<std::int64_t>{}), c.property_ids) << c.kind;
        expect_attributes(*f, "edited " + cname, c.kind + " edited");
        const std::int64_t edit_commit = f->at("commitId");
        EXPECT_EQ(commit_message(dump, edit_commit),
                  fmt::format("DAK: Updating Feature {} two({}) in Class geo.{}", cname, target_id, cname));
        EXPECT_EQ(dump.at("commitChanges").at(std::to_string(edit_commit)),
                  (json::array({{{"change", "updated"}, {"featureId", target_id}}})))
            << c.kind;
        EXPECT_TRUE(dump.at("locks").empty()) << c.kind;
        // The storage ends the lock of a successful update itself.
        EXPECT_TRUE(s.destination.journal("/TevStableLockApi/ReleaseLock").empty()) << c.kind;
        // The update names no feature: the lock does.
        const auto update = requests(s.destination, "/TevStableFeatureApi/UpdateFeatureFromSfs");
        ASSERT_EQ(update.size(), 1U) << c.kind;
        EXPECT_FALSE(update.front().at("header").contains("feature_id")) << c.kind;
    }
    // Sub-feature parts keep their kinds, their values and their own ids;
    // a part without properties before one with them maps none.
    const json dump = s.destination.dump();
    const json& wells = *test_server::seed::dump_feature(dump, 1801);
    ASSERT_EQ(wells.at("parts").size(), 2U);
    EXPECT_EQ(wells.at("parts")[0].at("attributes"), (json{{"quality", {{"string_value", "good"}}}}));
    EXPECT_FALSE(wells.at("parts")[0].contains("propertyIds"));
    EXPECT_EQ(wells.at("parts")[1].at("attributes"),
              (json{{"pick", {{"string_value", "top"}}}, {"rank", {{"int_value", "2"}}}}));
    EXPECT_EQ(wells.at("parts")[1].at("propertyIds"), (json::array({18103})));
}

TEST(FeatureCopyCommands, EdgeCases) {
    // A source class in an SRS the destination lacks, and features whose
    // property heads do not fit.
    const json extra = json::parse(R"J({
      "srs": [{"id": 7, "name": "Nowhere", "proj_4_param": "+proj=longlat", "code_type": "EPSG", "code_name": "9999"}],
      "featureClasses": [
        {"id": 40, "name": "Elsewhere", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7, "coordinatesystem": 1,
         "features": [{"id": 4000, "name": "E", "parts": [{"geometry": "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))"}]}]},
        {"id": 41, "name": "Odd", "type": "FeatureType_PointSet", "ownerId": 1, "srsId": 1, "coordinatesystem": 1,
         "features": [
           {"id": 4100, "name": "missing type", "parts": [{"geometry": "multipoint z ((1 1 1))",
                                                           "property": "porosity;facies\nfloat\n(1)"}]},
           {"id": 4101, "name": "unknown column", "parts": [{"geometry": "multipoint z ((1 1 1))",
                                                             "property": "permeability\nfloat\n(1)"}]},
           {"id": 4102, "name": "other kind", "parts": [{"geometry": "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))",
                                                         "property": "porosity\nfloat\n(1;2;3;4)"}]}]}]
    })J");
    Servers s(extra);
    Commands commands;
    // A storage gives every class "Color"; class 21 loses it here, through
    // the server's own attribute deletion, and then cannot receive a copy.
    {
        std::int64_t color_id = 0;
        const json dump = s.destination.dump();
        for (const auto& c : dump.at("featureClasses"))
            if (test_server::seed::number(c.at("id")) == 21)
                for (const auto& a : c.at("feature_attribute_descriptions"))
                    if (a.at("name") == "Color") color_id = test_server::seed::number(a.at("id"));
        ASSERT_NE(color_id, 0) << "the server gives every class a Color attribute";
        test_server::client::Runtime rt;
        auto channel = test_server::client::open_channel(rt, s.destination);
        auto api = rt.run(test_server::client::connect(rt.holder(), channel));
        ASSERT_TRUE(*api) << api->error().full();
        const std::string deleted = rt.run(
            [](tev3_api::TevApi& a, std::int64_t id) -> asio::awaitable<std::string> {
                auto r = co_await tev3_api::stable_api::delete_feature_attribute(a.stable(), id);
                co_return r ? std::string("ok") : r.error().message();
            }(**api, color_id));
        ASSERT_EQ(deleted, "ok");
    }
    auto values = [](std::string name, std::string value) {
        return json::array({{{"name", std::move(name)}, {"value", std::move(value)}}});
    };
    struct Case {
        std::string name;
        std::int64_t source_id;
        json values;
        std::int64_t class_id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"decimal for an integer", 1000, values("count", "5.0"), 10,
         "Failed to convert attribute value: invalid digit found in string."},
        {"lone sign", 1000, values("count", "-"), 10, "Failed to convert attribute value: invalid digit found in string."},
        {"integer too large", 1000, values("count", "9223372036854775808"), 10,
         "Failed to convert attribute value: number too large to fit in target type."},
        {"integer too small", 1000, values("count", "-9223372036854775809"), 10,
         "Failed to convert attribute value: number too small to fit in target type."},
        {"not a float", 1000, values("throw", "1,5"), 10, "Failed to convert attribute value: invalid float literal."},
        {"not a boolean", 1000, values("active", "True"), 10,
         "Failed to convert attribute value: provided string was not `true` or `false`."},
        {"unknown attribute", 1000, values("nope", "1"), 10, "Feature Attribute nope not found."},
        {"destination without Color", 1000, json::array(), 21, "Feature Attribute Color not found."},
        {"unknown SRS", 4000, json::array(), 12, "Srs EPSG:9999 not found."},
        {"unknown source id", 424242, json::array(), 10, "Feature 424242 not found"},
        {"unknown destination class", 1000, json::array(), 424242, "Feature class 424242 not found"},
        // A grid takes the streamed road, which this grid's source cannot serve.
        {"SGrid source without a streamed geometry", 2000, json::array(), 20,
         "Feature 2000 holds no streamed geometry on the test server"},
        {"property head short of a type", 4100, json::array(), 10,
         "Property types and names do not match: Something is missing."},
        {"column the class lacks", 4101, json::array(), 10, "Failed to find source property permeability."},
        {"geometry of another kind", 4102, json::array(), 10, "Expected exactly 1 parsed feature header, but got 0."},
        {"SEG-Y class without trace_data", 1600, json::array(), 19, "Missing trace_data property for SEG-Y."},
    };
    const json before = s.destination.dump();
    for (const auto& c : cases) {
        s.destination.clear_journal();
        auto a = commands.call("add_feature", add_args(s.source_login, s.target_login,
                                                       feature_info(c.source_id, "x", c.values), c.class_id));
        EXPECT_FALSE(a.ok) << c.name;
        // Remote refusals arrive with their status; local texts exactly.
        if (a.text.starts_with("code: ")) {
            EXPECT_NE(a.text.find("message: \"" + c.error + "\""), std::string::npos) << c.name << ": " << a.text;
        } else {
            EXPECT_EQ(a.text, c.error) << c.name;
        }
        // Nothing was written to the destination: no commit, no feature.
        for (const auto& m : writes(s.destination)) {
            EXPECT_TRUE(m.find("Get") != std::string::npos || m.find("List") != std::string::npos)
                << c.name << ": " << m;
        }
    }
    const json after = s.destination.dump();
    EXPECT_EQ(after.at("commits"), before.at("commits"));
    EXPECT_EQ(feature_count(after), feature_count(before));

    // A destination feature of another class gets the ids of its own class
    // (the same names in another order).
    auto e = commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "P"), 2201));
    ASSERT_TRUE(e.ok) << e.text;
    EXPECT_EQ(test_server::seed::dump_feature(s.destination.dump(), 2201)->at("propertyIds"), (json::array({22002, 22001})));
    // An unknown destination feature fails at once, with no commit and no lock.
    const auto commits = s.destination.dump().at("commits").size();
    auto u = commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "P"), 777777));
    EXPECT_NE(u.text.find("Feature 777777 not found"), std::string::npos) << u.text;
    EXPECT_EQ(s.destination.dump().at("commits").size(), commits);
    auto g = commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(2000, "G"), 2001));
    EXPECT_NE(g.text.find("Feature 2000 holds no streamed geometry on the test server"), std::string::npos) << g.text;

    // Four copies at once: four features, four commits of one change each.
    std::vector<std::future<app::Answer>> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(std::async(std::launch::async, [&, i] {
            return commands.call("add_feature", add_args(s.source_login, s.target_login,
                                                         feature_info(1200, fmt::format("parallel {}", i)), 12));
        }));
    }
    std::set<std::int64_t> ids;
    for (auto& r : running) {
        auto a = r.get();
        ASSERT_TRUE(a.ok) << a.text;
        ids.insert(json::parse(a.text).get<std::int64_t>());
    }
    EXPECT_EQ(ids.size(), 4U);
    const json dump = s.destination.dump();
    std::set<std::int64_t> commit_ids;
    for (auto id : ids) {
        const json* f = test_server::seed::dump_feature(dump, id);
        ASSERT_NE(f, nullptr);
        commit_ids.insert(f->at("commitId").get<std::int64_t>());
        EXPECT_EQ(dump.at("commitChanges").at(std::to_string(f->at("commitId").get<std::int64_t>())).size(), 1U);
    }
    EXPECT_EQ(commit_ids.size(), 4U);
}

// A feature whose geometry text spans two download messages.
json big_feature_seed() {
    std::string geometry = "multipoint z (";
    for (int i = 0; geometry.size() < 1'300'000; ++i) geometry += fmt::format("{}({} {} -{})", i ? ", " : "", i, i, i);
    geometry += ")";
    return json{{"featureClasses",
                 json::array({{{"id", 42},
                               {"name", "Large"},
                               {"type", "FeatureType_PointSet"},
                               {"ownerId", 1},
                               {"srsId", 1},
                               {"coordinatesystem", 1},
                               {"features", json::array({{{"id", 4200},
                                                          {"name", "large"},
                                                          {"parts", json::array({{{"geometry", geometry}}})}}})}}})}};
}

TEST(FeatureCopyCommands, FaultsLeaveNothingHalfDone) {
    struct Row {
        std::string name;
        bool on_source;
        json fault;
        // Part of the answer's text; the rest may depend on the transport.
        std::string error;
        bool stream_opened;
        bool edit_only = false;
    };
    const std::string download = "/TevStableFeatureApi/DownloadFeatureAsSfs";
    const std::vector<Row> rows = {
        {"source refused", true, {{"method", download}, {"code", 14}, {"message", "source down"}}, "source down", false},
        {"source fails after a message", true,
         {{"method", download}, {"code", 13}, {"message", "source broke"}, {"after_messages", 1}}, "source broke", false},
        {"source resets after a message", true, {{"method", download}, {"reset_stream", true}, {"after_messages", 1}}, "",
         false},
        {"source ends early with OK", true, {{"method", download}, {"end_after_messages", 1}},
         "Downloaded SFS text of part 0 is incomplete", false},
        {"destination class refused", false,
         {{"method", "/TevStableFeatureClassApi/GetFeatureClassDescription"}, {"code", 14}, {"message", "no class"}},
         "no class", false},
        {"destination SRS list refused", false,
         {{"method", "/TevStableSrsApi/ListSrs"}, {"code", 14}, {"message", "no srs"}}, "no srs", false},
        {"lock held by another user", false,
         {{"method", "/TevStableLockApi/AcquireLock"}, {"code", 9}, {"message", "Locked by another user"}},
         "Locked by another user", false, true},
        {"commit refused", false,
         {{"method", "/TevStableCommitsApi/CreateCommit"}, {"code", 7}, {"message", "no commits today"}},
         "no commits today", false},
        {"stream refused at once", false, {{"method", "*STREAM*"}, {"code", 3}, {"message", "refused"}}, "refused",
         true},
        {"stream fails after a message", false,
         {{"method", "*STREAM*"}, {"code", 13}, {"message", "broke midway"}, {"after_messages", 1}}, "broke midway",
         true},
        {"stream reset after a message", false, {{"method", "*STREAM*"}, {"reset_stream", true}, {"after_messages", 1}},
         "", true},
    };
    Servers s(big_feature_seed());
    Commands commands;
    for (const bool edit : {false, true}) {
        for (const auto& row : rows) {
            if (row.edit_only && !edit) continue;
            const std::string what = std::string(edit ? "edit: " : "add: ") + row.name;
            json fault = row.fault;
            if (fault.at("method") == "*STREAM*") {
                fault["method"] = edit ? "/TevStableFeatureApi/UpdateFeatureFromSfs"
                                       : "/TevStableFeatureApi/UploadNewFeatureFromSfs";
            }
            auto& server = row.on_source ? s.source : s.destination;
            s.source.clear_faults();
            s.destination.clear_faults();
            server.add_fault(fault);
            s.destination.clear_journal();
            const json before = s.destination.dump();
            const json info = feature_info(4200, "large");
            auto a = edit ? commands.call("edit_feature", edit_args(s.source_login, s.target_login, info, 1001))
                          : commands.call("add_feature", add_args(s.source_login, s.target_login, info, 10));
            EXPECT_FALSE(a.ok) << what;
            if (!row.error.empty()) {
                EXPECT_NE(a.text.find(row.error), std::string::npos) << what << ": " << a.text;
            }
            const json after = s.destination.dump();
            EXPECT_EQ(feature_count(after), feature_count(before)) << what;
            EXPECT_EQ(part_texts(*test_server::seed::dump_feature(after, 1001)), part_texts(*test_server::seed::dump_feature(before, 1001))) << what;
            EXPECT_TRUE(after.at("locks").empty()) << what;
            const auto new_commits = after.at("commits").size() - before.at("commits").size();
            if (row.stream_opened) {
                ASSERT_EQ(new_commits, 1U) << what;
                const auto commit = test_server::seed::number(after.at("commits").back().at("id"));
                EXPECT_NE(a.text.find(fmt::format("; commit {} holds no change", commit)), std::string::npos)
                    << what << ": " << a.text;
                EXPECT_TRUE(after.at("commitChanges").at(std::to_string(commit)).empty()) << what;
            } else {
                EXPECT_EQ(new_commits, 0U) << what << ": " << a.text;
            }
            for (const auto& call : s.destination.journal()) EXPECT_TRUE(call.at("done").get<bool>()) << what;
            // After the lock, every failure gives it back exactly once.
            const auto releases = s.destination.journal("/TevStableLockApi/ReleaseLock").size();
            const bool locked = edit && !s.destination.journal("/TevStableLockApi/AcquireLock").empty() &&
                                row.name != "lock held by another user";
            EXPECT_EQ(releases, locked ? 1U : 0U) << what;
        }
    }
    // The program still answers, and the copy goes through without faults.
    s.source.clear_faults();
    s.destination.clear_faults();
    auto a = commands.call("add_feature", add_args(s.source_login, s.target_login, feature_info(4200, "large"), 10));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(part_texts(*test_server::seed::dump_feature(s.destination.dump(), json::parse(a.text).get<std::int64_t>())),
              part_texts(*test_server::seed::dump_feature(s.source.dump(), 4200)));
}

// The upload's reply is lost after the destination stored the feature (the
// call ends OK without a message): the answer says what is known, never that
// the commit holds no change.
TEST(FeatureCopyCommands, LostReplyAfterAStoredUploadSaysTheDestinationMayHoldIt) {
    for (const bool edit : {false, true}) {
        const std::string what = edit ? "edit" : "add";
        Servers s(big_feature_seed());
        const std::string stream = edit ? "/TevStableFeatureApi/UpdateFeatureFromSfs"
                                        : "/TevStableFeatureApi/UploadNewFeatureFromSfs";
        s.destination.add_fault({{"method", stream}, {"no_reply", true}});
        Commands commands;
        const json info = feature_info(4200, "large");
        auto a = edit ? commands.call("edit_feature", edit_args(s.source_login, s.target_login, info, 1001))
                      : commands.call("add_feature", add_args(s.source_login, s.target_login, info, 10));
        ASSERT_FALSE(a.ok) << what;
        const json after = s.destination.dump();
        const auto commit = test_server::seed::number(after.at("commits").back().at("id"));
        EXPECT_NE(a.text.find(fmt::format("the destination may hold it in commit {}: compare again", commit)),
                  std::string::npos)
            << what << ": " << a.text;
        EXPECT_EQ(a.text.find("holds no change"), std::string::npos) << what << ": " << a.text;
        EXPECT_TRUE(after.at("locks").empty()) << what;
    }
}

// The destination stores the upload and the connection is cut before its
// reply arrives (a proxy drops what the server sends from the upload on):
// the answer names the commit as one that may hold the change, which it
// does, and asks for a new comparison; never "holds no change".
TEST(FeatureCopyCommands, ConnectionCutAfterAStoredUploadSaysTheDestinationMayHoldIt) {
    for (const bool edit : {false, true}) {
        const std::string what = edit ? "edit" : "add";
        Servers s;
        test_proxy::CuttingProxy proxy(s.destination.port());
        json target = s.target_login;
        target["port"] = proxy.port();
        const std::string stream = edit ? "/TevStableFeatureApi/UpdateFeatureFromSfs"
                                        : "/TevStableFeatureApi/UploadNewFeatureFromSfs";
        // The server waits before it handles the upload, so that the proxy
        // holds the replies before any of them goes out.
        s.destination.add_fault({{"method", stream}, {"delay_ms", 1000}});
        Commands commands;
        const json info = feature_info(1000, "cut");
        auto pending = std::async(std::launch::async, [&] {
            return edit ? commands.call("edit_feature", edit_args(s.source_login, target, info, 1001))
                        : commands.call("add_feature", add_args(s.source_login, target, info, 10));
        });
        auto call_seen = [&](bool done) {
            for (int i = 0; i < 3000; ++i) {
                const auto calls = s.destination.journal(stream);
                if (!calls.empty() && (!done || calls.front().at("done").get<bool>())) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        };
        ASSERT_TRUE(call_seen(false)) << what;
        proxy.hold_replies();
        ASSERT_TRUE(call_seen(true)) << what;
        proxy.cut();
        const auto a = pending.get();
        ASSERT_FALSE(a.ok) << what;
        const json after = s.destination.dump();
        const auto commit = test_server::seed::number(after.at("commits").back().at("id"));
        EXPECT_NE(a.text.find(fmt::format("; the destination may hold it in commit {}: compare again", commit)),
                  std::string::npos)
            << what << ": " << a.text;
        EXPECT_EQ(a.text.find("holds no change"), std::string::npos) << what << ": " << a.text;
        // The commit does hold it.
        const auto& changes = after.at("commitChanges").at(std::to_string(commit));
        ASSERT_EQ(changes.size(), 1U) << what << ": " << changes;
        EXPECT_EQ(changes[0].at("change"), edit ? "updated" : "created") << what;
        EXPECT_TRUE(after.at("locks").empty()) << what;
    }
}

TEST(FeatureCopyCommands, DestinationKilledMidwayLeavesSourceAndProgramWhole) {
    for (const bool edit : {false, true}) {
        const std::string what = edit ? "edit" : "add";
        Servers s(big_feature_seed());
        const std::string stream = edit ? "/TevStableFeatureApi/UpdateFeatureFromSfs"
                                        : "/TevStableFeatureApi/UploadNewFeatureFromSfs";
        // The destination stops reading after the first message and holds
        // the stream open until it is killed.
        s.destination.add_fault({{"method", stream}, {"stall_ms", 120'000}, {"after_messages", 1}});
        const json source_before = s.source.dump();
        Commands commands;
        const json info = feature_info(4200, "large");
        auto pending = std::async(std::launch::async, [&] {
            return edit ? commands.call("edit_feature", edit_args(s.source_login, s.target_login, info, 1001))
                        : commands.call("add_feature", add_args(s.source_login, s.target_login, info, 10));
        });
        bool opened = false;
        for (int i = 0; i < 3000 && !opened; ++i) {
            opened = !s.destination.journal(stream).empty();
            if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(opened) << what;
        s.destination.kill();
        const auto a = pending.get();
        EXPECT_FALSE(a.ok) << what;
        // The cause is the vanished peer (a broken connection, whichever side
        // of it saw the break first), said in words, not in the status's
        // internal form. The program cannot tell how far the destination got
        // with the upload, so the commit made just before the stream is named
        // as one that may hold it, never as holding nothing.
        EXPECT_TRUE(a.text.starts_with("The connection to the server failed: ")) << what << ": " << a.text;
        EXPECT_EQ(a.text.find("TransportFailure"), std::string::npos) << what << ": " << a.text;
        EXPECT_NE(a.text.find("connection"), std::string::npos) << what << ": " << a.text;
        EXPECT_NE(a.text.find("; the destination may hold it in commit "), std::string::npos) << what << ": " << a.text;
        EXPECT_EQ(a.text.find("holds no change"), std::string::npos) << what << ": " << a.text;
        EXPECT_EQ(a.text.find("<no answer>"), std::string::npos) << what;
        EXPECT_EQ(s.source.dump(), source_before) << what;
        // The program still answers: the same copy to a live server works.
        test_server::TestServer other(copy_server());
        auto again = commands.call("add_feature", add_args(s.source_login, login_of(other), info, 10));
        ASSERT_TRUE(again.ok) << what << ": " << again.text;
        EXPECT_EQ(part_texts(*test_server::seed::dump_feature(other.dump(), json::parse(again.text).get<std::int64_t>())),
                  part_texts(*test_server::seed::dump_feature(s.source.dump(), 4200)))
            << what;
    }
}

TEST(FeatureCopyCommands, FailedReleaseIsLoggedNamingTheFeature) {
    Servers s;
    Commands commands;
    Warnings warnings;
    s.destination.add_fault({{"method", "/TevStableFeatureApi/UpdateFeatureFromSfs"}, {"code", 3}, {"message", "no"}});
    s.destination.add_fault({{"method", "/TevStableLockApi/ReleaseLock"}, {"code", 14}, {"message", "gone"}});
    auto e = commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "P"), 1001));
    EXPECT_FALSE(e.ok);
    EXPECT_NE(e.text.find("message: \"no\"; commit "), std::string::npos) << e.text;
    const auto events = warnings.of("dak::edit_feature");
    ASSERT_EQ(events.size(), 1U);
    ASSERT_NE(events.front().field("feature_id"), nullptr);
    EXPECT_EQ(*events.front().field("feature_id"), "1001");
}

// ---- Grids: every sample where it was.

// An Isatis grid text (the form the storage keeps voxets and elevation
// grids in): x0, y0, z0 are the first cell's centre, records run x fastest.
// Sample (i, j, k) carries id = i + 10 j + 100 k; the elevation grid's
// heights are 100 + i + 10 j, the last one missing.
std::string isatis_grid(bool elevation) {
    auto field = [](int id, const std::string& name) {
        return fmt::format("# field={}, type=numeric, name=\"{}\", bitlength=32;\n"
                           "#           ffff=\"NODATA\", unit=\"\";\n"
                           "#           f_type=Decimal, f_length=19, f_digits=4;\n"
                           "#           description=\"\"\n#\n",
                           id, name);
    };
    std::string text =
        elevation ? "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n#                  sorting=+X +Y ;\n"
                    "#                  x0=500012.5 , y0=5700012.5 ;\n#                  dx=25 , dy=15 ;\n"
                    "#                  nx=4 , ny=3 ;\n"
                  : "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                    "#                  sorting=+X +Y +Z ;\n"
                    "#                  x0=500005 , y0=5700010 , z0=-497.5 ;\n"
                    "#                  dx=10 , dy=20 , dz=5 ;\n#                  nx=4 , ny=3 , nz=2 ;\n";
    text += "#                  theta=0 , phi=0 , psi=0\n#\n"
            "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n";
    text += elevation ? field(1, "elevation_data") + field(2, "id") + "elevation_data,id" : field(1, "id") + "id";
    for (int k = 0; k < (elevation ? 1 : 2); ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 4; ++i) {
                const int id = i + 10 * j + 100 * k;
                if (!elevation) {
                    text += fmt::format("\n{}", id);
                } else if (i == 3 && j == 2) {
                    text += fmt::format("\nNODATA,{}", id);
                } else {
                    text += fmt::format("\n{},{}", 100 + id, id);
                }
            }
        }
    }
    return text;
}

// The samples a grid text holds, read by the Isatis reader: (x, y, z, id),
// an elevation grid's z its height.
std::vector<std::array<double, 4>> grid_samples(const std::string& text) {
    tev_testing::TempDir dir;
    tev_testing::write_file(dir / "grid.hd", text);
    auto read = tev_testing::run(tev_parsers::isatis::IsatisParser({}).parse(dir.path(), "grid.hd",
                                                                            tev_parsers::MemorySink{}));
    if (!read || read->parts.size() != 1) return {};
    const auto& part = read->parts.front();
    const auto* g = part.get_if<tev_geometry::GeometryKind::Voxet>();
    if (g == nullptr) g = part.get_if<tev_geometry::GeometryKind::ElevationGrid>();
    if (g == nullptr || g->metadata.properties.empty()) return {};
    const auto& id = g->metadata.properties.back();
    std::vector<std::array<double, 4>> out;
    for (std::uint64_t n = 0; n < g->bounds.count().value_or(0); ++n) {
        const auto at = tev_geometry::sample_position(g->metadata.origin, g->orientation, *g->bounds.uvw_of_index(n));
        const auto value = tev_geometry::value_at(id, static_cast<std::size_t>(n)).value;
        const auto* v = std::get_if<std::optional<double>>(&value);
        if (v == nullptr || !*v) continue;
        if (g->elevation) {
            const auto h = g->elevation->get(static_cast<std::size_t>(n));
            if (h) out.push_back({at.x, at.y, *h, **v});
        } else {
            out.push_back({at.x, at.y, at.z, **v});
        }
    }
    return out;
}

// A voxet and an elevation grid, added and edited into another server:
// each arrives byte for byte, and read back from the destination every
// sample lies where the text's own definition puts it.
TEST(FeatureCopyCommands, GridSamplesKeepTheirPlaces) {
    const auto grid_class = [](std::int64_t id, const char* type, bool elevation, json features) {
        return json{{"id", id},
                    {"name", elevation ? "Reliefs" : "Blocks"},
                    {"type", type},
                    {"ownerId", 1},
                    {"srsId", 1},
                    {"coordinatesystem", 1},
                    {"feature_property_descriptions",
                     json::array({{{"id", id * 1000 + 1},
                                   {"name", "id"},
                                   {"type", "PropertyDataTypeProto_Float64"},
                                   {"dimension", 1},
                                   {"kind", "FeaturePropertyKindProto_Vertex"}}})},
                    {"features", std::move(features)}};
    };
    const auto feature = [](std::int64_t id, const std::string& text) {
        return json{{"id", id}, {"name", fmt::format("grid {}", id)}, {"parts", json::array({{{"geometry", text}}})}};
    };
    // The destination's features to edit hold another grid.
    const std::string other = isatis_grid(true).substr(0, isatis_grid(true).rfind('\n'));
    auto seed = [&](bool source) {
        auto classes = json::array();
        classes.push_back(grid_class(60, "FeatureType_Voxet", false,
                                     json::array({feature(6000, source ? isatis_grid(false) : other)})));
        classes.push_back(grid_class(61, "FeatureType_ElevationGrid", true,
                                     json::array({feature(6100, source ? isatis_grid(true) : other)})));
        return json{{"featureClasses", std::move(classes)}};
    };
    test_server::TestServer source(copy_server(seed(true)));
    test_server::TestServer destination(copy_server(seed(false)));
    Commands commands;
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, destination)));
    ASSERT_TRUE(*api) << (*api).error().full();
    auto download = [&](std::int64_t id) {
        return rt.run([](tev3_api::TevApi& a, std::int64_t feature) -> asio::awaitable<std::string> {
            auto d = co_await tev3_api::stable_api::download_feature_as_sfs(a.stable(), feature, {});
            if (!d || d->geometry_texts.size() != 1) co_return std::string("<no grid>");
            co_return d->geometry_texts.front();
        }(**api, id));
    };
    for (const bool elevation : {false, true}) {
        const std::int64_t klass = elevation ? 61 : 60;
        const std::string text = isatis_grid(elevation);
        // The samples as the text defines them.
        std::vector<std::array<double, 4>> want;
        for (int k = 0; k < (elevation ? 1 : 2); ++k) {
            for (int j = 0; j < 3; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const double id = i + 10 * j + 100 * k;
                    if (elevation && i == 3 && j == 2) continue;
                    want.push_back(elevation ? std::array<double, 4>{500012.5 + 25 * i, 5700012.5 + 15 * j, 100 + id, id}
                                             : std::array<double, 4>{500005.0 + 10 * i, 5700010.0 + 20 * j,
                                                                     -497.5 + 5 * k, id});
                }
            }
        }
        ASSERT_EQ(grid_samples(text), want) << "the source grid as read";
        auto added = commands.call("add_feature", add_args(login_of(source), login_of(destination),
                                                           feature_info(klass * 100, "copied"), klass));
        ASSERT_TRUE(added.ok) << added.text;
        auto edited = commands.call("edit_feature", edit_args(login_of(source), login_of(destination),
                                                              feature_info(klass * 100, "edited"), klass * 100));
        ASSERT_TRUE(edited.ok) << edited.text;
        for (const std::int64_t id : {json::parse(added.text).get<std::int64_t>(), klass * 100}) {
            const std::string copied = download(id);
            EXPECT_EQ(copied, text) << "feature " << id;
            EXPECT_EQ(grid_samples(copied), want) << "feature " << id;
        }
    }
}

// An edit that never gives its lock back (here its update and its release
// both fail, as when the program is killed between them) leaves the
// destination feature locked by this user: the tree says so for that feature
// alone, and release_feature_lock gives the lock back. A lock of another
// user is refused with the storage's words and stays.
TEST(ReleaseFeatureLock, ALockLeftByAnEditIsNamedInTheTreeAndGivenBack) {
    Servers s;
    Commands commands;
    const auto locked_in_tree = [&] {
        std::vector<std::int64_t> ids;
        for (const auto& c : commands.value("list_feature_tree", s.target_login))
            for (const auto& f : c.value("features", json::array()))
                if (f.value("lockedByMe", false)) ids.push_back(f.at("id").get<std::int64_t>());
        return ids;
    };
    EXPECT_EQ(locked_in_tree(), std::vector<std::int64_t>{});
    s.destination.add_fault({{"method", "/TevStableFeatureApi/UpdateFeatureFromSfs"}, {"code", 3}, {"message", "no"}});
    s.destination.add_fault({{"method", "/TevStableLockApi/ReleaseLock"}, {"code", 14}, {"message", "gone"}});
    EXPECT_FALSE(commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "F"), 1001)).ok);
    ASSERT_EQ(s.destination.dump().at("locks").size(), 1U);
    EXPECT_EQ(locked_in_tree(), std::vector<std::int64_t>{1001});

    s.destination.clear_faults();
    s.destination.add_fault({{"method", "/TevStableLockApi/AcquireLock"}, {"code", 9}, {"message", "Feature 1001 is locked by other"}});
    const std::string refused = commands.error("release_feature_lock", s.target_login, 1001);
    EXPECT_NE(refused.find("message: \"Feature 1001 is locked by other\""), std::string::npos) << refused;
    EXPECT_EQ(s.destination.dump().at("locks").size(), 1U);

    s.destination.clear_faults();
    EXPECT_EQ(commands.value("release_feature_lock", s.target_login, 1001), json());
    EXPECT_TRUE(s.destination.dump().at("locks").empty());
    EXPECT_EQ(locked_in_tree(), std::vector<std::int64_t>{});
    // The edit goes through afterwards.
    EXPECT_TRUE(commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "F"), 1001)).ok);
}

// An edit of this program that is running holds its lock: the listing does
// not name it as left behind, a release is refused and the edit goes
// through; a feature without a lock is not "released" either.
TEST(ReleaseFeatureLock, ALiveEditsLockIsNotOfferedAndAnUnlockedFeatureIsSaidSo) {
    Servers s;
    Commands commands;
    const auto locked_in_tree = [&] {
        std::vector<std::int64_t> ids;
        for (const auto& c : commands.value("list_feature_tree", s.target_login))
            for (const auto& f : c.value("features", json::array()))
                if (f.value("lockedByMe", false)) ids.push_back(f.at("id").get<std::int64_t>());
        return ids;
    };
    // The destination holds the update's stream a while before it handles it.
    s.destination.add_fault({{"method", "/TevStableFeatureApi/UpdateFeatureFromSfs"}, {"delay_ms", 3000}});
    auto edit = std::async(std::launch::async, [&] {
        return commands.call("edit_feature", edit_args(s.source_login, s.target_login, feature_info(1000, "F"), 1001));
    });
    bool locked = false;
    for (int i = 0; i < 2000 && !locked; ++i) {
        locked = !s.destination.dump().at("locks").empty();
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked_in_tree(), std::vector<std::int64_t>{});
    const std::string refused = commands.error("release_feature_lock", s.target_login, 1001);
    EXPECT_NE(refused.find("is being edited by this program now"), std::string::npos) << refused;
    EXPECT_TRUE(s.destination.journal("/TevStableLockApi/ReleaseLock").empty());
    const auto a = edit.get();
    EXPECT_TRUE(a.ok) << a.text;

    // Nothing is locked now: a release says so and asks the storage for no lock.
    s.destination.clear_journal();
    const std::string none = commands.error("release_feature_lock", s.target_login, 1100);
    EXPECT_NE(none.find("is not locked: there is no lock to release"), std::string::npos) << none;
    EXPECT_TRUE(s.destination.journal("/TevStableLockApi/AcquireLock").empty());
    EXPECT_TRUE(s.destination.dump().at("locks").empty());
}

} // namespace
} // namespace dak::catalogue_tests
